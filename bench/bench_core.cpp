// The per-frame road of a session (frame hand-off, pipeline, display copy)
// beside the bare work it has to do: an empty mono chain, a short colour
// chain, colour [basic] and mono [basic, wienerFilter] at the sensor's
// 2592 x 1944; the speed test's pipeline run at 1, 2 and 4 threads (OpenMP and
// OpenCV), in wall-clock frames per second; the latency from a frame event to
// the start of its processing, and stopping an idle worker; the memory left
// after rounds of sessions made and destroyed.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <opencv2/core.hpp>
#include <thread>
#include <vector>

#include "cameras/stub_camera.hpp"
#include "common/heap.hpp"
#include "core/manager.hpp"
#include "fftw_reference.hpp"
#include "postproc/base_steps.hpp"
#include "tools/omp_runtime.hpp"

using namespace pelorix;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A camera fed by the benchmark itself: no thread of its own.
class FedCamera : public StubCamera {
 public:
  FedCamera(const std::string& serial, int64_t w, int64_t h)
      : StubCamera(serial, nullptr, nullptr, w, h, 10) {}
  void set_frame_callback(FramePtr f) override { store_frame(std::move(f)); }
  void enter() override { set_is_open(true); }
  void exit() override { set_is_open(false); }
};

class FedManager : public Manager {
 public:
  FedManager(int64_t w, int64_t h) : Manager(nullptr), w_(w), h_(h) {}

 protected:
  CameraPtr _create_camera(const std::string& serial, CameraType, const Dict&) override {
    return std::make_shared<FedCamera>(serial, w_, h_);
  }

 private:
  int64_t w_, h_;
};

// One running session holding a 10-bit gradient frame.
struct Rig {
  FedManager manager;
  LiveSessionPtr session;
  FramePtr frame;

  Rig(int64_t w, int64_t h, bool colour, const std::vector<std::string>& steps) : manager(w, h) {
    manager.add_synth_camera("BENCH", w, h);
    session = manager.create_session("BENCH");
    const StepClassMap map = get_pp_classes_map();
    for (size_t i = 0; i < steps.size(); ++i)
      session->add_postprocessing(steps[i], int64_t(i), map);
    if (colour) session->set_clr(true);
    manager.start_session("BENCH");
    frame = manager.session_frame("BENCH");
    for (int64_t r = 0; r < h; ++r)
      for (int64_t c = 0; c < w; ++c) frame->data[r * w + c] = uint16_t(c * 1023 / (w - 1));
  }
  // One frame down the road: hand-off, pipeline, display copy.
  void one_frame() {
    frame->mark_received();
    manager.process_session_frame("BENCH");
    benchmark::DoNotOptimize(session->get_available_GUI_frame().data);
  }
};

// (a) Empty chain at 1440 x 1080: the road beside a memcpy of the display
// bytes and beside the bare work (10-bit to 8-bit conversion plus that copy).
void BM_Road_Mono1440x1080_EmptyChain(benchmark::State& st) {
  Rig rig(1440, 1080, false, {});
  const cv::Mat raw(1080, 1440, CV_16U, rig.frame->data);
  cv::Mat u8(1080, 1440, CV_8U), display(1080, 1440, CV_8U);
  double road = 0, copy = 0, bare = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    rig.one_frame();
    const auto t1 = Clock::now();
    std::memcpy(display.data, u8.data, display.total());
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    raw.convertTo(u8, CV_8U, 255.0 / 1023.0);
    std::memcpy(display.data, u8.data, display.total());
    benchmark::ClobberMemory();
    const auto t3 = Clock::now();
    road += seconds(t0, t1);
    copy += seconds(t1, t2);
    bare += seconds(t2, t3);
    st.SetIterationTime(seconds(t0, t1));
  }
  st.counters["memcpy_us"] = copy / double(st.iterations()) * 1e6;
  st.counters["bare_us"] = bare / double(st.iterations()) * 1e6;
  st.counters["x_memcpy"] = road / copy;
  st.counters["x_bare"] = road / bare;
}
BENCHMARK(BM_Road_Mono1440x1080_EmptyChain)->UseManualTime()->Unit(benchmark::kMicrosecond);

