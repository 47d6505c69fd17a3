// ScientificCamera over the fake Thorlabs SDK: frames come from the SDK's
// callback thread after arming and triggering.
#include <gtest/gtest.h>

#include <filesystem>

#include "cameras/scientific_camera.hpp"
#include "common/errors.hpp"
#include "driver_test_support.hpp"
#include "support/log_capture.hpp"
#include "test_paths.hpp"

using namespace pelorix;
using namespace pelorix::test_support;
namespace fs = std::filesystem;

namespace {

class ScientificCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_tl_reset();
    ScientificCamera::initialize_sdk();
  }
  void TearDown() override { EXPECT_EQ(tl_state().open_cameras, 0); }
};

}  // namespace

TEST_F(ScientificCameraTest, SdkStartsOnceAndDiscoversSerials) {
  LogCapture logs;
  ScientificCamera::initialize_sdk(log::get());  // already initialised: quiet
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(ScientificCamera::is_sdk_initialized());

  fake_tl_add_camera("12345", 8, 4, 12);
  fake_tl_add_camera("67890", 8, 4, 12);
  EXPECT_EQ(ScientificCamera::discover_cameras(), (std::vector<std::string>{"12345", "67890"}));
  struct Case {
    const char* text;
    std::vector<std::string> serials;
  };
  const Case cases[] = {{"", {}}, {"   \t ", {}}, {"  A   B  ", {"A", "B"}}, {"B A B", {"B", "A", "B"}}};
  for (const auto& c : cases) {
    fake_tl_set_discovery(c.text, 0);
    EXPECT_EQ(ScientificCamera::discover_cameras(), c.serials) << '"' << c.text << '"';
  }
  fake_tl_set_discovery("", 3);
  try {
    ScientificCamera::discover_cameras();
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Error discovering cameras");
  }
}

TEST_F(ScientificCameraTest, ShutdownForgetsTheSdkButNotWhatACameraUses) {
  fake_tl_add_camera("A", 4, 2, 10);
  auto cam = std::make_shared<ScientificCamera>("A");
  LogCapture logs;
  ScientificCamera::shutdown_sdk(log::get());
  EXPECT_TRUE(logs.contains("INFO", "Thorlabs SDK terminated"));
  EXPECT_FALSE(ScientificCamera::is_sdk_initialized());
  ScientificCamera::shutdown_sdk(log::get());  // nothing more
  EXPECT_EQ(logs.lines().size(), 1u);
  try {
    ScientificCamera::discover_cameras();
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "SDK not initialized. Call ScientificCamera.initialize_sdk() first");
  }
  EXPECT_THROW(ScientificCamera("A"), RuntimeError);
  EXPECT_EQ(ScientificCamera::get_last_error(), "");
  cam->close();  // the camera still reaches its SDK
  ScientificCamera::initialize_sdk(log::get());
  EXPECT_TRUE(logs.contains("INFO", "Thorlabs SDK initialized"));
}

TEST_F(ScientificCameraTest, AMissingLibraryOrFunctionLeavesTheSdkUnloaded) {
  ScientificCamera::shutdown_sdk();
  const int opened = tl_state().sdk_open_calls;
  const fs::path dir = fs::temp_directory_path() / ("pelorix-nosdk-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // No library, then a library without the SDK's functions.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      ScientificCamera::initialize_sdk(log::get(), {dir});
      ADD_FAILURE() << attempt;
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Error initializing Thorlabs SDK");
    }
    EXPECT_FALSE(ScientificCamera::is_sdk_initialized());
    fs::copy_file(fs::path(PELORIX_FAKE_SHIM_DIR) / "no_optional" / "libuvcshim.so",
                  dir / "libthorlabs_tsi_camera_sdk.so", fs::copy_options::overwrite_existing);
  }
  fs::remove_all(dir);
  EXPECT_EQ(tl_state().sdk_open_calls, opened);  // the SDK was never opened
}

