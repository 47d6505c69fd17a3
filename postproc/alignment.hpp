// ChannelAlignment (step key channelAlignment): registers the red and the blue
// plane of a colour frame onto the green one with the stored 2x3 affine
// transforms, which the calibration (channel-alignment maths, elsewhere)
// writes. Each transform maps an output pixel (x, y) to the source position
// (m00 x + m01 y + m02, m10 x + m11 y + m12), sampled bilinearly; positions
// outside the plane give 0. The green plane is only converted. Mono frames
// have no colour planes to align and are only converted, as is every frame
// while the step is switched off.
//
// Settings: enabled (truth value), red_transform and blue_transform (two rows
// of three finite numbers, or a 2x3 array). The calibration's own keys
// (motion_type, max_iterations, epsilon, scores, lens and depth keys) are not
// read here. A bad value fails the whole update; the step keeps its last good
// settings. Output full scale: that of the input for the same type and for
// doubles, else the output type's own.
//
// Calibration (the alignment dialog): calibrate_alignment registers red and
// blue onto green with OpenCV's ECC maximisation (motion_type 0 translation,
// 1 Euclidean, 2 affine; a homography has no 2x3 form and is refused),
// started from the phase-correlation shift; the scores are the normalised
// correlation of each warped plane with green. get_estimated_depth_mm turns
// the shift between a channel pair, taken along that pair's baseline angle,
// into a distance: Z = f_px x baseline / disparity, f_px = focal length /
// pixel pitch. These read the calibration keys of the last settings given.
#pragma once

#include <memory>
#include <opencv2/core/matx.hpp>
#include <utility>

#include "postproc/opencv_step.hpp"

namespace pelorix {

class ChannelAlignment : public steps::ChannelStep<ChannelAlignment> {
 public:
  ChannelAlignment(ImageSize mono_image_size, ImageSize rgb_image_size, bool clr);

  void set_individual_settings(const Dict& settings) override;

  // Mono frames: converted only.
  template <class In, class Out>
  void run(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out);
  template <class In, class Out>
  void run_channel(PipelineContext& ctx, int channel, const cv::Mat& in, cv::Mat& out);

  // ---- calibration
  // Computes red_transform and blue_transform and the scores from three
  // planes of one size (any single-channel type; a two-channel plane is
  // complex and its real part is used). ValueError for a homography, bad
  // iteration settings or planes that differ in size or are empty.
  void calibrate_alignment(const cv::Mat& red, const cv::Mat& green, const cv::Mat& blue);
  // (red, blue) scores of the last calibration, in -1 .. 1; (0, 0) before one.
  std::pair<double, double> get_alignment_scores() const { return scores_; }
  const cv::Matx23d& get_red_transform() const { return red_transform; }
  const cv::Matx23d& get_blue_transform() const { return blue_transform; }
  // Millimetres for depth_mode 0 R-G, 1 G-B, 2 R-B, 3 the mean of the pairs
  // that have one; 0 when there is none (no disparity along the angle).
  // ValueError for a focal length, pitch or baseline that is not positive or
  // a mode outside 0..3.
  double get_estimated_depth_mm() const;

  bool enabled = false;
  cv::Matx23d red_transform = cv::Matx23d(1, 0, 0, 0, 1, 0);
  cv::Matx23d blue_transform = cv::Matx23d(1, 0, 0, 0, 1, 0);

 private:
  Dict calibration_settings_;  // the last entry given, read by the calibration only
  std::pair<double, double> scores_{0.0, 0.0};
  cv::Size calibrated_size_;  // planes of the last calibration
  // The source and warped planes of a conversion to another type.
  using Work = steps::PlanePool<ChannelAlignment, 2>;
  std::shared_ptr<Work> work_ = Work::hold();
};

}  // namespace pelorix
