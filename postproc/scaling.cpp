#include "postproc/scaling.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <opencv2/core.hpp>

#include "common/errors.hpp"
#include "common/pyformat.hpp"
#include "tools/omp_runtime.hpp"

namespace pelorix {
namespace {

constexpr double kMeanFloor = 1e-6;

// maxNum(v, 1e-6): 0, negatives and NaN all become the floor.
inline double floored(double v) { return v >= kMeanFloor ? v : kMeanFloor; }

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

// Nested lists of numbers (a settings profile read back from JSON) as a
// float64 array; none when the lists are not a rectangle of numbers.
std::optional<cv::Mat> mat_from_lists(const List& rows) {
  if (rows.empty() || !rows[0].is_list()) return std::nullopt;
  const size_t cols = rows[0].as_list().size();
  cv::Mat m(static_cast<int>(rows.size()), static_cast<int>(cols), CV_64F);
  for (size_t r = 0; r < rows.size(); ++r) {
    if (!rows[r].is_list() || rows[r].as_list().size() != cols) return std::nullopt;
    for (size_t c = 0; c < cols; ++c) {
      const Value& x = rows[r].as_list()[c];
      if (!x.is_number()) return std::nullopt;
      m.at<double>(int(r), int(c)) = x.to_double();
    }
  }
  return m;
}

// A calibration plane as a contiguous float64 (H, W) array; ones when absent
// or of another shape.
cv::Mat coerce_calibration_array(const Value* value, int rows, int cols, const char* key) {
  auto ones = [&] { return cv::Mat(rows, cols, CV_64F, cv::Scalar(1.0)); };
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

template <class T>
constexpr double type_full_scale() {
  return std::is_same_v<T, uint8_t> ? MAX_UINT8_D : MAX_UINT16_D;
}

// The input full scale M of a call: the type's for integers, the context's
// (else 255) for doubles.
template <class In>
double input_full_scale(const PipelineContext& ctx) {
  if constexpr (std::is_same_v<In, double>)
    return ctx.current_max_value > 0.0 ? ctx.current_max_value : MAX_UINT8_D;
  else
    return type_full_scale<In>();
}

// Per-call scale from the input's full scale to the output type's.
template <class In, class Out>
double type_scale(double m) {
  if constexpr (std::is_same_v<Out, double>)
    return 1.0;
  else
    return type_full_scale<Out>() / m;
}

// Integer outputs: at most X (NaN and +inf give X), at least 0, truncated.
// Negative products are clamped before the unsigned conversion.
template <class Out>
inline Out store(double v) {
  if constexpr (std::is_same_v<Out, double>) {
    return v;
  } else {
    constexpr double X = type_full_scale<Out>();
    const double upper = v < X ? v : X;
    const double w = upper > 0.0 ? upper : 0.0;
    return static_cast<Out>(static_cast<int32_t>(w));
  }
}

template <class In, class Out>
void record_output_scale(PipelineContext& ctx, double m) {
  if constexpr (!std::is_same_v<In, Out>)
    ctx.current_max_value = std::is_same_v<Out, double> ? m : type_full_scale<Out>();
}

// ------------------------------------------------------------ colour paths
//
// The reference arithmetic of a pixel (the portable path, and what every
// faster path must reproduce bit for bit): with r, g, b as doubles, the pixel
// is a protected highlight when max >= H and max - min <= D; a protected
// sample becomes store(x * s), any other store(x * (gain * s)) with scalar
// gains or store(x * m * s) with gain matrices.
//
// The vector paths work a row in chunks: a byte mask of the protected pixels
// first (from all three inputs, so one buffer may be input and output), then
// one channel at a time. Chunks without a protected pixel, the common case,
// skip the per-sample select. A product that lies within int32 is truncated
// to int32 and limited in integers, which equals the reference's double
// limits; integer samples times finite scalar gains always do, other products
// are checked per chunk and take the reference conversion when one does not.

struct BalanceParams {
  double s = 1.0;                // type scale
  std::array<double, 3> gain{};  // scalar gains times s
  double highlight = 0, spread = 0;
  std::array<const cv::Mat*, 3> matrix{};  // set in matrix mode
};

template <class In, class Out>
struct BalanceJob {
  const Planes* in;
  Planes* out;
  int cols;
  BalanceParams p;
  bool matrix;
  // Integer samples and scalar gains whose products all fit in int32.
  bool int_products;
};

template <class In, class Out, bool Matrix>
void reference_row(const In* const in[3], Out* const out[3], const double* const m[3], int n,
                   const BalanceParams& p) {
  for (int j = 0; j < n; ++j) {
    const double x[3] = {double(in[0][j]), double(in[1][j]), double(in[2][j])};
    const double hi = std::max(x[0], std::max(x[1], x[2]));
    const double lo = std::min(x[0], std::min(x[1], x[2]));
    const bool kept = hi >= p.highlight && hi - lo <= p.spread;
    for (int k = 0; k < 3; ++k) {
      if (kept)
        out[k][j] = store<Out>(x[k] * p.s);
      else if constexpr (Matrix)
        out[k][j] = store<Out>(x[k] * m[k][j] * p.s);
      else
        out[k][j] = store<Out>(x[k] * p.gain[k]);
    }
  }
}

#define PELORIX_KERNEL inline __attribute__((always_inline))

constexpr int kChunk = 4096;
constexpr double kInt32Limit = 2147483648.0;

// Integer limits of an integer output; v lies strictly within +-2^31.
template <class Out>
PELORIX_KERNEL Out limited(double v) {
  constexpr int32_t X = int32_t(type_full_scale<Out>());
  int32_t q = int32_t(v);
  q = q < 0 ? 0 : q;
  q = q > X ? X : q;
  return Out(q);
}

// The protected-pixel mask of a chunk; false when no pixel of it is
// protected (the mask is then not needed).
template <class In>
PELORIX_KERNEL bool highlight_mask(const In* r, const In* g, const In* b, uint8_t* mask, int n,
                                   const BalanceParams& p) {
  uint8_t any = 0;
  if constexpr (std::is_integral_v<In>) {
    // Integer samples compare exactly against the limits rounded inwards,
    // in lanes of the sample type.
    const double top = std::numeric_limits<In>::max();
    if (!(p.highlight <= top) || !(p.spread >= 0.0)) return false;
    const In level = In(std::max(0.0, std::ceil(p.highlight)));
    const In spread = In(std::min(top, std::floor(p.spread)));
#pragma omp simd reduction(| : any)
    for (int j = 0; j < n; ++j) {
      const In hi = std::max(r[j], std::max(g[j], b[j]));
      const In lo = std::min(r[j], std::min(g[j], b[j]));
      const uint8_t kept = (hi >= level) & (In(hi - lo) <= spread);
      mask[j] = kept;
      any |= kept;
    }
  } else {
#pragma omp simd reduction(| : any)
    for (int j = 0; j < n; ++j) {
      const double hi = std::max(r[j], std::max(g[j], b[j]));
      const double lo = std::min(r[j], std::min(g[j], b[j]));
      const uint8_t kept = (hi >= p.highlight) & (hi - lo <= p.spread);
      mask[j] = kept;
      any |= kept;
    }
  }
  return any != 0;
}

// Integer samples, scalar gain: one fused loop, no temporary.
template <class In, class Out, bool Masked>
PELORIX_KERNEL void gain_int_samples(const In* x, Out* o, const uint8_t* mask, int n, double gain,
                                     double s) {
#pragma omp simd
  for (int j = 0; j < n; ++j) {
    const double v = double(x[j]) * (Masked && mask[j] ? s : gain);
    if constexpr (std::is_same_v<Out, double>)
      o[j] = v;
    else
      o[j] = limited<Out>(v);
  }
}

// Any samples and gains: the products first (with a check that all of them
// lie within int32), then the conversion.
template <class In, class Out, bool Matrix, bool Masked>
PELORIX_KERNEL void gain_any_samples(const In* x, Out* o, const double* m, const uint8_t* mask,
                                     int n, double gain, double s, double* t) {
  int inside = 1;
#pragma omp simd reduction(& : inside)
  for (int j = 0; j < n; ++j) {
    double v;
    if constexpr (Matrix)
      v = double(x[j]) * (Masked && mask[j] ? 1.0 : m[j]) * s;
    else
      v = double(x[j]) * (Masked && mask[j] ? s : gain);
    t[j] = v;
    inside &= (v > -kInt32Limit) & (v < kInt32Limit);
  }
  if constexpr (std::is_same_v<Out, double>) {
#pragma omp simd
    for (int j = 0; j < n; ++j) o[j] = t[j];
  } else if (inside) {
#pragma omp simd
    for (int j = 0; j < n; ++j) o[j] = limited<Out>(t[j]);
  } else {
    for (int j = 0; j < n; ++j) o[j] = store<Out>(t[j]);
  }
}

template <class In, class Out>
PELORIX_KERNEL void balance_rows(const BalanceJob<In, Out>& job, int r0, int r1) {
  alignas(64) uint8_t mask[kChunk];
  alignas(64) double t[kChunk];
  const BalanceParams& p = job.p;
  for (int i = r0; i < r1; ++i) {
    const In* in[3];
    Out* out[3];
    const double* m[3] = {nullptr, nullptr, nullptr};
    for (int k = 0; k < 3; ++k) {
      in[k] = (*job.in)[k].template ptr<In>(i);
      out[k] = (*job.out)[k].template ptr<Out>(i);
      if (job.matrix) m[k] = p.matrix[k]->template ptr<double>(i);
    }
    for (int j = 0; j < job.cols; j += kChunk) {
      const int n = std::min(kChunk, job.cols - j);
      const bool any = highlight_mask<In>(in[0] + j, in[1] + j, in[2] + j, mask, n, p);
      for (int k = 0; k < 3; ++k) {
        const In* x = in[k] + j;
        Out* o = out[k] + j;
        const double g = p.gain[size_t(k)];
        if constexpr (std::is_integral_v<In>) {
          if (job.int_products) {
            if (any)
              gain_int_samples<In, Out, true>(x, o, mask, n, g, p.s);
            else
              gain_int_samples<In, Out, false>(x, o, mask, n, g, p.s);
            continue;
          }
        }
        if (job.matrix) {
          if (any)
            gain_any_samples<In, Out, true, true>(x, o, m[k] + j, mask, n, g, p.s, t);
          else
            gain_any_samples<In, Out, true, false>(x, o, m[k] + j, mask, n, g, p.s, t);
        } else {
          if (any)
            gain_any_samples<In, Out, false, true>(x, o, nullptr, mask, n, g, p.s, t);
          else
            gain_any_samples<In, Out, false, false>(x, o, nullptr, mask, n, g, p.s, t);
        }
      }
    }
  }
}

template <class In, class Out>
void balance_rows_portable(const BalanceJob<In, Out>& job, int r0, int r1) {
  for (int i = r0; i < r1; ++i) {
    const In* in[3];
    Out* out[3];
    const double* m[3] = {nullptr, nullptr, nullptr};
    for (int k = 0; k < 3; ++k) {
      in[k] = (*job.in)[k].template ptr<In>(i);
      out[k] = (*job.out)[k].template ptr<Out>(i);
      if (job.matrix) m[k] = job.p.matrix[k]->template ptr<double>(i);
    }
    if (job.matrix)
      reference_row<In, Out, true>(in, out, m, job.cols, job.p);
    else
      reference_row<In, Out, false>(in, out, m, job.cols, job.p);
  }
}

// The vector loops are compiled for the baseline x86-64 and again for AVX2
// and AVX-512; the fastest the processor has is picked at the first frame.
// All compute the same doubles.
template <class In, class Out>
void balance_rows_baseline(const BalanceJob<In, Out>& job, int r0, int r1) {
  balance_rows(job, r0, r1);
}
#if defined(__x86_64__)
template <class In, class Out>
__attribute__((target("avx2"))) void balance_rows_avx2(const BalanceJob<In, Out>& job, int r0,
                                                       int r1) {
  balance_rows(job, r0, r1);
}
template <class In, class Out>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,prefer-vector-width=512"))) void
balance_rows_avx512(const BalanceJob<In, Out>& job, int r0, int r1) {
  balance_rows(job, r0, r1);
}
#endif

std::atomic<int> g_forced_level{-1};

scaling_paths::Level best_level() {
#if defined(__x86_64__)
  static const scaling_paths::Level level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
      return scaling_paths::Level::avx512;
    if (__builtin_cpu_supports("avx2")) return scaling_paths::Level::avx2;
    return scaling_paths::Level::baseline;
  }();
  return level;
#else
  return scaling_paths::Level::baseline;
#endif
}

template <class In, class Out>
using BalanceRows = void (*)(const BalanceJob<In, Out>&, int, int);

template <class In, class Out>
BalanceRows<In, Out> balance_rows_for(scaling_paths::Level level) {
  switch (level) {
    case scaling_paths::Level::portable:
      return &balance_rows_portable<In, Out>;
#if defined(__x86_64__)
    case scaling_paths::Level::avx2:
      return &balance_rows_avx2<In, Out>;
    case scaling_paths::Level::avx512:
      return &balance_rows_avx512<In, Out>;
#endif
    default:
      return &balance_rows_baseline<In, Out>;
  }
}

// Whole rows on the process-wide thread count, one contiguous block per
// thread.
template <class Job, class Fn>
void over_row_blocks(const Job& job, int rows, size_t samples, Fn fn) {
  const int threads = std::min(rows, omp_runtime::threads_for(samples));
  if (threads <= 1) {
    fn(job, 0, rows);
    return;
  }
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num(), n = omp_get_num_threads();
    const int r0 = int(int64_t(rows) * t / n), r1 = int(int64_t(rows) * (t + 1) / n);
    if (r1 > r0) fn(job, r0, r1);
  }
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
  const auto [rows, cols] = size;
  if (rows <= 0 || cols <= 0) return std::numeric_limits<double>::quiet_NaN();
  const int64_t first_row = centre.first - rows / 2, first_col = centre.second - cols / 2;
  if (plane.type() != CV_64FC1 || first_row < 0 || first_col < 0 || first_row + rows > plane.rows ||
      first_col + cols > plane.cols)
    throw ValueError("the ROI window does not lie inside the " + std::to_string(plane.rows) + "x" +
                     std::to_string(plane.cols) + " calibration plane");
  double sum = 0.0;
  for (int64_t i = 0; i < rows; ++i) {
    const double* row = plane.ptr<double>(int(first_row + i)) + first_col;
    for (int64_t j = 0; j < cols; ++j) sum += row[j];
  }
  return sum / double(rows * cols);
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
    red_gain_matrix = cv::Mat(H, W, CV_64F, cv::Scalar(red_gain));
    green_gain_matrix = cv::Mat(H, W, CV_64F, cv::Scalar(green_gain));
    blue_gain_matrix = cv::Mat(H, W, CV_64F, cv::Scalar(blue_gain));
  }
}

