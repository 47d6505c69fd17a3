#include "postproc/compiled_pipeline_pp.hpp"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <opencv2/core.hpp>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "package_root.hpp"
#include "postproc/wiener_fft.hpp"
#include "tools/omp_runtime.hpp"

namespace fs = std::filesystem;

namespace pelorix {
namespace {

log::Logger logger() { return log::get("Pelorix.postproc.compiled_pipeline_pp"); }

int32_t pptype_of_output(int64_t code) {
  switch (code) {
    case 0: return PPTYPE_UINT8;
    case 1: return PPTYPE_UINT16;
    case 2: return PPTYPE_FLOAT64;
    default: throw ValueError("unknown compiled-pipeline output type " + std::to_string(code));
  }
}

fs::path absolute_normal(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return (ec ? p : a).lexically_normal();
}

bool is_library_file(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_regular_file(ec) && e.path().extension() == ".so";
}

}  // namespace

fs::path standard_canonical_dir() { return package::user_places().pipelines; }

namespace {

// A compiled pipeline plans FFTW transforms when it is created and releases
// them when destroyed: FFTW's planner serves the whole process, so both hold
// the program's planner lock. Its loops take the program's thread count.
template <class Fn>
void with_planner(Fn&& fn) {
  omp_set_num_threads(omp_runtime::get_max_threads());
  std::lock_guard lock(fftw_runtime::planner_mutex());
  fn();
}

}  // namespace

// ====================================================================== registry

CompiledPipelineRegistry::CompiledPipelineRegistry(std::vector<fs::path> scanned_dirs)
    : dirs_(std::move(scanned_dirs)) {
  if (dirs_.empty()) dirs_ = {standard_canonical_dir(), package::PELORIX_DIR() / "pipelines"};
}

fs::path CompiledPipelineRegistry::canonical_dir() const { return dirs_.front(); }

std::vector<fs::path> CompiledPipelineRegistry::default_dirs() const { return dirs_; }

int CompiledPipelineRegistry::scan() {
  int count = 0;
  auto try_register = [&](const fs::path& lib) {
    std::error_code ec;
    if (!fs::is_regular_file(manifest_path_for(lib), ec)) {
      logger()->debug("Skipping {}: no manifest beside it", lib.string());
      return;
    }
    if (register_pipeline(lib)) ++count;
  };
  for (const fs::path& dir : dirs_) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    std::vector<fs::directory_entry> top;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      top.push_back(*it);
    std::sort(top.begin(), top.end());
    for (const auto& e : top) {
      if (is_library_file(e)) {
        try_register(e.path());
      } else if (std::error_code d; e.is_directory(d)) {
        std::vector<fs::path> libs;
        for (fs::directory_iterator it(e.path(), d), end; !d && it != end; it.increment(d))
          if (is_library_file(*it)) libs.push_back(it->path());
        std::sort(libs.begin(), libs.end());
        for (const auto& lib : libs) try_register(lib);
      }
    }
  }
  logger()->info("Compiled pipeline scan: {} registered", count);
  return count;
}

std::optional<std::string> CompiledPipelineRegistry::register_pipeline(const fs::path& dll_path) {
  const fs::path path = absolute_normal(dll_path);
  const std::string name = path.stem().string();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    logger()->warn("Cannot register {}: no such library", path.string());
    return std::nullopt;
  }
  if (auto problem = pipeline_name_problem(name)) {
    logger()->warn("Cannot register {}: {}", path.string(), *problem);
    return std::nullopt;
  }
  if (!fs::is_regular_file(manifest_path_for(path), ec)) {
    logger()->warn("Cannot register {}: {} is missing", path.string(),
                   manifest_path_for(path).filename().string());
    return std::nullopt;
  }
  CompiledPipelineEntry entry;
  try {
    entry.info = read_pipeline_manifest(path);
  } catch (const std::exception& e) {
    logger()->warn("Cannot register {}: {}", path.string(), e.what());
    return std::nullopt;
  }
  entry.name = name;
  entry.dll_path = path;
  entry.pp_chain = entry.info.pp_list();
  entry.supports_mono = entry.info.supports_mono;
  entry.supports_color = entry.info.supports_color;
  {
    std::lock_guard lock(mutex_);
    entries_[name] = std::move(entry);
  }
  logger()->info("Registered compiled pipeline '{}' ({})", name, path.string());
  return name;
}

