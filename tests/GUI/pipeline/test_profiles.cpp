// Application profiles: the set (create, copy, rename, delete) and moving a
// profile between the store and the live state (load, save, disable).
#include <unistd.h>

#include <QComboBox>
#include <QLineEdit>
#include <QStatusBar>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>

#include "GUI/docks/settings_dock/app_settings_dialog.hpp"
#include "GUI/widgets/confirmation_dialog.hpp"
#include "GUI/widgets/message_window.hpp"
#include "kit/modal.hpp"
#include "pipeline/pipeline_fixture.hpp"
#include "support/test_files.hpp"
#include "tools/application_utils.hpp"
#include "tools/settings_file/settings_file.hpp"
#include "tools/settings_file/test_hooks.hpp"

namespace pelorix::gui::testing {
namespace {

TEST(ProfileRules, CopyNames) {
  const struct {
    const char* source;
    std::vector<std::string> existing;
    const char* expected;
  } cases[] = {
      {"A", {"A"}, "A_copy"},
      {"A", {"A", "A_copy", "A_copy2"}, "A_copy3"},
      {"A", {"A", "A_copy2"}, "A_copy"},
      {"A_copy", {"A", "A_copy"}, "A_copy_copy"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_copy_name(c.source, c.existing), c.expected);
}

TEST(ProfileRules, StoredChain) {
  const struct {
    Dict pp;
    std::vector<std::string> expected;
  } cases[] = {
      {Dict{}, {"basic"}},
      {Dict{{"basic", Dict{}}}, {"basic"}},
      {Dict{{"active", List{Value("clahe"), Value("canny")}}}, {"basic", "clahe", "canny"}},
      {Dict{{"active", List{Value("clahe"), Value("basic")}}}, {"clahe", "basic"}},
  };
  for (const auto& c : cases) EXPECT_EQ(profile_chain(c.pp), c.expected);
}

// Closes every modal dialog shown while it lives, keeping their titles.
class ModalCloser {
 public:
  ModalCloser() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (QWidget* modal = QApplication::activeModalWidget(); modal && modal->isVisible()) {
        closed.push_back(modal->windowTitle());
        modal->close();
      }
    });
    timer_.start(5);
  }
  std::vector<QString> closed;

 private:
  QTimer timer_;
};

constexpr const char* kRefused =
    "An application operation is still running; the request was refused";

class ProfileTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    win_();
    camera();
    set_chain({"basic"});
  }
  fs::path store() { return win->profile_store_path; }
  void store_profile(const std::string& name, const Dict& app_settings) {
    Dict record = new_profile_template();
    record.set("app_settings", app_settings);
    ASSERT_TRUE(save_application_profile(name, record, store()).first);
  }
  void select(const std::string& name) {
    op(&Pelorix_GUI::_populate_available_apps);
    win->app_tab->select_app(name);
  }
  // Runs a profile operation and waits until its file work is done and its
  // outcome shown (a load's once the chain it brings runs).
  void op(void (Pelorix_GUI::*operation)()) {
    (win.get()->*operation)();
    EXPECT_TRUE(wait_for([&] { return !win->profile_work_pending(); }));
    EXPECT_TRUE(builds_done());
  }
  // Answers the next name dialog with `name`.
  void name_dialog_answers(const QString& name) {
    when_modal_shown([name](QWidget* w) {
      auto* d = qobject_cast<AppSettingsDialog*>(w);
      ASSERT_NE(d, nullptr);
      d->name_input->setText(name);
      d->ok_button->click();
    });
  }
};

