#include "postproc/wiener_spatial.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "postproc/wiener_fft.hpp"
#include "tools/omp_runtime.hpp"

namespace pelorix {

cv::Mat compute_wiener_kernel(double sigma_x, double sigma_y, double noise_power,
                              double signal_power, int64_t kernel_size, double epsilon) {
  if (kernel_size % 2 == 0) ++kernel_size;
  const int k = int(std::clamp<int64_t>(kernel_size, 3, 63));
  cv::Mat kernel = cv::Mat::zeros(k, k, CV_64F);
  if (sigma_x < 0.01 && sigma_y < 0.01) {
    kernel.at<double>(k / 2, k / 2) = 1.0;
    return kernel;
  }
  const int m = std::max(4 * k, 64);
  // The Gaussian PSF centred on element (0, 0), wrapping around the borders.
  // It is separable: one exponential per row and per column, not per element.
  const auto offset = [m](int i) { return i <= m / 2 ? i : i - m; };
  const double norm = 1.0 / (2.0 * CV_PI * sigma_x * sigma_y);
  std::vector<double> along_x(static_cast<size_t>(m)), along_y(static_cast<size_t>(m));
  for (int i = 0; i < m; ++i) {
    const double d = offset(i);
    along_x[size_t(i)] = std::exp(-(d * d / (2 * sigma_x * sigma_x)));
    along_y[size_t(i)] = norm * std::exp(-(d * d / (2 * sigma_y * sigma_y)));
  }
  cv::Mat psf(m, m, CV_64F);
  for (int i = 0; i < m; ++i) {
    double* row = psf.ptr<double>(i);
    for (int j = 0; j < m; ++j) row[j] = along_y[size_t(i)] * along_x[size_t(j)];
  }
  cv::Mat h;
  cv::dft(psf, h, cv::DFT_COMPLEX_OUTPUT);
  for (int i = 0; i < m; ++i) {
    auto* p = h.ptr<cv::Vec2d>(i);
    for (int j = 0; j < m; ++j) {
      const double re = p[j][0], im = p[j][1];
      const double d = (re * re + im * im) * signal_power + noise_power + epsilon;
      p[j] = cv::Vec2d(re * signal_power / d, -im * signal_power / d);
    }
  }
  cv::Mat w;
  cv::idft(h, w, cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
  // The K x K block around offset zero.
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < k; ++b)
      kernel.at<double>(a, b) = w.at<double>((a - k / 2 + m) % m, (b - k / 2 + m) % m);
  const double sum = cv::sum(kernel)[0];
  if (std::fabs(sum) > 1e-12) kernel /= sum;
  return kernel;
}

int64_t automatic_kernel_size(double sigma_x, double sigma_y) {
  // Settled in floating point first: a NaN, infinite or huge sigma has no
  // integer to convert to (NaN and -inf give 3, +inf 63).
  const double side = 6.0 * std::max(sigma_x, sigma_y) + 1.0;
  if (std::isnan(side) || side < 3.0) return 3;
  if (side >= 63.0) return 63;
  int64_t k = int64_t(side);
  if (k % 2 == 0) ++k;
  return std::clamp<int64_t>(k, 3, 63);
}

namespace {

// None, or grid_rows rows of grid_cols numbers (lists or a 2-D array).
cv::Mat read_sigma_map(const Dict& settings, std::string_view key, int64_t rows, int64_t cols) {
  const Value& v = steps::setting(settings, key);
  if (v.is_none()) return {};
  cv::Mat map(int(rows), int(cols), CV_64F);
  bool shaped = false;
  if (v.is_list() && int64_t(v.as_list().size()) == rows) {
    shaped = true;
    for (int r = 0; r < rows && shaped; ++r) {
      const Value& row = v.as_list()[size_t(r)];
      shaped = row.is_list() && int64_t(row.as_list().size()) == cols;
      for (int c = 0; c < cols && shaped; ++c)
        map.at<double>(r, c) = row.as_list()[size_t(c)].to_double(key);
    }
  } else if (v.is_array() && v.as_array().dims == 2 && v.as_array().rows == rows &&
             v.as_array().cols == cols && v.as_array().channels() == 1) {
    v.as_array().convertTo(map, CV_64F);
    shaped = true;
  }
  if (!shaped)
    throw ValueError(std::string(key) + " must be none or " + std::to_string(rows) + " rows of " +
                     std::to_string(cols) + " numbers, got " + v.repr());
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      steps::require(steps::positive(map.at<double>(r, c)), key, -1, "made of numbers above 0",
                     map.at<double>(r, c));
  return map;
}

double ramp(int y, int boundary, int band) {
  if (band == 0) return y >= boundary ? 1.0 : 0.0;
  return std::clamp((y + 0.5 - (boundary - band / 2.0)) / band, 0.0, 1.0);
}

// One grid row or column: its region along the axis (the patch and its share
// of the blend bands) and its weights there.
struct AxisCell {
  int from = 0, to = 0;
  std::vector<double> weight;  // over [from, to)
};

// Cell `index` of `count` along an axis of `length` samples.
AxisCell axis_cell(int index, int count, int length, int band) {
  const int start = int(int64_t(index) * length / count);
  const int end = int(int64_t(index + 1) * length / count);
  const int reach = (band + 1) / 2;
  AxisCell cell;
  cell.from = index > 0 ? std::max(0, start - reach) : 0;
  cell.to = index < count - 1 ? std::min(length, end + reach) : length;
  for (int y = cell.from; y < cell.to; ++y) {
    const double up = index > 0 ? ramp(y, start, band) : 1.0;
    const double down = index < count - 1 ? 1.0 - ramp(y, end, band) : 1.0;
    cell.weight.push_back(up * down);
  }
  return cell;
}

using fftw_runtime::ComplexBuffer;
using fftw_runtime::RealBuffer;

// A work buffer that grows to the largest size asked of it.
template <class Buffer, Buffer (*allocate)(size_t)>
class Growing {
 public:
  auto* get(size_t n) {
    if (size_ < n) {
      data_.reset();
      data_ = allocate(n);
      size_ = n;
    }
    return data_.get();
  }
  size_t bytes() const { return size_ * sizeof(data_[0]); }

