// The workflow fuzzer: seeded iterations of eligible actions on the main
// window, every step classified (error raised, new crash log, error logged,
// frames stalled) into a trail; its observers (log capture, modal dismisser,
// event draining, frame watch, crash-log baseline); and the readable failure
// log with the plug-in capability report.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "smoke/_fuzz_actions.hpp"
#include "smoke/log_capture.hpp"

class QApplication;

namespace pelorix::smoke {

// ---------------------------------------------------------------- records

struct TrailEntry {
  int64_t iteration = 0;
  int64_t step = 0;
  std::string action;
  StateSignature state_before{};
  double elapsed_s = 0.0;
  std::string outcome;
  std::string detail;
};
using TrailEntryPtr = std::shared_ptr<const TrailEntry>;

struct FuzzResult {
  int64_t seed = 0;
  int64_t iterations = 0;
  int64_t actions_per_iter = 0;
  std::vector<TrailEntryPtr> trail;
  // The very entries of the trail whose outcome is not "ok".
  std::vector<TrailEntryPtr> failures;
  std::set<std::pair<std::string, std::string>> pairs_seen;
  std::set<StateSignature> states_seen;
  std::set<std::string> actions_seen;
  int64_t log_warning_count = 0;
  double duration_s = 0.0;
};

// Outcome word to its marker in the step log.
const std::vector<std::pair<std::string, std::string>>& outcome_markers();

// ---------------------------------------------------------------- observers

// The application object, made when there is none.
QApplication* _get_qapp();
// crash.log in the user's data folder, where the entry program writes it.
std::filesystem::path _compute_crash_log_path();
// The file's modification time in seconds, none when it does not exist.
std::optional<double> modification_time(const std::filesystem::path& path);
// The whole file as text: undecodable bytes become U+FFFD, line ends "\n".
// OSError when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// A repeating 250 ms timer that closes whatever modal window is active: a
// message box is closed, another dialog rejected, anything else closed. It
// also adds up how long the windows it dismissed were open.
class ModalDismisser : public QObject {
  Q_OBJECT

 public:
  explicit ModalDismisser(int interval_ms = 250);
  ~ModalDismisser() override;

  void stop();
  bool running() const;
  // Seconds the dismissed windows stood open before their dismissal.
  double dismissed_open_s() const { return dismissed_open_s_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _dismiss_any_modal();

  QTimer timer_;
  std::map<QObject*, std::chrono::steady_clock::time_point> shown_;
  double dismissed_open_s_ = 0.0;
};

// The running dismisser, or null when there is no application to run it in.
std::unique_ptr<ModalDismisser> _install_modal_dismisser();
// Processes the application's events for `ms` milliseconds, 5 ms apart.
void _drain_qt(int64_t ms);
// True when the active session counted `min_frames` more frames within
// `timeout` seconds, when there is no active session, or when the session
// stops (or was told to stop) meanwhile.
bool _frames_advanced(FuzzCtx& ctx, int64_t min_frames, double timeout);

// ---------------------------------------------------------------- fuzzer

struct FuzzerOptions {
  int64_t process_ms = 120;
  bool frame_watchdog = true;
  bool abort_on_failure = false;
  bool include_slow = false;
  // "stress.fuzzer" when null.
  log::Logger logger;
  // The table to pick from (the 54 actions when null) and the crash log to
  // watch (the program's when unset): tests set their own.
  const std::vector<Action>* actions = nullptr;
  std::optional<std::filesystem::path> crash_log_path;
};

// Where a run's time went, for the benchmark.
struct FuzzTimings {
  double drain_s = 0.0;
  double frame_check_s = 0.0;
  double modal_s = 0.0;
  double pick_s = 0.0;
  double signature_s = 0.0;
  // The loops of every run, and their executed (not "no eligible") steps.
  double run_s = 0.0;
  int64_t executed_steps = 0;
};

class WorkflowFuzzer {
 public:
  WorkflowFuzzer(WindowLinks& widget, Manager& manager, std::vector<std::string> serials, int64_t seed,
                 FuzzerOptions options = {});

  FuzzResult run(int64_t iterations, int64_t actions_per_iter);
  void _run_iteration(int64_t it, int64_t num_actions, FuzzResult& result);
  TrailEntryPtr _log_step(int64_t it, int64_t step, const std::string& action_name, const StateSignature& state,
                          double elapsed, const std::string& outcome, const std::string& detail,
                          FuzzResult& result);

  WindowLinks& widget;
  Manager& manager;
  std::vector<std::string> serials;
  int64_t seed;
  Rng rng;
  int64_t process_ms;
  bool frame_watchdog;
  bool abort_on_failure;
  bool include_slow;
  log::Logger log;
  QApplication* _app;
  std::shared_ptr<_LogCapture> _log_capture;
  std::filesystem::path _crash_log_path;
  std::optional<double> _crash_log_mtime_baseline;

  const FuzzTimings& timings() const { return timings_; }
  // What the last run recorded, also when it ended by an error.
  const FuzzResult& partial_result() const { return result_; }

 private:
  // Runs the action and the checks after it: the outcome and its detail.
  std::pair<std::string, std::string> guarded_step(const Action& action, FuzzCtx& ctx);

  const std::vector<Action>& actions_;
  FuzzResult result_;
  FuzzTimings timings_;
};

// A report of an error caught at a harness boundary: several lines, the
// place it was caught first, the error's type and message last.
std::string error_report(const std::exception_ptr& error, const std::string& where);
// The error's type as the report names it ("ValueError", "std::out_of_range").
std::string error_type_name(const std::exception_ptr& error);
std::string error_message(const std::exception_ptr& error);

// ---------------------------------------------------------------- reports

using PluginCaps = std::vector<std::pair<std::string, bool>>;

// The readable failure log of a run in `artifacts_dir`: its path, or none
// (and nothing created) for a run without failures.
std::optional<std::filesystem::path> dump_failure_log(const FuzzResult& result,
                                                      const std::filesystem::path& artifacts_dir,
                                                      const PluginCaps& plugin_caps);
// Which optional step families the window offers, and whether a compiled
// pipeline is registered.
PluginCaps detect_plugin_caps(WindowLinks& widget);

}  // namespace pelorix::smoke
