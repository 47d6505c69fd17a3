// The chain runner of a compiled pipeline: the runner's own walk over a fixed
// plan (the conversions between sample types, the rescaling to the full scale
// a step assumes, in-place steps, the display conversion at the end), with
// each step's kernel called through its process entry.
#pragma once

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <vector>

#include "compiled_pipeline/pp_kernel.hpp"

namespace pelorix::kernels {

// One step of the plan: its kernel and the types the runner chose for it.
struct ChainStage {
  pp_process_fn process = nullptr;
  void* handle = nullptr;
  int32_t in_type = PPTYPE_FLOAT64;
  int32_t out_type = PPTYPE_FLOAT64;
  bool in_place = false;
  double assumed_input_full_scale = 0.0;  // 0: the step reads the context
};

inline size_t type_slot(int32_t t) {
  return t == PPTYPE_UINT8 ? 0 : t == PPTYPE_UINT16 ? 1 : 2;
}

// Runs the stages over one plane (mono) or three (colour); two buffers per
// sample type, sized once.
template <size_t N>
class ChainRunner {
 public:
  using Data = std::array<cv::Mat, N>;

  void allocate(int rows, int cols) {
    for (size_t t = 0; t < 3; ++t)
      for (auto& pair : bufs_[t])
        for (auto& m : pair)
          m.create(rows, cols, cv_depth_of_type(t == 0 ? PPTYPE_UINT8
                                                : t == 1 ? PPTYPE_UINT16
                                                         : PPTYPE_FLOAT64));
  }

  // The data after the last stage and its type.
  const Data& run(const std::vector<ChainStage>& stages, const Data& input, int32_t input_type,
                  bool input_is_borrowed, PipelineContext& ctx, int32_t& out_type) {
    const Data* cur = &input;
    int32_t cur_type = input_type;
    bool borrowed = input_is_borrowed;
    for (const ChainStage& st : stages) {
      if (cur_type != st.in_type) {
        Data& dst = slot(st.in_type, cur);
        const double incoming = ctx.current_max_value;
        for (size_t k = 0; k < N; ++k) {
          ctx.current_max_value = incoming;
          convert_plane(ctx, (*cur)[k], dst[k]);
        }
        cur = &dst;
        cur_type = st.in_type;
        borrowed = false;
      }
      const double have = effective_max(ctx.current_max_value, st.in_type);
      if (st.assumed_input_full_scale > 0.0 && st.assumed_input_full_scale != have) {
        Data& dst = slot(st.in_type, cur);
        for (size_t k = 0; k < N; ++k)
          scale_data((*cur)[k], dst[k], st.assumed_input_full_scale / have);
        ctx.current_max_value = st.assumed_input_full_scale;
        cur = &dst;
        borrowed = false;
      }
      Data* out;
      if (st.in_place && st.in_type == st.out_type) {
        if (borrowed) {
          Data& dst = slot(st.in_type, cur);
          for (size_t k = 0; k < N; ++k) (*cur)[k].copyTo(dst[k]);
          cur = &dst;
          borrowed = false;
        }
        out = const_cast<Data*>(cur);
      } else {
        out = &slot(st.out_type, cur);
      }
      std::array<pp_plane, N> in_planes, out_planes;
      for (size_t k = 0; k < N; ++k) {
        in_planes[k] = plane_of((*cur)[k]);
        out_planes[k] = plane_of((*out)[k]);
      }
      if (st.process(st.handle, &ctx, in_planes.data(), out_planes.data()) != 0)
        throw std::runtime_error("a kernel of the compiled pipeline failed");
      cur = out;
      cur_type = st.out_type;
      borrowed = false;
    }
    out_type = cur_type;
    return *cur;
  }

 private:
  Data& slot(int32_t type, const Data* avoid) {
    auto& pair = bufs_[type_slot(type)];
    return &pair[0] == avoid ? pair[1] : pair[0];
  }

  std::array<std::array<Data, 2>, 3> bufs_;
};

// The display output of a mono chain, as the runner publishes it.
inline void publish_mono(const PipelineContext& ctx, const cv::Mat& data, cv::Mat& display) {
  to_display_u8(ctx, data, display);
}

// The display planes of a colour chain: 8-bit planes at full scale as they
// are, others each through the display conversion from the same context.
inline void publish_colour(const PipelineContext& ctx, const Planes& data, Planes& display) {
  const bool as_is = data[0].depth() == CV_8U && ctx.current_max_value == MAX_UINT8_D;
  for (size_t k = 0; k < 3; ++k) {
    if (as_is)
      data[k].copyTo(display[k]);
    else
      to_display_u8(ctx, data[k], display[k]);
  }
}

}  // namespace pelorix::kernels
