/*
 * Drives the white-balance step from settings to output pixels and checks each stage against
 * worked numbers. Settings with calibration planes and a region of interest become scalar gains or
 * per-pixel gain matrices, which the typed colour paths then apply, except to near-neutral
 * highlights; mono paths only convert. A PipelineContext travels with each frame, and its
 * current_max_value gives the input scale going in and the output scale coming out. The later
 * tests run the same frames through each available loop level and demand the bits of the portable
 * one. Thread count and forced loop level are process-wide state, so tests that change them put
 * them back for those that follow.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/core.hpp>

#include "common/errors.hpp"
#include "postproc/scaling.hpp"
#include "step_test_util.hpp"
#include "tools/omp_runtime.hpp"

using namespace pelorix;
using namespace pelorix::step_test;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A colour step on 400 x 400 planes.
std::unique_ptr<Scaling> colour_step(int rows = 400, int cols = 400) {
  // The last argument selects colour; the mono test builds its step with false. Both sizes are the
  // same, so the region of interest is clamped against exactly the plane size passed here.
  return std::make_unique<Scaling>(ImageSize{rows, cols}, ImageSize{rows, cols}, true);
}

// Captures standard output around the settings call, since the clamp notice is printed and not
// returned. An empty string means the settings fitted as given.
std::string notice_of(Scaling& step, const Dict& settings) {
  testing::internal::CaptureStdout();
  step.update_settings(settings, true);
  return testing::internal::GetCapturedStdout();
}

// T must match the planes' element type, because at<T> reinterprets the stored bytes and does not
// convert them. Widening to double is exact for 8-bit and 16-bit samples, so results can be
// compared with ==.
template <class T>
std::array<double, 3> pixel(const Planes& p, int r, int c) {
  return {double(p[0].at<T>(r, c)), double(p[1].at<T>(r, c)), double(p[2].at<T>(r, c))};
}

// One colour pixel through a typed path.
template <class In, class Out>
std::array<double, 3> balance(Scaling& step, std::array<double, 3> rgb, double max_value,
                              double* ctx_after = nullptr) {
  // The matrix depths are derived from the template types, so the buffers agree with the pptype_of
  // pair that process_clr dispatches on. max_value is the scale recorded for the input; ctx_after,
  // when given, receives the scale that the call leaves behind for the output.
  const int tin = cv::DataType<In>::depth, tout = cv::DataType<Out>::depth;
  Planes in = planes(1, 1, tin, rgb[0], rgb[1], rgb[2]);
  Planes out = empty_planes(1, 1, tout);
  PipelineContext ctx = context_for(in[0], max_value);
  step.process_clr(pptype_of<In>, pptype_of<Out>, ctx, in, out);
  if (ctx_after) *ctx_after = ctx.current_max_value;
  return pixel<Out>(out, 0, 0);
}

}  // namespace

// A window must lie inside the frame and hold at least one pixel. The size is limited first, and
// the centre then moves only as far as that size demands; a notice is printed only when a value
// changed beyond dropping its fraction.
TEST(ScalingSettings, RoiDefaultsAndClampWithItsNotice) {
  struct Case {
    Dict settings;
    std::array<int64_t, 2> centre, size;
    std::string notice;
  };
  // In the third case size 500 is cut to 400, which leaves 200 as the only centre in that
  // direction; size 50 fits, but centre 390 would end at 415, so it moves to 400 - 25 = 375. In
  // the last case the missing size defaults to the full 400, so centre (30, 40) has to go to (200,
  // 200).
  const std::vector<Case> cases = {
      {Dict{}, {200, 200}, {400, 400}, ""},
      {Dict{{"rgb_roi_center", int_pair(100, 120)}, {"rgb_roi_size", int_pair(50, 60)}},
       {100, 120},
       {50, 60},
       ""},
      {Dict{{"rgb_roi_center", int_pair(10, 390)}, {"rgb_roi_size", int_pair(500, 50)}},
       {200, 375},
       {400, 50},
       "[whiteBalance] saved ROI center=(10, 390) size=(500, 50) did not fit RGB frame (400, "
       "400); clamped to center=(200, 375) size=(400, 50).\n"},
      {Dict{{"rgb_roi_center", int_pair(0, 0)}, {"rgb_roi_size", int_pair(0, -3)}},
       {0, 0},
       {1, 1},
       "[whiteBalance] saved ROI center=(0, 0) size=(0, -3) did not fit RGB frame (400, 400); "
       "clamped to center=(0, 0) size=(1, 1).\n"},
      // Fractions are truncated first: 200.9 counts as 200, and that fits.
      {Dict{{"rgb_roi_center", List{200.9, 100.2}}, {"rgb_roi_size", List{10.7, 20}}},
       {200, 100},
       {10, 20},
       ""},
      {Dict{{"rgb_roi_center", int_pair(30, 40)}},
       {200, 200},
       {400, 400},
       "[whiteBalance] saved ROI center=(30, 40) size=(400, 400) did not fit RGB frame (400, "
       "400); clamped to center=(200, 200) size=(400, 400).\n"},
  };
  for (const auto& c : cases) {
    // Each case gets its own step, so a window left by the case before cannot stand in for a
    // default.
    auto step = colour_step();
    const std::string notice = notice_of(*step, c.settings);
    EXPECT_EQ(step->roi_center, c.centre) << repr(c.settings);
    EXPECT_EQ(step->roi_size, c.size) << repr(c.settings);
    EXPECT_EQ(notice, c.notice) << repr(c.settings);
  }
}

// The arguments are size first, then centre. The window starts at centre - size / 2 in integer
// division, so an even size reaches one row less after the centre than before it.
TEST(ScalingSettings, RoiMeanWindow) {
  cv::Mat plane(20, 3, CV_64F);
  // Each row holds its own index, so a mean tells directly which rows were read: 8, 9, 10 and 11
  // give 9.5.
  for (int r = 0; r < 20; ++r) plane.row(r).setTo(r);
  EXPECT_DOUBLE_EQ(Scaling::roi_mean(plane, {5, 1}, {10, 1}), 10.0);  // rows 8..12
  EXPECT_DOUBLE_EQ(Scaling::roi_mean(plane, {4, 1}, {10, 1}), 9.5);   // rows 8..11
  // An empty window gives NaN and does not throw; the scalar computation relies on this when no
  // settings have been applied.
  EXPECT_TRUE(std::isnan(Scaling::roi_mean(plane, {0, 0}, {0, 0})));
  EXPECT_THROW(Scaling::roi_mean(plane, {5, 3}, {1, 1}), ValueError);  // reaches row -1
  // Three rows centred on 19 are 18 to 20, one past the last row. roi_mean does no clamping of its
  // own, so a window has to be fitted before it is passed.
  EXPECT_THROW(Scaling::roi_mean(plane, {3, 3}, {19, 1}), ValueError);
}

// Each channel is raised to the brightest one. With levels 50, 100 and 25 the target is 100, so
// the gains are 100 / 50 = 2, 100 / 100 = 1 and 100 / 25 = 4.
TEST(ScalingSettings, GainComputation) {
  auto step = colour_step(4, 4);
  const cv::Mat r(4, 4, CV_64F, cv::Scalar(50.0)), g(4, 4, CV_64F, cv::Scalar(100.0)),
      b(4, 4, CV_64F, cv::Scalar(25.0));
  // The entry carries red_gain 7.0 next to recalc to show which one wins: while recalc is set the
  // computed 2.0 is used, and 7.0 returns on the next update, once recalc has been cleared.
  Dict s{{"red_Arr", r}, {"green_Arr", g}, {"blue_Arr", b}, {"recalc", 1}, {"red_gain", 7.0}};
  step->update_settings(s, true);
  EXPECT_EQ(step->red_gain, 2.0);
  EXPECT_EQ(step->green_gain, 1.0);
  EXPECT_EQ(step->blue_gain, 4.0);
  EXPECT_EQ(step->recalc, 0);  // one-shot
  // The read-out reports recalc as a bool, whereas the entry passed in keeps an integer 0.
  EXPECT_EQ(step->get_individual_settings().at("recalc"), Value(false));
  // The owner's entry reads 0 too, its gains untouched.
  EXPECT_EQ(s.at("recalc"), Value(0));
  EXPECT_EQ(s.at("red_gain"), Value(7.0));

  // Without recalc the entry's gains are used as they are.
  step->update_settings(s, true);
  EXPECT_EQ(step->red_gain, 7.0);
  EXPECT_EQ(step->green_gain, 1.0);

  // No calibration planes: all ones, so gains and matrices of 1.0.
  step->update_settings(Dict{{"recalc", 1}}, true);
  EXPECT_EQ(step->red_gain, 1.0);
  step->update_settings(Dict{{"matrix_enabled", 1}}, true);
  EXPECT_EQ(cv::norm(step->blue_gain_matrix, cv::Mat(4, 4, CV_64F, cv::Scalar(1.0)), cv::NORM_INF),
            0.0);

  // A plane of the wrong shape counts as absent; planes from a JSON profile
  // (nested lists) are read.
  step->update_settings(Dict{{"red_Arr", cv::Mat(4, 5, CV_64F, cv::Scalar(50.0))},
                             {"green_Arr", g},
                             {"blue_Arr", List{List{25, 25, 25, 25}, List{25, 25, 25, 25},
                                               List{25, 25, 25, 25}, List{25, 25, 25, 25}}},
                             {"recalc", true}},
                        true);
  // The red plane has five columns for a four-column step, so ones take its place: 100 / 1 = 100.
  // Green and blue still calibrate from their own planes.
  EXPECT_EQ(step->red_gain, 100.0);
  EXPECT_EQ(step->green_gain, 1.0);
  EXPECT_EQ(step->blue_gain, 4.0);
}

// In matrix mode the division is made pixel by pixel against one common level M, so the gains also
// even out differences across the plane, while the scalar gains stay as the settings gave them.
TEST(ScalingSettings, MatrixGainsPerPixel) {
  auto step = colour_step(2, 2);
  const cv::Mat r = (cv::Mat_<double>(2, 2) << 50, 100, 25, 50);
  const cv::Mat g(2, 2, CV_64F, cv::Scalar(100.0)), b(2, 2, CV_64F, cv::Scalar(80.0));
  step->update_settings(Dict{{"red_Arr", r},
                             {"green_Arr", g},
                             {"blue_Arr", b},
                             {"matrix_enabled", 1},
                             {"red_gain", 3.0}},
                        true);
  EXPECT_EQ(step->scalar_mode, 0);
  EXPECT_EQ(step->red_gain, 3.0);  // untouched
  // M = 100: each pixel is raised to it.
  EXPECT_EQ(step->red_gain_matrix.at<double>(0, 0), 2.0);
  // Row 1, column 0 of the red plane is 25, so 100 / 25 = 4. Blue is 80 everywhere, which gives
  // 100 / 80 = 1.25.
  EXPECT_EQ(step->red_gain_matrix.at<double>(1, 0), 4.0);
  EXPECT_EQ(step->blue_gain_matrix.at<double>(1, 1), 1.25);
  const auto m = step->get_wb_matrices();
  // The returned headers point at the step's own pixels, so a caller that writes through them
  // changes the gains in use. Clone them before editing.
  EXPECT_EQ(m[0].data, step->red_gain_matrix.data);  // shared, not copied
  EXPECT_EQ(step->info().at("matrix_enabled"), Value(true));
  EXPECT_EQ(step->info().at("recalc"), Value(false));
}

TEST(ScalingSettings, ReadOutsAndPublicCalls) {
  auto step = colour_step(4, 4);
  // A new step holds no gain matrices until settings or base_initialization create them, so
  // callers must expect empty ones.
  EXPECT_TRUE(step->get_wb_matrices()[0].empty());
  // Before any settings the ROI is empty: NaN means, floored, gains of 1.0.
  const cv::Mat p(4, 4, CV_64F, cv::Scalar(9.0));
  // Starting from 5.0 shows that the call with true really recomputes the gain; a default of 1.0
  // would have looked the same.
  step->red_gain = 5.0;
  step->white_balance_scalar(p, p, p, true);
  EXPECT_EQ(step->red_gain, 1.0);
  // In matrix mode a scalar computation fills the matrices with the gains.
  step->scalar_mode = 0;
  step->green_gain = 3.0;
  // With false the current gains are kept and only spread over the matrices, so the 3.0 set by
  // hand shows up at each pixel, not a value derived from p.
  step->white_balance_scalar(p, p, p, false);
  EXPECT_EQ(step->green_gain_matrix.at<double>(3, 3), 3.0);
  // Calibration planes passed directly have to be CV_64F; a CV_32F plane is refused, not
  // converted.
  EXPECT_THROW(step->white_balance_matrix(p, cv::Mat(4, 4, CV_32F), p), TypeError);

  step->update_settings(Dict{}, true);
  // The keys are compared as a vector, so their order is part of what is checked, not just their
  // presence.
  EXPECT_EQ(step->get_individual_settings().keys(),
            (std::vector<std::string>{"red_gain", "green_gain", "blue_gain", "matrix_enabled",
                                      "recalc", "rgb_roi_center", "rgb_roi_size"}));
  const Dict info = step->info();
  EXPECT_EQ(info.size(), 11u);
  EXPECT_EQ(info.at("name"), Value("Scaling"));
  // Empty settings make the window cover the whole frame, here (4, 4), and that resolved window is
  // what info reports.
  EXPECT_EQ(info.at("rgb_roi_size"), Value(int_pair(4, 4)));
  EXPECT_EQ(info.at("in_place"), Value(true));
  EXPECT_EQ(info.at("supported_input"), Value(22));
}

// Uncalibrated steps share one plane of ones; calibrating one of them
// leaves the others' gains alone.
TEST(ScalingSettings, UnitGainPlanesAreSharedAndNeverWritten) {
  auto a = colour_step(40, 30), b = colour_step(40, 30);
  a->base_initialization({40, 30});
  b->base_initialization({40, 30});
  ASSERT_EQ(a->red_gain_matrix.size(), cv::Size(30, 40));
  // Equal data pointers across two steps and two channels prove that one buffer serves them.
  // Calibration must therefore give a step new matrices; writing gains into the existing ones
  // would change the other steps too.
  EXPECT_EQ(a->red_gain_matrix.data, b->blue_gain_matrix.data);
  const cv::Mat r(40, 30, CV_64F, cv::Scalar(50.0)), g(40, 30, CV_64F, cv::Scalar(100.0));
  a->update_settings(Dict{{"red_Arr", r}, {"green_Arr", g}, {"blue_Arr", g}, {"matrix_enabled", 1}}, true);
  EXPECT_EQ(a->red_gain_matrix.at<double>(5, 5), 2.0);
  for (const cv::Mat& m : b->get_wb_matrices()) EXPECT_EQ(cv::countNonZero(m != 1.0), 0);
}

// An update is all or nothing: the whole entry has to be validated before any field is assigned. A
// NaN or infinite number raises ValueError, while a wrong kind or shape of value raises TypeError.
TEST(ScalingSettings, BadSettingsLeaveTheStepAsItWas) {
  auto step = colour_step(4, 4);
  // Values that differ from the defaults are set first, so a failed update that fell back to
  // defaults would be noticed as well.
  step->update_settings(Dict{{"red_gain", 1.5}, {"rgb_roi_size", int_pair(2, 2)}}, true);
  const std::vector<std::pair<Dict, bool>> bad = {
      {Dict{{"red_gain", kNaN}}, true},
      {Dict{{"blue_gain", std::numeric_limits<double>::infinity()}}, true},
      {Dict{{"green_gain", "high"}}, false},
      {Dict{{"rgb_roi_center", "middle"}}, false},
      {Dict{{"rgb_roi_size", List{1, 2, 3}}}, false},
      {Dict{{"rgb_roi_center", List{kNaN, 1.0}}}, true},
      {Dict{{"red_Arr", "plane"}}, false},
      {Dict{{"red_Arr", List{List{1, 2}, List{3}}}}, false},
  };
  for (const auto& [s, value_error] : bad) {
    Dict with_gain = s;
    // A valid red_gain of 9.0 goes in beside the bad value, so a partly applied update would show
    // as 9.0 instead of 1.5. Entries whose red_gain is itself the bad value keep it.
    if (!with_gain.contains("red_gain")) with_gain.set("red_gain", 9.0);
    if (value_error)
      EXPECT_THROW(step->update_settings(with_gain, true), ValueError) << repr(s);
    else
      EXPECT_THROW(step->update_settings(with_gain, true), TypeError) << repr(s);
    EXPECT_EQ(step->red_gain, 1.5) << repr(s);
    EXPECT_EQ(step->roi_size, (std::array<int64_t, 2>{2, 2})) << repr(s);
  }
}

TEST(ScalingCalibration, MatrixCalibrationSurvivesReinitialisation) {
  auto step = colour_step(2, 3);
  const cv::Mat r = (cv::Mat_<double>(2, 3) << 10, 20, 40, 80, 40, 20);
  const cv::Mat g(2, 3, CV_64F, cv::Scalar(40.0));
  const Dict s{{"red_Arr", r}, {"green_Arr", g}, {"blue_Arr", g}, {"matrix_enabled", 1}};
  step->update_settings(s, true);
  // A plain Mat copy would share the step's pixels, and the comparison could then be with itself.
  // The clone keeps the values as they were before re-initialisation.
  const cv::Mat calibrated = step->red_gain_matrix.clone();
  step->base_initialization({2, 3});
  EXPECT_EQ(cv::norm(step->red_gain_matrix, calibrated, cv::NORM_INF), 0.0);
  // Through another size (mono mode) and back: computed again from the
  // calibration planes.
  step->base_initialization({5, 5});
  EXPECT_EQ(step->red_gain_matrix.size(), cv::Size(5, 5));
  step->base_initialization({2, 3});
  EXPECT_EQ(cv::norm(step->red_gain_matrix, calibrated, cv::NORM_INF), 0.0);
  // A fresh step initialised before any settings gets unit gains.
  auto fresh = colour_step(2, 3);
  fresh->base_initialization({2, 3});
  EXPECT_EQ(fresh->red_gain_matrix.at<double>(1, 2), 1.0);
}

// Dividing by 0, NaN or a negative calibration sample would give an infinite, undefined or
// negative gain at that pixel. Such an element takes the channel's mean gain instead.
TEST(ScalingCalibration, ADeadCalibrationPixelFollowsItsNeighbours) {
  // Green and blue calibrate at 100, red at 50 (gain 2), except one red
  // element that is dead: 0, then not a number.
  for (double dead : {0.0, kNaN, -3.0}) {
    auto step = colour_step(3, 3);
    cv::Mat r(3, 3, CV_64F, cv::Scalar(50.0));
    r.at<double>(1, 1) = dead;
    const cv::Mat g(3, 3, CV_64F, cv::Scalar(100.0));
    // The window is the single pixel (0, 0), which keeps the dead element at (1, 1) out of the red
    // mean. That mean stays 50 and the replacement gain is exactly 100 / 50 = 2.
    step->update_settings(Dict{{"red_Arr", r},
                               {"green_Arr", g},
                               {"blue_Arr", g},
                               {"rgb_roi_center", int_pair(0, 0)},
                               {"rgb_roi_size", int_pair(1, 1)},
                               {"matrix_enabled", 1}},
                          true);
    // The channel's mean gain, what scalar white balance gives red.
    EXPECT_EQ(step->red_gain_matrix.at<double>(1, 1), 2.0) << dead;
    EXPECT_EQ(step->red_gain_matrix.at<double>(0, 1), 2.0) << dead;
    Planes in = planes(3, 3, CV_16U, 1000, 2000, 2000), out = empty_planes(3, 3, CV_16U);
    PipelineContext ctx = context_for(in[0], 65535.0);
    step->pp_clr_uint16_uint16(ctx, in, out);
    // The dead pixel has to match its neighbour in the output too: 1000 * 2 = 2000 for both.
    EXPECT_EQ(out[0].at<uint16_t>(1, 1), out[0].at<uint16_t>(1, 0)) << dead;
    EXPECT_EQ(out[0].at<uint16_t>(1, 1), 2000) << dead;
  }
}

// A pixel keeps its colour when its largest channel is at least H and the spread between largest
// and smallest is at most D. On the 8-bit scale H is 240 and D is 20; both grow with the input's
// full scale.
TEST(ScalingPaths, ProtectedHighlightsAndGains) {
  auto step = colour_step(1, 1);
  step->update_settings(Dict{{"red_gain", 1.5}, {"green_gain", 1.0}, {"blue_gain", 0.5}}, true);
  struct Case {
    std::array<double, 3> in, out;
  };
  // In the second case 250 * 1.5 = 375 is limited to 255 and 240 * 0.5 = 120. In the fourth, 239
  // is one short of H, so the gains apply although the spread is only 19.
  const Case u8_cases[] = {
      {{250, 245, 240}, {250, 245, 240}},  // protected: 250 >= 240, spread 10
      {{250, 200, 240}, {255, 200, 120}},  // spread 50: gains apply
      {{240, 230, 220}, {240, 230, 220}},  // both limits include equality
      {{239, 230, 220}, {255, 230, 110}}, {{100, 100, 100}, {150, 100, 50}},
  };
  for (const auto& c : u8_cases)
    EXPECT_EQ((balance<uint8_t, uint8_t>(*step, c.in, 255.0)), c.out) << c.in[0] << "," << c.in[1];
  // 16-bit input: H = 61680, D = 5140.
  EXPECT_EQ((balance<uint16_t, uint16_t>(*step, {61680, 61680, 56540}, 65535.0)),
            (std::array<double, 3>{61680, 61680, 56540}));
  // One step below H the gains apply again: 61679 * 1.5 is limited to 65535 and 56540 * 0.5 =
  // 28270.
  EXPECT_EQ((balance<uint16_t, uint16_t>(*step, {61679, 61679, 56540}, 65535.0)),
            (std::array<double, 3>{65535, 61679, 28270}));
  // A protected 8-bit sample into 16 bits: 250 * 257.
  double ctx_after = 0;
  EXPECT_EQ((balance<uint8_t, uint16_t>(*step, {250, 245, 240}, 255.0, &ctx_after))[0], 64250);
  EXPECT_EQ(ctx_after, 65535.0);
  // Double input takes M from the context, 255 when it holds none.
  for (double m : {0.0, kNaN})
    EXPECT_EQ((balance<double, uint8_t>(*step, {250, 245, 240}, m)),
              (std::array<double, 3>{250, 245, 240}));
  // With full scale 1.0 the limits are 240 / 255 = 0.941 and 20 / 255 = 0.078, so this pixel is
  // protected. It is still converted to the output scale and truncated: 0.98 * 255 = 249.9 becomes
  // 249.
  EXPECT_EQ((balance<double, uint8_t>(*step, {0.98, 0.96, 0.94}, 1.0, &ctx_after)),
            (std::array<double, 3>{249, 244, 239}));
  EXPECT_EQ(ctx_after, 255.0);
  // Double output keeps the input's scale, so the context stays at 1.0, and 0.5 is far below H, so
  // the gains apply.
  EXPECT_EQ((balance<double, double>(*step, {0.5, 0.5, 0.5}, 1.0, &ctx_after)),
            (std::array<double, 3>{0.75, 0.5, 0.25}));
  EXPECT_EQ(ctx_after, 1.0);
}

// Negative products must be limited before the conversion to an unsigned type, where a value such
// as -100 could otherwise wrap round to a bright one.
TEST(ScalingPaths, NegativeProductsBecomeZeroOnEveryIntegerOutput) {
  auto step = colour_step(1, 1);
  // The gains are public fields that the paths read at each call, so a direct assignment takes
  // effect without update_settings.
  step->red_gain = -1.0;
  EXPECT_EQ((balance<uint8_t, uint8_t>(*step, {100, 10, 10}, 255.0))[0], 0);
  EXPECT_EQ((balance<uint8_t, uint16_t>(*step, {100, 10, 10}, 255.0))[0], 0);
  EXPECT_EQ((balance<uint16_t, uint8_t>(*step, {1000, 10, 10}, 65535.0))[0], 0);
  EXPECT_EQ((balance<uint16_t, uint16_t>(*step, {1000, 10, 10}, 65535.0))[0], 0);
  EXPECT_EQ((balance<double, uint16_t>(*step, {100, 10, 10}, 255.0))[0], 0);
  // Not-a-number products take the top of the range, as the limits define.
  step->red_gain = 1.0;
  EXPECT_EQ((balance<double, uint8_t>(*step, {kNaN, 10, 10}, 255.0))[0], 255);
}

TEST(ScalingPaths, MonoPathsConvertOnly) {
  Scaling step({4, 4}, {4, 4}, false);
  // A red gain of 2.0 is set so that any use of it on a mono frame would show; the expected values
  // below contain no such factor.
  step.update_settings(Dict{{"red_gain", 2.0}}, false);
  // ctx_in is the full scale recorded for the input and ctx_out the one expected afterwards: 255
  // or 65535 for a change to an integer type, unchanged when the type stays the same or the output
  // is double.
  struct Case {
    int32_t in_type, out_type;
    double in, out, ctx_in, ctx_out;
  };
  // Sixteen bits to eight divides by 257 and truncates, so 257 gives 1 and 256 gives 0. Double
  // input is scaled by its context: 0.5 of 1.0 is 32767.5, stored as 32767. Samples outside the
  // range are limited, and NaN becomes 255.
  const Case cases[] = {
      {PPTYPE_UINT16, PPTYPE_UINT8, 65535, 255, 65535, 255},
      {PPTYPE_UINT16, PPTYPE_UINT8, 257, 1, 65535, 255},
      {PPTYPE_UINT16, PPTYPE_UINT8, 256, 0, 65535, 255},
      {PPTYPE_UINT8, PPTYPE_UINT16, 255, 65535, 255, 65535},
      {PPTYPE_UINT8, PPTYPE_FLOAT64, 200, 200, 255, 255},
      {PPTYPE_UINT16, PPTYPE_FLOAT64, 700, 700, 65535, 65535},
      {PPTYPE_FLOAT64, PPTYPE_UINT8, -4, 0, 1023, 255},
      {PPTYPE_FLOAT64, PPTYPE_UINT8, 2000, 255, 1023, 255},
      {PPTYPE_FLOAT64, PPTYPE_UINT8, kNaN, 255, 1023, 255},
      {PPTYPE_FLOAT64, PPTYPE_UINT16, 0.5, 32767, 1.0, 65535},
      {PPTYPE_UINT16, PPTYPE_UINT16, 1234, 1234, 1023, 1023},
      {PPTYPE_FLOAT64, PPTYPE_FLOAT64, 0.25, 0.25, 1.0, 1.0},
  };
  for (const auto& c : cases) {
    cv::Mat in(4, 4, cv_depth_of(c.in_type), cv::Scalar(c.in)), out(4, 4, cv_depth_of(c.out_type));
    PipelineContext ctx = context_for(in, c.ctx_in);
    step.process(c.in_type, c.out_type, ctx, in, out);
    cv::Mat d;
    // Converting to double lets one comparison serve the three output types.
    out.convertTo(d, CV_64F);
    EXPECT_EQ(d.at<double>(3, 3), c.out) << c.in_type << "->" << c.out_type << " " << c.in;
    EXPECT_EQ(ctx.current_max_value, c.ctx_out) << c.in_type << "->" << c.out_type;
  }
  // In place: one buffer as input and output stays as it is.
  cv::Mat both(4, 4, CV_16U, cv::Scalar(77));
  PipelineContext ctx = context_for(both, 1023.0);
  step.pp_uint16_uint16(ctx, both, both);
  EXPECT_EQ(both.at<uint16_t>(2, 2), 77);
  // No rows: nothing written, the output scale recorded all the same.
  cv::Mat none_in(0, 4, CV_16U), none_out(0, 4, CV_8U);
  ctx = context_for(none_in, 1023.0);
  step.pp_uint16_uint8(ctx, none_in, none_out);
  EXPECT_EQ(ctx.current_max_value, 255.0);
}

TEST(ScalingPaths, MatrixModeAndInPlaceColour) {
  auto step = colour_step(2, 2);
  const cv::Mat r = (cv::Mat_<double>(2, 2) << 50, 100, 100, 100);
  const cv::Mat g(2, 2, CV_64F, cv::Scalar(100.0));
  step->update_settings(
      Dict{{"red_Arr", r}, {"green_Arr", g}, {"blue_Arr", g}, {"matrix_enabled", 1}}, true);
  Planes frame = planes(2, 2, CV_16U, 1000, 1000, 1000);
  PipelineContext ctx = context_for(frame[0], 65535.0);
  // Input and output are the same planes, so the three samples of a pixel must be read before one
  // of them is overwritten; the highlight test needs all three originals.
  step->pp_clr_uint16_uint16(ctx, frame, frame);  // the step runs in place
  // Only red at (0, 0) was calibrated at 50, so only that sample doubles; the other two checks
  // show that its neighbours in the plane and in the channel keep 1000.
  EXPECT_EQ(frame[0].at<uint16_t>(0, 0), 2000);
  EXPECT_EQ(frame[0].at<uint16_t>(1, 1), 1000);
  EXPECT_EQ(frame[1].at<uint16_t>(0, 0), 1000);
  EXPECT_EQ(ctx.current_max_value, 65535.0);
  // Matrices that do not cover the frame are not read: the scalar gains apply.
  Planes big = planes(3, 3, CV_16U, 1000, 1000, 1000), out = empty_planes(3, 3, CV_16U);
  ctx = context_for(big[0], 65535.0);
  step->pp_clr_uint16_uint16(ctx, big, out);
  EXPECT_EQ(out[0].at<uint16_t>(2, 2), 1000);
}

TEST(ScalingPaths, TenBitFramesReachTheDisplayAtTheirBrightness) {
  auto step = colour_step(4, 4);
  step->update_settings(Dict{{"red_gain", 1.0}, {"green_gain", 1.0}, {"blue_gain", 1.0}}, true);
  // Sixteen-bit input is taken to span 65535, while 0 for double means no fixed scale is assumed
  // and the context decides. The frame below records 1023, so treating it as plain 16-bit would
  // leave the picture almost black.
  EXPECT_EQ(step->assumed_input_full_scale(PPTYPE_UINT16), 65535.0);
  EXPECT_EQ(step->assumed_input_full_scale(PPTYPE_FLOAT64), 0.0);
  const Planes frame = planes(4, 4, CV_16U, 1023, 512, 0);
  Planes display = empty_planes(4, 4, CV_8U);
  PipelineContext ctx = context_for(frame[0], 1023.0);
  run_clr_as_pipeline(*step, PPTYPE_UINT16, PPTYPE_UINT8, ctx, frame, display);
  // Half brightness stays half: 512 / 1023 * 255 = 127.6, truncated to 127.
  EXPECT_EQ(pixel<uint8_t>(display, 1, 1), (std::array<double, 3>{255, 127, 0}));
  EXPECT_EQ(ctx.current_max_value, 255.0);

  cv::Mat mono(4, 4, CV_16U, cv::Scalar(1023)), shown(4, 4, CV_8U);
  ctx = context_for(mono, 1023.0);
  run_as_pipeline(*step, PPTYPE_UINT16, PPTYPE_UINT8, ctx, mono, shown);
  EXPECT_EQ(shown.at<uint8_t>(0, 0), 255);
}

// A one-pixel step has no chunk borders to get wrong, so it serves as the reference for each pixel
// of the wide frame, once into 8 bits and once in place.
TEST(ScalingPaths, WideRowsMatchPixelByPixel) {
  // Rows are worked in chunks; 1100 columns give full and partial ones.
  const int rows = 2, cols = 1100;
  const Dict gains{{"red_gain", 1.7}, {"green_gain", 0.9}, {"blue_gain", 1.2}};
  auto wide = colour_step(rows, cols), one = colour_step(1, 1);
  wide->update_settings(gains, true);
  one->update_settings(gains, true);
  Planes in = empty_planes(rows, cols, CV_16U);
  cv::RNG rng(5);
  for (auto& p : in) rng.fill(p, cv::RNG::UNIFORM, 0, 65536);
  // Values from 64951 to 65000 with equal channels lie above H = 61680 and have no spread, so they
  // are protected. A step of 7 columns makes the two treatments alternate within a chunk.
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; j += 7)  // neutral highlights, kept as they are
      for (auto& p : in) p.at<uint16_t>(i, j) = uint16_t(65000 - j % 50);

  Planes to_u8 = empty_planes(rows, cols, CV_8U);
  PipelineContext ctx = context_for(in[0], 65535.0);
  wide->pp_clr_uint16_uint8(ctx, in, to_u8);
  Planes in_place;
  // Copying the Mat headers would share pixels with in, and the in-place run would then destroy
  // the input that the comparison below reads.
  for (int k = 0; k < 3; ++k) in_place[k] = in[k].clone();
  ctx = context_for(in[0], 65535.0);
  wide->pp_clr_uint16_uint16(ctx, in_place, in_place);

  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      const auto px = pixel<uint16_t>(in, i, j);
      ASSERT_EQ(pixel<uint8_t>(to_u8, i, j), (balance<uint16_t, uint8_t>(*one, px, 65535.0)))
          << i << "," << j;
      ASSERT_EQ(pixel<uint16_t>(in_place, i, j), (balance<uint16_t, uint16_t>(*one, px, 65535.0)))
          << i << "," << j;
    }
  // Column 700 is a multiple of 7, hence one of the neutral highlights, and has to come through
  // unchanged.
  EXPECT_EQ(pixel<uint16_t>(in_place, 1, 700), pixel<uint16_t>(in, 1, 700));
}

TEST(ScalingPaths, ThreadCountDoesNotChangeTheResult) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "OpenMP's threads hand work back where ThreadSanitizer cannot see";
#endif
  // The thread count belongs to the process, so it is saved here and restored once both runs are
  // done.
  const int saved = omp_runtime::get_max_threads();
  auto step = colour_step(300, 200);
  step->update_settings(Dict{{"red_gain", 1.7}, {"green_gain", 0.9}, {"blue_gain", 1.2}}, true);
  Planes in = empty_planes(300, 200, CV_16U);
  cv::RNG rng(3);
  for (auto& p : in) rng.fill(p, cv::RNG::UNIFORM, 0, 65536);
  std::vector<Planes> results;
  for (int threads : {1, 4}) {
    omp_runtime::set_num_threads(threads);
    // Each run needs newly allocated planes, because results stores Mat headers; reusing one
    // buffer would compare the second result with itself.
    Planes out = empty_planes(300, 200, CV_8U);
    PipelineContext ctx = context_for(in[0], 65535.0);
    step->pp_clr_uint16_uint8(ctx, in, out);
    results.push_back(out);
  }
  omp_runtime::set_num_threads(saved);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(cv::norm(results[0][k], results[1][k], cv::NORM_INF), 0.0);
}

namespace {

// Runs a colour pair on every loop the processor has and expects the bits of
// the portable one.
template <class In, class Out>
void expect_every_level_agrees(Scaling& step, const Planes& in, double max_value,
                               const std::string& what) {
  // The portable result is made first and kept as the bits to match. The input is only read, so
  // each level starts from the same samples.
  Planes want = empty_planes(in[0].rows, in[0].cols, cv::DataType<Out>::depth);
  PipelineContext want_ctx = context_for(in[0], max_value);
  scaling_paths::force(scaling_paths::Level::portable);
  step.process_clr(pptype_of<In>, pptype_of<Out>, want_ctx, in, want);
  for (const auto level : scaling_paths::available()) {
    scaling_paths::force(level);
    Planes got = empty_planes(in[0].rows, in[0].cols, cv::DataType<Out>::depth);
    PipelineContext ctx = context_for(in[0], max_value);
    step.process_clr(pptype_of<In>, pptype_of<Out>, ctx, in, got);
    // NaN is unequal to itself, so two NaN scales have to be accepted separately; double frames
    // are also run with a NaN scale.
    EXPECT_TRUE(ctx.current_max_value == want_ctx.current_max_value ||
                (std::isnan(ctx.current_max_value) && std::isnan(want_ctx.current_max_value)));
    for (int k = 0; k < 3; ++k) {
      // NaN outputs compare as their bits.
      const size_t bytes = got[k].total() * got[k].elemSize();
      // Comparing bytes is stricter than comparing values: it tells 0.0 from -0.0 and also covers
      // NaN. It relies on the planes being stored without gaps between rows.
      ASSERT_EQ(std::memcmp(got[k].data, want[k].data, bytes), 0)
          << what << " level " << int(level) << " plane " << k << " " << pptype_name(pptype_of<In>)
          << "->" << pptype_name(pptype_of<Out>);
    }
    // In place where the types allow it.
    if constexpr (std::is_same_v<In, Out>) {
      Planes same;
      for (int k = 0; k < 3; ++k) same[k] = in[k].clone();
      ctx = context_for(in[0], max_value);
      step.process_clr(pptype_of<In>, pptype_of<Out>, ctx, same, same);
      for (int k = 0; k < 3; ++k)
        ASSERT_EQ(std::memcmp(same[k].data, want[k].data, same[k].total() * same[k].elemSize()), 0)
            << what << " in place, level " << int(level);
    }
  }
  // A forced level stays in effect after the call, so it is cleared to return the choice of loop
  // to the library.
  scaling_paths::force(std::nullopt);
}

template <class In>
void expect_every_level_agrees_for_all_outputs(Scaling& step, const Planes& in, double max_value,
                                               const std::string& what) {
  expect_every_level_agrees<In, uint8_t>(step, in, max_value, what);
  expect_every_level_agrees<In, uint16_t>(step, in, max_value, what);
  expect_every_level_agrees<In, double>(step, in, max_value, what);
}

// Two threads: the loops split rows between them, and a loaded machine does
// not stall every region. (One under ThreadSanitizer: OpenMP's threads hand
// work back where it cannot see.)
struct TwoThreads {
  // The member is initialised before the constructor body runs, so it holds the count from before
  // the change; the destructor restores that count on any way out of the test, a failed assertion
  // included.
  const int saved = omp_runtime::get_max_threads();
#if defined(__SANITIZE_THREAD__)
  TwoThreads() { omp_runtime::set_num_threads(1); }
#else
  TwoThreads() { omp_runtime::set_num_threads(2); }
#endif
  ~TwoThreads() { omp_runtime::set_num_threads(saved); }
};

// Every value of the type in each channel, in three arrangements: all
// channels equal (neutral, protected from the highlight level on), and two
// shuffles that give every spread.
template <class In>
Planes every_value_planes() {
  // The sum is done in int because max + 1 does not fit the type itself: 256 values for 8 bits,
  // 65536 for 16.
  constexpr int count = int(std::numeric_limits<In>::max()) + 1;
  // The widths divide the counts evenly, giving 48 x 16 planes for 8 bits and 768 x 256 for 16, so
  // each element gets a value.
  const int cols = count == 256 ? 16 : 256;
  Planes p = empty_planes(3 * count / cols, cols, cv::DataType<In>::depth);
  for (int arrangement = 0; arrangement < 3; ++arrangement)
    for (int v = 0; v < count; ++v) {
      const int i = arrangement * count + v;
      const int r = i / cols, c = i % cols;
      p[0].at<In>(r, c) = In(v);
      // The factors 7 and 5 are odd and count is a power of two, so each shuffle still visits each
      // value once. For 8 bits, v = 0 in arrangement 1 gives red 0, green 13 and blue 255 - 3 =
      // 252.
      p[1].at<In>(r, c) = In(arrangement == 0 ? v : (v * 7 + arrangement * 13) % count);
      p[2].at<In>(r, c) = In(arrangement == 0 ? v : count - 1 - (v * 5 + 3) % count);
    }
  return p;
}

}  // namespace

TEST(ScalingPaths, EveryLoopAgreesWithTheReferenceOnEveryIntegerValue) {
  const TwoThreads threads;
  // The portable loop is the reference arithmetic: spot values.
  auto step = colour_step(1, 1);
  step->update_settings(Dict{{"red_gain", 1.4}, {"green_gain", 1.0}, {"blue_gain", 1.9}}, true);
  scaling_paths::force(scaling_paths::Level::portable);
  // The first expected value repeats the double product 5 * 1.4 before truncating, so it is
  // rounded just as the loop's own product is. The others are 1000 * 1.0 and 30000 * 1.9 = 57000.
  EXPECT_EQ((balance<uint16_t, uint16_t>(*step, {5, 1000, 30000}, 65535.0)),
            (std::array<double, 3>{std::trunc(5 * 1.4), 1000, 57000}));
  EXPECT_EQ((balance<uint16_t, uint8_t>(*step, {65535, 0, 0}, 65535.0))[0], 255);
  EXPECT_EQ((balance<uint8_t, uint8_t>(*step, {250, 245, 240}, 255.0)),
            (std::array<double, 3>{250, 245, 240}));
  scaling_paths::force(std::nullopt);

  // Gains of every kind: typical, exact, zero, negative, and large enough
  // that products leave int32.
  const std::vector<std::array<double, 3>> gain_sets = {
      {1.4, 1.0, 1.9}, {0.7, 2.0, 1.0 / 3.0}, {0.0, -0.5, 3.7}, {1e5, 1.0, 40000.25}};
  const Planes u8 = every_value_planes<uint8_t>(), u16 = every_value_planes<uint16_t>();
  for (const auto& g : gain_sets) {
    auto s8 = colour_step(u8[0].rows, u8[0].cols), s16 = colour_step(u16[0].rows, u16[0].cols);
    const Dict gains{{"red_gain", g[0]}, {"green_gain", g[1]}, {"blue_gain", g[2]}};
    s8->update_settings(gains, true);
    s16->update_settings(gains, true);
    const std::string what = "gains " + std::to_string(g[0]);
    expect_every_level_agrees_for_all_outputs<uint8_t>(*s8, u8, 255.0, what);
    expect_every_level_agrees_for_all_outputs<uint16_t>(*s16, u16, 65535.0, what);
  }
}

TEST(ScalingPaths, EveryLoopAgreesWithTheReferenceOnRandomFrames) {
  const TwoThreads threads;
  const int rows = 37, cols = 2500;  // chunks of a row: full and partial ones
  cv::RNG rng(21);
  // The generator is captured by reference, so each call continues the sequence and gives a new
  // frame, while the fixed seed makes a failure repeatable.
  auto random_planes = [&](int depth, double top) {
    Planes p = empty_planes(rows, cols, depth);
    for (auto& m : p) rng.fill(m, cv::RNG::UNIFORM, 0.0, top);
    // Neutral highlights here and there.
    for (int i = 0; i < rows; ++i)
      for (int j = i % 11; j < cols; j += 29)
        for (int k = 0; k < 3; ++k) p[k].row(i).col(j).setTo(cv::Scalar(top * (0.95 + 0.01 * k)));
    return p;
  };
  Planes f64 = random_planes(CV_64F, 1023.0);
  // Samples the double paths must carry through their limits.
  f64[0].at<double>(0, 0) = kNaN;
  f64[1].at<double>(1, 1) = std::numeric_limits<double>::infinity();
  f64[2].at<double>(2, 2) = -std::numeric_limits<double>::infinity();
  f64[0].at<double>(3, 3) = -5.0;
  f64[1].at<double>(4, 4) = 1e300;

  // Matrices of every kind: calibrated gains, and gains that are infinite,
  // not a number, negative or zero at some pixels.
  std::array<cv::Mat, 3> matrices;
  for (auto& m : matrices) {
    m = cv::Mat(rows, cols, CV_64F);
    rng.fill(m, cv::RNG::UNIFORM, 0.5, 2.5);
  }
  matrices[0].at<double>(5, 5) = std::numeric_limits<double>::infinity();
  matrices[1].at<double>(6, 6) = kNaN;
  matrices[2].at<double>(7, 7) = -2.0;
  matrices[0].at<double>(8, 8) = 0.0;
  matrices[1].at<double>(9, 9) = 1e12;

  for (bool matrix : {false, true}) {
    auto step = colour_step(rows, cols);
    step->update_settings(Dict{{"red_gain", 1.37}, {"green_gain", 0.81}, {"blue_gain", 2.2}}, true);
    if (matrix) {
      // The matrices are assigned directly because calibration replaces unusable elements by the
      // mean gain, so settings could not produce the NaN and negative gains wanted here. The
      // headers share pixels with matrices, which the paths only read.
      step->scalar_mode = 0;
      step->red_gain_matrix = matrices[0];
      step->green_gain_matrix = matrices[1];
      step->blue_gain_matrix = matrices[2];
    }
    const std::string what = matrix ? "matrix" : "scalar";
    expect_every_level_agrees_for_all_outputs<uint8_t>(*step, random_planes(CV_8U, 255.0), 255.0,
                                                       what);
    expect_every_level_agrees_for_all_outputs<uint16_t>(*step, random_planes(CV_16U, 65535.0),
                                                        65535.0, what);
    // Scales of 0 and NaN make the double paths fall back to 255, so samples up to 1023 then run
    // far over the range and exercise the upper limit.
    for (double max_value : {1023.0, 0.0, kNaN})
      expect_every_level_agrees_for_all_outputs<double>(*step, f64, max_value, what);
  }
}

// The contract depends on the current settings, so it has to be fetched again after matrix_enabled
// changes. Even a colour step describes a one-plane, stateless kernel until matrix mode is on.
TEST(ScalingContract, ShapeFollowsMatrixMode) {
  auto step = colour_step(4, 4);
  step->update_settings(Dict{}, true);
  const KernelContract mono = step->get_kernel_contract();
  EXPECT_EQ(mono->module_name, "pp_scaling");
  EXPECT_EQ(mono->create_symbol, "pp_scaling_create");
  EXPECT_EQ(mono->max_planes, 1);
  EXPECT_FALSE(mono->stateful);
  EXPECT_TRUE(mono->runtime_state.empty());
  EXPECT_TRUE(mono->avx2_object_files.empty());
  EXPECT_TRUE(mono->frozen_setting_dependencies.empty());
  EXPECT_EQ(mono->create_args.size(), 2u);
  // Three input types times three output types give nine entry points; symbol_for picks one by its
  // pair.
  EXPECT_EQ(mono->process_symbols.size(), 9u);
  EXPECT_EQ(mono.symbol_for(PPTYPE_UINT16, PPTYPE_FLOAT64), "pp_scaling_process_u16_f64");
  EXPECT_EQ(mono->num_threads, 4);

  step->update_settings(Dict{{"matrix_enabled", 1}}, true);
  const KernelContract clr = step->get_kernel_contract();
  EXPECT_EQ(clr->create_symbol, "pp_scaling_create_color");
  EXPECT_EQ(clr->max_planes, 3);
  EXPECT_TRUE(clr->color_interleaved_process);
  // The gain matrices are handed to the kernel after creation, which makes it stateful; the mono
  // contract has no such runtime state.
  EXPECT_TRUE(clr->stateful);
  EXPECT_TRUE(clr.supports_color());
  // An assertion and not an expectation, since the next check indexes the first element and must
  // not run on an empty list.
  ASSERT_EQ(clr->runtime_state.size(), 1u);
  EXPECT_EQ(clr->runtime_state[0], (RuntimeState{"wb_matrices", "pp_scaling_set_wb_matrices",
                                                 "pp_scaling_compute_wb_from_frame"}));
  EXPECT_EQ(clr->avx2_object_files, std::vector<std::string>{"pp/pp_scaling/pp_scaling_avx2.c"});
  // Switching matrix mode changes the create symbol and the plane count, so matrix_enabled is
  // listed as a setting that the kernel's shape is tied to.
  EXPECT_EQ(clr->frozen_setting_dependencies, std::vector<std::string>{"matrix_enabled"});
  // The width is given by the name @rgb_width and not as the number 4, even though this step's
  // size is known.
  EXPECT_EQ(clr->create_args[3], (std::pair<std::string, Value>{"int64_t", "@rgb_width"}));
  EXPECT_EQ(clr->process_symbols.size(), 9u);
  EXPECT_EQ(clr.symbol_for(PPTYPE_FLOAT64, PPTYPE_UINT8), "pp_scaling_process_clr_f64_u8");
}
