// The steps that run OpenCV directly: the Wiener variants (checked against the
// cvkernels kernels they mirror), brightening, demosaicing, the guided filter
// and channel alignment; and the frame-sized work the steps of a kind share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "common/errors.hpp"
#include "cv_step_fixture.hpp"
#include "plugins/opencv/cvkernels.h"
#include "plugins/opencv/opencv_runtime.hpp"
#include "postproc/alignment.hpp"
#include "postproc/brighten.hpp"
#include "postproc/brighten_simd.hpp"
#include "postproc/demosaic.hpp"
#include "postproc/edge.hpp"
#include "postproc/iwgif.hpp"
#include "postproc/iwgif_simd.hpp"
#include "postproc/wiener_fft.hpp"
#include "postproc/wiener_filter_opencv_conv.hpp"
#include "postproc/wiener_filter_opencv_fft.hpp"
#include "postproc/wiener_spatial.hpp"
#include "tools/omp_runtime.hpp"

using namespace pelorix;
using namespace cv_step_test;

namespace {

double inf_distance(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

template <class Fn>
Fn cvkernels_function(const char* name) {
  const auto library = plugins::opencv_runtime::cvkernels_library();
  return library ? library->function<Fn>(name) : nullptr;
}

// A blurred spot on a gentle slope: something to deconvolve.
cv::Mat test_scene(int rows, int cols) {
  cv::Mat m(rows, cols, CV_64F);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) m.at<double>(y, x) = 100.0 + 2.0 * x + y;
  cv::circle(m, {cols / 2, rows / 2}, 3, cv::Scalar(600.0), -1);
  cv::GaussianBlur(m, m, {0, 0}, 1.5);
  return m;
}

Dict fft_entry(List sx, List sy, List noise) {
  return entry({{"sigma_x", sx}, {"sigma_y", sy}, {"noise_power", noise}});
}

Dict conv_entry(List sx, List sy, List noise, List k) {
  return entry({{"sigma_x", sx}, {"sigma_y", sy}, {"noise_power", noise}, {"kernel_size", k}});
}

Dict spatial_entry(int64_t rows, int64_t cols, Value xmap = Value(), Value ymap = Value(),
                   int64_t blend = 16, int64_t k = 0) {
  return entry({{"grid_rows", rows},
                {"grid_cols", cols},
                {"sigma_x", 1.0},
                {"sigma_y", 1.0},
                {"sigma_x_map", xmap},
                {"sigma_y_map", ymap},
                {"noise_power", 0.1},
                {"signal_power", 1.0},
                {"kernel_size", k},
                {"blend_width", blend}});
}

List grid(std::initializer_list<std::initializer_list<double>> rows) {
  List out;
  for (const auto& r : rows) out.emplace_back(List(r.begin(), r.end()));
  return out;
}

}  // namespace

// ---- WienerFilterOpenCVFFT ----

TEST(WienerFilterFFT, AConstantPlaneComesBackDividedByOnePlusTheNoise) {
  WienerFilterOpenCVFFT step({16, 20}, {16, 20}, false);
  step.update_settings(fft_entry(floats3(1.0), floats3(2.0), floats3(0.25)), false);
  const MonoRun r = run_mono(step, PPTYPE_FLOAT64, PPTYPE_FLOAT64,
                             cv::Mat(16, 20, CV_64F, cv::Scalar(50.0)), 255.0);
  EXPECT_LT(inf_distance(r.out, cv::Mat(16, 20, CV_64F, cv::Scalar(40.0))), 1e-9);
  const MonoRun tenbit = run_mono(step, PPTYPE_UINT16, PPTYPE_UINT16,
                                  cv::Mat(16, 20, CV_16U, cv::Scalar(1000)), 1023.0);
  EXPECT_EQ(tenbit.out.at<uint16_t>(3, 3), 800);
  EXPECT_EQ(tenbit.max_value, 1023.0);
}

TEST(WienerFilterFFT, MatchesTheCvKernelsKernelOnAwkwardSizes) {
  const auto kernel = cvkernels_function<decltype(&::wienerFilterFFT)>("wienerFilterFFT");
  ASSERT_NE(kernel, nullptr);
  // Initialised in mono mode, then switched to colour with its new settings.
  WienerFilterOpenCVFFT step({37, 43}, {37, 43}, false);
  const cv::Mat scene = test_scene(37, 43);
  run_mono(step, PPTYPE_FLOAT64, PPTYPE_FLOAT64, scene, 1000.0);
  step.update_settings(
      fft_entry(floats3(1.0, 0.7, 2.0), floats3(1.5, 0.7, 1.0), floats3(0.01, 0.1, 0.001)), true);
  const ClrRun r = run_clr(step, PPTYPE_FLOAT64, PPTYPE_FLOAT64, {scene, scene, scene}, 1000.0);
  const double sx[] = {1.0, 0.7, 2.0}, sy[] = {1.5, 0.7, 1.0}, noise[] = {0.01, 0.1, 0.001};
  for (int k = 0; k < 3; ++k) {
    cv::Mat expected(37, 43, CV_64F);
    ASSERT_EQ(kernel(scene.ptr<double>(), expected.ptr<double>(), sx[k], sy[k], noise[k], 37, 43),
              CVK_OK);
    EXPECT_LT(inf_distance(r.out[size_t(k)], expected), 1e-9) << "channel " << k;
  }
  // Deconvolution sharpens the spot.
  EXPECT_GT(r.out[0].at<double>(18, 21), scene.at<double>(18, 21));
}

