/*
 * Runs a camera frame through an ordered stack of processing steps and keeps the newest result
 * ready for display and recording. Changes to the stack, mode or output type rebuild a plan that
 * fixes the sample type going into and out of the steps; a frame then passes from buffer to buffer
 * along that plan and is converted to 8-bit, and to 16-bit when that is the output type. A context
 * travels with the pixels and says which value means full scale at that moment. run_mutex_
 * serialises frames and edits, state_mutex_ guards what readers fetch, and where both are held
 * run_mutex_ comes first. Sizes must be set with allocate before a frame is processed.
 */
#include "postproc/pipeline.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <typeinfo>
#include <opencv2/core.hpp>

#include "common/errors.hpp"
#include "postproc/base_steps.hpp"

namespace pelorix {
namespace {

// Widest type first, so when pick_type can use neither the wanted nor the fallback type, it
// settles on the one that loses the least precision.
constexpr int32_t kTypedOrder[3] = {PPTYPE_FLOAT64, PPTYPE_UINT16, PPTYPE_UINT8};
// Largest image side the runner accepts (OpenCV sizes are int).
constexpr int64_t kMaxSide = 1 << 15;

// The index serves both as the first subscript of the workspace arrays and as the bit number in
// the plan's mask of needed types. PPTYPE_FRAME, zero and combined masks have no buffers and
// throw.
size_t type_index(int32_t t) {
  switch (t) {
    case PPTYPE_UINT8: return 0;
    case PPTYPE_UINT16: return 1;
    case PPTYPE_FLOAT64: return 2;
    default: throw ValueError(std::string("unsupported pipeline type ") + pptype_name(t));
  }
}

// Zero and combined masks are refused: 2 | 4 = 6 has two bits set and so names no single type.
bool is_one_typed_bit(int32_t t) {
  return (t & PPTYPE_ALL_TYPED) == t && std::popcount(uint32_t(t)) == 1;
}

// `wanted` when the mask has it, else `fallback`, else any type of the mask.
int32_t pick_type(int32_t mask, int32_t wanted, int32_t fallback) {
  // Bits outside the three sample types are dropped first, so the result is one runnable type or
  // 0. With mask 6 (uint8 and uint16), no single wanted type and fallback 4, the answer is 4; with
  // a float64 fallback the loop skips float64 and also ends at 4.
  mask &= PPTYPE_ALL_TYPED;
  if (is_one_typed_bit(wanted) && (mask & wanted)) return wanted;
  if (is_one_typed_bit(fallback) && (mask & fallback)) return fallback;
  for (int32_t t : kTypedOrder)
    if (mask & t) return t;
  // Zero means that the mask holds no type the runner can use; callers must test for it before
  // passing the result to type_index, which would throw.
  return 0;
}

// The value that stands for full scale in a frame's samples.
double frame_full_scale(const Frame& f) {
  return kernels::frame_full_scale(f.bit_depth, f.max_value);
}

int32_t pptype_of_depth(int depth) {
  switch (depth) {
    case CV_8U: return PPTYPE_UINT8;
    case CV_16U: return PPTYPE_UINT16;
    default: return PPTYPE_FLOAT64;
  }
}

// A buffer that already fits is kept, so a steady stream of equal frames allocates nothing.
// Otherwise the header is pointed at new memory, and the old pixels live on for as long as another
// header refers to them.
void make_sized(cv::Mat& m, int rows, int cols, int type) {
  if (m.rows != rows || m.cols != cols || m.type() != type) m = cv::Mat(rows, cols, type);
}

using kernels::effective_max;
using kernels::full_scale;
using kernels::to_display_u8;

// Same-shaped helpers for one plane and for three.
void convert_data(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
  convert_plane(ctx, in, out);
}
void convert_data(PipelineContext& ctx, const Planes& in, Planes& out) {
  // The planes share one scale, but converting a plane may change current_max_value in the
  // context. It is put back before each plane, or the second and third would be read with the
  // scale left by the one before.
  const double incoming = ctx.current_max_value;
  for (size_t k = 0; k < 3; ++k) {
    ctx.current_max_value = incoming;
    convert_plane(ctx, in[k], out[k]);
  }
}
void scale_data(const cv::Mat& in, cv::Mat& out, double factor) {
  kernels::scale_data(in, out, factor);
}
void scale_data(const Planes& in, Planes& out, double factor) {
  for (size_t k = 0; k < 3; ++k) scale_data(in[k], out[k], factor);
}
void copy_data(const cv::Mat& in, cv::Mat& out) { in.copyTo(out); }
void copy_data(const Planes& in, Planes& out) {
  for (size_t k = 0; k < 3; ++k) in[k].copyTo(out[k]);
}
void run_step(PostProc& s, int32_t a, int32_t b, PipelineContext& ctx, const cv::Mat& in,
              cv::Mat& out) {
  s.process(a, b, ctx, in, out);
}
void run_step(PostProc& s, int32_t a, int32_t b, PipelineContext& ctx, const Planes& in,
              Planes& out) {
  s.process_clr(a, b, ctx, in, out);
}
// create keeps the existing memory when size and type already match, so sizing again after a plan
// change that needs the same buffers costs nothing.
void size_data(cv::Mat& m, int64_t rows, int64_t cols, int32_t type) {
  m.create(int(rows), int(cols), cv_depth_of(type));
}
void size_data(Planes& p, int64_t rows, int64_t cols, int32_t type) {
  for (auto& m : p) size_data(m, rows, cols, type);
}

Dict context_dict(const PipelineContext& c) {
  return Dict{{"frame_width", c.frame_width},
              {"frame_height", c.frame_height},
              {"sensor_width", c.sensor_width},
              {"sensor_height", c.sensor_height},
              {"sensor_bit_depth", int64_t{c.sensor_bit_depth}},
              {"sensor_max_value", int64_t{c.sensor_max_value}},
              {"current_max_value", c.current_max_value},
              {"current_min_value", c.current_min_value},
              {"flag", int64_t{c.flag}}};
}

// Treats the planes as one set of samples: the mean is the total sum over the total pixel count.
// Empty planes are skipped, and if all are empty the three figures stay 0.
Dict buffer_stats(const cv::Mat* planes, size_t count) {
  double lo = 0, hi = 0, sum = 0;
  size_t n = 0;
  for (size_t k = 0; k < count; ++k) {
    const cv::Mat& m = planes[k];
    if (m.empty()) continue;
    double a, b;
    cv::minMaxLoc(m, &a, &b);
    // The first plane with data sets both limits. Starting from the initial 0 instead would report
    // a minimum of 0 for samples that run from 100 to 200.
    lo = n == 0 ? a : std::min(lo, a);
    hi = n == 0 ? b : std::max(hi, b);
    sum += cv::sum(m)[0];
    n += m.total();
  }
  const int depth = count ? planes[0].depth() : CV_8U;
  return Dict{{"dtype", pptype_name(pptype_of_depth(depth))},
              {"actual_min", lo},
              {"actual_max", hi},
              {"actual_mean", n ? sum / double(n) : 0.0}};
}

}  // namespace

// Two buffers per sample type: a stage reads one and writes the other.
struct Pipeline::Workspace {
  // The first subscript is the type_index of the sample type, the second picks one buffer of the
  // pair.
  std::array<std::array<cv::Mat, 2>, 3> mono;
  std::array<std::array<Planes, 2>, 3> colour;
  // Colour display conversion before interleaving.
  Planes display_u8, display_u16;

