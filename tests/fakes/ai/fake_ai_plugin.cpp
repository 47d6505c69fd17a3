// A fake AI plug-in library with the exports of every qai and ixa_ai plug-in
// (see plugins/qai/qai_plugin_abi.h): deterministic results and fault knobs.
//   fingerprint: grey < 128 -> 0 (ridge), else 255
//   enhancement: v = round(channel x 255) -> R = v(r), G = 255 - v(g), B = v(b) / 2
//   gesture: a fixed box and digit (knobs), planes' samples recorded
// Knobs and counters through fake_ai_control / fake_ai_get (one set per
// loaded library file). The fingerprint call can be made slow
// ("call_delay_us") or held until "hold" is cleared; "in_call" counts the
// calls inside, "release_during_call" the releases that came meanwhile.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex mutex;
std::map<std::string, int> knobs;

void reset() {
  knobs = {{"fail_init", 0},   {"fail_next", 0},    {"short_rows", 0},   {"short_cols", 0},
           {"zero_dims", 0},   {"gesture_cx", 40},  {"gesture_cy", 40},  {"gesture_w", 20},
           {"gesture_h", 16},  {"gesture_digit", 7}, {"gesture_detect_result", 1},
           {"init_calls", 0},  {"release_calls", 0}, {"process_calls", 0}, {"load_calls", 0},
           {"loaded_size", 0}, {"last_ppi", 0},     {"last_rows", 0},    {"last_cols", 0},
           {"last_r0", -1},    {"last_g0", -1},     {"last_b0", -1},     {"last_max", -1},
           {"last_scale_x1000", 0}, {"static_model", -1}, {"call_delay_us", 0},
           {"hold", 0}, {"in_call", 0}, {"release_during_call", 0}};
}

int& knob(const char* key) {
  if (knobs.empty()) reset();
  return knobs[key];
}

// Counts a call; true when the call is to fail.
bool take_call() {
  ++knob("process_calls");
  int& fails = knob("fail_next");
  if (fails > 0) {
    --fails;
    return true;
  }
  return false;
}

void out_dims(int rows, int cols, int* out_rows, int* out_cols) {
  if (knob("zero_dims")) {
    *out_rows = *out_cols = 0;
    return;
  }
  *out_rows = std::max(0, rows - knob("short_rows"));
  *out_cols = std::max(0, cols - knob("short_cols"));
}

uint8_t unit_to_byte(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 1.0) return 255;
  return uint8_t(std::lround(v * 255.0));
}

// The enhancement of one pixel; the block of (out_rows, out_cols) is written.
template <class Read>
int enhance(Read&& read, int rows, int cols, uint8_t* rgb, int* out_rows, int* out_cols) {
  if (take_call()) return 0;
  knob("last_rows") = rows;
  knob("last_cols") = cols;
  int orows = 0, ocols = 0;
  out_dims(rows, cols, &orows, &ocols);
  for (int y = 0; y < orows; ++y)
    for (int x = 0; x < ocols; ++x) {
      const size_t i = size_t(y) * cols + x;
      double r, g, b;
      read(i, r, g, b);
      uint8_t* px = rgb + i * 3;
      px[0] = unit_to_byte(r);
      px[1] = uint8_t(255 - unit_to_byte(g));
      px[2] = uint8_t(unit_to_byte(b) / 2);
    }
  *out_rows = orows;
  *out_cols = ocols;
  return 1;
}

int run_f32(const float* r, const float* g, const float* b, int rows, int cols, uint8_t* rgb,
            int* out_rows, int* out_cols) {
  std::lock_guard lock(mutex);
  return enhance(
      [&](size_t i, double& R, double& G, double& B) {
        R = r[i];
        G = g[i];
        B = b[i];
      },
      rows, cols, rgb, out_rows, out_cols);
}

int init_common() {
  std::lock_guard lock(mutex);
  ++knob("init_calls");
  return knob("fail_init") ? 0 : 1;
}

void release_common() {
  std::lock_guard lock(mutex);
  ++knob("release_calls");
  if (knob("in_call") > 0) ++knob("release_during_call");
}

// Counts a call inside the plug-in for its scope; the slow part of a call
// (delay, hold) runs without the fake's lock, as a real plug-in's work does.
class InCall {
 public:
  InCall() {
    int delay_us;
    {
      std::lock_guard lock(mutex);
      ++knob("in_call");
      delay_us = knob("call_delay_us");
    }
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (!knob("hold")) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
  }
  ~InCall() {
    std::lock_guard lock(mutex);
    --knob("in_call");
  }
};

bool file_exists(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

}  // namespace

// ---- test control

FAKE_EXPORT int fake_ai_control(const char* key, int value) {
  std::lock_guard lock(mutex);
  if (std::strcmp(key, "reset") == 0) {
    reset();
    return 0;
  }
  int& k = knob(key);
  const int old = k;
  k = value;
  return old;
}

FAKE_EXPORT int fake_ai_get(const char* key) {
  std::lock_guard lock(mutex);
  return knob(key);
}

