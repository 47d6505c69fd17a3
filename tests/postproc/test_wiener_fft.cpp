#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <opencv2/core.hpp>
#include <thread>

#include "common/errors.hpp"
#include "postproc/wiener_fft.hpp"
#include "step_test_util.hpp"
#include "support/log_capture.hpp"
#include "tools/omp_runtime.hpp"

using namespace pelorix;
using namespace pelorix::step_test;

namespace {

constexpr double kPi = 3.141592653589793;

cv::Mat psf_mat(int rows, int cols, double sx, double sy) {
  cv::Mat m(rows, cols, CV_64FC2);
  WienerFilter::gaussian_psf(reinterpret_cast<fftw_complex*>(m.data), rows, cols, sx, sy);
  return m;
}

// The same filter through OpenCV's DFT.
cv::Mat reference_wiener(const cv::Mat& image, double sx, double sy, double noise, double signal) {
  cv::Mat parts[] = {image, cv::Mat::zeros(image.size(), CV_64F)}, x, X, H;
  cv::merge(parts, 2, x);
  cv::dft(x, X, cv::DFT_COMPLEX_OUTPUT);
  cv::dft(psf_mat(image.rows, image.cols, sx, sy), H, cv::DFT_COMPLEX_OUTPUT);
  const double n = double(image.total());
  for (int i = 0; i < image.rows; ++i)
    for (int j = 0; j < image.cols; ++j) {
      const std::complex<double> h(H.at<cv::Vec2d>(i, j)[0], H.at<cv::Vec2d>(i, j)[1]);
      std::complex<double> g(X.at<cv::Vec2d>(i, j)[0], X.at<cv::Vec2d>(i, j)[1]);
      g *= std::conj(h) * signal / (std::norm(h) * signal + noise + 1e-6) / n;
      X.at<cv::Vec2d>(i, j) = {g.real(), g.imag()};
    }
  cv::Mat y, out[2];
  cv::dft(X, y, cv::DFT_INVERSE | cv::DFT_COMPLEX_OUTPUT);
  cv::split(y, out);
  return out[0];
}

cv::Mat random_image(int rows, int cols, double top) {
  cv::Mat m(rows, cols, CV_64F);
  cv::RNG rng(7);
  rng.fill(m, cv::RNG::UNIFORM, 0.0, top);
  return m;
}

Dict settings(double noise, double signal, double sx, double sy) {
  return Dict{{"noise_power", noise}, {"signal_power", signal}, {"sigma_x", sx}, {"sigma_y", sy}};
}

// An initialised mono step for rows x cols planes.
std::unique_ptr<WienerFilter> ready_step(int rows, int cols, const Dict& s) {
  auto step = std::make_unique<WienerFilter>(ImageSize{rows, cols}, ImageSize{rows, cols}, false);
  step->update_settings(s, false);
  step->base_initialization({rows, cols});
  return step;
}

cv::Mat run_f64(WienerFilter& step, const cv::Mat& in, double max_value = 1023.0) {
  cv::Mat out(in.size(), CV_64F);
  PipelineContext ctx = context_for(in, max_value);
  step.process(PPTYPE_FLOAT64, PPTYPE_FLOAT64, ctx, in, out);
  return out;
}

}  // namespace

TEST(WienerPsf, ExactEntriesAndWrappedOffsets) {
  const double k = 1.0 / (4 * kPi);  // sigma_x 2, sigma_y 1
  const cv::Mat p = psf_mat(4, 5, 2.0, 1.0);
  EXPECT_DOUBLE_EQ(p.at<cv::Vec2d>(0, 0)[0], k);
  EXPECT_DOUBLE_EQ(p.at<cv::Vec2d>(1, 0)[0], std::exp(-1.0 / 8) * k);  // wider along rows
  EXPECT_DOUBLE_EQ(p.at<cv::Vec2d>(0, 1)[0], std::exp(-1.0 / 2) * k);
  EXPECT_EQ(p.at<cv::Vec2d>(1, 0)[1], 0.0);
  // 4 rows: offsets 0, 1, 2, -1; 5 columns: 0, 1, 2, -2, -1.
  EXPECT_DOUBLE_EQ(p.at<cv::Vec2d>(2, 0)[0], std::exp(-4.0 / 8) * k);
  EXPECT_DOUBLE_EQ(p.at<cv::Vec2d>(3, 0)[0], p.at<cv::Vec2d>(1, 0)[0]);
  EXPECT_DOUBLE_EQ(p.at<cv::Vec2d>(0, 3)[0], p.at<cv::Vec2d>(0, 2)[0]);
  EXPECT_DOUBLE_EQ(p.at<cv::Vec2d>(0, 4)[0], p.at<cv::Vec2d>(0, 1)[0]);
  const cv::Mat five = psf_mat(5, 1, 1.0, 1.0);
  EXPECT_DOUBLE_EQ(five.at<cv::Vec2d>(3, 0)[0], five.at<cv::Vec2d>(2, 0)[0]);  // -2 and +2
}