 private:
  Buffer data_;
  size_t size_ = 0;
};
using RealWork = Growing<RealBuffer, fftw_runtime::allocate_real>;
using ComplexWork = Growing<ComplexBuffer, fftw_runtime::allocate_complex>;

// A tile and its spectrum, for one thread that filters tiles.
struct TileWork {
  RealWork plane;
  ComplexWork spectrum;
};

}  // namespace

// A frame's work buffers, leased from the steps' pool for each frame: each is
// written whole at every frame before it is read.
struct WienerSpatial::FrameWork {
  RealWork padded, outputs, result;
  ComplexWork spectrum, product;
  std::vector<TileWork> tiles;  // by OpenMP thread number

  size_t bytes() const {
    size_t total =
        padded.bytes() + outputs.bytes() + result.bytes() + spectrum.bytes() + product.bytes();
    for (const TileWork& t : tiles) total += t.plane.bytes() + t.spectrum.bytes();
    return total;
  }
};

namespace {

// Kernels up to this side run directly: from the next one on, the transforms
// of a patch and its border cost less per sample than the kernel's area.
constexpr int kLargestDirectKernel = 7;

// The work of a transform of n samples, in units of n log2 n.
double transform_work(size_t n) { return double(n) * std::log2(double(std::max<size_t>(n, 2))); }

// The kernel's spectrum at the plans' size, scaled for their unnormalised
// inverse. The kernels are even (symmetric about their centre), so their
// spectra are real: the real parts are all there is to keep.
RealBuffer kernel_spectrum(const cv::Mat& taps, const fftw_runtime::PlanPair& plans) {
  const int rows = plans.rows, cols = plans.cols, centre = taps.rows / 2;
  const size_t half = size_t(rows) * (size_t(cols) / 2 + 1);
  RealBuffer plane = fftw_runtime::allocate_real(size_t(rows) * size_t(cols));
  ComplexBuffer spectrum = fftw_runtime::allocate_complex(half);
  // Centred on element (0, 0), wrapping around the borders.
  for (int a = 0; a < taps.rows; ++a)
    for (int b = 0; b < taps.cols; ++b)
      plane[size_t((a - centre + rows) % rows) * size_t(cols) +
            size_t((b - centre + cols) % cols)] = taps.at<double>(a, b);
  fftw_execute_dft_r2c(plans.forward, plane.get(), spectrum.get());
  RealBuffer real = fftw_runtime::allocate_real(half);
  const double scale = 1.0 / (double(rows) * double(cols));
  for (size_t i = 0; i < half; ++i) real[i] = spectrum[i][0] * scale;
  return real;
}

void multiply(const fftw_complex* in, const double* filter, fftw_complex* out, size_t from,
              size_t to) {
  for (size_t i = from; i < to; ++i) {
    out[i][0] = in[i][0] * filter[i];
    out[i][1] = in[i][1] * filter[i];
  }
}

enum class Route {
  direct,  // filter2D over the patch, reading its neighbours' samples
  tile,    // one transform of the patch and its border, on one thread
  whole    // the plane's transform, shared by every kernel of this route
};

}  // namespace

struct WienerSpatial::Layout {
  struct Patch {
    int kernel = 0;
    cv::Rect region;
    size_t output = 0;  // its filtered region in the outputs (direct and tile routes)
  };
  struct Kernel {
    cv::Mat taps;
    Route route = Route::direct;
    RealBuffer spectrum;  // tile and whole routes
    int patches = 0;
  };

