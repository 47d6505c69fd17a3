// The processing-step base: every step derives from PostProc. The pipeline
// runner decides types, buffers and order; a step computes one typed path.
#pragma once

#include <array>
#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <type_traits>
#include <utility>

#include "cameras/camera.hpp"
#include "compiled_pipeline/pp_kernel.hpp"
#include "common/value.hpp"
#include "postproc/kernel_contract.hpp"

namespace pelorix {

// (rows, columns)
using ImageSize = std::array<int64_t, 2>;
// A (rows, columns) entry of a step's settings ("mono_image_size", ...);
// KeyError when absent, ValueError/TypeError when not an integer pair.
ImageSize image_size_entry(const Dict& settings, const char* key);
// Sample type of a type bit, and back.
template <class T>
inline constexpr PPType pptype_of = std::is_same_v<T, uint8_t>    ? PPTYPE_UINT8
                                    : std::is_same_v<T, uint16_t> ? PPTYPE_UINT16
                                                                  : PPTYPE_FLOAT64;
int cv_depth_of(int32_t pptype);  // CV_8U, CV_16U, CV_64F
const char* pptype_name(int32_t pptype);  // "uint8", "uint16", "float64", ...

// convert_plane, the program's standard conversion between sample types,
// lives with the kernels (includes/compiled_pipeline/pp_kernel.hpp).

class PostProc {
 public:
  // Sizes are (rows, columns). The base stores them; a subclass sets its type
  // fields after this.
  PostProc(ImageSize mono_image_size, ImageSize rgb_image_size, bool clr);
  virtual ~PostProc() = default;
  PostProc(const PostProc&) = delete;
  PostProc& operator=(const PostProc&) = delete;

  // Prepares the step for planes of `size`: cleans up a previous
  // initialisation first, then runs individual_initialization.
  virtual void base_initialization(ImageSize size);
  virtual void individual_initialization(ImageSize size) {}
  // Undoes base_initialization (nothing when not initialised).
  virtual void base_cleanup();
  virtual void individual_cleanup() {}
  // Applies the step's settings entry and colour mode; errors reach the
  // caller and the step keeps its last good settings.
  virtual void update_settings(const Dict& settings, bool clr);
  // The same on the settings owner's own entry, which the step may then
  // change: a one-shot request it consumed is cleared there (store_back).
  void update_settings(Dict& settings, bool clr) {
    update_settings(std::as_const(settings), clr);
    store_back(settings);
  }
  virtual void set_individual_settings(const Dict& settings) {}
  virtual void store_back(Dict& settings) const {}
  // NotImplementedError unless the step has a native kernel.
  virtual KernelContract get_kernel_contract() const;
  virtual bool has_kernel_contract() const { return false; }
  // What the step reports about itself: copies, never its live buffers.
  virtual Dict info() const;

  // The full scale a typed path assumes for its input of type `in_type`, or
  // 0 when the path reads ctx.current_max_value. The runner rescales data to
  // the assumed scale before it calls such a path.
  virtual double assumed_input_full_scale(int32_t in_type) const { return 0.0; }

  // Typed paths: never throw, never allocate per frame. `out` is allocated
  // by the runner with the plane size and output type. When `in_place` is
  // set and the types match, `in` and `out` share one buffer.
  virtual void pp_uint8_uint8(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out);
  virtual void pp_uint8_uint16(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out);
  virtual void pp_uint8_float64(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out);
  virtual void pp_uint16_uint8(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out);
  virtual void pp_uint16_uint16(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out);
  virtual void pp_uint16_float64(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out);
  virtual void pp_float64_uint8(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out);
  virtual void pp_float64_uint16(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out);
  virtual void pp_float64_float64(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out);

  // Whether this step, at the head of a colour chain, cuts the colour planes
  // out of the sensor frame (pp_clr_frame_float64): `basic`, or a step that
  // runs a whole compiled chain.
  virtual bool cuts_colour_frame() const { return false; }
  // Cuts the three colour planes out of the sensor frame (the `basic` step).
  virtual void pp_clr_frame_float64(PipelineContext& ctx, const Frame& frame, cv::Mat& red,
                                    cv::Mat& green, cv::Mat& blue);

