// The 13 typed kernel families. Each is written once as a template over the
// (input, output) sample types; the 117 C exports are generated from the pair
// tables at the end, and the compiler checks them against cvkernels.h.
#include <opencv2/imgproc.hpp>

#include "plugins/opencv/own_algorithms.hpp"
#include "plugins/opencv/support.hpp"

namespace cvkernels {
namespace {

// ---- Conversions ----

// Native families run in the input type, then convert into the output type.
template <class In, class Out>
double native_factor(double input_max_value) {
  // 257 is 65535 / 255, so 8-bit white lands exactly on 16-bit white: 255 becomes 65535 and 1
  // becomes 257.
  if constexpr (is_u8<In> && is_u16<Out>) return 257.0;
  if constexpr (is_u16<In> && is_u8<Out>) return 255.0 / 65535.0;
  // An f64 sample has no range of its own, so the caller's input_max_value is what lands on full
  // scale. With a maximum of 1.0, a sample of 0.2 becomes 51 in u8.
  if constexpr (is_f64<In> && is_u8<Out>) return 255.0 / input_max_value;
  if constexpr (is_f64<In> && is_u16<Out>) return 65535.0 / input_max_value;
  // Integer input going to f64 ends here and keeps its own scale: a u16 sample of 65535 comes out
  // as 65535.0, not 1.0.
  return 1.0;
}

// op is called as op(source, destination) and yields samples of In's depth. Running it before any
// conversion means a u16 image is filtered at 16 bits even when the output is u8.
template <class In, class Out, class Op>
void run_native(const cv::Mat& src, cv::Mat& dst, double input_max_value, Op&& op) {
  if constexpr (std::is_same_v<In, Out>) {
    // With equal types op writes straight into dst and input_max_value is never read, which is why
    // the f64 to f64 members of these families don't take it.
    op(src, dst);
  } else {
    // OpenCV operations give their destination the source's depth, so passing dst here would have
    // it recreated in In's type instead of Out's.
    cv::Mat result;
    op(src, result);
    // convertTo rounds and saturates for integer outputs, so f64 samples above input_max_value end
    // at full scale and negative ones at 0.
    result.convertTo(dst, depth_v<Out>, native_factor<In, Out>(input_max_value));
  }
}

// How the families that work on 8-bit samples enter and leave 8 bits.
enum class EightBit {
  threshold,  // u16 enters at the fixed 255/65535; 0/max goes to u16 x257
  range,      // u16 and f64 leave restored to their input range
  two_level,  // the 0/255 result is kept as it is in every type
};

// Gives the factor that brings a u16 or f64 sample down to 0..255; u8 input never asks for one.
template <EightBit kind, class In>
double into_eight_bit(double input_max_value) {
  // This branch must not read input_max_value: the u16 adaptive_threshold members have no such
  // parameter and pass 1.0, and a factor of 255 / 1.0 would saturate every nonzero sample to 255.
  if constexpr (kind == EightBit::threshold && is_u16<In>) return 255.0 / 65535.0;
  // For u16 data that really holds 12 bits, a maximum of 4095 maps 4095 to 255, and anything above
  // it saturates there too.
  return 255.0 / input_max_value;
}

// Gives the factor from the 8-bit result to a u16 or f64 output; u8 output is written directly and
// never asks for one.
template <EightBit kind, class In, class Out>
double out_of_eight_bit(double input_max_value) {
  // A max_value of 255 becomes 65535 in u16 output, while f64 output keeps the plain 0 and
  // max_value.
  if constexpr (kind == EightBit::threshold) return is_u16<Out> ? 257.0 : 1.0;
  // The choice depends on the input type, not the output type. With a maximum of 4095, level 128
  // returns as about 2055.5, stored as 2056 in u16. For u8 input the placeholder maximum of 1.0
  // would squash 255 down to 1, so it falls through to a factor of 1.0.
  if constexpr (kind == EightBit::range && !is_u8<In>) return input_max_value / 255.0;
  return 1.0;
}

// Runs op on an 8-bit version of the source whatever In is, so parameters captured by op, such as
// thresholds, are in 8-bit levels. The kind fixes both the way in and the way out, so the two
// factors stay matched.
template <EightBit kind, class In, class Out, class Op>
void run_eight_bit(const cv::Mat& src, cv::Mat& dst, double input_max_value, Op&& op) {
  cv::Mat work;
  // For u8 input, work is only a second header on src's pixels, with no copy made. Otherwise
  // convertTo rounds and saturates, so negative f64 samples become 0.
  if constexpr (is_u8<In>)
    work = src;
  else
    src.convertTo(work, CV_8U, into_eight_bit<kind, In>(input_max_value));
  if constexpr (is_u8<Out>) {
    // The const view matters because work may share its pixels with src: an op that asked for a
    // mutable source would not compile.
    op(std::as_const(work), dst);
  } else {
    cv::Mat result;
    // The operation needs an 8-bit destination of its own, since dst must end up with Out's depth.
    op(std::as_const(work), result);
    result.convertTo(dst, depth_v<Out>, out_of_eight_bit<kind, In, Out>(input_max_value));
  }
}

}  // namespace

// ---- The families: parameter checks first, then the operation ----
namespace families {

// The unnamed last parameter is the input_max_value that the export macro hands to every family.
// It is unused because the stretch depends only on the smallest and largest samples in the image.
template <class In, class Out>
int normalize(const cv::Mat& src, cv::Mat& dst, double min_value, double max_value, double) {
  if (!is_finite(min_value) || !is_finite(max_value)) return CVK_BAD_ARGUMENT;
  // Scaling and the change of depth happen in one call, so nothing is rounded to In's type on the
  // way. With bounds 0 and 1 and samples from 10 to 30, a 20 becomes 0.5 in f64. A flat image
  // comes out entirely at the lower bound.
  cv::normalize(src, dst, min_value, max_value, cv::NORM_MINMAX, depth_v<Out>);
  return CVK_OK;
}

template <class In, class Out>
int gaussian_blur(const cv::Mat& src, cv::Mat& dst, int kernel_size, double sigma_x, double sigma_y,
                  double input_max_value) {
  // The check is given In's depth, not Out's, because run_native blurs in the input type.
  if (!valid_gaussian(kernel_size, sigma_x, sigma_y, depth_v<In>) || !positive(input_max_value))
    return CVK_BAD_ARGUMENT;
  run_native<In, Out>(src, dst, input_max_value, [&](const cv::Mat& s, cv::Mat& d) {
    // This border mode mirrors the image about its edge sample without repeating it, so edges are
    // not darkened as they would be by a zero border.
    cv::GaussianBlur(s, d, cv::Size(kernel_size, kernel_size), sigma_x, sigma_y,
                     cv::BORDER_REFLECT_101);
  });
  return CVK_OK;
}

template <class In, class Out>
int unsharp_mask(const cv::Mat& src, cv::Mat& dst, int kernel_size, double sigma_x, double sigma_y,
                 double alpha, double beta, double gamma, double input_max_value) {
  if (!valid_gaussian(kernel_size, sigma_x, sigma_y, depth_v<In>) || !is_finite(alpha) ||
      !is_finite(beta) || !is_finite(gamma) || !positive(input_max_value))
    return CVK_BAD_ARGUMENT;
  run_native<In, Out>(src, dst, input_max_value, [&](const cv::Mat& s, cv::Mat& d) {
    // The blur needs its own buffer because the weighted sum reads both the untouched source and
    // the blurred image.
    cv::Mat blurred;
    cv::GaussianBlur(s, blurred, cv::Size(kernel_size, kernel_size), sigma_x, sigma_y,
                     cv::BORDER_REFLECT_101);
    // Computes alpha * s + beta * blurred + gamma. With alpha 1.5, beta -0.5 and gamma 0, a sample
    // of 100 over a blurred 80 gives 150 - 40 = 110. The sum saturates in In's type before any
    // conversion, so u8 input is clipped to 0..255 even for f64 output, and gamma is in input
    // units.
    cv::addWeighted(s, alpha, blurred, beta, gamma, d);
  });
  return CVK_OK;
}

// Shared body of the four families below. It has no export of its own, and operation comes from
// them as a fixed MORPH constant, so it is not checked.
template <class In, class Out>
int morphology(int operation, const cv::Mat& src, cv::Mat& dst, int kernel_size,
               double input_max_value) {
  if (!valid_kernel(kernel_size) || !positive(input_max_value)) return CVK_BAD_ARGUMENT;
  const cv::Mat element =
      cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kernel_size, kernel_size));
  run_native<In, Out>(src, dst, input_max_value, [&](const cv::Mat& s, cv::Mat& d) {
    // The anchor (-1, -1) means the centre of the element. The default border value is a special
    // one that OpenCV turns into an extreme, so samples outside the image never win the minimum or
    // maximum.
    cv::morphologyEx(s, d, operation, element, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                     cv::morphologyDefaultBorderValue());
  });
  return CVK_OK;
}

