// IWGIF (step key iWGIF): edge-preserving smoothing by the iterative weighted
// guided image filter. Each plane, taken on its unit scale, is filtered three
// times by the weighted guided filter (local linear model of the guide in
// windows of (2r + 1)^2 samples, regularised by lambda / Gamma^gamma, where
// Gamma is the edge-aware weight of each sample's 3x3 variance against the
// frame's mean), the first time guided by itself and then by the previous
// result. Flat and noisy areas are smoothed; edges stronger than about beta
// percent of full scale are kept.
//
// Settings (one value for every channel):
//   beta   number > 0; lambda = (beta / 100)^2
//   gamma  number >= 0, the exponent of the edge-aware weight (0: the plain
//          guided filter)
//   r      integer 1..100, the window radius
// A bad value fails the whole update; the step keeps its last good settings.
// Output full scale: that of the input for the same type and for doubles,
// else the output type's own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "postproc/opencv_step.hpp"

namespace pelorix {

class IWGIF : public steps::ChannelStep<IWGIF> {
 public:
  IWGIF(ImageSize mono_image_size, ImageSize rgb_image_size, bool clr);

  void set_individual_settings(const Dict& settings) override;

  template <class In, class Out>
  void run_channel(PipelineContext& ctx, int channel, const cv::Mat& in, cv::Mat& out);

  double beta = 4.0;
  double gamma = 1.0;
  int64_t r = 3;

 protected:
  IWGIF(ImageSize mono, ImageSize rgb, bool clr, std::string class_name, std::string_view module);

 private:
  // Float planes: the input, the result, and the filter's local statistics.
  enum Plane {
    kInput,
    kResult,
    kMeanInput,
    kMeanGuide,
    kVariance,
    kCovariance,
    kLocalMean,
    kWeight,
    kProduct,
    kCount
  };
  using Work = steps::PlanePool<IWGIF, kCount>;
  std::shared_ptr<Work> work_ = Work::hold();
};

}  // namespace pelorix
