// The App page's button rule and loaded-application marks, and the
// application settings dialog.
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>

#include "GUI/docks/settings_dock/app_settings_dialog.hpp"
#include "GUI/docks/settings_dock/app_tab.hpp"
#include "GUI/widgets/accordion_panel.hpp"
#include "tests/GUI/dock/dock_test_support.hpp"
#include "tools/application_utils.hpp"

using namespace pelorix;
using namespace pelorix::gui;
using namespace pelorix::gui::test;
using test_support::LogCapture;

namespace {

// Drives the application page directly, without a dock, and checks which buttons its state
// enables, what the loaded-application display says and how that mark follows the session. The
// fixture's tab uses the manager and the recorder's callbacks, so both are declared before it and
// are destroyed after it. The dialog tests further down share nothing with this fixture: they save
// profiles into a temporary settings file, open the dialog on that path and read its widgets back
// as text.
struct AppTabFixture : ::testing::Test {
  LogCapture log;
  log::Logger logger = log::get("Pelorix.test");
  Manager manager{logger};
  Recorder recorder;
  AppTab tab{manager, logger, recorder.map()};

  void SetUp() override { tab.connect_signals(); }
  // Registers the camera before opening it, since the manager creates the session by serial. The
  // result can be null, so callers check it.
  LiveSessionPtr session(const std::string& serial) {
    manager.add_synth_camera(serial);
    return manager.create_session(serial);
  }
  // Runs before the members are destroyed, so the sessions end while the tab and the manager still
  // exist.
  void TearDown() override {
    for (const auto& [serial, s] : manager.sessions()) manager.destroy_session(serial);
  }
};

}  // namespace

TEST_F(AppTabFixture, ButtonRule) {
  struct Case {
    bool selected, loaded, connected, exporting;
    // Enable, Disable, Save, Copy/Delete/Settings, Export
    bool enable, disable, save, row_ops, export_app;
  };
  // The rows follow five rules: Enable needs a selection and a camera, Disable needs a loaded
  // application, Save needs a loaded application and a camera, the row buttons need a selection,
  // and Export needs no export running. Row three, selected and connected but nothing loaded,
  // therefore allows Enable and the row buttons but neither Disable nor Save.
  const std::vector<Case> cases = {
      {false, false, false, false, false, false, false, false, true},
      {true, false, false, false, false, false, false, true, true},
      {true, false, true, false, true, false, false, true, true},
      {false, true, false, false, false, true, false, false, true},
      {false, true, true, false, false, true, true, false, true},
      {true, true, true, false, true, true, true, true, true},
      {true, true, true, true, true, true, true, true, false},
      {false, false, false, true, false, false, false, false, false},
  };
  tab.refresh_app_list({"alpha", "beta"});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.selected << c.loaded << c.connected << c.exporting);
    // One tab serves all rows, so the selection left by the row before has to go; the other three
    // inputs are set outright each time. The loaded name differs from the selected one, which
    // keeps the two conditions apart.
    tab.app_list->clearSelection();
    if (c.selected) tab.select_app("beta");
    tab.set_loaded_app(c.loaded ? std::optional<std::string>("alpha") : std::nullopt);
    tab.set_camera_connected(c.connected);
    tab.set_export_running(c.exporting);
    EXPECT_EQ(tab.app_enableButton->isEnabled(), c.enable);
    EXPECT_EQ(tab.app_disableButton->isEnabled(), c.disable);
    EXPECT_EQ(tab.app_saveButton->isEnabled(), c.save);
    for (QPushButton* b : {tab.app_copyButton, tab.app_deleteButton, tab.app_settingsButton})
      EXPECT_EQ(b->isEnabled(), c.row_ops);
    EXPECT_TRUE(tab.app_createButton->isEnabled());
    EXPECT_EQ(tab.export_app_button->isEnabled(), c.export_app);
    EXPECT_TRUE(tab.showLoggingButton->isEnabled());
  }
  // A selection change applies the rule too, the export flag included.
  tab.app_list->clearSelection();
  EXPECT_FALSE(tab.app_copyButton->isEnabled());
  EXPECT_FALSE(tab.export_app_button->isEnabled());
}

