/*
 * Fills an SDK folder with the settings, the interface header, the compiled pipeline library and a
 * manifest describing them. package_sdk_from_settings has the chain analysed first, writes the
 * settings files, hands the specification to the external build helper through a temporary file
 * and waits for it in run_helper. A helper that fails makes the result false, with the manifest
 * still written; cancellation and file errors are thrown. The cancel flag is read before the work
 * starts and while the helper runs.
 */
#include "tools/build_pipeline/sdk_packager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "package_root.hpp"
#include "tools/build_pipeline/pipeline_compiler.hpp"
#include "tools/json_text.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace pelorix::sdk_packager {
namespace {

// Local time. The formatted text must fit in 39 characters plus the terminator; "%Y%m%d_%H%M%S"
// takes 15.
std::string stamp(const char* format) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// JSON holds no complex numbers: a complex value without imaginary part is
// written as its real part, another as [real, imaginary].
Value json_ready(const Value& v) {
  // 3+0i becomes 3 and 3+2i becomes [3, 2]. Lists and dictionaries are rebuilt recursively, so
  // complex values at any depth are converted and the input stays unchanged.
  if (v.is_complex()) {
    const auto c = v.as_complex();
    return c.imag() == 0.0 ? Value(c.real()) : Value(List{Value(c.real()), Value(c.imag())});
  }
  if (v.is_list()) {
    List out;
    for (const Value& e : v.as_list()) out.push_back(json_ready(e));
    return out;
  }
  if (v.is_dict()) {
    Dict out;
    for (const auto& [k, e] : v.as_dict()) out.set(k, json_ready(e));
    return out;
  }
  return v;
}

// Written beside the target under a temporary name, then renamed over it.
void write_file(const fs::path& target, const std::string& text) {
  // The temporary file sits in the target's own folder so that the rename stays within one file
  // system and replaces the target in a single step.
  const fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open also surfaces here, since a stream that failed to open stays failed. The
    // enclosing block closes the file before the rename.
    if (!out.flush()) throw OSError("Cannot write " + target.string());
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw OSError("Cannot write " + target.string());
  }
}

// Without a flag in the options, packaging cannot be cancelled.
bool cancelled(const PackageOptions& o) { return o.cancel && o.cancel->load(); }

// Runs the helper with an argument vector (no shell), its output into the
// SDK folder's build log; stops it when the packaging is cancelled.
int run_helper(const std::vector<std::string>& args, const fs::path& log_file,
               const PackageOptions& options) {
  const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw OSError("Cannot write " + log_file.string());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added: the log must be duplicated onto 1 and 2 before
  // descriptors from 3 up are closed. The duplicates do not inherit close-on-exec, so they survive
  // into the helper.
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  // Nothing else of this process: a descriptor without close-on-exec (HDF5
  // opens files so) would keep a settings file's lock while the helper runs.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The pointers refer into `args`, which has to outlive the spawn call; the vector must end with
  // a null pointer.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  // posix_spawn returns its error code directly. The actions and the log descriptor are already
  // released at this point, so throwing leaks neither.
  if (rc != 0) throw OSError("Cannot start the build helper " + args[0]);
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the helper is still running, which lets the loop look at the cancel
    // flag about every 50 ms.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) throw OSError("Lost the build helper");
    if (cancelled(options)) {
      kill(pid, SIGKILL);
      // A blocking wait after the kill collects the exit status, so no zombie process remains.
      waitpid(pid, &status, 0);
      throw RuntimeError("SDK export cancelled");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A helper ended by a signal gives -1, which the caller treats like any other nonzero exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

fs::path default_sdk_output_dir() { return package::user_places().sdk_exports; }

fs::path make_timestamped_subdir(const fs::path& output_dir) {
  const std::string base = "pelorix_sdk_" + stamp("%Y%m%d_%H%M%S");
  for (int n = 1; n < 1000; ++n) {
    const fs::path dir = output_dir / (n == 1 ? base : base + "_" + std::to_string(n));
    std::error_code ec;
    // Only the call that really creates the folder returns it, so two exports in the same second
    // get separate folders, the second ending in "_2". An existing folder leads to the next
    // number, up to 999; other errors stop the search.
    if (fs::create_directory(dir, ec)) return dir;
    if (ec && ec != std::errc::file_exists)
      throw OSError("Cannot create " + dir.string() + ": " + ec.message());
  }
  throw OSError("Cannot create a new SDK folder in " + output_dir.string());
}

bool package_sdk_from_settings(const fs::path& sdk_dir, const Dict& settings,
                               const Dict& camera_settings, const std::string& pipeline_name,
                               const PackageOptions& options) {
  if (cancelled(options)) throw RuntimeError("SDK export cancelled");
  // Analysed before anything is written, so a chain that cannot be compiled leaves the folder as
  // it was.
  const nlohmann::json spec = pipeline_compiler::analyze_settings(pipeline_name, settings);
  write_file(sdk_dir / "pipeline_settings.json", json_dumps(json_ready(Value(settings))));
  write_file(sdk_dir / "camera_settings.json", json_dumps(json_ready(Value(camera_settings))));
  std::error_code ec;
  fs::copy_file(options.package_dir / "includes" / "compiled_pipeline" / "compiled_pipeline_abi.h",
                sdk_dir / "compiled_pipeline_abi.h", fs::copy_options::overwrite_existing, ec);
  if (ec) throw OSError("Cannot copy the interface header: " + ec.message());

  const fs::path spec_path = sdk_dir / ".pipeline_spec.json";
  pipeline_compiler::spec_save_json(spec, spec_path);
  const int exit_code =
      run_helper({options.build_helper.string(), "--spec", spec_path.string(), "--output",
                  sdk_dir.string(), "--no-timestamp", "--name", pipeline_name, "--package-dir",
                  options.package_dir.string()},
                 sdk_dir / ".build_output.txt", options);
  fs::remove(spec_path, ec);
  fs::remove(sdk_dir / ".build_output.txt", ec);
  const fs::path library = sdk_dir / (pipeline_name + ".so");
  // Exit code 0 alone is not enough: the library file must also exist under the pipeline's name.
  const bool built = exit_code == 0 && fs::is_regular_file(library, ec);
  // Written after a failed build too, with `library` empty and `built` false, so the folder
  // records its own outcome.
  write_file(sdk_dir / "SDK_MANIFEST.json",
             nlohmann::json{{"sdk_format", 1},
                            {"created", stamp("%Y-%m-%dT%H:%M:%S")},
                            {"pipeline_name", pipeline_name},
                            {"library", built ? library.filename().string() : ""},
                            {"manifest", pipeline_name + "_manifest.json"},
                            {"interface_header", "compiled_pipeline_abi.h"},
                            {"settings", "pipeline_settings.json"},
                            {"camera_settings", "camera_settings.json"},
                            {"pp_chain", spec["pp_chain"]},
                            {"built", built}}
                 .dump(2) +
                 "\n");
  return built;
}

}  // namespace pelorix::sdk_packager