void Scaling::white_balance_matrix(const cv::Mat& temp_red, const cv::Mat& temp_green,
                                   const cv::Mat& temp_blue) {
  for (const cv::Mat* m : {&temp_red, &temp_green, &temp_blue}) expect_plane(*m);
  const auto [mr, mg, mb] = channel_means(temp_red, temp_green, temp_blue);
  const double M = std::max(mr, std::max(mg, mb));
  // A dead calibration pixel (0, negative, not finite) would get a gain that
  // saturates it in every frame; it gets its channel's mean gain instead, the
  // gain scalar white balance gives the channel, so it follows its
  // neighbours.
  const std::array<double, 3> means{mr, mg, mb};
  auto gains = [M](const cv::Mat& plane, double mean) {
    const double neutral = mean > kMeanFloor ? M / mean : 1.0;
    cv::Mat g(plane.rows, plane.cols, CV_64F);
    for (int i = 0; i < plane.rows; ++i) {
      const double* src = plane.ptr<double>(i);
      double* dst = g.ptr<double>(i);
      for (int j = 0; j < plane.cols; ++j)
        dst[j] = src[j] >= kMeanFloor && std::isfinite(src[j]) ? M / src[j] : neutral;
    }
    return g;
  };
  cv::Mat red = gains(temp_red, means[0]), green = gains(temp_green, means[1]),
          blue = gains(temp_blue, means[2]);
  red_gain_matrix = red;
  green_gain_matrix = green;
  blue_gain_matrix = blue;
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
  red_gain_matrix = cv::Mat(rows, cols, CV_64F, cv::Scalar(1.0));
  green_gain_matrix = cv::Mat(rows, cols, CV_64F, cv::Scalar(1.0));
  blue_gain_matrix = cv::Mat(rows, cols, CV_64F, cv::Scalar(1.0));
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
  const int rows =
      int(std::max<int64_t>(0, std::min<int64_t>({ctx.frame_height, in.rows, out.rows})));
  const int cols =
      int(std::max<int64_t>(0, std::min<int64_t>({ctx.frame_width, in.cols, out.cols})));
  if constexpr (std::is_same_v<In, Out>) {
    if (in.data != out.data)
      for (int i = 0; i < rows; ++i)
        std::memcpy(out.ptr<Out>(i), in.ptr<In>(i), sizeof(In) * size_t(cols));
  } else {
    const double m = input_full_scale<In>(ctx);
    const double s = type_scale<In, Out>(m);
    struct Rows {
      const cv::Mat* in;
      cv::Mat* out;
      int cols;
      double s;
    };
    // Integer samples times the type scale always lie within int32.
    over_row_blocks(Rows{&in, &out, cols, s}, rows, size_t(rows) * size_t(cols),
                    [](const Rows& job, int r0, int r1) {
                      for (int i = r0; i < r1; ++i) {
                        const In* x = job.in->template ptr<In>(i);
                        Out* o = job.out->template ptr<Out>(i);
                        if constexpr (std::is_integral_v<In> && !std::is_same_v<Out, double>) {
#pragma omp simd
                          for (int j = 0; j < job.cols; ++j)
                            o[j] = limited<Out>(double(x[j]) * job.s);
                        } else {
#pragma omp simd
                          for (int j = 0; j < job.cols; ++j)
                            o[j] = store<Out>(double(x[j]) * job.s);
                        }
                      }
                    });
    record_output_scale<In, Out>(ctx, m);
  }
}

