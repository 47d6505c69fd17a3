/*
 * Runs seeded sequences of weighted random actions against the main window and judges each step by
 * what it leaves behind. The run loop starts a context per iteration; each step takes a state
 * signature, picks an action, runs it, drains Qt events and then looks for a newer crash log,
 * logged errors and stalled frames. Every step becomes a shared trail entry, and failing ones are
 * also listed as failures for the written report. A timer-driven dismisser works alongside, so a
 * modal dialog opened by an action cannot hold the run. The generator, log capture, crash-log
 * baseline and timings belong to the fuzzer and carry over between runs.
 */
#include "smoke/_fuzz_engine.hpp"

#include <cxxabi.h>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QMessageBox>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <typeinfo>

#include "cameras/live_session.hpp"
#include "common/errors.hpp"
#include "package_root.hpp"
#include "tools/utf8.hpp"

namespace fs = std::filesystem;

namespace pelorix::smoke {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a run cannot make a duration jump
// or turn negative.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Python's "%.0f" and "%.1f": correctly rounded, ties to even.
std::string fixed(double v, int decimals) {
  char buf[64];
  // A tie shows the rounding: 2.5 with no decimals gives "2", while 3.5 gives "4".
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Three is a minimum width: 7 becomes "007", 1234 stays "1234".
std::string zero_padded(int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%03lld", static_cast<long long>(v));
  return buf;
}

std::string demangled(const std::type_info& type) {
  int status = 0;
  // The demangler returns memory from malloc, so the pointer must release it with free, not
  // delete. When demangling fails, the raw type name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : type.name();
}

// Adds the time `f` takes to `total`.
template <class F>
auto timed(double& total, F&& f) {
  // The time is added in a destructor, so it is counted after the result of `f` is made and also
  // when `f` throws. `total` is held by reference and must outlive the call.
  const auto start = Clock::now();
  struct Add {
    double& total;
    Clock::time_point start;
    ~Add() { total += seconds_since(start); }
  } add{total, start};
  return f();
}

}  // namespace

// A list of pairs rather than a map; _log_step searches it in order by outcome word. A new outcome
// needs a row here, or its log line shows an empty marker.
const std::vector<std::pair<std::string, std::string>>& outcome_markers() {
  static const std::vector<std::pair<std::string, std::string>> markers = {
      {"ok", "[ok]"},         {"no-eligible", "[--]"},   {"exc", "[EXC]"},
      {"log-error", "[ERR]"}, {"crash-log", "[CRASH]"}, {"frame-stall", "[STALL]"}};
  return markers;
}

// ---------------------------------------------------------------- observers

QApplication* _get_qapp() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return app;
  // QApplication keeps references to argc and argv for its whole life, so these must be static;
  // locals would dangle once this function returns.
  static int argc = 1;
  static char name[] = "pelorix";
  static char* argv[] = {name, nullptr};
  // Kept for the process, like the program's own application object.
  static QApplication* made = new QApplication(argc, argv);
  return made;
}

fs::path _compute_crash_log_path() { return package::user_places().crash_log; }

std::optional<double> modification_time(const fs::path& path) {
  // The error_code overloads keep file system errors from throwing. A file that vanishes between
  // the existence test and the time query also gives none.
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  const auto stamp = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::chrono::duration<double>(stamp.time_since_epoch()).count();
}

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw OSError("cannot read " + path.string());
  const std::string raw = bytes.str();
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    const size_t start = i;
    // Valid sequences are copied byte for byte. After a bad one the scan restarts a single byte
    // past its start, wherever the decoder stopped, so valid text right after it survives: 'a',
    // 0xFF, 'b' gives 'a', one replacement character, 'b'.
    try {
      utf8_next(raw, i);
      text.append(raw, start, i - start);
    } catch (const ValueError&) {
      text += "\xEF\xBF\xBD";
      i = start + 1;
    }
  }
  // Universal line ends: "\r\n" and a lone "\r" read as "\n".
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the "\n" of a "\r\n" pair so that it gives one line end: "a\r\nb\rc" becomes
      // "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The timer also fires inside the nested event loop of a dialog's exec(), which is what lets a
