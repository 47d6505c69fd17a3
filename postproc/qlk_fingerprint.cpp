#include "postproc/qlk_fingerprint.hpp"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "common/errors.hpp"
#include "postproc/pipeline.hpp"
#include "tools/fingerprint_templates.hpp"

namespace pelorix {

using namespace qlk_fpmatch;

QLKFingerprint::QLKFingerprint(ImageSize mono, ImageSize rgb, bool clr_)
    : TypedPostProc(mono, rgb, clr_), logger_(log::get("Pelorix.postproc.qlk_fingerprint")) {
  supported_input = supported_output = PPTYPE_ALL_TYPED;
  preferred_input = PPTYPE_UINT16;
  preferred_output = PPTYPE_UINT8;
  try {
    qlk_afis();
    library_available = 1;
  } catch (const std::exception& e) {
    library_available = 0;
    logger_->warn("[QLKFingerprint] Fingerprint library not installed: {}", e.what());
  }
}

QLKFingerprint::~QLKFingerprint() = default;

void QLKFingerprint::set_individual_settings(const Dict& s) {
  auto integer = [&](const char* key, int64_t lo, int64_t hi, int32_t& field) {
    if (const Value* v = s.get(key)) field = int32_t(std::clamp(v->to_int(key), lo, hi));
  };
  integer("recognition_mode", INT32_MIN, INT32_MAX, recognition_mode);
  integer("recognition_channel", 0, 3, recognition_channel);
  integer("show_minutiae", 0, 1, show_minutiae);
  integer("show_bbox", 0, 1, show_bbox);
  integer("show_name", 0, 1, show_name);
  integer("overlay_r", 0, 255, overlay_r);
  integer("overlay_g", 0, 255, overlay_g);
  integer("overlay_b", 0, 255, overlay_b);
  integer("overlay_thickness", 1, 10, overlay_thickness);
  integer("frame_skip", 0, 1000, frame_skip);
  if (const Value* v = s.get("detection_persistence_sec"))
    detection_persistence_sec = std::max(0.0, v->to_double("detection_persistence_sec"));
  if (const Value* v = s.get("enabled")) {
    enabled = 0;
    if (!v->truthy()) return;
    if (!library_available) {
      logger_->warn("[QLKFingerprint] Cannot enable: fingerprint library not installed");
      return;
    }
    if (!matcher_) {
      try {
        matcher_ = std::make_unique<FPRec>();
        logger_->info("[QLKFingerprint] Initialized");
      } catch (const std::exception& e) {
        logger_->error("[QLKFingerprint] Failed to initialize: {}", e.what());
        return;
      }
      // A new matcher knows no one yet: the registered people join it. Settings
      // are handed over while no frame runs.
      try {
        const FeatureMap people =
            fingerprint_templates::load_feature_map(fingerprint_templates::template_folder(), logger_);
        if (!people.empty()) matcher_->reg_feature_map(people, true);
      } catch (const std::exception& e) {
        logger_->warn("[QLKFingerprint] Could not load the fingerprint templates: {}", e.what());
      }
    }
    enabled = 1;
  }
}

void QLKFingerprint::individual_initialization(ImageSize size) {
  if (size[0] < 0 || size[1] < 0 || size[0] > INT32_MAX || size[1] > INT32_MAX)
    throw ValueError("invalid frame size");
  grey_ = cv::Mat::zeros(int(size[0]), int(size[1]), CV_8UC1);
}

RegStatus QLKFingerprint::load_feature_map(const FeatureMap& data, bool force_clean) {
  if (!matcher_) {
    if (!library_available) throw RuntimeError("fingerprint library not installed");
    matcher_ = std::make_unique<FPRec>();
  }
  return matcher_->reg_feature_map(data, force_clean);
}

void QLKFingerprint::_load_templates(Pipeline* owner) {
  const FeatureMap people =
      fingerprint_templates::load_feature_map(fingerprint_templates::template_folder(), logger_);
  if (owner)
    owner->exclusive([&] { load_feature_map(people, true); });
  else
    load_feature_map(people, true);
  logger_->debug("[QLKFingerprint] {} people registered from the template files", people.size());
}

Dict QLKFingerprint::info() const {
  return Dict{{"name", "QLKFingerprint"},
              {"available", library_available != 0},
              {"enabled", enabled != 0},
              {"recognition_channel", recognition_channel},
              {"frame_skip", frame_skip},
              {"last_status", std::string(name(last_status_))},
              {"last_id", int64_t(last_id_)},
              {"last_name", last_name_}};
}

void QLKFingerprint::recognise(PipelineContext& ctx, const cv::Mat& plane) {
  if (frame_counter_++ % (int64_t(frame_skip) + 1) != 0) return;
  if (grey_.rows != plane.rows || grey_.cols != plane.cols)
    grey_ = cv::Mat::zeros(plane.rows, plane.cols, CV_8UC1);
  PipelineContext c = ctx;
  convert_plane(c, plane, grey_);
  try {
    const RecResult r = matcher_->rec(grey_, FRAME_FMT_GRAY_G8);
    last_status_ = r.status;
    last_id_ = r.id;
    last_name_ = r.name;
    if (r.status == REC_SUCCESSED) last_match_ = std::chrono::steady_clock::now();
  } catch (const std::exception&) {
    last_status_ = REC_FAILED_INVALID_PARAMS;
  }
}

void QLKFingerprint::draw(Planes& out) const {
  const std::chrono::duration<double> age = std::chrono::steady_clock::now() - last_match_;
  if (last_status_ != REC_SUCCESSED || age.count() > detection_persistence_sec) return;
  const int colour[3] = {overlay_r, overlay_g, overlay_b};
  for (int k = 0; k < 3; ++k) {
    cv::Mat& p = out[k];
    if (show_bbox)
      cv::rectangle(p, cv::Rect(0, 0, p.cols, p.rows), cv::Scalar(colour[k]), overlay_thickness);
    if (show_name && !last_name_.empty())
      cv::putText(p, last_name_, cv::Point(8 + overlay_thickness, 24 + overlay_thickness),
                  cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(colour[k]), 2);
  }
}

template <class In, class Out>
void QLKFingerprint::run(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
  if (enabled && matcher_) recognise(ctx, in);
  convert_plane(ctx, in, out);
}

template <class In, class Out>
void QLKFingerprint::run_clr(PipelineContext& ctx, const Planes& in, Planes& out) {
  if (enabled && matcher_) {
    if (recognition_channel == 3) {
      // The grey mix, computed only on the frames that are recognised.
      if (frame_counter_ % (int64_t(frame_skip) + 1) == 0) {
        cv::Mat g, b;
        in[0].convertTo(mix_, CV_64F, 0.299);
        in[1].convertTo(g, CV_64F, 0.587);
        in[2].convertTo(b, CV_64F, 0.114);
        mix_ += g;
        mix_ += b;
      }
      recognise(ctx, mix_);
    } else {
      recognise(ctx, in[recognition_channel]);
    }
  }
  const double incoming = ctx.current_max_value;
  for (int k = 0; k < 3; ++k) {
    ctx.current_max_value = incoming;
    convert_plane(ctx, in[k], out[k]);
  }
  if constexpr (std::is_same_v<Out, uint8_t>)
    if (enabled && matcher_) draw(out);
}

#define PELORIX_QLK_PAIR(I, O)                                                             \
  template void QLKFingerprint::run<I, O>(PipelineContext&, const cv::Mat&, cv::Mat&);     \
  template void QLKFingerprint::run_clr<I, O>(PipelineContext&, const Planes&, Planes&);
PELORIX_QLK_PAIR(uint8_t, uint8_t)
PELORIX_QLK_PAIR(uint8_t, uint16_t)
PELORIX_QLK_PAIR(uint8_t, double)
PELORIX_QLK_PAIR(uint16_t, uint8_t)
PELORIX_QLK_PAIR(uint16_t, uint16_t)
PELORIX_QLK_PAIR(uint16_t, double)
PELORIX_QLK_PAIR(double, uint8_t)
PELORIX_QLK_PAIR(double, uint16_t)
PELORIX_QLK_PAIR(double, double)
#undef PELORIX_QLK_PAIR

}  // namespace pelorix
