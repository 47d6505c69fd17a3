#include "runhost.hpp"

#include <cxxabi.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <typeinfo>

#include "GUI/log_handler.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/theme.hpp"
#include "GUI/widgets/camera_view_widget.hpp"
#include "GUI/widgets/message_window.hpp"
#include "GUI/windows/splash_window.hpp"
#include "common/daemon_thread.hpp"
#include "common/event.hpp"
#include "common/file_safety.hpp"
#include "common/heap.hpp"
#include "common/pyformat.hpp"
#include "drivers/uvcshim_driver.hpp"
#include "package_root.hpp"
#include "plugins/plugin_probes.hpp"
#include "smoke/fuzz.hpp"
#include "tools/settings_file/settings_check.hpp"
#include "smoke/redock.hpp"
#include "smoke/sandbox.hpp"

namespace fs = std::filesystem;

namespace pelorix::entry {
namespace {

// Python's int(): surrounding blanks, one optional sign, decimal digits.
std::optional<int64_t> read_int(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first != std::string::npos && text[first] == '+' && first + 1 < text.size() &&
      (text[first + 1] == '-' || text[first + 1] == '+'))
    return std::nullopt;
  return parse_int(text);
}

struct IntOption {
  const char* flag;
  void (*store)(PlxArgs&, int64_t);
};

const IntOption kIntOptions[] = {
    {"--cycles", [](PlxArgs& a, int64_t v) { a.cycles = v; }},
    {"--iterations", [](PlxArgs& a, int64_t v) { a.iterations = v; }},
    {"--actions-per-iter", [](PlxArgs& a, int64_t v) { a.actions_per_iter = v; }},
    {"--seed", [](PlxArgs& a, int64_t v) { a.seed = v; }},
    {"--cameras", [](PlxArgs& a, int64_t v) { a.cameras = v; }},
};

fs::path executable_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

// A link planted at the name is not followed, a new file is private.
bool write_text(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  return write_private_file(path, text);
}

std::string runtime_version() {
  std::ostringstream s;
  s << "Pelorix " << PELORIX_VERSION << " (Qt " << qVersion() << ", GCC " << __VERSION__ << ")";
  return s.str();
}

// The console output of the logging facility's default set-up:
// "LEVEL:name:message" on standard error.
void configure_console_logging() {
  auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  console->set_formatter(log::make_formatter("%*:%n:%v"));
  log::add_sink(console);
  log::set_level(spdlog::level::info);
}

void show_crash_box(int& argc, char** argv, const std::string& text) {
  try {
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    std::unique_ptr<QApplication> own_app;
    if (!QApplication::instance()) own_app = std::make_unique<QApplication>(argc, argv);
    QMessageBox::critical(nullptr, "Pelorix - Startup Error", QString::fromStdString(text));
  } catch (...) {
  }
}

// The private file "crash-XXXXXX.log" in `folder` holding `text`: that of an
// earlier refused start when there is one, else a new one; nothing planted at
// a name is written through.
std::optional<fs::path> write_fallback_file(const fs::path& folder, const std::string& text) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::optional<FallbackFile> file = private_fallback_file(folder, "crash", ".log");
  if (!file) return std::nullopt;
  if (write_private_file(file->path, text)) return file->path;
  if (file->is_new) fs::remove(file->path, ec);
  return std::nullopt;
}

}  // namespace

std::pair<PlxArgs, std::vector<std::string>> _split_smoke_args(
    const std::vector<std::string>& argv) {
  PlxArgs args;
  std::vector<std::string> rest;
  if (!argv.empty()) rest.push_back(argv[0]);
  size_t i = 1;
  while (i < argv.size()) {
    const std::string& token = argv[i];
    const bool has_next = i + 1 < argv.size();
    if (token == "--smoke" && has_next) {
      args.smoke = argv[i + 1];
      i += 2;
      continue;
    }
    if (token.rfind("--smoke=", 0) == 0) {
      args.smoke = token.substr(token.find('=') + 1);
      i += 1;
      continue;
    }
    if (token == "--fuzz") {
      args.smoke = "fuzz";
      i += 1;
      continue;
    }
    bool taken = false;
    for (const auto& option : kIntOptions) {
      const std::string flag = option.flag;
      if (token == flag && has_next) {
        if (const auto v = read_int(argv[i + 1])) option.store(args, *v);
        i += 2;
        taken = true;
        break;
      }
      if (token.rfind(flag + "=", 0) == 0) {
        if (const auto v = read_int(token.substr(flag.size() + 1))) option.store(args, *v);
        i += 1;
        taken = true;
        break;
      }
    }
    if (taken) continue;
    if (token == "--include-slow") {
      args.include_slow = true;
    } else if (token == "--abort-on-failure") {
      args.abort_on_failure = true;
    } else if (token == "--quiet") {
      args.quiet = true;
    } else if (token == "--exit-after-smoke") {
      args.exit_after_smoke = true;
    } else if (token == "--no-exit-after-smoke") {
      args.exit_after_smoke = false;
    } else {
      rest.push_back(token);
    }
    i += 1;
  }
  return {std::move(args), std::move(rest)};
}

