// SimpleCaptureApp: the single-camera capture application. It passes a
// camera's frames through one processing pipeline (the host runs it) and
// offers the pipeline's latest output for display. The registry offers it
// as "simple_capture"; it is the model for richer applications.
//
// Use: construct; initialize({serial}); set_pipeline_ref(pipeline) (and
// set_session_ref(session)); start(); per frame process() and read
// output_buffer_Arr; finally stop() and cleanup(). It takes no lock and
// starts no thread: the host orders its calls.
#pragma once

#include <memory>
#include <optional>

#include "applications/base.hpp"
#include "applications/registry.hpp"

namespace pelorix {
class LiveSession;
class Pipeline;
}  // namespace pelorix

namespace pelorix::applications {

class SimpleCaptureApp : public Application {
 public:
  static constexpr const char* APP_ID = "simple_capture";
  static constexpr const char* NAME = "Simple Capture";
  static constexpr const char* DESCRIPTION = "Single camera capture with pipeline processing";

  SimpleCaptureApp();
  // A new instance with every field as construction leaves it.
  static std::unique_ptr<SimpleCaptureApp> newSimpleCaptureApp();

  // "Set reference to external Pipeline for output access." Processing
  // fetches output exactly while a pipeline is set this way.
  virtual void set_pipeline_ref(std::shared_ptr<Pipeline> pipeline);
  // "Set reference to external camera session." Kept, never used here.
  virtual void set_session_ref(std::shared_ptr<LiveSession> session);
  // The base's settings: this application adds none.
  std::optional<Dict> get_settings() const override;
  void set_settings(const std::optional<Dict>& settings) override;

  // Written directly, a reference is only stored: processing follows
  // set_pipeline_ref alone.
  std::shared_ptr<Pipeline> pipeline_ref;
  std::shared_ptr<LiveSession> session_ref;

 protected:
  // "No camera assigned" (recorded) without a camera serial.
  bool _do_initialize() override;
  void _do_start() override {}
  void _do_stop() override {}
  // Releases both references; the last output stays, output_ready clears.
  void _do_cleanup() override;
  // Per frame: one get_output and one store, no copy of its own.
  void _do_process() override;

 private:
  bool _has_pipeline = false;
};

// The registry's record of the capture application.
ApplicationRecord simple_capture_record();

}  // namespace pelorix::applications
