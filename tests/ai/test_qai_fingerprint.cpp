#include <gtest/gtest.h>

#include "ai_fixture.hpp"
#include "common/errors.hpp"
#include "postproc/qai_fingerprint.hpp"

using namespace pelorix;
using namespace pelorix::test_ai;

namespace {

class FingerprintTest : public AiTest {
 protected:
  std::unique_ptr<QAIFingerprint> make(ImageSize mono = {4, 6}) {
    return std::make_unique<QAIFingerprint>(mono, ImageSize{4, 6}, false);
  }
  void TearDown() override {
    step.reset();
    AiTest::TearDown();
  }
  // An enabled step, initialised for 4 x 6 planes.
  QAIFingerprint& running() {
    step = make();
    step->update_settings(Dict{{"enabled", 1}}, false);
    step->base_initialization({4, 6});
    return *step;
  }
  std::unique_ptr<QAIFingerprint> step;
};

// Left three columns dark (ridges), right three bright, in the input's scale.
cv::Mat ridge_frame(int32_t type, double full_scale) {
  cv::Mat m(4, 6, cv_depth_of(type), cv::Scalar(0.9 * full_scale));
  m.colRange(0, 3).setTo(cv::Scalar(0.2 * full_scale));
  return m;
}

double full_scale_of(int32_t type) {
  return type == PPTYPE_UINT8 ? 255.0 : type == PPTYPE_UINT16 ? 1023.0 : 1.0;
}
double out_full_scale(int32_t type) {
  return type == PPTYPE_UINT8 ? 255.0 : type == PPTYPE_UINT16 ? 65535.0 : 1.0;
}

}  // namespace

TEST_F(FingerprintTest, FreshStepReportsItsState) {
  step = make({10, 20});
  const Dict info = step->info();
  EXPECT_EQ(info.at("name"), Value("QAIFingerprint"));
  EXPECT_EQ(info.at("available"), Value(true));
  EXPECT_EQ(info.at("initialized"), Value(false));
  EXPECT_EQ(info.at("enabled"), Value(false));
  EXPECT_EQ(info.at("ppi"), Value(500));
  EXPECT_EQ(info.at("channel"), Value(1));
  EXPECT_EQ(info.at("buffer_size"), Value(int_pair(10, 20)));
  EXPECT_EQ(step->preferred_input, PPTYPE_UINT8);
  EXPECT_EQ(step->supported_output, 22);
  EXPECT_FALSE(logs->contains("WARNING", "not installed"));
}

TEST_F(FingerprintTest, WithoutThePluginWarnsAndStaysOff) {
  without_plugins();
  step = make();
  EXPECT_EQ(logs->count("WARNING", "[QAIFingerprint] Fingerprint plugin not installed"), 1u);
  step->update_settings(Dict{{"enabled", 1}}, false);
  step->update_settings(Dict{{"enabled", true}}, false);
  EXPECT_EQ(logs->count("WARNING", "[QAIFingerprint] Cannot enable: plugin not installed"), 2u);
  // A resize re-applies the request only where it can succeed: no new warning.
  for (const ImageSize size : {ImageSize{8, 12}, ImageSize{4, 6}}) step->base_initialization(size);
  EXPECT_EQ(logs->count("WARNING", "[QAIFingerprint] Cannot enable: plugin not installed"), 2u);
  EXPECT_EQ(step->info().at("enabled"), Value(false));
  EXPECT_EQ(step->info().at("available"), Value(false));
}

TEST_F(FingerprintTest, SettingsKeepTheirRanges) {
  step = make();
  const std::pair<Dict, int> channel_cases[] = {
      {Dict{{"channel", 5}}, 1}, {Dict{{"channel", 2}}, 2}, {Dict{}, 2}, {Dict{{"channel", -1}}, 1}};
  for (const auto& [settings, expected] : channel_cases) {
    step->update_settings(settings, false);
    EXPECT_EQ(step->info().at("channel"), Value(expected)) << repr(settings);
  }
  step->update_settings(Dict{{"ppi", -1}}, false);
  EXPECT_EQ(step->info().at("ppi"), Value(-1));
  EXPECT_THROW(step->update_settings(Dict{{"ppi", "high"}}, false), TypeError);
  EXPECT_THROW(step->update_settings(Dict{{"ppi", int64_t(1) << 40}}, false), OverflowError);
  EXPECT_EQ(step->info().at("ppi"), Value(-1));
}

