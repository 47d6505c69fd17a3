// Runs a compiled pipeline library (tools/compiled_pipeline_abi.h) on frames:
// loads it, binds its exports, creates an instance for a mono and an RGB
// size, processes frames into output buffers allocated once per creation and
// hands out copies of the results. One loader serves one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <opencv2/core/mat.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tools/compiled_pipeline_abi.h"

namespace pelorix {

class SharedLibrary;

inline constexpr int MIN_SPEC_VERSION_MAJOR = 2;

// The manifest beside a compiled pipeline, as read.
struct PipelineInfo {
  std::string spec_version;
  std::string profile_name;
  std::string compile_timestamp;
  std::string pelorix_version;
  int64_t pp_count = 0;
  std::string pp_chain;  // step keys joined with ";"
  int64_t input_bit_depth = 0;
  int64_t input_max_value = 0;
  bool supports_mono = false;
  bool supports_color = false;
  int64_t output_dtype = 0;  // 0 uint8, 1 uint16, 2 float64, as the library declares

  std::string output_dtype_name() const;  // "uint8", "uint16", "float64" or "unknown"
  std::vector<std::string> pp_list() const;
  // PipelineInfo(profile='...', chain='...', output=uint8)
  std::string repr() const;
  bool operator==(const PipelineInfo&) const = default;
};

// "<stem>_manifest.json" beside the library.
std::filesystem::path manifest_path_for(const std::filesystem::path& dll_path);

// Reads the manifest beside `dll_path`; its "output_dtype" (a type name or
// code) fills output_dtype. No manifest gives a new record.
// RuntimeError "Failed to read manifest: ..." when it cannot be read, does not
// parse or holds a key of the wrong kind; RuntimeError naming the library and
// its spec_version when the major version is missing or below 2.
PipelineInfo read_pipeline_manifest(const std::filesystem::path& dll_path);

struct PipelineDependencies {
  bool crt_ok = true;
  bool fftw_ok = true;
  bool opencv_ok = true;
  bool all_ok = true;
  std::string missing;
  bool available = false;  // the library has the dependency check
};

class CompiledPipelineLoader {
 public:
  // Loads the library and binds its exports. FileNotFoundError "DLL not
  // found: <path>"; RuntimeError "Failed to load DLL: ..." or "DLL missing
  // required ABI v2 function: ...".
  explicit CompiledPipelineLoader(std::filesystem::path dll_path);
  // Destroys a live instance.
  ~CompiledPipelineLoader();
  CompiledPipelineLoader(const CompiledPipelineLoader&) = delete;
  CompiledPipelineLoader& operator=(const CompiledPipelineLoader&) = delete;

  // Destroys an existing instance first; an RGB size of 0 takes the mono
  // size. The output buffers take the element type the library declares in
  // its manifest or its information record (PipelineInfoRecord); a library
  // that declares none, an unknown one or two different ones is refused
  // (RuntimeError). A refused manifest or type leaves the new instance
  // without output buffers, so nothing can be processed until a create
  // succeeds.
  void create(int64_t mono_width, int64_t mono_height, int64_t rgb_width = 0,
              int64_t rgb_height = 0);
  void destroy();

  // A width or height of 0 takes the created size. A frame of another type
  // is converted to 16-bit samples without scaling (fractions truncated,
  // values out of range saturated) and made contiguous only where needed.
  // Returns the library's status unchanged.
  int process_mono(const cv::Mat& frame, int64_t width = 0, int64_t height = 0,
                   int64_t bit_depth = 10, int64_t max_value = 1023);
  // Copies of the mono output when it has that sample type.
  std::optional<cv::Mat> get_output_mono_u8() const;
  std::optional<cv::Mat> get_output_mono_u16() const;
  std::optional<cv::Mat> get_output_mono_f64() const;

  PipelineDependencies check_dependencies() const;

  bool has_wb_state() const { return wb_.has_value(); }
  // -1 without an instance or without the white-balance group.
  int set_wb_matrices(const cv::Mat& red, const cv::Mat& green, const cv::Mat& blue);
  int compute_wb_from_frame(const cv::Mat& red, const cv::Mat& green, const cv::Mat& blue,
                            std::pair<int64_t, int64_t> roi_center,
                            std::pair<int64_t, int64_t> roi_size);
  void reset_wb();

  bool has_color() const { return process_color_ != nullptr; }
  // Planes of 64-bit floats (TypeError "Expected float64, got <type>").
  int process_color(const cv::Mat& red, const cv::Mat& green, const cv::Mat& blue,
                    int64_t width = 0, int64_t height = 0, int64_t bit_depth = 10,
                    int64_t max_value = 1023);
  std::optional<std::array<cv::Mat, 3>> get_output_clr() const;
  // The output buffers themselves, for a caller that copies them into its
  // own buffers per frame (no allocation); overwritten by the next call,
  // empty until a create succeeded.
  const cv::Mat& mono_output() const { return mono_out_; }
  const std::array<cv::Mat, 3>& color_output() const { return color_out_; }

  // The record of the last create; none before the first.
  const std::optional<PipelineInfo>& info() const { return info_; }
  bool is_loaded() const { return loaded_; }
  bool is_created() const { return handle_ != nullptr; }
  const std::string& dll_path() const { return dll_path_; }
  // CompiledPipelineLoader('<name>', created|loaded|unloaded)
  std::string repr() const;

 private:
  struct WbGroup {
    pipeline_set_wb_matrices_fn set;
    pipeline_compute_wb_matrices_fn compute;
    pipeline_reset_wb_matrices_fn reset;
  };

  void load_dll();
  // The output type code the library declares (manifest or information
  // record; they must agree). RuntimeError when it declares none usable.
  int64_t declared_output_dtype(std::optional<int64_t> from_manifest) const;
  void allocate_output_buffers();
  std::optional<cv::Mat> mono_output_of(int depth) const;

  std::string dll_path_;
  std::unique_ptr<SharedLibrary> dll_;
  bool loaded_ = false;
  void* handle_ = nullptr;
  std::optional<PipelineInfo> info_;
  int64_t width_ = 0, height_ = 0, rgb_width_ = 0, rgb_height_ = 0;

  pipeline_create_fn create_ = nullptr;
  pipeline_destroy_fn destroy_ = nullptr;
  pipeline_process_mono_into_fn process_mono_ = nullptr;
  pipeline_get_info_fn get_info_ = nullptr;
  pipeline_get_abi_version_fn get_abi_version_ = nullptr;
  pipeline_check_dependencies_fn check_dependencies_ = nullptr;
  std::optional<WbGroup> wb_;
  pipeline_process_color_into_fn process_color_ = nullptr;

  // Allocated by each accepted create; a refused one leaves none.
  bool outputs_ready_ = false;
  cv::Mat mono_out_;
  std::array<cv::Mat, 3> color_out_;  // red, green, blue
};

// Loads and creates in one call.
std::unique_ptr<CompiledPipelineLoader> load_compiled_pipeline(
    const std::filesystem::path& dll_path, int64_t mono_width, int64_t mono_height,
    int64_t rgb_width = 0, int64_t rgb_height = 0);

}  // namespace pelorix
