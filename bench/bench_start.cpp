// The main window's start until it is shown, with an empty settings folder
// beside a lab's settings file: 10 calibrated camera records (three 800 x 800
// float64 white-balance planes each) and 5 profiles saved from a calibrated
// camera (the planes as JSON text, twice), about 534 MB. The file is either
// the one this program wrote last or a copy brought in from elsewhere (a new
// inode, never checked here). Each start builds the window and shows it; the
// start-up check of the settings file runs beside it. Goal: every start
// within 2x the start with the empty folder. The check's own end (after which
// a camera choice reads the file) is printed beside it.
// The program's end after its window is closed, timed in a process of its
// own that starts as the program does (the splash, the window over it) and
// ends by the program's own way out, from the close until that process has
// ended: while the splash still shows, during the start-up check of the
// copied-in lab file, and with a live 5 MP camera while a Wiener step at a
// new size is built (FFTW measures its plans once the build is in, during the
// close), a second after it was built (FFTW still measures) and once its
// plans are measured. Goal: within 3 s of the close in every case.
// Offscreen, or on the X display of DISPLAY when it is set.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GUI/docks/settings_dock/camera_tab.hpp"
#include "GUI/docks/settings_dock/postproc_tab.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/widgets/camera_tab_container.hpp"
#include "GUI/widgets/camera_view_widget.hpp"
#include "GUI/windows/splash_window.hpp"
#include "bench_folder.hpp"
#include "core/manager.hpp"
#include "postproc/wiener_fft.hpp"
#include "runhost.hpp"
#include "settings_fixtures.hpp"
#include "tools/application_utils.hpp"
#include "tools/settings_file/settings_check.hpp"
#include "tools/settings_file/settings_file.hpp"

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
    if (!QTest::qWaitFor([&] { return !win->settings_check_pending(); }, 600000))
      state.SkipWithError("the start-up check did not end");
    figures()[folder].shown.push_back(shown);
    figures()[folder].checked.push_back(seconds_since(start));
    win->close();
    win.reset();
    fs::remove_all(data);
    state.ResumeTiming();
  }
}

// ---- the program's end after its window closes

constexpr double kCloseGoalSeconds = 3.0;
constexpr const char* kCloseArgument = "--close-case";

enum class Close { SplashShown, DuringCheck, WienerBuilding, WienerJustAdded, WienerPlanned };
const std::pair<const char*, Close> kCloseCases[] = {
    {"close/while_the_splash_shows", Close::SplashShown},
    {"close/during_check_of_copied_in_lab_file", Close::DuringCheck},
    {"close/while_a_wiener_step_at_a_new_size_is_built", Close::WienerBuilding},
    {"close/a_second_after_a_wiener_step_at_a_new_size", Close::WienerJustAdded},
    {"close/wiener_plans_measured", Close::WienerPlanned}};

std::map<Close, std::vector<double>>& close_figures() {
  static std::map<Close, std::vector<double>> f;
  return f;
}

// In the child: the window as the program runs it; `closing` hears a byte
// right before the window is closed, then the program ends as its main ends.
int run_close_case(Close what, int closing) {
  int argc = 1;
  char name[] = "bench_start";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  log::set_level(spdlog::level::warn);
  auto* splash = new SplashWindow();
  splash->show();
  auto win = std::make_unique<Pelorix_GUI>(splash);
  win->show();
  const auto close = [&] {
    [[maybe_unused]] const ssize_t n = ::write(closing, "!", 1);
    win->close();
  };
  QTimer::singleShot(0, win.get(), [&] {
    if (what == Close::SplashShown) {
      close();
      return;
    }
    if (!QTest::qWaitForWindowExposed(win.get(), 60000)) std::exit(3);
    if (what == Close::DuringCheck) {
      // The check of the lab file runs beside the window just shown.
      if (!win->settings_check_pending()) std::exit(4);
      close();
      return;
    }
    win->manager->add_synth_camera("W1", 2592, 1944, 10);
    win->cameraSelection->update_camera_selection(false);
    win->cameraSelection->setCurrentIndex(1);
    if (!QTest::qWaitFor([&] { return !win->cameras_opening() && !win->pipeline_builds_pending(); }, 60000))
      std::exit(5);
    // Live, as a user who adds the step watches it.
    CameraViewWidget* view = win->centerTabWidget->get_camera_widget("W1");
    if (!view) std::exit(8);
    view->button_live_view->click();
    if (!QTest::qWaitFor([&] { return view->is_streaming; }, 60000)) std::exit(9);
    win->pp_tab->pp_pipeline->addItem("wienerFilter");
    win->apply_postprocessing(false);
    // The build ends during the close: its plans are measured from then on.
    if (what == Close::WienerBuilding) {
      close();
      return;
    }
    if (!QTest::qWaitFor([&] { return !win->pipeline_builds_pending(); }, 60000)) std::exit(6);
    if (what == Close::WienerJustAdded)
      QTest::qWait(1000);
    else if (!fftw_runtime::wait_until_planned(120))
      std::exit(7);
    close();
  });
  return entry::end_program(std::move(win), app.exec());
}

