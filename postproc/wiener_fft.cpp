#include "postproc/wiener_fft.hpp"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <opencv2/core.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/file_safety.hpp"
#include "common/log.hpp"
#include "common/pyformat.hpp"
#include "package_root.hpp"
#include "tools/omp_runtime.hpp"

namespace pelorix {

// ---------------------------------------------------------------- FFTW runtime

namespace fftw_runtime {

std::mutex& planner_mutex() {
  // Never destroyed: plans may be released while the program exits.
  static std::mutex* m = new std::mutex;
  return *m;
}

namespace {

log::Logger logger() { return log::get("Pelorix.postproc.wiener_fft"); }

// The pieces of a transform the planner thread measures run on the plan's
// own thread count; frames run them on the process-wide count.
thread_local int t_measure_threads = 0;

// FFTW hands the independent pieces of a threaded transform here; they run on
// the process-wide OpenMP count in force at that moment, so a thread-count
// change reaches plans made earlier.
void run_pieces(void* (*work)(char*), char* jobdata, size_t elsize, int njobs, void*) {
  const int count = t_measure_threads > 0 ? t_measure_threads : omp_runtime::get_max_threads();
  const int threads = std::min(njobs, count);
  if (threads <= 1) {
    for (int i = 0; i < njobs; ++i) work(jobdata + elsize * i);
    return;
  }
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int i = 0; i < njobs; ++i) work(jobdata + elsize * i);
}

// Called with the planner lock held.
void setup_once() {
  static bool done = false;
  if (done) return;
  fftw_init_threads();
  fftw_make_planner_thread_safe();
  fftw_threads_set_callback(&run_pieces, nullptr);
  done = true;
}

// A measurement that runs longer keeps the best plan found by then: quick
// plans for other sizes wait for the planner lock meanwhile.
constexpr double kMeasureTimeLimitSeconds = 5.0;
// How long the program's exit waits for a measurement under way to end.
constexpr std::chrono::milliseconds kExitWait{100};
// FFTW's wisdom for a few sizes takes some kilobytes.
constexpr uintmax_t kWisdomFileLimit = 16u << 20;

std::filesystem::path default_wisdom_file() { return package::user_places().fftw_wisdom; }

}  // namespace

struct PlanKey {
  int rows = 0, cols = 0, threads = 1;
  auto operator<=>(const PlanKey&) const = default;
};

struct PlanEntry {
  PlanKey key;
  // None until the first plans of the key exist.
  SharedSlot<const PlanPair> best;
};

// The process-wide plan cache and its planner thread. Never destroyed (plans
// may be released late in the program's exit); at exit the thread is
// stopped and joined, or, in a measurement that is given up, left to end
// with the process without keeping what it measured.
class PlanCache {
 public:
  static PlanCache& get() {
    static PlanCache* cache = new PlanCache;
    static struct StopAtExit {
      ~StopAtExit() { cache->shutdown(); }
    } stop_at_exit;
    return *cache;
  }

  // The entry of `key`. With `now`, it has plans when this returns (the
  // caller may wait for the planner lock); otherwise the planner thread makes
  // them.
  std::shared_ptr<PlanEntry> acquire(const PlanKey& key, bool now) {
    std::shared_ptr<PlanEntry> entry;
    {
      std::lock_guard lock(m_);
      std::weak_ptr<PlanEntry>& slot = entries_[key];
      entry = slot.lock();
      if (!entry) {
        std::erase_if(entries_, [](const auto& e) { return e.second.expired(); });
        entry = std::make_shared<PlanEntry>();
        entry->key = key;
        entries_[key] = entry;
      }
    }
    if (entry->best.load()) return entry;
    if (!now) {
      enqueue(entry);
      return entry;
    }
    bool measured = false;
    {
      quick_waiters_.fetch_add(1);
      std::unique_lock planner(planner_mutex());
      quick_waiters_.fetch_sub(1);
      prepare_locked();
      if (entry->best.load()) return entry;  // made by another thread meanwhile
      // Measured plans from wisdom when FFTW has it, else quick ones.
      auto pair = make(key, FFTW_MEASURE | FFTW_WISDOM_ONLY, planner);
      if (!pair) pair = make(key, FFTW_ESTIMATE, planner);
      if (!pair)
        throw RuntimeError("FFTW could not plan a " + std::to_string(key.rows) + "x" +
                           std::to_string(key.cols) + " transform");
      measured = pair->measured;
      entry->best.store(std::move(pair));
    }
    if (!measured) enqueue(entry);
    return entry;
  }