// (a) Colour 400 x 400 through basic and singleChannel, beside the bare
// work: the three cuts to double, the display conversion, the interleaving
// and the display copy.
void BM_Road_Colour400x400_ShortChain(benchmark::State& st) {
  Rig rig(1440, 1080, true, {"basic", "singleChannel"});
  const cv::Mat raw(1080, 1440, CV_16U, rig.frame->data);
  const cv::Rect cuts[3] = {{968, 520, 400, 400}, {540, 18, 400, 400}, {108, 516, 400, 400}};
  Planes f64, u8;
  for (int k = 0; k < 3; ++k) {
    f64[k].create(400, 400, CV_64F);
    u8[k].create(400, 400, CV_8U);
  }
  cv::Mat rgb(400, 400, CV_8UC3), display(400, 400, CV_8UC3);
  double road = 0, bare = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    rig.one_frame();
    const auto t1 = Clock::now();
    for (int k = 0; k < 3; ++k) {
      raw(cuts[k]).convertTo(f64[k], CV_64F);
      f64[k].convertTo(u8[k], CV_8U, 255.0 / 1023.0);
    }
    cv::merge(u8.data(), 3, rgb);
    std::memcpy(display.data, rgb.data, rgb.total() * 3);
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    road += seconds(t0, t1);
    bare += seconds(t1, t2);
    st.SetIterationTime(seconds(t0, t1));
  }
  st.counters["bare_us"] = bare / double(st.iterations()) * 1e6;
  st.counters["x_bare"] = road / bare;
}
BENCHMARK(BM_Road_Colour400x400_ShortChain)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Sets the thread count of OpenMP (the steps' loops, FFTW's pieces) and of
// OpenCV for a case, and back afterwards.
struct Threads {
  const int saved = omp_runtime::get_max_threads();
  explicit Threads(int n) {
    omp_runtime::set_num_threads(n);
    cv::setNumThreads(n);
  }
  ~Threads() {
    omp_runtime::set_num_threads(saved);
    cv::setNumThreads(-1);
  }
};

// Frames per second of wall-clock time over the timed loop.
struct WallRate {
  Clock::time_point start = Clock::now();
  double seconds() const { return std::chrono::duration<double>(Clock::now() - start).count(); }
};

// (b) The speed test's run on one session at 1, 2 and 4 threads.
void BM_RunPipelineBenchmark(benchmark::State& st) {
  const Threads threads(int(st.range(0)));
  Rig rig(1440, 1080, false, {"basic", "wienerFilter", "whiteBalance", "singleChannel"});
  rig.frame->mark_received();  // the benchmark runs on a whole waiting frame
  fftw_runtime::wait_until_planned(600.0);
  rig.manager.run_pipeline_benchmark(*rig.session);  // takes the measured plans
  const WallRate wall;
  for (auto _ : st) benchmark::DoNotOptimize(rig.manager.run_pipeline_benchmark(*rig.session));
  st.counters["frames_per_s"] = double(st.iterations()) / wall.seconds();
}
BENCHMARK(BM_RunPipelineBenchmark)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// [basic, wienerFilter] on the sensor's mono 2592 x 1944 frames, once the
// Wiener step runs measured plans, beside the bare FFTW_MEASURE transform pair
// of the same size and thread count: frames per second of each, and the
// road's share of what the transforms allow. Arg: threads.
void BM_Road_Mono2592x1944_BasicWiener(benchmark::State& st) {
  const Threads threads(int(st.range(0)));
  Rig rig(2592, 1944, false, {"basic", "wienerFilter"});
  bench::BareTransforms bare(1944, 2592);
  fftw_runtime::wait_until_planned(600.0);
  rig.one_frame();  // takes the measured plans
  double road = 0, pair = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    rig.one_frame();
    const auto t1 = Clock::now();
    bare.run();
    const auto t2 = Clock::now();
    road += seconds(t0, t1);
    pair += seconds(t1, t2);
    st.SetIterationTime(seconds(t0, t1));
  }
  const double n = double(st.iterations());
  st.counters["frames_per_s"] = n / road;
  st.counters["bare_pair_per_s"] = n / pair;
  st.counters["x_bare"] = road / pair;
}
BENCHMARK(BM_Road_Mono2592x1944_BasicWiener)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Colour [basic] on the sensor's 2592 x 1944 frames (800 x 800 planes)
// beside a bare cut-and-convert: the three regions converted from 10-bit to
// 8-bit by OpenCV, interleaved and copied for the display.
void BM_Road_Colour2592x1944_Basic(benchmark::State& st) {
  const Threads threads(1);
  Rig rig(2592, 1944, true, {"basic"});
  const cv::Mat raw(1944, 2592, CV_16U, rig.frame->data);
  Planes u8;
  cv::Rect cuts[3];
  const auto& b = *rig.session->pipeline()->pp_stack().front();
  for (int k = 0; k < 3; ++k) {
    const auto& centres = dynamic_cast<const Basic&>(b).centres[size_t(k)];
    cuts[k] = cv::Rect(int(centres[1]) - 400, int(centres[0]) - 400, 800, 800) &
              cv::Rect(0, 0, 2592, 1944);
    u8[k].create(cuts[k].height, cuts[k].width, CV_8U);
  }
  cv::Mat rgb(800, 800, CV_8UC3), display(800, 800, CV_8UC3);
  double road = 0, bare = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    rig.one_frame();
    const auto t1 = Clock::now();
    for (int k = 0; k < 3; ++k) raw(cuts[k]).convertTo(u8[k], CV_8U, 255.0 / 1023.0);
    if (u8[0].size() == rgb.size() && u8[1].size() == rgb.size() && u8[2].size() == rgb.size())
      cv::merge(u8.data(), 3, rgb);
    std::memcpy(display.data, rgb.data, rgb.total() * 3);
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    road += seconds(t0, t1);
    bare += seconds(t1, t2);
    st.SetIterationTime(seconds(t0, t1));
  }
  st.counters["bare_us"] = bare / double(st.iterations()) * 1e6;
  st.counters["x_bare"] = road / bare;
}
BENCHMARK(BM_Road_Colour2592x1944_Basic)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A first step that notes when processing of a frame starts.
class StartProbe : public PostProc {
 public:
  StartProbe() : PostProc({1080, 1440}, {400, 400}, false) {
    preferred_input = preferred_output = PPTYPE_UINT16;
  }
  void pp_uint16_uint16(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) override {
    started.store(Clock::now().time_since_epoch().count());
    convert_plane(ctx, in, out);
  }
  std::atomic<int64_t> started{0};
};

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[size_t(q * double(v.size() - 1))];
}

