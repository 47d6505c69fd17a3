// What the two UVC drivers (Usb3Camera, BridgeCamera) share: the bound
// uvcshim functions, the device handles, the acquisition thread with its
// start hand-shake, entering, leaving and close, and frame delivery.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cameras/acquisition_thread.hpp"
#include "cameras/camera.hpp"
#include "drivers/uvcshim_driver.hpp"

namespace pelorix {

// Success result of the shim's functions.
inline constexpr int32_t UVCSHIM_OK = 0;

// The handles of one opened device. Whoever uses them holds this object, and
// the last holder releases them, reader before source: a close that gives up
// waiting for the acquisition thread never frees handles under a pending read.
struct UvcDevice {
  explicit UvcDevice(std::shared_ptr<const uvcshim_driver::Functions> functions)
      : fns(std::move(functions)) {}
  ~UvcDevice();
  UvcDevice(const UvcDevice&) = delete;
  UvcDevice& operator=(const UvcDevice&) = delete;

  std::shared_ptr<const uvcshim_driver::Functions> fns;
  void* media_source = nullptr;
  void* source_reader = nullptr;
};
using UvcDevicePtr = std::shared_ptr<UvcDevice>;

// Unlocks (when locked) and releases one media buffer on every way out.
struct MediaBufferGuard {
  const uvcshim_driver::Functions& f;
  void* buffer;
  bool locked = false;
  ~MediaBufferGuard() {
    if (locked) f.uvc_unlock_buffer(buffer);
    f.uvc_free_media_buffer(buffer);
  }
};

// The values the device takes: the exposure as unsigned 32 bits, the gain as
// unsigned 8 bits, each clamped first so that a large value never wraps.
uint32_t device_exposure(int64_t exposure_us);
uint8_t device_gain(int64_t gain);

class UvcCamera : public Camera {
 public:
  // What tells the two drivers apart in the shared code.
  struct Kind {
    CameraType type;
    const char* class_name;
    int64_t default_width;
    int64_t default_height;
    const char* thread_name;
    const char* open_message;   // "Opening CX3 camera: "
    const char* close_message;  // logged first by close, when set
    const char* wait_message;   // logged while close waits for the thread
  };
  ~UvcCamera() override;

  // Stores the Frame and sets its `received`, so the processing core takes
  // the zero-filled buffer once before the first real frame.
  void set_frame_callback(FramePtr frame) override;
  // Starts the acquisition thread (when none runs) and waits at most 10 s for
  // it to open the device. RuntimeError "Camera initialization timed out" or
  // "Camera initialization failed: <error>". A thread that outlived close's
  // wait is waited for once more (5 s); while it runs, entering fails with
  // "Camera initialization failed: the previous acquisition thread has not
  // ended" rather than start another beside it.
  void enter() override;
  // Closes the driver.
  void exit() override;
  // Stops the thread (waiting at most 5 s) and releases the device. A thread
  // that does not end in time keeps its own stop request and the device
  // handles it holds until it ends.
  void close() override;

  // Releases the device handles (reader first); a second call does nothing.
  void deinit_uvc();
  // Opens the device named `name` on the calling thread; starts no thread.
  // The name replaces the serial number as the device name from then on.
  // A stop request already made stays with the thread it was made for.
  void open(std::optional<std::string> name);
  // The name the device is opened by: the serial number, or the name given
  // to open().
  std::optional<std::string> device_name() const;
  // Opens the device: UVCSHIM_OK or the failing result. Throws when the
  // device cannot deliver frames that fit the driver's buffers.
  virtual int32_t open_uvc_camera() = 0;

  // The driver's own copy of its settings. The main window writes the video
  // format into it; the next opening reads it.
  Dict camera_settings() const;
  void set_camera_settings(Dict settings);
  void update_camera_setting(std::string_view key, Value value);

  UvcDevicePtr device() const;
  bool thread_running() const { return thread_running_.load(); }
  const uvcshim_driver::Functions& functions() const { return *fns_; }

 protected:
  // Reads the base settings, checks the binding, fetches its functions and
  // takes the geometry (`width`/`height`, else the kind's defaults).
  UvcCamera(const Kind& kind, std::optional<std::string> serial_number,
            const Dict* camera_settings, log::Logger logger);

  // The frame loop of the acquisition thread, after a successful start; it
  // ends once `stop`, the thread's own stop request, is set.
  virtual void frame_loop(const UvcDevice& device, const Event& stop) = 0;

  // Opens the media source named `name` and a reader on it, as the driver's
  // device. On a failure it logs the failing call, releases what it made and
  // returns the shim's result.
  int32_t create_source_and_reader(const char* name, UvcDevicePtr& device);
  // The session's Frame when a frame may be written into it now.
  FramePtr free_frame() const;
  // Copies `samples` words of the staging buffer into `frame` and marks it.
  void deliver(const FramePtr& frame, size_t samples);
  // Reports an error of a conversion on the standard error stream.
  static void report_error(const char* operation, const std::exception& e);

  const Kind kind_;
  std::shared_ptr<const uvcshim_driver::Functions> fns_;
  // The staging buffer, sized once from the constructor's geometry.
  const int64_t buffer_width_;
  const int64_t buffer_height_;
  std::vector<uint16_t> buffer_;
  std::mutex thread_lock_;
  Event thread_event_;

 private:
  struct StartState {
    Event ready;
    std::string error;  // written before `ready` is set
  };
  void acquisition_main(StartState& start, const Event& stop);

  mutable std::mutex device_mutex_;
  UvcDevicePtr device_;
  mutable std::mutex settings_mutex_;
  Dict camera_settings_;
  std::optional<std::string> device_name_;
  bool opened_by_name_ = false;
  AcquisitionThread thread_;
  std::atomic<bool> thread_running_{false};
};

}  // namespace pelorix
