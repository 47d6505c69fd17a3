// White balance: each colour plane times its gain, one per channel (scalar
// mode) or one per pixel (matrix mode), computed from calibration planes over
// a region of interest. Near-neutral highlights keep their value; mono frames
// only change type. The loops are the kernel's of
// includes/compiled_pipeline/pp/pp_scaling, which compiled pipelines run too.
#pragma once

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "compiled_pipeline/pp/pp_scaling/pp_scaling.h"
#include "postproc/base.hpp"

namespace pelorix {

// HIGHLIGHT_FRACTION and NEUTRAL_SPREAD_FRACTION, the highlight protection,
// come with the kernel (pp_scaling.h).

// The colour paths' loops: the portable one computes each pixel as the
// reference arithmetic states it; the vector ones give the same bits faster,
// compiled for the baseline x86-64, AVX2 and AVX-512. Frames take the fastest
// the processor has; tests compare them all.
namespace scaling_paths {
using Level = kernels::scaling::Level;  // portable, baseline, avx2, avx512
// The levels this processor can run, portable first.
std::vector<Level> available();
// Makes every colour path run `level` (none: the fastest again).
void force(std::optional<Level> level);
}  // namespace scaling_paths

class Scaling : public TypedPostProc<Scaling> {
 public:
  Scaling(ImageSize mono_image_size, ImageSize rgb_image_size, bool clr);
  ~Scaling() override;

  // Gain matrices for planes of `size`: matrices already of that size are
  // kept, matrix-mode calibration is recomputed from the last calibration
  // planes when they fit, otherwise unit gains.
  void individual_initialization(ImageSize size) override;
  void individual_cleanup() override {}
  // Keys rgb_roi_center, rgb_roi_size (clamped into the RGB plane, with a
  // notice on standard output), red_gain, green_gain, blue_gain, recalc,
  // matrix_enabled, red_Arr, green_Arr, blue_Arr. Checked before anything is
  // stored: an error leaves the step as it was.
  void set_individual_settings(const Dict& settings) override;
  // recalc fires once: it reads 0 in the owner's entry afterwards.
  void store_back(Dict& settings) const override { settings.set("recalc", 0); }
  KernelContract get_kernel_contract() const override;
  bool has_kernel_contract() const override { return true; }
  Dict info() const override;
  // 8- and 16-bit inputs are taken at their type's full scale; double input
  // reads ctx.current_max_value.
  double assumed_input_full_scale(int32_t in_type) const override;

  // Mono frames: type conversion only.
  template <class In, class Out>
  void run(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out);
  // Colour frames: gains, highlight protection, type conversion.
  template <class In, class Out>
  void run_clr(PipelineContext& ctx, const Planes& in, Planes& out);

  // The settings this step consumed, without the calibration planes.
  virtual Dict get_individual_settings() const;
  // Mean of a float64 plane over the window of `size` (rows, columns) centred
  // at `centre` (row, column); NaN for an empty window. ValueError when the
  // window leaves the plane.
  static double roi_mean(const cv::Mat& plane, std::pair<int64_t, int64_t> size,
                         std::pair<int64_t, int64_t> centre);
  // Planes: two-dimensional float64 (TypeError otherwise).
  virtual void white_balance_scalar(const cv::Mat& temp_red, const cv::Mat& temp_green,
                                    const cv::Mat& temp_blue, bool recalc);
  virtual void white_balance_matrix(const cv::Mat& temp_red, const cv::Mat& temp_green,
                                    const cv::Mat& temp_blue);
  // The gain matrices themselves (shared, never written after they are
  // made), or three empty arrays.
  virtual std::array<cv::Mat, 3> get_wb_matrices() const;

  double red_gain = 1.0, green_gain = 1.0, blue_gain = 1.0;
  // Replaced, never modified in place; all empty or all present.
  cv::Mat red_gain_matrix, green_gain_matrix, blue_gain_matrix;
  int32_t matrix_enabled = 0;
  int32_t recalc = 0;
  int32_t scalar_mode = 1;
  std::array<int64_t, 2> roi_center{0, 0};  // (row, column)
  std::array<int64_t, 2> roi_size{0, 0};    // (rows, columns)

 private:
  std::array<double, 3> channel_means(const cv::Mat& r, const cv::Mat& g, const cv::Mat& b) const;
  // The calibration planes of the last settings application, for a later
  // re-initialisation.
  std::array<cv::Mat, 3> calibration_;
};

}  // namespace pelorix
