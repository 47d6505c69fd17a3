#include "plugins/qai/qai_wrapper.hpp"

#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "plugins/plugin_library.hpp"
#include "plugins/qai/qai.hpp"
#include "plugins/qai/qai_plugin_abi.h"

namespace pelorix::plugins::qai_wrapper {

namespace {

struct FingerprintApi {
  qai_fp_init_fn init = nullptr;
  qai_fp_release_fn release = nullptr;
  qai_fp_process_fn process = nullptr;
  const char* bind(const SharedLibrary& l) {
    return Binder{l}("qai_fp_init", init)("qai_fp_release", release)("qai_fp_process", process)
        .missing;
  }
};

struct EnhancementV1Api {
  qai_enh1_init_fn init = nullptr;
  qai_enh1_release_fn release = nullptr;
  qai_enh1_run_f32_fn run = nullptr;
  const char* bind(const SharedLibrary& l) {
    return Binder{l}("qai_enh1_init", init)("qai_enh1_release", release)("qai_enh1_run_f32", run)
        .missing;
  }
};

struct EnhancementV2Api {
  qai_enh_model_dims_fn dims = nullptr;
  qai_enh_load_fn load = nullptr;
  qai_enh_run_f32_fn run_f32 = nullptr;
  qai_enh_run_u16_fn run_u16 = nullptr;
  const char* bind(const SharedLibrary& l) {
    return Binder{l}("qai_enh_model_dims", dims)("qai_enh_load", load)("qai_enh_run_f32", run_f32)(
               "qai_enh_run_u16", run_u16)
        .missing;
  }
};

struct GestureApi {
  qai_gesture_init_fn init = nullptr;
  qai_gesture_release_fn release = nullptr;
  qai_gesture_detect_fn detect = nullptr;
  const char* bind(const SharedLibrary& l) {
    return Binder{l}("qai_gesture_init", init)("qai_gesture_release", release)("qai_gesture_detect",
                                                                               detect)
        .missing;
  }
};

struct Wrapper {
  // Held alone for loading, initialising, releasing and reconfiguring;
  // shared by the per-frame calls.
  PluginLock mutex;
  log::Logger logger = log::get("Pelorix.plugins.qai.qai_wrapper");
  AIPackageTree tree = qai::installed_tree();
  PluginFeature<FingerprintApi> fingerprint{"fingerprint.dll", logger};
  PluginFeature<EnhancementV1Api> enhancement_v1{"enhancement_v1.dll", logger};
  PluginFeature<EnhancementV2Api> enhancement_v2{"enhancement.dll", logger};
  PluginFeature<GestureApi> gesture{"gesture.dll", logger};
  int v2_loaded_size = 0;  // the static model loaded for the process; 0 none