  template <class Data>
  std::array<std::array<Data, 2>, 3>& buffers();

  // Sizes the buffers of the types in `needed` (type-index bits) for the
  // mode and frees the others.
  void size_for(uint32_t needed, bool colour_mode, int64_t mono_h, int64_t mono_w, int64_t rgb_h,
                int64_t rgb_w, bool recording) {
    // The type chosen for t must stay in step with type_index, because the runner looks buffers up
    // through that function and expects to find the matching depth there.
    for (size_t t = 0; t < 3; ++t) {
      const int32_t type = t == 0 ? PPTYPE_UINT8 : t == 1 ? PPTYPE_UINT16 : PPTYPE_FLOAT64;
      const bool want = needed & (1u << t);
      for (size_t s = 0; s < 2; ++s) {
        if (want && !colour_mode && mono_h > 0 && mono_w > 0)
          size_data(mono[t][s], mono_h, mono_w, type);
        else
          mono[t][s].release();
        if (want && colour_mode && rgb_h > 0 && rgb_w > 0)
          size_data(colour[t][s], rgb_h, rgb_w, type);
        else
          for (auto& m : colour[t][s]) m.release();
      }
    }
    // The display planes are needed in colour mode alone, since a mono result is converted
    // straight into the output buffer. The 16-bit set is held only while recording.
    const bool planes = colour_mode && rgb_h > 0 && rgb_w > 0;
    for (size_t k = 0; k < 3; ++k) {
      if (planes)
        display_u8[k].create(int(rgb_h), int(rgb_w), CV_8U);
      else
        display_u8[k].release();
      if (planes && recording)
        display_u16[k].create(int(rgb_h), int(rgb_w), CV_16U);
      else
        display_u16[k].release();
    }
  }
};

template <>
std::array<std::array<cv::Mat, 2>, 3>& Pipeline::Workspace::buffers<cv::Mat>() {
  return mono;
}
template <>
std::array<std::array<Planes, 2>, 3>& Pipeline::Workspace::buffers<Planes>() {
  return colour;
}

// A published output and the buffer the next frame is written into.
// The buffer being written, the one readers see, and a spare: a buffer that
// a reader still holds (the display shows outputs without copying them) is
// never written again until it lets go.
struct Pipeline::Slot {
  cv::Mat work;
  cv::Mat published;
  cv::Mat spare;

