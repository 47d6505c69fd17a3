#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <random>

#include "common/errors.hpp"
#include "tools/calibration_utils.hpp"
#include "tools/crop_utils.hpp"

using namespace pelorix;
using namespace pelorix::calibration;

namespace {

// Mirror index about the edge sample (no repeat), back and forth with period
// 2 (n - 1); a line of one sample repeats it.
int mirror(int i, int n) {
  if (n == 1) return 0;
  const int period = 2 * (n - 1);
  i %= period;
  if (i < 0) i += period;
  return i >= n ? period - i : i;
}

// The blur written out: rows, then columns, each a plain convolution over the
// mirrored line.
cv::Mat reference_blur(const cv::Mat& image, int kernel_size, double sigma) {
  if (kernel_size % 2 == 0) ++kernel_size;
  if (sigma <= 0) sigma = 0.3 * ((kernel_size - 1) * 0.5 - 1) + 0.8;
  const cv::Mat k = gaussian_kernel_1d(kernel_size, sigma);
  const int p = kernel_size / 2;
  cv::Mat src;
  image.convertTo(src, CV_64F);
  cv::Mat rows_done(src.size(), CV_64F), out(src.size(), CV_64F);
  for (int r = 0; r < src.rows; ++r)
    for (int c = 0; c < src.cols; ++c) {
      double s = 0;
      for (int t = -p; t <= p; ++t)
        s += k.at<double>(t + p) * src.at<double>(r, mirror(c + t, src.cols));
      rows_done.at<double>(r, c) = s;
    }
  for (int r = 0; r < src.rows; ++r)
    for (int c = 0; c < src.cols; ++c) {
      double s = 0;
      for (int t = -p; t <= p; ++t)
        s += k.at<double>(t + p) * rows_done.at<double>(mirror(r + t, src.rows), c);
      out.at<double>(r, c) = s;
    }
  return out;
}

cv::Mat random_plane(int rows, int cols, unsigned seed, double high = 255.0) {
  cv::Mat m(rows, cols, CV_64F);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0.0, high);
  return m;
}

// A smooth random scene: blurred noise, so that a windowed correlation has
// structure to lock onto.
cv::Mat smooth_scene(int rows, int cols, unsigned seed) {
  cv::Mat m = random_plane(rows, cols, seed);
  cv::GaussianBlur(m, m, cv::Size(0, 0), 1.0);
  return m;
}

// `m` rolled a columns right and b rows down (circularly).
cv::Mat roll(const cv::Mat& m, int a, int b) {
  cv::Mat out(m.size(), m.type());
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c)
      out.at<double>((r + b + m.rows) % m.rows, (c + a + m.cols) % m.cols) = m.at<double>(r, c);
  return out;
}

}  // namespace

TEST(GaussianBlur, MatchesTheMirroredSeparableFilterAtEveryEdge) {
  struct Case {
    int rows, cols, kernel;
    double sigma;
  };
  // Margins longer than the line (15 taps on 2 or 3 samples), single rows and
  // columns, a single sample, even and odd kernels, an explicit sigma.
  const Case cases[] = {{7, 9, 9, 0.0}, {2, 3, 15, 0.0}, {1, 6, 5, 0.0},
                        {6, 1, 5, 0.0}, {1, 1, 9, 0.0},  {5, 5, 8, -1.0},
                        {4, 7, 3, 2.5}, {3, 3, 1, 0.0},  {20, 17, 15, 0.0}};
  for (const Case& c : cases) {
    const cv::Mat image = random_plane(c.rows, c.cols, unsigned(c.rows * 31 + c.cols));
    const cv::Mat got = gaussian_blur(image, c.kernel, c.sigma);
    const cv::Mat want = reference_blur(image, c.kernel, c.sigma);
    ASSERT_EQ(got.type(), CV_64F);
    ASSERT_EQ(got.size(), image.size());
    EXPECT_LT(cv::norm(got, want, cv::NORM_INF), 1e-9)
        << c.rows << "x" << c.cols << " kernel " << c.kernel << " sigma " << c.sigma;
  }
}

TEST(GaussianBlur, KernelConstantsAndEmptyInput) {
  // Even sizes: one more tap on the negative side, and the blur raises them.
  const cv::Mat k4 = gaussian_kernel_1d(4, 1.0);
  EXPECT_NEAR(cv::sum(k4)[0], 1.0, 1e-15);
  EXPECT_DOUBLE_EQ(k4.at<double>(1), k4.at<double>(3));  // positions -1 and 1
  EXPECT_LT(k4.at<double>(0), k4.at<double>(1));         // position -2

  const cv::Mat constant(6, 9, CV_8U, cv::Scalar(77));
  const cv::Mat blurred = gaussian_blur(constant, 8);
  EXPECT_LT(cv::norm(blurred - 77.0, cv::NORM_INF), 1e-12);
  EXPECT_TRUE(gaussian_blur(cv::Mat()).empty());
}