template <class In, class Out>
int dilate(const cv::Mat& src, cv::Mat& dst, int kernel_size, double input_max_value) {
  return morphology<In, Out>(cv::MORPH_DILATE, src, dst, kernel_size, input_max_value);
}
template <class In, class Out>
int erode(const cv::Mat& src, cv::Mat& dst, int kernel_size, double input_max_value) {
  return morphology<In, Out>(cv::MORPH_ERODE, src, dst, kernel_size, input_max_value);
}
// Erodes and then dilates, so a lone bright sample on a dark ground disappears under a 3x3
// element. morph_close runs the steps the other way round and fills a lone dark sample.
template <class In, class Out>
int morph_open(const cv::Mat& src, cv::Mat& dst, int kernel_size, double input_max_value) {
  return morphology<In, Out>(cv::MORPH_OPEN, src, dst, kernel_size, input_max_value);
}
template <class In, class Out>
int morph_close(const cv::Mat& src, cv::Mat& dst, int kernel_size, double input_max_value) {
  return morphology<In, Out>(cv::MORPH_CLOSE, src, dst, kernel_size, input_max_value);
}

template <class In, class Out>
int adaptive_threshold(const cv::Mat& src, cv::Mat& dst, double max_value, int threshold_type,
                       int block_size, double c, double input_max_value) {
  // These limits mirror what cv::adaptiveThreshold asserts: only the two binary types, and an odd
  // block larger than 1. Checking first turns a would-be exception into an error code.
  if (!is_finite(max_value) ||
      (threshold_type != cv::THRESH_BINARY && threshold_type != cv::THRESH_BINARY_INV) ||
      block_size < 3 || !valid_odd_kernel(block_size) || !is_finite(c) ||
      !positive(input_max_value))
    return CVK_BAD_ARGUMENT;
  // max_value and c are in 8-bit levels for every input type. A u16 sample of 25700 enters as 100;
  // with a local weighted mean of 105 and c of 7 the threshold is 98, so THRESH_BINARY writes
  // max_value.
  run_eight_bit<EightBit::threshold, In, Out>(
      src, dst, input_max_value, [&](const cv::Mat& s, cv::Mat& d) {
        cv::adaptiveThreshold(s, d, max_value, cv::ADAPTIVE_THRESH_GAUSSIAN_C, threshold_type,
                              block_size, c);
      });
  return CVK_OK;
}

