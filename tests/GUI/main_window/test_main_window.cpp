// The main window as a whole: start-up state, discovery, the road of two
// synthetic cameras through the real dock (chosen, streamed, painted,
// captured, saved, closed), and shutdown.
#include <QAbstractButton>
#include <QDir>
#include <QTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabBar>
#include <fstream>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/session_signal_bridge.hpp"
#include "GUI/widgets/accordion_panel.hpp"
#include "GUI/widgets/message_window.hpp"
#include "GUI/widgets/screen_fit.hpp"
#include "GUI/windows/help_paths.hpp"
#include "GUI/windows/help_window.hpp"
#include "GUI/windows/logging_window.hpp"
#include "cameras/synth_camera.hpp"
#include "common/errors.hpp"
#include "core/defaults.hpp"
#include "kit/modal.hpp"
#include "main_window/main_window_support.hpp"
#include "postproc/wiener_fft.hpp"
#include "support/file_size_limit.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using namespace pelorix;
using namespace pelorix::gui;
using namespace pelorix::gui::testing;

namespace {

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// (bit depth, colour type) from a PNG's header: colour type 0 is grey, 2 RGB.
std::pair<int, int> png_kind(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char header[26] = {};
  in.read(header, sizeof header);
  return {static_cast<unsigned char>(header[24]), static_cast<unsigned char>(header[25])};
}

// A Manager that counts whole discoveries (one Thorlabs query each).
class CountingManager : public Manager {
 public:
  using Manager::Manager;
  DiscoveryList discover_thorlabs() override {
    ++thorlabs_queries;
    return Manager::discover_thorlabs();
  }
  std::atomic<int> thorlabs_queries{0};
};

// A synthetic camera whose release fails, as a driver stuck in its SDK does.
class FailingCloseCamera : public SynthCamera {
 public:
  using SynthCamera::SynthCamera;
  void close() override {
    SynthCamera::close();
    throw RuntimeError("camera release failed");
  }
};

// A synthetic camera that cannot be opened.
class FailingStartCamera : public SynthCamera {
 public:
  using SynthCamera::SynthCamera;
  void enter() override { throw RuntimeError("device busy"); }
};

// A Manager whose camera "BAD" is of the kind given.
template <class BadCamera>
class RiggedManager : public Manager {
 public:
  using Manager::Manager;

 protected:
  CameraPtr _create_camera(const std::string& serial, CameraType type,
                           const Dict& settings) override {
    if (serial != "BAD") return Manager::_create_camera(serial, type, settings);
    return std::make_shared<BadCamera>(serial, &settings, logger(), 30,
                                       std::string("gradient"), 320, 240);
  }
};

}  // namespace

TEST_F(MainWindowTest, StartsWithThePlaceholderAndTheLogFileLineFirst) {
  Pelorix_GUI& w = window();
  EXPECT_EQ(w.windowTitle(), "PLX Metalens Camera Software");
  ASSERT_EQ(w.centerTabWidget->count(), 1);
  EXPECT_EQ(w.centerTabWidget->tabText(0), "Camera");
  EXPECT_FALSE(w.centerTabWidget->tabsClosable());
  EXPECT_EQ(w.imageLabel, w._placeholder_widget->imageLabel);
  EXPECT_FALSE(w.button_live_view->isEnabled());
  EXPECT_TRUE(w._placeholder_widget->button_undock->isEnabled());
  w._placeholder_widget->button_undock->click();
  EXPECT_TRUE(w.centerTabWidget->undocked_session_ids().empty());

  // The log window got the held lines at the end of the construction, the log
  // file's line first.
  ASSERT_NE(w.logging_window, nullptr);
  w.logging_window->flush();
  const QStringList shown_lines = w.logging_window->log_edit()->toPlainText().split('\n');
  const auto first = std::find_if(shown_lines.begin(), shown_lines.end(), [](const QString& l) {
    return l.contains(" - INFO - Log file: ");
  });
  ASSERT_NE(first, shown_lines.end());
  EXPECT_TRUE(first->endsWith(" - INFO - Log file: " + logs.path() + "/logfile.log"))
      << first->toStdString();
  // Lines of earlier windows of this process may stand before it; the
  // Manager's start-up lines of this one follow it.
  EXPECT_TRUE(std::next(first)->contains("Manager.__init__(): Initializing camera drivers"));
  EXPECT_TRUE(w.logHandler->GUI_ready());
  EXPECT_TRUE(fs::exists(logs.path().toStdString() + "/logfile.log"));

  // Every key of both tables is in both dialog maps (no dialog classes yet).
  EXPECT_EQ(w.settings_widgets_mono.count("superResolution"), 1u);
  EXPECT_EQ(w.settings_widgets_clr.count("superResolution"), 1u);
  EXPECT_EQ(w.settings_widgets_mono.at("superResolution"), nullptr);
  const auto& phases = Pelorix_GUI::_COMPILE_PHASE_LABELS();
  EXPECT_EQ(phases.size(), 8u);
  EXPECT_EQ(phases.back(),
            (std::pair<std::string_view, std::string_view>{"done", "Compile complete"}));
}

