#include "plugins/opencv/own_algorithms.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "common/work_pool.hpp"
#include "plugins/opencv/cvkernels.h"

namespace cvkernels {
namespace {

constexpr int kOrientations = 8;

// ---- Multi-Gabor bank ----

struct GaborBank {
  int kernel_size;
  double sigma, gamma, psi;
  std::array<cv::Mat, kOrientations> kernels;

  bool matches(int k, double s, double g, double p) const {
    return kernel_size == k && sigma == s && gamma == g && psi == p;
  }
};

double orientation_angle(int k) { return k * CV_PI * 0.125; }

// A frame stream calls with the same parameters frame after frame, so the
// banks of the last few parameter sets are kept rather than rebuilt. They are
// never written after they are built: any number of threads may use one.
std::shared_ptr<const GaborBank> gabor_bank(int kernel_size, double sigma, double gamma,
                                            double psi) {
  constexpr std::size_t kKeptBanks = 8;
  static std::mutex mutex;
  static std::vector<std::shared_ptr<const GaborBank>> banks;  // most recently used first
  std::lock_guard lock(mutex);
  auto found = std::find_if(banks.begin(), banks.end(), [&](const auto& bank) {
    return bank->matches(kernel_size, sigma, gamma, psi);
  });
  if (found == banks.end()) {
    auto bank = std::make_shared<GaborBank>(GaborBank{kernel_size, sigma, gamma, psi, {}});
    for (int k = 0; k < kOrientations; ++k)
      bank->kernels[k] =
          cv::getGaborKernel(cv::Size(kernel_size, kernel_size), sigma, orientation_angle(k),
                             0.5 * kernel_size, gamma, psi, CV_64F);
    if (banks.size() == kKeptBanks) banks.pop_back();
    banks.insert(banks.begin(), std::move(bank));
  } else {
    std::rotate(banks.begin(), found, found + 1);
  }
  return banks.front();
}

// Bit k is set when kernel k's orientation matches a local orientation theta.
std::uint8_t matching_kernels(double theta) {
  std::uint8_t bits = 0;
  for (int k = 0; k < kOrientations; ++k) {
    const double offset = std::fmod(theta - orientation_angle(k) + CV_PI, CV_PI) - CV_PI / 2;
    if (std::abs(offset) < CV_PI / 8) bits |= std::uint8_t(1u << k);
  }
  return bits;
}

// Per sample, the bits of the kernels that match its block's orientation.
// Windows are 2h x 2h around centres spaced block_size apart and never overlap;
// samples outside every window keep orientation 0.
void matching_kernel_map(const cv::Mat& gx, const cv::Mat& gy, int block_size, cv::Mat& map) {
  const int rows = gx.rows, cols = gx.cols;
  map.create(rows, cols, CV_8U);
  map.setTo(matching_kernels(0.0));
  const long long h = block_size / 2;
  if (h == 0) return;
  const long long step = block_size;
  const long long block_rows = rows - h > h ? (rows - h - h + step - 1) / step : 0;
  cv::parallel_for_(cv::Range(0, int(block_rows)), [&](const cv::Range& range) {
    for (long long b = range.start; b < range.end; ++b) {
      const long long i = h + b * step;
      for (long long j = h; j < cols - h; j += step) {
        double vxx = 0.0, vyy = 0.0, vxy = 0.0;
        for (long long y = i - h; y < i + h; ++y) {
          const double* px = gx.ptr<double>(int(y));
          const double* py = gy.ptr<double>(int(y));
          for (long long x = j - h; x < j + h; ++x) {
            vxx += px[x] * px[x];
            vyy += py[x] * py[x];
            vxy += px[x] * py[x];
          }
        }
        const double theta = 0.5 * std::atan2(2.0 * vxy, vxx - vyy) + CV_PI / 2;
        const std::uint8_t bits = matching_kernels(theta);
        for (long long y = i - h; y < i + h; ++y)
          std::fill_n(map.ptr<std::uint8_t>(int(y)) + (j - h), 2 * h, bits);
      }
    }
  });
}

// Work images of the bank: fresh frame-sized double images on every call cost
// a third more than the bank itself in page faults, so they are kept while a
// caller holds the family's work (multi_gabor_hold_work). The gradient images
// are reused for the filter result and the response map.
struct GaborWorkspace {
  cv::Mat image, first, second, matching;

