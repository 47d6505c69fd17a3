// The step dialog base: the apply-and-save protocol on a real Manager with a
// running synthetic camera, the form builder and the number text.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleValidator>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "GUI/settings_widgets/filter_settings.hpp"
#include "GUI/settings_widgets/simple_settings.hpp"
#include "GUI/widgets/number_field.hpp"
#include "common/errors.hpp"
#include "dialog_fixture.hpp"
#include "icons/icons.hpp"
#include "postproc/blur.hpp"

namespace pelorix::gui {
namespace {

using namespace testing;

// A dialog whose Apply runs what the test gives it.
class ScriptedDialog : public PostProcSettings_widget {
 public:
  ScriptedDialog(Manager& m, log::Logger l, SaveCallback s)
      : PostProcSettings_widget(m, std::move(l), std::move(s), "Scripted", QSize(300, 200)) {}
  void prepare_and_show() override { show(); }
  bool applySettings(Dict& pp_settings) override {
    if (on_apply) on_apply(pp_settings);
    return true;
  }
  std::function<void(Dict&)> on_apply;
  using PostProcSettings_widget::containerLayoutLeft;
  using PostProcSettings_widget::posDoubleValidator;
};

// A dialog that keeps the base's applySettings.
class PlainDialog : public PostProcSettings_widget {
 public:
  PlainDialog(Manager& m, log::Logger l, SaveCallback s)
      : PostProcSettings_widget(m, std::move(l), std::move(s), "Plain", QSize(300, 200)) {}
  void prepare_and_show() override { show(); }
};

struct StepDialogApply : DialogFixture {
  void SetUp() override { run_camera({"basic", "gaussianBlur", "clahe"}); }
  const GaussianBlur& blur() const {
    return dynamic_cast<const GaussianBlur&>(*session->pipeline()->pp_stack().at(1));
  }
};

TEST_F(StepDialogApply, AppliesThenAssignsThenSavesThenLogs) {
  ScriptedDialog dialog(*manager, logger, save);
  dialog.name = "gaussianBlur";
  const Dict* const own = manager->pp_settings().get();
  std::vector<std::string> order;
  dialog.on_apply = [&](Dict& pp) {
    EXPECT_NE(&pp, own) << "a copy of the Manager's dictionary";
    EXPECT_EQ(pp, *own);
    pp.at("gaussianBlur").as_dict().set("kernelSize", List{9, 9, 9});
    EXPECT_EQ(stored("gaussianBlur", "kernelSize"), "[7, 7, 7]") << "the values in force stay";
    EXPECT_EQ(blur().kernelSize[0], 7) << "not yet handed to the running step";
    order.push_back("apply");
  };
  on_save = [&] {
    EXPECT_EQ(blur().kernelSize[0], 9) << "assigned before the save";
    EXPECT_EQ(saved_lines("gaussianBlur"), 0u) << "logged after the save";
    order.push_back("save");
  };
  dialog.prepare_and_show();
  press(&dialog, "Apply");
  order.push_back(saved_lines("gaussianBlur") == 1 ? "log" : "no log");
  EXPECT_EQ(order, (std::vector<std::string>{"apply", "save", "log"}));
  EXPECT_EQ(manager->pp_settings().get(), own);
  EXPECT_EQ(stored("gaussianBlur", "kernelSize"), "[9, 9, 9]");
  EXPECT_TRUE(eventually([&] { return session->frame_count.load() > 5; })) << "the chain runs on";
}

// The line follows the write; without a save callback nothing is written and
// the line still comes.
TEST_F(StepDialogApply, SavedLineAfterTheWriteOrWithoutASave) {
  struct Case {
    const char* name;
    bool has_callback;
    bool writes;
    size_t lines;
  };
  for (const Case c : {Case{"writes", true, true, 1}, Case{"reports no record", true, false, 0},
                       Case{"no callback", false, false, 1}}) {
    ScriptedDialog dialog(*manager, logger, c.has_callback ? save : SaveCallback());
    dialog.name = "gaussianBlur";
    const int64_t k = c.writes ? 3 : (c.has_callback ? 5 : 11);
    dialog.on_apply = [&](Dict& pp) {
      pp.at("gaussianBlur").as_dict().set("kernelSize", List{k, k, k});
    };
    save_result = c.writes;
    const size_t before = saved_lines("gaussianBlur");
    dialog.prepare_and_show();
    press(&dialog, "Apply");
    EXPECT_EQ(blur().kernelSize[2], k) << c.name << ": the running step took it either way";
    EXPECT_EQ(saved_lines("gaussianBlur") - before, c.lines) << c.name;
  }
  EXPECT_EQ(saves, 2);
  EXPECT_FALSE(log.contains("ERROR", "Failed to apply"));
}

TEST_F(StepDialogApply, WithoutAnOverrideApplyDoesNothing) {
  PlainDialog dialog(*manager, logger, save);
  EXPECT_EQ(dialog.name, "Post processing settings widget template");
  const Dict before = *manager->pp_settings();
  dialog.prepare_and_show();
  press(&dialog, "Apply");
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(log.count("INFO", "settings saved"), 0u);
  EXPECT_EQ(*manager->pp_settings(), before);
}

TEST_F(StepDialogApply, AFieldThatDoesNotConvertChangesNothingAndKeepsTheTypedText) {
  GB_Settings dialog(*manager, logger, save);
  dialog.prepare_and_show();
  struct Case {
    const char* typed;
    const char* reason;
  };
  const Case cases[] = {
      {"5.0", "Green kernelSize: '5.0' is not a whole number"},
      {"99999999999999999999", "Green kernelSize: '99999999999999999999' is out of range"}};
  for (const Case& c : cases) {
    type_into(field(dialog.handles[0], "sigmaX"), "2");  // would be written first
    QLineEdit* refused = field(dialog.handles[1], "kernelSize");
    refused->setText(c.typed);  // past the field's validator, as a program may put it
    const QString message = apply_failing(&dialog);
    EXPECT_TRUE(message.contains(c.reason)) << message.toStdString();
    EXPECT_EQ(stored("gaussianBlur", "kernelSize"), "[7, 7, 7]");
    EXPECT_EQ(stored("gaussianBlur", "sigmaX"), "[3, 3, 3]");
    EXPECT_EQ(blur().sigmaX[0], 3.0);
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(saved_lines("gaussianBlur"), 0u);
    EXPECT_TRUE(log.contains("ERROR", "Failed to apply gaussianBlur settings: ValueError"));
    EXPECT_TRUE(dialog.isVisible());
    // The refused field keeps what was typed, marked until the next edit;
    // the other fields keep theirs.
    EXPECT_EQ(refused->text(), c.typed);
    EXPECT_TRUE(is_marked_refused(refused));
    EXPECT_EQ(refused->toolTip().toStdString(), c.reason);
    EXPECT_EQ(field(dialog.handles[0], "sigmaX")->text(), "2");
    type_into(refused, "7");
    EXPECT_FALSE(is_marked_refused(refused));
  }
}

TEST_F(StepDialogApply, AValueTheStepRefusesChangesNothing) {
  GB_Settings dialog(*manager, logger, save);
  dialog.prepare_and_show();
  type_into(field(dialog.handles[0], "sigmaX"), "2");
  type_into(field(dialog.handles[2], "kernelSize"), "601");  // odd, above the kernels' 511
  const QString message = apply_failing(&dialog);
  EXPECT_TRUE(message.contains("kernelSize[2] must be odd and from 1 to 511"))
      << message.toStdString();
  // The entry got its old values back, the running step kept its own.
  EXPECT_EQ(stored("gaussianBlur", "kernelSize"), "[7, 7, 7]");
  EXPECT_EQ(stored("gaussianBlur", "sigmaX"), "[3, 3, 3]");
  EXPECT_EQ(blur().kernelSize[2], 7);
  EXPECT_EQ(blur().sigmaX[0], 3.0);
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(saved_lines("gaussianBlur"), 0u);
  // One roll-back, to the values in force before the dialog wrote anything.
  EXPECT_FALSE(log.contains("ERROR", "could not be restored"));
  EXPECT_FALSE(log.contains("WARNING", "could not be restored"));
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(field(dialog.handles[2], "kernelSize")->text(), "601");
  // The chain keeps running on its last good settings, and a good Apply goes through.
  const int64_t frames = session->frame_count.load();
  EXPECT_TRUE(eventually([&] { return session->frame_count.load() > frames + 2; }));
  type_into(field(dialog.handles[2], "kernelSize"), "9");
  press(&dialog, "Apply");
  EXPECT_EQ(stored("gaussianBlur", "kernelSize"), "[7, 7, 9]");
  EXPECT_EQ(blur().sigmaX[0], 2.0);
  EXPECT_EQ(saved_lines("gaussianBlur"), 1u);
}

TEST_F(StepDialogApply, CloseHidesAndTheSameDialogOpensAgain) {
  Clahe_Settings dialog(*manager, logger, save);
  dialog.prepare_and_show();
  type_into(field(dialog.handles[0], "clipLimit"), "40");
  press(&dialog, "Close");
  EXPECT_FALSE(dialog.isVisible());
  dialog.prepare_and_show();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(field(dialog.handles[0], "clipLimit")->text(), "200") << "unapplied text is replaced";
}

using AppSettingsApply = DialogFixture;

TEST_F(AppSettingsApply, WritesAssignsSavesAndLogsTheSameWay) {
  ScriptedDialog dialog(*manager, logger, save);
  dialog.name = "superResolution";
  dialog.on_apply = [&](Dict& settings) {
    EXPECT_EQ(settings, *manager->app_settings()) << "a copy of the Manager's";
    settings.at("display").as_dict().set("rotateMono", 90);
  };
  dialog.commonAppSettings();
  EXPECT_EQ(manager->app_settings()->at("display").as_dict().at("rotateMono").repr(), "90");
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(saved_lines("superResolution"), 1u);
}

TEST_F(AppSettingsApply, AMissingIconGivesNoIconAndOneWarning) {
  auto& table = icons::ICON_PATHS();
  const std::string name = "PLX_logo_pillars_inverted.png";
  ASSERT_TRUE(table.count(name)) << "the icon ships with the program";
  const icons::Path path = table.at(name);
  table.erase(name);
  {
    SC_Settings first(*manager, logger, save);
    SC_Settings second(*manager, logger, save);
    EXPECT_TRUE(first.windowIcon().isNull());
    EXPECT_EQ(log.count("WARNING", "Icon file PLX_logo_pillars_inverted.png not found"), 1u);
  }
  table[name] = path;
  SC_Settings with_icon(*manager, logger, save);
  EXPECT_FALSE(with_icon.windowIcon().isNull());
}

// ------------------------------------------------------------ form builder

struct FormBuilder : DialogFixture {
  ScriptedDialog dialog{*manager, logger, nullptr};

