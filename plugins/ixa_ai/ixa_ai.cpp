#include "plugins/ixa_ai/ixa_ai.hpp"

#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "plugins/ixa_ai/ixa_plugin_abi.h"
#include "plugins/plugin_library.hpp"

namespace pelorix::plugins::ixa_ai {

namespace {

struct IxaApi {
  ixa_enh_init_fn init = nullptr;
  ixa_enh_release_fn release = nullptr;
  ixa_enh_run_f32_fn run = nullptr;
  const char* bind(const SharedLibrary& l) {
    return Binder{l}("ixa_enh_init", init)("ixa_enh_release", release)("ixa_enh_run_f32", run)
        .missing;
  }
};

struct Wrapper {
  // Held alone for loading, initialising, releasing and reconfiguring;
  // shared by the per-frame calls.
  PluginLock mutex;
  log::Logger logger = log::get("Pelorix.plugins.ixa_ai.ixa_ai_wrapper");
  AIPackageTree tree = installed_tree();
  PluginFeature<IxaApi> enhancement{"ixa_enhancement.dll", logger};

  bool ready() {
    return check_availability(tree) &&
           enhancement.ensure_loaded(tree, {tree.cudart(), tree.onnxruntime()});
  }
  // The wrapper alone (see lock_for_change); a release deferred earlier is
  // applied first.
  std::unique_lock<PluginLock> exclusive(
      std::string_view what,
      std::string_view outcome = "answered 0, as if the plug-in were missing") {
    auto lock = lock_for_change(mutex, logger, what, outcome);
    if (lock) enhancement.apply_deferred();
    return lock;
  }
};

Wrapper& wrapper() {
  static Wrapper w;
  return w;
}

void reconfigure(const AIPackageTree& tree) {
  auto& w = wrapper();
  const auto lock = w.exclusive("Configuring the ixa_ai plug-in paths", "the paths stay");
  if (!lock) return;
  w.tree = tree;
  w.enhancement.drop_if_unused();
}

}  // namespace

const AIPackageTree& installed_tree() {
  static const AIPackageTree tree = AIPackageTree::installed("ixa_ai");
  return tree;
}

bool check_availability(const AIPackageTree& t) {
  return all_exist({t.cudart(), t.onnxruntime(), t.lib("ixa_enhancement.dll"),
                    t.models_dir() / "ixa_static.onnx"});
}

bool check_cuda_available(const AIPackageTree& t) { return plugins::check_cuda_available(t); }

void configure_paths(const std::string& install_root) {
  reconfigure(AIPackageTree::under(install_root, "ixa_ai"));
}
void auto_configure_paths() { reconfigure(installed_tree()); }

}  // namespace pelorix::plugins::ixa_ai

namespace pelorix::plugins::ixa_ai_wrapper {

using ixa_ai::wrapper;

int check_availability() {
  auto& w = wrapper();
  const auto lock = w.exclusive("The ixa_ai plug-in check");
  return lock && w.ready() ? 1 : 0;
}

int initialize_ixa_enhancement(int use_static_model) {
  auto& w = wrapper();
  const auto lock = w.exclusive("The ixa_ai plug-in initialisation");
  if (!lock) return 0;
  const std::string model = (w.tree.models_dir() / "ixa_static.onnx").string();
  return w.enhancement.acquire(
      w.ready(), [&](const auto& api) { return api.init(model.c_str(), use_static_model) != 0; });
}

void finalize_ixa_enhancement() {
  auto& w = wrapper();
  const auto lock = w.exclusive("Releasing the ixa_ai plug-in",
                                "the release is left to the next plug-in call that gets its turn");
  if (lock)
    w.enhancement.release();
  else
    w.enhancement.defer_release();
}

int enhance_rgb_ixa(float* r, float* g, float* b, int rows, int cols, unsigned char* rgb,
                    int* out_rows, int* out_cols) {
  auto& w = wrapper();
  std::shared_lock lock(w.mutex);
  if (w.enhancement.users == 0 || rows < 1 || cols < 1) return 0;
  return w.enhancement.api()->run(r, g, b, rows, cols, rgb, out_rows, out_cols);
}

}  // namespace pelorix::plugins::ixa_ai_wrapper
