// The entry program: the split of the harness options from Qt's arguments,
// the OpenMP defaults, the harness keywords, the crash report, runhost
// itself started as a child (a harness target it does not have, and the
// OpenMP defaults reaching its runtime), and the start closed at each of its
// moments, in a run of this program of its own, to the program's end.
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/widgets/camera_tab_container.hpp"
#include "GUI/widgets/camera_view_widget.hpp"
#include "GUI/windows/splash_window.hpp"
#include "common/errors.hpp"
#include "common/event.hpp"
#include "core/manager.hpp"
#include "runhost.hpp"
#include "tools/settings_file/settings_file.hpp"
#include "support/file_size_limit.hpp"
#include "support/test_files.hpp"
#include "test_paths.hpp"

namespace fs = std::filesystem;
using pelorix::entry::PlxArgs;

using pelorix::test_support::read_file;
using pelorix::test_support::EnvGuard;

namespace {

struct SplitCase {
  const char* name;
  std::vector<std::string> argv;
  PlxArgs expected;
  std::vector<std::string> rest;
};

PlxArgs with(std::function<void(PlxArgs&)> change) {
  PlxArgs a;
  change(a);
  return a;
}

}  // namespace

TEST(EntryArguments, SplitTable) {
  const std::vector<SplitCase> cases = {
      {"nothing but the program", {"prog"}, PlxArgs{}, {"prog"}},
      {"empty list", {}, PlxArgs{}, {}},
      {"--smoke last goes to Qt", {"prog", "--smoke"}, PlxArgs{}, {"prog", "--smoke"}},
      {"--smoke= sets an empty name",
       {"prog", "--smoke="},
       with([](auto& a) { a.smoke = ""; }),
       {"prog"}},
      {"--smoke NAME",
       {"prog", "--smoke", "fuzz"},
       with([](auto& a) { a.smoke = "fuzz"; }),
       {"prog"}},
      {"--fuzz", {"prog", "--fuzz"}, with([](auto& a) { a.smoke = "fuzz"; }), {"prog"}},
      {"--smoke takes the next token verbatim",
       {"prog", "--smoke", "--quiet"},
       with([](auto& a) { a.smoke = "--quiet"; }),
       {"prog"}},
      {"--smoke=a=b keeps the text after the first =",
       {"prog", "--smoke=a=b"},
       with([](auto& a) { a.smoke = "a=b"; }),
       {"prog"}},
      {"unreadable value consumed, default kept", {"prog", "--cycles", "abc"}, PlxArgs{}, {"prog"}},
      {"--cycles=7", {"prog", "--cycles=7"}, with([](auto& a) { a.cycles = 7; }), {"prog"}},
      {"other case goes to Qt", {"prog", "--Cycles", "7"}, PlxArgs{}, {"prog", "--Cycles", "7"}},
      {"later option wins",
       {"prog", "--cycles", "2", "--cycles", "5"},
       with([](auto& a) { a.cycles = 5; }),
       {"prog"}},
      {"order does not matter",
       {"prog", "--seed", "42", "--fuzz"},
       with([](auto& a) {
         a.seed = 42;
         a.smoke = "fuzz";
       }),
       {"prog"}},
      {"blanks and signs",
       {"prog", "--iterations", " 12 ", "--actions-per-iter=-3", "--cameras=+4"},
       with([](auto& a) {
         a.iterations = 12;
         a.actions_per_iter = -3;
         a.cameras = 4;
       }),
       {"prog"}},
      {"a fraction is not read", {"prog", "--cameras", "2.5"}, PlxArgs{}, {"prog"}},
      {"option without a value goes to Qt", {"prog", "--cycles"}, PlxArgs{}, {"prog", "--cycles"}},
      {"flags",
       {"prog", "--include-slow", "--abort-on-failure", "--quiet"},
       with([](auto& a) { a.include_slow = a.abort_on_failure = a.quiet = true; }),
       {"prog"}},
      {"flags have no = form", {"prog", "--quiet=1"}, PlxArgs{}, {"prog", "--quiet=1"}},
      {"exit after smoke off and on",
       {"prog", "--no-exit-after-smoke"},
       with([](auto& a) { a.exit_after_smoke = false; }),
       {"prog"}},
      {"exit after smoke, last wins",
       {"prog", "--no-exit-after-smoke", "--exit-after-smoke"},
       PlxArgs{},
       {"prog"}},
      {"Qt's arguments keep their order around harness options",
       {"prog", "-style", "fusion", "--quiet", "-platform", "offscreen", "--seed", "7"},
       with([](auto& a) {
         a.quiet = true;
         a.seed = 7;
       }),
       {"prog", "-style", "fusion", "-platform", "offscreen"}},
  };
  for (const auto& c : cases) {
    const auto [args, rest] = pelorix::entry::_split_smoke_args(c.argv);
    EXPECT_EQ(args, c.expected) << c.name;
    EXPECT_EQ(rest, c.rest) << c.name;
  }
}