TEST(WienerFilterTest, ConstructionAndSettings) {
  WienerFilter step({6, 8}, {3, 4}, false);
  EXPECT_EQ(step.in_place, 0);
  EXPECT_EQ(step.supported_input, 22);
  EXPECT_EQ(step.supported_output, 22);
  EXPECT_EQ(step.preferred_input, PPTYPE_FLOAT64);
  EXPECT_EQ(step.preferred_output, PPTYPE_FLOAT64);
  EXPECT_EQ(step.noise_power, std::complex<double>(0.0, 0.0));
  EXPECT_EQ(step.epsilon, 1e-06);
  EXPECT_EQ(step.margin, 0);
  EXPECT_TRUE(step.has_kernel_contract());

  step.update_settings(Dict{{"noise_power", std::complex<double>(0.2, 3.0)}, {"sigma_x", 2}},
                       false);
  EXPECT_EQ(step.noise_power, std::complex<double>(0.2, 3.0));
  EXPECT_EQ(step.signal_power, std::complex<double>(1.0, 0.0));
  EXPECT_EQ(step.sigma_x, 2.0);
  // An empty entry brings every setting back to its default.
  step.update_settings(Dict{}, false);
  EXPECT_EQ(step.noise_power, std::complex<double>(0.1, 0.0));
  EXPECT_EQ(step.signal_power, std::complex<double>(1.0, 0.0));
  EXPECT_EQ(step.sigma_x, 1.0);
  EXPECT_EQ(step.sigma_y, 1.0);

  // Never initialised: the settings, and no arrays.
  const Dict info = step.info();
  EXPECT_EQ(info.keys(), (std::vector<std::string>{"noise_power", "signal_power", "sigma_x",
                                                   "sigma_y", "initialized", "degradation_function",
                                                   "degradation_function_fft"}));
  EXPECT_EQ(info.at("initialized"), Value(false));
  EXPECT_TRUE(info.at("degradation_function").is_none());
  EXPECT_TRUE(info.at("degradation_function_fft").is_none());
}

TEST(WienerFilterTest, BadSettingsAreRefusedAndTheLastGoodStateStays) {
  auto step = ready_step(8, 8, settings(0.1, 1.0, 1.5, 1.0));
  const cv::Mat image = random_image(8, 8, 1000.0);
  const cv::Mat before = run_f64(*step, image);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Dict> bad = {settings(0.1, 1.0, 0.0, 1.0), settings(0.1, 1.0, -1.0, 1.0),
                                 settings(0.1, 1.0, 1.0, nan), settings(-0.5, 1.0, 1.0, 1.0),
                                 settings(0.1, nan, 1.0, 1.0), settings(0.1, 1.0, 1e-200, 1e-200)};
  for (const Dict& s : bad) EXPECT_THROW(step->update_settings(s, false), ValueError) << repr(s);
  EXPECT_THROW(step->update_settings(Dict{{"sigma_x", "wide"}}, false), TypeError);
  EXPECT_EQ(step->sigma_x, 1.5);
  EXPECT_EQ(step->noise_power, std::complex<double>(0.1, 0.0));
  EXPECT_EQ(cv::norm(run_f64(*step, image), before, cv::NORM_INF), 0.0);
}

TEST(WienerFilterTest, RestoresAsTheWienerFilterDefinesIt) {
  const cv::Mat image = random_image(12, 10, 1000.0);
  auto step = ready_step(12, 10, settings(0.05, 2.0, 1.5, 0.8));
  const cv::Mat got = run_f64(*step, image);
  const cv::Mat want = reference_wiener(image, 1.5, 0.8, 0.05, 2.0);
  EXPECT_LT(cv::norm(got, want, cv::NORM_INF), 1e-9);
  // Only the real part of a complex noise power counts.
  step->update_settings(Dict{{"noise_power", std::complex<double>(0.05, 5.0)},
                             {"signal_power", 2.0},
                             {"sigma_x", 1.5},
                             {"sigma_y", 0.8}},
                        false);
  EXPECT_EQ(cv::norm(run_f64(*step, image), got, cv::NORM_INF), 0.0);
  // Planes that are views into larger images take the same road.
  cv::Mat wide_in(12, 16, CV_64F, cv::Scalar(0.0)), wide_out(12, 16, CV_64F);
  image.copyTo(wide_in(cv::Rect(3, 0, 10, 12)));
  cv::Mat view_out = wide_out(cv::Rect(5, 0, 10, 12));
  PipelineContext ctx = context_for(image, 1023.0);
  step->pp_float64_float64(ctx, wide_in(cv::Rect(3, 0, 10, 12)), view_out);
  EXPECT_LT(cv::norm(view_out, want, cv::NORM_INF), 1e-9);
  // The powers are read at the next frame.
  step->noise_power = 0.5;
  EXPECT_LT(
      cv::norm(run_f64(*step, image), reference_wiener(image, 1.5, 0.8, 0.5, 2.0), cv::NORM_INF),
      1e-9);
  // So are new widths.
  step->update_settings(settings(0.5, 2.0, 0.7, 1.9), false);
  EXPECT_LT(
      cv::norm(run_f64(*step, image), reference_wiener(image, 0.7, 1.9, 0.5, 2.0), cv::NORM_INF),
      1e-9);
  // No signal power: every filter value is 0.
  step->update_settings(settings(0.1, 0.0, 1.0, 1.0), false);
  EXPECT_EQ(cv::norm(run_f64(*step, image), cv::NORM_INF), 0.0);
}