// blocked action return. The filter sits on the application object to see every widget's show and
// hide events, so an application must exist before this is constructed.
ModalDismisser::ModalDismisser(int interval_ms) {
  timer_.setInterval(interval_ms);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // No error leaves the timer's callback.
    try {
      _dismiss_any_modal();
    } catch (const std::exception& e) {
      log::get("Pelorix.smoke.fuzz")->error("Modal dismissal failed: {}", e.what());
    } catch (...) {
    }
  });
  qApp->installEventFilter(this);
  timer_.start();
}

ModalDismisser::~ModalDismisser() {
  // The application may already be gone at this point, and then there is nothing to remove the
  // filter from.
  if (qApp) qApp->removeEventFilter(this);
}

// Ends the dismissing only; the event filter stays installed until destruction.
void ModalDismisser::stop() { timer_.stop(); }

bool ModalDismisser::running() const { return timer_.isActive(); }

bool ModalDismisser::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show) {
    // Only modal top-level windows are noted, keyed by address. A window shown again overwrites
    // its earlier time.
    if (auto* w = qobject_cast<QWidget*>(watched); w && w->isWindow() && w->isModal()) shown_[watched] = Clock::now();
  } else if (event->type() == QEvent::Hide || event->type() == QEvent::Destroy) {
    // Forgetting hidden windows matters because the key is an address: a later object at the same
    // place must not inherit an old opening time.
    shown_.erase(watched);
  }
  // The filter only observes; returning true would keep the event from its receiver.
  return false;
}

void ModalDismisser::_dismiss_any_modal() {
  QWidget* w = QApplication::activeModalWidget();
  if (!w) return;
  // The opening time must be read before the window is closed, since the resulting hide event
  // erases the entry. A window shown before the filter was installed has no entry and adds no
  // time.
  if (const auto it = shown_.find(w); it != shown_.end()) dismissed_open_s_ += seconds_since(it->second);
  // A message box is also a dialog: it is closed, not rejected.
  if (auto* box = qobject_cast<QMessageBox*>(w))
    box->close();
  else if (auto* dialog = qobject_cast<QDialog*>(w))
    dialog->reject();
  else
    w->close();
}

std::unique_ptr<ModalDismisser> _install_modal_dismisser() {
  // A plain QCoreApplication has no widgets, so it counts as no application here; callers must
  // accept null.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
  return std::make_unique<ModalDismisser>();
}

void _drain_qt(int64_t ms) {
  if (!QCoreApplication::instance()) return;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  // With `ms` at 0 or below the loop body does not run and no events are processed. One long event
  // handler can carry the call past its end time.
  while (Clock::now() < end) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool _frames_advanced(FuzzCtx& ctx, int64_t min_frames, double timeout) {
  const auto session = _active_session(ctx);
  if (!session) return true;
  // The target is relative to the count at entry: starting at 100 with `min_frames` 2, the check
  // passes at 102.
  const int64_t start = session->frame_count.load();
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  while (Clock::now() < end) {
    if (session->frame_count.load() - start >= min_frames) return true;
    // The window stops a camera on its camera queue, after the click has
    // returned: the worker is told to stop first and the session leaves the
    // running state once the camera is closed. A camera on its way out owes
    // no frames.
    if (!session->_running.load() || !session->is_running()) return true;
    // Waiting by draining rather than sleeping keeps the window's event loop served, so a stop
    // that is under way can make progress. The counter is looked at about every 50 ms.
    _drain_qt(50);
  }
  return false;
}

// ---------------------------------------------------------------- errors

std::string error_type_name(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    // The project's own errors carry their name in kind(); the handlers below fall back to the C++
    // type, read dynamically, so a std::out_of_range caught by its base is still named as such.
    return e.kind();
  } catch (const std::exception& e) {
    return demangled(typeid(e));
  } catch (...) {
    // Even a thrown value that is no exception class has a type here: `throw 5` is reported as
    // "int".
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? demangled(*type) : "unknown exception";
  }
}

std::string error_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Anything not derived from std::exception has no text to read and gives an empty message,
    // which error_report then leaves out along with its colon.
    return e.what();
  } catch (...) {
    return "";
  }
}

std::string error_report(const std::exception_ptr& error, const std::string& where) {
  const std::string message = error_message(error);
  // A ValueError "bad" caught in the log check gives three lines: the heading, "  in the log check
  // after action 'x'", and "ValueError: bad".
  std::string report = "Traceback (most recent call last):\n  in " + where + "\n" + error_type_name(error);
  if (!message.empty()) report += ": " + message;
  return report;
}