// Each operation hands its file work to the save thread and returns: its
// outcome is not there yet, the App page is busy (its buttons off but
// Create, the status bar says what runs) and a second request is refused
// where the user looks; the outcome comes.
TEST_F(ProfileTest, EveryOperationReturnsBeforeItsFileWorkAndShowsItIsBusy) {
  store_profile("A", Dict{{"pp_settings", Dict{{"active", List{Value("clahe")}}}}});
  select("A");
  auto listed = [&](const char* name) {
    return !win->app_tab->app_list->findItems(name, Qt::MatchExactly).isEmpty();
  };
  std::optional<ScopedConfirm> confirm;
  const struct {
    const char* name;
    std::function<void()> act;
    const char* status;
    std::function<bool()> done;
  } cases[] = {
      {"list",
       [&] {
         win->app_tab->app_list->clear();
         win->_populate_available_apps();
       },
       "Reading the applications…", [&] { return listed("A"); }},
      {"load",
       [&] {
         win->app_tab->select_app("A");
         win->load_app();
       },
       "Loading application 'A'…",
       [&] { return chain_rows() == std::vector<std::string>{"basic", "clahe"}; }},
      {"save", [&] { win->save_app(); }, "Saving application 'A'…",
       [&] { return log.contains("INFO", "Saved application: A"); }},
      {"copy",
       [&] {
         win->app_tab->select_app("A");
         win->copy_app();
       },
       "Copying application 'A'…", [&] { return listed("A_copy"); }},
      {"rename",
       [&] {
         win->app_tab->select_app("A_copy");
         name_dialog_answers("R");
         win->open_app_settings();
       },
       "Reading application 'A_copy'…", [&] { return listed("R") && !listed("A_copy"); }},
      {"create",
       [&] {
         name_dialog_answers("N");
         win->create_app();
       },
       "Creating application 'N'…", [&] { return listed("N"); }},
      {"delete",
       [&] {
         win->app_tab->select_app("N");
         confirm.emplace([](auto...) { return true; });
         win->delete_app();
         confirm.reset();
       },
       "Deleting application 'N'…", [&] { return !listed("N"); }},
  };
  for (const auto& c : cases) {
    c.act();
    EXPECT_TRUE(win->profile_work_pending()) << c.name;
    EXPECT_FALSE(c.done()) << c.name;
    EXPECT_EQ(win->statusBar()->currentMessage(), c.status) << c.name;
    for (QPushButton* b : {win->app_tab->app_enableButton, win->app_tab->app_saveButton,
                           win->app_tab->app_copyButton})
      EXPECT_FALSE(b->isEnabled()) << c.name << ": " << b->text().toStdString();
    EXPECT_TRUE(win->app_tab->app_createButton->isEnabled()) << c.name;
    const test_support::LogCapture lines;
    win->_populate_available_apps();
    EXPECT_TRUE(lines.contains("WARNING", kRefused)) << c.name;
    EXPECT_EQ(win->statusBar()->currentMessage(), kRefused) << c.name;
    EXPECT_TRUE(wait_for(c.done)) << c.name;
    ASSERT_TRUE(wait_for([&] { return !win->profile_work_pending(); })) << c.name;
    ASSERT_TRUE(builds_done()) << c.name;
    EXPECT_TRUE(win->app_tab->app_createButton->isEnabled()) << c.name;
    EXPECT_NE(win->statusBar()->currentMessage(), c.status) << c.name;
  }
  EXPECT_EQ(list_application_profiles(store()), (std::vector<std::string>{"A", "R"}));
  EXPECT_EQ(win->app_tab->current_loaded_app, "A");
}

// Create Application stays on while an operation runs; a press then is
// refused as any second request is, in the status bar, and opens nothing.
TEST_F(ProfileTest, CreatePressedWhileAnOperationRunsIsRefusedOnScreen) {
  store_profile("A", Dict{});
  select("A");
  const ModalCloser dialogs;
  win->load_app();
  ASSERT_TRUE(win->profile_work_pending());
  ASSERT_TRUE(win->app_tab->app_createButton->isEnabled());
  const test_support::LogCapture lines;
  QTest::mouseClick(win->app_tab->app_createButton, Qt::LeftButton);
  EXPECT_TRUE(lines.contains("WARNING", kRefused));
  EXPECT_EQ(win->statusBar()->currentMessage(), kRefused);
  EXPECT_TRUE(dialogs.closed.empty());
  ASSERT_TRUE(wait_for([&] { return !win->profile_work_pending(); }));
  ASSERT_TRUE(builds_done());
  EXPECT_EQ(win->app_tab->current_loaded_app, "A");
  EXPECT_TRUE(dialogs.closed.empty());
}

// While a load is read, the controls whose values it sets are off and say
// why; a value entered there meanwhile would be overwritten when it lands.
TEST_F(ProfileTest, TheControlsALoadSetsAreOffWhileItIsRead) {
  store_profile("A", Dict{{"camera_settings", Dict{{"gain", 50}}}});
  save_camera_record(win->settings_path(), "OTHER", Dict{{"camera_settings", Dict{{"gain", 60}}}});
  QWidget* const controls[] = {win->cam_tab->gainInput,          win->cam_tab->radioButton_clr,
                               win->cam_tab->rotationMonoCombo,  win->pp_tab->pp_pipeline,
                               win->pp_tab->pp_addButton,        win->pp_tab->displayCropEnableCheckbox,
                               win->rgb_tab->channelWidthTextEdit, win->align_tab->gen1CentersButton,
                               win->settings_widgets_mono.at("gaussianBlur")->window()};
  const auto enabled = [&] {
    std::vector<bool> on;
    for (QWidget* c : controls) on.push_back(c->isEnabled());
    return on;
  };
  const std::vector<bool> all_on(std::size(controls), true);
  ASSERT_EQ(enabled(), all_on);
  const struct {
    const char* name;
    std::function<void()> load;
    const char* gain;
  } cases[] = {
      {"profile",
       [&] {
         select("A");
         win->load_app();
       },
       "50"},
      {"another camera's record",
       [&] {
         win->_populate_load_settings_dropdown();
         QComboBox* cameras = win->cam_tab->loadSettingsCombo;
         cameras->setCurrentIndex(cameras->findData(QString("OTHER")));
         win->load_settings_from_camera();
       },
       "60"},
  };
  for (const auto& c : cases) {
    c.load();
    ASSERT_TRUE(win->profile_work_pending()) << c.name;
    EXPECT_EQ(enabled(), std::vector<bool>(std::size(controls), false)) << c.name;
    EXPECT_TRUE(win->cam_tab->gainInput->parentWidget()->toolTip().startsWith(
        win->statusBar()->currentMessage()))
        << c.name;
    EXPECT_TRUE(win->cam_tab->cameraSelection->isEnabled()) << c.name;
    ASSERT_TRUE(wait_for([&] { return !win->profile_work_pending(); })) << c.name;
    EXPECT_EQ(enabled(), all_on) << c.name;
    EXPECT_TRUE(win->cam_tab->gainInput->parentWidget()->toolTip().isEmpty()) << c.name;
    EXPECT_EQ(win->cam_tab->gainInput->text(), c.gain) << c.name;
  }
}

