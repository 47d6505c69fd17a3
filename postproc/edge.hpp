// Canny, Thinning and MultiGaborFilter (step keys canny, thinning,
// multiGaborFilter): edge and ridge work on 8-bit samples by the cvkernels
// canny, thinning and multi_gabor families through our OpenCV wrapper.
// 16-bit and double planes go to 8 bits from their own full scale. Without the
// wrapper each plane is only converted.
//
// Canny: edges 255 on 0 in every output type (full scale 255). Settings
// (triples, channel 0 first; mono frames use channel 0): threshold1_pct and
// threshold2_pct, numbers >= 0 in percent of the 8-bit range (x 2.55).
// Thinning: the one-pixel Zhang-Suen skeleton of the plane's bright parts
// (128 and above on the 8-bit scale), 255 on 0 (full scale 255); no settings.
// MultiGaborFilter: the strongest response of eight oriented Gabor kernels
// that match the local ridge orientation, stretched to the full range.
// Settings (triples): kernelSize integer 1..511, blockSize integer 1..65535
// (the orientation block), sigma number > 0, gamma and psi finite numbers.
// Output full scale: 255 when the input or the output is 8-bit, else the
// input's. A bad value fails the whole update; the step keeps its last good
// settings.
#pragma once

#include <array>
#include <cstdint>

#include "postproc/opencv_step.hpp"

namespace pelorix {

class Canny : public steps::OpenCVStep<Canny> {
 public:
  Canny(ImageSize mono_image_size, ImageSize rgb_image_size, bool clr);

  void set_individual_settings(const Dict& settings) override;

  template <class In, class Out>
  int apply(const Kernels& k, PipelineContext& ctx, int channel, const cv::Mat& in, cv::Mat& out);

  std::array<double, 3> threshold1_pct{39.2, 39.2, 39.2};
  std::array<double, 3> threshold2_pct{78.4, 78.4, 78.4};
};

class Thinning : public steps::OpenCVStep<Thinning> {
 public:
  Thinning(ImageSize mono_image_size, ImageSize rgb_image_size, bool clr);

  template <class In, class Out>
  int apply(const Kernels& k, PipelineContext& ctx, int channel, const cv::Mat& in, cv::Mat& out);
};

class MultiGaborFilter : public steps::OpenCVStep<MultiGaborFilter> {
 public:
  MultiGaborFilter(ImageSize mono_image_size, ImageSize rgb_image_size, bool clr);

  void set_individual_settings(const Dict& settings) override;

  template <class In, class Out>
  int apply(const Kernels& k, PipelineContext& ctx, int channel, const cv::Mat& in, cv::Mat& out);
  // Also holds the bank's work images in the library, shared with the other
  // Gabor steps, until the step goes.
  void individual_initialization(ImageSize size) override;

  std::array<int64_t, 3> kernelSize{21, 21, 21};
  std::array<int64_t, 3> blockSize{50, 50, 50};
  std::array<double, 3> sigma{2.5, 2.5, 2.5};
  std::array<double, 3> gamma{0.5, 0.5, 0.5};
  std::array<double, 3> psi{0.0, 0.0, 0.0};

 private:
  plugins::opencv_wrapper::WorkHold work_hold_;
};

}  // namespace pelorix
