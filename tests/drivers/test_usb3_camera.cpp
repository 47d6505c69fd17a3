// Usb3Camera end to end over the fake uvcbridge: a "CX3-UVC" device whose
// YUY2 stream carries packed RAW10 rows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cameras/usb3_camera.hpp"
#include "common/errors.hpp"
#include "driver_test_support.hpp"
#include "drivers/uvcshim_driver.hpp"
#include "platform/uvcbridge/v4l2_map.hpp"
#include "support/log_capture.hpp"

using namespace pelorix;
using namespace pelorix::test_support;
using pelorix::uvc::fourcc;

namespace {

// 640 x 8 raw samples travel as YUY2 400 pixels wide.
constexpr int64_t kWidth = 640, kHeight = 8;

Dict settings(int64_t width = kWidth, int64_t height = kHeight) {
  Dict s = DFLT_CAMERA_SETTINGS();
  s.set("width", width);
  s.set("height", height);
  return s;
}

class Usb3CameraTest : public UvcTest {
 protected:
  void SetUp() override {
    UvcTest::SetUp();
    dev_ = fake_uvc_add_device(Usb3Camera::kDeviceName);
    // The first type is passed over: its raw width (1620 * 16 / 10) is not 640.
    fake_uvc_add_media_type(dev_, 1620, 1080, 30.0f, fourcc('Y', 'U', 'Y', '2'), "big");
    fake_uvc_add_media_type(dev_, 400, kHeight, 60.0f, fourcc('Y', 'U', 'Y', '2'), "raw");
    samples_.resize(size_t(kWidth * kHeight));
    for (size_t i = 0; i < samples_.size(); ++i) samples_[i] = uint16_t((i * 7 + 3) % 1024);
    samples_[0] = 1023;
    const auto packed = pack_raw10(samples_);
    fake_uvc_set_frame(dev_, packed.data(), uint32_t(packed.size()));
  }

  // A device like the fixture's, delivering `samples`.
  static int add_device(const char* name, const std::vector<uint16_t>& samples) {
    const int dev = fake_uvc_add_device(name);
    fake_uvc_add_media_type(dev, 400, kHeight, 60.0f, fourcc('Y', 'U', 'Y', '2'), "raw");
    const auto packed = pack_raw10(samples);
    fake_uvc_set_frame(dev, packed.data(), uint32_t(packed.size()));
    return dev;
  }

  std::shared_ptr<Usb3Camera> make(const Dict& s = settings(),
                                   const std::string& serial = Usb3Camera::kDeviceName) {
    auto cam = std::make_shared<Usb3Camera>(serial, &s, log::get());
    frame_ = Frame::allocate(cam->width(), cam->height(), cam->bit_depth(), cam->max_value());
    cam->set_frame_callback(frame_);
    return cam;
  }

  bool frame_matches() const { return frame_holds(samples_); }
  bool frame_holds(const std::vector<uint16_t>& samples) const {
    for (size_t i = 0; i < samples.size(); ++i)
      if (frame_->data[i] != samples[i]) return false;
    return true;
  }

  int dev_ = -1;
  std::vector<uint16_t> samples_;
  FramePtr frame_;
};

}  // namespace

TEST(Usb3CameraConstruction, NeedsTheBinding) {
  ASSERT_FALSE(uvcshim_driver::is_initialized());
  try {
    Usb3Camera cam;
    FAIL() << "constructed without the binding";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "UVCSHIM driver not initialized - Manager must be created first");
  }
}