TEST_F(FingerprintTest, EnableStateMachine) {
  FakePlugin fake("fingerprint");
  step = make();
  step->update_settings(Dict{{"enabled", 1}}, false);
  step->update_settings(Dict{{"enabled", 1}}, false);
  EXPECT_EQ(fake.get("init_calls"), 1);
  EXPECT_EQ(logs->count("INFO", "[QAIFingerprint] Initialized"), 1u);
  step->update_settings(Dict{{"enabled", 0}}, false);  // paused: still initialised
  EXPECT_EQ(step->info().at("initialized"), Value(true));
  EXPECT_EQ(step->info().at("enabled"), Value(false));
  step->update_settings(Dict{{"enabled", 1}}, false);
  EXPECT_EQ(fake.get("init_calls"), 1);
  step->individual_cleanup();
  EXPECT_EQ(fake.get("release_calls"), 1);
  EXPECT_TRUE(logs->contains("INFO", "[QAIFingerprint] Shutdown complete"));
  EXPECT_EQ(step->info().at("enabled"), Value(false));
  step->update_settings(Dict{{"enabled", 1}}, false);
  EXPECT_EQ(fake.get("init_calls"), 2);

  // A failed initialisation is logged and retried at the next switch-on.
  step->individual_cleanup();
  fake.set("fail_init", 1);
  step->update_settings(Dict{{"enabled", 1}}, false);
  EXPECT_TRUE(logs->contains("ERROR", "[QAIFingerprint] Failed to initialize"));
  EXPECT_EQ(step->info().at("enabled"), Value(false));
  fake.set("fail_init", 0);
  step->update_settings(Dict{{"enabled", 1}}, false);
  EXPECT_EQ(step->info().at("enabled"), Value(true));
}

TEST_F(FingerprintTest, CleanupOfANeverInitialisedStepDoesNothing) {
  FakePlugin fake("fingerprint");
  step = make();
  step->individual_cleanup();
  EXPECT_EQ(fake.get("release_calls"), 0);
  EXPECT_TRUE(logs->lines().empty());
}

TEST_F(FingerprintTest, RequestedEnabledSurvivesAResize) {
  QAIFingerprint& s = running();
  s.base_initialization({8, 10});  // the manager re-initialises for a new size
  EXPECT_EQ(s.info().at("enabled"), Value(true));
  EXPECT_EQ(s.info().at("buffer_size"), Value(int_pair(8, 10)));
  s.update_settings(Dict{{"enabled", 0}}, false);
  s.base_initialization({4, 6});
  EXPECT_EQ(s.info().at("enabled"), Value(false));
}

// Pass-through (step off): every type pair, mono and colour alike.
TEST_F(FingerprintTest, PassThroughConvertsExactly) {
  struct Case {
    int32_t in_t, out_t;
    double in, ctx, out, ctx_after;
  };
  const Case cases[] = {
      {PPTYPE_UINT8, PPTYPE_UINT8, 200, 7, 200, 255},
      {PPTYPE_UINT8, PPTYPE_UINT16, 255, 7, 65535, 65535},
      {PPTYPE_UINT8, PPTYPE_FLOAT64, 255, 7, 1.0, 1.0},
      {PPTYPE_UINT16, PPTYPE_UINT8, 1023, 1023, 255, 255},
      {PPTYPE_UINT16, PPTYPE_UINT8, 512, 1023, 127, 255},
      {PPTYPE_UINT16, PPTYPE_UINT8, 2046, 1023, 255, 255},
      {PPTYPE_UINT16, PPTYPE_UINT8, 256, 0.5, 0, 255},  // below 1 counts as 65535
      {PPTYPE_UINT16, PPTYPE_UINT8, 257, 0.5, 1, 255},
      {PPTYPE_UINT16, PPTYPE_UINT16, 300, 1023, 300, 1023},
      {PPTYPE_UINT16, PPTYPE_FLOAT64, 512, 1024, 0.5, 1.0},
      {PPTYPE_FLOAT64, PPTYPE_UINT8, -0.5, 1.0, 127, 255},
      {PPTYPE_FLOAT64, PPTYPE_UINT8, 1.5, 1.0, 255, 255},
      {PPTYPE_FLOAT64, PPTYPE_UINT8, 0.25, 0.5, 127, 255},  // 0.5 used as it is
      {PPTYPE_FLOAT64, PPTYPE_UINT8, 0.5, 0.0, 127, 255},   // 0 counts as 1
      {PPTYPE_FLOAT64, PPTYPE_UINT16, 0.5, 1.0, 32767, 65535},
      {PPTYPE_FLOAT64, PPTYPE_FLOAT64, 0.3, 1023, 0.3, 1023},
  };
  step = make();
  for (const auto& c : cases) {
    cv::Mat in(4, 6, cv_depth_of(c.in_t), cv::Scalar(c.in));
    cv::Mat out = out_like(in, c.out_t);
    PipelineContext ctx;
    ctx.current_max_value = c.ctx;
    step->process(c.in_t, c.out_t, ctx, in, out);
    EXPECT_DOUBLE_EQ(at(out, 3, 5), c.out) << pptype_name(c.in_t) << "->" << pptype_name(c.out_t)
                                           << " " << c.in;
    EXPECT_DOUBLE_EQ(ctx.current_max_value, c.ctx_after);

    Planes pin{in, in.clone(), in.clone()};
    Planes pout = out_planes(pin, c.out_t);
    PipelineContext cctx;
    cctx.current_max_value = c.ctx;
    step->process_clr(c.in_t, c.out_t, cctx, pin, pout);
    for (const auto& p : pout) EXPECT_DOUBLE_EQ(at(p, 0, 0), c.out);
    EXPECT_DOUBLE_EQ(cctx.current_max_value, c.ctx_after);
  }
}