TEST(WienerFilterTest, AMarginPadsTheFrameWithZeros) {
  WienerFilter step({6, 7}, {6, 7}, false);
  step.margin = 2;
  step.update_settings(settings(0.1, 1.0, 1.2, 0.9), false);
  step.base_initialization({6, 7});
  const cv::Mat image = random_image(6, 7, 800.0);
  cv::Mat padded = cv::Mat::zeros(10, 11, CV_64F);
  image.copyTo(padded(cv::Rect(0, 0, 7, 6)));
  const cv::Mat want = reference_wiener(padded, 1.2, 0.9, 0.1, 1.0)(cv::Rect(0, 0, 7, 6));
  EXPECT_LT(cv::norm(run_f64(step, image), want, cv::NORM_INF), 1e-9);
  EXPECT_EQ(step.info().at("degradation_function").as_array().size(), cv::Size(11, 10));
}

TEST(WienerFilterTest, SettingsBeforeInitialisationAreUsedByIt) {
  WienerFilter step({6, 8}, {6, 8}, false);
  step.update_settings(settings(0.1, 1.0, 2.0, 0.5), false);
  step.base_initialization({6, 8});
  const Dict info = step.info();
  EXPECT_EQ(info.at("initialized"), Value(true));
  const cv::Mat psf = info.at("degradation_function").as_array();
  ASSERT_EQ(psf.type(), CV_64FC2);
  EXPECT_EQ(psf.size(), cv::Size(8, 6));
  EXPECT_DOUBLE_EQ(psf.at<cv::Vec2d>(0, 0)[0], 1.0 / (2 * kPi * 2.0 * 0.5));
  EXPECT_EQ(psf.at<cv::Vec2d>(0, 0)[1], 0.0);
  cv::Mat spectrum;
  cv::dft(psf_mat(6, 8, 2.0, 0.5), spectrum, cv::DFT_COMPLEX_OUTPUT);
  EXPECT_LT(cv::norm(info.at("degradation_function_fft").as_array(), spectrum, cv::NORM_INF),
            1e-12);
}

// A step keeps its filter only: the point-spread function and its spectrum
// are made with the filter, not kept beside it, and the work plane and its
// spectrum are one set the steps share (at 1440 x 1080 each plane is 12 MB
// per step, twice over while a chain is rebuilt).
TEST(WienerFilterTest, ASecondStepOnAThreadAddsOnlyItsFilter) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no such counts";
#endif
  constexpr int R = 512, C = 1024;
  const double plane = double(R) * double(C) * sizeof(double);
  const auto in_use = [] {
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd);
  };
  const cv::Mat image = random_image(R, C, 1000.0);
  cv::Mat out(R, C, CV_64F);
  // The first step of the size brings the plans the second one shares, and
  // its first frame the thread's work set.
  const auto first = ready_step(R, C, settings(0.1, 1.0, 1.0, 1.0));
  ASSERT_TRUE(fftw_runtime::wait_until_planned(120.0));
  PipelineContext ctx = context_for(image, 1023.0);
  first->process(PPTYPE_FLOAT64, PPTYPE_FLOAT64, ctx, image, out);
  const double before = in_use();
  const auto second = ready_step(R, C, settings(0.1, 1.0, 1.0, 1.0));
  ASSERT_TRUE(fftw_runtime::wait_until_planned(120.0));
  // The filter is made at the first frame, in the buffers the step has.
  ctx = context_for(image, 1023.0);
  second->process(PPTYPE_FLOAT64, PPTYPE_FLOAT64, ctx, image, out);
  EXPECT_LT(in_use() - before, 1.5 * plane);
}

// Steps of other sizes and settings take turns on one work set; each still
// gives its own result.
TEST(WienerFilterTest, StepsTakingTurnsOnAThreadEachGiveTheirOwnResult) {
  const cv::Mat small_image = random_image(12, 10, 1000.0), large_image = random_image(15, 13, 1000.0);
  auto small = ready_step(12, 10, settings(0.05, 2.0, 1.5, 0.8));
  auto large = ready_step(15, 13, settings(0.2, 1.0, 0.7, 1.9));
  const cv::Mat small_want = reference_wiener(small_image, 1.5, 0.8, 0.05, 2.0);
  const cv::Mat large_want = reference_wiener(large_image, 0.7, 1.9, 0.2, 1.0);
  for (int turn = 0; turn < 2; ++turn) {
    EXPECT_LT(cv::norm(run_f64(*large, large_image), large_want, cv::NORM_INF), 1e-9);
    EXPECT_LT(cv::norm(run_f64(*small, small_image), small_want, cv::NORM_INF), 1e-9);
  }
}