  QGridLayout* grid_of(const QString& title) {
    for (auto* box : dialog.findChildren<QGroupBox*>())
      if (box->title() == title) return qobject_cast<QGridLayout*>(box->layout());
    return nullptr;
  }
  static bool expanding_at(QGridLayout* grid, int row, int column) {
    QLayoutItem* item = grid->itemAtPosition(row, column);
    return item && item->spacerItem() &&
           item->spacerItem()->sizePolicy().horizontalPolicy() == QSizePolicy::Expanding;
  }
};

TEST_F(FormBuilder, EachKindGivesItsWidgetsHandlesAndColumns) {
  const ParameterSpec spec = {
      {"A", "Label", "Header"},
      {"B", "CheckBox", true},
      {"C", "LineEdit", 5},
      {"D", "LineEdit", "free text"},
      {"E", "LineEditN", List{1, 2.5, 1e-05}},
      {"F", "ComboBox", List{"x", "y"}},
      {"G", "LabelN", List{"p", "q"}},
      {"H", "lineedit", 1},
      {"I", "LineEditN", List{}},
      {"J", "LineEditN", List{4}},
  };
  const Handles h = dialog.add_parameters(dialog.containerLayoutLeft, spec, "Group");
  QGridLayout* grid = grid_of("Group");
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->spacing(), 8);

