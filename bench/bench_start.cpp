// The main window's start until it is shown, with an empty settings folder
// beside a lab's settings file: 10 calibrated camera records (three 800 x 800
// float64 white-balance planes each) and 5 profiles saved from a calibrated
// camera (the planes as JSON text, twice), about 534 MB. The file is either
// the one this program wrote last or a copy brought in from elsewhere (a new
// inode, never checked here). Each start builds the window and shows it; the
// start-up check of the settings file runs beside it. Goal: every start
// within 2x the start with the empty folder. The check's own end (after which
// a camera choice reads the file) is printed beside it.
// Offscreen, or on the X display of DISPLAY when it is set.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GUI/main_widget.hpp"
#include "settings_fixtures.hpp"
#include "tools/application_utils.hpp"
#include "tools/settings_check.hpp"
#include "tools/settings_file.hpp"

using namespace pelorix;
using namespace pelorix::gui;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr double kGoal = 2.0;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The lab's file, made once, in a child process: the memory its making takes
// is not the starting program's, as it is not at a real start.
fs::path lab_file(const fs::path& folder) {
  const fs::path file = folder / "lab.h5";
  const pid_t child = ::fork();
  if (child != 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
    return file;
  }
  Dict calibrated;
  for (int i = 0; i < 10; ++i) {
    calibrated = test_support::make_cx3_record(uint32_t(10 + 3 * i));
    save_camera_record(file, "CX3-" + std::to_string(100 + i), calibrated);
  }
  const Dict& pp = calibrated.at("pp_settings").as_dict();
  const Dict& camera = calibrated.at("camera_settings").as_dict();
  for (int i = 0; i < 5; ++i) {
    const Dict profile{
        {"app_id", "simple_capture"},
        {"camera_serials", List{"CX3-109"}},
        {"sessions", List{Dict{{"serial", "CX3-109"}, {"camera_settings", camera}, {"pp_settings", pp}}}},
        {"app_settings", Dict{{"camera_settings", camera}, {"pp_settings", pp}, {"display_settings", Dict{}}}}};
    if (const auto [ok, error] = save_application_profile("lab_" + std::to_string(i), profile, file); !ok) {
      std::fprintf(stderr, "bench_start: %s\n", error.c_str());
      ::_exit(1);
    }
  }
  ::_exit(0);
}

enum class Folder { Empty, WrittenLast, CopiedIn };

struct Figures {
  std::vector<double> shown, checked;
};
std::map<Folder, Figures>& figures() {
  static std::map<Folder, Figures> f;
  return f;
}

// A settings folder of its own for one start: the window checks each file
// once per process.
fs::path next_data_folder(const fs::path& root) {
  static int n = 0;
  const fs::path data = root / ("start-" + std::to_string(++n));
  fs::create_directories(data / "Pelorix");
  return data;
}

void BM_Start(benchmark::State& state, const fs::path& root, const fs::path& lab, Folder folder) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path data = next_data_folder(root);
    const fs::path settings = data / "Pelorix" / SETTINGS_FILE_NAME;
    if (folder != Folder::Empty) {
      fs::copy_file(lab, settings);  // a new inode
      // As this program leaves the file it saved last.
      if (folder == Folder::WrittenLast) note_settings_file_checked(settings);
      ::sync();  // the copy's writes are not the start's
    }
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    state.ResumeTiming();

    const auto start = Clock::now();
    auto win = std::make_unique<Pelorix_GUI>();
    win->show();
    if (!QTest::qWaitForWindowExposed(win.get(), 60000)) state.SkipWithError("the window was not shown");
    const double shown = seconds_since(start);
    state.SetIterationTime(shown);

    state.PauseTiming();
    QTest::qWaitFor([&] { return !win->settings_check_pending(); }, 600000);
    figures()[folder].shown.push_back(shown);
    figures()[folder].checked.push_back(seconds_since(start));
    win->close();
    win.reset();
    fs::remove_all(data);
    state.ResumeTiming();
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  run_settings_check_if_asked(argc, argv);  // as the program's own main does
  if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("PELORIX_NO_EAGER_PROBE", "1", 0);
  QTemporaryDir logs, root;
  setenv("PELORIX_SMOKE_LOG_DIR", logs.path().toLocal8Bit().constData(), 1);
  QApplication app(argc, argv);
  log::set_level(spdlog::level::warn);

  const fs::path base = root.path().toStdString();
  const fs::path lab = lab_file(base);
  std::printf("lab settings file: %.0f MB\n", double(fs::file_size(lab)) / 1e6);

  const std::pair<const char*, Folder> cases[] = {{"start/empty_folder", Folder::Empty},
                                                  {"start/lab_file_written_last", Folder::WrittenLast},
                                                  {"start/lab_file_copied_in", Folder::CopiedIn}};
  for (const auto& [name, folder] : cases)
    benchmark::RegisterBenchmark(name, [base, lab, folder = folder](benchmark::State& s) {
      BM_Start(s, base, lab, folder);
    })->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double empty = median(figures()[Folder::Empty].shown);
  for (const auto& [name, folder] : cases) {
    const Figures& f = figures()[folder];
    if (f.shown.empty()) continue;
    const double ratio = empty > 0 ? median(f.shown) / empty : 0;
    std::printf("%s: window shown %.0f ms (%.2fx the empty folder, goal %.0fx)%s; check ended at %.0f ms\n", name,
                median(f.shown) * 1e3, ratio, kGoal, ratio <= kGoal ? "" : "  over the goal",
                median(f.checked) * 1e3);
  }
  return 0;
}
