// The pure mappings between V4L2 and the media-type and control model of
// uvcbridge: pixel formats to video subtypes, enumerated formats to media-type
// records, control values and ranges, errno to result codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/uvcbridge/uvcbridge.h"

namespace pelorix::uvc {

constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | (uint32_t(uint8_t(b)) << 8) | (uint32_t(uint8_t(c)) << 16) |
         (uint32_t(uint8_t(d)) << 24);
}
std::string fourcc_text(uint32_t code);

// The standard video subtype of a FOURCC: FOURCC-0000-0010-8000-00AA00389B71.
UVC_GUID video_subtype(uint32_t code);
bool same_guid(const UVC_GUID& a, const UVC_GUID& b);

// The subtype FOURCC of a V4L2 pixel format: YUYV is YUY2, MJPEG is MJPG, NV12
// stays NV12; any other format keeps its own code.
uint32_t subtype_fourcc(uint32_t pixelformat);
// The V4L2 pixel format of a subtype (the inverse for the three UVC formats
// and any other standard subtype); 0 when the GUID is not a video subtype.
uint32_t pixelformat_for_subtype(const UVC_GUID& subtype);

struct Fraction {
  uint32_t numerator = 0;
  uint32_t denominator = 0;
};
struct FrameSizeDesc {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<Fraction> intervals;  // frame intervals in seconds
};
struct FormatDesc {
  uint32_t pixelformat = 0;
  std::vector<FrameSizeDesc> sizes;
};

// One record per format, size and frame interval, in the device's order; a
// size without intervals gives one record at 0 frames per second.
std::vector<UVC_MediaType> media_types(const std::vector<FormatDesc>& formats);
// The frame interval of a rate, as V4L2 takes it; 0/0 for a rate <= 0.
Fraction frame_interval(float fps);

struct ControlRange {
  int32_t minimum = 0;
  int32_t maximum = 0;
  int32_t step = 1;
  int32_t default_value = 0;
};
// A value clamped into the range and onto its step grid (rounded to nearest).
int32_t clamp_to_control(int64_t value, const ControlRange& range);
// V4L2 counts absolute exposure in 100 us units.
constexpr int64_t kExposureUnitUs = 100;
int32_t exposure_us_to_control(uint32_t exposure_us, const ControlRange& range);
// The range as callers see it; exposure in microseconds.
UVC_PropertyRange property_range(const ControlRange& range, bool automatic = false);
UVC_PropertyRange exposure_range_us(const ControlRange& range, bool automatic = false);

// The controls of one device, as the control logic below reaches them.
class ControlPort {
 public:
  virtual ~ControlPort() = default;
  // The control's range; false when the device has no such control.
  virtual bool query(uint32_t id, ControlRange& range) = 0;
  virtual HRESULT set(uint32_t id, int32_t value) = 0;
};

// Sets a control clamped into its range; UVC_E_NOT_SUPPORTED when absent.
HRESULT set_clamped(ControlPort& port, uint32_t id, int64_t value);
// Manual exposure (microseconds) and gain, automatic modes off. Exposure 0
// sets the gain alone and leaves the exposure and its mode as they are.
HRESULT set_exposure_and_gain(ControlPort& port, uint32_t exposure_us, uint8_t gain);

// ENODEV, ENXIO and EIO mean the device went away.
HRESULT hresult_from_errno(int error);

}  // namespace pelorix::uvc