TEST_F(AppTabFixture, ListSelectionAndDisplayStates) {
  // The repeated name sits at rows 0 and 2; selecting it by name must give the first.
  tab.refresh_app_list({"one", "two", "one"});
  EXPECT_EQ(tab.get_selected_app_name(), std::nullopt);
  tab.select_app("one");
  EXPECT_EQ(tab.app_list->currentRow(), 0);
  // An unknown name is ignored and does not clear the selection already made.
  tab.select_app("missing");
  EXPECT_EQ(tab.get_selected_app_name(), "one");
  tab.refresh_app_list({});
  EXPECT_EQ(tab.get_selected_app_name(), std::nullopt);

  // An empty name counts as loaded, yet shows nothing.
  tab.set_loaded_app("");
  EXPECT_EQ(tab.active_app_display->text(), "");
  EXPECT_TRUE(tab.app_disableButton->isEnabled());
  // With no name to show, the modified suffix is left out as well.
  tab.mark_modified();
  EXPECT_EQ(tab.active_app_display->text(), "");
  tab.set_loaded_app("cap");
  EXPECT_EQ(tab.active_app_display->text(), "cap");
  EXPECT_TRUE(tab.active_app_display->styleSheet().contains("#d44b38"));
  tab.mark_modified();
  // Marking twice must add the suffix once, not give "cap (modified) (modified)".
  tab.mark_modified();
  EXPECT_EQ(tab.active_app_display->text(), "cap (modified)");
  EXPECT_TRUE(tab.active_app_display->styleSheet().contains("#8a3124"));
  tab.set_loaded_app(std::nullopt);
  EXPECT_EQ(tab.active_app_display->styleSheet(), "background-color: #2d2d2d; padding: 8px; border: none;");
  EXPECT_TRUE(recorder.calls.empty());
}

// The export's message wraps inside the dock, however long: the page is no
// wider with it than without.
TEST_F(AppTabFixture, ALongExportMessageDoesNotWidenThePage) {
  tab.accordion->setActiveSection(1);
  QWidget* page = tab.export_status_label->parentWidget();
  // The baseline is measured before any message is set, with the section already open, so both
  // sides of the comparison have the same layout.
  const int width = page->minimumSizeHint().width();
  for (const char* message :
       {"Export complete (pelorix_sdk_20261218_042643)",
        "Cannot create /home/someone/.local/share/Pelorix/SDK/bench-exports/"
        "pelorix_sdk_20261218_042643: No space left on device"}) {
    tab.export_status_label->setText(message);
    EXPECT_LE(page->minimumSizeHint().width(), width) << message;
  }
}

TEST_F(AppTabFixture, EachSessionKeepsItsOwnMarkInMemoryOnly) {
  LiveSessionPtr a = session("A"), b = session("B");
  ASSERT_TRUE(a && b);
  tab.set_session(a);
  EXPECT_TRUE(tab._camera_connected);
  tab.set_loaded_app("profile");
  // The mark was set while A was shown and belongs to A. B has none, so the display empties and
  // Disable goes off; going back to A must bring "profile" back without another set_loaded_app.
  tab.set_session(b);
  EXPECT_EQ(tab.current_loaded_app, std::nullopt);
  EXPECT_EQ(tab.active_app_display->text(), "");
  EXPECT_FALSE(tab.app_disableButton->isEnabled());
  tab.set_session(a);
  EXPECT_EQ(tab.current_loaded_app, "profile");
  EXPECT_EQ(tab.active_app_display->text(), "profile");
  // The mark never enters the settings that reach the settings file.
  EXPECT_FALSE(a->app_settings()->contains("_loaded_app_name"));
  // No session: nothing changes; a created-only session is not connected.
  tab.set_session(nullptr);
  EXPECT_EQ(tab.active_app_display->text(), "profile");
  // Built directly and not initialized, so it has no camera. The manager does not know it, and
  // TearDown has nothing to destroy for it.
  tab.set_session(std::make_shared<LiveSession>(std::string("C"), CAMERA_TYPE_SIMULATED));
  EXPECT_FALSE(tab._camera_connected);
}

// ---- the application settings dialog

namespace {

// Gives each test a settings file path in a folder of its own. `settings` is computed from `dir`,
// so `dir` must stay declared first.
struct DialogFixture : ::testing::Test {
  TempDir dir;
  std::filesystem::path settings = dir.file("PLX_corvcameras.h5");

