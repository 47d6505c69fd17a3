// The harness target "redock": one synthetic camera streams while its view is
// undocked into a window of its own and re-docked, a given number of times.
// Every step runs from a single-shot timer on the GUI thread and waits by
// polling a condition with a time limit; the run ends the application with 0
// when every cycle passed and 2 at the first failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/log.hpp"
#include "common/value.hpp"
#include "smoke/window_links.hpp"

namespace pelorix::gui {
class Pelorix_GUI;
}

namespace pelorix::smoke::redock {

inline constexpr const char* SMOKE_SERIAL = "SMOKE-001";
inline constexpr int DEFAULT_STEP_TIMEOUT_MS = 8000;
inline constexpr int DEFAULT_POLL_INTERVAL_MS = 100;
inline constexpr int DEFAULT_INTER_STEP_PAUSE_MS = 250;

struct DriverOptions {
  int step_timeout_ms = DEFAULT_STEP_TIMEOUT_MS;
  int poll_interval_ms = DEFAULT_POLL_INTERVAL_MS;
  int inter_step_pause_ms = DEFAULT_INTER_STEP_PAUSE_MS;
  // Ends the application's event loop with the code: QCoreApplication::exit
  // when unset.
  std::function<void(int)> exit;
};

// Owned by the callbacks of its pending timers only: it lives while one of
// them is pending and goes with the last.
class _RedockSmokeDriver : public std::enable_shared_from_this<_RedockSmokeDriver> {
 public:
  // `cycles` below 1 runs one cycle.
  _RedockSmokeDriver(WindowLinks win, int64_t cycles, DriverOptions options = {});

  void start();
  void _poll(std::function<bool()> predicate, std::function<void()> on_success, const std::string& tag,
             int elapsed_ms = 0);

  bool _combobox_populated();
  bool _live_view_enabled();
  bool _first_frame_arrived();
  bool _undocked_window_registered();
  bool _redock_completed();

  void _inject_camera();
  void _start_live_view();
  void _begin_next_cycle();
  void _click_redock_button();
  void _cycle_done();

  void _exit(int code, const std::string& reason);

  // Runs a step from a single-shot timer after `ms`; the timer's callback
  // holds a share of the driver, and an error that escapes the step ends the
  // run with "uncaught_error:" and the step's name.
  void schedule(int ms, std::string step_name, std::function<void(_RedockSmokeDriver&)> step);

  WindowLinks win;
  int64_t cycles_total;
  int64_t cycles_remaining;
  int64_t cycles_completed = 0;
  bool _closed = false;

 private:
  QWidget* undocked_smoke_window();
  std::string cycle_tag(const char* what) const;

  DriverOptions options_;
  log::Logger log_;
};

// Builds the driver and schedules its start; returns before any step ran.
void run(WindowLinks win, int64_t cycles = 3, DriverOptions options = {});
// The entry program's target: `cycles` from its keywords.
void run_target(gui::Pelorix_GUI& win, const Dict& keywords);

}  // namespace pelorix::smoke::redock