  int rows = 0, cols = 0;
  std::vector<AxisCell> ys, xs;  // per grid row and column
  std::vector<Patch> patches;    // row by row
  std::vector<Kernel> kernels;
  std::vector<int> by_patch;  // the patches of the direct and tile routes
  std::vector<int> whole;     // the kernels of the whole route
  size_t outputs_size = 0;
  // The plane in doubles with `margin` mirrored samples on every side, in a
  // buffer of padded_rows x padded_cols (the whole route's transform size).
  int margin = 0, padded_rows = 0, padded_cols = 0;
  std::vector<int> source_rows, source_cols;  // the plane's sample of each padded one
  // A tile: the largest region with tile_margin samples around it.
  int tile_rows = 0, tile_cols = 0, tile_margin = 0;
  std::optional<fftw_runtime::PlanHandle> tile_plans, whole_plans;

  Layout(int plane_rows, int plane_cols, int grid_rows, int grid_cols, int blend,
         const std::vector<cv::Mat>& taps, const std::vector<int>& patch_kernel)
      : rows(plane_rows), cols(plane_cols) {
    // Every patch needs a sample of its own along both axes.
    steps::require(grid_rows <= rows, "grid_rows", -1,
                   "at most the " + std::to_string(rows) + " rows of the plane", grid_rows);
    steps::require(grid_cols <= cols, "grid_cols", -1,
                   "at most the " + std::to_string(cols) + " columns of the plane", grid_cols);
    // Bands no wider than the smallest patch, so that at most two patches meet
    // at any sample and their weights sum to 1.
    const int band_y = std::min(blend, rows / grid_rows);
    const int band_x = std::min(blend, cols / grid_cols);
    for (int r = 0; r < grid_rows; ++r) ys.push_back(axis_cell(r, grid_rows, rows, band_y));
    for (int c = 0; c < grid_cols; ++c) xs.push_back(axis_cell(c, grid_cols, cols, band_x));
    for (const cv::Mat& t : taps) {
      kernels.emplace_back().taps = t;
      margin = std::max(margin, t.rows / 2);
    }
    for (int r = 0; r < grid_rows; ++r)
      for (int c = 0; c < grid_cols; ++c) {
        Patch& p = patches.emplace_back();
        p.kernel = patch_kernel[size_t(r * grid_cols + c)];
        p.region =
            cv::Rect(xs[size_t(c)].from, ys[size_t(r)].from, xs[size_t(c)].to - xs[size_t(c)].from,
                     ys[size_t(r)].to - ys[size_t(r)].from);
        ++kernels[size_t(p.kernel)].patches;
      }
    choose_routes();

    const int used_rows = rows + 2 * margin, used_cols = cols + 2 * margin;
    padded_rows = whole.empty() ? used_rows : fftw_runtime::fast_transform_size(used_rows);
    padded_cols = whole.empty() ? used_cols : fftw_runtime::fast_transform_size(used_cols);
    for (int i = 0; i < used_rows; ++i)
      source_rows.push_back(cv::borderInterpolate(i - margin, rows, cv::BORDER_REFLECT_101));
    for (int j = 0; j < used_cols; ++j)
      source_cols.push_back(cv::borderInterpolate(j - margin, cols, cv::BORDER_REFLECT_101));
    for (size_t i = 0; i < patches.size(); ++i) {
      Patch& p = patches[i];
      const Route route = kernels[size_t(p.kernel)].route;
      if (route == Route::whole) continue;
      if (route == Route::tile && !tile_plans) tile_plans.emplace(tile_rows, tile_cols, true);
      by_patch.push_back(int(i));
      p.output = outputs_size;
      outputs_size += size_t(p.region.area());
    }
    if (!whole.empty()) whole_plans.emplace(padded_rows, padded_cols);
    for (Kernel& k : kernels)
      if (k.route != Route::direct)
        k.spectrum =
            kernel_spectrum(k.taps, (k.route == Route::tile ? tile_plans : whole_plans)->plans());
  }

