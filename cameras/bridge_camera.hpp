// SPCA-bridge USB cameras: monochrome UVC devices known by their device name.
// They deliver 10-bit samples carried in YUY2 or 8-bit samples in NV12, at
// 2592 x 1944.
#pragma once

#include <utility>

#include "cameras/uvc_camera.hpp"

namespace pelorix {

inline constexpr int32_t FORMAT_YUY2 = 0;
inline constexpr int32_t FORMAT_NV12 = 1;

class BridgeCamera : public UvcCamera {
 public:
  static constexpr int64_t kWidth = 2592;
  static constexpr int64_t kHeight = 1944;

  // The formats this driver offers: (format code, display text), in order.
  static std::vector<std::pair<int32_t, std::string>> get_available_formats();
  static int32_t get_default_format() { return FORMAT_YUY2; }

  // Geometry from the settings' `width` and `height` (2592 x 1944 when
  // absent), the format from `video_format` (a fraction is cut). RuntimeError
  // when the uvcshim binding is not initialised.
  explicit BridgeCamera(std::optional<std::string> serial_number = std::string("corvane camera"),
                        const Dict* camera_settings = nullptr, log::Logger logger = nullptr);

  // The base settings, then gain and exposure to an open device, unclamped.
  void set_settings(const Dict& camera_settings) override;
  // Clamp to 0..239, store, send when open; return 0.
  int32_t set_gain(int64_t gain);
  // Clamp to 2..3640, store, send when open (as backlight compensation,
  // clamped into that control's range); return 0.
  int32_t set_exposure_time(int64_t exposure_time_us);

  // Opens the device by its name and configures 2592 x 1944 in the format of
  // the settings' `video_format`; bit depth and maximum follow that format
  // once the device has taken it. Throws when the driver's buffers do not
  // hold that geometry.
  int32_t open_uvc_camera() override;
  // One locked buffer to samples, delivered; a buffer shorter than a frame
  // (2 bytes a sample in YUY2, 1 in NV12) is dropped.
  void process_yuv_frame(const uint8_t* data, uint32_t length);
  void process_nv12_frame(const uint8_t* data, uint32_t length);

  std::vector<std::string> discover_available_cameras() const;
  static std::vector<std::string> discover_cameras();
  static void shutdown_sdk(log::Logger logger = nullptr);

  int32_t selected_format() const { return selected_format_.load(); }
  int32_t format() const { return format_.load(); }
  int64_t yuv_width() const { return yuv_width_.load(); }
  int64_t yuv_height() const { return yuv_height_.load(); }

 private:
  void frame_loop(const UvcDevice& device, const Event& stop) override;
  void apply_gain();
  void apply_exposure();
  // Converts with `convert` when the buffer holds `bytes_per_sample` bytes a
  // sample, then delivers.
  void process_frame(const uint8_t* data, uint32_t length, size_t bytes_per_sample,
                     void (*convert)(uint16_t*, const uint8_t*, size_t));

  std::atomic<int32_t> selected_format_{FORMAT_YUY2};
  std::atomic<int32_t> format_{FORMAT_YUY2};
  std::atomic<int64_t> yuv_width_;
  std::atomic<int64_t> yuv_height_;
};

}  // namespace pelorix
