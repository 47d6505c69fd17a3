// The library's own algorithms (multi-Gabor bank, Zhang-Suen thinning) on
// small exact images, the Gabor bank's kept work, and the cached objects under
// concurrent callers.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#ifdef PELORIX_HAVE_XIMGPROC
#include <opencv2/ximgproc.hpp>
#endif

#include <cmath>
#include <thread>
#include <vector>

#include "tests/plugins/cvkernels_fixture.hpp"

using namespace cvk_test;

namespace {

struct GaborParams {
  int block_size, kernel_size;
  double sigma, gamma, psi;
};

cv::Mat gabor(const cv::Mat& src, const GaborParams& p) {
  cv::Mat out(src.size(), CV_8U);
  EXPECT_EQ(CVK_BIND(multi_gabor_u8_u8)(src.ptr<u8>(), out.ptr<u8>(), p.block_size, p.kernel_size,
                                        p.sigma, p.gamma, p.psi, src.rows, src.cols),
            CVK_OK);
  return out;
}

// The bank written out step by step, one sample at a time.
cv::Mat reference_gabor(const cv::Mat& src, const GaborParams& p) {
  const int rows = src.rows, cols = src.cols;
  cv::Mat g, gx, gy;
  src.convertTo(g, CV_64F);
  cv::Sobel(g, gx, CV_64F, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
  cv::Sobel(g, gy, CV_64F, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
  cv::Mat orientation = cv::Mat::zeros(rows, cols, CV_64F);
  const int h = p.block_size / 2;
  for (int i = h; i < rows - h; i += p.block_size)
    for (int j = h; j < cols - h; j += p.block_size) {
      double vxx = 0, vyy = 0, vxy = 0;
      for (int y = i - h; y < i + h; ++y)
        for (int x = j - h; x < j + h; ++x) {
          const double a = gx.at<double>(y, x), b = gy.at<double>(y, x);
          vxx += a * a;
          vyy += b * b;
          vxy += a * b;
        }
      const double theta = 0.5 * std::atan2(2 * vxy, vxx - vyy) + CV_PI / 2;
      orientation(cv::Rect(j - h, i - h, 2 * h, 2 * h)).setTo(theta);
    }
  cv::Mat response = cv::Mat::zeros(rows, cols, CV_64F), filtered;
  for (int k = 0; k < 8; ++k) {
    const double theta_k = k * CV_PI * 0.125;
    const cv::Mat kernel = cv::getGaborKernel({p.kernel_size, p.kernel_size}, p.sigma, theta_k,
                                              0.5 * p.kernel_size, p.gamma, p.psi, CV_64F);
    cv::filter2D(g, filtered, CV_64F, kernel, {-1, -1}, 0, cv::BORDER_REFLECT_101);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x)
        if (std::abs(std::fmod(orientation.at<double>(y, x) - theta_k + CV_PI, CV_PI) - CV_PI / 2) <
            0.39269908169872414)
          response.at<double>(y, x) =
              std::max(response.at<double>(y, x), std::abs(filtered.at<double>(y, x)));
  }
  double lo, hi;
  cv::minMaxLoc(response, &lo, &hi);
  if (hi > lo) response = (response - lo) / (hi - lo) * 255.0;
  cv::Mat out;
  response.convertTo(out, CV_8U);
  return out;
}

cv::Mat thin(const cv::Mat& src) {
  cv::Mat out(src.size(), CV_8U);
  EXPECT_EQ(CVK_BIND(thinning_u8_u8)(src.ptr<u8>(), out.ptr<u8>(), 0, src.rows, src.cols), CVK_OK);
  return out;
}

}  // namespace

TEST(CvKernelsGabor, MatchesTheStepByStepBankOnSmallImages) {
  cv::Mat stripes(41, 47, CV_8U);
  for (int y = 0; y < stripes.rows; ++y)
    for (int x = 0; x < stripes.cols; ++x)
      stripes.at<u8>(y, x) = u8(127.5 + 127.5 * std::sin(0.7 * x + 0.3 * y));
  cv::Mat noise(37, 29, CV_8U);
  cv::RNG(21).fill(noise, cv::RNG::UNIFORM, 0, 256);
  const GaborParams cases[] = {
      {5, 7, 2.0, 0.5, 0.0},    // odd block: windows one sample short, gaps between them
      {8, 9, 2.5, 0.5, 0.3},    // even block
      {50, 21, 2.5, 0.5, 0.0},  // the default settings: one window at most
      {3, 4, 1.5, 1.0, 1.0},    // even kernel size
  };
  for (const auto& p : cases) {
    SCOPED_TRACE(testing::Message() << "block " << p.block_size << " kernel " << p.kernel_size);
    for (const cv::Mat& image : {stripes, noise})
      EXPECT_EQ(max_difference(gabor(image, p), reference_gabor(image, p)), 0.0);
  }
}

TEST(CvKernelsGabor, BlockSizeOneKeepsOnlyTheVerticalKernel) {
  // No window, orientation 0 everywhere: only theta = pi/2 passes (pi/8 off fails).
  cv::Mat image(24, 30, CV_8U);
  cv::RNG(5).fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::Mat g, filtered, expected;
  image.convertTo(g, CV_64F);
  cv::filter2D(g, filtered, CV_64F,
               cv::getGaborKernel({7, 7}, 2.0, CV_PI / 2, 3.5, 0.5, 0.0, CV_64F));
  filtered = cv::abs(filtered);
  cv::normalize(filtered, filtered, 0.0, 255.0, cv::NORM_MINMAX);
  filtered.convertTo(expected, CV_8U);
  EXPECT_LE(max_difference(gabor(image, {1, 7, 2.0, 0.5, 0.0}), expected), 1.0);
  EXPECT_EQ(max_difference(gabor(image, {1, 7, 2.0, 0.5, 0.0}),
                           reference_gabor(image, {1, 7, 2.0, 0.5, 0.0})),
            0.0);
}

TEST(CvKernelsGabor, FlatImagesStayFlat) {
  const cv::Mat zero = cv::Mat::zeros(16, 16, CV_8U);
  EXPECT_EQ(cv::countNonZero(gabor(zero, {4, 7, 2.0, 0.5, 0.0})), 0);
}

TEST(CvKernelsGabor, CachedKernelsFollowParameterChanges) {
  cv::Mat image(32, 32, CV_8U);
  cv::RNG(8).fill(image, cv::RNG::UNIFORM, 0, 256);
  const GaborParams a{6, 7, 2.0, 0.5, 0.0}, b{6, 7, 2.0, 0.5, 1.5};
  const cv::Mat first_a = gabor(image, a);
  const cv::Mat first_b = gabor(image, b);
  EXPECT_GT(max_difference(first_a, first_b), 0.0);
  EXPECT_EQ(max_difference(gabor(image, a), first_a), 0.0);
  EXPECT_EQ(max_difference(gabor(image, a), reference_gabor(image, a)), 0.0);
  EXPECT_EQ(max_difference(gabor(image, b), reference_gabor(image, b)), 0.0);
}

// The work images stay between calls only while held: one set for calls made
// one after another, shared by every holder, freed with the last release.
TEST(CvKernelsGabor, WorkImagesAreKeptWhileHeldAndFreedWithTheLastRelease) {
  const auto hold = CVK_BIND(multi_gabor_hold_work);
  const auto release = CVK_BIND(multi_gabor_release_work);
  const auto bytes = CVK_BIND(multi_gabor_work_bytes);
  ASSERT_TRUE(hold && release && bytes);
  cv::Mat image(32, 40, CV_8U);
  cv::RNG(4).fill(image, cv::RNG::UNIFORM, 0, 256);
  const GaborParams p{6, 7, 2.0, 0.5, 0.0};
  const cv::Mat unheld = gabor(image, p);
  EXPECT_EQ(bytes(), 0u) << "without a hold";
  hold();
  hold();
  EXPECT_EQ(max_difference(gabor(image, p), unheld), 0.0);
  const size_t set = bytes();
  EXPECT_GE(set, size_t(32 * 40) * (3 * sizeof(double) + 1)) << "three double images and a map";
  EXPECT_EQ(max_difference(gabor(image, p), unheld), 0.0);
  EXPECT_EQ(bytes(), set) << "a second call";
  release();
  EXPECT_EQ(bytes(), set) << "one hold left";
  release();
  EXPECT_EQ(bytes(), 0u) << "after the last release";
  release();  // none held: nothing happens
  hold();
  gabor(image, p);
  EXPECT_EQ(bytes(), set) << "held again";
  release();
  EXPECT_EQ(bytes(), 0u);
}

TEST(CvKernelsThinning, ThickBarBecomesAOnePixelLine) {
  cv::Mat bar(15, 40, CV_8U, cv::Scalar(0));
  bar.rowRange(4, 11).colRange(5, 35).setTo(200);
  const cv::Mat skeleton = thin(bar);
  ASSERT_GT(cv::countNonZero(skeleton), 10);
  // One pixel wide: at most one foreground pixel per column, all on one row.
  int line_row = -1;
  for (int x = 0; x < skeleton.cols; ++x) {
    EXPECT_LE(cv::countNonZero(skeleton.col(x)), 1) << x;
    for (int y = 0; y < skeleton.rows; ++y)
      if (skeleton.at<u8>(y, x)) {
        if (line_row < 0) line_row = y;
        EXPECT_EQ(y, line_row);
      }
  }
  EXPECT_EQ(line_row, 7);
  EXPECT_EQ(cv::countNonZero(skeleton == 255) + cv::countNonZero(skeleton == 0), 15 * 40);
}

TEST(CvKernelsThinning, FixedCases) {
  cv::Mat dim(10, 10, CV_8U, cv::Scalar(127));
  EXPECT_EQ(cv::countNonZero(thin(dim)), 0);

  cv::Mat line(10, 12, CV_8U, cv::Scalar(0));
  line.row(5).colRange(2, 10).setTo(255);
  EXPECT_EQ(max_difference(thin(line), line), 0.0);

  // A thick ring along the edges thins, but its outer one-pixel frame stays.
  cv::Mat ring(15, 17, CV_8U, cv::Scalar(255));
  ring(cv::Rect(4, 4, 9, 7)).setTo(0);
  const cv::Mat thinned = thin(ring);
  EXPECT_EQ(cv::countNonZero(thinned.row(0)), 17);
  EXPECT_EQ(cv::countNonZero(thinned.row(14)), 17);
  EXPECT_EQ(cv::countNonZero(thinned.col(0)), 15);
  EXPECT_EQ(cv::countNonZero(thinned.col(16)), 15);
  EXPECT_LT(cv::countNonZero(thinned), cv::countNonZero(ring));
}

#ifdef PELORIX_HAVE_XIMGPROC
namespace {
cv::Mat blobs(int rows, int cols, int seed) {
  cv::Mat noise(rows, cols, CV_8U), smooth;
  cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(noise, smooth, {0, 0}, 2.5);
  cv::Mat binary;
  cv::threshold(smooth, binary, 127, 255, cv::THRESH_BINARY);
  return binary;
}

}  // namespace

TEST(CvKernelsThinning, MatchesOpenCVContribZhangSuen) {
  for (int seed : {1, 2, 3}) {
    const cv::Mat image = blobs(61, 83, seed);
    cv::Mat expected;
    cv::ximgproc::thinning(image, expected, cv::ximgproc::THINNING_ZHANGSUEN);
    EXPECT_EQ(max_difference(thin(image), expected), 0.0) << seed;
  }
}
#endif

TEST(CvKernelsConcurrency, CachedObjectsServeManyThreadsWithChangingParameters) {
  cv::Mat image(48, 64, CV_16U);
  cv::RNG(13).fill(image, cv::RNG::UNIFORM, 0, 1024);
  const auto clahe = CVK_BIND(clahe_u16_u8);
  const auto gabor_fn = CVK_BIND(multi_gabor_u16_u8);
  const auto run = [&](int variant, cv::Mat& clahe_out, cv::Mat& gabor_out) {
    clahe_out.create(image.size(), CV_8U);
    gabor_out.create(image.size(), CV_8U);
    const int ok_clahe = clahe(image.ptr<u16>(), clahe_out.ptr<u8>(), variant ? 4.0 : 1.0,
                               variant ? 4 : 8, 48, 64, 1023.0);
    const int ok_gabor = gabor_fn(image.ptr<u16>(), gabor_out.ptr<u8>(), 8, variant ? 9 : 7, 2.0,
                                  0.5, variant * 0.5, 48, 64, 1023.0);
    return ok_clahe == CVK_OK && ok_gabor == CVK_OK;
  };
  cv::Mat expected_clahe[2], expected_gabor[2];
  for (int v = 0; v < 2; ++v) ASSERT_TRUE(run(v, expected_clahe[v], expected_gabor[v]));

  // Gabor work held, as a step holds it: each call running at once takes its
  // own set.
  CVK_BIND(multi_gabor_hold_work)();
  constexpr int kThreads = 4;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      cv::Mat c, g;
      for (int i = 0; i < 12; ++i) {
        const int v = (i + t) % 2;
        if (!run(v, c, g) || max_difference(c, expected_clahe[v]) != 0.0 ||
            max_difference(g, expected_gabor[v]) != 0.0)
          ++mismatches[t];
      }
    });
  for (auto& thread : threads) thread.join();
  CVK_BIND(multi_gabor_release_work)();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}
