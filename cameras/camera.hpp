// The camera base class, camera kinds, default camera settings and the Frame
// record through which every driver hands one frame to the processing core.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/event.hpp"
#include "common/log.hpp"
#include "common/value.hpp"

namespace pelorix {

enum class CameraType : int32_t {
  CAMERA_TYPE_UNKNOWN = 0,
  CAMERA_TYPE_THORLABS = 1,
  CAMERA_TYPE_CX3 = 2,
  CAMERA_TYPE_SPCA = 3,
  CAMERA_TYPE_SIMULATED = 4,
  CAMERA_TYPE_MOCK = 5,
};
inline constexpr CameraType CAMERA_TYPE_UNKNOWN = CameraType::CAMERA_TYPE_UNKNOWN;
inline constexpr CameraType CAMERA_TYPE_THORLABS = CameraType::CAMERA_TYPE_THORLABS;
inline constexpr CameraType CAMERA_TYPE_CX3 = CameraType::CAMERA_TYPE_CX3;
inline constexpr CameraType CAMERA_TYPE_SPCA = CameraType::CAMERA_TYPE_SPCA;
inline constexpr CameraType CAMERA_TYPE_SIMULATED = CameraType::CAMERA_TYPE_SIMULATED;
inline constexpr CameraType CAMERA_TYPE_MOCK = CameraType::CAMERA_TYPE_MOCK;

// exposure_time_us 50000, gain 100, number_of_frames_to_buffer 10,
// pixel_size 3.45e-06, video_format 0.
const Dict& DFLT_CAMERA_SETTINGS();

// One frame of unsigned 16-bit samples, row after row. The hand-shake on the
// two flags is the only coordination between a driver's delivering thread and
// the session worker:
// - a driver writes `data` only while both flags are clear (Frame::writable)
//   and sets `received` after the last sample (Frame::mark_received);
// - the processing core claims a received frame (Frame::try_claim), reads it
//   and clears `being_processed` (Frame::release).
struct Frame {
  uint16_t* data = nullptr;
  int64_t width = 0;
  int64_t height = 0;
  std::atomic<int32_t> received{0};
  std::atomic<int32_t> being_processed{0};
  uint16_t bit_depth = 0;
  uint16_t max_value = 0;

  // A zero-filled record that owns its buffer. std::bad_alloc when the buffer
  // cannot be had.
  static std::shared_ptr<Frame> allocate(int64_t width, int64_t height, uint16_t bit_depth,
                                         uint16_t max_value);

  size_t sample_count() const { return size_t(width) * size_t(height); }

  // Driver side. `received` is tested before `being_processed`, which leaves
  // no gap in which the processing side can take the pending frame between
  // the two tests.
  bool writable() const {
    return data != nullptr && received.load() == 0 && being_processed.load() == 0;
  }
  void mark_received() { received.store(1); }

  // Processing side: claims the pending frame; false when there is none or
  // another consumer holds it.
  bool try_claim() {
    if (received.load() == 0) return false;
    int32_t expected = 0;
    if (!being_processed.compare_exchange_strong(expected, 1)) return false;
    if (received.load() == 0) {
      being_processed.store(0);
      return false;
    }
    received.store(0);
    return true;
  }
  void release() { being_processed.store(0); }

 private:
  std::unique_ptr<uint16_t[]> storage_;
};

using FramePtr = std::shared_ptr<Frame>;

// The base of every driver. A driver's life: construction (no device, no
// thread), set_frame_callback, enter (open and deliver), any number of
// set_settings, exit (stop delivery), close (release the device).
// Drivers are owned through shared_ptr: a driver thread keeps its camera
// alive while it runs.
class Camera : public std::enable_shared_from_this<Camera> {
 public:
  // Reads exposure_time_us, gain, number_of_frames_to_buffer and pixel_size
  // from `camera_settings` (DFLT_CAMERA_SETTINGS when null); each key is
  // required (KeyError). Keeps no reference to the dictionary.
  Camera(std::optional<std::string> serial_number, const Dict* camera_settings = nullptr,
         log::Logger logger = nullptr);
  virtual ~Camera() = default;
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // Applies exposure_time_us, gain, number_of_frames_to_buffer (integers) and
  // pixel_size (number) in this order; a missing key keeps the current value,
  // a bad value fails at its key with the keys before it applied.
  virtual void set_settings(const Dict& camera_settings);
  // Hands the driver the session's Frame.
  virtual void set_frame_callback(FramePtr frame);
  // Releases the device and stops the driver's threads.
  virtual void close() {}
  // Context use: enter opens the camera and starts delivery, exit stops it.
  virtual void enter();
  virtual void exit();

