/*
 * Sharpens a plane by adding back part of what a Gaussian blur takes out of it; more noise power
 * means a smaller part. The settings method checks all three channels before storing any, and
 * run_channel reads the stored values anew on each call. Both get the blur's size from the same
 * helper, so the size checked is the size that runs. Intermediate planes are doubles from a leased
 * work set.
 */
#include "postproc/wiener_filter_opencv_conv.hpp"

#include <algorithm>
#include <opencv2/imgproc.hpp>

namespace pelorix {

namespace {

// The kernel's lower limits on its parameters.
double effective_sigma(double s) { return std::max(0.1, s); }
double effective_noise(double n) { return std::max(1e-6, n); }

// The | 1 makes the side odd, as GaussianBlur requires: sigma 1.0 gives 6, then 7; sigma 0.1 gives
// 0, then 1, raised to 3.
int side_from_sigma(double sigma) { return std::max(3, int(6.0 * effective_sigma(sigma)) | 1); }

cv::Size blur_size(int64_t kernel_size, double sigma_x, double sigma_y) {
  if (kernel_size > 0) {
    const int k = std::max(3, int(kernel_size | 1));
    return {k, k};
  }
  return {side_from_sigma(sigma_x), side_from_sigma(sigma_y)};
}

}  // namespace

WienerFilterOpenCVConv::WienerFilterOpenCVConv(ImageSize mono, ImageSize rgb, bool clr_)
    : ChannelStep(mono, rgb, clr_, "WienerFilterOpenCVConv", "wiener_filter_opencv_conv") {}

void WienerFilterOpenCVConv::set_individual_settings(const Dict& settings) {
  const auto sx = steps::read_channels(settings, "sigma_x");
  const auto sy = steps::read_channels(settings, "sigma_y");
  const auto n = steps::read_channels(settings, "noise_power");
  const auto k = steps::read_channel_integers(settings, "kernel_size");
  steps::require_each(sx, "sigma_x", "a number above 0", steps::positive);
  steps::require_each(sy, "sigma_y", "a number above 0", steps::positive);
  steps::require_each(n, "noise_power", "a number of 0 or more",
                      [](double v) { return steps::finite(v) && v >= 0.0; });
  steps::require_each(k, "kernel_size", "from 0 (automatic) to 511",
                      [](int64_t v) { return v >= 0 && v <= CVK_MAX_KERNEL_SIZE; });
  // An explicit size has already passed its limit, so this bounds the automatic one: sigma 85
  // gives 511 and passes, 86 gives 517 and is refused.
  for (int c = 0; c < 3; ++c) {
    const cv::Size s = blur_size(k[size_t(c)], sx[size_t(c)], sy[size_t(c)]);
    steps::require(s.width <= CVK_MAX_KERNEL_SIZE, "sigma_x", c,
                   "small enough for a kernel of at most 511", sx[size_t(c)]);
    steps::require(s.height <= CVK_MAX_KERNEL_SIZE, "sigma_y", c,
                   "small enough for a kernel of at most 511", sy[size_t(c)]);
  }
  sigma_x = sx;
  sigma_y = sy;
  noise_power = n;
  kernel_size = k;
}

template <class In, class Out>
void WienerFilterOpenCVConv::run_channel(PipelineContext& ctx, int channel, const cv::Mat& in,
                                         cv::Mat& out) {
  const auto c = size_t(channel);
  const double sx = effective_sigma(sigma_x[c]), sy = effective_sigma(sigma_y[c]);
  // Noise 0.1 gives a gain of about 0.909, so the weights below are 1.909 and -0.909. They sum to
  // 1, which keeps flat areas at their level.
  const double gain = 1.0 / (1.0 + effective_noise(noise_power[c]));
  const cv::Size k = blur_size(kernel_size[c], sigma_x[c], sigma_y[c]);
  const auto work = work_->lease();
  auto& [source, blurred, result] = work->planes;
  // dst = src + (src - blurred) * gain, as one weighted sum.
  if constexpr (std::is_same_v<In, double>) {
    cv::GaussianBlur(in, blurred, k, sx, sy, cv::BORDER_REFLECT);
    if constexpr (std::is_same_v<Out, double>) {
      // Doubles in and out need no conversion, so the sum goes straight to the output and
      // store_result is skipped.
      cv::addWeighted(in, 1.0 + gain, blurred, -gain, 0.0, out);
      return;
    } else {
      cv::addWeighted(in, 1.0 + gain, blurred, -gain, 0.0, result);
    }
  } else {
    // Working in doubles keeps the negative values and overshoot that sharpening makes at edges
    // until the result is stored.
    in.convertTo(source, CV_64F);
    cv::GaussianBlur(source, blurred, k, sx, sy, cv::BORDER_REFLECT);
    cv::addWeighted(source, 1.0 + gain, blurred, -gain, 0.0, result);
  }
  steps::store_result<In, Out>(ctx, result, out);
}

#define PELORIX_INSTANTIATE(I, O)                                                                \
  template void WienerFilterOpenCVConv::run_channel<I, O>(PipelineContext&, int, const cv::Mat&, \
                                                          cv::Mat&);
// The template's body is in this source file, so the type pairs other files call must be
// instantiated here.
PELORIX_FOR_EACH_TYPE_PAIR(PELORIX_INSTANTIATE)
#undef PELORIX_INSTANTIATE

}  // namespace pelorix
