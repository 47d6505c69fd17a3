// The pipeline runner: one ordered chain of processing steps run on a Frame.
//
// The runner decides types, buffers and order; steps compute. At each plan
// rebuild it negotiates every step's input and output type from the step's
// preferred and supported masks, and sizes the buffers the plan needs; a
// frame then runs without allocating. It keeps the sample scale right: the
// context's current_max_value follows the data, the runner rescales data to
// the full scale a step's path assumes (PostProc::assumed_input_full_scale),
// and the display output is scaled from the data's full scale to 255, so a
// 10-bit frame reaches the display at its brightness through any chain.
//
// Threads: one thread runs frames (the session worker, or a caller of
// process_mono/process_color); any other thread may change the chain, read
// the outputs and query the plan. Chain changes wait for a running frame to
// end (callers pause processing first so that the wait is short). Outputs
// never leave the runner: each frame is written into a spare buffer that is
// swapped in under a short lock, and readers get copies.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "postproc/base.hpp"

namespace pelorix {

class Pipeline {
 public:
  Pipeline();
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Stores the sizes (rows, columns) and sizes the buffers of the current
  // mode. ValueError for a negative or too large size.
  void allocate(int64_t mono_h, int64_t mono_w, int64_t rgb_h, int64_t rgb_w);
  // Frees every buffer and output; the chain stays.
  void release();

  // Inserts a step at `index` (Python's list.insert: negative counts from the
  // end, out of range goes to the nearest end), initialises it for the
  // current mode when it is not initialised, and rebuilds the plan. A step
  // the plan cannot use is removed again and the error raised.
  void add_pp(std::unique_ptr<PostProc> step, std::string key, int64_t index);
  // Removes the step at `index` (negative counts from the end); IndexError
  // "pipeline index out of range" otherwise.
  void remove_pp(int64_t index);
  void clear_pp();

  // The chain. Change it only through add_pp, remove_pp and clear_pp.
  size_t size() const { return pp_stack_.size(); }
  const std::vector<std::string>& pp_types() const { return pp_types_; }
  const std::vector<std::unique_ptr<PostProc>>& pp_stack() const { return pp_stack_; }

  // Runs `fn` while no frame is in the chain, for callers that change steps
  // (settings, sizes). Waits for a running frame to end.
  template <class F>
  decltype(auto) exclusive(F&& fn) {
    std::lock_guard lock(run_mutex_);
    return fn();
  }

  int64_t get_output_width(bool clr) const;
  int64_t get_output_height(bool clr) const;
  // (rows, columns) of the colour channel images.
  ImageSize get_rgb_channel_size() const;

  bool clr() const { return clr_.load(); }
  // Switches the mode: the plan is rebuilt and the buffers of the new mode
  // sized.
  void set_clr(bool clr);
  int32_t output_type() const { return output_type_.load(); }
  // PPTYPE_UINT8 (display) or PPTYPE_UINT16 (recording); ValueError for
  // another value.
  void set_output_type(int32_t type);

  int64_t mono_h() const { return mono_h_.load(); }
  int64_t mono_w() const { return mono_w_.load(); }
  int64_t rgb_h() const { return rgb_h_.load(); }
  int64_t rgb_w() const { return rgb_w_.load(); }
  // Maximal runs of steps joined without a conversion by the runner.
  int64_t segment_count() const { return segment_count_.load(); }

  // Renegotiates types and sizes the buffers; ValueError naming the step when
  // a step supports no type the runner handles.
  void rebuild_plan();
  // One dictionary per step: pp_name, in_type, in_name, out_type, out_name,
  // pref_in, pref_out, supported_in, supported_out, max_value_input,
  // max_value_after, scales_data, enabled.
  List execution_plan_debug() const;
  // The context of the last published frame.
  Dict get_context() const;

  // Run the chain on the frame and publish its outputs. False when the run
  // stopped early because abort_requested was set (nothing is published).
  // Errors raise: buffers not allocated, a frame of another size, colour
  // processing without the `basic` step at the head, a failing step.
  bool process_mono(const Frame& frame);
  bool process_color(const Frame& frame);

  // The latest 8-bit output, as a new array: (rows, columns) grey in mono
  // mode, (rows, columns) of interleaved RGB in colour mode; empty when
  // there is none.
  cv::Mat get_mono_u8() const;
  cv::Mat get_color_u8() const;
  // Copies the latest 8-bit output of that mode into `dst` (reallocated only
  // when its shape differs); false when there is none.
  bool copy_display_u8(bool colour, cv::Mat& dst) const;
  // The latest 8-bit output of that mode itself, without a copy; empty when
  // there is none. Later outputs go to other buffers for as long as the
  // caller holds it, so its content stays as it is.
  cv::Mat share_display_u8(bool colour) const;
  // The latest colour output as three planes (red, green, blue) of type
  // "u8"; ValueError for another type name. Empty planes when there is none.
  Planes get_planar_output(std::string_view type);
  // The latest output in output_type (uint16 when recording), as a new
  // array, or empty.
  cv::Mat get_output() const;

  // Traces a synthetic frame through the chain without touching the live
  // outputs. Patterns: "gradient", "checkerboard", "uniform_mid",
  // "uniform_max".
  Dict run_full_inspection(int64_t bit_depth, int64_t max_value, int64_t height, int64_t width,
                           const std::string& pattern);

  // Set by other threads to stop a running frame after its current step.
  // The runner never clears it: whoever pauses clears it when resuming.
  std::atomic<int32_t> abort_requested{0};
  // Moves with every published output.
  std::atomic<int64_t> output_counter{0};

 private:
  struct Stage {
    int32_t in_type;   // PPTYPE_FRAME for the colour cut
    int32_t out_type;
    bool cut;
    bool unchanged = false;  // the step would change nothing: not run
  };
  struct Workspace;
  struct Slot;
  template <class Data>
  struct Runner;

  void rebuild_plan_locked();
  bool run(const Frame& frame, bool colour);
  // The colour cut of the head step into the planes of the plan's cut type.
  void cut_colour(PipelineContext& ctx, const Frame& frame, Planes& cut);
  void publish(const cv::Mat* mono, const Planes* planes, const PipelineContext& ctx);

  // Held while a frame runs and while the chain or the plan changes.
  mutable std::recursive_mutex run_mutex_;
  std::vector<std::unique_ptr<PostProc>> pp_stack_;
  std::vector<std::string> pp_types_;
  std::vector<Stage> plan_;
  std::unique_ptr<Workspace> workspace_;
  // The sample types the plan runs (type-index bits); the workspace holds
  // them once a frame has come since the plan was made.
  uint32_t workspace_needed_ = 0;
  bool workspace_sized_ = false;

  std::atomic<bool> clr_{false};
  std::atomic<int32_t> output_type_{PPTYPE_UINT8};
  std::atomic<int64_t> mono_h_{0}, mono_w_{0}, rgb_h_{0}, rgb_w_{0};
  std::atomic<int64_t> segment_count_{0};

  // Guards what other threads read: published outputs, the last context and
  // the plan description.
  mutable std::mutex state_mutex_;
  std::unique_ptr<Slot> out_u8_;
  std::unique_ptr<Slot> out_u16_;
  PipelineContext last_context_{};
  List plan_debug_;
  double planned_input_max_ = 1023.0;
};

}  // namespace pelorix