// (c) From a driver's frame event to the start of the frame's processing on
// the session worker (goal: median under 1 ms).
void BM_FrameEventToProcessingStart(benchmark::State& st) {
  Rig rig(1440, 1080, false, {});
  auto probe = std::make_unique<StartProbe>();
  StartProbe& p = *probe;
  rig.session->pipeline()->add_pp(std::move(probe), "probe", 0);
  rig.session->start_worker();
  std::vector<double> samples;
  for (auto _ : st) {
    while (!rig.frame->writable()) std::this_thread::yield();
    const int64_t before = p.started.load();
    const auto t0 = Clock::now();
    rig.frame->mark_received();  // what a driver does after writing a frame
    rig.session->wake_event()->set();
    while (p.started.load() == before) std::this_thread::yield();
    const double latency = std::chrono::duration<double>(
                               Clock::duration(p.started.load() - t0.time_since_epoch().count()))
                               .count();
    samples.push_back(latency);
    st.SetIterationTime(latency);
  }
  rig.manager.stop_session("BENCH");
  st.counters["median_us"] = percentile(samples, 0.5) * 1e6;
  st.counters["p90_us"] = percentile(samples, 0.9) * 1e6;
}
BENCHMARK(BM_FrameEventToProcessingStart)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

// (c) stop_worker on an idle running session (goal: under 50 ms).
void BM_StopWorkerIdle(benchmark::State& st) {
  Rig rig(64, 48, false, {});
  std::vector<double> samples;
  for (auto _ : st) {
    rig.manager.start_session("BENCH");
    rig.session->start_worker();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // idle in its wait
    const auto t0 = Clock::now();
    rig.session->stop_worker();
    const auto t1 = Clock::now();
    rig.manager.stop_session("BENCH");
    samples.push_back(seconds(t0, t1));
    st.SetIterationTime(seconds(t0, t1));
  }
  st.counters["max_ms"] = *std::max_element(samples.begin(), samples.end()) * 1e3;
}
BENCHMARK(BM_StopWorkerIdle)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// (d) Rounds of four synthetic 2592 x 1944 sessions ([basic], 30 fps) made,
// run for half a second and destroyed: the resident size before the first
// round and after the last teardown, beside the heap in use then (goal: the
// resident size comes back near where it started).
void BM_SessionStormMemory(benchmark::State& st) {
  Manager manager(nullptr);
  const char* serials[] = {"STORM-1", "STORM-2", "STORM-3", "STORM-4"};
  for (const char* s : serials) manager.add_synth_camera(s, 2592, 1944, 30, "gradient");
  const StepClassMap map = get_pp_classes_map();
  const double start = resident_mb();
  for (auto _ : st) {
    for (const char* s : serials) {
      manager.create_session(s)->add_postprocessing("basic", 0, map);
      manager.start_session(s);
      manager.get_session(s)->start_worker();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const char* s : serials) manager.destroy_session(s);
  }
  const struct mallinfo2 heap = mallinfo2();
  st.counters["rss_start_MB"] = start;
  st.counters["rss_after_MB"] = resident_mb();
  st.counters["heap_in_use_MB"] = double(heap.uordblks + heap.hblkhd) / 1e6;
}
BENCHMARK(BM_SessionStormMemory)->Iterations(10)->Unit(benchmark::kSecond);

}  // namespace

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
