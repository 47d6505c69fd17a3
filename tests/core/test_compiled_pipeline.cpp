// Compiling a chain with the system compiler: the analysis, the build
// helper's phases and files, and the library's output beside the runner's on
// a 10-bit frame, in mono and in colour; the refusals.
#include <gtest/gtest.h>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "common/errors.hpp"
#include "core/defaults.hpp"
#include "core/step_classes.hpp"
#include "postproc/compiled_pipeline_pp.hpp"
#include "postproc/base_steps.hpp"
#include "postproc/pipeline.hpp"
#include "postproc/wiener_fft.hpp"
#include "tools/omp_runtime.hpp"
#include "tools/build_pipeline/pipeline_compiler.hpp"
#include "tools/pipeline_loader.hpp"
#include "test_paths.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace pelorix;
using nlohmann::json;

namespace {

struct RunResult {
  int exit_code = -1;
  std::string output;
};

// Runs a program with an argument vector and collects what it prints. With
// `file_size_limit`, neither it nor what it starts can grow a file past that
// many bytes (a write past it fails, as on a full disk).
RunResult run_program(const std::vector<std::string>& args,
                      std::optional<rlim_t> file_size_limit = std::nullopt) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = 0;
  if (file_size_limit) {
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      signal(SIGXFSZ, SIG_IGN);  // stays ignored across exec
      const rlimit limit{*file_size_limit, *file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) == 0) execve(argv[0], argv.data(), environ);
      _exit(127);
    }
    rc = pid < 0 ? errno : 0;
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  close(fds[1]);
  RunResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, size_t(n));
  close(fds[0]);
  if (rc != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::vector<std::string> phases_of(const std::string& output) {
  std::vector<std::string> ids;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("[PHASE] ", 0) == 0) ids.push_back(line.substr(8));
  return ids;
}

const fs::path kHelper = fs::path(PELORIX_TEST_BINARY_DIR) / "pelorix_build_pipeline";

// A 10-bit frame with structure in every part (gradient plus a pattern).
std::shared_ptr<Frame> test_frame(int64_t w, int64_t h) {
  auto f = Frame::allocate(w, h, 10, 1023);
  std::mt19937 rng(7);
  for (int64_t r = 0; r < h; ++r)
    for (int64_t c = 0; c < w; ++c)
      f->data[r * w + c] = uint16_t((r * 3 + c * 5 + (rng() % 97)) % 1024);
  return f;
}

class CompileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runner and the library plan their transforms for one thread count.
    saved_threads = omp_runtime::get_max_threads();
#if defined(__SANITIZE_THREAD__)
    // OpenMP's threads hand work back where ThreadSanitizer cannot see.
    omp_runtime::set_num_threads(1);
#else
    omp_runtime::set_num_threads(2);
