// The step dialog map: its 33 keys, the classes per mode, and building the
// dialogs from it as the main window does.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <set>

#include "GUI/settings_widgets/base.hpp"
#include "GUI/settings_widgets/white_balance_settings.hpp"
#include "GUI/settings_widgets/wiener_channel_settings.hpp"
#include "GUI/settings_widgets/wiener_settings.hpp"
#include "GUI/settings_widgets/wiener_spatial_settings.hpp"
#include "GUI/widgets/screen_fit.hpp"
#include "core/defaults.hpp"
#include "core/step_classes.hpp"
#include "dialog_fixture.hpp"

namespace pelorix::gui {
namespace {

using namespace testing;

// The vectors are compared whole, so a key that is missing, added, repeated or moved fails.
// `differing` takes the rows whose two modes name different classes, and an empty name beside a
// filled one counts as different. `without` takes the rows that name no class in either mode.
TEST(DialogMap, ThirtyThreeKeysInOrderWithTheirClasses) {
  const std::vector<std::string> keys = {"basic",
                                         "wienerFilter",
                                         "wienerFilterFFT",
                                         "wienerFilterConv",
                                         "wienerSpatial",
                                         "iWGIF",
                                         "iWGIF_SIMD",
                                         "whiteBalance",
                                         "brighten",
                                         "brighten_simd",
                                         "demosaic",
                                         "normalize",
                                         "adaptiveThreshold",
                                         "gaussianBlur",
                                         "equalizeHist",
                                         "canny",
                                         "morphOpen",
                                         "morphClose",
                                         "erode",
                                         "dilate",
                                         "thinning",
                                         "multiGaborFilter",
                                         "unsharpMask",
                                         "singleChannel",
                                         "clahe",
                                         "channelAlignment",
                                         "PLXai_enhancement",
                                         "PLXai_enhancement_v2",
                                         "PLXai_gesture",
                                         "PLXai_fingerprint",
                                         "qlk_fingerprint",
                                         "pixelCorrection",
                                         "ixa_ai_enhancement"};
  std::vector<std::string> in_map, differing, without;
  for (const auto& row : MAPPING_POSTPROC_TO_WIDGET()) {
    in_map.emplace_back(row.key);
    if (row.mono != row.color) differing.emplace_back(row.key);
    if (row.mono.empty() && row.color.empty()) without.emplace_back(row.key);
  }
  EXPECT_EQ(in_map, keys);
  EXPECT_EQ(differing, (std::vector<std::string>{"whiteBalance", "channelAlignment"}));
  EXPECT_EQ(without, (std::vector<std::string>{"brighten", "brighten_simd", "demosaic",
                                               "equalizeHist", "thinning"}));
}

// A step added to the processing core without a map entry fails here.
TEST(DialogMap, KeysAreTheStepClassMapsAndTheDefaultSettings) {
  // Sets drop order and duplicates, so only membership counts here; the test above holds the
  // order. Equality works both ways: a map row without a step class or default settings fails just
  // as a step without a row does.
  std::set<std::string> map_keys, class_keys, default_keys;
  for (const auto& row : MAPPING_POSTPROC_TO_WIDGET()) map_keys.emplace(row.key);
  for (const auto& [key, factory] : PP_CLASSES_MAP()) class_keys.insert(key);
  for (const auto& [key, entry] : DFLT_POSTPROC_SETTINGS()) default_keys.insert(key);
  EXPECT_EQ(map_keys, class_keys);
  EXPECT_EQ(map_keys, default_keys);
}

using DialogMapBuild = DialogFixture;

// A dialog that records the keys it is bound to.
struct Recording : StepDialog {
  void prepare_and_show() override {}
  void apply() override {}
  void bind_pp_key(const std::string& key) override { bound.push_back(key); }
  QWidget* window() override { return &widget; }
  // The window is a member, not the dialog itself, so the pointer window() returns lasts only as
  // long as the Recording.
  QWidget widget;
  // Each call appends, so a second binding would show as a second element instead of hiding the
  // first.
  std::vector<std::string> bound;
};

TEST_F(DialogMapBuild, BuildingEveryDialogAsTheMainWindowDoes) {
  // Classes that must build and must derive from PostProcSettings_widget. A class outside this
  // list may give nullptr here without a failure; the screen test below demands a dialog for each
  // class the map names.
  const std::set<std::string> ours = {
      "Basic_Settings", "IWGIF_Settings", "Norm_Settings", "AT_Settings",    "GB_Settings",
      "CA_Settings",    "MO_Settings",    "MC_Settings",   "Erode_Settings", "Dilate_Settings",
      "Clahe_Settings", "MGF_Settings",   "UM_Settings",   "SC_Settings"};
  // The maps keep the dialogs alive until the test ends, before the fixture's manager goes. This
  // also makes the count of distinct pointers sound, since a freed dialog's address could be
  // handed out again.
  std::map<std::string, std::unique_ptr<StepDialog>> mono, colour;
  std::set<StepDialog*> distinct;
  size_t built = 0, ours_built = 0;
  for (const auto& row : MAPPING_POSTPROC_TO_WIDGET()) {
    // Pairs each mode's class with the map that receives its dialog, so a row is built twice even
    // when both modes name the same class.
    for (auto [cls, dialogs] : {std::pair{row.mono, &mono}, std::pair{row.color, &colour}}) {
      auto d = make_step_dialog(cls, row.key, *manager, logger, save);
      if (ours.count(std::string(cls))) {
        ASSERT_NE(d, nullptr) << cls;
        auto* base = dynamic_cast<PostProcSettings_widget*>(d.get());
        ASSERT_NE(base, nullptr) << cls;
        // make_step_dialog has to bind the key itself, because one class can serve several keys:
        // IWGIF_Settings would otherwise not know which step it edits.
        EXPECT_EQ(base->name, row.key) << "bound to its key";
      }
      if (cls.empty()) {
        EXPECT_EQ(d, nullptr) << row.key;
      }
      if (d) {
        distinct.insert(d.get());
        ++built;
        ours_built += ours.count(std::string(cls));
      }
      (*dialogs)[std::string(row.key)] = std::move(d);
    }
  }
  EXPECT_EQ(distinct.size(), built) << "every dialog its own object";
  // Thirteen of the classes serve one key in two modes, which gives 26, and IWGIF_Settings serves
  // two keys in two modes, which gives 4 more.
  EXPECT_EQ(ours_built, 30u) << "15 keys, two modes (IWGIF_Settings four times)";
  EXPECT_NE(mono.at("gaussianBlur"), nullptr);
  EXPECT_NE(mono.at("gaussianBlur").get(), colour.at("gaussianBlur").get());
  // Null results are stored as well, so at() finds an entry here and does not throw.
  EXPECT_EQ(mono.at("whiteBalance"), nullptr);
  EXPECT_EQ(make_step_dialog("", "thinning", *manager, logger, save), nullptr);
  // An unknown class name gives nullptr, the same as an empty one.
  EXPECT_EQ(make_step_dialog("NoSuch_Settings", "thinning", *manager, logger, save), nullptr);
}

// Every settings window on a 1280 x 720 and on a 1920 x 1080 screen: within
// 90 % of it, with its Apply and Close in view.
TEST_F(DialogMapBuild, EverySettingsWindowFitsTheScreen) {
  for (const QRect screen : {QRect(0, 0, 1280, 720), QRect(0, 0, 1920, 1080)}) {
    const ScopedScreenGeometry on(screen);
    // Started afresh for each screen. A class that serves several keys or both modes is measured
    // once per screen, with the first key that names it.
    std::set<std::string_view> seen;
    for (const auto& row : MAPPING_POSTPROC_TO_WIDGET())
      for (const std::string_view cls : {row.mono, row.color}) {
        if (cls.empty() || !seen.insert(cls).second) continue;
        SCOPED_TRACE(std::string(cls) + " on " + std::to_string(screen.width()));
        auto dialog = make_step_dialog(cls, row.key, *manager, logger, save);
        ASSERT_NE(dialog, nullptr);
        QWidget* w = dialog->window();
        w->show();
        // In whole pixels the limits are 1152 x 648 on the smaller screen and 1728 x 972 on the
        // larger.
        EXPECT_LE(w->width(), screen.width() * 9 / 10);
        EXPECT_LE(w->height(), screen.height() * 9 / 10);
        for (const char* text : {"Apply", "Close"}) {
          QPushButton* b = button_named(w, text);
          ASSERT_NE(b, nullptr) << text;
          EXPECT_TRUE(b->isVisible()) << text;
          // isVisible() stays true for a button that lies outside its window's area, so the
          // button's rectangle is mapped to window coordinates and must lie wholly inside.
          EXPECT_TRUE(w->rect().contains(QRect(b->mapTo(w, QPoint(0, 0)), b->size()))) << text;
        }
        w->close();
      }
  }
}

// The settings windows that are not built on the step dialog base, and one
// that is.
struct WindowCase {
  const char* dialog_class;
  const char* key;
  // Spelled out per window because the wording does not follow from the key: gaussianBlur logs its
  // key, while wienerFilter logs "Wiener filter".
  const char* saved_line;
};
constexpr WindowCase kWindows[] = {
    {"GB_Settings", "gaussianBlur", "gaussianBlur settings saved"},
    {"WF_Settings", "wienerFilter", "Wiener filter settings saved"},
    {"WS_Settings", "wienerSpatial", "Wiener Spatial settings saved"},
    {"WB_Settings", "whiteBalance", "White balance settings saved"}};

// A settings window has no keys of its own: Return and Escape in a field
// neither apply nor close it. Its Apply and Close buttons do.
TEST_F(DialogMapBuild, ReturnAndEscapeInAFieldNeitherApplyNorClose) {
  for (const WindowCase& c : kWindows) {
    SCOPED_TRACE(c.dialog_class);
    auto dialog = make_step_dialog(c.dialog_class, c.key, *manager, logger, save);
    ASSERT_NE(dialog, nullptr);
    QWidget* w = dialog->window();
    dialog->prepare_and_show();
    auto* field = w->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    // The rig is shared by all the windows of the loop and its count keeps growing, so each window
    // is measured from where the previous one left it.
    const int before = saves;
    QTest::keyClick(field, Qt::Key_Return);
    // The keypad's Enter is a separate key code from Return, and a QDialog treats both as pressing
    // its default button.
    QTest::keyClick(field, Qt::Key_Enter, Qt::KeypadModifier);
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(saves, before);
    // Zero holds although the log is shared, because each window has its own line and its Apply is
    // pressed only further down.
    EXPECT_EQ(log.count("INFO", c.saved_line), 0u);
    EXPECT_TRUE(w->isVisible());
    press(w, "Apply");
    EXPECT_EQ(saves, before + 1);
    press(w, "Close");
    EXPECT_FALSE(w->isVisible());
  }
}

// Apply without a save callback saves nothing and still logs its "settings
// saved" line, in every kind of settings window.
TEST_F(DialogMapBuild, ApplyWithoutASaveCallbackStillLogsItsLine) {
  for (const WindowCase& c : kWindows) {
    SCOPED_TRACE(c.dialog_class);
    // The empty callback replaces the rig's `save`, which is why the rig's counter must still be
    // zero below.
    auto dialog = make_step_dialog(c.dialog_class, c.key, *manager, logger, SaveCallback());
    ASSERT_NE(dialog, nullptr);
    dialog->prepare_and_show();
    press(dialog->window(), "Apply");
    EXPECT_EQ(log.count("INFO", c.saved_line), 1u);
    // Counted over the whole test so far, so an error logged by an earlier window fails here too.
    EXPECT_EQ(log.count("ERROR", "Failed to apply"), 0u);
    EXPECT_EQ(saves, 0);
    dialog->window()->close();
  }
}

// A field Apply cannot read keeps the typed text, framed with the reason as
// its tooltip, beside the failure box; nothing is written. The next opening
// fills in the value in force, unmarked.
TEST_F(DialogMapBuild, AFieldApplyCannotReadKeepsTheTypedText) {
  const struct {
    const char* dialog_class;
    const char* key;
    // The fields are members of unrelated dialog classes, so each case brings its own way to reach
    // one. The casts are to references: a dialog of another class throws std::bad_cast instead of
    // giving a null field.
    std::function<QLineEdit*(StepDialog&)> field;
    const char* typed;
  } cases[] = {
      {"WF_Settings", "wienerFilter",
       [](StepDialog& d) { return dynamic_cast<WF_Settings&>(d).sigma_y_edit; }, "1e"},
      {"WS_Settings", "wienerSpatial",
       [](StepDialog& d) { return dynamic_cast<WS_Settings&>(d).sigmaXEdit; }, "."},
      {"WB_Settings", "whiteBalance",
       [](StepDialog& d) { return dynamic_cast<WB_Settings&>(d).wb_roi_width_text; }, "12.5"},
      {"WF_FFT_Settings", "wienerFilterFFT",
       [](StepDialog& d) {
         return line_edit(dynamic_cast<WienerChannelSettings&>(d).handles.at(2), "Sigma X");
       },
       "."},
      {"WF_Conv_Settings", "wienerFilterConv",
       [](StepDialog& d) {
         return line_edit(dynamic_cast<WienerChannelSettings&>(d).handles.at(1),
                          "Kernel Size (0=auto)");
       },
       "2.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialog_class);
    auto dialog = make_step_dialog(c.dialog_class, c.key, *manager, logger, save);
    ASSERT_NE(dialog, nullptr);
    dialog->prepare_and_show();
    QLineEdit* refused = c.field(*dialog);
    // Read after the first opening has filled the field and before the bad text goes in; the
    // reopening below must bring back exactly this.
    const QString in_force = refused->text();
    refused->setText(c.typed);  // past the field's validator, as a program may put it
    // Taken after prepare_and_show, so the comparison covers only what Apply does.
    const Dict before = *manager->pp_settings();
    // The returned text is not needed: apply_failing itself reports a failure when no message
    // appears.
    apply_failing(dialog->window());
    EXPECT_EQ(*manager->pp_settings(), before);
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(dialog->window()->isVisible());
    EXPECT_EQ(refused->text(), c.typed);
    EXPECT_TRUE(is_marked_refused(refused));
    EXPECT_TRUE(refused->toolTip().contains(c.typed)) << refused->toolTip().toStdString();
    // The window is still open with the refused text in it, so this call alone must refill the
    // field and clear the mark, without a close in between.
    dialog->prepare_and_show();
    EXPECT_EQ(refused->text(), in_force);
    EXPECT_FALSE(is_marked_refused(refused));
    dialog->window()->close();
  }
}

TEST_F(DialogMapBuild, AFactoryRegisteredLaterIsUsedAndBound) {
  int built = 0;
  register_step_dialog("LaterDialog_Settings", [&](Manager&, const log::Logger&, SaveCallback cb) {
    ++built;
    // The save callback given to make_step_dialog must reach the factory filled, not as an empty
    // function.
    EXPECT_TRUE(bool(cb));
    return std::make_unique<Recording>();
  });
  ASSERT_NE(step_dialog_factory("LaterDialog_Settings"), nullptr);
  ASSERT_NE(step_dialog_factory("GB_Settings"), nullptr) << "the program's own stay registered";
  auto d = make_step_dialog("LaterDialog_Settings", "wienerFilter", *manager, logger, save);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(built, 1);
  // The cast is sound because the factory registered above makes nothing but Recording objects.
  EXPECT_EQ(static_cast<Recording*>(d.get())->bound, std::vector<std::string>{"wienerFilter"});
  // With an empty key the dialog is still built, but bind_pp_key must not be called at all: a call
  // with "" would leave one element in `bound`.
  auto unbound = make_step_dialog("LaterDialog_Settings", "", *manager, logger, save);
  EXPECT_TRUE(static_cast<Recording*>(unbound.get())->bound.empty())
      << "application dialogs get no key";
}

}  // namespace
}  // namespace pelorix::gui