TEST(CheckSaturation, CountsSamplesAtNinetyFivePercentOfFullScale) {
  struct Case {
    int depth;
    std::vector<double> values;  // set in a 10 x 10 window of zeros
    bool saturated;
    double pct;
  };
  const Case cases[] = {
      {CV_8U, {243, 243, 243, 243, 243}, false, 5.0},  // exactly the limit is not over it
      {CV_8U, {243, 250, 255, 243, 244, 243}, true, 6.0},
      {CV_8U, {242, 242, 242, 242, 242, 242, 242}, false, 0.0},  // 242 < 242.25
      {CV_16U, {62259, 62258}, false, 1.0},                      // 0.95 x 65535 = 62258.25
      {CV_64F, {0.5}, false, 1.0},                               // its own maximum counts
      {CV_32F, {3.0, 2.9, 2.8, 2.86, 2.84, 2.851}, false, 4.0},  // level 2.85
  };
  for (const Case& c : cases) {
    cv::Mat roi = cv::Mat::zeros(10, 10, c.depth);
    for (size_t i = 0; i < c.values.size(); ++i) {
      cv::Mat one(1, 1, CV_64F, cv::Scalar(c.values[i]));
      one.convertTo(roi(cv::Rect(int(i), 0, 1, 1)), c.depth);
    }
    const auto [saturated, pct] = check_saturation(roi);
    EXPECT_EQ(saturated, c.saturated) << c.depth;
    EXPECT_DOUBLE_EQ(pct, c.pct) << c.depth;
  }
  EXPECT_EQ(check_saturation(cv::Mat()), std::make_pair(false, 0.0));
}

TEST(ExtractRoi, CutsAtTheFrameEdgeAndLosesOneOfAnOddSize) {
  cv::Mat frame(600, 800, CV_8U);
  for (int r = 0; r < frame.rows; ++r)
    for (int c = 0; c < frame.cols; ++c) frame.at<uint8_t>(r, c) = uint8_t((r * 7 + c) & 0xff);
  struct Case {
    int64_t x, y, w, h;
    int y0, rows, x0, cols;  // rows == 0: no window
  };
  const Case cases[] = {{500, 400, 101, 51, 375, 50, 450, 100},
                        {10, 10, 100, 100, 0, 60, 0, 60},
                        {900, 300, 100, 100, 0, 0, 0, 0},
                        {-60, 300, 100, 100, 0, 0, 0, 0},
                        {795, 598, 20, 20, 588, 12, 785, 15}};
  for (const Case& c : cases) {
    const cv::Mat roi = extract_roi(frame, c.x, c.y, c.w, c.h);
    if (c.rows == 0) {
      EXPECT_TRUE(roi.empty()) << c.x << "," << c.y;
      continue;
    }
    ASSERT_EQ(roi.size(), cv::Size(c.cols, c.rows)) << c.x << "," << c.y;
    EXPECT_EQ(cv::norm(roi, frame(cv::Rect(c.x0, c.y0, c.cols, c.rows)), cv::NORM_INF), 0.0);
    EXPECT_NE(roi.data, frame.data + c.y0 * frame.step[0] + c.x0);  // a copy
  }
  EXPECT_TRUE(extract_roi(cv::Mat(10, 10, CV_8UC3), 5, 5, 4, 4).empty());
}

TEST(FindChannelCenter, MovesTheCentreOntoTheBlurredPeakRoundingHalfToEven) {
  cv::Mat roi = cv::Mat::zeros(100, 100, CV_8U);
  roi.at<uint8_t>(60, 30) = 200;
  const ChannelCenter found = find_channel_center(roi, {500, 400});
  EXPECT_EQ(found.center, Center(480, 410));
  EXPECT_FALSE(found.is_saturated);

  // Five columns: the middle is 2.5, so a peak in column 2 moves x by -0.5.
  cv::Mat narrow = cv::Mat::zeros(4, 5, CV_64F);
  narrow.col(2).setTo(1.0);
  EXPECT_EQ(find_channel_center(narrow, {100, 10}, 1).center.first, 100);  // 99.5 -> 100
  EXPECT_EQ(find_channel_center(narrow, {101, 10}, 1).center.first, 100);  // 100.5 -> 100

  // Equal maxima: the first in row order.
  cv::Mat twins = cv::Mat::zeros(9, 9, CV_64F);
  twins.at<double>(2, 6) = twins.at<double>(6, 2) = 1.0;
  EXPECT_EQ(find_channel_center(twins, {0, 0}, 1).center,
            Center(int64_t(std::nearbyint(6 - 4.5)), -2));
  EXPECT_EQ(find_brightest_spot(twins), std::make_pair(int64_t(2), int64_t(-2)));

  EXPECT_EQ(find_channel_center(cv::Mat(), {7, 8}).center, Center(7, 8));
  EXPECT_EQ(find_channel_center_mono(roi, {500, 400}), Center(480, 410));
}