template <class In, class Out>
int clahe(const cv::Mat& src, cv::Mat& dst, double clip_limit, int tile_size,
          double input_max_value) {
  // A clip_limit of 0 is allowed and switches clipping off in OpenCV. tile_size is the number of
  // tiles along each side, not their size in pixels: 8 splits the image into an 8x8 grid.
  if (!is_finite(clip_limit) || clip_limit < 0.0 || tile_size < 1 ||
      tile_size > CVK_MAX_TILE_SIZE || !positive(input_max_value))
    return CVK_BAD_ARGUMENT;
  // A fresh object costs nothing measurable beside the equalisation, and keeps
  // no scratch after the call.
  const cv::Ptr<cv::CLAHE> equaliser = cv::createCLAHE(clip_limit, cv::Size(tile_size, tile_size));
  run_eight_bit<EightBit::range, In, Out>(
      src, dst, input_max_value, [&](const cv::Mat& s, cv::Mat& d) { equaliser->apply(s, d); });
  return CVK_OK;
}

template <class In, class Out>
int equalize_hist(const cv::Mat& src, cv::Mat& dst, double input_max_value) {
  if (!positive(input_max_value)) return CVK_BAD_ARGUMENT;
  // cv::equalizeHist accepts only 8-bit images, so wider input yields at most 256 distinct levels,
  // spread back over the input range.
  run_eight_bit<EightBit::range, In, Out>(
      src, dst, input_max_value, [](const cv::Mat& s, cv::Mat& d) { cv::equalizeHist(s, d); });
  return CVK_OK;
}

template <class In, class Out>
int canny(const cv::Mat& src, cv::Mat& dst, double threshold1, double threshold2,
          double input_max_value) {
  if (!is_finite(threshold1) || !is_finite(threshold2) || !positive(input_max_value))
    return CVK_BAD_ARGUMENT;
  // The thresholds apply to gradients of the 8-bit image, using a 3x3 Sobel and the sum |dx| +
  // |dy|. A straight vertical step of 10 levels gives 4 * 10 = 40. OpenCV swaps the thresholds if
  // the first is larger.
  run_eight_bit<EightBit::two_level, In, Out>(
      src, dst, input_max_value,
      [&](const cv::Mat& s, cv::Mat& d) { cv::Canny(s, d, threshold1, threshold2, 3, false); });
  return CVK_OK;
}

