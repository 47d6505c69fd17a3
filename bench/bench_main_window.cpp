// The main window's frame display, beside bare Qt and a window-less run:
// (a) _on_frame_ready until the pixmap is on a 960 x 720 label, for a
//     2592 x 1944 mono and colour frame, beside wrapping the same frame in a
//     QImage and QPixmap::fromImage of it; goal within 2x at p50 and p95, and
//     no page faults per frame (the display reuses its buffers).
// (b) the live rate of 4 synthetic sessions (2592 x 1944 mono, 30 fps) with
//     every view shown (one tab, three undocked windows), beside the same
//     sessions without a window; goal within 5%.
// (c) the processing rate of a camera streaming [basic, gaussianBlur]
//     (2592 x 1944 mono, each frame 2 ms after the last is done) at 2 and 4
//     threads while the view of another camera paints its 2592 x 1944 colour
//     frame 30 times a second, beside the same camera while nothing paints;
//     goal at least 0.95.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/widgets/camera_tab_container.hpp"
#include "GUI/widgets/camera_view_widget.hpp"
#include "bench_folder.hpp"
#include "cameras/stub_camera.hpp"
#include "common/heap.hpp"
#include "core/step_classes.hpp"
#include "tools/omp_runtime.hpp"
#include "tools/opencv_runtime.hpp"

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

// A camera of its own manager, its worker on a thread of its own: the next
// frame comes 2 ms after the last is processed. Counts the frames and the
// time spent processing them.
struct BusyCamera {
  FedManager manager{nullptr};
  LiveSessionPtr session;
  FramePtr frame;
  std::atomic<bool> stop = false;
  std::atomic<int64_t> frames = 0, busy_ns = 0;
  std::thread worker;

  BusyCamera() {
    manager.add_synth_camera("BUSY", kWidth, kHeight);
    session = manager.create_session("BUSY");
    const StepClassMap classes = get_pp_classes_map();
    session->add_postprocessing("basic", 0, classes);
    session->add_postprocessing("gaussianBlur", 1, classes);
    manager.start_session("BUSY");
    frame = manager.session_frame("BUSY");
    for (int64_t i = 0; i < kWidth * kHeight; ++i)
      frame->data[i] = uint16_t((i % kWidth) * 1023 / kWidth);
    worker = std::thread([this] {
      while (!stop) {
        frame->mark_received();
        const auto t0 = Clock::now();
        if (!manager.process_session_frame("BUSY")) std::abort();
        busy_ns += std::chrono::nanoseconds(Clock::now() - t0).count();
        ++frames;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~BusyCamera() {
    stop = true;
    worker.join();
  }
};

// The busy camera's frames per second of processing at `threads` OpenCV and
// OpenMP threads, in half-second turns with the view painting and not (a
// shared machine's load then weighs on both alike).
void BM_CameraBesidePainting(benchmark::State& state, int threads) {
  constexpr int kTurns = 16;
  constexpr double kTurn = 0.5;
  const int saved_omp = omp_runtime::get_max_threads();
  opencv_runtime::set_num_threads(threads);
  omp_runtime::set_num_threads(threads);
  DisplayRig rig(true);
  rig.next_frame();
  const cv::Mat shown = rig.session->get_available_GUI_frame();
  CameraViewWidget* view = rig.win->centerTabWidget->get_camera_widget("BENCH");
  QTimer paint;
  paint.setTimerType(Qt::PreciseTimer);
  QObject::connect(&paint, &QTimer::timeout, [&] { view->show_frame(shown, QTransform(), true); });
  for (auto _ : state) {
    BusyCamera camera;
    run_events_for(1.0);                          // the camera settles
    double frames[2] = {0, 0}, busy[2] = {0, 0};  // still, painting
    for (int turn = 0; turn < kTurns; ++turn) {
      const int painting = turn % 2;
      if (painting)
        paint.start(1000 / 30);
      else
        paint.stop();
      const int64_t frames_before = camera.frames.load(), busy_before = camera.busy_ns.load();
      run_events_for(kTurn);
      frames[painting] += double(camera.frames.load() - frames_before);
      busy[painting] += double(camera.busy_ns.load() - busy_before) * 1e-9;
    }
    paint.stop();
    state.SetIterationTime(busy[0] + busy[1]);
    const double still = frames[0] / busy[0], painting = frames[1] / busy[1];
    state.counters["fps_still"] = still;
    state.counters["fps_painting"] = painting;
    rates()["busy/" + std::to_string(threads) + "/still"] = still;
    rates()["busy/" + std::to_string(threads) + "/painting"] = painting;
  }
  opencv_runtime::set_num_threads(opencv_runtime::get_hw_concurrency());
  omp_runtime::set_num_threads(saved_omp);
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
  // The OpenCV step loads cvkernels from the package folder of the build tree.
  setenv("PELORIX_DIR", PELORIX_BENCH_PACKAGE_DIR, 0);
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

  for (int threads : {2, 4})
    benchmark::RegisterBenchmark(
        ("camera_beside_painting/threads:" + std::to_string(threads)).c_str(),
        [threads](benchmark::State& s) {
          log::set_level(spdlog::level::warn);
          BM_CameraBesidePainting(s, threads);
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
  for (int threads : {2, 4}) {
    const std::string key = "busy/" + std::to_string(threads);
    if (!rates().count(key + "/painting") || !rates().count(key + "/still")) continue;
    const double ratio = rates()[key + "/painting"] / rates()[key + "/still"];
    std::printf("camera at %d threads: %.2f fps beside painting, %.2f fps alone, ratio %.3f%s\n",
                threads, rates()[key + "/painting"], rates()[key + "/still"], ratio,
                ratio < 0.95 ? "  under the goal (0.95)" : "");
  }
  return 0;
}