  struct Row {
    const char* key;
    const char* handle_type;
    std::vector<QString> extra_handles;
    int expander_column;
  };
  const Row rows[] = {
      {"A", "QLabel", {}, 2},
      {"B", "QCheckBox", {}, 3},
      {"C", "QLineEdit", {}, 3},
      {"D", "QLineEdit", {}, 3},
      {"E", "QLabel", {"E_1", "E_2", "E_3"}, 8},
      {"F", "QComboBox", {}, 3},
      {"G", "QLabel", {"G_1", "G_2"}, 6},
      {"H", "QLabel", {}, 2},
      {"I", "QLabel", {}, 2},
      {"J", "QLabel", {"J_1"}, 4},
  };
  size_t handle_count = 0;
  for (int r = 0; r < int(std::size(rows)); ++r) {
    const Row& row = rows[r];
    ASSERT_TRUE(h.count(row.key)) << row.key;
    EXPECT_STREQ(h.at(row.key)->metaObject()->className(), row.handle_type) << row.key;
    EXPECT_TRUE(expanding_at(grid, r, row.expander_column)) << row.key;
    for (int k = 0; k < int(row.extra_handles.size()); ++k) {
      ASSERT_TRUE(h.count(row.extra_handles[size_t(k)])) << row.key;
      EXPECT_EQ(grid->itemAtPosition(r, 2 + 2 * k)->widget(), h.at(row.extra_handles[size_t(k)]));
    }
    handle_count += 1 + row.extra_handles.size();
  }
  EXPECT_EQ(h.size(), handle_count);

