// USB3 camera modules on a CX3 bridge: a UVC device (named "CX3-UVC" by
// default) whose YUY2 stream carries packed RAW10 sensor rows. Delivers 10-bit
// samples.
#pragma once

#include "cameras/uvc_camera.hpp"

namespace pelorix {

class Usb3Camera : public UvcCamera {
 public:
  // The device name a module shows; the one opened without a serial number.
  static constexpr const char* kDeviceName = "CX3-UVC";

  // Geometry from the settings' `width` and `height` (2160 x 1944 when
  // absent): the raw sample geometry, which the frame buffer keeps for life.
  // RuntimeError when the uvcshim binding is not initialised.
  explicit Usb3Camera(std::optional<std::string> serial_number = std::string(kDeviceName),
                      const Dict* camera_settings = nullptr, log::Logger logger = nullptr);

  // The base settings, then exposure and gain straight to an open device.
  void set_settings(const Dict& camera_settings) override;
  // Store the value; send exposure and gain when the device is open. Return 0.
  // OverflowError outside the signed 32-bit range.
  int32_t set_gain(int64_t gain);
  int32_t set_exposure_time(int64_t exposure_time_us);

  // Opens the device named by the serial number (or by open()) and selects
  // the first media type whose raw width (width * 16 / 10) is the driver's
  // width, else the first one. Throws when that media type's samples do not
  // fit the frame buffer.
  int32_t open_uvc_camera() override;
  // Unpacks one locked RAW10 buffer and delivers it; a buffer shorter than a
  // frame is dropped.
  void process_raw_frame(const uint8_t* data, uint32_t length);

  // Logs every device found.
  std::vector<std::string> discover_available_cameras() const;
  static std::vector<std::string> discover_cameras();
  static void shutdown_sdk(log::Logger logger = nullptr);

  int64_t raw10_width() const { return raw10_width_.load(); }
  int64_t raw10_height() const { return raw10_height_.load(); }

 private:
  void frame_loop(const UvcDevice& device, const Event& stop) override;
  void send_exposure_and_gain();

  std::atomic<int64_t> raw10_width_;
  std::atomic<int64_t> raw10_height_;
};

}  // namespace pelorix