bool set_omp_defaults() {
  bool changed = false;
  for (const auto& [name, value] :
       {std::pair{"OMP_NUM_THREADS", "4"}, {"OMP_WAIT_POLICY", "PASSIVE"}})
    if (!std::getenv(name)) {
      setenv(name, value, 1);
      changed = true;
    }
  return changed;
}

void apply_omp_defaults(char** argv) {
  constexpr const char* kMarker = "PELORIX_OMP_DEFAULTS_APPLIED";
  const bool again = std::getenv(kMarker) != nullptr;
  if (set_omp_defaults() && !again && argv && argv[0]) {
    setenv(kMarker, "1", 1);
    execv("/proc/self/exe", argv);
    // Still here: the program goes on, its OpenMP runtime on its own defaults.
    std::fprintf(stderr, "runhost: could not restart with the OpenMP defaults: %s\n",
                 std::strerror(errno));
  }
  // The children of this run (a compile, a helper) start afresh.
  unsetenv(kMarker);
}

Dict _smoke_kwargs(const std::string& name, const PlxArgs& args) {
  if (name != "fuzz") return Dict{{"cycles", args.cycles}};
  return Dict{{"iterations", args.iterations},
              {"actions_per_iter", args.actions_per_iter},
              {"seed", args.seed ? Value(*args.seed) : Value()},
              {"cameras", args.cameras},
              {"include_slow", args.include_slow},
              {"abort_on_failure", args.abort_on_failure},
              {"quiet", args.quiet}};
}

const std::map<std::string, HarnessRun>& harness_targets() {
  // A fixed table: no text from the command line reaches a load path.
  static const std::map<std::string, HarnessRun> targets = {{"fuzz", smoke::fuzz::run_target},
                                                            {"redock", smoke::redock::run_target}};
  return targets;
}

fs::path _get_crash_log_path() { return package::user_places().crash_log; }

std::optional<fs::path> write_first(const std::string& msg, const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) {
    try {
      if (write_text(path, msg)) return path;
    } catch (...) {
    }
  }
  return std::nullopt;
}

std::optional<fs::path> _write_crash_log(const std::string& msg) {
  try {
    const fs::path data = _get_crash_log_path().parent_path(), logs = gui::log_folder();
    if (auto written = write_first(msg, {data / "crash.log", logs / "crash.log"})) return written;
    for (const fs::path& folder : {data, logs})
      if (auto written = write_fallback_file(folder, msg)) return written;
  } catch (...) {
  }
  return std::nullopt;
}

std::string report_failed_start(const std::string& text, const std::string& report, bool harness) {
  const std::optional<fs::path> written = _write_crash_log(text);
  if (harness || written != _get_crash_log_path()) std::fputs(text.c_str(), stderr);
  const std::string tail = QString::fromStdString(report).right(500).toStdString();
  if (!written)
    return "Pelorix failed to start.\n\nThe details could not be written to a file; they were "
           "printed on the "
           "console.\n\n" +
           tail;
  return "Pelorix failed to start.\n\nDetails written to:\n" + written->string() + "\n\n" + tail;
}

std::string describe_exception(const std::exception_ptr& error) {
  const std::type_info* type = nullptr;
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    type = &typeid(e);
    message = e.what();
  } catch (...) {
    type = abi::__cxa_current_exception_type();
  }
  std::string name = "unknown exception";
  if (type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
    name = status == 0 && demangled ? demangled.get() : type->name();
  }
  return message.empty() ? name : name + ": " + message;
}

std::string crash_text(const std::exception_ptr& error) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  std::ostringstream s;
  s << "Pelorix failed to start.\n\n"
    << runtime_version() << "\n"
    << "Executable: " << executable_path().string() << "\n"
    << "Working dir: " << cwd.string() << "\n\n"
    << std::string(60, '=') << "\n"
    << describe_exception(error) << "\n\n";
  return s.str();
}

void _init_uvcshim_on_worker(const log::Logger& log) {
  try {
    if (uvcshim_driver::is_initialized()) return;
    if (uvcshim_driver::initialize(log))
      log->info("UVCSHIM driver initialized on worker thread (MTA preserved for cameras)");
    else
      log->warn("UVCSHIM driver init failed at startup - CX3/SPCA cameras may not work");
  } catch (const std::exception& e) {
    log->warn("UVCSHIM driver init failed at startup - CX3/SPCA cameras may not work ({})",
              e.what());
  } catch (...) {
  }
}

int run_event_loop(const gui::Pelorix_GUI& win) {
  return win.closing() ? 0 : QCoreApplication::exec();
}

