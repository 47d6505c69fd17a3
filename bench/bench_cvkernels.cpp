// cvkernels against the bare OpenCV calls each family wraps, on 1080 x 1440
// frames of u8 and of 10-bit u16 samples, in the same run. The bare side gets
// every advantage: outputs, temporaries, CLAHE objects and Gabor kernels made
// once outside the loop. The table at the end prints cvkernels / bare.
#include <benchmark/benchmark.h>

#include "bench/pair_benchmark.hpp"

#include <opencv2/imgproc.hpp>
#ifdef PELORIX_HAVE_XIMGPROC
#include <opencv2/ximgproc.hpp>
#endif

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "plugins/opencv/cvkernels.h"

namespace {

// At these dimensions a frame has 1,555,200 samples. The exports get only the row and column
// counts and no stride, so the inputs and preallocated outputs share this one size.
constexpr int kRows = 1080, kCols = 1440;
// Largest sample of a 10-bit frame. The exports that take a peak value receive it as their last
// argument, and the bare side derives its 8-bit scaling from it.
constexpr double kTenBit = 1023.0;

// Smooth structure with noise, as a camera frame looks: u8 full range, u16 10-bit.
struct Frames {
  cv::Mat u8, u16, f64, binary;
  Frames() {
    // The fixed seed gives the same noise in every run, so timings of data-dependent steps such as
    // Canny or thinning stay comparable between runs.
    cv::Mat noise(kRows, kCols, CV_32F), smooth;
    cv::RNG(1).fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::GaussianBlur(noise, smooth, {0, 0}, 6.0);
    // Blurring pulls the values towards 0.5, so the smooth part is stretched back to 0..1 first.
    // The mix 0.9 * smooth + 0.1 * noise then also stays within 0..1, and the scale factors below
    // map it to at most 255 or 1023 without clipping.
    cv::normalize(smooth, smooth, 0.0, 1.0, cv::NORM_MINMAX);
    smooth = smooth * 0.9 + noise * 0.1;
    smooth.convertTo(u8, CV_8U, 255.0);
    smooth.convertTo(u16, CV_16U, kTenBit);
    // Holds the same scene on the 0..1023 scale but keeps the fractions that the u16 frame rounds
    // away.
    smooth.convertTo(f64, CV_64F, kTenBit);
    // Samples of 128 and above become 255 and the rest 0, which gives thinning the two-level input
    // it works on.
    cv::threshold(u8, binary, 127, 255, cv::THRESH_BINARY);
  }
};
const Frames& frames() {
  // Built on the first call and kept until the program ends, so the frames are generated once
  // however often they are asked for.
  static const Frames f;
  return f;
}

// Settings of the steps' default entries.
constexpr int kBlurKernel = 7, kSharpenKernel = 5, kMorphKernel = 5, kBlock = 5;
// The offset works out at 1.989 grey levels, subtracted from the local weighted mean in the bare
// adaptive threshold.
constexpr double kBlurSigma = 3.0, kOffset = 0.78 * 2.55, kClip = 200.0;
constexpr int kTiles = 8;
// The products are 99.96 and 199.92, applied as gradient thresholds to an 8-bit image in the bare
// path.
constexpr double kCanny1 = 39.2 * 2.55, kCanny2 = 78.4 * 2.55;
constexpr int kGaborBlock = 50, kGaborKernel = 21;
constexpr double kGaborSigma = 2.5, kGaborGamma = 0.5, kGaborPsi = 0.0;

// One pair of benchmarks: the export and its bare reference.
struct Case {
  // The two strings are joined in main into the name of the pair, for example
  // gaussian_blur/u16->u8, so their combination should stay unique within the list.
  std::string family, type;
  std::function<void()> cvkernels, bare;
};

// Gives the first sample of a frame as a plain pointer. T must match the depth of the matrix,
// since the pointer is merely reinterpreted, and the rows must lie without gaps because no stride
// goes along with it; matrices OpenCV allocates itself at this size are continuous.
template <class T>
const T* in(const cv::Mat& m) {
  return m.ptr<T>();
}

// 16-bit bare references convert into 8 bits, run, and convert back, as the
// family does, but into buffers made once.
struct EightBitScratch {
  cv::Mat work = cv::Mat(kRows, kCols, CV_8U), result = cv::Mat(kRows, kCols, CV_8U);
};

// Builds the list of pairs. The closures outlive this function, so they capture by value: copying
// a cv::Mat or the frames copies headers that share the pixels, and the shared pointers keep the
// output buffers alive. Since many closures write the same buffers, two of them must not run at
// the same time.
std::vector<Case> cases() {
  const Frames& f = frames();
  const unsigned r = kRows, c = kCols;
  // OpenCV reuses an output matrix whose size and type already fit. These buffers are allocated
  // here in the exact type the bare calls produce, so the timed loops need no new output; a
  // mismatch would make OpenCV reallocate.
  auto out8 = std::make_shared<cv::Mat>(kRows, kCols, CV_8U);
  auto out16 = std::make_shared<cv::Mat>(kRows, kCols, CV_16U);
  auto tmp8 = std::make_shared<cv::Mat>(kRows, kCols, CV_8U);
  auto tmp16 = std::make_shared<cv::Mat>(kRows, kCols, CV_16U);
  auto scratch = std::make_shared<EightBitScratch>();
  const cv::Mat element = cv::getStructuringElement(cv::MORPH_RECT, {kMorphKernel, kMorphKernel});
  const cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(kClip, {kTiles, kTiles});
  const cv::Ptr<cv::CLAHE> clahe_for_bench = cv::createCLAHE(kClip, {kTiles, kTiles});

  // The bare 16-bit path of an 8-bit family.
  const auto via_eight_bit = [=](double in_factor, double out_factor,
                                 std::function<void(const cv::Mat&, cv::Mat&)> op) {
    // The closure keeps its own copy of op and of both factors. op has to leave an 8-bit image of
    // the frame's size in result, or the scratch buffer would be replaced.
    return [=] {
      f.u16.convertTo(scratch->work, CV_8U, in_factor);
      op(scratch->work, scratch->result);
      scratch->result.convertTo(*out16, CV_16U, out_factor);
    };
  };
  // With these factors 1023 becomes 255 and returns as 1023, while 512 becomes 128 and returns as
  // 514: the trip through 8 bits costs the low bits.
  const double into8 = 255.0 / kTenBit, back = kTenBit / 255.0;

  std::vector<Case> list;
  list.push_back({"normalize", "u8",
                  [=] { normalize_u8_u8(in<uint8_t>(f.u8), out8->ptr<uint8_t>(), 0, 255, r, c); },
                  [=] { cv::normalize(f.u8, *out8, 0, 255, cv::NORM_MINMAX, CV_8U); }});
  // Min-max normalisation stretches the 10-bit input over the whole 16-bit range, so the smallest
  // sample lands on 0 and the largest on 65535.
  list.push_back(
      {"normalize", "u16",
       [=] { normalize_u16_u16(in<uint16_t>(f.u16), out16->ptr<uint16_t>(), 0, 65535, r, c); },
       [=] { cv::normalize(f.u16, *out16, 0, 65535, cv::NORM_MINMAX, CV_16U); }});

  const auto blur = [](const cv::Mat& s, cv::Mat& d) {
    cv::GaussianBlur(s, d, {kBlurKernel, kBlurKernel}, kBlurSigma, kBlurSigma);
  };
  list.push_back({"gaussian_blur", "u8",
                  [=] {
                    gaussian_blur_u8_u8(in<uint8_t>(f.u8), out8->ptr<uint8_t>(), kBlurKernel,
                                        kBlurSigma, kBlurSigma, r, c);
                  },
                  [=] { blur(f.u8, *out8); }});
  list.push_back({"gaussian_blur", "u16",
                  [=] {
                    gaussian_blur_u16_u16(in<uint16_t>(f.u16), out16->ptr<uint16_t>(), kBlurKernel,
                                          kBlurSigma, kBlurSigma, r, c);
                  },
                  [=] { blur(f.u16, *out16); }});

  // A cross-type member: the blur's result goes through a temporary.
  list.push_back({"gaussian_blur", "u16->u8",
                  [=] {
                    gaussian_blur_u16_u8(in<uint16_t>(f.u16), out8->ptr<uint8_t>(), kBlurKernel,
                                         kBlurSigma, kBlurSigma, r, c);
                  },
                  [=] {
                    blur(f.u16, *tmp16);
                    // The scale is that of full 16-bit samples, 1/257, and not of 10-bit ones: a
                    // sample of 1023 ends as 4.
                    tmp16->convertTo(*out8, CV_8U, 255.0 / 65535.0);
                  }});
  list.push_back(
      {"clahe", "f64->u8",
       [=] { clahe_f64_u8(in<double>(f.f64), out8->ptr<uint8_t>(), kClip, kTiles, r, c, kTenBit); },
       [=] {
         // Rounds the double samples to 8 bits first, because OpenCV's CLAHE takes only 8-bit and
         // 16-bit single-channel images.
         f.f64.convertTo(scratch->work, CV_8U, 255.0 / kTenBit);
         clahe_for_bench->apply(scratch->work, *out8);
       }});

  // The blurred image is a parameter so that the caller can pass a temporary of the source's own
  // depth. The result is 2 * s - blurred, saturated to the type: 100 over a blur of 90 gives 110,
  // and in 8 bits 250 over 230 gives 270, stored as 255.
  const auto sharpen = [](const cv::Mat& s, cv::Mat& blurred, cv::Mat& d) {
    cv::GaussianBlur(s, blurred, {kSharpenKernel, kSharpenKernel}, kBlurSigma, kBlurSigma);
    cv::addWeighted(s, 2.0, blurred, -1.0, 0.0, d);
  };
  list.push_back({"unsharp_mask", "u8",
                  [=] {
                    unsharp_mask_u8_u8(in<uint8_t>(f.u8), out8->ptr<uint8_t>(), kSharpenKernel,
                                       kBlurSigma, kBlurSigma, 2.0, -1.0, 0.0, r, c);
                  },
                  [=] { sharpen(f.u8, *tmp8, *out8); }});
  list.push_back({"unsharp_mask", "u16",
                  [=] {
                    unsharp_mask_u16_u16(in<uint16_t>(f.u16), out16->ptr<uint16_t>(),
                                         kSharpenKernel, kBlurSigma, kBlurSigma, 2.0, -1.0, 0.0, r,
                                         c);
                  },
                  [=] { sharpen(f.u16, *tmp16, *out16); }});

  using MorphU8 = int (*)(const uint8_t*, uint8_t*, int, unsigned, unsigned);
  using MorphU16 = int (*)(const uint16_t*, uint16_t*, int, unsigned, unsigned);
  // One row per operation lets the loop below register both depths. The function pointer types
  // select the signature, so an export with other parameters would not compile here.
  const struct {
    const char* family;
    int operation;
    MorphU8 u8;
    MorphU16 u16;
  } morphology[] = {{"dilate", cv::MORPH_DILATE, dilate_u8_u8, dilate_u16_u16},
                    {"erode", cv::MORPH_ERODE, erode_u8_u8, erode_u16_u16},
                    {"morph_open", cv::MORPH_OPEN, morph_open_u8_u8, morph_open_u16_u16},
                    {"morph_close", cv::MORPH_CLOSE, morph_close_u8_u8, morph_close_u16_u16}};
  for (const auto& m : morphology) {
    const int op = m.operation;
    const auto bare = [=](const cv::Mat& s, cv::Mat& d) {
      // The default border value is a marker OpenCV treats specially: pixels outside the frame
      // then have no influence on the minimum or maximum, where an ordinary constant would eat
      // into or grow the edges.
      cv::morphologyEx(s, d, op, element, {-1, -1}, 1, cv::BORDER_CONSTANT,
                       cv::morphologyDefaultBorderValue());
    };
    const MorphU8 fn8 = m.u8;
    const MorphU16 fn16 = m.u16;
    list.push_back({m.family, "u8",
                    [=] { fn8(in<uint8_t>(f.u8), out8->ptr<uint8_t>(), kMorphKernel, r, c); },
                    [=] { bare(f.u8, *out8); }});
    list.push_back({m.family, "u16",
                    [=] { fn16(in<uint16_t>(f.u16), out16->ptr<uint16_t>(), kMorphKernel, r, c); },
                    [=] { bare(f.u16, *out16); }});
  }

  const auto threshold = [](const cv::Mat& s, cv::Mat& d) {
    cv::adaptiveThreshold(s, d, 255.0, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY, kBlock,
                          kOffset);
  };
  list.push_back({"adaptive_threshold", "u8",
                  [=] {
                    adaptive_threshold_u8_u8(in<uint8_t>(f.u8), out8->ptr<uint8_t>(), 255.0, 0,
                                             kBlock, kOffset, r, c);
                  },
                  [=] { threshold(f.u8, *out8); }});
  // This export gets no peak value, and the bare side scales by the full 16-bit range: 1023 comes
  // in as 4, and an output of 255 goes back as 255 * 257 = 65535.
  list.push_back({"adaptive_threshold", "u16",
                  [=] {
                    adaptive_threshold_u16_u16(in<uint16_t>(f.u16), out16->ptr<uint16_t>(), 255.0,
                                               0, kBlock, kOffset, r, c);
                  },
                  via_eight_bit(255.0 / 65535.0, 257.0, threshold)});

  // The CLAHE object is shared by the 8-bit and 16-bit bare cases, so its setup stays outside the
  // timing.
  const auto equalise = [clahe](const cv::Mat& s, cv::Mat& d) { clahe->apply(s, d); };
  list.push_back(
      {"clahe", "u8",
       [=] { clahe_u8_u8(in<uint8_t>(f.u8), out8->ptr<uint8_t>(), kClip, kTiles, r, c); },
       [=] { equalise(f.u8, *out8); }});
  list.push_back({"clahe", "u16",
                  [=] {
                    clahe_u16_u16(in<uint16_t>(f.u16), out16->ptr<uint16_t>(), kClip, kTiles, r, c,
                                  kTenBit);
                  },
                  via_eight_bit(into8, back, equalise)});

  const auto histogram = [](const cv::Mat& s, cv::Mat& d) { cv::equalizeHist(s, d); };
  list.push_back({"equalize_hist", "u8",
                  [=] { equalize_hist_u8_u8(in<uint8_t>(f.u8), out8->ptr<uint8_t>(), r, c); },
                  [=] { histogram(f.u8, *out8); }});
  list.push_back(
      {"equalize_hist", "u16",
       [=] { equalize_hist_u16_u16(in<uint16_t>(f.u16), out16->ptr<uint16_t>(), r, c, kTenBit); },
       via_eight_bit(into8, back, histogram)});

  const auto edges = [](const cv::Mat& s, cv::Mat& d) {
    // Aperture 3 with the L1 gradient norm, |dx| + |dy|, which spares the square root.
    cv::Canny(s, d, kCanny1, kCanny2, 3, false);
  };
  list.push_back(
      {"canny", "u8",
       [=] { canny_u8_u8(in<uint8_t>(f.u8), out8->ptr<uint8_t>(), kCanny1, kCanny2, r, c); },
       [=] { edges(f.u8, *out8); }});
  // The factor 1.0 on the way back only widens the type, so edges in the bare 16-bit output are
  // 255 and not 1023.
  list.push_back({"canny", "u16",
                  [=] {
                    canny_u16_u16(in<uint16_t>(f.u16), out16->ptr<uint16_t>(), kCanny1, kCanny2, r,
                                  c, kTenBit);
                  },
                  via_eight_bit(into8, 1.0, edges)});

  // The bank's OpenCV work: gradients and eight filters with kernels made once.
  std::vector<cv::Mat> bank;
  // The angles run from 0 to 7/8 of pi in steps of 22.5 degrees; a further step would reach pi and
  // repeat the first orientation. The wavelength is half the kernel size, 10.5 pixels.
  for (int k = 0; k < 8; ++k)
    bank.push_back(cv::getGaborKernel({kGaborKernel, kGaborKernel}, kGaborSigma, k * CV_PI / 8,
                                      0.5 * kGaborKernel, kGaborGamma, kGaborPsi, CV_64F));
  struct GaborScratch {
    cv::Mat image, gx, gy, filtered;
  };
  auto gabor_scratch = std::make_shared<GaborScratch>();
  const auto gabor = [=](const cv::Mat& s, cv::Mat& d) {
    // Gradients and filters work on doubles, so the negative responses survive until the last
    // conversion.
    s.convertTo(gabor_scratch->image, CV_64F);
    cv::Sobel(gabor_scratch->image, gabor_scratch->gx, CV_64F, 1, 0);
    cv::Sobel(gabor_scratch->image, gabor_scratch->gy, CV_64F, 0, 1);
    // The filters write into one buffer in turn, so the converted output holds the last
    // orientation alone. It serves as a measure of the filtering cost, not as an image to compare
    // with the export's.
    for (const cv::Mat& kernel : bank)
      cv::filter2D(gabor_scratch->image, gabor_scratch->filtered, CV_64F, kernel);
    gabor_scratch->filtered.convertTo(d, CV_8U);
  };
  list.push_back({"multi_gabor", "u8",
                  [=] {
                    multi_gabor_u8_u8(in<uint8_t>(f.u8), out8->ptr<uint8_t>(), kGaborBlock,
                                      kGaborKernel, kGaborSigma, kGaborGamma, kGaborPsi, r, c);
                  },
                  [=] { gabor(f.u8, *out8); }});
  list.push_back({"multi_gabor", "u16",
                  [=] {
                    multi_gabor_u16_u16(in<uint16_t>(f.u16), out16->ptr<uint16_t>(), kGaborBlock,
                                        kGaborKernel, kGaborSigma, kGaborGamma, kGaborPsi, r, c,
                                        kTenBit);
                  },
                  via_eight_bit(into8, back, gabor)});

#ifdef PELORIX_HAVE_XIMGPROC
  // Thinning is compared with OpenCV contrib's Zhang-Suen on a two-level frame.
  cv::Mat binary16;
  // Turns 255 into 1023, so the set pixels sit at the peak value handed to the 16-bit export.
  f.binary.convertTo(binary16, CV_16U, kTenBit / 255.0);
  const auto contrib = [](const cv::Mat& s, cv::Mat& d) {
    cv::ximgproc::thinning(s, d, cv::ximgproc::THINNING_ZHANGSUEN);
  };
  list.push_back({"thinning", "u8",
                  [=] { thinning_u8_u8(in<uint8_t>(f.binary), out8->ptr<uint8_t>(), 0, r, c); },
                  [=] { contrib(f.binary, *out8); }});
  list.push_back(
      {"thinning", "u16",
       [=] { thinning_u16_u16(in<uint16_t>(binary16), out16->ptr<uint16_t>(), 0, r, c, kTenBit); },
       [=] {
         binary16.convertTo(scratch->work, CV_8U, into8);
         contrib(scratch->work, scratch->result);
         scratch->result.convertTo(*out16, CV_16U);
       }});
#endif
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  // As a Gabor step holds it.
  multi_gabor_hold_work();
  std::vector<pelorix::bench::PairCase> pairs;
  // The temporary list lives until the loop ends. Copying its functions into the pairs copies
  // their captures too, which keeps the shared buffers alive for the run.
  for (const Case& c : cases()) pairs.push_back({c.family + "/" + c.type, c.cvkernels, c.bare});
  return pelorix::bench::run_pairs(argc, argv, pairs, "cvkernels", 1.2);
}