TEST(EntryArguments, HarnessKeywords) {
  PlxArgs args;
  args.seed = 9;
  args.cycles = 4;
  EXPECT_EQ(pelorix::Value(pelorix::entry::_smoke_kwargs("fuzz", args)).repr(),
            "{'iterations': 5, 'actions_per_iter': 20, 'seed': 9, 'cameras': 2, "
            "'include_slow': False, 'abort_on_failure': False, 'quiet': False}");
  EXPECT_EQ(pelorix::Value(pelorix::entry::_smoke_kwargs("redock", args)).repr(), "{'cycles': 4}");
  // The fixed table of harness targets.
  EXPECT_EQ(pelorix::entry::harness_targets().size(), 2u);
  EXPECT_EQ(pelorix::entry::harness_targets().count("fuzz"), 1u);
  EXPECT_EQ(pelorix::entry::harness_targets().count("redock"), 1u);
}

TEST(EntryEnvironment, OpenMpDefaultsOnlyWhereAbsent) {
  const EnvGuard threads("OMP_NUM_THREADS"), policy("OMP_WAIT_POLICY");
  unsetenv("OMP_NUM_THREADS");
  unsetenv("OMP_WAIT_POLICY");
  EXPECT_TRUE(pelorix::entry::set_omp_defaults());
  EXPECT_STREQ(std::getenv("OMP_NUM_THREADS"), "4");
  EXPECT_STREQ(std::getenv("OMP_WAIT_POLICY"), "PASSIVE");
  setenv("OMP_NUM_THREADS", "8", 1);
  setenv("OMP_WAIT_POLICY", "", 1);
  EXPECT_FALSE(pelorix::entry::set_omp_defaults());
  EXPECT_STREQ(std::getenv("OMP_NUM_THREADS"), "8");
  EXPECT_STREQ(std::getenv("OMP_WAIT_POLICY"), "");
}

TEST(EntryCrashReport, TextNamesTheErrorAndEndsWithAnEmptyLine) {
  const std::string text =
      pelorix::entry::crash_text(std::make_exception_ptr(pelorix::ValueError("bad value")));
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0], "Pelorix failed to start.");
  EXPECT_EQ(lines[1], "");
  EXPECT_NE(lines[2].find("Qt "), std::string::npos);
  EXPECT_EQ(lines[3].rfind("Executable: /", 0), 0u);
  EXPECT_EQ(lines[4], "Working dir: " + fs::current_path().string());
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], std::string(60, '='));
  EXPECT_EQ(lines[7], "pelorix::ValueError: bad value");
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(pelorix::entry::describe_exception(std::make_exception_ptr(42)), "int");
}

TEST(EntryCrashReport, FallsBackToTheNextFolderAndNamesTheFileWritten) {
  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString();
  // A regular file where the first folder should be: nothing can be made under it.
  std::ofstream(root / "blocked") << "x";
  const auto written = pelorix::entry::write_first(
      "report\n", {root / "blocked" / "crash.log", root / "user" / "crash.log"});
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, root / "user" / "crash.log");
  EXPECT_EQ(read_file(*written), "report\n");
  // A second failed start replaces the file.
  pelorix::entry::write_first("again\n", {*written});
  EXPECT_EQ(read_file(*written), "again\n");
  EXPECT_FALSE(pelorix::entry::write_first("x", {root / "blocked" / "a.log"}).has_value());
}

