#include "postproc/wiener_spatial.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "common/errors.hpp"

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

// Weights of grid cell `index` of `count` along an axis of `length` samples,
// over [from, to).
cv::Mat axis_weights(int index, int count, int length, int band, int& from, int& to) {
  const int start = int(int64_t(index) * length / count);
  const int end = int(int64_t(index + 1) * length / count);
  const int reach = (band + 1) / 2;
  from = index > 0 ? std::max(0, start - reach) : 0;
  to = index < count - 1 ? std::min(length, end + reach) : length;
  cv::Mat w(1, to - from, CV_64F);
  for (int y = from; y < to; ++y) {
    const double up = index > 0 ? ramp(y, start, band) : 1.0;
    const double down = index < count - 1 ? 1.0 - ramp(y, end, band) : 1.0;
    w.at<double>(y - from) = up * down;
  }
  return w;
}

}  // namespace

WienerSpatial::WienerSpatial(ImageSize mono, ImageSize rgb, bool clr_)
    : ChannelStep(mono, rgb, clr_, "WienerSpatial", "wiener_spatial") {}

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

  // One kernel per patch; patches with the same sigmas share it.
  std::vector<cv::Mat> kernels;
  std::map<std::pair<double, double>, cv::Mat> made;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const double px = xmap.empty() ? sx : xmap.at<double>(r, c);
      const double py = ymap.empty() ? sy : ymap.at<double>(r, c);
      cv::Mat& kernel = made[{px, py}];
      if (kernel.empty()) {
        const int64_t side = k > 0 ? k : automatic_kernel_size(px, py);
        kernel = compute_wiener_kernel(px, py, noise, signal, side);
      }
      kernels.push_back(kernel);
    }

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
  if (rows_ > 0) build_patches();
}

void WienerSpatial::individual_initialization(ImageSize size) {
  rows_ = int(size[0]);
  cols_ = int(size[1]);
  build_patches();
}

void WienerSpatial::individual_cleanup() {
  rows_ = cols_ = 0;
  patches_.clear();
}

void WienerSpatial::build_patches() {
  patches_.clear();
  const int gr = int(grid_rows), gc = int(grid_cols);
  // Bands no wider than the smallest patch, so that at most two patches meet
  // at any sample and their weights sum to 1.
  const int band_y = int(std::min<int64_t>(blend_width, rows_ / gr));
  const int band_x = int(std::min<int64_t>(blend_width, cols_ / gc));
  for (int r = 0; r < gr; ++r) {
    int y0, y1;
    const cv::Mat wy = axis_weights(r, gr, rows_, band_y, y0, y1);
    for (int c = 0; c < gc; ++c) {
      int x0, x1;
      const cv::Mat wx = axis_weights(c, gc, cols_, band_x, x0, x1);
      Patch p;
      p.region = cv::Rect(x0, y0, x1 - x0, y1 - y0);
      p.kernel = kernels_[size_t(r * gc + c)];
      p.weight = wy.t() * wx;
      patches_.push_back(std::move(p));
    }
  }
}

template <class In, class Out>
void WienerSpatial::run_channel(PipelineContext& ctx, int, const cv::Mat& in, cv::Mat& out) {
  if (patches_.empty() || in.rows != rows_ || in.cols != cols_) {
    convert_plane(ctx, in, out);  // not initialised for this plane size
    return;
  }
  auto& [converted, filtered_plane, result] = steps::thread_planes<WienerSpatial, 3>();
  for (cv::Mat* m : {&converted, &filtered_plane, &result}) m->create(rows_, cols_, CV_64F);
  cv::Mat source = in;
  if constexpr (!std::is_same_v<In, double>) {
    in.convertTo(converted, CV_64F);
    source = converted;
  }
  if (patches_.size() == 1) {
    cv::filter2D(source, result, CV_64F, patches_[0].kernel, cv::Point(-1, -1), 0.0,
                 cv::BORDER_REFLECT_101);
  } else {
    result.setTo(0.0);
    for (const Patch& p : patches_) {
      // A patch filters with its neighbours' pixels beyond its region.
      cv::Mat filtered = filtered_plane(cv::Rect(0, 0, p.region.width, p.region.height));
      cv::filter2D(source(p.region), filtered, CV_64F, p.kernel, cv::Point(-1, -1), 0.0,
                   cv::BORDER_REFLECT_101);
      cv::Mat target = result(p.region);
      cv::accumulateProduct(filtered, p.weight, target);
    }
  }
  steps::store_result<In, Out>(ctx, result, out);
}

#define PELORIX_INSTANTIATE(I, O) \
  template void WienerSpatial::run_channel<I, O>(PipelineContext&, int, const cv::Mat&, cv::Mat&);
PELORIX_FOR_EACH_TYPE_PAIR(PELORIX_INSTANTIATE)
#undef PELORIX_INSTANTIATE

}  // namespace pelorix