  EXPECT_EQ(qobject_cast<QLabel*>(h.at("A"))->text(), "Header");
  EXPECT_TRUE(qobject_cast<QLabel*>(h.at("A"))->font().bold());
  EXPECT_TRUE(qobject_cast<QCheckBox*>(h.at("B"))->isChecked());
  EXPECT_EQ(qobject_cast<QCheckBox*>(h.at("B"))->minimumHeight(), 35);
  EXPECT_EQ(field(h, "C")->validator(), dialog.posDoubleValidator);
  EXPECT_EQ(field(h, "C")->width(), 100);
  EXPECT_EQ(field(h, "D")->validator(), nullptr);
  EXPECT_EQ(field(h, "D")->text(), "free text");
  EXPECT_EQ(field(h, "E_2")->text(), "2.5");
  EXPECT_EQ(field(h, "E_3")->text(), "1e-05") << "shown unchanged though outside the validator";
  EXPECT_EQ(qobject_cast<QComboBox*>(h.at("F"))->currentText(), "x");
  EXPECT_EQ(qobject_cast<QLabel*>(h.at("G_2"))->text(), "q");
}

TEST_F(FormBuilder, EmptySpecificationStillPlacesTheGroup) {
  EXPECT_TRUE(dialog.add_parameters(dialog.containerLayoutLeft, {}, "Boxed").empty());
  EXPECT_NE(grid_of("Boxed"), nullptr);

  QVBoxLayout host;
  EXPECT_TRUE(dialog.add_parameters(&host, {}, "Bare", false).empty());
  ASSERT_EQ(host.count(), 4);  // title, spacing, grid, spacing
  EXPECT_EQ(qobject_cast<QLabel*>(host.itemAt(0)->widget())->text(), "Bare");
  EXPECT_EQ(host.itemAt(1)->spacerItem()->sizeHint().height(), WIDGET_SPACING);
  EXPECT_NE(qobject_cast<QGridLayout*>(host.itemAt(2)->layout()), nullptr);
  EXPECT_EQ(host.itemAt(3)->spacerItem()->sizeHint().height(), WIDGET_HEADER_SPACING);
  delete host.takeAt(2)->layout();  // the grid has no parent widget to own it
}

TEST_F(FormBuilder, ALaterRowReplacesAHandleOfTheSameKey) {
  const Handles h =
      dialog.add_parameters(dialog.containerLayoutLeft,
                            {{"row", "LineEditN", List{1, 2}}, {"row_1", "CheckBox", false}}, "G");
  EXPECT_STREQ(h.at("row_1")->metaObject()->className(), "QCheckBox");
}

TEST_F(FormBuilder, ValidatorsTakeTheCLocaleAndTheirBounds) {
  const Handles h =
      dialog.add_parameters(dialog.containerLayoutLeft, {{"v", "LineEdit", 1.5}}, "G");
  const QValidator* v = field(h, "v")->validator();
  struct Case {
    QString text;
    QValidator::State state;
  };
  for (const Case& c : {Case{"12.5", QValidator::Acceptable}, Case{"-1", QValidator::Invalid},
                        Case{"1,5", QValidator::Invalid}, Case{"1.2345", QValidator::Invalid}}) {
    QString text = c.text;
    int pos = 0;
    EXPECT_EQ(v->validate(text, pos), c.state) << c.text.toStdString();
  }
  QGroupBox* box = dialog.create_group_box("Extra");
  EXPECT_EQ(box->styleSheet(), GROUPBOX_STYLESHEET);
  EXPECT_NE(qobject_cast<QVBoxLayout*>(box->layout()), nullptr);
  EXPECT_TRUE(GROUPBOX_STYLESHEET.startsWith("\n    QGroupBox {\n        font-weight: bold;\n"));
  EXPECT_TRUE(GROUPBOX_STYLESHEET.contains("border: 1px solid #555555;"));
}

// ------------------------------------------------------------ number text

TEST(NumberText, StoredValuesAndTypedTexts) {
  const std::pair<Value, const char*> shown[] = {
      {5, "5"},           {-1, "-1"},      {5.0, "5.0"},     {0.25, "0.25"}, {1e-05, "1e-05"},
      {0.0001, "0.0001"}, {1e16, "1e+16"}, {720.5, "720.5"}, {"abc", "abc"}, {true, "True"}};
  for (const auto& [value, text] : shown) EXPECT_EQ(number_text(value), text) << value.repr();

  const std::pair<const char*, std::optional<int64_t>> whole[] = {
      {"12", 12}, {" -3 ", -3}, {"+4", 4}, {"1.0", {}}, {"1e3", {}}, {"", {}}, {"abc", {}}};
  for (const auto& [text, expected] : whole) {
    if (expected)
      EXPECT_EQ(whole_number(text, "f"), *expected) << text;
    else
      EXPECT_THROW(whole_number(text, "f"), ValueError) << text;
  }
  const std::pair<const char*, std::optional<double>> floating[] = {
      {"2.5", 2.5}, {" 1e-3 ", 1e-3}, {"-4", -4.0}, {"", {}}, {"1,5", {}}, {"abc", {}}};
  for (const auto& [text, expected] : floating) {
    if (expected)
      EXPECT_EQ(floating_number(text, "f"), *expected) << text;
    else
      EXPECT_THROW(floating_number(text, "f"), ValueError) << text;
  }
}

}  // namespace
}  // namespace pelorix::gui