// Steps of one kind share their work planes: a plane of another size run in
// between (the same transform size, more samples) leaves nothing in the zeros
// around the next one.
TEST(WienerFilterFFT, StepsSharingWorkPlanesGiveEachItsOwnResult) {
  WienerFilterOpenCVFFT small({37, 43}, {37, 43}, false), large({39, 44}, {39, 44}, false);
  for (WienerFilterOpenCVFFT* step : {&small, &large})
    step->update_settings(fft_entry(floats3(2.0), floats3(2.0), floats3(0.01)), false);
  const cv::Mat scene = test_scene(37, 43);
  const cv::Mat alone = run_mono(small, PPTYPE_FLOAT64, PPTYPE_FLOAT64, scene, 1000.0).out.clone();
  run_mono(large, PPTYPE_FLOAT64, PPTYPE_FLOAT64, cv::Mat(39, 44, CV_64F, cv::Scalar(900.0)),
           1000.0);
  EXPECT_EQ(inf_distance(run_mono(small, PPTYPE_FLOAT64, PPTYPE_FLOAT64, scene, 1000.0).out, alone),
            0.0);
}

// Twins of equal settings share a filter: new settings for one of them leave
// the other's result as it was, and each matches a step of its own settings.
TEST(WienerFilterFFT, TwinsShareAFilterUntilOneOfThemChanges) {
  WienerFilterOpenCVFFT a({37, 43}, {37, 43}, false), b({37, 43}, {37, 43}, false);
  const cv::Mat scene = test_scene(37, 43);
  const auto result = [&](WienerFilterOpenCVFFT& step) {
    return run_mono(step, PPTYPE_FLOAT64, PPTYPE_FLOAT64, scene, 1000.0).out.clone();
  };
  const cv::Mat twin = result(a);
  EXPECT_EQ(inf_distance(result(b), twin), 0.0);
  b.update_settings(fft_entry(floats3(2.0), floats3(0.5), floats3(0.2)), false);
  WienerFilterOpenCVFFT alone({37, 43}, {37, 43}, false);
  alone.update_settings(fft_entry(floats3(2.0), floats3(0.5), floats3(0.2)), false);
  EXPECT_EQ(inf_distance(result(b), result(alone)), 0.0);
  EXPECT_GT(inf_distance(result(b), twin), 1.0);
  EXPECT_EQ(inf_distance(result(a), twin), 0.0);
}

// ---- WienerFilterOpenCVConv ----

TEST(WienerFilterConv, MatchesTheCvKernelsKernel) {
  const auto kernel = cvkernels_function<decltype(&::wienerFilterConv)>("wienerFilterConv");
  ASSERT_NE(kernel, nullptr);
  WienerFilterOpenCVConv step({30, 40}, {30, 40}, true);
  step.update_settings(conv_entry(floats3(1.0, 0.05, 2.0), floats3(2.0, 1.0, 1.0),
                                  floats3(0.1, 0.0, 0.5), ints3(0, 4, 1)),
                       true);
  const cv::Mat scene = test_scene(30, 40);
  const ClrRun r = run_clr(step, PPTYPE_FLOAT64, PPTYPE_FLOAT64, {scene, scene, scene}, 1000.0);
  const double sx[] = {1.0, 0.05, 2.0}, sy[] = {2.0, 1.0, 1.0}, noise[] = {0.1, 0.0, 0.5};
  const int ks[] = {0, 4, 1};
  for (int k = 0; k < 3; ++k) {
    cv::Mat expected(30, 40, CV_64F);
    ASSERT_EQ(
        kernel(scene.ptr<double>(), expected.ptr<double>(), sx[k], sy[k], noise[k], ks[k], 30, 40),
        CVK_OK);
    EXPECT_LT(inf_distance(r.out[size_t(k)], expected), 1e-9) << "channel " << k;
  }
  const MonoRun flat =
      run_mono(step, PPTYPE_UINT8, PPTYPE_UINT8, cv::Mat(30, 40, CV_8U, cv::Scalar(77)), 255.0);
  EXPECT_EQ(inf_distance(flat.out, cv::Mat(30, 40, CV_8U, cv::Scalar(77))), 0.0);
}

// ---- WienerSpatial ----

TEST(WienerSpatial, KernelIsTheNormalisedWienerResponse) {
  const cv::Mat k = compute_wiener_kernel(1.0, 1.0, 0.1, 1.0, 7);
  ASSERT_EQ(k.size(), cv::Size(7, 7));
  EXPECT_NEAR(cv::sum(k)[0], 1.0, 1e-12);
  EXPECT_LT(inf_distance(k, k.t()), 1e-12);
  cv::Mat flipped;
  cv::flip(k, flipped, -1);
  EXPECT_LT(inf_distance(k, flipped), 1e-12);
  double lo, hi;
  cv::Point top;
  cv::minMaxLoc(k, &lo, &hi, nullptr, &top);
  EXPECT_EQ(top, cv::Point(3, 3));
  EXPECT_LT(lo, 0.0);  // the ring that sharpens
  // With little noise the kernel undoes the blur: the sampled Gaussian PSF,
  // filtered by it, comes back close to an impulse.
  const cv::Mat inverse = compute_wiener_kernel(1.0, 1.0, 1e-6, 1.0, 31);
  cv::Mat g = cv::getGaussianKernel(9, 1.0, CV_64F), psf = cv::Mat::zeros(61, 61, CV_64F);
  cv::Mat(g * g.t()).copyTo(psf(cv::Rect(26, 26, 9, 9)));
  cv::Mat restored;
  cv::filter2D(psf, restored, CV_64F, inverse);
  EXPECT_GT(restored.at<double>(30, 30), 0.9);
  EXPECT_LT(psf.at<double>(30, 30), 0.2);
  const cv::Mat unit = compute_wiener_kernel(0.005, 0.001, 0.1, 1.0, 4);
  EXPECT_EQ(unit.size(), cv::Size(5, 5));
  EXPECT_EQ(unit.at<double>(2, 2), 1.0);
  EXPECT_EQ(cv::sum(unit)[0], 1.0);
  EXPECT_EQ(compute_wiener_kernel(1.0, 1.0, 0.1, 1.0, 100).rows, 63);
  EXPECT_EQ(automatic_kernel_size(1.0, 1.0), 7);
  EXPECT_EQ(automatic_kernel_size(2.5, 1.0), 17);
  EXPECT_EQ(automatic_kernel_size(0.1, 0.2), 3);
  EXPECT_EQ(automatic_kernel_size(20.0, 1.0), 63);
}

