/*
 * Supplies the default behaviour of a processing step: its life cycle, its type-converting paths
 * and the dispatch from type bits to a path. process and process_clr turn the input and output
 * types into a row and a column of a table of virtual methods, so a step's override runs where it
 * has one. The paths share the full scale held in the context, which the colour versions reset
 * before each plane. Initialisation and cleanup are paired through the initialized flag.
 */
#include "postproc/base.hpp"

#include <cmath>
#include <opencv2/core.hpp>

#include "common/errors.hpp"
#include "tools/omp_runtime.hpp"

namespace pelorix {

// Expects exactly one type bit; a combined mask, a frame or a complex type throws. 32-bit float
// has a depth here although the dispatch tables have no path for it.
int cv_depth_of(int32_t pptype) {
  switch (pptype) {
    case PPTYPE_UINT8: return CV_8U;
    case PPTYPE_UINT16: return CV_16U;
    case PPTYPE_FLOAT32: return CV_32F;
    case PPTYPE_FLOAT64: return CV_64F;
    default: throw ValueError("no sample type for pipeline type " + std::to_string(pptype));
  }
}

// Returns a name for every input instead of throwing, so it can be used while an error message is
// being built.
const char* pptype_name(int32_t pptype) {
  switch (pptype) {
    case PPTYPE_FRAME: return "frame";
    case PPTYPE_UINT8: return "uint8";
    case PPTYPE_UINT16: return "uint16";
    case PPTYPE_FLOAT32: return "float32";
    case PPTYPE_FLOAT64: return "float64";
    case PPTYPE_COMPLEX128: return "complex128";
    default: return "unknown";
  }
}

namespace {

// Row/column of a typed path in the tables below.
int path_index(int32_t t) {
  // The numbers must follow the order of rows and columns in both tables; changing one side alone
  // would silently run a path for the wrong sample type.
  switch (t) {
    case PPTYPE_UINT8: return 0;
    case PPTYPE_UINT16: return 1;
    case PPTYPE_FLOAT64: return 2;
    default: throw ValueError(std::string("unsupported pipeline type ") + pptype_name(t));
  }
}

}  // namespace

ImageSize image_size_entry(const Dict& settings, const char* key) {
  const auto [rows, cols] = to_int_pair(settings.at(key), key);
  return {rows, cols};
}

PostProc::PostProc(ImageSize mono, ImageSize rgb, bool clr_)
    : mono_image_size(mono), rgb_image_size(rgb), clr(clr_ ? 1 : 0) {
  // The kernels' parallel loops follow the program's thread count; pointed
  // once, since steps are made on several threads at a time.
  static const bool kernels_follow_program = [] {
    // Stores the function's address, not its present result, so a thread count changed later can
    // still be picked up.
    kernels::thread_count_source() = &omp_runtime::get_max_threads;
    return true;
  }();
  (void)kernels_follow_program;
}

void PostProc::base_initialization(ImageSize size) {
  // Cleaning up first keeps each individual_initialization matched by one individual_cleanup when
  // the size changes. The flag is set last: if the initialisation throws, the step counts as
  // uninitialised and base_cleanup will not call individual_cleanup for it.
  if (initialized) base_cleanup();
  individual_initialization(size);
  initialized = 1;
}

void PostProc::base_cleanup() {
  // Makes repeated calls harmless, so individual_cleanup runs at most once for each completed
  // initialisation.
  if (!initialized) return;
  individual_cleanup();
  initialized = 0;
}

void PostProc::update_settings(const Dict& settings, bool clr_) {
  // The settings go first because they may throw; the colour mode then keeps its old value too.
  set_individual_settings(settings);
  clr = clr_ ? 1 : 0;
}

KernelContract PostProc::get_kernel_contract() const {
  // has_kernel_contract is false in the base class, so a caller can ask it first and avoid this
  // exception.
  throw NotImplementedError("this step has no kernel contract");
}

Dict PostProc::info() const {
  return Dict{{"mono_image_size", int_pair(mono_image_size[0], mono_image_size[1])},
              {"rgb_image_size", int_pair(rgb_image_size[0], rgb_image_size[1])},
              {"clr", clr},
              {"in_place", in_place},
              {"initialized", initialized},
              {"supported_input", supported_input},
              {"supported_output", supported_output},
              {"preferred_input", preferred_input},
              {"preferred_output", preferred_output}};
}

// The base paths convert types and change no pixel otherwise.
#define PELORIX_BASE_PATH(IN, OUT)                                                            \
  void PostProc::pp_##IN##_##OUT(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {    \
    convert_plane(ctx, in, out);                                                              \
  }                                                                                           \
  void PostProc::pp_clr_##IN##_##OUT(PipelineContext& ctx, const Planes& in, Planes& out) {  \
    const double incoming = ctx.current_max_value;                                            \
    for (size_t k = 0; k < 3; ++k) {                                                          \
      ctx.current_max_value = incoming;                                                       \
      convert_plane(ctx, in[k], out[k]);                                                      \
    }                                                                                         \
  }
