#include "postproc/edge.hpp"

#include <cmath>

namespace pelorix {

// ---- Canny ----

Canny::Canny(ImageSize mono, ImageSize rgb, bool clr_)
    : OpenCVStep(mono, rgb, clr_, "Canny", "edge") {
  prefer(PPTYPE_UINT8);
}

void Canny::set_individual_settings(const Dict& settings) {
  const auto t1 = steps::read_channels(settings, "threshold1_pct");
  const auto t2 = steps::read_channels(settings, "threshold2_pct");
  const auto ok = [](double v) { return steps::finite(v) && v >= 0.0; };
  steps::require_each(t1, "threshold1_pct", "a number of 0 or more", ok);
  steps::require_each(t2, "threshold2_pct", "a number of 0 or more", ok);
  threshold1_pct = t1;
  threshold2_pct = t2;
}

template <class In, class Out>
int Canny::apply(const Kernels& k, PipelineContext& ctx, int channel, const cv::Mat& in,
                 cv::Mat& out) {
  const auto c = size_t(channel);
  const double scale = ctx.current_max_value;
  ctx.current_max_value = MAX_UINT8_D;
  return k.canny<In, Out>(in, out, threshold1_pct[c] * 2.55, threshold2_pct[c] * 2.55, scale);
}

// ---- Thinning ----

Thinning::Thinning(ImageSize mono, ImageSize rgb, bool clr_)
    : OpenCVStep(mono, rgb, clr_, "Thinning", "edge") {
  prefer(PPTYPE_UINT8);
}

template <class In, class Out>
int Thinning::apply(const Kernels& k, PipelineContext& ctx, int, const cv::Mat& in, cv::Mat& out) {
  const double scale = ctx.current_max_value;
  ctx.current_max_value = MAX_UINT8_D;
  return k.thinning<In, Out>(in, out, scale);
}

// ---- MultiGaborFilter ----

MultiGaborFilter::MultiGaborFilter(ImageSize mono, ImageSize rgb, bool clr_)
    : OpenCVStep(mono, rgb, clr_, "MultiGaborFilter", "edge") {
  prefer(PPTYPE_UINT8);
}

void MultiGaborFilter::set_individual_settings(const Dict& settings) {
  const auto ks = steps::read_channel_integers(settings, "kernelSize");
  const auto bs = steps::read_channel_integers(settings, "blockSize");
  const auto s = steps::read_channels(settings, "sigma");
  const auto g = steps::read_channels(settings, "gamma");
  const auto p = steps::read_channels(settings, "psi");
  steps::require_each(ks, "kernelSize", "from 1 to 511", steps::kernel_size);
  steps::require_each(bs, "blockSize", "from 1 to 65535",
                      [](int64_t b) { return b >= 1 && b <= 65535; });
  steps::require_each(s, "sigma", "a number above 0", steps::positive);
  steps::require_each(g, "gamma", "a finite number", steps::finite);
  steps::require_each(p, "psi", "a finite number", steps::finite);
  // The Gabor envelope divides by sigma^2 and (sigma / gamma)^2.
  for (int c = 0; c < 3; ++c) {
    const double sc = s[size_t(c)], gc = g[size_t(c)];
    steps::require(std::isfinite(0.5 / (sc * sc)) && std::isfinite(0.5 * gc * gc / (sc * sc)),
                   "sigma", c, "large enough for a finite Gabor envelope", sc);
  }
  kernelSize = ks;
  blockSize = bs;
  sigma = s;
  gamma = g;
  psi = p;
}

void MultiGaborFilter::individual_initialization(ImageSize size) {
  OpenCVStep::individual_initialization(size);
  work_hold_ = kernels ? kernels->hold_multi_gabor_work() : nullptr;
}

template <class In, class Out>
int MultiGaborFilter::apply(const Kernels& k, PipelineContext& ctx, int channel, const cv::Mat& in,
                            cv::Mat& out) {
  const auto c = size_t(channel);
  const double scale = ctx.current_max_value;
  ctx.current_max_value = steps::eight_bit_range_full_scale<In, Out>(scale);
  return k.multi_gabor<In, Out>(in, out, int(blockSize[c]), int(kernelSize[c]), sigma[c], gamma[c],
                                psi[c], scale);
}

#define PELORIX_INSTANTIATE(I, O)                                                           \
  template int Canny::apply<I, O>(const Kernels&, PipelineContext&, int, const cv::Mat&,    \
                                  cv::Mat&);                                                \
  template int Thinning::apply<I, O>(const Kernels&, PipelineContext&, int, const cv::Mat&, \
                                     cv::Mat&);                                             \
  template int MultiGaborFilter::apply<I, O>(const Kernels&, PipelineContext&, int,         \
                                             const cv::Mat&, cv::Mat&);
PELORIX_FOR_EACH_TYPE_PAIR(PELORIX_INSTANTIATE)
#undef PELORIX_INSTANTIATE

}  // namespace pelorix