// A link planted at crash.log is not followed, whether its target exists or
// not: the report goes to the next folder, private to the user.
TEST(EntryCrashReport, ALinkPlantedAtTheReportIsNotFollowed) {
  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString();
  std::ofstream(root / "victim") << "kept";
  for (const fs::path& target : {root / "victim", root / "made"}) {
    SCOPED_TRACE(target.string());
    const fs::path planted = root / "exe" / "crash.log";
    fs::create_directories(planted.parent_path());
    fs::remove(planted);
    fs::create_symlink(target, planted);
    const auto written = pelorix::entry::write_first("report\n", {planted, root / "user" / "crash.log"});
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, root / "user" / "crash.log");
    EXPECT_EQ(fs::status(*written).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(read_file(root / "victim"), "kept");
  EXPECT_FALSE(fs::exists(root / "made"));
}

namespace {

// What `body` writes on standard error.
std::string standard_error_of(const std::function<void()>& body) {
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  const int saved = ::dup(2);
  ::dup2(::fileno(capture), 2);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::rewind(capture);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, capture)) > 0;) text.append(buf, n);
  std::fclose(capture);
  return text;
}

}  // namespace

// The crash text of a failed start is never lost. When crash.log is refused
// (a link planted at its name) it goes to the console and to a new private
// file, which the box names; when no file takes it the box names none.
TEST(EntryCrashReport, ARefusedCrashLogGoesToTheConsoleAndANewFile) {
  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString();
  const EnvGuard data("XDG_DATA_HOME"), logs("PELORIX_SMOKE_LOG_DIR", nullptr);
  const std::string text = "Pelorix failed to start.\n\nthe crash text\n";

  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const fs::path folder = root / "data" / "Pelorix";
  fs::create_directories(folder);
  std::ofstream(root / "victim") << "kept";
  fs::create_symlink(root / "victim", folder / "crash.log");
  std::string box;
  std::string console = standard_error_of(
      [&] { box = pelorix::entry::report_failed_start(text, "the report", false); });
  EXPECT_NE(console.find("the crash text"), std::string::npos) << console;
  const std::string named = "Details written to:\n";
  ASSERT_NE(box.find(named), std::string::npos) << box;
  const fs::path written =
      box.substr(box.find(named) + named.size(),
                 box.find('\n', box.find(named) + named.size()) - box.find(named) - named.size());
  EXPECT_EQ(written.parent_path(), folder);
  EXPECT_EQ(written.filename().string().rfind("crash-", 0), 0u) << written;
  EXPECT_EQ(read_file(written), text);
  EXPECT_EQ(fs::status(written).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(root / "victim"), "kept");
  EXPECT_TRUE(box.size() >= 10 && box.substr(box.size() - 10) == "the report") << box;
  // The next refused start writes the same file again: they do not pile up.
  pelorix::entry::report_failed_start("the next crash\n", "the report", false);
  EXPECT_EQ(read_file(written), "the next crash\n");
  size_t crash_files = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    crash_files += entry.path().filename().string().rfind("crash-", 0) == 0;
  EXPECT_EQ(crash_files, 1u);

  // No folder can be made: the box names no file, the console has the text.
  std::ofstream(root / "blocked") << "x";
  setenv("XDG_DATA_HOME", (root / "blocked" / "data").c_str(), 1);
  console = standard_error_of(
      [&] { box = pelorix::entry::report_failed_start(text, "the report", false); });
  EXPECT_NE(console.find("the crash text"), std::string::npos) << console;
  EXPECT_EQ(box.find("Details written to"), std::string::npos) << box;
  EXPECT_EQ(box.find("crash.log"), std::string::npos) << box;
  EXPECT_NE(box.find("could not be written to a file"), std::string::npos) << box;

  // Written where it belongs, the text stays off the console.
  setenv("XDG_DATA_HOME", (root / "fine").c_str(), 1);
  console = standard_error_of(
      [&] { box = pelorix::entry::report_failed_start(text, "the report", false); });
  EXPECT_EQ(console, "");
  EXPECT_NE(box.find("Details written to:\n" + (root / "fine" / "Pelorix" / "crash.log").string()),
            std::string::npos)
      << box;
}

