#include "plugins/plugin_paths.hpp"

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "common/library.hpp"
#include "package_root.hpp"

namespace fs = std::filesystem;

namespace pelorix::plugins {

namespace {

// Windows names the program uses, and this platform's file for each.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kLibraryNames{{
    {"fingerprint.dll", "libfingerprint.so"},
    {"enhancement.dll", "libenhancement.so"},
    {"enhancement_v1.dll", "libenhancement_v1.so"},
    {"gesture.dll", "libgesture.so"},
    {"ixa_enhancement.dll", "libixa_enhancement.so"},
    {"onnxruntime.dll", "libonnxruntime.so"},
    {"cudart64_12.dll", "libcudart.so.12"},
    {"nvrtc64_120_0.dll", "libnvrtc.so.12"},
    {"qlk_afis.dll", "libqlk_afis.so"},
    {"thorlabs_tsi_camera_sdk.dll", "libthorlabs_tsi_camera_sdk.so"},
    {"cvkernels.dll", "libcvkernels.so"},
}};

struct Folders {
  Path install_root, plugins_dir, runtime_dir, opencv_runtime_dir;
};

const Folders& folders() {
  static const Folders f = [] {
    const auto& root = package::root();
    Folders r;
    r.install_root = root.INSTALL_ROOT;
    r.plugins_dir = root.PELORIX_DIR / "plugins";
    r.runtime_dir = r.install_root / "runtime";
    r.opencv_runtime_dir = r.runtime_dir / "opencv";
    return r;
  }();
  return f;
}

}  // namespace

std::string platform_library_name(std::string_view windows_name) {
  for (const auto& [win, linux_name] : kLibraryNames)
    if (win == windows_name) return std::string(linux_name);
  constexpr std::string_view dll = ".dll";
  if (windows_name.size() > dll.size() &&
      windows_name.substr(windows_name.size() - dll.size()) == dll)
    return "lib" + std::string(windows_name.substr(0, windows_name.size() - dll.size())) + ".so";
  return std::string(windows_name);
}

const Path& INSTALL_ROOT() { return folders().install_root; }
const Path& PLUGINS_DIR() { return folders().plugins_dir; }
const Path& RUNTIME_DIR() { return folders().runtime_dir; }
const Path& OPENCV_RUNTIME_DIR() { return folders().opencv_runtime_dir; }

std::vector<Path> setup_opencv_dll_paths() {
  static const std::vector<Path> registered = [] {
    std::vector<Path> done;
    for (const char* sub : {"bin", "cuda"}) {
      const Path dir = OPENCV_RUNTIME_DIR() / sub;
      std::error_code ec;
      if (!fs::is_directory(dir, ec)) continue;
      register_library_directory(dir);
      done.push_back(dir);
    }
    return done;
  }();
  return registered;
}

Path AIPackageTree::lib(std::string_view windows_name) const {
  return lib_dir() / platform_library_name(windows_name);
}
Path AIPackageTree::cudart() const {
  return runtime_cuda() / platform_library_name("cudart64_12.dll");
}
Path AIPackageTree::nvrtc() const {
  return runtime_cuda() / platform_library_name("nvrtc64_120_0.dll");
}
Path AIPackageTree::onnxruntime() const {
  return runtime_onnx() / platform_library_name("onnxruntime.dll");
}

AIPackageTree AIPackageTree::installed(std::string_view name) {
  setup_opencv_dll_paths();
  return {INSTALL_ROOT(), PLUGINS_DIR() / std::string(name)};
}

AIPackageTree AIPackageTree::under(const Path& install_root, std::string_view name) {
  return {install_root, install_root / "Pelorix" / "plugins" / std::string(name)};
}

bool all_exist(const std::vector<Path>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return false;
  }
  return true;
}

bool check_cuda_available(const AIPackageTree& tree) {
  const Path cudart = tree.cudart();
  std::error_code ec;
  if (!fs::exists(cudart, ec)) return false;
  // Loaded runtimes are kept: a repeated check finds the one already loaded.
  static std::mutex mutex;
  static std::map<Path, SharedLibraryPtr> kept;
  SharedLibraryPtr lib;
  {
    std::lock_guard lock(mutex);
    auto& slot = kept[fs::absolute(cudart)];
    if (!slot) {
      try {
        slot = std::make_shared<SharedLibrary>(fs::absolute(cudart));
      } catch (const std::exception&) {
        kept.erase(fs::absolute(cudart));
        return false;
      }
    }
    lib = slot;
  }
  using GetDeviceCount = int (*)(int*);
  auto get_count = lib->function<GetDeviceCount>("cudaGetDeviceCount");
  if (!get_count) return false;
  int count = 0;
  return get_count(&count) == 0 && count > 0;
}

}  // namespace pelorix::plugins
