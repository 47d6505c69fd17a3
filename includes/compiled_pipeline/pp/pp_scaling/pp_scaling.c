#include "pp/pp_scaling/pp_scaling.h"

#include <memory>

// The AVX2 and AVX-512 loops come from their own object when the build
// compiles it (it says so with PP_AVX2_OBJECTS_PP_SCALING); otherwise they
// are built here, by their target attributes.
#ifndef PP_AVX2_OBJECTS_PP_SCALING
#include "pp/pp_scaling/pp_scaling_avx2.c"
#endif

namespace pelorix::kernels::scaling {

Level best_level() {
#if defined(__x86_64__)
  static const Level level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
      return Level::avx512;
    if (__builtin_cpu_supports("avx2")) return Level::avx2;
    return Level::baseline;
  }();
  return level;
#else
  return Level::baseline;
#endif
}

bool roi_mean(const cv::Mat& plane, int64_t rows, int64_t cols, int64_t centre_row,
              int64_t centre_col, double& mean) {
  if (rows <= 0 || cols <= 0) {
    mean = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  const int64_t first_row = centre_row - rows / 2, first_col = centre_col - cols / 2;
  if (plane.type() != CV_64FC1 || first_row < 0 || first_col < 0 || first_row + rows > plane.rows ||
      first_col + cols > plane.cols)
    return false;
  double sum = 0.0;
  for (int64_t i = 0; i < rows; ++i) {
    const double* row = plane.ptr<double>(int(first_row + i)) + first_col;
    for (int64_t j = 0; j < cols; ++j) sum += row[j];
  }
  mean = sum / double(rows * cols);
  return true;
}

bool gain_matrices(const cv::Mat& red, const cv::Mat& green, const cv::Mat& blue,
                   int64_t roi_rows, int64_t roi_cols, int64_t centre_row, int64_t centre_col,
                   std::array<cv::Mat, 3>& gains) {
  const cv::Mat* planes[3] = {&red, &green, &blue};
  std::array<double, 3> means{};
  for (int k = 0; k < 3; ++k) {
    if (!roi_mean(*planes[k], roi_rows, roi_cols, centre_row, centre_col, means[size_t(k)]))
      return false;
    means[size_t(k)] = floored(means[size_t(k)]);
  }
  const double M = std::max(means[0], std::max(means[1], means[2]));
  // A dead calibration pixel (0, negative, not finite) would get a gain that
  // saturates it in every frame; it gets its channel's mean gain instead, the
  // gain scalar white balance gives the channel, so it follows its
  // neighbours.
  for (int k = 0; k < 3; ++k) {
    const cv::Mat& plane = *planes[k];
    const double neutral = means[size_t(k)] > kMeanFloor ? M / means[size_t(k)] : 1.0;
    cv::Mat g(plane.rows, plane.cols, CV_64F);
    for (int i = 0; i < plane.rows; ++i) {
      const double* src = plane.ptr<double>(i);
      double* dst = g.ptr<double>(i);
      for (int j = 0; j < plane.cols; ++j)
        dst[j] = src[j] >= kMeanFloor && std::isfinite(src[j]) ? M / src[j] : neutral;
    }
    gains[size_t(k)] = g;
  }
  return true;
}

namespace {

struct Kernel {
  Gains gains;
  std::array<cv::Mat, 3> matrices, made_with;  // the matrices in force, and the first ones
  void point_gains() {
    for (int k = 0; k < 3; ++k) gains.matrices[size_t(k)] = &matrices[size_t(k)];
  }
};

template <class In, class Out>
int process(void* handle, PipelineContext* ctx, const pp_plane* in, pp_plane* out) {
  if (!handle || !ctx || !in || !out) return -1;
  return guarded([&] {
    cv::Mat dst = mat_of(*out);
    run_mono<In, Out>(*ctx, mat_of(*in), dst);
  });
}

template <class In, class Out>
int process_clr(void* handle, PipelineContext* ctx, const pp_plane* in, pp_plane* out) {
  if (!handle || !ctx || !in || !out) return -1;
  return guarded([&] {
    const Planes src = planes_of(in);
    Planes dst = planes_of(out);
    run_colour<In, Out>(*ctx, src, dst, static_cast<Kernel*>(handle)->gains, best_level());
  });
}

std::array<cv::Mat, 3> copies(const double* r, const double* g, const double* b, int rows,
                              int cols) {
  return {cv::Mat(rows, cols, CV_64F, const_cast<double*>(r)).clone(),
          cv::Mat(rows, cols, CV_64F, const_cast<double*>(g)).clone(),
          cv::Mat(rows, cols, CV_64F, const_cast<double*>(b)).clone()};
}

}  // namespace
}  // namespace pelorix::kernels::scaling

