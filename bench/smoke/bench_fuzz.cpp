// The fuzzer's pace on the real main window: `--fuzz --iterations 5
// --actions-per-iter 20 --cameras 2` run in process, its actions per second
// beside the rate its prescribed waits alone allow (the event draining after
// each action, the frame checks and the modal windows left open until the
// dismisser closed them, all as they ran). Goals: the rate at least 0.8 of
// the waits-only rate; picking an action and taking the state signature
// within 1 % of the 120 ms drain.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>
#include <memory>

#include "GUI/main_widget.hpp"
#include "package_root.hpp"
#include "smoke/fuzz.hpp"
#include "smoke/sandbox.hpp"

namespace {

using namespace pelorix;

void BM_FuzzRun(benchmark::State& state) {
  smoke::FuzzTimings t;
  for (auto _ : state) {
    auto win = std::make_unique<gui::Pelorix_GUI>();
    win->QMainWindow::show();
    smoke::WindowLinks links = smoke::links_of(*win);
    smoke::fuzz::RunOptions options;
    options.iterations = 5;
    options.actions_per_iter = 20;
    options.cameras = 2;
    options.seed = 1;
    options.exit = [](int) {};
    options.timings = &t;
    smoke::fuzz::run(links, options);
    win->close();
    win.reset();
    state.SetIterationTime(t.run_s);
  }
  const double steps = double(t.executed_steps);
  const double waits = t.drain_s + t.frame_check_s + t.modal_s;
  state.counters["actions"] = steps;
  state.counters["actions_per_s"] = steps / t.run_s;
  state.counters["waits_only_per_s"] = steps / waits;
  state.counters["rate_ratio"] = waits / t.run_s;  // goal >= 0.8
  state.counters["pick_sig_ms"] = 1000.0 * (t.pick_s + t.signature_s) / steps;
  state.counters["pick_sig_of_drain"] = (t.pick_s + t.signature_s) / steps / 0.120;  // goal <= 0.01
  state.counters["modal_s"] = t.modal_s;
  state.counters["frame_check_s"] = t.frame_check_s;
}
BENCHMARK(BM_FuzzRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("PELORIX_NO_EAGER_PROBE", "1", 0);
  setenv("PELORIX_DIR", PELORIX_BENCH_PACKAGE_DIR, 0);
  unsetenv("PELORIX_SMOKE_LOG_DIR");
  // As a harness run: the settings, QSettings and data folders are copies.
  pelorix::smoke::HarnessSandbox sandbox(pelorix::package::SETTINGS_PATH());
  setenv("PELORIX_SMOKE_LOG_DIR", (sandbox.root() / "logs").c_str(), 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
