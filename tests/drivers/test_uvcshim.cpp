// The uvcshim library's own work, through its bound exports over the fake
// uvcbridge.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/library.hpp"
#include "driver_test_support.hpp"
#include "drivers/uvcshim_driver.hpp"
#include "platform/uvcbridge/v4l2_map.hpp"
#include "test_paths.hpp"

using namespace pelorix;
using pelorix::test_support::uvc_state;
using pelorix::uvc::fourcc;

namespace {

class UvcShimTest : public test_support::UvcTest {
 protected:
  void SetUp() override {
    UvcTest::SetUp();
    f_ = uvcshim_driver::functions();
    dev_ = fake_uvc_add_device("corvane camera");
  }
  // Opens the device: source and reader.
  void open() {
    ASSERT_EQ(f_.uvc_create_video_source(&source_, "corvane camera"), 0);
    ASSERT_EQ(f_.uvc_create_source_reader(source_, &reader_), 0);
  }
  void TearDown() override {
    f_.uvc_free_source_reader(reader_);
    f_.uvc_free_media_source(source_);
    f_ = {};
    UvcTest::TearDown();
  }
  uvcshim_driver::Functions f_;
  int dev_ = -1;
  void* source_ = nullptr;
  void* reader_ = nullptr;
};

}  // namespace

TEST_F(UvcShimTest, MediaTypesBecomeFlatRecordsWithFormatCodes) {
  const std::string long_name(70, 'x');
  fake_uvc_add_media_type(dev_, 2592, 1944, 25.0f, fourcc('Y', 'U', 'Y', '2'), "yuy2");
  fake_uvc_add_media_type(dev_, 2592, 1944, 30.0f, fourcc('N', 'V', '1', '2'), "nv12");
  fake_uvc_add_media_type(dev_, 1280, 720, 60.0f, fourcc('M', 'J', 'P', 'G'), "mjpg");
  fake_uvc_add_media_type(dev_, 640, 480, 15.0f, fourcc('R', 'G', 'B', 'P'), long_name.c_str());
  open();
  MediaTypeStruct* list = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f_.uvc_get_media_type_list(reader_, &list, &count), 0);
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(list[0].format, 0);
  EXPECT_EQ(list[1].format, 1);
  EXPECT_EQ(list[2].format, 2);
  EXPECT_EQ(list[3].format, -1);
  EXPECT_EQ(list[3].width, 640);
  EXPECT_EQ(list[3].height, 480);
  EXPECT_FLOAT_EQ(list[3].framerate, 15.0f);
  EXPECT_EQ(std::string(list[3].text), std::string(63, 'x'));  // cut to 63 and terminated
  EXPECT_STREQ(list[1].text, "nv12");
  f_.uvc_free_media_type_list(list);
}

