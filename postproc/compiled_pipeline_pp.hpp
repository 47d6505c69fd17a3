// Compiled pipelines in the program: the registry of pipeline libraries
// (tools/compiled_pipeline_abi.h, each with its manifest beside it) and the
// step class CompiledPipelinePP, which runs one library as a single step of a
// session's chain.
//
// A registered pipeline is known by its name, the stem of its library file.
// The registry reads manifests only; a library is loaded when a step of it is
// made. Sessions get a settings entry per pipeline from settings_for.
//
// Threads: the registry is called from the GUI thread and guards its table
// with a lock; a step runs on its session's worker like every step.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "postproc/base_steps.hpp"
#include "tools/build_pipeline/pipeline_name.hpp"
#include "tools/pipeline_loader.hpp"

namespace pelorix {

// $XDG_DATA_HOME/Pelorix/pipelines (XDG_DATA_HOME defaulting to
// ~/.local/share), where compiles write and copies go.
std::filesystem::path standard_canonical_dir();

struct CompiledPipelineEntry {
  std::string name;
  std::filesystem::path dll_path;  // absolute
  std::vector<std::string> pp_chain;
  bool supports_mono = true;
  bool supports_color = false;
  PipelineInfo info;
};

class CompiledPipelineRegistry {
 public:
  // `scanned_dirs`: the folders scan() reads, the canonical one first. By
  // default the canonical folder and the package's own "pipelines" folder.
  explicit CompiledPipelineRegistry(std::vector<std::filesystem::path> scanned_dirs = {});

  std::filesystem::path canonical_dir() const;
  std::vector<std::filesystem::path> default_dirs() const;

  // Registers every library with an accepted manifest in the scanned folders
  // and their sub-folders one level down; others are skipped with a log
  // line. Returns how many were registered.
  int scan();
  // Registers the library under its stem (replacing an earlier one of that
  // name) and returns the name; none when the manifest beside it is missing
  // or malformed, the name is not a valid pipeline name or no such file
  // exists (logged as a warning).
  std::optional<std::string> register_pipeline(const std::filesystem::path& dll_path);
  std::optional<CompiledPipelineEntry> get(const std::string& name) const;
  // Registered names in ascending order.
  std::vector<std::string> names() const;
  // The names that run in colour (true) or mono (false) mode.
  std::vector<std::string> names_for_mode(bool clr) const;
  bool is_compiled(const std::string& name) const;
  // The settings entry of pipeline `name` at that geometry: enabled, the two
  // sizes (rows, columns) and the three channel centres (row, column; none
  // when not given). None when the name is not registered.
  std::optional<Dict> settings_for(const std::string& name, ImageSize mono_size,
                                   ImageSize rgb_size, const Value& red_centre = {},
                                   const Value& green_centre = {},
                                   const Value& blue_centre = {}) const;
  // The step class of a registered pipeline: it makes CompiledPipelinePP
  // steps over that library. KeyError for an unknown name.
  StepClass step_class(const std::string& name) const;

 private:
  std::vector<std::filesystem::path> dirs_;
  mutable std::mutex mutex_;
  std::map<std::string, CompiledPipelineEntry, std::less<>> entries_;
};

// Whether the library lies inside one of `dirs`, both taken with links
// resolved; a path that cannot be resolved is outside.
bool is_inside_dirs(const std::filesystem::path& dll_path,
                    const std::vector<std::filesystem::path>& dirs);

// Copies a pipeline library into `canonical` so that a scan finds it: a
// library whose folder holds SDK_MANIFEST.json brings its whole folder
// (canonical/<folder name>), any other goes to canonical/<stem> with its
// manifest. Files keep their modification times; what is there is replaced
// only once the copy is complete (a temporary sibling renamed into place),
// so a failure leaves the source and the old copy as they were, and a
// loaded library is never written over. A source that already is the
// destination is not copied. Returns the library's path in its new place;
// std::filesystem::filesystem_error on failure.
std::filesystem::path copy_pipeline_into(const std::filesystem::path& canonical,
                                         const std::filesystem::path& src_dll);

// One compiled pipeline library as a step. Mono: the 16-bit frame in, the
// library's output out. Colour: at the head of the chain it cuts the three
// planes as `basic` does (centres from its settings entry), runs them through
// the library and hands on its output as float64 planes; the steps after it
// see data at the output's full scale.
class CompiledPipelinePP : public PostProc {
 public:
  // Loads the library (FileNotFoundError / RuntimeError of the loader).
  // RuntimeError when the library does not run in the mode asked for.
  CompiledPipelinePP(std::string name, const std::filesystem::path& dll_path, ImageSize mono,
                     ImageSize rgb, bool clr);
  ~CompiledPipelinePP() override;

  // Creates the library's instance for both sizes.
  void individual_initialization(ImageSize size) override;
  void individual_cleanup() override;
  // Channel centres (row, column) for the colour cut; a missing or none
  // centre keeps the current one.
  void set_individual_settings(const Dict& settings) override;
  void update_settings(const Dict& settings, bool clr) override;
  Dict info() const override;

  bool cuts_colour_frame() const override { return clr != 0; }
  void pp_clr_frame_float64(PipelineContext& ctx, const Frame& frame, cv::Mat& red,
                            cv::Mat& green, cv::Mat& blue) override;
  void pp_uint16_uint8(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) override;
  void pp_uint16_uint16(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) override;
  void pp_uint16_float64(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) override;

  const std::string& name() const { return name_; }
  const CompiledPipelineLoader& loader() const { return *loader_; }
  CompiledPipelineLoader& loader() { return *loader_; }

 private:
  void check_mode(bool colour) const;
  void run_mono(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out);
  // The full scale of the library's output for data that came in at `in_scale`.
  double output_scale(double in_scale) const;

  std::string name_;
  std::unique_ptr<CompiledPipelineLoader> loader_;
  PipelineInfo manifest_;
  int32_t output_type_ = PPTYPE_UINT8;
  Basic cutter_;
  Planes cut_;  // the cut planes handed to the library
};

}  // namespace pelorix