TEST(WienerFilterTest, InfoHandsOutCopies) {
  auto step = ready_step(8, 8, settings(0.1, 1.0, 1.0, 1.0));
  const cv::Mat image = random_image(8, 8, 100.0);
  const cv::Mat before = run_f64(*step, image);
  cv::Mat fft = step->info().at("degradation_function_fft").as_array();
  fft.setTo(cv::Scalar(0.0, 0.0));
  EXPECT_EQ(cv::norm(run_f64(*step, image), before, cv::NORM_INF), 0.0);
}

TEST(WienerFilterTest, SettingsUpdateUsesTheSizeOfTheLastInitialisation) {
  // Constructed for one size, initialised for another: the update must stay
  // inside the buffers it has.
  WienerFilter step({4, 4}, {2, 2}, false);
  step.update_settings(Dict{}, false);
  step.base_initialization({6, 9});
  step.update_settings(settings(0.1, 1.0, 2.0, 1.0), false);
  auto fresh = ready_step(6, 9, settings(0.1, 1.0, 2.0, 1.0));
  EXPECT_EQ(cv::norm(step.info().at("degradation_function_fft").as_array(),
                     fresh->info().at("degradation_function_fft").as_array(), cv::NORM_INF),
            0.0);
}

TEST(WienerFilterTest, TypeConversionsAndTheContext) {
  // A flat image restores to c * H0 / (H0^2 + noise + eps) everywhere.
  auto step = ready_step(8, 8, settings(0.1, 1.0, 1.0, 1.0));
  const double h0 = step->info().at("degradation_function_fft").as_array().at<cv::Vec2d>(0, 0)[0];
  auto restored = [&](double c) { return c * h0 / (h0 * h0 + 0.1 + 1e-6); };

  cv::Mat u16(8, 8, CV_16U, cv::Scalar(1000)), u8(8, 8, CV_8U);
  PipelineContext ctx = context_for(u16, 1023.0);
  step->pp_uint16_uint8(ctx, u16, u8);
  EXPECT_EQ(u8.at<uint8_t>(5, 5), uint8_t(restored(1000) * 255.0 / 1023.0));
  EXPECT_EQ(ctx.current_max_value, 255.0);

  // 16-bit output is not scaled: clamped at 65535 and 0, context unchanged.
  const cv::Mat bright(8, 8, CV_64F, cv::Scalar(80000.0)), dark(8, 8, CV_64F, cv::Scalar(-500.0));
  cv::Mat out16(8, 8, CV_16U);
  ctx = context_for(bright, 90000.0);
  step->pp_float64_uint16(ctx, bright, out16);
  EXPECT_EQ(out16.at<uint16_t>(0, 0), 65535);
  step->pp_float64_uint16(ctx, dark, out16);
  EXPECT_EQ(out16.at<uint16_t>(3, 3), 0);
  EXPECT_EQ(ctx.current_max_value, 90000.0);

  // A plane with no rows still records the 8-bit scale.
  cv::Mat none_in(0, 8, CV_64F), none_out(0, 8, CV_8U);
  ctx = context_for(none_in, 1023.0);
  step->pp_float64_uint8(ctx, none_in, none_out);
  EXPECT_EQ(ctx.current_max_value, 255.0);
}

TEST(WienerFilterTest, WithoutPlansFramesPassThroughAtTheRightScale) {
  WienerFilter step({4, 4}, {4, 4}, false);  // never initialised
  cv::Mat u16(4, 4, CV_16U, cv::Scalar(1023)), u8(4, 4, CV_8U);
  PipelineContext ctx = context_for(u16, 1023.0);
  step.pp_uint16_uint8(ctx, u16, u8);
  EXPECT_EQ(u8.at<uint8_t>(0, 0), 255);
  // The data is now 8-bit full scale; the next step must see that.
  EXPECT_EQ(ctx.current_max_value, 255.0);

  const cv::Mat f(4, 4, CV_64F, cv::Scalar(70000.5));
  cv::Mat f16(4, 4, CV_16U), same(4, 4, CV_64F);
  ctx = context_for(f, 1.0);
  step.pp_float64_uint16(ctx, f, f16);
  EXPECT_EQ(f16.at<uint16_t>(1, 1), 65535);
  step.pp_float64_float64(ctx, f, same);
  EXPECT_EQ(same.at<double>(2, 2), 70000.5);

  // After the clean-up hook the plans are gone: pass-through again.
  auto ready = ready_step(4, 4, settings(0.1, 1.0, 1.0, 1.0));
  ready->individual_cleanup();
  EXPECT_EQ(ready->initialized, 1);
  EXPECT_EQ(cv::norm(run_f64(*ready, f), f, cv::NORM_INF), 0.0);
}