TEST_F(MainWindowTest, CropDefaults) {
  {
    Pelorix_GUI& w = window();
    EXPECT_FALSE(w._display_crop_enabled);
    EXPECT_FALSE(w._display_crop_preview);
    EXPECT_FALSE(w.show_channel_overlay);
    EXPECT_EQ(w._display_crop_mono, (Pelorix_GUI::Crop{720, 540, 1440, 1080}));
    EXPECT_EQ(w._display_crop_clr, (Pelorix_GUI::Crop{200, 200, 400, 400}));
    // The ranges of the transposed default around its centre, cut to the
    // 1080 x 1440 frame the window assumes without a camera.
    EXPECT_EQ(w._crop_slice_mono, (Pelorix_GUI::Slice{0, 1080, 0, 1080}));
    EXPECT_EQ(w._crop_slice_clr, (Pelorix_GUI::Slice{0, 400, 0, 400}));
  }
  close_window();
  // Stored values win key by key; the start's display_settings gives the
  // others the frame's own: its centre and its whole size.
  window([](log::Logger logger) {
    Dict app = DFLT_APP_SETTINGS();
    app["displayCrop"] = Dict{{"enabled", true}, {"monoHeight", 100}, {"clrCenterRow", 50}};
    return std::make_shared<Manager>(logger, DFLT_SDK_SETTINGS(), DFLT_CORE_CAMERA_SETTINGS(),
                                     DFLT_POSTPROC_SETTINGS(), app);
  });
  EXPECT_TRUE(win->_display_crop_enabled);
  EXPECT_EQ(win->_display_crop_mono, (Pelorix_GUI::Crop{540, 720, 100, 1440}));
  EXPECT_EQ(win->_display_crop_clr, (Pelorix_GUI::Crop{50, 200, 400, 400}));
  EXPECT_EQ(win->_crop_slice_mono, (Pelorix_GUI::Slice{490, 590, 0, 1440}));
}

TEST_F(MainWindowTest, TwoQuickDiscoveriesStartOneThread) {
  CountingManager* counting = nullptr;
  Pelorix_GUI& w = window([&](log::Logger logger) {
    auto m = std::make_shared<CountingManager>(logger);
    counting = m.get();
    return m;
  });
  add_camera("SYN-1");
  w.discover_cameras();
  w.discover_cameras();
  EXPECT_EQ(log.count("DEBUG", "Discovery already in progress; ignoring request"), 1u);
  ASSERT_TRUE(wait_for([&] { return !w._discovery_in_progress; }));
  EXPECT_EQ(counting->thorlabs_queries.load(), 1);
  EXPECT_TRUE(log.contains("INFO", "Found 0 camera(s)")) << "no hardware here";
  // The registered synthetic camera stays listed after the discovery.
  EXPECT_EQ(w.cameraSelection->count(), 2);
  const auto lines = log.lines();
  const auto at = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), "INFO:" + text) - lines.begin();
  };
  EXPECT_LT(at("Discovering cameras…"), at("Discovering Thorlabs cameras…"));
  EXPECT_LT(at("Discovering Thorlabs cameras…"), at("Discovering CX3 cameras…"));
  EXPECT_LT(at("Discovering CX3 cameras…"), at("Discovering SPCA cameras…"));
  EXPECT_LT(at("Discovering SPCA cameras…"), at("Found 1 camera(s)"));
  // A new request is accepted once the first has ended.
  w.discover_cameras();
  ASSERT_TRUE(wait_for([&] { return !w._discovery_in_progress; }));
  EXPECT_EQ(counting->thorlabs_queries.load(), 2);
}

