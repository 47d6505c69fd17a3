// Wiener deconvolution with FFTW: restores frames blurred by a known Gaussian
// point-spread function, conj(H) / (|H|^2 + NSR) in the frequency domain.
// Frames and the point-spread function are real, so their spectra are
// Hermitian and the real-to-complex transforms give the restored plane with
// half the work of complex ones. The restoration itself is the kernel's of
// includes/compiled_pipeline/pp/pp_wiener, which compiled pipelines run too.
#pragma once

#include <fftw3.h>

#include <array>
#include <complex>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "common/work_pool.hpp"
#include "compiled_pipeline/pp/pp_wiener/pp_wiener.h"
#include "postproc/base.hpp"

namespace pelorix {

namespace fftw_runtime {

struct FftwFree {
  void operator()(void* p) const { fftw_free(p); }
};
// Whether FFTW can run a plan made on its own buffers on this one.
bool fits_plans(const void* data);

// Buffers from FFTW's allocator: every buffer a plan runs on has the
// alignment the plan was made with.
using ComplexBuffer = std::unique_ptr<fftw_complex[], FftwFree>;
using RealBuffer = std::unique_ptr<double[], FftwFree>;
// Zero-filled; std::bad_alloc when memory runs out.
ComplexBuffer allocate_complex(size_t count);
RealBuffer allocate_real(size_t count);

// A real-to-complex forward plan over rows x cols samples (into rows x
// (cols / 2 + 1) spectrum values) and its unnormalised complex-to-real
// inverse, executed out of place on any buffers of those sizes from the
// allocators above. Their last holder hands them to the planner thread for
// release, so no frame and no settings change waits for the planner to
// release plans.
struct PlanPair {
  fftw_plan forward = nullptr;   // r2c, keeps its input
  fftw_plan backward = nullptr;  // c2r, overwrites its input
  int rows = 0, cols = 0;
  int threads = 1;        // the pieces a transform is split into
  bool measured = false;  // FFTW_MEASURE (else FFTW_ESTIMATE)
  PlanPair() = default;
  PlanPair(const PlanPair&) = delete;
  PlanPair& operator=(const PlanPair&) = delete;
  ~PlanPair();
};

// A shared pointer one thread replaces while others read it.
template <class T>
class SharedSlot {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard lock(m_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    std::lock_guard lock(m_);
    p_.swap(p);
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<T> p_;
};

struct PlanEntry;

// The plans of one transform size, shared by every step of that size through
// a process-wide cache. The first step of a size gets plans at once: measured
// ones from the wisdom FFTW keeps (in memory and in the wisdom file), else
// quick FFTW_ESTIMATE ones while the cache's planner thread measures
// FFTW_MEASURE plans for the size and the OpenMP thread count. plans() takes
// the measured plans, or plans for a changed thread count, when they are
// ready.
class PlanHandle {
 public:
  // May wait for the planner (initialisation only). RuntimeError when FFTW
  // cannot plan the size. `one_thread`: plans that run on the calling thread
  // alone, for transforms run side by side on threads of their own.
  PlanHandle(int rows, int cols, bool one_thread = false);
  ~PlanHandle();
  PlanHandle(PlanHandle&&) noexcept;
  PlanHandle& operator=(PlanHandle&&) noexcept;

  // The plans for the next frame: never plans, never waits for the planner.
  const PlanPair& plans();
  // The plans plans() last returned.
  const std::shared_ptr<const PlanPair>& current() const { return plans_; }

 private:
  int threads() const;

  int rows_ = 0, cols_ = 0;
  bool one_thread_ = false;
  std::shared_ptr<PlanEntry> entry_, next_;
  std::shared_ptr<const PlanPair> plans_;
};

// The pieces a transform of rows x cols is split into: the OpenMP thread
// count for frames large enough to gain from threads, else 1.
int threads_for_transform(int rows, int cols);

// The smallest even size from n on with no prime factor above 7: FFTW
// transforms those fastest (a large prime factor can cost twenty times as
// much, an odd size two or three times).
int fast_transform_size(int n);

// Waits until the planner thread has nothing left to measure; false when
// `seconds` pass first. For tests and benchmarks.
bool wait_until_planned(double seconds);

// Closing: the measurement under way ends within a moment and those waiting
// are dropped; their steps keep the quick plans and no wisdom is written of
// them. Sizes asked for later are measured as before. The program's exit
// does the same.
void give_up_planning();

// The file FFTW's wisdom is kept in between runs:
// package::user_places().fftw_wisdom (empty: no file). Read when the
// first plans are made, written atomically after each measurement into its
// folder (a folder that is not there is not made); a damaged file is ignored
// with a warning.
std::filesystem::path wisdom_file();
// Uses `file` from now on (empty: none): the wisdom in memory is dropped and
// the file's read, as at a new start. Once this returns nothing is written
// to the file used before.
void set_wisdom_file(const std::filesystem::path& file);

// FFTW's planner is not thread-safe: every plan creation and release in the
// process holds this lock.
std::mutex& planner_mutex();

}  // namespace fftw_runtime

class WienerFilter : public TypedPostProc<WienerFilter> {
 public:
  WienerFilter(ImageSize mono_image_size, ImageSize rgb_image_size, bool clr);

