// The main window's frame display, beside bare Qt and a window-less run:
// (a) _on_frame_ready until the pixmap is on a 960 x 720 label, for a
//     2592 x 1944 mono and colour frame, beside wrapping the same frame in a
//     QImage and QPixmap::fromImage of it; goal within 2x at p50 and p95, and
//     no page faults per frame (the display reuses its buffers).
// (b) the live rate of 4 synthetic sessions (2592 x 1944 mono, 30 fps) with
//     every view shown (one tab, three undocked windows), beside the same
//     sessions without a window; goal within 5%.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <sys/resource.h>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/widgets/camera_tab_container.hpp"
#include "GUI/widgets/camera_view_widget.hpp"
#include "bench_folder.hpp"
#include "cameras/stub_camera.hpp"
#include "common/heap.hpp"
#include "core/step_classes.hpp"

using namespace pelorix;
using namespace pelorix::gui;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kWidth = 2592, kHeight = 1944;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Per-iteration times of each case, for the percentiles.
std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> s;
  return s;
}
std::map<std::string, double>& faults_per_frame() {
  static std::map<std::string, double> f;
  return f;
}
std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

// A camera fed by the benchmark: it holds the session's record and no thread.
class FedCamera : public StubCamera {
 public:
  FedCamera(const std::string& serial)
      : StubCamera(serial, nullptr, nullptr, kWidth, kHeight, 10) {}
  void set_frame_callback(FramePtr f) override { store_frame(std::move(f)); }
  void enter() override { set_is_open(true); }
  void exit() override { set_is_open(false); }
};

class FedManager : public Manager {
 public:
  using Manager::Manager;

 protected:
  CameraPtr _create_camera(const std::string& serial, CameraType, const Dict&) override {
    return std::make_shared<FedCamera>(serial);
  }
};

void run_events_for(double s) {
  QEventLoop loop;
  QTimer::singleShot(int(s * 1000), Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// Turns the event loop until `done` holds; stops the benchmark when it does
// not within a minute.
void run_events_until(const std::function<bool()>& done, const char* what) {
  const auto deadline = Clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "bench_main_window: %s\n", what);
      std::exit(1);
    }
    run_events_for(0.005);
  }
}

// Chooses the cameras in the window, as the user does, and waits until each
// is opened (on the camera queue) and its first pipeline built.
void choose_cameras(Pelorix_GUI& win, const std::vector<std::string>& serials) {
  win.cameraSelection->update_camera_selection(false);
  const auto cameras = win.manager->available_cameras();
  for (const std::string& serial : serials) {
    const auto it = std::find(cameras.begin(), cameras.end(), serial);
    win.on_camera_selected(int(it - cameras.begin()) + 1);
    run_events_until(
        [&] {
          return win.centerTabWidget->get_camera_widget(serial) && !win.cameras_opening() &&
                 !win.pipeline_builds_pending();
        },
        "a camera's view did not come");
  }
}

// Minor page faults of the calling thread so far.
int64_t thread_page_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// One shown main window with one fed camera in front, its label 960 x 720.
struct DisplayRig {
  std::unique_ptr<Pelorix_GUI> win;
  LiveSessionPtr session;
  FramePtr frame;

  explicit DisplayRig(bool colour) {
    win = std::make_unique<Pelorix_GUI>(
        nullptr, [](log::Logger logger) { return std::make_shared<FedManager>(logger); });
    win->QMainWindow::show();
    win->resize(1600, 1000);
    win->manager->add_synth_camera("BENCH", kWidth, kHeight);
    choose_cameras(*win, {"BENCH"});
    session = win->manager->get_session("BENCH");
    if (colour) {
      // The colour image as large as the frame: three channels over the whole sensor.
      Dict basic = session->pp_settings()->at("basic").as_dict();
      const List size{int64_t(kHeight), int64_t(kWidth)}, centre{kHeight / 2, kWidth / 2};
      basic["rgb_image_size"] = size;
      for (const char* key : {"red_channel_centre", "green_channel_centre", "blue_channel_centre"})
        basic[key] = centre;
      win->manager->set_pp_settings(Dict{{"basic", basic}});
      win->manager->set_clr(true);
    }
    CameraViewWidget* view = win->centerTabWidget->get_camera_widget("BENCH");
    view->imageLabel->setFixedSize(960, 720);
    run_events_for(0.2);
    win->manager->start_session("BENCH");
    frame = win->manager->session_frame("BENCH");
    for (int64_t i = 0; i < kWidth * kHeight; ++i)
      frame->data[i] = uint16_t((i % kWidth) * 1023 / kWidth);
  }
  ~DisplayRig() {
    win->close();
    win.reset();
  }
  // A new processed frame, waiting to be painted.
  void next_frame() {
    frame->mark_received();
    if (!win->manager->process_session_frame("BENCH")) std::abort();
  }
};

void BM_Display(benchmark::State& state, bool colour, bool bare) {
  DisplayRig rig(colour);
  auto& times = samples()[std::string(colour ? "colour" : "mono") + (bare ? "/bare" : "/window")];
  int64_t faults = 0, frames = 0;
  for (auto _ : state) {
    rig.next_frame();
    Clock::time_point t0, t1;
    if (bare) {
      const cv::Mat shown = rig.session->get_available_GUI_frame();
      t0 = Clock::now();
      QPixmap pixmap = QPixmap::fromImage(wrap_display_frame(shown));
      benchmark::DoNotOptimize(pixmap);
      t1 = Clock::now();
    } else {
      const int64_t faults_before = thread_page_faults();
      t0 = Clock::now();
      rig.win->_on_frame_ready("BENCH");
      t1 = Clock::now();
      // The first two frames make the display's buffers (two pixmaps).
      if (frames++ >= 2) faults += thread_page_faults() - faults_before;
    }
    state.SetIterationTime(seconds(t0, t1));
    times.push_back(seconds(t0, t1) * 1e3);
  }
  if (!bare) {
    const double per_frame = double(faults) / double(std::max<int64_t>(frames - 2, 1));
    state.counters["page_faults_per_frame"] = per_frame;
    faults_per_frame()[colour ? "colour" : "mono"] = per_frame;
  }
}

