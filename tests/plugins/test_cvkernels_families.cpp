// The typed families: exports, conversion rules per type pair, exact samples,
// and the argument checks with their defined outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <set>
#include <vector>

#include "tests/plugins/cvkernels_fixture.hpp"

using namespace cvk_test;

namespace {

const char* const kFamilies[] = {"normalize", "gaussian_blur", "unsharp_mask", "dilate",
                                 "erode",     "morph_open",    "morph_close",  "adaptive_threshold",
                                 "clahe",     "equalize_hist", "canny",        "multi_gabor",
                                 "thinning"};
const char* const kSingles[] = {"phaseCorrelate",
                                "getAlignmentScore",
                                "estimateAlignmentTransformWithPhaseInit",
                                "applyAlignmentTransform",
                                "wienerFilterConv",
                                "wienerFilterFFT",
                                "resize",
                                "warpAffine",
                                "createHanningWindow",
                                "drawGestureOverlay",
                                "drawGestureOverlayMono",
                                "drawGestureOverlayU16",
                                "multi_gabor_hold_work",
                                "multi_gabor_release_work",
                                "multi_gabor_work_bytes"};

// The header's prototypes are what the steps bind; spot-check the irregular ones.
static_assert(std::is_same_v<decltype(&adaptive_threshold_f64_u16),
                             int (*)(const double*, uint16_t*, double, int, int, double, double,
                                     unsigned, unsigned)>);
static_assert(
    std::is_same_v<decltype(&gaussian_blur_f64_u8), int (*)(const double*, uint8_t*, int, double,
                                                            double, unsigned, unsigned, double)>);
static_assert(std::is_same_v<decltype(&equalize_hist_u8_u16),
                             int (*)(const uint8_t*, uint16_t*, unsigned, unsigned)>);

// ---- Fixtures and the conversion rules, as the header states them ----

struct Scale {
  double u16_max;  // u16 samples span 0..u16_max, which is also their input_max_value
  double f64_max;
};

template <class T>
cv::Mat fixture(int rows, int cols, const Scale& scale, int seed = 7) {
  cv::Mat image(rows, cols, depth<T>);
  cv::RNG rng(seed);
  if constexpr (std::is_same_v<T, u8>) rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  if constexpr (std::is_same_v<T, u16>) rng.fill(image, cv::RNG::UNIFORM, 0, scale.u16_max + 1);
  if constexpr (std::is_same_v<T, f64>) rng.fill(image, cv::RNG::UNIFORM, 0.0, scale.f64_max);
  return image;
}

template <class T>
double input_max(const Scale& scale) {
  if constexpr (std::is_same_v<T, u16>) return scale.u16_max;
  if constexpr (std::is_same_v<T, f64>) return scale.f64_max;
  return 255.0;
}

struct Native {
  template <class In, class Out, class Op>
  static cv::Mat expected(const cv::Mat& src, double imv, Op&& op) {
    cv::Mat result, converted;
    op(src, result);
    if (std::is_same_v<In, Out>) return result;
    double factor = 1.0;
    if (std::is_same_v<In, u8> && std::is_same_v<Out, u16>) factor = 257.0;
    if (std::is_same_v<In, u16> && std::is_same_v<Out, u8>) factor = 255.0 / 65535.0;
    if (std::is_same_v<In, f64> && std::is_same_v<Out, u8>) factor = 255.0 / imv;
    if (std::is_same_v<In, f64> && std::is_same_v<Out, u16>) factor = 65535.0 / imv;
    result.convertTo(converted, depth<Out>, factor);
    return converted;
  }
};

struct Normalized {
  template <class In, class Out, class Op>
  static cv::Mat expected(const cv::Mat& src, double, Op&& op) {
    cv::Mat result;
    op(src, result, depth<Out>);
    return result;
  }
};

enum class Back { threshold, range, two_level };

template <Back back>
struct EightBit {
  template <class In, class Out, class Op>
  static cv::Mat expected(const cv::Mat& src, double imv, Op&& op) {
    cv::Mat work = src, result, converted;
    if (std::is_same_v<In, u16>)
      src.convertTo(work, CV_8U, back == Back::threshold ? 255.0 / 65535.0 : 255.0 / imv);
    if (std::is_same_v<In, f64>) src.convertTo(work, CV_8U, 255.0 / imv);
    op(work, result);
    if (std::is_same_v<Out, u8>) return result;
    double factor = 1.0;
    if (back == Back::threshold && std::is_same_v<Out, u16>) factor = 257.0;
    if (back == Back::range && !std::is_same_v<In, u8>) factor = imv / 255.0;
    result.convertTo(converted, depth<Out>, factor);
    return converted;
  }
};

// Every pair of `family` against the rule `Rule` applied to `op`.
template <Imv rule, class Rule, class Op, class... Params>
void check_family(const std::string& family, const Scale& scale, Op op, Params... params) {
  for_each_pair([&]<class In, class Out>() {
    SCOPED_TRACE(family + "_" + tag<In> + "_" + tag<Out>);
    const cv::Mat src = fixture<In>(23, 37, scale);
    const double imv = input_max<In>(scale);
    cv::Mat dst(src.size(), depth<Out>, cv::Scalar(77));
    ASSERT_EQ((call_member<rule, In, Out>(family, src, dst, imv, params...)), CVK_OK);
    EXPECT_EQ(max_difference(dst, Rule::template expected<In, Out>(src, imv, op)), 0.0);
  });
}

// The library's own 8-bit member, as the core of its other pairs.
template <class... Params>
auto eight_bit_member(const std::string& family, Params... params) {
  return [=](const cv::Mat& s, cv::Mat& d) {
    d.create(s.size(), CV_8U);
    ASSERT_EQ((call_member<Imv::wide, u8, u8>(family, s, d, 255.0, params...)), CVK_OK);
  };
}

void check_all_families(const Scale& scale) {
  check_family<Imv::none, Normalized>(
      "normalize", scale,
      [](const cv::Mat& s, cv::Mat& d, int dtype) {
        cv::normalize(s, d, 10.0, 200.0, cv::NORM_MINMAX, dtype);
      },
      10.0, 200.0);
  check_family<Imv::native, Native>(
      "gaussian_blur", scale,
      [](const cv::Mat& s, cv::Mat& d) {
        cv::GaussianBlur(s, d, {5, 5}, 1.5, 2.0);
      },
      5, 1.5, 2.0);
  check_family<Imv::native, Native>(
      "unsharp_mask", scale,
      [](const cv::Mat& s, cv::Mat& d) {
        cv::Mat blurred;
        cv::GaussianBlur(s, blurred, {0, 0}, 1.2, 1.2);
        cv::addWeighted(s, 2.0, blurred, -1.0, 3.0, d);
      },
      0, 1.2, 1.2, 2.0, -1.0, 3.0);
  const struct {
    const char* family;
    int operation;
  } morphology[] = {{"dilate", cv::MORPH_DILATE},
                    {"erode", cv::MORPH_ERODE},
                    {"morph_open", cv::MORPH_OPEN},
                    {"morph_close", cv::MORPH_CLOSE}};
  for (const auto& m : morphology)
    check_family<Imv::native, Native>(
        m.family, scale,
        [&](const cv::Mat& s, cv::Mat& d) {
          cv::morphologyEx(s, d, m.operation, cv::Mat::ones(3, 3, CV_8U));
        },
        3);
  check_family<Imv::threshold, EightBit<Back::threshold>>(
      "adaptive_threshold", scale,
      [](const cv::Mat& s, cv::Mat& d) {
        cv::adaptiveThreshold(s, d, 200.0, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY_INV, 7,
                              2.5);
      },
      200.0, 1, 7, 2.5);
  check_family<Imv::wide, EightBit<Back::range>>(
      "clahe", scale,
      [](const cv::Mat& s, cv::Mat& d) {
        cv::createCLAHE(3.0, {4, 4})->apply(s, d);
      },
      3.0, 4);
  check_family<Imv::wide, EightBit<Back::range>>(
      "equalize_hist", scale, [](const cv::Mat& s, cv::Mat& d) { cv::equalizeHist(s, d); });
  check_family<Imv::wide, EightBit<Back::two_level>>(
      "canny", scale, [](const cv::Mat& s, cv::Mat& d) { cv::Canny(s, d, 40.0, 120.0, 3, false); },
      40.0, 120.0);
  check_family<Imv::wide, EightBit<Back::range>>(
      "multi_gabor", scale, eight_bit_member("multi_gabor", 6, 7, 2.0, 0.5, 0.0), 6, 7, 2.0, 0.5,
      0.0);
  check_family<Imv::wide, EightBit<Back::two_level>>("thinning", scale,
                                                     eight_bit_member("thinning", 0), 0);
}

}  // namespace