  void retire(fftw_plan a, fftw_plan b) {
    if (!a && !b) return;
    {
      std::lock_guard lock(m_);
      if (!stopped_) {
        for (fftw_plan p : {a, b})
          if (p) retired_.push_back(p);
        start_locked();
        wake_.notify_one();
        return;
      }
    }
    std::lock_guard planner(planner_mutex());
    for (fftw_plan p : {a, b})
      if (p) fftw_destroy_plan(p);
  }

  // The measurement under way ends at FFTW's next look at its time limit,
  // those waiting go; none of them is kept nor reaches the wisdom.
  void give_up() {
    std::lock_guard lock(m_);
    queue_.clear();
    given_up_.fetch_add(1);
    // Only while the planner thread plans: FFTW's planner exists then, and
    // its limit is read between the plans it times. make() sets its own
    // limit before it looks at given_up_.
    if (busy_) {
      std::atomic_thread_fence(std::memory_order_seq_cst);
      fftw_set_timelimit(0.0);
    }
  }

  bool wait_idle(double seconds) {
    std::unique_lock lock(m_);
    return idle_.wait_for(lock, std::chrono::duration<double>(seconds),
                          [&] { return queue_.empty() && !busy_; });
  }

  std::filesystem::path wisdom_file() {
    std::lock_guard lock(m_);
    return wisdom_file_;
  }

  void set_wisdom_file(const std::filesystem::path& file) {
    {
      // After this no write goes to the old file: one under way is done.
      std::lock_guard writing(wisdom_write_);
      std::lock_guard lock(m_);
      wisdom_file_ = file;
    }
    std::lock_guard planner(planner_mutex());
    fftw_forget_wisdom();
    wisdom_read_ = false;
    prepare_locked();
  }

 private:
  PlanCache() : wisdom_file_(default_wisdom_file()) {}

  // Planner lock held.
  void prepare_locked() {
    setup_once();
    if (wisdom_read_) return;
    wisdom_read_ = true;
    namespace fs = std::filesystem;
    const fs::path file = wisdom_file();
    if (file.empty()) return;
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    if (ec || !fs::exists(status)) return;  // nothing kept yet
    // Wisdom steers which code FFTW runs: only a file no one else could have
    // changed is taken.
    if (const std::string problem = untrusted_file_problem(file); !problem.empty()) {
      logger()->warn("FFTW wisdom file {} refused: {}; plans are measured again", file.string(),
                     problem);
      return;
    }
    std::string text;
    bool read = fs::is_regular_file(status);
    if (read) {
      const uintmax_t size = fs::file_size(file, ec);
      std::ifstream in(file, std::ios::binary);
      read = !ec && size <= kWisdomFileLimit && in;
      if (read) {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        read = !in.bad() && text.find('\0') == std::string::npos;
      }
    }
    // FFTW takes all of it or nothing.
    if (!read || !fftw_import_wisdom_from_string(text.c_str()))
      logger()->warn("FFTW wisdom file {} is damaged; ignored (plans are measured again)",
                     file.string());
  }