TEST_F(UvcShimTest, EmptyAndFailingListsAndUnknownFormatCodes) {
  open();
  MediaTypeStruct* list = nullptr;
  uint32_t count = 99;
  ASSERT_EQ(f_.uvc_get_media_type_list(reader_, &list, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_NE(list, nullptr);  // an array the caller frees
  f_.uvc_free_media_type_list(list);

  fake_uvc_fail_media_type_list(dev_, UVC_E_FAIL);
  MediaTypeStruct* untouched = reinterpret_cast<MediaTypeStruct*>(0x1);
  count = 7;
  EXPECT_EQ(f_.uvc_get_media_type_list(reader_, &untouched, &count), UVC_E_FAIL);
  EXPECT_EQ(untouched, reinterpret_cast<MediaTypeStruct*>(0x1));
  EXPECT_EQ(count, 7u);

  for (int code : {3, -1}) {
    EXPECT_EQ(f_.uvc_configure_source_reader(reader_, code, 640, 480, 30.0f), -1);
  }
  EXPECT_EQ(uvc_state().configure_calls, 0);
  EXPECT_EQ(f_.uvc_configure_source_reader(reader_, 1, 2592, 1944, 30.0f), 0);
  EXPECT_EQ(uvc_state().configured_fourcc, fourcc('N', 'V', '1', '2'));
}

TEST_F(UvcShimTest, ReadsLocksAndFailures) {
  const uint8_t bytes[] = {1, 2, 3, 4};
  fake_uvc_set_frame(dev_, bytes, sizeof bytes);
  open();
  ASSERT_EQ(f_.uvc_configure_source_reader(reader_, 0, 2, 1, 25.0f), 0);
  void* buffer = nullptr;
  ASSERT_EQ(f_.uvc_read_video_frame(reader_, &buffer), 0);
  ASSERT_NE(buffer, nullptr);
  uint32_t length = 0;
  const uint8_t* data = f_.uvc_lock_buffer(&length, buffer);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(data[3], 4);
  f_.uvc_unlock_buffer(buffer);
  f_.uvc_free_media_buffer(buffer);

  fake_uvc_queue_event(dev_, FAKE_UVC_LOCK_FAIL);
  ASSERT_EQ(f_.uvc_read_video_frame(reader_, &buffer), 0);
  length = 77;
  EXPECT_EQ(f_.uvc_lock_buffer(&length, buffer), nullptr);
  EXPECT_EQ(length, 77u);  // left as it was
  f_.uvc_free_media_buffer(buffer);

  fake_uvc_unplug(dev_);
  buffer = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(f_.uvc_read_video_frame(reader_, &buffer), UVC_E_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(buffer, nullptr);  // never a stale pointer

  // Null handles are no error.
  f_.uvc_free_media_buffer(nullptr);
  f_.uvc_free_media_source(nullptr);
  f_.uvc_free_source_reader(nullptr);
  f_.uvc_unlock_buffer(nullptr);
  f_.uvc_free_media_type_list(nullptr);
}

TEST_F(UvcShimTest, ControlsAndRanges) {
  open();
  ASSERT_EQ(f_.uvc_set_awb_enable(source_, 5), 0);
  EXPECT_EQ(uvc_state().last_awb, 1);
  ASSERT_EQ(f_.uvc_set_awb_enable(source_, 0), 0);
  EXPECT_EQ(uvc_state().last_awb, 0);
  ASSERT_EQ(f_.uvc_set_backlight_compensation(source_, -7), 0);
  EXPECT_EQ(uvc_state().last_backlight, -7);
  ASSERT_EQ(f_.uvc_set_exposure_and_gain(source_, 50000, 200), 0);
  EXPECT_EQ(uvc_state().last_exposure, 50000u);
  EXPECT_EQ(uvc_state().last_gain, 200);

  // The range exports are not bound by the binding; reach them in the library.
  auto gain_range = f_.dll->function<decltype(&uvc_get_gain_range)>("uvc_get_gain_range");
  auto backlight_range = f_.dll->function<decltype(&uvc_get_backlight_compensation_range)>(
      "uvc_get_backlight_compensation_range");
  ASSERT_TRUE(gain_range && backlight_range);
  UvcRange r{-1, -1, -1, -1};
  EXPECT_EQ(gain_range(source_, &r), 0);  // the bridge's positive success code becomes 0
  EXPECT_EQ(r.max, 255);
  EXPECT_EQ(r.defv, 64);
  UvcRange kept{9, 9, 9, 9};
  EXPECT_EQ(backlight_range(source_, &kept), UVC_E_NOT_SUPPORTED);
  EXPECT_EQ(kept.min, 9);
}

TEST_F(UvcShimTest, NamesReachTheBridgeAsUtf16) {
  const int other = fake_uvc_add_device("Kamera \xC3\xBC \xF0\x9F\x93\xB7");  // ü and an emoji
  (void)other;
  void* source = nullptr;
  ASSERT_EQ(f_.uvc_create_video_source(&source, "Kamera \xC3\xBC \xF0\x9F\x93\xB7"), 0);
  f_.uvc_free_media_source(source);
  // Bytes that are no UTF-8: the bridge is asked without a name.
  testing::internal::CaptureStdout();
  EXPECT_LT(f_.uvc_create_video_source(&source, "bad \xC3"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Conversion failed: 1113\n");
  EXPECT_EQ(uvc_state().null_name_calls, 1);
  EXPECT_EQ(f_.uvc_create_video_source(&source, "nobody"), UVC_E_NOT_FOUND);
  EXPECT_EQ(source, nullptr);
}

// libuvcshim.so takes the libuvcbridge.so of its own folder, whatever library
// of that name the process holds already or LD_LIBRARY_PATH offers. Here the
// build's package (its bridge speaks V4L2) is loaded beside the fake bridge
// this program links; a cut copy of the bridge is refused, not mapped.
TEST(UvcShimBridge, TheBridgeComesFromTheShimsOwnFolder) {
  namespace fs = std::filesystem;
  fake_uvc_reset();
  fake_uvc_add_device("corvane camera");
  const fs::path package = fs::path(PELORIX_TEST_PACKAGE_DIR) / "includes" / "uvcshim";
  {
    SharedLibrary shim(package / "libuvcshim.so");
    auto initialize = shim.function<decltype(&uvc_initialize)>("uvc_initialize");
    auto create = shim.function<decltype(&uvc_create_video_source)>("uvc_create_video_source");
    ASSERT_TRUE(initialize && create);
    EXPECT_EQ(initialize(), 0);
    EXPECT_EQ(uvc_state().initialize_calls, 0);  // the fake was not asked
    void* source = nullptr;
    EXPECT_EQ(create(&source, "corvane camera"), UVC_E_NOT_FOUND);  // no video device here
  }

  std::string tmpl = (fs::temp_directory_path() / "pelorix-shim-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  fs::copy_file(package / "libuvcshim.so", dir / "libuvcshim.so");
  std::ifstream in(package / "libuvcbridge.so", std::ios::binary);
  std::string bridge(20 * 1024, '\0');
  in.read(bridge.data(), std::streamsize(bridge.size()));
  std::ofstream(dir / "libuvcbridge.so", std::ios::binary) << bridge;
  {
    SharedLibrary shim(dir / "libuvcshim.so");
    auto initialize = shim.function<decltype(&uvc_initialize)>("uvc_initialize");
    ASSERT_TRUE(initialize);
    testing::internal::CaptureStderr();
    EXPECT_EQ(initialize(), int32_t(0x8007007E));  // the module was not found
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find((dir / "libuvcbridge.so").string() + ": file is truncated"),
              std::string::npos)
        << error;
    EXPECT_EQ(uvc_state().initialize_calls, 0);
  }
  fs::remove_all(dir);
}
