// The entry program of runhost: environment defaults, the split of the harness
// options from Qt's arguments, the start-up sequence with its splash and the
// UVC binding initialised on a thread, the harness dispatch, and the crash
// report when start-up fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/value.hpp"

namespace pelorix::gui {
class Pelorix_GUI;
}

namespace pelorix::entry {

// The harness options, fresh defaults on every split.
struct PlxArgs {
  std::optional<std::string> smoke;
  int64_t cycles = 3;
  int64_t iterations = 5;
  int64_t actions_per_iter = 20;
  std::optional<int64_t> seed;
  int64_t cameras = 2;
  bool include_slow = false;
  bool abort_on_failure = false;
  bool quiet = false;
  bool exit_after_smoke = true;

  bool operator==(const PlxArgs&) const = default;
};

// (harness options, remaining arguments): the remaining list starts with the
// program path and holds, in order, every argument the split did not take.
// Never fails on bad option values.
std::pair<PlxArgs, std::vector<std::string>> _split_smoke_args(
    const std::vector<std::string>& argv);

// OMP_NUM_THREADS=4 and OMP_WAIT_POLICY=PASSIVE, each only when absent (an
// empty value stays); true when either was set here.
bool set_omp_defaults();
// The OpenMP runtime reads its variables when it is loaded, before main: a
// default set here reaches it only in a new image of the process. Sets the
// defaults and, when either was missing, runs the program again in place
// with the same arguments (once: a marker in the environment stops a second
// round). Returns only when no new run was needed or it could not be made.
void apply_omp_defaults(char** argv);

// The keywords a harness target's run gets: the seven fuzz options for
// "fuzz", `cycles` alone for any other name.
Dict _smoke_kwargs(const std::string& name, const PlxArgs& args);

// A harness target: run(win, keywords), called once from a 0 ms timer after
// the window is shown; it ends the event loop itself with its exit code.
using HarnessRun = std::function<void(gui::Pelorix_GUI& win, const Dict& keywords)>;
// The targets by name ("fuzz", "redock"), filled by the harness.
const std::map<std::string, HarnessRun>& harness_targets();

// crash.log in the user's data folder (package::user_places()).
std::filesystem::path _get_crash_log_path();
// Writes `msg` to crash.log in the user's data folder, else to crash.log in
// the log folder, else to a private file "crash-XXXXXX.log" in one of them
// (an earlier refused start's, else a new one). Each file is replaced only
// once the new text is whole in it: a failed write (a full disk) leaves the
// old one as it was. The path written, or none when nothing could be.
std::optional<std::filesystem::path> _write_crash_log(const std::string& msg);
// Records the crash text of a failed start: _write_crash_log, and the text
// on standard error too when crash.log in the data folder did not take it or
// the run is a harness run (its folders go at exit). The text of the
// start-up error box: it names the file written, or says none was.
std::string report_failed_start(const std::string& text, const std::string& report, bool harness);
// Writes `msg` (replacing the file) to the first of `paths` that takes it.
std::optional<std::filesystem::path> write_first(const std::string& msg,
                                                 const std::vector<std::filesystem::path>& paths);
// The crash text of a failed start: header, runtime, executable, working
// folder, a rule, then the error's type and message.
std::string crash_text(const std::exception_ptr& error);
// The error's demangled type and message, "pelorix::ValueError: bad value".
std::string describe_exception(const std::exception_ptr& error);

// Body of the start-up driver thread; never throws.
void _init_uvcshim_on_worker(const log::Logger& log);

// How long start-up waits for the UVC binding before it goes on without it.
inline constexpr std::chrono::seconds kUvcInitLimit{10};

// The event loop of the shown window; its exit status. A close of the window
// while the start-up window repainted, before the loop ran, ends the program
// without it: the loop would wait for ever for a window that is gone.
int run_event_loop(const gui::Pelorix_GUI& win);

// The program's way out once its event loop has returned with
// `exit_status`: the window goes first. Work given up at close that still
// runs uses the program's static objects: the process then ends at once,
// without destroying them, once the log says so and `before_exit` has run
// (a harness run's folder goes). Otherwise returns `exit_status`.
int end_program(std::unique_ptr<gui::Pelorix_GUI> win, int exit_status,
                const std::function<void()>& before_exit = {});

// The whole program: steps 1 to 13 and the crash report; the exit status.
int main(int argc, char** argv);

}  // namespace pelorix::entry
