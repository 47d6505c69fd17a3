// Pipeline management on 1440x1080 10-bit frames:
// In the ratio table "subject" is the compiled library or the benchmark pass
// and "bare" the runner or the direct call.
//  - a chain compiled by the build helper beside the runner on the same chain
//    and settings (four steps with the Wiener filter, and three without);
//    goal: not slower (ratio <= 1.0);
//  - one benchmark pass of the speed test (run_pipeline_benchmark) beside
//    the session's pipeline called directly; goal: within 1.05x;
//  - after the pairs, the synthetic sweep's cost beyond its measuring
//    windows, against half a window.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "GUI/speed_test_worker.hpp"
#include "bench_folder.hpp"
#include "core/defaults.hpp"
#include "core/manager.hpp"
#include "core/step_classes.hpp"
#include "pair_benchmark.hpp"
#include "postproc/pipeline.hpp"
#include "postproc/wiener_fft.hpp"
#include "tools/build_pipeline/pipeline_compiler.hpp"
#include "tools/omp_runtime.hpp"
#include "tools/pipeline_loader.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace pelorix;

namespace {

constexpr int64_t kW = 1440, kH = 1080, kRgb = 400;

// Runs a program with an argument vector; its output goes to `log`.
int run_program(const std::vector<std::string>& args, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::shared_ptr<Frame> test_frame() {
  auto f = Frame::allocate(kW, kH, 10, 1023);
  std::mt19937 rng(7);
  for (int64_t r = 0; r < kH; ++r)
    for (int64_t c = 0; c < kW; ++c)
      f->data[r * kW + c] = uint16_t((r * 3 + c * 5 + (rng() % 97)) % 1024);
  return f;
}

Dict chain_settings() {
  Dict s = get_postproc_settings_for_camera(CAMERA_TYPE_SIMULATED, kW, kH);
  s.at("pixelCorrection")
      .as_dict()
      .set("bad_pixels", cv::Mat((cv::Mat_<int32_t>(3, 2) << 5, 7, 100, 100, 700, 900)));
  s.at("whiteBalance").as_dict().set("red_gain", 1.2);
  s.at("wienerFilter").as_dict().set("sigma_x", 1.5);
  return s;
}

std::unique_ptr<Pipeline> runner(const Dict& settings, const std::vector<std::string>& chain) {
  auto p = std::make_unique<Pipeline>();
  p->allocate(kH, kW, kRgb, kRgb);
  p->set_clr(false);
  const StepClassMap classes = get_pp_classes_map();
  for (size_t i = 0; i < chain.size(); ++i) {
    const Dict& entry = settings.at(chain[i]).as_dict();
    auto step = classes.find(chain[i])->create(image_size_entry(entry, "mono_image_size"),
                                               image_size_entry(entry, "rgb_image_size"), false);
    step->update_settings(entry, false);
    p->add_pp(std::move(step), chain[i], int64_t(i));
  }
  return p;
}

// The chain compiled by the build helper into `dir`; empty when the build
// failed (its log says why).
fs::path compile(const fs::path& dir, const std::string& name, const Dict& settings,
                 const std::vector<std::string>& chain) {
  Dict s = settings;
  List active;
  for (const auto& k : chain) active.emplace_back(k);
  s.set("active", active);
  s.set("mono_image_size", int_pair(kH, kW));
  s.set("rgb_image_size", int_pair(kRgb, kRgb));
  const fs::path spec = dir / (name + "_spec.json");
  pipeline_compiler::spec_save_json(pipeline_compiler::analyze_settings(name, s), spec);
  const fs::path out = dir / name;
  const fs::path helper = fs::path(PELORIX_BENCH_BINARY_DIR) / "pelorix_build_pipeline";
  const int rc = run_program({helper.string(), "--spec", spec.string(), "--output", out.string(),
                              "--no-timestamp", "--name", name, "--package-dir",
                              PELORIX_BENCH_PACKAGE_DIR},
                             dir / (name + "_helper.txt"));
  if (rc != 0) {
    std::fprintf(stderr, "build of %s failed (%d); see %s\n", name.c_str(), rc,
                 (out / "compile_log.txt").c_str());
    return {};
  }
  return out / (name + ".so");
}

// The synthetic sweep at one count, timed whole, less its measuring windows.
void report_sweep_overhead() {
  constexpr double warmup = 0.2, measure = 0.5;
  Dict snapshot{{"pp_types", List{Value("basic"), Value("pixelCorrection"), Value("whiteBalance")}},
                {"pp_settings", Dict{}},
                {"clr_mode", false},
                {"width", kW},
                {"height", kH}};
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    gui::SpeedTestWorker worker(snapshot, {1}, nullptr, warmup, measure);
    bool ok = false;
    QObject::connect(&worker, &gui::SpeedTestWorker::finished, [&](const List&) { ok = true; });
    const auto t0 = std::chrono::steady_clock::now();
    worker.run();
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
      std::printf("synthetic sweep failed\n");
      return;
    }
    // Its windows: the warm-up, the per-count warm-up (at most 0.2 s) and
    // the measurement.
    best = std::min(best, total - (warmup + std::min(0.2, warmup) + measure));
  }
  std::printf("\nsynthetic sweep beyond its windows: %.3f s (half a window: %.3f s)%s\n", best,
              measure / 2, best > measure / 2 ? "  over the goal" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = bench::own_temp_folder();
  omp_runtime::set_num_threads(omp_runtime::get_hw_concurrency());
  const Dict settings = chain_settings();
  const auto frame = test_frame();
  const cv::Mat raw(int(kH), int(kW), CV_16U, frame->data);

  // Both sides run measured transforms: the runner's planner measures them,
  // and the library finds them in the wisdom.
  {
    WienerFilter warm({kH, kW}, {kRgb, kRgb}, false);
    warm.base_initialization({kH, kW});
    fftw_runtime::wait_until_planned(600.0);
  }

  std::vector<bench::PairCase> cases;
  std::vector<std::shared_ptr<void>> keep;
  const std::pair<const char*, std::vector<std::string>> chains[] = {
      {"four_steps", {"basic", "pixelCorrection", "whiteBalance", "wienerFilter"}},
      {"without_wiener", {"basic", "pixelCorrection", "whiteBalance"}},
  };
  for (const auto& [name, chain] : chains) {
    const fs::path lib = compile(dir, name, settings, chain);
    if (lib.empty()) continue;
    auto loader = std::make_shared<CompiledPipelineLoader>(lib);
    loader->create(kW, kH, kRgb, kRgb);
    std::shared_ptr<Pipeline> reference = runner(settings, chain);
    keep.push_back(loader);
    keep.push_back(reference);
    cases.push_back({name, [loader, raw] { loader->process_mono(raw, 0, 0, 10, 1023); },
                     [reference, frame] { reference->process_mono(*frame); }});
  }

  // One benchmark pass beside the session's pipeline called directly, on
  // the same waiting frame.
  auto manager = std::make_shared<Manager>(log::get("bench"));
  manager->add_synth_camera("B", kW, kH);
  const LiveSessionPtr session = manager->create_session("B");
  manager->add_postprocessing("pixelCorrection", 1);
  manager->add_postprocessing("whiteBalance", 2);
  const FramePtr waiting = manager->session_frame("B");
  waiting->mark_received();
  cases.push_back({"benchmark_pass",
                   [manager, session] { manager->run_pipeline_benchmark(*session); },
                   [session, waiting] { session->pipeline()->process_mono(*waiting); }});

  bench::run_pairs(argc, argv, cases, "subject");
  report_sweep_overhead();
  return 0;
}