TEST_F(Usb3CameraTest, ConstructionTakesTheGeometryFromTheSettings) {
  LogCapture logs;
  auto plain = std::make_shared<Usb3Camera>();
  EXPECT_EQ(plain->serial_text(), "CX3-UVC");
  EXPECT_EQ(plain->camera_type(), CAMERA_TYPE_CX3);
  EXPECT_EQ(plain->width(), 2160);
  EXPECT_EQ(plain->height(), 1944);
  EXPECT_EQ(plain->raw10_width(), 2160);
  EXPECT_EQ(plain->bit_depth(), 10);
  EXPECT_EQ(plain->max_value(), 1023);
  EXPECT_EQ(plain->camera_settings(), DFLT_CAMERA_SETTINGS());
  EXPECT_FALSE(plain->is_open());

  Dict s = settings(640, 480);
  Usb3Camera cam(std::string("X"), &s, log::get());
  s.set("gain", 5);  // the driver keeps its own copy
  EXPECT_EQ(cam.camera_settings().at("gain"), Value(100));
  EXPECT_EQ(cam.width(), 640);
  EXPECT_EQ(cam.height(), 480);
  EXPECT_TRUE(logs.contains("INFO", "Usb3Camera initialized: X, 640x480"));

  Dict bad = settings(-1, 4);
  EXPECT_THROW(Usb3Camera(std::string("X"), &bad), ValueError);
  Dict fractional = settings();
  fractional.set("width", 2.5);
  EXPECT_THROW(Usb3Camera(std::string("X"), &fractional), TypeError);
}

TEST_F(Usb3CameraTest, DeliversUnpackedSamplesAndSendsClampedControls) {
  LogCapture logs;
  auto cam = make();
  EXPECT_EQ(cam->set_gain(300), 0);  // stored as given; nothing is open yet
  EXPECT_EQ(cam->gain(), 300);
  EXPECT_EQ(uvc_state().exposure_gain_calls, 0);

  cam->enter();
  EXPECT_TRUE(cam->is_open());
  EXPECT_EQ(uvc_state().configured_width, 400u);
  EXPECT_EQ(uvc_state().configured_height, uint32_t(kHeight));
  EXPECT_FLOAT_EQ(uvc_state().configured_fps, 60.0f);
  EXPECT_TRUE(logs.contains("INFO", "Selected format: 0, 400x8, 60.0 fps"));
  EXPECT_EQ(cam->raw10_width(), kWidth);

  ASSERT_TRUE(next_frame(*frame_));
  EXPECT_TRUE(frame_matches());
  frame_->release();
  // The loop sent exposure and gain with the first frame it could deliver,
  // the gain clamped to the 8 bits the device takes.
  EXPECT_EQ(uvc_state().last_gain, 255);
  EXPECT_EQ(uvc_state().last_exposure, 50000u);

  // A change while streaming goes straight to the device.
  cam->set_exposure_time(1234);
  EXPECT_EQ(uvc_state().last_exposure, 1234u);
  Dict change{{"gain", 17}};
  cam->set_settings(change);
  EXPECT_EQ(uvc_state().last_gain, 17);
  EXPECT_THROW(cam->set_gain(int64_t(1) << 40), OverflowError);

  cam->exit();
  EXPECT_FALSE(cam->is_open());
  EXPECT_FALSE(cam->thread_running());
  EXPECT_TRUE(logs.contains("INFO", "Usb3Camera.__exit__"));
  EXPECT_TRUE(logs.contains("INFO", "Acquisition thread exited"));
  EXPECT_EQ(cam->frame(), nullptr);

  // Entering again opens the device anew.
  cam->set_frame_callback(frame_);
  frame_->release();
  cam->enter();
  ASSERT_TRUE(next_frame(*frame_));
  EXPECT_TRUE(frame_matches());
  cam->close();
  cam->close();
}

