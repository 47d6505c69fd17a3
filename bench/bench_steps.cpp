// The classic steps beside bare references: Wiener at the sensor's mono
// 1944 x 2592 and colour 3 x 800 x 800 beside bare FFTW_MEASURE transforms of
// the same size and thread count and beside a cv::dft version of the same
// filter; the spatial Wiener step's patch grids at 1080 x 1440 beside its one
// patch, its one patch beside bare transforms; the resident size a camera's
// thread keeps once the Wiener or spatial Wiener step it ran is removed, with
// memory taken from the system as the program takes it; white balance at
// 3 x 800 x 800 and 3 x 1944 x 2592 beside a memcpy of the same bytes and on
// one core beside two; bad-pixel correction over growing lists beside a copy
// of the frame. Counters: path_ms, ref_ms, ratio; resident sizes for memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <complex>
#include <cstring>
#include <fstream>
#include <opencv2/core.hpp>
#include <thread>

#include "common/heap.hpp"
#include "fftw_reference.hpp"
#include "postproc/correction.hpp"
#include "postproc/scaling.hpp"
#include "postproc/wiener_fft.hpp"
#include "postproc/wiener_spatial.hpp"
#include "tools/omp_runtime.hpp"

using namespace pelorix;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMonoRows = 1080, kMonoCols = 1440, kRgb = 800;
constexpr int kSensorRows = 1944, kSensorCols = 2592;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Times `path` and `ref` alternately in one loop (an iteration runs both).
template <class Path, class Ref>
void compare(benchmark::State& state, Path&& path, Ref&& ref) {
  double t_path = 0.0, t_ref = 0.0;
  for (auto _ : state) {
    const auto a = Clock::now();
    ref();
    const auto b = Clock::now();
    path();
    const auto c = Clock::now();
    t_ref += seconds(a, b);
    t_path += seconds(b, c);
  }
  const double n = double(state.iterations());
  state.counters["path_ms"] = t_path / n * 1e3;
  state.counters["ref_ms"] = t_ref / n * 1e3;
  state.counters["ratio"] = t_path / t_ref;
}

cv::Mat random_plane(int rows, int cols, int type, double top, int seed) {
  cv::Mat m(rows, cols, type);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0.0, top);
  return m;
}

PipelineContext context(int rows, int cols, double max_value) {
  PipelineContext ctx;
  ctx.frame_height = rows;
  ctx.frame_width = cols;
  ctx.current_max_value = max_value;
  return ctx;
}

const Dict kWienerSettings{
    {"noise_power", 0.05}, {"signal_power", 1.0}, {"sigma_x", 1.5}, {"sigma_y", 1.5}};

// The step's filter through OpenCV's DFT: real forward transform, spectrum
// product, real inverse.
struct CvDftWiener {
  cv::Mat filter;  // CV_64FC2, normalised
  explicit CvDftWiener(int rows, int cols) {
    cv::Mat psf(rows, cols, CV_64FC2), H;
    WienerFilter::gaussian_psf(reinterpret_cast<fftw_complex*>(psf.data), rows, cols, 1.5, 1.5);
    cv::dft(psf, H, cv::DFT_COMPLEX_OUTPUT);
    filter.create(rows, cols, CV_64FC2);
    const double n = double(rows) * cols;
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) {
        const std::complex<double> h(H.at<cv::Vec2d>(i, j)[0], H.at<cv::Vec2d>(i, j)[1]);
        const std::complex<double> w = std::conj(h) / (std::norm(h) + 0.05 + 1e-6) / n;
        filter.at<cv::Vec2d>(i, j) = {w.real(), w.imag()};
      }
  }
  void run(const cv::Mat& in, cv::Mat& spectrum, cv::Mat& out) const {
    cv::dft(in, spectrum, cv::DFT_COMPLEX_OUTPUT);
    cv::mulSpectrums(spectrum, filter, spectrum, 0);
    cv::idft(spectrum, out, cv::DFT_REAL_OUTPUT);
  }
};