TEST(CvKernelsExports, LoadByFileNameFromThePackageFolderWithEveryExport) {
  int count = 0;
  for (const char* family : kFamilies)
    for (const char* in : {"u8", "u16", "f64"})
      for (const char* out : {"u8", "u16", "f64"}) {
        const std::string name = std::string(family) + "_" + in + "_" + out;
        EXPECT_NE(library().symbol(name.c_str()), nullptr) << name;
        ++count;
      }
  for (const char* name : kSingles) EXPECT_NE(library().symbol(name), nullptr) << name;
  EXPECT_EQ(count, 117);
}

TEST(CvKernelsFamilies, EveryPairFollowsItsConversionRuleWithFullScale16Bit) {
  check_all_families({65535.0, 1.0});
}

TEST(CvKernelsFamilies, EveryPairFollowsItsConversionRuleWithTenBitAndScaledDoubles) {
  check_all_families({1023.0, 1000.0});
}

// ---- Exact samples ----

namespace {

template <class Out, class In>
std::vector<Out> run_row(const std::function<int(const In*, Out*, unsigned)>& call,
                         const std::vector<In>& input) {
  std::vector<Out> output(input.size(), Out(77));
  EXPECT_EQ(call(input.data(), output.data(), unsigned(input.size())), CVK_OK);
  return output;
}

}  // namespace