TEST(WienerFilterTest, ColourPlanesAreEachScaledAgainstTheIncomingMaximum) {
  for (bool initialised : {true, false}) {
    WienerFilter step({6, 6}, {6, 6}, true);
    step.update_settings(settings(0.0, 1.0, 1.0, 1.0), true);
    if (initialised) step.base_initialization({6, 6});
    const Planes in = planes(6, 6, CV_16U, cv::Scalar(1023), cv::Scalar(512), cv::Scalar(0));
    Planes out = empty_planes(6, 6, CV_8U);
    PipelineContext ctx = context_for(in[0], 1023.0);
    step.pp_clr_uint16_uint8(ctx, in, out);
    EXPECT_NEAR(out[0].at<uint8_t>(2, 2), 255, 1) << initialised;
    EXPECT_NEAR(out[1].at<uint8_t>(2, 2), 127, 1) << initialised;
    EXPECT_EQ(out[2].at<uint8_t>(2, 2), 0) << initialised;
    EXPECT_EQ(ctx.current_max_value, 255.0) << initialised;
  }
}

TEST(WienerFilterTest, TenBitFramesReachTheDisplayAtTheirBrightness) {
  auto step = ready_step(8, 8, settings(0.0, 1.0, 1.0, 1.0));
  EXPECT_EQ(step->assumed_input_full_scale(PPTYPE_UINT16), 0.0);
  for (const auto& [level, shown] : {std::pair{1023, 255}, std::pair{512, 127}}) {
    cv::Mat frame(8, 8, CV_16U, cv::Scalar(level)), display(8, 8, CV_8U);
    PipelineContext ctx = context_for(frame, 1023.0);
    run_as_pipeline(*step, PPTYPE_UINT16, PPTYPE_UINT8, ctx, frame, display);
    EXPECT_NEAR(display.at<uint8_t>(4, 4), shown, 1) << level;
    EXPECT_EQ(ctx.current_max_value, 255.0);
  }
}

TEST(WienerFilterTest, TestFftRunsTheStepsPlans) {
  auto step = ready_step(4, 6, settings(0.1, 1.0, 1.0, 1.0));
  // Any complex array, both ways, against OpenCV's transform; odd sizes too.
  for (const cv::Size size : {cv::Size(6, 4), cv::Size(7, 5)}) {
    auto odd = ready_step(size.height, size.width, settings(0.1, 1.0, 1.0, 1.0));
    cv::Mat z(size, CV_64FC2), got, want;
    cv::RNG(3).fill(z, cv::RNG::UNIFORM, -5.0, 5.0);
    odd->test_fft(z, got, true);
    cv::dft(z, want, cv::DFT_COMPLEX_OUTPUT);
    EXPECT_LT(cv::norm(got, want, cv::NORM_INF), 1e-12);
    odd->test_fft(z, got, false);
    cv::dft(z, want, cv::DFT_INVERSE | cv::DFT_COMPLEX_OUTPUT);
    EXPECT_LT(cv::norm(got, want, cv::NORM_INF), 1e-12);
  }
  cv::Mat impulse = cv::Mat::zeros(4, 6, CV_64FC2), spectrum, back;
  impulse.at<cv::Vec2d>(0, 0) = {1.0, 0.0};
  step->test_fft(impulse, spectrum, true);
  EXPECT_LT(cv::norm(spectrum, cv::Mat(4, 6, CV_64FC2, cv::Scalar(1.0, 0.0)), cv::NORM_INF), 1e-12);
  step->test_fft(spectrum, back, false);
  EXPECT_LT(cv::norm(back, impulse * 24.0, cv::NORM_INF), 1e-12);
  cv::Mat wrong = cv::Mat::zeros(4, 5, CV_64FC2);
  EXPECT_THROW(step->test_fft(wrong, back, true), ValueError);
  EXPECT_THROW(step->test_fft(impulse, impulse, true), ValueError);
  WienerFilter idle({4, 6}, {4, 6}, false);
  EXPECT_THROW(idle.test_fft(impulse, back, true), ValueError);
}

TEST(WienerFilterTest, SpectrumShifts) {
  auto row = [](std::vector<double> v) { return cv::Mat(v, true).reshape(1, 1); };
  const cv::Mat odd = row({1, 2, 3, 4, 5}), even = row({1, 2, 3, 4});
  cv::Mat out;
  WienerFilter::cfftShift(odd, out);
  EXPECT_EQ(cv::norm(out, row({3, 4, 5, 1, 2}), cv::NORM_INF), 0.0);
  WienerFilter::cifftShift(odd, out);
  EXPECT_EQ(cv::norm(out, row({4, 5, 1, 2, 3}), cv::NORM_INF), 0.0);
  for (auto shift : {&WienerFilter::cfftShift, &WienerFilter::cifftShift}) {
    shift(even, out);
    EXPECT_EQ(cv::norm(out, row({3, 4, 1, 2}), cv::NORM_INF), 0.0);
  }
  // Two dimensions, odd both ways: (rows/2, cols/2) moves to (0, 0) and back.
  cv::Mat grid(3, 5, CV_64F), shifted, back;
  for (int i = 0; i < 15; ++i) grid.at<double>(i) = i;
  WienerFilter::cfftShift(grid, shifted);
  EXPECT_EQ(shifted.at<double>(0, 0), grid.at<double>(1, 2));
  WienerFilter::cifftShift(shifted, back);
  EXPECT_EQ(cv::norm(back, grid, cv::NORM_INF), 0.0);
}

