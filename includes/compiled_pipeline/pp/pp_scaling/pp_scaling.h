// White-balance kernel: each colour plane times its gain, one per channel
// (scalar gains) or one per pixel (gain matrices), with near-neutral
// highlights kept; mono planes only change type. The whiteBalance step
// (Scaling) runs these paths; compiled pipelines reach them through the
// entries at the end. The vector loops are compiled for the baseline x86-64,
// for AVX2 (pp_scaling_avx2.c, built with AVX2 code generation) and for
// AVX-512; the fastest the processor has is taken, and all give the same
// bits as the portable loop.
#pragma once

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "compiled_pipeline/pp_kernel.hpp"

namespace pelorix {

// A pixel whose largest channel reaches this fraction of full scale and whose
// channels spread at most NEUTRAL_SPREAD_FRACTION of it is left without gain.
inline constexpr double HIGHLIGHT_FRACTION = 240.0 / 255.0;
inline constexpr double NEUTRAL_SPREAD_FRACTION = 20.0 / 255.0;

namespace kernels::scaling {

// The loops a colour frame can run on.
enum class Level { portable, baseline, avx2, avx512 };
// The fastest this processor has.
Level best_level();

inline constexpr double kMeanFloor = 1e-6;

// maxNum(v, 1e-6): 0, negatives and NaN all become the floor.
inline double floored(double v) { return v >= kMeanFloor ? v : kMeanFloor; }

#define PELORIX_KERNEL inline __attribute__((always_inline))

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
PELORIX_KERNEL Out store(double v) {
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
};

// A colour frame's rows as plain pointers and strides (in samples), so that
// the vector loops call nothing that is not inlined into them.
template <class In, class Out>
struct BalanceJob {
  std::array<const In*, 3> in{};
  std::array<size_t, 3> in_step{};
  std::array<Out*, 3> out{};
  std::array<size_t, 3> out_step{};
  std::array<const double*, 3> m{};  // gain matrices, in matrix mode
  std::array<size_t, 3> m_step{};
  int cols = 0;
  BalanceParams p;
  bool matrix = false;
  // Integer samples and scalar gains whose products all fit in int32.
  bool int_products = false;

