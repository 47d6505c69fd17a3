#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <opencv2/core.hpp>
#include <set>
#include <thread>

#include "common/errors.hpp"
#include "postproc/base_steps.hpp"
#include "postproc/pipeline.hpp"

using namespace pelorix;

namespace {

// A step with chosen types that changes no pixel and records what it saw.
class Probe : public TypedPostProc<Probe> {
 public:
  Probe(int32_t pref_in, int32_t pref_out, int in_place_, int32_t supported = PPTYPE_ALL_TYPED,
        double assumed_u16 = 0.0)
      : TypedPostProc({4, 6}, {2, 2}, false), assumed_u16_(assumed_u16) {
    preferred_input = pref_in;
    preferred_output = pref_out;
    in_place = in_place_;
    supported_input = supported_output = supported;
  }
  double assumed_input_full_scale(int32_t t) const override {
    return t == PPTYPE_UINT16 ? assumed_u16_ : 0.0;
  }
  template <class In, class Out>
  void run(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
    ++calls;
    seen_in = pptype_of<In>;
    seen_out = pptype_of<Out>;
    shared_buffer = in.data == out.data;
    double lo, hi;
    cv::minMaxLoc(in, &lo, &hi);
    seen_in_max = hi;
    seen_ctx_max = ctx.current_max_value;
    if (on_run) on_run();
    convert_plane(ctx, in, out);
  }
  int calls = 0;
  int32_t seen_in = 0, seen_out = 0;
  bool shared_buffer = false;
  double seen_in_max = 0, seen_ctx_max = 0;
  std::function<void()> on_run;

 private:
  double assumed_u16_;
};

// A 6x4 10-bit frame: column c holds the values below, every row the same.
struct TenBitFrame {
  FramePtr frame = Frame::allocate(6, 4, 10, 1023);
  TenBitFrame() {
    const uint16_t row[6] = {0, 100, 512, 700, 1000, 1023};
    for (int r = 0; r < 4; ++r) std::memcpy(frame->data + r * 6, row, sizeof row);
  }
};

std::vector<int> display_row(const Pipeline& p) {
  cv::Mat out = p.get_mono_u8();
  std::vector<int> v;
  for (int c = 0; c < out.cols; ++c) v.push_back(out.at<uint8_t>(2, c));
  return v;
}

std::unique_ptr<Probe> probe(int32_t in, int32_t out, int in_place = 0) {
  return std::make_unique<Probe>(in, out, in_place);
}

}  // namespace

TEST(PipelineScale, TenBitFrameReachesTheDisplayAtItsBrightnessThroughAnyChain) {
  // 10-bit samples 0..1023 must show as 0..255 whatever the chain's types.
  const std::vector<int> expected = {0, 25, 128, 174, 249, 255};
  using Chain = std::vector<std::pair<int32_t, int32_t>>;  // (preferred in, out)
  const Chain chains[] = {
      {},
      {{PPTYPE_UINT16, PPTYPE_UINT16}},
      {{PPTYPE_FLOAT64, PPTYPE_FLOAT64}},
      {{PPTYPE_UINT8, PPTYPE_UINT8}},
      {{PPTYPE_UINT16, PPTYPE_FLOAT64}, {PPTYPE_FLOAT64, PPTYPE_UINT16}},
      {{PPTYPE_FLOAT64, PPTYPE_UINT8}, {PPTYPE_UINT16, PPTYPE_UINT16}},
      {{PPTYPE_UINT16, PPTYPE_UINT8}, {PPTYPE_UINT8, PPTYPE_FLOAT64},
       {PPTYPE_FLOAT64, PPTYPE_UINT16}},
  };
  TenBitFrame tf;
  for (size_t i = 0; i < std::size(chains); ++i) {
    for (int in_place : {0, 1}) {
      Pipeline p;
      p.allocate(4, 6, 2, 2);
      for (auto [a, b] : chains[i]) p.add_pp(probe(a, b, in_place), "probe", 99);
      ASSERT_TRUE(p.process_mono(*tf.frame));
      const auto got = display_row(p);
      for (size_t c = 0; c < expected.size(); ++c)
        EXPECT_NEAR(got[c], expected[c], 1) << "chain " << i << " in_place " << in_place
                                            << " column " << c;
    }
  }
}

