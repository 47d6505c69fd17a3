// pelorix_build_pipeline: builds a pipeline library from a compile
// specification with the system C++ compiler.
//
//   pelorix_build_pipeline --spec <file> --output <folder> [--no-timestamp]
//                          --name <name> [--package-dir <folder>]
//
// Prints "[PHASE] <id>" as each phase begins; writes compile_log.txt,
// <name>_manifest.json and <name>.so into the output folder, each under a
// temporary name renamed into place (a library a program has loaded is never
// written over). Exit code 0 on success, 1 on failure, 2 on a bad command
// line.
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "plugins/plugin_paths.hpp"
#include "tools/build_pipeline/codegen.hpp"
#include "tools/build_pipeline/pipeline_name.hpp"

#ifndef PELORIX_VERSION
#define PELORIX_VERSION "unknown"
#endif
#ifndef PELORIX_OPENCV_INCLUDE_DIR
#define PELORIX_OPENCV_INCLUDE_DIR "/usr/include/opencv4"
#endif

namespace fs = std::filesystem;
using nlohmann::json;
using namespace pelorix;
using namespace pelorix::build_pipeline;

namespace {

struct BuildError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void phase(const char* id) {
  std::printf("[PHASE] %s\n", id);
  std::fflush(stdout);
}

std::string now_iso() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// A hidden temporary file beside `target`, created empty (mode 0600).
fs::path temp_beside(const fs::path& target) {
  std::string pattern = (target.parent_path() / ".pelorix-build-XXXXXX").string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0)
    throw BuildError("cannot create a temporary file in " + target.parent_path().string() + ": " +
                     std::strerror(errno));
  ::close(fd);
  return pattern;
}

// `text` as the whole of `path`; BuildError naming the file and the reason
// (a full disk) when it cannot be written.
void write_whole(const fs::path& path, const std::string& text) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out)
    throw BuildError("cannot write " + path.string() + ": " +
                     std::strerror(errno ? errno : EIO));
}

void rename_into_place(const fs::path& tmp, const fs::path& target) {
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw BuildError("cannot move " + target.filename().string() + " into place");
  }
}

// The build log: written as the build goes, renamed into place at the end.
class BuildLog {
 public:
  explicit BuildLog(const fs::path& output) : target_(output / "compile_log.txt") {
    tmp_ = temp_beside(target_);
    out_.open(tmp_, std::ios::trunc);
  }
  ~BuildLog() { close(); }
  // A line the log cannot take (a full disk) is lost from it, never an error
  // of the build: the build's own error still reaches standard output.
  void line(const std::string& text) {
    if (!out_.is_open()) return;
    out_ << text << "\n";
    out_.flush();
  }
  void close() {
    if (!out_.is_open()) return;
    out_.close();
    std::error_code ec;
    fs::rename(tmp_, target_, ec);
    if (ec) fs::remove(tmp_, ec);
  }

 private:
  fs::path target_, tmp_;
  std::ofstream out_;
};

// Files staged beside their targets, removed unless they were moved into place.
struct Staged {
  std::vector<fs::path> paths;
  fs::path add(fs::path path) { return paths.emplace_back(std::move(path)); }
  ~Staged() {
    std::error_code ec;
    for (const fs::path& p : paths) fs::remove(p, ec);
  }
};

// Removes the build's work folder whatever happens.
struct WorkDir {
  fs::path path;
  explicit WorkDir(const fs::path& output) {
    std::string pattern = (output / ".pelorix-work-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      throw BuildError("cannot create a work folder in " + output.string() + ": " +
                       std::strerror(errno));
    path = pattern;
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string shown(const QStringList& args) {
  std::string s;
  for (const QString& a : args) {
    const std::string t = a.toStdString();
    s += (s.empty() ? "" : " ") +
         (t.find_first_of(" \"'$") == std::string::npos ? t : "'" + t + "'");
  }
  return s;
}

// Runs the compiler with an argument vector (no shell); its output goes to
// the log. BuildError when it cannot start or fails.
std::string run_compiler(BuildLog& log, const QString& compiler, const QStringList& args,
                         const std::string& what) {
  log.line("$ " + shown(QStringList{compiler} + args));
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(compiler, args);
  if (!p.waitForStarted(30000)) {
    log.line("ERROR: the compiler could not be started: " + p.errorString().toStdString());
    throw BuildError("the compiler could not be started: " + p.errorString().toStdString());
  }
  p.waitForFinished(-1);
  const std::string output = QString::fromUtf8(p.readAll()).toStdString();
  if (!output.empty()) log.line(output);
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    log.line("ERROR: " + what + " failed (exit code " + std::to_string(p.exitCode()) + ")");
    throw BuildError(what + " failed");
  }
  return output;
}

QString find_compiler() {
  for (const char* name : {"c++", "g++", "clang++"}) {
    const QString path = QStandardPaths::findExecutable(name);
    if (!path.isEmpty()) return path;
  }
  return {};
}

fs::path default_package_dir(const char* argv0) {
  if (const char* env = std::getenv("PELORIX_DIR"); env && *env) return fs::absolute(env);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::absolute(argv0).parent_path() : exe.parent_path()) / "Pelorix";
}

