// The per-camera records through the real window: the first save, a failed
// save shown once with the old file kept, an unreadable file moved aside,
// the settings display, and copying another camera's record.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <cerrno>
#include <QStatusBar>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "GUI/docks/settings_dock/postproc_tab.hpp"
#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/pipeline_ops.hpp"
#include "GUI/settings_file_messages.hpp"
#include "geometry/geometry_support.hpp"
#include "tools/hdf5_inspect.hpp"
#include "tools/application_utils.hpp"
#include "tools/hdf5_utils.hpp"
#include "tools/settings_file/settings_check.hpp"
#include "tools/settings_file/settings_file.hpp"
#include "tools/settings_file/test_hooks.hpp"

namespace fs = std::filesystem;

namespace pelorix::gui::testing {

namespace {

const Dict& at(const Dict& d, const char* key) { return d.at(key).as_dict(); }

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// What the storage says of a failed write, as a box says it: the reason a
// user can act on and what became of the file, never the path (the box's
// first sentence names it) nor the library's text.
TEST(SettingsFileMessages, AFailedWriteInAUsersWords) {
  const std::string file = "'/data/PLX_corvcameras.h5'";
  const struct {
    std::string error;
    const char* said;
  } cases[] = {
      {"Cannot save the settings file " + file +
           ": there is not enough space for it (No space left on device); the file was left "
           "unchanged",
       "There is not enough space on the disk. The file was left unchanged."},
      {"Cannot save the settings file " + file +
           ": cannot write its journal: Disk quota exceeded; the unfinished save is undone when "
           "the file is next opened",
       "There is not enough space on the disk. The unfinished save is undone when the file is "
       "next opened."},
      {"Cannot write the settings file " + file + ": Permission denied; the file was left unchanged",
       "Pelorix may not write to it or to its folder. The file was left unchanged."},
      {"The settings file " + file + " is damaged (Cannot open HDF5 file " + file +
           ": bad object header version number) and could not be moved aside (Permission "
           "denied). Move it away before then.",
       "It is damaged and could not be moved aside."},
      {"Cannot save the settings file " + file +
           ": another program keeps it open; the file was left unchanged",
       "Another program is using it. The file was left unchanged."},
      {"it is damaged (it cannot be read as a whole: unable to open file); it is not read or "
       "saved until the program is started again",
       "It is neither read nor saved until Pelorix is started again."},
      {"Cannot open the settings file " + file +
           ": bad symbol table node signature; the file was left unchanged",
       "It could not be written. The file was left unchanged."},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_write_failure(c.error), c.said) << c.error;
}

// A damaged file's box: what was kept and what not, by the names a user
// knows, and a file that could not be moved aside.
TEST(SettingsFileMessages, ADamagedFileInAUsersWords) {
  using Outcome = SettingsFileCheck::Outcome;
  const fs::path file = "/data/PLX_corvcameras.h5";
  const fs::path moved = "/data/PLX_corvcameras.h5.damaged-20260102-030405";
  const struct {
    Outcome outcome;
    std::vector<std::string> kept, lost;
    const char* said;  // after the file's path
  } cases[] = {
      {Outcome::MovedAside, {}, {},
       " is damaged: it cannot be read as a whole. It was moved aside as "
       "PLX_corvcameras.h5.damaged-20260102-030405 in the same folder. The program starts with "
       "default settings. The log has the details."},
      {Outcome::MovedAside, {"A", "applications/lab"}, {"B"},
       " is damaged: it cannot be read as a whole. It was moved aside as "
       "PLX_corvcameras.h5.damaged-20260102-030405 in the same folder. What could still be read "
       "is kept in a new settings file: camera A, profile 'lab'. Not kept: camera B. The log has "
       "the details."},
      {Outcome::Unsafe, {}, {},
       " is damaged and could not be moved aside. The program starts with default settings and "
       "neither reads nor saves it until it is started again: move the file away before then. "
       "The log has the details."},
  };
  for (const auto& c : cases) {
    SettingsFileCheck check;
    check.outcome = c.outcome;
    if (c.outcome == Outcome::MovedAside) check.moved_to = moved;
    check.kept = c.kept;
    check.lost = c.lost;
    check.message = "The settings file '" + file.string() + "' is damaged (HDF5's own text)";
    EXPECT_EQ(damaged_settings_file_text(file, check),
              "The settings file " + QString::fromStdString(file.string()) + c.said);
  }
}

// A file that a save moved aside because it could not replace a damaged
// record or profile: where it lies, what the new file kept and what not.
TEST(SettingsFileMessages, AFileASaveMovedAsideInAUsersWords) {
  const fs::path file = "/data/PLX_corvcameras.h5";
  SettingsFileCheck moved;
  moved.outcome = SettingsFileCheck::Outcome::MovedAside;
  moved.moved_to = "/data/PLX_corvcameras.h5.damaged-20260102-030405";
  moved.kept = {"B", "applications/line"};
  moved.lost = {"A", "applications/bench", "applications/"};
  const QString head = "The settings file /data/PLX_corvcameras.h5 is damaged: a save could not replace what "
                       "it held. It was moved aside as PLX_corvcameras.h5.damaged-20260102-030405 in the same "
                       "folder. ";
  EXPECT_EQ(settings_file_moved_by_save_text(file, moved),
            head + "What could still be read is kept in a new settings file: camera B, profile 'line'. Not "
                   "kept: camera A, profile 'bench', the profiles that could not be listed. The log has the "
                   "details.");
  moved.kept.clear();
  moved.lost = {"A"};
  EXPECT_EQ(settings_file_moved_by_save_text(file, moved),
            head + "Nothing in it could be read: the save starts a new settings file. Not kept: camera A. The "
                   "log has the details.");
}

TEST_F(GeometryTest, FirstSaveMakesOneRecordWithTheViewState) {
  Pelorix_GUI& w = geometry_window();
  // Nothing connected: nothing is written.
  EXPECT_FALSE(w.save_settings());
  EXPECT_TRUE(log.contains("ERROR", "Cannot save settings - no camera connected"));
  EXPECT_TRUE(w.load_settings().empty());
  EXPECT_TRUE(log.contains("INFO", "Settings file not found: " + settings_file().string() +
                                       ". Will be created on first save."));
  EXPECT_FALSE(fs::exists(settings_file()));

  add_camera("S1");
  choose("S1");  // a camera without a record is stored once
  w.cam_tab->rotationMonoCombo->setCurrentText("90");
  w.cam_tab->flipRGBVCheckbox->setChecked(true);
  w.cam_tab->flipRGBVCheckbox->setChecked(false);  // unchecking stores too
  flush();
  EXPECT_TRUE(log.contains(
      "INFO", "Transform set: Mono=90° flipH=False flipV=False, RGB=0° flipH=False flipV=False"));

  const Dict all = w.load_settings();
  ASSERT_EQ(all.keys(), std::vector<std::string>{"S1"});
  const Dict& record = at(all, "S1");
  for (const char* part : {"camera_settings", "pp_settings", "app_settings"})
    EXPECT_TRUE(record.contains(part));
  const Dict& display = at(at(record, "app_settings"), "display");
  EXPECT_EQ(display.at("rotateMono").to_int(), 90);
  EXPECT_EQ(display.at("flipRGBV").truthy(), false);
  EXPECT_EQ(at(at(record, "app_settings"), "displayCrop").size(), 9u);
  EXPECT_TRUE(w.manager->app_settings()->contains("display"));
}

TEST_F(GeometryTest, AFailedSaveIsShownOnceAndTheOldRecordStaysReadable) {
  Pelorix_GUI& w = geometry_window();
  add_camera("S1");
  choose("S1");
  flush();
  ASSERT_TRUE(fs::exists(settings_file()));
  // The disk is full.
  fail_space_reservation_for_tests(ENOSPC);
  {
    ModalAnswerer answers;
    w.cam_tab->rotationMonoCombo->setCurrentText("90");
    flush();
    w.cam_tab->flipMonoHCheckbox->setChecked(true);  // fails alike: logged, not shown again
    flush();
    ASSERT_EQ(answers.shown().size(), 1u);
    EXPECT_EQ(answers.shown()[0].title, "Settings Not Saved");
    // The path once, the reason in words; the system's own text is logged.
    const QString file = QString::fromStdString(settings_file().string());
    EXPECT_EQ(answers.shown()[0].message,
              "The settings of camera S1 could not be saved to " + file +
                  ". There is not enough space on the disk. The file was left unchanged.\n"
                  "The settings in use are kept. The log has the details.");
    EXPECT_TRUE(answers.shown()[0].detail.isEmpty());
    // The saves after it fail in silence, but the status bar keeps saying so.
    const QLabel* mark = w.statusBar()->findChild<QLabel*>("settings_save_failure");
    ASSERT_NE(mark, nullptr);
    EXPECT_TRUE(mark->isVisibleTo(&w));
    EXPECT_EQ(mark->text(), "Settings not saved: the disk is full");
    EXPECT_EQ(mark->toolTip(), answers.shown()[0].message);
    EXPECT_TRUE(log.contains("ERROR", "Error saving settings: Cannot save the settings file '" +
                                          settings_file().string() +
                                          "': there is not enough space for it"));
  }
  EXPECT_EQ(log.count("ERROR", "Error saving settings: "), 2u);
  // The live settings stay; the file holds the last good record.
  EXPECT_EQ(w.rotateMono, 90);
  EXPECT_TRUE(w.flipMonoH);
  const Dict stored = load_settings_file(settings_file()).settings;
  EXPECT_EQ(at(at(at(stored, "S1"), "app_settings"), "display").at("rotateMono").to_int(), 0);

  fail_space_reservation_for_tests(0);
  w.cam_tab->flipMonoVCheckbox->setChecked(true);
  flush();
  EXPECT_FALSE(w.statusBar()->findChild<QLabel*>("settings_save_failure")->isVisibleTo(&w));
  const Dict after = load_settings_file(settings_file()).settings;
  const Dict& display = at(at(at(after, "S1"), "app_settings"), "display");
  EXPECT_EQ(display.at("rotateMono").to_int(), 90);
  EXPECT_TRUE(display.at("flipMonoV").truthy());
}

// One camera's failed save is not lost: its record is kept and saved with
// the next save of another camera, the status bar's mark stays until every
// camera that failed is saved, and the close names the cameras whose last
// change could not be saved.
TEST_F(GeometryTest, AFailedSaveIsKeptUntilSavedAndNamedAtCloseWhenItNeverIs) {
  Pelorix_GUI& w = geometry_window();
  add_camera("S1");
  add_camera("S2");
  choose("S1");
  choose("S2");
  flush();
  const auto stored_rotation = [&](const char* serial) {
    return at(at(at(load_settings_file(settings_file()).settings, serial), "app_settings"), "display")
        .at("rotateMono")
        .to_int();
  };
  const auto marked = [&] {
    const QLabel* mark = w.statusBar()->findChild<QLabel*>("settings_save_failure");
    return mark && mark->isVisibleTo(&w);
  };
  const auto change = [&](const char* serial, const char* rotation) {
    w.centerTabWidget->switch_to_session(serial);
    w.cam_tab->rotationMonoCombo->setCurrentText(rotation);
    flush();
  };
  ModalAnswerer answers;
  // The disk is full for S1's change; S2's save, with space again, takes it along.
  fail_space_reservation_for_tests(ENOSPC);
  change("S1", "90");
  fail_space_reservation_for_tests(0);
  EXPECT_TRUE(marked());
  change("S2", "180");
  EXPECT_EQ(stored_rotation("S1"), 90);
  EXPECT_EQ(stored_rotation("S2"), 180);
  EXPECT_FALSE(marked());

  // S1's record cannot be written at all: S2's saves leave the mark in sight.
  const LiveSessionPtr s1 = w.manager->get_session("S1");
  s1->app_settings()->set("unwritable", List{"a", 1});
  change("S1", "270");
  change("S2", "90");
  EXPECT_EQ(stored_rotation("S2"), 90);
  EXPECT_EQ(stored_rotation("S1"), 90);
  EXPECT_TRUE(marked());
  s1->app_settings()->erase("unwritable");
  change("S1", "180");
  EXPECT_EQ(stored_rotation("S1"), 180);
  EXPECT_FALSE(marked());
  EXPECT_EQ(answers.shown().size(), 2u) << "one box per failure";

  // Still full at close: the close tries once more and names S1.
  fail_space_reservation_for_tests(ENOSPC);
  change("S1", "0");
  const size_t before = answers.shown().size();
  close_window();
  fail_space_reservation_for_tests(0);
  ASSERT_EQ(answers.shown().size(), before + 1);
  EXPECT_EQ(answers.shown().back().title, "Settings Not Saved");
  EXPECT_EQ(answers.shown().back().message,
            "The last changes to the settings of camera S1 could not be saved to " +
                QString::fromStdString(settings_file().string()) +
                " and are lost. There is not enough space on the disk. The file was left unchanged.\nThe log has "
                "the details.");
  EXPECT_EQ(stored_rotation("S1"), 180);
  fixtures = nullptr;
}

TEST_F(GeometryTest, AnApplyLogsItsSaveOnceWrittenAndEveryRefusalIsShown) {
  Pelorix_GUI& w = geometry_window();
  add_camera("S1");
  choose("S1");
  flush();
  QWidget* dialog = w.settings_widgets_mono.at("gaussianBlur")->window();
  w.settings_widgets_mono.at("gaussianBlur")->prepare_and_show();
  QPushButton* apply = nullptr;
  for (QPushButton* b : dialog->findChildren<QPushButton*>())
    if (b->text() == "Apply") apply = b;
  ASSERT_NE(apply, nullptr);
  fail_space_reservation_for_tests(ENOSPC);
  {
    ModalAnswerer answers;
    // Each Apply the disk refuses is answered; a save that follows another
    // change and fails alike is logged only.
    for (int i = 0; i < 2; ++i) {
      QTest::mouseClick(apply, Qt::LeftButton);
      flush();
    }
    w.cam_tab->rotationMonoCombo->setCurrentText("90");
    flush();
    ASSERT_EQ(answers.shown().size(), 2u);
    for (const auto& box : answers.shown()) EXPECT_EQ(box.title, "Settings Not Saved");
  }
  EXPECT_EQ(log.count("INFO", "gaussianBlur settings saved"), 0u);
  fail_space_reservation_for_tests(0);
  QTest::mouseClick(apply, Qt::LeftButton);
  flush();
  EXPECT_EQ(log.count("INFO", "gaussianBlur settings saved"), 1u);
  dialog->close();
}

// The working copy of a save that was killed goes when the file is taken up,
// not only at the next save.
// Changes made while a camera's new pipeline waits to be built: the view
// state stays that camera's across a switch of tabs, and closing the window
// writes every change in force, although the build itself is dropped.
TEST_F(GeometryTest, ChangesHeldBehindABuildAreKeptAcrossASwitchAndAtClose) {
  Pelorix_GUI& w = geometry_window();
  add_camera("S1");
  add_camera("S2");
  choose("S1");
  choose("S2");
  w.centerTabWidget->switch_to_session("S1");
  w.cam_tab->gainInput->setText("111");
  w.apply_gain();
  flush();
  const auto stored = [&](const char* serial) -> Dict {
    return at(load_settings_file(settings_file()).settings, serial);
  };
  // A chain that changes: one that stays as it runs builds nothing.
  const auto apply_another_chain = [&] {
    QListWidget& rows = *w.pp_tab->pp_pipeline;
    if (const auto found = rows.findItems("gaussianBlur", Qt::MatchExactly); !found.empty())
      delete found.front();
    else
      rows.addItem("gaussianBlur");
    w.apply_postprocessing(false);
  };
  {
    HeldBuilds held(w);
    apply_another_chain();
    ASSERT_TRUE(w.pipeline_build_pending("S1"));
    w.cam_tab->rotationMonoCombo->setCurrentText("90");
    w.cam_tab->flipRGBHCheckbox->setChecked(true);
    w.centerTabWidget->switch_to_session("S2");
    EXPECT_EQ(w.cam_tab->rotationMonoCombo->currentText(), "0");
  }
  flush();
  const Dict s1 = stored("S1");
  const Dict& display = at(at(s1, "app_settings"), "display");
  EXPECT_EQ(display.at("rotateMono").to_int(), 90);
  EXPECT_TRUE(display.at("flipRGBH").truthy());
  w.centerTabWidget->switch_to_session("S1");
  EXPECT_EQ(w.cam_tab->rotationMonoCombo->currentText(), "90");
  EXPECT_TRUE(w.cam_tab->flipRGBHCheckbox->isChecked());

  // The window closes while a build waits behind one under way.
  HeldBuilds held(w);
  apply_another_chain();
  ASSERT_TRUE(w.pipeline_build_pending("S1"));
  w.cam_tab->gainInput->setText("222");
  w.apply_gain();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held.release();
  });
  close_window();
  release.join();
  EXPECT_EQ(at(stored("S1"), "camera_settings").at("gain").to_int(), 222);
}