  // The tree as "title | details" lines, children indented by their text.
  static QStringList tree_rows(const AppSettingsDialog& dialog) {
    QStringList out;
    const auto* tree = dialog.findChild<QTreeWidget*>();
    // The dialog has no tree when its profile could not be read; an empty list then stands for
    // that.
    if (!tree) return out;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* top = tree->topLevelItem(i);
      out << top->text(0) + " | " + top->text(1);
      for (int k = 0; k < top->childCount(); ++k) out << top->child(k)->text(0) + " | " + top->child(k)->text(1);
    }
    return out;
  }
  // The summary label is recognised by its text, as the dialog is searched from outside. If
  // neither wording is found the result is a null string, which compares equal to "".
  static QString summary(const AppSettingsDialog& dialog) {
    for (const QLabel* l : dialog.findChildren<QLabel*>())
      if (l->text().startsWith("Total:") || l->text() == "No PP nodes configured") return l->text();
    return {};
  }
  // Returns void because ASSERT_TRUE needs that; a failed save ends this helper, not the test that
  // called it.
  void store(const std::string& name, const Dict& profile) {
    ASSERT_TRUE(save_application_profile(name, profile, settings).first);
  }
};

// Builds a pp_settings dictionary: `active` gives the steps in order, `entries` their stored
// settings. A step may be active without an entry, as in chain({"x"}), which the dialog shows as
// "Default settings".
Dict chain(List active, Dict entries = {}) {
  entries.set("active", std::move(active));
  return entries;
}

Dict session_entry(const std::string& serial, const Dict& pp) {
  return Dict{{"serial", serial}, {"camera_settings", Dict{}}, {"pp_settings", pp}};
}

}  // namespace

TEST_F(DialogFixture, NewProfile) {
  AppSettingsDialog dialog(nullptr, "", true, settings);
  EXPECT_EQ(dialog.windowTitle(), "Create Application");
  EXPECT_EQ(dialog.minimumWidth(), 450);
  EXPECT_EQ(dialog.minimumHeight(), 0);
  EXPECT_EQ(dialog.ok_button->text(), "Create");
  // A new profile has no pipeline to show, so the group box is absent and no minimum height is
  // set, unlike the 400 of an existing profile.
  EXPECT_EQ(dialog.findChild<QGroupBox*>(), nullptr);
  EXPECT_FALSE(dialog.ok_button->isEnabled());
  dialog.name_input->setText("  capture one  ");
  EXPECT_TRUE(dialog.ok_button->isEnabled());
  EXPECT_EQ(dialog.get_name(), "capture one");
}

TEST_F(DialogFixture, NamesTheStoreRefusesKeepOkDisabled) {
  AppSettingsDialog dialog(nullptr, "", true, settings);
  // The name is trimmed before it is judged, so " padded " passes and "   " counts as empty. The
  // refused names hold a slash, a leading dot or a control character; inner spaces and letters
  // outside ASCII are accepted.
  const std::vector<std::pair<QString, bool>> cases = {
      {"", false},          {"   ", false},        {"a/b", false},       {"/", false},
      {".", false},         {"..", false},        {".hidden", false},   {"tab\there", false},
      {"new\nline", false}, {"ok name", true},    {" padded ", true},   {"Ünïcode-1.2", true},
  };
  for (const auto& [name, ok] : cases) {
    dialog.name_input->setText(name);
    EXPECT_EQ(dialog.ok_button->isEnabled(), ok) << name.toStdString();
  }
}