// Where a library the pipeline needs beside it comes from: the package's own
// folders, else the compiler's library search path.
fs::path find_dependency(BuildLog& log, const QString& compiler, const fs::path& package,
                         const std::string& file) {
  for (const fs::path& dir : {package / "plugins" / "opencv", package / "includes" / "fftw",
                              package / "lib"}) {
    std::error_code ec;
    if (fs::is_regular_file(dir / file, ec)) return dir / file;
  }
  const std::string found =
      run_compiler(log, compiler, {"-print-file-name=" + QString::fromStdString(file)},
                   "looking up " + file);
  const fs::path path = QString::fromStdString(found).trimmed().toStdString();
  std::error_code ec;
  if (path.is_absolute() && fs::exists(path, ec)) return fs::canonical(path, ec);
  log.line("ERROR: runtime dependency " + file + " not found");
  throw BuildError("runtime dependency " + file + " not found");
}

struct Options {
  fs::path spec, output, package;
  std::string name;
  bool timestamp = true;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (a == "--no-timestamp") {
      o.timestamp = false;
      continue;
    }
    if (a != "--spec" && a != "--output" && a != "--name" && a != "--package-dir") return std::nullopt;
    if (!(v = value())) return std::nullopt;
    if (a == "--spec") o.spec = *v;
    else if (a == "--output") o.output = *v;
    else if (a == "--name") o.name = *v;
    else o.package = *v;
  }
  if (o.spec.empty() || o.output.empty() || o.name.empty()) return std::nullopt;
  if (pipeline_name_problem(o.name)) return std::nullopt;
  if (o.package.empty()) o.package = default_package_dir(argv[0]);
  return o;
}