std::unique_ptr<WienerFilter> wiener_step(int rows, int cols, bool clr) {
  auto step = std::make_unique<WienerFilter>(ImageSize{rows, cols}, ImageSize{rows, cols}, clr);
  step->update_settings(kWienerSettings, clr);
  step->base_initialization({rows, cols});
  return step;
}

// One frame of the step: a mono plane, or three.
void wiener_frame(WienerFilter& step, bool clr, Planes& in, Planes& out) {
  PipelineContext ctx = context(in[0].rows, in[0].cols, 1023.0);
  if (clr)
    step.pp_clr_float64_float64(ctx, in, out);
  else
    step.pp_float64_float64(ctx, in[0], out[0]);
}

// Wiener float64 -> float64 (the pipeline's pair) beside bare FFTW_MEASURE
// transforms of the same size on the same thread count, once the step runs
// its measured plans. Args: threads; planes (1: mono 1944 x 2592, 3: colour
// 3 x 800 x 800).
void BM_Wiener_vs_FFTW(benchmark::State& state) {
  omp_runtime::set_num_threads(state.range(0));
  const bool clr = state.range(1) == 3;
  const int rows = clr ? kRgb : kSensorRows, cols = clr ? kRgb : kSensorCols;
  auto step = wiener_step(rows, cols, clr);
  bench::BareTransforms bare(rows, cols);
  Planes in, out;
  for (int k = 0; k < 3; ++k) {
    in[k] = random_plane(rows, cols, CV_64F, 1023.0, k);
    out[k] = cv::Mat(rows, cols, CV_64F);
  }
  auto frame = [&] { wiener_frame(*step, clr, in, out); };
  if (!fftw_runtime::wait_until_planned(600.0)) state.SkipWithError("no measured plans");
  frame();  // takes the measured plans and the frames' work buffers
  compare(state, frame, [&] {
    for (int k = 0; k < (clr ? 3 : 1); ++k) bare.run();
  });
}

// Wiener beside a cv::dft version of the same filter. Arg: threads; planes.
void BM_Wiener_vs_cvdft(benchmark::State& state) {
  omp_runtime::set_num_threads(state.range(0));
  cv::setNumThreads(int(state.range(0)));
  const bool clr = state.range(1) == 3;
  const int rows = clr ? kRgb : kSensorRows, cols = clr ? kRgb : kSensorCols;
  auto step = wiener_step(rows, cols, clr);
  const CvDftWiener reference(rows, cols);
  fftw_runtime::wait_until_planned(600.0);
  Planes in, out, ref_out;
  for (int k = 0; k < 3; ++k) {
    in[k] = random_plane(rows, cols, CV_64F, 1023.0, k);
    out[k] = cv::Mat(rows, cols, CV_64F);
  }
  cv::Mat spectrum;
  auto frame = [&] { wiener_frame(*step, clr, in, out); };
  frame();  // takes the measured plans and the frames' work buffers
  compare(state, frame, [&] {
    for (int k = 0; k < (clr ? 3 : 1); ++k) reference.run(in[k], spectrum, ref_out[k]);
  });
}

// The spatial Wiener step on a camera's 1080 x 1440 frame, float64 ->
// float64, on 6 threads: a grid x grid patch grid whose patches each have
// sigmas of their own (a kernel each, the costly case), at a fixed kernel side.
constexpr int kSpatialThreads = 6;

std::unique_ptr<WienerSpatial> spatial_step(int grid, int kernel, int blend, int rows = kMonoRows,
                                            int cols = kMonoCols) {
  List xs, ys;
  for (int r = 0; r < grid; ++r) {
    List x, y;
    for (int c = 0; c < grid; ++c) {
      x.emplace_back(1.0 + 0.01 * (r * grid + c));
      y.emplace_back(1.2 + 0.01 * (r * grid + c));
    }
    xs.emplace_back(std::move(x));
    ys.emplace_back(std::move(y));
  }
  const bool one = grid == 1;
  auto step = std::make_unique<WienerSpatial>(ImageSize{rows, cols}, ImageSize{rows, cols}, false);
  step->update_settings(Dict{{"grid_rows", grid},
                             {"grid_cols", grid},
                             {"sigma_x", 1.5},
                             {"sigma_y", 1.5},
                             {"sigma_x_map", one ? Value() : Value(std::move(xs))},
                             {"sigma_y_map", one ? Value() : Value(std::move(ys))},
                             {"noise_power", 0.05},
                             {"signal_power", 1.0},
                             {"kernel_size", kernel},
                             {"blend_width", blend}},
                        false);
  step->base_initialization({rows, cols});
  return step;
}