TEST(WienerFilterTest, KernelContract) {
  WienerFilter step({4, 4}, {4, 4}, false);
  step.update_settings(Dict{{"noise_power", std::complex<double>(0.2, 3.0)}, {"sigma_x", 2.5}},
                       false);
  const KernelContract c = step.get_kernel_contract();
  EXPECT_EQ(c->module_name, "pp_wiener");
  EXPECT_EQ(c->headers, std::vector<std::string>{"pp/pp_wiener/pp_wiener.h"});
  EXPECT_EQ(c->object_files, std::vector<std::string>{"pp/pp_wiener/pp_wiener.c"});
  EXPECT_EQ(c->create_symbol, "pp_wiener_create");
  EXPECT_EQ(c->destroy_symbol, "pp_wiener_destroy");
  EXPECT_EQ(c->process_symbols.size(), 9u);
  EXPECT_EQ(c.symbol_for(PPTYPE_FLOAT64, PPTYPE_UINT8), "pp_wiener_process_f64_u8");
  EXPECT_EQ(c.symbol_for(PPTYPE_UINT8, PPTYPE_UINT16), "pp_wiener_process_u8_u16");
  ASSERT_EQ(c->create_args.size(), 7u);
  EXPECT_EQ(c->create_args[0], (std::pair<std::string, Value>{"int64_t", "@mono_height"}));
  EXPECT_EQ(c->create_args[1], (std::pair<std::string, Value>{"int64_t", "@mono_width"}));
  EXPECT_EQ(c->create_args[2].second, Value(2.5));
  EXPECT_EQ(c->create_args[4], (std::pair<std::string, Value>{"double", 0.2}));
  EXPECT_EQ(c->create_args[6].second, Value(1e-06));
  EXPECT_TRUE(c->stateful);
  EXPECT_EQ(c->max_planes, 1);
  EXPECT_EQ(c->process_reentrancy, "per_handle");
  EXPECT_EQ(c->frozen_setting_dependencies,
            (std::vector<std::string>{"sigma_x", "sigma_y", "noise_power", "signal_power"}));
}

namespace {

// A wisdom file in a folder of its own, dropped (with the wisdom in memory)
// at the end: the user's is never touched.
class WisdomFolder {
 public:
  WisdomFolder()
      : dir_(std::filesystem::temp_directory_path() /
             ("pelorix-wisdom-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
    std::filesystem::create_directories(dir_);
    fftw_runtime::set_wisdom_file(file());
  }
  ~WisdomFolder() {
    fftw_runtime::wait_until_planned(120.0);
    fftw_runtime::set_wisdom_file({});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path file() const { return dir_ / "fftw_wisdom"; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      out.push_back(e.path().filename().string());
    return out;
  }

 private:
  static inline int next_ = 0;
  std::filesystem::path dir_;
};

bool planned() { return fftw_runtime::wait_until_planned(120.0); }

}  // namespace

TEST(FftwRuntime, PlansAreSharedPerSizeWhileHeld) {
  fftw_runtime::PlanHandle a(12, 20), b(12, 20), c(20, 12);
  EXPECT_EQ(a.current(), b.current());
  EXPECT_NE(a.current(), c.current());
  EXPECT_EQ(c.current()->rows, 20);
}

TEST(FftwRuntime, QuickPlansFirstThenMeasuredOnesAndTheirWisdomKept) {
  const WisdomFolder folder;
  {
    fftw_runtime::PlanHandle handle(36, 50);
    const auto quick = handle.current();
    EXPECT_FALSE(quick->measured);
    // Frames keep the quick plans until the planner thread has measured.
    ASSERT_TRUE(planned());
    const fftw_runtime::PlanPair& measured = handle.plans();
    EXPECT_TRUE(measured.measured);
    EXPECT_NE(&measured, quick.get());
    EXPECT_EQ(handle.current().get(), &measured);
  }
  // Written whole, no working copy left beside it.
  EXPECT_EQ(folder.names(), std::vector<std::string>{"fftw_wisdom"});
  EXPECT_GT(std::filesystem::file_size(folder.file()), 0u);

  // The next start reads it: measured plans at once.
  fftw_runtime::set_wisdom_file(folder.file());
  fftw_runtime::PlanHandle again(36, 50);
  EXPECT_TRUE(again.current()->measured);
}

TEST(FftwRuntime, ADamagedWisdomFileIsIgnoredWithAWarning) {
  const WisdomFolder folder;
  const auto write = [&](const std::string& text) {
    std::ofstream(folder.file(), std::ios::binary | std::ios::trunc) << text;
  };
  for (const std::string& damage : {std::string("(fftw-3.3.10 fftw_wisdom #x4b37fc4"),
                                    std::string("not wisdom at all"), std::string("\0\1\2", 3)}) {
    write(damage);
    test_support::LogCapture log;
    fftw_runtime::set_wisdom_file(folder.file());
    EXPECT_TRUE(log.contains("WARNING", "damaged")) << damage;
    // Steps still get plans, and the measured ones replace the damaged file.
    fftw_runtime::PlanHandle handle(18, 26);
    EXPECT_FALSE(handle.current()->measured);
    ASSERT_TRUE(planned());
    EXPECT_TRUE(handle.plans().measured);
  }
  std::ifstream in(folder.file());
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept.rfind("(fftw-", 0), 0u);