// Discover Cameras that finds none says so where the user looks, beside the
// log's line.
TEST_F(MainWindowTest, ADiscoveryThatFindsNoCameraSaysSoInTheStatusBar) {
  Pelorix_GUI& w = window();
  w.cam_tab->discoverButton->click();
  ASSERT_TRUE(wait_for([&] { return !w._discovery_in_progress; }));
  ASSERT_TRUE(log.contains("INFO", "Found 0 camera(s)"));
  EXPECT_EQ(w.statusBar()->currentMessage(),
            "No cameras found. Connect a camera, then press Discover Cameras again.");
}

TEST_F(MainWindowTest, TheRoadOfTwoCamerasThroughTheDock) {
  show_window();
  add_camera("SYN-A", 320, 240, 30, "gradient");
  add_camera("SYN-B", 320, 240, 30, "checkerboard");
  Pelorix_GUI& w = *win;

  CameraViewWidget* a = choose("SYN-A");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(w._placeholder_widget, nullptr);
  EXPECT_TRUE(w.centerTabWidget->tabsClosable());
  EXPECT_EQ(w.centerTabWidget->count(), 1);
  EXPECT_EQ(w.button_live_view, a->button_live_view);
  EXPECT_TRUE(w.cam_tab->gainInput->isEnabled());
  EXPECT_EQ(w.cam_tab->cameraIdDisplay->text(), "SYN-A");
  EXPECT_EQ(w.cam_tab->gainLabel->text(), "Gain [0-480]:");
  EXPECT_EQ(w.pp_tab->pp_pipeline->count(), 1);
  EXPECT_EQ(w.pp_tab->pp_pipeline->item(0)->text(), "basic");
  // Its first chain is built once, with its stored settings.
  EXPECT_EQ(log.count("INFO", "Session SYN-A: added basic at index 0"), 1u);
  // Choosing it again only brings its tab forward.
  EXPECT_EQ(choose("SYN-A"), a);
  EXPECT_EQ(w.manager->sessions().size(), 1u);
  stream(a, "SYN-A");
  EXPECT_FALSE(w.cam_tab->formatCombo->isEnabled());

  CameraViewWidget* b = choose("SYN-B");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(w.centerTabWidget->count(), 2);
  EXPECT_EQ(w.manager->get_active_session()->serial_text(), "SYN-B");
  stream(b, "SYN-B");

  // Both run; only the current tab is painted.
  const qint64 a_shown = shown(a->imageLabel);
  const int64_t a_frames = w.manager->get_session("SYN-A")->frame_count.load();
  ASSERT_TRUE(
      wait_for([&] { return w.manager->get_session("SYN-A")->frame_count.load() > a_frames + 5; }));
  EXPECT_EQ(shown(a->imageLabel), a_shown);
  const QPixmap painted = b->imageLabel->pixmap(Qt::ReturnByValue);
  EXPECT_FALSE(painted.isNull());
  EXPECT_LE(painted.width(), b->imageLabel->width());
  EXPECT_LE(painted.height(), b->imageLabel->height());

  // Captures of the current camera alternate between the two previews.
  w.cam_tab->accordion->setActiveSection(3);
  w.right_tab_widget->setCurrentIndex(0);
  ASSERT_TRUE(
      wait_for([&] { return w.captureLabel1->isVisible() && w.captureLabel1->width() > 0; }));
  const qint64 previews[2] = {shown(w.captureLabel1), shown(w.captureLabel2)};
  for (int i = 0; i < 3; ++i) QTest::mouseClick(b->button_capture, Qt::LeftButton);
  EXPECT_EQ(w.N_captured, 3);
  // The previews are fitted on the image thread.
  EXPECT_TRUE(wait_for([&] {
    return shown(w.captureLabel1) != previews[0] && shown(w.captureLabel2) != previews[1];
  }));
  EXPECT_TRUE(b->button_save->isEnabled());
  EXPECT_EQ(log.count("INFO", "Single frame captured"), 3u);

  // Save writes the mono capture as an 8-bit grey PNG of the frame's size.
  QTest::mouseClick(b->button_save, Qt::LeftButton);
  ASSERT_TRUE(image_written(image_folder() / "PLX_corvimage_1.png"));
  const QImage grey(QString::fromStdString((image_folder() / "PLX_corvimage_1.png").string()));
  ASSERT_FALSE(grey.isNull());
  EXPECT_EQ(grey.size(), QSize(320, 240));
  EXPECT_EQ(png_kind(image_folder() / "PLX_corvimage_1.png"), std::make_pair(8, 0));

  // Colour mode through the dock's radio button; the next save is 24-bit RGB.
  QTest::mouseClick(w.cam_tab->radioButton_clr, Qt::LeftButton);
  ASSERT_TRUE(builds_done());
  ASSERT_TRUE(w.manager->get_session("SYN-B")->is_color());
  const int64_t frames = w.manager->get_session("SYN-B")->frame_count.load();
  ASSERT_TRUE(
      wait_for([&] { return w.manager->get_session("SYN-B")->frame_count.load() > frames + 2; }));
  QTest::mouseClick(b->button_capture, Qt::LeftButton);
  ASSERT_EQ(w.captured_image.channels(), 3);
  QTest::mouseClick(b->button_save, Qt::LeftButton);
  ASSERT_TRUE(image_written(image_folder() / "PLX_corvimage_2.png"));
  const QImage colour(QString::fromStdString((image_folder() / "PLX_corvimage_2.png").string()));
  ASSERT_FALSE(colour.isNull());
  EXPECT_EQ(colour.size(), QSize(w.captured_image.cols, w.captured_image.rows));
  EXPECT_EQ(png_kind(image_folder() / "PLX_corvimage_2.png"), std::make_pair(8, 2));

  // Stop all, then close both tabs: the placeholder comes back.
  w.stop_all_cameras();
  ASSERT_TRUE(wait_for([&] { return log.contains("INFO", "Stopped 2 camera(s)"); }));
  EXPECT_TRUE(a->button_live_view->isEnabled());
  emit w.centerTabWidget->tabCloseRequested(w.centerTabWidget->tab_index_of(b));
  ASSERT_TRUE(camera_work_done());
  EXPECT_EQ(w.centerTabWidget->count(), 1);
  EXPECT_EQ(w.cameraSelection->currentIndex(), 0);
  EXPECT_TRUE(w.cam_tab->gainInput->isEnabled()) << "one session is left";
  emit w.centerTabWidget->tabCloseRequested(0);
  ASSERT_TRUE(wait_for([&] { return w.manager->sessions().empty(); }));
  ASSERT_NE(w._placeholder_widget, nullptr);
  EXPECT_EQ(w.centerTabWidget->count(), 1);
  EXPECT_EQ(w.centerTabWidget->tabText(0), "Camera");
  EXPECT_FALSE(w.centerTabWidget->tabsClosable());
  EXPECT_FALSE(w.cam_tab->gainInput->isEnabled());
  EXPECT_EQ(w.cam_tab->cameraIdDisplay->text(), "<no camera selected>");
  EXPECT_EQ(w.imageLabel, w._placeholder_widget->imageLabel);
}

