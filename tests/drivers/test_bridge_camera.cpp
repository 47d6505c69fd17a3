// BridgeCamera end to end over the fake uvcbridge: 10-bit samples in YUY2 and
// 8-bit samples in NV12, at 2592 x 1944.
#include <gtest/gtest.h>

#include "cameras/bridge_camera.hpp"
#include "common/errors.hpp"
#include "driver_test_support.hpp"
#include "drivers/uvcshim_driver.hpp"
#include "platform/uvcbridge/v4l2_map.hpp"
#include "support/log_capture.hpp"

using namespace pelorix;
using namespace pelorix::test_support;
using pelorix::uvc::fourcc;

namespace {

constexpr size_t kSamples = size_t(BridgeCamera::kWidth * BridgeCamera::kHeight);

uint16_t yuy2_sample(size_t i) { return uint16_t(((i & 0xFF) << 2) | ((i >> 8) & 3)); }

class BridgeCameraTest : public UvcTest {
 protected:
  void SetUp() override {
    UvcTest::SetUp();
    dev_ = fake_uvc_add_device("PC Camera");
  }

  // Luma byte i & 0xFF, chroma byte carrying (i >> 8) & 3 in its low bits.
  void yuy2_frames() {
    std::vector<uint8_t> bytes(2 * kSamples);
    for (size_t i = 0; i < kSamples; ++i) {
      bytes[2 * i] = uint8_t(i & 0xFF);
      bytes[2 * i + 1] = uint8_t(0xFC | ((i >> 8) & 3));
    }
    fake_uvc_set_frame(dev_, bytes.data(), uint32_t(bytes.size()));
  }
  // A luma plane of (i * 5) & 0xFF, then a chroma plane of 0xEE.
  void nv12_frames() {
    std::vector<uint8_t> bytes(kSamples + kSamples / 2, 0xEE);
    for (size_t i = 0; i < kSamples; ++i) bytes[i] = uint8_t((i * 5) & 0xFF);
    fake_uvc_set_frame(dev_, bytes.data(), uint32_t(bytes.size()));
  }

  std::shared_ptr<BridgeCamera> make(Dict s = DFLT_CAMERA_SETTINGS()) {
    auto cam = std::make_shared<BridgeCamera>(std::string("PC Camera"), &s, log::get());
    frame_ = Frame::allocate(cam->width(), cam->height(), cam->bit_depth(), cam->max_value());
    cam->set_frame_callback(frame_);
    return cam;
  }

  size_t mismatches(uint16_t (*expected)(size_t)) const {
    size_t bad = 0;
    for (size_t i = 0; i < kSamples; ++i) bad += frame_->data[i] != expected(i);
    return bad;
  }

  int dev_ = -1;
  FramePtr frame_;
};

}  // namespace

TEST_F(BridgeCameraTest, FormatTableAndConstruction) {
  EXPECT_EQ(BridgeCamera::get_available_formats(),
            (std::vector<std::pair<int32_t, std::string>>{
                {0, "YUY2 2592x1944 @ 25fps (10-bit RAW)"}, {1, "NV12 2592x1944 @ 30fps (8-bit)"}}));
  EXPECT_EQ(BridgeCamera::get_default_format(), 0);

  LogCapture logs;
  BridgeCamera plain;
  EXPECT_EQ(plain.serial_text(), "corvane camera");
  EXPECT_EQ(plain.camera_type(), CAMERA_TYPE_SPCA);
  EXPECT_EQ(plain.width(), 2592);
  EXPECT_EQ(plain.height(), 1944);
  EXPECT_EQ(plain.exposure_time_us(), 50000);
  EXPECT_EQ(plain.gain(), 100);
  EXPECT_EQ(plain.selected_format(), 0);
  EXPECT_EQ(plain.bit_depth(), 10);
  EXPECT_EQ(plain.max_value(), 1023);

  struct Case {
    Value format;
    int32_t selected;
    uint16_t bit_depth, max_value;
  };
  const Case cases[] = {{1, 1, 8, 255}, {2, 2, 10, 1023}, {1.9, 1, 8, 255}, {7, 7, 10, 1023}};
  for (const auto& c : cases) {
    Dict s = DFLT_CAMERA_SETTINGS();
    s.set("video_format", c.format);
    BridgeCamera cam(std::string("x"), &s);
    EXPECT_EQ(cam.selected_format(), c.selected) << c.format.repr();
    EXPECT_EQ(cam.bit_depth(), c.bit_depth);
    EXPECT_EQ(cam.max_value(), c.max_value);
  }
  Dict no_gain = DFLT_CAMERA_SETTINGS();
  no_gain.erase("gain");
  EXPECT_THROW(BridgeCamera(std::string("x"), &no_gain), KeyError);
  Dict text_format = DFLT_CAMERA_SETTINGS();
  text_format.set("video_format", "NV12");
  EXPECT_THROW(BridgeCamera(std::string("x"), &text_format), TypeError);
}