TEST(FindChannelCenter, CentroidOfWeightsAndOfAnEmptyWindow) {
  cv::Mat roi = cv::Mat::zeros(4, 6, CV_8U);
  roi.at<uint8_t>(1, 2) = 10;
  roi.at<uint8_t>(3, 4) = 30;
  const auto [cx, cy] = find_centroid(roi);
  EXPECT_DOUBLE_EQ(cx, (2 * 10 + 4 * 30) / 40.0);
  EXPECT_DOUBLE_EQ(cy, (1 * 10 + 3 * 30) / 40.0);
  EXPECT_EQ(find_centroid(cv::Mat::zeros(4, 5, CV_8U)), std::make_pair(2.5, 2.0));
  EXPECT_EQ(find_centroid(cv::Mat()), std::make_pair(0.0, 0.0));
}

TEST(FindAllChannelCenters, MonoAndColourFormsWithSaturationInChannelOrder) {
  // A mono frame with three spots; blue saturated over more than 5 %.
  cv::Mat frame = cv::Mat::zeros(300, 600, CV_8U);
  const Centers start{{{100, 150}, {300, 150}, {500, 150}}};
  frame.at<uint8_t>(160, 110) = 200;
  frame.at<uint8_t>(140, 290) = 200;
  cv::rectangle(frame, cv::Rect(480, 130, 30, 30), cv::Scalar(255), cv::FILLED);
  const ChannelCenters mono = find_all_channel_centers_mono(frame, start, {100, 100});
  EXPECT_EQ(mono.centers[0], Center(110, 160));
  EXPECT_EQ(mono.centers[1], Center(290, 140));
  ASSERT_EQ(mono.saturation_warnings.size(), 1u);
  EXPECT_EQ(mono.saturation_warnings[0].first, "Blue");
  EXPECT_DOUBLE_EQ(mono.saturation_warnings[0].second, 9.0);

  // The green window wholly outside: nobody moves.
  Centers outside = start;
  outside[1] = {900, 150};
  const ChannelCenters unmoved = find_all_channel_centers_mono(frame, outside, {100, 100});
  EXPECT_EQ(unmoved.centers, outside);
  EXPECT_TRUE(unmoved.saturation_warnings.empty());

  // Colour form: every plane saturated, reported red, green, blue; the
  // channel size plays no part.
  cv::Mat rgb(40, 40, CV_8UC3, cv::Scalar(255, 255, 255));
  for (ChannelSize size : {ChannelSize{400, 400}, ChannelSize{1, 1}}) {
    const ChannelCenters colour = find_all_channel_centers_color(rgb, start, size);
    ASSERT_EQ(colour.saturation_warnings.size(), 3u);
    EXPECT_EQ(colour.saturation_warnings[0].first, "Red");
    EXPECT_EQ(colour.saturation_warnings[1].first, "Green");
    EXPECT_EQ(colour.saturation_warnings[2].first, "Blue");
  }
  // Wrong kinds of frame: the given centres and no warnings.
  EXPECT_EQ(find_all_channel_centers_color(frame, start, {100, 100}).centers, start);
  EXPECT_EQ(find_all_channel_centers_mono(rgb, start, {10, 10}).centers, start);
}

