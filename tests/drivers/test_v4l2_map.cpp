// The pure logic of the V4L2 layer: format and control mapping.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "common/library.hpp"

#include "platform/uvcbridge/v4l2_map.hpp"
#include "test_paths.hpp"

using namespace pelorix::uvc;

TEST(V4l2Map, PixelFormatsMapToVideoSubtypesAndBack) {
  struct Case {
    uint32_t pixelformat;
    const char* subtype;
  };
  const Case cases[] = {{V4L2_PIX_FMT_YUYV, "YUY2"},
                        {V4L2_PIX_FMT_NV12, "NV12"},
                        {V4L2_PIX_FMT_MJPEG, "MJPG"},
                        {V4L2_PIX_FMT_GREY, "GREY"}};
  for (const auto& c : cases) {
    const uint32_t code = subtype_fourcc(c.pixelformat);
    EXPECT_EQ(fourcc_text(code), c.subtype);
    const UVC_GUID guid = video_subtype(code);
    EXPECT_EQ(pixelformat_for_subtype(guid), c.pixelformat) << c.subtype;
  }
  // The standard video GUID tail: 0000-0010-8000-00AA00389B71.
  const UVC_GUID yuy2 = video_subtype(fourcc('Y', 'U', 'Y', '2'));
  EXPECT_EQ(yuy2.Data1, 0x32595559u);
  EXPECT_EQ(yuy2.Data2, 0x0000);
  EXPECT_EQ(yuy2.Data3, 0x0010);
  const uint8_t tail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  EXPECT_EQ(std::memcmp(yuy2.Data4, tail, 8), 0);
  UVC_GUID other = yuy2;
  other.Data3 = 0x11;  // not a video subtype
  EXPECT_EQ(pixelformat_for_subtype(other), 0u);
  EXPECT_FALSE(same_guid(other, yuy2));
}

TEST(V4l2Map, MediaTypesFollowTheDeviceOrder) {
  const std::vector<FormatDesc> formats{
      {V4L2_PIX_FMT_YUYV, {{1350, 1944, {{1, 30}, {1, 15}}}, {640, 480, {}}}},
      {V4L2_PIX_FMT_NV12, {{2592, 1944, {{2, 15}}}}},
  };
  const auto types = media_types(formats);
  ASSERT_EQ(types.size(), 4u);
  EXPECT_EQ(types[0].width, 1350);
  EXPECT_EQ(types[0].height, 1944);
  EXPECT_FLOAT_EQ(types[0].framerate, 30.0f);
  EXPECT_STREQ(types[0].name, "YUY2 1350x1944 @ 30fps");
  EXPECT_FLOAT_EQ(types[1].framerate, 15.0f);
  EXPECT_EQ(types[2].width, 640);
  EXPECT_FLOAT_EQ(types[2].framerate, 0.0f);  // a size without intervals
  EXPECT_TRUE(same_guid(types[3].subtype, video_subtype(fourcc('N', 'V', '1', '2'))));
  EXPECT_FLOAT_EQ(types[3].framerate, 7.5f);
  EXPECT_STREQ(types[3].name, "NV12 2592x1944 @ 7.5fps");
}

TEST(V4l2Map, FrameIntervalOfARate) {
  EXPECT_EQ(frame_interval(30.0f).numerator, 1u);
  EXPECT_EQ(frame_interval(30.0f).denominator, 30u);
  EXPECT_EQ(frame_interval(29.97f).numerator, 1000u);
  EXPECT_EQ(frame_interval(29.97f).denominator, 29970u);
  EXPECT_EQ(frame_interval(0.0f).denominator, 0u);
  EXPECT_EQ(frame_interval(-5.0f).denominator, 0u);
}

TEST(V4l2Map, ControlsAreClampedOntoTheirRangeAndStep) {
  const ControlRange gain{0, 255, 1, 64};
  EXPECT_EQ(clamp_to_control(-5, gain), 0);
  EXPECT_EQ(clamp_to_control(300, gain), 255);
  EXPECT_EQ(clamp_to_control(120, gain), 120);
  const ControlRange stepped{10, 100, 20, 50};
  EXPECT_EQ(clamp_to_control(39, stepped), 30);
  EXPECT_EQ(clamp_to_control(41, stepped), 50);
  EXPECT_EQ(clamp_to_control(100, stepped), 90);  // the last step inside the range
}

TEST(V4l2Map, ExposureTravelsInHundredMicrosecondUnits) {
  const ControlRange exposure{3, 2047, 1, 250};
  EXPECT_EQ(exposure_us_to_control(50000, exposure), 500);
  EXPECT_EQ(exposure_us_to_control(149, exposure), 3);        // below the range
  EXPECT_EQ(exposure_us_to_control(0xFFFFFFFFu, exposure), 2047);
  EXPECT_EQ(exposure_us_to_control(12345, exposure), 123);
  const UVC_PropertyRange us = exposure_range_us(exposure, true);
  EXPECT_EQ(us.min, 300);
  EXPECT_EQ(us.max, 204700);
  EXPECT_EQ(us.step, 100);
  EXPECT_EQ(us.defv, 25000);
  EXPECT_EQ(us.flags, UVC_PROPERTY_AUTO);
  const UVC_PropertyRange plain = property_range({0, 255, 1, 64});
  EXPECT_EQ(plain.max, 255);
  EXPECT_EQ(plain.flags, 0);
}