  virtual void pp_clr_uint8_uint8(PipelineContext& ctx, const Planes& in, Planes& out);
  virtual void pp_clr_uint8_uint16(PipelineContext& ctx, const Planes& in, Planes& out);
  virtual void pp_clr_uint8_float64(PipelineContext& ctx, const Planes& in, Planes& out);
  virtual void pp_clr_uint16_uint8(PipelineContext& ctx, const Planes& in, Planes& out);
  virtual void pp_clr_uint16_uint16(PipelineContext& ctx, const Planes& in, Planes& out);
  virtual void pp_clr_uint16_float64(PipelineContext& ctx, const Planes& in, Planes& out);
  virtual void pp_clr_float64_uint8(PipelineContext& ctx, const Planes& in, Planes& out);
  virtual void pp_clr_float64_uint16(PipelineContext& ctx, const Planes& in, Planes& out);
  virtual void pp_clr_float64_float64(PipelineContext& ctx, const Planes& in, Planes& out);

  // Dispatch by type bits (PPTYPE_UINT8, PPTYPE_UINT16, PPTYPE_FLOAT64).
  void process(int32_t in_type, int32_t out_type, PipelineContext& ctx, const cv::Mat& in,
               cv::Mat& out);
  void process_clr(int32_t in_type, int32_t out_type, PipelineContext& ctx, const Planes& in,
                   Planes& out);

  ImageSize mono_image_size;
  ImageSize rgb_image_size;
  int32_t clr = 0;
  int32_t in_place = 0;
  int32_t initialized = 0;
  int32_t supported_input = PPTYPE_ALL_TYPED;
  int32_t supported_output = PPTYPE_ALL_TYPED;
  int32_t preferred_input = PPTYPE_FLOAT64;
  int32_t preferred_output = PPTYPE_FLOAT64;
};

// Writes a step's typed paths once: Derived defines
//   template <class In, class Out> void run(PipelineContext&, const cv::Mat&, cv::Mat&);
// and optionally run_clr<In, Out>(ctx, const Planes&, Planes&); without it a
// colour path runs `run` on red, green, blue in turn. In and Out are
// uint8_t, uint16_t or double.
template <class Derived, class Base = PostProc>
class TypedPostProc : public Base {
 public:
  using Base::Base;

  template <class In, class Out>
  void run_clr(PipelineContext& ctx, const Planes& in, Planes& out) {
    // Every plane starts from the incoming scale: a plane's conversion must
    // not rescale the next one.
    const double incoming = ctx.current_max_value;
    for (size_t k = 0; k < 3; ++k) {
      ctx.current_max_value = incoming;
      self().template run<In, Out>(ctx, in[k], out[k]);
    }
  }

#define PELORIX_TYPED_PATH(IN, OUT, TIN, TOUT)                                           \
  void pp_##IN##_##OUT(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) override { \
    self().template run<TIN, TOUT>(ctx, in, out);                                       \
  }                                                                                      \
  void pp_clr_##IN##_##OUT(PipelineContext& ctx, const Planes& in, Planes& out) override { \
    self().template run_clr<TIN, TOUT>(ctx, in, out);                                   \
  }
  PELORIX_TYPED_PATH(uint8, uint8, uint8_t, uint8_t)
  PELORIX_TYPED_PATH(uint8, uint16, uint8_t, uint16_t)
  PELORIX_TYPED_PATH(uint8, float64, uint8_t, double)
  PELORIX_TYPED_PATH(uint16, uint8, uint16_t, uint8_t)
  PELORIX_TYPED_PATH(uint16, uint16, uint16_t, uint16_t)
  PELORIX_TYPED_PATH(uint16, float64, uint16_t, double)
  PELORIX_TYPED_PATH(float64, uint8, double, uint8_t)
  PELORIX_TYPED_PATH(float64, uint16, double, uint16_t)
  PELORIX_TYPED_PATH(float64, float64, double, double)
#undef PELORIX_TYPED_PATH

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace pelorix