TEST(PipelineScale, SixteenBitPathsThatAssumeFullScaleGetRescaledData) {
  TenBitFrame tf;
  Pipeline p;
  p.allocate(4, 6, 2, 2);
  p.add_pp(std::make_unique<Probe>(PPTYPE_UINT16, PPTYPE_UINT16, 1, PPTYPE_ALL_TYPED, 65535.0),
           "full", 0);
  ASSERT_TRUE(p.process_mono(*tf.frame));
  auto& step = static_cast<Probe&>(*p.pp_stack()[0]);
  EXPECT_EQ(step.seen_in_max, 65535.0);
  EXPECT_EQ(step.seen_ctx_max, 65535.0);
  EXPECT_EQ(display_row(p).back(), 255);
  EXPECT_EQ(display_row(p)[2], 128);
  const List plan = p.execution_plan_debug();
  EXPECT_TRUE(plan[0].as_dict().at("scales_data").as_bool());
  EXPECT_EQ(plan[0].as_dict().at("max_value_input").as_float(), 65535.0);
  // The camera's frame is never written, also by in-place steps.
  EXPECT_EQ(tf.frame->data[5], 1023);
}

TEST(PipelinePlan, HonoursPreferencesInPlaceAndReportsThePlan) {
  TenBitFrame tf;
  Pipeline p;
  p.allocate(4, 6, 2, 2);
  p.add_pp(probe(PPTYPE_UINT16, PPTYPE_UINT16, 1), "a", 0);
  p.add_pp(probe(PPTYPE_UINT16, PPTYPE_UINT16, 1), "b", 1);
  p.add_pp(probe(PPTYPE_FLOAT64, PPTYPE_FLOAT64, 0), "c", 2);
  // A step supporting only uint8 gets uint8 whatever it prefers.
  p.add_pp(std::make_unique<Probe>(PPTYPE_FLOAT64, PPTYPE_FLOAT64, 0, PPTYPE_UINT8), "d", 3);
  ASSERT_TRUE(p.process_mono(*tf.frame));
  auto step = [&](size_t i) -> Probe& { return static_cast<Probe&>(*p.pp_stack()[i]); };
  // In-place steps get one buffer as in and out; the first one's input, the
  // camera's frame, is copied first.
  EXPECT_TRUE(step(0).shared_buffer);
  EXPECT_TRUE(step(1).shared_buffer);
  EXPECT_EQ(tf.frame->data[5], 1023);
  EXPECT_FALSE(step(2).shared_buffer);
  EXPECT_EQ(step(2).seen_in, PPTYPE_FLOAT64);
  EXPECT_EQ(step(3).seen_in, PPTYPE_UINT8);
  EXPECT_EQ(step(3).seen_out, PPTYPE_UINT8);
  EXPECT_EQ(p.segment_count(), 3);  // a-b | c | d

  const List plan = p.execution_plan_debug();
  ASSERT_EQ(plan.size(), 4u);
  const Dict& c = plan[2].as_dict();
  EXPECT_EQ(c.at("pp_name").as_string(), "c");
  EXPECT_EQ(c.at("in_name").as_string(), "float64");
  EXPECT_EQ(c.at("out_type").as_int(), PPTYPE_FLOAT64);
  EXPECT_EQ(c.at("max_value_input").as_float(), 1023.0);
  EXPECT_EQ(plan[3].as_dict().at("max_value_input").as_float(), 255.0);
  for (const char* key : {"pref_in", "pref_out", "supported_in", "supported_out",
                          "max_value_after", "scales_data", "enabled", "in_type", "out_name"})
    EXPECT_TRUE(c.contains(key)) << key;
  EXPECT_EQ(p.get_context().at("current_max_value").as_float(), 255.0);
}

