/*
 * Warps the red and blue planes of colour frames onto green, estimates those warps from three
 * given planes and turns them into a distance. Settings or a calibration write the two transforms,
 * and run_channel reads them while the step is enabled. The calibration and the depth estimate
 * take their options from the last settings stored, with defaults for missing keys. The plane size
 * that a calibration records fixes the image centre at which the depth estimate measures
 * displacement. A later settings update replaces the calibrated transforms but leaves the scores
 * and the recorded size.
 */
#include "postproc/alignment.hpp"

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "common/errors.hpp"
#include "tools/calibration_utils.hpp"

namespace pelorix {

namespace {

cv::Matx23d read_transform(const Dict& settings, std::string_view key) {
  const Value& v = steps::setting(settings, key);
  cv::Matx23d m;
  bool shaped = false;
  if (v.is_list() && v.as_list().size() == 2) {
    shaped = true;
    // The shaped flag in both loop conditions stops at the first malformed row, so no element is
    // indexed in a row that is not a list of three.
    for (int r = 0; r < 2 && shaped; ++r) {
      const Value& row = v.as_list()[size_t(r)];
      shaped = row.is_list() && row.as_list().size() == 3;
      for (int c = 0; c < 3 && shaped; ++c) m(r, c) = row.as_list()[size_t(c)].to_double(key);
    }
  } else if (v.is_array() && v.as_array().dims == 2 && v.as_array().rows == 2 &&
             v.as_array().cols == 3 && v.as_array().channels() == 1) {
    cv::Mat d;
    // The conversion gives a new, continuous matrix of doubles, so the six values can be read from
    // one pointer in row order whatever the array's own type or row stride.
    v.as_array().reshape(1, 2).convertTo(d, CV_64F);
    m = cv::Matx23d(d.ptr<double>());
    shaped = true;
  }
  if (!shaped)
    throw ValueError(std::string(key) + " must be two rows of three numbers, got " + v.repr());
  // Both input forms end here, so a NaN or infinity is refused whether it came from lists or from
  // an array.
  for (int i = 0; i < 6; ++i) steps::require(steps::finite(m.val[i]), key, -1, "finite", m.val[i]);
  return m;
}

// A calibration key of the last settings, or `fallback` when absent.
double number_or(const Dict& settings, std::string_view key, double fallback) {
  // An entry that is present but none counts as absent; any other value has to convert to a
  // number.
  const Value* v = settings.get(key);
  return v && !v->is_none() ? v->to_double(key) : fallback;
}

// A plane as 32-bit float for ECC: the real part of a complex plane.
cv::Mat ecc_plane(const cv::Mat& plane, std::string_view name) {
  if (plane.empty() || plane.dims != 2 || plane.channels() > 2)
    throw ValueError("calibrate_alignment: the " + std::string(name) +
                     " plane must be a two-dimensional real or complex array");
  cv::Mat real = plane;
  // real starts as a second header on the caller's data. Extraction needs a one-channel matrix, so
  // it allocates a new buffer and the caller's complex plane stays unchanged.
  if (plane.channels() == 2) cv::extractChannel(plane, real, 0);
  cv::Mat out;
  real.convertTo(out, CV_32F);
  return out;
}

// Pearson correlation of `warped` with `reference` (float planes) over the
// samples where the warp found a source (`valid` non-zero); 0 when either is
// constant there.
double normalised_correlation(const cv::Mat& warped, const cv::Mat& reference,
                              const cv::Mat& valid) {
  // One pass gathers the sums in double, which keeps precision over many float samples. For warped
  // 1, 2, 3 and reference 2, 4, 6: cov = 28 - 6*12/3 = 4, the variance terms are 2 and 8, and the
  // result is 4 / sqrt(16) = 1.
  double n = 0, sw = 0, sr = 0, sww = 0, srr = 0, swr = 0;
  for (int r = 0; r < warped.rows; ++r) {
    const float* w = warped.ptr<float>(r);
    const float* f = reference.ptr<float>(r);
    const uint8_t* v = valid.ptr<uint8_t>(r);
    for (int c = 0; c < warped.cols; ++c) {
      if (!v[c]) continue;
      n += 1;
      sw += w[c];
      sr += f[c];
      sww += double(w[c]) * w[c];
      srr += double(f[c]) * f[c];
      swr += double(w[c]) * f[c];
    }
  }
  if (n < 2) return 0.0;
  const double cov = swr - sw * sr / n, var_w = sww - sw * sw / n, var_r = srr - sr * sr / n;
  // Rounding can push the variance of a constant plane slightly below zero, so the test also keeps
  // a negative product away from the square root.
  if (var_w <= 0 || var_r <= 0) return 0.0;
  return cov / std::sqrt(var_w * var_r);
}

}  // namespace

ChannelAlignment::ChannelAlignment(ImageSize mono, ImageSize rgb, bool clr_)
    : ChannelStep(mono, rgb, clr_, "ChannelAlignment", "alignment") {
  prefer(PPTYPE_UINT16);
}

void ChannelAlignment::set_individual_settings(const Dict& settings) {
  // Everything is parsed into locals before the first member changes, so a bad blue_transform
  // cannot leave a new red one in use.
  const bool on = steps::setting(settings, "enabled").truthy();
  const cv::Matx23d red = read_transform(settings, "red_transform");
  const cv::Matx23d blue = read_transform(settings, "blue_transform");
  enabled = on;
  red_transform = red;
  blue_transform = blue;
  calibration_settings_ = settings;
}

void ChannelAlignment::calibrate_alignment(const cv::Mat& red, const cv::Mat& green,
                                           const cv::Mat& blue) {
  const Dict& s = calibration_settings_;
  // The cast drops fractions, so 1.9 selects motion type 1. Homography is tested before the range
  // check, which would also refuse it but with a less specific message.
  const int64_t motion = int64_t(number_or(s, "motion_type", 2));
  if (motion == cv::MOTION_HOMOGRAPHY)
    throw ValueError("Motion type Homography cannot be used: the alignment transforms are 2x3");
  if (motion < cv::MOTION_TRANSLATION || motion > cv::MOTION_AFFINE)
    throw ValueError("motion_type must be 0 (Translation), 1 (Euclidean) or 2 (Affine), got " +
                     std::to_string(motion));
  const double iterations = number_or(s, "max_iterations", 100);
  const double epsilon = number_or(s, "epsilon", 1e-06);
  // The conditions are written as negated acceptance so that NaN, which fails every comparison, is
  // refused. The upper limit also keeps the later cast to int in range.
  if (!(iterations >= 1 && iterations <= 1e6) || !(epsilon > 0 && std::isfinite(epsilon)))
    throw ValueError("max_iterations must be 1 or more and epsilon positive");

  const cv::Mat g = ecc_plane(green, "green");
  const cv::Mat planes[2] = {ecc_plane(red, "red"), ecc_plane(blue, "blue")};
  for (const cv::Mat& p : planes)
    if (p.size() != g.size())
      throw ValueError("calibrate_alignment: the three planes differ in size");

  // ECC stops at whichever comes first, the iteration count or an improvement smaller than
  // epsilon.
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, int(iterations),
                                  epsilon);
  // Results for red (0) and blue (1) collect in locals. An exception on either plane then leaves
  // the previous transforms, scores and size together.
  cv::Matx23d found[2];
  double scores[2];
  const cv::Mat ones(g.size(), CV_32F, cv::Scalar(1.0));
  for (int k = 0; k < 2; ++k) {
    // Start from the whole-pixel shift: the channel's content sits minus the
    // correlation's shift away from green's.
    const cv::Point2d shift = calibration::phase_correlate(g, planes[k]).shift;
    // ECC needs a 32-bit float matrix for its start value. A shift of (3, -2) gives the
    // translation (-3, 2), so green's pixel (10, 10) is looked up at (7, 12) in the channel.
    cv::Mat warp = (cv::Mat_<float>(2, 3) << 1, 0, float(-shift.x), 0, 1, float(-shift.y));
    try {
      cv::findTransformECC(g, planes[k], warp, int(motion), criteria, cv::noArray(), 5);
    } catch (const cv::Exception& e) {
      // No convergence: the shift alone is the best estimate there is.
      warp = (cv::Mat_<float>(2, 3) << 1, 0, float(-shift.x), 0, 1, float(-shift.y));
      if (logger)
        logger->warn(
            "[channelAlignment] {} plane: ECC did not converge ({}); using the shift {}, {}",
            k == 0 ? "red" : "blue", e.msg, -shift.x, -shift.y);
    }
    cv::Mat m;
    warp.convertTo(m, CV_64F);
    found[k] = cv::Matx23d(m.ptr<double>());

    // The matrix already maps green's coordinates to the channel's, so WARP_INVERSE_MAP makes
    // OpenCV use it as it is; without the flag it would be inverted first. run_channel uses the
    // same flags, so the score describes the warp applied to frames.
    constexpr int flags = cv::INTER_LINEAR | cv::WARP_INVERSE_MAP;
    cv::Mat warped, coverage;
    cv::warpAffine(planes[k], warped, found[k], g.size(), flags, cv::BORDER_CONSTANT,
                   cv::Scalar(0));
    // Only samples interpolated wholly from inside the plane count.
    cv::warpAffine(ones, coverage, found[k], g.size(), flags, cv::BORDER_CONSTANT, cv::Scalar(0));
    // A plane of ones warped the same way shows how much of each sample came from inside: one
    // lying halfway over the edge gets 0.5 and is left out. The limit is just under 1 to allow for
    // rounding.
    scores[k] = normalised_correlation(warped, g, coverage >= 0.999f);
  }
  red_transform = found[0];
  blue_transform = found[1];
  scores_ = {scores[0], scores[1]};
  calibrated_size_ = g.size();
}