// A full disk: the crash text goes to the console, the box says no file
// took it, and the crash log of an earlier start is whole; nothing is left
// beside it.
TEST(EntryCrashReport, AFullDiskKeepsTheEarlierCrashLog) {
  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString(), folder = root / "data" / "Pelorix";
  const EnvGuard data("XDG_DATA_HOME", (root / "data").c_str()),
      logs("PELORIX_SMOKE_LOG_DIR", nullptr);
  fs::create_directories(folder);
  std::ofstream(folder / "crash.log") << "the earlier crash\n";
  const auto end = pelorix::test_support::run_with_file_size_limit(16, [] {
    const std::string box = pelorix::entry::report_failed_start(
        "Pelorix failed to start.\n\nthe crash text of a start on a full disk\n", "the report",
        false);
    if (box.find("could not be written to a file") != std::string::npos) return 0;
    std::fprintf(stderr, "box: %s\n", box.c_str());
    return 1;
  });
  EXPECT_TRUE(end.exited_with(0)) << end.code << " " << end.signal;
  EXPECT_EQ(read_file(folder / "crash.log"), "the earlier crash\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1);
}

namespace {

// runhost started as a child over a temporary log folder and home.
struct ChildRun {
  int exit_code = -1;
  std::string stderr_text;
  std::string log;
};

ChildRun run_runhost(const QStringList& args, const std::map<QString, QString>& set = {},
                     const QStringList& unset = {}) {
  QTemporaryDir dir;
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("PELORIX_SMOKE_LOG_DIR", dir.path() + "/logs");
  env.insert("PELORIX_NO_EAGER_PROBE", "1");
  env.insert("XDG_RUNTIME_DIR", dir.path());
  env.insert("HOME", dir.path());
  // Under LeakSanitizer: Qt's offscreen platform keeps its screen objects, as
  // the test program's own suppressions say; the child gets the same list.
  const std::string suppressions = dir.path().toStdString() + "/lsan.supp";
  std::ofstream(suppressions) << "leak:libqoffscreen.so\nleak:QScreen::QScreen\n"
                                 "leak:QPlatformScreen::QPlatformScreen\n"
                                 "leak:QWindowSystemInterface::handleScreenAdded\n"
                                 "leak:QFontDatabase::load\n";
  env.insert("LSAN_OPTIONS", QString::fromStdString("suppressions=" + suppressions));
  for (const QString& name : unset) env.remove(name);
  for (const auto& [name, value] : set) env.insert(name, value);
  child.setProcessEnvironment(env);
  child.start(PELORIX_RUNHOST_PATH, args);
  ChildRun run;
  if (!child.waitForFinished(120000)) {
    child.kill();
    child.waitForFinished(5000);
    ADD_FAILURE() << "runhost did not end";
    return run;
  }
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  run.exit_code = child.exitCode();
  run.stderr_text = child.readAllStandardError().toStdString();
  run.log = read_file(dir.path().toStdString() + "/logs/logfile.log");
  return run;
}

// The values of the OpenMP runtime's own report (OMP_DISPLAY_ENV), one map
// per time a runtime was loaded.
std::vector<std::map<std::string, std::string>> omp_reports(const std::string& text) {
  std::vector<std::map<std::string, std::string>> reports;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("OPENMP DISPLAY ENVIRONMENT BEGIN") != std::string::npos) reports.emplace_back();
    const auto eq = line.find(" = ");
    if (reports.empty() || eq == std::string::npos) continue;
    const auto name_at = line.find_first_not_of(' ');
    std::string value = line.substr(eq + 3);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
      value = value.substr(1, value.size() - 2);
    reports.back()[line.substr(name_at, eq - name_at)] = value;
  }
  return reports;
}

}  // namespace

TEST(EntryProgram, UnknownHarnessTargetExitsWithTwoAndWritesNoCrashLog) {
  const ChildRun run = run_runhost({"--smoke", "nosuch"});
  EXPECT_EQ(run.exit_code, 2) << run.stderr_text;
  EXPECT_NE(run.log.find("ERROR - Unknown --smoke target 'nosuch': no such target"),
            std::string::npos)
      << run.log;
  // The report of a failed start names the crash log it wrote; other tests
  // running beside this one may write the file itself.
  EXPECT_EQ(run.stderr_text.find("Details written to"), std::string::npos) << run.stderr_text;
}