// What was entered behind a waiting build reaches the file at close: a
// build that ends within close's wait is installed and saved as at any
// other time; one that cannot end in time leaves its settings saved as
// entered, and the log says so.
TEST_F(GeometryTest, ClosingKeepsWhatAWaitingBuildCarries) {
  const struct {
    bool ends_in_time;
    const char *size, *red_x, *red_y;
    const char* said;
  } cases[] = {
      {true, "100", "150", "100", "RGB channel centers set"},
      {false, "120", "140", "110",
       "The processing pipeline of S1 was not built before closing; its settings are saved as "
       "entered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Pelorix_GUI& w = geometry_window();
    add_camera("S1");
    choose("S1");
    flush();
    std::optional<HeldBuilds> held(std::in_place, w);
    for (auto [edit, text] : {std::pair{w.rgb_tab->channelWidthTextEdit, c.size},
                              std::pair{w.rgb_tab->channelHeightTextEdit, c.size},
                              std::pair{w.rgb_tab->redChannelXTextEdit, c.red_x},
                              std::pair{w.rgb_tab->redChannelYTextEdit, c.red_y}})
      edit->setText(text);
    w.apply_centers();
    ASSERT_TRUE(w.pipeline_build_pending("S1"));
    const test_support::LogCapture lines;
    if (c.ends_in_time)
      held->release();
    else
      w._build_close_limit = std::chrono::milliseconds(50);
    close_window();
    held.reset();
    fixtures = nullptr;
    EXPECT_TRUE(lines.contains(c.ends_in_time ? "INFO" : "WARNING", c.said));
    const Dict stored = load_settings_file(settings_file()).settings;
    const Dict& basic = at(at(at(stored, "S1"), "pp_settings"), "basic");
    const int64_t size = std::stoi(c.size);
    EXPECT_EQ(to_int_pair(basic.at("rgb_image_size"), "size"), std::pair(size, size));
    EXPECT_EQ(to_int_pair(basic.at("red_channel_centre"), "red"),
              std::pair(int64_t(std::stoi(c.red_y)), int64_t(std::stoi(c.red_x))));
  }
}

TEST_F(GeometryTest, AWorkingCopyLeftByAKilledSaveGoesAtStart) {
  for (const char* name : {".PLX_corvcameras.h5.saving", ".PLX_corvcameras.h5.saving-x1Y2z3"}) {
    const fs::path work = settings_file().parent_path() / name;
    std::ofstream(work) << "half a copy";
  }
  geometry_window();
  for (const char* name : {".PLX_corvcameras.h5.saving", ".PLX_corvcameras.h5.saving-x1Y2z3"}) {
    const fs::path work = settings_file().parent_path() / name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(work)));
    EXPECT_TRUE(log.contains("INFO", "Removed " + work.string() + ", left by a save that did not finish"));
  }
}

