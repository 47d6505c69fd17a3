// The application base: an application wraps one or more camera sessions and
// their processing into one unit with a fixed life cycle. The public
// operations run the hooks a concrete application fills in:
// initialize -> _do_initialize, start -> _do_start, process -> _do_process,
// stop -> _do_stop, cleanup -> _do_cleanup.
#pragma once

#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace pelorix::applications {

enum class ApplicationState : int32_t {
  APP_CREATED = 0,
  APP_INITIALIZED = 1,
  APP_RUNNING = 2,
  APP_STOPPED = 3,
  APP_ERROR = 4,
};

class Application {
 public:
  Application() = default;
  virtual ~Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Stores the serials, then runs _do_initialize; false (state APP_ERROR) when
  // it refuses. An error of a hook is recorded and passed on.
  bool initialize(const std::vector<std::string>& serials);
  // From initialised or stopped; false otherwise (nothing runs).
  bool start();
  // One pass of the application's per-frame work while it runs; false when not running.
  bool process();
  // From running; false otherwise.
  bool stop();
  // Stops a running application, then releases what it holds; back to APP_CREATED.
  void cleanup();

  // The application's settings (none until set); set_settings(get_settings())
  // changes nothing.
  virtual std::optional<Dict> get_settings() const;
  virtual void set_settings(const std::optional<Dict>& settings);

  ApplicationState state() const { return state_; }
  // The last failure recorded by _set_error; empty when none.
  const std::string& error_message() const { return error_message_; }

  std::string app_id;
  std::string name;
  std::string description;
  int64_t required_cameras = 1;
  int64_t max_cameras = 1;
  std::vector<std::string> camera_serials;
  std::optional<cv::Mat> output_buffer_Arr;  // the latest output, or none
  bool output_ready = false;

 protected:
  virtual bool _do_initialize() { return true; }
  virtual void _do_start() {}
  virtual void _do_stop() {}
  virtual void _do_cleanup() {}
  virtual void _do_process() {}
  // Records a failure: the message is kept and the state becomes APP_ERROR.
  void _set_error(const std::string& message);

 private:
  template <class Hook>
  void run_hook(Hook hook);

  ApplicationState state_ = ApplicationState::APP_CREATED;
  std::string error_message_;
  std::optional<Dict> settings_;
};

}  // namespace pelorix::applications