  // Adding 0 reads the reference count atomically. The slot's own header counts as 1, so a higher
  // count means that someone else still has the pixels; a Mat without managed memory has no count
  // and is reported as free.
  static bool held_elsewhere(const cv::Mat& m) {
    return m.u && CV_XADD(&m.u->refcount, 0) > 1;
  }
  // Makes `work` a buffer no reader holds (or none, for a new one).
  void free_work() {
    // After a publish, work is the buffer that was visible before, so a slow reader may still hold
    // it. It is then parked as the spare and the old spare takes its place. If that is held too,
    // the slot just lets go of it: the reader keeps the memory alive and make_sized allocates a
    // new buffer.
    if (!held_elsewhere(work)) return;
    std::swap(work, spare);
    if (held_elsewhere(work)) work.release();
  }
};

// Runs stages [first, n) of a plan on `input`, over one workspace.
template <class Data>
struct Pipeline::Runner {
  using Observer = std::function<void(size_t, const PipelineContext&, const Data&)>;

  std::array<std::array<Data, 2>, 3>& bufs;

  // Returns a buffer of the given type that is not the one being read. If avoid belongs to another
  // type, or is null, the first of the pair is used; two buffers per type are enough because only
  // the current data has to survive a stage.
  Data& slot(int32_t type, const Data* avoid) {
    auto& pair = bufs[type_index(type)];
    return &pair[0] == avoid ? pair[1] : pair[0];
  }