struct SpatialFrame {
  cv::Mat in = random_plane(kMonoRows, kMonoCols, CV_64F, 1023.0, 5);
  cv::Mat out = cv::Mat(kMonoRows, kMonoCols, CV_64F);
  void run(WienerSpatial& step) {
    PipelineContext ctx = context(kMonoRows, kMonoCols, 1023.0);
    step.pp_float64_float64(ctx, in, out);
  }
};

// Once the measured plans are in (a frame takes them).
void settle(benchmark::State& state, SpatialFrame& frame,
            std::initializer_list<WienerSpatial*> steps) {
  if (!fftw_runtime::wait_until_planned(600.0)) state.SkipWithError("no measured plans");
  for (WienerSpatial* step : steps) frame.run(*step);
}

// One patch beside one bare r2c + c2r pass over the frame padded by the
// kernel, made up to the size FFTW transforms fast as a program would take it
// (the bare padded size, 1142 x 1502 at kernel 63, costs some 25 times more).
// Arg: kernel side.
void BM_WienerSpatial_one_patch_vs_FFTW(benchmark::State& state) {
  omp_runtime::set_num_threads(kSpatialThreads);
  const int k = int(state.range(0));
  auto step = spatial_step(1, k, 16);
  bench::BareTransforms bare(fftw_runtime::fast_transform_size(kMonoRows + k - 1),
                             fftw_runtime::fast_transform_size(kMonoCols + k - 1));
  SpatialFrame frame;
  settle(state, frame, {step.get()});
  compare(
      state, [&] { frame.run(*step); }, [&] { bare.run(); });
}

// A grid beside the one patch of the same kernel. Args: patches per side;
// kernel side; blend width.
void BM_WienerSpatial_grid_vs_one_patch(benchmark::State& state) {
  omp_runtime::set_num_threads(kSpatialThreads);
  const int k = int(state.range(1));
  auto grid = spatial_step(int(state.range(0)), k, int(state.range(2)));
  auto one = spatial_step(1, k, 16);
  SpatialFrame frame;
  settle(state, frame, {grid.get(), one.get()});
  compare(
      state, [&] { frame.run(*grid); }, [&] { frame.run(*one); });
}

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// The resident size a 2592 x 1944 16-bit camera's thread leaves once the step
// `make` gives, run for two frames, is removed, the thread living on (goal:
// within 30 MB of before the step was made). Counters: the resident size
// before the step, after its frames and after its removal (the measured plans
// in, the planner done with the released ones); held_MB the last less the
// first.
template <class Make>
void memory_after_removal(benchmark::State& state, Make&& make) {
  const cv::Mat in = random_plane(kSensorRows, kSensorCols, CV_16U, 65535.0, 7);
  cv::Mat out(kSensorRows, kSensorCols, CV_16U);
  double before = 0.0, running = 0.0, after = 0.0;
  for (auto _ : state) {
    std::thread camera([&] {
      before = resident_mb();
      auto step = make();
      for (int frame = 0; frame < 2; ++frame) {
        PipelineContext ctx = context(kSensorRows, kSensorCols, 65535.0);
        step->pp_uint16_uint16(ctx, in, out);
      }
      fftw_runtime::wait_until_planned(600.0);
      running = resident_mb();
      step.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      after = resident_mb();
    });
    camera.join();
  }
  state.counters["rss_before_MB"] = before;
  state.counters["rss_running_MB"] = running;
  state.counters["rss_after_MB"] = after;
  state.counters["held_MB"] = after - before;
}

