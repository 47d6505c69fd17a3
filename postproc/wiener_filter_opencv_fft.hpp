// WienerFilterOpenCVFFT (step key wienerFilterFFT): frequency-domain Wiener
// deconvolution of every plane with a Gaussian point-spread function, by
// OpenCV's DFT. The maths are those of the cvkernels wienerFilterFFT kernel
// (zero padding to OpenCV's optimal DFT sizes, the PSF wrapped around the
// origin, W = conj(H) / max(|H|^2 + noise_power, 1e-10)), but the filter W of
// each channel is built once, when the step is initialised or its settings
// change, instead of at every frame.
//
// Settings (triples, channel 0 first; mono frames use channel 0):
//   sigma_x, sigma_y  numbers > 0, the PSF's spread along columns and rows;
//                     the PSF side is 6 sigma made odd, at least 3, at most 511
//   noise_power       number >= 0
// A bad value fails the whole update; the step keeps its last good settings.
// Output full scale: that of the input for the same type and for doubles,
// else the output type's own.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "postproc/opencv_step.hpp"

namespace pelorix {

class WienerFilterOpenCVFFT : public steps::ChannelStep<WienerFilterOpenCVFFT> {
 public:
  WienerFilterOpenCVFFT(ImageSize mono_image_size, ImageSize rgb_image_size, bool clr);
  ~WienerFilterOpenCVFFT() override;

  void individual_initialization(ImageSize size) override;
  void individual_cleanup() override;
  // Rebuilds the filters of an initialised step for the new settings and
  // colour mode.
  void update_settings(const Dict& settings, bool clr) override;
  void set_individual_settings(const Dict& settings) override;

  template <class In, class Out>
  void run_channel(PipelineContext& ctx, int channel, const cv::Mat& in, cv::Mat& out);

  std::array<double, 3> sigma_x{1.0, 1.0, 1.0};
  std::array<double, 3> sigma_y{1.0, 1.0, 1.0};
  std::array<double, 3> noise_power{0.1, 0.1, 0.1};

 private:
  void build_filters();

  int rows_ = 0, cols_ = 0;
  int dft_rows_ = 0, dft_cols_ = 0;  // the optimal transform size
  std::vector<cv::Mat> filters_;     // packed W per channel (one in mono mode), shared
  // The padded plane, its spectrum and the restored plane.
  using Work = steps::PlanePool<WienerFilterOpenCVFFT, 3>;
  std::shared_ptr<Work> work_ = Work::hold();
};

}  // namespace pelorix