TEST(EntryProgram, OpenMpDefaultsReachTheRuntimeThroughOneRestart) {
  // Both missing: the runtime loaded before main saw neither, so runhost runs
  // itself once more and the second runtime reports the defaults.
  {
    const ChildRun run = run_runhost({"--smoke", "nosuch"}, {{"OMP_DISPLAY_ENV", "TRUE"}},
                                     {"OMP_NUM_THREADS", "OMP_WAIT_POLICY"});
    EXPECT_EQ(run.exit_code, 2) << run.stderr_text;
    const auto reports = omp_reports(run.stderr_text);
    ASSERT_EQ(reports.size(), 2u) << run.stderr_text;
    EXPECT_EQ(reports[1].at("OMP_NUM_THREADS"), "4");
    EXPECT_EQ(reports[1].at("OMP_WAIT_POLICY"), "PASSIVE");
    EXPECT_NE(run.log.find("Unknown --smoke target 'nosuch'"), std::string::npos) << run.log;
  }
  // One missing: the same restart, the value given kept.
  {
    const ChildRun run =
        run_runhost({"--smoke", "nosuch"}, {{"OMP_DISPLAY_ENV", "TRUE"}, {"OMP_NUM_THREADS", "3"}},
                    {"OMP_WAIT_POLICY"});
    const auto reports = omp_reports(run.stderr_text);
    ASSERT_EQ(reports.size(), 2u) << run.stderr_text;
    EXPECT_EQ(reports[1].at("OMP_NUM_THREADS"), "3");
    EXPECT_EQ(reports[1].at("OMP_WAIT_POLICY"), "PASSIVE");
  }
  // Both given: no restart, the runtime keeps them.
  {
    const ChildRun run = run_runhost(
        {"--smoke", "nosuch"},
        {{"OMP_DISPLAY_ENV", "TRUE"}, {"OMP_NUM_THREADS", "2"}, {"OMP_WAIT_POLICY", "ACTIVE"}});
    EXPECT_EQ(run.exit_code, 2) << run.stderr_text;
    const auto reports = omp_reports(run.stderr_text);
    ASSERT_EQ(reports.size(), 1u) << run.stderr_text;
    EXPECT_EQ(reports[0].at("OMP_NUM_THREADS"), "2");
    EXPECT_EQ(reports[0].at("OMP_WAIT_POLICY"), "ACTIVE");
  }
}

// ---- a close at each moment of the start, in a run of this program of its own

namespace {

constexpr const char* kCloseAt = "PELORIX_TEST_CLOSE_AT";

// A Manager whose Thorlabs discovery stays in the "driver" until released.
class HeldDiscoveryManager : public pelorix::Manager {
 public:
  using Manager::Manager;
  pelorix::DiscoveryList discover_thorlabs() override {
    entered->set();
    released->wait();
    return Manager::discover_thorlabs();
  }
  // Shared: a discovery left running outlives the Manager's owner.
  std::shared_ptr<pelorix::Event> entered = std::make_shared<pelorix::Event>();
  std::shared_ptr<pelorix::Event> released = std::make_shared<pelorix::Event>();
};

// Waits for `done` without turning the event loop; false after a minute.
bool wait_without_events(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    ::usleep(1000);
  }
  return true;
}

