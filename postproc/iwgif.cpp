#include "postproc/iwgif.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace pelorix {

namespace {

constexpr int kPasses = 3;
// The edge-aware weight's own regulariser, (0.001 x the unit range)^2.
constexpr double kEdgeEpsilon = 1e-6;

void box(const cv::Mat& src, cv::Mat& dst, int radius) {
  cv::boxFilter(src, dst, CV_32F, cv::Size(2 * radius + 1, 2 * radius + 1), cv::Point(-1, -1), true,
                cv::BORDER_REFLECT_101);
}

}  // namespace

IWGIF::IWGIF(ImageSize mono, ImageSize rgb, bool clr_) : IWGIF(mono, rgb, clr_, "IWGIF", "iwgif") {}

IWGIF::IWGIF(ImageSize mono, ImageSize rgb, bool clr_, std::string class_name,
             std::string_view module)
    : ChannelStep(mono, rgb, clr_, std::move(class_name), module) {}

void IWGIF::set_individual_settings(const Dict& settings) {
  const double b = steps::read_number(settings, "beta");
  const double g = steps::read_number(settings, "gamma");
  const int64_t radius = steps::read_integer(settings, "r");
  steps::require(steps::positive(b), "beta", -1, "a number above 0", b);
  steps::require(steps::finite(g) && g >= 0.0, "gamma", -1, "a number of 0 or more", g);
  steps::require(radius >= 1 && radius <= 100, "r", -1, "from 1 to 100", double(radius));
  beta = b;
  gamma = g;
  r = radius;
}

template <class In, class Out>
void IWGIF::run_channel(PipelineContext& ctx, int, const cv::Mat& in, cv::Mat& out) {
  const auto work = work_->lease();
  auto& p = work->planes;
  const double scale = ctx.current_max_value;
  const int radius = int(r);
  const double lambda = (beta / 100.0) * (beta / 100.0);
  const cv::Mat& x = p[kInput];
  cv::Mat& q = p[kResult];
  in.convertTo(p[kInput], CV_32F, 1.0 / scale);
  box(x, p[kMeanInput], radius);
  for (int pass = 0; pass < kPasses; ++pass) {
    const cv::Mat& guide = pass == 0 ? x : q;
    // Local statistics of the guide and of guide x input.
    box(guide, p[kMeanGuide], radius);
    cv::multiply(guide, guide, p[kProduct]);
    box(p[kProduct], p[kVariance], radius);
    cv::multiply(p[kMeanGuide], p[kMeanGuide], p[kCovariance]);
    cv::subtract(p[kVariance], p[kCovariance], p[kVariance]);
    // Edge-aware weight: the 3x3 variance of each sample against the mean of
    // all samples' inverse 3x3 variances.
    cv::boxFilter(p[kProduct], p[kWeight], CV_32F, cv::Size(3, 3), cv::Point(-1, -1), true,
                  cv::BORDER_REFLECT_101);
    cv::boxFilter(guide, p[kLocalMean], CV_32F, cv::Size(3, 3), cv::Point(-1, -1), true,
                  cv::BORDER_REFLECT_101);
    cv::multiply(p[kLocalMean], p[kLocalMean], p[kLocalMean]);
    cv::subtract(p[kWeight], p[kLocalMean], p[kWeight]);
    cv::add(p[kWeight], cv::Scalar(kEdgeEpsilon), p[kWeight]);
    cv::divide(1.0, p[kWeight], p[kLocalMean]);
    const double mean_inverse = cv::mean(p[kLocalMean])[0];
    cv::multiply(p[kWeight], cv::Scalar(mean_inverse), p[kWeight]);
    if (gamma != 1.0) cv::pow(p[kWeight], gamma, p[kWeight]);
    // a = cov / (var + lambda / Gamma^gamma), b = mean(x) - a mean(guide).
    cv::multiply(guide, x, p[kProduct]);
    box(p[kProduct], p[kCovariance], radius);
    cv::multiply(p[kMeanGuide], p[kMeanInput], p[kProduct]);
    cv::subtract(p[kCovariance], p[kProduct], p[kCovariance]);
    cv::divide(lambda, p[kWeight], p[kWeight]);
    cv::add(p[kVariance], p[kWeight], p[kVariance]);
    cv::divide(p[kCovariance], p[kVariance], p[kCovariance]);  // a
    cv::multiply(p[kCovariance], p[kMeanGuide], p[kProduct]);
    cv::subtract(p[kMeanInput], p[kProduct], p[kLocalMean]);  // b
    // The result: mean(a) guide + mean(b).
    box(p[kCovariance], p[kVariance], radius);
    box(p[kLocalMean], p[kWeight], radius);
    cv::multiply(p[kVariance], guide, p[kProduct]);
    cv::add(p[kProduct], p[kWeight], q);
  }
  const double full = steps::converted_full_scale<In, Out>(scale);
  q.convertTo(out, cv::DataType<Out>::depth, full);
  ctx.current_max_value = full;
}

#define PELORIX_INSTANTIATE(I, O) \
  template void IWGIF::run_channel<I, O>(PipelineContext&, int, const cv::Mat&, cv::Mat&);
PELORIX_FOR_EACH_TYPE_PAIR(PELORIX_INSTANTIATE)
#undef PELORIX_INSTANTIATE

}  // namespace pelorix