TEST(PipelinePlan, StepWithoutUsableTypeIsRefusedAndTheChainKept) {
  Pipeline p;
  p.allocate(4, 6, 2, 2);
  p.add_pp(probe(PPTYPE_UINT16, PPTYPE_UINT16), "a", 0);
  EXPECT_THROW(
      p.add_pp(std::make_unique<Probe>(PPTYPE_FLOAT32, PPTYPE_FLOAT32, 0, PPTYPE_FLOAT32), "f32", 0),
      ValueError);
  EXPECT_EQ(p.pp_types(), std::vector<std::string>{"a"});
  EXPECT_EQ(p.execution_plan_debug().size(), 1u);
}

TEST(PipelineChain, InsertAndRemoveFollowPythonIndexRules) {
  Pipeline p;
  auto add = [&](const char* key, int64_t at) { p.add_pp(probe(2, 2), key, at); };
  add("a", 0);
  add("b", 99);   // past the end: appended
  add("c", -1);   // before the last
  add("d", -99);  // before the start: first
  EXPECT_EQ(p.pp_types(), (std::vector<std::string>{"d", "a", "c", "b"}));
  p.remove_pp(-1);
  p.remove_pp(1);
  EXPECT_EQ(p.pp_types(), (std::vector<std::string>{"d", "c"}));
  EXPECT_THROW(p.remove_pp(2), IndexError);
  EXPECT_THROW(p.remove_pp(-3), IndexError);
  EXPECT_EQ(p.size(), 2u);
  EXPECT_EQ(p.pp_stack()[0]->initialized, 1);  // add_pp initialises
  p.clear_pp();
  EXPECT_EQ(p.size(), 0u);
}

TEST(PipelineRun, ErrorsAreRaised) {
  TenBitFrame tf;
  Pipeline p;
  EXPECT_THROW(p.process_mono(*tf.frame), RuntimeError);  // not allocated
  p.allocate(4, 7, 2, 2);
  EXPECT_THROW(p.process_mono(*tf.frame), ValueError);  // 6 columns against 7
  Frame empty;
  EXPECT_THROW(p.process_mono(empty), ValueError);
  p.allocate(4, 6, 2, 2);
  EXPECT_THROW(p.process_color(*tf.frame), RuntimeError);  // mono pipeline
  p.set_clr(true);
  EXPECT_THROW(p.process_color(*tf.frame), RuntimeError);  // no basic at the head
  p.add_pp(probe(2, 2), "notbasic", 0);
  EXPECT_THROW(p.process_color(*tf.frame), RuntimeError);
  EXPECT_THROW(p.get_planar_output("u16"), ValueError);
  EXPECT_THROW(p.allocate(-1, 6, 2, 2), ValueError);
  EXPECT_THROW(p.set_output_type(8), ValueError);
  EXPECT_EQ(p.output_counter.load(), 0);
}

TEST(PipelineRun, AbortStopsAfterTheRunningStepAndPublishesNothing) {
  TenBitFrame tf;
  Pipeline p;
  p.allocate(4, 6, 2, 2);
  p.add_pp(probe(4, 4), "a", 0);
  p.add_pp(probe(4, 4), "b", 1);
  p.add_pp(probe(4, 4), "c", 2);
  auto& b = static_cast<Probe&>(*p.pp_stack()[1]);
  auto& c = static_cast<Probe&>(*p.pp_stack()[2]);
  b.on_run = [&] { p.abort_requested = 1; };
  EXPECT_FALSE(p.process_mono(*tf.frame));
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(c.calls, 0);
  EXPECT_EQ(p.output_counter.load(), 0);
  EXPECT_TRUE(p.get_mono_u8().empty());
  // The flag stays until whoever set it clears it.
  b.on_run = nullptr;
  EXPECT_FALSE(p.process_mono(*tf.frame));
  p.abort_requested = 0;
  EXPECT_TRUE(p.process_mono(*tf.frame));
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(p.output_counter.load(), 1);
}

