// Shared ground of the display-geometry and calibration tests: a camera that
// renders frames the test describes (spots, shifted channel windows, dark
// frames with hot and dead pixels), a Manager that makes it, a main window
// whose settings file lives in a temporary folder, and a counter that answers
// every modal dialog.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "cameras/camera.hpp"
#include "core/manager.hpp"
#include "main_window/main_window_support.hpp"

namespace pelorix::gui::testing {

// Fills one raw frame (rows x columns, 16-bit words) for frame number n.
using Render = std::function<void(cv::Mat& frame, int64_t n)>;

// A camera whose frames come from a Render, delivered through the Frame
// hand-off like a driver's, on a thread of its own.
class FixtureCamera : public Camera {
 public:
  FixtureCamera(const std::string& serial, const Dict* settings, log::Logger logger, int64_t width,
                int64_t height, Render render, int fps = 60)
      : Camera(serial, settings, std::move(logger)), render_(std::move(render)), fps_(fps) {
    set_width(width);
    set_height(height);
    set_camera_type(CAMERA_TYPE_SIMULATED);
    set_bit_depth(10);
    set_max_value(1023);
    set_stop_flag(std::make_shared<Event>());
  }
  ~FixtureCamera() override { stop(); }

  void set_frame_callback(FramePtr frame) override { store_frame(std::move(frame)); }
  void enter() override {
    stop();
    stopping_ = false;
    set_is_open(true);
    thread_ = std::thread([this] { loop(); });
  }
  void exit() override { stop(); }
  void close() override { stop(); }
  int64_t delivered() const { return delivered_.load(); }

 private:
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    set_is_open(false);
  }
  void loop() {
    cv::Mat raw(int(height()), int(width()), CV_16U);
    int64_t n = 0;
    while (!stopping_) {
      render_(raw, n);
      FramePtr f = frame();
      if (f && f->writable() && f->sample_count() >= raw.total()) {
        std::memcpy(f->data, raw.data, raw.total() * sizeof(uint16_t));
        f->mark_received();
        ++delivered_;
        ++n;
        if (auto e = frame_event()) e->set();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 / fps_));
    }
  }

  Render render_;
  int fps_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> delivered_{0};
  std::thread thread_;
};

// A Manager whose listed fixture serials get FixtureCameras.
class FixtureManager : public Manager {
 public:
  struct Spec {
    int64_t width, height;
    Render render;
  };
  using Manager::Manager;
  void add_fixture(const std::string& serial, Spec spec) {
    {
      std::lock_guard lock(mutex_);
      specs_[serial] = std::move(spec);
    }
    add_synth_camera(serial, 64, 48);
  }

 protected:
  CameraPtr _create_camera(const std::string& serial, CameraType type,
                           const Dict& settings) override {
    std::lock_guard lock(mutex_);
    const auto it = specs_.find(serial);
    if (it == specs_.end()) return Manager::_create_camera(serial, type, settings);
    return std::make_shared<FixtureCamera>(serial, &settings, logger(), it->second.width,
                                           it->second.height, it->second.render);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Spec> specs_;
};

// Answers every modal dialog shown while it lives (rejecting it, or
// accepting it when asked), keeping the title, text and detail of each.
class ModalAnswerer {
 public:
  struct Shown {
    QString title, message, detail;
  };
  explicit ModalAnswerer(bool accept = false);
  ~ModalAnswerer();
  const std::vector<Shown>& shown() const { return shown_; }

 private:
  QTimer timer_;
  std::vector<Shown> shown_;
};

// A main window over a FixtureManager whose settings file is in a
// temporary folder.
class GeometryTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    ASSERT_TRUE(settings_dir.isValid());
  }

  FixtureManager& fixture_manager() {
    if (!fixtures) {
      window([this](log::Logger logger) {
        auto m = std::make_shared<FixtureManager>(logger);
        fixtures = m.get();
        return m;
      });
      win->set_settings_path(settings_file());
    }
    return *fixtures;
  }
  Pelorix_GUI& geometry_window() {
    fixture_manager();
    return *win;
  }
  // A fixture camera listed in the dropdown.
  void add_fixture(const std::string& serial, int64_t width, int64_t height, Render render) {
    fixture_manager().add_fixture(serial, {width, height, std::move(render)});
    win->cameraSelection->update_camera_selection(false);
  }

  std::filesystem::path settings_file() const {
    return std::filesystem::path(settings_dir.path().toStdString()) / "PLX_corvcameras.h5";
  }
  // Everything saved so far (after the reads and builds it waits for), on
  // disk and shown.
  void flush() {
    EXPECT_TRUE(wait_for([&] { return !win->profile_work_pending(); }));
    EXPECT_TRUE(builds_done());
    win->flush_settings_saves();
  }

  QTemporaryDir settings_dir;
  FixtureManager* fixtures = nullptr;
};

// A constant frame of `level` (10-bit counts).
inline Render flat(uint16_t level) {
  return [level](cv::Mat& frame, int64_t) { frame.setTo(level); };
}

}  // namespace pelorix::gui::testing
