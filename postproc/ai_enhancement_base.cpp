#include "postproc/ai_enhancement_base.hpp"

#include <climits>

#include "common/errors.hpp"
#include "postproc/ai_helpers.hpp"

namespace pelorix {

namespace {

template <class T>
constexpr double full_scale_of() {
  if constexpr (std::is_same_v<T, uint8_t>) return MAX_UINT8_D;
  if constexpr (std::is_same_v<T, uint16_t>) return MAX_UINT16_D;
  return 1.0;
}

// The pass-through conversion of one plane. s is the input's full scale
// (s16 or s64); `colour` picks the colour form of the 16-to-8-bit rule,
// which multiplies by the quotient rather than dividing the product.
template <class In, class Out>
void convert(const cv::Mat& in, cv::Mat& out, double s, bool colour) {
  if constexpr (std::is_same_v<In, Out>) {
    if (in.data != out.data) in.copyTo(out);
  } else {
    const double q = MAX_UINT8_D / s;
    for (int y = 0; y < in.rows; ++y) {
      const In* src = in.ptr<In>(y);
      Out* d = out.ptr<Out>(y);
      for (int x = 0; x < in.cols; ++x) {
        const double v = double(src[x]);
        if constexpr (std::is_same_v<In, uint8_t> && std::is_same_v<Out, uint16_t>)
          d[x] = uint16_t(src[x] * 257);
        else if constexpr (std::is_same_v<In, uint8_t>)
          d[x] = v / MAX_UINT8_D;
        else if constexpr (std::is_same_v<In, uint16_t> && std::is_same_v<Out, uint8_t>)
          d[x] = ai::trunc_clamped<uint8_t>(colour ? v * q : v * MAX_UINT8_D / s, MAX_UINT8_D);
        else if constexpr (std::is_same_v<In, uint16_t>)
          d[x] = v / s;
        else
          d[x] = ai::trunc_clamped<Out>(v / s * full_scale_of<Out>(), full_scale_of<Out>());
      }
    }
  }
}

}  // namespace

AIEnhancementBase::AIEnhancementBase(ImageSize mono, ImageSize rgb, bool clr_,
                                     const char* class_name, const char* logger_name)
    : TypedPostProc(mono, rgb, clr_), class_name_(class_name), logger_(log::get(logger_name)) {
  supported_input = supported_output = PPTYPE_ALL_TYPED;
  preferred_input = PPTYPE_UINT16;
  preferred_output = PPTYPE_UINT8;
  in_place = 0;
}

void AIEnhancementBase::record_enhance_result(int ok) {
  if (ok) {
    consecutive_failures = 0;
    return;
  }
  ++consecutive_failures;
  if (consecutive_failures < MAX_CONSECUTIVE_FAILURES) return;
  if (!gpu_degraded)
    logger_->warn("[{}] Disabled after {} consecutive enhancement failures", class_name_,
                  consecutive_failures);
  enabled = 0;
  gpu_degraded = 1;
}

double AIEnhancementBase::assumed_input_full_scale(int32_t in_type) const {
  return in_type == PPTYPE_UINT8 ? MAX_UINT8_D : 0.0;
}

void AIEnhancementBase::allocate_buffers(int64_t rows, int64_t cols) {
  if (rows < 0 || cols < 0 || rows > INT_MAX || cols > INT_MAX)
    throw ValueError("invalid frame size (" + std::to_string(rows) + ", " +
                     std::to_string(cols) + ")");
  for (cv::Mat* m : {&output_buffer, &r_plane, &g_plane, &b_plane}) m->release();
  buffer_height = rows;
  buffer_width = cols;
}

int AIEnhancementBase::enhance_u16(uint16_t* r, uint16_t* g, uint16_t* b, int rows, int cols,
                                   double scale, uint8_t* rgb, int* out_rows, int* out_cols) {
  const float f = float(1.0 / scale);
  const int64_t n = int64_t(rows) * cols;
  float* fr = r_plane.ptr<float>();
  float* fg = g_plane.ptr<float>();
  float* fb = b_plane.ptr<float>();
  for (int64_t i = 0; i < n; ++i) {
    fr[i] = float(r[i]) * f;
    fg[i] = float(g[i]) * f;
    fb[i] = float(b[i]) * f;
  }
  return enhance_f32(fr, fg, fb, rows, cols, rgb, out_rows, out_cols);
}

template <class In, class Out>
void AIEnhancementBase::run(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
  const cv::Mat* ins[] = {&in};
  cv::Mat* outs[] = {&out};
  process_planes<In, Out>(ctx, ins, outs, 1);
}

template <class In, class Out>
void AIEnhancementBase::run_clr(PipelineContext& ctx, const Planes& in, Planes& out) {
  const cv::Mat* ins[] = {&in[0], &in[1], &in[2]};
  cv::Mat* outs[] = {&out[0], &out[1], &out[2]};
  process_planes<In, Out>(ctx, ins, outs, 3);
}

template <class In, class Out>
void AIEnhancementBase::process_planes(PipelineContext& ctx, const cv::Mat* const* in,
                                cv::Mat* const* out, int planes) {
  constexpr double out_scale = full_scale_of<Out>();
  const bool colour = planes == 3;
  const int64_t rows = in[0]->rows, cols = in[0]->cols;
  const double cur = ctx.current_max_value;
  const double s16 = cur > 0.0 ? cur : MAX_UINT16_D;
  const double s64 = cur > 0.0 ? cur : 1.0;
  const double s_in = std::is_same_v<In, uint8_t>    ? MAX_UINT8_D
                      : std::is_same_v<In, uint16_t> ? s16
                                                     : s64;

  bool dense = true;
  for (int k = 0; k < planes; ++k) dense = dense && ai::all_dense({in[k], out[k]});
  const bool run_model = enabled && model_ready() && rows == buffer_height &&
                         cols == buffer_width && dense && rows > 0 && cols > 0;
  if (run_model) {
    if (r_plane.empty()) {
      const int r = int(rows), c = int(cols);
      output_buffer = cv::Mat::zeros(r, c, CV_8UC3);
      for (cv::Mat* m : {&r_plane, &g_plane, &b_plane}) *m = cv::Mat::zeros(r, c, CV_32FC1);
    }
    float* r = r_plane.ptr<float>();
    float* g = g_plane.ptr<float>();
    float* b = b_plane.ptr<float>();
    uint8_t* rgb = output_buffer.ptr<uint8_t>();
    int out_rows = 0, out_cols = 0, ok = 0;
    if (colour && std::is_same_v<In, uint16_t>) {
      ok = enhance_u16(reinterpret_cast<uint16_t*>(in[0]->data),
                       reinterpret_cast<uint16_t*>(in[1]->data),
                       reinterpret_cast<uint16_t*>(in[2]->data), int(rows), int(cols), s16, rgb,
                       &out_rows, &out_cols);
    } else {
      if constexpr (std::is_same_v<In, uint8_t>) {
        if (colour)
          ai::clr_u8_to_f32(in[0]->data, in[1]->data, in[2]->data, r, g, b, rows, cols);
        else
          ai::mono_u8_to_f32_rgb(in[0]->data, r, g, b, rows, cols);
      } else if constexpr (std::is_same_v<In, uint16_t>) {
        ai::mono_u16_to_f32_rgb(in[0]->ptr<uint16_t>(), r, g, b, rows, cols, s16);
      } else {
        if (colour)
          ai::clr_f64_to_f32(in[0]->ptr<double>(), in[1]->ptr<double>(), in[2]->ptr<double>(),
                             r, g, b, rows, cols, s64);
        else
          ai::mono_f64_to_f32_rgb(in[0]->ptr<double>(), r, g, b, rows, cols, s64);
      }
      ok = enhance_f32(r, g, b, int(rows), int(cols), rgb, &out_rows, &out_cols);
    }
    const bool success = ok != 0 && out_rows >= 1 && out_cols >= 1;
    record_enhance_result(success ? 1 : 0);
    if (success) {
      const int64_t br = std::min<int64_t>(out_rows, rows), bc = std::min<int64_t>(out_cols, cols);
      if (colour) {
        if constexpr (std::is_same_v<Out, uint8_t>)
          ai::rgb_to_clr_u8(rgb, out[0]->data, out[1]->data, out[2]->data, br, bc, cols);
        else if constexpr (std::is_same_v<Out, uint16_t>)
          ai::rgb_to_clr_u16(rgb, out[0]->ptr<uint16_t>(), out[1]->ptr<uint16_t>(),
                             out[2]->ptr<uint16_t>(), br, bc, cols);
        else
          ai::rgb_to_clr_f64(rgb, out[0]->ptr<double>(), out[1]->ptr<double>(),
                             out[2]->ptr<double>(), br, bc, cols);
      } else {
        if constexpr (std::is_same_v<Out, uint8_t>)
          ai::rgb_to_mono_u8(rgb, out[0]->data, br, bc, cols);
        else if constexpr (std::is_same_v<Out, uint16_t>)
          ai::rgb_to_mono_u16(rgb, out[0]->ptr<uint16_t>(), br, bc, cols);
        else
          ai::rgb_to_mono_f64(rgb, out[0]->ptr<double>(), br, bc, cols);
      }
      // A result smaller than the frame: the rest passes through, at the
      // result's scale, instead of keeping stale samples.
      if (br < rows || bc < cols)
        for (int k = 0; k < planes; ++k)
          ai::fill_outside_block<In, Out>(*in[k], *out[k], br, bc, s_in, out_scale);
      ctx.current_max_value = out_scale;
      return;
    }
  }

  const double s = std::is_same_v<In, uint16_t> ? s16 : s64;
  for (int k = 0; k < planes; ++k) convert<In, Out>(*in[k], *out[k], s, colour);
  // Same-type copies of 16-bit and float data keep their scale.
  if (!std::is_same_v<In, Out> || std::is_same_v<In, uint8_t>) ctx.current_max_value = out_scale;
}

#define PELORIX_ENH_PAIR(I, O)                                                                \
  template void AIEnhancementBase::run<I, O>(PipelineContext&, const cv::Mat&, cv::Mat&);     \
  template void AIEnhancementBase::run_clr<I, O>(PipelineContext&, const Planes&, Planes&);
PELORIX_ENH_PAIR(uint8_t, uint8_t)
PELORIX_ENH_PAIR(uint8_t, uint16_t)
PELORIX_ENH_PAIR(uint8_t, double)
PELORIX_ENH_PAIR(uint16_t, uint8_t)
PELORIX_ENH_PAIR(uint16_t, uint16_t)
PELORIX_ENH_PAIR(uint16_t, double)
PELORIX_ENH_PAIR(double, uint8_t)
PELORIX_ENH_PAIR(double, uint16_t)
PELORIX_ENH_PAIR(double, double)
#undef PELORIX_ENH_PAIR

}  // namespace pelorix
