// QLKFingerprint (step key qlk_fingerprint): live fingerprint recognition
// through the fingerprint binding. Every (frame_skip + 1)-th frame the chosen
// plane, as 8-bit grey, goes to the matcher; while a match is recent
// (detection_persistence_sec) colour frames with 8-bit output get a frame
// border and the person's name in the overlay colour. Without the library,
// or switched off, frames pass through converted.
#pragma once

#include <chrono>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <string>

#include "common/log.hpp"
#include "includes/qlk_afis/qlk_fpmatch.hpp"
#include "postproc/base.hpp"

namespace pelorix {

class Pipeline;

class QLKFingerprint : public TypedPostProc<QLKFingerprint> {
 public:
  QLKFingerprint(ImageSize mono_image_size, ImageSize rgb_image_size, bool clr);
  ~QLKFingerprint() override;

  void individual_initialization(ImageSize size) override;
  void set_individual_settings(const Dict& settings) override;
  Dict info() const override;

  // Registers the people to recognise (the templates the fingerprint dialog
  // keeps); RuntimeError when the library is not installed.
  qlk_fpmatch::RegStatus load_feature_map(const qlk_fpmatch::FeatureMap& data,
                                          bool force_clean = true);
  // Rereads the people of the template folder and registers them in place of
  // the ones known so far. The folder is read first; the swap then runs under
  // `owner`'s exclusive lock (the pipeline this step runs in), so no frame is
  // being recognised meanwhile. Without `owner` the caller holds that lock or
  // no frame runs. Errors (no library, a refusal) are raised; files that are
  // no template files are skipped with a warning.
  void _load_templates(Pipeline* owner = nullptr);

  template <class In, class Out>
  void run(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out);
  template <class In, class Out>
  void run_clr(PipelineContext& ctx, const Planes& in, Planes& out);

  int32_t enabled = 0;
  int32_t library_available = 0;
  int32_t recognition_mode = 1;
  int32_t recognition_channel = 1;  // 0 red, 1 green, 2 blue, 3 grey mix
  int32_t show_bbox = 1, show_name = 1, show_minutiae = 1;
  int32_t overlay_r = 0, overlay_g = 255, overlay_b = 0;
  int32_t overlay_thickness = 2;
  int32_t frame_skip = 7;
  double detection_persistence_sec = 0.7;

 private:
  void recognise(PipelineContext& ctx, const cv::Mat& plane);
  void draw(Planes& out) const;

  std::unique_ptr<qlk_fpmatch::FPRec> matcher_;
  cv::Mat grey_;  // the plane handed to the matcher
  cv::Mat mix_;   // the grey mix of a colour frame, in double
  int64_t frame_counter_ = 0;
  qlk_fpmatch::RecStatus last_status_ = qlk_fpmatch::REC_FAILED_NO_MATCH;
  uint64_t last_id_ = 0;
  std::string last_name_;
  std::chrono::steady_clock::time_point last_match_{};
  log::Logger logger_;
};

}  // namespace pelorix
