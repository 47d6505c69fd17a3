#include "postproc/correction.hpp"

#include <climits>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/pyformat.hpp"
#include "tools/omp_runtime.hpp"

namespace pelorix {
namespace {

using Pixels = std::vector<std::array<int64_t, 2>>;

// Python's int() of a number: fractions truncated toward zero.
int64_t truncated(double v, const char* what) {
  if (!std::isfinite(v) || v >= 9.2233720368547758e18 || v < -9.2233720368547758e18)
    throw ValueError(std::string(what) + " must hold finite integers, got " + py_float(v));
  return static_cast<int64_t>(v);
}

PixelCorrection::Centre centre_setting(const Value& v, const char* key) {
  if (v.is_list() && v.as_list().size() >= 2)
    return {v.as_list()[0].to_int(key), v.as_list()[1].to_int(key)};
  if (v.is_array() && v.as_array().total() >= 2 && v.as_array().channels() == 1) {
    cv::Mat m;
    v.as_array().reshape(1, 1).convertTo(m, CV_64F);
    return {Value(m.at<double>(0)).to_int(key), Value(m.at<double>(1)).to_int(key)};
  }
  throw TypeError(std::string(key) + " must be a (row, column) pair of integers, got " + v.repr());
}

[[noreturn]] void not_pairs() {
  throw IndexError("bad_pixels must hold (row, column) pairs, one per row");
}

Pixels pixels_setting(const Value* v) {
  Pixels out;
  if (!v || v->is_none()) return out;
  if (v->is_array()) {
    cv::Mat m = v->as_array();
    if (m.total() == 0) return out;
    if (m.dims != 2) not_pairs();
    m = m.reshape(1, m.rows);  // channels count as columns
    if (m.cols < 2) not_pairs();
    cv::Mat d;
    m.convertTo(d, CV_64F);
    out.reserve(size_t(d.rows));
    for (int i = 0; i < d.rows; ++i)
      out.push_back({truncated(d.at<double>(i, 0), "bad_pixels"),
                     truncated(d.at<double>(i, 1), "bad_pixels")});
    return out;
  }
  if (!v->is_list()) throw TypeError("bad_pixels must be a list of (row, column) pairs, got " + v->type_name());
  out.reserve(v->as_list().size());
  for (const Value& entry : v->as_list()) {
    if (!entry.is_list() || entry.as_list().size() < 2) not_pairs();
    const List& pair = entry.as_list();
    out.push_back({truncated(pair[0].to_double("bad_pixels"), "bad_pixels"),
                   truncated(pair[1].to_double("bad_pixels"), "bad_pixels")});
  }
  return out;
}

int32_t neighbor_mode_setting(const Dict& s) {
  const Value* v = s.get("neighbor_mode");
  if (!v) return 4;
  const double d = v->to_double("neighbor_mode");
  if (!std::isfinite(d) || d >= 2147483648.0 || d <= -2147483649.0)
    throw OverflowError("neighbor_mode must fit a signed 32-bit integer, got " + v->repr());
  return static_cast<int32_t>(d);
}

using kernels::correction::Converter;
using kernels::correction::correct_plane;
using kernels::correction::link_neighbours;

}  // namespace

PixelCorrection::PixelCorrection(ImageSize mono, ImageSize rgb, bool clr)
    : TypedPostProc(mono, rgb, clr) {
  in_place = 1;
  supported_input = supported_output = PPTYPE_ALL_TYPED;
  preferred_input = preferred_output = PPTYPE_UINT16;
}

double PixelCorrection::assumed_input_full_scale(int32_t in_type) const {
  switch (in_type) {
    case PPTYPE_UINT8: return MAX_UINT8_D;
    case PPTYPE_UINT16: return MAX_UINT16_D;
    default: return 0.0;
  }
}

void PixelCorrection::build_lists(const Pixels& pixels, const std::array<Centre, 3>& centres) {
  PixelList sensor;
  std::array<PixelList, 3> channels;
  sensor.rows.reserve(pixels.size());
  sensor.cols.reserve(pixels.size());
  const int64_t H = rgb_image_size[0], W = rgb_image_size[1];
  // Floor division, as the window origins need.
  auto half = [](int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
  const int64_t half_h = half(H), half_w = half(W);
  for (const auto& [r, c] : pixels) {
    sensor.rows.push_back(r);
    sensor.cols.push_back(c);
    for (int k = 0; k < 3; ++k) {
      const int64_t lr = r - (centres[k][0] - half_h), lc = c - (centres[k][1] - half_w);
      if (0 <= lr && lr < H && 0 <= lc && lc < W) {
        channels[k].rows.push_back(lr);
        channels[k].cols.push_back(lc);
      }
    }
  }
  link_neighbours(sensor);
  for (auto& ch : channels) link_neighbours(ch);
  std::vector<double> scratch(pixels.size());
  sensor_ = std::move(sensor);
  channels_ = std::move(channels);
  corrected_ = std::move(scratch);
}

void PixelCorrection::set_individual_settings(const Dict& settings) {
  std::array<Centre, 3> centres = centres_;
  const char* keys[3] = {"red_channel_centre", "green_channel_centre", "blue_channel_centre"};
  for (int k = 0; k < 3; ++k)
    if (const Value* v = settings.get(keys[k]); v && !v->is_none())
      centres[k] = centre_setting(*v, keys[k]);
  Pixels pixels = pixels_setting(settings.get("bad_pixels"));
  const int32_t mode = neighbor_mode_setting(settings);
  if (pixels.size() > size_t(INT32_MAX))
    throw ValueError("bad_pixels lists more pixels than a correction can hold");

  build_lists(pixels, centres);
  bad_pixels_ = std::move(pixels);
  centres_ = centres;
  neighbor_mode_ = mode;
}

void PixelCorrection::individual_initialization(ImageSize) {
  // For the RGB size in force now.
  build_lists(bad_pixels_, centres_);
}

void PixelCorrection::individual_cleanup() {
  sensor_ = {};
  channels_ = {};
  corrected_ = {};
}

template <class In, class Out>
void PixelCorrection::run(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
  const Converter<In, Out> convert(ctx);
  correct_plane<In, Out>(ctx, convert, in, out, sensor_, corrected_);
  convert.record(ctx);
}

template <class In, class Out>
void PixelCorrection::run_clr(PipelineContext& ctx, const Planes& in, Planes& out) {
  const Converter<In, Out> convert(ctx);
  for (int k = 0; k < 3; ++k)
    correct_plane<In, Out>(ctx, convert, in[k], out[k], channels_[k], corrected_);
  convert.record(ctx);
}

#define PELORIX_CORRECTION_PAIR(TIN, TOUT)                                                    \
  template void PixelCorrection::run<TIN, TOUT>(PipelineContext&, const cv::Mat&, cv::Mat&); \
  template void PixelCorrection::run_clr<TIN, TOUT>(PipelineContext&, const Planes&, Planes&);
PELORIX_CORRECTION_PAIR(uint8_t, uint8_t)
PELORIX_CORRECTION_PAIR(uint8_t, uint16_t)
PELORIX_CORRECTION_PAIR(uint8_t, double)
PELORIX_CORRECTION_PAIR(uint16_t, uint8_t)
PELORIX_CORRECTION_PAIR(uint16_t, uint16_t)
PELORIX_CORRECTION_PAIR(uint16_t, double)
PELORIX_CORRECTION_PAIR(double, uint8_t)
PELORIX_CORRECTION_PAIR(double, uint16_t)
PELORIX_CORRECTION_PAIR(double, double)
#undef PELORIX_CORRECTION_PAIR

KernelContract PixelCorrection::get_kernel_contract() const {
  KernelContractFields f;
  f.module_name = "pp_correction";
  f.headers = {"pp/pp_correction/pp_correction.h"};
  f.object_files = {"pp/pp_correction/pp_correction.c"};
  f.create_symbol = "pp_correction_create";
  f.destroy_symbol = "pp_correction_destroy";
  const std::pair<int32_t, const char*> types[] = {
      {PPTYPE_UINT8, "u8"}, {PPTYPE_UINT16, "u16"}, {PPTYPE_FLOAT64, "f64"}};
  for (const auto& [in_type, in_name] : types)
    for (const auto& [out_type, out_name] : types)
      f.process_symbols[{in_type, out_type}] =
          std::string("pp_correction_process_") + in_name + "_" + out_name;
  List rows(sensor_.rows.begin(), sensor_.rows.end());
  List cols(sensor_.cols.begin(), sensor_.cols.end());
  f.create_args = {{"int64_t", "@mono_height"},
                   {"int64_t", "@mono_width"},
                   {"int32_t", int64_t(sensor_.size())},
                   {"const int64_t*", "#static:bad_rows"},
                   {"const int64_t*", "#static:bad_cols"}};
  f.static_data = {{"int64_t", "bad_rows", std::move(rows)},
                   {"int64_t", "bad_cols", std::move(cols)}};
  f.stateful = false;
  f.forceinline_process = false;
  f.max_planes = 1;
  f.frozen_setting_dependencies = {"bad_pixels", "neighbor_mode"};
  return KernelContract(std::move(f));
}

}  // namespace pelorix
