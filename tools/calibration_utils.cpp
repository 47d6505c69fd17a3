/*
 * Locates the three colour channels' spots, and measures how far the red and blue planes sit from
 * the green one. The spot path takes windows of a mono frame or whole planes of a colour frame,
 * tests the raw samples for saturation, blurs them and moves each centre by the peak's offset from
 * the window's middle. The alignment path cuts the planes to a common block, windows them,
 * correlates red and blue with green and subtracts each shift from its centre. Nothing is kept
 * between calls except in the working arrays a caller may hand to phase_correlate.
 */
#include "tools/calibration_utils.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "common/errors.hpp"

namespace pelorix::calibration {

namespace {

constexpr const char* kChannelNames[3] = {"Red", "Green", "Blue"};

bool is_mono_frame(const cv::Mat& m) { return !m.empty() && m.dims == 2 && m.channels() == 1; }
bool is_colour_frame(const cv::Mat& m) { return !m.empty() && m.dims == 2 && m.channels() > 1; }

// Python's // on integers (rounds toward minus infinity).
int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  // C++ division truncates toward zero, so an inexact quotient of operands with different signs is
  // one too high: -7 / 2 gives -3 and is lowered to -4. `b` must not be zero.
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Round half to even, as the default floating-point rounding mode does.
int64_t round_even(double v) { return int64_t(std::nearbyint(v)); }

// Position of the first largest sample in row-major order of a float64 image.
cv::Point first_maximum(const cv::Mat& image) {
  cv::Point at(0, 0);
  // Read before the loop, so the image must be non-empty and single-channel CV_64F; the callers
  // return early on an empty window.
  double best = image.at<double>(0, 0);
  for (int r = 0; r < image.rows; ++r) {
    const double* row = image.ptr<double>(r);
    // The strict comparison keeps the earlier of equal samples: in a row 3, 9, 9 the answer is
    // column 1.
    for (int c = 0; c < image.cols; ++c)
      if (row[c] > best) {
        best = row[c];
        at = cv::Point(c, r);
      }
  }
  return at;
}

// Changes the type without scaling, so an 8-bit 255 becomes 255.0, and keeps the channel count.
// The result has its own memory, so callers can modify it without touching the source.
cv::Mat as_float64(const cv::Mat& m) {
  cv::Mat out;
  m.convertTo(out, CV_64F);
  return out;
}

// One index ties window, centre and channel name together, so both arrays must be in the red,
// green, blue order of kChannelNames.
ChannelCenters search_windows(const std::array<cv::Mat, 3>& windows, const Centers& centers,
                              int blur_kernel_size) {
  ChannelCenters result;
  for (size_t k = 0; k < 3; ++k) {
    const ChannelCenter found = find_channel_center(windows[k], centers[k], blur_kernel_size);
    result.centers[k] = found.center;
    if (found.is_saturated)
      result.saturation_warnings.emplace_back(kChannelNames[k], found.saturated_pct);
  }
  return result;
}

}  // namespace

// ------------------------------------------------------------------ spot location

cv::Mat gaussian_kernel_1d(int size, double sigma) {
  cv::Mat kernel(1, std::max(size, 0), CV_64F);
  double sum = 0.0;
  for (int i = 0; i < size; ++i) {
    // An odd size puts position 0 on the middle tap: size 3 at sigma 1 has positions -1, 0, 1 and
    // final weights of about 0.274, 0.452, 0.274. Size 4 runs from -2 to 1 and is lopsided.
    const double x = double(i - int(floor_div(size, 2)));
    sum += kernel.at<double>(0, i) = std::exp(-(x * x) / (2.0 * sigma * sigma));
  }
  // A sum of 1 keeps flat areas at their brightness. An empty kernel has sum 0 and skips the
  // division.
  if (sum > 0.0) kernel /= sum;
  return kernel;
}

cv::Mat gaussian_blur(const cv::Mat& image, int kernel_size, double sigma) {
  if (image.empty()) return image;
  // Only an odd kernel has a middle tap, without which the blur would move the peak. Size 0
  // becomes 1 here, and negative sizes end at 1 after the next step.
  if (kernel_size % 2 == 0) ++kernel_size;
  kernel_size = std::max(kernel_size, 1);
  // Size 15 gives 0.3 * (7 - 1) + 0.8 = 2.6. The smallest size, 1, gives 0.5, so the derived sigma
  // is always positive.
  if (sigma <= 0.0) sigma = 0.3 * ((kernel_size - 1) * 0.5 - 1.0) + 0.8;
  const cv::Mat kernel = gaussian_kernel_1d(kernel_size, sigma);
  cv::Mat blurred;
  // Mirror about the edge sample without repeating it, back and forth where
  // the margin is longer than a line: OpenCV's reflect-101 border.
  cv::sepFilter2D(as_float64(image), blurred, CV_64F, kernel, kernel, cv::Point(-1, -1), 0.0,
                  cv::BORDER_REFLECT_101);
  return blurred;
}

std::pair<bool, double> check_saturation(const cv::Mat& roi, double threshold_ratio,
                                         double saturation_percent_limit) {
  if (roi.empty()) return {false, 0.0};
  // With the channels laid side by side, each channel's sample counts separately in both the hits
  // and the total.
  const cv::Mat samples = as_float64(roi.reshape(1));
  double full_scale = 0.0;
  switch (roi.depth()) {
    case CV_8U:
      full_scale = 255.0;
      break;
    case CV_16U:
      full_scale = 65535.0;
      break;
    default:
      cv::minMaxLoc(samples, nullptr, &full_scale);
      break;
  }
  // At the default ratio the 8-bit level is 242.25, so samples from 243 up count. The limit test
  // below is strict: a share of exactly 5 percent is not reported as saturated.
  const double level = full_scale * threshold_ratio;
  const double count = double(cv::countNonZero(samples >= level));
  const double pct = 100.0 * count / double(samples.total());
  return {pct > saturation_percent_limit, pct};
}

cv::Mat extract_roi(const cv::Mat& frame, int64_t center_x, int64_t center_y, int64_t width,
                    int64_t height) {
  if (!is_mono_frame(frame)) return {};
  // The same half is used on both sides, so an odd size loses one sample: width 5 at centre 10
  // covers columns 8 to 11.
  const int64_t half_w = floor_div(width, 2), half_h = floor_div(height, 2);
  const int64_t y0 = std::max<int64_t>(0, center_y - half_h);
  const int64_t y1 = std::min<int64_t>(frame.rows, center_y + half_h);
  const int64_t x0 = std::max<int64_t>(0, center_x - half_w);
  const int64_t x1 = std::min<int64_t>(frame.cols, center_x + half_w);
  // Catches centres too far outside the frame and sizes below 2. It must come before the narrowing
  // to int, which loses nothing only once both bounds are known to lie within the frame.
  if (y1 <= y0 || x1 <= x0) return {};
  return frame(cv::Range(int(y0), int(y1)), cv::Range(int(x0), int(x1))).clone();
}

ChannelCenter find_channel_center(const cv::Mat& roi, Center current_center, int blur_kernel_size) {
  if (roi.empty()) return {current_center, false, 0.0};
  // Measured on the raw window, because the blur averages a clipped peak with its darker
  // neighbours and would hide it.
  const auto [saturated, pct] = check_saturation(roi);
  const cv::Point peak = first_maximum(gaussian_blur(roi, blur_kernel_size));
  // The middle may fall on a half: 5 columns with the peak at column 3 give dx = 0.5, so centre 10
  // stays 10 while centre 11 becomes 12.
  const double dx = peak.x - roi.cols / 2.0;
  const double dy = peak.y - roi.rows / 2.0;
  return {{round_even(double(current_center.first) + dx),
           round_even(double(current_center.second) + dy)},
          saturated,
          pct};
}

Center find_channel_center_mono(const cv::Mat& roi, Center current_center) {
  if (roi.empty()) return current_center;
  return find_channel_center(roi, current_center).center;
}

ChannelCenters find_all_channel_centers_mono(const cv::Mat& frame, const Centers& centers,
                                             ChannelSize channel_size, int blur_kernel_size) {
  if (!is_mono_frame(frame)) return {centers, {}};
  const auto [width, height] = channel_size;
  std::array<cv::Mat, 3> windows;
  for (size_t k = 0; k < 3; ++k) {
    windows[k] = extract_roi(frame, centers[k].first, centers[k].second, width, height);
    // One missing window leaves every channel where it was.
    if (windows[k].empty()) return {centers, {}};
  }
  return search_windows(windows, centers, blur_kernel_size);
}

ChannelCenters find_all_channel_centers_color(const cv::Mat& frame_rgb, const Centers& centers,
                                              ChannelSize /*channel_size*/, int blur_kernel_size) {
  if (!is_colour_frame(frame_rgb)) return {centers, {}};
  // Each window is a whole plane here, so the offset is taken from the frame's middle and then
  // added to the given centre.
  return search_windows(prepare_calibration_data_color(frame_rgb), centers, blur_kernel_size);
}

std::pair<double, double> find_centroid(const cv::Mat& roi) {
  if (roi.empty()) return {0.0, 0.0};
  const cv::Mat values = as_float64(roi.reshape(1));
  const double total = cv::sum(values)[0];
  // Guards the divisions at the end. As an example of those, samples 1 and 3 side by side give x =
  // (0 * 1 + 1 * 3) / 4 = 0.75.
  if (total == 0.0) return {values.cols / 2.0, values.rows / 2.0};
  double sx = 0.0, sy = 0.0;
  for (int r = 0; r < values.rows; ++r) {
    const double* row = values.ptr<double>(r);
    for (int c = 0; c < values.cols; ++c) {
      sx += c * row[c];
      sy += r * row[c];
    }
  }
  return {sx / total, sy / total};
}

std::pair<int64_t, int64_t> find_brightest_spot(const cv::Mat& roi) {
  if (roi.empty()) return {0, 0};
  const cv::Point peak = first_maximum(as_float64(roi.reshape(1)));
  // Integer halves keep the offset whole: in 5 columns the middle is column 2, so a peak at column
  // 4 gives 2. There is no blur as in find_channel_center, so a single bright sample can win.
  return {peak.x - roi.cols / 2, peak.y - roi.rows / 2};
}

// ------------------------------------------------------------------ phase correlation

namespace {

// The symmetric Hann window of length n: 0.5 - 0.5 cos(2 pi i / (n - 1)).
std::vector<double> hann(int n) {
  std::vector<double> w(size_t(std::max(n, 0)));
  // The formula would divide by n - 1 = 0 for one sample, so that length is set apart. Length 5
  // gives 0, 0.5, 1, 0.5, 0, and length 2 is zero throughout.
  if (n == 1) w[0] = 1.0;
  for (int i = 0; n > 1 && i < n; ++i)
    w[size_t(i)] = 0.5 - 0.5 * std::cos(2.0 * CV_PI * i / (n - 1));
  return w;
}

// Multiplies a float64 plane by the outer product of the two windows, in place.
void apply_window(cv::Mat& plane, const std::vector<double>& wy, const std::vector<double>& wx) {
  for (int r = 0; r < plane.rows; ++r) {
    double* row = plane.ptr<double>(r);
    const double y = wy[size_t(r)];
    for (int c = 0; c < plane.cols; ++c) row[c] *= y * wx[size_t(c)];
  }
}

}  // namespace

cv::Mat create_hanning_window(int width, int height) {
  cv::Mat window(std::max(height, 0), std::max(width, 0), CV_64F, cv::Scalar(1.0));
  apply_window(window, hann(height), hann(width));
  return window;
}

PhaseCorrelation phase_correlate(const cv::Mat& reference, const cv::Mat& target,
                                 bool use_hanning) {
  PhaseCorrelationWork work;
  return phase_correlate(reference, target, use_hanning, work);
}

PhaseCorrelation phase_correlate(const cv::Mat& reference, const cv::Mat& target, bool use_hanning,
                                 PhaseCorrelationWork& ws) {
  if (reference.empty() || target.empty()) return {};
  const int rows = std::min(reference.rows, target.rows);
  const int cols = std::min(reference.cols, target.cols);
  const cv::Rect block(0, 0, cols, rows);
  cv::Mat& ref = ws.ref;
  cv::Mat& tgt = ws.tgt;
  // convertTo copies even when the input is already float64, so the windowing below does not alter
  // the caller's planes. Memory from an earlier call of the same size is reused and overwritten.
  reference.reshape(1)(block).convertTo(ref, CV_64F);
  target.reshape(1)(block).convertTo(tgt, CV_64F);
  if (use_hanning) {
    // A Hann window depends on its length alone, so one left by an earlier call still fits if the
    // length matches. This relies on nothing else writing to `wy` and `wx`.
    if (ws.wy.size() != size_t(rows)) ws.wy = hann(rows);
    if (ws.wx.size() != size_t(cols)) ws.wx = hann(cols);
    apply_window(ref, ws.wy, ws.wx);
    apply_window(tgt, ws.wy, ws.wx);
  }

  // At the planes' own size: no padding to a faster transform length.
  cv::Mat& spectrum_ref = ws.spectrum_ref;
  cv::Mat& spectrum_tgt = ws.spectrum_tgt;
  // The full complex layout, rather than OpenCV's packed one, lets the loop below address every
  // bin as a Vec2d.
  cv::dft(ref, spectrum_ref, cv::DFT_COMPLEX_OUTPUT);
  cv::dft(tgt, spectrum_tgt, cv::DFT_COMPLEX_OUTPUT);
  // Q = P / (|P| + 1e-10) with P = F_ref * conj(F_tgt), in place.
  for (int r = 0; r < rows; ++r) {
    auto* p = spectrum_ref.ptr<cv::Vec2d>(r);
    const auto* t = spectrum_tgt.ptr<cv::Vec2d>(r);
    for (int c = 0; c < cols; ++c) {
      const double re = p[c][0] * t[c][0] + p[c][1] * t[c][1];
      const double im = p[c][1] * t[c][0] - p[c][0] * t[c][1];
      // The small term leaves a bin without energy at 0 instead of dividing 0 by 0. Both parts are
      // computed before p[c] is overwritten, since each needs both old values.
      const double scale = 1.0 / (std::sqrt(re * re + im * im) + 1e-10);
      p[c] = cv::Vec2d(re * scale, im * scale);
    }
  }
  // Q is conjugate-symmetric (both planes are real), so its inverse is real;
  // the surface is its magnitude.
  cv::Mat& surface = ws.surface;
  cv::dft(spectrum_ref, surface, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
  cv::Point peak(0, 0);
  // A surface of zeros never beats this start value, so it yields no shift and response 0.
  double best = std::abs(surface.at<double>(0, 0));
  for (int r = 0; r < rows; ++r) {
    const double* row = surface.ptr<double>(r);
    for (int c = 0; c < cols; ++c)
      if (std::abs(row[c]) > best) {
        best = std::abs(row[c]);
        peak = cv::Point(c, r);
      }
  }
  // DFT_SCALE has already divided by the sample count, so the peak is at most about 1 and this at
  // most about 1 / (rows x columns). Responses from different block sizes are therefore not
  // comparable.
  const double response = best / (double(rows) * double(cols));

  double dx = peak.x, dy = peak.y;
  // The surface is periodic, so an index past the half means a negative shift. With 8 columns, a
  // target moved 3 to the right peaks at column 5, and 5 - 8 = -3; column 4, exactly half, stays
  // 4.
  if (peak.y > rows / 2) dy -= rows;
  if (peak.x > cols / 2) dx -= cols;
  return {cv::Point2d(dx, dy), response};
}

cv::Mat opencv_hanning_window(cv::Size size, int type) {
  cv::Mat window;
  cv::createHanningWindow(window, size, type);
  return window;
}

PhaseCorrelation opencv_phase_correlate(const cv::Mat& reference, const cv::Mat& target) {
  // cv::phaseCorrelate needs two planes of one size and gets no window here;
  // calibrate_channel_alignment cuts and windows its planes before calling such a function.
  double response = 0.0;
  const cv::Point2d shift =
      cv::phaseCorrelate(as_float64(reference), as_float64(target), cv::noArray(), &response);
  // OpenCV reports the target's displacement; phase_correlate reports minus it.
  return {-shift, response};
}

Centers calibrate_channel_alignment(const cv::Mat& red, const cv::Mat& green, const cv::Mat& blue,
                                    const Centers& current_centers, bool use_opencv,
                                    const PhaseCorrelateFunction& cv2_phase_correlate_func,
                                    const HanningFunction& cv2_hanning_func, int cv_type) {
  const int rows = std::min({red.rows, green.rows, blue.rows});
  const int cols = std::min({red.cols, green.cols, blue.cols});
  // An empty plane is an error here; phase_correlate would answer it with a zero shift, and the
  // centres would look aligned.
  if (rows <= 0 || cols <= 0) throw ValueError("calibrate_channel_alignment: a plane is empty");
  const cv::Rect block(0, 0, cols, rows);
  cv::Mat r = as_float64(red.reshape(1)(block));
  cv::Mat g = as_float64(green.reshape(1)(block));
  cv::Mat b = as_float64(blue.reshape(1)(block));

  PhaseCorrelation shift_red, shift_blue;
  if (use_opencv && cv2_phase_correlate_func) {
    if (!cv2_hanning_func)
      throw ValueError("calibrate_channel_alignment: no window function given");
    cv::Mat window;
    // Brought to float64 because cv::multiply needs matching types and `cv_type` may ask for
    // another. Green is windowed once and then serves both correlations.
    cv2_hanning_func(cv::Size(cols, rows), cv_type).convertTo(window, CV_64F);
    for (cv::Mat* plane : {&r, &g, &b}) cv::multiply(*plane, window, *plane);
    shift_red = cv2_phase_correlate_func(g, r);
    shift_blue = cv2_phase_correlate_func(g, b);
  } else {
    // One set of working arrays for both, gone with the calibration.
    PhaseCorrelationWork work;
    // The planes go in unwindowed, since phase_correlate windows its own copies; `g` is still
    // intact for the second call.
    shift_red = phase_correlate(g, r, true, work);
    shift_blue = phase_correlate(g, b, true, work);
  }
  auto moved = [](Center c, cv::Point2d shift) {
    // The shift is minus the displacement, so subtracting it follows the plane: red lying 3
    // columns right of green gives -3, and centre 100 becomes 103.
    return Center{round_even(double(c.first) - shift.x), round_even(double(c.second) - shift.y)};
  };
  return {moved(current_centers[0], shift_red.shift), current_centers[1],
          moved(current_centers[2], shift_blue.shift)};
}

std::array<cv::Mat, 3> prepare_calibration_data_color(const cv::Mat& frame_rgb) {
  if (frame_rgb.empty() || frame_rgb.dims != 2 || frame_rgb.channels() < 3)
    throw ValueError("Invalid RGB frame");
  std::array<cv::Mat, 3> planes;
  // Channels after the third are ignored.
  for (int k = 0; k < 3; ++k) cv::extractChannel(frame_rgb, planes[size_t(k)], k);
  return planes;
}

std::optional<std::array<cv::Mat, 3>> prepare_calibration_data_mono(const cv::Mat& frame,
                                                                    const Centers& centers,
                                                                    ChannelSize channel_size) {
  if (!is_mono_frame(frame)) return std::nullopt;
  const auto [width, height] = channel_size;
  std::array<cv::Mat, 3> windows;
  for (size_t k = 0; k < 3; ++k) {
    // A result holds three non-empty windows, but their sizes can differ where the frame's edge
    // cuts one.
    windows[k] = extract_roi(frame, centers[k].first, centers[k].second, width, height);
    if (windows[k].empty()) return std::nullopt;
  }
  return windows;
}

}  // namespace pelorix::calibration