// The spatial Wiener step. Args: patches per side; kernel side.
void BM_WienerSpatial_memory_after_removal(benchmark::State& state) {
  omp_runtime::set_num_threads(kSpatialThreads);
  const int grid = int(state.range(0)), k = int(state.range(1));
  memory_after_removal(state, [&] { return spatial_step(grid, k, 16, kSensorRows, kSensorCols); });
}

// The plain Wiener step.
void BM_Wiener_memory_after_removal(benchmark::State& state) {
  omp_runtime::set_num_threads(kSpatialThreads);
  memory_after_removal(state, [] { return wiener_step(kSensorRows, kSensorCols, false); });
}

// White balance on rows x cols planes of random 16-bit samples, scalar gains.
struct WhiteBalanceCase {
  std::unique_ptr<Scaling> step;
  Planes in, out;
  int rows, cols;

  WhiteBalanceCase(int r, int c, int out_depth) : rows(r), cols(c) {
    step = std::make_unique<Scaling>(ImageSize{kMonoRows, kMonoCols}, ImageSize{r, c}, true);
    step->update_settings(Dict{{"red_gain", 1.4}, {"green_gain", 1.0}, {"blue_gain", 1.9}}, true);
    step->base_initialization({r, c});
    for (int k = 0; k < 3; ++k) {
      in[k] = random_plane(r, c, CV_16U, 65535.0, k);
      out[k] = cv::Mat(r, c, out_depth);
    }
  }
  void run() {
    PipelineContext ctx = context(rows, cols, 65535.0);
    if (out[0].depth() == CV_8U)
      step->pp_clr_uint16_uint8(ctx, in, out);
    else
      step->pp_clr_uint16_uint16(ctx, in, out);
  }
};

// White balance u16 -> u16 (the pipeline's pair) and u16 -> u8 beside a
// memcpy of the input bytes. Args: rows (800: 3 x 800 x 800; 1944: the
// sensor's 3 x 1944 x 2592); threads; output depth (CV_16U, CV_8U).
void BM_WhiteBalance_vs_memcpy(benchmark::State& state) {
  const int rows = int(state.range(0)), cols = rows == 800 ? 800 : 2592;
  omp_runtime::set_num_threads(state.range(1));
  WhiteBalanceCase wb(rows, cols, int(state.range(2)));
  const size_t plane_bytes = size_t(rows) * cols * sizeof(uint16_t);
  std::vector<uint8_t> copy(3 * plane_bytes);
  compare(
      state, [&] { wb.run(); },
      [&] {
        for (int k = 0; k < 3; ++k)
          std::memcpy(copy.data() + k * plane_bytes, wb.in[k].data, plane_bytes);
        benchmark::DoNotOptimize(copy.data());
      });
}

// White balance u16 -> u16 in place, as the pipeline runs it (the frame is
// put back before each run, untimed), beside a memcpy of the frame's bytes.
// Args: rows; threads.
void BM_WhiteBalance_in_place_vs_memcpy(benchmark::State& state) {
  const int rows = int(state.range(0)), cols = rows == 800 ? 800 : 2592;
  omp_runtime::set_num_threads(state.range(1));
  WhiteBalanceCase wb(rows, cols, CV_16U);
  const size_t plane_bytes = size_t(rows) * cols * sizeof(uint16_t);
  std::vector<uint8_t> copy(3 * plane_bytes);
  double t_path = 0.0, t_ref = 0.0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) wb.in[k].copyTo(wb.out[k]);
    const auto a = Clock::now();
    for (int k = 0; k < 3; ++k)
      std::memcpy(copy.data() + k * plane_bytes, wb.in[k].data, plane_bytes);
    benchmark::DoNotOptimize(copy.data());
    const auto b = Clock::now();
    PipelineContext ctx = context(rows, cols, 65535.0);
    wb.step->pp_clr_uint16_uint16(ctx, wb.out, wb.out);
    const auto c = Clock::now();
    t_ref += seconds(a, b);
    t_path += seconds(b, c);
  }
  const double n = double(state.iterations());
  state.counters["path_ms"] = t_path / n * 1e3;
  state.counters["ref_ms"] = t_ref / n * 1e3;
  state.counters["ratio"] = t_path / t_ref;
}