  // Plans of `key` made with `flags`, or none. Measuring lets other planner
  // calls in between the two directions; a measurement of `round` is not
  // begun once it was given up.
  std::shared_ptr<const PlanPair> make(const PlanKey& key, unsigned flags,
                                       std::unique_lock<std::mutex>& planner,
                                       uint64_t round = 0) {
    const size_t n = size_t(key.rows) * size_t(key.cols);
    // FFTW_MEASURE overwrites the arrays it plans on.
    RealBuffer a = allocate_real(n);
    ComplexBuffer b = allocate_complex(size_t(key.rows) * (size_t(key.cols) / 2 + 1));
    const bool measure = !(flags & FFTW_ESTIMATE) && !(flags & FFTW_WISDOM_ONLY);
    auto plan = [&](bool forward) -> fftw_plan {
      fftw_plan_with_nthreads(key.threads);
      fftw_set_timelimit(measure ? kMeasureTimeLimitSeconds : FFTW_NO_TIMELIMIT);
      if (measure) {
        // The limit above is in place before the look: a give_up() after it
        // sets its own.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (given_up_.load() != round) return nullptr;
      }
      t_measure_threads = key.threads;
      fftw_plan p = forward ? fftw_plan_dft_r2c_2d(key.rows, key.cols, a.get(), b.get(),
                                                   flags | FFTW_PRESERVE_INPUT)
                            : fftw_plan_dft_c2r_2d(key.rows, key.cols, b.get(), a.get(), flags);
      t_measure_threads = 0;
      return p;
    };
    auto pair = std::make_shared<PlanPair>();
    pair->rows = key.rows;
    pair->cols = key.cols;
    pair->threads = key.threads;
    pair->measured = !(flags & FFTW_ESTIMATE);
    pair->forward = plan(true);
    if (pair->forward && measure) {
      // A mutex hands itself to no one in particular: without the wait the
      // planner would take it back at once, and a quick plan for another
      // size would wait for both directions.
      planner.unlock();
      while (quick_waiters_.load() > 0) std::this_thread::yield();
      planner.lock();
    }
    if (pair->forward) pair->backward = plan(false);
    if (!pair->forward || !pair->backward) {
      // Released here: the planner lock is held.
      for (fftw_plan* p : {&pair->forward, &pair->backward})
        if (*p) fftw_destroy_plan(std::exchange(*p, nullptr));
      return nullptr;
    }
    return pair;
  }

  void enqueue(const std::shared_ptr<PlanEntry>& entry) {
    std::lock_guard lock(m_);
    if (stopped_) return;
    queue_.push_back(entry);
    start_locked();
    wake_.notify_one();
  }

  void start_locked() {
    if (!thread_.joinable() && !stopped_) thread_ = std::thread([this] { planner_loop(); });
  }