TEST(CvKernelsFamilies, NativeConversionsAtExactSamples) {
  // A 1 x 1 dilation is the identity, leaving only the conversion.
  const auto dilate_u8_u16 = CVK_BIND(dilate_u8_u16);
  EXPECT_EQ(
      (run_row<u16, u8>([&](auto s, auto d, unsigned n) { return dilate_u8_u16(s, d, 1, 1, n); },
                        {0, 1, 255})),
      (std::vector<u16>{0, 257, 65535}));
  const auto dilate_u16_u8 = CVK_BIND(dilate_u16_u8);
  EXPECT_EQ(
      (run_row<u8, u16>([&](auto s, auto d, unsigned n) { return dilate_u16_u8(s, d, 1, 1, n); },
                        {0x1234, 65535, 128, 129, 1023})),
      (std::vector<u8>{18, 255, 0, 1, 4}));
  const auto dilate_u8_f64 = CVK_BIND(dilate_u8_f64);
  EXPECT_EQ(
      (run_row<f64, u8>([&](auto s, auto d, unsigned n) { return dilate_u8_f64(s, d, 1, 1, n); },
                        {200, 3})),
      (std::vector<f64>{200.0, 3.0}));
  const auto blur_u16_f64 = CVK_BIND(gaussian_blur_u16_f64);
  EXPECT_EQ((run_row<f64, u16>(
                [&](auto s, auto d, unsigned n) { return blur_u16_f64(s, d, 1, 0.0, 0.0, 1, n); },
                {1023, 65535})),
            (std::vector<f64>{1023.0, 65535.0}));
  // input_max_value 1.0 maps 1.0 to 65535 and saturates above; ties go to even.
  const auto blur_f64_u16 = CVK_BIND(gaussian_blur_f64_u16);
  EXPECT_EQ(
      (run_row<u16, f64>(
          [&](auto s, auto d, unsigned n) { return blur_f64_u16(s, d, 1, 0.0, 0.0, 1, n, 1.0); },
          {1.0, 1.5, 0.5, -0.2})),
      (std::vector<u16>{65535, 65535, 32768, 0}));
  // 255/1020 is exactly 0.25: 127.5 and 128.5 both round to 128.
  const auto dilate_f64_u8 = CVK_BIND(dilate_f64_u8);
  EXPECT_EQ((run_row<u8, f64>(
                [&](auto s, auto d, unsigned n) { return dilate_f64_u8(s, d, 1, 1, n, 1020.0); },
                {510.0, 514.0, 1020.0, 8.0, 5000.0})),
            (std::vector<u8>{128, 128, 255, 2, 255}));
}

