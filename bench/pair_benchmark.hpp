// A case timed twice in one run, as the subject and as the bare reference it
// wraps, with a table of subject time over reference time at the end (the
// median stands for a case run with --benchmark_repetitions).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pelorix::bench {

struct PairCase {
  std::string name;
  std::function<void()> subject, bare;
};

class PairRatioReporter : public benchmark::ConsoleReporter {
 public:
  PairRatioReporter(std::string subject, double goal) : subject_(std::move(subject)), goal_(goal) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const std::string name = run.run_name.str();
      if (run.error_occurred || (run.run_type == Run::RT_Aggregate && !median)) continue;
      if (!times_.count(name)) order_.push_back(name);
      if (median || !medians_.count(name)) times_[name] = run.GetAdjustedRealTime();
      if (median) medians_.insert(name);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-30s %12s %12s %8s\n", "case", subject_.c_str(), "bare", "ratio");
    const std::string tag = "/" + subject_;
    for (const std::string& name : order_) {
      const auto at = name.find(tag);
      if (at == std::string::npos) continue;
      std::string bare = name;
      bare.replace(at, tag.size(), "/bare");
      if (!times_.count(bare)) continue;
      const double ratio = times_[name] / times_[bare];
      std::printf("%-30s %12.3f %12.3f %8.2f%s\n", name.substr(0, at).c_str(), times_[name],
                  times_[bare], ratio, goal_ > 0 && ratio > goal_ ? "  over the goal" : "");
    }
  }

 private:
  std::string subject_;
  double goal_;
  std::vector<std::string> order_;
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

// Registers "<name>/<subject>" and "<name>/bare" for every case.
inline void register_pairs(const std::vector<PairCase>& cases, const std::string& subject) {
  for (const PairCase& c : cases) {
    const std::pair<std::string, std::function<void()>> sides[] = {{"/" + subject, c.subject},
                                                                    {"/bare", c.bare}};
    for (const auto& [side, fn] : sides)
      benchmark::RegisterBenchmark((c.name + side).c_str(),
                                   [fn = fn](benchmark::State& state) {
                                     for (auto _ : state) fn();
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  }
}

// Registers the cases, runs them and prints the ratios (marking those above
// `goal` when it is positive).
inline int run_pairs(int argc, char** argv, const std::vector<PairCase>& cases,
                     const std::string& subject, double goal = 0.0) {
  register_pairs(cases, subject);
  benchmark::Initialize(&argc, argv);
  PairRatioReporter reporter(subject, goal);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace pelorix::bench