// A record whose header is damaged cannot be replaced: the camera's save
// moves the file aside and is made in what could be read of it. The user is
// told once, in words, where the file lies and what was not kept. (Damaged
// before the start, the file is moved aside by the start-up check.)
TEST_F(GeometryTest, AFileASaveMovesAsideIsShownOnce) {
  for (const char* serial : {"S1", "OTHER"})
    save_camera_record(settings_file(), serial, Dict{{"camera_settings", Dict{{"gain", 7}}}});
  ModalAnswerer answers;
  Pelorix_GUI& w = geometry_window();
  ASSERT_TRUE(wait_for([&] { return !w.settings_check_pending(); }));
  const std::string damaged =
      test_support::with_damaged_header(settings_file(), file_bytes(settings_file()), "S1", 0x04);
  { std::ofstream(settings_file(), std::ios::binary | std::ios::trunc) << damaged; }
  add_camera("S1");
  choose("S1");
  w.cam_tab->rotationMonoCombo->setCurrentText("90");
  flush();
  EXPECT_TRUE(wait_for([&] { return !answers.shown().empty(); }));
  ASSERT_EQ(answers.shown().size(), 1u);
  std::vector<fs::path> moved;
  for (const auto& e : fs::directory_iterator(settings_file().parent_path()))
    if (e.path().filename().string().rfind("PLX_corvcameras.h5.damaged-", 0) == 0) moved.push_back(e.path());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(answers.shown()[0].title, "Settings File Damaged");
  EXPECT_EQ(answers.shown()[0].message,
            "The settings file " + QString::fromStdString(settings_file().string()) +
                " is damaged: a save could not replace what it held. It was moved aside as " +
                QString::fromStdString(moved[0].filename().string()) +
                " in the same folder. What could still be read is kept in a new settings file: camera "
                "OTHER. Not kept: camera S1. The log has the details.");
  // Later saves go into the new file, and say nothing.
  w.cam_tab->flipMonoHCheckbox->setChecked(true);
  flush();
  EXPECT_EQ(answers.shown().size(), 1u);
  const Dict stored = load_settings_file(settings_file()).settings;
  EXPECT_EQ(stored.keys(), (std::vector<std::string>{"OTHER", "S1"}));
  EXPECT_EQ(at(at(at(stored, "S1"), "app_settings"), "display").at("rotateMono").to_int(), 90);
}