TEST(CvKernelsFamilies, AdaptiveThresholdScales16BitBy255Over65535Always) {
  // A 0/1023 checkerboard reaches the threshold as 0/4: with c = 3 every pixel
  // beats its local mean minus 3. Scaled by 1023 instead, the zeros would fail.
  cv::Mat board(8, 8, CV_16U);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) board.at<u16>(y, x) = (x + y) % 2 ? 1023 : 0;
  cv::Mat out(8, 8, CV_8U);
  ASSERT_EQ(
      CVK_BIND(adaptive_threshold_u16_u8)(board.ptr<u16>(), out.ptr<u8>(), 255.0, 0, 3, 3.0, 8, 8),
      CVK_OK);
  EXPECT_EQ(cv::countNonZero(out == 255), 64);

  cv::Mat as_double, out_double(8, 8, CV_8U);
  board.convertTo(as_double, CV_64F);
  ASSERT_EQ(CVK_BIND(adaptive_threshold_f64_u8)(as_double.ptr<f64>(), out_double.ptr<u8>(), 255.0,
                                                0, 3, 3.0, 1023.0, 8, 8),
            CVK_OK);
  EXPECT_EQ(cv::countNonZero(out_double), 32);

  // The pass value: 100 stays 100 in u8, becomes 25700 in u16 and 100.0 in f64.
  cv::Mat bright(4, 4, CV_8U, cv::Scalar(50));
  cv::Mat wide(4, 4, CV_16U), real(4, 4, CV_64F);
  ASSERT_EQ(CVK_BIND(adaptive_threshold_u8_u16)(bright.ptr<u8>(), wide.ptr<u16>(), 100.0, 0, 3, 1.0,
                                                4, 4),
            CVK_OK);
  ASSERT_EQ(CVK_BIND(adaptive_threshold_u8_f64)(bright.ptr<u8>(), real.ptr<f64>(), 100.0, 0, 3, 1.0,
                                                4, 4),
            CVK_OK);
  EXPECT_EQ(cv::countNonZero(wide == 25700), 16);
  EXPECT_EQ(cv::countNonZero(real == 100.0), 16);
}

TEST(CvKernelsFamilies, TwoLevelFamiliesWrite255InEveryOutputType) {
  cv::Mat step(16, 16, CV_8U, cv::Scalar(0));
  step.colRange(8, 16).setTo(200);
  cv::Mat edges_f64(16, 16, CV_64F);
  ASSERT_EQ(CVK_BIND(canny_u8_f64)(step.ptr<u8>(), edges_f64.ptr<f64>(), 50.0, 100.0, 16, 16),
            CVK_OK);
  cv::Mat step_f64, edges_u16(16, 16, CV_16U);
  step.convertTo(step_f64, CV_64F, 1.0 / 255.0);
  ASSERT_EQ(
      CVK_BIND(canny_f64_u16)(step_f64.ptr<f64>(), edges_u16.ptr<u16>(), 50.0, 100.0, 16, 16, 1.0),
      CVK_OK);
  for (const cv::Mat& edges : {edges_f64, edges_u16}) {
    EXPECT_GT(cv::countNonZero(edges == 255), 0);
    EXPECT_EQ(cv::countNonZero(edges == 255) + cv::countNonZero(edges == 0), 256);
  }

  // Thinning a 10-bit image writes 255, not 1023.
  cv::Mat bar(9, 20, CV_16U, cv::Scalar(0)), skeleton(9, 20, CV_16U);
  bar.rowRange(3, 6).colRange(2, 18).setTo(1023);
  ASSERT_EQ(CVK_BIND(thinning_u16_u16)(bar.ptr<u16>(), skeleton.ptr<u16>(), 0, 9, 20, 1023.0),
            CVK_OK);
  EXPECT_GT(cv::countNonZero(skeleton == 255), 0);
  EXPECT_EQ(cv::countNonZero(skeleton == 255) + cv::countNonZero(skeleton == 0), 9 * 20);
}

