/*
 * Loads a compiled pipeline library, reads the JSON manifest beside it and runs frames through the
 * library's exported functions. The constructor binds the exports; create() then makes an
 * instance, settles the output element type from the manifest and the information record, and
 * allocates the output buffers. Until that has succeeded, process_mono() and process_color()
 * refuse frames. Inputs are checked and packed first, because the library receives bare pointers
 * without a row stride. Results stay in the loader's buffers until a later call overwrites them,
 * and the getters hand out copies.
 */
#include "tools/pipeline_loader.hpp"

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "common/errors.hpp"
#include "common/library.hpp"
#include "common/log.hpp"
#include "common/pyformat.hpp"
#include "common/value.hpp"

namespace fs = std::filesystem;

namespace pelorix {
namespace {

constexpr const char* kRebuildHint = "build_compiled_pipeline --input <profile>.json";

log::Logger logger() { return log::get("Pelorix.tools.pipeline_loader"); }

// Output type codes, as manifests and information records give them.
constexpr const char* kOutputNames[] = {"uint8", "uint16", "float64"};
// Indexed by the same code as kOutputNames, so both lists must keep one order: code 1 is "uint16"
// and CV_16U.
constexpr int kOutputDepths[] = {CV_8U, CV_16U, CV_64F};
constexpr int64_t kOutputCodes = 3;

// Python's truth value of a JSON value.
bool json_truthy(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  // Arrays and objects are left here: [] and {} count as false, as in Python.
  return !v.empty();
}

// str() of a JSON value as Python prints the decoded object.
std::string json_text(const nlohmann::json& v) {
  // A string comes back without quotes, where dump() would add them and spoil the version parsing
  // in read_manifest().
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return py_bool(v.get<bool>());
  if (v.is_number_integer()) return py_int(v.get<int64_t>());
  if (v.is_number_float()) return py_float(v.get<double>());
  return v.dump();
}

// Logs and throws the same text. Being noreturn, it lets a function such as output_dtype_key() end
// in a call to it without returning a value.
[[noreturn]] void refuse_manifest(const std::string& why) {
  const std::string text = "Failed to read manifest: " + why;
  logger()->warn(text);
  throw RuntimeError(text);
}

// A missing key gives "", but a key that is present with another type, null included, is refused.
std::string text_key(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return "";
  if (!it->is_string()) refuse_manifest(std::string("'") + key + "' must be text");
  return it->get<std::string>();
}

// Only JSON true and false pass; a 1 or 0 is refused rather than read as a truth value.
bool bool_key(const nlohmann::json& doc, const char* key, bool absent) {
  auto it = doc.find(key);
  if (it == doc.end()) return absent;
  if (!it->is_boolean()) refuse_manifest(std::string("'") + key + "' must be true or false");
  return it->get<bool>();
}

// The range is tested before the cast, which would wrap silently: 4294967296 would become 0, and
// create() takes an RGB size of 0 as "use the mono size".
uint32_t to_u32(int64_t v, const char* what) {
  if (v < 0 || v > int64_t{UINT32_MAX})
    throw ValueError(std::string(what) + " must be a whole number from 0 to 4294967295 (got " +
                     std::to_string(v) + ")");
  return static_cast<uint32_t>(v);
}

// As to_u32() for 16 bits: without the test a max_value of 65536 would reach the library as 0.
uint16_t to_u16(int64_t v, const char* what) {
  if (v < 0 || v > 65535)
    throw ValueError(std::string(what) + " must be a whole number from 0 to 65535 (got " +
                     std::to_string(v) + ")");
  return static_cast<uint16_t>(v);
}

// "output_dtype" of a manifest: a type name or its code.
int64_t output_dtype_key(const nlohmann::json& v) {
  // Both "uint16" and 1 give code 1. The text "1" and the float 1.0 match neither test and are
  // refused.
  for (int64_t code = 0; code < kOutputCodes; ++code)
    if ((v.is_string() && v.get_ref<const std::string&>() == kOutputNames[code]) ||
        (v.is_number_integer() && v.get<int64_t>() == code))
      return code;
  refuse_manifest("'output_dtype' must be uint8, uint16 or float64 (or the code 0, 1 or 2)");
}

// What the library's information record declares: nothing when the record is
// not one (too small or of another interface), else its output type code.
std::optional<int64_t> record_output_dtype(const void* record) {
  if (!record) return std::nullopt;
  uint32_t size = 0;
  // The leading size field is read alone first, since a shorter record must not be copied as a
  // whole PipelineInfoRecord. A longer one is accepted and its tail ignored. Copying with memcpy
  // asks no alignment of the library's pointer.
  std::memcpy(&size, record, sizeof size);
  if (size < sizeof(PipelineInfoRecord)) return std::nullopt;
  PipelineInfoRecord r;
  std::memcpy(&r, record, sizeof r);
  if (r.abi_version != PELORIX_PIPELINE_ABI_VERSION) return std::nullopt;
  return int64_t{r.output_dtype};
}

// Looks at the element type alone; shape and channel count are left to expect_plane().
void expect_float64(const cv::Mat& m) {
  if (m.depth() != CV_64F)
    throw TypeError("Expected float64, got " + std::string(dtype_name(m.depth())));
}

// A single-channel plane with its rows packed, copied only when needed.
cv::Mat packed(const cv::Mat& m) { return m.isContinuous() ? m : m.clone(); }

// The frame as 16-bit samples, element by element without scaling: values
// in range keep their integer part (2.7 gives 2), others saturate at 0 and
// 65535 (NaN gives 0). A 16-bit frame is packed only when it has row gaps.
cv::Mat as_u16_samples(const cv::Mat& frame) {
  // A 16-bit frame without row gaps is returned as a header on the same pixels, so the result must
  // not be written to.
  if (frame.depth() == CV_16U) return packed(frame);
  cv::Mat out;
  if (frame.depth() != CV_32F && frame.depth() != CV_64F) {
    frame.convertTo(out, CV_16U);  // integers saturate
    return out;
  }
  // Converting floats straight to 16 bits would round, turning 2.7 into 3. The values are
  // therefore widened to double and truncated one by one below.
  cv::Mat wide;
  frame.convertTo(wide, CV_64F);  // exact for float32
  out.create(frame.rows, frame.cols, CV_16U);
  for (int y = 0; y < wide.rows; ++y) {
    const double* src = wide.ptr<double>(y);
    uint16_t* dst = out.ptr<uint16_t>(y);
    for (int x = 0; x < wide.cols; ++x) {
      const double v = src[x];
      // The negated comparison also catches NaN, for which every ordering test is false. Both
      // bounds come before the cast because casting a double outside the target's range is
      // undefined in C++.
      dst[x] = !(v > 0.0) ? 0 : v >= 65535.0 ? 65535 : static_cast<uint16_t>(v);
    }
  }
  return out;
}

// A default-constructed cv::Mat has 0 dimensions and is refused here too.
void expect_plane(const cv::Mat& m, const char* what) {
  if (m.dims != 2 || m.channels() != 1)
    throw ValueError(std::string(what) + " must be a two-dimensional single-channel array");
}

std::string size_text(int64_t w, int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// The library writes width x height samples into buffers made for the
// created size, and reads as many from each input.
void check_frame_size(int64_t width, int64_t height, int64_t created_w, int64_t created_h,
                      std::initializer_list<const cv::Mat*> inputs) {
  // A size below the created one is allowed: with 640x480 created, 320x240 passes and each input
  // must then hold at least 76800 samples.
  if (width < 0 || height < 0 || width > created_w || height > created_h)
    throw ValueError("Frame size " + size_text(width, height) +
                     " does not fit the created pipeline size " + size_text(created_w, created_h));
  for (const cv::Mat* m : inputs)
    if (static_cast<int64_t>(m->total()) < width * height)
      throw ValueError("Frame holds " + std::to_string(m->total()) + " samples; " +
                       size_text(width, height) + " needs " + std::to_string(width * height));
}

}  // namespace

std::string PipelineInfo::output_dtype_name() const {
  // The field is public and can hold any number, so the code is range-checked before it indexes
  // the names.
  return output_dtype >= 0 && output_dtype < kOutputCodes ? kOutputNames[output_dtype] : "unknown";
}

std::vector<std::string> PipelineInfo::pp_list() const {
  std::vector<std::string> keys;
  // Without this an empty chain would give one empty key instead of no keys.
  if (pp_chain.empty()) return keys;
  size_t start = 0;
  for (;;) {
    size_t end = pp_chain.find(';', start);
    // For the last key `end` is npos, and substr() cuts the oversized count at the end of the
    // text. "a;b" gives "a" from 0 to 1, then "b" from 2 onward.
    keys.push_back(pp_chain.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return keys;
}

std::string PipelineInfo::repr() const {
  return "PipelineInfo(profile='" + profile_name + "', chain='" + pp_chain +
         "', output=" + output_dtype_name() + ")";
}

// Only the last extension is dropped: "line.v1.so" leads to "line.v1_manifest.json" in the same
// folder.
fs::path manifest_path_for(const fs::path& dll_path) {
  return dll_path.parent_path() / (dll_path.stem().string() + "_manifest.json");
}

namespace {

// An info.output_dtype of 0 can mean uint8 or simply not stated. The optional keeps the two apart
// for declared_output_dtype().
struct ManifestRead {
  PipelineInfo info;
  std::optional<int64_t> output_dtype;  // none: the manifest does not say
};

ManifestRead read_manifest(const fs::path& dll_path) {
  ManifestRead read;
  PipelineInfo& info = read.info;
  const fs::path path = manifest_path_for(dll_path);
  std::error_code ec;
  // Without a manifest no version check takes place and the record keeps its defaults, so
  // supports_mono is false here although a manifest that omits the key gives true.
  if (!fs::exists(path, ec)) return read;

  nlohmann::json doc;
  {
    std::ifstream in(path);
    if (!in) refuse_manifest("cannot open " + path.string());
    try {
      doc = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
      refuse_manifest(e.what());
    }
  }
  // This must precede doc.value() below, which throws the JSON library's own exception on anything
  // but an object.
  if (!doc.is_object()) refuse_manifest("the manifest is not a JSON object");

  // A missing key becomes "", which is falsy, so it is reported as <missing> just like a null, 0
  // or empty version.
  const nlohmann::json spec = doc.value("spec_version", nlohmann::json(""));
  std::optional<int64_t> major;
  std::string spec_text;
  if (json_truthy(spec)) {
    spec_text = json_text(spec);
    // Takes the text before the first dot: "2.1" gives "2". Without a dot find() returns npos and
    // the whole text is parsed.
    major = parse_int(std::string_view(spec_text).substr(0, spec_text.find('.')));
  }
  // An outdated version is thrown directly rather than through refuse_manifest(), so the message
  // names the library and lacks the "Failed to read manifest" prefix.
  if (!major || *major < MIN_SPEC_VERSION_MAJOR)
    throw RuntimeError("Compiled pipeline DLL '" + dll_path.filename().string() +
                       "' uses outdated ABI (spec_version=" +
                       (json_truthy(spec) ? spec_text : "<missing>") +
                       "; require >= " + std::to_string(MIN_SPEC_VERSION_MAJOR) +
                       ".0). Rebuild: " + kRebuildHint);

  info.spec_version = spec_text;
  info.profile_name = text_key(doc, "profile_name");
  info.compile_timestamp = text_key(doc, "compiled");
  info.pelorix_version = text_key(doc, "pelorix_version");
  if (auto it = doc.find("pp_chain"); it != doc.end()) {
    if (!it->is_array()) refuse_manifest("'pp_chain' must be a list of step keys");
    for (const auto& key : *it) {
      if (!key.is_string()) refuse_manifest("'pp_chain' must be a list of step keys");
      // The count is tested before it is raised, so the first key gets no separator: ["a", "b"]
      // gives "a;b" and a count of 2.
      if (info.pp_count++) info.pp_chain += ";";
      info.pp_chain += key.get<std::string>();
    }
  }
  if (auto it = doc.find("sensor_bit_depth"); it != doc.end()) {
    if (!it->is_number_integer()) refuse_manifest("'sensor_bit_depth' must be an integer");
    info.input_bit_depth = it->get<int64_t>();
  }
  // The defaults differ: a manifest silent on both keys describes a mono-only pipeline.
  info.supports_mono = bool_key(doc, "supports_mono", true);
  info.supports_color = bool_key(doc, "supports_color", false);
  if (auto it = doc.find("output_dtype"); it != doc.end()) {
    read.output_dtype = output_dtype_key(*it);
    info.output_dtype = *read.output_dtype;
  }
  return read;
}

}  // namespace

PipelineInfo read_pipeline_manifest(const fs::path& dll_path) {
  // Drops the note on whether the manifest stated an output type; a caller sees 0 when it did not.
  return read_manifest(dll_path).info;
}

CompiledPipelineLoader::CompiledPipelineLoader(fs::path dll_path)
    : dll_path_(dll_path.string()) {
  // If this throws, the destructor does not run, but no instance exists yet and dll_ cleans up
  // after itself as a member.
  load_dll();
}

CompiledPipelineLoader::~CompiledPipelineLoader() {
  try {
    // destroy_ points into the library, so the instance must go here, while dll_ is still alive;
    // members are released after this body. An exception leaving a destructor would end the
    // program, hence the catch-all.
    destroy();
  } catch (...) {
  }
}

void CompiledPipelineLoader::load_dll() {
  std::error_code ec;
  if (!fs::exists(dll_path_, ec)) throw FileNotFoundError("DLL not found: " + dll_path_);
  try {
    dll_ = std::make_unique<SharedLibrary>(fs::absolute(dll_path_));
  } catch (const OSError& e) {
    throw RuntimeError(std::string("Failed to load DLL: ") + e.what());
  }

  // The function type is deduced from the member being filled, so only the export's name has to be
  // matched by hand. The first missing name ends the load.
  auto required = [&]<class Fn>(Fn& fn, const char* name) {
    fn = dll_->function<Fn>(name);
    if (!fn)
      throw RuntimeError(std::string("DLL missing required ABI v2 function: ") + dll_path_ +
                         ": undefined symbol: " + name + ". Rebuild: " + kRebuildHint);
  };
  required(create_, "pipeline_create");
  required(destroy_, "pipeline_destroy");
  required(process_mono_, "pipeline_process_mono_into");
  required(get_info_, "pipeline_get_info");
  required(get_abi_version_, "pipeline_get_abi_version");

  // The exports from here on are optional: a null pointer, or an empty wb_, marks the feature as
  // absent, and the methods that use it test for that.
  check_dependencies_ =
      dll_->function<pipeline_check_dependencies_fn>("pipeline_check_dependencies");
  WbGroup wb{dll_->function<pipeline_set_wb_matrices_fn>("pipeline_set_wb_matrices"),
             dll_->function<pipeline_compute_wb_matrices_fn>("pipeline_compute_wb_matrices"),
             dll_->function<pipeline_reset_wb_matrices_fn>("pipeline_reset_wb_matrices")};
  // The group counts only as a whole. A library with set and compute but no reset is treated as
  // having no white balance, so has_wb_state() is false.
  if (wb.set && wb.compute && wb.reset) wb_ = wb;
  process_color_ = dll_->function<pipeline_process_color_into_fn>("pipeline_process_color_into");

  loaded_ = true;
  logger()->info("Loaded compiled pipeline (ABI v2): " + dll_path_);
}

void CompiledPipelineLoader::create(int64_t mono_width, int64_t mono_height, int64_t rgb_width,
                                    int64_t rgb_height) {
  if (!loaded_) throw RuntimeError("DLL not loaded");
  // All four sizes are checked before the old instance is touched, so a bad argument leaves it
  // usable.
  const uint32_t mw = to_u32(mono_width, "mono_width"), mh = to_u32(mono_height, "mono_height");
  uint32_t rw = to_u32(rgb_width, "rgb_width"), rh = to_u32(rgb_height, "rgb_height");
  if (handle_) destroy();
  // Each RGB dimension falls back on its own: 640x480 mono with RGB 0x240 gives 640x240.
  if (rw == 0) rw = mw;
  if (rh == 0) rh = mh;

  // The buffers of an earlier size must not outlive it: until the new
  // instance is accepted nothing can be processed.
  outputs_ready_ = false;
  mono_out_ = cv::Mat();
  color_out_ = {};
  handle_ = create_(mw, mh, rw, rh);
  if (!handle_) throw RuntimeError("pipeline_create returned NULL");
  width_ = mw;
  height_ = mh;
  rgb_width_ = rw;
  rgb_height_ = rh;

  // Replaces the previous record before the manifest is read. If that read throws, info() shows an
  // empty record rather than the old library state, while handle_ stays set and is freed by the
  // next create(), destroy() or the destructor.
  info_ = PipelineInfo{};
  const ManifestRead manifest = read_manifest(dll_path_);
  info_ = manifest.info;
  info_->output_dtype = declared_output_dtype(manifest.output_dtype);
  allocate_output_buffers();
  logger()->info("Pipeline created: {}x{} (RGB: {}x{})", mw, mh, rw, rh);
}

int64_t CompiledPipelineLoader::declared_output_dtype(std::optional<int64_t> from_manifest) const {
  // The library writes its outputs in its own element type: buffers of
  // another one would be overrun or misread, so nothing is assumed.
  const std::optional<int64_t> from_record = record_output_dtype(get_info_(handle_));
  const std::string name = fs::path(dll_path_).filename().string();
  auto refuse = [&](const std::string& why) {
    const std::string text =
        "Compiled pipeline DLL '" + name + "' " + why + ". Rebuild: " + kRebuildHint;
    logger()->warn(text);
    throw RuntimeError(text);
  };
  auto type_name = [](int64_t code) {
    return code >= 0 && code < kOutputCodes ? std::string(kOutputNames[code])
                                            : "code " + std::to_string(code);
  };
  // Only the record needs the range test: output_dtype_key() has already limited the manifest's
  // code to 0..2.
  if (from_record && (*from_record < 0 || *from_record >= kOutputCodes))
    refuse("declares an unknown output type (" + type_name(*from_record) +
           ") in its information record");
  if (from_manifest && from_record && *from_manifest != *from_record)
    refuse("declares output " + type_name(*from_manifest) + " in its manifest but " +
           type_name(*from_record) + " in its information record");
  if (!from_manifest && !from_record)
    refuse(
        "declares no output type (neither 'output_dtype' in its manifest nor its "
        "information record)");
  // At least one source is present here, and two present ones agree. With no manifest value and a
  // record of 2, the result is 2 and the buffers become CV_64F.
  return from_record ? *from_record : *from_manifest;
}

void CompiledPipelineLoader::allocate_output_buffers() {
  // Relies on info_ being set and on the code having passed declared_output_dtype(), since it
  // indexes the table unchecked.
  const int depth = kOutputDepths[info_->output_dtype];
  // cv::Mat takes rows first, so height precedes width. The new planes are continuous, as the
  // library gets only their data pointers. Until a frame is processed the getters return zeros.
  mono_out_ = cv::Mat::zeros(static_cast<int>(height_), static_cast<int>(width_), depth);
  for (auto& plane : color_out_)
    plane = cv::Mat::zeros(static_cast<int>(rgb_height_), static_cast<int>(rgb_width_), depth);
  // Set last, so that a failed allocation above leaves processing barred.
  outputs_ready_ = true;
}

void CompiledPipelineLoader::destroy() {
  if (!handle_ || !loaded_) return;
  destroy_(handle_);
  // Clearing the handle makes a second call a no-op. The output buffers stay, so the mono getters
  // still return the last result after a destroy, whereas get_output_clr() asks for a live handle.
  handle_ = nullptr;
  logger()->debug("Pipeline destroyed");
}

int CompiledPipelineLoader::process_mono(const cv::Mat& frame, int64_t width, int64_t height,
                                         int64_t bit_depth, int64_t max_value) {
  if (!handle_) throw RuntimeError("Pipeline not created. Call create() first.");
  if (!outputs_ready_)
    throw RuntimeError("Output buffer not allocated (call create() first).");
  if (width == 0) width = width_;
  if (height == 0) height = height_;
  // The shape is checked before conversion, because as_u16_samples() walks the frame by rows and
  // columns as single samples.
  expect_plane(frame, "The frame");
  check_frame_size(width, height, width_, height_, {&frame});
  const uint16_t depth = to_u16(bit_depth, "bit_depth"), maximum = to_u16(max_value, "max_value");

  // Held in a local because it may own a converted or packed copy that must live until the library
  // returns.
  const cv::Mat input = as_u16_samples(frame);
  return process_mono_(handle_, input.ptr<uint16_t>(), static_cast<uint32_t>(width),
                       static_cast<uint32_t>(height), depth, maximum, mono_out_.data);
}

std::optional<cv::Mat> CompiledPipelineLoader::mono_output_of(int depth) const {
  // A different sample type gives nothing rather than a conversion: with uint16 output only
  // get_output_mono_u16() returns a plane.
  if (!outputs_ready_ || mono_out_.depth() != depth) return std::nullopt;
  return mono_out_.clone();
}
std::optional<cv::Mat> CompiledPipelineLoader::get_output_mono_u8() const {
  return mono_output_of(CV_8U);
}
std::optional<cv::Mat> CompiledPipelineLoader::get_output_mono_u16() const {
  return mono_output_of(CV_16U);
}
std::optional<cv::Mat> CompiledPipelineLoader::get_output_mono_f64() const {
  return mono_output_of(CV_64F);
}

PipelineDependencies CompiledPipelineLoader::check_dependencies() const {
  // Without an instance or the export, the default record comes back: the ok flags are true but
  // `available` is false, so a caller must look at `available` first.
  if (!handle_ || !check_dependencies_) return {};
  const PipelineDependencyStatus s = check_dependencies_(handle_);
  PipelineDependencies d;
  d.crt_ok = s.crt_ok != 0;
  d.fftw_ok = s.fftw_ok != 0;
  d.opencv_ok = s.opencv_ok != 0;
  d.all_ok = s.all_ok != 0;
  // Building a std::string from a null pointer is undefined, so a null list becomes empty text.
  d.missing = s.missing ? s.missing : "";
  d.available = true;
  return d;
}

int CompiledPipelineLoader::set_wb_matrices(const cv::Mat& red, const cv::Mat& green,
                                            const cv::Mat& blue) {
  // Comes before the argument checks: without an instance or the group, even unsuitable matrices
  // give -1 and no exception.
  if (!handle_ || !wb_) return -1;
  for (const cv::Mat* m : {&red, &green, &blue}) expect_float64(*m);
  expect_plane(red, "The red matrix");
  // Red has passed expect_plane(), so green and blue are measured against it. One row and column
  // count is passed for all three.
  for (const cv::Mat* m : {&green, &blue})
    if (m->dims != 2 || m->size != red.size || m->channels() != 1)
      throw ValueError("The white-balance matrices must have one shape");
  // These locals keep any packed copies alive during the call; matrices without row gaps are
  // passed on without copying.
  const cv::Mat r = packed(red), g = packed(green), b = packed(blue);
  return wb_->set(handle_, r.ptr<double>(), g.ptr<double>(), b.ptr<double>(),
                  static_cast<uint32_t>(red.rows), static_cast<uint32_t>(red.cols));
}

int CompiledPipelineLoader::compute_wb_from_frame(const cv::Mat& red, const cv::Mat& green,
                                                  const cv::Mat& blue,
                                                  std::pair<int64_t, int64_t> roi_center,
                                                  std::pair<int64_t, int64_t> roi_size) {
  if (!handle_ || !wb_) return -1;
  for (const cv::Mat* m : {&red, &green, &blue}) expect_float64(*m);
  expect_plane(red, "The red plane");
  for (const cv::Mat* m : {&green, &blue})
    if (m->dims != 2 || m->size != red.size || m->channels() != 1)
      throw ValueError("The colour planes must have one shape");
  // The pairs go to the library in the order given. A negative value is refused here, where a
  // plain cast would turn -1 into 4294967295.
  const uint32_t c0 = to_u32(roi_center.first, "roi_center"),
                 c1 = to_u32(roi_center.second, "roi_center"),
                 s0 = to_u32(roi_size.first, "roi_size"), s1 = to_u32(roi_size.second, "roi_size");
  const cv::Mat r = packed(red), g = packed(green), b = packed(blue);
  return wb_->compute(handle_, r.ptr<double>(), g.ptr<double>(), b.ptr<double>(),
                      static_cast<uint32_t>(red.rows), static_cast<uint32_t>(red.cols), c0, c1,
                      s0, s1);
}

void CompiledPipelineLoader::reset_wb() {
  // Does nothing when there is no instance or no group; unlike the two calls above it reports no
  // status.
  if (handle_ && wb_) wb_->reset(handle_);
}

int CompiledPipelineLoader::process_color(const cv::Mat& red, const cv::Mat& green,
                                          const cv::Mat& blue, int64_t width, int64_t height,
                                          int64_t bit_depth, int64_t max_value) {
  // A missing export is an exception here, not a -1 as in the white-balance calls; has_color()
  // tells beforehand whether the library has it.
  if (!handle_ || !process_color_) throw RuntimeError("Color processing not available in this DLL");
  if (!outputs_ready_)
    throw RuntimeError("Color output buffers not allocated (call create() first).");
  if (width == 0) width = rgb_width_;
  if (height == 0) height = rgb_height_;
  for (const cv::Mat* m : {&red, &green, &blue}) expect_float64(*m);
  for (const cv::Mat* m : {&red, &green, &blue}) expect_plane(*m, "A colour plane");
  // Measured against the RGB size, which can differ from the mono size that process_mono() uses.
  check_frame_size(width, height, rgb_width_, rgb_height_, {&red, &green, &blue});
  const uint16_t depth = to_u16(bit_depth, "bit_depth"), maximum = to_u16(max_value, "max_value");
  const cv::Mat r = packed(red), g = packed(green), b = packed(blue);
  return process_color_(handle_, r.ptr<double>(), g.ptr<double>(), b.ptr<double>(),
                        static_cast<uint32_t>(width), static_cast<uint32_t>(height), depth,
                        maximum, color_out_[0].data, color_out_[1].data, color_out_[2].data);
}

std::optional<std::array<cv::Mat, 3>> CompiledPipelineLoader::get_output_clr() const {
  if (!handle_ || !process_color_ || !outputs_ready_) return std::nullopt;
  return std::array<cv::Mat, 3>{color_out_[0].clone(), color_out_[1].clone(),
                                color_out_[2].clone()};
}

std::string CompiledPipelineLoader::repr() const {
  const std::string state = handle_ ? "created" : loaded_ ? "loaded" : "unloaded";
  // Once create() has stored a record its profile name is used, even if empty, as it is without a
  // manifest. Before that the library's file stem stands in.
  const std::string name = info_ ? info_->profile_name : fs::path(dll_path_).stem().string();
  return "CompiledPipelineLoader('" + name + "', " + state + ")";
}

std::unique_ptr<CompiledPipelineLoader> load_compiled_pipeline(const fs::path& dll_path,
                                                               int64_t mono_width,
                                                               int64_t mono_height,
                                                               int64_t rgb_width,
                                                               int64_t rgb_height) {
  auto loader = std::make_unique<CompiledPipelineLoader>(dll_path);
  // If this throws, the unique_ptr deletes the loader, whose destructor frees an instance already
  // made.
  loader->create(mono_width, mono_height, rgb_width, rgb_height);
  return loader;
}

}  // namespace pelorix
