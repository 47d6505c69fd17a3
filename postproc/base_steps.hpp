// The steps the step base supplies itself: `Basic` (image geometry and the
// colour cut from the sensor frame), `SingleChannel` (one colour channel as
// grey), plus the factory type through which sessions and the Manager create
// steps by key.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "postproc/base.hpp"

namespace pelorix {

// Creates a step: (mono_image_size, rgb_image_size, clr).
using StepFactory = std::function<std::unique_ptr<PostProc>(ImageSize, ImageSize, bool)>;

template <class Step>
StepFactory step_factory() {
  return [](ImageSize mono, ImageSize rgb, bool clr) -> std::unique_ptr<PostProc> {
    return std::make_unique<Step>(mono, rgb, clr);
  };
}

// One entry of a step-key to step-class map.
struct StepClass {
  std::string class_name;
  StepFactory create;
};

// Step key to step class, in insertion order.
class StepClassMap {
 public:
  using Entry = std::pair<std::string, StepClass>;

  StepClassMap() = default;
  StepClassMap(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  const StepClass* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces an entry in place or appends it.
  void set(std::string key, StepClass cls);
  bool erase(std::string_view key);
  size_t size() const { return entries_.size(); }
  std::vector<std::string> keys() const;
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// The `basic` step: holds the image geometry. In colour mode the runner asks it
// to cut the three channel images out of the mono sensor frame; in mono mode
// it changes no pixel.
class Basic : public PostProc {
 public:
  Basic(ImageSize mono_image_size, ImageSize rgb_image_size, bool clr);

  // Reads red_channel_centre, green_channel_centre and blue_channel_centre as
  // (row, column); a missing key keeps the current centre.
  void set_individual_settings(const Dict& settings) override;
  Dict info() const override;
  bool cuts_colour_frame() const override { return true; }

  // Each plane is the region of the plane's size centred on its channel
  // centre; the parts of a region outside the frame are black. Samples keep
  // their values (the context's current_max_value still describes them).
  void pp_clr_frame_float64(PipelineContext& ctx, const Frame& frame, cv::Mat& red, cv::Mat& green,
                            cv::Mat& blue) override;
  // The same cut straight into planes of another sample type: the values of
  // the float64 cut after the runner's standard conversion (convert_plane)
  // to that type, and the context as that conversion leaves it; no float64
  // planes in between.
  void cut_planes(PipelineContext& ctx, const Frame& frame, Planes& out);

  // (row, column) of red, green, blue.
  std::array<std::array<int64_t, 2>, 3> centres{};

 protected:
  // Whether OpenCV's conversion straight from 16-bit samples gives the
  // values of the float64 cut's conversion for every sample value, at the
  // context's full scale and into `depth`.
  virtual bool direct_cut_exact(const PipelineContext& ctx, int depth) const;

 private:
  // direct_cut_exact for the last full scale and type checked.
  bool cut_direct_ = false;
  double cut_check_scale_ = 0.0;
  int cut_check_depth_ = -1;
  cv::Mat cut_rows_;
};

// `singleChannel`: in colour mode every output plane is a copy of the chosen
// channel (0 red, 1 green, 2 blue), which shows that channel as grey; in mono
// mode it changes no pixel.
class SingleChannel : public TypedPostProc<SingleChannel> {
 public:
  SingleChannel(ImageSize mono_image_size, ImageSize rgb_image_size, bool clr);

  // `channel`: 0, 1 or 2 (ValueError otherwise; the step keeps its channel).
  void set_individual_settings(const Dict& settings) override;
  Dict info() const override;

  template <class In, class Out>
  void run(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
    convert_plane(ctx, in, out);
  }
  template <class In, class Out>
  void run_clr(PipelineContext& ctx, const Planes& in, Planes& out) {
    const double incoming = ctx.current_max_value;
    // The chosen plane is written first: with one buffer as in and out it is
    // then still intact when the other planes copy it.
    const int order[3] = {channel, (channel + 1) % 3, (channel + 2) % 3};
    for (int k : order) {
      ctx.current_max_value = incoming;
      convert_plane(ctx, in[size_t(channel)], out[size_t(k)]);
    }
  }

  int channel = 2;
};

// The class name of a step object, without namespace ("Basic").
std::string step_class_name(const PostProc& step);

}  // namespace pelorix