template <class In, class Out>
int multi_gabor(const cv::Mat& src, cv::Mat& dst, int block_size, int kernel_size, double sigma,
                double gamma, double psi, double input_max_value) {
  // The envelope divides by sigma^2 and (sigma/gamma)^2; both must stay finite.
  const bool envelope_ok = positive(sigma) && is_finite(gamma) &&
                           is_finite(0.5 / (sigma * sigma)) &&
                           is_finite(0.5 * gamma * gamma / (sigma * sigma));
  // A positive sigma can still fail envelope_ok: 1e-200 squared underflows to 0, making 0.5 / 0
  // infinite.
  if (block_size < 1 || !valid_kernel(kernel_size) || !envelope_ok || !is_finite(psi) ||
      !positive(input_max_value))
    return CVK_BAD_ARGUMENT;
  run_eight_bit<EightBit::range, In, Out>(
      src, dst, input_max_value, [&](const cv::Mat& s, cv::Mat& d) {
        // The qualifier is needed: inside this function the bare name would find the families
        // template, not the kernel in the enclosing namespace.
        cvkernels::multi_gabor(s, d, block_size, kernel_size, sigma, gamma, psi);
      });
  return CVK_OK;
}

// The reserved int is accepted with any value and ignored; it only keeps its place in the exported
// signature.
template <class In, class Out>
int thinning(const cv::Mat& src, cv::Mat& dst, int /*reserved*/, double input_max_value) {
  if (!positive(input_max_value)) return CVK_BAD_ARGUMENT;
  run_eight_bit<EightBit::two_level, In, Out>(
      src, dst, input_max_value, [](const cv::Mat& s, cv::Mat& d) { zhang_suen_thinning(s, d); });
  return CVK_OK;
}

}  // namespace families
}  // namespace cvkernels

// ---- The exports ----
//
// A member either takes input_max_value (YES) or not (NO); members that do not
// hand the families 1.0, which no conversion of theirs reads.
#define CVK_EXPAND(...) __VA_ARGS__
#define CVK_TAIL_NO
// The comma belongs to the macro so that the NO form can expand to nothing without leaving a stray
// one. Thus gaussian_blur_f64_u8 gets input_max_value after cols, while gaussian_blur_u8_u8 ends
// at cols.
#define CVK_TAIL_YES , double input_max_value
// The placeholder must be positive, because every family except normalize rejects an
// input_max_value that is not.
#define CVK_IMV_NO 1.0
#define CVK_IMV_YES input_max_value

// Parameter lists are given in parentheses with a leading comma, so that a
// family without parameters passes ().
#define CVK_MEMBER(family, declared, forwarded, in, out, imv)                                      \
  extern "C" CVKERNELS_API int family##_##in##_##out(                                              \
      const cvkernels::in* src, cvkernels::out* dst CVK_EXPAND declared, unsigned rows,            \
      unsigned cols CVK_TAIL_##imv) {                                                              \
    return cvkernels::run_image(src, dst, rows, cols, [&](const cv::Mat& s, cv::Mat& d) {          \
      return cvkernels::families::family<cvkernels::in, cvkernels::out>(s, d CVK_EXPAND forwarded, \
                                                                        CVK_IMV_##imv);            \
    });                                                                                            \
  }

