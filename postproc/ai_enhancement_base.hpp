// What the AI enhancement steps share: three float32 model-input planes and
// the model's RGB output buffer sized at initialisation, the 18 typed paths
// (model input, one wrapper call, output conversion, or the pass-through
// conversion) and the count of consecutive failed calls.
#pragma once

#include <cstdint>
#include <opencv2/core/mat.hpp>

#include "common/log.hpp"
#include "postproc/base.hpp"

namespace pelorix {

class AIEnhancementBase : public TypedPostProc<AIEnhancementBase> {
 public:
  // Failed enhancement calls in a row after which a step switches itself off.
  static constexpr int32_t MAX_CONSECUTIVE_FAILURES = 5;

  AIEnhancementBase(ImageSize mono_image_size, ImageSize rgb_image_size, bool clr,
                    const char* class_name, const char* logger_name);

  // After every wrapper call: a success clears the count; the fifth failure
  // in a row switches the step off (one warning) and marks it degraded.
  virtual void record_enhance_result(int ok);
  // 8-bit input is taken as full scale 255; the other paths read the context.
  double assumed_input_full_scale(int32_t in_type) const override;

  template <class In, class Out>
  void run(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out);
  template <class In, class Out>
  void run_clr(PipelineContext& ctx, const Planes& in, Planes& out);

  int32_t enabled = 0;
  // What the settings last asked for; a resize re-applies it.
  int32_t requested_enabled = 0;
  int32_t consecutive_failures = 0;
  int32_t gpu_degraded = 0;
  int64_t buffer_height = 0;  // the frame size the buffers are for; 0 before
  int64_t buffer_width = 0;
  // Made at the model's first call for that size: a step whose model is
  // missing or off holds none of them.
  cv::Mat output_buffer;               // rows x cols x 3 bytes, R, G, B
  cv::Mat r_plane, g_plane, b_plane;  // float32 rows x cols, the model input

 protected:
  // Sets the frame size the four buffers are for and lets the old ones go;
  // the size fields change only when the size is valid.
  void allocate_buffers(int64_t rows, int64_t cols);
  // The model may be called (enabled is checked besides).
  virtual bool model_ready() const = 0;
  virtual int enhance_f32(float* r, float* g, float* b, int rows, int cols, uint8_t* rgb,
                          int* out_rows, int* out_cols) = 0;
  // Colour 16-bit input with its full scale; by default converted to the
  // float planes and given to enhance_f32.
  virtual int enhance_u16(uint16_t* r, uint16_t* g, uint16_t* b, int rows, int cols,
                          double scale, uint8_t* rgb, int* out_rows, int* out_cols);

  const char* class_name_;
  log::Logger logger_;

 private:
  template <class In, class Out>
  void process_planes(PipelineContext& ctx, const cv::Mat* const* in, cv::Mat* const* out,
                      int planes);
};

}  // namespace pelorix