  // Something that is not a file in its place is not read (a pipe would
  // block the read forever).
  std::filesystem::remove(folder.file());
  ASSERT_EQ(::mkfifo(folder.file().c_str(), 0600), 0);
  test_support::LogCapture log;
  fftw_runtime::set_wisdom_file(folder.file());
  EXPECT_TRUE(log.contains("WARNING", "damaged"));
  std::filesystem::remove(folder.file());
}

// The wisdom is written through a new private file, never through a link
// planted at its working name; wisdom others could have changed is refused.
TEST(FftwRuntime, WisdomIsKeptPrivateAndRefusedWhenOthersCouldChangeIt) {
  namespace fs = std::filesystem;
  const WisdomFolder folder;
  const fs::path victim = folder.file().parent_path() / "victim";
  std::ofstream(victim) << "kept";
  fs::create_symlink(victim, folder.file().string() + ".saving-" + std::to_string(::getpid()));
  {
    fftw_runtime::PlanHandle handle(24, 30);
    ASSERT_TRUE(planned());
  }
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
  ASSERT_TRUE(fs::exists(folder.file()));
  EXPECT_EQ(fs::status(folder.file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The file holds wisdom for 24 x 30 each time: it is refused, plans are
  // measured again, and their wisdom replaces the file.
  for (const fs::path& opened : {folder.file(), folder.file().parent_path()}) {
    SCOPED_TRACE(opened.string());
    const fs::perms before = fs::status(opened).permissions();
    fs::permissions(opened, fs::perms::others_write, fs::perm_options::add);
    test_support::LogCapture log;
    fftw_runtime::set_wisdom_file(folder.file());
    EXPECT_TRUE(log.contains("WARNING", "FFTW wisdom file " + folder.file().string() + " refused"));
    fs::permissions(opened, before);
    fftw_runtime::PlanHandle handle(24, 30);
    EXPECT_FALSE(handle.current()->measured);
    ASSERT_TRUE(planned());
  }
  // Trusted again, the same file is taken.
  fftw_runtime::set_wisdom_file(folder.file());
  EXPECT_TRUE(fftw_runtime::PlanHandle(24, 30).current()->measured);
}

// The wisdom is written into its folder only while the folder is there: one
// that is gone (the folder of a run that ended) is not made again.
TEST(FftwRuntime, WisdomIsNotWrittenIntoAFolderThatIsGone) {
  namespace fs = std::filesystem;
  const WisdomFolder folder;
  const fs::path gone = folder.file().parent_path() / "gone" / "fftw_wisdom";
  fftw_runtime::set_wisdom_file(gone);
  {
    fftw_runtime::PlanHandle handle(22, 34);
    ASSERT_TRUE(planned());
    EXPECT_TRUE(handle.plans().measured);
  }
  EXPECT_FALSE(fs::exists(gone.parent_path()));
}

// Closing gives up the measurement under way and those waiting: nothing
// waits for them, their steps keep the quick plans and nothing of them
// reaches the wisdom; a size asked for later is measured as before.
TEST(FftwRuntime, MeasurementsGivenUpKeepTheQuickPlansAndWriteNoWisdom) {
  namespace fs = std::filesystem;
  const WisdomFolder folder;
  // Prime sides: FFTW measures them for seconds.
  fftw_runtime::PlanHandle measuring(1999, 1997), waiting(1997, 1999);
  // The planner thread holds the planner lock while it measures.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::unique_lock(fftw_runtime::planner_mutex(), std::try_to_lock).owns_lock()) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the planner did not begin";
    std::this_thread::yield();
  }
  fftw_runtime::give_up_planning();
  ASSERT_TRUE(planned());
  EXPECT_FALSE(measuring.plans().measured);
  EXPECT_FALSE(waiting.plans().measured);
  EXPECT_FALSE(fs::exists(folder.file()));
  {
    fftw_runtime::PlanHandle later(20, 28);
    ASSERT_TRUE(planned());
    EXPECT_TRUE(later.plans().measured);
  }
  EXPECT_TRUE(fs::exists(folder.file()));
}

TEST(FftwRuntime, AThreadCountChangeBringsPlansForTheNewCount) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "OpenMP's threads hand work back where ThreadSanitizer cannot see";
#endif
  const WisdomFolder folder;
  const int saved = omp_runtime::get_max_threads();
  omp_runtime::set_num_threads(1);
  fftw_runtime::PlanHandle handle(256, 260);  // large enough to be split
  EXPECT_EQ(handle.current()->threads, 1);
  omp_runtime::set_num_threads(2);
  const int want = omp_runtime::get_max_threads();  // 1 on a one-core machine
  // The frame path never plans: the old plans run until the new ones exist.
  const fftw_runtime::PlanPair* first = &handle.plans();
  ASSERT_TRUE(planned());
  EXPECT_EQ(handle.plans().threads, want);
  if (want != 1) {
    EXPECT_NE(&handle.plans(), first);
  }
  omp_runtime::set_num_threads(saved);
}

// Plans for transforms run side by side, one per thread.
TEST(FftwRuntime, OneThreadPlansStayOnOneThreadAtAnyCount) {
  const WisdomFolder folder;
  const int saved = omp_runtime::get_max_threads();
  omp_runtime::set_num_threads(2);
  fftw_runtime::PlanHandle handle(256, 260, true);  // large enough to be split
  EXPECT_EQ(handle.current()->threads, 1);
  EXPECT_TRUE(planned());
  EXPECT_TRUE(handle.plans().measured);
  EXPECT_EQ(handle.plans().threads, 1);
  omp_runtime::set_num_threads(saved);
}

TEST(FftwRuntime, FastTransformSizesAreEvenWithFactorsUpToSeven) {
  const std::pair<int, int> sizes[] = {{0, 2},       {1, 2},       {7, 8},
                                       {9, 10},      {63, 64},     {525, 540},
                                       {1142, 1152}, {1502, 1512}, {1470, 1470}};
  for (const auto& [n, fast] : sizes) EXPECT_EQ(fftw_runtime::fast_transform_size(n), fast) << n;
}

TEST(FftwRuntime, FramesRunWhileThePlannerMeasuresAndStayTheSame) {
  // The swap to measured plans happens between frames; results agree to
  // rounding whichever plans run.
  const WisdomFolder folder;
  const int rows = 120, cols = 150;
  const cv::Mat image = random_image(rows, cols, 1000.0);
  const cv::Mat want = reference_wiener(image, 1.3, 0.7, 0.05, 1.0);
  auto step = ready_step(rows, cols, settings(0.05, 1.0, 1.3, 0.7));
  int frames = 0;
  do {
    ASSERT_LT(cv::norm(run_f64(*step, image), want, cv::NORM_INF), 1e-9) << frames;
    ++frames;
  } while (!fftw_runtime::wait_until_planned(0.0));
  // test_fft beside the frames runs the same plans.
  std::thread other([&] {
    cv::Mat impulse = cv::Mat::zeros(rows, cols, CV_64FC2), spectrum;
    impulse.at<cv::Vec2d>(0, 0) = {1.0, 0.0};
    for (int i = 0; i < 3; ++i) step->test_fft(impulse, spectrum, true);
  });
  for (int i = 0; i < 3; ++i) EXPECT_LT(cv::norm(run_f64(*step, image), want, cv::NORM_INF), 1e-9);
  other.join();
}

TEST(FftwRuntime, FramesAndTestFftNeverWaitForThePlanner) {
  // While another thread plans (here: holds the planner lock), frames and
  // test_fft still run: neither plans nor releases plans.
  auto step = ready_step(16, 20, settings(0.1, 1.0, 1.0, 1.0));
  const cv::Mat image = random_image(16, 20, 500.0);
  const cv::Mat before = run_f64(*step, image);
  std::unique_lock planner(fftw_runtime::planner_mutex());
  auto done = std::async(std::launch::async, [&] {
    cv::Mat impulse = cv::Mat::zeros(16, 20, CV_64FC2), spectrum;
    impulse.at<cv::Vec2d>(0, 0) = {1.0, 0.0};
    step->test_fft(impulse, spectrum, true);
    step->test_fft(spectrum, impulse, false);
    return cv::norm(run_f64(*step, image), before, cv::NORM_INF);
  });
  const bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  planner.unlock();
  EXPECT_TRUE(finished);
  EXPECT_LT(done.get(), 1e-9);
}

TEST(FftwRuntime, StepsOnSeveralThreadsPlanSafely) {
  // Sessions initialise their steps on their own threads.
  std::vector<std::thread> threads;
  std::vector<double> errors(4, -1.0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &errors] {
      const int rows = 10 + t, cols = 14 - t;
      const cv::Mat image = random_image(rows, cols, 500.0);
      auto step = ready_step(rows, cols, settings(0.1, 1.0, 1.0, 1.2));
      errors[t] = cv::norm(run_f64(*step, image), reference_wiener(image, 1.0, 1.2, 0.1, 1.0),
                           cv::NORM_INF);
    });
  for (auto& t : threads) t.join();
  for (double e : errors) EXPECT_LT(e, 1e-9);
}