TEST_F(DialogFixture, ExistingProfileShowsItsChains) {
  struct Case {
    const char* name;
    Dict profile;
    QStringList rows;
    QString summary;
  };
  // In the main chain `enabled` is not counted as a setting and a missing flag means enabled: `d`
  // with just `k` reads "Enabled, 1 settings", and `a` with `x` and `y` reads "Disabled, 2
  // settings". An array counts as one setting whatever its size. Session rows show the state
  // without a count, carry the session's place in the list counted from 1, and appear only if the
  // chain differs from the main one. In the case with session chains only, the first session's
  // empty chain leaves the main one empty, so `x` is listed under session 2.
  const std::vector<Case> cases = {
      {"main chain with node states",
       Dict{{"app_settings",
             Dict{{"pp_settings",
                   chain({"a", "b", "c", "d"}, Dict{{"a", Dict{{"enabled", false}, {"x", 1}, {"y", 2}}},
                                                    {"b", Dict{{"enabled", true}}},
                                                    {"d", Dict{{"k", 1}}}})}}}},
       {"Pipeline 1 (Main) | 4 PP nodes", "  1. a | Disabled, 2 settings", "  2. b | Enabled",
        "  3. c | Default settings", "  4. d | Enabled, 1 settings"},
       "Total: 4 PP nodes in pipeline"},
      {"main chain from the first session that has one; differing sessions listed",
       Dict{{"sessions",
             List{session_entry("ABCDEFGHIJK", chain({"x"})), session_entry("Q", chain({"x"})),
                  session_entry("XYZ", chain({"y", "z"}, Dict{{"y", Dict{{"enabled", false}, {"k", 1}}}}))}}},
       {"Pipeline 1 (Main) | 1 PP nodes", "  1. x | Default settings", "Session 3 (XYZ...) | 2 PP nodes",
        "  1. y | Disabled", "  2. z | Default settings"},
       "Total: 1 PP nodes in pipeline"},
      {"long serials are shortened",
       Dict{{"app_settings", Dict{{"pp_settings", chain({"m"})}}},
            {"sessions", List{session_entry("ABCDEFGHIJK", chain({"x"}))}}},
       {"Pipeline 1 (Main) | 1 PP nodes", "  1. m | Default settings", "Session 1 (ABCDEFGH...) | 1 PP nodes",
        "  1. x | Default settings"},
       "Total: 1 PP nodes in pipeline"},
      {"session chains only",
       Dict{{"sessions", List{session_entry("S0", chain({})), session_entry("", chain({"x"}))}}},
       {"Session 2 (...) | 1 PP nodes", "  1. x | Default settings"},
       "No PP nodes configured"},
      {"step settings holding arrays",
       Dict{{"app_settings",
             Dict{{"pp_settings",
                   chain({"whiteBalance"},
                         Dict{{"whiteBalance", Dict{{"enabled", true},
                                                    {"red_Arr", cv::Mat(30, 30, CV_64F, cv::Scalar(1.5))},
                                                    {"red_gain", 1.5}}}})}}},
            {"sessions", List{session_entry("S", chain({"whiteBalance", "x"},
                                                       Dict{{"whiteBalance", Dict{{"red_Arr", cv::Mat(2, 2, CV_64F)}}}}))}}},
       {"Pipeline 1 (Main) | 1 PP nodes", "  1. whiteBalance | Enabled, 2 settings", "Session 1 (S...) | 2 PP nodes",
        "  1. whiteBalance | Enabled", "  2. x | Default settings"},
       "Total: 1 PP nodes in pipeline"},
      {"no chain anywhere",
       Dict{{"app_settings", Dict{}}},
       {"(No pipeline configured) | Load app and add PP nodes to configure"},
       "No PP nodes configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses one profile name, so the save must come before the dialog is built, as the
    // dialog loads the profile while being constructed.
    store("profile", c.profile);
    AppSettingsDialog dialog(nullptr, "profile", false, settings);
    EXPECT_EQ(dialog.windowTitle(), "Application Settings - profile");
    EXPECT_EQ(dialog.ok_button->text(), "OK");
    EXPECT_TRUE(dialog.ok_button->isEnabled());
    EXPECT_EQ(dialog.minimumSize(), QSize(450, 400));
    EXPECT_EQ(tree_rows(dialog), c.rows);
    EXPECT_EQ(summary(dialog), c.summary);
  }
}

TEST_F(DialogFixture, UnreadableProfileStillRenames) {
  // Nothing has been stored, so neither name can be loaded. The false flag, not the name, selects
  // the mode: an empty name here still opens the dialog for an existing profile.
  for (const std::string& name : {std::string("missing"), std::string("")}) {
    AppSettingsDialog dialog(nullptr, name, false, settings);
    EXPECT_EQ(dialog.profile_data, std::nullopt);
    EXPECT_EQ(dialog.findChild<QTreeWidget*>(), nullptr);
    EXPECT_TRUE(dialog.findChild<QGroupBox*>()->findChild<QLabel*>()->text().startsWith("No pipeline data available."));
    EXPECT_EQ(summary(dialog), "");
  }
}
