// The step dialogs on the GUI thread, each beside a reference timed in the
// same run:
//  (a) Apply on the Gaussian-blur dialog while a synthetic camera runs
//      1440 x 1080 mono at 30 fps through [basic, gaussianBlur, clahe]: the
//      time the GUI thread is blocked (no save), beside one frame of that
//      chain. Goal: under 3 frame times.
//  (b) PlotCanvas::plot of a 1080 x 1440 real and a 512 x 512 complex array,
//      again and again as a dialog's preview redraws, beside cv::applyColorMap
//      (hot) of the same squared array into a QImage. Goal: within 3x.
#include <QApplication>
#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <thread>
#include <vector>

#include "GUI/settings_widgets/plot_canvas.hpp"
#include "GUI/settings_widgets/simple_settings.hpp"
#include "core/manager.hpp"
#include "pair_benchmark.hpp"

using namespace pelorix;

namespace {

void fill_gradient(Frame& f) {
  for (int64_t r = 0; r < f.height; ++r)
    for (int64_t c = 0; c < f.width; ++c)
      f.data[r * f.width + c] = uint16_t(c * 1023 / (f.width - 1));
}

// Two sessions of one chain: "LIVE" runs on its worker at 30 fps and is what
// the dialog edits; "REF" is run by hand for the frame time.
struct LiveChain {
  Manager manager{nullptr};
  LiveSessionPtr live, reference;
  std::unique_ptr<gui::GB_Settings> dialog;
  int round = 0;

  LiveChain() {
    const std::vector<std::string> chain = {"basic", "gaussianBlur", "clahe"};
    for (const char* serial : {"REF", "LIVE"}) {
      manager.add_synth_camera(serial, 1440, 1080, 30);
      auto s = manager.create_session(serial);
      manager.set_active_session(serial);
      for (size_t i = 0; i < chain.size(); ++i)
        s->add_postprocessing(chain[i], int64_t(i), get_pp_classes_map());
      (std::string(serial) == "REF" ? reference : live) = s;
    }
    fill_gradient(*manager.session_frame("REF"));
    manager.start_session("LIVE");
    live->start_worker();
    dialog = std::make_unique<gui::GB_Settings>(manager, nullptr, nullptr);
    dialog->prepare_and_show();
  }
  ~LiveChain() {
    live->stop_worker();
    manager.stop_session("LIVE");
  }

  // A real change each time: the kernel size goes 7, 9, 7, ...
  void apply() {
    const QString k = (round++ % 2) ? "7" : "9";
    for (auto& handles : dialog->handles) gui::line_edit(handles, "kernelSize")->setText(k);
    dialog->commonSettings();
  }
  void one_frame() {
    manager.session_frame("REF")->mark_received();
    manager.run_pipeline_benchmark(*reference);
  }
};

// (a) Each Apply comes at a random moment of the frame cycle, as a user's
// does, so that it meets a frame in flight as often as it would.
void BM_ApplyBlur_gui(benchmark::State& st) {
  LiveChain chain;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> idle_ms(0, 40);
  std::vector<double> blocked;
  for (auto _ : st) {
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms(random)));
    const auto t0 = std::chrono::steady_clock::now();
    chain.apply();
    blocked.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    st.SetIterationTime(blocked.back());
  }
  std::sort(blocked.begin(), blocked.end());
  st.counters["p90_ms"] = blocked[blocked.size() * 9 / 10] * 1e3;
  st.counters["worst_ms"] = blocked.back() * 1e3;
}

// One frame of the same chain, while the live one runs beside it.
void BM_ApplyBlur_bare(benchmark::State& st) {
  LiveChain chain;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    chain.one_frame();
    st.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

struct Plots {
  gui::PlotCanvas canvas{nullptr};
  cv::Mat real, complex;
  QImage shown;

  Plots() : real(1080, 1440, CV_64F), complex(512, 512, CV_64FC2) {
    cv::randu(real, -1.0, 1.0);
    cv::randu(complex, cv::Scalar::all(-1.0), cv::Scalar::all(1.0));
    canvas.show();
  }
  // The reference: square, scale to 8 bits, colour with "hot", into a QImage.
  void colour_map(const cv::Mat& data) {
    cv::Mat squared, u8, bgr;
    if (data.channels() == 2) {
      cv::Mat parts[2];
      cv::split(data, parts);
      cv::magnitude(parts[0], parts[1], squared);
      cv::multiply(squared, squared, squared);
    } else {
      cv::multiply(data, data, squared);
    }
    cv::normalize(squared, u8, 0, 255, cv::NORM_MINMAX, CV_8U);
    cv::applyColorMap(u8, bgr, cv::COLORMAP_HOT);
    shown = QImage(bgr.data, bgr.cols, bgr.rows, int(bgr.step), QImage::Format_BGR888).copy();
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The steps load cvkernels, and the dialogs their icon, from the build
  // tree's package folder.
  setenv("PELORIX_DIR", PELORIX_BENCH_PACKAGE_DIR, 0);
  setenv("PELORIX_NO_EAGER_PROBE", "1", 0);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int qt_argc = 1;
  char name[] = "bench_step_dialogs";
  char* qt_argv[] = {name, nullptr};
  QApplication app(qt_argc, qt_argv);

  benchmark::RegisterBenchmark("ApplyBlur_1440x1080_30fps/gui", BM_ApplyBlur_gui)
      ->UseManualTime()
      ->Iterations(100)
      ->Unit(benchmark::kMillisecond);
  // Both sides alike, so that the ratio table pairs them by name.
  benchmark::RegisterBenchmark("ApplyBlur_1440x1080_30fps/bare", BM_ApplyBlur_bare)
      ->UseManualTime()
      ->Iterations(100)
      ->Unit(benchmark::kMillisecond);
  Plots plots;
  const std::vector<bench::PairCase> cases = {
      {"Plot_Real_1080x1440", [&] { plots.canvas.plot(plots.real); },
       [&] { plots.colour_map(plots.real); }},
      {"Plot_Complex_512x512", [&] { plots.canvas.plot(plots.complex); },
       [&] { plots.colour_map(plots.complex); }},
  };
  return bench::run_pairs(argc, argv, cases, "gui", 3.0);
}