TEST(CvKernelsFamilies, RangeFamiliesKeepOrRestoreTheRange) {
  const cv::Mat gradient = fixture<u8>(32, 32, {}, 3);
  cv::Mat clahe_out(32, 32, CV_16U), hist_out(32, 32, CV_16U);
  ASSERT_EQ(CVK_BIND(clahe_u8_u16)(gradient.ptr<u8>(), clahe_out.ptr<u16>(), 2.0, 4, 32, 32),
            CVK_OK);
  ASSERT_EQ(CVK_BIND(equalize_hist_u8_u16)(gradient.ptr<u8>(), hist_out.ptr<u16>(), 32, 32),
            CVK_OK);
  double lo = 0, hi = 0;
  cv::minMaxLoc(clahe_out, &lo, &hi);
  EXPECT_LE(hi, 255.0);
  cv::minMaxLoc(hist_out, &lo, &hi);
  EXPECT_EQ(hi, 255.0);

  // 10-bit CLAHE lands on the 256 steps of 1023/255, rounded, within 0..1023.
  const cv::Mat ten_bit = fixture<u16>(32, 32, {1023.0, 1.0}, 5);
  cv::Mat ten_out(32, 32, CV_16U);
  ASSERT_EQ(CVK_BIND(clahe_u16_u16)(ten_bit.ptr<u16>(), ten_out.ptr<u16>(), 2.0, 4, 32, 32, 1023.0),
            CVK_OK);
  std::set<u16> steps;
  for (int k = 0; k <= 255; ++k) steps.insert(u16(std::lrint(k * 1023.0 / 255.0)));
  for (auto it = ten_out.begin<u16>(); it != ten_out.end<u16>(); ++it)
    ASSERT_TRUE(steps.count(*it)) << *it;

  // normalize stretches the input's own extremes, whatever its range.
  const std::vector<u16> mid = {100, 300, 150};
  std::vector<u8> stretched(3);
  ASSERT_EQ(CVK_BIND(normalize_u16_u8)(mid.data(), stretched.data(), 0.0, 255.0, 1, 3), CVK_OK);
  EXPECT_EQ(stretched, (std::vector<u8>{0, 255, 64}));
}

TEST(CvKernelsFamilies, OwnAlgorithmsLeaveTheInputAndIgnoreReserved) {
  cv::Mat src(20, 24, CV_8U, cv::Scalar(0));
  src.rowRange(6, 14).colRange(3, 21).setTo(255);
  const cv::Mat original = src.clone();
  cv::Mat a(src.size(), CV_8U), b(src.size(), CV_8U), g(src.size(), CV_8U);
  ASSERT_EQ(CVK_BIND(thinning_u8_u8)(src.ptr<u8>(), a.ptr<u8>(), 0, 20, 24), CVK_OK);
  ASSERT_EQ(CVK_BIND(thinning_u8_u8)(src.ptr<u8>(), b.ptr<u8>(), -12345, 20, 24), CVK_OK);
  ASSERT_EQ(CVK_BIND(multi_gabor_u8_u8)(src.ptr<u8>(), g.ptr<u8>(), 5, 7, 2.0, 0.5, 0.0, 20, 24),
            CVK_OK);
  EXPECT_EQ(max_difference(src, original), 0.0);
  EXPECT_EQ(max_difference(a, b), 0.0);
}

TEST(CvKernelsFamilies, InputAndOutputMayBeTheSameBuffer) {
  const cv::Mat src = fixture<u8>(17, 19, {}, 11);
  cv::Mat separate(src.size(), CV_8U), shared = src.clone();
  ASSERT_EQ(CVK_BIND(gaussian_blur_u8_u8)(src.ptr<u8>(), separate.ptr<u8>(), 5, 1.0, 1.0, 17, 19),
            CVK_OK);
  ASSERT_EQ(CVK_BIND(gaussian_blur_u8_u8)(shared.ptr<u8>(), shared.ptr<u8>(), 5, 1.0, 1.0, 17, 19),
            CVK_OK);
  EXPECT_EQ(max_difference(separate, shared), 0.0);

  cv::Mat blob(17, 19, CV_8U, cv::Scalar(0));
  blob.rowRange(4, 12).colRange(3, 15).setTo(255);
  cv::Mat thin_separate(blob.size(), CV_8U), thin_shared = blob.clone();
  ASSERT_EQ(CVK_BIND(thinning_u8_u8)(blob.ptr<u8>(), thin_separate.ptr<u8>(), 0, 17, 19), CVK_OK);
  ASSERT_EQ(CVK_BIND(thinning_u8_u8)(thin_shared.ptr<u8>(), thin_shared.ptr<u8>(), 0, 17, 19),
            CVK_OK);
  EXPECT_EQ(max_difference(thin_separate, thin_shared), 0.0);
}

