#include "applications/base.hpp"

#include <exception>

namespace pelorix::applications {

template <class Hook>
void Application::run_hook(Hook hook) {
  try {
    hook();
  } catch (const std::exception& e) {
    _set_error(e.what());
    throw;
  }
}

bool Application::initialize(const std::vector<std::string>& serials) {
  camera_serials = serials;
  error_message_.clear();
  bool ok = false;
  run_hook([&] { ok = _do_initialize(); });
  if (!ok) {
    state_ = ApplicationState::APP_ERROR;
    return false;
  }
  state_ = ApplicationState::APP_INITIALIZED;
  return true;
}

bool Application::start() {
  if (state_ != ApplicationState::APP_INITIALIZED && state_ != ApplicationState::APP_STOPPED)
    return false;
  run_hook([&] { _do_start(); });
  state_ = ApplicationState::APP_RUNNING;
  return true;
}

bool Application::process() {
  if (state_ != ApplicationState::APP_RUNNING) return false;
  run_hook([&] { _do_process(); });
  return true;
}

bool Application::stop() {
  if (state_ != ApplicationState::APP_RUNNING) return false;
  run_hook([&] { _do_stop(); });
  state_ = ApplicationState::APP_STOPPED;
  return true;
}

void Application::cleanup() {
  if (state_ == ApplicationState::APP_RUNNING) stop();
  run_hook([&] { _do_cleanup(); });
  state_ = ApplicationState::APP_CREATED;
}

std::optional<Dict> Application::get_settings() const { return settings_; }

void Application::set_settings(const std::optional<Dict>& settings) { settings_ = settings; }

void Application::_set_error(const std::string& message) {
  error_message_ = message;
  state_ = ApplicationState::APP_ERROR;
}

}  // namespace pelorix::applications
