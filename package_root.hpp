// Install folders, library search folders and plug-in probe results of the
// package. Worked out once per process, on first use.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pelorix::package {

using Path = std::filesystem::path;
using PathTable = std::vector<std::pair<std::string, Path>>;

struct PackageRoot {
  Path PELORIX_DIR;   // the package folder: icons, includes, images, settings file
  Path INSTALL_ROOT;  // the folder that holds PELORIX_DIR
  std::string PLATFORM;
  PathTable LIBRARY_PATHS;         // fftw, thorlabs, uvcshim, superres
  PathTable OPENCV_RUNTIME_PATHS;  // opencv_bin, opencv_cuda
  PathTable RUNTIME_PATHS;         // cuda, onnx
  Path ICON_PATH;
  Path SETTINGS_PATH;
  Path SAVE_IMAGE_PATH;
};

// The package constants. The first call resolves them, registers the existing
// library folders with the library search list and extends PATH; the program
// makes it first thing at start, before anything changes the working folder.
// PELORIX_DIR is the environment variable of that name when set (a relative
// one is made absolute against the working folder of that first call and
// written back to the environment), else the folder "Pelorix" beside the
// executable.
const PackageRoot& root();

inline const Path& PELORIX_DIR() { return root().PELORIX_DIR; }
inline const Path& INSTALL_ROOT() { return root().INSTALL_ROOT; }
// The settings file in use: root().SETTINGS_PATH unless use_settings_path
// pointed it elsewhere (a harness run works on its own copy).
const Path& SETTINGS_PATH();
// Points SETTINGS_PATH() at another file; called at start, before any other
// thread reads the path.
void use_settings_path(Path path);
inline const Path& SAVE_IMAGE_PATH() { return root().SAVE_IMAGE_PATH; }
inline const Path& ICON_PATH() { return root().ICON_PATH; }
// The user's own Pelorix folder, beside the package: "Pelorix" in
// $XDG_DATA_HOME when that is an absolute path, else in ~/.local/share ($HOME,
// else the account's home). Compiled pipelines, exports, FFTW's wisdom and the
// log live there.
Path user_data_dir();
// The folder of one LIBRARY_PATHS entry ("uvcshim", ...); empty when unknown.
Path library_path(const std::string& key);

// True when the plug-in probes are switched off (PELORIX_NO_EAGER_PROBE set
// to a non-empty value).
bool is_build_context();

// Plug-in probes: a label and an operation that answers whether the plug-in
// can be used; it may throw when it cannot.
using Probe = std::pair<std::string, std::function<bool()>>;
// Runs the probes once in order, unless is_build_context(); a probe that
// throws counts as false and logs "[<label>] eager probe skipped: <error>"
// at DEBUG level.
void run_plugin_probes(const std::vector<Probe>& probes);
// Label to result, in probe order; empty when no probe ran.
std::vector<std::pair<std::string, bool>> plugin_status();

}  // namespace pelorix::package
