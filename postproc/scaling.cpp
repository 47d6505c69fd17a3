#include "postproc/scaling.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <opencv2/core.hpp>
#include <tuple>

#include "common/errors.hpp"
#include "common/pyformat.hpp"
#include "postproc/shared_planes.hpp"
#include "tools/omp_runtime.hpp"

namespace pelorix {
namespace {

using namespace kernels::scaling;

// Planes of one value (ones, above all) are what an uncalibrated step holds:
// three gain matrices and three calibration planes, each frame-sized.
using ConstantKey = std::tuple<int, int, double>;
steps::SharedPlanes<ConstantKey>& constant_planes() {
  static steps::SharedPlanes<ConstantKey> planes;
  return planes;
}

cv::Mat constant_plane(int rows, int cols, double value) {
  if (rows <= 0 || cols <= 0) return cv::Mat(rows, cols, CV_64F);
  return constant_planes().get({rows, cols, value},
                               [&] { return cv::Mat(rows, cols, CV_64F, cv::Scalar(value)); });
}

// A (row, column) pair of numbers, fractions truncated toward zero.
std::array<int64_t, 2> roi_pair(const Value& v, const char* key) {
  auto fail = [&]() -> std::array<int64_t, 2> {
    throw TypeError(std::string(key) + " must be a pair of numbers, got " + v.repr());
  };
  std::array<double, 2> d{};
  if (v.is_list() && v.as_list().size() == 2) {
    for (int i = 0; i < 2; ++i) {
      if (!v.as_list()[i].is_number()) return fail();
      d[i] = v.as_list()[i].to_double(key);
    }
  } else if (v.is_array() && v.as_array().total() == 2 && v.as_array().channels() == 1) {
    cv::Mat m;
    v.as_array().reshape(1, 1).convertTo(m, CV_64F);
    d = {m.at<double>(0), m.at<double>(1)};
  } else {
    return fail();
  }
  std::array<int64_t, 2> out{};
  for (int i = 0; i < 2; ++i) {
    if (!std::isfinite(d[i]) || std::fabs(d[i]) > 9.0e15)
      throw ValueError(std::string(key) + " must hold finite whole-number coordinates, got " +
                       v.repr());
    out[i] = static_cast<int64_t>(std::trunc(d[i]));
  }
  return out;
}

double gain_setting(const Dict& s, const char* key) {
  const Value* v = s.get(key);
  const double g = v ? v->to_double(key) : 1.0;
  if (!std::isfinite(g))
    throw ValueError(std::string(key) + " must be a finite number, got " + py_float(g));
  return g;
}

// A calibration plane as a contiguous float64 (H, W) array; ones when absent
// or of another shape.
cv::Mat coerce_calibration_array(const Value* value, int rows, int cols, const char* key) {
  auto ones = [&] { return constant_plane(rows, cols, 1.0); };
  if (!value || value->is_none()) return ones();
  cv::Mat m;
  if (value->is_array()) {
    m = value->as_array();
  } else if (value->is_list()) {
    if (value->as_list().empty()) return ones();
    auto converted = mat_from_lists(value->as_list());
    if (!converted) {
      // A flat list of numbers is one-dimensional: the wrong shape.
      const bool flat = std::all_of(value->as_list().begin(), value->as_list().end(),
                                    [](const Value& x) { return x.is_number(); });
      if (flat) return ones();
      throw TypeError(std::string(key) + " cannot become a float64 array");
    }
    m = *converted;
  } else {
    throw TypeError(std::string(key) + " cannot become a float64 array, got " + value->type_name());
  }
  if (m.dims != 2 || m.channels() != 1 || m.rows != rows || m.cols != cols) return ones();
  if (m.depth() != CV_64F) m.convertTo(m, CV_64F);
  return m.isContinuous() ? m : m.clone();
}

void expect_plane(const cv::Mat& m) {
  if (m.dims != 2 || m.type() != CV_64FC1)
    throw TypeError("white balance needs two-dimensional float64 calibration planes");
}

std::atomic<int> g_forced_level{-1};

Level frame_level() {
  const int forced = g_forced_level.load(std::memory_order_relaxed);
  return forced >= 0 ? Level(forced) : best_level();
}

}  // namespace

namespace scaling_paths {

std::vector<Level> available() {
  std::vector<Level> levels{Level::portable, Level::baseline};
  const Level best = best_level();
  if (best >= Level::avx2) levels.push_back(Level::avx2);
  if (best >= Level::avx512) levels.push_back(Level::avx512);
  return levels;
}

void force(std::optional<Level> level) {
  g_forced_level.store(level ? int(*level) : -1, std::memory_order_relaxed);
}

}  // namespace scaling_paths

Scaling::Scaling(ImageSize mono, ImageSize rgb, bool clr) : TypedPostProc(mono, rgb, clr) {
  in_place = 1;
  supported_input = supported_output = PPTYPE_ALL_TYPED;
  preferred_input = preferred_output = PPTYPE_UINT16;
}

Scaling::~Scaling() {
  red_gain_matrix.release();
  green_gain_matrix.release();
  blue_gain_matrix.release();
  calibration_ = {};
  constant_planes().drop_unheld();
}

double Scaling::assumed_input_full_scale(int32_t in_type) const {
  switch (in_type) {
    case PPTYPE_UINT8:
      return MAX_UINT8_D;
    case PPTYPE_UINT16:
      return MAX_UINT16_D;
    default:
      return 0.0;
  }
}

void Scaling::set_individual_settings(const Dict& settings) {
  const int64_t H = rgb_image_size[0], W = rgb_image_size[1];
  const bool roi_given = settings.contains("rgb_roi_center") || settings.contains("rgb_roi_size");
  const Value* centre_value = settings.get("rgb_roi_center");
  const Value* size_value = settings.get("rgb_roi_size");
  const auto [r, c] = centre_value ? roi_pair(*centre_value, "rgb_roi_center")
                                   : std::array<int64_t, 2>{H / 2, W / 2};
  const auto [a, b] =
      size_value ? roi_pair(*size_value, "rgb_roi_size") : std::array<int64_t, 2>{H, W};
  const double red = gain_setting(settings, "red_gain");
  const double green = gain_setting(settings, "green_gain");
  const double blue = gain_setting(settings, "blue_gain");
  const Value* recalc_value = settings.get("recalc");
  const Value* matrix_value = settings.get("matrix_enabled");
  const bool want_recalc = recalc_value && recalc_value->truthy();
  const bool want_matrix = matrix_value && matrix_value->truthy();
  const int plane_rows = int(std::max<int64_t>(H, 0)), plane_cols = int(std::max<int64_t>(W, 0));
  std::array<cv::Mat, 3> planes;
  const char* keys[3] = {"red_Arr", "green_Arr", "blue_Arr"};
  for (int k = 0; k < 3; ++k)
    planes[k] = coerce_calibration_array(settings.get(keys[k]), plane_rows, plane_cols, keys[k]);

  // Everything read: from here on only memory can run out.
  const int64_t a2 = std::min(std::max<int64_t>(a, 1), H);
  const int64_t b2 = std::min(std::max<int64_t>(b, 1), W);
  const int64_t r2 = std::min(H - a2 + a2 / 2, std::max(r, a2 / 2));
  const int64_t c2 = std::min(W - b2 + b2 / 2, std::max(c, b2 / 2));
  if (roi_given && (r != r2 || c != c2 || a != a2 || b != b2)) {
    std::cout << "[whiteBalance] saved ROI center=(" << r << ", " << c << ") size=(" << a << ", "
              << b << ") did not fit RGB frame (" << H << ", " << W << "); clamped to center=("
              << r2 << ", " << c2 << ") size=(" << a2 << ", " << b2 << ")." << std::endl;
  }
  roi_center = {r2, c2};
  roi_size = {a2, b2};
  red_gain = red;
  green_gain = green;
  blue_gain = blue;
  recalc = want_recalc;
  matrix_enabled = want_matrix;
  scalar_mode = !want_matrix;
  calibration_ = planes;
  if (matrix_enabled)
    white_balance_matrix(planes[0], planes[1], planes[2]);
  else
    white_balance_scalar(planes[0], planes[1], planes[2], recalc != 0);
  // One-shot: the request fires at this application only.
  recalc = 0;
}

double Scaling::roi_mean(const cv::Mat& plane, std::pair<int64_t, int64_t> size,
                         std::pair<int64_t, int64_t> centre) {
  double mean = 0.0;
  if (!kernels::scaling::roi_mean(plane, size.first, size.second, centre.first, centre.second,
                                  mean))
    throw ValueError("the ROI window does not lie inside the " + std::to_string(plane.rows) + "x" +
                     std::to_string(plane.cols) + " calibration plane");
  return mean;
}

std::array<double, 3> Scaling::channel_means(const cv::Mat& r, const cv::Mat& g,
                                             const cv::Mat& b) const {
  const std::pair<int64_t, int64_t> size{roi_size[0], roi_size[1]},
      centre{roi_center[0], roi_center[1]};
  return {floored(roi_mean(r, size, centre)), floored(roi_mean(g, size, centre)),
          floored(roi_mean(b, size, centre))};
}

void Scaling::white_balance_scalar(const cv::Mat& temp_red, const cv::Mat& temp_green,
                                   const cv::Mat& temp_blue, bool recalc_now) {
  for (const cv::Mat* m : {&temp_red, &temp_green, &temp_blue}) expect_plane(*m);
  if (recalc_now) {
    const auto [mr, mg, mb] = channel_means(temp_red, temp_green, temp_blue);
    const double M = std::max(mr, std::max(mg, mb));
    red_gain = M / mr;
    green_gain = M / mg;
    blue_gain = M / mb;
  }
  if (scalar_mode == 0) {
    const int H = int(std::max<int64_t>(rgb_image_size[0], 0));
    const int W = int(std::max<int64_t>(rgb_image_size[1], 0));
    red_gain_matrix = constant_plane(H, W, red_gain);
    green_gain_matrix = constant_plane(H, W, green_gain);
    blue_gain_matrix = constant_plane(H, W, blue_gain);
  }
}

void Scaling::white_balance_matrix(const cv::Mat& temp_red, const cv::Mat& temp_green,
                                   const cv::Mat& temp_blue) {
  for (const cv::Mat* m : {&temp_red, &temp_green, &temp_blue}) expect_plane(*m);
  std::array<cv::Mat, 3> gains;
  if (!gain_matrices(temp_red, temp_green, temp_blue, roi_size[0], roi_size[1], roi_center[0],
                     roi_center[1], gains))
    roi_mean(temp_red, {roi_size[0], roi_size[1]}, {roi_center[0], roi_center[1]});  // raises
  red_gain_matrix = gains[0];
  green_gain_matrix = gains[1];
  blue_gain_matrix = gains[2];
}

void Scaling::individual_initialization(ImageSize size) {
  const int rows = int(std::max<int64_t>(size[0], 0)), cols = int(std::max<int64_t>(size[1], 0));
  if (!red_gain_matrix.empty() && red_gain_matrix.rows == rows && red_gain_matrix.cols == cols)
    return;  // the calibration of the last settings application stays
  if (matrix_enabled && !calibration_[0].empty() && calibration_[0].rows == rows &&
      calibration_[0].cols == cols) {
    white_balance_matrix(calibration_[0], calibration_[1], calibration_[2]);
    return;
  }
  red_gain_matrix = green_gain_matrix = blue_gain_matrix = constant_plane(rows, cols, 1.0);
}

std::array<cv::Mat, 3> Scaling::get_wb_matrices() const {
  if (red_gain_matrix.empty()) return {};
  return {red_gain_matrix, green_gain_matrix, blue_gain_matrix};
}

Dict Scaling::get_individual_settings() const {
  return Dict{{"red_gain", red_gain},
              {"green_gain", green_gain},
              {"blue_gain", blue_gain},
              {"matrix_enabled", matrix_enabled != 0},
              {"recalc", recalc != 0},
              {"rgb_roi_center", int_pair(roi_center[0], roi_center[1])},
              {"rgb_roi_size", int_pair(roi_size[0], roi_size[1])}};
}

Dict Scaling::info() const {
  return Dict{{"name", "Scaling"},
              {"red_gain", red_gain},
              {"green_gain", green_gain},
              {"blue_gain", blue_gain},
              {"matrix_enabled", matrix_enabled != 0},
              {"recalc", recalc != 0},
              {"rgb_roi_center", int_pair(roi_center[0], roi_center[1])},
              {"rgb_roi_size", int_pair(roi_size[0], roi_size[1])},
              {"in_place", in_place != 0},
              {"supported_input", supported_input},
              {"supported_output", supported_output}};
}

template <class In, class Out>
void Scaling::run(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
  run_mono<In, Out>(ctx, in, out);
}

template <class In, class Out>
void Scaling::run_clr(PipelineContext& ctx, const Planes& in, Planes& out) {
  Gains gains{red_gain, green_gain, blue_gain, scalar_mode == 0,
              {&red_gain_matrix, &green_gain_matrix, &blue_gain_matrix}};
  run_colour<In, Out>(ctx, in, out, gains, frame_level());
}

#define PELORIX_SCALING_PAIR(TIN, TOUT)                                              \
  template void Scaling::run<TIN, TOUT>(PipelineContext&, const cv::Mat&, cv::Mat&); \
  template void Scaling::run_clr<TIN, TOUT>(PipelineContext&, const Planes&, Planes&);
PELORIX_SCALING_PAIR(uint8_t, uint8_t)
PELORIX_SCALING_PAIR(uint8_t, uint16_t)
PELORIX_SCALING_PAIR(uint8_t, double)
PELORIX_SCALING_PAIR(uint16_t, uint8_t)
PELORIX_SCALING_PAIR(uint16_t, uint16_t)
PELORIX_SCALING_PAIR(uint16_t, double)
PELORIX_SCALING_PAIR(double, uint8_t)
PELORIX_SCALING_PAIR(double, uint16_t)
PELORIX_SCALING_PAIR(double, double)
#undef PELORIX_SCALING_PAIR

KernelContract Scaling::get_kernel_contract() const {
  const bool colour = matrix_enabled != 0;
  KernelContractFields f;
  f.module_name = "pp_scaling";
  f.headers = {"pp/pp_scaling/pp_scaling.h"};
  f.object_files = {"pp/pp_scaling/pp_scaling.c"};
  f.create_symbol = colour ? "pp_scaling_create_color" : "pp_scaling_create";
  f.destroy_symbol = "pp_scaling_destroy";
  const std::pair<int32_t, const char*> types[] = {
      {PPTYPE_UINT8, "u8"}, {PPTYPE_UINT16, "u16"}, {PPTYPE_FLOAT64, "f64"}};
  const std::string prefix = colour ? "pp_scaling_process_clr_" : "pp_scaling_process_";
  for (const auto& [in_type, in_name] : types)
    for (const auto& [out_type, out_name] : types)
      f.process_symbols[{in_type, out_type}] = prefix + in_name + "_" + out_name;
  f.create_args = {{"int64_t", "@mono_height"}, {"int64_t", "@mono_width"}};
  if (colour) {
    f.avx2_object_files = {"pp/pp_scaling/pp_scaling_avx2.c"};
    f.create_args.push_back({"int64_t", "@rgb_height"});
    f.create_args.push_back({"int64_t", "@rgb_width"});
    // The gains a frame runs with go into the compiled kernel as they are now.
    f.create_args.push_back({"double", red_gain});
    f.create_args.push_back({"double", green_gain});
    f.create_args.push_back({"double", blue_gain});
    const std::array<const cv::Mat*, 3> matrices{&red_gain_matrix, &green_gain_matrix,
                                                 &blue_gain_matrix};
    const bool have = !red_gain_matrix.empty();
    f.create_args.push_back({"int64_t", int64_t(have ? red_gain_matrix.rows : 0)});
    f.create_args.push_back({"int64_t", int64_t(have ? red_gain_matrix.cols : 0)});
    const char* names[3] = {"red_gain_matrix", "green_gain_matrix", "blue_gain_matrix"};
    for (int k = 0; k < 3; ++k) {
      List values;
      if (have) values.emplace_back(matrices[size_t(k)]->isContinuous()
                                        ? *matrices[size_t(k)]
                                        : matrices[size_t(k)]->clone());
      f.static_data.push_back({"double", names[k], std::move(values)});
      f.create_args.push_back({"const double*", std::string("#static:") + names[k]});
    }
    f.stateful = true;
    f.color_interleaved_process = true;
    f.max_planes = 3;
    f.frozen_setting_dependencies = {"matrix_enabled"};
    f.runtime_state = {
        {"wb_matrices", "pp_scaling_set_wb_matrices", "pp_scaling_compute_wb_from_frame"}};
  } else {
    f.stateful = false;
    f.forceinline_process = false;
    f.max_planes = 1;
  }
  f.num_threads = 4;
  return KernelContract(std::move(f));
}

}  // namespace pelorix