template <class In, class Out>
void Scaling::run_clr(PipelineContext& ctx, const Planes& in, Planes& out) {
  int64_t rows = ctx.frame_height, cols = ctx.frame_width;
  for (int k = 0; k < 3; ++k) {
    rows = std::min<int64_t>({rows, in[k].rows, out[k].rows});
    cols = std::min<int64_t>({cols, in[k].cols, out[k].cols});
  }
  rows = std::max<int64_t>(rows, 0);
  cols = std::max<int64_t>(cols, 0);
  const double m = input_full_scale<In>(ctx);
  BalanceJob<In, Out> job{&in, &out, int(cols), {}, false, false};
  BalanceParams& p = job.p;
  p.s = type_scale<In, Out>(m);
  p.gain = {red_gain * p.s, green_gain * p.s, blue_gain * p.s};
  p.highlight = HIGHLIGHT_FRACTION * m;
  p.spread = NEUTRAL_SPREAD_FRACTION * m;
  // Matrix mode needs matrices that cover the frame; otherwise the scalar
  // gains apply.
  job.matrix = scalar_mode == 0 && !red_gain_matrix.empty() && red_gain_matrix.rows >= rows &&
               red_gain_matrix.cols >= cols;
  if (job.matrix) p.matrix = {&red_gain_matrix, &green_gain_matrix, &blue_gain_matrix};
  if constexpr (std::is_integral_v<In>) {
    constexpr double top = double(std::numeric_limits<In>::max());
    job.int_products = !job.matrix && std::fabs(p.gain[0]) * top < kInt32Limit &&
                       std::fabs(p.gain[1]) * top < kInt32Limit &&
                       std::fabs(p.gain[2]) * top < kInt32Limit &&
                       std::fabs(p.s) * top < kInt32Limit;
  }
  if (rows > 0 && cols > 0) {
    const int forced = g_forced_level.load(std::memory_order_relaxed);
    const auto level = forced >= 0 ? scaling_paths::Level(forced) : best_level();
    over_row_blocks(job, int(rows), size_t(rows) * size_t(cols), balance_rows_for<In, Out>(level));
  }
  record_output_scale<In, Out>(ctx, m);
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