// Nothing of a profile operation runs once closing has begun: its file work
// ends, its outcome (here the rename dialog) does not come.
TEST_F(ProfileTest, NothingOfAProfileOperationRunsAfterCloseBegins) {
  store_profile("A", Dict{});
  select("A");
  const ModalCloser dialogs;
  const test_support::LogCapture lines;
  win->open_app_settings();
  win->close();
  // Its outcome was handed to the window while it closed; the window is
  // still there when the event loop turns.
  QCoreApplication::sendPostedEvents();
  QTest::qWait(50);
  EXPECT_TRUE(dialogs.closed.empty()) << dialogs.closed.front().toStdString();
  EXPECT_EQ(list_application_profiles(store()), std::vector<std::string>{"A"});
}

// A profile created, saved, renamed, copied or deleted while the start-up
// check of the file reads it waits for the check; when the check is given up at
// close, the operation is not done, the file stays as it was, and the
// close's message names it.
TEST_F(ProfileTest, AnOperationWaitingForACheckGivenUpAtCloseIsNamedThen) {
  std::optional<ScopedConfirm> confirm;
  // The check of `file` begins, its read held in its process.
  const auto check = [&](const fs::path& file) {
    const fs::path reading = file.parent_path() / "reading";
    win->_settings_check_read = [reading](const fs::path&) {
      std::ofstream{reading};
      for (;;) ::pause();
    };
    win->set_settings_path(file);
    ASSERT_TRUE(wait_for([&] { return fs::exists(reading); }));
    ASSERT_TRUE(win->settings_check_pending());
  };
  const struct {
    const char* name;
    std::function<void(const fs::path& file)> act;
    const char* named;
  } cases[] = {
      {"create",
       [&](const fs::path& file) {
         check(file);
         name_dialog_answers("N");
         win->create_app();
       },
       "The creation of the application 'N' was not done"},
      {"save",
       [&](const fs::path& file) {
         op(&Pelorix_GUI::load_app);
         check(file);
         win->save_app();
       },
       "The save of the application 'A' was not done"},
      {"rename",
       [&](const fs::path& file) {
         // The dialog shows the stored chains, read before the check.
         when_modal_shown([&, file](QWidget* w) {
           check(file);
           auto* d = qobject_cast<AppSettingsDialog*>(w);
           d->name_input->setText("R");
           d->ok_button->click();
         });
         win->open_app_settings();
         ASSERT_TRUE(wait_for([&] { return win->statusBar()->currentMessage().startsWith("Renaming"); }));
       },
       "The renaming of the application 'A' to 'R' was not done"},
      {"copy",
       [&](const fs::path& file) {
         check(file);
         win->copy_app();
       },
       "The copy of the application 'A' was not done"},
      {"delete",
       [&](const fs::path& file) {
         check(file);
         confirm.emplace([](auto...) { return true; });
         win->delete_app();
         confirm.reset();
       },
       "The deletion of the application 'A' was not done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file copied in: the next start's check reads it through.
    const fs::path folder = data_dir() / c.name, file = folder / "PLX_corvcameras.h5";
    fs::create_directories(folder);
    ASSERT_TRUE(save_application_profile("A", new_profile_template(), folder / "written.h5").first);
    fs::copy_file(folder / "written.h5", file);
    const std::string bytes = test_support::read_file(file);
    win->profile_store_path = file;
    select("A");
    c.act(file);
    ASSERT_TRUE(win->profile_work_pending());
    std::vector<std::pair<QString, QString>> shown;
    {
      const ScopedMessage messages([&](QWidget*, const QString& title, const QString& message, const QString&) {
        shown.emplace_back(title, message);
      });
      close_window();
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "Settings Not Saved");
    EXPECT_EQ(shown[0].second,
              QString(c.named) + ": the check of the settings file " + QString::fromStdString(file.string()) +
                  " had not ended when the window closed, and nothing is saved into a file that is not checked. "
                  "The file is checked again at the next start.");
    EXPECT_TRUE(test_support::read_file(file) == bytes);
    win_();
    camera();
  }
}

// A profile load builds the chain, applies the rest, and only then marks
// the profile loaded and says so, last; after a failed build neither, but
// the camera still gets the profile's exposure and gain.
TEST_F(ProfileTest, ALoadIsMarkedAndSaidOnceItsChainRunsAndNeverAfterAFailedBuild) {
  store_profile("W", Dict{{"camera_settings", Dict{{"gain", 12}}},
                          {"pp_settings", Dict{{"active", List{Value("wienerFilter")}}}}});
  select("W");
  const test_support::LogCapture loading;
  {
    HeldBuilds held(*win);
    win->load_app();
    ASSERT_TRUE(wait_for([&] { return !win->profile_work_pending(); }));
    EXPECT_EQ(chain_rows(), (std::vector<std::string>{"basic", "wienerFilter"}));
    EXPECT_EQ(win->app_tab->current_loaded_app, std::nullopt);
    EXPECT_FALSE(log.contains("INFO", "Enabled application: W"));
  }
  ASSERT_EQ(pipeline_keys(), (std::vector<std::string>{"basic", "wienerFilter"}));
  EXPECT_EQ(win->app_tab->current_loaded_app, "W");
  const auto lines = loading.lines();
  const auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  const auto enabled = at("INFO:Enabled application: W");
  ASSERT_LT(enabled, std::ptrdiff_t(lines.size()));
  EXPECT_LT(at("INFO:wienerFilter enabled"), enabled);
  EXPECT_LT(at("INFO:Camera set to monochromatic mode"), enabled);

  win->disable_app();
  ASSERT_TRUE(builds_done());
  // An entry the step refuses: the chain the profile brings cannot be built.
  win->manager->pp_settings()->at("wienerFilter").as_dict().set("sigma_x", -1.0);
  win->manager->camera()->set_gain(30);
  const MessageRecorder boxes;
  const test_support::LogCapture failed;
  op(&Pelorix_GUI::load_app);
  ASSERT_TRUE(builds_done());
  EXPECT_TRUE(failed.contains("ERROR", "The processing pipeline of CAM1 was not rebuilt: "));
  EXPECT_FALSE(failed.contains("INFO", "Enabled application: W"));
  EXPECT_EQ(win->app_tab->current_loaded_app, std::nullopt);
  EXPECT_EQ(pipeline_keys(), std::vector<std::string>{"basic"});
  EXPECT_TRUE(failed.contains("INFO", "Gain set to 12"));
  EXPECT_EQ(win->manager->camera()->gain(), 12);
}

// A load's whole log, in the order of its work: the chain's steps, then
// the mode, exposure, gain, channel centres and view transforms it applies
// again from the dock, then that the profile is enabled. For a chain built
// anew (held, so that the build is one) and for one that runs as the
// profile has it.
TEST_F(ProfileTest, ALoadLogsItsWorkInItsOrder) {
  // The camera's channel and centres as the profile has them, within the
  // 320 x 240 frame.
  RGBTab& rgb = *win->rgb_tab;
  const std::pair<QLineEdit*, const char*> entries[] = {
      {rgb.redChannelXTextEdit, "60"},    {rgb.redChannelYTextEdit, "120"},
      {rgb.greenChannelXTextEdit, "160"}, {rgb.greenChannelYTextEdit, "120"},
      {rgb.blueChannelXTextEdit, "260"},  {rgb.blueChannelYTextEdit, "120"},
      {rgb.channelWidthTextEdit, "100"},  {rgb.channelHeightTextEdit, "100"}};
  for (const auto& [entry, text] : entries) entry->setText(text);
  win->apply_centers(false);
  ASSERT_TRUE(builds_done());
  store_profile("P", Dict{{"camera_settings", Dict{{"gain", 12}, {"exposure_time_us", 5000}}},
                          {"pp_settings", Dict{{"active", List{Value("clahe")}},
                                               {"basic", win->manager->pp_settings()->at("basic")}}}});
  const std::vector<std::string> built = {"INFO:Session CAM1: added basic at index 0",
                                          "INFO:Session CAM1: added clahe at index 1"};
  const std::vector<std::string> applied = {
      "INFO:basic enabled",
      "INFO:clahe enabled",
      "INFO:Camera set to monochromatic mode",
      "INFO:Exposure set to 5.0 ms (5000 µs)",
      "INFO:Gain set to 12",
      "INFO:RGB channel centers set",
      "INFO:Transform set: Mono=0° flipH=False flipV=False, RGB=0° flipH=False flipV=False",
      "INFO:Enabled application: P"};
  for (const bool anew : {true, false}) {
    SCOPED_TRACE(anew ? "a new chain" : "the chain as it runs");
    select("P");
    const test_support::LogCapture loading;
    {
      HeldBuilds held(*win);
      win->load_app();
      ASSERT_TRUE(wait_for([&] { return !win->profile_work_pending(); }));
    }
    ASSERT_TRUE(builds_done());
    ASSERT_EQ(win->app_tab->current_loaded_app, "P");
    std::vector<std::string> expected = anew ? built : std::vector<std::string>{};
    expected.insert(expected.end(), applied.begin(), applied.end());
    EXPECT_EQ(loading.lines(), expected);
  }
  EXPECT_EQ(win->manager->camera_settings()->at("gain"), Value(12));
}

// A profile whose channel the frame cannot hold is refused before anything
// changes, with the reason in the status bar, as the RGB tab's Size is.
TEST_F(ProfileTest, AProfileWhoseChannelTheFrameCannotHoldIsRefused) {
  const struct {
    int64_t rows, columns;
    const char* refusal;
  } cases[] = {
      {5000, 5000, "its channel size 5000x5000 does not fit the 320x240 frame"},
      {200, 400, "its channel size 400x200 does not fit the 320x240 frame"},
      {200, 300, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    store_profile("P", Dict{{"camera_settings", Dict{{"gain", 200}}},
                            {"pp_settings",
                             Dict{{"active", List{Value("clahe")}},
                                  {"basic", Dict{{"rgb_image_size", int_pair(c.rows, c.columns)}}}}}});
    const Dict camera = *win->manager->camera_settings();
    const Value basic = win->manager->pp_settings()->at("basic");
    const test_support::LogCapture lines;
    select("P");
    op(&Pelorix_GUI::load_app);
    ASSERT_TRUE(builds_done());
    if (!c.refusal) {
      EXPECT_EQ(win->app_tab->current_loaded_app, "P");
      EXPECT_EQ(chain_rows(), (std::vector<std::string>{"basic", "clahe"}));
      win->disable_app();
      ASSERT_TRUE(builds_done());
      continue;
    }
    const std::string why = std::string("Application 'P' was not loaded: ") + c.refusal;
    EXPECT_TRUE(lines.contains("ERROR", why));
    EXPECT_EQ(win->statusBar()->currentMessage().toStdString(), why);
    EXPECT_FALSE(lines.contains("ERROR", "Invalid channel center values entered"));
    EXPECT_EQ(win->app_tab->current_loaded_app, std::nullopt);
    EXPECT_EQ(chain_rows(), std::vector<std::string>{"basic"});
    EXPECT_EQ(*win->manager->camera_settings(), camera);
    EXPECT_EQ(win->manager->pp_settings()->at("basic"), basic);
  }
}

// A profile read while another camera is chosen is not put on that camera.
TEST_F(ProfileTest, ALoadWhoseCameraChangedMeanwhileChangesNothing) {
  store_profile("A", Dict{{"pp_settings", Dict{{"active", List{Value("clahe")}}}}});
  camera("CAM2");
  select("A");
  win->load_app();
  win->centerTabWidget->switch_to_session("CAM1");
  ASSERT_TRUE(wait_for([&] { return !win->profile_work_pending(); }));
  EXPECT_TRUE(log.contains(
      "WARNING", "Application 'A' was not loaded: the camera changed while it was read"));
  EXPECT_EQ(chain_rows(), std::vector<std::string>{"basic"});
  EXPECT_EQ(win->app_tab->current_loaded_app, std::nullopt);
  choose("CAM2");
  EXPECT_EQ(chain_rows(), std::vector<std::string>{"basic"});
}

TEST_F(ProfileTest, TheLoadedMarkFollowsRenameAndDelete) {
  store_profile("A", Dict{{"pp_settings", Dict{{"active", List{Value("basic")}}}}});
  store_profile("B", Dict{});
  select("A");
  op(&Pelorix_GUI::load_app);
  EXPECT_EQ(win->app_tab->current_loaded_app, "A");

  select("B");
  name_dialog_answers("B2");
  op(&Pelorix_GUI::open_app_settings);
  EXPECT_EQ(win->app_tab->current_loaded_app, "A");  // another profile renamed

  select("A");
  name_dialog_answers("  C  ");
  op(&Pelorix_GUI::open_app_settings);
  EXPECT_EQ(win->app_tab->current_loaded_app, "C");
  EXPECT_EQ(list_application_profiles(store()), (std::vector<std::string>{"B2", "C"}));

  select("C");
  {
    const ScopedConfirm no([](auto...) { return false; });
    op(&Pelorix_GUI::delete_app);
  }
  EXPECT_EQ(list_application_profiles(store()).size(), 2u);
  {
    const ScopedConfirm yes([](auto...) { return true; });
    op(&Pelorix_GUI::delete_app);
  }
  EXPECT_EQ(win->app_tab->current_loaded_app, std::nullopt);
  EXPECT_EQ(list_application_profiles(store()), std::vector<std::string>{"B2"});
  EXPECT_EQ(chain_rows(), std::vector<std::string>{"basic"});  // the live chain stays
}

TEST_F(ProfileTest, DeleteAndRenameMoveTheMarkOfEveryCameraAndSaveNeverBringsAProfileBack) {
  store_profile("A", Dict{});
  store_profile("B", Dict{});
  // A is loaded on both cameras.
  select("A");
  op(&Pelorix_GUI::load_app);
  camera("CAM2");
  select("A");
  op(&Pelorix_GUI::load_app);
  // Renamed while CAM2 is shown: CAM1's mark moves too, and its Save writes
  // under the new name.
  select("A");
  name_dialog_answers("R");
  op(&Pelorix_GUI::open_app_settings);
  choose("CAM1");
  EXPECT_EQ(win->app_tab->current_loaded_app, "R");
  op(&Pelorix_GUI::save_app);
  EXPECT_EQ(list_application_profiles(store()), (std::vector<std::string>{"B", "R"}));
  // Deleted while CAM1 is shown: CAM2 has nothing loaded any more.
  select("R");
  {
    const ScopedConfirm yes([](auto...) { return true; });
    op(&Pelorix_GUI::delete_app);
  }
  choose("CAM2");
  EXPECT_EQ(win->app_tab->current_loaded_app, std::nullopt);
  EXPECT_FALSE(win->app_tab->app_saveButton->isEnabled());
  op(&Pelorix_GUI::save_app);
  EXPECT_EQ(list_application_profiles(store()), std::vector<std::string>{"B"});
  // A mark left on a profile that is gone (removed by another program) saves nothing.
  select("B");
  op(&Pelorix_GUI::load_app);
  ASSERT_TRUE(delete_application_profile("B", store()).first);
  const test_support::LogCapture lines;
  op(&Pelorix_GUI::save_app);
  EXPECT_TRUE(lines.contains("WARNING", "Application 'B' no longer exists; nothing was saved"));
  EXPECT_TRUE(list_application_profiles(store()).empty());
  EXPECT_EQ(win->app_tab->current_loaded_app, std::nullopt);
}

TEST_F(ProfileTest, AStoreThatRefusesTheWriteIsShownAtEveryCreateAndSave) {
  store_profile("S", Dict{});
  select("S");
  op(&Pelorix_GUI::load_app);
  // The disk is full.
  fail_space_reservation_for_tests(ENOSPC);
  const MessageRecorder boxes;
  for (int i = 0; i < 2; ++i) {
    op(&Pelorix_GUI::save_app);
    name_dialog_answers("N");
    op(&Pelorix_GUI::create_app);
  }
  fail_space_reservation_for_tests(0);
  ASSERT_EQ(boxes.shown.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const auto& box = boxes.shown[size_t(i)];
    EXPECT_EQ(box.title, i % 2 ? "Application Not Created" : "Application Not Saved");
    EXPECT_EQ(box.message, QString(i % 2 ? "The application 'N' could not be created"
                                         : "The application 'S' could not be saved") +
                               " in " + QString::fromStdString(store().string()) +
                               ". There is not enough space on the disk. The file was left "
                               "unchanged.\nThe stored applications are kept. The log has the "
                               "details.");
    EXPECT_TRUE(box.detail.isEmpty());
  }
  EXPECT_EQ(list_application_profiles(store()), std::vector<std::string>{"S"});
  EXPECT_EQ(win->app_tab->current_loaded_app, "S");
}

TEST_F(ProfileTest, CreateAndCopyRefuseTakenNamesAndKeepRecords) {
  name_dialog_answers("P");
  op(&Pelorix_GUI::create_app);
  const test_support::LogCapture lines;
  name_dialog_answers("P");
  op(&Pelorix_GUI::create_app);
  EXPECT_TRUE(lines.contains("WARNING", "Application 'P' already exists"));
  select("P");
  op(&Pelorix_GUI::copy_app);
  select("P");
  op(&Pelorix_GUI::copy_app);
  EXPECT_EQ(list_application_profiles(store()),
            (std::vector<std::string>{"P", "P_copy", "P_copy2"}));
  const auto copy = load_application_profile("P_copy2", store()).first;
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->at("app_settings"), new_profile_template().at("app_settings"));
}

// A copy or a rename whose source cannot be read says so as a load of it
// does, with the store's own message, and stores nothing: the profile gone
// since the list was read (another program), no settings file, no profiles
// group, a text that damage cut.
TEST_F(ProfileTest, ACopyOrARenameOfAProfileThatCannotBeReadSaysItIsNotFound) {
  const std::pair<const char*, std::function<void()>> sources[] = {
      {"gone", [&] { ASSERT_TRUE(delete_application_profile("A", store()).first); }},
      {"no settings file", [&] { fs::remove(store()); }},
      {"no profiles group",
       [&] {
         fs::remove(store());
         save_camera_record(store(), "CX3", Dict{});
       }},
      {"damaged text",
       [&] {
         edit_settings_file(store(), [](hid_t root) {
           SaveAsHDF5::populate_hdf5_group_from_dict(open_hdf5_group(root, "applications/A"),
                                                     Dict{{"app_settings", R"({"pp_settings": {)"}}, true);
           return true;
         });
       }},
  };
  for (const bool renaming : {false, true})
    for (const auto& [source, take_away] : sources) {
      SCOPED_TRACE(std::string(renaming ? "rename, " : "copy, ") + source);
      fs::remove(store());
      store_profile("A", Dict{});
      select("A");
      take_away();
      const std::string message = load_application_profile("A", store()).second;
      ASSERT_FALSE(message.empty());
      const test_support::LogCapture lines(spdlog::level::warn);
      if (renaming) {
        name_dialog_answers("B");
        op(&Pelorix_GUI::open_app_settings);
      } else {
        op(&Pelorix_GUI::copy_app);
      }
      EXPECT_EQ(lines.lines(), std::vector<std::string>{"ERROR:Application 'A' not found: " + message});
      const auto names = list_application_profiles(store());
      EXPECT_EQ(names, source == std::string("damaged text") ? std::vector<std::string>{"A"}
                                                             : std::vector<std::string>{});
    }
}

TEST_F(ProfileTest, LoadingAppliesTheStoredChainAndSteps) {
  Dict& live = *win->manager->pp_settings();
  const Value basic_before = live.at("basic");
  store_profile("L", Dict{{"camera_settings", Dict{{"number_of_frames_to_buffer", 7}}},
                          {"pp_settings", Dict{{"active", List{Value("clahe")}},
                                               {"clahe", Dict{{"clipLimit", float_triple(3.5, 3.5, 3.5)}}},
                                               {"normalize", 7}}}});
  win->manager->set_pause_frame_processing(true);
  select("L");
  op(&Pelorix_GUI::load_app);
  EXPECT_EQ(chain_rows(), (std::vector<std::string>{"basic", "clahe"}));
  EXPECT_EQ(pipeline_keys(), (std::vector<std::string>{"basic", "clahe"}));
  EXPECT_EQ(live.at("clahe").as_dict().at("clipLimit"), Value(float_triple(3.5, 3.5, 3.5)));
  EXPECT_TRUE(live.at("normalize").is_dict());  // a stored non-dictionary is ignored
  EXPECT_EQ(live.at("basic"), basic_before);
  EXPECT_EQ(win->manager->camera_settings()->at("number_of_frames_to_buffer"), Value(7));
  EXPECT_TRUE(win->manager->pause_frame_processing());  // a pause held before stays
  win->manager->set_pause_frame_processing(false);
  EXPECT_EQ(win->app_tab->current_loaded_app, "L");
}

// A profile saved from a calibrated camera holds its planes as JSON lists;
// loaded, they are arrays again, as the calibration made them.
TEST_F(ProfileTest, APlaneSavedInAProfileComesBackAsAnArray) {
  store_profile("W", Dict{});
  select("W");
  op(&Pelorix_GUI::load_app);
  Dict& live = *win->manager->pp_settings();
  cv::Mat plane(6, 8, CV_64F);
  cv::randu(plane, 0.5, 1.5);
  const cv::Mat pixels = (cv::Mat_<int32_t>(2, 2) << 3, 4, 5, 6);
  live.at("whiteBalance").as_dict().set("red_Arr", plane);
  live.at("pixelCorrection").as_dict().set("bad_pixels", pixels);
  op(&Pelorix_GUI::save_app);
  live.at("whiteBalance").as_dict().set("red_Arr", cv::Mat(6, 8, CV_64F, 1.0));
  live.at("pixelCorrection").as_dict().set("bad_pixels", cv::Mat(0, 2, CV_32S));
  op(&Pelorix_GUI::load_app);
  const struct {
    const char* step;
    const char* field;
    cv::Mat saved;
  } cases[] = {{"whiteBalance", "red_Arr", plane}, {"pixelCorrection", "bad_pixels", pixels}};
  for (const auto& c : cases) {
    const Value& loaded = live.at(c.step).as_dict().at(c.field);
    ASSERT_TRUE(loaded.is_array()) << c.field;
    EXPECT_EQ(loaded.as_array().type(), c.saved.type()) << c.field;
    EXPECT_EQ(cv::norm(loaded.as_array(), c.saved, cv::NORM_INF), 0.0) << c.field;
  }
}

TEST_F(ProfileTest, AnInvalidProfileChangesNothing) {
  store_profile("bad", Dict{{"camera_settings", Dict{{"gain", -2}}},
                            {"pp_settings", Dict{{"active", List{Value("clahe")}}}}});
  const Dict before = *win->manager->camera_settings();
  const test_support::LogCapture lines;
  select("bad");
  op(&Pelorix_GUI::load_app);
  EXPECT_TRUE(lines.contains("ERROR", "Application 'bad' is invalid: camera_settings: gain cannot be negative"));
  EXPECT_EQ(chain_rows(), std::vector<std::string>{"basic"});
  EXPECT_EQ(*win->manager->camera_settings(), before);
  EXPECT_EQ(win->app_tab->current_loaded_app, std::nullopt);
}

// Save stores the chain the list shows: while its build waits, Save is
// refused with the reason, as Compile is.
TEST_F(ProfileTest, SaveWhileTheShownChainIsStillBuildingIsRefused) {
  store_profile("S", Dict{{"pp_settings", Dict{{"active", List{Value("basic")}}}}});
  select("S");
  op(&Pelorix_GUI::load_app);
  ASSERT_TRUE(builds_done());
  const auto stored_chain = [&] {
    const auto record = load_application_profile("S", store()).first;
    return record ? record->at("app_settings").as_dict().at("pp_settings").as_dict().at("active")
                  : Value();
  };
  const Value before = stored_chain();
  {
    HeldBuilds held(*win);
    win->pp_tab->pp_pipeline->addItem("gaussianBlur");
    win->apply_postprocessing(false);
    ASSERT_TRUE(win->pipeline_build_pending("CAM1"));
    const MessageRecorder boxes;
    win->save_app();
    EXPECT_FALSE(win->profile_work_pending());
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, "Pipeline Still Building");
    EXPECT_TRUE(boxes.shown[0].message.contains("Save the application once it runs"));
    EXPECT_EQ(stored_chain(), before);
  }
  ASSERT_TRUE(builds_done());
  op(&Pelorix_GUI::save_app);
  EXPECT_EQ(stored_chain(), Value(List{Value("basic"), Value("gaussianBlur")}));
}