// From the close until the child's process has ended, seconds; none when it
// did not get as far as the close or failed (`error` says how).
std::optional<double> time_close(Close what, const fs::path& data, std::string& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  // The OpenMP defaults the program starts with.
  setenv("OMP_NUM_THREADS", "4", 0);
  setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
  std::string self = "bench_start", argument = kCloseArgument, which = std::to_string(int(what));
  char* argv[] = {self.data(), argument.data(), which.data(), nullptr};
  pid_t child = -1;
  const bool spawned = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::optional<double> took;
  char byte = 0;
  pollfd p{fds[0], POLLIN, 0};
  if (spawned && ::poll(&p, 1, 600000) == 1 && ::read(fds[0], &byte, 1) == 1) {
    const auto closed = Clock::now();
    int status = 0;
    ::waitpid(child, &status, 0);
    took = seconds_since(closed);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      took.reset();
      error = "the program failed at its end (wait status " + std::to_string(status) + ")";
    }
  } else if (spawned) {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    error = "the program did not get to its close (wait status " + std::to_string(status) + ")";
  }
  ::close(fds[0]);
  return took;
}

void BM_Close(benchmark::State& state, const fs::path& root, const fs::path& lab, Close what) {
  for (auto _ : state) {
    const fs::path data = next_data_folder(root);
    if (what == Close::DuringCheck) {
      fs::copy_file(lab, data / "Pelorix" / SETTINGS_FILE_NAME);  // a new inode: checked at start
      ::sync();
    }
    std::string error = "the program could not be started";
    const std::optional<double> took = time_close(what, data, error);
    fs::remove_all(data);
    if (!took) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(*took);
    close_figures()[what].push_back(*took);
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
  if (argc == 3 && std::string(argv[1]) == kCloseArgument) return run_close_case(Close(std::atoi(argv[2])), 3);
  const fs::path base = bench::own_temp_folder();
  if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("PELORIX_NO_EAGER_PROBE", "1", 0);
  const fs::path logs = base / "logs";
  fs::create_directories(logs);
  setenv("PELORIX_SMOKE_LOG_DIR", logs.c_str(), 1);
  QApplication app(argc, argv);
  log::set_level(spdlog::level::warn);
  // Before the lab's file is made: --help prints and ends here.
  benchmark::Initialize(&argc, argv);

  const fs::path lab = lab_file(base);
  std::printf("lab settings file: %.0f MB\n", double(fs::file_size(lab)) / 1e6);

  const std::pair<const char*, Folder> cases[] = {{"start/empty_folder", Folder::Empty},
                                                  {"start/lab_file_written_last", Folder::WrittenLast},
                                                  {"start/lab_file_copied_in", Folder::CopiedIn}};
  for (const auto& [name, folder] : cases)
    benchmark::RegisterBenchmark(name, [base, lab, folder = folder](benchmark::State& s) {
      BM_Start(s, base, lab, folder);
    })->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

  for (const auto& [name, what] : kCloseCases)
    benchmark::RegisterBenchmark(name, [base, lab, what = what](benchmark::State& s) {
      BM_Close(s, base, lab, what);
    })->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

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
  for (const auto& [name, what] : kCloseCases) {
    const std::vector<double>& f = close_figures()[what];
    if (f.empty()) continue;
    const double slowest = *std::max_element(f.begin(), f.end());
    std::printf("%s: the process ended %.0f ms after the close (slowest %.0f ms, goal %.0f ms)%s\n", name,
                median(f) * 1e3, slowest * 1e3, kCloseGoalSeconds * 1e3,
                slowest <= kCloseGoalSeconds ? "" : "  over the goal");
  }
  return 0;
}