TEST(PipelineOutput, OutputsHandedOutAreCopiesAndTheDisplayCopyReusesItsBuffer) {
  TenBitFrame tf;
  Pipeline p;
  p.allocate(4, 6, 2, 2);
  ASSERT_TRUE(p.process_mono(*tf.frame));
  const cv::Mat held = p.get_mono_u8();
  const cv::Mat copy = held.clone();
  for (int i = 0; i < 3; ++i) {
    tf.frame->data[2 * 6 + 5] = uint16_t(i * 100);  // change the next frames
    ASSERT_TRUE(p.process_mono(*tf.frame));
  }
  EXPECT_EQ(cv::norm(held, copy, cv::NORM_INF), 0.0);
  EXPECT_EQ(p.get_mono_u8().at<uint8_t>(2, 5), 50);  // 200 of 1023, rounded
  EXPECT_EQ(p.output_counter.load(), 4);
  // The display path copies into the caller's buffer without reallocating.
  cv::Mat display(4, 6, CV_8UC1);
  const uint8_t* where = display.data;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.process_mono(*tf.frame));
    ASSERT_TRUE(p.copy_display_u8(false, display));
    EXPECT_EQ(display.data, where);
  }
  EXPECT_FALSE(p.copy_display_u8(true, display));  // no colour output in mono mode
}

TEST(PipelineOutput, ASharedDisplayOutputIsNeverWrittenWhileHeld) {
  TenBitFrame tf;
  Pipeline p;
  p.allocate(4, 6, 2, 2);
  EXPECT_TRUE(p.share_display_u8(false).empty());  // nothing published yet
  ASSERT_TRUE(p.process_mono(*tf.frame));
  const cv::Mat held = p.share_display_u8(false);
  ASSERT_EQ(held.size(), cv::Size(6, 4));
  const cv::Mat copy = held.clone();
  for (int i = 0; i < 4; ++i) {
    tf.frame->data[2 * 6 + 5] = uint16_t(i * 100);
    ASSERT_TRUE(p.process_mono(*tf.frame));
    EXPECT_EQ(cv::norm(held, copy, cv::NORM_INF), 0.0) << i;
  }
  // A display that takes every output and lets the previous one go keeps
  // the pipeline on a few buffers, each showing the output it was taken at.
  std::set<const uchar*> buffers;
  cv::Mat front;
  for (int i = 0; i < 12; ++i) {
    tf.frame->data[0] = uint16_t(i * 80);
    ASSERT_TRUE(p.process_mono(*tf.frame));
    front = p.share_display_u8(false);
    buffers.insert(front.data);
    EXPECT_EQ(cv::norm(front, p.get_mono_u8(), cv::NORM_INF), 0.0) << i;
  }
  EXPECT_LE(buffers.size(), 3u);
  EXPECT_TRUE(p.share_display_u8(true).empty());  // no colour output in mono mode
}

TEST(PipelineOutput, RecordingOutputKeepsSixteenBitsBesideTheDisplay) {
  TenBitFrame tf;
  Pipeline p;
  p.allocate(4, 6, 2, 2);
  p.set_output_type(PPTYPE_UINT16);
  ASSERT_TRUE(p.process_mono(*tf.frame));
  const cv::Mat out = p.get_output();
  ASSERT_EQ(out.type(), CV_16UC1);
  EXPECT_EQ(out.at<uint16_t>(0, 5), 1023);
  EXPECT_EQ(p.get_mono_u8().at<uint8_t>(0, 5), 255);
  p.set_output_type(PPTYPE_UINT8);
  ASSERT_TRUE(p.process_mono(*tf.frame));
  EXPECT_EQ(p.get_output().type(), CV_8UC1);
}

namespace {

// A 10x12 10-bit frame whose value at (r, c) is 10 * r + c.
FramePtr ramp_frame() {
  auto f = Frame::allocate(12, 10, 10, 1023);
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 12; ++c) f->data[r * 12 + c] = uint16_t(10 * r + c);
  return f;
}

std::unique_ptr<Basic> basic(bool clr) {
  auto b = std::make_unique<Basic>(ImageSize{10, 12}, ImageSize{4, 4}, clr);
  b->update_settings(Dict{{"red_channel_centre", int_pair(2, 2)},
                          {"green_channel_centre", int_pair(5, 6)},
                          {"blue_channel_centre", int_pair(9, 11)}},
                     clr);
  return b;
}

}  // namespace