// Four 30 fps synthetic sessions for a few seconds: frames processed per
// session per second.
void BM_LiveRate(benchmark::State& state, bool with_window) {
  const char* serials[] = {"LIVE-1", "LIVE-2", "LIVE-3", "LIVE-4"};
  constexpr double kRun = 5.0;
  for (auto _ : state) {
    std::unique_ptr<Pelorix_GUI> win;
    std::shared_ptr<Manager> bare;
    Manager* manager = nullptr;
    if (with_window) {
      win = std::make_unique<Pelorix_GUI>();
      win->QMainWindow::show();
      win->resize(1280, 800);
      manager = win->manager.get();
    } else {
      bare = std::make_shared<Manager>(nullptr);
      manager = bare.get();
    }
    for (const char* s : serials) manager->add_synth_camera(s, kWidth, kHeight, 30, "gradient");
    if (with_window) {
      choose_cameras(*win, {serials, serials + 4});
      for (const char* s : {"LIVE-2", "LIVE-3", "LIVE-4"}) {
        win->centerTabWidget->switch_to_session(s);
        win->_undock_active_tab();
      }
      win->start_all_cameras();
      run_events_until(
          [&] {
            for (const char* s : serials)
              if (!manager->get_session(s)->is_running()) return false;
            return true;
          },
          "the cameras did not start");
    } else {
      const StepClassMap classes = get_pp_classes_map();
      for (const char* s : serials) {
        manager->create_session(s)->add_postprocessing("basic", 0, classes);
        manager->start_session(s);
        manager->get_session(s)->start_worker([](const std::string&) {},
                                              [](const std::string&, const std::string&) {});
      }
    }
    run_events_for(1.0);  // the cameras settle
    int64_t before = 0, after = 0;
    for (const char* s : serials) before += manager->get_session(s)->frame_count.load();
    const auto t0 = Clock::now();
    run_events_for(kRun);
    const double elapsed = seconds(t0, Clock::now());
    for (const char* s : serials) after += manager->get_session(s)->frame_count.load();
    const double rate = double(after - before) / 4.0 / elapsed;
    state.SetIterationTime(elapsed);
    state.counters["fps_per_session"] = rate;
    rates()[with_window ? "window" : "bare"] = rate;
    if (win) {
      win->close();
      win.reset();
    }
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  // Memory is taken from the system as the program takes it.
  fix_mmap_threshold();
  bench::own_temp_folder();
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("PELORIX_NO_EAGER_PROBE", "1", 0);
  // The benchmark's windows log into a folder of their own.
  QTemporaryDir logs;
  setenv("PELORIX_SMOKE_LOG_DIR", logs.path().toLocal8Bit().constData(), 1);
  QApplication app(argc, argv);
  log::set_level(spdlog::level::warn);

  for (bool colour : {false, true})
    for (bool bare : {false, true})
      benchmark::RegisterBenchmark(
          (std::string("display_") + (colour ? "colour" : "mono") + (bare ? "/bare" : "/window"))
              .c_str(),
          [colour, bare](benchmark::State& s) {
            log::set_level(spdlog::level::warn);
            BM_Display(s, colour, bare);
          })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(120);
  for (bool window : {false, true})
    benchmark::RegisterBenchmark(window ? "live_rate/window" : "live_rate/bare",
                                 [window](benchmark::State& s) {
                                   log::set_level(spdlog::level::warn);
                                   BM_LiveRate(s, window);
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-8s %10s %10s %10s %10s %8s %8s\n", "frame", "p50 win", "p50 bare", "p95 win",
              "p95 bare", "p50 x", "p95 x");
  for (const char* kind : {"mono", "colour"}) {
    const auto& w = samples()[std::string(kind) + "/window"];
    const auto& b = samples()[std::string(kind) + "/bare"];
    if (w.empty() || b.empty()) continue;
    const double w50 = percentile(w, 0.5), b50 = percentile(b, 0.5);
    const double w95 = percentile(w, 0.95), b95 = percentile(b, 0.95);
    std::printf("%-8s %8.2fms %8.2fms %8.2fms %8.2fms %8.2f %8.2f%s\n", kind, w50, b50, w95, b95,
                w50 / b50, w95 / b95,
                w50 / b50 > 2.0 || w95 / b95 > 2.0 ? "  over the goal (2x)" : "");
  }
  for (const auto& [kind, faults] : faults_per_frame())
    std::printf("%s display: %.1f page faults per frame%s\n", kind.c_str(), faults,
                faults >= 1.0 ? "  over the goal (none)" : "");
  if (rates().count("window") && rates().count("bare") && rates()["bare"] > 0) {
    const double ratio = rates()["window"] / rates()["bare"];
    std::printf("\nlive rate per session: window %.2f fps, no window %.2f fps, ratio %.3f%s\n",
                rates()["window"], rates()["bare"], ratio,
                ratio < 0.95 ? "  under the goal (within 5%)" : "");
  }
  return 0;
}
