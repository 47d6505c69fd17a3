// WienerSpatial (step key wienerSpatial): spatially varying Wiener
// deconvolution. Every plane is cut into a grid of grid_rows x grid_cols
// patches of equal size; each patch is filtered with the spatial Wiener kernel
// of its own Gaussian blur (sigma_x_map, sigma_y_map, or the global sigmas),
// reading its neighbours' pixels across the patch border, and neighbouring
// patches are blended linearly over a band of blend_width pixels centred on
// their common border. The weights of the patches sum to 1 everywhere, so a
// flat image stays flat. Kernels up to 7 x 7 run directly; larger ones through
// FFTW: each patch with its border through one transform of a size fitted to
// it, or the whole plane once per kernel where that costs less.
//
// Settings (one value for every channel):
//   grid_rows, grid_cols        integers 1..16
//   blend_width                 integer 0..128, pixels (at most the smallest
//                               patch side is used)
//   sigma_x, sigma_y            numbers > 0, the global blur
//   sigma_x_map, sigma_y_map    none, or grid_rows rows of grid_cols numbers
//                               > 0, top row and left patch first
//   noise_power                 number >= 0
//   signal_power                number > 0
//   kernel_size                 integer 0..63; 0 derives it from the sigmas
// A bad value fails the whole update; the step keeps its last good settings.
// Output full scale: that of the input for the same type and for doubles,
// else the output type's own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "postproc/opencv_step.hpp"

namespace pelorix {

// The square spatial Wiener kernel of a Gaussian blur, as the dialog previews
// it: the Wiener response S conj(H) / (S |H|^2 + N + epsilon) of the wrapped
// Gaussian PSF on a max(4K, 64) grid, back in space, centred, cut to K x K
// (K = kernel_size made odd, 3..63) and scaled to sum 1. Two sigmas below 0.01
// give the unit impulse.
cv::Mat compute_wiener_kernel(double sigma_x, double sigma_y, double noise_power,
                              double signal_power, int64_t kernel_size, double epsilon = 1e-06);
// The side the step and the preview take for kernel_size 0: 6 max(sigma) + 1,
// made odd, 3..63. A largest sigma of NaN or -inf gives 3, +inf 63.
int64_t automatic_kernel_size(double sigma_x, double sigma_y);

class WienerSpatial : public steps::ChannelStep<WienerSpatial> {
 public:
  WienerSpatial(ImageSize mono_image_size, ImageSize rgb_image_size, bool clr);
  ~WienerSpatial() override;

  void individual_initialization(ImageSize size) override;
  void individual_cleanup() override;
  void set_individual_settings(const Dict& settings) override;

  template <class In, class Out>
  void run_channel(PipelineContext& ctx, int channel, const cv::Mat& in, cv::Mat& out);

  int64_t grid_rows = 1, grid_cols = 1;
  int64_t blend_width = 16;
  double sigma_x = 1.0, sigma_y = 1.0;
  cv::Mat sigma_x_map, sigma_y_map;  // grid_rows x grid_cols doubles
  double noise_power = 0.1, signal_power = 1.0;
  int64_t kernel_size = 0;

 private:
  // The patches, their weights, the kernels' transforms and the plans for
  // planes of one size: made with the settings or at the initialisation,
  // never per frame.
  struct Layout;
  // A frame's work buffers, shared with the other spatial Wiener steps.
  struct FrameWork;

  std::shared_ptr<WorkPool<WienerSpatial, FrameWork>> work_pool_;
  int rows_ = 0, cols_ = 0;
  std::vector<cv::Mat> kernels_;    // one per distinct pair of sigmas
  std::vector<int> patch_kernel_;   // per patch, row by row: its index in kernels_
  std::unique_ptr<Layout> layout_;  // none until initialised
};

}  // namespace pelorix