TEST_F(MainWindowTest, StartAllAndStopAllSkipWhatTheyNeedNot) {
  add_camera("S1");
  add_camera("S2");
  choose("S1");
  choose("S2");
  Pelorix_GUI& w = *win;
  w.start_all_cameras();
  ASSERT_TRUE(wait_for([&] { return log.contains("INFO", "Started 2 camera(s)"); }));
  w.start_all_cameras();
  ASSERT_TRUE(wait_for([&] { return log.contains("INFO", "Started 0 camera(s)"); }));
  EXPECT_TRUE(w.centerTabWidget->get_camera_widget("S1")->is_streaming);
  QTest::mouseClick(w.centerTabWidget->get_camera_widget("S1")->button_stop, Qt::LeftButton);
  ASSERT_TRUE(camera_work_done());
  w.stop_all_cameras();
  ASSERT_TRUE(wait_for([&] { return log.contains("INFO", "Stopped 1 camera(s)"); }));
}

TEST_F(MainWindowTest, ACameraThatDoesNotStartIsNotCountedAndIsShown) {
  window([](log::Logger logger) {
    return std::make_shared<RiggedManager<FailingStartCamera>>(logger);
  });
  add_camera("BAD");
  add_camera("GOOD");
  CameraViewWidget* bad = choose("BAD");
  choose("GOOD");
  QString shown_text;
  when_modal_shown([&](QWidget* dialog) {
    shown_text = static_cast<MessageWindow*>(dialog)->message_label->text();
    static_cast<QDialog*>(dialog)->accept();
  });
  win->start_all_cameras();
  ASSERT_TRUE(wait_for([&] { return log.contains("INFO", "Started 1 camera(s)"); }));
  EXPECT_TRUE(log.contains("ERROR", "Session BAD camera start failed: device busy"));
  EXPECT_EQ(shown_text, "These cameras could not be started: BAD");
  EXPECT_FALSE(bad->is_streaming);
  EXPECT_TRUE(bad->button_live_view->isEnabled());
  EXPECT_TRUE(win->centerTabWidget->get_camera_widget("GOOD")->is_streaming);
}