TEST_F(ScientificCameraTest, AnSdkThatDoesNotOpenIsNotInitialised) {
  ScientificCamera::shutdown_sdk();
  fake_tl_set_sdk_open_result(3);
  try {
    ScientificCamera::initialize_sdk(log::get());
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Error initializing Thorlabs SDK");
  }
  EXPECT_FALSE(ScientificCamera::is_sdk_initialized());
  fake_tl_set_sdk_open_result(0);
  ScientificCamera::initialize_sdk();
  EXPECT_TRUE(ScientificCamera::is_sdk_initialized());
}

// Exposure and gain reach the camera as each key is applied: a later key
// that fails leaves the camera and the driver's fields agreeing.
TEST_F(ScientificCameraTest, SettingsReachTheCameraKeyByKey) {
  fake_tl_add_camera("A", 8, 4, 12);
  auto cam = std::make_shared<ScientificCamera>("A");
  Dict bad_count{{"exposure_time_us", 1234}, {"gain", 7}, {"number_of_frames_to_buffer", "many"}};
  EXPECT_THROW(cam->set_settings(bad_count), Error);
  EXPECT_EQ(cam->exposure_time_us(), 1234);
  EXPECT_EQ(tl_state().last_exposure, 1234);
  EXPECT_EQ(cam->gain(), 7);
  EXPECT_EQ(tl_state().last_gain, 7);

  Dict bad_gain{{"exposure_time_us", 99}, {"gain", int64_t(1) << 33}};
  EXPECT_THROW(cam->set_settings(bad_gain), OverflowError);
  EXPECT_EQ(tl_state().last_exposure, 99);
  EXPECT_EQ(cam->gain(), 7);
  EXPECT_EQ(tl_state().last_gain, 7);
  cam->close();
}

// The SDK hands over images of the camera's current size; one that is not the
// Frame's size (the region of interest changed) is dropped, never copied.
TEST_F(ScientificCameraTest, ImagesOfAnotherSizeThanTheFrameAreDropped) {
  fake_tl_add_camera("A", 16, 8, 10);
  LogCapture logs;
  auto cam = std::make_shared<ScientificCamera>("A", nullptr, log::get());
  auto frame = Frame::allocate(cam->width(), cam->height(), cam->bit_depth(), cam->max_value());
  cam->set_frame_callback(frame);
  fake_tl_set_image_size("A", 8, 4);
  cam->enter();
  ASSERT_TRUE(wait_until([] { return tl_state().frames_sent >= 5; }));
  EXPECT_EQ(frame->received.load(), 0);
  EXPECT_EQ(frame->data[0], 0);
  EXPECT_TRUE(logs.contains("WARNING", "Camera delivers 8x4 images, the frame holds 16x8"));
  cam->exit();

  fake_tl_set_image_size("A", 16, 8);  // back to the Frame's size
  cam->enter();
  ASSERT_TRUE(claim_frame(*frame));
  EXPECT_EQ(frame->data[5], 15);
  frame->release();
  cam->close();
}

