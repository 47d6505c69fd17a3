// A camera without hardware: renders a test pattern of 10-bit samples at a
// chosen rate on its own thread "SimCam-<serial>".
#pragma once

#include <mutex>
#include <vector>

#include "cameras/acquisition_thread.hpp"
#include "cameras/camera.hpp"

namespace pelorix {

class SynthCamera : public Camera {
 public:
  // Patterns: "gradient", "checkerboard"; any other name (or none) renders the
  // animated sinusoid. Settings default to a copy of DFLT_CAMERA_SETTINGS.
  SynthCamera(std::optional<std::string> serial_number, const Dict* camera_settings = nullptr,
              log::Logger logger = nullptr, int32_t fps = 30,
              std::optional<std::string> pattern = std::string("gradient"), int64_t width = 1440,
              int64_t height = 1080);
  ~SynthCamera() override;

  void set_frame_callback(FramePtr frame) override;
  // Starts the frame thread, with a stop request of its own; a thread still
  // running from before is stopped and waited for (at most 5 s; RuntimeError
  // when it has not ended by then). The camera must be owned by a shared_ptr:
  // the thread keeps it alive while it runs.
  void enter() override;
  // Stops the frame thread (waiting at most 5 s) and drops the Frame.
  void exit() override;
  // Does what exit does, when the camera is open.
  void close() override;

  // Renders the next frame into the raw buffer and counts it.
  void synthesize_frame();
  // One delivery attempt of the raw buffer into the Frame.
  void deliver_frame();

  int32_t fps() const { return fps_.load(); }
  void set_fps(int32_t v) { fps_.store(v); }
  std::optional<std::string> pattern() const;
  void set_pattern(std::optional<std::string> p);
  int64_t frame_number() const { return frame_number_.load(); }
  void set_frame_number(int64_t n) { frame_number_.store(n); }
  const AcquisitionThread& thread() const { return thread_; }
  // The last rendered frame (read it only while the thread is stopped).
  const std::vector<uint16_t>& raw() const { return raw_arr_; }

 private:
  void frame_loop(const Event& stop);
  void leave();

  AcquisitionThread thread_;
  std::atomic<int32_t> fps_;
  mutable std::mutex pattern_mutex_;
  std::optional<std::string> pattern_;
  std::atomic<int64_t> frame_number_{0};
  std::vector<uint16_t> raw_arr_;
  // Scratch rows of the sinusoid, reused between frames.
  std::vector<float> sin_x_, sin_y_;
};

}  // namespace pelorix