TEST_F(MainWindowTest, SaveNumbersAfterTheLargestNumberAndNeverOverwrites) {
  Pelorix_GUI& w = window();
  for (const char* name : {"PLX_corvimage_3.png", "PLX_corvimage_12.png", "PLX_corvimage_007.png",
                           "PLX_corvimage_5.PNG", "xPLX_corvimage_99.png",
                           "PLX_corvimage_98.png.bak", "PLX_corvimage_99999999999999999999999.png"})
    touch(image_folder() / name);
  // Before any capture the placeholder is saved: 1080 wide, 1440 high, all 50.
  w.save_capture();
  ASSERT_TRUE(image_written(image_folder() / "PLX_corvimage_13.png"));
  const QImage first(QString::fromStdString((image_folder() / "PLX_corvimage_13.png").string()));
  ASSERT_FALSE(first.isNull());
  EXPECT_EQ(first.size(), QSize(1080, 1440));
  EXPECT_EQ(png_kind(image_folder() / "PLX_corvimage_13.png"), std::make_pair(8, 0));
  EXPECT_EQ(qGray(first.pixel(0, 0)), 50);
  EXPECT_EQ(qGray(first.pixel(1079, 1439)), 50);
  EXPECT_TRUE(log.contains(
      "INFO", "Saved image to: " + (image_folder() / "PLX_corvimage_13.png").string()));
  // The status bar says where it went once the outcome is back on the GUI thread.
  const QString saved_text =
      QString::fromStdString("Saved " + (image_folder() / "PLX_corvimage_13.png").string());
  EXPECT_TRUE(wait_for([&] { return w.statusBar()->currentMessage() == saved_text; }))
      << w.statusBar()->currentMessage().toStdString();

  w.save_capture();
  ASSERT_TRUE(image_written(image_folder() / "PLX_corvimage_14.png"));
  // Another program took the next number meanwhile: it is skipped, not overwritten.
  touch(image_folder() / "PLX_corvimage_15.png");
  w.save_capture();
  ASSERT_TRUE(image_written(image_folder() / "PLX_corvimage_16.png"));
  EXPECT_EQ(fs::file_size(image_folder() / "PLX_corvimage_15.png"), 1u);
  EXPECT_TRUE(fs::exists(image_folder() / "PLX_corvimage_16.png"));
}