TEST(PhaseCorrelate, RolledRandomPlanesGiveMinusTheRollBothSignsOddAndEvenSizes) {
  struct Case {
    int rows, cols, a, b;
  };
  const Case cases[] = {{8, 8, 3, 2},    {8, 8, -3, 4},  {7, 9, -3, 3},    {7, 9, 4, -2},
                        {16, 11, 5, -7}, {33, 20, 0, 0}, {64, 48, -20, 15}};
  for (const Case& c : cases) {
    const cv::Mat reference = random_plane(c.rows, c.cols, unsigned(c.rows + c.cols));
    const PhaseCorrelation pc = phase_correlate(reference, roll(reference, c.a, c.b), false);
    // Expected: minus the roll, wrapped into the half-open signed range.
    auto wrap = [](int v, int n) {
      v = ((v % n) + n) % n;
      return v > n / 2 ? v - n : v;
    };
    EXPECT_EQ(pc.shift, cv::Point2d(wrap(-c.a, c.cols), wrap(-c.b, c.rows)))
        << c.rows << "x" << c.cols << " roll " << c.a << "," << c.b;
    EXPECT_NEAR(pc.response, 1.0 / (c.rows * c.cols), 1e-9);
  }
}

TEST(PhaseCorrelate, PeakWrapsAtHalfTheSizeAndZeroPlanesGiveZero) {
  // 8 rows: a peak in row 4 stays +4 and one in row 5 becomes -3; 7 rows: 3
  // stays, 4 becomes -3. A target rolled -k rows peaks in row k.
  const struct { int rows, peak, dy; } cases[] = {{8, 4, 4}, {8, 5, -3}, {7, 3, 3}, {7, 4, -3}};
  for (const auto& c : cases) {
    const cv::Mat reference = random_plane(c.rows, 6, 5u);
    EXPECT_EQ(phase_correlate(reference, roll(reference, 0, -c.peak), false).shift.y, c.dy)
        << c.rows << " rows, peak " << c.peak;
  }
  const PhaseCorrelation zero =
      phase_correlate(cv::Mat::zeros(6, 6, CV_8U), cv::Mat::zeros(6, 6, CV_8U));
  EXPECT_EQ(zero.shift, cv::Point2d(0, 0));
  EXPECT_EQ(zero.response, 0.0);
  EXPECT_EQ(phase_correlate(cv::Mat(), cv::Mat::ones(4, 4, CV_8U)).shift, cv::Point2d(0, 0));
}

TEST(PhaseCorrelate, WindowedCorrelationOfShiftedCutsOfOneScene) {
  // Two cuts of one larger scene, the target's content moved 6 columns left
  // and 4 rows down: not circular, so the window matters.
  const cv::Mat scene = smooth_scene(200, 220, 11u);
  const cv::Mat reference = scene(cv::Rect(20, 20, 160, 150));
  const cv::Mat target = scene(cv::Rect(26, 16, 160, 150));
  EXPECT_EQ(phase_correlate(reference, target).shift, cv::Point2d(6, -4));
  // OpenCV's own correlation (on windowed planes), sign turned, agrees to
  // within a pixel.
  const cv::Mat window = opencv_hanning_window(reference.size(), CV_64F);
  const PhaseCorrelation cv_pc = opencv_phase_correlate(reference.mul(window), target.mul(window));
  EXPECT_NEAR(cv_pc.shift.x, 6.0, 1.0);
  EXPECT_NEAR(cv_pc.shift.y, -4.0, 1.0);
  // Planes of different sizes are cut to their common top-left block.
  EXPECT_EQ(phase_correlate(reference, scene(cv::Rect(26, 16, 170, 155))).shift,
            cv::Point2d(6, -4));
}

TEST(HanningWindow, SymmetricOuterProduct) {
  const cv::Mat w = create_hanning_window(5, 3);
  ASSERT_EQ(w.size(), cv::Size(5, 3));
  EXPECT_DOUBLE_EQ(w.at<double>(1, 2), 1.0);
  EXPECT_DOUBLE_EQ(w.at<double>(1, 1), 0.5);
  EXPECT_DOUBLE_EQ(w.at<double>(0, 2), 0.0);
  EXPECT_DOUBLE_EQ(create_hanning_window(1, 1).at<double>(0, 0), 1.0);
  EXPECT_TRUE(create_hanning_window(0, 3).empty());
}

