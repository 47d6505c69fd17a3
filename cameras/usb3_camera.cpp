#include "cameras/usb3_camera.hpp"

#include <limits>

#include "cameras/discovery.hpp"
#include "common/errors.hpp"
#include "common/pyformat.hpp"
#include "platform/uvcbridge/convert.hpp"

namespace pelorix {
namespace {

const UvcCamera::Kind kUsb3Kind{CAMERA_TYPE_CX3,
                                "Usb3Camera",
                                2160,
                                1944,
                                "CX3-acquire",
                                "Opening CX3 camera: ",
                                "Closing CX3 camera",
                                "Waiting for acquisition thread to finish..."};

int64_t check_int32(int64_t v) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw OverflowError("Python int too large to convert to C long");
  return v;
}

// Frees a media-type list on every way out.
struct ListGuard {
  const uvcshim_driver::Functions& f;
  MediaTypeStruct* list = nullptr;
  ~ListGuard() {
    if (list) f.uvc_free_media_type_list(list);
  }
};

}  // namespace

Usb3Camera::Usb3Camera(std::optional<std::string> serial_number, const Dict* camera_settings,
                       log::Logger logger)
    : UvcCamera(kUsb3Kind, std::move(serial_number), camera_settings, std::move(logger)),
      raw10_width_(buffer_width_),
      raw10_height_(buffer_height_) {
  set_bit_depth(10);
  set_max_value(1023);
  if (this->logger())
    this->logger()->info("Usb3Camera initialized: {}, {}x{}", serial_text(), width(), height());
}

void Usb3Camera::set_settings(const Dict& s) {
  Camera::set_settings(s);
  set_exposure_time(exposure_time_us());
  set_gain(gain());
}

int32_t Usb3Camera::set_gain(int64_t gain) {
  Camera::set_gain(check_int32(gain));
  send_exposure_and_gain();
  return 0;
}

int32_t Usb3Camera::set_exposure_time(int64_t exposure_time_us) {
  Camera::set_exposure_time_us(check_int32(exposure_time_us));
  send_exposure_and_gain();
  return 0;
}

void Usb3Camera::send_exposure_and_gain() {
  // Without an open device the values reach it later from the frame loop.
  const UvcDevicePtr dev = device();
  if (!dev || !dev->media_source) return;
  fns_->uvc_set_exposure_and_gain(dev->media_source, device_exposure(exposure_time_us()),
                                  device_gain(gain()));
}

int32_t Usb3Camera::open_uvc_camera() {
  const auto& f = *fns_;
  // The device the camera was found as: "CX3-UVC", "CX3-UVC #2" for a second
  // module of that name, or another card name.
  const std::string name = device_name().value_or(kDeviceName);
  UvcDevicePtr dev;
  int32_t result = create_source_and_reader(name.c_str(), dev);
  if (result != UVCSHIM_OK) return result;
  ListGuard types{f};
  uint32_t count = 0;
  result = f.uvc_get_media_type_list(dev->source_reader, &types.list, &count);
  if (result != UVCSHIM_OK) {
    if (logger()) logger()->error("uvc_get_media_type_list failed: {}", result);
    deinit_uvc();
    return result;
  }
  if (count == 0 || !types.list) {
    if (logger()) logger()->error("No available media types");
    deinit_uvc();
    return -1;
  }
  // A YUY2 row of w pixels carries w * 16 / 10 packed samples.
  auto raw_width = [](const MediaTypeStruct& r) { return int64_t(r.width) * 16 / 10; };
  const MediaTypeStruct* chosen = &types.list[0];
  for (uint32_t i = 0; i < count; ++i)
    if (raw_width(types.list[i]) == width()) {
      chosen = &types.list[i];
      break;
    }
  if (logger())
    logger()->info("Selected format: {}, {}x{}, {} fps", chosen->format, chosen->width,
                   chosen->height, py_float(chosen->framerate));
  const int64_t raw_w = raw_width(*chosen), raw_h = chosen->height;
  // The frame buffer and the session's Frame hold the constructor's geometry:
  // another size would be written past their ends.
  if (raw_w != buffer_width_ || raw_h != buffer_height_) {
    const std::string message = "Camera offers " + std::to_string(raw_w) + "x" +
                                std::to_string(raw_h) + " samples, the frame buffer holds " +
                                std::to_string(buffer_width_) + "x" +
                                std::to_string(buffer_height_);
    if (logger()) logger()->error(message);
    deinit_uvc();
    throw RuntimeError(message);
  }
  result = f.uvc_configure_source_reader(dev->source_reader, chosen->format,
                                         uint32_t(chosen->width), uint32_t(chosen->height),
                                         chosen->framerate);
  raw10_width_ = raw_w;
  raw10_height_ = raw_h;
  set_width(raw_w);
  set_height(raw_h);
  if (result != UVCSHIM_OK) {
    if (logger()) logger()->error("uvc_configure_source_reader failed: {}", result);
    deinit_uvc();
  }
  return result;
}

void Usb3Camera::frame_loop(const UvcDevice& dev, const Event& stop) {
  const auto& f = *fns_;
  int64_t last_exposure = -1, last_gain = -1;
  while (!stop.is_set()) {
    void* buffer = nullptr;
    const int32_t result = f.uvc_read_video_frame(dev.source_reader, &buffer);
    if (result != UVCSHIM_OK) {
      if (logger()) logger()->warn("read_video_frame failed: {}", result);
      break;
    }
    if (!buffer) continue;
    MediaBufferGuard guard{f, buffer};
    if (!free_frame()) continue;  // the pending frame is not taken yet: drop this one
    std::lock_guard lock(thread_lock_);
    const int64_t exposure = exposure_time_us(), gain_now = gain();
    if (exposure != last_exposure || gain_now != last_gain) {
      f.uvc_set_exposure_and_gain(dev.media_source, device_exposure(exposure),
                                  device_gain(gain_now));
      last_exposure = exposure;
      last_gain = gain_now;
    }
    if (!free_frame()) continue;
    uint32_t length = 0;
    const uint8_t* data = f.uvc_lock_buffer(&length, buffer);
    if (!data) {
      if (logger()) logger()->warn("lock_buffer failed");
      break;
    }
    guard.locked = true;
    try {
      process_raw_frame(data, length);
    } catch (const std::exception& e) {
      report_error("_process_raw_frame", e);
    }
  }
}

void Usb3Camera::process_raw_frame(const uint8_t* data, uint32_t length) {
  const int64_t w = width(), h = height();
  const size_t n = size_t(w) * size_t(h);
  // The geometry is the buffer's (opening refuses any other); a buffer too
  // short for a whole frame (another format, a truncated transfer) is dropped.
  if (n != buffer_.size() || length < uvc::packed_raw10_bytes(n)) return;
  fns_->uvc_convert_packed_raw10_to_16bit(buffer_.data(), data, uint32_t(w), uint32_t(h));
  const FramePtr target = frame();
  if (!target || !target->data) return;
  uvc::shift_right(buffer_.data(), n, 6);
  deliver(target, n);
}

std::vector<std::string> Usb3Camera::discover_available_cameras() const {
  return discovery::find_uvc_cameras(discovery::is_cx3_name, logger());
}

std::vector<std::string> Usb3Camera::discover_cameras() {
  return discovery::find_uvc_cameras(discovery::is_cx3_name);
}

void Usb3Camera::shutdown_sdk(log::Logger logger) {
  if (logger) logger->info("UVCSHIM SDK shutdown (handled by driver singleton)");
}

}  // namespace pelorix