double ChannelAlignment::get_estimated_depth_mm() const {
  const Dict& s = calibration_settings_;
  const double focal_mm = number_or(s, "focal_length_mm", 1.5);
  const double pitch_um = number_or(s, "pixel_pitch_um", 3.45);
  const int64_t mode = int64_t(number_or(s, "depth_mode", 0));
  if (!(focal_mm > 0) || !(pitch_um > 0))
    throw ValueError("focal_length_mm and pixel_pitch_um must be positive");
  if (mode < 0 || mode > 3)
    throw ValueError("depth_mode must be 0 to 3, got " + std::to_string(mode));
  // The pitch goes from micrometres to millimetres first. With the defaults, 1.5 / 0.00345 gives
  // about 434.8 pixels.
  const double focal_px = focal_mm / (pitch_um / 1000.0);

  // Displacement of a channel's content against green's at the image centre.
  const cv::Size size = calibrated_size_.empty()
                            ? cv::Size(int(rgb_image_size[1]), int(rgb_image_size[0]))
                            : calibrated_size_;
  const cv::Vec3d centre(size.width / 2.0, size.height / 2.0, 1.0);
  // For a pure translation this is just the last column. With scaling or rotation the place
  // matters: a factor of 1.01 on a 640 pixel wide plane moves the centre by 3.2 pixels.
  auto displacement = [&](const cv::Matx23d& m) {
    const cv::Vec2d at = m * centre;
    return cv::Vec2d(at[0] - centre[0], at[1] - centre[1]);
  };
  const cv::Vec2d red = displacement(red_transform), blue = displacement(blue_transform);
  struct Pair {
    const char* baseline;
    const char* angle;
    double baseline_default, angle_default;
    cv::Vec2d disparity;
  };
  // The order matches depth_mode 0 to 2. Both displacements are relative to green, so green
  // cancels out in blue - red.
  const Pair pairs[3] = {{"baseline_RG_mm", "baseline_RG_angle_deg", 2.287, 49.0, red},
                         {"baseline_GB_mm", "baseline_GB_angle_deg", 2.287, -49.0, blue},
                         {"baseline_RB_mm", "baseline_RB_angle_deg", 3.0, 0.0, blue - red}};
  auto depth_of = [&](const Pair& p) {
    const double baseline = number_or(s, p.baseline, p.baseline_default);
    if (!(baseline > 0)) throw ValueError(std::string(p.baseline) + " must be positive");
    const double angle = number_or(s, p.angle, p.angle_default) * CV_PI / 180.0;
    // Projects the disparity on the baseline direction and drops its sign. With the defaults, a
    // red displacement of (4, 0) gives 4 * cos(49 degrees) = 2.62 pixels, and so 434.8 * 2.287 /
    // 2.62, about 379 mm.
    const double along =
        std::abs(p.disparity[0] * std::cos(angle) + p.disparity[1] * std::sin(angle));
    return along > 1e-9 ? focal_px * baseline / along : 0.0;
  };
  // A single-pair mode checks only its own baseline, while mode 3 evaluates all three pairs and
  // throws if one baseline is not positive.
  if (mode < 3) return depth_of(pairs[mode]);
  double sum = 0.0;
  int count = 0;
  // Pairs without a depth are left out of the mean: 400, 0 and 500 give 450, not 300.
  for (const Pair& p : pairs)
    if (const double z = depth_of(p); z > 0) {
      sum += z;
      ++count;
    }
  return count ? sum / count : 0.0;
}