TEST_F(BridgeCameraTest, Yuy2FramesArriveAsTenBitSamples) {
  LogCapture logs;
  yuy2_frames();
  auto cam = make();
  cam->enter();
  EXPECT_TRUE(logs.contains("INFO", "Configuring SPCA: 2592x1944@25.0fps, YUY2 format"));
  const FakeUvcState s = uvc_state();
  EXPECT_EQ(s.configured_fourcc, fourcc('Y', 'U', 'Y', '2'));
  EXPECT_EQ(s.configured_width, 2592u);
  EXPECT_EQ(s.configured_height, 1944u);
  EXPECT_FLOAT_EQ(s.configured_fps, 25.0f);
  EXPECT_EQ(s.awb_calls, 1);  // automatic white balance off
  EXPECT_EQ(s.last_awb, 0);
  ASSERT_TRUE(next_frame(*frame_));
  EXPECT_EQ(mismatches(yuy2_sample), 0u);
  frame_->release();
  cam->exit();
  EXPECT_TRUE(logs.contains("INFO", "Closing SPCA camera - waiting for acquisition thread..."));
  EXPECT_TRUE(logs.contains("INFO", "BridgeCamera.__exit__"));
}

TEST_F(BridgeCameraTest, Nv12FramesArriveAsEightBitSamplesFromTheLumaPlane) {
  LogCapture logs;
  nv12_frames();
  Dict s = DFLT_CAMERA_SETTINGS();
  s.set("video_format", FORMAT_NV12);
  auto cam = make(s);
  EXPECT_EQ(cam->bit_depth(), 8);
  cam->enter();
  EXPECT_TRUE(logs.contains("INFO", "Configuring SPCA: 2592x1944@30.0fps, NV12 format"));
  EXPECT_EQ(uvc_state().configured_fourcc, fourcc('N', 'V', '1', '2'));
  EXPECT_FLOAT_EQ(uvc_state().configured_fps, 30.0f);
  ASSERT_TRUE(next_frame(*frame_));
  EXPECT_EQ(mismatches([](size_t i) { return uint16_t((i * 5) & 0xFF); }), 0u);
  frame_->release();
  cam->close();

  // The main window switches the format; the next opening takes it.
  yuy2_frames();
  cam->update_camera_setting("video_format", FORMAT_YUY2);
  cam->set_frame_callback(frame_);
  cam->enter();
  EXPECT_EQ(cam->bit_depth(), 10);
  ASSERT_TRUE(next_frame(*frame_));
  EXPECT_EQ(mismatches(yuy2_sample), 0u);
  frame_->release();
  cam->close();
}

TEST_F(BridgeCameraTest, GainAndExposureAreClampedAndSent) {
  auto cam = make();
  // Not open: stored, nothing sent.
  EXPECT_EQ(cam->set_gain(-5), 0);
  EXPECT_EQ(cam->gain(), 0);
  EXPECT_EQ(uvc_state().exposure_gain_calls, 0);

  cam->enter();
  struct Case {
    int64_t in, stored;
  };
  for (const auto& c : {Case{-5, 0}, Case{300, 239}, Case{120, 120}}) {
    cam->set_gain(c.in);
    EXPECT_EQ(cam->gain(), c.stored);
    EXPECT_EQ(uvc_state().last_gain, c.stored);
    EXPECT_EQ(uvc_state().last_exposure, 0u);  // the gain call carries no exposure
  }
  for (const auto& c : {Case{1, 2}, Case{5000, 3640}, Case{100, 100}}) {
    cam->set_exposure_time(c.in);
    EXPECT_EQ(cam->exposure_time_us(), c.stored);
    EXPECT_EQ(uvc_state().last_backlight, c.stored);
  }
  // Settings pass their values on unclamped, except that a gain never wraps
  // in the 8 bits the device takes.
  LogCapture logs;
  Dict s{{"gain", 300}, {"exposure_time_us", 50000}};
  cam->set_settings(s);
  EXPECT_EQ(cam->gain(), 300);
  EXPECT_EQ(uvc_state().last_gain, 255);
  EXPECT_EQ(uvc_state().last_backlight, 50000);
  EXPECT_TRUE(logs.contains("INFO", "SPCA: Setting gain=300"));
  EXPECT_TRUE(logs.contains("INFO", "SPCA: Setting exposure=50000 via backlight_compensation"));
  cam->close();
}

