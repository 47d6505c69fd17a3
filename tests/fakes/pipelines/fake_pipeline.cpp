// A compiled pipeline double. Mono: out = in * F / max_value, truncated and
// clamped to the output type, whose full scale F is 255 (uint8), 65535
// (uint16) or 1.0 (float64). Colour: each plane likewise, times its
// white-balance gain at that pixel. The output type (FAKE_PIPELINE_OUTPUT,
// a PIPELINE_OUTPUT_ code) is declared in the information record, unless
// FAKE_PIPELINE_UNDECLARED keeps the record of an older build that declares
// nothing. Export groups are left out by the build definitions; test-only
// exports ("fake_pipeline_*") let a test see what the loader passed.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "tools/compiled_pipeline_abi.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Instance {
  uint32_t mono_w, mono_h, rgb_w, rgb_h;
  std::vector<double> wb[3];
  uint32_t wb_rows = 0, wb_cols = 0;
};

std::atomic<int> g_live{0}, g_created{0}, g_destroyed{0}, g_resets{0};
uint32_t g_last_call[4];  // width, height, bit depth, max value
uint32_t g_last_roi[4];

#ifdef FAKE_PIPELINE_UNDECLARED_F64  // one build definition for two settings
#define FAKE_PIPELINE_UNDECLARED
#define FAKE_PIPELINE_OUTPUT PIPELINE_OUTPUT_FLOAT64
#endif
#ifndef FAKE_PIPELINE_OUTPUT
#define FAKE_PIPELINE_OUTPUT PIPELINE_OUTPUT_UINT8
#endif

#if FAKE_PIPELINE_OUTPUT == PIPELINE_OUTPUT_UINT16
using Out = uint16_t;
constexpr double kFullScale = 65535.0;
#elif FAKE_PIPELINE_OUTPUT == PIPELINE_OUTPUT_FLOAT64
using Out = double;
constexpr double kFullScale = 1.0;
#else
using Out = uint8_t;
constexpr double kFullScale = 255.0;
#endif

#ifdef FAKE_PIPELINE_UNDECLARED
struct OlderInfoRecord {
  uint32_t abi;
  const char* name;
} g_info{PELORIX_PIPELINE_ABI_VERSION, "fake"};
#else
PipelineInfoRecord g_info{sizeof(PipelineInfoRecord), PELORIX_PIPELINE_ABI_VERSION,
                          FAKE_PIPELINE_OUTPUT};
#endif

Out to_output(double v, uint16_t max_value) {
  return static_cast<Out>(std::clamp(v * kFullScale / max_value, 0.0, kFullScale));
}

}  // namespace

FAKE_EXPORT void* pipeline_create(uint32_t mono_w, uint32_t mono_h, uint32_t rgb_w,
                                  uint32_t rgb_h) {
  if (mono_w == 0 || mono_h == 0) return nullptr;
  ++g_live;
  ++g_created;
  return new Instance{mono_w, mono_h, rgb_w, rgb_h, {}, 0, 0};
}

FAKE_EXPORT void pipeline_destroy(void* handle) {
  --g_live;
  ++g_destroyed;
  delete static_cast<Instance*>(handle);
}

FAKE_EXPORT int pipeline_process_mono_into(void* handle, const uint16_t* frame, uint32_t width,
                                           uint32_t height, uint16_t bit_depth,
                                           uint16_t max_value, void* output) {
  uint32_t call[4] = {width, height, bit_depth, max_value};
  std::copy(call, call + 4, g_last_call);
  if (max_value == 0) return -2;
  auto* out = static_cast<Out*>(output);
  for (size_t i = 0; i < size_t{width} * height; ++i) out[i] = to_output(frame[i], max_value);
  return 0;
}

FAKE_EXPORT void* pipeline_get_info(void*) { return &g_info; }

#ifndef FAKE_PIPELINE_NO_ABI_VERSION
FAKE_EXPORT uint32_t pipeline_get_abi_version(void) { return PELORIX_PIPELINE_ABI_VERSION; }
#endif

FAKE_EXPORT PipelineDependencyStatus pipeline_check_dependencies(void*) {
  return PipelineDependencyStatus{1, 1, 0, 0, "libopencv_core.so.406"};
}

FAKE_EXPORT int pipeline_set_wb_matrices(void* handle, const double* red, const double* green,
                                         const double* blue, uint32_t rows, uint32_t cols) {
  auto* inst = static_cast<Instance*>(handle);
  const double* planes[3] = {red, green, blue};
  for (int k = 0; k < 3; ++k) inst->wb[k].assign(planes[k], planes[k] + size_t{rows} * cols);
  inst->wb_rows = rows;
  inst->wb_cols = cols;
  return 0;
}

#ifndef FAKE_PIPELINE_NO_WB_COMPUTE
FAKE_EXPORT int pipeline_compute_wb_matrices(void* handle, const double*, const double*,
                                             const double*, uint32_t rows, uint32_t cols,
                                             uint32_t c0, uint32_t c1, uint32_t s0, uint32_t s1) {
  uint32_t roi[4] = {c0, c1, s0, s1};
  std::copy(roi, roi + 4, g_last_roi);
  return static_cast<int>(rows * 1000 + cols);
}
#endif

FAKE_EXPORT void pipeline_reset_wb_matrices(void* handle) {
  auto* inst = static_cast<Instance*>(handle);
  for (auto& m : inst->wb) m.clear();
  inst->wb_rows = inst->wb_cols = 0;
  ++g_resets;
}

#ifndef FAKE_PIPELINE_NO_COLOR
FAKE_EXPORT int pipeline_process_color_into(void* handle, const double* red, const double* green,
                                            const double* blue, uint32_t width, uint32_t height,
                                            uint16_t bit_depth, uint16_t max_value, void* red_out,
                                            void* green_out, void* blue_out) {
  auto* inst = static_cast<Instance*>(handle);
  uint32_t call[4] = {width, height, bit_depth, max_value};
  std::copy(call, call + 4, g_last_call);
  if (max_value == 0) return -2;
  const double* in[3] = {red, green, blue};
  void* out[3] = {red_out, green_out, blue_out};
  const size_t n = size_t{width} * height;
  const bool gains = inst->wb_rows * inst->wb_cols == n;
  for (int k = 0; k < 3; ++k)
    for (size_t i = 0; i < n; ++i)
      static_cast<Out*>(out[k])[i] =
          to_output(in[k][i] * (gains ? inst->wb[k][i] : 1.0), max_value);
  return 0;
}
#endif

FAKE_EXPORT int fake_pipeline_live_handles(void) { return g_live; }
FAKE_EXPORT int fake_pipeline_created(void) { return g_created; }
FAKE_EXPORT int fake_pipeline_destroyed(void) { return g_destroyed; }
FAKE_EXPORT int fake_pipeline_resets(void) { return g_resets; }
FAKE_EXPORT void fake_pipeline_last_call(uint32_t out[4]) { std::copy(g_last_call, g_last_call + 4, out); }
FAKE_EXPORT void fake_pipeline_last_roi(uint32_t out[4]) { std::copy(g_last_roi, g_last_roi + 4, out); }
