#include "cameras/bridge_camera.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cameras/discovery.hpp"
#include "common/errors.hpp"
#include "platform/uvcbridge/convert.hpp"

namespace pelorix {
namespace {

const UvcCamera::Kind kBridgeKind{CAMERA_TYPE_SPCA,
                                  "BridgeCamera",
                                  BridgeCamera::kWidth,
                                  BridgeCamera::kHeight,
                                  "SPCA-acquire",
                                  "Opening SPCA camera: ",
                                  nullptr,
                                  "Closing SPCA camera - waiting for acquisition thread..."};

// A format code as a 32-bit integer, any fractional part cut.
int32_t format_code(const Value& v) {
  double d;
  if (v.is_float()) {
    d = std::trunc(v.as_float());
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
  } else {
    d = double(v.to_int("video_format"));
  }
  if (d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<int32_t>::max())
    throw OverflowError("video_format out of range");
  return int32_t(d);
}

int32_t video_format(const Dict& s) {
  const Value* v = s.get("video_format");
  return v ? format_code(*v) : FORMAT_YUY2;
}

struct FormatChoice {
  int32_t code;
  float rate;
  uint16_t bit_depth;
  uint16_t max_value;
  const char* name;
  const char* rate_text;
};

// NV12 for code 1; YUY2 for every other code.
FormatChoice choice_for(int32_t selected) {
  if (selected == FORMAT_NV12) return {FORMAT_NV12, 30.0f, 8, 255, "NV12", "30.0"};
  return {FORMAT_YUY2, 25.0f, 10, 1023, "YUY2", "25.0"};
}

int32_t saturate32(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::vector<std::pair<int32_t, std::string>> BridgeCamera::get_available_formats() {
  return {{FORMAT_YUY2, "YUY2 2592x1944 @ 25fps (10-bit RAW)"},
          {FORMAT_NV12, "NV12 2592x1944 @ 30fps (8-bit)"}};
}

BridgeCamera::BridgeCamera(std::optional<std::string> serial_number, const Dict* camera_settings,
                           log::Logger logger)
    : UvcCamera(kBridgeKind, std::move(serial_number), camera_settings, std::move(logger)),
      yuv_width_(buffer_width_),
      yuv_height_(buffer_height_) {
  selected_format_ = video_format(camera_settings ? *camera_settings : DFLT_CAMERA_SETTINGS());
  const FormatChoice c = choice_for(selected_format_);
  set_bit_depth(c.bit_depth);
  set_max_value(c.max_value);
  if (this->logger())
    this->logger()->info("BridgeCamera initialized: {}, {}x{}", serial_text(), width(), height());
}

void BridgeCamera::set_settings(const Dict& s) {
  Camera::set_settings(s);
  apply_gain();
  apply_exposure();
}

int32_t BridgeCamera::set_gain(int64_t gain) {
  Camera::set_gain(std::clamp<int64_t>(gain, 0, 239));
  apply_gain();
  return 0;
}

int32_t BridgeCamera::set_exposure_time(int64_t exposure_time_us) {
  Camera::set_exposure_time_us(std::clamp<int64_t>(exposure_time_us, 2, 3640));
  apply_exposure();
  return 0;
}

void BridgeCamera::apply_gain() {
  const UvcDevicePtr dev = device();
  if (!dev || !dev->media_source) return;
  const int64_t g = gain();
  if (logger()) logger()->info("SPCA: Setting gain={}", g);
  const int32_t result = fns_->uvc_set_exposure_and_gain(dev->media_source, 0, device_gain(g));
  if (result != 0 && logger())
    logger()->warn("SPCA: uvc_set_exposure_and_gain (gain) failed with code {}", result);
}

void BridgeCamera::apply_exposure() {
  // The device takes its exposure through the backlight-compensation control.
  const UvcDevicePtr dev = device();
  if (!dev || !dev->media_source) return;
  if (!fns_->uvc_set_backlight_compensation) {
    if (logger()) logger()->warn("SPCA: uvc_set_backlight_compensation not available");
    return;
  }
  int32_t e = saturate32(exposure_time_us());
  // Into the control's own range: the settings' exposure (50000 by default)
  // is far outside what such a control takes.
  UvcRange range{};
  if (fns_->uvc_get_backlight_compensation_range &&
      fns_->uvc_get_backlight_compensation_range(dev->media_source, &range) == 0 &&
      range.min <= range.max)
    e = std::clamp(e, range.min, range.max);
  if (logger()) logger()->info("SPCA: Setting exposure={} via backlight_compensation", e);
  const int32_t result = fns_->uvc_set_backlight_compensation(dev->media_source, e);
  if (result != 0 && logger())
    logger()->warn("SPCA: uvc_set_backlight_compensation failed with code {}", result);
}

int32_t BridgeCamera::open_uvc_camera() {
  const auto& f = *fns_;
  const auto name = device_name();
  if (!name) throw TypeError("a device name is required, not None");
  UvcDevicePtr dev;
  int32_t result = create_source_and_reader(name->c_str(), dev);
  if (result != UVCSHIM_OK) return result;
  int32_t selected;
  try {
    selected = video_format(camera_settings());
  } catch (...) {
    deinit_uvc();
    throw;
  }
  selected_format_ = selected;
  const FormatChoice c = choice_for(selected);
  if (logger())
    logger()->info("Configuring SPCA: {}x{}@{}fps, {} format", kWidth, kHeight, c.rate_text,
                   c.name);
  // The staging buffer and the session's Frame hold the constructor's
  // geometry: a device frame of another size would be written past their ends.
  if (buffer_width_ != kWidth || buffer_height_ != kHeight) {
    const std::string message = "Camera delivers " + std::to_string(kWidth) + "x" +
                                std::to_string(kHeight) + " samples, the frame buffer holds " +
                                std::to_string(buffer_width_) + "x" +
                                std::to_string(buffer_height_);
    if (logger()) logger()->error(message);
    deinit_uvc();
    throw RuntimeError(message);
  }
  result = f.uvc_configure_source_reader(dev->source_reader, c.code, uint32_t(kWidth),
                                         uint32_t(kHeight), c.rate);
  if (result != UVCSHIM_OK) {
    if (logger()) logger()->error("uvc_configure_source_reader failed: {}", result);
    deinit_uvc();
    return result;
  }
  // The depth changes only with a format the device took.
  set_bit_depth(c.bit_depth);
  set_max_value(c.max_value);
  format_ = c.code;
  yuv_width_ = kWidth;
  yuv_height_ = kHeight;
  set_width(kWidth);
  set_height(kHeight);
  if (f.uvc_set_awb_enable) f.uvc_set_awb_enable(dev->media_source, 0);
  return UVCSHIM_OK;
}

void BridgeCamera::frame_loop(const UvcDevice& dev, const Event& stop) {
  const auto& f = *fns_;
  while (!stop.is_set()) {
    void* buffer = nullptr;
    const int32_t result = f.uvc_read_video_frame(dev.source_reader, &buffer);
    if (result != UVCSHIM_OK) {
      if (logger()) logger()->warn("read_video_frame failed: {}", result);
      break;
    }
    if (!buffer) continue;
    MediaBufferGuard release{f, buffer};
    if (!free_frame()) continue;
    uint32_t length = 0;
    const uint8_t* data = f.uvc_lock_buffer(&length, buffer);
    if (!data) {
      if (logger()) logger()->warn("lock_buffer failed");
      break;
    }
    release.locked = true;
    if (length == 0) continue;
    try {
      if (selected_format_ == FORMAT_NV12)
        process_nv12_frame(data, length);
      else
        process_yuv_frame(data, length);
    } catch (const std::exception& e) {
      report_error(selected_format_ == FORMAT_NV12 ? "_process_nv12_frame" : "_process_yuv_frame",
                   e);
    }
  }
}

void BridgeCamera::process_frame(const uint8_t* data, uint32_t length, size_t bytes_per_sample,
                                 void (*convert)(uint16_t*, const uint8_t*, size_t)) {
  const size_t n = size_t(width()) * size_t(height());
  const FramePtr target = frame();
  if (!target || !target->data) return;
  // Geometry other than the buffer's is refused at opening; a buffer too short
  // for a whole frame is dropped rather than read past its end.
  if (n != buffer_.size() || size_t(length) < n * bytes_per_sample) return;
  convert(buffer_.data(), data, n);
  deliver(target, n);
}

void BridgeCamera::process_yuv_frame(const uint8_t* data, uint32_t length) {
  process_frame(data, length, 2, uvc::yuy2_to_10bit);
}

void BridgeCamera::process_nv12_frame(const uint8_t* data, uint32_t length) {
  process_frame(data, length, 1, uvc::nv12_luma_to_16bit);
}

std::vector<std::string> BridgeCamera::discover_available_cameras() const {
  return discovery::find_uvc_cameras(discovery::is_spca_name, logger());
}

std::vector<std::string> BridgeCamera::discover_cameras() {
  return discovery::find_uvc_cameras(discovery::is_spca_name);
}

void BridgeCamera::shutdown_sdk(log::Logger logger) {
  if (logger) logger->info("UVCSHIM SDK shutdown (SPCA) - handled by driver");
}

}  // namespace pelorix