std::optional<CompiledPipelineEntry> CompiledPipelineRegistry::get(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> CompiledPipelineRegistry::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, e] : entries_) out.push_back(name);
  return out;
}

std::vector<std::string> CompiledPipelineRegistry::names_for_mode(bool clr) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, e] : entries_)
    if (clr ? e.supports_color : e.supports_mono) out.push_back(name);
  return out;
}

bool CompiledPipelineRegistry::is_compiled(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return entries_.count(name) > 0;
}

std::optional<Dict> CompiledPipelineRegistry::settings_for(const std::string& name,
                                                           ImageSize mono_size, ImageSize rgb_size,
                                                           const Value& red_centre,
                                                           const Value& green_centre,
                                                           const Value& blue_centre) const {
  if (!is_compiled(name)) return std::nullopt;
  return Dict{{"enabled", true},
              {"mono_image_size", int_pair(mono_size[0], mono_size[1])},
              {"rgb_image_size", int_pair(rgb_size[0], rgb_size[1])},
              {"red_channel_centre", red_centre},
              {"green_channel_centre", green_centre},
              {"blue_channel_centre", blue_centre}};
}

StepClass CompiledPipelineRegistry::step_class(const std::string& name) const {
  const auto entry = get(name);
  if (!entry) throw KeyError(name);
  return StepClass{"CompiledPipelinePP",
                   [name, path = entry->dll_path](ImageSize mono, ImageSize rgb,
                                                  bool clr) -> std::unique_ptr<PostProc> {
                     return std::make_unique<CompiledPipelinePP>(name, path, mono, rgb, clr);
                   }};
}

// ====================================================================== copies

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& p, std::error_code ec) {
  throw fs::filesystem_error(what, p, ec);
}

fs::path resolved(const fs::path& p, std::error_code& ec) { return fs::canonical(p, ec); }

bool same_place(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ra = fs::weakly_canonical(a, ea), rb = fs::weakly_canonical(b, eb);
  return !ea && !eb && ra == rb;
}

// A new, empty sibling folder of `target` with a unique hidden name.
fs::path make_temp_dir(const fs::path& parent) {
  std::string pattern = (parent / ".pelorix-copy-XXXXXX").string();
  if (!mkdtemp(pattern.data())) fail("Cannot create a temporary folder", parent, {errno, std::generic_category()});
  return pattern;
}

// Copies a file with its modification time, into a temporary name beside
// `dst`, then renames it over `dst`.
void copy_file_into_place(const fs::path& src, const fs::path& dst) {
  std::string pattern = (dst.parent_path() / ".pelorix-copy-XXXXXX").string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) fail("Cannot create a temporary file", dst.parent_path(), {errno, std::generic_category()});
  ::close(fd);
  const fs::path tmp = pattern;
  std::error_code ec;
  fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::last_write_time(tmp, fs::last_write_time(src, ec), ec);
  if (!ec) fs::permissions(tmp, fs::status(src, ec).permissions(), ec);
  if (!ec) fs::rename(tmp, dst, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    fail("Cannot copy " + src.filename().string(), dst, ec);
  }
}

// Copies a folder tree with modification times (symbolic links as links).
void copy_tree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), src, ec);
    if (ec) break;
    const fs::path target = dst / rel;
    if (it->is_symlink(ec)) {
      fs::copy_symlink(it->path(), target, ec);
    } else if (it->is_directory(ec)) {
      fs::create_directory(target, ec);
    } else {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::last_write_time(target, fs::last_write_time(it->path(), ec), ec);
    }
    if (ec) fail("Cannot copy " + it->path().string(), target, ec);
  }
  if (ec) fail("Cannot read the folder", src, ec);
}

}  // namespace

