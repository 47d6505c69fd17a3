#include "platform/uvcbridge/v4l2_map.hpp"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace pelorix::uvc {
namespace {

constexpr uint16_t kData2 = 0x0000, kData3 = 0x0010;
constexpr uint8_t kData4[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

struct Alias {
  uint32_t pixelformat;
  uint32_t subtype;
};
// V4L2 and the subtype GUIDs spell two of the UVC formats differently.
constexpr Alias kAliases[] = {
    {V4L2_PIX_FMT_YUYV, fourcc('Y', 'U', 'Y', '2')},
    {V4L2_PIX_FMT_MJPEG, fourcc('M', 'J', 'P', 'G')},
    {V4L2_PIX_FMT_NV12, fourcc('N', 'V', '1', '2')},
};

int32_t saturate32(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::string fourcc_text(uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const char c = char((code >> (8 * i)) & 0xFF);
    s[size_t(i)] = (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

UVC_GUID video_subtype(uint32_t code) {
  UVC_GUID g{};
  g.Data1 = code;
  g.Data2 = kData2;
  g.Data3 = kData3;
  std::memcpy(g.Data4, kData4, sizeof kData4);
  return g;
}

bool same_guid(const UVC_GUID& a, const UVC_GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

uint32_t subtype_fourcc(uint32_t pixelformat) {
  for (const auto& a : kAliases)
    if (a.pixelformat == pixelformat) return a.subtype;
  return pixelformat;
}

uint32_t pixelformat_for_subtype(const UVC_GUID& subtype) {
  if (!same_guid(subtype, video_subtype(subtype.Data1))) return 0;
  for (const auto& a : kAliases)
    if (a.subtype == subtype.Data1) return a.pixelformat;
  return subtype.Data1;
}

std::vector<UVC_MediaType> media_types(const std::vector<FormatDesc>& formats) {
  std::vector<UVC_MediaType> out;
  auto add = [&](uint32_t pixelformat, const FrameSizeDesc& size, float fps) {
    UVC_MediaType t{};
    t.width = saturate32(size.width);
    t.height = saturate32(size.height);
    t.framerate = fps;
    t.subtype = video_subtype(subtype_fourcc(pixelformat));
    std::snprintf(t.name, sizeof t.name, "%s %ux%u @ %gfps",
                  fourcc_text(subtype_fourcc(pixelformat)).c_str(), size.width, size.height,
                  double(fps));
    out.push_back(t);
  };
  for (const auto& f : formats)
    for (const auto& size : f.sizes) {
      if (size.intervals.empty()) add(f.pixelformat, size, 0.0f);
      for (const auto& iv : size.intervals)
        add(f.pixelformat, size,
            iv.numerator ? float(double(iv.denominator) / double(iv.numerator)) : 0.0f);
    }
  return out;
}

Fraction frame_interval(float fps) {
  if (!(fps > 0.0f)) return {};
  // Whole rates are exact (1/30); others keep three decimals (1000/29970).
  const double r = double(fps);
  if (r == std::floor(r) && r <= 1e6) return {1, uint32_t(r)};
  return {1000, uint32_t(std::lround(std::min(r, 4e6) * 1000.0))};
}

int32_t clamp_to_control(int64_t value, const ControlRange& range) {
  const int64_t lo = range.minimum, hi = std::max(range.minimum, range.maximum);
  int64_t v = std::clamp(value, lo, hi);
  if (range.step > 1) {
    const int64_t steps = (v - lo + range.step / 2) / range.step;
    v = lo + steps * range.step;
    if (v > hi) v -= range.step;
  }
  return int32_t(v);
}

int32_t exposure_us_to_control(uint32_t exposure_us, const ControlRange& range) {
  const int64_t units = (int64_t(exposure_us) + kExposureUnitUs / 2) / kExposureUnitUs;
  return clamp_to_control(units, range);
}

UVC_PropertyRange property_range(const ControlRange& r, bool automatic) {
  return {r.minimum, r.maximum, r.step, r.default_value, automatic ? UVC_PROPERTY_AUTO : 0};
}

UVC_PropertyRange exposure_range_us(const ControlRange& r, bool automatic) {
  auto us = [](int32_t v) { return saturate32(int64_t(v) * kExposureUnitUs); };
  return {us(r.minimum), us(r.maximum), us(r.step), us(r.default_value),
          automatic ? UVC_PROPERTY_AUTO : 0};
}

HRESULT set_clamped(ControlPort& port, uint32_t id, int64_t value) {
  ControlRange range;
  if (!port.query(id, range)) return UVC_E_NOT_SUPPORTED;
  return port.set(id, clamp_to_control(value, range));
}

HRESULT set_exposure_and_gain(ControlPort& port, uint32_t exposure_us, uint8_t gain) {
  // Exposure 0 asks for the gain alone: the exposure and its mode stay as
  // they are, and a device without an exposure control is no failure then.
  const bool exposure = exposure_us != 0;
  ControlRange range;
  if (exposure && port.query(V4L2_CID_EXPOSURE_AUTO, range))
    port.set(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL);
  if (port.query(V4L2_CID_AUTOGAIN, range)) port.set(V4L2_CID_AUTOGAIN, 0);
  HRESULT hr = UVC_S_OK;
  if (exposure)
    hr = port.query(V4L2_CID_EXPOSURE_ABSOLUTE, range)
             ? port.set(V4L2_CID_EXPOSURE_ABSOLUTE, exposure_us_to_control(exposure_us, range))
             : UVC_E_NOT_SUPPORTED;
  const HRESULT gain_hr = set_clamped(port, V4L2_CID_GAIN, gain);
  return hr < 0 ? hr : gain_hr;
}

HRESULT hresult_from_errno(int error) {
  switch (error) {
    case 0:
      return UVC_S_OK;
    case ENODEV:
    case ENXIO:
    case EIO:
      return UVC_E_DEVICE_NOT_CONNECTED;
    case ENOENT:
      return UVC_E_NOT_FOUND;
    case EINVAL:
      return UVC_E_INVALIDARG;
    case ENOMEM:
      return UVC_E_OUTOFMEMORY;
    default:
      return UVC_HRESULT_FROM_ERRNO(error);
  }
}

}  // namespace pelorix::uvc