// The start as runhost makes it (the splash, the window over it, its show,
// the event loop, the program's way out), the window closed at the moment
// that kCloseAt names:
// - "splash closed": the user closes the splash before the window shows;
// - "splash closed at discovery": the user closes the splash while a
//   discovery is held in a driver, for good;
// - "as it shows": the window is closed while the splash repaints as it shows;
// - "splash": the splash still shows and the discovery's end is on its way;
// - "discovery": a discovery is held in a driver, for good;
// - "check": the start-up check reads a settings file copied in, for good;
// - "frame": a camera's first frame is shown.
// The exit status: 0, else 10 when a window showed after the close, 11 when
// the event loop did not end, 12 when the moment was not reached. Every line
// logged is on standard error too, as runhost's console has it.
int start_and_close() {
  using namespace pelorix;
  using namespace pelorix::gui;
  const std::string moment = std::getenv(kCloseAt);
  auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  console->set_formatter(log::make_formatter("%*:%n:%v"));
  log::add_sink(console);
  HeldDiscoveryManager* held = nullptr;
  Pelorix_GUI::ManagerFactory make_manager;
  if (moment == "splash" || moment == "discovery" || moment == "splash closed at discovery")
    make_manager = [&](log::Logger logger) {
      auto m = std::make_shared<HeldDiscoveryManager>(logger);
      held = m.get();
      return m;
    };
  auto* splash = new SplashWindow();
  splash->show();
  // A loop that does not end after the close is a fault of its own.
  QTimer stuck;
  stuck.setSingleShot(true);
  QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(11); });
  if (moment == "splash closed") {
    stuck.start(30000);
    splash->close();  // as the window manager closes it
  }
  auto win = std::make_unique<Pelorix_GUI>(splash, make_manager);
  if (moment == "as it shows") {
    stuck.start(30000);
    QTimer::singleShot(0, win.get(), [&] { win->close(); });
  }
  win->show();
  const auto close = [&] {
    stuck.start(30000);
    win->close();
  };
  QTimer::singleShot(0, win.get(), [&] {
    if (moment == "splash closed" || moment == "as it shows") return;
    if (moment == "splash") {
      if (!held->entered->wait_for(std::chrono::seconds(60))) return QCoreApplication::exit(12);
      held->released->set();
      if (!wait_without_events([&] { return !win->_discovery_thread->is_alive(); }) || !win->_splash)
        return QCoreApplication::exit(12);
      return close();
    }
    if (!QTest::qWaitForWindowExposed(win.get(), 60000)) return QCoreApplication::exit(12);
    if (moment == "discovery" || moment == "splash closed at discovery") {
      if (!held->entered->wait_for(std::chrono::seconds(60))) return QCoreApplication::exit(12);
      if (moment == "discovery") return close();
      stuck.start(30000);
      win->_splash->close();  // as the window manager closes it
      return;
    }
    if (moment == "check") {
      const fs::path folder = fs::path(std::getenv("XDG_DATA_HOME")) / "copied";
      fs::create_directories(folder);
      save_camera_record(folder / "written.h5", "S1", Dict{{"camera_settings", Dict{{"gain", 7}}}});
      fs::copy_file(folder / "written.h5", folder / SETTINGS_FILE_NAME);  // a file not checked yet
      const fs::path reading = folder / "reading";
      win->_settings_check_read = [reading](const fs::path&) {
        std::ofstream{reading};
        for (;;) ::pause();
      };
      win->set_settings_path(folder / SETTINGS_FILE_NAME);
      if (!QTest::qWaitFor([&] { return fs::exists(reading); }, 60000) || !win->settings_check_pending())
        return QCoreApplication::exit(12);
      return close();
    }
    win->manager->add_synth_camera("SYN-1", 320, 240, 30);
    win->cameraSelection->update_camera_selection(false);
    win->cameraSelection->setCurrentIndex(1);
    CameraViewWidget* view = nullptr;
    if (!QTest::qWaitFor(
            [&] {
              view = win->centerTabWidget->get_camera_widget("SYN-1");
              return view && !win->cameras_opening() && !win->pipeline_builds_pending();
            },
            60000))
      return QCoreApplication::exit(12);
    const qint64 before = view->imageLabel->pixmap(Qt::ReturnByValue).cacheKey();
    view->button_live_view->click();
    if (!QTest::qWaitFor([&] { return view->imageLabel->pixmap(Qt::ReturnByValue).cacheKey() != before; },
                         60000))
      return QCoreApplication::exit(12);
    close();
  });
  int status = entry::run_event_loop(*win);
  for (QWidget* window : QApplication::topLevelWidgets())
    if (status == 0 && window->isVisible()) status = 10;
  return entry::end_program(std::move(win), status);
}