TEST_F(MainWindowTest, SaveIntoAMissingFolderStartsAtOneAndAFailedWriteIsShown) {
  Pelorix_GUI& w = window();
  w.save_image_path = image_folder() / "new" / "deeper";
  w.save_capture();
  ASSERT_TRUE(image_written(w.save_image_path / "PLX_corvimage_1.png"));
  EXPECT_TRUE(log.contains("WARNING", "Save directory did not exist, created: "));
  EXPECT_TRUE(fs::exists(w.save_image_path / "PLX_corvimage_1.png"));

  // A folder that cannot exist (a file is in the way): the writer's failure is shown.
  touch(image_folder() / "blocked");
  QString shown_title;
  when_modal_shown([&](QWidget* dialog) {
    shown_title = dialog->windowTitle();
    dialog->close();
  });
  w.save_capture("", QString::fromStdString((image_folder() / "blocked" / "x.png").string()));
  ASSERT_TRUE(image_written(image_folder() / "blocked" / "x.png"));
  ASSERT_TRUE(wait_for([&] { return !shown_title.isEmpty(); }));
  EXPECT_EQ(shown_title, "Save Failed");
  EXPECT_TRUE(log.contains("ERROR", "Failed to save image to: "));
  EXPECT_EQ(w.N_saved_imgs, 2) << "a failed write keeps its number";
}

// A full disk: a save that does not fit fails with the system's reason,
// whether it replaces a file (which stays whole) or takes the next number
// (no part of it is left). The PNG is small enough to sit in a file's write
// buffer until the file is closed.
TEST(CaptureFile, AFullDiskFailsAndLeavesNoPartOfTheImage) {
  QTemporaryDir dir;
  const fs::path folder = dir.path().toStdString();
  std::ofstream(folder / "kept.png") << "the earlier image";
  cv::Mat noise(64, 64, CV_8UC1);
  cv::randu(noise, 0, 256);
  for (const QString& filepath : {QString::fromStdString((folder / "kept.png").string()), QString()}) {
    SCOPED_TRACE(filepath.isEmpty() ? "numbered" : "over a file");
    const auto end = pelorix::test_support::run_with_file_size_limit(1024, [&] {
      const Pelorix_GUI::ImageSave save{noise,
                                        folder,
                                        "PLX_corvimage_",
                                        ".png",
                                        QRegularExpression("^PLX_corvimage_([0-9]+)\\.png$"),
                                        {},
                                        filepath};
      int64_t number = 0;
      const Pelorix_GUI::SavedImage saved = Pelorix_GUI::write_capture(save, number, log::get());
      std::fprintf(stderr, "%s: %s\n", saved.ok ? "saved" : "failed",
                   saved.error.toStdString().c_str());
      return !saved.ok && saved.error.contains("too large") ? 0 : 1;
    });
    EXPECT_TRUE(end.exited_with(0)) << end.code << " " << end.signal;
    EXPECT_EQ(pelorix::test_support::read_file(folder / "kept.png"), "the earlier image");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1);
  }
}

TEST_F(MainWindowTest, CaptureWithoutAFrameChangesNothing) {
  add_camera("S1");
  CameraViewWidget* view = choose("S1");
  Pelorix_GUI& w = *win;
  const cv::Mat before = w.captured_image;
  view->button_capture->setEnabled(true);
  QTest::mouseClick(view->button_capture, Qt::LeftButton);
  EXPECT_EQ(w.captured_image.data, before.data);
  EXPECT_FALSE(view->button_save->isEnabled());
  EXPECT_TRUE(log.contains("WARNING", "Capture: no frame to capture yet"));
  EXPECT_FALSE(log.contains("INFO", "Single frame captured"));
}