TEST(WienerSpatial, OnePatchIsOneFilterOverTheWholePlane) {
  WienerSpatial step({24, 32}, {24, 32}, false);
  step.update_settings(spatial_entry(1, 1), false);
  const cv::Mat scene = test_scene(24, 32);
  const MonoRun r = run_mono(step, PPTYPE_FLOAT64, PPTYPE_FLOAT64, scene, 1000.0);
  cv::Mat expected;
  cv::filter2D(scene, expected, CV_64F, compute_wiener_kernel(1.0, 1.0, 0.1, 1.0, 7));
  EXPECT_LT(inf_distance(r.out, expected), 1e-9);
}

TEST(WienerSpatial, BlendedPatchesKeepAFlatPlaneFlat) {
  WienerSpatial step({40, 50}, {40, 50}, false);
  step.update_settings(spatial_entry(3, 4, grid({{1, 2, 1, 3}, {2, 1, 0.5, 1}, {1, 1, 1, 4}}),
                                     grid({{1, 1, 2, 1}, {2, 3, 0.5, 1}, {1, 2, 1, 1}}), 8),
                       false);
  const MonoRun r = run_mono(step, PPTYPE_UINT16, PPTYPE_FLOAT64,
                             cv::Mat(40, 50, CV_16U, cv::Scalar(700)), 1023.0);
  EXPECT_LT(inf_distance(r.out, cv::Mat(40, 50, CV_64F, cv::Scalar(700.0))), 1e-9);
  EXPECT_EQ(r.max_value, 1023.0);
}

TEST(WienerSpatial, EachPatchUsesItsOwnSigmasAndTheBandBlendsThem) {
  // Left patch: a unit impulse kernel (sigmas below 0.01); right: sharpening.
  WienerSpatial step({20, 40}, {20, 40}, false);
  step.update_settings(spatial_entry(1, 2, grid({{0.005, 1.0}}), grid({{0.005, 1.0}}), 8, 7),
                       false);
  const cv::Mat scene = test_scene(20, 40);
  const cv::Mat out = run_mono(step, PPTYPE_FLOAT64, PPTYPE_FLOAT64, scene, 1000.0).out;
  cv::Mat sharpened;
  cv::filter2D(scene, sharpened, CV_64F, compute_wiener_kernel(1.0, 1.0, 0.1, 1.0, 7), {-1, -1},
               0.0, cv::BORDER_REFLECT_101);
  // The border is at column 20; the band covers columns 16..23.
  EXPECT_LT(inf_distance(out.colRange(0, 16), scene.colRange(0, 16)), 1e-12);
  EXPECT_LT(inf_distance(out.colRange(24, 40), sharpened.colRange(24, 40)), 1e-9);
  for (int x = 16; x < 24; ++x) {
    const double t = (x + 0.5 - 16.0) / 8.0;
    const double blended = (1 - t) * scene.at<double>(10, x) + t * sharpened.at<double>(10, x);
    EXPECT_NEAR(out.at<double>(10, x), blended, 1e-9) << "column " << x;
  }
}

