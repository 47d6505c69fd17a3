// The log window over a long run: 200 000 appended lines, the event loop
// running every 100 lines as it does between queued log signals. The time per
// line of the last 10 000 lines is set beside that of the first 10 000 (goal:
// within 1.5x), each the median of ten runs of 1 000 lines so that a busy
// machine's pauses do not decide it; resident memory after the cap is set
// beside memory at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "GUI/windows/logging_window.hpp"

namespace {

constexpr int kLines = 200000;
constexpr int kWindow = 10000;
constexpr int kEventLoopEvery = 100;
constexpr int kSlice = 1000;

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

double resident_mb() {
  long pages_total = 0, pages_resident = 0;
  std::ifstream("/proc/self/statm") >> pages_total >> pages_resident;
  return pages_resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_AppendLogLongRun(benchmark::State& state) {
  for (auto _ : state) {
    pelorix::gui::LoggingWindow window;
    window.show();
    QElapsedTimer clock;
    std::vector<double> first_slices, last_slices;  // microseconds per line
    double rss_after_cap = 0;
    for (int i = 0; i < kLines; ++i) {
      if (i % kSlice == 0) clock.start();
      window.appendLog(
          QString("2025-03-14 09:26 - INFO - [LiveSession] SimCam-1 frame %1 processed in 3.2 ms")
              .arg(i));
      if ((i + 1) % kEventLoopEvery == 0) QApplication::processEvents();
      if ((i + 1) % kSlice == 0) {
        const double us = clock.nsecsElapsed() / 1e3 / kSlice;
        if (i < kWindow) first_slices.push_back(us);
        if (i >= kLines - kWindow) last_slices.push_back(us);
      }
      if (i + 1 == pelorix::gui::LOG_WINDOW_MAX_LINES + kWindow) rss_after_cap = resident_mb();
    }
    const double first_us = median(first_slices), last_us = median(last_slices);
    state.counters["first_us_per_line"] = first_us;
    state.counters["last_us_per_line"] = last_us;
    state.counters["last_over_first"] = last_us / first_us;
    state.counters["rss_after_cap_MB"] = rss_after_cap;
    state.counters["rss_growth_after_cap_MB"] = resident_mb() - rss_after_cap;
    std::printf(
        "appendLog: last 10 000 lines %.1f us/line, first 10 000 %.1f us/line: %.2fx (goal <= "
        "1.5x); "
        "resident memory %.1f MB after the cap, %+.1f MB by the end\n",
        last_us, first_us, last_us / first_us, rss_after_cap, resident_mb() - rss_after_cap);
  }
}
BENCHMARK(BM_AppendLogLongRun)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
