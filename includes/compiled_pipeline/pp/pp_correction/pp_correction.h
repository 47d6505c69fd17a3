// Bad-pixel correction kernel: each listed pixel (row, column) takes the mean
// of its up to four edge neighbours inside the plane, in list order (an
// earlier listed neighbour gives its corrected value). The pixelCorrection
// step runs these paths; compiled pipelines reach them through the entries
// below.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "compiled_pipeline/pp_kernel.hpp"

namespace pelorix::kernels::correction {

// A list of pixels in correction order, with what a frame pass needs.
struct PixelList {
  std::vector<int64_t> rows, cols;
  // Per entry, for up, down, left, right: the latest earlier entry at that
  // neighbour, or -1.
  std::vector<std::array<int32_t, 4>> earlier;
  size_t size() const { return rows.size(); }
};

// Fills `earlier` from rows and cols.
void link_neighbours(PixelList& list);

template <class T>
inline T& at(cv::Mat& m, int64_t r, int64_t c) {
  return m.ptr<T>(int(r))[c];
}

template <class T>
double mean_of(double sum, int n) {
  if constexpr (std::is_same_v<T, double>)
    return sum / n;
  else
    return double(uint32_t(sum) / uint32_t(n));
}

// Corrects `plane` in place, in list order.
template <class T>
void correct_in_place(cv::Mat& plane, int64_t rows, int64_t cols, const PixelList& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    const int64_t r = list.rows[i], c = list.cols[i];
    if (r < 0 || r >= rows || c < 0 || c >= cols) continue;
    // Integer samples sum exactly in a double as in an unsigned 32-bit sum.
    double sum = 0.0;
    int n = 0;
    if (r >= 1) sum += at<T>(plane, r - 1, c), ++n;
    if (r < rows - 1) sum += at<T>(plane, r + 1, c), ++n;
    if (c >= 1) sum += at<T>(plane, r, c - 1), ++n;
    if (c < cols - 1) sum += at<T>(plane, r, c + 1), ++n;
    if (n) at<T>(plane, r, c) = T(mean_of<T>(sum, n));
  }
}

// The step's per-type conversions, with the scales fixed per call.
template <class In, class Out>
struct Converter {
  double factor = 1.0;
  explicit Converter(const PipelineContext& ctx) {
    const double m = ctx.current_max_value;
    const bool known = m > 0.0 && std::isfinite(m);
    if constexpr (std::is_same_v<In, uint16_t> && std::is_same_v<Out, double>)
      factor = 1.0 / MAX_UINT16_D;
    // Double input carries the scale the context records: 255 after an 8-bit
    // input, 1.0 after a 16-bit one.
    if constexpr (std::is_same_v<In, double> && std::is_same_v<Out, uint8_t>)
      factor = known ? MAX_UINT8_D / m : 1.0;
    if constexpr (std::is_same_v<In, double> && std::is_same_v<Out, uint16_t>)
      factor = known ? MAX_UINT16_D / m : MAX_UINT16_D;
  }
  Out operator()(In v) const {
    if constexpr (std::is_same_v<In, uint8_t> && std::is_same_v<Out, uint16_t>) {
      return Out(v * 257);
    } else if constexpr (std::is_same_v<In, uint16_t> && std::is_same_v<Out, uint8_t>) {
      return Out(v / 257);  // v * (255 / 65535), truncated
    } else if constexpr (std::is_same_v<In, double>) {
      const double s = v * factor;
      if (!(s > 0.0)) return 0;  // negatives and NaN
      constexpr double X = std::is_same_v<Out, uint8_t> ? MAX_UINT8_D : MAX_UINT16_D;
      return s > X ? Out(X) : Out(s);
    } else {
      return Out(double(v) * factor);
    }
  }
  void record(PipelineContext& ctx) const {
    if constexpr (std::is_same_v<Out, uint8_t>)
      ctx.current_max_value = MAX_UINT8_D;
    else if constexpr (std::is_same_v<In, Out>)
      return;
    else if constexpr (std::is_same_v<Out, uint16_t>)
      ctx.current_max_value = MAX_UINT16_D;
    else if constexpr (std::is_same_v<In, uint8_t>)
      ctx.current_max_value = MAX_UINT8_D;
    else
      ctx.current_max_value = 1.0;
  }
};

