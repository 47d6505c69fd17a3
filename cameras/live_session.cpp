#include "cameras/live_session.hpp"

#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <fmt/format.h>

#include "common/errors.hpp"

namespace pelorix {

int64_t wall_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

const char* session_state_name(SessionState s) {
  switch (s) {
    case SESSION_CREATED: return "CREATED";
    case SESSION_INITIALIZED: return "INITIALIZED";
    case SESSION_RUNNING: return "RUNNING";
    case SESSION_STOPPED: return "STOPPED";
    case SESSION_CLOSED: return "CLOSED";
    default: return "?";
  }
}

LiveSession::LiveSession(std::optional<std::string> serial_number, CameraType camera_type,
                         log::Logger logger, std::optional<std::string> display_name)
    : serial_number_(std::move(serial_number)),
      camera_type_(camera_type),
      logger_(std::move(logger)),
      display_name_(display_name ? *display_name : serial_number_.value_or("None")) {}

LiveSession::~LiveSession() = default;

CameraPtr LiveSession::camera() const {
  std::lock_guard lock(fields_mutex_);
  return camera_;
}

std::shared_ptr<Pipeline> LiveSession::pipeline() const {
  std::lock_guard lock(fields_mutex_);
  return pipeline_;
}

bool LiveSession::is_initialized() const {
  const auto s = state();
  return s == SESSION_INITIALIZED || s == SESSION_RUNNING || s == SESSION_STOPPED;
}

int64_t LiveSession::camera_status() const {
  switch (state()) {
    case SESSION_INITIALIZED:
    case SESSION_STOPPED: return 1;
    case SESSION_RUNNING: return 2;
    default: return 0;
  }
}

void LiveSession::initialize(CameraPtr camera, const Dict& pp_settings,
                             const Dict& camera_settings, const Dict& app_settings) {
  if (!camera) throw ValueError("LiveSession.initialize: no camera given");
  {
    std::lock_guard lock(fields_mutex_);
    camera_ = camera;
  }
  pp_settings_ = std::make_shared<Dict>(pp_settings);
  camera_settings_ = std::make_shared<Dict>(camera_settings);
  app_settings_ = std::make_shared<Dict>(app_settings);
  frame_bit_depth_ = camera->bit_depth();
  frame_max_value_ = camera->max_value();

  auto pipeline = std::make_shared<Pipeline>();
  {
    std::lock_guard lock(fields_mutex_);
    pipeline_ = pipeline;
  }
  ImageSize rgb{400, 400};
  if (const Value* basic = pp_settings_->get("basic"); basic && basic->is_dict())
    if (basic->as_dict().contains("rgb_image_size"))
      rgb = image_size_entry(basic->as_dict(), "rgb_image_size");
  const int64_t mono_h = camera->height(), mono_w = camera->width();
  pipeline->set_clr(clr_);
  pipeline->allocate(mono_h, mono_w, rgb[0], rgb[1]);
  _alloc_gui_buffers(mono_h, mono_w, rgb[0], rgb[1]);
  state_ = SESSION_INITIALIZED;
  if (logger_)
    logger_->info("Session {} initialized: {}x{}, {}-bit", serial_text(), camera->width(),
                  camera->height(), camera->bit_depth());
}

void LiveSession::cleanup() {
  if (state() == SESSION_RUNNING || thread_.is_alive()) stop_worker();
  std::shared_ptr<Pipeline> pipeline;
  {
    std::lock_guard lock(fields_mutex_);
    pipeline = std::move(pipeline_);
    pipeline_ = nullptr;
  }
  if (pipeline) pipeline->release();
  gui_front_.release();
  last_output_counter_ = -1;
  gui_nbytes_ = 0;
  if (CameraPtr cam = camera()) {
    cam->close();
    std::lock_guard lock(fields_mutex_);
    camera_ = nullptr;
  }
  state_ = SESSION_CLOSED;
  if (logger_) logger_->info("Session {} cleaned up", serial_text());
}

Dict LiveSession::info() const {
  const CameraPtr cam = camera();
  const auto p = pipeline();
  return Dict{{"serial_number", serial_number_ ? Value(*serial_number_) : Value()},
              {"display_name", display_name_},
              {"camera_type", int64_t(camera_type_)},
              {"state", int64_t(state())},
              {"is_running", is_running()},
              {"is_color", clr()},
              {"frame_count", frame_count.load()},
              {"fps", _fps.load()},
              {"width", cam ? cam->width() : int64_t{0}},
              {"height", cam ? cam->height() : int64_t{0}},
              {"bit_depth", int64_t(cam ? cam->bit_depth() : frame_bit_depth_)},
              {"pp_count", int64_t(p ? p->size() : 0)}};
}

std::string LiveSession::repr() const {
  return fmt::format("LiveSession('{}', state={}, fps={:.1f})", serial_text(),
                     session_state_name(state()), _fps.load());
}

// ------------------------------------------------------------------ worker

void LiveSession::start_worker(FrameReadyCallback frame_ready_callback,
                               ErrorCallback error_callback) {
  if (state() != SESSION_RUNNING) {
    if (logger_)
      logger_->warn("Session {}: cannot start worker from state {}", serial_text(),
                    int(state()));
    return;
  }
  // Two workers would race on one session.
  if (thread_.is_alive()) {
    if (logger_) logger_->warn("Session {}: worker already running", serial_text());
    return;
  }
  {
    std::lock_guard lock(error_mutex_);
    frame_ready_callback_ = frame_ready_callback;
    error_callback_ = error_callback;
  }
  if (CameraPtr cam = camera()) cam->set_frame_event(wake_event_);
  auto self = shared_from_this();
  thread_ = DaemonThread(thread_name(), [self] { self->capture_loop(); });
  if (logger_) logger_->info("Session {} worker thread started", serial_text());
}

void LiveSession::capture_loop() {
  // Bound once: the road, the serial and the callbacks of this start.
  const std::shared_ptr<SessionHost> host = manager_ref();
  const std::string serial = serial_text();
  FrameReadyCallback ready;
  ErrorCallback report;
  {
    std::lock_guard lock(error_mutex_);
    ready = frame_ready_callback_;
    report = error_callback_;
  }
  Event& wake = *wake_event_;
  while (_running.load()) {
    if (pause_frame_processing_.load()) {
      wake.wait_for(kPassWait);
      wake.clear();
      continue;
    }
    bool ok = false;
    try {
      ok = host && host->process_session_frame(serial);
    } catch (const std::exception& e) {
      if (logger_) logger_->error("Session {} processing error: {}", serial, e.what());
      if (report) report(serial, e.what());
      wake.wait_for(kErrorWait);
      wake.clear();
      continue;
    }
    if (ok && ready) ready(serial);
    wake.wait_for(kPassWait);
    wake.clear();
  }
}

void LiveSession::stop_worker() {
  _running = false;
  if (auto p = pipeline()) p->abort_requested = 1;
  wake_event_->set();
  // The worker may already have seen the flag and ended: join it all the same.
  if (thread_.started()) {
    if (!thread_.join_for(kJoinLimit) && logger_)
      logger_->warn("Session {}: worker thread did not stop within timeout", serial_text());
    thread_ = DaemonThread();
  }
  if (logger_)
    logger_->info("Session {} worker stopped (frames: {})", serial_text(), frame_count.load());
}

void LiveSession::_update_fps() {
  const int64_t now = wall_seconds();
  const auto elapsed = int32_t(now - _last_fps_time.load());
  const int64_t count = _fps_frame_count.fetch_add(1) + 1;
  if (elapsed >= 1) {
    _fps = double(count) / double(elapsed);
    _last_fps_time = now;
    _fps_frame_count = 0;
  }
}

void LiveSession::report_processing_error(const std::string& message) {
  using clock = std::chrono::steady_clock;
  ErrorCallback report;
  int64_t left_out = 0;
  {
    std::lock_guard lock(error_mutex_);
    const auto now = clock::now();
    if (last_error_report_ != clock::time_point{} &&
        now - last_error_report_ < std::chrono::seconds(1)) {
      ++errors_left_out_;
      return;
    }
    last_error_report_ = now;
    left_out = std::exchange(errors_left_out_, 0);
    report = error_callback_;
  }
  const std::string serial = serial_text();
  std::string line = "Session " + serial + " pipeline error: " + message;
  if (left_out > 0) line += " (" + std::to_string(left_out) + " more since the last report)";
  if (logger_)
    logger_->error("{}", line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
  if (report) report(serial, message);
}

// ------------------------------------------------------------------ pausing

LiveSession::ProcessingPause::ProcessingPause(LiveSession& session) : session_(session) {
  if (session_.pause_frame_processing()) return;  // the caller's pause holds
  session_.pause_frame_processing_ = true;
  if (auto p = session_.pipeline()) p->abort_requested = 1;
  paused_ = true;
  const auto host = session_.manager_ref();
  if (host && !host->wait_for_session_idle(session_)) {
    session_.resume_after_rebuild();
    paused_ = false;
    throw TimeoutError("Session " + session_.serial_text() +
                       ": a frame is still in the pipeline; the change was not applied");
  }
}

LiveSession::ProcessingPause::~ProcessingPause() {
  if (paused_) session_.resume_after_rebuild();
}

void LiveSession::resume_after_rebuild() {
  if (auto p = pipeline()) p->abort_requested = 0;
  pause_frame_processing_ = false;
  wake_event_->set();
}

// ------------------------------------------------------------------ steps

namespace {

// Makes the step of `key` from `cls` with its entry and puts it into
// `pipeline` at `index`.
void insert_step(Pipeline& pipeline, const StepClass& cls, const Dict& settings,
                 const std::string& key, int64_t index, bool colour) {
  auto step = cls.create(image_size_entry(settings, "mono_image_size"),
                         image_size_entry(settings, "rgb_image_size"), colour);
  step->update_settings(settings, colour);
  PostProc& added = *step;
  pipeline.add_pp(std::move(step), key, index);
  pipeline.exclusive([&] { added.update_settings(settings, colour); });
}

}  // namespace

bool LiveSession::add_postprocessing(const std::string& method, int64_t idx,
                                     const StepClassMap& pp_classes_map) {
  if (!pp_settings_->contains(method)) {
    if (logger_) logger_->error("Unknown PP type: {}", method);
    return false;
  }
  const StepClass* cls = pp_classes_map.find(method);
  if (!cls) {
    if (logger_) logger_->error("No class mapping for PP: {}", method);
    return false;
  }
  if (pp_classes_map_.get() != &pp_classes_map)
    pp_classes_map_ = std::make_shared<const StepClassMap>(pp_classes_map);
  auto pipeline = this->pipeline();
  if (!pipeline)
    throw RuntimeError("Session " + serial_text() + " has no pipeline: initialize it first");
  insert_step(*pipeline, *cls, pp_settings_->at(method).as_dict(), method, idx, clr());
  if (logger_) logger_->info("Session {}: added {} at index {}", serial_text(), method, idx);
  return true;
}

PipelineRecipe LiveSession::pipeline_recipe(std::vector<std::string> chain, Dict settings,
                                            bool colour,
                                            std::shared_ptr<const StepClassMap> classes) const {
  PipelineRecipe recipe;
  recipe.chain = std::move(chain);
  recipe.classes = std::move(classes);
  recipe.clr = colour;
  if (const Value* basic = settings.get("basic"); basic && basic->is_dict())
    if (basic->as_dict().contains("rgb_image_size"))
      recipe.rgb = image_size_entry(basic->as_dict(), "rgb_image_size");
  recipe.pp_settings = std::move(settings);
  const CameraPtr cam = camera();
  const auto current = pipeline();
  recipe.mono_h = cam ? cam->height() : current ? current->mono_h() : 0;
  recipe.mono_w = cam ? cam->width() : current ? current->mono_w() : 0;
  return recipe;
}

BuiltPipeline LiveSession::build_pipeline(const PipelineRecipe& recipe, const log::Logger& logger,
                                          const std::string& serial,
                                          const std::function<bool()>& wanted) {
  BuiltPipeline built{std::make_shared<Pipeline>()};
  Pipeline& pipeline = *built.pipeline;
  pipeline.set_clr(recipe.clr);
  pipeline.allocate(recipe.mono_h, recipe.mono_w, recipe.rgb[0], recipe.rgb[1]);
  for (size_t i = 0; i < recipe.chain.size(); ++i) {
    if (wanted && !wanted()) return {nullptr, false};
    const std::string& key = recipe.chain[i];
    const Value* entry = recipe.pp_settings.get(key);
    if (!entry || !entry->is_dict()) {
      if (logger) logger->error("Unknown PP type: {}", key);
      built.all_added = false;
      continue;
    }
    const StepClass* cls = recipe.classes ? recipe.classes->find(key) : nullptr;
    if (!cls) {
      if (logger) logger->error("No class mapping for PP: {}", key);
      built.all_added = false;
      continue;
    }
    insert_step(pipeline, *cls, entry->as_dict(), key, int64_t(i), recipe.clr);
    if (logger) logger->info("Session {}: added {} at index {}", serial, key, i);
  }
  return built;
}

std::shared_ptr<Pipeline> LiveSession::install_pipeline(std::shared_ptr<Pipeline> pipeline,
                                                        bool colour,
                                                        std::shared_ptr<const StepClassMap> classes) {
  if (!pipeline) throw ValueError("Session " + serial_text() + ": no pipeline to install");
  // No wait for a frame in flight: it holds the old pipeline and ends on it
  // (stopping at its next step); the next frame runs on the new one.
  std::shared_ptr<Pipeline> old;
  {
    std::lock_guard lock(fields_mutex_);
    old = std::exchange(pipeline_, std::move(pipeline));
  }
  if (old) old->abort_requested = 1;
  clr_ = colour;
  if (classes) pp_classes_map_ = std::move(classes);
  // Until the new pipeline's first output the last frame stays on show;
  // when there was none, or the display size or mode changed, there is no
  // frame yet.
  const auto installed = this->pipeline();
  const int rows = int(colour ? installed->rgb_h() : installed->mono_h());
  const int columns = int(colour ? installed->rgb_w() : installed->mono_w());
  const bool same_shape = gui_front_.rows == rows && gui_front_.cols == columns &&
                          gui_front_.channels() == (colour ? 3 : 1);
  if (same_shape && old && old->output_counter.load() > 0) {
    last_output_counter_ = installed->output_counter.load();
  } else {
    _alloc_gui_buffers(installed->mono_h(), installed->mono_w(), installed->rgb_h(),
                       installed->rgb_w());
    last_output_counter_ = -1;
  }
  return old;
}

void LiveSession::remove_postprocessing(int64_t idx) {
  auto pipeline = this->pipeline();
  if (!pipeline)
    throw RuntimeError("Session " + serial_text() + " has no pipeline: initialize it first");
  pipeline->remove_pp(idx);
}

void LiveSession::apply_step_settings(Pipeline& pipeline) {
  const bool colour = clr();
  pipeline.exclusive([&] {
    const auto& keys = pipeline.pp_types();
    const auto& steps = pipeline.pp_stack();
    for (size_t i = 0; i < keys.size(); ++i)
      steps[i]->update_settings(pp_settings_->at(keys[i]).as_dict(), colour);
  });
}

void check_step_settings(const Dict& into, const Dict& from) {
  for (const auto& [key, entry] : into)
    if (const Value* incoming = from.get(key)) {
      entry.as_dict();
      incoming->as_dict();
    }
}

void merge_step_settings(Dict& into, const Dict& from) {
  check_step_settings(into, from);
  for (auto& [key, entry] : into) {
    const Value* incoming = from.get(key);
    if (!incoming) continue;
    Dict& target = entry.as_dict();
    for (const auto& [sub, value] : incoming->as_dict()) target.set(sub, value);
  }
}

void LiveSession::set_pp_settings(const Dict& new_settings) {
  check_step_settings(*pp_settings_, new_settings);  // a bad dictionary pauses nothing
  auto pipeline = this->pipeline();
  std::optional<ProcessingPause> pause;
  if (pipeline && pipeline->size() > 0) pause.emplace(*this);
  // Rolled back while still paused: no frame runs on a half-applied change.
  change_or_roll_back(
      *pp_settings_, logger_, "Session " + serial_text(),
      [&] {
        merge_step_settings(*pp_settings_, new_settings);
        if (pipeline) apply_step_settings(*pipeline);
      },
      [&] {
        if (pipeline) apply_step_settings(*pipeline);
      });
}

void LiveSession::set_camera_settings(const Dict& new_settings) {
  for (const auto& [key, value] : new_settings)
    if (Value* v = camera_settings_->get(key)) *v = value;
  if (CameraPtr cam = camera()) cam->set_settings(*camera_settings_);
}

void LiveSession::set_app_settings(const Dict& new_settings) {
  for (const auto& [key, value] : new_settings) app_settings_->set(key, value);
}

void LiveSession::set_clr(bool value) {
  auto pipeline = this->pipeline();
  if (!pipeline) {
    clr_ = value;
    return;
  }
  // Everything that can fail on the settings is read before anything changes.
  const ImageSize rgb = image_size_entry(pp_settings_->at("basic").as_dict(), "rgb_image_size");
  const CameraPtr cam = camera();
  const int64_t mono_h = cam ? cam->height() : pipeline->mono_h();
  const int64_t mono_w = cam ? cam->width() : pipeline->mono_w();
  ProcessingPause pause(*this);
  clr_ = value;
  const std::vector<std::string> keys = pipeline->pp_types();
  pipeline->clear_pp();
  pipeline->set_clr(value);
  pipeline->allocate(mono_h, mono_w, rgb[0], rgb[1]);
  _alloc_gui_buffers(mono_h, mono_w, rgb[0], rgb[1]);
  if (!keys.empty() && pp_classes_map_) {
    const auto map = pp_classes_map_;
    for (size_t i = 0; i < keys.size(); ++i) add_postprocessing(keys[i], int64_t(i), *map);
  } else if (!keys.empty() && logger_) {
    logger_->warn("Session {}: no step classes known, the chain is rebuilt without its {} step(s)",
                  serial_text(), keys.size());
  }
  pipeline->abort_requested = 0;
}

// ------------------------------------------------------------------ display

void LiveSession::_alloc_gui_buffers(int64_t mono_h, int64_t mono_w, int64_t rgb_h,
                                     int64_t rgb_w) {
  // Black until the first frame is shown.
  if (clr()) {
    gui_front_ = cv::Mat::zeros(int(rgb_h), int(rgb_w), CV_8UC3);
    gui_nbytes_ = rgb_h * rgb_w * 3;
  } else {
    gui_front_ = cv::Mat::zeros(int(mono_h), int(mono_w), CV_8UC1);
    gui_nbytes_ = mono_h * mono_w;
  }
}

cv::Mat LiveSession::get_available_GUI_frame() {
  const auto pipeline = this->pipeline();
  if (!pipeline) return {};
  const int64_t counter = pipeline->output_counter.load();
  if (counter == last_output_counter_) return gui_front_;
  last_output_counter_ = counter;
  // The pipeline's own output buffer, not a copy: while the front buffer
  // holds it, the pipeline writes its next outputs elsewhere.
  cv::Mat shown = pipeline->share_display_u8(clr());
  if (shown.empty()) return {};
  gui_front_ = std::move(shown);
  gui_nbytes_ = int64_t(gui_front_.total() * gui_front_.elemSize());
  return gui_front_;
}

int64_t LiveSession::get_width(bool clr) const {
  const auto p = pipeline();
  return p ? p->get_output_width(clr) : 0;
}

int64_t LiveSession::get_height(bool clr) const {
  const auto p = pipeline();
  return p ? p->get_output_height(clr) : 0;
}

ImageSize LiveSession::get_channel_size() const {
  const auto p = pipeline();
  return p ? p->get_rgb_channel_size() : ImageSize{400, 400};
}

}  // namespace pelorix