TEST_F(ScientificCameraTest, FramesFlowFromTheSdkThreadBetweenEnterAndExit) {
  fake_tl_add_camera("CS2100", 64, 32, 12);
  LogCapture logs;
  auto cam = std::make_shared<ScientificCamera>("CS2100", nullptr, log::get());
  EXPECT_EQ(cam->camera_type(), CAMERA_TYPE_THORLABS);
  EXPECT_TRUE(cam->is_open());
  EXPECT_EQ(cam->width(), 64);
  EXPECT_EQ(cam->height(), 32);
  EXPECT_EQ(cam->bit_depth(), 12);
  EXPECT_EQ(cam->max_value(), 4095);

  auto frame = Frame::allocate(cam->width(), cam->height(), cam->bit_depth(), cam->max_value());
  cam->set_frame_callback(frame);
  EXPECT_EQ(frame->received.load(), 0);  // the SDK's first frame is the first one taken
  cam->enter();
  FakeTlState s = tl_state();
  EXPECT_EQ(s.armed, 1);
  EXPECT_EQ(s.last_arm_frames, 10);
  EXPECT_EQ(s.frames_per_trigger, 0u);
  EXPECT_EQ(s.set_frames_per_trigger_calls, 1);
  EXPECT_EQ(s.triggers, 1);
  EXPECT_TRUE(logs.contains("INFO", "Camera armed with 10 frames"));
  EXPECT_TRUE(logs.contains("INFO", "Camera software trigger issued"));

  ASSERT_TRUE(claim_frame(*frame));
  for (size_t i = 0; i < frame->sample_count(); ++i)
    ASSERT_EQ(frame->data[i], uint16_t((3 * i) & 4095)) << i;
  frame->release();

  Dict change{{"exposure_time_us", 2000}, {"gain", 7}};
  cam->set_settings(change);
  EXPECT_EQ(tl_state().last_exposure, 2000);
  EXPECT_EQ(tl_state().last_gain, 7);
  cam->set_gain(9);
  EXPECT_EQ(tl_state().last_gain, 9);
  Dict too_big{{"gain", int64_t(1) << 33}};
  EXPECT_THROW(cam->set_settings(too_big), OverflowError);

  // Leaving disarms but keeps the camera open; entering again re-arms
  // without reopening, and with frames per trigger already 0 leaves them.
  cam->exit();
  EXPECT_EQ(tl_state().armed, 0);
  EXPECT_TRUE(cam->is_open());
  cam->enter();
  EXPECT_EQ(tl_state().set_frames_per_trigger_calls, 1);
  EXPECT_EQ(tl_state().open_cameras, 1);
  ASSERT_TRUE(claim_frame(*frame));
  frame->release();

  cam->close();
  EXPECT_FALSE(cam->is_open());
  const int disarms = tl_state().disarms;
  cam->close();  // the second does nothing
  EXPECT_EQ(tl_state().disarms, disarms);
}

TEST_F(ScientificCameraTest, BitDepthFallbackAndOpenFailure) {
  fake_tl_add_camera("NODEPTH", 4, 4, 0);
  auto cam = std::make_shared<ScientificCamera>("NODEPTH");
  EXPECT_EQ(cam->bit_depth(), 10);
  EXPECT_EQ(cam->max_value(), 1023);
  cam->close();

  // A camera that does not open is an error, not an open driver on a null handle.
  try {
    ScientificCamera missing("NOSUCH");
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "Error opening Thorlabs camera NOSUCH: fake: no camera with that serial number");
  }
  fake_tl_set_open_result(7);
  EXPECT_THROW(ScientificCamera("NODEPTH"), RuntimeError);
}

TEST_F(ScientificCameraTest, CallbackDropsFramesWhileTheRecordIsBusy) {
  auto frame = Frame::allocate(4, 2, 10, 1023);
  ScientificCamera::FrameTarget target;
  target.frame = frame.get();
  target.image_width = 4;
  target.image_height = 2;
  unsigned short image[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  frame->received = 1;
  ScientificCamera::frame_available_callback(nullptr, image, 0, nullptr, 0, &target);
  EXPECT_EQ(frame->data[0], 0);
  frame->received = 0;
  frame->being_processed = 1;
  ScientificCamera::frame_available_callback(nullptr, image, 0, nullptr, 0, &target);
  EXPECT_EQ(frame->received.load(), 0);
  frame->being_processed = 0;
  ScientificCamera::frame_available_callback(nullptr, image, 0, nullptr, 0, nullptr);
  target.image_width = 2;  // an image of another size than the record
  ScientificCamera::frame_available_callback(nullptr, image, 0, nullptr, 0, &target);
  EXPECT_EQ(frame->received.load(), 0);
  target.image_width = 4;
  ScientificCamera::frame_available_callback(nullptr, image, 0, nullptr, 0, &target);
  EXPECT_EQ(frame->received.load(), 1);
  EXPECT_EQ(frame->data[7], 8);
}

TEST_F(ScientificCameraTest, DestroyingAnArmedDriverStopsItsCallbacks) {
  fake_tl_add_camera("A", 16, 8, 10);
  auto frame = Frame::allocate(16, 8, 10, 1023);
  {
    auto cam = std::make_shared<ScientificCamera>("A");
    cam->set_frame_callback(frame);
    cam->enter();
    ASSERT_TRUE(claim_frame(*frame));
  }
  EXPECT_EQ(tl_state().armed, 0);
  EXPECT_EQ(tl_state().open_cameras, 0);
}