TEST_F(FingerprintTest, RidgeMapThroughEveryTypePair) {
  QAIFingerprint& s = running();
  for (int32_t in_t : kTypes)
    for (int32_t out_t : kTypes) {
      const cv::Mat in = ridge_frame(in_t, full_scale_of(in_t));
      cv::Mat out = out_like(in, out_t);
      PipelineContext ctx;
      ctx.current_max_value = full_scale_of(in_t);
      s.process(in_t, out_t, ctx, in, out);
      const std::string pair = std::string(pptype_name(in_t)) + "->" + pptype_name(out_t);
      EXPECT_DOUBLE_EQ(at(out, 1, 1), 0.0) << pair;  // ridge
      EXPECT_DOUBLE_EQ(at(out, 2, 4), out_full_scale(out_t)) << pair;  // valley, exactly full
      EXPECT_DOUBLE_EQ(ctx.current_max_value, out_full_scale(out_t)) << pair;

      Planes pin{in, in.clone(), in.clone()};
      Planes pout = out_planes(pin, out_t);
      ctx.current_max_value = full_scale_of(in_t);
      s.process_clr(in_t, out_t, ctx, pin, pout);
      for (const auto& p : pout) EXPECT_DOUBLE_EQ(at(p, 2, 4), out_full_scale(out_t)) << pair;
    }
}

TEST_F(FingerprintTest, ColourReadsTheChosenPlaneAndWritesTheMapToAll) {
  FakePlugin fake("fingerprint");
  QAIFingerprint& s = running();
  s.update_settings(Dict{{"channel", 2}}, true);
  const cv::Mat dark = plane<uint8_t>(4, 6, 10), bright = plane<uint8_t>(4, 6, 240);
  Planes in{bright, bright, dark};
  Planes out = out_planes(in, PPTYPE_UINT8);
  PipelineContext ctx;
  s.process_clr(PPTYPE_UINT8, PPTYPE_UINT8, ctx, in, out);
  EXPECT_EQ(fake.get("last_r0"), 10);  // the wrapper saw the blue plane
  for (const auto& p : out) EXPECT_EQ(cv::countNonZero(p), 0);
}

TEST_F(FingerprintTest, NoMapPassesThrough) {
  FakePlugin fake("fingerprint");
  QAIFingerprint& s = running();
  const cv::Mat in = plane<uint16_t>(4, 6, 512);
  PipelineContext ctx;
  ctx.current_max_value = 1023;

  fake.set("fail_next", 1);  // the wrapper answers 0
  cv::Mat out = out_like(in, PPTYPE_UINT8);
  s.process(PPTYPE_UINT16, PPTYPE_UINT8, ctx, in, out);
  EXPECT_EQ(at(out, 0, 0), 127);
  EXPECT_TRUE(logs->lines().size() == 1u);  // only "Initialized": failures log nothing

  // Nonzero with a size of 0: the paths that read the work buffer pass
  // through; the mono 8-bit-output paths keep what the wrapper wrote.
  fake.set("zero_dims", 1);
  cv::Mat out16 = out_like(in, PPTYPE_UINT16);
  ctx.current_max_value = 1023;
  s.process(PPTYPE_UINT16, PPTYPE_UINT16, ctx, in, out16);
  EXPECT_EQ(at(out16, 0, 0), 512);
  EXPECT_DOUBLE_EQ(ctx.current_max_value, 1023);
  ctx.current_max_value = 1023;
  s.process(PPTYPE_UINT16, PPTYPE_UINT8, ctx, in, out);
  EXPECT_EQ(at(out, 0, 0), 0);  // 127 < 128: a ridge
}