bool is_inside_dirs(const fs::path& dll_path, const std::vector<fs::path>& dirs) {
  std::error_code ec;
  const fs::path lib = resolved(dll_path, ec);
  if (ec) return false;
  for (const fs::path& d : dirs) {
    const fs::path dir = resolved(d, ec);
    if (ec) continue;
    auto [end_dir, at_lib] = std::mismatch(dir.begin(), dir.end(), lib.begin(), lib.end());
    if (end_dir == dir.end() && at_lib != lib.end()) return true;
  }
  return false;
}

fs::path copy_pipeline_into(const fs::path& canonical, const fs::path& src_dll) {
  std::error_code ec;
  fs::create_directories(canonical, ec);
  if (ec) fail("Cannot create the pipelines folder", canonical, ec);
  const fs::path source = absolute_normal(src_dll);
  const fs::path folder = source.parent_path();

  if (fs::is_regular_file(folder / "SDK_MANIFEST.json", ec)) {
    const fs::path dest = canonical / folder.filename();
    // An SDK folder that already is the destination is registered where it is.
    if (same_place(dest, folder)) return source;
    const fs::path staged = make_temp_dir(canonical);
    try {
      copy_tree(folder, staged);
    } catch (...) {
      fs::remove_all(staged, ec);
      throw;
    }
    fs::path old;
    if (fs::exists(fs::symlink_status(dest, ec))) {
      old = make_temp_dir(canonical);
      fs::remove(old, ec);
      fs::rename(dest, old, ec);
      if (ec) {
        std::error_code ignored;
        fs::remove_all(staged, ignored);
        fail("Cannot replace the earlier copy", dest, ec);
      }
    }
    fs::rename(staged, dest, ec);
    if (ec) {
      std::error_code ignored;
      if (!old.empty()) fs::rename(old, dest, ignored);
      fs::remove_all(staged, ignored);
      fail("Cannot move the copy into place", dest, ec);
    }
    if (!old.empty()) fs::remove_all(old, ec);
    return dest / source.filename();
  }

  const fs::path dest = canonical / source.stem();
  fs::create_directories(dest, ec);
  if (ec) fail("Cannot create the pipeline folder", dest, ec);
  const fs::path lib = dest / source.filename();
  if (same_place(lib, source)) return source;
  const fs::path manifest = manifest_path_for(source);
  copy_file_into_place(source, lib);
  if (fs::is_regular_file(manifest, ec))
    copy_file_into_place(manifest, dest / manifest.filename());
  return lib;
}

// ====================================================================== step

CompiledPipelinePP::CompiledPipelinePP(std::string name, const fs::path& dll_path, ImageSize mono,
                                       ImageSize rgb, bool clr_)
    : PostProc(mono, rgb, clr_), name_(std::move(name)), cutter_(mono, rgb, true) {
  manifest_ = read_pipeline_manifest(dll_path);
  loader_ = std::make_unique<CompiledPipelineLoader>(dll_path);
  check_mode(clr_);
  if (manifest_.output_dtype >= 0 && manifest_.output_dtype <= 2)
    output_type_ = pptype_of_output(manifest_.output_dtype);
  supported_input = PPTYPE_UINT16;
  preferred_input = PPTYPE_UINT16;
  supported_output = output_type_;
  preferred_output = output_type_;
  in_place = 0;
}

CompiledPipelinePP::~CompiledPipelinePP() {
  try {
    if (loader_) with_planner([&] { loader_->destroy(); });
  } catch (...) {
  }
}

void CompiledPipelinePP::check_mode(bool colour) const {
  if (colour && !(manifest_.supports_color && loader_->has_color()))
    throw RuntimeError("Compiled pipeline '" + name_ + "' does not run in colour mode");
  if (!colour && !manifest_.supports_mono)
    throw RuntimeError("Compiled pipeline '" + name_ + "' does not run in mono mode");
}