// ---- Argument checks ----

TEST(CvKernelsFamilies, RefusedArgumentsReturnBadArgumentAndZeroTheOutput) {
  constexpr unsigned n = 8;
  const std::vector<u8> src(n * n, 100);
  const std::vector<f64> src_f64(n * n, 0.5);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto gaussian = CVK_BIND(gaussian_blur_u8_u8);
  const auto unsharp = CVK_BIND(unsharp_mask_u8_u8);
  const auto threshold = CVK_BIND(adaptive_threshold_u8_u8);
  const auto clahe = CVK_BIND(clahe_u8_u8);
  const auto gabor = CVK_BIND(multi_gabor_u8_u8);
  const u8* s = src.data();
  const f64* sf = src_f64.data();

  const struct {
    const char* what;
    std::function<int(u8*)> call;
  } cases[] = {
      {"even Gaussian kernel", [&](u8* d) { return gaussian(s, d, 4, 1.0, 1.0, n, n); }},
      {"negative Gaussian kernel", [&](u8* d) { return gaussian(s, d, -3, 1.0, 1.0, n, n); }},
      {"Gaussian kernel 0 without sigma", [&](u8* d) { return gaussian(s, d, 0, 0.0, 1.0, n, n); }},
      {"Gaussian kernel derived too large",
       [&](u8* d) { return gaussian(s, d, 0, 100.0, 1.0, n, n); }},
      {"Gaussian kernel above the limit",
       [&](u8* d) { return gaussian(s, d, CVK_MAX_KERNEL_SIZE + 2, 1.0, 1.0, n, n); }},
      {"NaN sigma", [&](u8* d) { return gaussian(s, d, 5, nan, 1.0, n, n); }},
      {"infinite unsharp weight",
       [&](u8* d) { return unsharp(s, d, 5, 1.0, 1.0, inf, -1.0, 0.0, n, n); }},
      {"morphology kernel 0", [&](u8* d) { return CVK_BIND(dilate_u8_u8)(s, d, 0, n, n); }},
      {"morphology kernel negative", [&](u8* d) { return CVK_BIND(erode_u8_u8)(s, d, -3, n, n); }},
      {"morphology kernel huge",
       [&](u8* d) { return CVK_BIND(morph_open_u8_u8)(s, d, 100000, n, n); }},
      {"even block size", [&](u8* d) { return threshold(s, d, 255.0, 0, 4, 1.0, n, n); }},
      {"block size 1", [&](u8* d) { return threshold(s, d, 255.0, 0, 1, 1.0, n, n); }},
      {"threshold type 2", [&](u8* d) { return threshold(s, d, 255.0, 2, 5, 1.0, n, n); }},
      {"NaN offset", [&](u8* d) { return threshold(s, d, 255.0, 0, 5, nan, n, n); }},
      {"negative clip limit", [&](u8* d) { return clahe(s, d, -1.0, 8, n, n); }},
      {"tile size 0", [&](u8* d) { return clahe(s, d, 2.0, 0, n, n); }},
      {"tile size above the limit",
       [&](u8* d) { return clahe(s, d, 2.0, CVK_MAX_TILE_SIZE + 1, n, n); }},
      {"NaN Canny threshold", [&](u8* d) { return CVK_BIND(canny_u8_u8)(s, d, nan, 10.0, n, n); }},
      {"infinite normalize bound",
       [&](u8* d) { return CVK_BIND(normalize_u8_u8)(s, d, 0.0, inf, n, n); }},
      {"Gabor block size 0", [&](u8* d) { return gabor(s, d, 0, 7, 2.0, 0.5, 0.0, n, n); }},
      {"Gabor kernel 0", [&](u8* d) { return gabor(s, d, 5, 0, 2.0, 0.5, 0.0, n, n); }},
      {"Gabor sigma 0", [&](u8* d) { return gabor(s, d, 5, 7, 0.0, 0.5, 0.0, n, n); }},
      {"Gabor envelope overflowing",
       [&](u8* d) { return gabor(s, d, 5, 7, 1e-200, 0.5, 0.0, n, n); }},
      {"input_max_value 0",
       [&](u8* d) { return CVK_BIND(gaussian_blur_f64_u8)(sf, d, 5, 1.0, 1.0, n, n, 0.0); }},
      {"input_max_value negative",
       [&](u8* d) { return CVK_BIND(clahe_f64_u8)(sf, d, 2.0, 4, n, n, -1.0); }},
      {"input_max_value NaN",
       [&](u8* d) {
         return CVK_BIND(adaptive_threshold_f64_u8)(sf, d, 255.0, 0, 5, 1.0, nan, n, n);
       }},
      {"input_max_value infinite",
       [&](u8* d) { return CVK_BIND(thinning_f64_u8)(sf, d, 0, n, n, inf); }},
      {"16-bit input_max_value 0",
       [&](u8* d) {
         const std::vector<u16> wide(n * n, 1000);
         return CVK_BIND(equalize_hist_u16_u8)(wide.data(), d, n, n, 0.0);
       }},
      {"null input", [&](u8* d) { return CVK_BIND(erode_u8_u8)(nullptr, d, 3, n, n); }},
  };
  for (const auto& c : cases) {
    std::vector<u8> dst(n * n, 0xAB);
    EXPECT_EQ(c.call(dst.data()), CVK_BAD_ARGUMENT) << c.what;
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 0), long(n * n)) << c.what;
  }

  // Sizes that cannot describe the buffer: nothing is written.
  std::vector<u8> dst(n * n, 0xAB);
  EXPECT_EQ(gaussian(s, dst.data(), 5, 1.0, 1.0, 0, n), CVK_BAD_ARGUMENT);
  EXPECT_EQ(gaussian(s, dst.data(), 5, 1.0, 1.0, n, 0), CVK_BAD_ARGUMENT);
  EXPECT_EQ(gaussian(s, dst.data(), 5, 1.0, 1.0, 65536, 65536), CVK_BAD_ARGUMENT);
  EXPECT_EQ(gaussian(s, dst.data(), 5, 1.0, 1.0, 1u << 31, 1), CVK_BAD_ARGUMENT);
  EXPECT_EQ(std::count(dst.begin(), dst.end(), 0xAB), long(n * n));
  EXPECT_EQ(gaussian(s, nullptr, 5, 1.0, 1.0, n, n), CVK_BAD_ARGUMENT);
}

