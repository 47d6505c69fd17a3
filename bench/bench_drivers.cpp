// The camera drivers' per-frame conversions at 2592 x 1944, each beside a
// memcpy of the same output bytes. Goal: each within 3x of its memcpy on one
// core, with no allocation per frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "platform/uvcbridge/convert.hpp"

namespace {

// 5,038,848 samples, so an output frame of 16-bit samples takes 10,077,696 bytes.
constexpr size_t kWidth = 2592, kHeight = 1944, kSamples = kWidth * kHeight;
constexpr double kGoal = 3.0;

// Allocations made while a timed loop runs.
std::atomic<long> allocations{0};

struct Buffers {
  std::vector<uint8_t> yuy2 = std::vector<uint8_t>(2 * kSamples);
  // NV12 stores a full-resolution luma plane followed by interleaved chroma of half that size.
  std::vector<uint8_t> nv12 = std::vector<uint8_t>(kSamples + kSamples / 2);
  std::vector<uint8_t> raw10 = std::vector<uint8_t>(pelorix::uvc::packed_raw10_bytes(kSamples));
  std::vector<uint16_t> out = std::vector<uint16_t>(kSamples);
  std::vector<uint16_t> reference_src = std::vector<uint16_t>(kSamples);
  Buffers() {
    // The multipliers here are odd, so the byte patterns run through all 256 values before they
    // repeat. Writing them also touches the pages before timing.
    for (size_t i = 0; i < yuy2.size(); ++i) yuy2[i] = uint8_t(i * 31);
    for (size_t i = 0; i < nv12.size(); ++i) nv12[i] = uint8_t(i * 17);
    for (size_t i = 0; i < raw10.size(); ++i) raw10[i] = uint8_t(i * 13);
    for (size_t i = 0; i < kSamples; ++i) reference_src[i] = uint16_t(i);
  }
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

// Times one conversion on the shared buffers. The count is read after the warm-up call, so
// building the buffers and any first-call setup stay out of it.
template <class F>
void run(benchmark::State& state, F convert) {
  auto& b = buffers();
  convert(b);  // warm the pages
  const long before = allocations.load();
  for (auto _ : state) {
    convert(b);
    // Together these two make the output count as used, so the compiler cannot drop the
    // conversion.
    benchmark::DoNotOptimize(b.out.data());
    benchmark::ClobberMemory();
  }
  // Taking at least 1 guards the division. Three allocations over 100 iterations would show as
  // 0.03.
  state.counters["allocs_per_frame"] =
      double(allocations.load() - before) / double(std::max<int64_t>(1, state.iterations()));
  // Counts output bytes, not input bytes, so the throughput compares directly with the memcpy.
  state.SetBytesProcessed(state.iterations() * int64_t(kSamples * sizeof(uint16_t)));
}

void BM_memcpy_output(benchmark::State& state) {
  run(state, [](Buffers& b) {
    std::memcpy(b.out.data(), b.reference_src.data(), kSamples * sizeof(uint16_t));
  });
}
void BM_yuy2_to_10bit(benchmark::State& state) {
  run(state, [](Buffers& b) { pelorix::uvc::yuy2_to_10bit(b.out.data(), b.yuy2.data(), kSamples); });
}
void BM_nv12_luma(benchmark::State& state) {
  run(state,
      [](Buffers& b) { pelorix::uvc::nv12_luma_to_16bit(b.out.data(), b.nv12.data(), kSamples); });
}
void BM_raw10_unpack(benchmark::State& state) {
  run(state, [](Buffers& b) {
    pelorix::uvc::unpack_raw10_to_16bit(b.out.data(), b.raw10.data(), kSamples);
  });
}

// UseRealTime adds /real_time to the reported name, which print_ratios looks up. The benchmarks
// must also share one time unit, since their times are divided without conversion.
BENCHMARK(BM_memcpy_output)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_yuy2_to_10bit)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_nv12_luma)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_raw10_unpack)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps each benchmark's time per frame for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Skips aggregates such as mean and median; with repetitions, the last one overwrites the
    // earlier ones.
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  int print_ratios() const {
    const auto ref = times_.find("BM_memcpy_output/real_time");
    // A benchmark filter can leave out the memcpy, and without it there is no ratio to print.
    if (ref == times_.end()) return 0;
    int failures = 0;
    std::printf("\nRatio to memcpy of the %zu output bytes (goal <= %.1f):\n",
                kSamples * sizeof(uint16_t), kGoal);
    for (const auto& [name, t] : times_) {
      if (name == ref->first) continue;
      const double ratio = t / ref->second;
      std::printf("  %-28s %6.2fx  %s\n", name.c_str(), ratio, ratio <= kGoal ? "ok" : "SLOW");
      failures += ratio > kGoal;
    }
    return failures;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// GCC pairs the inlined malloc with the replaced delete and warns of a
// mismatch that is not there: both sides of the pair are ours.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  // Counts what goes through this operator, not direct calls of malloc. Relaxed order is enough,
  // as only the total matters.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a size of zero asks for
  // one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.print_ratios();
  return 0;
}