TEST(CalibrateChannelAlignment, MovesRedAndBlueOntoGreenAndKeepsGreen) {
  const cv::Mat scene = smooth_scene(300, 300, 3u);
  const cv::Mat green = scene(cv::Rect(50, 50, 128, 120));
  // Red content 3 columns right and 2 rows below green's; blue 5 left, 1 up.
  const cv::Mat red = scene(cv::Rect(47, 48, 128, 120));
  const cv::Mat blue = scene(cv::Rect(55, 51, 131, 125));  // larger: cut to the common block
  const Centers start{{{200, 150}, {640, 480}, {900, 150}}};
  const Centers moved = calibrate_channel_alignment(red, green, blue, start, true);
  EXPECT_EQ(moved[0], Center(203, 152));
  EXPECT_EQ(moved[1], start[1]);
  EXPECT_EQ(moved[2], Center(895, 149));

  // Identical planes: nobody moves.
  EXPECT_EQ(calibrate_channel_alignment(green, green, green, start), start);

  // The OpenCV path: the functions given are used, and centres are rounded
  // half to even (10 + 0.5 -> 10, 20 - 0.5 -> 20, 13 + 0.5 -> 14).
  int windows = 0;
  const HanningFunction window = [&](cv::Size size, int type) {
    ++windows;
    EXPECT_EQ(size, cv::Size(128, 120));
    return opencv_hanning_window(size, type);
  };
  const PhaseCorrelateFunction half_pixel = [](const cv::Mat&, const cv::Mat&) {
    return PhaseCorrelation{cv::Point2d(-0.5, 0.5), 0.1};
  };
  const Centers halves{{{10, 20}, {1, 1}, {13, 20}}};
  const Centers rounded =
      calibrate_channel_alignment(red, green, blue, halves, true, half_pixel, window);
  EXPECT_EQ(windows, 1);
  EXPECT_EQ(rounded[0], Center(10, 20));
  EXPECT_EQ(rounded[2], Center(14, 20));
  // The real OpenCV functions agree with the built-in path on this scene.
  EXPECT_EQ(calibrate_channel_alignment(red, green, blue, start, true, opencv_phase_correlate,
                                        opencv_hanning_window),
            moved);
  // Without use_opencv the functions are ignored.
  EXPECT_EQ(calibrate_channel_alignment(red, green, blue, start, false, half_pixel, window), moved);
}

TEST(PrepareCalibrationData, ColourPlanesAndMonoWindows) {
  cv::Mat rgb(4, 5, CV_8UC3, cv::Scalar(10, 20, 30));
  const auto planes = prepare_calibration_data_color(rgb);
  EXPECT_EQ(planes[0].at<uint8_t>(3, 4), 10);
  EXPECT_EQ(planes[2].at<uint8_t>(0, 0), 30);
  for (const cv::Mat& bad : {cv::Mat(4, 5, CV_8U), cv::Mat(), cv::Mat(4, 5, CV_8UC2)}) {
    try {
      prepare_calibration_data_color(bad);
      ADD_FAILURE() << "accepted a frame of " << bad.channels() << " channel(s)";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid RGB frame");
    }
  }

  const cv::Mat mono(100, 200, CV_8U, cv::Scalar(1));
  const Centers centers{{{30, 50}, {100, 50}, {170, 50}}};
  const auto windows = prepare_calibration_data_mono(mono, centers, {40, 20});
  ASSERT_TRUE(windows.has_value());
  for (const cv::Mat& w : *windows) EXPECT_EQ(w.size(), cv::Size(40, 20));
  Centers off = centers;
  off[2] = {500, 50};
  EXPECT_FALSE(prepare_calibration_data_mono(mono, off, {40, 20}).has_value());
  EXPECT_FALSE(prepare_calibration_data_mono(rgb, centers, {4, 2}).has_value());
}

TEST(CropSlices, CentreAndSizeToClippedHalfOpenRanges) {
  struct Case {
    std::pair<int64_t, int64_t> center, size, frame;
    CropSlice want;
  };
  const Case cases[] = {
      {{100, 200}, {50, 80}, {480, 640}, {75, 125, 160, 240}},
      {{10, 10}, {5, 5}, {100, 100}, {8, 13, 8, 13}},
      {{10, 10}, {4, 4}, {100, 100}, {8, 12, 8, 12}},
      {{10, 10}, {5, 4}, {100, 100}, {8, 13, 8, 12}},
      {{3, 3}, {10, 10}, {100, 100}, {0, 8, 0, 8}},
      {{1, 1}, {10, 10}, {100, 100}, {0, 6, 0, 6}},
      {{50, 50}, {500, 500}, {100, 100}, {0, 100, 0, 100}},
      {{7, 9}, {1, 1}, {100, 100}, {7, 8, 9, 10}},
      {{7, 9}, {0, 0}, {100, 100}, {7, 7, 9, 9}},
      {{110, 50}, {4, 4}, {100, 100}, {108, 100, 48, 52}},  // not corrected
  };
  for (const Case& c : cases)
    EXPECT_EQ(calculate_crop_slices(c.center, c.size, c.frame), c.want)
        << c.center.first << "," << c.center.second << " size " << c.size.first << "x"
        << c.size.second;
}
