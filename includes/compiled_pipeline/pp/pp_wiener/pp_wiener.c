/*
 * Restores blurred planes by Wiener deconvolution in the frequency domain. A frame is transformed
 * forward, multiplied by a stored filter and transformed back. The filter is rebuilt from a
 * Gaussian only when its inputs change, and that borrows the work spectrum, so it has to happen
 * before the frame's own transform. The C entries wrap this in a heap-allocated kernel that owns
 * its buffers and plans: create it, process planes through the typed entries, then destroy it.
 */
#include "pp/pp_wiener/pp_wiener.h"

#include <memory>

namespace pelorix::kernels::wiener {
namespace {

template <class Store>
void fill(int64_t rows, int64_t cols, double sx, double sy, Store store) {
  const double k = 1.0 / (6.283185307179586 * sx * sy);
  for (int64_t r = 0; r < rows; ++r) {
    // Indices past the middle count as negative offsets, which keeps the peak at index 0 and adds
    // no shift to the result: 5 rows give 0, 1, 2, -2, -1.
    const double dy = double(r <= rows / 2 ? r : r - rows);
    for (int64_t c = 0; c < cols; ++c) {
      const double dx = double(c <= cols / 2 ? c : c - cols);
      store(r * cols + c, std::exp(-(dx * dx / (2 * sy * sy) + dy * dy / (2 * sx * sx))) * k);
    }
  }
}

}  // namespace

void fill_psf(double* buffer, int64_t rows, int64_t cols, double sx, double sy) {
  fill(rows, cols, sx, sy, [buffer](int64_t i, double v) { buffer[i] = v; });
}

void fill_psf(fftw_complex* buffer, int64_t rows, int64_t cols, double sx, double sy) {
  fill(rows, cols, sx, sy, [buffer](int64_t i, double v) {
    buffer[i][0] = v;
    buffer[i][1] = 0.0;
  });
}

void psf_spectrum(int rows, int cols, double sx, double sy, fftw_plan forward, double* psf,
                  fftw_complex* spectrum) {
  fill_psf(psf, rows, cols, sx, sy);
  fftw_execute_dft_r2c(forward, psf, spectrum);
}

void update_filter(const Work& w, fftw_plan forward, const Powers& p) {
  // Normalised by the transform's size, so that the inverse is a true
  // inverse also with a margin around the frame.
  const double S = p.signal, Nn = p.noise, eps = p.epsilon;
  const double N = double(w.rows) * double(w.cols);
  const FilterKey key{S, Nn, eps, N, w.sigma_x, w.sigma_y};
  // A new kernel's key is all zeros and N is at least 1 here, so the first call builds the filter.
  if (key == *w.filter_made_for) return;
  // The filter's buffer holds the point-spread function (it has room for
  // rows x cols doubles), the work spectrum its spectrum H; then H makes
  // the filter in place of the function.
  psf_spectrum(w.rows, w.cols, w.sigma_x, w.sigma_y, forward, reinterpret_cast<double*>(w.filter),
               w.spectrum);
  const size_t count = size_t(w.rows) * w.half_cols();
  const fftw_complex* H = w.spectrum;
  fftw_complex* F = w.filter;
#pragma omp parallel for num_threads(threads_for(count)) schedule(static)
  for (size_t i = 0; i < count; ++i) {
    // With S = 1, Nn = 0.1 and a negligible eps, H = 1 gives a gain of about 0.91 before the
    // division by N, and H = 0.01 gives about 0.1 where a plain inverse would give 100.
    const double hr = H[i][0], hi = H[i][1];
    // conj(H) S / (|H|^2 S + Nn + eps), normalised by the pixel count.
    const double ws = S / ((hr * hr + hi * hi) * S + Nn + eps) / N;
    F[i][0] = hr * ws;
    F[i][1] = -hi * ws;
  }
  *w.filter_made_for = key;
}

void filter_plane(const Work& w, const Plans& plans, const Powers& p, const double* input,
                  double* output) {
  update_filter(w, plans.forward, p);
  // The cast is sound only because forward plans keep their input.
  fftw_execute_dft_r2c(plans.forward, const_cast<double*>(input), w.spectrum);
  const size_t count = size_t(w.rows) * w.half_cols();
  fftw_complex* G = w.spectrum;
  const fftw_complex* F = w.filter;
#pragma omp parallel for num_threads(threads_for(count)) schedule(static)
  for (size_t i = 0; i < count; ++i) {
    // Both factors are copied first, since the product overwrites G in place.
    const double gr = G[i][0], gi = G[i][1], fr = F[i][0], fi = F[i][1];
    G[i][0] = fr * gr - fi * gi;
    G[i][1] = fr * gi + fi * gr;
  }
  // FFTW's inverse is unscaled; the 1/N already in the filter makes up for it. This call also
  // destroys G.
  fftw_execute_dft_c2r(plans.backward, G, output);
}

namespace {

struct FftwFree {
  void operator()(void* p) const { fftw_free(p); }
};

// A compiled pipeline's kernel: its buffers and plans. Its host serialises
// creation and release with the program's other planning.
struct Kernel {
  std::unique_ptr<double[], FftwFree> plane;
  std::unique_ptr<fftw_complex[], FftwFree> filter, spectrum;
  // The work struct points at this field, so a kernel must stay at one address.
  FilterKey made_for{};
  Work work;
  Plans plans;
  Powers powers;
  ~Kernel() {
    if (plans.forward) fftw_destroy_plan(plans.forward);
    if (plans.backward) fftw_destroy_plan(plans.backward);
  }
};

template <class T>
T* zeroed(size_t count) {
  // Asks for at least one element, so that a null result means failure and not an empty request.
  void* p = fftw_malloc(sizeof(T) * std::max<size_t>(count, 1));
  if (p) std::memset(p, 0, sizeof(T) * count);
  return static_cast<T*>(p);
}

// The plans the program's plan cache makes first: measured ones from wisdom,
// else estimated ones, on the same number of pieces.
bool make_plans(Kernel& k) {
  const Work& w = k.work;
  // Plans on scratch arrays that are freed on return. The plans later run on other buffers, which
  // must match these in alignment and also be out of place.
  auto plan = [&](unsigned flags) {
    // The thread count and time limit are planner-wide settings, so they are set again before each
    // attempt.
    fftw_plan_with_nthreads(threads_for_transform(w.rows, w.cols));
    fftw_set_timelimit(FFTW_NO_TIMELIMIT);
    const size_t n = size_t(w.rows) * size_t(w.cols), half = size_t(w.rows) * w.half_cols();
    std::unique_ptr<double[], FftwFree> a(zeroed<double>(n));
    std::unique_ptr<fftw_complex[], FftwFree> b(zeroed<fftw_complex>(half));
    if (!a || !b) return false;
    Plans p;
    p.forward = fftw_plan_dft_r2c_2d(w.rows, w.cols, a.get(), b.get(), flags | FFTW_PRESERVE_INPUT);
    if (p.forward) p.backward = fftw_plan_dft_c2r_2d(w.rows, w.cols, b.get(), a.get(), flags);
    if (!p.forward || !p.backward) {
      if (p.forward) fftw_destroy_plan(p.forward);
      return false;
    }
    k.plans = p;
    return true;
  };
  // The wisdom-only attempt yields no plan when wisdom lacks this size; the estimate then takes
  // over.
  return plan(FFTW_MEASURE | FFTW_WISDOM_ONLY) || plan(FFTW_ESTIMATE);
}

template <class In, class Out>
int process(void* handle, PipelineContext* ctx, const pp_plane* in, pp_plane* out) {
  if (!handle || !ctx || !in || !out) return -1;
  return guarded([&] {
    auto& k = *static_cast<Kernel*>(handle);
    cv::Mat dst = mat_of(*out);
    // The powers stay as set at creation, so normally only the first frame builds the filter.
    // Frames write to the kernel's buffers, so calls on one handle must not overlap.
    run_plane<In, Out>(*ctx, mat_of(*in), dst, k.work, &k.plans, k.powers);
  });
}

}  // namespace
}  // namespace pelorix::kernels::wiener