  void rows_at(int i, const In* (&x)[3], Out* (&o)[3], const double* (&g)[3]) const {
    for (int k = 0; k < 3; ++k) {
      x[k] = in[k] + size_t(i) * in_step[k];
      o[k] = out[k] + size_t(i) * out_step[k];
      g[k] = matrix ? m[k] + size_t(i) * m_step[k] : nullptr;
    }
  }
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
    const double* m[3];
    job.rows_at(i, in, out, m);
    for (int j = 0; j < job.cols; j += kChunk) {
      const int n = kChunk < job.cols - j ? kChunk : job.cols - j;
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
    const double* m[3];
    job.rows_at(i, in, out, m);
    if (job.matrix)
      reference_row<In, Out, true>(in, out, m, job.cols, job.p);
    else
      reference_row<In, Out, false>(in, out, m, job.cols, job.p);
  }
}

// The vector loops: the baseline x86-64 one here, the AVX2 and AVX-512 ones
// in pp_scaling_avx2.c. All compute the same doubles.
template <class In, class Out>
void balance_rows_baseline(const BalanceJob<In, Out>& job, int r0, int r1) {
  balance_rows(job, r0, r1);
}
#if defined(__x86_64__)
template <class In, class Out>
__attribute__((target("avx2"))) void balance_rows_avx2(const BalanceJob<In, Out>& job, int r0,
                                                       int r1);
template <class In, class Out>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,prefer-vector-width=512"))) void
balance_rows_avx512(const BalanceJob<In, Out>& job, int r0, int r1);
#endif

template <class In, class Out>
using BalanceRows = void (*)(const BalanceJob<In, Out>&, int, int);

template <class In, class Out>
BalanceRows<In, Out> balance_rows_for(Level level) {
  switch (level) {
    case Level::portable:
      return &balance_rows_portable<In, Out>;
#if defined(__x86_64__)
    case Level::avx2:
      return &balance_rows_avx2<In, Out>;
    case Level::avx512:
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
  const int threads = std::min(rows, threads_for(samples));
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


// The gains a colour frame runs with: scalar gains, and gain matrices that
// apply when they cover the frame (matrix mode).
struct Gains {
  double red = 1.0, green = 1.0, blue = 1.0;
  bool matrix_mode = false;
  std::array<const cv::Mat*, 3> matrices{};  // null: none
};

// Mono frames: type conversion only.
template <class In, class Out>
void run_mono(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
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

// Colour frames: gains, highlight protection, type conversion, on the loops
// of `level`.
template <class In, class Out>
void run_colour(PipelineContext& ctx, const Planes& in, Planes& out, const Gains& gains,
                Level level) {
  int64_t rows = ctx.frame_height, cols = ctx.frame_width;
  for (int k = 0; k < 3; ++k) {
    rows = std::min<int64_t>({rows, in[k].rows, out[k].rows});
    cols = std::min<int64_t>({cols, in[k].cols, out[k].cols});
  }
  rows = std::max<int64_t>(rows, 0);
  cols = std::max<int64_t>(cols, 0);
  const double m = input_full_scale<In>(ctx);
  BalanceJob<In, Out> job;
  job.cols = int(cols);
  for (int k = 0; k < 3; ++k) {
    job.in[k] = in[k].template ptr<In>();
    job.in_step[k] = in[k].step[0] / sizeof(In);
    job.out[k] = out[k].template ptr<Out>();
    job.out_step[k] = out[k].step[0] / sizeof(Out);
  }
  BalanceParams& p = job.p;
  p.s = type_scale<In, Out>(m);
  p.gain = {gains.red * p.s, gains.green * p.s, gains.blue * p.s};
  p.highlight = HIGHLIGHT_FRACTION * m;
  p.spread = NEUTRAL_SPREAD_FRACTION * m;
  // Matrix mode needs matrices that cover the frame; otherwise the scalar
  // gains apply.
  const cv::Mat* red_matrix = gains.matrices[0];
  job.matrix = gains.matrix_mode && red_matrix && gains.matrices[1] && gains.matrices[2] &&
               !red_matrix->empty() && red_matrix->rows >= rows && red_matrix->cols >= cols;
  if (job.matrix)
    for (int k = 0; k < 3; ++k) {
      job.m[k] = gains.matrices[k]->template ptr<double>();
      job.m_step[k] = gains.matrices[k]->step[0] / sizeof(double);
    }
  if constexpr (std::is_integral_v<In>) {
    constexpr double top = double(std::numeric_limits<In>::max());
    job.int_products = !job.matrix && std::fabs(p.gain[0]) * top < kInt32Limit &&
                       std::fabs(p.gain[1]) * top < kInt32Limit &&
                       std::fabs(p.gain[2]) * top < kInt32Limit &&
                       std::fabs(p.s) * top < kInt32Limit;
  }
  if (rows > 0 && cols > 0)
    over_row_blocks(job, int(rows), size_t(rows) * size_t(cols), balance_rows_for<In, Out>(level));
  record_output_scale<In, Out>(ctx, m);
}

// Mean of a float64 plane over the window of `size` (rows, columns) centred
// at `centre` (row, column); NaN for an empty window; false when the window
// leaves the plane.
bool roi_mean(const cv::Mat& plane, int64_t rows, int64_t cols, int64_t centre_row,
              int64_t centre_col, double& mean);

// Gain matrices from calibration planes: the brightest channel's mean over
// the window divided by each sample; a dead calibration sample (0, negative,
// not finite) gets its channel's mean gain. False when the window leaves the
// planes.
bool gain_matrices(const cv::Mat& red, const cv::Mat& green, const cv::Mat& blue,
                   int64_t roi_rows, int64_t roi_cols, int64_t centre_row, int64_t centre_col,
                   std::array<cv::Mat, 3>& gains);

}  // namespace kernels::scaling
}  // namespace pelorix

extern "C" {
// Mono: type conversion only.
void* pp_scaling_create(int64_t mono_height, int64_t mono_width);
// Colour: the scalar gains, and gain matrices of matrix_rows x matrix_cols
// (none when 0) that apply where they cover the frame.
void* pp_scaling_create_color(int64_t mono_height, int64_t mono_width, int64_t rgb_height,
                              int64_t rgb_width, double red_gain, double green_gain,
                              double blue_gain, int64_t matrix_rows, int64_t matrix_cols,
                              const double* red_matrix, const double* green_matrix,
                              const double* blue_matrix);
void pp_scaling_destroy(void* handle);
// Replaces the gain matrices (rows x cols each); null planes go back to the
// gains the kernel was made with.
int pp_scaling_set_wb_matrices(void* handle, const double* red, const double* green,
                               const double* blue, uint32_t rows, uint32_t cols);
// Gain matrices from calibration planes over the window of size (s0, s1)
// centred at (c0, c1), (row, column).
int pp_scaling_compute_wb_from_frame(void* handle, const double* red, const double* green,
                                     const double* blue, uint32_t rows, uint32_t cols,
                                     uint32_t c0, uint32_t c1, uint32_t s0, uint32_t s1);
#define PP_SCALING_ENTRY(IN, OUT)                                                              \
  int pp_scaling_process_##IN##_##OUT(void* handle, pelorix::PipelineContext* ctx,            \
                                      const pp_plane* in, pp_plane* out);                     \
  int pp_scaling_process_clr_##IN##_##OUT(void* handle, pelorix::PipelineContext* ctx,        \
                                          const pp_plane* in, pp_plane* out);
PP_SCALING_ENTRY(u8, u8)
PP_SCALING_ENTRY(u8, u16)
PP_SCALING_ENTRY(u8, f64)
PP_SCALING_ENTRY(u16, u8)
PP_SCALING_ENTRY(u16, u16)
PP_SCALING_ENTRY(u16, f64)
PP_SCALING_ENTRY(f64, u8)
PP_SCALING_ENTRY(f64, u16)
PP_SCALING_ENTRY(f64, f64)
#undef PP_SCALING_ENTRY
}