TEST(WienerSpatial, RefusesBadSettingsAndKeepsTheLastGoodOnes) {
  WienerSpatial step({16, 16}, {16, 16}, false);
  step.update_settings(spatial_entry(2, 2), false);
  const auto with = [](const char* key, Value v) {
    Dict d = spatial_entry(2, 2);
    d.set(key, std::move(v));
    return d;
  };
  const std::pair<Dict, const char*> cases[] = {
      {spatial_entry(0, 2), "grid_rows must be from 1 to 16, got 0"},
      {spatial_entry(2, 17), "grid_cols"},
      {spatial_entry(2, 2, grid({{1, 1, 1}, {1, 1, 1}})),
       "sigma_x_map must be none or 2 rows of 2"},
      {spatial_entry(2, 2, Value(), grid({{1, 1}, {1, -1}})),
       "sigma_y_map must be made of numbers"},
      {spatial_entry(2, 2, Value(), Value(), 200), "blend_width"},
      {spatial_entry(2, 2, Value(), Value(), 16, 64), "kernel_size"},
      {with("sigma_x", 0.0), "sigma_x must be a number above 0"},
      {with("signal_power", 0.0), "signal_power"},
      {with("noise_power", -0.5), "noise_power"},
  };
  for (const auto& [settings, message] : cases) {
    try {
      step.update_settings(settings, false);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
    EXPECT_EQ(step.grid_rows, 2);
    EXPECT_EQ(step.sigma_x, 1.0);
  }
  const MonoRun r =
      run_mono(step, PPTYPE_UINT8, PPTYPE_UINT8, cv::Mat(16, 16, CV_8U, cv::Scalar(90)), 255.0);
  EXPECT_EQ(r.out.at<uint8_t>(8, 8), 90);
}

namespace {

// The step as it is defined, written plainly: every patch's kernel over the
// whole plane (mirrored at its borders), weighted by the product of its row
// and column ramps, the patches summed.
double axis_weight(int y, int index, int count, int length, int band) {
  const int start = int(int64_t(index) * length / count);
  const int end = int(int64_t(index + 1) * length / count);
  const int reach = (band + 1) / 2;
  if ((index > 0 && y < start - reach) || (index < count - 1 && y >= end + reach)) return 0.0;
  const auto ramp = [band, y](int boundary) {
    if (band == 0) return y >= boundary ? 1.0 : 0.0;
    return std::clamp((y + 0.5 - (boundary - band / 2.0)) / band, 0.0, 1.0);
  };
  return (index > 0 ? ramp(start) : 1.0) * (index < count - 1 ? 1.0 - ramp(end) : 1.0);
}

cv::Mat spatial_reference(const WienerSpatial& step, const cv::Mat& plane) {
  const int gr = int(step.grid_rows), gc = int(step.grid_cols);
  const int band_y = int(std::min<int64_t>(step.blend_width, plane.rows / gr));
  const int band_x = int(std::min<int64_t>(step.blend_width, plane.cols / gc));
  cv::Mat source, out = cv::Mat::zeros(plane.size(), CV_64F);
  plane.convertTo(source, CV_64F);
  for (int r = 0; r < gr; ++r)
    for (int c = 0; c < gc; ++c) {
      const double sx = step.sigma_x_map.empty() ? step.sigma_x : step.sigma_x_map.at<double>(r, c);
      const double sy = step.sigma_y_map.empty() ? step.sigma_y : step.sigma_y_map.at<double>(r, c);
      const int64_t k = step.kernel_size > 0 ? step.kernel_size : automatic_kernel_size(sx, sy);
      cv::Mat filtered;
      cv::filter2D(source, filtered, CV_64F,
                   compute_wiener_kernel(sx, sy, step.noise_power, step.signal_power, k), {-1, -1},
                   0.0, cv::BORDER_REFLECT_101);
      for (int y = 0; y < plane.rows; ++y)
        for (int x = 0; x < plane.cols; ++x)
          out.at<double>(y, x) += axis_weight(y, r, gr, plane.rows, band_y) *
                                  axis_weight(x, c, gc, plane.cols, band_x) *
                                  filtered.at<double>(y, x);
    }
  return out;
}

// Per-patch sigmas: each patch its own pair (patch (0, 0) the unit impulse),
// or all alike but the last.
enum class Maps { none, distinct, all_but_one };
std::pair<Value, Value> sigma_maps(Maps kind, int64_t rows, int64_t cols) {
  if (kind == Maps::none) return {};
  List xs, ys;
  for (int64_t r = 0; r < rows; ++r) {
    List x, y;
    for (int64_t c = 0; c < cols; ++c) {
      const int64_t i = r * cols + c;
      const bool last = i == rows * cols - 1;
      if (kind == Maps::all_but_one) {
        x.emplace_back(last ? 2.0 : 1.0);
        y.emplace_back(last ? 1.5 : 1.0);
      } else {
        x.emplace_back(i == 0 ? 0.005 : 0.4 + 0.3 * double(i % 9));
        y.emplace_back(i == 0 ? 0.005 : 0.5 + 0.2 * double(i % 11));
      }
    }
    xs.emplace_back(std::move(x));
    ys.emplace_back(std::move(y));
  }
  return {Value(std::move(xs)), Value(std::move(ys))};
}

cv::Mat random_plane(int rows, int cols, int depth, double top, int seed) {
  cv::Mat m(rows, cols, depth);
  cv::RNG(uint64_t(seed)).fill(m, cv::RNG::UNIFORM, 0.0, top);
  return m;
}

// The OpenMP thread count while it lives: the step picks its routes by it.
class ThreadCount {
 public:
  explicit ThreadCount(int n) : saved_(omp_runtime::get_max_threads()) {
    omp_runtime::set_num_threads(n);
  }
  ~ThreadCount() { omp_runtime::set_num_threads(saved_); }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;

 private:
  int saved_;
};

// Within 1e-9 of the plane's range.
void expect_close_to_reference(const WienerSpatial& step, const cv::Mat& in, const cv::Mat& out,
                               const std::string& what) {
  double lo, hi;
  cv::minMaxLoc(in, &lo, &hi);
  EXPECT_LE(inf_distance(out, spatial_reference(step, in)), 1e-9 * std::max(hi - lo, 1.0)) << what;
}

}  // namespace

TEST(WienerSpatial, EveryGridGivesTheBlendOfItsPatchFilters) {
  struct Case {
    const char* name;
    int rows, cols;
    int64_t grid_rows, grid_cols, blend, kernel_size;
    Maps maps;
    int32_t in_type;
  };
  const Case cases[] = {
      {"one patch, small kernel", 37, 53, 1, 1, 16, 7, Maps::none, PPTYPE_FLOAT64},
      {"one patch, large kernel", 37, 53, 1, 1, 16, 31, Maps::none, PPTYPE_UINT16},
      {"one patch, plane smaller than the kernel", 5, 7, 1, 1, 16, 63, Maps::none, PPTYPE_FLOAT64},
      {"one sample", 1, 1, 1, 1, 16, 63, Maps::none, PPTYPE_FLOAT64},
      {"2 x 2, plane smaller than the kernel", 5, 7, 2, 2, 16, 63, Maps::distinct, PPTYPE_FLOAT64},
      {"1 x 2, small kernels on 2 x 3 samples", 2, 3, 1, 2, 16, 5, Maps::distinct, PPTYPE_FLOAT64},
      {"2 x 2, automatic sizes", 37, 53, 2, 2, 16, 0, Maps::distinct, PPTYPE_UINT8},
      {"4 x 4, automatic sizes", 37, 53, 4, 4, 16, 0, Maps::distinct, PPTYPE_UINT16},
      {"2 x 2, blend wider than a patch", 37, 53, 2, 2, 128, 31, Maps::distinct, PPTYPE_FLOAT64},
      {"4 x 4, no blend", 37, 53, 4, 4, 0, 31, Maps::distinct, PPTYPE_FLOAT64},
      {"4 x 4, one sigma pair", 37, 53, 4, 4, 128, 31, Maps::none, PPTYPE_UINT16},
      {"8 x 8, all alike but one, odd blend", 100, 120, 8, 8, 7, 15, Maps::all_but_one,
       PPTYPE_FLOAT64},
      {"5 x 1, rows only", 50, 20, 5, 1, 9, 21, Maps::distinct, PPTYPE_UINT16},
      {"1 x 4 on one row", 1, 40, 1, 4, 16, 9, Maps::distinct, PPTYPE_FLOAT64},
      {"16 x 16 on 16 x 16 samples", 16, 16, 16, 16, 16, 9, Maps::distinct, PPTYPE_FLOAT64},
      {"16 x 16, small kernels", 70, 90, 16, 16, 16, 5, Maps::distinct, PPTYPE_UINT16},
      {"16 x 16, blend wider than a patch", 70, 90, 16, 16, 128, 31, Maps::distinct,
       PPTYPE_FLOAT64},
  };
  // One thread, so that the cases take the same routes on every machine: the
  // direct one, transforms of each patch, of the whole plane, and mixes.
  const ThreadCount one(1);
  for (const Case& c : cases) {
    const auto [xmap, ymap] = sigma_maps(c.maps, c.grid_rows, c.grid_cols);
    WienerSpatial step({c.rows, c.cols}, {c.rows, c.cols}, false);
    step.update_settings(
        spatial_entry(c.grid_rows, c.grid_cols, xmap, ymap, c.blend, c.kernel_size), false);
    const double top = c.in_type == PPTYPE_UINT8 ? 255.0 : 1023.0;
    const cv::Mat in = random_plane(c.rows, c.cols, cv_depth_of(c.in_type), top, c.rows + c.cols);
    const MonoRun r = run_mono(step, c.in_type, PPTYPE_FLOAT64, in, top);
    expect_close_to_reference(step, in, r.out, c.name);
  }
}

// The planes of a colour frame share the step's work buffers one after another.
TEST(WienerSpatial, ColourPlanesAreFilteredEachOnItsOwn) {
  const auto [xmap, ymap] = sigma_maps(Maps::all_but_one, 2, 3);
  WienerSpatial step({30, 40}, {30, 40}, true);
  step.update_settings(spatial_entry(2, 3, xmap, ymap, 16, 31), true);
  const Planes in{random_plane(30, 40, CV_64F, 1000.0, 1), test_scene(30, 40),
                  random_plane(30, 40, CV_64F, 10.0, 2)};
  const ClrRun r = run_clr(step, PPTYPE_FLOAT64, PPTYPE_FLOAT64, in, 1000.0);
  for (size_t k = 0; k < 3; ++k)
    expect_close_to_reference(step, in[k], r.out[k], "plane " + std::to_string(k));
}

// Patches filtered side by side on several threads give what one gives.
TEST(WienerSpatial, ThreadCountDoesNotChangeTheResult) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "OpenMP's threads hand work back where ThreadSanitizer cannot see";
#endif
  const auto [xmap, ymap] = sigma_maps(Maps::distinct, 4, 4);
  const cv::Mat in = random_plane(200, 260, CV_16U, 1023.0, 4);
  for (int threads : {1, 4}) {
    const ThreadCount count(threads);
    WienerSpatial step({200, 260}, {200, 260}, false);
    step.update_settings(spatial_entry(4, 4, xmap, ymap, 16, 0), false);
    expect_close_to_reference(step, in,
                              run_mono(step, PPTYPE_UINT16, PPTYPE_FLOAT64, in, 1023.0).out,
                              std::to_string(threads) + " threads");
  }
}