#endif
    std::random_device rd;
    dir = fs::temp_directory_path() / ("pelorix_compile_" + std::to_string(rd()));
    fs::create_directories(dir);
    settings = get_postproc_settings_for_camera(CAMERA_TYPE_SIMULATED, kW, kH);
  }
  void TearDown() override {
    fs::remove_all(dir);
    omp_runtime::set_num_threads(saved_threads);
  }

  Dict compiler_settings(const std::vector<std::string>& chain) const {
    Dict s = settings;
    List active;
    for (const auto& k : chain) active.emplace_back(k);
    s.set("active", active);
    s.set("mono_image_size", int_pair(kH, kW));
    s.set("rgb_image_size", int_pair(kRgb, kRgb));
    return s;
  }

  // Analysis, helper, and the library path; the helper's output is kept.
  fs::path compile(const std::string& name, const std::vector<std::string>& chain) {
    const json spec = pipeline_compiler::analyze_settings(name, compiler_settings(chain));
    const fs::path spec_path = dir / (name + "_spec.json");
    pipeline_compiler::spec_save_json(spec, spec_path);
    const fs::path out = dir / name;
    last = run_program({kHelper.string(), "--spec", spec_path.string(), "--output", out.string(),
                        "--no-timestamp", "--name", name, "--package-dir", PELORIX_TEST_PACKAGE_DIR});
    // A failed build shows its log in the test's output.
    if (last.exit_code != 0) {
      std::ifstream log(out / "compile_log.txt");
      last.output += std::string(std::istreambuf_iterator<char>(log), {});
    }
    return out / (name + ".so");
  }

  // The runner on the same chain and settings.
  std::unique_ptr<Pipeline> runner(const std::vector<std::string>& chain, bool colour) const {
    auto p = std::make_unique<Pipeline>();
    p->allocate(kH, kW, kRgb, kRgb);
    p->set_clr(colour);
    const StepClassMap classes = get_pp_classes_map();
    for (size_t i = 0; i < chain.size(); ++i) {
      const Dict& entry = settings.at(chain[i]).as_dict();
      auto step = classes.find(chain[i])->create(image_size_entry(entry, "mono_image_size"),
                                                 image_size_entry(entry, "rgb_image_size"), colour);
      step->update_settings(entry, colour);
      p->add_pp(std::move(step), chain[i], int64_t(i));
    }
    return p;
  }

  // Both sides run measured plans: the runner's cache measures them, and
  // the library finds them in FFTW's wisdom.
  void measure_plans() {
    WienerFilter warm({kH, kW}, {kRgb, kRgb}, false);
    warm.base_initialization({kH, kW});
    ASSERT_TRUE(fftw_runtime::wait_until_planned(300.0));
  }

  // One frame through the library and through the runner: the same bytes.
  void expect_mono_matches_runner(const fs::path& lib, const std::vector<std::string>& chain) {
    const auto frame = test_frame(kW, kH);
    auto reference = runner(chain, false);
    ASSERT_TRUE(reference->process_mono(*frame));
    CompiledPipelineLoader loader(lib);
    loader.create(kW, kH, kRgb, kRgb);
    ASSERT_EQ(loader.process_mono(cv::Mat(int(kH), int(kW), CV_16U, frame->data), 0, 0, 10, 1023), 0);
    expect_equal(reference->get_mono_u8(), *loader.get_output_mono_u8());
  }

  static void expect_equal(const cv::Mat& expected, const cv::Mat& got) {
    ASSERT_EQ(expected.size, got.size);
    ASSERT_EQ(expected.type(), got.type());
    EXPECT_EQ(cv::countNonZero(expected.reshape(1) != got.reshape(1)), 0);
  }

  static constexpr int64_t kW = 320, kH = 240, kRgb = 64;
  int saved_threads = 1;
  fs::path dir;
  Dict settings;
  RunResult last;
};

// A full disk: the build fails naming the file it could not write and why,
// the library and manifest of an earlier build stay as they were, and
// nothing staged is left beside them.
TEST_F(CompileTest, AFullDiskFailsWithTheReasonAndKeepsTheEarlierBuild) {
  const std::string name = "full_disk";
  const fs::path spec_path = dir / "spec.json", out = dir / name;
  pipeline_compiler::spec_save_json(
      pipeline_compiler::analyze_settings(name, compiler_settings({"basic", "pixelCorrection"})),
      spec_path);
  fs::create_directories(out);
  std::ofstream(out / (name + ".so")) << "the earlier library";
  std::ofstream(out / (name + "_manifest.json")) << "the earlier manifest";
  last = run_program({kHelper.string(), "--spec", spec_path.string(), "--output", out.string(),
                      "--no-timestamp", "--name", name, "--package-dir", PELORIX_TEST_PACKAGE_DIR},
                     200);
  EXPECT_EQ(last.exit_code, 1) << last.output;
  EXPECT_NE(last.output.find("[ERROR] cannot write " + (out.string())), std::string::npos)
      << last.output;
  EXPECT_NE(last.output.find(": File too large"), std::string::npos) << last.output;
  std::ifstream library(out / (name + ".so")), manifest(out / (name + "_manifest.json"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(library), {}), "the earlier library");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(manifest), {}), "the earlier manifest");
  for (const auto& entry : fs::directory_iterator(out))
    EXPECT_EQ(entry.path().filename().string().rfind(".pelorix-", 0), std::string::npos)
        << entry.path();
}