int build(const Options& opt) {
  std::error_code ec;
  fs::path output = fs::absolute(opt.output);
  if (opt.timestamp) {
    char stamp[32];
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    output /= stamp;
  }
  fs::create_directories(output, ec);
  if (ec) {
    std::printf("[ERROR] cannot create the output folder %s: %s\n", output.c_str(),
                ec.message().c_str());
    return 1;
  }
  std::optional<BuildLog> log_file;
  try {
    log_file.emplace(output);
  } catch (const std::exception& e) {
    std::printf("[ERROR] %s\n", e.what());
    return 1;
  }
  BuildLog& log = *log_file;
  log.line("pelorix_build_pipeline " PELORIX_VERSION " — " + now_iso());
  try {
    phase("analyze");
    std::ifstream in(opt.spec);
    if (!in) throw BuildError("cannot read the compile specification " + opt.spec.string());
    json spec;
    try {
      spec = json::parse(in);
    } catch (const json::exception& e) {
      throw BuildError(std::string("the compile specification is not valid JSON: ") + e.what());
    }
    BuildPlan plan = read_plan(spec);
    if (plan.name != opt.name) log.line("Building '" + plan.name + "' as " + opt.name);
    const fs::path tree = opt.package / "includes" / "compiled_pipeline";
    if (!fs::is_regular_file(tree / "pp_kernel.hpp", ec) ||
        !fs::is_regular_file(tree / "compiled_pipeline_abi.h", ec))
      throw BuildError("the kernel sources are not found under " + tree.string());
    for (const auto& f : plan.object_files)
      if (!fs::is_regular_file(tree / f, ec)) throw BuildError("kernel source not found: " + f);
    const QString compiler = find_compiler();
    if (compiler.isEmpty())
      throw BuildError(
          "no C++ compiler (c++, g++ or clang++) on the search path; install build-essential");
    log.line("Compiler: " + compiler.toStdString());
    std::vector<std::string> dep_files;
    for (const auto& d : plan.dll_deps) dep_files.push_back(plugins::platform_library_name(d));

    const WorkDir work(output);
    phase("codegen");
    const GeneratedSource gen = generate_source(spec, work.path, dep_files);
    const fs::path source = work.path / "pipeline.cpp";
    write_whole(source, gen.text);

    const QStringList common{"-std=c++20",
                             "-O2",
                             "-fPIC",
                             "-fopenmp",
                             "-fvisibility=hidden",
                             "-fvisibility-inlines-hidden",
                             "-fno-trapping-math",
                             "-DNDEBUG",
                             "-march=x86-64",
                             "-mtune=generic",
                             "-I",
                             QString::fromStdString((opt.package / "includes").string()),
                             "-I",
                             QString::fromStdString(tree.string()),
                             "-I",
                             PELORIX_OPENCV_INCLUDE_DIR};
    QStringList common_defs = common;
    for (const auto& m : plan.avx2_modules) {
      std::string upper;
      for (char c : m) upper += char(std::toupper(static_cast<unsigned char>(c)));
      common_defs << QString::fromStdString("-DPP_AVX2_OBJECTS_" + upper);
    }
    QStringList objects;
    // Kernel sources keep their contracts' file names (.c) and are C++.
    auto compile = [&](const fs::path& src, const QStringList& extra) {
      const fs::path obj = work.path / ("obj" + std::to_string(objects.size()) + ".o");
      run_compiler(log, compiler,
                   common_defs + extra +
                       QStringList{"-x", "c++", "-c", QString::fromStdString(src.string()), "-o",
                                   QString::fromStdString(obj.string())},
                   "compiling " + src.filename().string());
      objects << QString::fromStdString(obj.string());
    };
    phase("compile_baseline");
    compile(source, {});
    for (const auto& f : plan.object_files) compile(tree / f, {});
    phase("compile_avx2");
    for (const auto& f : plan.avx2_object_files) compile(tree / f, {"-mavx2"});

    phase("link");
    // What the build stages beside its targets goes unless it was moved into
    // place: a failure (a full disk) leaves the old files as they were.
    Staged staged;
    const fs::path library = output / (opt.name + ".so");
    const fs::path linked = staged.add(temp_beside(library));
    QStringList link{"-shared", "-fopenmp", "-o", QString::fromStdString(linked.string())};
    link << objects << "-Wl,-rpath,$ORIGIN" << "-Wl,--enable-new-dtags" << "-Wl,-Bsymbolic"
         << "-Wl,--no-undefined" << "-lopencv_core";
    for (const auto& lib : plan.extra_libs) link << QString::fromStdString("-l" + lib);
    link << "-ldl";
    run_compiler(log, compiler, link, "linking");

    phase("copy_deps");
    std::vector<std::pair<fs::path, fs::path>> deps;  // staged, target
    for (const auto& file : dep_files) {
      const fs::path src = find_dependency(log, compiler, opt.package, file);
      const fs::path target = output / file;
      deps.emplace_back(staged.add(temp_beside(target)), target);
      fs::copy_file(src, deps.back().first, fs::copy_options::overwrite_existing);
      log.line("Copied " + src.string() + " -> " + target.string());
    }

    phase("manifest");
    const fs::path manifest = output / (opt.name + "_manifest.json");
    const fs::path manifest_tmp = staged.add(temp_beside(manifest));
    write_whole(manifest_tmp,
                json{{"spec_version", "2.0"},
                     {"profile_name", opt.name},
                     {"compiled", now_iso()},
                     {"pelorix_version", PELORIX_VERSION},
                     {"pp_chain", plan.pp_chain},
                     {"sensor_bit_depth", plan.sensor_bit_depth},
                     {"supports_mono", plan.supports_mono},
                     {"supports_color", plan.supports_color},
                     {"output_dtype", "uint8"},
                     {"dll_deps", dep_files},
                     {"compiler", compiler.toStdString()}}
                        .dump(2) +
                    "\n");
    for (const auto& [file, target] : deps) rename_into_place(file, target);
    rename_into_place(linked, library);
    rename_into_place(manifest_tmp, manifest);
    staged.paths.clear();
    log.line("Built " + library.string());
    phase("done");
    return 0;
  } catch (const std::exception& e) {
    log.line(std::string("ERROR: ") + e.what());
    std::printf("[ERROR] %s\n", e.what());
    std::fflush(stdout);
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: pelorix_build_pipeline --spec <file> --output <folder> "
                 "[--no-timestamp] --name <name> [--package-dir <folder>]\n");
    return 2;
  }
  return build(*options);
}