  // Kernels too large to run directly go through transforms: of each patch
  // and its border on a thread of its own, the patches side by side; or of
  // the whole plane on all threads, once forward for all such kernels and
  // once back per kernel. Kernels with the most patches gain most from the
  // whole plane; as many of them take it as the estimate finds cheapest.
  void choose_routes() {
    std::vector<int> large;
    for (size_t i = 0; i < kernels.size(); ++i)
      if (kernels[i].taps.rows > kLargestDirectKernel) {
        large.push_back(int(i));
        tile_margin = std::max(tile_margin, kernels[i].taps.rows / 2);
      }
    if (large.empty()) return;
    int tiles = 0;
    for (const Patch& p : patches)
      if (kernels[size_t(p.kernel)].taps.rows > kLargestDirectKernel) {
        tile_rows = std::max(tile_rows, p.region.height);
        tile_cols = std::max(tile_cols, p.region.width);
        ++tiles;
      }
    tile_rows = fftw_runtime::fast_transform_size(tile_rows + 2 * tile_margin);
    tile_cols = fftw_runtime::fast_transform_size(tile_cols + 2 * tile_margin);

    const int threads = omp_runtime::get_max_threads();
    const double tile = transform_work(size_t(tile_rows) * size_t(tile_cols));
    // One direction over the plane, on the threads FFTW splits it into.
    const double whole_pass =
        transform_work(size_t(fftw_runtime::fast_transform_size(rows + 2 * margin)) *
                       size_t(fftw_runtime::fast_transform_size(cols + 2 * margin))) /
        2.0 / ((1.0 + threads) / 2.0);
    const auto cost = [&](size_t whole_kernels, int tile_count) {
      return (whole_kernels > 0 ? double(1 + whole_kernels) * whole_pass : 0.0) +
             (tile_count > 0 ? tile * tile_count / std::min(threads, tile_count) : 0.0);
    };
    std::stable_sort(large.begin(), large.end(), [&](int a, int b) {
      return kernels[size_t(a)].patches > kernels[size_t(b)].patches;
    });
    size_t best = 0;
    double best_cost = cost(0, tiles);
    for (size_t m = 1; m <= large.size(); ++m) {
      tiles -= kernels[size_t(large[m - 1])].patches;
      if (const double c = cost(m, tiles); c <= best_cost) {
        best = m;
        best_cost = c;
      }
    }
    for (size_t i = 0; i < large.size(); ++i)
      kernels[size_t(large[i])].route = i < best ? Route::whole : Route::tile;
    whole.assign(large.begin(), large.begin() + std::ptrdiff_t(best));
  }

