// Our OpenCV wrapper: the typed kernel families of cvkernels, bound by name
// from the library that opencv_runtime loads, behind one call per family with
// the same argument order for every type pair. A step takes a KernelsPtr when
// it is initialised and calls through it per frame; holding it keeps the
// library loaded. Without the library there are no kernels, and the steps pass
// frames through with a type conversion.
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <string>
#include <type_traits>

#include "common/library.hpp"
#include "plugins/opencv/cvkernels.h"

namespace pelorix::plugins::opencv_wrapper {

// The nine members of one family, typed from cvkernels.h.
template <class U8U8, class U8U16, class U8F64, class U16U8, class U16U16, class U16F64,
          class F64U8, class F64U16, class F64F64>
struct Family {
  U8U8 u8_u8 = nullptr;
  U8U16 u8_u16 = nullptr;
  U8F64 u8_f64 = nullptr;
  U16U8 u16_u8 = nullptr;
  U16U16 u16_u16 = nullptr;
  U16F64 u16_f64 = nullptr;
  F64U8 f64_u8 = nullptr;
  F64U16 f64_u16 = nullptr;
  F64F64 f64_f64 = nullptr;

  template <class In, class Out>
  auto member() const {
    constexpr int i = std::is_same_v<In, uint8_t> ? 0 : std::is_same_v<In, uint16_t> ? 1 : 2;
    constexpr int o = std::is_same_v<Out, uint8_t> ? 0 : std::is_same_v<Out, uint16_t> ? 1 : 2;
    if constexpr (i == 0 && o == 0)
      return u8_u8;
    else if constexpr (i == 0 && o == 1)
      return u8_u16;
    else if constexpr (i == 0 && o == 2)
      return u8_f64;
    else if constexpr (i == 1 && o == 0)
      return u16_u8;
    else if constexpr (i == 1 && o == 1)
      return u16_u16;
    else if constexpr (i == 1 && o == 2)
      return u16_f64;
    else if constexpr (i == 2 && o == 0)
      return f64_u8;
    else if constexpr (i == 2 && o == 1)
      return f64_u16;
    else
      return f64_f64;
  }
};

#define PELORIX_CVK_FAMILY(f)                                                         \
  Family<decltype(&::f##_u8_u8), decltype(&::f##_u8_u16), decltype(&::f##_u8_f64),    \
         decltype(&::f##_u16_u8), decltype(&::f##_u16_u16), decltype(&::f##_u16_f64), \
         decltype(&::f##_f64_u8), decltype(&::f##_f64_u16), decltype(&::f##_f64_f64)>

// Which members of a family take input_max_value, and where.
enum class FullScaleArgument {
  none,       // no member
  native,     // f64 -> u8 and f64 -> u16, after rows and cols
  threshold,  // every f64 input, before rows and cols
  wide,       // every u16 and f64 input, after rows and cols
};

// A hold on work a family keeps between calls (see cvkernels.h), released with
// its last copy; it keeps the library loaded until then.
using WorkHold = std::shared_ptr<const void>;

class Kernels {
 public:
  // Binds every family member by name; nullptr and the name of the first
  // missing export in `missing` when the library lacks one.
  static std::shared_ptr<const Kernels> bind(SharedLibraryPtr library, std::string& missing);

  // Each call runs <family>_<in>_<out> on whole planes: `src` and `dst` of the
  // same size, single-channel, continuous, of the In and Out sample types.
  // `input_max_value` goes where the member takes it. Returns CVK_OK or a
  // negative code, after which `dst` holds zeros. Never throws.
  template <class In, class Out>
  int normalize(const cv::Mat& src, cv::Mat& dst, double min_value, double max_value) const {
    return call<FullScaleArgument::none, In, Out>(normalize_, src, dst, 0.0, min_value, max_value);
  }
  template <class In, class Out>
  int gaussian_blur(const cv::Mat& src, cv::Mat& dst, int kernel_size, double sigma_x,
                    double sigma_y, double input_max_value) const {
    return call<FullScaleArgument::native, In, Out>(gaussian_blur_, src, dst, input_max_value,
                                                    kernel_size, sigma_x, sigma_y);
  }
  template <class In, class Out>
  int unsharp_mask(const cv::Mat& src, cv::Mat& dst, int kernel_size, double sigma_x,
                   double sigma_y, double alpha, double beta, double gamma,
                   double input_max_value) const {
    return call<FullScaleArgument::native, In, Out>(unsharp_mask_, src, dst, input_max_value,
                                                    kernel_size, sigma_x, sigma_y, alpha, beta,
                                                    gamma);
  }
  template <class In, class Out>
  int dilate(const cv::Mat& src, cv::Mat& dst, int kernel_size, double input_max_value) const {
    return call<FullScaleArgument::native, In, Out>(dilate_, src, dst, input_max_value,
                                                    kernel_size);
  }
  template <class In, class Out>
  int erode(const cv::Mat& src, cv::Mat& dst, int kernel_size, double input_max_value) const {
    return call<FullScaleArgument::native, In, Out>(erode_, src, dst, input_max_value, kernel_size);
  }
  template <class In, class Out>
  int morph_open(const cv::Mat& src, cv::Mat& dst, int kernel_size, double input_max_value) const {
    return call<FullScaleArgument::native, In, Out>(morph_open_, src, dst, input_max_value,
                                                    kernel_size);
  }
  template <class In, class Out>
  int morph_close(const cv::Mat& src, cv::Mat& dst, int kernel_size, double input_max_value) const {
    return call<FullScaleArgument::native, In, Out>(morph_close_, src, dst, input_max_value,
                                                    kernel_size);
  }
  template <class In, class Out>
  int adaptive_threshold(const cv::Mat& src, cv::Mat& dst, double max_value, int threshold_type,
                         int block_size, double c, double input_max_value) const {
    return call<FullScaleArgument::threshold, In, Out>(
        adaptive_threshold_, src, dst, input_max_value, max_value, threshold_type, block_size, c);
  }
  template <class In, class Out>
  int clahe(const cv::Mat& src, cv::Mat& dst, double clip_limit, int tile_size,
            double input_max_value) const {
    return call<FullScaleArgument::wide, In, Out>(clahe_, src, dst, input_max_value, clip_limit,
                                                  tile_size);
  }
  template <class In, class Out>
  int equalize_hist(const cv::Mat& src, cv::Mat& dst, double input_max_value) const {
    return call<FullScaleArgument::wide, In, Out>(equalize_hist_, src, dst, input_max_value);
  }
  template <class In, class Out>
  int canny(const cv::Mat& src, cv::Mat& dst, double threshold1, double threshold2,
            double input_max_value) const {
    return call<FullScaleArgument::wide, In, Out>(canny_, src, dst, input_max_value, threshold1,
                                                  threshold2);
  }
  template <class In, class Out>
  int multi_gabor(const cv::Mat& src, cv::Mat& dst, int block_size, int kernel_size, double sigma,
                  double gamma, double psi, double input_max_value) const {
    return call<FullScaleArgument::wide, In, Out>(multi_gabor_, src, dst, input_max_value,
                                                  block_size, kernel_size, sigma, gamma, psi);
  }
  template <class In, class Out>
  int thinning(const cv::Mat& src, cv::Mat& dst, double input_max_value) const {
    return call<FullScaleArgument::wide, In, Out>(thinning_, src, dst, input_max_value, 0);
  }

  // multi_gabor keeps its frame-sized work images between calls while held.
  WorkHold hold_multi_gabor_work() const;

  const SharedLibraryPtr& library() const { return library_; }

 private:
  template <FullScaleArgument rule, class In, class Out>
  static constexpr bool takes_full_scale() {
    constexpr bool f64_in = std::is_same_v<In, double>;
    if constexpr (rule == FullScaleArgument::native) return f64_in && !std::is_same_v<Out, double>;
    if constexpr (rule == FullScaleArgument::threshold) return f64_in;
    if constexpr (rule == FullScaleArgument::wide) return !std::is_same_v<In, uint8_t>;
    return false;
  }

  // Planes the members can take as gap-free caller buffers.
  template <class In, class Out>
  static bool fits(const cv::Mat& src, const cv::Mat& dst) {
    return !src.empty() && src.size == dst.size && src.dims == 2 &&
           src.type() == cv::DataType<In>::type && dst.type() == cv::DataType<Out>::type &&
           src.isContinuous() && dst.isContinuous();
  }

  template <FullScaleArgument rule, class In, class Out, class Fam, class... Params>
  static int call(const Fam& family, const cv::Mat& src, cv::Mat& dst, double input_max_value,
                  Params... params) {
    if (!fits<In, Out>(src, dst)) {
      if (!dst.empty()) dst.setTo(0);
      return CVK_BAD_ARGUMENT;
    }
    const auto member = family.template member<In, Out>();
    const In* s = src.ptr<In>();
    Out* d = dst.ptr<Out>();
    const auto rows = unsigned(src.rows), cols = unsigned(src.cols);
    if constexpr (!takes_full_scale<rule, In, Out>())
      return member(s, d, params..., rows, cols);
    else if constexpr (rule == FullScaleArgument::threshold)
      return member(s, d, params..., input_max_value, rows, cols);
    else
      return member(s, d, params..., rows, cols, input_max_value);
  }

  SharedLibraryPtr library_;
  PELORIX_CVK_FAMILY(normalize) normalize_;
  PELORIX_CVK_FAMILY(gaussian_blur) gaussian_blur_;
  PELORIX_CVK_FAMILY(unsharp_mask) unsharp_mask_;
  PELORIX_CVK_FAMILY(dilate) dilate_;
  PELORIX_CVK_FAMILY(erode) erode_;
  PELORIX_CVK_FAMILY(morph_open) morph_open_;
  PELORIX_CVK_FAMILY(morph_close) morph_close_;
  PELORIX_CVK_FAMILY(adaptive_threshold) adaptive_threshold_;
  PELORIX_CVK_FAMILY(clahe) clahe_;
  PELORIX_CVK_FAMILY(equalize_hist) equalize_hist_;
  PELORIX_CVK_FAMILY(canny) canny_;
  PELORIX_CVK_FAMILY(multi_gabor) multi_gabor_;
  PELORIX_CVK_FAMILY(thinning) thinning_;
  decltype(&::multi_gabor_hold_work) multi_gabor_hold_work_ = nullptr;
  decltype(&::multi_gabor_release_work) multi_gabor_release_work_ = nullptr;
};

#undef PELORIX_CVK_FAMILY

using KernelsPtr = std::shared_ptr<const Kernels>;

// The bound families of the library opencv_runtime loads, or nullptr when it
// cannot be loaded or lacks an export (reported once). Bound once per loaded
// library; every caller shares the table.
KernelsPtr kernels();

// Nonzero when the families are bound and can be called.
int initialize_opencv();
// True when the wrapper found the kernel library with all its families.
bool check_opencv_available();
// The package's start-up probe "OpenCV": loads and binds the library ahead of
// the first step that needs it; true when that worked.
bool preload_dll();

}  // namespace pelorix::plugins::opencv_wrapper
