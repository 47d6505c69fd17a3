#include "postproc/qai_fingerprint.hpp"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/errors.hpp"
#include "plugins/qai/qai_wrapper.hpp"
#include "postproc/ai_helpers.hpp"

namespace pelorix {

namespace wrapper = plugins::qai_wrapper;

namespace {

constexpr const char* kQualifiedName = "Pelorix.postproc.qai_fingerprint.QAIFingerprint";

template <class T>
constexpr double full_scale_of() {
  if constexpr (std::is_same_v<T, uint8_t>) return MAX_UINT8_D;
  if constexpr (std::is_same_v<T, uint16_t>) return MAX_UINT16_D;
  return 1.0;
}

// Full scale of the input: 255 for 8-bit; the context for 16-bit (below 1
// counts as 65535) and float (below 1e-10 counts as 1).
template <class In>
double input_scale(const PipelineContext& ctx) {
  const double c = ctx.current_max_value;
  if constexpr (std::is_same_v<In, uint8_t>) return MAX_UINT8_D;
  if constexpr (std::is_same_v<In, uint16_t>) return c >= 1.0 ? c : MAX_UINT16_D;
  return c >= 1e-10 ? c : 1.0;
}

// The pass-through conversion of one plane; m is the input full scale.
template <class In, class Out>
void convert(const cv::Mat& in, cv::Mat& out, double m) {
  if constexpr (std::is_same_v<In, Out>) {
    if (in.data != out.data) in.copyTo(out);
    return;
  } else {
    const double f = MAX_UINT8_D / m;
    const double r = 1.0 / MAX_UINT8_D;
    for (int y = 0; y < in.rows; ++y) {
      const In* s = in.ptr<In>(y);
      Out* d = out.ptr<Out>(y);
      for (int x = 0; x < in.cols; ++x) {
        const double v = double(s[x]);
        if constexpr (std::is_same_v<In, uint8_t> && std::is_same_v<Out, uint16_t>)
          d[x] = uint16_t(s[x] * 257);
        else if constexpr (std::is_same_v<In, uint8_t>)  // to float64
          d[x] = v * r;
        else if constexpr (std::is_same_v<In, uint16_t> && std::is_same_v<Out, uint8_t>)
          d[x] = ai::trunc_clamped<uint8_t>(v * f, MAX_UINT8_D);
        else if constexpr (std::is_same_v<In, uint16_t>)  // to float64
          d[x] = v / m;
        else if constexpr (std::is_same_v<Out, uint8_t>)  // float64 to uint8
          d[x] = ai::trunc_clamped<uint8_t>(std::abs(v) * f, MAX_UINT8_D);
        else  // float64 to uint16
          d[x] = ai::trunc_clamped<uint16_t>((std::abs(v) * f) * 257.0, MAX_UINT16_D);
      }
    }
  }
}

// The ridge map (rows x cols, dense) into one output plane.
template <class Out>
void map_to_output(const uint8_t* map, cv::Mat& out) {
  const int cols = out.cols;
  for (int y = 0; y < out.rows; ++y) {
    const uint8_t* s = map + size_t(y) * cols;
    Out* d = out.ptr<Out>(y);
    if constexpr (std::is_same_v<Out, uint8_t>) {
      if (s != d) std::memcpy(d, s, size_t(cols));
    } else {
      for (int x = 0; x < cols; ++x) {
        if constexpr (std::is_same_v<Out, uint16_t>)
          d[x] = uint16_t(s[x] * 257);
        else
          d[x] = s[x] * (1.0 / MAX_UINT8_D);
      }
    }
  }
}

template <class In, class Out>
std::string path_name(bool colour) {
  return std::string(colour ? "pp_clr_" : "pp_") + pptype_name(pptype_of<In>) + "_" +
         pptype_name(pptype_of<Out>);
}

}  // namespace

QAIFingerprint::QAIFingerprint(ImageSize mono, ImageSize rgb, bool clr_)
    : TypedPostProc(mono, rgb, clr_), logger_(log::get("Pelorix.postproc.qai_fingerprint")) {
  supported_input = supported_output = PPTYPE_ALL_TYPED;
  preferred_input = preferred_output = PPTYPE_UINT8;
  fingerprint_available = wrapper::check_fingerprint_availability();
  fingerprint_initialized = 0;
  enabled = 0;
  ppi = 500;
  channel = 1;
  _reallocate_buffers(mono[0], mono[1]);
  if (!fingerprint_available) logger_->warn("[QAIFingerprint] Fingerprint plugin not installed");
}

QAIFingerprint::~QAIFingerprint() {
  if (fingerprint_initialized) wrapper::finalize_fingerprint();
}

void QAIFingerprint::set_individual_settings(const Dict& settings) {
  if (const Value* v = settings.get("ppi")) ppi = ai::settings_int32(*v, "ppi");
  if (const Value* v = settings.get("channel")) {
    const int32_t c = ai::settings_int32(*v, "channel");
    channel = (c < 0 || c > 2) ? 1 : c;
  }
  if (const Value* v = settings.get("enabled")) {
    requested_enabled = v->truthy() ? 1 : 0;
    apply_enabled(requested_enabled != 0);
  }
}

void QAIFingerprint::apply_enabled(bool on) {
  if (!on) {
    enabled = 0;  // the wrapper stays initialised for the next switch-on
    return;
  }
  if (fingerprint_initialized) {
    enabled = 1;
  } else if (!fingerprint_available) {
    enabled = 0;
    logger_->warn("[QAIFingerprint] Cannot enable: plugin not installed");
  } else if (wrapper::initialize_fingerprint()) {
    fingerprint_initialized = 1;
    enabled = 1;
    logger_->info("[QAIFingerprint] Initialized");
  } else {
    enabled = 0;
    logger_->error("[QAIFingerprint] Failed to initialize");
  }
}

void QAIFingerprint::individual_initialization(ImageSize size) {
  _ensure_buffers(size[0], size[1]);
  // The clean-up before a re-initialisation switched the step off; what the
  // settings asked for still holds. Without the plug-in the settings update
  // has said so already: a resize does not say it again.
  if (requested_enabled && !enabled && fingerprint_available) apply_enabled(true);
}

void QAIFingerprint::individual_cleanup() {
  if (!fingerprint_initialized) return;
  wrapper::finalize_fingerprint();
  fingerprint_initialized = 0;
  enabled = 0;
  logger_->info("[QAIFingerprint] Shutdown complete");
}

bool QAIFingerprint::_buffer_size_changed(int64_t rows, int64_t columns) const {
  return rows != buffer_height || columns != buffer_width;
}

void QAIFingerprint::_reallocate_buffers(int64_t rows, int64_t columns) {
  if (rows < 0 || columns < 0 || rows > INT_MAX || columns > INT_MAX)
    throw ValueError("invalid buffer size (" + std::to_string(rows) + ", " +
                     std::to_string(columns) + ")");
  cv::Mat in = cv::Mat::zeros(int(rows), int(columns), CV_8UC1);
  cv::Mat out = cv::Mat::zeros(int(rows), int(columns), CV_8UC1);
  input_buffer = in;
  output_buffer = out;
  buffer_height = rows;
  buffer_width = columns;
}

void QAIFingerprint::_ensure_buffers(int64_t rows, int64_t columns) {
  if (_buffer_size_changed(rows, columns)) _reallocate_buffers(rows, columns);
}

Dict QAIFingerprint::info() const {
  return Dict{{"name", "QAIFingerprint"},
              {"available", fingerprint_available != 0},
              {"initialized", fingerprint_initialized != 0},
              {"enabled", enabled != 0},
              {"ppi", ppi},
              {"channel", channel},
              {"buffer_size", int_pair(buffer_height, buffer_width)},
              {"requested_enabled", requested_enabled != 0}};
}

double QAIFingerprint::assumed_input_full_scale(int32_t in_type) const {
  return in_type == PPTYPE_UINT8 ? MAX_UINT8_D : 0.0;
}

KernelContract QAIFingerprint::get_kernel_contract() const {
  KernelContractFields f;
  f.module_name = "pp_qai_fingerprint";
  f.headers = {"pp/pp_qai_fingerprint/pp_qai_fingerprint.h"};
  f.object_files = {"pp/pp_qai_fingerprint/pp_qai_fingerprint.c"};
  f.dll_deps = {"fingerprint.dll"};
  f.create_symbol = "pp_qai_fingerprint_create";
  f.destroy_symbol = "pp_qai_fingerprint_destroy";
  f.process_symbols = {{{PPTYPE_UINT8, PPTYPE_UINT8}, "pp_qai_fingerprint_process_u8_u8"}};
  f.create_args = {{"int64_t", "@mono_height"}, {"int64_t", "@mono_width"}, {"int32_t", ppi}};
  f.stateful = true;
  f.process_reentrancy = "per_handle";
  f.forceinline_process = false;
  f.max_planes = 1;
  f.frozen_setting_dependencies = {"ppi"};
  return KernelContract(std::move(f));
}

template <class In, class Out>
void QAIFingerprint::run(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
  const cv::Mat* ins[] = {&in};
  cv::Mat* outs[] = {&out};
  process_planes<In, Out>(ctx, ins, outs, 1);
}

template <class In, class Out>
void QAIFingerprint::run_clr(PipelineContext& ctx, const Planes& in, Planes& out) {
  const cv::Mat* ins[] = {&in[0], &in[1], &in[2]};
  cv::Mat* outs[] = {&out[0], &out[1], &out[2]};
  process_planes<In, Out>(ctx, ins, outs, 3);
}

template <class In, class Out>
void QAIFingerprint::process_planes(PipelineContext& ctx, const cv::Mat* const* in,
                             cv::Mat* const* out, int planes) {
  constexpr bool same_type = std::is_same_v<In, Out>;
  constexpr double out_scale = full_scale_of<Out>();
  const bool colour = planes == 3;
  const int64_t rows = in[0]->rows, cols = in[0]->cols;
  const double m = input_scale<In>(ctx);

  auto pass_through = [&] {
    for (int k = 0; k < planes; ++k) convert<In, Out>(*in[k], *out[k], m);
    // A same-type copy keeps its scale.
    if (!same_type || std::is_same_v<In, uint8_t>) ctx.current_max_value = out_scale;
  };

  bool dense = true;
  for (int k = 0; k < planes; ++k) dense = dense && ai::all_dense({in[k], out[k]});
  if (!enabled || !fingerprint_initialized || !dense || rows > INT_MAX || cols > INT_MAX) {
    pass_through();
    return;
  }
  const cv::Mat& src = colour ? *in[channel == 0 ? 0 : channel == 2 ? 2 : 1] : *in[0];
  // The mono 8-bit-output paths let the wrapper write straight into the frame.
  const bool direct = !colour && std::is_same_v<Out, uint8_t> && out[0]->data != src.data;
  if (!(std::is_same_v<In, uint8_t> && direct)) {
    try {
      if (_buffer_size_changed(rows, cols)) _reallocate_buffers(rows, cols);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s.%s: %s\n", kQualifiedName, path_name<In, Out>(colour).c_str(),
                   e.what());
      return;
    }
  }

