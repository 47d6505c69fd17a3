// Bad-pixel correction: each listed sensor pixel (row, column) takes the mean
// of its up to four edge neighbours inside the frame (the kernel of
// includes/compiled_pipeline/pp/pp_correction, which compiled pipelines run
// too). The work per frame
// grows with the number of listed pixels, not with the frame size.
#pragma once

#include <array>
#include <vector>

#include "compiled_pipeline/pp/pp_correction/pp_correction.h"
#include "postproc/base.hpp"

namespace pelorix {

class PixelCorrection : public TypedPostProc<PixelCorrection> {
 public:
  PixelCorrection(ImageSize mono_image_size, ImageSize rgb_image_size, bool clr);

  // Maps the kept list into the colour windows again (a clean-up before a
  // re-initialisation empties the lists).
  void individual_initialization(ImageSize size) override;
  // Empties the lists; the kept list, the centres and neighbor_mode stay.
  void individual_cleanup() override;
  // Keys red_channel_centre, green_channel_centre, blue_channel_centre (a
  // missing or none centre keeps its value), bad_pixels (N x 2 (row, column)
  // pairs, none or missing for none), neighbor_mode. An update that fails
  // leaves the previous list and centres in force.
  void set_individual_settings(const Dict& settings) override;
  KernelContract get_kernel_contract() const override;
  bool has_kernel_contract() const override { return true; }
  // 8- and 16-bit paths convert from their type's full scale; double input
  // reads ctx.current_max_value.
  double assumed_input_full_scale(int32_t in_type) const override;

  template <class In, class Out>
  void run(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out);
  template <class In, class Out>
  void run_clr(PipelineContext& ctx, const Planes& in, Planes& out);

  // A list of pixels in correction order, with what a frame pass needs (the
  // kernel's own list).
  using PixelList = kernels::correction::PixelList;
  using Centre = std::array<int64_t, 2>;  // (row, column) on the sensor

  int64_t num_bad() const { return int64_t(sensor_.size()); }
  const PixelList& sensor_list() const { return sensor_; }
  // 0 red, 1 green, 2 blue: plane-local positions.
  const PixelList& channel_list(int channel) const { return channels_[channel]; }
  const std::array<Centre, 3>& centres() const { return centres_; }
  int32_t neighbor_mode() const { return neighbor_mode_; }
  // The list as last applied, (row, column) per entry.
  const std::vector<std::array<int64_t, 2>>& bad_pixels() const { return bad_pixels_; }

 private:
  void build_lists(const std::vector<std::array<int64_t, 2>>& pixels,
                   const std::array<Centre, 3>& centres);

  std::vector<std::array<int64_t, 2>> bad_pixels_;
  std::array<Centre, 3> centres_{Centre{720, 1168}, Centre{218, 740}, Centre{716, 308}};
  int32_t neighbor_mode_ = 4;
  PixelList sensor_;
  std::array<PixelList, 3> channels_;
  // Corrected input values of a cross-type pass, sized with the lists.
  std::vector<double> corrected_;
};

}  // namespace pelorix