// A file cut to half (a full disk, a broken copy) is one HDF5 refuses: it is
// kept under another name, the user is told once where, and the program goes
// on from defaults with a new file.
TEST_F(GeometryTest, AnUnreadableSettingsFileIsMovedAsideAndReportedOnce) {
  save_camera_record(settings_file(), "OLD", Dict{{"camera_settings", Dict{{"gain", 7}}}});
  const std::string whole = file_bytes(settings_file());
  const std::string half = whole.substr(0, whole.size() / 2);
  { std::ofstream(settings_file(), std::ios::binary | std::ios::trunc) << half; }
  ModalAnswerer answers;
  Pelorix_GUI& w = geometry_window();
  add_camera("S1");
  choose("S1");
  flush();
  EXPECT_TRUE(log.contains("ERROR", "Could not load settings. Using defaults."));
  EXPECT_TRUE(wait_for([&] { return !answers.shown().empty(); }));
  ASSERT_EQ(answers.shown().size(), 1u);
  EXPECT_EQ(answers.shown()[0].title, "Settings File Damaged");
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(settings_file().parent_path()))
    if (e.path().filename().string().rfind("PLX_corvcameras.h5.damaged-", 0) == 0) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(file_bytes(kept[0]), half);
  // The box names the file once and says in words what became of it; HDF5's
  // reason is in the log only.
  EXPECT_EQ(answers.shown()[0].message,
            "The settings file " + QString::fromStdString(settings_file().string()) +
                " is damaged: it cannot be read as a whole. It was moved aside as " +
                QString::fromStdString(kept[0].filename().string()) +
                " in the same folder. The program starts with default settings. The log has the "
                "details.");
  EXPECT_TRUE(log.contains("ERROR", "Cannot open HDF5 file"));
  EXPECT_TRUE(w.manager->get_session("S1"));  // the camera runs on defaults
  EXPECT_EQ(load_settings_file(settings_file()).settings.keys(), std::vector<std::string>{"S1"});
}