TEST(CvKernelsFamilies, LimitsThemselvesAreAccepted) {
  constexpr unsigned n = 6;
  const std::vector<u8> src(n * n, 100);
  std::vector<u8> dst(n * n);
  EXPECT_EQ(CVK_BIND(dilate_u8_u8)(src.data(), dst.data(), CVK_MAX_KERNEL_SIZE, n, n), CVK_OK);
  EXPECT_EQ(CVK_BIND(adaptive_threshold_u8_u8)(src.data(), dst.data(), 255.0, 1, 3, 0.0, n, n),
            CVK_OK);
  // More tiles than rows: OpenCV pads the image up to the grid.
  EXPECT_EQ(CVK_BIND(clahe_u8_u8)(src.data(), dst.data(), 0.0, CVK_MAX_TILE_SIZE, n, n), CVK_OK);
  EXPECT_EQ(CVK_BIND(multi_gabor_u8_u8)(src.data(), dst.data(), 1, 1, 1.0, 0.0, 0.0, n, n), CVK_OK);
  // A one-pixel image is still an image.
  EXPECT_EQ(CVK_BIND(canny_u8_u8)(src.data(), dst.data(), 1.0, 2.0, 1, 1), CVK_OK);
  EXPECT_EQ(CVK_BIND(thinning_u8_u8)(src.data(), dst.data(), 0, 1, 1), CVK_OK);
}