// adaptive_threshold takes input_max_value before rows and cols.
#define CVK_THRESHOLD_MEMBER(family, declared, forwarded, in, out, imv)                            \
  extern "C" CVKERNELS_API int family##_##in##_##out(                                              \
      const cvkernels::in* src, cvkernels::out* dst CVK_EXPAND declared CVK_TAIL_##imv,            \
      unsigned rows, unsigned cols) {                                                              \
    return cvkernels::run_image(src, dst, rows, cols, [&](const cv::Mat& s, cv::Mat& d) {          \
      return cvkernels::families::family<cvkernels::in, cvkernels::out>(s, d CVK_EXPAND forwarded, \
                                                                        CVK_IMV_##imv);            \
    });                                                                                            \
  }

// The nine type pairs, each with whether the member takes input_max_value.
// clang-format off
#define CVK_PAIRS_NONE(X, ...)                                                          \
  X(__VA_ARGS__, u8, u8, NO) X(__VA_ARGS__, u8, u16, NO) X(__VA_ARGS__, u8, f64, NO)    \
  X(__VA_ARGS__, u16, u8, NO) X(__VA_ARGS__, u16, u16, NO) X(__VA_ARGS__, u16, f64, NO) \
  X(__VA_ARGS__, f64, u8, NO) X(__VA_ARGS__, f64, u16, NO) X(__VA_ARGS__, f64, f64, NO)
// YES marks exactly the pairs for which native_factor reads the maximum: f64 into either integer
// type.
#define CVK_PAIRS_NATIVE(X, ...)                                                        \
  X(__VA_ARGS__, u8, u8, NO) X(__VA_ARGS__, u8, u16, NO) X(__VA_ARGS__, u8, f64, NO)    \
  X(__VA_ARGS__, u16, u8, NO) X(__VA_ARGS__, u16, u16, NO) X(__VA_ARGS__, u16, f64, NO) \
  X(__VA_ARGS__, f64, u8, YES) X(__VA_ARGS__, f64, u16, YES) X(__VA_ARGS__, f64, f64, NO)
// Here f64 to f64 needs the maximum as well, because the samples pass through 8 bits on the way.
// u16 input does without it thanks to the fixed threshold factor.
#define CVK_PAIRS_F64_INPUT(X, ...)                                                     \
  X(__VA_ARGS__, u8, u8, NO) X(__VA_ARGS__, u8, u16, NO) X(__VA_ARGS__, u8, f64, NO)    \
  X(__VA_ARGS__, u16, u8, NO) X(__VA_ARGS__, u16, u16, NO) X(__VA_ARGS__, u16, f64, NO) \
  X(__VA_ARGS__, f64, u8, YES) X(__VA_ARGS__, f64, u16, YES) X(__VA_ARGS__, f64, f64, YES)
// Every u16 and f64 input is scaled by the maximum on entry, so all six of those pairs take it. A
// pair wrongly marked NO would silently scale with 1.0.
#define CVK_PAIRS_WIDE_INPUT(X, ...)                                                       \
  X(__VA_ARGS__, u8, u8, NO) X(__VA_ARGS__, u8, u16, NO) X(__VA_ARGS__, u8, f64, NO)       \
  X(__VA_ARGS__, u16, u8, YES) X(__VA_ARGS__, u16, u16, YES) X(__VA_ARGS__, u16, f64, YES) \
  X(__VA_ARGS__, f64, u8, YES) X(__VA_ARGS__, f64, u16, YES) X(__VA_ARGS__, f64, f64, YES)
// clang-format on

CVK_PAIRS_NONE(CVK_MEMBER, normalize, (, double min_value, double max_value),
               (, min_value, max_value))
CVK_PAIRS_NATIVE(CVK_MEMBER, gaussian_blur, (, int kernel_size, double sigma_x, double sigma_y),
                 (, kernel_size, sigma_x, sigma_y))
CVK_PAIRS_NATIVE(CVK_MEMBER, unsharp_mask,
                 (, int kernel_size, double sigma_x, double sigma_y, double alpha, double beta,
                  double gamma),
                 (, kernel_size, sigma_x, sigma_y, alpha, beta, gamma))
CVK_PAIRS_NATIVE(CVK_MEMBER, dilate, (, int kernel_size), (, kernel_size))
CVK_PAIRS_NATIVE(CVK_MEMBER, erode, (, int kernel_size), (, kernel_size))
CVK_PAIRS_NATIVE(CVK_MEMBER, morph_open, (, int kernel_size), (, kernel_size))
CVK_PAIRS_NATIVE(CVK_MEMBER, morph_close, (, int kernel_size), (, kernel_size))
CVK_PAIRS_F64_INPUT(CVK_THRESHOLD_MEMBER, adaptive_threshold,
                    (, double max_value, int threshold_type, int block_size, double c),
                    (, max_value, threshold_type, block_size, c))
CVK_PAIRS_WIDE_INPUT(CVK_MEMBER, clahe, (, double clip_limit, int tile_size),
                     (, clip_limit, tile_size))
CVK_PAIRS_WIDE_INPUT(CVK_MEMBER, equalize_hist, (), ())
CVK_PAIRS_WIDE_INPUT(CVK_MEMBER, canny, (, double threshold1, double threshold2),
                     (, threshold1, threshold2))
CVK_PAIRS_WIDE_INPUT(CVK_MEMBER, multi_gabor,
                     (, int block_size, int kernel_size, double sigma, double gamma, double psi),
                     (, block_size, kernel_size, sigma, gamma, psi))
CVK_PAIRS_WIDE_INPUT(CVK_MEMBER, thinning, (, int reserved), (, reserved))