// The window does not wait for the check of the settings file; a camera
// chosen meanwhile does, says so, and then opens with its stored record.
TEST_F(GeometryTest, ACameraChosenWhileTheSettingsFileIsCheckedWaitsForTheCheck) {
  save_camera_record(settings_file(), "S1", Dict{{"camera_settings", Dict{{"gain", 7}}}});
  Pelorix_GUI& w = geometry_window();
  ASSERT_TRUE(wait_for([&] { return !w.settings_check_pending(); }));
  hold_hdf5_file(settings_file());  // as a check of the file holds it
  EXPECT_TRUE(w.settings_check_pending());
  add_camera("S1");
  w.cameraSelection->setCurrentIndex(1);
  EXPECT_TRUE(w.statusBar()->currentMessage().contains("Waiting for the check of the settings file"))
      << w.statusBar()->currentMessage().toStdString();
  // Its record is not read while the file is held.
  EXPECT_FALSE(wait_for([&] { return w.manager->get_session("S1") != nullptr; }, 1000));
  release_hdf5_file(settings_file());
  ASSERT_TRUE(wait_for([&] { return w.manager->get_session("S1") != nullptr; }));
  EXPECT_EQ(w.manager->get_session("S1")->camera_settings()->at("gain").to_int(), 7);
  flush();
}