// Every patch needs a sample of its own along both axes.
TEST(WienerSpatial, RefusesAGridFinerThanThePlane) {
  WienerSpatial step({10, 12}, {10, 12}, false);
  step.update_settings(spatial_entry(16, 4), false);  // the plane's size is not known yet
  try {
    step.base_initialization({10, 12});
    ADD_FAILURE() << "initialised";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "grid_rows must be at most the 10 rows of the plane, got 16");
  }
  EXPECT_FALSE(step.initialized);
  step.update_settings(spatial_entry(2, 3), false);
  step.base_initialization({10, 12});
  try {
    step.update_settings(spatial_entry(4, 13), false);
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "grid_cols must be at most the 12 columns of the plane, got 13");
  }
  EXPECT_EQ(step.grid_rows, 2);
  EXPECT_EQ(step.grid_cols, 3);
  const cv::Mat in = random_plane(10, 12, CV_64F, 1000.0, 3);
  expect_close_to_reference(step, in,
                            run_mono(step, PPTYPE_FLOAT64, PPTYPE_FLOAT64, in, 1000.0).out,
                            "after the refusal");
}

TEST(WienerSteps, RefuseBadSigmasNoiseAndKernelSizes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  WienerFilterOpenCVFFT fft({8, 8}, {8, 8}, false);
  EXPECT_THROW(fft.update_settings(fft_entry(floats3(0.0), floats3(1.0), floats3(0.1)), false),
               ValueError);
  EXPECT_THROW(fft.update_settings(fft_entry(floats3(1.0), floats3(nan), floats3(0.1)), false),
               ValueError);
  EXPECT_THROW(fft.update_settings(fft_entry(floats3(90.0), floats3(1.0), floats3(0.1)), false),
               ValueError);
  EXPECT_THROW(fft.update_settings(fft_entry(floats3(1.0), floats3(1.0), floats3(-0.1)), false),
               ValueError);
  WienerFilterOpenCVConv conv({8, 8}, {8, 8}, false);
  EXPECT_THROW(
      conv.update_settings(conv_entry(floats3(1.0), floats3(-1.0), floats3(0.1), ints3(0)), false),
      ValueError);
  EXPECT_THROW(
      conv.update_settings(conv_entry(floats3(1.0), floats3(1.0), floats3(0.1), ints3(-3)), false),
      ValueError);
  EXPECT_THROW(
      conv.update_settings(conv_entry(floats3(1.0), floats3(1.0), floats3(0.1), ints3(513)), false),
      ValueError);
  EXPECT_THROW(
      conv.update_settings(conv_entry(floats3(100.0), floats3(1.0), floats3(0.1), ints3(0)), false),
      ValueError);
  EXPECT_EQ(conv.sigma_y[0], 1.0);
}