// One line of the log: (level, message) of the console's "LEVEL:name:message"
// or of the file's "date time - LEVEL - message"; none for other text.
std::optional<std::pair<std::string, std::string>> log_line(const std::string& line, bool console) {
  static const std::regex console_line(R"(^(DEBUG|INFO|WARNING|ERROR|CRITICAL):Pelorix[^:]*:(.*)$)");
  static const std::regex file_line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d - (DEBUG|INFO|WARNING|ERROR|CRITICAL) - (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, console ? console_line : file_line)) return std::nullopt;
  return std::pair{m[1].str(), m[2].str()};
}

// The lines from the "Log file: " line on.
std::vector<std::pair<std::string, std::string>> log_lines(const std::string& text, bool console) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (auto l = log_line(line, console); l && (!lines.empty() || l->second.rfind("Log file: ", 0) == 0))
      lines.push_back(std::move(*l));
  return lines;
}

}  // namespace

TEST(EntryProgramStart, DISABLED_ClosedAtAMoment) {
  if (!std::getenv(kCloseAt)) GTEST_SKIP() << "started by the test below";
  std::_Exit(start_and_close());
}

// The window closed at each moment of its start stays closed and the program
// ends, without waiting for a discovery held in a driver; every line it
// logged up to its end is in the log file, the way out's own last; a check
// given up at the close is logged as given up.
TEST(EntryProgram, ACloseAtEachMomentOfTheStartEndsTheProgramWithEveryLineLogged) {
  constexpr const char* kDiscoveryLeft =
      "Ending with background work still running, not waited for: CameraDiscovery";
  const struct {
    const char* moment;
    std::vector<std::string> once, not_logged;
    const char* last;  // the last line, when it is known
  } cases[] = {
      {"splash closed", {}, {"Discovering cameras"}, nullptr},
      {"as it shows", {}, {"Discovering CX3 cameras"}, nullptr},
      {"splash", {"Found 0 camera(s)"}, {}, nullptr},
      {"discovery", {}, {}, kDiscoveryLeft},
      {"splash closed at discovery", {}, {}, kDiscoveryLeft},
      {"check", {"was given up when the program closed"}, {"ended after"}, nullptr},
      {"frame", {"Session SYN-1: added basic at index 0"}, {}, nullptr},
  };
  QTemporaryDir dir;
  std::vector<std::unique_ptr<QProcess>> children;
  for (const auto& c : cases) {
    auto child = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kCloseAt, c.moment);
    env.insert("PELORIX_SMOKE_LOG_DIR", dir.path() + "/" + c.moment);
    env.insert("PELORIX_NO_EAGER_PROBE", "1");
    // The child's temporary folders go in ours: it ends by the program's way
    // out, never through its test environment's tear-down that removes them.
    const QString temp = dir.path() + "/" + c.moment + "/temp";
    QDir().mkpath(temp);
    env.insert("TMPDIR", temp);
    // The one test runs whichever share of the cases this run has.
    for (const char* sharding : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"})
      env.remove(sharding);
    child->setProcessEnvironment(env);
    child->start(QCoreApplication::applicationFilePath(),
                 {"--gtest_filter=EntryProgramStart.DISABLED_ClosedAtAMoment", "--gtest_also_run_disabled_tests"});
    children.push_back(std::move(child));
  }
  for (size_t i = 0; i < children.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.moment);
    QProcess& child = *children[i];
    if (!child.waitForFinished(180000)) {
      child.kill();
      child.waitForFinished(5000);
      ADD_FAILURE() << "the program did not end";
      continue;
    }
    const std::string console = child.readAllStandardError().toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << console;
    const std::string file = read_file(dir.path().toStdString() + "/" + c.moment + "/logfile.log");
    const auto logged = log_lines(console, true), kept = log_lines(file, false);
    EXPECT_FALSE(logged.empty()) << console;
    EXPECT_EQ(kept, logged) << "lines logged are missing from the log file";
    if (c.last && !kept.empty()) {
      EXPECT_EQ(kept.back().second, c.last) << file;
    }
    for (const std::string& text : c.once) {
      const auto has = [&](const auto& line) { return line.second.find(text) != std::string::npos; };
      EXPECT_EQ(std::count_if(kept.begin(), kept.end(), has), 1) << text << "\n" << file;
    }
    for (const std::string& text : c.not_logged) EXPECT_EQ(file.find(text), std::string::npos) << text << "\n" << file;
  }
}
