#include "postproc/base_steps.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <typeinfo>

#include "common/errors.hpp"

namespace pelorix {

const StepClass* StepClassMap::find(std::string_view key) const {
  for (const auto& [k, cls] : entries_)
    if (k == key) return &cls;
  return nullptr;
}

void StepClassMap::set(std::string key, StepClass cls) {
  for (auto& [k, c] : entries_)
    if (k == key) {
      c = std::move(cls);
      return;
    }
  entries_.emplace_back(std::move(key), std::move(cls));
}

bool StepClassMap::erase(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::vector<std::string> StepClassMap::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

// ---------------------------------------------------------------- Basic

Basic::Basic(ImageSize mono, ImageSize rgb, bool clr_) : PostProc(mono, rgb, clr_) {
  in_place = 1;
  preferred_input = PPTYPE_UINT16;
  preferred_output = PPTYPE_UINT16;
}

void Basic::set_individual_settings(const Dict& settings) {
  static constexpr const char* keys[3] = {"red_channel_centre", "green_channel_centre",
                                          "blue_channel_centre"};
  auto next = centres;
  for (size_t k = 0; k < 3; ++k)
    if (const Value* v = settings.get(keys[k])) {
      const auto [row, col] = to_int_pair(*v, keys[k]);
      next[k] = {row, col};
    }
  centres = next;
}

Dict Basic::info() const {
  Dict d = PostProc::info();
  d.set("red_channel_centre", int_pair(centres[0][0], centres[0][1]));
  d.set("green_channel_centre", int_pair(centres[1][0], centres[1][1]));
  d.set("blue_channel_centre", int_pair(centres[2][0], centres[2][1]));
  return d;
}

namespace {

// Copies the part of the region (top, left, plane size) that lies inside the
// frame into the plane as doubles; the rest of the plane is black.
void cut_region(const cv::Mat& sensor, int64_t top, int64_t left, cv::Mat& plane) {
  plane.setTo(0.0);
  const int64_t r0 = std::max<int64_t>(top, 0), c0 = std::max<int64_t>(left, 0);
  const int64_t r1 = std::min<int64_t>(top + plane.rows, sensor.rows);
  const int64_t c1 = std::min<int64_t>(left + plane.cols, sensor.cols);
  if (r1 <= r0 || c1 <= c0) return;
  const cv::Rect src(int(c0), int(r0), int(c1 - c0), int(r1 - r0));
  const cv::Rect dst(int(c0 - left), int(r0 - top), src.width, src.height);
  cv::Mat target = plane(dst);
  sensor(src).convertTo(target, CV_64F);
}

}  // namespace

void Basic::pp_clr_frame_float64(PipelineContext& ctx, const Frame& frame, cv::Mat& red,
                                 cv::Mat& green, cv::Mat& blue) {
  cv::Mat* planes[3] = {&red, &green, &blue};
  if (frame.data == nullptr || frame.width <= 0 || frame.height <= 0) {
    for (cv::Mat* p : planes) p->setTo(0.0);
    return;
  }
  const cv::Mat sensor(int(frame.height), int(frame.width), CV_16UC1, frame.data);
  for (size_t k = 0; k < 3; ++k) {
    cv::Mat& p = *planes[k];
    cut_region(sensor, centres[k][0] - p.rows / 2, centres[k][1] - p.cols / 2, p);
  }
  ctx.frame_height = red.rows;
  ctx.frame_width = red.cols;
}

bool Basic::direct_cut_exact(const PipelineContext& ctx, int depth) const {
  // OpenCV converts 16-bit samples in single precision; for the usual full
  // scales that gives the double-precision values for every sample value.
  // Checked over all 65536.
  const double in_scale = ctx.current_max_value > 0.0 ? ctx.current_max_value : MAX_UINT8_D;
  const double alpha = (depth == CV_8U ? MAX_UINT8_D : MAX_UINT16_D) / in_scale;
  cv::Mat values(1, 65536, CV_16U), as_double, wanted(1, 65536, depth), direct;
  for (int v = 0; v < 65536; ++v) values.at<uint16_t>(v) = uint16_t(v);
  values.convertTo(as_double, CV_64F);
  PipelineContext converted = ctx;
  convert_plane(converted, as_double, wanted);
  values.convertTo(direct, depth, alpha);
  return cv::norm(direct, wanted, cv::NORM_INF) == 0.0;
}

void Basic::cut_planes(PipelineContext& ctx, const Frame& frame, Planes& out) {
  const int depth = out[0].depth();
  if (depth == CV_64F) {
    pp_clr_frame_float64(ctx, frame, out[0], out[1], out[2]);
    return;
  }
  // The runner's conversion of the float64 cut, as convert_plane does it:
  // straight from the samples where that gives the same values, else a few
  // rows at a time through a float64 buffer and the conversion itself.
  const double in_scale = ctx.current_max_value > 0.0 ? ctx.current_max_value : MAX_UINT8_D;
  const double alpha = (depth == CV_8U ? MAX_UINT8_D : MAX_UINT16_D) / in_scale;
  if (cut_check_depth_ != depth || !(cut_check_scale_ == ctx.current_max_value)) {
    cut_direct_ = direct_cut_exact(ctx, depth);
    cut_check_depth_ = depth;
    cut_check_scale_ = ctx.current_max_value;
  }
  constexpr int kRows = 16;
  const bool has_frame = frame.data != nullptr && frame.width > 0 && frame.height > 0;
  const cv::Mat sensor =
      has_frame ? cv::Mat(int(frame.height), int(frame.width), CV_16UC1, frame.data) : cv::Mat();
  PipelineContext converted = ctx;
  for (size_t k = 0; k < 3; ++k) {
    cv::Mat& plane = out[k];
    const int64_t top = centres[k][0] - plane.rows / 2, left = centres[k][1] - plane.cols / 2;
    // The part of the plane inside the frame; the rest is black.
    const int r0 = int(std::clamp<int64_t>(-top, 0, plane.rows));
    const int r1 = has_frame ? int(std::clamp<int64_t>(frame.height - top, r0, plane.rows)) : r0;
    const int c0 = int(std::clamp<int64_t>(-left, 0, plane.cols));
    const int c1 = has_frame ? int(std::clamp<int64_t>(frame.width - left, c0, plane.cols)) : c0;
    if (r1 == r0 || c1 == c0) {
      plane.setTo(0);
      continue;
    }
    plane.rowRange(0, r0).setTo(0);
    plane.rowRange(r1, plane.rows).setTo(0);
    plane(cv::Range(r0, r1), cv::Range(0, c0)).setTo(0);
    plane(cv::Range(r0, r1), cv::Range(c1, plane.cols)).setTo(0);
    const cv::Rect inside(c0, r0, c1 - c0, r1 - r0);
    const cv::Mat from = sensor(inside + cv::Point(int(left), int(top)));
    if (cut_direct_) {
      cv::Mat to = plane(inside);
      from.convertTo(to, depth, alpha);
      continue;
    }
    cut_rows_.create(kRows, inside.width, CV_64F);
    for (int r = 0; r < inside.height; r += kRows) {
      const int n = std::min(kRows, inside.height - r);
      cv::Mat rows = cut_rows_.rowRange(0, n);
      from.rowRange(r, r + n).convertTo(rows, CV_64F);
      cv::Mat to = plane(inside).rowRange(r, r + n);
      converted.current_max_value = ctx.current_max_value;
      convert_plane(converted, rows, to);
    }
  }
  ctx.frame_height = out[0].rows;
  ctx.frame_width = out[0].cols;
  // What the conversion records for an integer output.
  ctx.current_max_value = depth == CV_8U ? MAX_UINT8_D : MAX_UINT16_D;
}

// ---------------------------------------------------------------- SingleChannel

SingleChannel::SingleChannel(ImageSize mono, ImageSize rgb, bool clr_)
    : TypedPostProc(mono, rgb, clr_) {
  in_place = 1;
}

void SingleChannel::set_individual_settings(const Dict& settings) {
  if (const Value* v = settings.get("channel")) {
    const int64_t c = v->to_int("channel");
    if (c < 0 || c > 2)
      throw ValueError("[SingleChannel] channel must be 0, 1 or 2, got " + std::to_string(c));
    channel = int(c);
  }
}

Dict SingleChannel::info() const {
  Dict d = PostProc::info();
  d.set("channel", channel);
  return d;
}

std::string step_class_name(const PostProc& step) {
  const char* mangled = typeid(step).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  if (auto pos = name.rfind("::"); pos != std::string::npos) name.erase(0, pos + 2);
  return name;
}

}  // namespace pelorix