// ---- Brighten ----

TEST(Brighten, TakesTheBrightestSampleToFullScale) {
  const ImageSize size{2, 2};
  for (bool simd : {false, true}) {
    std::unique_ptr<PostProc> step;
    if (simd)
      step = std::make_unique<Brighten_SIMD>(size, size, true);
    else
      step = std::make_unique<Brighten>(size, size, true);
    const cv::Mat dim = (cv::Mat_<uint16_t>(2, 2) << 0, 150, 300, 600);  // 10-bit, dim
    const MonoRun r = run_mono(*step, PPTYPE_UINT16, PPTYPE_UINT8, dim, 1023.0);
    EXPECT_EQ(r.out.at<uint8_t>(1, 1), 255);
    EXPECT_EQ(r.out.at<uint8_t>(1, 0), 128);
    EXPECT_EQ(r.max_value, 255.0);
    const MonoRun same = run_mono(*step, PPTYPE_UINT16, PPTYPE_UINT16, dim, 1023.0);
    EXPECT_EQ(same.out.at<uint16_t>(1, 1), 1023);  // the frame's own full scale
    EXPECT_EQ(same.max_value, 1023.0);
    // One gain for all planes keeps the colour balance.
    const ClrRun c = run_clr(*step, PPTYPE_UINT16, PPTYPE_UINT8,
                             {dim, dim / 2, cv::Mat::zeros(2, 2, CV_16U)}, 1023.0);
    EXPECT_EQ(c.out[0].at<uint8_t>(1, 1), 255);
    EXPECT_EQ(c.out[1].at<uint8_t>(1, 1), 128);
    EXPECT_EQ(c.out[2].at<uint8_t>(1, 1), 0);
    // Nothing to brighten: a black frame stays black.
    const MonoRun black =
        run_mono(*step, PPTYPE_FLOAT64, PPTYPE_UINT8, cv::Mat::zeros(2, 2, CV_64F), 1.0);
    EXPECT_EQ(max_of(black.out), 0.0);
  }
}

// ---- Demosaic ----

TEST(Demosaic, ABayerMosaicOfOneColourBecomesItsLuminance) {
  const double r = 200, g = 100, b = 40;
  for (int phase = 0; phase < 4; ++phase) {
    cv::Mat mosaic(10, 12, CV_16U);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 12; ++x) {
        const int py = (y + phase / 2) % 2, px = (x + phase % 2) % 2;
        mosaic.at<uint16_t>(y, x) = uint16_t(py == px ? g * 4 : py == 0 ? r * 4 : b * 4);
      }
    Demosaic step({10, 12}, {10, 12}, false);
    const MonoRun same = run_mono(step, PPTYPE_UINT16, PPTYPE_UINT16, mosaic, 1023.0);
    EXPECT_EQ(inf_distance(same.out, cv::Mat(10, 12, CV_16U, cv::Scalar(440))), 0.0)
        << "phase " << phase;  // 4 x (R/4 + G/2 + B/4), borders included
    const MonoRun bytes = run_mono(step, PPTYPE_UINT16, PPTYPE_UINT8, mosaic, 1023.0);
    EXPECT_EQ(bytes.out.at<uint8_t>(0, 0), 110);  // 440 of 1023 -> 109.7
    EXPECT_EQ(bytes.max_value, 255.0);
  }
}

// ---- IWGIF ----

TEST(IWGIF, SmoothsNoiseAndKeepsAStrongEdge) {
  cv::Mat scene(48, 48, CV_16U);
  cv::RNG rng(7);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x)
      scene.at<uint16_t>(y, x) = uint16_t((x < 24 ? 200 : 800) + rng.gaussian(12.0));
  IWGIF step({48, 48}, {48, 48}, false);
  step.update_settings(entry({{"beta", 4}, {"gamma", 1}, {"r", 3}}), false);
  const cv::Mat out = run_mono(step, PPTYPE_UINT16, PPTYPE_FLOAT64, scene, 1023.0).out;
  cv::Scalar mean_in, sd_in, mean_out, sd_out;
  const cv::Rect left(4, 4, 14, 40), right(30, 4, 14, 40);
  cv::meanStdDev(scene(left), mean_in, sd_in);
  cv::meanStdDev(out(left), mean_out, sd_out);
  EXPECT_LT(sd_out[0], sd_in[0] / 3);
  EXPECT_NEAR(mean_out[0], mean_in[0], 2.0);
  // The edge keeps most of its height within two columns.
  const double step_height = out.at<double>(24, 26) - out.at<double>(24, 21);
  EXPECT_GT(step_height, 0.9 * 600);
  cv::meanStdDev(out(right), mean_out, sd_out);
  EXPECT_NEAR(mean_out[0], 800.0, 5.0);

  IWGIF_SIMD simd({48, 48}, {48, 48}, false);
  simd.update_settings(entry({{"beta", 4}, {"gamma", 1}, {"r", 3}}), false);
  EXPECT_EQ(inf_distance(run_mono(simd, PPTYPE_UINT16, PPTYPE_FLOAT64, scene, 1023.0).out, out),
            0.0);
}

