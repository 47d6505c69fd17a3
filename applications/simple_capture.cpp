#include "applications/simple_capture.hpp"

#include "common/errors.hpp"
#include "postproc/pipeline.hpp"

namespace pelorix::applications {

SimpleCaptureApp::SimpleCaptureApp() {
  app_id = APP_ID;
  name = NAME;
  description = DESCRIPTION;
  required_cameras = 1;
  max_cameras = 1;
}

std::unique_ptr<SimpleCaptureApp> SimpleCaptureApp::newSimpleCaptureApp() {
  auto app = std::make_unique<SimpleCaptureApp>();
  app->camera_serials.clear();
  app->output_ready = false;
  return app;
}

void SimpleCaptureApp::set_pipeline_ref(std::shared_ptr<Pipeline> pipeline) {
  _has_pipeline = pipeline != nullptr;
  pipeline_ref = std::move(pipeline);
}

void SimpleCaptureApp::set_session_ref(std::shared_ptr<LiveSession> session) {
  session_ref = std::move(session);
}

std::optional<Dict> SimpleCaptureApp::get_settings() const { return Application::get_settings(); }

void SimpleCaptureApp::set_settings(const std::optional<Dict>& settings) {
  Application::set_settings(settings);
}

bool SimpleCaptureApp::_do_initialize() {
  if (!camera_serials.empty()) return true;
  _set_error("No camera assigned");
  return false;
}

void SimpleCaptureApp::_do_cleanup() {
  pipeline_ref.reset();
  session_ref.reset();
  _has_pipeline = false;
  output_ready = false;
}

void SimpleCaptureApp::_do_process() {
  if (!_has_pipeline) return;
  // A pipeline set through set_pipeline_ref and then cleared by writing the
  // reference has no output to give.
  if (!pipeline_ref) throw AttributeError("'NoneType' object has no attribute 'get_output'");
  cv::Mat output = pipeline_ref->get_output();
  if (output.empty())
    output_buffer_Arr.reset();
  else
    output_buffer_Arr = std::move(output);
  output_ready = true;
}

ApplicationRecord simple_capture_record() {
  return {application_class<SimpleCaptureApp>(), SimpleCaptureApp::NAME,
          SimpleCaptureApp::DESCRIPTION, 1};
}

}  // namespace pelorix::applications
