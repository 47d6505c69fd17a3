/*
 * Drives the window through its undock and re-dock cycle as a chain of timer callbacks, so the
 * event loop keeps running between steps. The chain adds and selects the synthetic camera, waits
 * for Live View to be enabled, clicks it and waits for a first frame. Each cycle then undocks the
 * tab, waits for the window to be registered, clicks its re-dock button and waits for it to leave
 * the registry. Failures and success both end in _exit, which accepts the first call and ignores
 * later ones.
 */
#include "smoke/redock.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QTimer>
#include <algorithm>

#include "cameras/live_session.hpp"
#include "common/pyformat.hpp"
#include "core/manager.hpp"
#include "smoke/_fuzz_actions.hpp"
#include "smoke/_fuzz_engine.hpp"

namespace pelorix::smoke::redock {
namespace {

std::string describe(const std::exception_ptr& error, const std::string& where) {
  return error_message(error) + "\n" + error_report(error, where);
}

// The integer value of `cycles`: a number, or the text of one.
int64_t cycles_value(const Value& cycles) {
  // Numbers pass unchanged, true counts as 1 and false as 0, and text goes through parse_int. Text
  // that does not parse falls through to the same error as a value of another kind.
  if (cycles.kind() == Value::Kind::Int) return cycles.as_int();
  if (cycles.kind() == Value::Kind::Bool) return cycles.as_bool() ? 1 : 0;
  if (cycles.kind() == Value::Kind::String)
    if (const auto v = parse_int(cycles.as_string())) return *v;
  throw ValueError("invalid literal for int() with base 10: " + cycles.repr());
}

}  // namespace

// A request for 0 or -5 cycles becomes 1. cycles_remaining is initialised from cycles_total, so
// cycles_total must stay declared before it in the class.
_RedockSmokeDriver::_RedockSmokeDriver(WindowLinks win, int64_t cycles, DriverOptions options)
    : win(std::move(win)),
      cycles_total(std::max<int64_t>(1, cycles)),
      cycles_remaining(cycles_total),
      options_(std::move(options)),
      log_(log::get("Pelorix.smoke.redock")) {}

void _RedockSmokeDriver::schedule(int ms, std::string step_name, std::function<void(_RedockSmokeDriver&)> step) {
  QObject* app = QCoreApplication::instance();
  if (!app) return;
  // shared_from_this needs a driver already owned by a shared_ptr, so one built on the stack would
  // throw here. The application is the timer's context object, so the callback is dropped if the
  // application is destroyed first.
  QTimer::singleShot(ms, app, [self = shared_from_this(), name = std::move(step_name), step = std::move(step)] {
    // Exceptions must not travel into Qt's event loop; anything a step lets out becomes exit code
    // 2.
    try {
      step(*self);
    } catch (...) {
      self->log_->error("smoke step {} raised: {}", name, describe(std::current_exception(), name));
      self->_exit(2, "uncaught_error:" + name);
    }
  });
}

void _RedockSmokeDriver::start() {
  log_->info("Smoke start: redock cycles={}", cycles_total);
  _poll([this] { return _combobox_populated(); }, [this] { _inject_camera(); }, "combobox_populated");
}

// Tests the condition at once and then again after each interval, without blocking. Elapsed time
// is the sum of the intervals, not a clock reading: with 100 ms and a limit of 8000 ms the
// condition is tested at 0, 100 and so on up to 8000, which is 81 tests, and slow tests stretch
// the real wait.
void _RedockSmokeDriver::_poll(std::function<bool()> predicate, std::function<void()> on_success,
                               const std::string& tag, int elapsed_ms) {
  try {
    if (predicate()) {
      log_->debug("smoke poll: {} ok (elapsed={}ms)", tag, elapsed_ms);
      on_success();
      return;
    }
  } catch (const std::exception&) {
    log_->error("smoke poll predicate raised: {} ({})", tag, describe(std::current_exception(), "the wait " + tag));
    _exit(2, "predicate_error:" + tag);
    return;
  }
  // Checked after the condition, so a condition that comes true on the last test still counts as
  // success.
  if (elapsed_ms >= options_.step_timeout_ms) {
    _exit(2, "timeout:" + tag);
    return;
  }
  const int next = elapsed_ms + options_.poll_interval_ms;
  // The callers' lambdas hold a bare this pointer; it stays valid because the timer callback set
  // up by schedule owns a share of the driver.
  schedule(options_.poll_interval_ms, "poll:" + tag,
        [predicate = std::move(predicate), on_success = std::move(on_success), tag, next](_RedockSmokeDriver& d) {
          d._poll(predicate, on_success, tag, next);
        });
}

bool _RedockSmokeDriver::_combobox_populated() { return win.require<QComboBox>("cameraSelection").count() > 0; }

bool _RedockSmokeDriver::_first_frame_arrived() {
  if (!win.manager) throw AttributeError("main window has no member 'manager'");
  // A session that does not exist yet counts as no frame, so the poll goes on waiting.
  const auto session = win.manager->get_session(SMOKE_SERIAL);
  return session && session->frame_count.load() >= 1;
}

bool _RedockSmokeDriver::_live_view_enabled() {
  // A missing button is left to the click, which reports it.
  const QObject* member = win.member("button_live_view");
  // A member that exists but is not a button gives false, so the wait runs into its time limit.
  const auto* button = qobject_cast<const QAbstractButton*>(member);
  return !member || (button && button->isEnabled());
}

bool _RedockSmokeDriver::_undocked_window_registered() { return undocked_smoke_window() != nullptr; }

bool _RedockSmokeDriver::_redock_completed() { return undocked_smoke_window() == nullptr; }

// Null means that the camera's view is not undocked or that there is no registry.
// _undocked_window_registered and _redock_completed read this one lookup in opposite senses.
QWidget* _RedockSmokeDriver::undocked_smoke_window() {
  if (!win.undocked_windows) return nullptr;
  for (const auto& [id, window] : win.undocked_windows())
    if (id == SMOKE_SERIAL) return window;
  return nullptr;
}

std::string _RedockSmokeDriver::cycle_tag(const char* what) const {
  // The running cycle is one past the completed ones: with none completed, "redock_completed"
  // becomes "redock_completed:cycle1".
  return std::string(what) + ":cycle" + std::to_string(cycles_completed + 1);
}

void _RedockSmokeDriver::_inject_camera() {
  try {
    if (!win.manager) throw AttributeError("main window has no member 'manager'");
    const auto known = win.manager->available_cameras();
    // The camera is added just when the manager does not list it yet, so an existing one is
    // reused.
    if (std::find(known.begin(), known.end(), SMOKE_SERIAL) == known.end()) win.manager->add_synth_camera(SMOKE_SERIAL);
    // The selector has to be refreshed before the search below, or a camera added a moment ago
    // might not be in it.
    win.require_operation<void(bool)>("cameraSelection.update_camera_selection")(false);
    auto& selector = win.require<QComboBox>("cameraSelection");
    const int index = selector.findText(SMOKE_SERIAL, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) {
      _exit(2, "combobox_missing_smoke_camera");
      return;
    }
    selector.setCurrentIndex(index);
    // Called directly because setCurrentIndex emits no change signal when the index is already
    // current.
    win.require_operation<void(int)>("on_camera_selected")(index);
  } catch (const std::exception&) {
    log_->error("inject_camera failed: {}", describe(std::current_exception(), "_inject_camera"));
    _exit(2, "inject_camera_error");
    return;
  }
  // The camera opens on a worker: Live View is off until it is open, and a
  // click on it meanwhile would be lost.
  schedule(options_.inter_step_pause_ms, "_start_live_view", [](_RedockSmokeDriver& d) {
    d._poll([&d] { return d._live_view_enabled(); }, [&d] { d._start_live_view(); }, "live_view_enabled");
  });
}

void _RedockSmokeDriver::_start_live_view() {
  try {
    QObject* button = win.member("button_live_view");
    if (!button) {
      _exit(2, "no_button_live_view");
      return;
    }
    click(button);
  } catch (const std::exception&) {
    log_->error("start_live_view failed: {}", describe(std::current_exception(), "_start_live_view"));
    _exit(2, "start_live_view_error");
    return;
  }
  // Cycling starts once a frame has arrived, so the first undock meets a view that is already
  // streaming.
  _poll([this] { return _first_frame_arrived(); }, [this] { _begin_next_cycle(); }, "first_frame_arrived");
}

void _RedockSmokeDriver::_begin_next_cycle() {
  // _cycle_done leads back here through a timer, so many cycles do not deepen the call stack; with
  // none remaining the run ends with code 0.
  if (cycles_remaining <= 0) {
    _exit(0, "all_cycles_done");
    return;
  }
  const int64_t k = cycles_completed + 1;
  log_->info("smoke cycle {}/{}: undocking", k, cycles_total);
  try {
    // An error raised by the undock itself is caught here so that the exit reason names the cycle.
    win.require_operation<void()>("_undock_active_tab")();
  } catch (const std::exception&) {
    log_->error("undock failed in cycle {}: {}", k, describe(std::current_exception(), "_undock_active_tab"));
    _exit(2, cycle_tag("undock_error"));
    return;
  }
  _poll([this] { return _undocked_window_registered(); }, [this] { _click_redock_button(); },
        cycle_tag("undocked_window_registered"));
}

void _RedockSmokeDriver::_click_redock_button() {
  const int64_t k = cycles_completed + 1;
  // Looked up again instead of being handed over from the poll, since the window may have closed
  // in between.
  QWidget* window = undocked_smoke_window();
  if (!window) {
    _exit(2, cycle_tag("window_disappeared"));
    return;
  }
  auto* button = window->findChild<QAbstractButton*>("button_redock");
  if (!button) {
    _exit(2, cycle_tag("no_redock_button"));
    return;
  }
  log_->info("smoke cycle {}/{}: clicking redock button", k, cycles_total);
  try {
    click(button);
  } catch (const std::exception&) {
    log_->error("redock click failed in cycle {}: {}", k, describe(std::current_exception(), "the re-dock click"));
    _exit(2, cycle_tag("redock_click_error"));
    return;
  }
  // The window and button pointers are not used after the click, because re-docking may destroy
  // both; completion is read from the registry.
  _poll([this] { return _redock_completed(); }, [this] { _cycle_done(); }, cycle_tag("redock_completed"));
}

void _RedockSmokeDriver::_cycle_done() {
  // Both counters move together, so completed plus remaining stays equal to cycles_total.
  ++cycles_completed;
  --cycles_remaining;
  log_->info("smoke cycle {}/{}: complete", cycles_completed, cycles_total);
  schedule(options_.inter_step_pause_ms, "_begin_next_cycle", [](_RedockSmokeDriver& d) { d._begin_next_cycle(); });
}

void _RedockSmokeDriver::_exit(int code, const std::string& reason) {
  // The first reason stands; a later call neither logs nor changes the exit code.
  if (_closed) return;
  _closed = true;
  if (code == 0)
    log_->info("Smoke complete: redock cycles={}/{} ({})", cycles_completed, cycles_total, reason);
  else
    log_->error("Smoke aborted: cycles_completed={}/{} reason={}", cycles_completed, cycles_total, reason);
  QObject* app = QCoreApplication::instance();
  if (!app) return;
  // QCoreApplication::exit has no effect while no event loop runs, so the call is put off to a
  // turn of the loop. The callback copies the exit function and the code and does not need the
  // driver, which may be gone by then.
  QTimer::singleShot(0, app, [exit = options_.exit, code] {
    if (exit)
      exit(code);
    else if (auto* a = QCoreApplication::instance())
      a->exit(code);
  });
}

void run(WindowLinks win, int64_t cycles, DriverOptions options) {
  // Shared ownership must exist before schedule is called, as schedule takes its share from it.
  auto driver = std::make_shared<_RedockSmokeDriver>(std::move(win), cycles, std::move(options));
  // From here the pending timer alone keeps the driver.
  driver->schedule(0, "start", [](_RedockSmokeDriver& d) { d.start(); });
}

void run_target(gui::Pelorix_GUI& win, const Dict& keywords) {
  try {
    const Value* cycles = keywords.get("cycles");
    // Without a "cycles" keyword the run makes 3 cycles. A bad value throws here, before any timer
    // is set; errors in later steps are caught in schedule instead.
    run(links_of(win), cycles ? cycles_value(*cycles) : 3);
  } catch (...) {
    // Nothing leaves the timer callback that started the run.
    log::get("Pelorix.smoke.redock")->error("Smoke aborted: {}", error_message(std::current_exception()));
    if (auto* app = QCoreApplication::instance()) app->exit(2);
  }
}

}  // namespace pelorix::smoke::redock