  // The filtered plane: a view of `work`'s buffers, good until their next
  // frame.
  template <class In>
  cv::Mat filter(const cv::Mat& in, FrameWork& work) {
    double* padded = work.padded.get(size_t(padded_rows) * size_t(padded_cols));
    fill_padded<In>(in, padded);
    double* outputs = work.outputs.get(outputs_size);
    filter_by_patch(padded, outputs, work);
    const bool one = patches.size() == 1;
    if (one && whole.empty()) return cv::Mat(rows, cols, CV_64F, outputs);
    double* result = one ? nullptr : work.result.get(size_t(rows) * size_t(cols));
    if (!whole.empty()) {
      const fftw_runtime::PlanPair& plans = whole_plans->plans();
      const size_t half_cols = size_t(padded_cols) / 2 + 1;
      fftw_complex* spectrum = work.spectrum.get(size_t(padded_rows) * half_cols);
      fftw_execute_dft_r2c(plans.forward, padded, spectrum);
      // The padded plane is read no more: each kernel's plane is made in it.
      for (size_t i = 0; i < whole.size(); ++i) {
        const bool last = i + 1 == whole.size();
        fftw_complex* product = last ? spectrum : work.product.get(size_t(padded_rows) * half_cols);
        const double* filter = kernels[size_t(whole[i])].spectrum.get();
#pragma omp parallel for num_threads(omp_runtime::threads_for(size_t(rows) * size_t(cols))) \
    schedule(static)
        for (int r = 0; r < padded_rows; ++r)
          multiply(spectrum, filter, product, size_t(r) * half_cols, size_t(r + 1) * half_cols);
        fftw_execute_dft_c2r(plans.backward, product, padded);
        const cv::Mat plane(padded_rows, padded_cols, CV_64F, padded);
        if (one) return plane(cv::Rect(margin, margin, cols, rows));
        blend(
            result, i == 0, [&](const Patch& p) { return p.kernel == whole[i]; },
            [&](const Patch& p, int y) {
              return plane.ptr<double>(y + margin) + margin + p.region.x;
            });
      }
    }
    if (!by_patch.empty())
      blend(
          result, whole.empty(),
          [&](const Patch& p) { return kernels[size_t(p.kernel)].route != Route::whole; },
          [&](const Patch& p, int y) {
            return outputs + p.output + size_t(y - p.region.y) * size_t(p.region.width);
          });
    return cv::Mat(rows, cols, CV_64F, result);
  }

 private:
  // The plane in doubles, with its mirrored border and zeros beyond.
  template <class In>
  void fill_padded(const cv::Mat& in, double* padded) const {
    const int used_rows = int(source_rows.size()), used_cols = int(source_cols.size());
#pragma omp parallel for num_threads(omp_runtime::threads_for(size_t(rows) * size_t(cols))) \
    schedule(static)
    for (int i = 0; i < padded_rows; ++i) {
      double* out = padded + size_t(i) * size_t(padded_cols);
      if (i >= used_rows) {
        std::fill(out, out + padded_cols, 0.0);
        continue;
      }
      const In* src = in.ptr<In>(source_rows[size_t(i)]);
      for (int j = 0; j < margin; ++j) out[j] = double(src[source_cols[size_t(j)]]);
      for (int j = 0; j < cols; ++j) out[margin + j] = double(src[j]);
      for (int j = margin + cols; j < used_cols; ++j) out[j] = double(src[source_cols[size_t(j)]]);
      std::fill(out + used_cols, out + padded_cols, 0.0);
    }
  }

