// Wiener deconvolution kernel: conj(H) S / (|H|^2 S + Nn + eps) / N applied to
// a plane's real-to-complex spectrum, H the spectrum of a wrapped Gaussian
// point-spread function. The wienerFilter step (WienerFilter) runs these
// paths with the plans of its plan cache; compiled pipelines reach them
// through the entries at the end, with plans of their own.
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "compiled_pipeline/pp_kernel.hpp"

namespace pelorix::kernels::wiener {

// What a filter is made from: S, Nn, eps, N, sx, sy (N 0: none made).
using FilterKey = std::array<double, 6>;

// The buffers of one transform size (a plane plus its margins): the filter
// over the non-redundant half of the spectrum and the values it was made
// with, the work plane and its spectrum; and the point-spread function's
// widths. All from FFTW's allocator. Frames read the filter only: the
// point-spread function and its spectrum are made while the filter is (in
// its own buffer and the work spectrum), not kept.
struct Work {
  int rows = 0, cols = 0;
  double sigma_x = 1.0, sigma_y = 1.0;
  fftw_complex* filter = nullptr;
  FilterKey* filter_made_for = nullptr;
  double* plane = nullptr;
  fftw_complex* spectrum = nullptr;
  size_t half_cols() const { return size_t(cols) / 2 + 1; }
};

struct Plans {
  fftw_plan forward = nullptr;   // r2c, keeps its input
  fftw_plan backward = nullptr;  // c2r, overwrites its input
};

// Only the real parts of the powers enter the filter.
struct Powers {
  double signal = 1.0, noise = 0.1, epsilon = 1e-06;
};

// Frames from this many samples on are split into one piece per thread.
inline constexpr size_t kThreadedFrom = 256 * 256;
inline int threads_for_transform(int rows, int cols) {
  return size_t(rows) * size_t(cols) >= kThreadedFrom ? max_threads() : 1;
}

// Whether FFTW can run a plan made on its own buffers on this one.
inline bool fits_plans(const void* data) {
  return fftw_alignment_of(static_cast<double*>(const_cast<void*>(data))) == 0;
}

// The wrapped Gaussian: peak at (0, 0), sx along rows, sy along columns.
void fill_psf(double* buffer, int64_t rows, int64_t cols, double sx, double sy);
void fill_psf(fftw_complex* buffer, int64_t rows, int64_t cols, double sx, double sy);
// The spectrum over the non-redundant half of the wrapped Gaussian of rows x
// cols: the function is made in `psf` (rows x cols doubles), transformed by
// `forward` into `spectrum`.
void psf_spectrum(int rows, int cols, double sx, double sy, fftw_plan forward, double* psf,
                  fftw_complex* spectrum);
// Makes the filter when the powers, the widths or the size changed since it
// was made; uses the work spectrum.
void update_filter(const Work& w, fftw_plan forward, const Powers& p);
// Restores `input` into `output` (either may be the work plane).
void filter_plane(const Work& w, const Plans& plans, const Powers& p, const double* input,
                  double* output);

// The full scale the data stands on: the context's, or the input type's own
// when the context holds none (0, negative or NaN).
template <class In>
double incoming_full_scale(const PipelineContext& ctx) {
  if (ctx.current_max_value > 0.0) return ctx.current_max_value;
  return std::is_same_v<In, uint16_t> ? MAX_UINT16_D : MAX_UINT8_D;
}

// Truncating conversions with the limits of the output type; NaN gives 0.
inline uint8_t to_u8(double v) {
  if (!(v > 0.0)) return 0;
  return v > MAX_UINT8_D ? 255 : static_cast<uint8_t>(v);
}
inline uint16_t to_u16(double v) {
  if (!(v > 0.0)) return 0;
  return v > MAX_UINT16_D ? 65535 : static_cast<uint16_t>(v);
}

// Without plans a plane only changes type.
template <class In, class Out>
void pass_through(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out, int rows, int cols) {
  if constexpr (std::is_same_v<In, Out>) {
    if (in.data != out.data)
      for (int r = 0; r < rows; ++r)
        std::memcpy(out.ptr<Out>(r), in.ptr<In>(r), sizeof(In) * size_t(cols));
  } else {
    const double f = MAX_UINT8_D / incoming_full_scale<In>(ctx);
#pragma omp parallel for num_threads(threads_for(size_t(rows) * size_t(cols))) schedule(static)
    for (int r = 0; r < rows; ++r) {
      const In* src = in.ptr<In>(r);
      Out* dst = out.ptr<Out>(r);
      for (int c = 0; c < cols; ++c) {
        if constexpr (std::is_same_v<Out, uint8_t>)
          dst[c] = to_u8(double(src[c]) * f);
        else if constexpr (std::is_same_v<Out, uint16_t>)
          dst[c] = std::is_same_v<In, double> ? to_u16(double(src[c])) : Out(src[c]);
        else
          dst[c] = double(src[c]);
      }
    }
    // Scaled to 8 bits: the next step must see that scale.
    if constexpr (std::is_same_v<Out, uint8_t>) ctx.current_max_value = MAX_UINT8_D;
  }
}

// One plane: into the work plane (zero margins), restored, and out in the
// output type; a double plane of the work's size and alignment is
// transformed where it lies. No plans: the plane passes through.
template <class In, class Out>
void run_plane(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out, const Work& w,
               const Plans* plans, const Powers& p) {
  int rows = int(std::max<int64_t>(0, std::min<int64_t>({ctx.frame_height, in.rows, out.rows})));
  int cols = int(std::max<int64_t>(0, std::min<int64_t>({ctx.frame_width, in.cols, out.cols})));
  if (!plans) {
    pass_through<In, Out>(ctx, in, out, rows, cols);
    return;
  }
  rows = std::min(rows, w.rows);
  cols = std::min(cols, w.cols);
  if (rows > 0 && cols > 0) {
    const bool whole = rows == w.rows && cols == w.cols;
    auto direct = [&](const cv::Mat& m) { return whole && m.isContinuous() && fits_plans(m.data); };
    const double* source = w.plane;
    if constexpr (std::is_same_v<In, double>) {
      if (direct(in)) source = in.ptr<double>();
    }
    if (source == w.plane) {
      double* X = w.plane;
      const int stride = w.cols;
#pragma omp parallel for num_threads(threads_for(size_t(rows) * size_t(cols))) schedule(static)
      for (int r = 0; r < w.rows; ++r) {
        double* dst = X + size_t(r) * stride;
        if (r >= rows) {
          std::fill(dst, dst + stride, 0.0);  // the margin is zero
          continue;
        }
        const In* src = in.ptr<In>(r);
        for (int c = 0; c < cols; ++c) dst[c] = double(src[c]);
        std::fill(dst + cols, dst + stride, 0.0);
      }
    }
    double* target = w.plane;
    if constexpr (std::is_same_v<Out, double>) {
      if (direct(out)) target = out.ptr<double>();
    }
    filter_plane(w, *plans, p, source, target);

    if (target == w.plane) {
      const double f =
          std::is_same_v<Out, uint8_t> ? MAX_UINT8_D / incoming_full_scale<In>(ctx) : 1.0;
      const double* Y = w.plane;
      const int stride = w.cols;
#pragma omp parallel for num_threads(threads_for(size_t(rows) * size_t(cols))) schedule(static)
      for (int r = 0; r < rows; ++r) {
        const double* src = Y + size_t(r) * stride;
        Out* dst = out.ptr<Out>(r);
        for (int c = 0; c < cols; ++c) {
          if constexpr (std::is_same_v<Out, uint8_t>)
            dst[c] = to_u8(src[c] * f);
          else if constexpr (std::is_same_v<Out, uint16_t>)
            dst[c] = to_u16(src[c]);
          else
            dst[c] = src[c];
        }
      }
    }
  }
  if constexpr (std::is_same_v<Out, uint8_t>) ctx.current_max_value = MAX_UINT8_D;
}

}  // namespace pelorix::kernels::wiener

extern "C" {
// A mono kernel for planes of mono_height x mono_width with its own plans:
// measured ones when FFTW's wisdom holds them, else estimated ones.
void* pp_wiener_create(int64_t mono_height, int64_t mono_width, double sigma_x, double sigma_y,
                       double noise_power, double signal_power, double epsilon);
void pp_wiener_destroy(void* handle);
#define PP_WIENER_ENTRY(IN, OUT)                                                        \
  int pp_wiener_process_##IN##_##OUT(void* handle, pelorix::PipelineContext* ctx,   \
                                     const pp_plane* in, pp_plane* out);
PP_WIENER_ENTRY(u8, u8)
PP_WIENER_ENTRY(u8, u16)
PP_WIENER_ENTRY(u8, f64)
PP_WIENER_ENTRY(u16, u8)
PP_WIENER_ENTRY(u16, u16)
PP_WIENER_ENTRY(u16, f64)
PP_WIENER_ENTRY(f64, u8)
PP_WIENER_ENTRY(f64, u16)
PP_WIENER_ENTRY(f64, f64)
#undef PP_WIENER_ENTRY
}
