// The fingerprint recognition step and the template files: who it knows
// after it is switched on, after a reload, and a reload while frames run.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "ai_fixture.hpp"
#include "common/library.hpp"
#include "postproc/pipeline.hpp"
#include "postproc/qlk_fingerprint.hpp"
#include "tools/fingerprint_templates.hpp"

using namespace pelorix;
using namespace pelorix::test_ai;
namespace ft = pelorix::fingerprint_templates;

namespace {

// The fake matcher knows a person by the y of the first minutia and matches
// an image whose mean lies within 2 of it.
ft::TemplateRecord capture(int n, const std::string& tag, int32_t y) {
  return {{10000 + n, tag}, {qlk_fpmatch::MinutiaeInfo{1, y, 0, 50}}};
}

class QLKTemplates : public AiTest {
 protected:
  void SetUp() override {
    AiTest::SetUp();
    register_library_directory(fakes_dir());  // the fake matcher, found by file name
    folder = fs::temp_directory_path() / ("pelorix_qlk_" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
    ft::set_template_folder(folder);
  }
  void TearDown() override {
    ft::set_template_folder(std::nullopt);
    fs::remove_all(folder);
    AiTest::TearDown();
  }
  static std::string recognised(QLKFingerprint& step, uint8_t level) {
    const cv::Mat p = plane<uint8_t>(8, 8, level);
    Planes in{p, p, p};
    Planes out = out_planes(in, PPTYPE_UINT8);
    PipelineContext ctx;
    ctx.current_max_value = 255;
    step.process_clr(PPTYPE_UINT8, PPTYPE_UINT8, ctx, in, out);
    const Dict info = step.info();
    return info.at("last_status") == Value("REC_SUCCESSED") ? info.at("last_name").as_string() : "";
  }
  fs::path folder;
};

TEST_F(QLKTemplates, SwitchingOnLoadsThePeopleAndAReloadReplacesThem) {
  ft::write_template_file(folder / "ada-1.pkl", {capture(0, "ada-1", 100), capture(1, "ada-1", 100)});
  std::ofstream(folder / "junk.pkl") << "not a pickle";
  QLKFingerprint step({8, 8}, {8, 8}, true);
  step.update_settings(Dict{{"enabled", 1}, {"frame_skip", 0}, {"recognition_channel", 1}}, true);
  step.base_initialization({8, 8});
  EXPECT_EQ(recognised(step, 100), "ada");
  EXPECT_EQ(logs->count("WARNING", "junk.pkl"), 1u);

  fs::remove(folder / "ada-1.pkl");
  ft::write_template_file(folder / "bo-2.pkl", {capture(0, "bo-2", 200)});
  step._load_templates();
  EXPECT_EQ(recognised(step, 100), "");
  EXPECT_EQ(recognised(step, 200), "bo");

  // An empty folder leaves no one known.
  fs::remove(folder / "bo-2.pkl");
  step._load_templates();
  EXPECT_EQ(recognised(step, 200), "");
}

TEST_F(QLKTemplates, GreyChannelRecognisesTheMixOfThePlanes) {
  ft::write_template_file(folder / "cy-3.pkl", {capture(0, "cy-3", 100)});
  QLKFingerprint step({8, 8}, {8, 8}, true);
  step.update_settings(Dict{{"enabled", 1}, {"frame_skip", 0}, {"recognition_channel", 3}}, true);
  step.base_initialization({8, 8});
  EXPECT_EQ(step.recognition_channel, 3);
  // 0.299 * 50 + 0.587 * 100 + 0.114 * 200 = 96.35: within 2 of no one; with
  // blue at 230 the mix is 99.77.
  const cv::Mat r = plane<uint8_t>(8, 8, 50), g = plane<uint8_t>(8, 8, 100);
  PipelineContext ctx;
  ctx.current_max_value = 255;
  for (const auto& [blue, expected] : {std::pair{200, "REC_FAILED_NO_MATCH"}, {230, "REC_SUCCESSED"}}) {
    Planes in{r, g, plane<uint8_t>(8, 8, blue)};
    Planes out = out_planes(in, PPTYPE_UINT8);
    step.process_clr(PPTYPE_UINT8, PPTYPE_UINT8, ctx, in, out);
    EXPECT_EQ(step.info().at("last_status"), Value(expected)) << blue;
  }
}

TEST_F(QLKTemplates, ReloadUnderThePipelinesLockWhileFramesRun) {
  ft::write_template_file(folder / "ada-1.pkl", {capture(0, "ada-1", 99)});
  auto pipeline = std::make_shared<Pipeline>();
  pipeline->allocate(8, 8, 8, 8);
  auto owned = std::make_unique<QLKFingerprint>(ImageSize{8, 8}, ImageSize{8, 8}, false);
  QLKFingerprint* step = owned.get();
  step->update_settings(Dict{{"enabled", 1}, {"frame_skip", 0}}, false);
  pipeline->add_pp(std::move(owned), "qlk_fingerprint", 0);

  // A 10-bit frame at 400 reaches the matcher as 99.
  FramePtr frame = Frame::allocate(8, 8, 10, 1023);
  std::fill(frame->data, frame->data + frame->sample_count(), uint16_t(400));
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  std::thread worker([&] {
    while (!stop) {
      pipeline->process_mono(*frame);
      ++frames;
    }
  });
  for (int i = 0; i < 20; ++i) step->_load_templates(pipeline.get());
  while (frames < 5) std::this_thread::yield();
  stop = true;
  worker.join();
  pipeline->process_mono(*frame);
  EXPECT_EQ(step->info().at("last_name"), Value("ada"));
}

}  // namespace