  size_t bytes() const {
    size_t total = 0;
    for (const cv::Mat* m : {&image, &first, &second, &matching}) total += m->u ? m->u->size : 0;
    return total;
  }
};
using GaborPool = pelorix::WorkPool<GaborWorkspace, GaborWorkspace>;

// The callers' holds on the pool.
struct GaborHolds {
  std::mutex mutex;
  int count = 0;
  std::shared_ptr<GaborPool> pool;
};
GaborHolds& gabor_holds() {
  static GaborHolds holds;
  return holds;
}

// ---- Zhang-Suen thinning ----

// Neighbour code of a pixel: bit 0 = P2 (north), then clockwise P3 ... P9.
using RemovalTable = std::array<bool, 256>;

constexpr RemovalTable removal_table(int iteration) {
  RemovalTable table{};
  for (int code = 0; code < 256; ++code) {
    int p[10] = {};
    for (int n = 0; n < 8; ++n) p[n + 2] = (code >> n) & 1;
    int transitions = 0, neighbours = 0;
    for (int n = 2; n <= 9; ++n) {
      const int next = n == 9 ? p[2] : p[n + 1];
      transitions += p[n] == 0 && next == 1;
      neighbours += p[n];
    }
    const int m1 = iteration == 0 ? p[2] * p[4] * p[6] : p[2] * p[4] * p[8];
    const int m2 = iteration == 0 ? p[4] * p[6] * p[8] : p[2] * p[6] * p[8];
    table[code] = transitions == 1 && neighbours >= 2 && neighbours <= 6 && m1 == 0 && m2 == 0;
  }
  return table;
}

constexpr std::array<RemovalTable, 2> kRemovable = {removal_table(0), removal_table(1)};

// Zhang-Suen thinning, passes over the pixels that can change only. A pixel's
// removability depends on its 3x3 neighbourhood alone, so after the first
// pass of each kind only the neighbours of cleared pixels are tested again:
// the same skeleton as passes over the whole image, in time proportional to
// the image plus the pixels cleared (a wide blob no longer costs one whole
// image pass per layer peeled).
void thin_in_place(cv::Mat& image) {
  const int rows = image.rows, cols = image.cols;
  const size_t n = size_t(rows) * size_t(cols);
  std::uint8_t* px = image.ptr<std::uint8_t>(0);
  std::array<std::vector<int>, 2> pending;
  std::array<std::vector<std::uint8_t>, 2> queued;
  for (int t = 0; t < 2; ++t) queued[t].assign(n, 0);
  for (int y = 1; y < rows - 1; ++y)
    for (int x = 1; x < cols - 1; ++x) {
      const int i = y * cols + x;
      if (!px[i]) continue;
      for (int t = 0; t < 2; ++t) {
        pending[t].push_back(i);
        queued[t][size_t(i)] = 1;
      }
    }
  std::vector<int> cleared;
  for (bool changed = true; changed;) {
    changed = false;
    for (int t = 0; t < 2; ++t) {
      const RemovalTable& removable = kRemovable[t];
      cleared.clear();
      // Tested against the image as it was at the start of this sub-iteration.
      for (const int i : pending[t]) {
        queued[t][size_t(i)] = 0;
        if (!px[i]) continue;
        const std::uint8_t* up = px + i - cols;
        const std::uint8_t* mid = px + i;
        const std::uint8_t* down = px + i + cols;
        const int code = up[0] | up[1] << 1 | mid[1] << 2 | down[1] << 3 | down[0] << 4 | down[-1] << 5 |
                         mid[-1] << 6 | up[-1] << 7;
        if (removable[code]) cleared.push_back(i);
      }
      pending[t].clear();
      for (const int i : cleared) px[i] = 0;
      for (const int i : cleared) {
        const int y = i / cols, x = i % cols;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int yy = y + dy, xx = x + dx;
            if (yy < 1 || yy >= rows - 1 || xx < 1 || xx >= cols - 1) continue;
            const int j = yy * cols + xx;
            if (!px[j]) continue;
            for (int s = 0; s < 2; ++s)
              if (!queued[s][size_t(j)]) {
                queued[s][size_t(j)] = 1;
                pending[s].push_back(j);
              }
          }
      }
      changed = changed || !cleared.empty();
    }
  }
}

void multi_gabor(const cv::Mat& in, cv::Mat& out, int block_size, int kernel_size, double sigma,
                 double gamma, double psi, GaborWorkspace& workspace) {
  const auto bank = gabor_bank(kernel_size, sigma, gamma, psi);
  cv::Mat& image = workspace.image;
  cv::Mat& matching = workspace.matching;
  in.convertTo(image, CV_64F);

  cv::Mat& gx = workspace.first;
  cv::Mat& gy = workspace.second;
  cv::Sobel(image, gx, CV_64F, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
  cv::Sobel(image, gy, CV_64F, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
  matching_kernel_map(gx, gy, block_size, matching);

  cv::Mat& filtered = workspace.first;
  cv::Mat& response = workspace.second;
  response.setTo(0.0);
  for (int k = 0; k < kOrientations; ++k) {
    cv::filter2D(image, filtered, CV_64F, bank->kernels[k], cv::Point(-1, -1), 0,
                 cv::BORDER_REFLECT_101);
    // A plain loop: it costs a few percent of the filter, and a parallel one
    // would leave OpenCV's workers spinning against the next filter.
    const std::uint8_t bit = std::uint8_t(1u << k);
    for (int y = 0; y < in.rows; ++y) {
      const double* f = filtered.ptr<double>(y);
      const std::uint8_t* m = matching.ptr<std::uint8_t>(y);
      double* r = response.ptr<double>(y);
      for (int x = 0; x < in.cols; ++x)
        if (m[x] & bit) r[x] = std::max(r[x], std::abs(f[x]));
    }
  }

  double lo = 0.0, hi = 0.0;
  cv::minMaxLoc(response, &lo, &hi);
  const bool stretch = hi > lo;
  out.create(in.size(), CV_8U);
  cv::parallel_for_(cv::Range(0, in.rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const double* r = response.ptr<double>(y);
      std::uint8_t* o = out.ptr<std::uint8_t>(y);
      for (int x = 0; x < in.cols; ++x)
        o[x] = cv::saturate_cast<std::uint8_t>(stretch ? (r[x] - lo) / (hi - lo) * 255.0 : r[x]);
    }
  });
}

}  // namespace

void multi_gabor(const cv::Mat& in, cv::Mat& out, int block_size, int kernel_size, double sigma,
                 double gamma, double psi) {
  if (const std::shared_ptr<GaborPool> pool = GaborPool::held()) {
    const auto workspace = pool->lease();
    multi_gabor(in, out, block_size, kernel_size, sigma, gamma, psi, *workspace);
  } else {
    GaborWorkspace workspace;
    multi_gabor(in, out, block_size, kernel_size, sigma, gamma, psi, workspace);
  }
}

void zhang_suen_thinning(const cv::Mat& in, cv::Mat& out) {
  out.create(in.size(), CV_8U);
  for (int y = 0; y < in.rows; ++y) {
    const std::uint8_t* s = in.ptr<std::uint8_t>(y);
    std::uint8_t* o = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < in.cols; ++x) o[x] = s[x] >= 128;  // x/255 rounded
  }
  // Stops after the first pass that clears nothing: the image then no longer
  // changes, as when comparing each pass with the one before.
  if (in.rows >= 3 && in.cols >= 3) thin_in_place(out);
  out *= 255;
}

}  // namespace cvkernels

extern "C" CVKERNELS_API void multi_gabor_hold_work(void) {
  cvkernels::GaborHolds& holds = cvkernels::gabor_holds();
  std::lock_guard lock(holds.mutex);
  if (holds.count++ == 0) holds.pool = cvkernels::GaborPool::hold();
}

extern "C" CVKERNELS_API void multi_gabor_release_work(void) {
  cvkernels::GaborHolds& holds = cvkernels::gabor_holds();
  std::shared_ptr<cvkernels::GaborPool> last;  // freed outside the lock
  std::lock_guard lock(holds.mutex);
  if (holds.count > 0 && --holds.count == 0) last = std::move(holds.pool);
}

extern "C" CVKERNELS_API size_t multi_gabor_work_bytes(void) {
  return pelorix::work_bytes_of<cvkernels::GaborWorkspace>.load();
}
