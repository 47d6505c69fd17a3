/*
 * Carries one fuzzing run from the caller's keywords to the exit code. run_target turns the
 * keywords into RunOptions and calls run, which prepares the cameras, hands their serials to a
 * WorkflowFuzzer, has the result written as JSON and then ends the application. The cameras must
 * come first, because the fuzzer is built from their serials and from win.manager, which
 * _inject_cameras has checked for null. A failed set-up and a crashed fuzzer take the same last
 * two steps as a finished run, JSON before exit, so only the content and the code differ.
 */
#include "smoke/fuzz.hpp"

#include <unistd.h>

#include <QComboBox>
#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "GUI/main_widget.hpp"
#include "common/pyformat.hpp"
#include "core/manager.hpp"
#include "tools/json_text.hpp"
#include "tools/utf8.hpp"

namespace fs = std::filesystem;

namespace pelorix::smoke::fuzz {
namespace {

log::Logger logger() { return log::get("Pelorix.smoke.fuzz"); }

// An exit function in the options takes precedence, so a caller can receive the code while the
// event loop keeps running. QCoreApplication::exit only tells the loop to stop and then returns,
// so callers must still return themselves. With neither available the code is dropped.
void end_application(const RunOptions& options, int code) {
  if (options.exit) {
    options.exit(code);
    return;
  }
  if (auto* app = QCoreApplication::instance()) app->exit(code);
}

// The first `limit` characters (code points) of UTF-8 text.
std::string first_characters(const std::string& text, size_t limit) {
  // `i` counts bytes and `n` characters: with limit 1, a text that starts with a two-byte letter
  // keeps both bytes, so the cut does not split a valid character.
  size_t i = 0;
  for (size_t n = 0; n < limit && i < text.size(); ++n) {
    try {
      utf8_next(text, i, true);
    } catch (const ValueError&) {
      // Bytes that do not decode use up one character of the limit, and the scan moves on instead
      // of trying the same spot again.
      ++i;
    }
  }
  return text.substr(0, i);
}

// A missing key and a value of another kind both give the fallback without an error; the string
// "5" does not count as 5. The range is not checked here.
int64_t int_keyword(const Dict& keywords, const char* key, int64_t fallback) {
  const Value* v = keywords.get(key);
  return v && v->kind() == Value::Kind::Int ? v->as_int() : fallback;
}

// Only a true Bool counts: a missing key or the integer 1 gives false.
bool bool_keyword(const Dict& keywords, const char* key) {
  const Value* v = keywords.get(key);
  return v && v->kind() == Value::Kind::Bool && v->as_bool();
}

// The crash of a fuzzer that broke down, as the last failure of what it had.
TrailEntryPtr crash_entry(const FuzzResult& partial, const std::exception_ptr& error) {
  TrailEntry crash;
  if (!partial.trail.empty()) {
    const TrailEntry& last = *partial.trail.back();
    crash.iteration = last.iteration;
    // The crash is placed one step after the last recorded one: a trail ending at step 7 gives
    // step 8. The state is the one recorded before that last step. With an empty trail these
    // fields keep TrailEntry's defaults.
    crash.step = last.step + 1;
    crash.state_before = last.state_before;
  }
  crash.action = "(fuzzer)";
  crash.outcome = "exc";
  crash.detail = error_report(error, "the workflow fuzzer");
  return std::make_shared<TrailEntry>(std::move(crash));
}

}  // namespace

std::string serial_number(int64_t index) {
  char digits[32];
  // Three digits are a minimum width, so larger numbers are not cut. The longest int64_t takes 20
  // characters, which fits the buffer with its terminator.
  std::snprintf(digits, sizeof digits, "%03lld", static_cast<long long>(index));
  return std::string(DEFAULT_SERIAL_PREFIX) + "-" + digits;
}

void _drain(int64_t ms) { _drain_qt(ms); }

std::vector<std::string> _inject_cameras(WindowLinks& win, int64_t n_cameras) {
  std::vector<std::string> serials;
  for (int64_t i = 0; i < n_cameras; ++i) serials.push_back(serial_number(i));
  if (!win.manager) throw AttributeError("main window has no member 'manager'");
  Manager& m = *win.manager;
  for (const auto& serial : serials) {
    // Serials the manager already lists are not added again, so a second call with the same count
    // reuses the cameras.
    const auto known = m.available_cameras();
    if (std::find(known.begin(), known.end(), serial) == known.end()) m.add_synth_camera(serial);
  }
  // The refresh has to come between registering and searching, since a serial not found in the
  // selector below fails the whole set-up.
  win.require_operation<void(bool)>("cameraSelection.update_camera_selection")(false);
  for (const auto& serial : serials) {
    auto& selector = win.require<QComboBox>("cameraSelection");
    const int idx = selector.findText(QString::fromStdString(serial), Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (idx < 0) throw RuntimeError("Simulated camera " + serial + " missing after refresh");
    selector.setCurrentIndex(idx);
    // setCurrentIndex sends no change signal when that row is already current, so the handler is
    // called directly as well.
    win.require_operation<void(int)>("on_camera_selected")(idx);
    // The camera opens on a worker; a slow machine takes longer than the
    // pause below, and the next choice would come while it still opens.
    const auto opened = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reaching the deadline raises no error: the loop ends and the next serial is selected.
    while (std::chrono::steady_clock::now() < opened) {
      const auto active = m.get_active_session();
      if (active && active->serial_number() == serial) break;
      _drain(20);
    }
    _drain(80);
  }
  return serials;
}

// States, pairs and the trail are written only as counts; failures are the part kept entry by
// entry.
Dict _result_to_dict(const FuzzResult& result) {
  List actions;
  for (const auto& name : result.actions_seen) actions.emplace_back(name);  // a std::set: sorted by code
  List failures;
  for (const auto& f : result.failures) {
    List state;
    for (const int64_t v : f->state_before) state.emplace_back(v);
    failures.emplace_back(Dict{{"iteration", f->iteration},
                               {"step", f->step},
                               {"action", f->action},
                               {"state_before", std::move(state)},
                               {"elapsed_s", f->elapsed_s},
                               {"outcome", f->outcome},
                               {"detail", first_characters(f->detail, 4096)}});
  }
  return Dict{{"seed", result.seed},
              {"iterations", result.iterations},
              {"actions_per_iter", result.actions_per_iter},
              {"duration_s", result.duration_s},
              {"log_warning_count", result.log_warning_count},
              {"actions_seen", std::move(actions)},
              {"states_seen_count", int64_t(result.states_seen.size())},
              {"pairs_seen_count", int64_t(result.pairs_seen.size())},
              {"failures", std::move(failures)},
              {"trail_length", int64_t(result.trail.size())}};
}

void _write_result_json(const FuzzResult& result) {
  const char* env = std::getenv("PELORIX_SMOKE_LOG_DIR");
  if (!env || !*env) {
    logger()->warn("PELORIX_SMOKE_LOG_DIR not set; skipping JSON dump");
    return;
  }
  const fs::path dir = env;
  const fs::path path = dir / "fuzz_result.json";
  try {
    fs::create_directories(dir);
    const std::string text = json_dumps(Value(_result_to_dict(result)), 2);
    // Written beside the file and renamed over it: a reader never sees half a file.
    const fs::path partial = dir / (".fuzz_result.json." + std::to_string(::getpid()));
    {
      // The process id in the name keeps two processes that share the directory from writing to
      // the same temporary file.
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      if (!out) throw OSError("cannot write " + partial.string());
      out << text;
      out.close();
      // Closing flushes the buffer, so this second check catches write errors, such as a full
      // disk, that had not shown before.
      if (!out) throw OSError("cannot write " + partial.string());
    }
    std::error_code ec;
    fs::rename(partial, path, ec);
    if (ec) {
      // The error_code overload keeps a failed removal from throwing in place of the error below.
      fs::remove(partial, ec);
      throw OSError("cannot replace " + path.string());
    }
    logger()->info("Fuzz result written: {}", path.string());
  } catch (const std::exception& e) {
    logger()->error("Failed to write fuzz_result.json: {}\n{}", e.what(),
                    error_report(std::current_exception(), "writing the fuzz result"));
  }
}

void run(WindowLinks& win, const RunOptions& options) {
  // The clock counts whole seconds, so runs started within the same second get the same seed. The
  // line logged next lets a run be repeated with its seed.
  const int64_t seed = options.seed ? *options.seed : int64_t(std::time(nullptr));
  logger()->info(
      "Fuzz start: seed={} iterations={} actions_per_iter={} cameras={} include_slow={} abort_on_failure={}", seed,
      options.iterations, options.actions_per_iter, options.cameras, py_bool(options.include_slow),
      py_bool(options.abort_on_failure));

  std::vector<std::string> serials;
  try {
    serials = _inject_cameras(win, options.cameras);
  } catch (const std::exception& e) {
    logger()->error("Fuzz setup failed: {}\n{}", e.what(),
                    error_report(std::current_exception(), "setting up the cameras"));
    // The file then holds the seed and default values otherwise; the cause is in the log.
    FuzzResult empty;
    empty.seed = seed;
    _write_result_json(empty);
    end_application(options, 2);
    return;
  }

  FuzzResult result;
  // Declared outside the try block so that the handler can still ask it for partial results. It is
  // null there if the constructor threw.
  std::unique_ptr<WorkflowFuzzer> fuzzer;
  try {
    FuzzerOptions fuzzer_options;
    fuzzer_options.frame_watchdog = true;
    fuzzer_options.abort_on_failure = options.abort_on_failure;
    fuzzer_options.include_slow = options.include_slow;
    fuzzer_options.actions = options.actions;
    fuzzer_options.crash_log_path = options.crash_log_path;
    fuzzer = std::make_unique<WorkflowFuzzer>(win, *win.manager, serials, seed, fuzzer_options);
    result = fuzzer->run(options.iterations, options.actions_per_iter);
    // Reached only after a normal return; a crash leaves the caller's timings untouched.
    if (options.timings) *options.timings = fuzzer->timings();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    logger()->error("Fuzz crashed: {}\n{}", error_message(error), error_report(error, "the workflow fuzzer"));
    // What the fuzzer had before it broke down stays in the file, the crash last.
    FuzzResult partial = fuzzer ? fuzzer->partial_result() : FuzzResult{};
    partial.seed = seed;
    partial.iterations = options.iterations;
    partial.actions_per_iter = options.actions_per_iter;
    // The crash joins the failures but not the trail, so trail_length does not count it.
    partial.failures.push_back(crash_entry(partial, error));
    _write_result_json(partial);
    end_application(options, 2);
    return;
  }

  _write_result_json(result);
  const int code = result.failures.empty() ? 0 : 1;
  logger()->info("Fuzz complete: {} failure(s), {} distinct actions, {} distinct states, {} distinct pairs",
                 result.failures.size(), result.actions_seen.size(), result.states_seen.size(),
                 result.pairs_seen.size());
  end_application(options, code);
}

void run_target(gui::Pelorix_GUI& win, const Dict& keywords) {
  RunOptions options;
  try {
    options.iterations = int_keyword(keywords, "iterations", DEFAULT_ITERATIONS);
    options.actions_per_iter = int_keyword(keywords, "actions_per_iter", DEFAULT_ACTIONS_PER_ITER);
    // int_keyword does not fit here, as it would need a fallback number: an unset seed is what
    // makes run take the clock.
    if (const Value* seed = keywords.get("seed"); seed && seed->kind() == Value::Kind::Int) options.seed = seed->as_int();
    options.cameras = int_keyword(keywords, "cameras", DEFAULT_CAMERAS);
    options.include_slow = bool_keyword(keywords, "include_slow");
    options.abort_on_failure = bool_keyword(keywords, "abort_on_failure");
    options.quiet = bool_keyword(keywords, "quiet");
    WindowLinks links = links_of(win);
    run(links, options);
  } catch (...) {
    // Nothing leaves the timer callback that started the run.
    logger()->error("Fuzz crashed: {}", error_message(std::current_exception()));
    end_application(options, 2);
  }
}

}  // namespace pelorix::smoke::fuzz