// Each line defines a mono and a colour path. The colour path restores the incoming scale before
// every plane: if converting red changed it from 4095 to 255, green would otherwise be converted
// against 255. After the last plane the context keeps the scale that blue's conversion left.
PELORIX_BASE_PATH(uint8, uint8)
PELORIX_BASE_PATH(uint8, uint16)
PELORIX_BASE_PATH(uint8, float64)
PELORIX_BASE_PATH(uint16, uint8)
PELORIX_BASE_PATH(uint16, uint16)
PELORIX_BASE_PATH(uint16, float64)
PELORIX_BASE_PATH(float64, uint8)
PELORIX_BASE_PATH(float64, uint16)
PELORIX_BASE_PATH(float64, float64)
#undef PELORIX_BASE_PATH

void PostProc::pp_clr_frame_float64(PipelineContext&, const Frame&, cv::Mat& red, cv::Mat& green,
                                    cv::Mat& blue) {
  // The default ignores the frame and blanks the planes, which keep their size and type. A step
  // that returns true from cuts_colour_frame is expected to override this.
  for (cv::Mat* m : {&red, &green, &blue}) m->setTo(0.0);
}

void PostProc::process(int32_t in_type, int32_t out_type, PipelineContext& ctx,
                       const cv::Mat& in, cv::Mat& out) {
  using Path = void (PostProc::*)(PipelineContext&, const cv::Mat&, cv::Mat&);
  // Rows are input types and columns output types, both in path_index order. uint16 to float64 is
  // row 1, column 2, hence pp_uint16_float64. An unsupported type throws in path_index before any
  // path runs.
  static constexpr Path paths[3][3] = {
      {&PostProc::pp_uint8_uint8, &PostProc::pp_uint8_uint16, &PostProc::pp_uint8_float64},
      {&PostProc::pp_uint16_uint8, &PostProc::pp_uint16_uint16, &PostProc::pp_uint16_float64},
      {&PostProc::pp_float64_uint8, &PostProc::pp_float64_uint16, &PostProc::pp_float64_float64}};
  (this->*paths[path_index(in_type)][path_index(out_type)])(ctx, in, out);
}

void PostProc::process_clr(int32_t in_type, int32_t out_type, PipelineContext& ctx,
                           const Planes& in, Planes& out) {
  using Path = void (PostProc::*)(PipelineContext&, const Planes&, Planes&);
  // Must keep the same order as the mono table, since both are indexed by path_index. The entries
  // point to virtual methods, so the call reaches the derived step's version.
  static constexpr Path paths[3][3] = {
      {&PostProc::pp_clr_uint8_uint8, &PostProc::pp_clr_uint8_uint16,
       &PostProc::pp_clr_uint8_float64},
      {&PostProc::pp_clr_uint16_uint8, &PostProc::pp_clr_uint16_uint16,
       &PostProc::pp_clr_uint16_float64},
      {&PostProc::pp_clr_float64_uint8, &PostProc::pp_clr_float64_uint16,
       &PostProc::pp_clr_float64_float64}};
  (this->*paths[path_index(in_type)][path_index(out_type)])(ctx, in, out);
}

}  // namespace pelorix