using namespace pelorix::kernels;
using namespace pelorix::kernels::wiener;

void* pp_wiener_create(int64_t mono_height, int64_t mono_width, double sigma_x, double sigma_y,
                       double noise_power, double signal_power, double epsilon) {
  // The side limits are tested first so that the product cannot overflow 64 bits. 65536 x 32768 is
  // just accepted, and the negated comparisons also refuse NaN widths.
  if (mono_height <= 0 || mono_width <= 0 || mono_height > INT32_MAX || mono_width > INT32_MAX ||
      mono_height * mono_width > (int64_t{1} << 31) || !(sigma_x > 0.0) || !(sigma_y > 0.0))
    return nullptr;
  try {
    // Runs once per process, before any plan is made here.
    static const bool threads_ready = [] {
      fftw_init_threads();
      fftw_make_planner_thread_safe();
      return true;
    }();
    (void)threads_ready;
    auto k = std::make_unique<Kernel>();
    Work& w = k->work;
    w.rows = int(mono_height);
    w.cols = int(mono_width);
    w.sigma_x = sigma_x;
    w.sigma_y = sigma_y;
    const size_t n = size_t(w.rows) * size_t(w.cols), half = size_t(w.rows) * w.half_cols();
    k->plane.reset(zeroed<double>(n));
    k->filter.reset(zeroed<fftw_complex>(half));
    k->spectrum.reset(zeroed<fftw_complex>(half));
    if (!k->plane || !k->filter || !k->spectrum) return nullptr;
    w.plane = k->plane.get();
    w.filter = k->filter.get();
    w.spectrum = k->spectrum.get();
    w.filter_made_for = &k->made_for;
    // The order differs from the parameter list: signal comes before noise.
    k->powers = Powers{signal_power, noise_power, epsilon};
    if (!make_plans(*k)) return nullptr;
    // Ownership passes to the caller; earlier returns free everything through the unique pointer.
    return k.release();
  } catch (...) {
    return nullptr;
  }
}

void pp_wiener_destroy(void* handle) { delete static_cast<Kernel*>(handle); }

// Takes the C++ types separately because the name suffixes, input first, are not type names.
#define PP_WIENER_ENTRY(IN, OUT, TIN, TOUT)                                                \
  int pp_wiener_process_##IN##_##OUT(void* handle, pelorix::PipelineContext* ctx,      \
                                     const pp_plane* in, pp_plane* out) {                \
    return process<TIN, TOUT>(handle, ctx, in, out);                                     \
  }
PP_WIENER_ENTRY(u8, u8, uint8_t, uint8_t)
PP_WIENER_ENTRY(u8, u16, uint8_t, uint16_t)
PP_WIENER_ENTRY(u8, f64, uint8_t, double)
PP_WIENER_ENTRY(u16, u8, uint16_t, uint8_t)
PP_WIENER_ENTRY(u16, u16, uint16_t, uint16_t)
PP_WIENER_ENTRY(u16, f64, uint16_t, double)
PP_WIENER_ENTRY(f64, u8, double, uint8_t)
PP_WIENER_ENTRY(f64, u16, double, uint16_t)
PP_WIENER_ENTRY(f64, f64, double, double)