TEST_F(CompileTest, MonoCorrectionChainMatchesTheRunner) {
  Dict& pc = settings.at("pixelCorrection").as_dict();
  cv::Mat bad = (cv::Mat_<int32_t>(4, 2) << 10, 10, 10, 11, 200, 300, 0, 0);
  pc.set("bad_pixels", bad);
  const std::vector<std::string> chain{"basic", "pixelCorrection"};
  const fs::path lib = compile("mono_fix", chain);
  ASSERT_EQ(last.exit_code, 0) << last.output;
  EXPECT_EQ(phases_of(last.output),
            (std::vector<std::string>{"analyze", "codegen", "compile_baseline", "compile_avx2",
                                      "link", "copy_deps", "manifest", "done"}));
  EXPECT_TRUE(fs::is_regular_file(lib.parent_path() / "compile_log.txt"));
  const PipelineInfo info = read_pipeline_manifest(lib);
  EXPECT_EQ(info.pp_chain, "basic;pixelCorrection");
  EXPECT_TRUE(info.supports_mono);
  EXPECT_FALSE(info.supports_color);

  expect_mono_matches_runner(lib, chain);
}

TEST_F(CompileTest, FourStepMonoChainMatchesTheRunner) {
  settings.at("pixelCorrection").as_dict().set("bad_pixels", cv::Mat((cv::Mat_<int32_t>(2, 2) << 5, 7, 100, 100)));
  settings.at("wienerFilter").as_dict().set("sigma_x", 1.5);
  settings.at("whiteBalance").as_dict().set("red_gain", 1.2);
  const std::vector<std::string> chain{"basic", "pixelCorrection", "whiteBalance", "wienerFilter"};
  measure_plans();
  const fs::path lib = compile("four_steps", chain);
  ASSERT_EQ(last.exit_code, 0) << last.output;
  const PipelineInfo info = read_pipeline_manifest(lib);
  EXPECT_TRUE(info.supports_mono);
  EXPECT_FALSE(info.supports_color);

  expect_mono_matches_runner(lib, chain);
}

TEST_F(CompileTest, ColourWhiteBalanceChainMatchesTheRunner) {
  Dict& wb = settings.at("whiteBalance").as_dict();
  wb.set("matrix_enabled", 1);
  wb.set("red_gain", 1.3);
  const int side = int(kRgb);
  cv::Mat red_calibration(side, side, CV_64F);
  cv::randu(red_calibration, 0.5, 2.0);
  wb.set("red_Arr", red_calibration);
  Dict& basic = settings.at("basic").as_dict();
  basic.set("red_channel_centre", int_pair(60, 60));
  basic.set("green_channel_centre", int_pair(120, 160));
  basic.set("blue_channel_centre", int_pair(180, 260));
  const std::vector<std::string> chain{"basic", "whiteBalance"};
  const fs::path lib = compile("colour_wb", chain);
  ASSERT_EQ(last.exit_code, 0) << last.output;
  const PipelineInfo info = read_pipeline_manifest(lib);
  EXPECT_FALSE(info.supports_mono);
  EXPECT_TRUE(info.supports_color);

  const auto frame = test_frame(kW, kH);
  auto reference = runner(chain, true);
  ASSERT_TRUE(reference->process_color(*frame));
  std::vector<cv::Mat> expected;
  cv::split(reference->get_color_u8(), expected);

  Basic cut({kH, kW}, {kRgb, kRgb}, true);
  cut.update_settings(basic, true);
  Planes planes;
  for (auto& p : planes) p.create(int(kRgb), int(kRgb), CV_64F);
  PipelineContext ctx;
  cut.pp_clr_frame_float64(ctx, *frame, planes[0], planes[1], planes[2]);
  CompiledPipelineLoader loader(lib);
  loader.create(kW, kH, kRgb, kRgb);
  ASSERT_TRUE(loader.has_wb_state());
  ASSERT_EQ(loader.process_color(planes[0], planes[1], planes[2], 0, 0, 10, 1023), 0);
  const auto got = *loader.get_output_clr();
  for (int k = 0; k < 3; ++k) expect_equal(expected[size_t(k)], got[size_t(k)]);
}

}  // namespace