// Each camera streams from the device its serial number names: two modules
// with one card name are "CX3-UVC" and "CX3-UVC #2", and a module that
// discovery found under another card name opens by that name.
TEST_F(Usb3CameraTest, EachCameraStreamsFromItsOwnDevice) {
  auto other_samples = [&](uint16_t offset) {
    std::vector<uint16_t> out(samples_.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint16_t((samples_[i] + offset) % 1024);
    return out;
  };
  const auto second = other_samples(100), third = other_samples(200);
  add_device(Usb3Camera::kDeviceName, second);
  add_device("Corvane USB3 CX3 Module", third);
  struct Case {
    std::string serial;
    const std::vector<uint16_t>& samples;
  };
  const Case cases[] = {{"CX3-UVC #2", second}, {"Corvane USB3 CX3 Module", third},
                        {Usb3Camera::kDeviceName, samples_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    auto cam = make(settings(), c.serial);
    cam->enter();
    ASSERT_TRUE(next_frame(*frame_));
    EXPECT_TRUE(frame_holds(c.samples));
    frame_->release();
    cam->close();
  }
}

TEST_F(Usb3CameraTest, ShortDroppedAndDamagedBuffersNeverReachTheFrame) {
  auto cam = make();
  fake_uvc_pause(dev_, 1);
  cam->enter();
  ASSERT_TRUE(claim_frame(*frame_));  // the zero-filled buffer
  frame_->release();
  fake_uvc_queue_event(dev_, FAKE_UVC_DROP);
  fake_uvc_queue_event(dev_, FAKE_UVC_SHORT);
  fake_uvc_queue_event(dev_, FAKE_UVC_EMPTY);
  fake_uvc_pause(dev_, 0);
  ASSERT_TRUE(claim_frame(*frame_));
  EXPECT_TRUE(frame_matches());
  frame_->release();
  EXPECT_GE(uvc_state().locks, 3);  // the short and the empty buffer were read and dropped
  cam->close();
}

TEST_F(Usb3CameraTest, OpeningFailuresMakeEnteringFail) {
  struct Case {
    const char* name;
    std::function<void(int)> script;
    Dict settings;
    std::string error;
    std::string log;
  };
  const std::string not_found = std::to_string(UVC_E_NOT_FOUND);
  const std::string bad_type = std::to_string(UVC_E_INVALID_MEDIA_TYPE);
  const Case cases[] = {
      {"no device", [](int) { fake_uvc_reset(); }, settings(),
       "Camera initialization failed: Failed to open camera: error " + not_found,
       "uvc_create_video_source failed: " + not_found},
      {"no media types",
       [](int) {
         fake_uvc_reset();
         fake_uvc_add_device(Usb3Camera::kDeviceName);
       },
       settings(), "Camera initialization failed: Failed to open camera: error -1",
       "No available media types"},
      {"configure fails", [](int d) { fake_uvc_fail_configure(d, UVC_E_INVALID_MEDIA_TYPE); },
       settings(), "Camera initialization failed: Failed to open camera: error " + bad_type,
       "uvc_configure_source_reader failed: " + bad_type},
      // No media type gives 600 raw samples a row: the first (2592 wide) does
      // not fit the 600 x 8 buffers, so opening refuses it.
      {"another size", [](int) {}, settings(600, kHeight),
       "Camera initialization failed: Camera offers 2592x1080 samples, the frame buffer holds "
       "600x8",
       "Camera offers 2592x1080 samples"},
      // The width matches, the height does not.
      {"another height", [](int) {}, settings(kWidth, 4),
       "Camera initialization failed: Camera offers 640x8 samples, the frame buffer holds 640x4",
       "Camera offers 640x8 samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    c.script(dev_);
    auto cam = make(c.settings);
    try {
      cam->enter();
      ADD_FAILURE() << "entered";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_TRUE(logs.contains("ERROR", c.log));
    EXPECT_FALSE(cam->is_open());
    EXPECT_EQ(cam->device(), nullptr);
    cam->close();
    EXPECT_EQ(uvc_state().live_sources, 0);
    EXPECT_EQ(uvc_state().live_readers, 0);
    SetUp();  // a fresh scripted world for the next case
    uvcshim_driver::shutdown();
  }
}

TEST_F(Usb3CameraTest, UnplugAndLockFailureEndTheThreadAndCloseStaysClean) {
  for (int event : {0, int(FAKE_UVC_LOCK_FAIL)}) {
    LogCapture logs;
    auto cam = make();
    cam->enter();
    ASSERT_TRUE(claim_frame(*frame_));
    if (event) {
      fake_uvc_queue_event(dev_, event);
      frame_->release();
      ASSERT_TRUE(wait_until([&] { return logs.contains("INFO", "Acquisition thread exited"); }));
      EXPECT_TRUE(logs.contains("WARNING", "lock_buffer failed"));
    } else {
      fake_uvc_unplug(dev_);
      frame_->release();
      ASSERT_TRUE(wait_until([&] { return logs.contains("INFO", "Acquisition thread exited"); }));
      EXPECT_TRUE(logs.contains(
          "WARNING", "read_video_frame failed: " + std::to_string(UVC_E_DEVICE_NOT_CONNECTED)));
    }
    EXPECT_TRUE(cam->is_open());  // the device stays open until close
    cam->close();
    EXPECT_FALSE(cam->is_open());
    EXPECT_EQ(uvc_state().live_sources, 0);
    EXPECT_EQ(uvc_state().live_buffers, 0);
    SetUp();
    uvcshim_driver::shutdown();
  }
}

namespace {

// Threads of this process with that name, as the kernel lists them.
size_t threads_named(const std::string& name) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

}  // namespace

// An acquisition thread that outlives close's wait (its read does not come
// back) keeps its own stop request. Entering again waits for it, or refuses
// while it still runs; it never starts a second thread beside it.
TEST_F(Usb3CameraTest, AThreadThatOutlivedCloseNeverRunsBesideTheNextOne) {
  LogCapture logs;
  auto cam = make();
  cam->enter();
  ASSERT_TRUE(next_frame(*frame_));
  fake_uvc_stall(dev_, 1);
  frame_->release();
  ASSERT_TRUE(wait_until([] { return uvc_state().stalled_reads == 1; }));
  cam->close();  // gives up after 5 s
  EXPECT_TRUE(logs.contains("WARNING", "Acquisition thread still alive after 5s timeout"));
  EXPECT_FALSE(cam->is_open());

  cam->set_frame_callback(frame_);
  try {
    cam->enter();
    ADD_FAILURE() << "entered beside the old thread";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "Camera initialization failed: the previous acquisition thread has not ended");
  }
  EXPECT_EQ(uvc_state().live_readers, 1);  // the old thread's; nothing new was opened
  EXPECT_FALSE(cam->thread_running());

  // The read comes back while entering waits: the old thread ends on its own
  // stop request, and the new one runs alone.
  {
    std::jthread unstall([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      fake_uvc_stall(dev_, 0);
    });
    cam->enter();
  }
  ASSERT_TRUE(next_frame(*frame_));
  frame_->release();
  EXPECT_TRUE(wait_until([] { return threads_named("CX3-acquire") == 1; }));
  EXPECT_TRUE(wait_until([] { return uvc_state().live_readers == 1; }));
  EXPECT_EQ(logs.count("INFO", "Acquisition thread exited"), 1u);
  cam->close();
  EXPECT_EQ(threads_named("CX3-acquire"), 0u);
}

TEST_F(Usb3CameraTest, CloseWithoutEnteringAndFrameLifetime) {
  LogCapture logs;
  auto cam = make();
  cam->close();
  cam->close();
  EXPECT_EQ(logs.count("INFO", "Closing CX3 camera"), 2u);
  EXPECT_EQ(cam->frame(), nullptr);
  EXPECT_TRUE(cam->stop_flag()->is_set());

  // The session lets go of its Frame while the driver still streams into it:
  // the driver's own reference keeps the record alive until close.
  cam->set_frame_callback(frame_);
  cam->enter();
  ASSERT_TRUE(next_frame(*frame_));
  frame_->release();
  std::weak_ptr<Frame> record = frame_;
  frame_.reset();
  EXPECT_FALSE(record.expired());
  ASSERT_TRUE(wait_until([&] { return uvc_state().frames_read > 20; }));
  cam->close();
  EXPECT_TRUE(record.expired());
}