TEST(BasicStep, CutsTheChannelPlanesAroundTheirCentresWithBlackOutsideTheFrame) {
  auto f = ramp_frame();
  auto b = basic(true);
  cv::Mat r(4, 4, CV_64F), g(4, 4, CV_64F), bl(4, 4, CV_64F);
  PipelineContext ctx;
  b->pp_clr_frame_float64(ctx, *f, r, g, bl);
  // Red: rows 0..3, columns 0..3.
  EXPECT_EQ(r.at<double>(0, 0), 0.0);
  EXPECT_EQ(r.at<double>(3, 3), 33.0);
  // Green: rows 3..6, columns 4..7.
  EXPECT_EQ(g.at<double>(0, 0), 34.0);
  EXPECT_EQ(g.at<double>(3, 3), 67.0);
  // Blue: rows 7..10, columns 9..12: the last row and column are outside.
  EXPECT_EQ(bl.at<double>(0, 0), 79.0);
  EXPECT_EQ(bl.at<double>(2, 2), 101.0);
  EXPECT_EQ(bl.at<double>(3, 0), 0.0);
  EXPECT_EQ(bl.at<double>(0, 3), 0.0);
  // A centre far outside gives a black plane, not a crash.
  b->update_settings(Dict{{"red_channel_centre", int_pair(-500, 9000)}}, true);
  b->pp_clr_frame_float64(ctx, *f, r, g, bl);
  EXPECT_EQ(cv::countNonZero(r), 0);
  EXPECT_THROW(b->update_settings(Dict{{"red_channel_centre", "x"}}, true), ValueError);
  EXPECT_EQ(b->centres[0][0], -500);  // kept
}

TEST(PipelineColour, InterleavedRgbAtTheRightBrightnessThroughMixedTypes) {
  auto f = ramp_frame();
  f->data[2 * 12 + 2] = 1023;  // centre of the red plane: full scale
  Pipeline p;
  p.allocate(10, 12, 4, 4);
  p.set_clr(true);
  p.add_pp(basic(true), "basic", 0);
  p.add_pp(probe(PPTYPE_UINT16, PPTYPE_UINT8), "a", 1);
  p.add_pp(probe(PPTYPE_FLOAT64, PPTYPE_UINT16, 0), "b", 2);
  ASSERT_TRUE(p.process_color(*f));
  const cv::Mat rgb = p.get_color_u8();
  ASSERT_EQ(rgb.type(), CV_8UC3);
  ASSERT_EQ(rgb.rows, 4);
  EXPECT_TRUE(p.get_mono_u8().empty());
  const auto px = rgb.at<cv::Vec3b>(2, 2);
  EXPECT_EQ(px[0], 255);                      // red
  EXPECT_NEAR(px[1], 56 * 255 / 1023, 1);     // green (5, 6) -> 56
  EXPECT_NEAR(px[2], 100 * 255 / 1023, 1);    // blue (9, 11) -> 101: 25
  const Planes planes = p.get_planar_output("u8");
  EXPECT_EQ(planes[0].at<uint8_t>(2, 2), 255);
  EXPECT_EQ(planes[2].type(), CV_8UC1);
  EXPECT_EQ(p.execution_plan_debug()[0].as_dict().at("in_type").as_int(), PPTYPE_FRAME);
}

TEST(SingleChannelStep, ShowsTheChosenChannelAsGrey) {
  auto f = ramp_frame();
  Pipeline p;
  p.allocate(10, 12, 4, 4);
  p.set_clr(true);
  p.add_pp(basic(true), "basic", 0);
  auto sc = std::make_unique<SingleChannel>(ImageSize{10, 12}, ImageSize{4, 4}, true);
  sc->update_settings(Dict{{"channel", 1}}, true);
  EXPECT_THROW(sc->update_settings(Dict{{"channel", 3}}, true), ValueError);
  EXPECT_EQ(sc->channel, 1);
  p.add_pp(std::move(sc), "singleChannel", 1);
  ASSERT_TRUE(p.process_color(*f));
  const cv::Mat rgb = p.get_color_u8();
  for (int c = 0; c < 3; ++c) EXPECT_EQ(rgb.at<cv::Vec3b>(1, 1)[c], rgb.at<cv::Vec3b>(1, 1)[1]);
  EXPECT_GT(rgb.at<cv::Vec3b>(1, 1)[1], 0);
}