TEST_F(ProfileTest, SaveStoresTheLiveStateAndDisableCutsBackToBasic) {
  const test_support::LogCapture lines;
  op(&Pelorix_GUI::save_app);
  EXPECT_TRUE(lines.contains("WARNING", "No application loaded to save to"));
  store_profile("S", Dict{});
  select("S");
  op(&Pelorix_GUI::load_app);
  set_chain({"basic", "clahe", "canny"});
  op(&Pelorix_GUI::save_app);
  const auto record = load_application_profile("S", store()).first;
  ASSERT_TRUE(record);
  const Dict& pp = record->at("app_settings").as_dict().at("pp_settings").as_dict();
  EXPECT_EQ(pp.at("active"), (List{Value("basic"), Value("clahe"), Value("canny")}));
  EXPECT_EQ(record->at("camera_serials"), List{Value("CAM1")});
  EXPECT_EQ(record->at("sessions").as_list()[0].as_dict().at("pp_settings"), Value(pp));

  win->manager->set_pause_frame_processing(false);
  win->disable_app();
  EXPECT_EQ(chain_rows(), std::vector<std::string>{"basic"});
  EXPECT_EQ(pipeline_keys(), std::vector<std::string>{"basic"});
  EXPECT_TRUE(win->manager->pp_settings()->contains("canny"));
  EXPECT_EQ(win->app_tab->current_loaded_app, std::nullopt);
  EXPECT_FALSE(win->manager->pause_frame_processing());
  // With no profile loaded, disabling does nothing and says nothing.
  const test_support::LogCapture quiet;
  win->disable_app();
  EXPECT_FALSE(quiet.contains("INFO", "Disabled application"));
}

