#include "postproc/wiener_filter_opencv_fft.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <tuple>

#include "postproc/shared_planes.hpp"

namespace pelorix {

namespace {

// The PSF side for a sigma, as the cvkernels Wiener kernels derive it.
int psf_side(double sigma) { return std::max(3, int(6.0 * sigma) | 1); }

bool valid_sigma(double s) { return steps::positive(s) && 6.0 * s < 512.0; }

// W = conj(H) / max(|H|^2 + noise, 1e-10) for the Gaussian PSF wrapped around
// the origin of an m x n transform, in OpenCV's packed form for real
// transforms: W is the spectrum of a real kernel (the PSF is real), so half
// of the full complex spectrum holds all of it, at half its size.
cv::Mat wiener_filter(int m, int n, double sigma_x, double sigma_y, double noise) {
  const int kx = psf_side(sigma_x), ky = psf_side(sigma_y);
  const cv::Mat gx = cv::getGaussianKernel(kx, sigma_x, CV_64F);
  const cv::Mat gy = cv::getGaussianKernel(ky, sigma_y, CV_64F);
  cv::Mat psf = cv::Mat::zeros(m, n, CV_64F);
  for (int i = 0; i < ky; ++i)
    for (int j = 0; j < kx; ++j) {
      const int r = ((i - ky / 2) % m + m) % m, c = ((j - kx / 2) % n + n) % n;
      psf.at<double>(r, c) += gy.at<double>(i) * gx.at<double>(j);
    }
  cv::Mat h;
  cv::dft(psf, h, cv::DFT_COMPLEX_OUTPUT);
  for (int r = 0; r < m; ++r) {
    auto* p = h.ptr<cv::Vec2d>(r);
    for (int c = 0; c < n; ++c) {
      const double re = p[c][0], im = p[c][1];
      const double d = std::max(re * re + im * im + noise, 1e-10);
      p[c] = cv::Vec2d(re / d, -im / d);
    }
  }
  cv::Mat kernel, packed;
  cv::idft(h, kernel, cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
  h.release();
  cv::dft(kernel, packed);
  return packed;
}

// Steps of equal settings and size (a chain holding the step twice, a chain
// built beside the running one) share their filters.
using FilterKey = std::tuple<int, int, double, double, double>;
steps::SharedPlanes<FilterKey>& shared_filters() {
  static steps::SharedPlanes<FilterKey> filters;
  return filters;
}

}  // namespace

WienerFilterOpenCVFFT::WienerFilterOpenCVFFT(ImageSize mono, ImageSize rgb, bool clr_)
    : ChannelStep(mono, rgb, clr_, "WienerFilterOpenCVFFT", "wiener_filter_opencv_fft") {}

void WienerFilterOpenCVFFT::set_individual_settings(const Dict& settings) {
  const auto sx = steps::read_channels(settings, "sigma_x");
  const auto sy = steps::read_channels(settings, "sigma_y");
  const auto n = steps::read_channels(settings, "noise_power");
  steps::require_each(sx, "sigma_x", "above 0 and below 85.3", valid_sigma);
  steps::require_each(sy, "sigma_y", "above 0 and below 85.3", valid_sigma);
  steps::require_each(n, "noise_power", "a number of 0 or more",
                      [](double v) { return steps::finite(v) && v >= 0.0; });
  sigma_x = sx;
  sigma_y = sy;
  noise_power = n;
}

void WienerFilterOpenCVFFT::update_settings(const Dict& settings, bool clr_) {
  ChannelStep::update_settings(settings, clr_);
  if (rows_ > 0) build_filters();
}

void WienerFilterOpenCVFFT::individual_initialization(ImageSize size) {
  rows_ = int(size[0]);
  cols_ = int(size[1]);
  dft_rows_ = cv::getOptimalDFTSize(rows_);
  dft_cols_ = cv::getOptimalDFTSize(cols_);
  build_filters();
}

WienerFilterOpenCVFFT::~WienerFilterOpenCVFFT() {
  filters_.clear();
  shared_filters().drop_unheld();
}

void WienerFilterOpenCVFFT::individual_cleanup() {
  rows_ = cols_ = dft_rows_ = dft_cols_ = 0;
  filters_.clear();
  shared_filters().drop_unheld();
}

void WienerFilterOpenCVFFT::build_filters() {
  filters_.clear();
  for (size_t k = 0; k < (clr ? 3u : 1u); ++k)
    filters_.push_back(
        shared_filters().get({dft_rows_, dft_cols_, sigma_x[k], sigma_y[k], noise_power[k]}, [&] {
          return wiener_filter(dft_rows_, dft_cols_, sigma_x[k], sigma_y[k], noise_power[k]);
        }));
}

template <class In, class Out>
void WienerFilterOpenCVFFT::run_channel(PipelineContext& ctx, int channel, const cv::Mat& in,
                                        cv::Mat& out) {
  if (filters_.empty() || in.rows != rows_ || in.cols != cols_) {
    convert_plane(ctx, in, out);  // not initialised for this plane size
    return;
  }
  // A colour frame reaching a step set up in mono mode uses channel 0.
  const cv::Mat& w = filters_[std::min(size_t(channel), filters_.size() - 1)];
  // The plane in the top-left of an optimal-size image, zero around it;
  // the image is shared, so the zeros are laid again.
  const auto work = work_->lease();
  auto& [padded, spectrum, restored] = work->planes;
  padded.create(dft_rows_, dft_cols_, CV_64F);
  padded(cv::Rect(cols_, 0, dft_cols_ - cols_, rows_)).setTo(0.0);
  padded(cv::Rect(0, rows_, dft_cols_, dft_rows_ - rows_)).setTo(0.0);
  const cv::Rect plane(0, 0, cols_, rows_);
  cv::Mat region = padded(plane);
  in.convertTo(region, CV_64F);
  cv::dft(padded, spectrum);
  cv::mulSpectrums(spectrum, w, spectrum, 0);
  cv::idft(spectrum, restored, cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
  steps::store_result<In, Out>(ctx, restored(plane), out);
}

#define PELORIX_INSTANTIATE(I, O)                                                               \
  template void WienerFilterOpenCVFFT::run_channel<I, O>(PipelineContext&, int, const cv::Mat&, \
                                                         cv::Mat&);
PELORIX_FOR_EACH_TYPE_PAIR(PELORIX_INSTANTIATE)
#undef PELORIX_INSTANTIATE

}  // namespace pelorix