TEST(IWGIF, KeepsAFlatPlaneAndRefusesBadSettings) {
  IWGIF step({16, 16}, {16, 16}, false);
  const MonoRun flat =
      run_mono(step, PPTYPE_UINT8, PPTYPE_UINT8, cv::Mat(16, 16, CV_8U, cv::Scalar(123)), 255.0);
  EXPECT_EQ(inf_distance(flat.out, cv::Mat(16, 16, CV_8U, cv::Scalar(123))), 0.0);
  EXPECT_THROW(step.update_settings(entry({{"beta", 0}, {"gamma", 1}, {"r", 3}}), false),
               ValueError);
  EXPECT_THROW(step.update_settings(entry({{"beta", 4}, {"gamma", -1.0}, {"r", 3}}), false),
               ValueError);
  EXPECT_THROW(step.update_settings(entry({{"beta", 4}, {"gamma", 1}, {"r", 0}}), false),
               ValueError);
  EXPECT_THROW(step.update_settings(entry({{"beta", 4}, {"gamma", 1}, {"r", 101}}), false),
               ValueError);
  EXPECT_EQ(step.r, 3);
}

// ---- ChannelAlignment ----

namespace {

Dict alignment_entry(bool enabled, List red, List blue) {
  return entry({{"enabled", enabled ? 1 : 0},
                {"motion_type", 2},
                {"transform_type", 0},
                {"max_iterations", 100},
                {"epsilon", 1e-06},
                {"red_transform", red},
                {"blue_transform", blue},
                {"alignment_score_red", 0.0},
                {"alignment_score_blue", 0.0}});
}

List affine(double tx, double ty) { return grid({{1.0, 0.0, tx}, {0.0, 1.0, ty}}); }

}  // namespace

TEST(ChannelAlignment, MovesTheRedAndBluePlanesOntoTheGreenOne) {
  cv::Mat green = cv::Mat::zeros(24, 24, CV_16U);
  green(cv::Rect(8, 8, 6, 6)).setTo(900);
  cv::Mat red = cv::Mat::zeros(24, 24, CV_16U);
  red(cv::Rect(11, 10, 6, 6)).setTo(900);  // 3 columns right, 2 rows down
  cv::Mat blue = cv::Mat::zeros(24, 24, CV_16U);
  blue(cv::Rect(6, 9, 6, 6)).setTo(900);  // 2 columns left, 1 row down
  ChannelAlignment step({24, 24}, {24, 24}, true);
  step.update_settings(alignment_entry(true, affine(3, 2), affine(-2, 1)), true);
  const ClrRun r = run_clr(step, PPTYPE_UINT16, PPTYPE_UINT16, {red, green, blue}, 1023.0);
  EXPECT_EQ(inf_distance(r.out[0], green), 0.0);
  EXPECT_EQ(inf_distance(r.out[1], green), 0.0);
  EXPECT_EQ(inf_distance(r.out[2], green), 0.0);
  const ClrRun bytes = run_clr(step, PPTYPE_UINT16, PPTYPE_UINT8, {red, green, blue}, 1023.0);
  EXPECT_EQ(bytes.out[0].at<uint8_t>(10, 10), 224);  // 900 of 1023
  EXPECT_EQ(bytes.out[0].at<uint8_t>(16, 16), 0);
  EXPECT_EQ(bytes.max_value, 255.0);
  // Samples from outside the plane are 0.
  step.update_settings(alignment_entry(true, affine(20, 0), affine(0, 0)), true);
  const ClrRun far = run_clr(step, PPTYPE_UINT16, PPTYPE_UINT16, {green, green, green}, 1023.0);
  EXPECT_EQ(cv::countNonZero(far.out[0]), 0);
}

TEST(ChannelAlignment, OffOrOnMonoFramesPlanesAreOnlyConverted) {
  cv::Mat plane = cv::Mat::zeros(8, 8, CV_8U);
  plane.at<uint8_t>(2, 2) = 200;
  ChannelAlignment step({8, 8}, {8, 8}, true);
  step.update_settings(alignment_entry(false, affine(3, 2), affine(-2, 1)), true);
  const ClrRun off = run_clr(step, PPTYPE_UINT8, PPTYPE_UINT8, {plane, plane, plane}, 255.0);
  for (const auto& p : off.out) EXPECT_EQ(inf_distance(p, plane), 0.0);
  step.update_settings(alignment_entry(true, affine(3, 2), affine(-2, 1)), false);
  const MonoRun mono = run_mono(step, PPTYPE_UINT8, PPTYPE_UINT16, plane, 255.0);
  EXPECT_EQ(mono.out.at<uint16_t>(2, 2), 200 * 257);
  // Settings files may hold the transforms as 2 x 3 arrays.
  step.update_settings(alignment_entry(true, affine(0, 0), affine(0, 0)), true);
  Dict arrays = alignment_entry(true, affine(0, 0), affine(0, 0));
  arrays.set("red_transform", Value(cv::Mat((cv::Mat_<double>(2, 3) << 1, 0, 1.5, 0, 1, 0))));
  step.update_settings(arrays, true);
  EXPECT_EQ(step.red_transform(0, 2), 1.5);
}

TEST(ChannelAlignment, RefusesMalformedTransforms) {
  ChannelAlignment step({8, 8}, {8, 8}, true);
  step.update_settings(alignment_entry(true, affine(1, 0), affine(0, 0)), true);
  EXPECT_THROW(
      step.update_settings(alignment_entry(true, grid({{1, 0}, {0, 1}}), affine(0, 0)), true),
      ValueError);
  EXPECT_THROW(
      step.update_settings(
          alignment_entry(true, affine(std::numeric_limits<double>::quiet_NaN(), 0), affine(0, 0)),
          true),
      ValueError);
  Dict missing = alignment_entry(true, affine(0, 0), affine(0, 0));
  missing.erase("blue_transform");
  EXPECT_THROW(step.update_settings(missing, true), KeyError);
  EXPECT_EQ(step.red_transform(0, 2), 1.0);
}

// ---- Work shared by the steps of a kind ----

namespace {

// A thread that lives on between its jobs, as a camera's does.
class LivingThread {
 public:
  LivingThread() : thread_([this] { serve(); }) {}
  ~LivingThread() {
    {
      std::lock_guard lock(m_);
      finish_ = true;
    }
    turn_.notify_all();
    thread_.join();
  }

