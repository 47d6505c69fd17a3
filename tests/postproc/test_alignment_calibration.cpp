// The calibration side of ChannelAlignment: transforms recovered from planes
// with a known displacement, scores, the refused homography, and the depth
// estimate from a pair's disparity along its baseline angle.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "common/errors.hpp"
#include "postproc/alignment.hpp"

using namespace pelorix;

namespace {

Dict calibration_entry(int motion_type) {
  const List identity{List{1.0, 0.0, 0.0}, List{0.0, 1.0, 0.0}};
  return Dict{{"enabled", 0},           {"motion_type", motion_type}, {"max_iterations", 200},
              {"epsilon", 1e-06},       {"red_transform", identity},  {"blue_transform", identity},
              {"focal_length_mm", 1.5}, {"pixel_pitch_um", 3.45},     {"depth_mode", 0}};
}

// A smooth random scene and views of it whose content lies (dx, dy) from the
// reference's (sub-pixel, by bilinear warping).
struct Scene {
  cv::Mat scene;
  Scene() {
    scene.create(260, 260, CV_64F);
    cv::RNG(21).fill(scene, cv::RNG::UNIFORM, 0.0, 255.0);
    cv::GaussianBlur(scene, scene, cv::Size(0, 0), 3.0);
  }
  // The 160 x 160 plane whose pixel (x, y) shows the scene at (x + 50 - dx, y + 50 - dy).
  cv::Mat view(double dx, double dy) const {
    cv::Mat out;
    const cv::Matx23d m(1, 0, 50 - dx, 0, 1, 50 - dy);
    cv::warpAffine(scene, out, m, cv::Size(160, 160), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
    return out;
  }
};

}  // namespace

TEST(ChannelAlignmentCalibration, RecoversKnownShiftsForEachTwoByThreeMotion) {
  const Scene s;
  const cv::Mat green = s.view(0, 0);
  const cv::Mat red = s.view(3.4, -2.0);  // red content 3.4 right of and 2 above green's
  const cv::Mat blue = s.view(-5.0, 1.5);
  for (int motion : {0, 1, 2}) {
    ChannelAlignment step({480, 640}, {160, 160}, true);
    step.update_settings(calibration_entry(motion), true);
    // Complex planes (the dialog's form): the real part is used.
    cv::Mat complex_red;
    cv::merge(std::vector<cv::Mat>{red, cv::Mat::zeros(red.size(), CV_64F)}, complex_red);
    step.calibrate_alignment(complex_red, green, blue);
    const cv::Matx23d r = step.get_red_transform(), b = step.get_blue_transform();
    EXPECT_NEAR(r(0, 2), 3.4, 0.1) << "motion " << motion;
    EXPECT_NEAR(r(1, 2), -2.0, 0.1) << "motion " << motion;
    EXPECT_NEAR(b(0, 2), -5.0, 0.1) << "motion " << motion;
    EXPECT_NEAR(b(1, 2), 1.5, 0.1) << "motion " << motion;
    EXPECT_NEAR(r(0, 0), 1.0, 0.01);
    EXPECT_NEAR(r(0, 1), 0.0, 0.01);
    const auto [red_score, blue_score] = step.get_alignment_scores();
    EXPECT_GT(red_score, 0.99);
    EXPECT_GT(blue_score, 0.99);
  }
}

TEST(ChannelAlignmentCalibration, RefusesHomographyAndMismatchedPlanes) {
  const Scene s;
  const cv::Mat plane = s.view(0, 0);
  ChannelAlignment step({480, 640}, {160, 160}, true);
  step.update_settings(calibration_entry(3), true);
  try {
    step.calibrate_alignment(plane, plane, plane);
    ADD_FAILURE() << "a homography was accepted";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("Homography"), std::string::npos) << e.what();
  }
  step.update_settings(calibration_entry(2), true);
  EXPECT_THROW(step.calibrate_alignment(plane, plane, plane(cv::Rect(0, 0, 100, 100))), ValueError);
  EXPECT_THROW(step.calibrate_alignment(plane, cv::Mat(), plane), ValueError);
}

TEST(ChannelAlignmentCalibration, DepthFromTheDisparityAlongEachPairsAngle) {
  // Red content 2 px right of green's, blue 1 px left and 1 px down.
  const double f_px = 1.5 / (3.45 / 1000.0);
  struct Case {
    int mode;
    double rg_angle, gb_angle, rb_angle;
    double want;  // mm; 0 = no estimate
  };
  const double rb_disparity = 3.0;  // blue - red = (-3, 1): along 0 degrees |-3|
  const Case cases[] = {
      {0, 0.0, -49.0, 0.0, f_px * 2.0 / 2.0},
      {0, 90.0, -49.0, 0.0, 0.0},  // perpendicular to the disparity: none
      {1, 0.0, 45.0, 0.0, 0.0},    // (-1, 1) along 45 degrees: none
      {1, 0.0, 0.0, 0.0, f_px * 3.0 / 1.0},
      {2, 0.0, -49.0, 0.0, f_px * 4.0 / rb_disparity},
      {3, 0.0, 45.0, 0.0, (f_px * 2.0 / 2.0 + f_px * 4.0 / rb_disparity) / 2.0},
  };
  for (const Case& c : cases) {
    Dict entry = calibration_entry(2);
    entry.set("red_transform", List{List{1.0, 0.0, 2.0}, List{0.0, 1.0, 0.0}});
    entry.set("blue_transform", List{List{1.0, 0.0, -1.0}, List{0.0, 1.0, 1.0}});
    entry.set("baseline_RG_mm", 2.0);
    entry.set("baseline_GB_mm", 3.0);
    entry.set("baseline_RB_mm", 4.0);
    entry.set("baseline_RG_angle_deg", c.rg_angle);
    entry.set("baseline_GB_angle_deg", c.gb_angle);
    entry.set("baseline_RB_angle_deg", c.rb_angle);
    entry.set("depth_mode", c.mode);
    ChannelAlignment step({480, 640}, {160, 160}, true);
    step.update_settings(entry, true);
    EXPECT_NEAR(step.get_estimated_depth_mm(), c.want, 1e-6) << "mode " << c.mode;
  }

  Dict bad = calibration_entry(2);
  bad.set("pixel_pitch_um", 0.0);
  ChannelAlignment step({480, 640}, {160, 160}, true);
  step.update_settings(bad, true);
  EXPECT_THROW(step.get_estimated_depth_mm(), ValueError);
}
