// Calibration maths of the RGB channel geometry: finding each colour
// channel's bright spot (blur, peak, saturation check) and measuring the
// shift of the red and blue channel images against the green one by phase
// correlation. Plain functions over OpenCV arrays: no state, no logging; an
// expected miss is answered with a value (an empty region, a zero shift).
//
// Frames: a mono frame is a single-channel 2-D array (rows x columns), a
// colour frame one of three channels (planes red, green, blue). Centres are
// (x, y) = (column, row), channel sizes (width, height).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelorix::calibration {

using Center = std::pair<int64_t, int64_t>;                // (x, y)
using Centers = std::array<Center, 3>;                     // red, green, blue
using ChannelSize = std::pair<int64_t, int64_t>;           // (width, height)
using SaturationWarning = std::pair<std::string, double>;  // ("Red", percent)

struct ChannelCenter {
  Center center;
  bool is_saturated = false;
  double saturated_pct = 0.0;
};

struct ChannelCenters {
  Centers centers;
  std::vector<SaturationWarning> saturation_warnings;  // saturated channels, red first
};

// ---- channel spot location

// Normalised Gaussian of `size` taps (1 x size, float64) at positions
// i - size div 2; `sigma` must be positive.
cv::Mat gaussian_kernel_1d(int size, double sigma);

// Separable Gaussian blur with mirrored borders (the edge sample not
// repeated), as float64 of the image's rows and columns. An even kernel size
// is raised by one; sigma <= 0 is derived from the size. An empty image comes
// back unchanged.
cv::Mat gaussian_blur(const cv::Mat& image, int kernel_size = 9, double sigma = 0.0);

// (percent > limit, percent) of the samples at or above threshold_ratio x
// full scale: 255 for 8-bit, 65535 for 16-bit, the window's own maximum
// otherwise. An empty window gives (false, 0.0).
std::pair<bool, double> check_saturation(const cv::Mat& roi, double threshold_ratio = 0.95,
                                         double saturation_percent_limit = 5.0);

// A copy of rows y - height div 2 .. y + height div 2 and columns likewise
// (end exclusive, cut at the frame's edges); empty when the frame is not a
// mono frame or the region is empty.
cv::Mat extract_roi(const cv::Mat& frame, int64_t center_x, int64_t center_y, int64_t width,
                    int64_t height);

// The centre moved by the offset of the blurred window's first maximum from
// the window's middle (columns / 2, rows / 2), rounded half to even, with the
// window's saturation. An empty window keeps the centre.
ChannelCenter find_channel_center(const cv::Mat& roi, Center current_center,
                                  int blur_kernel_size = 15);
// The new centre of find_channel_center alone.
Center find_channel_center_mono(const cv::Mat& roi, Center current_center);

// Windows of `channel_size` around the three centres of a mono frame, each
// searched; the given centres and no warnings when the frame is not a mono
// frame or any window is empty.
ChannelCenters find_all_channel_centers_mono(const cv::Mat& frame, const Centers& centers,
                                             ChannelSize channel_size, int blur_kernel_size = 15);
// The three planes of a colour frame, each searched whole (the channel size
// is not used); the given centres and no warnings for a frame that is not a
// colour frame.
ChannelCenters find_all_channel_centers_color(const cv::Mat& frame_rgb, const Centers& centers,
                                              ChannelSize channel_size, int blur_kernel_size = 15);

// Intensity-weighted mean (column, row); (0, 0) for an empty window, its
// middle for an all-zero one.
std::pair<double, double> find_centroid(const cv::Mat& roi);
// Offset (columns, rows) of the first brightest sample from the window's
// middle (columns div 2, rows div 2); (0, 0) for an empty window.
std::pair<int64_t, int64_t> find_brightest_spot(const cv::Mat& roi);

// ---- channel alignment by phase correlation

struct PhaseCorrelation {
  cv::Point2d shift;      // (dx, dy): minus the target's displacement from the reference
  double response = 0.0;  // peak / (rows x columns)
};

// Symmetric Hann window, height rows x width columns, float64.
cv::Mat create_hanning_window(int width, int height);

// Phase correlation of the planes' common top-left block, at its own size
// (no padding), with the window when asked: the whole-pixel peak of the
// normalised cross-power spectrum, wrapped to signed shifts. A target that is
// the reference moved a columns right and b rows down gives (-a, -b). An
// empty input gives the zero result.
PhaseCorrelation phase_correlate(const cv::Mat& reference, const cv::Mat& target,
                                 bool use_hanning = true);
// Its working arrays, for callers that correlate several times at one size:
// new arrays of a frame's size cost more in page faults than the transforms.
struct PhaseCorrelationWork {
  cv::Mat ref, tgt, spectrum_ref, spectrum_tgt, surface;
  std::vector<double> wy, wx;
};
PhaseCorrelation phase_correlate(const cv::Mat& reference, const cv::Mat& target, bool use_hanning,
                                 PhaseCorrelationWork& work);

// The optional OpenCV path of calibrate_channel_alignment: a window maker
// (size (width, height), OpenCV type) and a phase correlation whose shift has
// phase_correlate's sign.
using HanningFunction = std::function<cv::Mat(cv::Size size, int type)>;
using PhaseCorrelateFunction =
    std::function<PhaseCorrelation(const cv::Mat& reference, const cv::Mat& target)>;
// cv::createHanningWindow.
cv::Mat opencv_hanning_window(cv::Size size, int type);
// cv::phaseCorrelate (sub-pixel, padded to a fast size) with its sign turned
// to phase_correlate's.
PhaseCorrelation opencv_phase_correlate(const cv::Mat& reference, const cv::Mat& target);

// New (red, green, blue) centres: the planes cut to their common top-left
// block, the shifts of red and of blue against green measured (by the given
// OpenCV functions when use_opencv and a phase function are given, else by
// phase_correlate with the window), each of red and blue moved against its
// shift and rounded half to even; green comes back as given. No threshold on
// the responses.
Centers calibrate_channel_alignment(const cv::Mat& red, const cv::Mat& green, const cv::Mat& blue,
                                    const Centers& current_centers, bool use_opencv = false,
                                    const PhaseCorrelateFunction& cv2_phase_correlate_func = {},
                                    const HanningFunction& cv2_hanning_func = {},
                                    int cv_type = CV_64F);

// Planes 0, 1, 2 of a colour frame (copies); ValueError "Invalid RGB frame"
// for an empty frame or one of fewer than three channels.
std::array<cv::Mat, 3> prepare_calibration_data_color(const cv::Mat& frame_rgb);
// The three channel windows of a mono frame (extract_roi); none when the
// frame is not a mono frame or any window is empty.
std::optional<std::array<cv::Mat, 3>> prepare_calibration_data_mono(const cv::Mat& frame,
                                                                    const Centers& centers,
                                                                    ChannelSize channel_size);

}  // namespace pelorix::calibration