TEST_F(ProfileTest, AChainWithACompiledPipelineComesBackAtTheNextStart) {
  const fs::path lib = fake_library(canonical() / "kept", "kept");
  ASSERT_TRUE(win->compiled_pipeline_pp->register_pipeline(lib));
  win->_refresh_compiled_pp_in_sessions();
  store_profile("with_library", Dict{});
  select("with_library");
  op(&Pelorix_GUI::load_app);
  MessageRecorder messages;
  select_available({"kept"});
  win->add_pp(false);
  ASSERT_EQ(pipeline_keys(), std::vector<std::string>{"kept"});
  op(&Pelorix_GUI::save_app);

  // The next start: a new window scans the pipelines folder.
  close_window();
  win_();
  camera();
  select("with_library");
  op(&Pelorix_GUI::load_app);
  EXPECT_EQ(pipeline_keys(), std::vector<std::string>{"kept"});
  EXPECT_EQ(chain_rows(), std::vector<std::string>{"kept"});
  // The test camera is smaller than the default 400x400 channel, which each
  // load's centre apply refuses; no other error.
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind("ERROR:", 0) == 0 &&
                                   l.find("does not fit the 320x240 frame") == std::string::npos;
                          }),
            0);
}

}  // namespace
}  // namespace pelorix::gui::testing
