// Display geometry and calibration on their per-frame paths, each beside a
// bare reference measured in the same run:
// (a) the frame display of a mono 1080 x 1440 and a colour 400 x 400 frame,
//     turned by each of the four angles with a flip, cut to a crop and
//     marked with the overlays, beside the unturned, uncut, unmarked
//     display of the same frame; goal within 2x;
// (b) phase correlation of 400 x 400 and 1080 x 1440 planes beside its
//     three bare cv::dft calls; goal within 1.5x;
// (c) the peak memory of a 100-frame bad-pixel detection at 1080 x 1440
//     beside one float64 frame; goal within 4x (allocations are counted in
//     this program; not in sanitizer builds, which own the allocator).
// OpenCV runs on one thread here. On a shared machine, run with
// --benchmark_repetitions=5: the ratio table then compares medians.
#include <malloc.h>

#include <QApplication>
#include <QLineEdit>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <opencv2/core.hpp>
#include <tuple>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/main_widget_geometry.hpp"
#include "GUI/settings_widgets/bad_pixel_settings.hpp"
#include "pair_benchmark.hpp"
#include "tools/calibration_utils.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELORIX_COUNT_ALLOCATIONS 0
#else
#define PELORIX_COUNT_ALLOCATIONS 1
#endif

// ---------------------------------------------------------------- allocation counting

#if PELORIX_COUNT_ALLOCATIONS
namespace {
std::atomic<int64_t> g_live{0}, g_peak{0};

void counted(void* p) {
  if (!p) return;
  const int64_t now =
      g_live.fetch_add(int64_t(malloc_usable_size(p))) + int64_t(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void uncounted(void* p) {
  if (p) g_live.fetch_sub(int64_t(malloc_usable_size(p)));
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  counted(p);
  return p;
}
void free(void* p) {
  uncounted(p);
  __libc_free(p);
}
void* calloc(size_t a, size_t b) {
  void* p = __libc_calloc(a, b);
  counted(p);
  return p;
}
void* realloc(void* p, size_t n) {
  uncounted(p);
  void* q = __libc_realloc(p, n);
  counted(q ? q : (n ? p : nullptr));
  return q;
}
void* memalign(size_t alignment, size_t n) {
  void* p = __libc_memalign(alignment, n);
  counted(p);
  return p;
}
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

using namespace pelorix;
using namespace pelorix::gui;

namespace {

cv::Mat random_frame(int rows, int cols, int type, unsigned seed) {
  cv::Mat m(rows, cols, type);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0, 255);
  return m;
}

// (a) One window for its display operations; the views' label size.
struct Display {
  Pelorix_GUI window;
  QSize target{960, 720};
  DisplayScratch bare_scratch, turned_scratch;
  cv::Mat mono = random_frame(1080, 1440, CV_8UC1, 1u);
  cv::Mat colour = random_frame(400, 400, CV_8UC3, 2u);

  Display() {
    window.rgb_tab->update_channel_centers(1168, 720, 740, 218, 308, 716, 400, 400);
    window._display_crop_mono = {540, 720, 972, 1296};
    window._display_crop_clr = {200, 200, 360, 360};
    window._recalculate_crop_slices();
  }
  void bare(const cv::Mat& frame) {
    const QPixmap shown = render_display_frame(frame, QTransform(), true, target, bare_scratch);
    benchmark::DoNotOptimize(shown.cacheKey());
  }
  // Turned with a flip, cut to the crop, both marks drawn.
  void full(const cv::Mat& frame, bool colour_frame, int angle) {
    const QTransform turn = geometry::view_transform(angle, true, false);
    const cv::Mat cut = window._crop_for_display(frame, colour_frame);
    const QPixmap shown = window._render_marked_frame(cut, turn, turn.isIdentity(), target,
                                                      !colour_frame, true, colour_frame);
    benchmark::DoNotOptimize(shown.cacheKey());
  }
};

// (b) The correlation's three transforms, bare, into arrays kept between
// runs as the correlation keeps its own.
struct ThreeTransforms {
  cv::Mat a, b, fa, fb, out;
  explicit ThreeTransforms(int rows, int cols)
      : a(random_frame(rows, cols, CV_64F, 3u)), b(random_frame(rows, cols, CV_64F, 4u)) {}
  void run() {
    cv::dft(a, fa, cv::DFT_COMPLEX_OUTPUT);
    cv::dft(b, fb, cv::DFT_COMPLEX_OUTPUT);
    cv::dft(fa, out, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
    benchmark::DoNotOptimize(out.data);
  }
};

// (c) A 100-frame detection's peak over one float64 frame.
void detection_memory() {
#if PELORIX_COUNT_ALLOCATIONS
  cv::Mat raw(1080, 1440, CV_16U);  // the camera's record: not the detection's
  cv::RNG rng(5);
  const int64_t frame_bytes = int64_t(raw.total()) * int64_t(sizeof(double));
  const int64_t before = g_live.load();
  g_peak.store(before);
  {
    DarkFrameStatistics statistics;
    for (int i = 0; i < 100; ++i) {
      rng.fill(raw, cv::RNG::UNIFORM, 60, 68);
      statistics.add(raw);
    }
    const DarkFrameStatistics::Result result = statistics.detect(5.0);
    benchmark::DoNotOptimize(result.coords.data);
  }
  const double ratio = double(g_peak.load() - before) / double(frame_bytes);
  std::printf("\n%-30s %12.1f MB peak %12.1f MB frame %8.2f%s\n", "detection_100_frames",
              double(g_peak.load() - before) / 1e6, double(frame_bytes) / 1e6, ratio,
              ratio > 4.0 ? "  over the goal" : "");
#else
  std::printf("\ndetection_100_frames: allocations are not counted in a sanitizer build\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  // One thread: the work is timed, not the scheduling of OpenCV's pool on a
  // shared machine.
  cv::setNumThreads(1);
  std::vector<char*> args(argv, argv + argc);
  {
    Display d;
    std::vector<bench::PairCase> cases;
    for (int angle : {0, 90, 180, 270}) {
      cases.push_back({"mono_1080x1440_" + std::to_string(angle),
                       [&d, angle] { d.full(d.mono, false, angle); }, [&d] { d.bare(d.mono); }});
      cases.push_back({"colour_400x400_" + std::to_string(angle),
                       [&d, angle] { d.full(d.colour, true, angle); }, [&d] { d.bare(d.colour); }});
    }
    std::vector<char*> a = args;
    int n = int(a.size());
    bench::run_pairs(n, a.data(), cases, "display", 2.0);
  }
  benchmark::ClearRegisteredBenchmarks();
  // One size at a time, each warmed just before it is timed: the
  // correlation keeps its arrays for the last size it ran, so a case timed
  // after another size would count that size change in its first iteration
  // (a single iteration at 1080 x 1440).
  for (const auto& [name, rows, cols] : {std::tuple{"phase_correlate_400x400", 400, 400},
                                         std::tuple{"phase_correlate_1080x1440", 1080, 1440}}) {
    benchmark::ClearRegisteredBenchmarks();
    ThreeTransforms t(rows, cols);
    t.run();
    calibration::phase_correlate(t.a, t.b);
    std::vector<char*> a = args;
    int n = int(a.size());
    bench::run_pairs(n, a.data(),
                     {{name, [&t] { calibration::phase_correlate(t.a, t.b); }, [&t] { t.run(); }}},
                     "correlate", 1.5);
  }
  detection_memory();
  return 0;
}