  void planner_loop() {
    for (;;) {
      std::vector<fftw_plan> dead;
      std::shared_ptr<PlanEntry> entry;
      bool stopping;
      uint64_t round;
      {
        std::unique_lock lock(m_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty() || !retired_.empty(); });
        dead.swap(retired_);
        stopping = stopping_;
        while (!stopping && !entry && !queue_.empty()) {
          entry = queue_.front().lock();
          queue_.pop_front();
        }
        busy_ = entry != nullptr;
        // Taken with the entry: a give_up() from here on drops it.
        round = given_up_.load();
      }
      if (!dead.empty()) {
        std::lock_guard planner(planner_mutex());
        for (fftw_plan p : dead) fftw_destroy_plan(p);
      }
      if (stopping) return;
      if (entry) measure(*entry, round);
      // Let go first: once idle, the planner holds no plans of its own.
      entry.reset();
      std::lock_guard lock(m_);
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  void measure(PlanEntry& entry, uint64_t round) {
    if (auto held = entry.best.load(); held && held->measured) return;
    std::shared_ptr<const PlanPair> pair;
    bool learned = false;
    try {
      std::unique_lock planner(planner_mutex());
      prepare_locked();
      pair = make(entry.key, FFTW_MEASURE | FFTW_WISDOM_ONLY, planner);
      if (!pair) {
        const std::string known = exported_wisdom();
        pair = make(entry.key, FFTW_MEASURE, planner, round);
        learned = pair != nullptr;
        if (given_up_.load() != round) {
          // Given up: FFTW knows again only what it knew before (a timed-out
          // search leaves records that would stop the next run measuring).
          fftw_forget_wisdom();
          if (!known.empty()) fftw_import_wisdom_from_string(known.c_str());
          learned = false;
          planner.unlock();
          pair.reset();  // released without the planner lock
        }
      }
    } catch (const std::exception& e) {
      logger()->warn("[WienerFilter] no measured plans for {}x{}: {}", entry.key.rows,
                     entry.key.cols, e.what());
      return;
    }
    if (!pair) return;
    entry.best.store(std::move(pair));
    if (learned) keep_wisdom();
  }

  // FFTW's wisdom as text (planner lock held).
  static std::string exported_wisdom() {
    std::string text;
    if (char* exported = fftw_export_wisdom_to_string()) {
      text = exported;
      std::free(exported);
    }
    return text;
  }

  // Written whole to a new file that then replaces the old one. A folder
  // that is gone is not made again: it may be the folder of a run that ended.
  void keep_wisdom() {
    namespace fs = std::filesystem;
    std::lock_guard writing(wisdom_write_);
    const fs::path file = wisdom_file();
    if (file.empty()) return;
    std::string text;
    {
      std::lock_guard planner(planner_mutex());
      text = exported_wisdom();
    }
    if (text.empty()) return;
    const fs::path temp = file.string() + ".saving-" + std::to_string(::getpid());
    std::error_code ec;
    // A new private file: whatever a killed run (or anyone) left at the name
    // goes first, a link included, and is never written through.
    fs::remove(temp, ec);
    const bool written = write_private_file(temp, text, PrivateOpen::CreateNew);
    if (written) fs::rename(temp, file, ec);
    if (!written || ec) {
      fs::remove(temp, ec);
      if (!wisdom_write_failed_)
        logger()->warn(
            "Cannot write the FFTW wisdom file {}; plans are measured again at "
            "the next start",
            file.string());
      wisdom_write_failed_ = true;
    }
  }

  void shutdown() {
    // The exit does not wait for a measurement to end: FFTW looks at its
    // time limit only between the candidate plans it times, each for up to
    // seconds at a large size. One under way is left to end with the
    // process, and with it the plans retired meanwhile.
    give_up();
    {
      std::unique_lock lock(m_);
      stopping_ = true;
      stopped_ = true;
      queue_.clear();
      wake_.notify_all();
      if (!idle_.wait_for(lock, kExitWait, [&] { return !busy_; })) {
        if (thread_.joinable()) thread_.detach();
        return;
      }
    }
    if (thread_.joinable()) thread_.join();
    std::vector<fftw_plan> dead;
    {
      std::lock_guard lock(m_);
      dead.swap(retired_);
    }
    std::lock_guard planner(planner_mutex());
    for (fftw_plan p : dead) fftw_destroy_plan(p);
  }

  std::mutex wisdom_write_;  // held while the wisdom file is written
  std::mutex m_;  // everything below but wisdom_read_
  std::condition_variable wake_, idle_;
  std::map<PlanKey, std::weak_ptr<PlanEntry>> entries_;
  std::deque<std::weak_ptr<PlanEntry>> queue_;
  std::vector<fftw_plan> retired_;
  bool busy_ = false, stopping_ = false, stopped_ = false;
  // Counts the calls of give_up(): a measurement begun before the last one is dropped.
  std::atomic<uint64_t> given_up_{0};
  // Callers waiting for the planner lock to make quick plans.
  std::atomic<int> quick_waiters_{0};
  std::thread thread_;
  std::filesystem::path wisdom_file_;
  bool wisdom_write_failed_ = false;  // planner thread only
  bool wisdom_read_ = false;          // planner lock
};

ComplexBuffer allocate_complex(size_t count) {
  ComplexBuffer b(fftw_alloc_complex(std::max<size_t>(count, 1)));
  if (!b) throw std::bad_alloc();
  std::memset(b.get(), 0, sizeof(fftw_complex) * count);
  return b;
}

RealBuffer allocate_real(size_t count) {
  RealBuffer b(fftw_alloc_real(std::max<size_t>(count, 1)));
  if (!b) throw std::bad_alloc();
  std::memset(b.get(), 0, sizeof(double) * count);
  return b;
}

bool fits_plans(const void* data) {
  return fftw_alignment_of(static_cast<double*>(const_cast<void*>(data))) == 0;
}

PlanPair::~PlanPair() { PlanCache::get().retire(forward, backward); }

int threads_for_transform(int rows, int cols) {
  // Smaller transforms gain nothing from threads and plan much faster without.
  return size_t(rows) * size_t(cols) >= kernels::wiener::kThreadedFrom
             ? omp_runtime::get_max_threads()
             : 1;
}

int fast_transform_size(int n) {
  for (int m = std::max(n + n % 2, 2);; m += 2) {
    int rest = m;
    for (int p : {2, 3, 5, 7})
      while (rest % p == 0) rest /= p;
    if (rest == 1) return m;
  }
}

PlanHandle::PlanHandle(int rows, int cols, bool one_thread)
    : rows_(rows),
      cols_(cols),
      one_thread_(one_thread),
      entry_(PlanCache::get().acquire({rows, cols, threads()}, true)),
      plans_(entry_->best.load()) {}

int PlanHandle::threads() const { return one_thread_ ? 1 : threads_for_transform(rows_, cols_); }

PlanHandle::~PlanHandle() = default;
PlanHandle::PlanHandle(PlanHandle&&) noexcept = default;
PlanHandle& PlanHandle::operator=(PlanHandle&&) noexcept = default;

const PlanPair& PlanHandle::plans() {
  const int threads = this->threads();
  if (threads == entry_->key.threads)
    next_.reset();
  else if (!next_ || next_->key.threads != threads)
    next_ = PlanCache::get().acquire({rows_, cols_, threads}, false);
  if (next_) {
    if (auto ready = next_->best.load()) {
      entry_ = std::exchange(next_, nullptr);
      plans_ = std::move(ready);
      return *plans_;
    }
  }
  if (auto best = entry_->best.load(); best != plans_) plans_ = std::move(best);
  return *plans_;
}

bool wait_until_planned(double seconds) { return PlanCache::get().wait_idle(seconds); }

void give_up_planning() { PlanCache::get().give_up(); }

std::filesystem::path wisdom_file() { return PlanCache::get().wisdom_file(); }

void set_wisdom_file(const std::filesystem::path& file) { PlanCache::get().set_wisdom_file(file); }

}  // namespace fftw_runtime

// ---------------------------------------------------------------- the step

namespace {

using fftw_runtime::logger;

std::complex<double> complex_setting(const Dict& s, const char* key, double fallback) {
  const Value* v = s.get(key);
  if (!v) return {fallback, 0.0};
  const std::complex<double> c =
      v->is_complex() ? v->as_complex() : std::complex<double>(v->to_double(key), 0.0);
  if (!std::isfinite(c.real()) || !std::isfinite(c.imag()) || c.real() < 0.0)
    throw ValueError(std::string(key) + " must be a finite number >= 0 (got " + Value(c).repr() +
                     ")");
  return c;
}

double sigma_setting(const Dict& s, const char* key) {
  const Value* v = s.get(key);
  const double sigma = v ? v->to_double(key) : 1.0;
  if (!std::isfinite(sigma) || !(sigma > 0.0))
    throw ValueError(std::string(key) + " must be a finite number > 0 (got " + py_float(sigma) +
                     ")");
  return sigma;
}

// Four block copies, so that odd sizes work: output[i][j] = input[(i + dr) mod
// rows][(j + dc) mod cols].
void rotate_blocks(const cv::Mat& in, cv::Mat& out, int dr, int dc) {
  if (in.dims != 2) throw ValueError("a spectrum shift needs a two-dimensional array");
  if (in.data == out.data) throw ValueError("a spectrum shift needs two different arrays");
  out.create(in.rows, in.cols, in.type());
  const int R = in.rows, C = in.cols;
  if (R == 0 || C == 0) return;
  const int top = R - dr, left = C - dc;  // output block sizes taken from input[dr.., dc..]
  auto copy = [&](int in_r, int in_c, int out_r, int out_c, int h, int w) {
    if (h > 0 && w > 0) in(cv::Rect(in_c, in_r, w, h)).copyTo(out(cv::Rect(out_c, out_r, w, h)));
  };
  copy(dr, dc, 0, 0, top, left);
  copy(dr, 0, 0, left, top, dc);
  copy(0, dc, top, 0, dr, left);
  copy(0, 0, top, left, dr, dc);
}

}  // namespace

// The frame path's work plane and its spectrum, leased from the steps' pool
// for each frame. Both are written whole at every frame (the plane with its
// margin, the spectrum by the transform).
struct WienerFilter::FrameWork {
  fftw_runtime::RealBuffer plane;
  fftw_runtime::ComplexBuffer spectrum;
  size_t plane_size = 0, spectrum_size = 0;