using namespace pelorix::kernels;
using namespace pelorix::kernels::scaling;

void* pp_scaling_create(int64_t, int64_t) {
  try {
    return new Kernel();
  } catch (...) {
    return nullptr;
  }
}

void* pp_scaling_create_color(int64_t, int64_t, int64_t, int64_t, double red_gain,
                              double green_gain, double blue_gain, int64_t matrix_rows,
                              int64_t matrix_cols, const double* red_matrix,
                              const double* green_matrix, const double* blue_matrix) {
  if (matrix_rows < 0 || matrix_cols < 0 || matrix_rows > 32768 || matrix_cols > 32768)
    return nullptr;
  try {
    auto k = std::make_unique<Kernel>();
    k->gains.red = red_gain;
    k->gains.green = green_gain;
    k->gains.blue = blue_gain;
    k->gains.matrix_mode = true;
    if (matrix_rows > 0 && matrix_cols > 0 && red_matrix && green_matrix && blue_matrix)
      k->matrices = copies(red_matrix, green_matrix, blue_matrix, int(matrix_rows),
                           int(matrix_cols));
    k->made_with = k->matrices;
    k->point_gains();
    return k.release();
  } catch (...) {
    return nullptr;
  }
}

void pp_scaling_destroy(void* handle) { delete static_cast<Kernel*>(handle); }

int pp_scaling_set_wb_matrices(void* handle, const double* red, const double* green,
                               const double* blue, uint32_t rows, uint32_t cols) {
  if (!handle) return -1;
  auto& k = *static_cast<Kernel*>(handle);
  return guarded([&] {
    if (!red || !green || !blue)
      k.matrices = k.made_with;
    else
      k.matrices = copies(red, green, blue, int(rows), int(cols));
    k.point_gains();
  });
}

int pp_scaling_compute_wb_from_frame(void* handle, const double* red, const double* green,
                                     const double* blue, uint32_t rows, uint32_t cols,
                                     uint32_t c0, uint32_t c1, uint32_t s0, uint32_t s1) {
  if (!handle || !red || !green || !blue) return -1;
  auto& k = *static_cast<Kernel*>(handle);
  int status = -2;
  const int rc = guarded([&] {
    const auto planes = copies(red, green, blue, int(rows), int(cols));
    std::array<cv::Mat, 3> g;
    if (!gain_matrices(planes[0], planes[1], planes[2], s0, s1, c0, c1, g)) return;
    k.matrices = g;
    k.point_gains();
    status = 0;
  });
  return rc != 0 ? rc : status;
}

#define PP_SCALING_ENTRY(IN, OUT, TIN, TOUT)                                                 \
  int pp_scaling_process_##IN##_##OUT(void* handle, pelorix::PipelineContext* ctx,          \
                                      const pp_plane* in, pp_plane* out) {                  \
    return process<TIN, TOUT>(handle, ctx, in, out);                                        \
  }                                                                                          \
  int pp_scaling_process_clr_##IN##_##OUT(void* handle, pelorix::PipelineContext* ctx,      \
                                          const pp_plane* in, pp_plane* out) {              \
    return process_clr<TIN, TOUT>(handle, ctx, in, out);                                    \
  }
PP_SCALING_ENTRY(u8, u8, uint8_t, uint8_t)
PP_SCALING_ENTRY(u8, u16, uint8_t, uint16_t)
PP_SCALING_ENTRY(u8, f64, uint8_t, double)
PP_SCALING_ENTRY(u16, u8, uint16_t, uint8_t)
PP_SCALING_ENTRY(u16, u16, uint16_t, uint16_t)
PP_SCALING_ENTRY(u16, f64, uint16_t, double)
PP_SCALING_ENTRY(f64, u8, double, uint8_t)
PP_SCALING_ENTRY(f64, u16, double, uint16_t)
PP_SCALING_ENTRY(f64, f64, double, double)