  // Runs `job` on the thread and waits for it.
  void run(std::function<void()> job) {
    std::unique_lock lock(m_);
    job_ = std::move(job);
    turn_.notify_all();
    turn_.wait(lock, [&] { return !job_; });
  }

 private:
  void serve() {
    std::unique_lock lock(m_);
    for (;;) {
      turn_.wait(lock, [&] { return finish_ || job_; });
      if (finish_) return;
      const std::function<void()> job = job_;
      lock.unlock();
      job();
      lock.lock();
      job_ = nullptr;
      turn_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable turn_;
  std::function<void()> job_;
  bool finish_ = false;
  std::thread thread_;
};

constexpr int kWorkRows = 120, kWorkCols = 160;

using MakeStep = std::function<std::unique_ptr<PostProc>()>;

template <class Step>
MakeStep made(Dict settings, bool clr = false) {
  return [settings, clr]() -> std::unique_ptr<PostProc> {
    auto step = std::make_unique<Step>(ImageSize{kWorkRows, kWorkCols},
                                       ImageSize{kWorkRows, kWorkCols}, clr);
    step->update_settings(settings, clr);
    step->base_initialization({kWorkRows, kWorkCols});
    return step;
  };
}

size_t gabor_work_bytes() {
  const auto bytes =
      cvkernels_function<decltype(&::multi_gabor_work_bytes)>("multi_gabor_work_bytes");
  return bytes ? bytes() : 0;
}

}  // namespace

// A kind's frame-sized work belongs to its steps, not to the thread that ran
// them: two steps of the kind run one after another on a thread share one
// set, and once the last of them goes, while the thread lives on, the kind
// holds nothing.
TEST(StepWork, GoesWithTheLastStepOfItsKindNotWithTheThreadThatRanIt) {
  struct Case {
    const char* name;
    MakeStep make;
    bool clr;
    int32_t out_type;
    std::function<size_t()> bytes;
  };
  const auto [xmap, ymap] = sigma_maps(Maps::distinct, 4, 4);
  const Case cases[] = {
      {"WienerFilter",
       made<WienerFilter>(entry(
           {{"noise_power", 0.05}, {"signal_power", 1.0}, {"sigma_x", 1.5}, {"sigma_y", 1.5}})),
       false, PPTYPE_FLOAT64, [] { return work_bytes_of<WienerFilter>.load(); }},
      {"WienerFilterOpenCVConv",
       made<WienerFilterOpenCVConv>(conv_entry(floats3(1.5), floats3(1.5), floats3(0.1), ints3(0))),
       false, PPTYPE_FLOAT64, [] { return work_bytes_of<WienerFilterOpenCVConv>.load(); }},
      {"WienerFilterOpenCVFFT",
       made<WienerFilterOpenCVFFT>(fft_entry(floats3(1.5), floats3(1.5), floats3(0.1))), false,
       PPTYPE_FLOAT64, [] { return work_bytes_of<WienerFilterOpenCVFFT>.load(); }},
      {"WienerSpatial direct", made<WienerSpatial>(spatial_entry(2, 2, Value(), Value(), 16, 7)),
       false, PPTYPE_FLOAT64, [] { return work_bytes_of<WienerSpatial>.load(); }},
      {"WienerSpatial transforms of each patch",
       made<WienerSpatial>(spatial_entry(4, 4, xmap, ymap, 16, 31)), false, PPTYPE_FLOAT64,
       [] { return work_bytes_of<WienerSpatial>.load(); }},
      {"WienerSpatial transform of the whole plane",
       made<WienerSpatial>(spatial_entry(1, 1, Value(), Value(), 16, 31)), false, PPTYPE_FLOAT64,
       [] { return work_bytes_of<WienerSpatial>.load(); }},
      {"IWGIF", made<IWGIF>(entry({{"beta", 4.0}, {"gamma", 1.0}, {"r", 3}})), false, PPTYPE_UINT8,
       [] { return work_bytes_of<IWGIF>.load(); }},
      {"ChannelAlignment",
       made<ChannelAlignment>(alignment_entry(true, affine(3, 2), affine(-2, 1)), true), true,
       PPTYPE_FLOAT64, [] { return work_bytes_of<ChannelAlignment>.load(); }},
      {"MultiGaborFilter",
       made<MultiGaborFilter>(entry({{"kernelSize", ints3(21)},
                                     {"blockSize", ints3(50)},
                                     {"sigma", floats3(2.5)},
                                     {"gamma", floats3(0.5)},
                                     {"psi", floats3(0.0)}})),
       false, PPTYPE_UINT8, gabor_work_bytes},
  };
  const ThreadCount one(1);
  const cv::Mat in = random_plane(kWorkRows, kWorkCols, CV_16U, 1023.0, 6);
  for (const Case& c : cases) {
    const auto frames = [&](PostProc& step) {
      for (int frame = 0; frame < 2; ++frame)
        if (c.clr)
          run_clr(step, PPTYPE_UINT16, c.out_type, {in, in, in}, 1023.0);
        else
          run_mono(step, PPTYPE_UINT16, c.out_type, in, 1023.0);
    };
    LivingThread camera;
    const size_t before = c.bytes();
    std::unique_ptr<PostProc> first = c.make();
    camera.run([&] { frames(*first); });
    const size_t set = c.bytes() - before;
    EXPECT_GT(set, 0u) << c.name;

    std::unique_ptr<PostProc> second = c.make();
    camera.run([&] {
      frames(*first);
      frames(*second);
    });
    EXPECT_EQ(c.bytes() - before, set) << c.name << ": two steps of the kind";
    first.reset();
    EXPECT_EQ(c.bytes() - before, set) << c.name << ": while a step of the kind is left";
    second.reset();
    EXPECT_EQ(c.bytes(), before) << c.name << ": after the last step went";
  }
}