  size_t bytes() const {
    return plane_size * sizeof(double) + spectrum_size * sizeof(fftw_complex);
  }
};

WienerFilter::WienerFilter(ImageSize mono, ImageSize rgb, bool clr)
    : TypedPostProc(mono, rgb, clr), work_pool_(WorkPool<WienerFilter, FrameWork>::hold()) {
  in_place = 0;
  supported_input = supported_output = PPTYPE_ALL_TYPED;
  preferred_input = preferred_output = PPTYPE_FLOAT64;
}

void WienerFilter::gaussian_psf(fftw_complex* buffer, int64_t rows, int64_t cols, double sx,
                                double sy) {
  kernels::wiener::fill_psf(buffer, rows, cols, sx, sy);
}

void WienerFilter::gaussian_psf(double* buffer, int64_t rows, int64_t cols, double sx, double sy) {
  kernels::wiener::fill_psf(buffer, rows, cols, sx, sy);
}

kernels::wiener::Work WienerFilter::work(FrameWork& frame) {
  kernels::wiener::Work w;
  w.rows = buf_rows_;
  w.cols = buf_cols_;
  w.sigma_x = sigma_x;
  w.sigma_y = sigma_y;
  w.filter = filter_.get();
  w.filter_made_for = &filter_made_for_;
  const size_t plane_size = size_t(buf_rows_) * size_t(buf_cols_);
  const size_t spectrum_size = size_t(buf_rows_) * w.half_cols();
  if (frame.plane_size < plane_size) {
    frame.plane.reset();
    frame.plane = fftw_runtime::allocate_real(plane_size);
    frame.plane_size = plane_size;
  }
  if (frame.spectrum_size < spectrum_size) {
    frame.spectrum.reset();
    frame.spectrum = fftw_runtime::allocate_complex(spectrum_size);
    frame.spectrum_size = spectrum_size;
  }
  w.plane = frame.plane.get();
  w.spectrum = frame.spectrum.get();
  return w;
}

kernels::wiener::Powers WienerFilter::powers() const {
  return {signal_power.real(), noise_power.real(), epsilon};
}

void WienerFilter::individual_initialization(ImageSize size) {
  const int64_t rows = size[0] + 2 * margin, cols = size[1] + 2 * margin;
  if (margin < 0 || size[0] <= 0 || size[1] <= 0 || rows > INT32_MAX || cols > INT32_MAX ||
      rows * cols > (int64_t{1} << 31))
    throw ValueError("[WienerFilter] cannot initialise for " + std::to_string(size[0]) + "x" +
                     std::to_string(size[1]) + " planes with margin " + std::to_string(margin));
  const size_t half = size_t(rows) * (size_t(cols) / 2 + 1);
  fftw_runtime::PlanHandle plans{int(rows), int(cols)};
  auto filter = fftw_runtime::allocate_complex(half);

  buf_rows_ = int(rows);
  buf_cols_ = int(cols);
  plan_handle_ = std::move(plans);
  published_plans_.store(plan_handle_->current());
  published_raw_ = plan_handle_->current().get();
  filter_ = std::move(filter);
  filter_made_for_ = {};  // made at the first frame
  logger()->debug("[WienerFilter] Initialized for {}x{}", rows, cols);
}

void WienerFilter::individual_cleanup() {
  // Released by the planner thread: a clean-up never waits for it.
  plan_handle_.reset();
  published_plans_.store(nullptr);
  published_raw_ = nullptr;
}

const fftw_runtime::PlanPair* WienerFilter::frame_plans() {
  if (!initialized || !plan_handle_) return nullptr;
  const fftw_runtime::PlanPair& plans = plan_handle_->plans();
  if (&plans != published_raw_) {
    published_raw_ = &plans;
    published_plans_.store(plan_handle_->current());
  }
  return &plans;
}

void WienerFilter::set_individual_settings(const Dict& settings) {
  // Everything is checked before anything is stored: a bad value leaves the
  // step as it was.
  const auto noise = complex_setting(settings, "noise_power", 0.1);
  const auto signal = complex_setting(settings, "signal_power", 1.0);
  const double sx = sigma_setting(settings, "sigma_x");
  const double sy = sigma_setting(settings, "sigma_y");
  if (!std::isfinite(1.0 / (6.283185307179586 * sx * sy)))
    throw ValueError("sigma_x and sigma_y are too small (got " + py_float(sx) + ", " +
                     py_float(sy) + ")");
  noise_power = noise;
  signal_power = signal;
  sigma_x = sx;
  sigma_y = sy;
}

template <class In, class Out>
void WienerFilter::run(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
  const auto frame = work_pool_->lease();
  run_plane<In, Out>(ctx, in, out, frame_plans(), *frame);
}

template <class In, class Out>
void WienerFilter::run_plane(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out,
                             const fftw_runtime::PlanPair* plans, FrameWork& frame) {
  const kernels::wiener::Plans kernel_plans{plans ? plans->forward : nullptr,
                                            plans ? plans->backward : nullptr};
  kernels::wiener::run_plane<In, Out>(ctx, in, out, work(frame), plans ? &kernel_plans : nullptr,
                                      powers());
}

template <class In, class Out>
void WienerFilter::run_clr(PipelineContext& ctx, const Planes& in, Planes& out) {
  // Every plane is scaled against the incoming maximum; new plans are taken
  // between frames, not between planes.
  const fftw_runtime::PlanPair* plans = frame_plans();
  const auto frame = work_pool_->lease();
  const double incoming = ctx.current_max_value;
  for (size_t k = 0; k < 3; ++k) {
    ctx.current_max_value = incoming;
    run_plane<In, Out>(ctx, in[k], out[k], plans, *frame);
  }
}

#define PELORIX_WIENER_PAIR(TIN, TOUT)                                                    \
  template void WienerFilter::run<TIN, TOUT>(PipelineContext&, const cv::Mat&, cv::Mat&); \
  template void WienerFilter::run_clr<TIN, TOUT>(PipelineContext&, const Planes&, Planes&);
PELORIX_WIENER_PAIR(uint8_t, uint8_t)
PELORIX_WIENER_PAIR(uint8_t, uint16_t)
PELORIX_WIENER_PAIR(uint8_t, double)
PELORIX_WIENER_PAIR(uint16_t, uint8_t)
PELORIX_WIENER_PAIR(uint16_t, uint16_t)
PELORIX_WIENER_PAIR(uint16_t, double)
PELORIX_WIENER_PAIR(double, uint8_t)
PELORIX_WIENER_PAIR(double, uint16_t)
PELORIX_WIENER_PAIR(double, double)
#undef PELORIX_WIENER_PAIR

Dict WienerFilter::info() const {
  Value psf, spectrum;
  const std::shared_ptr<const fftw_runtime::PlanPair> plans = published_plans_.load();
  if (initialized && plans) {
    const int R = plans->rows, C = plans->cols;
    const size_t hc = size_t(C) / 2 + 1;
    const fftw_runtime::RealBuffer f = fftw_runtime::allocate_real(size_t(R) * size_t(C));
    const fftw_runtime::ComplexBuffer half = fftw_runtime::allocate_complex(size_t(R) * hc);
    kernels::wiener::psf_spectrum(R, C, sigma_x, sigma_y, plans->forward, f.get(), half.get());
    cv::Mat p(R, C, CV_64FC2), h(R, C, CV_64FC2);
    for (int r = 0; r < R; ++r)
      for (int c = 0; c < C; ++c) {
        p.at<cv::Vec2d>(r, c) = {f[size_t(r) * C + c], 0.0};
        // The other half of a real plane's spectrum mirrors the stored one.
        const bool stored = size_t(c) < hc;
        const fftw_complex& v =
            stored ? half[size_t(r) * hc + c] : half[size_t((R - r) % R) * hc + (C - c)];
        h.at<cv::Vec2d>(r, c) = {v[0], stored ? v[1] : -v[1]};
      }
    psf = p;
    spectrum = h;
  }
  return Dict{{"noise_power", noise_power},
              {"signal_power", signal_power},
              {"sigma_x", sigma_x},
              {"sigma_y", sigma_y},
              {"initialized", initialized != 0},
              {"degradation_function", psf},
              {"degradation_function_fft", spectrum}};
}

void WienerFilter::test_fft(const cv::Mat& input, cv::Mat& output, bool forward) const {
  const std::shared_ptr<const fftw_runtime::PlanPair> plans = published_plans_.load();
  if (!plans) throw ValueError("[WienerFilter] test_fft needs an initialised step");
  const int R = plans->rows, C = plans->cols;
  if (input.type() != CV_64FC2 || input.dims != 2 || input.rows != R || input.cols != C)
    throw ValueError("[WienerFilter] test_fft needs complex arrays of " + std::to_string(R) + "x" +
                     std::to_string(C));
  if (input.data == output.data)
    throw ValueError("[WienerFilter] test_fft transforms out of place");
  // The complex transform of a + ib from the step's real-to-complex plan:
  // DFT(a) + i DFT(b), each spectrum's other half mirrored from the one the
  // plan gives. The unnormalised inverse is conj(DFT(conj(z))).
  std::lock_guard lock(test_fft_mutex_);
  const size_t n = size_t(R) * size_t(C), hc = size_t(C) / 2 + 1;
  if (test_fft_size_ != std::pair{R, C}) {
    for (auto& b : test_fft_real_) b = fftw_runtime::allocate_real(n);
    for (auto& b : test_fft_half_) b = fftw_runtime::allocate_complex(size_t(R) * hc);
    test_fft_size_ = {R, C};
  }
  double* re = test_fft_real_[0].get();
  double* im = test_fft_real_[1].get();
  const double sign = forward ? 1.0 : -1.0;
  for (int r = 0; r < R; ++r) {
    const cv::Vec2d* z = input.ptr<cv::Vec2d>(r);
    for (int c = 0; c < C; ++c) {
      re[size_t(r) * C + c] = z[c][0];
      im[size_t(r) * C + c] = sign * z[c][1];
    }
  }
  fftw_execute_dft_r2c(plans->forward, re, test_fft_half_[0].get());
  fftw_execute_dft_r2c(plans->forward, im, test_fft_half_[1].get());
  auto full = [&](const fftw_complex* h, int r, int c) {
    if (size_t(c) < hc)
      return std::complex<double>(h[size_t(r) * hc + c][0], h[size_t(r) * hc + c][1]);
    const fftw_complex& m = h[size_t((R - r) % R) * hc + size_t(C - c)];
    return std::complex<double>(m[0], -m[1]);
  };
  output.create(R, C, CV_64FC2);
  for (int r = 0; r < R; ++r) {
    cv::Vec2d* z = output.ptr<cv::Vec2d>(r);
    for (int c = 0; c < C; ++c) {
      const std::complex<double> a = full(test_fft_half_[0].get(), r, c),
                                 b = full(test_fft_half_[1].get(), r, c);
      z[c] = {a.real() - b.imag(), sign * (a.imag() + b.real())};
    }
  }
}

void WienerFilter::cfftShift(const cv::Mat& input, cv::Mat& output) {
  rotate_blocks(input, output, input.rows / 2, input.cols / 2);
}

void WienerFilter::cifftShift(const cv::Mat& input, cv::Mat& output) {
  rotate_blocks(input, output, input.rows - input.rows / 2, input.cols - input.cols / 2);
}

KernelContract WienerFilter::get_kernel_contract() const {
  KernelContractFields f;
  f.module_name = "pp_wiener";
  f.headers = {"pp/pp_wiener/pp_wiener.h"};
  f.object_files = {"pp/pp_wiener/pp_wiener.c"};
  f.extra_libs = {"fftw3", "fftw3_omp"};
  f.dll_deps = {"libfftw3.so.3"};
  f.create_symbol = "pp_wiener_create";
  f.destroy_symbol = "pp_wiener_destroy";
  const std::pair<int32_t, const char*> types[] = {
      {PPTYPE_UINT8, "u8"}, {PPTYPE_UINT16, "u16"}, {PPTYPE_FLOAT64, "f64"}};
  for (const auto& [in_type, in_name] : types)
    for (const auto& [out_type, out_name] : types)
      f.process_symbols[{in_type, out_type}] =
          std::string("pp_wiener_process_") + in_name + "_" + out_name;
  f.create_args = {
      {"int64_t", "@mono_height"}, {"int64_t", "@mono_width"},     {"double", sigma_x},
      {"double", sigma_y},         {"double", noise_power.real()}, {"double", signal_power.real()},
      {"double", epsilon}};
  f.stateful = true;
  f.forceinline_process = false;
  f.max_planes = 1;
  f.frozen_setting_dependencies = {"sigma_x", "sigma_y", "noise_power", "signal_power"};
  return KernelContract(std::move(f));
}

}  // namespace pelorix