// A capture while frame processing is paused, or while the previews are not
// shown (another page of the dock), is kept (Save takes it) but not previewed
// nor counted, also not once they are back: the next capture goes into the
// preview whose turn it is.
TEST_F(MainWindowTest, ACaptureThatCannotBeShownIsKeptButNotCounted) {
  show_window();
  add_camera("S1");
  CameraViewWidget* view = choose("S1");
  stream(view, "S1");
  Pelorix_GUI& w = *win;
  w.cam_tab->accordion->setActiveSection(3);
  const auto show_previews = [&] {
    w.right_tab_widget->setCurrentIndex(0);
    return wait_for([&] { return w.captureLabel1->isVisible() && w.captureLabel1->width() > 0; });
  };
  const struct {
    const char* what;
    std::function<void()> hide, show;
  } cases[] = {
      {"processing paused", [&] { w.manager->set_pause_frame_processing(true); },
       [&] { w.manager->set_pause_frame_processing(false); }},
      {"another page of the dock", [&] { w.right_tab_widget->setCurrentIndex(1); }, [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(show_previews());
    const int counted = w.N_captured;
    QLabel* turn = counted % 2 == 0 ? w.captureLabel1 : w.captureLabel2;
    QLabel* other = counted % 2 == 0 ? w.captureLabel2 : w.captureLabel1;
    const qint64 previews[2] = {shown(turn), shown(other)};
    const size_t said = log.count("INFO", "Single frame captured");
    view->button_save->setEnabled(false);
    c.hide();
    const uchar* before = w.captured_image.data;
    QTest::mouseClick(view->button_capture, Qt::LeftButton);
    EXPECT_NE(w.captured_image.data, before);
    EXPECT_TRUE(view->button_save->isEnabled());
    EXPECT_EQ(log.count("INFO", "Single frame captured"), said + 1);
    EXPECT_EQ(w.N_captured, counted);
    c.show();
    ASSERT_TRUE(show_previews());

    // Previews are fitted one after another on the image thread: once the
    // next capture's is in, any of the one not shown would be too.
    QTest::mouseClick(view->button_capture, Qt::LeftButton);
    EXPECT_EQ(w.N_captured, counted + 1);
    EXPECT_TRUE(wait_for([&] { return shown(turn) != previews[0]; }));
    EXPECT_EQ(shown(other), previews[1]);
    EXPECT_EQ(w.N_captured, counted + 1);
  }
}

// Closing gives up FFTW's measuring of plans for a new size: neither the
// close nor the program's exit waits for it, and its step keeps the quick
// plans.
TEST_F(MainWindowTest, ClosingDoesNotWaitForFftwToMeasurePlans) {
  window();
  // Prime sides: FFTW measures them for seconds, on its planner thread.
  fftw_runtime::PlanHandle plans(1999, 1997);
  ASSERT_FALSE(plans.current()->measured);
  close_window();
  EXPECT_TRUE(fftw_runtime::wait_until_planned(60.0));
  EXPECT_FALSE(plans.plans().measured);
}

TEST_F(MainWindowTest, ClosingTearsDownEverySessionEvenWhenOneFails) {
  window([](log::Logger logger) {
    return std::make_shared<RiggedManager<FailingCloseCamera>>(logger);
  });
  for (const char* s : {"GOOD-1", "BAD", "GOOD-2"}) add_camera(s);
  std::vector<LiveSessionPtr> sessions;
  for (const char* s : {"GOOD-1", "BAD", "GOOD-2"}) {
    choose(s);
    sessions.push_back(win->manager->get_session(s));
  }
  win->start_all_cameras();
  ASSERT_TRUE(camera_work_done());
  for (const auto& s : sessions) ASSERT_TRUE(s->is_running());
  std::vector<CameraPtr> cameras;
  for (const auto& s : sessions) cameras.push_back(s->camera());
  // An undocked view goes with the window.
  win->_on_session_undock_requested("GOOD-2");
  QPointer<UndockedCameraWindow> undocked = win->centerTabWidget->undocked_window("GOOD-2");
  ASSERT_NE(undocked, nullptr);

  win->close();
  EXPECT_EQ(log.count("WARNING", "closeEvent: session teardown error: camera release failed"), 1u);
  for (const auto& s : sessions) {
    EXPECT_FALSE(s->is_running()) << s->serial_text();
    EXPECT_FALSE(s->thread().is_alive()) << s->serial_text();
  }
  for (const auto& c : cameras)
    EXPECT_FALSE(std::static_pointer_cast<SynthCamera>(c)->thread().is_alive()) << c->serial_text();
  EXPECT_EQ(win->manager->get_session("GOOD-1"), nullptr);
  EXPECT_EQ(win->manager->get_session("GOOD-2"), nullptr);
  ASSERT_NE(undocked, nullptr);
  EXPECT_FALSE(undocked->isVisible());
  EXPECT_TRUE(win->centerTabWidget->undocked_session_ids().empty());
  close_window();
  EXPECT_TRUE(undocked.isNull()) << "the undocked window goes with the main window";
}

TEST_F(MainWindowTest, ClosingClosesEveryWindowItOpenedAndEndsTheEventLoop) {
  show_window();
  add_camera("S1");
  choose("S1");
  // A step dialog and a calibration window (windows without a parent), the
  // log and help windows, the message window and an undocked view.
  std::vector<QPointer<QWidget>> opened;
  for (const char* key : {"wienerFilter", "whiteBalance"}) {
    auto& dialogs = std::string(key) == "whiteBalance" ? win->settings_widgets_clr
                                                       : win->settings_widgets_mono;
    StepDialog& dialog = *dialogs.at(key);
    dialog.prepare_and_show();
    opened.emplace_back(dialog.window());
  }
  win->logging_window->show();
  opened.emplace_back(win->logging_window.data());
  if (find_site_embed_dir()) {
    win->_show_help_window();
    opened.emplace_back(HelpWindow::instance(win.get()));
  }
  win->message_widget->show();  // as its box shows it, without waiting on it
  opened.emplace_back(win->message_widget.get());
  win->_on_session_undock_requested("S1");
  opened.emplace_back(win->centerTabWidget->undocked_window("S1"));
  for (const auto& w : opened) ASSERT_TRUE(w && w->isVisible());

  // As a user closes it: the application's event loop ends, as the
  // program's does, only once no window is left.
  QTimer::singleShot(0, win.get(), [&] { win->close(); });
  QTimer fallback;
  fallback.setSingleShot(true);
  QObject::connect(&fallback, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  fallback.start(20000);
  EXPECT_EQ(QCoreApplication::exec(), 0) << "a window was left open";
  for (const auto& w : opened) EXPECT_TRUE(!w || !w->isVisible()) << w->windowTitle().toStdString();
  close_window();
  for (const auto& w : opened) EXPECT_TRUE(w.isNull()) << "no window outlives the main one";
}

TEST_F(MainWindowTest, TheManualOpensOnceOrItsAbsenceIsShown) {
  Pelorix_GUI& w = window();
  if (find_site_embed_dir()) {
    w._show_help_window();
    HelpWindow* first = HelpWindow::instance(&w);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    w._show_help_window();
    EXPECT_EQ(HelpWindow::instance(&w), first);
  } else {
    QString title;
    when_modal_shown([&](QWidget* dialog) {
      title = dialog->windowTitle();
      static_cast<QDialog*>(dialog)->accept();
    });
    w._show_help_window();
    EXPECT_EQ(title, "User Manual Not Found");
  }
}