  const uint8_t* grey = src.data;
  if constexpr (!std::is_same_v<In, uint8_t>) {
    convert<In, uint8_t>(src, input_buffer, m);
    grey = input_buffer.data;
  }
  uint8_t* map = direct ? out[0]->data : output_buffer.data;
  int map_rows = 0, map_cols = 0;
  const int ok = wrapper::process_fingerprint_impl(grey, int(rows), int(cols), map, &map_rows,
                                                   &map_cols, ppi);
  if (!ok || (!direct && (map_rows <= 0 || map_cols <= 0))) {
    pass_through();
    return;
  }
  for (int k = 0; k < planes; ++k) map_to_output<Out>(map, *out[k]);
  // A map that covers less than the frame: the rest passes through, at the
  // map's scale.
  if (map_rows > 0 && map_cols > 0 && (map_rows < rows || map_cols < cols))
    for (int k = 0; k < planes; ++k)
      ai::fill_outside_block<In, Out>(*in[k], *out[k], map_rows, map_cols, m, out_scale);
  ctx.current_max_value = out_scale;
}

}  // namespace pelorix

namespace pelorix {
#define PELORIX_FP_PAIR(I, O)                                                              \
  template void QAIFingerprint::run<I, O>(PipelineContext&, const cv::Mat&, cv::Mat&);     \
  template void QAIFingerprint::run_clr<I, O>(PipelineContext&, const Planes&, Planes&);
PELORIX_FP_PAIR(uint8_t, uint8_t)
PELORIX_FP_PAIR(uint8_t, uint16_t)
PELORIX_FP_PAIR(uint8_t, double)
PELORIX_FP_PAIR(uint16_t, uint8_t)
PELORIX_FP_PAIR(uint16_t, uint16_t)
PELORIX_FP_PAIR(uint16_t, double)
PELORIX_FP_PAIR(double, uint8_t)
PELORIX_FP_PAIR(double, uint16_t)
PELORIX_FP_PAIR(double, double)
#undef PELORIX_FP_PAIR
}  // namespace pelorix