  // The filter's buffer for (rows + 2 margin) x (columns + 2 margin) planes,
  // and the plans.
  void individual_initialization(ImageSize size) override;
  // Releases the plans: frames then pass through. The filter's buffer stays.
  void individual_cleanup() override;
  // Keys noise_power, signal_power (complex or real), sigma_x, sigma_y; a
  // missing key takes its default. ValueError or TypeError leaves every
  // setting as it was.
  void set_individual_settings(const Dict& settings) override;
  KernelContract get_kernel_contract() const override;
  bool has_kernel_contract() const override { return true; }
  // The settings, the initialised flag, and the point-spread function and
  // its spectrum, made for the call (none until initialised).
  Dict info() const override;
  // Every path reads ctx.current_max_value or keeps the data's scale.
  double assumed_input_full_scale(int32_t) const override { return 0.0; }

  template <class In, class Out>
  void run(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out);
  template <class In, class Out>
  void run_clr(PipelineContext& ctx, const Planes& in, Planes& out);

  // One unnormalised complex transform of a CV_64FC2 array of the buffer
  // size, forward or backward, with the step's plans; ValueError when the
  // step is not initialised or the size differs. `output` is allocated when
  // its size differs. May run beside the typed paths.
  void test_fft(const cv::Mat& input, cv::Mat& output, bool forward) const;

  // The wrapped Gaussian: peak at (0, 0), sx along rows, sy along columns;
  // imaginary parts 0.
  static void gaussian_psf(fftw_complex* buffer, int64_t rows, int64_t cols, double sx, double sy);
  static void gaussian_psf(double* buffer, int64_t rows, int64_t cols, double sx, double sy);
  // Moves element (rows/2, cols/2) to (0, 0), and back.
  static void cfftShift(const cv::Mat& input, cv::Mat& output);
  static void cifftShift(const cv::Mat& input, cv::Mat& output);

  // Only the real parts of the powers enter the filter. The powers and
  // epsilon take effect with the next frame, margin at the next initialisation.
  std::complex<double> noise_power{0.0, 0.0};
  std::complex<double> signal_power{0.0, 0.0};
  double sigma_x = 1.0;
  double sigma_y = 1.0;
  double epsilon = 1e-06;
  int64_t margin = 0;

 private:
  // A frame's work buffers.
  struct FrameWork;

  template <class In, class Out>
  void run_plane(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out,
                 const fftw_runtime::PlanPair* plans, FrameWork& frame);
  // The kernel's view of this step's filter and `frame`'s buffers, and the
  // powers in force.
  kernels::wiener::Work work(FrameWork& frame);
  kernels::wiener::Powers powers() const;
  // The plans for this frame (measured ones swapped in when ready), or none
  // when frames pass through.
  const fftw_runtime::PlanPair* frame_plans();
  size_t half_cols() const { return size_t(buf_cols_) / 2 + 1; }

  // The frames' work buffers, shared with the other Wiener steps.
  std::shared_ptr<WorkPool<WienerFilter, FrameWork>> work_pool_;
  int buf_rows_ = 0, buf_cols_ = 0;
  std::optional<fftw_runtime::PlanHandle> plan_handle_;
  // The plans frames run with, for test_fft on other threads.
  fftw_runtime::SharedSlot<const fftw_runtime::PlanPair> published_plans_;
  const fftw_runtime::PlanPair* published_raw_ = nullptr;
  // conj(H) S / (|H|^2 S + Nn + eps) / N over the non-redundant half of the
  // plane (the spectrum of a real plane is Hermitian, so the half holds all
  // of it), H the spectrum of the point-spread function; and the values it
  // was made with: a change of the powers, epsilon or the widths reaches the
  // next frame. The function and H are made with it, not kept.
  fftw_runtime::ComplexBuffer filter_;
  kernels::wiener::FilterKey filter_made_for_{};
  // test_fft's own buffers, made at its first call.
  mutable std::mutex test_fft_mutex_;
  mutable std::pair<int, int> test_fft_size_{0, 0};
  mutable std::array<fftw_runtime::RealBuffer, 2> test_fft_real_;
  mutable std::array<fftw_runtime::ComplexBuffer, 2> test_fft_half_;
};

}  // namespace pelorix