// The same path on two threads (path) beside one thread (ref): a speedup of
// 1.6 or more meets the scaling goal. Args: rows; output depth.
void BM_WhiteBalance_two_vs_one_thread(benchmark::State& state) {
  const int rows = int(state.range(0)), cols = rows == 800 ? 800 : 2592;
  WhiteBalanceCase wb(rows, cols, int(state.range(1)));
  auto run = [&](int threads) {
    omp_runtime::set_num_threads(threads);
    wb.run();
  };
  compare(
      state, [&] { run(2); }, [&] { run(1); });
  state.counters["speedup"] = 1.0 / state.counters["ratio"].value;
}

// Bad-pixel correction in place on a mono 16-bit frame beside a copy of the
// frame's bytes. Arg: listed pixels; planes (1 mono 1080 x 1440, 3 colour
// 800 x 800).
void BM_PixelCorrection_vs_copy(benchmark::State& state) {
  omp_runtime::set_num_threads(1);
  const int64_t count = state.range(0);
  const bool clr = state.range(1) == 3;
  const int rows = clr ? kRgb : kMonoRows, cols = clr ? kRgb : kMonoCols;
  cv::Mat coords(int(count), 2, CV_32S);
  cv::RNG rng(11);
  for (int i = 0; i < count; ++i) {
    coords.at<int>(i, 0) = rng.uniform(0, clr ? 1500 : rows);
    coords.at<int>(i, 1) = rng.uniform(0, clr ? 1600 : cols);
  }
  PixelCorrection step({kMonoRows, kMonoCols}, {kRgb, kRgb}, clr);
  step.update_settings(Dict{{"bad_pixels", coords},
                            {"red_channel_centre", int_pair(720, 1168)},
                            {"green_channel_centre", int_pair(600, 800)},
                            {"blue_channel_centre", int_pair(716, 408)}},
                       clr);
  Planes frame;
  for (int k = 0; k < 3; ++k) frame[k] = random_plane(rows, cols, CV_16U, 65535.0, k);
  std::vector<uint8_t> copy(frame[0].total() * frame[0].elemSize() * 3);
  compare(
      state,
      [&] {
        PipelineContext ctx = context(rows, cols, 65535.0);
        if (clr)
          step.pp_clr_uint16_uint16(ctx, frame, frame);
        else
          step.pp_uint16_uint16(ctx, frame[0], frame[0]);
      },
      [&] {
        const size_t bytes = frame[0].total() * frame[0].elemSize();
        for (int k = 0; k < (clr ? 3 : 1); ++k)
          std::memcpy(copy.data() + k * bytes, frame[k].data, bytes);
        benchmark::DoNotOptimize(copy.data());
      });
  state.counters["listed"] = double(count);
}

}  // namespace

BENCHMARK(BM_Wiener_vs_FFTW)->ArgsProduct({{1, 2}, {1, 3}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wiener_vs_cvdft)->ArgsProduct({{1, 2}, {1, 3}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WienerSpatial_one_patch_vs_FFTW)->Arg(31)->Arg(63)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WienerSpatial_grid_vs_one_patch)
    ->ArgsProduct({{4, 16}, {31, 63}, {16, 128}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WienerSpatial_memory_after_removal)
    ->ArgsProduct({{1, 4, 16}, {7, 63}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Wiener_memory_after_removal)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WhiteBalance_vs_memcpy)
    ->ArgsProduct({{800, 1944}, {1, 2}, {CV_16U, CV_8U}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhiteBalance_in_place_vs_memcpy)
    ->ArgsProduct({{800, 1944}, {1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhiteBalance_two_vs_one_thread)
    ->ArgsProduct({{800, 1944}, {CV_16U, CV_8U}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixelCorrection_vs_copy)
    ->ArgsProduct({{10, 1000, 100000}, {1, 3}})

    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  // Memory is taken from the system as the program takes it.
  fix_mmap_threshold();
  // Plans are measured in this run; the user's wisdom file is left alone.
  fftw_runtime::set_wisdom_file({});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