// out = convert(corrected(in)) without writing into `in`: every sample is
// converted, then each listed pixel gets its corrected value, computed in the
// input type exactly as the in-place correction would.
template <class In, class Out>
void correct_converted(const cv::Mat& in, cv::Mat& out, int64_t rows, int64_t cols,
                       const PixelList& list, std::vector<double>& corrected,
                       const Converter<In, Out>& convert) {
#pragma omp parallel for num_threads(threads_for(size_t(rows) * size_t(cols))) schedule(static)
  for (int64_t r = 0; r < rows; ++r) {
    const In* src = in.ptr<In>(int(r));
    Out* dst = out.ptr<Out>(int(r));
    for (int64_t c = 0; c < cols; ++c) dst[c] = convert(src[c]);
  }
  const int64_t dr[4] = {-1, 1, 0, 0}, dc[4] = {0, 0, -1, 1};
  for (size_t i = 0; i < list.size(); ++i) {
    const int64_t r = list.rows[i], c = list.cols[i];
    if (r < 0 || r >= rows || c < 0 || c >= cols) continue;
    double sum = 0.0;
    int n = 0;
    for (int k = 0; k < 4; ++k) {
      const int64_t nr = r + dr[k], nc = c + dc[k];
      if (nr < 0 || nr >= rows || nc < 0 || nc >= cols) continue;
      const int32_t e = list.earlier[i][k];
      sum += e >= 0 ? corrected[size_t(e)] : double(in.ptr<In>(int(nr))[nc]);
      ++n;
    }
    corrected[i] = n ? mean_of<In>(sum, n) : double(in.ptr<In>(int(r))[c]);
    at<Out>(out, r, c) = convert(In(corrected[i]));
  }
}

// One plane of the correction at the context's frame size: a same-type path
// copies and corrects in place, another converts with the corrected values.
// `corrected` holds one value per listed pixel.
template <class In, class Out>
void correct_plane(const PipelineContext& ctx, const Converter<In, Out>& convert, const cv::Mat& in,
                   cv::Mat& out, const PixelList& list, std::vector<double>& corrected) {
  const int64_t rows = std::max<int64_t>(0, std::min<int64_t>({ctx.frame_height, in.rows, out.rows}));
  const int64_t cols = std::max<int64_t>(0, std::min<int64_t>({ctx.frame_width, in.cols, out.cols}));
  if constexpr (std::is_same_v<In, Out>) {
    if (in.data != out.data)
      for (int64_t r = 0; r < rows; ++r)
        std::memcpy(out.ptr<Out>(int(r)), in.ptr<In>(int(r)), sizeof(In) * size_t(cols));
    if (list.size()) correct_in_place<Out>(out, rows, cols, list);
  } else {
    correct_converted<In, Out>(in, out, rows, cols, list, corrected, convert);
  }
}

}  // namespace pelorix::kernels::correction

extern "C" {
// A mono kernel over `count` listed pixels (rows[i], cols[i]).
void* pp_correction_create(int64_t mono_height, int64_t mono_width, int32_t count,
                           const int64_t* rows, const int64_t* cols);
void pp_correction_destroy(void* handle);
#define PP_CORRECTION_ENTRY(IN, OUT)                                                      \
  int pp_correction_process_##IN##_##OUT(void* handle, pelorix::PipelineContext* ctx, \
                                         const pp_plane* in, pp_plane* out);
PP_CORRECTION_ENTRY(u8, u8)
PP_CORRECTION_ENTRY(u8, u16)
PP_CORRECTION_ENTRY(u8, f64)
PP_CORRECTION_ENTRY(u16, u8)
PP_CORRECTION_ENTRY(u16, u16)
PP_CORRECTION_ENTRY(u16, f64)
PP_CORRECTION_ENTRY(f64, u8)
PP_CORRECTION_ENTRY(f64, u16)
PP_CORRECTION_ENTRY(f64, f64)
#undef PP_CORRECTION_ENTRY
}