TEST_F(FingerprintTest, AShortMapLeavesNoStaleSamples) {
  FakePlugin fake("fingerprint");
  QAIFingerprint& s = running();
  fake.set("short_rows", 1);
  fake.set("short_cols", 2);
  const cv::Mat in = plane<uint8_t>(4, 6, 100);
  cv::Mat out = out_like(in, PPTYPE_UINT16);
  PipelineContext ctx;
  s.process(PPTYPE_UINT8, PPTYPE_UINT16, ctx, in, out);
  EXPECT_EQ(at(out, 0, 0), 0);          // the map: a ridge
  EXPECT_EQ(at(out, 3, 0), 100 * 257);  // last row: passed through at 16-bit scale
  EXPECT_EQ(at(out, 0, 5), 100 * 257);
  EXPECT_DOUBLE_EQ(ctx.current_max_value, 65535);
}

TEST_F(FingerprintTest, ANewFrameSizeReallocatesTheBuffers) {
  QAIFingerprint& s = running();
  const cv::Mat in = plane<uint16_t>(5, 7, 1000);
  cv::Mat out = out_like(in, PPTYPE_UINT8);
  PipelineContext ctx;
  ctx.current_max_value = 1023;
  s.process(PPTYPE_UINT16, PPTYPE_UINT8, ctx, in, out);
  EXPECT_EQ(s.info().at("buffer_size"), Value(int_pair(5, 7)));
  EXPECT_EQ(at(out, 4, 6), 255);
  EXPECT_TRUE(s._buffer_size_changed(5, 8));
  EXPECT_FALSE(s._buffer_size_changed(5, 7));
}

TEST_F(FingerprintTest, KernelContractBakesPpi) {
  without_plugins();
  step = make();
  EXPECT_TRUE(step->has_kernel_contract());
  auto contract = step->get_kernel_contract();
  EXPECT_EQ(contract->create_args.back(), (std::pair<std::string, Value>{"int32_t", 500}));
  step->update_settings(Dict{{"ppi", 300}}, false);
  contract = step->get_kernel_contract();
  EXPECT_EQ(contract->create_args.back().second, Value(300));
  EXPECT_EQ(contract->process_symbols.size(), 1u);
  EXPECT_EQ(contract.symbol_for(PPTYPE_UINT8, PPTYPE_UINT8), "pp_qai_fingerprint_process_u8_u8");
  EXPECT_EQ(contract->dll_deps, std::vector<std::string>{"fingerprint.dll"});
  EXPECT_EQ(contract->frozen_setting_dependencies, std::vector<std::string>{"ppi"});
}

TEST_F(FingerprintTest, SampleScaleOf8BitInputIsAssumed) {
  step = make();
  EXPECT_EQ(step->assumed_input_full_scale(PPTYPE_UINT8), 255.0);
  EXPECT_EQ(step->assumed_input_full_scale(PPTYPE_UINT16), 0.0);
}

TEST_F(FingerprintTest, OneStepsEndNeverStopsAnother) {
  FakePlugin fake("fingerprint");
  QAIFingerprint& s = running();
  auto other = make();
  other->update_settings(Dict{{"enabled", 1}}, false);
  other.reset();  // dropped without a clean-up: its hold is given back
  EXPECT_EQ(fake.get("release_calls"), 0);
  const cv::Mat in = plane<uint8_t>(4, 6, 10);
  cv::Mat out = out_like(in, PPTYPE_UINT8);
  PipelineContext ctx;
  s.process(PPTYPE_UINT8, PPTYPE_UINT8, ctx, in, out);
  EXPECT_EQ(at(out, 0, 0), 0);  // still mapped
  s.individual_cleanup();
  EXPECT_EQ(fake.get("release_calls"), 1);
}
