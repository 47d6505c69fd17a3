// Shared ground of the main-window tests: one real main window over a
// temporary log folder and image folder, synthetic cameras chosen through the
// real dock, and waits on conditions with generous limits.
#pragma once

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QScreen>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/widgets/camera_tab_container.hpp"
#include "GUI/widgets/camera_view_widget.hpp"
#include "GUI/widgets/undocked_camera_window.hpp"
#include "drivers/uvcshim_driver.hpp"
#include "support/log_capture.hpp"
#include "test_paths.hpp"

namespace pelorix::gui::testing {

// Waits (turning the event loop) until `done` holds; generous for loaded CI.
inline bool wait_for(const std::function<bool()>& done, int limit_ms = 30000) {
  return QTest::qWaitFor(done, limit_ms);
}

// What a label shows now: changes whenever a new pixmap is set on it.
inline qint64 shown(const QLabel* label) { return label->pixmap(Qt::ReturnByValue).cacheKey(); }

// The UVC binding over the test package's uvcshim, which loads the fake
// uvcbridge beside it, for as long as it lives. Take it before the window, so
// that the window's Manager shares it instead of loading the real bridge.
class FakeUvcBinding {
 public:
  FakeUvcBinding() {
    const std::filesystem::path shim =
        std::filesystem::path(PELORIX_FAKE_PACKAGE_DIR) / "includes" / "uvcshim" / "libuvcshim.so";
    ok_ = uvcshim_driver::initialize(log::get("Pelorix.test"), {shim});
  }
  ~FakeUvcBinding() {
    if (ok_) uvcshim_driver::shutdown();
  }
  FakeUvcBinding(const FakeUvcBinding&) = delete;
  FakeUvcBinding& operator=(const FakeUvcBinding&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Holds the window's build queue while it lives (or until released): the
// builds asked for meanwhile wait behind it. Any thread may release it.
class HeldBuilds {
 public:
  explicit HeldBuilds(Pelorix_GUI& w) {
    w._build_work->post([state = state_] {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return state->open; });
    });
  }
  ~HeldBuilds() { release(); }
  HeldBuilds(const HeldBuilds&) = delete;
  HeldBuilds& operator=(const HeldBuilds&) = delete;
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(logs.isValid() && images.isValid());
    setenv("PELORIX_SMOKE_LOG_DIR", logs.path().toLocal8Bit().constData(), 1);
  }
  void TearDown() override {
    close_window();
    unsetenv("PELORIX_SMOKE_LOG_DIR");
  }

  Pelorix_GUI& window(Pelorix_GUI::ManagerFactory make_manager = {}) {
    if (!win) {
      win = std::make_unique<Pelorix_GUI>(nullptr, std::move(make_manager));
      win->save_image_path = images.path().toStdString();
    }
    return *win;
  }

  void close_window() {
    if (!win) return;
    win->close();
    win.reset();
    QTest::qWait(0);
  }

  // Shows the window at a fixed size (without the first discovery of show()).
  void show_window() {
    window().QMainWindow::show();
    win->resize(1400, 900);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
  }

  // Registers a synthetic camera and lists it in the camera dropdown.
  void add_camera(const std::string& serial, int64_t width = 320, int64_t height = 240,
                  int64_t fps = 30, const std::string& pattern = "gradient") {
    window().manager->add_synth_camera(serial, width, height, fps, pattern);
    win->cameraSelection->update_camera_selection(false);
  }

  // Chooses the camera in the dropdown, as the user does, and waits until
  // its view is there and its first pipeline is built.
  CameraViewWidget* choose(const std::string& serial) {
    const auto cameras = window().manager->available_cameras();
    const auto it = std::find(cameras.begin(), cameras.end(), serial);
    EXPECT_NE(it, cameras.end()) << serial;
    win->cameraSelection->setCurrentIndex(int(it - cameras.begin()) + 1);
    EXPECT_TRUE(wait_for([&] { return !win->cameras_opening(); })) << serial;
    EXPECT_TRUE(builds_done()) << serial;
    return win->centerTabWidget->get_camera_widget(serial);
  }

  // Waits until no pipeline build of the window is under way or waiting.
  bool builds_done() {
    return wait_for([&] { return !win->pipeline_builds_pending(); });
  }

  // Waits until the image thread has written `file` (or failed to).
  bool image_written(const std::filesystem::path& file) {
    return wait_for([&] {
      return log.contains("INFO", "Saved image to: " + file.string()) ||
             log.contains("ERROR", "Failed to save image to: " + file.string());
    });
  }

  // Presses a view's Live View and waits until a frame of it was painted.
  void stream(CameraViewWidget* view, const std::string& serial) {
    ASSERT_TRUE(view->button_live_view->isEnabled());
    QTest::mouseClick(view->button_live_view, Qt::LeftButton);
    // The camera starts off the GUI thread; the view shows it when done.
    ASSERT_TRUE(wait_for([&] { return view->is_streaming; })) << serial;
    ASSERT_TRUE(win->manager->get_session(serial)->is_running());
    const qint64 before = shown(view->imageLabel);
    ASSERT_TRUE(wait_for([&] { return shown(view->imageLabel) != before; })) << serial;
  }

  // Waits until no camera start or stop of the window is under way.
  bool camera_work_done() {
    return wait_for([&] { return win->_camera_ops_in_flight.empty() && !win->_camera_work->busy(); });
  }

  std::filesystem::path image_folder() const { return images.path().toStdString(); }

  test_support::LogCapture log;
  QTemporaryDir logs, images;
  std::unique_ptr<Pelorix_GUI> win;
};

}  // namespace pelorix::gui::testing