namespace {

// A device's controls in memory: those it has, and every value set, in order.
struct RecordingPort : ControlPort {
  std::map<uint32_t, ControlRange> controls;
  std::vector<std::pair<uint32_t, int32_t>> sets;
  bool query(uint32_t id, ControlRange& range) override {
    const auto it = controls.find(id);
    if (it == controls.end()) return false;
    range = it->second;
    return true;
  }
  HRESULT set(uint32_t id, int32_t value) override {
    sets.emplace_back(id, value);
    return UVC_S_OK;
  }
};

}  // namespace

// Exposure 0 leaves the exposure and its automatic mode as they are (the
// bridge camera sends its gain that way); only a wanted exposure needs the
// exposure control.
TEST(V4l2Map, ExposureZeroSetsTheGainAlone) {
  using Sets = std::vector<std::pair<uint32_t, int32_t>>;
  const std::map<uint32_t, ControlRange> full{{V4L2_CID_EXPOSURE_AUTO, {0, 3, 1, 3}},
                                              {V4L2_CID_AUTOGAIN, {0, 1, 1, 1}},
                                              {V4L2_CID_EXPOSURE_ABSOLUTE, {3, 2047, 1, 250}},
                                              {V4L2_CID_GAIN, {0, 100, 1, 32}}};
  const std::map<uint32_t, ControlRange> gain_only{{V4L2_CID_GAIN, {0, 100, 1, 32}}};
  struct Case {
    const char* name;
    std::map<uint32_t, ControlRange> controls;
    uint32_t exposure_us;
    uint8_t gain;
    HRESULT result;
    Sets sets;
  };
  const Case cases[] = {
      {"exposure and gain", full, 50000, 40, UVC_S_OK,
       Sets{{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL},
            {V4L2_CID_AUTOGAIN, 0},
            {V4L2_CID_EXPOSURE_ABSOLUTE, 500},
            {V4L2_CID_GAIN, 40}}},
      {"gain alone", full, 0, 40, UVC_S_OK, Sets{{V4L2_CID_AUTOGAIN, 0}, {V4L2_CID_GAIN, 40}}},
      {"gain alone, no exposure control", gain_only, 0, 250, UVC_S_OK,
       Sets{{V4L2_CID_GAIN, 100}}},
      {"exposure wanted, no exposure control", gain_only, 1000, 7, UVC_E_NOT_SUPPORTED,
       Sets{{V4L2_CID_GAIN, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPort port;
    port.controls = c.controls;
    EXPECT_EQ(set_exposure_and_gain(port, c.exposure_us, c.gain), c.result);
    EXPECT_EQ(port.sets, c.sets);
  }
}

TEST(V4l2Map, ErrnoBecomesAResultCode) {
  EXPECT_EQ(hresult_from_errno(0), UVC_S_OK);
  EXPECT_EQ(hresult_from_errno(ENODEV), UVC_E_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(hresult_from_errno(EIO), UVC_E_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(hresult_from_errno(EBUSY), UVC_HRESULT_FROM_ERRNO(EBUSY));
  EXPECT_LT(hresult_from_errno(EBUSY), 0);
}

// The real V4L2 library, loaded from the build's package folder beside the
// fake the other tests use. The test machines have no video device.
TEST(V4l2Bridge, LoadsAndAnswersWithoutADevice) {
  const auto path = std::filesystem::path(PELORIX_TEST_PACKAGE_DIR) / "includes" / "uvcshim" /
                    "libuvcbridge.so";
  pelorix::SharedLibrary lib(path);
  auto create = lib.function<decltype(&UVC_CreateVideoSource)>("UVC_CreateVideoSource");
  auto reader = lib.function<decltype(&UVC_CreateSourceReader)>("UVC_CreateSourceReader");
  auto release = lib.function<decltype(&UVC_ReleaseObject)>("UVC_ReleaseObject");
  auto lock = lib.function<decltype(&UVC_LockBuffer)>("UVC_LockBuffer");
  ASSERT_TRUE(create && reader && release && lock);
  UVC_MediaSource* source = reinterpret_cast<UVC_MediaSource*>(0x1);
  EXPECT_EQ(create(&source, u"no such camera here"), UVC_E_NOT_FOUND);
  EXPECT_EQ(source, nullptr);
  EXPECT_EQ(create(&source, nullptr), UVC_E_INVALIDARG);
  UVC_SourceReader* r = nullptr;
  EXPECT_EQ(reader(nullptr, &r), UVC_E_POINTER);
  uint8_t* data = nullptr;
  EXPECT_EQ(lock(nullptr, &data, nullptr), UVC_E_POINTER);
  EXPECT_EQ(release(nullptr), 0u);
}