// The exposure travels as backlight compensation, clamped into the range the
// device gives for that control (a device without one gets it as it is).
TEST_F(BridgeCameraTest, ExposureIsClampedToTheBacklightControlsRange) {
  fake_uvc_set_backlight_range(dev_, 0, 10);
  auto cam = make();
  cam->enter();
  LogCapture logs;
  Dict s{{"exposure_time_us", 50000}};
  cam->set_settings(s);
  EXPECT_EQ(cam->exposure_time_us(), 50000);
  EXPECT_EQ(uvc_state().last_backlight, 10);
  EXPECT_TRUE(logs.contains("INFO", "SPCA: Setting exposure=10 via backlight_compensation"));
  cam->set_exposure_time(7);
  EXPECT_EQ(uvc_state().last_backlight, 7);
  cam->close();
}

// A format change that the device refuses leaves the bit depth and maximum
// of the format the driver last had.
TEST_F(BridgeCameraTest, BitDepthChangesOnlyWithASuccessfulConfiguration) {
  auto cam = make();
  cam->update_camera_setting("video_format", 1);
  fake_uvc_fail_configure(dev_, UVC_E_INVALID_MEDIA_TYPE);
  EXPECT_THROW(cam->enter(), RuntimeError);
  EXPECT_EQ(cam->bit_depth(), 10);
  EXPECT_EQ(cam->max_value(), 1023);
  cam->close();
  fake_uvc_fail_configure(dev_, UVC_S_OK);
  cam->enter();
  EXPECT_EQ(cam->bit_depth(), 8);
  EXPECT_EQ(cam->max_value(), 255);
  cam->close();
}

TEST_F(BridgeCameraTest, BuffersThatDoNotHoldAFrameAreDropped) {
  yuy2_frames();
  auto cam = make();
  fake_uvc_pause(dev_, 1);
  cam->enter();
  ASSERT_TRUE(claim_frame(*frame_));
  frame_->release();
  fake_uvc_queue_event(dev_, FAKE_UVC_SHORT);
  fake_uvc_queue_event(dev_, FAKE_UVC_EMPTY);
  fake_uvc_queue_event(dev_, FAKE_UVC_DROP);
  fake_uvc_pause(dev_, 0);
  ASSERT_TRUE(claim_frame(*frame_));
  EXPECT_EQ(mismatches(yuy2_sample), 0u);
  EXPECT_GE(uvc_state().locks, 3);
  frame_->release();
  cam->close();
}

TEST_F(BridgeCameraTest, OpeningFailsCleanlyForAnUnknownDeviceOrAnotherSize) {
  LogCapture logs;
  auto nobody = std::make_shared<BridgeCamera>(std::string("nobody"), nullptr, log::get());
  try {
    nobody->enter();
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Camera initialization failed: Failed to open camera: error " +
                  std::to_string(UVC_E_NOT_FOUND));
  }
  EXPECT_EQ(nobody->device(), nullptr);
  nobody->close();

  // Settings of another size: the buffers could not hold the device's frames.
  Dict small = DFLT_CAMERA_SETTINGS();
  small.set("width", 640);
  small.set("height", 480);
  auto cam = make(small);
  EXPECT_EQ(cam->width(), 640);
  try {
    cam->enter();
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Camera initialization failed: Camera delivers 2592x1944 samples, the frame buffer "
              "holds 640x480");
  }
  EXPECT_EQ(uvc_state().configure_calls, 0);
  cam->close();
}

TEST_F(BridgeCameraTest, UnplugWhileStreamingEndsTheThread) {
  LogCapture logs;
  yuy2_frames();
  auto cam = make();
  cam->enter();
  ASSERT_TRUE(claim_frame(*frame_));
  fake_uvc_unplug(dev_);
  frame_->release();
  ASSERT_TRUE(wait_until([&] { return logs.contains("INFO", "Acquisition thread exited"); }));
  EXPECT_TRUE(logs.contains(
      "WARNING", "read_video_frame failed: " + std::to_string(UVC_E_DEVICE_NOT_CONNECTED)));
  // Gain still goes to the (gone) device and fails with a warning.
  cam->set_gain(10);
  EXPECT_TRUE(logs.contains("WARNING", "SPCA: uvc_set_exposure_and_gain (gain) failed with code"));
  cam->close();
  cam.reset();
}