// ---------------------------------------------------------------- fuzzer

WorkflowFuzzer::WorkflowFuzzer(WindowLinks& widget, Manager& manager, std::vector<std::string> serials, int64_t seed,
                               FuzzerOptions options)
    : widget(widget),
      manager(manager),
      serials(std::move(serials)),
      seed(seed),
      rng(seed),
      process_ms(options.process_ms),
      frame_watchdog(options.frame_watchdog),
      abort_on_failure(options.abort_on_failure),
      include_slow(options.include_slow),
      log(options.logger ? options.logger : log::get("stress.fuzzer")),
      _app(_get_qapp()),
      _log_capture(std::make_shared<_LogCapture>()),
      _crash_log_path(options.crash_log_path ? *options.crash_log_path : _compute_crash_log_path()),
      _crash_log_mtime_baseline(modification_time(_crash_log_path)),
      actions_(options.actions ? *options.actions : ACTIONS()) {}

FuzzResult WorkflowFuzzer::run(int64_t iterations, int64_t actions_per_iter) {
  // The result starts afresh, but the generator is not reseeded and the timings are not cleared: a
  // second run continues the random sequence and adds to the same totals. Repeating a run from its
  // seed takes a new fuzzer.
  result_ = FuzzResult{};
  result_.seed = seed;
  result_.iterations = iterations;
  result_.actions_per_iter = actions_per_iter;
  // Attached for the whole run, detached on every way out.
  const LogCaptureAttachment attached(_log_capture);
  const std::unique_ptr<ModalDismisser> dismisser = _install_modal_dismisser();
  const auto start = Clock::now();
  // Shared by the normal and the error exit, so partial_result() has its duration and warning
  // count even when run() throws.
  const auto finish = [&] {
    if (dismisser) {
      dismisser->stop();
      timings_.modal_s += dismisser->dismissed_open_s();
    }
    result_.duration_s = seconds_since(start);
    timings_.run_s += result_.duration_s;
    result_.log_warning_count = int64_t(_log_capture->count_at_least(spdlog::level::warn));
  };
  try {
    for (int64_t it = 0; it < iterations; ++it) {
      _run_iteration(it, actions_per_iter, result_);
      // _run_iteration has already left its own loop in this mode; this break keeps the next
      // iteration from starting.
      if (abort_on_failure && !result_.failures.empty()) break;
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return result_;
}

void WorkflowFuzzer::_run_iteration(int64_t it, int64_t num_actions, FuzzResult& result) {
  FuzzCtx ctx{widget, manager, rng, serials, {}};
  // Local to the iteration, so no pair joins the last action of one iteration to the first of the
  // next. Actions A, B, A give the pairs (A, B) and (B, A).
  std::optional<std::string> previous;
  for (int64_t step = 0; step < num_actions; ++step) {
    const StateSignature state_before = timed(timings_.signature_s, [&] { return state_signature(ctx); });
    result.states_seen.insert(state_before);
    const Action* action = timed(timings_.pick_s, [&] { return pick_action(rng, ctx, include_slow, actions_); });
    if (!action) {
      // Having nothing to run ends the iteration early. The step is in the trail but is not added
      // to the failures, nor counted as executed.
      _log_step(it, step, "(no eligible)", state_before, 0.0, "no-eligible", "", result);
      return;
    }
    // The measured time covers the action, the event draining and all checks after it, so it can
    // include several seconds of frame watching; picking and the signature are outside it.
    const auto t_start = Clock::now();
    const auto [outcome, detail] = guarded_step(*action, ctx);
    const double elapsed = seconds_since(t_start);
    ++timings_.executed_steps;

    if (previous) result.pairs_seen.emplace(*previous, action->name);
    result.actions_seen.insert(action->name);
    previous = action->name;
    TrailEntryPtr entry = _log_step(it, step, action->name, state_before, elapsed, outcome, detail, result);
    if (outcome != "ok") {
      result.failures.push_back(entry);
      if (abort_on_failure) return;
    }
  }
}

// The checks run in a fixed order and the first finding wins: crash log, then logged errors, then
// stalled frames. `stage` moves on before each part so that a caught error names where it arose.
// Anything thrown that is not a std::exception passes through to run(), which finishes its totals
// and rethrows.
std::pair<std::string, std::string> WorkflowFuzzer::guarded_step(const Action& action, FuzzCtx& ctx) {
  std::string outcome = "ok", detail;
  const char* stage = "the action";
  try {
    action.fn(ctx);
    stage = "the event processing after";
    // Draining comes before the checks because an action may only queue work; its errors appear
    // once the events are processed.
    timed(timings_.drain_s, [&] { _drain_qt(process_ms); });

    stage = "the crash-log check after";
    // A file counts as new when there was none at construction, or when its time is strictly later
    // than the baseline; an equal time is the old file.
    if (const auto mtime = modification_time(_crash_log_path);
        mtime && (!_crash_log_mtime_baseline || *mtime > *_crash_log_mtime_baseline)) {
      detail = read_text_file(_crash_log_path);
      outcome = "crash-log";
    }

    stage = "the log check after";
    if (outcome == "ok") {
      const auto errors = _log_capture->take_errors();
      if (!errors.empty()) {
        outcome = "log-error";
        std::string lines;
        // Keeps the last five errors: with 8 the loop starts at 3 and takes 3 to 7. The size test
        // prevents the unsigned subtraction from wrapping when there are fewer.
        for (size_t i = errors.size() > 5 ? errors.size() - 5 : 0; i < errors.size(); ++i) {
          if (!lines.empty()) lines += "\n";
          lines += "[" + std::string(log::level_name(errors[i].level)) + " " + errors[i].logger_name + "] " +
                   errors[i].message;
        }
        detail = lines;
      }
    }

    stage = "the frame check after";
    // Frames are expected only while streaming, and the wait of up to 5 s is spent only on a step
    // with no finding so far.
    if (outcome == "ok" && frame_watchdog && _is_streaming(ctx)) {
      const bool advanced = timed(timings_.frame_check_s, [&] { return _frames_advanced(ctx, 2, 5.0); });
      if (!advanced) {
        outcome = "frame-stall";
        detail = "frame_count did not advance in 5 s; worker may have died silently";
      }
    }
  } catch (const std::exception&) {
    outcome = "exc";
    detail = error_report(std::current_exception(), std::string(stage) + " action '" + action.name + "'");
  }
  return {outcome, detail};
}

TrailEntryPtr WorkflowFuzzer::_log_step(int64_t it, int64_t step, const std::string& action_name,
                                        const StateSignature& state, double elapsed, const std::string& outcome,
                                        const std::string& detail, FuzzResult& result) {
  // One immutable entry is shared by the trail and, for a failure, the failures list, so a long
  // detail is stored once.
  auto entry = std::make_shared<TrailEntry>(TrailEntry{it, step, action_name, state, elapsed, outcome, detail});
  result.trail.push_back(entry);
  std::string marker;
  for (const auto& [word, m] : outcome_markers())
    if (word == outcome) marker = m;
  // A step reads like "iter=003 step=012 [ok] state=(0, 1, 2, 0, 0) action=x (37ms)", with seconds
  // turned into whole milliseconds.
  log->info("iter={} step={} {} state={} action={} ({}ms)", zero_padded(it), zero_padded(step), marker,
            signature_text(state), action_name, fixed(elapsed * 1000.0, 0));
  if (outcome != "ok")
    log->warn("  detail: {}", detail.empty() ? std::string("(empty)") : detail.substr(0, detail.find('\n')));
  return entry;
}

// ---------------------------------------------------------------- reports

namespace {

// The lines of a text, split at its line breaks; a break at the very end
// makes no extra line.
std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    // Takes "\r\n" as one break, while empty lines inside the text are kept: "a\r\n\nb\n" gives
    // "a", "" and "b". Empty text gives no lines.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string caps_text(const PluginCaps& caps) {
  // Written like a Python dict, in the order of the list: "{'opencv': True, 'qai': False}".
  std::string out = "{";
  for (size_t i = 0; i < caps.size(); ++i)
    out += (i ? ", '" : "'") + caps[i].first + "': " + (caps[i].second ? "True" : "False");
  return out + "}";
}

std::string padded(const std::string& s, size_t width) {
  // Longer names are kept whole rather than cut, so their row shifts to the right.
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

}  // namespace

std::optional<fs::path> dump_failure_log(const FuzzResult& result, const fs::path& artifacts_dir,
                                         const PluginCaps& plugin_caps) {
  // This return must stay ahead of create_directories, so that a run without failures leaves
  // nothing on disk.
  if (result.failures.empty()) return std::nullopt;
  fs::create_directories(artifacts_dir);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // The name is unique only to the second for one seed; a later dump with the same name replaces
  // the file, since it is opened with truncation.
  const fs::path path = artifacts_dir / ("fail_seed" + std::to_string(result.seed) + "_" + stamp + ".log");

  std::ostringstream out;
  out << "Stress fuzzer failure log\n" << std::string(25, '=') << "\n\n";
  out << "Seed             : " << result.seed << "\n";
  out << "Iterations       : " << result.iterations << "\n";
  out << "Actions/iter     : " << result.actions_per_iter << "\n";
  out << "Duration         : " << fixed(result.duration_s, 1) << "s\n";
  out << "Distinct actions : " << result.actions_seen.size() << "\n";
  out << "Distinct states  : " << result.states_seen.size() << "\n";
  out << "Distinct pairs   : " << result.pairs_seen.size() << "\n";
  out << "Plugin caps      : " << caps_text(plugin_caps) << "\n\n";
  out << "--- Failures (" << result.failures.size() << ") ---\n";
  for (const auto& f : result.failures) {
    out << "\nIter " << f->iteration << " step " << f->step << ": " << f->action << " \u2192 " << f->outcome << "\n";
    out << "  state_before=" << signature_text(f->state_before) << " elapsed=" << fixed(f->elapsed_s * 1000.0, 0)
        << "ms\n";
    out << "  detail:\n";
    const auto lines = text_lines(f->detail);
    // Caps each detail at 40 lines, because a crash-log failure carries the whole file as its
    // detail.
    for (size_t i = 0; i < lines.size() && i < 40; ++i) out << "    " << lines[i] << "\n";
  }
  out << "\n--- Action trail (" << result.trail.size() << ") ---\n";
  for (const auto& e : result.trail)
    out << "  it=" << zero_padded(e->iteration) << " step=" << zero_padded(e->step) << " " << padded(e->action, 20)
        << " state=" << signature_text(e->state_before) << " -> " << e->outcome << "\n";

  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw OSError("cannot write " + path.string());
  file << out.str();
  // Closing before the last test flushes the buffer, so a write that fails only at that point,
  // such as on a full disk, is still reported as an error.
  file.close();
  if (!file) throw OSError("cannot write " + path.string());
  return path;
}

PluginCaps detect_plugin_caps(WindowLinks& widget) {
  // Every key is listed up front as false, so the report shows absent capabilities too; `set`
  // changes existing rows and ignores an unknown key.
  PluginCaps caps = {{"opencv", false}, {"qai", false}, {"ixa_ai", false}, {"qlk_fingerprint", false},
                     {"compiled_pipeline", false}};
  const auto set = [&](const char* key) {
    for (auto& [k, v] : caps)
      if (k == key) v = true;
  };
  const auto names = widget.require_operation<std::vector<std::string>()>("pp_tab.get_pp_names")();
  for (const std::set<std::string> distinct(names.begin(), names.end()); const auto& name : distinct) {
    std::string n = name;
    // The unsigned char parameter is needed: tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const auto has = [&](const char* part) { return n.find(part) != std::string::npos; };
    // Matching is by part of the lower-case name, so "GaussBlur" sets "opencv". The tests are
    // independent, and one name may set several keys.
    if (has("gauss") || has("wiener") || has("iwgif")) set("opencv");
    if (has("qai")) set("qai");
    if (has("ixa")) set("ixa_ai");
    if (has("qlk")) set("qlk_fingerprint");
  }
  // The registry is optional: a missing or empty operation, or one that throws, leaves
  // "compiled_pipeline" false. The name listing above is outside this block, so its errors reach
  // the caller.
  try {
    if (const auto* list = widget.operation_as<std::vector<std::string>()>("compiled_pipeline_registry.list_compiled");
        list && *list && !(*list)().empty())
      set("compiled_pipeline");
  } catch (...) {
  }
  return caps;
}

}  // namespace pelorix::smoke
