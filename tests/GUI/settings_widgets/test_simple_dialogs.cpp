// The simple step dialogs, built as the main window builds them (from the
// map, with the Manager's default settings): what they show, what an
// unchanged Apply stores, one failing field each, and each one's own rule.
#include <QLabel>
#include <algorithm>
#include <tuple>

#include "GUI/settings_widgets/filter_settings.hpp"
#include "GUI/settings_widgets/simple_settings.hpp"
#include "common/errors.hpp"
#include "dialog_fixture.hpp"

namespace pelorix::gui {
namespace {

using namespace testing;

// Drives the step settings dialogs through their fields and the Apply button, then compares the
// settings entry that results. A table supplies the size, default texts, stored values and one
// refused input per dialog, and a single test walks through it; the tests after that cover rules
// of particular dialogs. Fields are reached by group and label: per-channel dialogs use groups 0,
// 1 and 2 for red, green and blue, the others are read through group 0. prepare_and_show() fills
// the fields from the entry, so it comes before typing, and Apply writes them back.
std::vector<Handles>& handles_of(StepDialog& d) {
  if (auto* p = dynamic_cast<PerChannelDialog*>(&d)) return p->handles;
  if (auto* s = dynamic_cast<SingleValueDialog*>(&d)) return s->handles;
  // The reference cast throws std::bad_cast for a dialog of some further class, so a new kind
  // needs its own branch above.
  return dynamic_cast<Basic_Settings&>(d).handles;
}

struct SimpleDialogs : DialogFixture {
  std::unique_ptr<StepDialog> build(const char* cls, const char* key) {
    auto d = make_step_dialog(cls, key, *manager, logger, save);
    // ASSERT_NE cannot be used in a function that returns a value, so a failed build is recorded
    // here and the null still reaches the caller.
    EXPECT_NE(d, nullptr) << cls;
    return d;
  }
  static QString text(StepDialog& d, size_t group, const QString& key) {
    return field(handles_of(d).at(group), key)->text();
  }
  static void set(StepDialog& d, size_t group, const QString& key, const QString& value) {
    // Goes through the field's validator, which can drop characters; setText() would bypass it.
    type_into(field(handles_of(d).at(group), key), value);
  }
  // Types one value per channel column into a field.
  static void set3(StepDialog& d, const QString& key, const QString& r, const QString& g,
                   const QString& b) {
    set(d, 0, key, r);
    set(d, 1, key, g);
    set(d, 2, key, b);
  }
};

// One row of the table. The shown and bad members name a field by its label, such as "gamma (%)",
// while stored uses the key in the settings entry, gamma_pct.
struct DialogCase {
  const char* cls;
  const char* key;
  const char* title;
  QSize size;
  std::vector<std::tuple<size_t, const char*, const char*>> shown;  // group, field, text
  // The expected text is the value's repr, so it pins the number type too: a sigmaX shown as 3 has
  // to be stored as 3.0, while a kernelSize stays the integer 5.
  std::vector<std::pair<const char*, const char*>> stored;          // after an unchanged Apply
  // Has to be text that can be typed but that Apply refuses, such as 1.5 or 1e3 for a whole
  // number, or an empty field. The test expects to find it unchanged in the field afterwards.
  std::tuple<size_t, const char*, const char*> bad;                 // group, field, text
};

const std::vector<DialogCase>& dialog_cases() {
  static const std::vector<DialogCase> cases = {
      {"Basic_Settings",
       "basic",
       "Basic settings",
       {450, 650},
       {{0, "red channel_1", "720"},
        {0, "red channel_2", "1168"},
        {0, "green channel_1", "218"},
        {0, "green channel_2", "740"},
        {0, "blue channel_1", "716"},
        {0, "blue channel_2", "308"},
        {0, "rgb image size_1", "400"},
        {0, "mono image size_1", "1080"},
        {0, "mono image size_2", "1440"}},
       {{"red_channel_centre", "[720, 1168]"},
        {"blue_channel_centre", "[716, 308]"},
        {"rgb_image_size", "[400, 400]"},
        {"mono_image_size", "[1080, 1440]"}},
       {0, "green channel_2", ""}},
      {"SC_Settings",
       "singleChannel",
       "Single Channel settings",
       {450, 650},
       {{0, "channel", "2"}},
       {{"channel", "2"}},
       {0, "channel", "1.5"}},
      {"MGF_Settings",
       "multiGaborFilter",
       "Multi Gabor filters settings",
       {750, 280},
       {{0, "kernelSize", "21"},
        {1, "blockSize", "50"},
        {2, "psi", "0"},
        {0, "sigma", "2.5"},
        {1, "gamma", "0.5"}},
       {{"kernelSize", "[21, 21, 21]"},
        {"blockSize", "[50, 50, 50]"},
        {"psi", "[0.0, 0.0, 0.0]"},
        {"sigma", "[2.5, 2.5, 2.5]"},
        {"gamma", "[0.5, 0.5, 0.5]"}},
       {1, "psi", ""}},
      {"UM_Settings",
       "unsharpMask",
       "Unsharp Mask settings",
       {800, 300},
       {{0, "kernelSize", "5"},
        {1, "sigmaX", "3"},
        {2, "sigmaY", "3"},
        {0, "alpha", "2"},
        {1, "beta", "-1"},
        {2, "gamma (%)", "0.0"}},
       {{"kernelSize", "[5, 5, 5]"},
        {"sigmaX", "[3.0, 3.0, 3.0]"},
        {"alpha", "[2.0, 2.0, 2.0]"},
        {"beta", "[-1.0, -1.0, -1.0]"},
        {"gamma_pct", "[0.0, 0.0, 0.0]"}},
       {2, "kernelSize", "21.5"}},
      {"Norm_Settings",
       "normalize",
       "Normalization settings",
       {700, 200},
       {{0, "minVal (%)", "0.0"}, {2, "maxVal (%)", "100.0"}},
       {{"minVal_pct", "[0.0, 0.0, 0.0]"}, {"maxVal_pct", "[100.0, 100.0, 100.0]"}},
       {2, "maxVal (%)", ""}},
      {"GB_Settings",
       "gaussianBlur",
       "Gaussian Blur settings",
       {700, 220},
       {{0, "kernelSize", "7"}, {1, "sigmaX", "3"}, {2, "sigmaY", "3"}},
       {{"kernelSize", "[7, 7, 7]"}, {"sigmaX", "[3.0, 3.0, 3.0]"}, {"sigmaY", "[3.0, 3.0, 3.0]"}},
       {1, "kernelSize", "5.0"}},
      {"CA_Settings",
       "canny",
       "Canny settings",
       {700, 200},
       {{0, "threshold1 (%)", "39.2"}, {1, "threshold2 (%)", "78.4"}},
       {{"threshold1_pct", "[39.2, 39.2, 39.2]"}, {"threshold2_pct", "[78.4, 78.4, 78.4]"}},
       {0, "threshold1 (%)", ""}},
      {"AT_Settings",
       "adaptiveThreshold",
       "Adaptive threshold settings",
       {750, 250},
       {{0, "maxVal (%)", "100.0"},
        {1, "blockSize", "5"},
        {2, "C (%)", "0.78"},
        {0, "thresType", "0"}},
       {{"maxVal_pct", "[100.0, 100.0, 100.0]"},
        {"blockSize", "[5, 5, 5]"},
        {"C_pct", "[0.78, 0.78, 0.78]"},
        {"thresType", "[0, 0, 0]"}},
       {0, "thresType", "1.0"}},
      {"MO_Settings",
       "morphOpen",
       "MorphOpen settings",
       {550, 170},
       {{0, "kernelSize", "5"}},
       {{"kernelSize", "[5, 5, 5]"}},
       {2, "kernelSize", "5.0"}},
      {"MC_Settings",
       "morphClose",
       "MorphClose settings",
       {550, 170},
       {{1, "kernelSize", "5"}},
       {{"kernelSize", "[5, 5, 5]"}},
       {2, "kernelSize", ""}},
      {"Erode_Settings",
       "erode",
       "Erode settings",
       {550, 170},
       {{2, "kernelSize", "5"}},
       {{"kernelSize", "[5, 5, 5]"}},
       {0, "kernelSize", "3.5"}},
      {"Dilate_Settings",
       "dilate",
       "Dilate settings",
       {550, 170},
       {{0, "kernelSize", "5"}},
       {{"kernelSize", "[5, 5, 5]"}},
       {1, "kernelSize", "1e3"}},
      {"Clahe_Settings",
       "clahe",
       "Clahe settings",
       {700, 200},
       {{0, "clipLimit", "200"}, {2, "tileSize", "8"}},
       {{"clipLimit", "[200, 200, 200]"}, {"tileSize", "[8, 8, 8]"}},
       {2, "clipLimit", "2.5"}},
      {"IWGIF_Settings",
       "iWGIF",
       "IWGIF settings",
       {250, 350},
       {{0, "beta", "4"}, {0, "gamma", "1"}},
       {{"beta", "4.0"}, {"gamma", "1.0"}, {"r", "3"}},
       {0, "gamma", ""}},
      {"IWGIF_Settings",
       "iWGIF_SIMD",
       "IWGIF settings",
       {250, 350},
       {{0, "beta", "4"}, {0, "gamma", "1"}},
       {{"beta", "4.0"}, {"gamma", "1.0"}},
       {0, "beta", "."}},
  };
  return cases;
}

// Two dialogs on one settings entry stand for the two modes. The order matters: the unchanged
// Apply sets the state, the second dialog is compared on it, and the refused input comes last and
// must leave that state alone.
TEST_F(SimpleDialogs, DefaultsUnchangedApplyOneFailureAndTheSharedEntry) {
  for (const DialogCase& c : dialog_cases()) {
    SCOPED_TRACE(std::string(c.cls) + " on " + c.key);
    auto mono = build(c.cls, c.key);
    auto colour = build(c.cls, c.key);
    ASSERT_TRUE(mono && colour);
    QWidget* w = mono->window();
    EXPECT_EQ(w->windowTitle(), c.title);
    EXPECT_EQ(w->size(), c.size);
    EXPECT_EQ(button_named(w, "Apply")->parent(), w);

    mono->prepare_and_show();
    EXPECT_TRUE(w->isVisible());
    for (const auto& [group, key, shown] : c.shown)
      EXPECT_EQ(text(*mono, group, key), shown) << key;

    const int saves_before = saves;
    press(w, "Apply");
    for (const auto& [f, repr] : c.stored) EXPECT_EQ(stored(c.key, f), repr) << f;
    EXPECT_EQ(saves, saves_before + 1);
    EXPECT_EQ(saved_lines(c.key), 1u);

    // The other mode's dialog edits the same entry: it shows what was applied.
    colour->prepare_and_show();
    // Reopened so that both dialogs are filled from the entry as it now stands. They are compared
    // with each other and not with the default texts because Apply can change the number type: the
    // beta of iWGIF starts as 4 and is stored as 4.0.
    mono->prepare_and_show();
    for (const auto& [group, key, shown] : c.shown)
      EXPECT_EQ(text(*colour, group, key), text(*mono, group, key)) << key;

    const Dict before = entry(c.key);
    const auto& [group, key, bad] = c.bad;
    const QString in_force = text(*mono, group, key);
    set(*mono, group, key, bad);
    apply_failing(w);
    // The whole entry is compared, so one refused field has to keep the dialog's other fields from
    // being stored as well.
    EXPECT_EQ(entry(c.key), before);
    EXPECT_EQ(saves, saves_before + 1);
    // The refused field keeps the typed text, marked; opening the dialog
    // again fills in the value in force, unmarked.
    EXPECT_EQ(text(*mono, group, key), bad);
    EXPECT_TRUE(is_marked_refused(field(handles_of(*mono).at(group), key))) << key;
    mono->prepare_and_show();
    EXPECT_EQ(text(*mono, group, key), in_force);
    EXPECT_FALSE(is_marked_refused(field(handles_of(*mono).at(group), key))) << key;
    w->close();
    colour->window()->close();
  }
}

TEST_F(SimpleDialogs, BlurMakesKernelSizesOddAndSaysSo) {
  struct Case {
    const char* r;
    const char* g;
    const char* b;
    const char* stored;
    std::vector<std::string> messages;
  };
  // An even size goes up by one, 4 to 5 and 0 to 1, and each change is announced in red, green,
  // blue order. Odd sizes pass without a message.
  const Case cases[] = {
      {"4", "5", "6", "[5, 5, 7]", {"Kernel size changed to 5", "Kernel size changed to 7"}},
      {"0", "7", "9", "[1, 7, 9]", {"Kernel size changed to 1"}},
      {"7", "9", "11", "[7, 9, 11]", {}}};
  GB_Settings dialog(*manager, logger, save);
  dialog.prepare_and_show();
  for (const Case& c : cases) {
    // A new capture for each case, so the comparison below sees the lines of this Apply alone.
    test_support::LogCapture lines(spdlog::level::info);
    SimpleDialogs::set3(dialog, "kernelSize", c.r, c.g, c.b);
    press(&dialog, "Apply");
    EXPECT_EQ(stored("gaussianBlur", "kernelSize"), c.stored);
    std::vector<std::string> expected;
    for (const auto& m : c.messages) expected.push_back("INFO:" + m);
    expected.push_back("INFO:gaussianBlur settings saved");
    // Comparing the full list also fails on an extra message or on a saved line that comes before
    // the size changes.
    EXPECT_EQ(lines.lines(), expected);
  }
  // A red 4 beside an empty green field: the message for red, nothing stored.
  test_support::LogCapture lines(spdlog::level::info);
  // The channels are handled in order, so red is already corrected and announced when the empty
  // green field stops the Apply. The entry keeps the sizes from the last case above.
  SimpleDialogs::set3(dialog, "kernelSize", "4", "", "7");
  apply_failing(&dialog);
  EXPECT_TRUE(lines.contains("INFO", "Kernel size changed to 5"));
  EXPECT_EQ(stored("gaussianBlur", "kernelSize"), "[7, 9, 11]");
}

TEST_F(SimpleDialogs, ThresholdTypeIsBoundedToZeroOrOne) {
  AT_Settings dialog(*manager, logger, save);
  dialog.prepare_and_show();
  SimpleDialogs::set3(dialog, "thresType", "0", "1", "2");
  press(&dialog, "Apply");
  // A type above the range is pulled to the bound instead of being refused: the 2 for blue becomes
  // 1.
  EXPECT_EQ(stored("adaptiveThreshold", "thresType"), "[0, 1, 1]");
  SimpleDialogs::set3(dialog, "thresType", "7", "0", "");
  // A QLineEdit does not apply its validator to setText(), so this brings a negative number to
  // Apply and exercises the lower bound: -3 becomes 0.
  field(dialog.handles[2], "thresType")->setText("-3");  // past the validator
  press(&dialog, "Apply");
  EXPECT_EQ(stored("adaptiveThreshold", "thresType"), "[1, 0, 0]");
}

TEST_F(SimpleDialogs, ValuesAreStoredAsTypedPerChannel) {
  // These dialogs store numbers without adjusting them: Erode keeps an even 4 and also a 0, where
  // the blur would make them 5 and 1. Percentages become floats, so 50 is stored as 50.0.
  struct Case {
    const char* cls;
    const char* key;
    const char* label;
    const char* field;
    const char* r;
    const char* g;
    const char* b;
    const char* stored;
  };
  const Case cases[] = {
      {"MGF_Settings", "multiGaborFilter", "kernelSize", "kernelSize", "11", "21", "31",
       "[11, 21, 31]"},
      {"UM_Settings", "unsharpMask", "gamma (%)", "gamma_pct", "50", "0", "100",
       "[50.0, 0.0, 100.0]"},
      {"Norm_Settings", "normalize", "minVal (%)", "minVal_pct", "1", "80", "150",
       "[1.0, 80.0, 150.0]"},
      {"CA_Settings", "canny", "threshold1 (%)", "threshold1_pct", "90", "120", "0",
       "[90.0, 120.0, 0.0]"},
      {"Clahe_Settings", "clahe", "tileSize", "tileSize", "8", "16", "0", "[8, 16, 0]"},
      {"Erode_Settings", "erode", "kernelSize", "kernelSize", "3", "4", "0", "[3, 4, 0]"},
      {"AT_Settings", "adaptiveThreshold", "blockSize", "blockSize", "3", "4", "1", "[3, 4, 1]"},
  };
  for (const Case& c : cases) {
    auto d = build(c.cls, c.key);
    d->prepare_and_show();
    SimpleDialogs::set3(*d, c.label, c.r, c.g, c.b);
    press(d->window(), "Apply");
    EXPECT_EQ(stored(c.key, c.field), c.stored) << c.cls;
  }
  // Apply writes the untouched fields too, and the float percentages beside them must not turn the
  // integer kernel sizes into floats.
  EXPECT_EQ(stored("unsharpMask", "kernelSize"), "[5, 5, 5]") << "other fields keep their kind";
}

TEST_F(SimpleDialogs, NegativeValuesCanBeTypedWhereTheStepTakesThem) {
  UM_Settings um(*manager, logger, save);
  um.prepare_and_show();
  // Only the red group is edited, so green and blue keep their defaults of 2.0 for alpha and -1.0
  // for beta.
  for (const char* label : {"alpha", "beta"}) type_into(field(um.handles[0], label), "-2");
  type_into(field(um.handles[0], "sigmaX"), "-2");  // the validator refuses the sign here
  press(&um, "Apply");
  EXPECT_EQ(stored("unsharpMask", "alpha"), "[-2.0, 2.0, 2.0]");
  EXPECT_EQ(stored("unsharpMask", "beta"), "[-2.0, -1.0, -1.0]");
  // Refusing the minus sign leaves the digit behind, so typing -2 stores 2.0.
  EXPECT_EQ(stored("unsharpMask", "sigmaX"), "[2.0, 3.0, 3.0]");

  MGF_Settings mgf(*manager, logger, save);
  mgf.prepare_and_show();
  type_into(field(mgf.handles[1], "psi"), "-1.5");
  press(&mgf, "Apply");
  EXPECT_EQ(stored("multiGaborFilter", "psi"), "[0.0, -1.5, 0.0]");
}

TEST_F(SimpleDialogs, GuidedFilterDialogEditsTheKeyItIsBoundTo) {
  auto plain = build("IWGIF_Settings", "iWGIF");
  auto simd = build("IWGIF_Settings", "iWGIF_SIMD");
  // Changed after both dialogs exist, so the 6 can appear only if prepare_and_show() reads the
  // entry anew.
  entry("iWGIF_SIMD").set("beta", 6);  // built from the iWGIF entry, shown from its own
  simd->prepare_and_show();
  EXPECT_EQ(SimpleDialogs::text(*simd, 0, "beta"), "6");
  SimpleDialogs::set(*simd, 0, "beta", "0.5");
  SimpleDialogs::set(*simd, 0, "gamma", "2");
  press(simd->window(), "Apply");
  EXPECT_EQ(stored("iWGIF_SIMD", "beta"), "0.5");
  EXPECT_EQ(stored("iWGIF_SIMD", "gamma"), "2.0");
  // Still the integer default. An Apply that reached this entry would have left 0.5 here, or 4.0
  // from an unchanged field.
  EXPECT_EQ(stored("iWGIF", "beta"), "4");
  EXPECT_EQ(saved_lines("iWGIF_SIMD"), 1u);
  EXPECT_EQ(log.count("INFO", "iWGIF settings saved"), 0u);
  EXPECT_EQ(plain->window()->windowTitle(), simd->window()->windowTitle());
}

TEST_F(SimpleDialogs, GeometryAndChannelShowStoredNumbersAndTakeOnlyWholeOnes) {
  // A fraction where Apply takes whole numbers. The field has to show it unrounded, and Apply
  // refuses the dialog until the number is typed again.
  entry("basic").set("red_channel_centre", List{720.5, 1168});
  Basic_Settings basic(*manager, logger, save);
  basic.prepare_and_show();
  EXPECT_EQ(field(basic.handles[0], "red channel_1")->text(), "720.5");
  apply_failing(&basic);
  type_into(field(basic.handles[0], "red channel_1"), "700");
  type_into(field(basic.handles[0], "rgb image size_2"), "300");
  press(&basic, "Apply");
  // Only the retyped half of each pair changes; 1168 and 400 come through from the entry.
  EXPECT_EQ(stored("basic", "red_channel_centre"), "[700, 1168]");
  EXPECT_EQ(stored("basic", "rgb_image_size"), "[400, 300]");

  SC_Settings sc(*manager, logger, save);
  sc.prepare_and_show();
  // Zero is a valid channel and must not be mistaken for an empty field.
  type_into(field(sc.handles[0], "channel"), "0");
  press(&sc, "Apply");
  EXPECT_EQ(stored("singleChannel", "channel"), "0");
}

TEST_F(SimpleDialogs, EntriesOfAnotherShapeGiveAClearErrorAndApplyWritesThree) {
  // A longer list is cut to the three channels: the 9 has no field, and the next Apply drops it
  // from the entry.
  entry("morphOpen").set("kernelSize", List{3, 5, 7, 9});
  MO_Settings mo(*manager, logger, save);
  mo.prepare_and_show();
  EXPECT_EQ(field(mo.handles[2], "kernelSize")->text(), "7");
  press(&mo, "Apply");
  EXPECT_EQ(stored("morphOpen", "kernelSize"), "[3, 5, 7]");

  // Shortened while the dialog already exists, so the length has to be checked at each opening and
  // not just during construction.
  entry("morphOpen").set("kernelSize", List{3, 5});
  // EXPECT_THROW would check the type alone; the message matters here, so it is caught by hand,
  // and ADD_FAILURE covers the case where nothing is thrown.
  try {
    mo.prepare_and_show();
    ADD_FAILURE() << "a field of two values was shown";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "The 'morphOpen' settings' 'kernelSize' holds [3, 5]; 3 values are needed");
  }
  entry("clahe").erase("tileSize");
  // One missing field is enough to stop the constructor, before any attempt to show the dialog.
  EXPECT_THROW(Clahe_Settings(*manager, logger, save), ValueError);
  // With the whole entry gone, the message names the entry and not a field.
  manager->pp_settings()->erase("dilate");
  try {
    Dilate_Settings d(*manager, logger, save);
    ADD_FAILURE() << "built without its entry";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "The processing settings hold no 'dilate' entry");
  }
}

}  // namespace
}  // namespace pelorix::gui