int end_program(std::unique_ptr<gui::Pelorix_GUI> win, int exit_status,
                const std::function<void()>& before_exit) {
  // The window (and the sessions it owns) goes before the application.
  win.reset();
  // Work given up at close (a build, a frame that did not end in time, a
  // discovery inside a driver) still uses the program's static objects: they
  // are not destroyed under it.
  if (const auto running = running_daemon_threads(); !running.empty()) {
    std::string names;
    for (const std::string& name : running) names += (names.empty() ? "" : ", ") + name;
    log::get()->info("Ending with background work still running, not waited for: {}", names);
    if (before_exit) before_exit();
    end_process_without_waiting(exit_status);
  }
  return exit_status;
}

int main(int argc, char** argv) {
  // The start-up check of the settings file runs in a fresh image of this
  // program, which ends here.
  run_settings_check_if_asked(argc, argv);
  // Steps 1 and 2, before anything reads the environment or the arguments.
  apply_omp_defaults(argv);
  fix_mmap_threshold();
  auto [plx_args, qt_args] = _split_smoke_args(std::vector<std::string>(argv, argv + argc));
  // Qt keeps pointers into the argument list for the life of the application.
  std::vector<char*> qt_argv;
  for (auto& arg : qt_args) qt_argv.push_back(arg.data());
  qt_argv.push_back(nullptr);
  int qt_argc = int(qt_args.size());

  // A harness run works on copies in a folder of its own, never the user's
  // data; it outlives the application and the window.
  std::optional<smoke::HarnessSandbox> sandbox;
  // Nobody answers a box in a harness run: its messages go to the log and
  // the run goes on. They are logged as information: a box is no warning
  // record of the program, and a fuzz run counts those.
  std::optional<gui::ScopedMessage> messages_logged;
  std::unique_ptr<QApplication> app;
  try {
    configure_console_logging();
    const log::Logger logger = log::get();

    // The package root and the plug-in probes run before the application exists.
    package::root();
    package::run_plugin_probes(plugins::plugin_probes());
    if (plx_args.smoke && !plx_args.smoke->empty()) {
      sandbox.emplace(package::SETTINGS_PATH());
      messages_logged.emplace(
          [logger](QWidget*, const QString& title, const QString& message, const QString& detail) {
            logger->info("{}: {}{}", title.toStdString(), message.toStdString(),
                         detail.isEmpty() ? std::string() : "\n" + detail.toStdString());
          });
    }

    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    app = std::make_unique<QApplication>(qt_argc, qt_argv.data());
    try {
      app->setWindowIcon(QIcon(gui::icon_file("PLX_logo_pillars_inverted.png")));
    } catch (...) {
    }

    auto* splash = new gui::SplashWindow();
    splash->show();
    splash->set_progress(10, "Loading camera drivers…");

    // The binding initialises on its own thread while the splash stays live;
    // a binding that hangs does not hold the start-up for ever.
    auto done = std::make_shared<Event>();
    DaemonThread uvc_thread("uvcshim-init", [done, logger] {
      _init_uvcshim_on_worker(logger);
      done->set();
    });
    const auto give_up = std::chrono::steady_clock::now() + kUvcInitLimit;
    while (!done->is_set() && uvc_thread.is_alive()) {
      if (std::chrono::steady_clock::now() >= give_up) {
        logger->warn(
            "UVCSHIM driver init still running after {} s - start-up goes on without waiting",
            kUvcInitLimit.count());
        break;
      }
      app->processEvents();
      done->wait_for(std::chrono::milliseconds(50));
    }
    uvc_thread.join_for(std::chrono::seconds(0));

    splash->set_progress(25, "Loading UI framework…");
    auto win = std::make_unique<gui::Pelorix_GUI>(splash);
    win->show();

    if (plx_args.smoke && !plx_args.smoke->empty()) {
      const std::string& name = *plx_args.smoke;
      const auto& targets = harness_targets();
      const auto target = targets.find(name);
      if (target == targets.end()) {
        logger->error("Unknown --smoke target {}: no such target", py_str_repr(name));
        return 2;
      }
      QTimer::singleShot(
          0, win.get(),
          [run = target->second, w = win.get(), logger, keywords = _smoke_kwargs(name, plx_args)] {
            // The harness ends the event loop itself; one that breaks ends it with 2.
            try {
              run(*w, keywords);
            } catch (const std::exception& e) {
              logger->error("Harness run failed: {}", e.what());
              QCoreApplication::exit(2);
            }
          });
    }

    const int exit_status = run_event_loop(*win);
    return end_program(std::move(win), exit_status, [&] { sandbox.reset(); });
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    std::string text, report;
    try {
      text = crash_text(error);
      report = describe_exception(error);
    } catch (...) {
    }
    const bool harness = plx_args.smoke && !plx_args.smoke->empty();
    const std::string box = report_failed_start(text, report, harness);
    // A harness run has nobody to answer a box: it ends at once, the crash
    // text on the console.
    if (harness) return 1;
    // The splash stays on top of everything: it must not hide the box.
    if (app)
      for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<gui::SplashWindow*>(widget)) widget->close();
    show_crash_box(qt_argc, qt_argv.data(), box);
    return 1;
  }
}

}  // namespace pelorix::entry
