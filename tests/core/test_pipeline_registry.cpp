// The compiled-pipeline registry, copies into the pipelines folder, the
// compiled step in the runner, and the pipeline benchmark's claim of a frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/errors.hpp"
#include "core/manager.hpp"
#include "postproc/compiled_pipeline_pp.hpp"
#include "postproc/pipeline.hpp"
#include "support/log_capture.hpp"
#include "test_paths.hpp"

namespace fs = std::filesystem;
using namespace pelorix;

namespace {

const fs::path kFakes = PELORIX_FAKE_PIPELINE_DIR;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("pelorix_registry_" + std::to_string(rd()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path library(const fs::path& folder, const std::string& stem,
                   const char* manifest = nullptr, const char* fake = "fake_pipeline_full") {
    fs::create_directories(folder);
    fs::copy_file(kFakes / (std::string(fake) + ".so"), folder / (stem + ".so"),
                  fs::copy_options::overwrite_existing);
    if (manifest)
      std::ofstream(folder / (stem + "_manifest.json")) << manifest;
    else
      fs::copy_file(kFakes / "fake_pipeline_full_manifest.json", folder / (stem + "_manifest.json"),
                    fs::copy_options::overwrite_existing);
    return folder / (stem + ".so");
  }

  fs::path dir;
};

constexpr const char* kMonoOnly =
    R"({"spec_version": "2.0", "pp_chain": ["basic"], "supports_mono": true, "supports_color": false})";

TEST_F(RegistryTest, ScanRegistersWhatItFindsOneLevelDown) {
  const fs::path canonical = dir / "pipelines", package = dir / "package";
  library(canonical / "a", "alpha");
  library(canonical, "beta", kMonoOnly);
  library(package, "gamma");
  library(canonical / "a" / "deeper", "too_deep");
  library(canonical / "c", "no_manifest", "");  // empty manifest: refused
  fs::remove(canonical / "c" / "no_manifest_manifest.json");
  CompiledPipelineRegistry r({canonical, package});
  EXPECT_EQ(r.canonical_dir(), canonical);
  EXPECT_EQ(r.scan(), 3);
  EXPECT_EQ(r.names(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(r.names_for_mode(true), (std::vector<std::string>{"alpha", "gamma"}));
  EXPECT_EQ(r.names_for_mode(false), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(r.get("alpha")->pp_chain, (std::vector<std::string>{"pixelCorrection", "whiteBalance"}));

  const auto entry = r.settings_for("alpha", {240, 320}, {64, 64}, int_pair(1, 2));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->at("mono_image_size"), int_pair(240, 320));
  EXPECT_EQ(entry->at("red_channel_centre"), int_pair(1, 2));
  EXPECT_TRUE(entry->at("green_channel_centre").is_none());
  EXPECT_FALSE(r.settings_for("unknown", {1, 1}, {1, 1}));
  EXPECT_THROW(r.step_class("unknown"), KeyError);
}

TEST_F(RegistryTest, RegisterRefusesWhatItCannotTrust) {
  CompiledPipelineRegistry r({dir / "pipelines"});
  const test_support::LogCapture lines;
  const struct {
    const char* what;
    fs::path lib;
  } cases[] = {
      {"an outdated manifest", library(dir / "x", "old", R"({"spec_version": "1.0"})")},
      {"a manifest that is not JSON", library(dir / "x", "broken", "{")},
      {"a name no pipeline may have", library(dir / "x", "-dash")},
      {"no such file", dir / "x" / "missing.so"},
  };
  for (const auto& c : cases) EXPECT_FALSE(r.register_pipeline(c.lib)) << c.what;
  EXPECT_TRUE(r.names().empty());
  EXPECT_EQ(r.register_pipeline(library(dir / "x", "fine")), "fine");
}

TEST_F(RegistryTest, InsideTestsResolveLinks) {
  const fs::path canonical = dir / "pipelines";
  const fs::path lib = library(canonical / "p", "p");
  fs::create_directory_symlink(canonical, dir / "link");
  EXPECT_TRUE(is_inside_dirs(lib, {canonical}));
  EXPECT_TRUE(is_inside_dirs(dir / "link" / "p" / "p.so", {canonical}));
  EXPECT_TRUE(is_inside_dirs(lib, {dir / "link"}));
  EXPECT_FALSE(is_inside_dirs(lib, {dir / "elsewhere", dir / "pipelines2"}));
  EXPECT_FALSE(is_inside_dirs(dir / "unresolvable.so", {canonical}));
}

TEST_F(RegistryTest, CopiesNeverLoseTheSourceOrTheOldCopy) {
  const fs::path canonical = dir / "pipelines";
  // An SDK folder already in the pipelines folder is registered in place.
  const fs::path sdk = canonical / "sdk_1";
  const fs::path in_place = library(sdk, "pipeline_live");
  std::ofstream(sdk / "SDK_MANIFEST.json") << "{}";
  EXPECT_EQ(copy_pipeline_into(canonical, in_place), in_place);
  EXPECT_TRUE(fs::is_regular_file(in_place));
  EXPECT_TRUE(fs::is_regular_file(sdk / "SDK_MANIFEST.json"));

  // A plain library replaces the copy there, manifest included.
  const fs::path src = library(dir / "src", "plain");
  std::ofstream(dir / "src" / "plain_manifest.json") << R"({"spec_version": "2.0"})";
  const fs::path copied = copy_pipeline_into(canonical, src);
  EXPECT_EQ(copied, canonical / "plain" / "plain.so");
  EXPECT_EQ(copy_pipeline_into(canonical, src), copied);
  std::ifstream manifest(canonical / "plain" / "plain_manifest.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(manifest), {}), R"({"spec_version": "2.0"})");
  EXPECT_EQ(copy_pipeline_into(canonical, copied), copied);  // onto itself: nothing to do

  // An SDK folder whose copy fails half-way leaves the old copy whole.
  const fs::path sdk2 = dir / "exports" / "sdk_2";
  const fs::path lib2 = library(sdk2, "pipeline_live");
  std::ofstream(sdk2 / "SDK_MANIFEST.json") << "{}";
  ASSERT_EQ(copy_pipeline_into(canonical, lib2), canonical / "sdk_2" / "pipeline_live.so");
  std::ofstream(canonical / "sdk_2" / "old_file") << "kept";
  fs::create_directory_symlink(dir / "nowhere", sdk2 / "dangling");  // copied as a link
  fs::create_directories(sdk2 / "sub");
  fs::permissions(sdk2 / "sub", fs::perms::none);
  if (::geteuid() != 0) {  // root reads anything: the copy would not fail
    EXPECT_THROW(copy_pipeline_into(canonical, lib2), fs::filesystem_error);
    EXPECT_TRUE(fs::is_regular_file(canonical / "sdk_2" / "old_file"));
    EXPECT_TRUE(fs::is_regular_file(lib2));
  }
  fs::permissions(sdk2 / "sub", fs::perms::owner_all);
  // The destination blocked by a file: the source stays.
  std::ofstream(canonical / "blocked") << "file";
  EXPECT_THROW(copy_pipeline_into(canonical, library(dir / "src2", "blocked")), fs::filesystem_error);
  EXPECT_TRUE(fs::is_regular_file(dir / "src2" / "blocked.so"));
}

TEST_F(RegistryTest, TheCompiledStepRunsInTheRunnerInBothModes) {
  CompiledPipelineRegistry r({dir});
  const auto name = r.register_pipeline(library(dir / "p", "fastfix"));
  ASSERT_TRUE(name);
  auto frame = Frame::allocate(32, 24, 10, 1023);
  for (int64_t i = 0; i < 32 * 24; ++i) frame->data[i] = uint16_t(i % 1024);
  for (bool colour : {false, true}) {
    SCOPED_TRACE(colour);
    Pipeline p;
    p.allocate(24, 32, 8, 8);
    p.set_clr(colour);
    auto step = r.step_class("fastfix").create({24, 32}, {8, 8}, colour);
    step->update_settings(*r.settings_for("fastfix", {24, 32}, {8, 8}, int_pair(4, 4),
                                          int_pair(12, 16), int_pair(20, 28)),
                          colour);
    p.add_pp(std::move(step), "fastfix", 0);
    ASSERT_TRUE(colour ? p.process_color(*frame) : p.process_mono(*frame));
    // The double maps 0..1023 to 0..255, truncated.
    if (!colour) {
      const cv::Mat out = p.get_mono_u8();
      EXPECT_EQ(out.at<uint8_t>(0, 5), uint8_t(5 * 255 / 1023));
      EXPECT_EQ(out.at<uint8_t>(10, 20), uint8_t((10 * 32 + 20) * 255 / 1023));
    } else {
      const cv::Mat out = p.get_color_u8();  // red plane around (4, 4)
      EXPECT_EQ(out.at<cv::Vec3b>(4, 4)[0], uint8_t((4 * 32 + 4) * 255 / 1023));
    }
  }
  // A mono-only library refuses colour.
  ASSERT_TRUE(r.register_pipeline(library(dir / "m", "mono_only", kMonoOnly)));
  EXPECT_THROW(r.step_class("mono_only").create({24, 32}, {8, 8}, true), RuntimeError);
}

TEST(PipelineBenchmark, ClaimsOnlyAWholeWaitingFrameAndHandsOnFailures) {
  Manager m(log::get("test"));
  m.add_synth_camera("B", 32, 24);
  const auto s = m.create_session("B");
  ASSERT_TRUE(s);
  const FramePtr f = m.session_frame("B");
  ASSERT_TRUE(f);
  f->received = 0;
  EXPECT_FALSE(m.run_pipeline_benchmark(*s));  // nothing waits: a driver may be writing
  f->mark_received();
  EXPECT_TRUE(m.run_pipeline_benchmark(*s));
  EXPECT_EQ(f->received.load(), 1);
  // A failing pipeline (colour without a head step that cuts the planes):
  // the failure's text, not the session's error report.
  s->set_clr(true);
  ASSERT_TRUE(s->pipeline()->pp_types().empty());
  std::string error;
  EXPECT_FALSE(m.run_pipeline_benchmark(*s, &error));
  EXPECT_NE(error.find("Colour processing needs"), std::string::npos) << error;
}

}  // namespace