void CompiledPipelinePP::individual_initialization(ImageSize) {
  with_planner([&] {
    loader_->create(mono_image_size[1], mono_image_size[0], rgb_image_size[1], rgb_image_size[0]);
  });
  output_type_ = pptype_of_output(loader_->info()->output_dtype);
  supported_output = preferred_output = output_type_;
  for (auto& p : cut_)
    p.create(int(rgb_image_size[0]), int(rgb_image_size[1]), CV_64F);
  cutter_.mono_image_size = mono_image_size;
  cutter_.rgb_image_size = rgb_image_size;
}

void CompiledPipelinePP::individual_cleanup() {
  with_planner([&] { loader_->destroy(); });
}

void CompiledPipelinePP::set_individual_settings(const Dict& settings) {
  Dict centres;
  for (const char* key : {"red_channel_centre", "green_channel_centre", "blue_channel_centre"})
    if (const Value* v = settings.get(key); v && !v->is_none()) centres.set(key, *v);
  cutter_.set_individual_settings(centres);
}

void CompiledPipelinePP::update_settings(const Dict& settings, bool clr_) {
  check_mode(clr_);
  PostProc::update_settings(settings, clr_);
}

Dict CompiledPipelinePP::info() const {
  Dict d = PostProc::info();
  d.set("name", name_);
  d.set("dll_path", loader_->dll_path());
  d.set("pp_chain", manifest_.pp_chain);
  d.set("supports_mono", manifest_.supports_mono);
  d.set("supports_color", manifest_.supports_color);
  d.set("output_dtype", pptype_name(output_type_));
  return d;
}

double CompiledPipelinePP::output_scale(double in_scale) const {
  return output_type_ == PPTYPE_UINT8    ? MAX_UINT8_D
         : output_type_ == PPTYPE_UINT16 ? MAX_UINT16_D
                                         : in_scale;
}

void CompiledPipelinePP::run_mono(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
  const double scale = ctx.current_max_value > 0.0 ? ctx.current_max_value : MAX_UINT16_D;
  const int64_t max_value = std::clamp<int64_t>(std::llround(scale), 1, 65535);
  omp_set_num_threads(omp_runtime::get_max_threads());
  const int status = loader_->process_mono(in, in.cols, in.rows, ctx.sensor_bit_depth, max_value);
  if (status != 0)
    throw RuntimeError("Compiled pipeline '" + name_ + "' failed (status " +
                       std::to_string(status) + ")");
  const cv::Mat& result = loader_->mono_output();
  if (result.depth() == out.depth() && result.size == out.size)
    result.copyTo(out);
  else
    result.convertTo(out, out.depth());
  ctx.current_max_value = output_scale(scale);
}

void CompiledPipelinePP::pp_uint16_uint8(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
  run_mono(ctx, in, out);
}
void CompiledPipelinePP::pp_uint16_uint16(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
  run_mono(ctx, in, out);
}
void CompiledPipelinePP::pp_uint16_float64(PipelineContext& ctx, const cv::Mat& in,
                                           cv::Mat& out) {
  run_mono(ctx, in, out);
}

void CompiledPipelinePP::pp_clr_frame_float64(PipelineContext& ctx, const Frame& frame,
                                              cv::Mat& red, cv::Mat& green, cv::Mat& blue) {
  cutter_.pp_clr_frame_float64(ctx, frame, cut_[0], cut_[1], cut_[2]);
  const double scale = ctx.current_max_value > 0.0 ? ctx.current_max_value : MAX_UINT16_D;
  const int64_t max_value = std::clamp<int64_t>(std::llround(scale), 1, 65535);
  omp_set_num_threads(omp_runtime::get_max_threads());
  const int status = loader_->process_color(cut_[0], cut_[1], cut_[2], cut_[0].cols,
                                            cut_[0].rows, ctx.sensor_bit_depth, max_value);
  if (status != 0)
    throw RuntimeError("Compiled pipeline '" + name_ + "' failed (status " +
                       std::to_string(status) + ")");
  cv::Mat* planes[3] = {&red, &green, &blue};
  for (size_t k = 0; k < 3; ++k) loader_->color_output()[k].convertTo(*planes[k], CV_64F);
  ctx.current_max_value = output_scale(scale);
}

}  // namespace pelorix
