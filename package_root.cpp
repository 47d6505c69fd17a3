#include "package_root.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "common/library.hpp"
#include "common/log.hpp"

namespace fs = std::filesystem;

namespace pelorix::package {
namespace {

Path executable_dir() {
  std::error_code ec;
  const Path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// An unset or empty PATH gets the folder alone: a leading ":" would be an
// empty element, which puts the current directory on the search path.
void append_to_path_variable(const Path& dir) {
  const char* old = std::getenv("PATH");
  std::string value = old ? old : "";
  if (!value.empty()) value += ":";
  value += dir.string();
  setenv("PATH", value.c_str(), 1);
}

// PELORIX_DIR from the environment, taken against the working directory now
// and written back absolute, so that child processes and a later change of
// the working directory see the same folder.
Path package_dir_from_environment() {
  const char* env = std::getenv("PELORIX_DIR");
  if (!env || !*env) return {};
  Path dir = fs::absolute(env).lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();  // "Pelorix/" names "Pelorix"
  setenv("PELORIX_DIR", dir.c_str(), 1);
  return dir;
}

PackageRoot resolve() {
  PackageRoot r;
  r.PELORIX_DIR = package_dir_from_environment();
  if (r.PELORIX_DIR.empty()) r.PELORIX_DIR = executable_dir() / "Pelorix";
  r.PLATFORM = "linux";
  r.INSTALL_ROOT = r.PELORIX_DIR.parent_path();
  for (const char* key : {"fftw", "thorlabs", "uvcshim", "superres"})
    r.LIBRARY_PATHS.emplace_back(key, r.PELORIX_DIR / "includes" / key);
  r.OPENCV_RUNTIME_PATHS = {{"opencv_bin", r.INSTALL_ROOT / "runtime" / "opencv" / "bin"},
                            {"opencv_cuda", r.INSTALL_ROOT / "runtime" / "opencv" / "cuda"}};
  r.RUNTIME_PATHS = {{"cuda", r.INSTALL_ROOT / "runtime" / "cuda"},
                     {"onnx", r.INSTALL_ROOT / "runtime" / "onnx"}};

  // Existing folders join the library search list; the library folders go on
  // PATH whether they exist or not, the runtime folders only when they do.
  std::error_code ec;
  for (const auto& [key, dir] : r.LIBRARY_PATHS)
    if (fs::exists(dir, ec)) register_library_directory(dir);
  for (const auto& [key, dir] : r.LIBRARY_PATHS) append_to_path_variable(dir);
  for (const auto* table : {&r.RUNTIME_PATHS, &r.OPENCV_RUNTIME_PATHS})
    for (const auto& [key, dir] : *table)
      if (fs::exists(dir, ec)) {
        register_library_directory(dir);
        append_to_path_variable(dir);
      }

  r.ICON_PATH = r.PELORIX_DIR / "icons";
  return r;
}

std::mutex status_mutex;
std::vector<std::pair<std::string, bool>> status;
bool probes_ran = false;

}  // namespace

const PackageRoot& root() {
  static const PackageRoot r = resolve();
  return r;
}

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Path user_data_dir() {
  if (const Path data = environment("XDG_DATA_HOME"); !data.empty() && data.is_absolute()) return data / "Pelorix";
  std::string home = environment("HOME");
  if (home.empty()) {
    // No HOME: the account's own home, not a folder others can write to.
    const passwd* account = getpwuid(getuid());
    home = account && account->pw_dir && *account->pw_dir ? account->pw_dir : "/tmp";
  }
  return Path(home) / ".local" / "share" / "Pelorix";
}

}  // namespace

UserPlaces user_places() {
  constexpr const char* kSettingsFileName = "PLX_corvcameras.h5";
  UserPlaces p;
  p.data = user_data_dir();
  if (const Path dir = environment("PELORIX_SETTINGS_DIR"); !dir.empty()) {
    p.settings_file = fs::absolute(dir) / kSettingsFileName;
  } else {
    p.settings_file = p.data / kSettingsFileName;
    p.package_settings_file = root().PELORIX_DIR / kSettingsFileName;
  }
  p.images = p.data / "images";
  const Path logs = environment("PELORIX_SMOKE_LOG_DIR");
  p.logs = logs.empty() ? p.data : logs;
  p.crash_log = p.data / "crash.log";
  p.pipelines = p.data / "pipelines";
  p.sdk_exports = p.data / "SDK";
  const char* wisdom = std::getenv("PELORIX_FFTW_WISDOM");
  p.fftw_wisdom = wisdom ? Path(wisdom) : p.data / "fftw_wisdom";
  return p;
}

Path library_path(const std::string& key) {
  for (const auto& [k, dir] : root().LIBRARY_PATHS)
    if (k == key) return dir;
  return {};
}

bool is_build_context() {
  const char* v = std::getenv("PELORIX_NO_EAGER_PROBE");
  return v && *v;
}

void run_plugin_probes(const std::vector<Probe>& probes) {
  root();
  std::lock_guard lock(status_mutex);
  if (probes_ran || is_build_context()) return;
  probes_ran = true;
  auto logger = log::get();
  for (const auto& [label, probe] : probes) {
    bool ok = false;
    try {
      ok = probe();
    } catch (const std::exception& e) {
      logger->debug("[{}] eager probe skipped: {}", label, e.what());
    }
    status.emplace_back(label, ok);
  }
}

std::vector<std::pair<std::string, bool>> plugin_status() {
  std::lock_guard lock(status_mutex);
  return status;
}

}  // namespace pelorix::package