  std::vector<Path> cuda_onnx() const { return {tree.cudart(), tree.onnxruntime()}; }
  std::vector<Path> gesture_runtimes() const {
    return {tree.cudart(), tree.nvrtc(), tree.onnxruntime()};
  }
};

Wrapper& wrapper() {
  static Wrapper w;
  return w;
}

// The wrapper alone (see lock_for_change); releases deferred earlier are
// applied first.
std::unique_lock<PluginLock> exclusive(
    Wrapper& w, std::string_view what,
    std::string_view outcome = "answered 0, as if the plug-in were missing") {
  auto lock = lock_for_change(w.mutex, w.logger, what, outcome);
  if (lock) {
    w.fingerprint.apply_deferred();
    w.enhancement_v1.apply_deferred();
    w.gesture.apply_deferred();
  }
  return lock;
}

// Availability, with the wrapper held alone: the files are there and the
// library loads with its whole interface.
bool fingerprint_ready(Wrapper& w) {
  return qai::check_fingerprint_availability(w.tree) && w.fingerprint.ensure_loaded(w.tree, {});
}
bool enhancement_v1_ready(Wrapper& w) {
  return qai::check_availability(w.tree) && w.enhancement_v1.ensure_loaded(w.tree, w.cuda_onnx());
}
bool enhancement_v2_ready(Wrapper& w) {
  return qai::check_enhancement_v2_availability(w.tree) &&
         w.enhancement_v2.ensure_loaded(w.tree, w.cuda_onnx());
}
bool gesture_ready(Wrapper& w) {
  return qai::check_gesture_availability(w.tree) &&
         w.gesture.ensure_loaded(w.tree, w.gesture_runtimes());
}

// A step's release: with the wrapper held alone, or deferred to the next
// holder when frame calls outlast the wait.
template <class Api>
void finalize(Wrapper& w, PluginFeature<Api>& feature, std::string_view what) {
  const auto lock =
      exclusive(w, what, "the release is left to the next plug-in call that gets its turn");
  if (lock)
    feature.release();
  else
    feature.defer_release();
}

void reconfigure(const AIPackageTree& tree) {
  auto& w = wrapper();
  const auto lock = exclusive(w, "Configuring the qai plug-in paths", "the paths stay");
  if (!lock) return;
  w.tree = tree;
  w.fingerprint.drop_if_unused();
  w.enhancement_v1.drop_if_unused();
  w.gesture.drop_if_unused();
  if (w.v2_loaded_size == 0) w.enhancement_v2.drop_if_unused();
}

}  // namespace

void configure_paths(const std::string& install_root) {
  reconfigure(AIPackageTree::under(install_root, "qai"));
}

void auto_configure_paths() { reconfigure(qai::installed_tree()); }

int check_availability() {
  return check_fingerprint_availability() || check_enhancement_availability() ||
         check_qai_v2_availability() || check_gesture_availability();
}

// ---- fingerprint

int check_fingerprint_availability() {
  auto& w = wrapper();
  const auto lock = exclusive(w, "The fingerprint plug-in check");
  return lock && fingerprint_ready(w) ? 1 : 0;
}

int initialize_fingerprint() {
  auto& w = wrapper();
  const auto lock = exclusive(w, "The fingerprint plug-in initialisation");
  return lock ? w.fingerprint.acquire(fingerprint_ready(w),
                                      [](const FingerprintApi& api) { return api.init() != 0; })
              : 0;
}

void finalize_fingerprint() {
  auto& w = wrapper();
  finalize(w, w.fingerprint, "Releasing the fingerprint plug-in");
}

int process_fingerprint_impl(const uint8_t* input, int rows, int cols, uint8_t* output,
                             int* out_rows, int* out_cols, int ppi) {
  auto& w = wrapper();
  std::shared_lock lock(w.mutex);
  if (w.fingerprint.users == 0 || rows < 1 || cols < 1) return 0;
  return w.fingerprint.api()->process(input, rows, cols, output, out_rows, out_cols,
                                      ppi == -1 ? 500 : ppi);
}

// ---- enhancement, first generation

int check_enhancement_availability() {
  auto& w = wrapper();
  const auto lock = exclusive(w, "The enhancement plug-in check");
  return lock && enhancement_v1_ready(w) ? 1 : 0;
}

int initialize_enhancement(int use_static_model) {
  auto& w = wrapper();
  const auto lock = exclusive(w, "The enhancement plug-in initialisation");
  if (!lock) return 0;
  const std::string models = w.tree.models_dir().string();
  return w.enhancement_v1.acquire(enhancement_v1_ready(w), [&](const EnhancementV1Api& api) {
    return api.init(models.c_str(), use_static_model) != 0;
  });
}

void finalize_enhancement() {
  auto& w = wrapper();
  finalize(w, w.enhancement_v1, "Releasing the enhancement plug-in");
}

int enhance_rgb_qai(float* r, float* g, float* b, int rows, int cols, unsigned char* rgb,
                    int* out_rows, int* out_cols) {
  auto& w = wrapper();
  std::shared_lock lock(w.mutex);
  if (w.enhancement_v1.users == 0 || rows < 1 || cols < 1) return 0;
  return w.enhancement_v1.api()->run(r, g, b, rows, cols, rgb, out_rows, out_cols);
}

// ---- enhancement version 2

int check_qai_v2_availability() {
  auto& w = wrapper();
  const auto lock = exclusive(w, "The enhancement v2 plug-in check");
  return lock && enhancement_v2_ready(w) ? 1 : 0;
}

int initialize_qai_v2(int model_size) {
  auto& w = wrapper();
  const auto lock = exclusive(w, "The enhancement v2 plug-in initialisation");
  if (!lock || !enhancement_v2_ready(w)) return 0;
  if (w.v2_loaded_size != model_size) {
    const std::string model =
        (w.tree.models_dir() / ("static_" + std::to_string(model_size) + ".onnx")).string();
    if (!w.enhancement_v2.api()->load(model.c_str(), model_size)) return 0;
    w.v2_loaded_size = model_size;
  }
  ++w.enhancement_v2.users;  // never released: the model stays for the process
  return 1;
}

int cget_enhancement_v2_model_size(int model_size, int* height, int* width) {
  auto& w = wrapper();
  const auto lock = exclusive(w, "The enhancement v2 model size query");
  if (!lock || !enhancement_v2_ready(w)) return 0;
  return w.enhancement_v2.api()->dims(model_size, height, width);
}

int enhance_rgb_qai_v2(float* r, float* g, float* b, int rows, int cols, unsigned char* rgb,
                       int* out_rows, int* out_cols) {
  auto& w = wrapper();
  std::shared_lock lock(w.mutex);
  if (w.v2_loaded_size == 0 || rows < 1 || cols < 1) return 0;
  return w.enhancement_v2.api()->run_f32(r, g, b, rows, cols, rgb, out_rows, out_cols);
}

int enhance_rgb_qai_v2_uint16(uint16_t* r, uint16_t* g, uint16_t* b, int rows, int cols,
                              double scale, unsigned char* rgb, int* out_rows, int* out_cols) {
  auto& w = wrapper();
  std::shared_lock lock(w.mutex);
  if (w.v2_loaded_size == 0 || rows < 1 || cols < 1 || !(scale > 0.0)) return 0;
  return w.enhancement_v2.api()->run_u16(r, g, b, rows, cols, scale, rgb, out_rows, out_cols);
}

// ---- gesture

int check_gesture_availability() {
  auto& w = wrapper();
  const auto lock = exclusive(w, "The gesture plug-in check");
  return lock && gesture_ready(w) ? 1 : 0;
}

int initialize_gesture() {
  auto& w = wrapper();
  const auto lock = exclusive(w, "The gesture plug-in initialisation");
  return lock ? w.gesture.acquire(gesture_ready(w),
                                  [](const GestureApi& api) { return api.init() != 0; })
              : 0;
}

void finalize_gesture() {
  auto& w = wrapper();
  finalize(w, w.gesture, "Releasing the gesture plug-in");
}

int detect_gesture_direct(const uint16_t* r, const uint16_t* g, const uint16_t* b, int width,
                          int height, int* center_x, int* center_y, int* box_width, int* box_height,
                          int* gesture) {
  auto& w = wrapper();
  std::shared_lock lock(w.mutex);
  if (w.gesture.users == 0 || width < 1 || height < 1) return 0;
  return w.gesture.api()->detect(r, g, b, width, height, center_x, center_y, box_width, box_height,
                                 gesture);
}

}  // namespace pelorix::plugins::qai_wrapper
