// The harness target "fuzz": registers and selects synthetic cameras, runs
// one WorkflowFuzzer over the main window, writes fuzz_result.json and ends
// the application with 0 (no failure), 1 (failures) or 2 (set-up failure or
// a fuzzer that broke down).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "smoke/_fuzz_engine.hpp"

namespace pelorix::gui {
class Pelorix_GUI;
}

namespace pelorix::smoke::fuzz {

inline constexpr int64_t DEFAULT_ITERATIONS = 5;
inline constexpr int64_t DEFAULT_ACTIONS_PER_ITER = 20;
inline constexpr int64_t DEFAULT_CAMERAS = 2;
inline constexpr const char* DEFAULT_SERIAL_PREFIX = "FUZZ";

struct RunOptions {
  int64_t iterations = DEFAULT_ITERATIONS;
  int64_t actions_per_iter = DEFAULT_ACTIONS_PER_ITER;
  std::optional<int64_t> seed;
  bool include_slow = false;
  bool abort_on_failure = false;
  int64_t cameras = DEFAULT_CAMERAS;
  bool quiet = false;  // accepted; changes nothing
  // How the run ends the application: QCoreApplication::exit when unset.
  std::function<void(int)> exit;
  // The fuzzer's table and crash log, for tests (the program's when unset).
  const std::vector<Action>* actions = nullptr;
  std::optional<std::filesystem::path> crash_log_path;
  // Where the run's timings go, for the benchmark.
  FuzzTimings* timings = nullptr;
};

// The whole run; ends the application through the exit function and returns.
void run(WindowLinks& win, const RunOptions& options);
// The entry program's target: the keywords its option splitter collected.
void run_target(gui::Pelorix_GUI& win, const Dict& keywords);

// FUZZ-000, FUZZ-001, ..., FUZZ-1000.
std::string serial_number(int64_t index);
// Registers and selects `n_cameras` synthetic cameras; their serials.
std::vector<std::string> _inject_cameras(WindowLinks& win, int64_t n_cameras);
void _drain(int64_t ms);
Dict _result_to_dict(const FuzzResult& result);
// Writes fuzz_result.json into $PELORIX_SMOKE_LOG_DIR; never throws.
void _write_result_json(const FuzzResult& result);

}  // namespace pelorix::smoke::fuzz
