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

// The package folder holds the program's own files only; it may be read-only
// (an install under /opt or /usr) and is shared by every user of the machine.
struct PackageRoot {
  Path PELORIX_DIR;   // the package folder: icons, includes, plug-ins
  Path INSTALL_ROOT;  // the folder that holds PELORIX_DIR
  std::string PLATFORM;
  PathTable LIBRARY_PATHS;         // fftw, thorlabs, uvcshim, superres
  PathTable OPENCV_RUNTIME_PATHS;  // opencv_bin, opencv_cuda
  PathTable RUNTIME_PATHS;         // cuda, onnx
  Path ICON_PATH;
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
inline const Path& ICON_PATH() { return root().ICON_PATH; }

// Where the user's own files live. Every file the program writes goes here,
// never into the package folder.
struct UserPlaces {
  // "Pelorix" in $XDG_DATA_HOME when that is an absolute path, else in
  // ~/.local/share ($HOME, else the account's home).
  Path data;
  // PLX_corvcameras.h5 in $PELORIX_SETTINGS_DIR when that is set and not
  // empty (tests and harness runs keep their own), else in `data`.
  Path settings_file;
  // The settings file of versions that kept it in the package folder; empty
  // when $PELORIX_SETTINGS_DIR names the settings folder.
  Path package_settings_file;
  Path images;     // data/images: saved captures, fingerprint templates
  Path logs;       // $PELORIX_SMOKE_LOG_DIR when set and not empty, else data
  Path crash_log;  // data/crash.log
  Path pipelines;  // data/pipelines: compiled pipelines
  Path sdk_exports;  // data/SDK: where SDK exports are offered
  // $PELORIX_FFTW_WISDOM when set (empty: no file), else data/fftw_wisdom.
  Path fftw_wisdom;
};
// The places, from the environment as it is now: a harness run points the
// XDG folders at its own before it starts its window.
UserPlaces user_places();

inline Path SETTINGS_PATH() { return user_places().settings_file; }
inline Path SAVE_IMAGE_PATH() { return user_places().images; }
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