TEST(PipelineInspection, TracesASyntheticFrameWithoutTouchingTheOutputs) {
  Pipeline p;
  p.allocate(4, 16, 2, 2);
  p.add_pp(probe(PPTYPE_UINT16, PPTYPE_UINT16, 1), "a", 0);
  p.add_pp(probe(PPTYPE_FLOAT64, PPTYPE_UINT8), "b", 1);
  const Dict r = p.run_full_inspection(10, 1023, 4, 16, "gradient");
  EXPECT_EQ(r.at("status").as_string(), "completed");
  EXPECT_EQ(r.at("pp_count").as_int(), 2);
  const Dict& in = r.at("input_frame").as_dict();
  EXPECT_EQ(in.at("actual_min").as_float(), 0.0);
  EXPECT_EQ(in.at("actual_max").as_float(), 1023.0);
  EXPECT_EQ(r.at("initial_context").as_dict().at("current_max_value").as_float(), 1023.0);
  const List& steps = r.at("steps").as_list();
  ASSERT_EQ(steps.size(), 2u);
  const Dict& last = steps[1].as_dict();
  EXPECT_EQ(last.at("status").as_string(), "stepped");
  EXPECT_EQ(last.at("pp_name").as_string(), "b");
  EXPECT_EQ(last.at("buffer_stats").as_dict().at("dtype").as_string(), "uint8");
  EXPECT_EQ(last.at("buffer_stats").as_dict().at("actual_max").as_float(), 255.0);
  EXPECT_EQ(last.at("snapshot").as_dict().at("current_max_value").as_float(), 255.0);
  EXPECT_TRUE(last.at("snapshot").as_dict().contains("current_min_value"));
  EXPECT_EQ(p.output_counter.load(), 0);

  const Dict checker = p.run_full_inspection(12, 4095, 16, 16, "checkerboard");
  EXPECT_EQ(checker.at("input_frame").as_dict().at("actual_mean").as_float(), 4095.0 / 2);
  const Dict mid = p.run_full_inspection(10, 1023, 4, 4, "uniform_mid");
  EXPECT_EQ(mid.at("input_frame").as_dict().at("actual_max").as_float(), 511.0);
  EXPECT_THROW(p.run_full_inspection(10, 1023, 4, 4, "stripes"), ValueError);
  EXPECT_THROW(p.run_full_inspection(10, 1023, 0, 4, "gradient"), ValueError);
}

TEST(PipelineThreads, ChainChangesAndReadersMeetARunningFrameSafely) {
  TenBitFrame tf;
  Pipeline p;
  p.allocate(4, 6, 2, 2);
  p.add_pp(probe(PPTYPE_UINT16, PPTYPE_UINT16, 1), "a", 0);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> runs{0};
  std::thread worker([&] {
    while (!stop) {
      if (p.process_mono(*tf.frame)) ++runs;
    }
  });
  int64_t checksum = 0;
  for (int i = 0; i < 300 || runs < 100 || checksum == 0; ++i) {
    std::this_thread::yield();
    if (i % 3 == 0) p.add_pp(probe(PPTYPE_FLOAT64, PPTYPE_UINT8), "b", 1);
    if (i % 3 == 2) p.remove_pp(1);
    const cv::Mat out = p.get_mono_u8();
    if (!out.empty()) checksum += out.at<uint8_t>(2, 5);
    (void)p.execution_plan_debug();
    (void)p.get_context();
  }
  stop = true;
  worker.join();
  EXPECT_GT(runs.load(), 0);
  EXPECT_EQ(p.output_counter.load(), runs.load());
  EXPECT_GT(checksum, 0);
}