  // The patches of the direct and tile routes into their outputs, side by
  // side on the threads.
  void filter_by_patch(const double* padded, double* outputs, FrameWork& work) {
    if (by_patch.empty()) return;
    const fftw_runtime::PlanPair* plans = tile_plans ? &tile_plans->plans() : nullptr;
    const cv::Mat plane(padded_rows, padded_cols, CV_64F, const_cast<double*>(padded));
    const int count = int(by_patch.size());
    const int threads = std::min(count, omp_runtime::threads_for(size_t(rows) * size_t(cols)));
    if (plans && work.tiles.size() < size_t(threads)) work.tiles.resize(size_t(threads));
    std::exception_ptr failure;
    std::mutex failing;
#pragma omp parallel for num_threads(threads) schedule(dynamic)
    for (int i = 0; i < count; ++i) {
      try {
        const Patch& p = patches[size_t(by_patch[size_t(i)])];
        const Kernel& k = kernels[size_t(p.kernel)];
        double* output = outputs + p.output;
        if (k.route == Route::tile) {
          filter_tile(p, k, *plans, padded, output, work.tiles[size_t(omp_get_thread_num())]);
        } else {
          // The border around the region holds its neighbours' samples, or
          // the plane's mirrored ones.
          cv::Mat filtered(p.region.height, p.region.width, CV_64F, output);
          cv::filter2D(plane(p.region + cv::Point(margin, margin)), filtered, CV_64F, k.taps,
                       cv::Point(-1, -1), 0.0, cv::BORDER_REFLECT_101);
        }
      } catch (...) {
        std::lock_guard lock(failing);
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

  // A region and its border in a tile (zeros beyond), through the kernel's
  // spectrum, and the region out of it. A tile's border is as wide as the
  // largest kernel's half, so no sample of the region wraps around.
  void filter_tile(const Patch& p, const Kernel& k, const fftw_runtime::PlanPair& plans,
                   const double* padded, double* output, TileWork& work) const {
    const size_t stride = size_t(tile_cols), half = size_t(tile_rows) * (stride / 2 + 1);
    double* tile = work.plane.get(size_t(tile_rows) * stride);
    fftw_complex* spectrum = work.spectrum.get(half);
    const int used_rows = p.region.height + 2 * tile_margin;
    const int used_cols = p.region.width + 2 * tile_margin;
    const double* from = padded + size_t(p.region.y + margin - tile_margin) * size_t(padded_cols) +
                         size_t(p.region.x + margin - tile_margin);
    for (int i = 0; i < tile_rows; ++i) {
      double* row = tile + size_t(i) * stride;
      int used = 0;
      if (i < used_rows) {
        const double* source = from + size_t(i) * size_t(padded_cols);
        std::copy(source, source + used_cols, row);
        used = used_cols;
      }
      std::fill(row + used, row + stride, 0.0);
    }
    fftw_execute_dft_r2c(plans.forward, tile, spectrum);
    multiply(spectrum, k.spectrum.get(), spectrum, 0, half);
    fftw_execute_dft_c2r(plans.backward, spectrum, tile);
    for (int i = 0; i < p.region.height; ++i) {
      const double* row = tile + size_t(i + tile_margin) * stride + size_t(tile_margin);
      std::copy(row, row + p.region.width, output + size_t(i) * size_t(p.region.width));
    }
  }

  // Adds weight x filtered sample of the patches `take` accepts to the result
  // (each row from 0 when `first`); `row(p, y)` is patch p's filtered row y
  // from its region's first column on.
  template <class Take, class Row>
  void blend(double* result, bool first, Take&& take, Row&& row) const {
#pragma omp parallel for num_threads(omp_runtime::threads_for(size_t(rows) * size_t(cols))) \
    schedule(static)
    for (int y = 0; y < rows; ++y) {
      double* out = result + size_t(y) * size_t(cols);
      if (first) std::fill(out, out + cols, 0.0);
      for (size_t r = 0; r < ys.size(); ++r) {
        const AxisCell& cy = ys[r];
        if (y < cy.from || y >= cy.to) continue;
        const double wy = cy.weight[size_t(y - cy.from)];
        for (size_t c = 0; c < xs.size(); ++c) {
          const Patch& p = patches[r * xs.size() + c];
          if (!take(p)) continue;
          const AxisCell& cx = xs[c];
          const double* filtered = row(p, y);
          double* o = out + cx.from;
          for (int x = 0; x < cx.to - cx.from; ++x) o[x] += wy * cx.weight[size_t(x)] * filtered[x];
        }
      }
    }
  }
};

WienerSpatial::WienerSpatial(ImageSize mono, ImageSize rgb, bool clr_)
    : ChannelStep(mono, rgb, clr_, "WienerSpatial", "wiener_spatial"),
      work_pool_(WorkPool<WienerSpatial, FrameWork>::hold()),
      kernels_{compute_wiener_kernel(sigma_x, sigma_y, noise_power, signal_power,
                                     automatic_kernel_size(sigma_x, sigma_y))},
      patch_kernel_{0} {}

WienerSpatial::~WienerSpatial() = default;

void WienerSpatial::set_individual_settings(const Dict& settings) {
  const int64_t rows = steps::read_integer(settings, "grid_rows");
  const int64_t cols = steps::read_integer(settings, "grid_cols");
  const int64_t blend = steps::read_integer(settings, "blend_width");
  const double sx = steps::read_number(settings, "sigma_x");
  const double sy = steps::read_number(settings, "sigma_y");
  const double noise = steps::read_number(settings, "noise_power");
  const double signal = steps::read_number(settings, "signal_power");
  const int64_t k = steps::read_integer(settings, "kernel_size");
  steps::require(rows >= 1 && rows <= 16, "grid_rows", -1, "from 1 to 16", double(rows));
  steps::require(cols >= 1 && cols <= 16, "grid_cols", -1, "from 1 to 16", double(cols));
  steps::require(blend >= 0 && blend <= 128, "blend_width", -1, "from 0 to 128", double(blend));
  steps::require(steps::positive(sx), "sigma_x", -1, "a number above 0", sx);
  steps::require(steps::positive(sy), "sigma_y", -1, "a number above 0", sy);
  steps::require(steps::finite(noise) && noise >= 0.0, "noise_power", -1, "a number of 0 or more",
                 noise);
  steps::require(steps::positive(signal), "signal_power", -1, "a number above 0", signal);
  steps::require(k >= 0 && k <= 63, "kernel_size", -1, "from 0 (automatic) to 63", double(k));
  const cv::Mat xmap = read_sigma_map(settings, "sigma_x_map", rows, cols);
  const cv::Mat ymap = read_sigma_map(settings, "sigma_y_map", rows, cols);

  // One kernel per distinct pair of sigmas.
  std::vector<cv::Mat> kernels;
  std::vector<int> patch_kernel;
  std::map<std::pair<double, double>, int> made;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const double px = xmap.empty() ? sx : xmap.at<double>(r, c);
      const double py = ymap.empty() ? sy : ymap.at<double>(r, c);
      const auto [known, fresh] = made.try_emplace({px, py}, int(kernels.size()));
      if (fresh)
        kernels.push_back(compute_wiener_kernel(px, py, noise, signal,
                                                k > 0 ? k : automatic_kernel_size(px, py)));
      patch_kernel.push_back(known->second);
    }
  // For the plane size in force before anything is kept: a grid the plane
  // cannot hold fails the update.
  std::unique_ptr<Layout> layout =
      rows_ > 0 ? std::make_unique<Layout>(rows_, cols_, int(rows), int(cols), int(blend), kernels,
                                           patch_kernel)
                : nullptr;

  grid_rows = rows;
  grid_cols = cols;
  blend_width = blend;
  sigma_x = sx;
  sigma_y = sy;
  sigma_x_map = xmap;
  sigma_y_map = ymap;
  noise_power = noise;
  signal_power = signal;
  kernel_size = k;
  kernels_ = std::move(kernels);
  patch_kernel_ = std::move(patch_kernel);
  if (layout) layout_ = std::move(layout);
}

void WienerSpatial::individual_initialization(ImageSize size) {
  layout_ = std::make_unique<Layout>(int(size[0]), int(size[1]), int(grid_rows), int(grid_cols),
                                     int(blend_width), kernels_, patch_kernel_);
  rows_ = int(size[0]);
  cols_ = int(size[1]);
}

void WienerSpatial::individual_cleanup() {
  rows_ = cols_ = 0;
  layout_.reset();
}

template <class In, class Out>
void WienerSpatial::run_channel(PipelineContext& ctx, int, const cv::Mat& in, cv::Mat& out) {
  if (!layout_ || in.rows != rows_ || in.cols != cols_) {
    convert_plane(ctx, in, out);  // not initialised for this plane size
    return;
  }
  const auto work = work_pool_->lease();
  steps::store_result<In, Out>(ctx, layout_->filter<In>(in, *work), out);
}

#define PELORIX_INSTANTIATE(I, O) \
  template void WienerSpatial::run_channel<I, O>(PipelineContext&, int, const cv::Mat&, cv::Mat&);
PELORIX_FOR_EACH_TYPE_PAIR(PELORIX_INSTANTIATE)
#undef PELORIX_INSTANTIATE

}  // namespace pelorix