// ---- fingerprint.dll

FAKE_EXPORT int qai_fp_init(void) { return init_common(); }
FAKE_EXPORT void qai_fp_release(void) { release_common(); }

FAKE_EXPORT int qai_fp_process(const uint8_t* grey, int rows, int cols, uint8_t* map,
                               int* out_rows, int* out_cols, int ppi) {
  const InCall in_call;
  std::lock_guard lock(mutex);
  if (take_call()) return 0;
  knob("last_ppi") = ppi;
  knob("last_r0") = grey[0];
  int orows = 0, ocols = 0;
  out_dims(rows, cols, &orows, &ocols);
  // With zero_dims the whole map is still written: only the reported size lies.
  const int wr = knob("zero_dims") ? rows : orows, wc = knob("zero_dims") ? cols : ocols;
  for (int y = 0; y < wr; ++y)
    for (int x = 0; x < wc; ++x) {
      const size_t i = size_t(y) * cols + x;
      map[i] = grey[i] < 128 ? 0 : 255;
    }
  *out_rows = orows;
  *out_cols = ocols;
  return 1;
}

// ---- enhancement.dll (version 2)

FAKE_EXPORT int qai_enh_model_dims(int model_size, int* height, int* width) {
  if (model_size == 600) {
    *height = 6;
    *width = 8;
    return 1;
  }
  if (model_size == 900) {
    *height = 9;
    *width = 12;
    return 1;
  }
  return 0;
}

FAKE_EXPORT int qai_enh_load(const char* model_path, int model_size) {
  std::lock_guard lock(mutex);
  ++knob("load_calls");
  if (knob("fail_init") || !file_exists(model_path)) return 0;
  knob("loaded_size") = model_size;
  return 1;
}

FAKE_EXPORT int qai_enh_run_f32(const float* r, const float* g, const float* b, int rows,
                                int cols, uint8_t* rgb, int* out_rows, int* out_cols) {
  return run_f32(r, g, b, rows, cols, rgb, out_rows, out_cols);
}

FAKE_EXPORT int qai_enh_run_u16(const uint16_t* r, const uint16_t* g, const uint16_t* b,
                                int rows, int cols, double full_scale, uint8_t* rgb,
                                int* out_rows, int* out_cols) {
  std::lock_guard lock(mutex);
  knob("last_scale_x1000") = int(std::lround(full_scale * 1000.0));
  return enhance(
      [&](size_t i, double& R, double& G, double& B) {
        R = r[i] / full_scale;
        G = g[i] / full_scale;
        B = b[i] / full_scale;
      },
      rows, cols, rgb, out_rows, out_cols);
}

// ---- enhancement_v1.dll

FAKE_EXPORT int qai_enh1_init(const char* models_dir, int use_static_model) {
  {
    std::lock_guard lock(mutex);
    knob("static_model") = use_static_model;
  }
  return init_common();
}
FAKE_EXPORT void qai_enh1_release(void) { release_common(); }
FAKE_EXPORT int qai_enh1_run_f32(const float* r, const float* g, const float* b, int rows,
                                 int cols, uint8_t* rgb, int* out_rows, int* out_cols) {
  return run_f32(r, g, b, rows, cols, rgb, out_rows, out_cols);
}

// ---- ixa_enhancement.dll

FAKE_EXPORT int ixa_enh_init(const char* model_path, int use_static_model) {
  {
    std::lock_guard lock(mutex);
    knob("static_model") = use_static_model;
    if (!file_exists(model_path)) return 0;
  }
  return init_common();
}
FAKE_EXPORT void ixa_enh_release(void) { release_common(); }
FAKE_EXPORT int ixa_enh_run_f32(const float* r, const float* g, const float* b, int rows,
                                int cols, uint8_t* rgb, int* out_rows, int* out_cols) {
  return run_f32(r, g, b, rows, cols, rgb, out_rows, out_cols);
}

// ---- gesture.dll

FAKE_EXPORT int qai_gesture_init(void) { return init_common(); }
FAKE_EXPORT void qai_gesture_release(void) { release_common(); }

FAKE_EXPORT int qai_gesture_detect(const uint16_t* r, const uint16_t* g, const uint16_t* b,
                                   int width, int height, int* center_x, int* center_y,
                                   int* box_width, int* box_height, int* gesture) {
  std::lock_guard lock(mutex);
  if (take_call()) return 0;
  knob("last_rows") = height;
  knob("last_cols") = width;
  knob("last_r0") = r[0];
  knob("last_g0") = g[0];
  knob("last_b0") = b[0];
  int max = 0;
  for (size_t i = 0; i < size_t(width) * height; ++i) max = std::max<int>(max, r[i]);
  knob("last_max") = max;
  *center_x = knob("gesture_cx");
  *center_y = knob("gesture_cy");
  *box_width = knob("gesture_w");
  *box_height = knob("gesture_h");
  *gesture = knob("gesture_digit");
  return knob("gesture_detect_result");
}
