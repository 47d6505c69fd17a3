// The entry program: the split of the harness options from Qt's arguments,
// the OpenMP defaults, the harness keywords, the crash report, and runhost
// itself started as a child: a harness target it does not have, and the
// OpenMP defaults reaching its runtime.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "common/errors.hpp"
#include "runhost.hpp"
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
