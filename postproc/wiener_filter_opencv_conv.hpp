// WienerFilterOpenCVConv (step key wienerFilterConv): the spatial Wiener
// approximation of the cvkernels wienerFilterConv kernel on every plane, by
// OpenCV: out = plane + (plane - blur(plane)) / (1 + noise_power), the blur
// Gaussian with a reflecting border. As in that kernel, sigmas below 0.1
// count as 0.1 and a noise power below 1e-6 as 1e-6.
//
// Settings (triples, channel 0 first; mono frames use channel 0):
//   sigma_x, sigma_y  numbers > 0
//   noise_power       number >= 0
//   kernel_size       integer 0..511: 0 derives each side from its sigma (6
//                     sigma made odd, at least 3); an even size is raised by
//                     one, and a size below 3 becomes 3
// A bad value fails the whole update; the step keeps its last good settings.
// Output full scale: that of the input for the same type and for doubles,
// else the output type's own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "postproc/opencv_step.hpp"

namespace pelorix {

class WienerFilterOpenCVConv : public steps::ChannelStep<WienerFilterOpenCVConv> {
 public:
  WienerFilterOpenCVConv(ImageSize mono_image_size, ImageSize rgb_image_size, bool clr);

  void set_individual_settings(const Dict& settings) override;

  template <class In, class Out>
  void run_channel(PipelineContext& ctx, int channel, const cv::Mat& in, cv::Mat& out);

  std::array<double, 3> sigma_x{1.0, 1.0, 1.0};
  std::array<double, 3> sigma_y{1.0, 1.0, 1.0};
  std::array<double, 3> noise_power{0.1, 0.1, 0.1};
  std::array<int64_t, 3> kernel_size{0, 0, 0};

 private:
  // The source, blurred and result planes.
  using Work = steps::PlanePool<WienerFilterOpenCVConv, 3>;
  std::shared_ptr<Work> work_ = Work::hold();
};

}  // namespace pelorix
