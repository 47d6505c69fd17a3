// The Wiener dialogs' previews, each beside a reference timed in the same run:
//  (a) compute_wiener_kernel at K = 3 and K = 63, the spatial dialog's kernel
//      preview, beside the forward and inverse cv::dft of its M x M grid
//      (M = 64 and 252). Goal: within 2x.
//  (b) WF_Settings' two plots of a running wienerFilter step's 1080 x 1440
//      PSF and spectrum, beside the bare |x|^2 of both and the spectrum's
//      shift. Goal: within 5x.
#include <xmmintrin.h>

#include <QApplication>
#include <cstdlib>
#include <memory>
#include <opencv2/core.hpp>

#include "GUI/settings_widgets/wiener_settings.hpp"
#include "core/manager.hpp"
#include "pair_benchmark.hpp"
#include "postproc/wiener_spatial.hpp"

using namespace pelorix;

namespace {

// The forward and inverse transform of an M x M grid, as the kernel does them.
struct DftPair {
  cv::Mat grid, spectrum, back;
  explicit DftPair(int m) : grid(m, m, CV_64F) { cv::randu(grid, 0.0, 1.0); }
  void run() {
    cv::dft(grid, spectrum, cv::DFT_COMPLEX_OUTPUT);
    cv::idft(spectrum, back, cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
  }
};

// |x|^2 of a two-channel (complex) array, one plain loop into a kept buffer.
void squared(const cv::Mat& complex, cv::Mat& out) {
  out.create(complex.rows, complex.cols, CV_64F);
  for (int r = 0; r < complex.rows; ++r) {
    const auto* in = complex.ptr<cv::Vec2d>(r);
    auto* o = out.ptr<double>(r);
    for (int c = 0; c < complex.cols; ++c) o[c] = in[c][0] * in[c][0] + in[c][1] * in[c][1];
  }
}

// A wienerFilter step on a 1080 x 1440 mono camera, and the dialog over it.
struct FilterPlots {
  Manager manager{nullptr};
  std::unique_ptr<gui::WF_Settings> dialog;
  cv::Mat psf, spectrum, shifted;
  cv::Mat psf_power, spectrum_power, power_shifted;  // the bare side's buffers

  FilterPlots() {
    manager.add_synth_camera("WF", 1440, 1080, 30);
    auto session = manager.create_session("WF");
    manager.set_active_session("WF");
    session->add_postprocessing("wienerFilter", 0, get_pp_classes_map());
    dialog = std::make_unique<gui::WF_Settings>(manager, nullptr, nullptr);
    Dict request{{"wienerFilter",
                  Dict{{"degradation_function", Value()}, {"degradation_function_fft", Value()}}}};
    manager.pp_info(request);
    psf = request.at("wienerFilter").as_dict().at("degradation_function").as_array();
    spectrum = request.at("wienerFilter").as_dict().at("degradation_function_fft").as_array();
  }
  // As the dialog refreshes them: the PSF as it is, the spectrum shifted
  // into a buffer it keeps.
  void plots() {
    dialog->degradationFuncPlot->plot(psf);
    gui::spectrum_shifted(spectrum, shifted);
    dialog->degradationFuncFftPlot->plot(shifted);
  }
  // Both sides keep their buffers: a fresh 12 MB array per call would time
  // the page faults of its first touch.
  void bare() {
    squared(psf, psf_power);
    squared(spectrum, spectrum_power);
    gui::spectrum_shifted(spectrum_power, power_shifted);
    benchmark::DoNotOptimize(power_shifted.data);
  }
};

}  // namespace

int main(int argc, char** argv) {
  setenv("PELORIX_DIR", PELORIX_BENCH_PACKAGE_DIR, 0);
  setenv("PELORIX_NO_EAGER_PROBE", "1", 0);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int qt_argc = 1;
  char name[] = "bench_ai_dialogs";
  char* qt_argv[] = {name, nullptr};
  QApplication app(qt_argc, qt_argv);
  // The PSF's tails are subnormal doubles: squaring them takes the slow
  // path on x86 and would time that instead of the work. Both sides run
  // with subnormals flushed to zero.
  _mm_setcsr(_mm_getcsr() | 0x8040);

  DftPair small(64), large(252);
  FilterPlots filter;
  // Two goals, so two groups, each run with a ratio table of its own.
  struct Group {
    std::string subject, filter;
    double goal;
    std::vector<bench::PairCase> cases;
  };
  const std::vector<Group> groups = {
      {"kernel",
       "^WienerKernel",
       2.0,
       {{"WienerKernel_K3_M64",
         [] { benchmark::DoNotOptimize(compute_wiener_kernel(1.0, 1.0, 0.1, 1.0, 3)); },
         [&] { small.run(); }},
        {"WienerKernel_K63_M252",
         [] { benchmark::DoNotOptimize(compute_wiener_kernel(10.0, 8.0, 0.1, 1.0, 63)); },
         [&] { large.run(); }}}},
      {"plots",
       "^WienerFilterPlots",
       5.0,
       {{"WienerFilterPlots_1080x1440", [&] { filter.plots(); }, [&] { filter.bare(); }}}},
  };
  for (const Group& g : groups) bench::register_pairs(g.cases, g.subject);
  benchmark::Initialize(&argc, argv);
  for (const Group& g : groups) {
    bench::PairRatioReporter reporter(g.subject, g.goal);
    benchmark::RunSpecifiedBenchmarks(&reporter, g.filter);
  }
  benchmark::Shutdown();
  return 0;
}