// A file brought in from elsewhere is read through at start, and what is
// changed meanwhile waits for that check: it is saved once the file is known
// sound. Closing the window gives a check still reading up: the file stays as
// it was, not noted as checked, so that the next start checks it again, and
// the changes kept out of the unchecked file are said at close.
TEST_F(GeometryTest, ChangesMadeDuringTheCheckAreSavedOnceItEndsOrSaidWhenItIsGivenUpAtClose) {
  const struct {
    const char* what;
    bool ends;
  } cases[] = {{"the check ends", true}, {"closed during the check", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pelorix_GUI& w = geometry_window();
    add_camera("S1");
    choose("S1");
    flush();
    const fs::path folder = settings_file().parent_path() / c.what;
    const fs::path copied = folder / SETTINGS_FILE_NAME;
    fs::create_directories(folder);
    fs::copy_file(settings_file(), copied);
    const std::string bytes = file_bytes(copied);
    // The check's read, in its child process, holds until `go`.
    const fs::path reading = settings_file().parent_path() / (std::string(c.what) + " reading");
    const fs::path go = settings_file().parent_path() / (std::string(c.what) + " go");
    w._settings_check_read = [reading, go](const fs::path&) {
      std::ofstream{reading};
      while (!fs::exists(go)) ::usleep(1000);
    };
    w.set_settings_path(copied);
    ASSERT_TRUE(wait_for([&] { return fs::exists(reading); }));
    ASSERT_TRUE(w.settings_check_pending());
    w.cam_tab->rotationMonoCombo->setCurrentText("90");
    if (c.ends) {
      std::ofstream{go};
      ASSERT_TRUE(wait_for([&] { return !w.settings_check_pending(); }));
      flush();
      const Dict stored = load_settings_file(copied).settings;
      EXPECT_EQ(at(at(at(stored, "S1"), "app_settings"), "display").at("rotateMono").to_int(), 90);
      close_window();
    } else {
      ModalAnswerer answers;
      close_window();
      ASSERT_EQ(answers.shown().size(), 1u);
      EXPECT_EQ(answers.shown()[0].title, "Settings Not Saved");
      EXPECT_EQ(answers.shown()[0].message,
                "The settings of camera S1 changed since the start were not saved: the check of the "
                "settings file " +
                    QString::fromStdString(copied.string()) +
                    " had not ended when the window closed, and nothing is saved into a file that is "
                    "not checked. The file is checked again at the next start.");
      EXPECT_TRUE(log.contains("INFO", "was given up when the program closed"));
      // Nothing moved, written or noted: the next start reads it through.
      EXPECT_EQ(file_bytes(copied), bytes);
      std::vector<std::string> beside;
      for (const auto& e : fs::directory_iterator(folder)) beside.push_back(e.path().filename().string());
      EXPECT_EQ(beside, std::vector<std::string>{SETTINGS_FILE_NAME});
      EXPECT_FALSE(settings_file_check_without_reading(copied));
    }
    fixtures = nullptr;
  }
}

// The camera names are read as every read of the settings file is: off the
// window's thread, after the saves asked before. Another program holding the
// file (as its save does) neither holds the window nor costs the names: they
// come once it lets go.
TEST_F(GeometryTest, CameraNamesAreReadOffTheWindowAndWaitForAnotherProgram) {
  save_camera_record(settings_file(), "S1", Dict{{"app_settings", Dict{{"camera_name", "Bench left"}}}});
  Pelorix_GUI& w = geometry_window();
  ASSERT_TRUE(wait_for([&] { return !w.settings_check_pending(); }));
  add_camera("S1");
  ASSERT_TRUE(wait_for([&] { return w.cameraSelection->itemText(1) == "Bench left"; }));
  save_camera_record(settings_file(), "S1", Dict{{"app_settings", Dict{{"camera_name", "Bench right"}}}});
  const std::string file = settings_file().string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  if (other == 0) {  // async-signal-safe calls only: this process runs threads
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    [[maybe_unused]] const ssize_t n = ::write(ready[1], "!", 1);
    const timespec second{1, 0};
    ::nanosleep(&second, nullptr);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  const auto start = std::chrono::steady_clock::now();
  w.cameraSelection->refresh_names();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(wait_for([&] { return w.cameraSelection->itemText(1) == "Bench right"; }, 10000))
      << w.cameraSelection->itemText(1).toStdString();
  int status = 0;
  ::waitpid(other, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(log.contains("WARNING", "Camera names not read"));
}

TEST_F(GeometryTest, DisplayShowsTheStoredViewAndCropInTheTurnedViewsCoordinates) {
  Pelorix_GUI& w = geometry_window();
  // No camera type yet: the exposure in milliseconds.
  EXPECT_EQ(w.cam_tab->exposureInput->text(), "50.0");
  Dict app = *w.manager->app_settings();
  app.set("display", Dict{{"rotateMono", 90}});
  app.set("displayCrop", Dict{{"enabled", true},
                              {"monoCenterRow", 100},
                              {"monoCenterCol", 200},
                              {"monoHeight", 301},
                              {"monoWidth", 401}});
  w.manager->set_app_settings(app);
  w.flipRGBH = true;  // not in the stored display: kept
  w.display_settings();
  EXPECT_EQ(w.rotateMono, 90);
  EXPECT_EQ(w.cam_tab->rotationMonoCombo->currentText(), "90");
  EXPECT_TRUE(w.cam_tab->flipRGBHCheckbox->isChecked());
  EXPECT_FALSE(w._transform_is_identity_mono);
  // Frame (100, 200) of 1080 rows shows at view (200, 979); the size turns.
  EXPECT_EQ(w.pp_tab->displayCropMonoCenterRowEdit->text(), "200");
  EXPECT_EQ(w.pp_tab->displayCropMonoCenterColEdit->text(), "979");
  EXPECT_EQ(w.pp_tab->displayCropMonoHeightEdit->text(), "401");
  EXPECT_EQ(w.pp_tab->displayCropMonoWidthEdit->text(), "301");
  EXPECT_TRUE(w.pp_tab->displayCropEnableCheckbox->isChecked());
  EXPECT_EQ(w._display_crop_mono, (Pelorix_GUI::Crop{100, 200, 301, 401}));
  EXPECT_FALSE(w._updating_ui);
  // A stored angle that no item shows: the combo stays, the view turns.
  app.set("display", Dict{{"rotateMono", 45}});
  w.manager->set_app_settings(app);
  w.display_settings();
  EXPECT_EQ(w.rotateMono, 45);
  EXPECT_EQ(w.cam_tab->rotationMonoCombo->currentText(), "90");
}

TEST_F(GeometryTest, CopyingAnotherCamerasRecordKeepsTheTargetsName) {
  Pelorix_GUI& w = geometry_window();
  add_camera("S1");
  add_camera("S2");
  choose("S1");
  w.manager->get_session("S1")->app_settings()->set("camera_name", "Bench");
  w.cam_tab->gainInput->setText("77");
  w.apply_gain();
  w.cam_tab->rotationMonoCombo->setCurrentText("180");
  flush();
  choose("S2");
  w.manager->get_session("S2")->app_settings()->set("camera_name", "Target");
  w.cam_tab->rotationMonoCombo->setCurrentText("0");
  flush();

  QComboBox* list = w.cam_tab->loadSettingsCombo;
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->itemText(0), "<Select camera>");
  EXPECT_EQ(list->itemText(1), "Bench (S1)");
  // The first item does nothing.
  QTest::mouseClick(w.cam_tab->loadSettingsButton, Qt::LeftButton);
  EXPECT_FALSE(log.contains("INFO", "Loaded settings from"));

  list->setCurrentIndex(1);
  QTest::mouseClick(w.cam_tab->loadSettingsButton, Qt::LeftButton);
  // The record is read on the save thread; the click returns before.
  EXPECT_TRUE(w.profile_work_pending());
  EXPECT_FALSE(log.contains("INFO", "Loaded settings from"));
  flush();
  EXPECT_TRUE(log.contains("INFO", "Loaded settings from Bench (S1)"));
  EXPECT_EQ(w.manager->get_session("S2")->camera_settings()->at("gain").to_double(), 77.0);
  EXPECT_EQ(w.cam_tab->gainInput->text(), "77");
  EXPECT_EQ(w.rotateMono, 180);
  const Dict stored = load_settings_file(settings_file()).settings;
  const Dict& target = at(stored, "S2");
  EXPECT_EQ(at(target, "app_settings").at("camera_name").as_string(), "Target");
  EXPECT_EQ(at(target, "camera_settings").at("gain").to_double(), 77.0);
  EXPECT_EQ(at(at(target, "app_settings"), "display").at("rotateMono").to_int(), 180);
  EXPECT_EQ(w.manager->get_session("S2")->app_settings()->at("camera_name").as_string(), "Target");
}

// The file keeps no none: a stored step entry lacks its none fields. Copied
// over a live entry that has them, it leaves none of them behind, or the
// entry would not fit together (a 1 x 1 grid with a 1 x 12 patch map) and
// every later build of a chain with the step would be refused.
TEST_F(GeometryTest, CopyingARecordTakesTheFieldsItStoresAsNone) {
  Pelorix_GUI& w = geometry_window();
  add_camera("S1");
  add_camera("S2");
  choose("S1");
  flush();
  const Dict stored = at(at(at(load_settings_file(settings_file()).settings, "S1"), "pp_settings"),
                         "wienerSpatial");
  ASSERT_EQ(stored.at("grid_cols").to_int(), 1);
  ASSERT_FALSE(stored.contains("sigma_x_map"));
  choose("S2");
  Dict& entry = w.manager->get_session("S2")->pp_settings()->at("wienerSpatial").as_dict();
  const List row(12, Value(1.5));
  entry.set("grid_cols", 12);
  entry.set("sigma_x_map", List{Value(row)});
  entry.set("sigma_y_map", List{Value(row)});
  entry.set("sigma_x", 3.0);

  w.cam_tab->loadSettingsCombo->setCurrentIndex(1);
  QTest::mouseClick(w.cam_tab->loadSettingsButton, Qt::LeftButton);
  flush();
  ASSERT_TRUE(log.contains("INFO", "Loaded settings from"));
  EXPECT_EQ(entry.at("grid_cols").to_int(), 1);
  EXPECT_TRUE(entry.at("sigma_x_map").is_none());
  EXPECT_TRUE(entry.at("sigma_y_map").is_none());
  EXPECT_EQ(entry.at("sigma_x").to_double(), stored.at("sigma_x").to_double());
  w.pp_tab->pp_pipeline->clear();
  for (const char* k : {"basic", "wienerSpatial"}) w.pp_tab->pp_pipeline->addItem(k);
  w.apply_postprocessing(false);
  EXPECT_TRUE(builds_done());
  EXPECT_EQ(w.manager->get_session("S2")->pipeline()->pp_types(),
            (std::vector<std::string>{"basic", "wienerSpatial"}));
  EXPECT_FALSE(log.contains("ERROR", "was not rebuilt"));
}

// Choosing a camera reads that camera's record alone, off the GUI thread:
// another camera's record is not read (its damage is not reported here),
// yet offered for copying.
TEST_F(GeometryTest, ChoosingACameraTakesOnlyItsOwnRecordFromTheFile) {
  Pelorix_GUI& w = geometry_window();
  save_camera_record(settings_file(), "OTHER", Dict{{"camera_settings", Dict{{"gain", 5}}}});
  save_camera_record(settings_file(), "S1", Dict{{"camera_settings", Dict{{"gain", 66}}}});
  ASSERT_TRUE(save_application_profile("P", new_profile_template(), settings_file()).first);
  // A group that contains itself stands for a record that cannot be read.
  edit_settings_file(settings_file(), [](hid_t root) {
    return H5Lcreate_hard(root, "OTHER", root, "OTHER/camera_settings/loop", H5P_DEFAULT, H5P_DEFAULT) >= 0;
  });
  ASSERT_EQ(load_settings_file(settings_file()).errors.size(), 1u);
  add_camera("S1");
  choose("S1");
  flush();
  EXPECT_EQ(w.settings.size(), 1u);
  EXPECT_TRUE(w.settings.contains("S1"));
  EXPECT_EQ(w.manager->get_session("S1")->camera_settings()->at("gain").to_double(), 66.0);
  EXPECT_FALSE(log.contains("ERROR", "Cannot read 'OTHER'"));
  ASSERT_EQ(w.cam_tab->loadSettingsCombo->count(), 2);
  EXPECT_EQ(w.cam_tab->loadSettingsCombo->itemText(1), "OTHER");
}

TEST_F(GeometryTest, ARecordThatFailsTheSettingsChecksIsNotCopied) {
  Pelorix_GUI& w = geometry_window();
  save_camera_record(settings_file(), "BAD",
                     Dict{{"camera_settings", Dict{{"gain", -3}}},
                          {"app_settings", Dict{{"display", Dict{{"rotateMono", 45}}}}}});
  add_camera("S1");
  choose("S1");
  flush();
  const auto gain_before = w.manager->get_session("S1")->camera_settings()->at("gain");
  QComboBox* list = w.cam_tab->loadSettingsCombo;
  ASSERT_EQ(list->count(), 2);
  list->setCurrentIndex(1);
  QTest::mouseClick(w.cam_tab->loadSettingsButton, Qt::LeftButton);
  flush();
  EXPECT_TRUE(log.contains(
      "ERROR", "Error loading settings: the stored camera_settings of BAD are refused"));
  EXPECT_EQ(w.manager->get_session("S1")->camera_settings()->at("gain"), gain_before);
  EXPECT_EQ(w.rotateMono, 0);
}

}  // namespace pelorix::gui::testing