  const log::Logger& logger() const { return logger_; }
  void set_logger(log::Logger logger) { logger_ = std::move(logger); }
  const std::optional<std::string>& serial_number() const { return serial_number_; }
  // The serial as Python prints it: the text, or "None".
  std::string serial_text() const { return serial_number_.value_or("None"); }

  bool is_open() const { return is_open_.load(); }
  void set_is_open(bool v) { is_open_.store(v); }
  CameraType camera_type() const { return camera_type_.load(); }
  void set_camera_type(CameraType t) { camera_type_.store(t); }
  // OverflowError outside the signed 32-bit range.
  void set_camera_type(int64_t value);

  int64_t exposure_time_us() const { return exposure_time_us_.load(); }
  void set_exposure_time_us(int64_t v) { exposure_time_us_.store(v); }
  int64_t gain() const { return gain_.load(); }
  void set_gain(int64_t v) { gain_.store(v); }
  int64_t number_of_frames_to_buffer() const { return number_of_frames_to_buffer_.load(); }
  void set_number_of_frames_to_buffer(int64_t v) { number_of_frames_to_buffer_.store(v); }
  double pixel_size() const { return pixel_size_.load(); }
  void set_pixel_size(double v) { pixel_size_.store(v); }

  int64_t width() const { return width_.load(); }
  void set_width(int64_t v) { width_.store(v); }
  int64_t height() const { return height_.load(); }
  void set_height(int64_t v) { height_.store(v); }
  uint16_t bit_depth() const { return bit_depth_.load(); }
  uint16_t max_value() const { return max_value_.load(); }
  // OverflowError outside 0..65535; the field keeps its value.
  void set_bit_depth(int64_t v);
  void set_max_value(int64_t v);

  // Set by a driver after each delivered frame, when present.
  std::shared_ptr<Event> frame_event() const;
  void set_frame_event(std::shared_ptr<Event> e);
  const std::shared_ptr<Event>& stop_flag() const { return stop_flag_; }

  // The Frame handed over by set_frame_callback (null when none).
  FramePtr frame() const;

 protected:
  // Where set_settings puts exposure and gain. A driver that passes them to
  // its device overrides these, so that each reaches the device as its key is
  // applied and a later key that fails leaves device and fields agreeing.
  virtual void store_exposure_time_us(int64_t v) { set_exposure_time_us(v); }
  virtual void store_gain(int64_t v) { set_gain(v); }
  void store_frame(FramePtr frame);
  void set_stop_flag(std::shared_ptr<Event> e) { stop_flag_ = std::move(e); }

 private:
  log::Logger logger_;
  std::optional<std::string> serial_number_;
  std::atomic<bool> is_open_{false};
  std::atomic<CameraType> camera_type_{CAMERA_TYPE_UNKNOWN};
  std::atomic<int64_t> exposure_time_us_{0};
  std::atomic<int64_t> gain_{0};
  std::atomic<int64_t> number_of_frames_to_buffer_{0};
  std::atomic<double> pixel_size_{0.0};
  std::atomic<int64_t> width_{0};
  std::atomic<int64_t> height_{0};
  std::atomic<uint16_t> bit_depth_{10};
  std::atomic<uint16_t> max_value_{1023};
  std::shared_ptr<Event> stop_flag_;
  // Guards the two slots a session fills while the driver thread reads them.
  mutable std::mutex frame_mutex_;
  std::shared_ptr<Event> frame_event_;
  FramePtr frame_;
};

using CameraPtr = std::shared_ptr<Camera>;

// Enters a camera for a scope and leaves it at the end, also on an error.
class CameraContext {
 public:
  explicit CameraContext(Camera& camera) : camera_(camera) { camera_.enter(); }
  ~CameraContext() noexcept(false) {
    // An error inside the scope goes on to the caller; one from leaving only
    // when there was none.
    if (std::uncaught_exceptions() > uncaught_) {
      try {
        camera_.exit();
      } catch (...) {
      }
    } else {
      camera_.exit();
    }
  }
  CameraContext(const CameraContext&) = delete;
  CameraContext& operator=(const CameraContext&) = delete;

 private:
  Camera& camera_;
  int uncaught_ = std::uncaught_exceptions();
};

}  // namespace pelorix
