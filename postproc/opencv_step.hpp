// What the steps over OpenCV and our OpenCV wrapper share: reading their
// settings (per-channel triples, channel 0 first; mono uses the first), the
// full scale of the samples they take and give, colour paths that run each
// plane from the same incoming scale, and the wrapper's pass-through.
#pragma once

#include <array>
#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/log.hpp"
#include "common/value.hpp"
#include "common/work_pool.hpp"
#include "plugins/opencv/opencv_wrapper.hpp"
#include "postproc/base.hpp"

namespace pelorix::steps {

// Work planes a step refills at every frame, leased from the pool its kind of
// step shares (WorkPool): a step holds `PlanePool<Step, N>::hold()`.
template <size_t N>
struct WorkPlanes {
  std::array<cv::Mat, N> planes;

  size_t bytes() const {
    size_t total = 0;
    for (const cv::Mat& p : planes) total += p.u ? p.u->size : 0;
    return total;
  }
};
template <class Step, size_t N>
using PlanePool = WorkPool<Step, WorkPlanes<N>>;

// ---- Settings ----

// The value under `key`; KeyError when the entry lacks it.
const Value& setting(const Dict& settings, std::string_view key);
double read_number(const Dict& settings, std::string_view key);
int64_t read_integer(const Dict& settings, std::string_view key);
// A list or array of at least three numbers (the first three count).
std::array<double, 3> read_channels(const Dict& settings, std::string_view key);
std::array<int64_t, 3> read_channel_integers(const Dict& settings, std::string_view key);

// ValueError "<key>[<channel>] must be <rule>, got <value>" unless `ok`; a
// channel below 0 leaves the index out.
void require(bool ok, std::string_view key, int channel, std::string_view rule, double got);

// Checks every channel: `rule` names what `ok(value)` accepts.
template <class T, class Ok>
void require_each(const std::array<T, 3>& values, std::string_view key, std::string_view rule,
                  Ok&& ok) {
  for (int k = 0; k < 3; ++k) require(ok(values[k]), key, k, rule, double(values[k]));
}

bool finite(double v);
bool positive(double v);  // finite and above 0
// Kernel sides the kernels take: 1..511, and odd where a centre is needed.
bool kernel_size(int64_t k);
bool odd_kernel_size(int64_t k);

// ---- Sample scale ----

// The full scale a sample type stands for by itself (doubles: 255, as the
// standard conversion takes them).
template <class T>
inline constexpr double type_full_scale = std::is_same_v<T, uint16_t> ? MAX_UINT16_D : MAX_UINT8_D;

// The full scale of input samples: 255 for 8 bits; otherwise the context's
// value when it is a positive number, else the type's own.
template <class In>
double input_full_scale(double current_max_value) {
  if constexpr (std::is_same_v<In, uint8_t>) return MAX_UINT8_D;
  return positive(current_max_value) ? current_max_value : type_full_scale<In>;
}

// The full scale after a conversion that keeps brightness: the same type and
// doubles keep the input's scale, another integer type takes its own.
template <class In, class Out>
double converted_full_scale(double input_scale) {
  if constexpr (std::is_same_v<In, Out> || std::is_same_v<Out, double>) return input_scale;
  return type_full_scale<Out>;
}

// After the families that work on 8-bit samples and return to the input's
// range (CLAHE, histogram equalisation, the Gabor bank): 8-bit inputs and
// outputs stand at 255, the others keep the input's scale.
template <class In, class Out>
double eight_bit_range_full_scale(double input_scale) {
  if constexpr (std::is_same_v<In, uint8_t> || std::is_same_v<Out, uint8_t>) return MAX_UINT8_D;
  return input_scale;
}

// Writes `result`, a plane of any depth whose full scale is
// ctx.current_max_value, into `out` of the step's output type Out (input type
// In), keeping brightness, and records the output's full scale
// (converted_full_scale). Integer outputs round and saturate.
template <class In, class Out>
void store_result(PipelineContext& ctx, const cv::Mat& result, cv::Mat& out) {
  const double in_scale = ctx.current_max_value;
  const double out_scale = converted_full_scale<In, Out>(in_scale);
  result.convertTo(out, cv::DataType<Out>::depth, out_scale / in_scale);
  ctx.current_max_value = out_scale;
}

// ---- Step bases ----

// Colour paths run the mono path of each plane, channel k with its own
// settings, each from the same incoming full scale. Every path first puts its
// input's full scale in the context (input_full_scale).
template <class Derived>
class ChannelStep : public TypedPostProc<Derived> {
 public:
  ChannelStep(ImageSize mono, ImageSize rgb, bool clr, std::string class_name,
              std::string_view module)
      : TypedPostProc<Derived>(mono, rgb, clr),
        class_name(std::move(class_name)),
        logger(log::get("Pelorix.postproc." + std::string(module))) {
    this->in_place = 0;
  }