template <class In, class Out>
void ChannelAlignment::run(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
  ctx.current_max_value = steps::input_full_scale<In>(ctx.current_max_value);
  convert_plane(ctx, in, out);
}

template <class In, class Out>
void ChannelAlignment::run_channel(PipelineContext& ctx, int channel, const cv::Mat& in,
                                   cv::Mat& out) {
  if (!enabled || channel == 1) {
    convert_plane(ctx, in, out);
    return;
  }
  // Green has returned above, so channel 0 is red and any other value takes the blue transform.
  const cv::Matx23d& m = channel == 0 ? red_transform : blue_transform;
  constexpr int flags = cv::INTER_LINEAR | cv::WARP_INVERSE_MAP;
  if constexpr (std::is_same_v<In, Out>) {
    // With equal types the warp writes straight into out, whose buffer is kept as long as its size
    // and type already match.
    cv::warpAffine(in, out, m, in.size(), flags, cv::BORDER_CONSTANT, cv::Scalar(0));
  } else {
    // Warping in double keeps the interpolated fractions until store_result converts to the output
    // type. source and warped refer to planes of the lease, so work has to live until that call is
    // done.
    const auto work = work_->lease();
    auto& [source, warped] = work->planes;
    in.convertTo(source, CV_64F);
    cv::warpAffine(source, warped, m, in.size(), flags, cv::BORDER_CONSTANT, cv::Scalar(0));
    steps::store_result<In, Out>(ctx, warped, out);
  }
}

#define PELORIX_INSTANTIATE(I, O)                                                          \
  template void ChannelAlignment::run<I, O>(PipelineContext&, const cv::Mat&, cv::Mat&);   \
  template void ChannelAlignment::run_channel<I, O>(PipelineContext&, int, const cv::Mat&, \
                                                    cv::Mat&);
// The template bodies are in this source file, so each type pair used elsewhere has to be
// instantiated here to link.
PELORIX_FOR_EACH_TYPE_PAIR(PELORIX_INSTANTIATE)
#undef PELORIX_INSTANTIATE

}  // namespace pelorix