  // The data after the last stage, or null when `abort` stopped the run.
  const Data* run(const std::vector<std::unique_ptr<PostProc>>& steps,
                  const std::vector<Stage>& plan, size_t first, const Data* input,
                  int32_t input_type, bool input_is_borrowed, PipelineContext& ctx,
                  const std::atomic<int32_t>* abort, int32_t& out_type,
                  const Observer& observe) {
    const Data* cur = input;
    int32_t cur_type = input_type;
    bool borrowed = input_is_borrowed;  // never written: the camera's frame
    for (size_t k = first; k < steps.size(); ++k) {
      // The abort flag is looked at between steps, so a step that has begun runs to its end before
      // the frame is dropped.
      if (abort && abort->load()) return nullptr;
      PostProc& step = *steps[k];
      const Stage& st = plan[k];
      // The planned type conversion is skipped as well. The data keeps its real type, which is why
      // cur_type is left alone: the next stage compares against what is actually in the buffer.
      if (st.unchanged) {
        if (observe) observe(k, ctx, *cur);
        continue;
      }
      if (cur_type != st.in_type) {
        Data& dst = slot(st.in_type, cur);
        convert_data(ctx, *cur, dst);
        cur = &dst;
        cur_type = st.in_type;
        borrowed = false;
      }
      // A positive value is the full scale the step is built around. If the data's full scale is
      // 4095 and the step assumes 65535, the samples are multiplied by 65535 / 4095, about 16.004,
      // before the step sees them.
      const double assumed = step.assumed_input_full_scale(st.in_type);
      const double have = effective_max(ctx.current_max_value, st.in_type);
      if (assumed > 0.0 && assumed != have) {
        Data& dst = slot(st.in_type, cur);
        scale_data(*cur, dst, assumed / have);
        // The context has to change together with the pixels; later steps and the final display
        // conversion take their scale from it.
        ctx.current_max_value = assumed;
        cur = &dst;
        borrowed = false;
      }
      Data* out;
      // Such a step gets the same buffer as input and output. A borrowed input is the caller's
      // frame memory, so it is copied into the workspace first.
      if (step.in_place && st.in_type == st.out_type) {
        if (borrowed) {
          Data& dst = slot(st.in_type, cur);
          copy_data(*cur, dst);
          cur = &dst;
          borrowed = false;
        }
        // Dropping const is valid because cur points at a workspace buffer here: borrowed data was
        // replaced just above.
        out = const_cast<Data*>(cur);
      } else {
        out = &slot(st.out_type, cur);
      }
      run_step(step, st.in_type, st.out_type, ctx, *cur, *out);
      cur = out;
      cur_type = st.out_type;
      borrowed = false;
      if (observe) observe(k, ctx, *cur);
    }
    // An abort raised during the last step still discards the result, so the caller publishes
    // nothing for this frame.
    if (abort && abort->load()) return nullptr;
    out_type = cur_type;
    return cur;
  }
};

Pipeline::Pipeline()
    : workspace_(std::make_unique<Workspace>()),
      out_u8_(std::make_unique<Slot>()),
      out_u16_(std::make_unique<Slot>()) {}

// Defined here, where Workspace and Slot are complete types, which unique_ptr needs in order to
// delete them.
Pipeline::~Pipeline() = default;

// A side may be 0 up to and including 32768. Zero is accepted here, but a mono height or width of
// 0 makes run refuse frames.
void Pipeline::allocate(int64_t mono_h, int64_t mono_w, int64_t rgb_h, int64_t rgb_w) {
  for (int64_t v : {mono_h, mono_w, rgb_h, rgb_w})
    if (v < 0 || v > kMaxSide)
      throw ValueError("Pipeline.allocate: image size out of range (" + std::to_string(mono_h) +
                       ", " + std::to_string(mono_w) + ", " + std::to_string(rgb_h) + ", " +
                       std::to_string(rgb_w) + ")");
  std::lock_guard lock(run_mutex_);
  mono_h_ = mono_h;
  mono_w_ = mono_w;
  rgb_h_ = rgb_h;
  rgb_w_ = rgb_w;
  // The rebuild also marks the workspace as unsized, so the next frame resizes it to the new
  // dimensions. It locks state_mutex_ itself and must therefore finish before that lock is taken
  // below.
  rebuild_plan_locked();
  std::lock_guard state(state_mutex_);
  *out_u8_ = Slot{};
  *out_u16_ = Slot{};
}

void Pipeline::release() {
  std::lock_guard lock(run_mutex_);
  workspace_ = std::make_unique<Workspace>();
  std::lock_guard state(state_mutex_);
  *out_u8_ = Slot{};
  *out_u16_ = Slot{};
}

// Takes ownership of the step and inserts it before index. Negative values count from the end,
// then the result is clamped: with 3 steps, -1 inserts before the last one, 10 appends, and -5
// goes to the front.
void Pipeline::add_pp(std::unique_ptr<PostProc> step, std::string key, int64_t index) {
  if (!step) throw ValueError("Pipeline.add_pp: no step given for '" + key + "'");
  std::lock_guard lock(run_mutex_);
  const int64_t n = int64_t(pp_stack_.size());
  if (index < 0) index += n;
  index = std::clamp<int64_t>(index, 0, n);
  // A step that arrives uninitialised is set up with its own image size for the current mode,
  // before it joins the stack.
  if (!step->initialized) step->base_initialization(clr_ ? step->rgb_image_size : step->mono_image_size);
  pp_stack_.insert(pp_stack_.begin() + index, std::move(step));
  pp_types_.insert(pp_types_.begin() + index, std::move(key));
  // Planning throws when a step supports no runnable type. The new entry is then taken out of both
  // lists, which must stay the same length and order, and the earlier stack is planned again
  // before the error goes on to the caller.
  try {
    rebuild_plan_locked();
  } catch (...) {
    pp_stack_.erase(pp_stack_.begin() + index);
    pp_types_.erase(pp_types_.begin() + index);
    rebuild_plan_locked();
    throw;
  }
}

// Negative indices count from the end, so -1 is the last step. Unlike add_pp, an index out of
// range is an error and is not clamped.
void Pipeline::remove_pp(int64_t index) {
  std::lock_guard lock(run_mutex_);
  const int64_t n = int64_t(pp_stack_.size());
  if (index < 0) index += n;
  if (index < 0 || index >= n) throw IndexError("pipeline index out of range");
  // The cleanup has to come before erase, which destroys the step.
  pp_stack_[size_t(index)]->base_cleanup();
  pp_stack_.erase(pp_stack_.begin() + index);
  pp_types_.erase(pp_types_.begin() + index);
  rebuild_plan_locked();
}

void Pipeline::clear_pp() {
  std::lock_guard lock(run_mutex_);
  for (auto& s : pp_stack_) s->base_cleanup();
  pp_stack_.clear();
  pp_types_.clear();
  rebuild_plan_locked();
}

// The sizes are loaded without run_mutex_, so asking for them does not wait for a frame in
// progress.
int64_t Pipeline::get_output_width(bool clr) const { return clr ? rgb_w_.load() : mono_w_.load(); }

int64_t Pipeline::get_output_height(bool clr) const {
  return clr ? rgb_h_.load() : mono_h_.load();
}

ImageSize Pipeline::get_rgb_channel_size() const { return {rgb_h_.load(), rgb_w_.load()}; }

void Pipeline::set_clr(bool clr) {
  std::lock_guard lock(run_mutex_);
  // Setting the current mode again keeps the plan and the published image. A real change drops the
  // outputs, because mono and colour images differ in channel count.
  if (clr_ == clr) return;
  clr_ = clr;
  rebuild_plan_locked();
  std::lock_guard state(state_mutex_);
  *out_u8_ = Slot{};
  *out_u16_ = Slot{};
}

void Pipeline::set_output_type(int32_t type) {
  if (type != PPTYPE_UINT8 && type != PPTYPE_UINT16)
    throw ValueError("output type must be PPTYPE_UINT8 (2) or PPTYPE_UINT16 (4), got " +
                     std::to_string(type));
  std::lock_guard lock(run_mutex_);
  output_type_ = type;
  // The output type affects more than publishing: it decides the cut type when Basic stands alone
  // in colour mode, and whether 16-bit display planes are allocated.
  rebuild_plan_locked();
}

void Pipeline::rebuild_plan() {
  std::lock_guard lock(run_mutex_);
  rebuild_plan_locked();
}

// The caller must hold run_mutex_. The stages are worked out in a local list and moved into plan_
// only once they are all valid, so a throw leaves the previous plan in place.
void Pipeline::rebuild_plan_locked() {
  const size_t n = pp_stack_.size();
  const bool colour = clr_;
  std::vector<Stage> plan(n);
  size_t first = 0;
  uint32_t needed = 0;
  // prev follows the type the data has on reaching the next stage. Mono frames start as uint16;
  // for colour the value is replaced as soon as a cutting head is found.
  int32_t prev = colour ? PPTYPE_FLOAT64 : PPTYPE_UINT16;
  if (colour && n > 0 && pp_stack_[0]->cuts_colour_frame()) {
    // Our Basic cuts the planes straight into the type the next step takes
    // (8-bit for the display when it stands alone); another class cuts to
    // float64.
    int32_t cut = PPTYPE_FLOAT64;
    // The exact class is compared, so a subclass counts as another class. cut_colour relies on
    // this when it casts the head to Basic for the integer cuts.
    if (typeid(*pp_stack_[0]) == typeid(Basic)) {
      if (n > 1)
        cut = pick_type(pp_stack_[1]->supported_input, pp_stack_[1]->preferred_input,
                        PPTYPE_FLOAT64);
      else if (output_type_ != PPTYPE_UINT16)
        cut = PPTYPE_UINT8;
      // Zero means the next step has no runnable input type. The cut falls back to float64 so that
      // type_index does not throw here, and the loop below reports that step by name.
      if (!cut) cut = PPTYPE_FLOAT64;
    }
    plan[0] = {PPTYPE_FRAME, cut, true};
    needed |= 1u << type_index(cut);
    first = 1;
    prev = cut;
  }
  for (size_t k = first; k < n; ++k) {
    const PostProc& s = *pp_stack_[k];
    // Offering the previous output as fallback avoids needless conversions: after a uint16 stage,
    // a step that takes uint8 or uint16 and prefers neither gets uint16.
    const int32_t in = pick_type(s.supported_input, s.preferred_input, prev);
    if (!in)
      throw ValueError("[" + pp_types_[k] + "] supported_input " +
                       std::to_string(s.supported_input) +
                       " holds no type the pipeline runs (uint8, uint16, float64)");
    // An in-place step keeps its input type whenever its output mask allows, even against its
    // preferred output, because the runner can reuse the buffer only if both types are equal.
    int32_t out = s.in_place && (s.supported_output & in)
                      ? in
                      : pick_type(s.supported_output, s.preferred_output, in);
    if (!out)
      throw ValueError("[" + pp_types_[k] + "] supported_output " +
                       std::to_string(s.supported_output) +
                       " holds no type the pipeline runs (uint8, uint16, float64)");
    // Basic changes no pixel of a mono frame: the runner passes the frame on.
    const bool unchanged = !colour && in == out && typeid(s) == typeid(Basic);
    plan[k] = {in, out, false, unchanged};
    needed |= (1u << type_index(in)) | (1u << type_index(out));
    prev = out;
  }
  // Counts stretches of stages with no conversion between them. uint16 to uint16, then uint16 to
  // float64, then uint8 to uint8 gives 2, as the third stage does not take what the second
  // delivers.
  int64_t segments = 0;
  for (size_t k = 0; k < n; ++k)
    if (k == 0 || plan[k].in_type != plan[k - 1].out_type) ++segments;

  // Sized at the next frame: a pipeline being built beside the running one,
  // or one that gets no frames, holds no work buffers.
  workspace_needed_ = needed;
  workspace_sized_ = false;
  plan_ = std::move(plan);
  segment_count_ = segments;

  // What the plan expects of the sample scale, for the information dialog.
  List debug;
  // Replays without pixels what the runner will do to the full scale. Going to an integer type
  // resets m to that type's full scale, while going to float64 keeps it: 4095 stays 4095 through a
  // float64 stage and changes when a uint8 stage follows.
  double m = planned_input_max_;
  int32_t cur = colour ? PPTYPE_FRAME : PPTYPE_UINT16;
  for (size_t k = 0; k < n; ++k) {
    const PostProc& s = *pp_stack_[k];
    const Stage& st = plan_[k];
    double max_in = m, after = m;
    bool scales = false;
    if (!st.cut) {
      if (cur != st.in_type && st.in_type != PPTYPE_FLOAT64) m = full_scale(st.in_type);
      const double assumed = s.assumed_input_full_scale(st.in_type);
      if (assumed > 0.0 && assumed != m) {
        m = assumed;
        scales = true;
      }
      max_in = m;
      if (st.out_type != st.in_type && st.out_type != PPTYPE_FLOAT64) m = full_scale(st.out_type);
      after = m;
    } else if (st.out_type != PPTYPE_FLOAT64) {
      after = m = full_scale(st.out_type);  // cut and converted in one go
    }
    cur = st.out_type;
    debug.push_back(Dict{{"pp_name", pp_types_[k]},
                         {"in_type", int64_t{st.in_type}},
                         {"in_name", pptype_name(st.in_type)},
                         {"out_type", int64_t{st.out_type}},
                         {"out_name", pptype_name(st.out_type)},
                         {"pref_in", int64_t{s.preferred_input}},
                         {"pref_out", int64_t{s.preferred_output}},
                         {"supported_in", int64_t{s.supported_input}},
                         {"supported_out", int64_t{s.supported_output}},
                         {"max_value_input", max_in},
                         {"max_value_after", after},
                         {"scales_data", scales},
                         {"enabled", true}});
  }
  // Locked only for handing over the finished list, so readers of the debug plan do not wait while
  // it is built.
  std::lock_guard state(state_mutex_);
  plan_debug_ = std::move(debug);
}

List Pipeline::execution_plan_debug() const {
  std::lock_guard state(state_mutex_);
  return plan_debug_;
}

Dict Pipeline::get_context() const {
  std::lock_guard state(state_mutex_);
  return context_dict(last_context_);
}

bool Pipeline::process_mono(const Frame& frame) { return run(frame, false); }

bool Pipeline::process_color(const Frame& frame) { return run(frame, true); }

// Returns true once the frame is published and false when an abort stopped it; wrong modes, sizes
// or missing buffers throw. A frame dropped by an abort leaves the earlier output and context in
// place.
bool Pipeline::run(const Frame& frame, bool colour) {
  std::lock_guard lock(run_mutex_);
  if (colour != clr_)
    throw RuntimeError(colour ? "Pipeline is set up for mono processing, not colour"
                              : "Pipeline is set up for colour processing, not mono");
  const int64_t h = mono_h_, w = mono_w_;
  if (h <= 0 || w <= 0) throw RuntimeError("Pipeline buffers are not allocated");
  if (frame.data == nullptr) throw ValueError("Frame has no pixel buffer");
  // The pixels are wrapped below with the pipeline's own height and width, so a smaller frame
  // would be read past its end.
  if (frame.width != w || frame.height != h)
    throw ValueError("Frame of " + std::to_string(frame.width) + "x" +
                     std::to_string(frame.height) + " does not match the pipeline's " +
                     std::to_string(w) + "x" + std::to_string(h));
  if (colour && (plan_.empty() || !plan_[0].cut))
    throw RuntimeError("Colour processing needs the 'basic' step at the head of the pipeline");

  const double input_max = frame_full_scale(frame);
  // The stage types do not depend on this value, but the scales in the debug list do, so the plan
  // is rebuilt only when it changes, for example when the camera's bit depth is switched.
  if (input_max != planned_input_max_) {
    planned_input_max_ = input_max;
    rebuild_plan_locked();
  }

  if (!workspace_sized_) {
    workspace_->size_for(workspace_needed_, clr_, mono_h_, mono_w_, rgb_h_, rgb_w_,
                         output_type_ == PPTYPE_UINT16);
    workspace_sized_ = true;
  }

  PipelineContext ctx;
  ctx.sensor_width = frame.width;
  ctx.sensor_height = frame.height;
  ctx.sensor_bit_depth = frame.bit_depth;
  ctx.sensor_max_value = frame.max_value;
  ctx.current_max_value = input_max;
  ctx.current_min_value = 0.0;
  ctx.frame_width = w;
  ctx.frame_height = h;

  int32_t out_type = 0;
  if (!colour) {
    // Wraps the caller's memory without copying, so frame.data must stay valid until run returns.
    // With no steps, or only unchanged ones, the runner hands this same Mat back and publish reads
    // the camera's pixels directly.
    const cv::Mat input(int(h), int(w), CV_16UC1, frame.data);
    Runner<cv::Mat> runner{workspace_->mono};
    const cv::Mat* out = runner.run(pp_stack_, plan_, 0, &input, PPTYPE_UINT16, true, ctx,
                                    &abort_requested, out_type, {});
    if (!out) return false;
    publish(out, nullptr, ctx);
    return true;
  }
  // The runner first looks at the flag after the cut, so it is checked here to spare the cutting
  // work.
  if (abort_requested.load()) return false;
  Runner<Planes> runner{workspace_->colour};
  Planes& cut = runner.slot(plan_[0].out_type, nullptr);
  // From here on the context gives the size of the cut planes, not of the sensor frame, and it
  // must do so before the cutting step receives it.
  ctx.frame_width = rgb_w_;
  ctx.frame_height = rgb_h_;
  cut_colour(ctx, frame, cut);
  const Planes* out = runner.run(pp_stack_, plan_, 1, &cut, plan_[0].out_type, false, ctx,
                                 &abort_requested, out_type, {});
  if (!out) return false;
  publish(nullptr, out, ctx);
  return true;
}

// The depth of the target planes selects the route. The plan gives an integer cut only to a head
// that is exactly Basic, which is what makes the static_cast valid.
void Pipeline::cut_colour(PipelineContext& ctx, const Frame& frame, Planes& cut) {
  if (cut[0].depth() == CV_64F)
    pp_stack_[0]->pp_clr_frame_float64(ctx, frame, cut[0], cut[1], cut[2]);
  else
    static_cast<Basic&>(*pp_stack_[0]).cut_planes(ctx, frame, cut);
}

void Pipeline::publish(const cv::Mat* mono, const Planes* planes, const PipelineContext& ctx) {
  const bool recording = output_type_ == PPTYPE_UINT16;
  // Conversion into work runs without state_mutex_: readers can only obtain the published buffer,
  // and this call has made sure that none of them still holds the one about to be written.
  out_u8_->free_work();
  if (mono) {
    make_sized(out_u8_->work, mono->rows, mono->cols, CV_8UC1);
    to_display_u8(ctx, *mono, out_u8_->work);
    if (recording) {
      // This slot needs no free_work, because get_output clones the 16-bit image and so leaves no
      // reader attached to it.
      make_sized(out_u16_->work, mono->rows, mono->cols, CV_16UC1);
      // Converted with a copy of the context, since the conversion may change the scale and
      // last_context_ must describe the data as the last step left it.
      PipelineContext c = ctx;
      convert_plane(c, *mono, out_u16_->work);
    }
  } else {
    Workspace& ws = *workspace_;
    const int rows = (*planes)[0].rows, cols = (*planes)[0].cols;
    // 8-bit planes at full scale are interleaved as they are.
    const bool shown_as_is = (*planes)[0].depth() == CV_8U && ctx.current_max_value == MAX_UINT8_D;
    if (!shown_as_is)
      for (size_t k = 0; k < 3; ++k) to_display_u8(ctx, (*planes)[k], ws.display_u8[k]);
    make_sized(out_u8_->work, rows, cols, CV_8UC3);
    cv::merge(shown_as_is ? planes->data() : ws.display_u8.data(), 3, out_u8_->work);
    if (recording) {
      // Each plane starts from a fresh copy of the context, so all three are converted with the
      // same incoming scale.
      for (size_t k = 0; k < 3; ++k) {
        PipelineContext c = ctx;
        convert_plane(c, (*planes)[k], ws.display_u16[k]);
      }
      make_sized(out_u16_->work, rows, cols, CV_16UC3);
      cv::merge(ws.display_u16.data(), 3, out_u16_->work);
    }
  }
  // Only the swaps and the context are under the lock, so readers are held up briefly and never
  // see a half-written image or a context from another frame.
  std::lock_guard state(state_mutex_);
  std::swap(out_u8_->work, out_u8_->published);
  // Without recording, the 16-bit image is dropped so that it cannot linger beside newer 8-bit
  // frames.
  if (recording)
    std::swap(out_u16_->work, out_u16_->published);
  else
    out_u16_->published.release();
  last_context_ = ctx;
  // Raised after the swap and still under the lock, so a reader who notices the new count and then
  // fetches the image gets that frame or a later one.
  output_counter.fetch_add(1);
}

// Returns an independent copy, or an empty Mat if nothing is published or the published image is
// colour.
cv::Mat Pipeline::get_mono_u8() const {
  cv::Mat out;
  copy_display_u8(false, out);
  return out;
}

cv::Mat Pipeline::get_color_u8() const {
  cv::Mat out;
  copy_display_u8(true, out);
  return out;
}

// Returns a header on the published pixels, not a copy. Holding it keeps the buffer from being
// overwritten, so the caller must treat the image as read-only and should let go soon, or further
// buffers get allocated.
cv::Mat Pipeline::share_display_u8(bool colour) const {
  std::lock_guard state(state_mutex_);
  const cv::Mat& m = out_u8_->published;
  if (m.empty() || m.channels() != (colour ? 3 : 1)) return {};
  return m;
}

bool Pipeline::copy_display_u8(bool colour, cv::Mat& dst) const {
  std::lock_guard state(state_mutex_);
  const cv::Mat& m = out_u8_->published;
  // The channel count tells which mode made the image. On a mismatch or an empty output, dst is
  // left as it was.
  if (m.empty() || m.channels() != (colour ? 3 : 1)) return false;
  m.copyTo(dst);
  return true;
}

Planes Pipeline::get_planar_output(std::string_view type) {
  if (type != "u8")
    throw ValueError("get_planar_output: unsupported type '" + std::string(type) +
                     "' (only 'u8')");
  Planes planes;
  // The copy is split after the lock has been released. Without a colour output the three planes
  // come back empty.
  const cv::Mat rgb = get_color_u8();
  if (!rgb.empty()) cv::split(rgb, planes.data());
  return planes;
}

cv::Mat Pipeline::get_output() const {
  std::lock_guard state(state_mutex_);
  // Cloned under the lock, so the caller may change the result. It is empty if no frame has been
  // published in the selected type.
  return (output_type_ == PPTYPE_UINT16 ? out_u16_->published : out_u8_->published).clone();
}

// Feeds a synthetic frame through the current stack and returns the context and sample statistics
// after each step, without publishing a result.
Dict Pipeline::run_full_inspection(int64_t bit_depth, int64_t max_value, int64_t height,
                                   int64_t width, const std::string& pattern) {
  if (height <= 0 || width <= 0 || height > kMaxSide || width > kMaxSide)
    throw ValueError("run_full_inspection: frame size out of range (" + std::to_string(height) +
                     ", " + std::to_string(width) + ")");
  // These limits also keep the casts to uint16_t below from cutting off digits.
  if (bit_depth < 1 || bit_depth > 16 || max_value < 0 || max_value > 65535)
    throw ValueError("run_full_inspection: bit depth " + std::to_string(bit_depth) +
                     " or maximum " + std::to_string(max_value) + " out of range");
  auto frame = Frame::allocate(width, height, uint16_t(bit_depth), uint16_t(max_value));
  cv::Mat sensor(int(height), int(width), CV_16UC1, frame->data);
  const auto M = uint16_t(max_value);
  if (pattern == "gradient") {
    // Only the first row is computed, the others are copies. With 5 columns and a maximum of 4095,
    // column 2 gets 2 * 4095 / 4 = 2047.5, rounded to 2048. A single column would divide by 0,
    // hence the divisor of at least 1.
    for (int c = 0; c < sensor.cols; ++c)
      sensor.at<uint16_t>(0, c) =
          uint16_t(std::lround(double(c) * M / double(std::max(1, sensor.cols - 1))));
    for (int r = 1; r < sensor.rows; ++r) sensor.row(0).copyTo(sensor.row(r));
  } else if (pattern == "checkerboard") {
    // Squares of 8 by 8 pixels starting with 0 at the top left: row 0, column 8 gives 0 + 1, which
    // is odd and so the maximum, while row 8, column 8 gives 2 and so 0.
    for (int r = 0; r < sensor.rows; ++r)
      for (int c = 0; c < sensor.cols; ++c)
        sensor.at<uint16_t>(r, c) = ((r / 8 + c / 8) & 1) ? M : 0;
  } else if (pattern == "uniform_mid") {
    sensor.setTo(M / 2);
  } else if (pattern == "uniform_max") {
    sensor.setTo(M);
  } else {
    throw ValueError("Unknown inspection pattern: " + pattern +
                     " (gradient, checkerboard, uniform_mid, uniform_max)");
  }

  // Taken after the test frame is built, so live frames wait only for the inspection run. The
  // steps used are the live ones, which must not process two frames at once.
  std::lock_guard lock(run_mutex_);
  const bool colour = clr_;
  if (colour && (plan_.empty() || !plan_[0].cut))
    throw RuntimeError("Colour processing needs the 'basic' step at the head of the pipeline");
  // Gives colour inspection a usable plane size of 400 when allocate has set none.
  const int64_t rh = rgb_h_ > 0 ? rgb_h_.load() : 400, rw = rgb_w_ > 0 ? rgb_w_.load() : 400;

  PipelineContext ctx;
  ctx.sensor_width = width;
  ctx.sensor_height = height;
  ctx.sensor_bit_depth = uint16_t(bit_depth);
  ctx.sensor_max_value = M;
  ctx.current_max_value = frame_full_scale(*frame);
  ctx.frame_width = colour ? rw : width;
  ctx.frame_height = colour ? rh : height;

  double lo, hi;
  cv::minMaxLoc(sensor, &lo, &hi);
  // The initial context is turned into a Dict before the run, because the steps change ctx as they
  // go.
  Dict result{{"status", "completed"},
              {"pp_count", int64_t(pp_stack_.size())},
              {"input_frame", Dict{{"height", height},
                                   {"width", width},
                                   {"bit_depth", bit_depth},
                                   {"max_value", max_value},
                                   {"actual_min", lo},
                                   {"actual_max", hi},
                                   {"actual_mean", cv::mean(sensor)[0]}}},
              {"initial_context", context_dict(ctx)}};
  List steps;
  auto record = [&](size_t k, const PipelineContext& c, const cv::Mat* planes, size_t count) {
    steps.push_back(Dict{{"status", "stepped"},
                         {"step", int64_t(k)},
                         {"pp_name", pp_types_[k]},
                         {"snapshot", context_dict(c)},
                         {"buffer_stats", buffer_stats(planes, count)}});
  };

  // Private buffers: the live outputs and workspace stay untouched.
  Workspace ws;
  std::vector<Stage> plan = plan_;
  // Buffers for all three types are provided, so the plan's own mask of needed types is not
  // consulted.
  uint32_t all_types = 0b111;
  ws.size_for(all_types, colour, height, width, rh, rw, false);
  int32_t out_type = 0;
  if (!colour) {
    Runner<cv::Mat> runner{ws.mono};
    // No abort flag is passed: a pending abort for live frames does not cut the inspection short.
    runner.run(pp_stack_, plan, 0, &sensor, PPTYPE_UINT16, true, ctx, nullptr, out_type,
               [&](size_t k, const PipelineContext& c, const cv::Mat& m) { record(k, c, &m, 1); });
  } else {
    Runner<Planes> runner{ws.colour};
    Planes& cut = runner.slot(plan[0].out_type, nullptr);
    cut_colour(ctx, *frame, cut);
    // The runner starts at stage 1 in colour mode, so the cut has to be recorded here as step 0.
    record(0, ctx, cut.data(), 3);
    runner.run(pp_stack_, plan, 1, &cut, plan[0].out_type, false, ctx, nullptr, out_type,
               [&](size_t k, const PipelineContext& c, const Planes& p) {
                 record(k, c, p.data(), 3);
               });
  }
  result.set("steps", std::move(steps));
  return result;
}

}  // namespace pelorix