  // 8-bit input is taken at full scale 255; the other inputs read the context.
  double assumed_input_full_scale(int32_t in_type) const override {
    return in_type == PPTYPE_UINT8 ? MAX_UINT8_D : 0.0;
  }

  template <class In, class Out>
  void run(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
    ctx.current_max_value = input_full_scale<In>(ctx.current_max_value);
    self().template run_channel<In, Out>(ctx, 0, in, out);
  }

  template <class In, class Out>
  void run_clr(PipelineContext& ctx, const Planes& in, Planes& out) {
    const double incoming = input_full_scale<In>(ctx.current_max_value);
    for (int k = 0; k < 3; ++k) {
      ctx.current_max_value = incoming;
      self().template run_channel<In, Out>(ctx, k, in[size_t(k)], out[size_t(k)]);
    }
  }

  const std::string class_name;

 protected:
  Derived& self() { return static_cast<Derived&>(*this); }
  // The type the step works in best, for the pipeline's type choice.
  void prefer(int32_t type) { this->preferred_input = this->preferred_output = type; }

  log::Logger logger;
};

// Steps over a cvkernels family. Each initialisation asks our OpenCV wrapper
// for the kernels; without them the step warns once per initialisation and
// passes frames through with the standard conversion, logging nothing per
// frame. Derived defines
//   template <class In, class Out>
//   int apply(const Kernels&, PipelineContext&, int channel, const cv::Mat&, cv::Mat&);
// and may replace pass_through.
template <class Derived>
class OpenCVStep : public ChannelStep<Derived> {
 public:
  using Kernels = plugins::opencv_wrapper::Kernels;
  using ChannelStep<Derived>::ChannelStep;

  void individual_initialization(ImageSize size) override {
    kernels = plugins::opencv_wrapper::kernels();
    opencv_ready = kernels ? 1 : 0;
    if (!opencv_ready)
      this->logger->warn("[{}] OpenCV runtime not available - filter will passthrough",
                         this->class_name);
  }

  template <class In, class Out>
  void run_channel(PipelineContext& ctx, int channel, const cv::Mat& in, cv::Mat& out) {
    if (!kernels) {
      this->self().template pass_through<In, Out>(ctx, in, out);
      return;
    }
    const int rc = this->self().template apply<In, Out>(*kernels, ctx, channel, in, out);
    if (rc != CVK_OK && !failure_reported_) {
      // The kernel left zeros; say so once rather than per frame.
      failure_reported_ = true;
      this->logger->error("[{}] kernel call failed with code {}", this->class_name, rc);
    }
  }

  template <class In, class Out>
  void pass_through(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
    convert_plane(ctx, in, out);
  }

  int32_t opencv_ready = 0;
  plugins::opencv_wrapper::KernelsPtr kernels;

 private:
  bool failure_reported_ = false;
};

// A native-type family member (blur, unsharp mask, morphology) over a plane:
// it works in the input type. Its u16 -> u8 member would take 65535 as full
// scale, so that pair runs u16 -> u16 into `scratch` and converts from the
// frame's own full scale. `member` is a generic lambda
//   []<class I, class O>(const cv::Mat& src, cv::Mat& dst, double full_scale) -> int.
template <class In, class Out, class Member>
int run_native(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out, cv::Mat& scratch,
               Member&& member) {
  const double scale = ctx.current_max_value;
  int rc;
  if constexpr (std::is_same_v<In, uint16_t> && std::is_same_v<Out, uint8_t>) {
    scratch.create(in.size(), CV_16UC1);  // sized at initialisation; a no-op here
    rc = member.template operator()<uint16_t, uint16_t>(in, scratch, scale);
    scratch.convertTo(out, CV_8U, MAX_UINT8_D / scale);
  } else {
    rc = member.template operator()<In, Out>(in, out, scale);
  }
  ctx.current_max_value = converted_full_scale<In, Out>(scale);
  return rc;
}

}  // namespace pelorix::steps

// X(In, Out) for the nine typed paths; step sources use it to instantiate the
// templates their header's inline paths call.
#define PELORIX_FOR_EACH_TYPE_PAIR(X)                                               \
  X(uint8_t, uint8_t)                                                               \
  X(uint8_t, uint16_t)                                                              \
  X(uint8_t, double)                                                                \
  X(uint16_t, uint8_t) X(uint16_t, uint16_t) X(uint16_t, double) X(double, uint8_t) \
      X(double, uint16_t) X(double, double)
