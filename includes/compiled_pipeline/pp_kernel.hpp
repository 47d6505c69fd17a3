// The ground the processing kernels stand on, shared by the program's steps
// and by compiled pipelines (which build these sources themselves): the
// sample types, the context handed to every typed path, the thread count of
// parallel loops, and the runner's own conversions between sample types, so
// that a compiled chain converts exactly as the runner does.
#pragma once

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>

// One plane as a compiled pipeline hands it to a kernel: rows x cols samples
// of `depth` (CV_8U, CV_16U or CV_64F), `step` bytes from one row to the next.
extern "C" {
typedef struct pp_plane {
  void* data;
  int64_t rows;
  int64_t cols;
  int64_t step;
  int32_t depth;
} pp_plane;
}

namespace pelorix {

// Pipeline data-type bits.
enum PPType : int32_t {
  PPTYPE_FRAME = 1,
  PPTYPE_UINT8 = 2,
  PPTYPE_UINT16 = 4,
  PPTYPE_FLOAT32 = 8,
  PPTYPE_FLOAT64 = 16,
  PPTYPE_COMPLEX128 = 32,
};
inline constexpr int32_t PPTYPE_ALL_TYPED = PPTYPE_UINT8 | PPTYPE_UINT16 | PPTYPE_FLOAT64;  // 22

inline constexpr double MAX_UINT8_D = 255.0;
inline constexpr double MAX_UINT16_D = 65535.0;

// Red, green, blue planes of one colour image.
using Planes = std::array<cv::Mat, 3>;

// Handed to every typed path.
struct PipelineContext {
  int64_t frame_width = 0;   // columns of the planes in work
  int64_t frame_height = 0;  // rows of the planes in work
  int64_t sensor_width = 0;
  int64_t sensor_height = 0;
  uint16_t sensor_bit_depth = 0;
  uint16_t sensor_max_value = 0;
  // The sample values that stand for black and for full scale in the data
  // now flowing.
  double current_max_value = 0.0;
  double current_min_value = 0.0;
  // 1 when the planes are cut for a raw-frame query rather than the live path.
  int32_t flag = 0;
};

// A kernel's process entry as compiled pipelines call it: one plane in and
// out in mono, three (red, green, blue) in colour. 0 on success.
using pp_process_fn = int (*)(void* handle, PipelineContext* ctx, const pp_plane* in,
                              pp_plane* out);

namespace kernels {

inline cv::Mat mat_of(const pp_plane& p) {
  return cv::Mat(int(p.rows), int(p.cols), CV_MAKETYPE(p.depth, 1), p.data, size_t(p.step));
}
inline pp_plane plane_of(const cv::Mat& m) {
  return pp_plane{m.data, m.rows, m.cols, int64_t(m.step[0]), m.depth()};
}
inline Planes planes_of(const pp_plane* p) { return {mat_of(p[0]), mat_of(p[1]), mat_of(p[2])}; }

// Runs a kernel entry and turns what it throws into a status: no exception
// crosses a compiled pipeline's exports.
template <class Fn>
int guarded(Fn&& fn) noexcept {
  try {
    fn();
    return 0;
  } catch (...) {
    return -1;
  }
}

// Where parallel loops take their thread count: the program points it at its
// process-wide count; a compiled pipeline takes its thread's OpenMP default,
// which its host sets before each call.
using ThreadCount = int (*)();
inline ThreadCount& thread_count_source() {
  static ThreadCount source = nullptr;
  return source;
}
inline int max_threads() {
  const ThreadCount source = thread_count_source();
  return source ? source() : omp_get_max_threads();
}
// The count for a parallel region over `samples` samples: 1 where starting
// threads would cost more than the work.
inline int threads_for(size_t samples) { return samples < 32768 ? 1 : max_threads(); }

// The full scale of a sample type when the data claims none.
inline double natural_full_scale(int depth) {
  return depth == CV_16U ? MAX_UINT16_D : MAX_UINT8_D;
}
inline double full_scale(int32_t type) {
  return type == PPTYPE_UINT16 ? MAX_UINT16_D : MAX_UINT8_D;
}
// The scale the data claims, or its type's own when the claim is unusable.
inline double effective_max(double m, int32_t type) { return m > 0.0 ? m : full_scale(type); }

// The full scale of a frame's samples, as the runner takes it.
inline double frame_full_scale(uint16_t bit_depth, uint16_t max_value) {
  if (max_value > 0) return max_value;
  if (bit_depth >= 1 && bit_depth <= 16) return double((1u << bit_depth) - 1);
  return MAX_UINT16_D;
}

inline int cv_depth_of_type(int32_t pptype) {
  return pptype == PPTYPE_UINT8 ? CV_8U : pptype == PPTYPE_UINT16 ? CV_16U : CV_64F;
}

}  // namespace kernels

// The program's standard conversion of a plane from one sample type to
// another, keeping brightness: integer outputs are scaled from
// ctx.current_max_value to their full scale (a maximum of 0, negative or NaN
// counts as the input type's natural full scale), clamped and rounded, and
// the context then records the output's full scale; same-type copies and
// double outputs keep the context as it is. `out` must be allocated.
inline void convert_plane(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
  const int din = in.depth(), dout = out.depth();
  if (din == dout) {
    if (in.data != out.data) in.copyTo(out);
    return;
  }
  if (dout == CV_64F) {
    in.convertTo(out, CV_64F);
    return;
  }
  double in_scale = ctx.current_max_value;
  if (!(in_scale > 0.0)) in_scale = kernels::natural_full_scale(din);
  const double out_scale = dout == CV_8U ? MAX_UINT8_D : MAX_UINT16_D;
  in.convertTo(out, dout, out_scale / in_scale);
  ctx.current_max_value = out_scale;
}

namespace kernels {

// The runner's rescaling of data to the full scale a step assumes.
inline void scale_data(const cv::Mat& in, cv::Mat& out, double factor) {
  in.convertTo(out, in.depth(), factor);
}

// The runner's display conversion: 8-bit data is scaled to 255 when its
// claimed full scale differs; other types go through the standard
// conversion.
inline void to_display_u8_serial(PipelineContext ctx, const cv::Mat& in, cv::Mat& out) {
  if (in.depth() == CV_8U) {
    const double m = ctx.current_max_value;
    if (m > 0.0 && m != MAX_UINT8_D)
      in.convertTo(out, CV_8U, MAX_UINT8_D / m);
    else
      in.copyTo(out);
    return;
  }
  convert_plane(ctx, in, out);
}

// The same in row stripes on OpenCV's worker threads for large frames (the
// conversion is the bulk of an empty chain's per-frame cost); the values do
// not depend on the stripes.
inline void to_display_u8(const PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
  constexpr int kStripeRows = 64;
  if (in.total() < (1u << 18) || in.rows < 2 * kStripeRows) {
    to_display_u8_serial(ctx, in, out);
    return;
  }
  const int stripes = (in.rows + kStripeRows - 1) / kStripeRows;
  cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& r) {
    const cv::Range rows(r.start * kStripeRows, std::min(in.rows, r.end * kStripeRows));
    cv::Mat dst = out.rowRange(rows);
    to_display_u8_serial(ctx, in.rowRange(rows), dst);
  });
}

}  // namespace kernels
}  // namespace pelorix
