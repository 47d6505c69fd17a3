#include "core/manager.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <new>

#include "cameras/synth_camera.hpp"
#include "common/errors.hpp"
#include "core/driver_links.hpp"
#include "postproc/base_steps.hpp"

namespace pelorix {
namespace {

constexpr const char* kCentreKeys[3] = {"red_channel_centre", "green_channel_centre",
                                        "blue_channel_centre"};

// The process-wide driver bindings are shared by every Manager: the last one
// to end shuts them down.
std::mutex g_bindings_mutex;
int g_binding_users = 0;

}  // namespace

// ====================================================================== road

// What the session workers share with the Manager: the session table, the
// Frame records and the frame-done event. Workers hold it, so it outlives a
// Manager whose worker did not stop in time.
struct Manager::Road final : SessionHost {
  explicit Road(log::Logger l) : logger(std::move(l)) {}

  log::Logger logger;
  mutable std::mutex mutex;  // guards the four fields below
  std::vector<std::pair<std::string, LiveSessionPtr>> sessions;
  std::map<std::string, FramePtr> frames;
  // The cached session and its record: found without a lookup by serial.
  LiveSessionPtr cached_session;
  FramePtr cached_frame;
  Event frame_done;
  int wait_count = 100;
  std::chrono::duration<double> wait_step{0.1};

  LiveSessionPtr find_session(const std::string& serial) const {
    std::lock_guard lock(mutex);
    for (const auto& [s, session] : sessions)
      if (s == serial) return session;
    return nullptr;
  }
  FramePtr find_frame(const std::string& serial) const {
    std::lock_guard lock(mutex);
    auto it = frames.find(serial);
    return it == frames.end() ? nullptr : it->second;
  }
  FramePtr frame_of(const LiveSession& s) const {
    std::lock_guard lock(mutex);
    if (cached_session.get() == &s && cached_frame) return cached_frame;
    auto it = frames.find(s.serial_text());
    return it == frames.end() ? nullptr : it->second;
  }

  bool process_session_frame(const std::string& serial) override {
    LiveSessionPtr session;
    FramePtr frame;
    {
      std::lock_guard lock(mutex);
      for (const auto& [s, ses] : sessions)
        if (s == serial) session = ses;
      if (auto it = frames.find(serial); it != frames.end()) frame = it->second;
    }
    if (!session || !frame) return false;
    return process_direct(*session, std::move(frame));
  }

  bool process_direct(LiveSession& session, FramePtr frame) {
    if (session.pause_frame_processing()) return false;
    if (!frame) frame = frame_of(session);
    if (!frame || !frame->try_claim()) return false;
    // A pause that came while the frame was claimed wins: the frame waits.
    if (session.pause_frame_processing()) {
      frame->received.store(1);
      frame->release();
      return false;
    }
    const bool ok = run_claimed(session, *frame);
    frame->release();
    frame_done.set();
    return ok;
  }

  // Runs the pipeline on a claimed record; never throws. A pipeline error
  // goes to `error` when given, else to the session's report.
  static bool run_claimed(LiveSession& session, const Frame& frame,
                          std::string* error = nullptr) noexcept {
    bool completed = false;
    try {
      const auto pipeline = session.pipeline();
      if (!pipeline) throw RuntimeError("the session has no pipeline");
      // The pipeline's own mode: a new pipeline may be swapped in meanwhile.
      completed = pipeline->clr() ? pipeline->process_color(frame) : pipeline->process_mono(frame);
    } catch (const std::exception& e) {
      if (error) {
        try {
          *error = e.what();
          return false;
        } catch (...) {
        }
      }
      report(session, e.what());
      return false;
    }
    if (!completed) return false;  // aborted between steps: nothing new to show
    session.frame_count.fetch_add(1);
    try {
      session._update_fps();
    } catch (const std::exception& e) {
      report(session, e.what());
      return false;
    }
    return true;
  }

  static void report(LiveSession& session, const char* what) noexcept {
    try {
      session.report_processing_error(what);
    } catch (...) {
      std::fprintf(stderr, "Session %s pipeline error: %s\n", session.serial_text().c_str(),
                   what);
    }
  }

  bool run_benchmark(LiveSession& session, std::string* error) {
    FramePtr frame = frame_of(session);
    if (!frame || frame->received.load() == 0) return false;
    int32_t expected = 0;
    if (!frame->being_processed.compare_exchange_strong(expected, 1)) return false;
    // A driver writes only while both flags are clear: with `received` still
    // set after the claim, the record holds a whole frame.
    if (frame->received.load() == 0) {
      frame->release();
      return false;
    }
    const bool ok = run_claimed(session, *frame, error);
    frame->release();
    return ok;
  }

  // Waits until `ready()` holds, woken by the frame-done event; false when
  // the limit passes. The limit is a time, not a count of wake-ups: the event
  // is shared by every session, so other cameras' frames wake this wait too.
  template <class Ready>
  bool wait_for_frames(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + wait_step * wait_count;
    while (!ready()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      frame_done.clear();
      if (ready()) return true;
      frame_done.wait_for(std::min<std::chrono::duration<double>>(left, wait_step));
    }
    return true;
  }
  bool wait_idle(const Frame& frame) {
    return wait_for_frames([&] { return frame.being_processed.load() == 0; });
  }

  std::string wait_limit_text() const {
    return fmt::format("{:g}", wait_step.count() * wait_count);
  }

  bool wait_for_session_idle(const LiveSession& session) override {
    const FramePtr frame = frame_of(session);
    if (!frame || wait_idle(*frame)) return true;
    if (logger)
      logger->warn(
          "Timeout ({} s) waiting for frame processing to complete; the rebuild was not applied",
          wait_limit_text());
    return false;
  }
};

// A share of the process-wide driver bindings, released at the Manager's end
// (also when its constructor fails part-way). The UVC binding is initialised
// only when no one has (the entry program does it at start-up) and shut down
// by the last Manager; the Thorlabs state counts every Manager's reference.
struct Manager::Bindings {
  explicit Bindings(const log::Logger& logger) {
    std::lock_guard lock(g_bindings_mutex);
    ++g_binding_users;
    if (!driver_links::uvc_is_initialized() && !driver_links::uvc_initialize(logger) && logger)
      logger->warn("UVCSHIM driver init failed - CX3/SPCA cameras unavailable");
    driver_links::thorlabs_initialize(logger);
  }
  ~Bindings() {
    std::lock_guard lock(g_bindings_mutex);
    const bool last = --g_binding_users == 0;
    try {
      if (last) driver_links::uvc_shutdown();
      driver_links::thorlabs_shutdown();
    } catch (...) {
    }
  }
};

// Pauses the processing of the pipeline the Manager caches for a rebuild:
// the cached session's, else the single-camera path. TimeoutError (with the
// pause undone) when a frame in flight did not end.
class Manager::RebuildPause {
 public:
  explicit RebuildPause(Manager& m) : m_(m) {
    if (m_.cached_session_) {
      session_pause_.emplace(*m_.cached_session_);
      return;
    }
    if (m_.pause_frame_processing_) return;
    m_.pause_frame_processing_ = true;
    paused_ = true;
    if (!m_.road_->wait_idle(*m_.frame_)) {
      m_.pause_frame_processing_ = false;
      paused_ = false;
      if (m_.logger_)
        m_.logger_->warn(
            "Timeout ({} s) waiting for frame processing to complete; the rebuild was not "
            "applied",
            m_.road_->wait_limit_text());
      throw TimeoutError("a frame is still in the pipeline; the change was not applied");
    }
  }
  ~RebuildPause() {
    if (paused_) m_.pause_frame_processing_ = false;
  }
  RebuildPause(const RebuildPause&) = delete;
  RebuildPause& operator=(const RebuildPause&) = delete;

 private:
  Manager& m_;
  std::optional<LiveSession::ProcessingPause> session_pause_;
  bool paused_ = false;
};

// ====================================================================== life cycle

Manager::Manager(log::Logger logger, const Dict& sdk_settings, const Dict& camera_settings,
                 const Dict& pp_settings, const Dict& app_settings)
    : logger_(std::move(logger)),
      sdk_settings_(deep_copy(sdk_settings)),
      camera_settings_(std::make_shared<Dict>(deep_copy(camera_settings))),
      pp_settings_(std::make_shared<Dict>(deep_copy(pp_settings))),
      app_settings_(std::make_shared<Dict>(deep_copy(app_settings))) {
  if (logger_) logger_->info("Manager.__init__(): Initializing camera drivers");
  bindings_ = std::make_unique<Bindings>(logger_);
  try {
    driver_links::thorlabs_open_sdk(logger_);
  } catch (const std::exception& e) {
    if (logger_) {
      logger_->warn("Thorlabs SDK init failed (ThorCam installed?): {}", e.what());
      logger_->warn("Thorlabs cameras will be unavailable");
    }
  }
  frame_ = std::make_shared<Frame>();
  frame_->bit_depth = 10;
  frame_->max_value = 1023;
  pipeline_ = std::make_shared<Pipeline>();
  road_ = std::make_shared<Road>(logger_);
  road_->frame_done.set();
}

Manager::~Manager() {
  // Sessions first: their workers and cameras stop before the records they
  // write into are dropped.
  try {
    for (const auto& [serial, session] : sessions()) {
      try {
        if (session->is_running()) session->stop_worker();
        session->cleanup();
      } catch (const std::exception& e) {
        if (logger_) logger_->error("Session {} cleanup failed: {}", serial, e.what());
      } catch (...) {
      }
    }
    std::lock_guard lock(road_->mutex);
    road_->sessions.clear();
    road_->frames.clear();
    road_->cached_session = nullptr;
    road_->cached_frame = nullptr;
  } catch (...) {
  }
  cached_session_ = nullptr;
  camera_ = nullptr;
  camera_status_ = 0;
  bindings_.reset();
  try {
    if (logger_) logger_->info("Manager cleanup complete");
  } catch (...) {
  }
}

Event& Manager::frame_done_event() { return road_->frame_done; }

void Manager::set_frame_done_wait(int count, std::chrono::duration<double> step) {
  road_->wait_count = std::max(1, count);
  road_->wait_step = step;
}

// ====================================================================== discovery

DiscoveryList Manager::discover_kind(std::vector<std::string> (*list)(), CameraType type,
                                     const char* label) {
  DiscoveryList found;
  try {
    for (auto& serial : list()) {
      if (logger_) logger_->info("Found {}: {}", label, serial);
      found.emplace_back(std::move(serial), type);
    }
  } catch (const std::exception& e) {
    if (logger_) logger_->warn("{} camera discovery failed: {}", label, e.what());
  }
  return found;
}

DiscoveryList Manager::discover_thorlabs() {
  return discover_kind(&driver_links::discover_thorlabs, CAMERA_TYPE_THORLABS, "Thorlabs");
}

DiscoveryList Manager::discover_cx3() {
  return discover_kind(&driver_links::discover_cx3, CAMERA_TYPE_CX3, "CX3");
}

DiscoveryList Manager::discover_spca() {
  return discover_kind(&driver_links::discover_spca, CAMERA_TYPE_SPCA, "SPCA");
}

DiscoveryList Manager::refresh_available_cameras() {
  const auto lock = discovery_lock();
  if (logger_) logger_->info("Discovering cameras...");
  DiscoveryList all = discover_thorlabs();
  for (DiscoveryList more : {discover_cx3(), discover_spca()})
    all.insert(all.end(), more.begin(), more.end());
  apply_discovery_results(all);
  return all;
}

void Manager::apply_discovery_results(const DiscoveryList& all_cameras) {
  std::vector<std::string> serials;
  std::vector<CameraType> types;
  for (const auto& [serial, type] : all_cameras) {
    serials.push_back(serial);
    types.push_back(type);
  }
  {
    std::lock_guard lock(cameras_mutex_);
    // Registered synthetic cameras have no hardware to be found again.
    for (const auto& [serial, spec] : synth_specs_)
      if (std::find(serials.begin(), serials.end(), serial) == serials.end()) {
        serials.push_back(serial);
        types.push_back(CAMERA_TYPE_SIMULATED);
      }
    available_cameras_ = std::move(serials);
    available_camera_types_ = std::move(types);
  }
  if (logger_) logger_->info("Discovery complete: {} camera(s)", all_cameras.size());
}

void Manager::add_synth_camera(const std::string& serial, int64_t width, int64_t height,
                               int64_t fps, const std::string& pattern) {
  if (fps < std::numeric_limits<int32_t>::min() || fps > std::numeric_limits<int32_t>::max())
    throw OverflowError("fps out of range: " + std::to_string(fps));
  if (width < 1 || height < 1 || width > 32768 || height > 32768)
    throw ValueError("synthetic camera size out of range: " + std::to_string(width) + "x" +
                     std::to_string(height));
  {
    std::lock_guard lock(cameras_mutex_);
    if (std::find(available_cameras_.begin(), available_cameras_.end(), serial) !=
        available_cameras_.end()) {
      if (logger_) logger_->warn("Camera {} already registered", serial);
      return;
    }
    available_cameras_.push_back(serial);
    available_camera_types_.push_back(CAMERA_TYPE_SIMULATED);
    synth_specs_[serial] = {width, height, int32_t(fps), pattern};
  }
  if (logger_)
    logger_->info("Registered simulated camera: {} ({}x{} @ {}fps, {})", serial, width, height,
                  fps, pattern);
}

std::vector<std::string> Manager::available_cameras() const {
  std::lock_guard lock(cameras_mutex_);
  return available_cameras_;
}

std::vector<CameraType> Manager::available_camera_types() const {
  std::lock_guard lock(cameras_mutex_);
  return available_camera_types_;
}

DiscoveryList Manager::available_camera_list() const {
  std::lock_guard lock(cameras_mutex_);
  DiscoveryList cameras;
  for (size_t i = 0; i < available_cameras_.size() && i < available_camera_types_.size(); ++i)
    cameras.emplace_back(available_cameras_[i], available_camera_types_[i]);
  return cameras;
}

CameraPtr Manager::_create_camera(const std::string& serial, CameraType camera_type,
                                  const Dict& camera_settings) {
  switch (camera_type) {
    case CAMERA_TYPE_THORLABS:
      return driver_links::make_scientific_camera(serial, &camera_settings, logger_);
    case CAMERA_TYPE_CX3:
      return driver_links::make_usb3_camera(serial, &camera_settings, logger_);
    case CAMERA_TYPE_SPCA:
      return driver_links::make_bridge_camera(serial, &camera_settings, logger_);
    case CAMERA_TYPE_SIMULATED: {
      SynthSpec spec{1440, 1080, 30, "gradient"};
      {
        std::lock_guard lock(cameras_mutex_);
        if (auto it = synth_specs_.find(serial); it != synth_specs_.end()) spec = it->second;
      }
      return std::make_shared<SynthCamera>(serial, &camera_settings, logger_, spec.fps,
                                           spec.pattern, spec.width, spec.height);
    }
    default:
      throw ValueError("Unknown camera type: " + std::to_string(int(camera_type)));
  }
}

// ====================================================================== settings

LiveSessionPtr Manager::active_session() const {
  if (!active_session_id_ || active_session_id_->empty()) return nullptr;
  return road_->find_session(*active_session_id_);
}

FramePtr Manager::active_frame() const {
  if (active_session_id_ && !active_session_id_->empty())
    if (FramePtr f = road_->find_frame(*active_session_id_)) return f;
  return frame_;
}

void Manager::copy_channel_centres(Dict& settings) {
  Value* correction = settings.get("pixelCorrection");
  const Value* basic = settings.get("basic");
  if (!correction || !basic) return;
  Dict& target = correction->as_dict();
  for (const char* key : kCentreKeys)
    if (const Value* v = basic->as_dict().get(key)) target.set(key, *v);
}

std::pair<int64_t, int64_t> Manager::mono_size() const {
  if (camera_) return {camera_->height(), camera_->width()};
  if (const Value* basic = pp_settings_->get("basic"); basic && basic->is_dict())
    if (basic->as_dict().contains("mono_image_size")) {
      const auto s = image_size_entry(basic->as_dict(), "mono_image_size");
      return {s[0], s[1]};
    }
  return {pipeline_->mono_h(), pipeline_->mono_w()};
}

void Manager::set_pp_settings(const Dict& new_settings) {
  check_step_settings(*pp_settings_, new_settings);
  if (pipeline_->size() == 0) {
    merge_step_settings(*pp_settings_, new_settings);
    return;
  }
  const ImageSize rgb = image_size_entry(new_settings.at("basic").as_dict(), "rgb_image_size");
  const ImageSize old_rgb = pipeline_->pp_stack().front()->rgb_image_size;
  const auto [mono_h, mono_w] = mono_size();
  const bool colour = cached_clr();
  bool resizing = false;  // the steps may hold the new size from here on

  // Every step gets its entry again and, when `size` is not the steps' own,
  // is re-initialised for it; the buffers follow.
  auto apply = [&](const ImageSize& size, bool resize) {
    pipeline_->exclusive([&] {
      const auto& keys = pipeline_->pp_types();
      const auto& steps = pipeline_->pp_stack();
      for (size_t i = 0; i < keys.size(); ++i)
        steps[i]->update_settings(pp_settings_->at(keys[i]).as_dict(), colour);
      if (!resize) return;
      resizing = true;
      for (const auto& step : steps) {
        step->base_cleanup();
        step->mono_image_size = {mono_h, mono_w};
        step->rgb_image_size = size;
        step->base_initialization(colour ? size : ImageSize{mono_h, mono_w});
      }
    });
    if (resize) initialize_buffers();
  };

  RebuildPause pause(*this);
  // Rolled back while still paused: no frame runs on a half-applied change.
  change_or_roll_back(
      *pp_settings_, logger_, "Processing settings",
      [&] {
        merge_step_settings(*pp_settings_, new_settings);
        copy_channel_centres(*pp_settings_);
        apply(rgb, old_rgb != rgb);
      },
      [&] { apply(old_rgb, resizing); });
}

bool Manager::pause_frame_processing() const {
  if (const auto s = active_session()) return s->pause_frame_processing();
  return pause_frame_processing_;
}

void Manager::set_pause_frame_processing(bool pause) {
  pause_frame_processing_ = pause;
  if (const auto s = active_session()) {
    s->set_pause_frame_processing(pause);
    if (const auto p = s->pipeline()) p->abort_requested = pause ? 1 : 0;
  }
  if (pause) _wait_for_frame_done();
}

bool Manager::_wait_for_frame_done() {
  if (road_->wait_idle(*active_frame())) return true;
  if (logger_)
    logger_->warn(
        "Timeout ({} s) waiting for frame processing to complete; proceeding with rebuild may "
        "race a still-running worker",
        road_->wait_limit_text());
  return false;
}

void Manager::set_camera_settings(const Dict& new_settings) {
  for (const auto& [key, value] : new_settings)
    if (Value* v = camera_settings_->get(key)) *v = value;
  if (camera_) camera_->set_settings(*camera_settings_);
}

void Manager::set_app_settings(const Dict& new_settings) {
  for (const auto& [key, value] : new_settings) {
    const Value* old = app_settings_->get(key);
    if (!old || !(*old == value)) app_settings_->set(key, value);
  }
}

bool Manager::frame_being_processed() const { return frame_->being_processed.load() != 0; }

bool Manager::clr() const {
  if (const auto s = active_session()) return s->clr();
  return cached_clr();
}

bool Manager::cached_clr() const { return cached_session_ ? cached_session_->clr() : clr_; }

void Manager::set_clr(bool c) {
  // The switch acts on one session alone, the active one (else the cached
  // one). The Manager's flag stays that of the session whose pipeline and
  // settings it caches, which may be another camera in the other mode.
  LiveSessionPtr target = active_session();
  if (!target) target = cached_session_;
  if (target) {
    copy_channel_centres(*target->pp_settings());
    target->set_clr(c);
    clr_ = cached_clr();
    return;
  }
  copy_channel_centres(*pp_settings_);
  _legacy_set_clr(c);
}

void Manager::_legacy_set_clr(bool c) {
  const ImageSize rgb = image_size_entry(pp_settings_->at("basic").as_dict(), "rgb_image_size");
  const auto [mono_h, mono_w] = mono_size();
  pause_frame_processing_ = true;
  struct Resume {
    std::atomic<bool>& flag;
    ~Resume() { flag = false; }
  } resume{pause_frame_processing_};
  clr_ = c;
  pipeline_->exclusive([&] {
    const auto& keys = pipeline_->pp_types();
    const auto& steps = pipeline_->pp_stack();
    for (size_t i = 0; i < keys.size(); ++i) {
      PostProc& step = *steps[i];
      step.base_cleanup();
      step.mono_image_size = {mono_h, mono_w};
      step.rgb_image_size = rgb;
      step.update_settings(pp_settings_->at(keys[i]).as_dict(), c);
      step.base_initialization(c ? rgb : ImageSize{mono_h, mono_w});
    }
    pipeline_->set_clr(c);
    _reinit_buffers_for_mode();
    pipeline_->rebuild_plan();
  });
}

void Manager::_reinit_buffers_for_mode() {
  const ImageSize rgb = image_size_entry(pp_settings_->at("basic").as_dict(), "rgb_image_size");
  const auto [mono_h, mono_w] = mono_size();
  pipeline_->allocate(mono_h, mono_w, rgb[0], rgb[1]);
}

void Manager::initialize_buffers() {
  const ImageSize rgb = image_size_entry(pp_settings_->at("basic").as_dict(), "rgb_image_size");
  const auto [mono_h, mono_w] = mono_size();
  pipeline_->set_clr(cached_clr());
  pipeline_->allocate(mono_h, mono_w, rgb[0], rgb[1]);
}

int32_t Manager::output_type() const { return pipeline_->output_type(); }

void Manager::set_output_type(int64_t type) {
  if (type != PPTYPE_UINT8 && type != PPTYPE_UINT16) {
    if (logger_) logger_->warn("Invalid output_type {}, using PPTYPE_UINT8", type);
    type = PPTYPE_UINT8;
  }
  if (type == pipeline_->output_type()) return;
  pipeline_->set_output_type(int32_t(type));
  if (logger_)
    logger_->info("Output type changed to {}", type == PPTYPE_UINT16 ? "uint16" : "uint8");
}

// ====================================================================== frames

void Manager::process_frame() {
  if (cached_session_) {
    process_session_frame_direct(*cached_session_);
    return;
  }
  if (pause_frame_processing_) return;
  if (!frame_->try_claim()) return;
  try {
    if (clr_)
      pipeline_->process_color(*frame_);
    else
      pipeline_->process_mono(*frame_);
  } catch (const std::exception& e) {
    if (logger_) logger_->error("Pipeline processing error: {}", e.what());
  }
  frame_->release();
  road_->frame_done.set();
}

bool Manager::process_session_frame(const std::string& serial) {
  return road_->process_session_frame(serial);
}

bool Manager::process_session_frame_direct(LiveSession& session) {
  return road_->process_direct(session, nullptr);
}

bool Manager::run_pipeline_benchmark(LiveSession& session, std::string* error) {
  return road_->run_benchmark(session, error);
}

// ====================================================================== steps

bool Manager::add_postprocessing(const std::string& method, int64_t idx) {
  if (!pp_settings_->contains(method)) {
    if (logger_) logger_->error("Add {} to add_postprocessing function", method);
    return false;
  }
  const StepClass* cls = PP_CLASSES_MAP().find(method);
  if (!cls) throw KeyError(method);
  // The session rebuilds its chain on a mode change from the map it knows.
  if (cached_session_ && !cached_session_->pp_classes_map())
    cached_session_->set_pp_classes_map(std::make_shared<const StepClassMap>(PP_CLASSES_MAP()));
  const Dict& settings = pp_settings_->at(method).as_dict();
  const bool colour = cached_clr();
  auto step = cls->create(image_size_entry(settings, "mono_image_size"),
                          image_size_entry(settings, "rgb_image_size"), colour);
  step->update_settings(settings, colour);
  PostProc& added = *step;
  pipeline_->add_pp(std::move(step), method, idx);
  pipeline_->exclusive(
      [&] { added.update_settings(pp_settings_->at(method).as_dict(), colour); });
  if (logger_) logger_->info("{} processing at index {}", method, idx);
  return true;
}

void Manager::remove_postprocessing(int64_t idx) { pipeline_->remove_pp(idx); }

// ====================================================================== queries

Dict Manager::pipeline_realtime_inspection(const std::string& pattern) {
  if (camera_ && camera_status_ > 0)
    return pipeline_->run_full_inspection(camera_->bit_depth(), camera_->max_value(),
                                          camera_->height(), camera_->width(), pattern);
  return pipeline_->run_full_inspection(frame_->bit_depth, frame_->max_value, pipeline_->mono_h(),
                                        pipeline_->mono_w(), pattern);
}

cv::Mat Manager::get_available_GUI_frame() const {
  return cached_clr() ? pipeline_->get_color_u8() : pipeline_->get_mono_u8();
}

void Manager::get_raw_frame(cv::Mat& red, cv::Mat& green, cv::Mat& blue) {
  if (pipeline_->size() == 0 || pipeline_->pp_types().front() != "basic")
    throw ValueError("get_raw_frame needs the 'basic' step at the head of the pipeline");
  const FramePtr frame = active_frame();
  if (frame->data == nullptr) throw ValueError("get_raw_frame: the frame record holds no frame");
  const int64_t rh = pipeline_->rgb_h(), rw = pipeline_->rgb_w();
  const char* names[3] = {"red", "green", "blue"};
  cv::Mat* planes[3] = {&red, &green, &blue};
  for (size_t k = 0; k < 3; ++k) {
    const cv::Mat& m = *planes[k];
    if (m.dims != 2 || m.type() != CV_64FC1 || !m.isContinuous())
      throw TypeError(std::string(names[k]) +
                      " must be a two-dimensional, row-contiguous array of 64-bit floats");
    if (m.rows != rh || m.cols != rw)
      throw ValueError(fmt::format("{} must be {}x{} (the colour channel size), not {}x{}",
                                   names[k], rh, rw, m.rows, m.cols));
  }
  PipelineContext ctx;
  ctx.frame_width = rw;
  ctx.frame_height = rh;
  ctx.sensor_width = frame->width;
  ctx.sensor_height = frame->height;
  ctx.sensor_bit_depth = frame->bit_depth;
  ctx.sensor_max_value = uint16_t((uint32_t{1} << std::min<uint16_t>(frame->bit_depth, 16)) - 1);
  ctx.current_max_value = ctx.sensor_max_value;
  ctx.flag = 1;

  // Hold the record as the benchmark does: the driver does not write it and
  // no worker runs it while the planes are cut.
  const bool claimed = road_->wait_for_frames([&] {
    int32_t expected = 0;
    return frame->being_processed.compare_exchange_strong(expected, 1);
  });
  if (!claimed) throw TimeoutError("get_raw_frame: the frame record stayed busy");
  struct Release {
    Frame& f;
    ~Release() { f.release(); }
  } release{*frame};
  pipeline_->exclusive([&] {
    pipeline_->pp_stack().front()->pp_clr_frame_float64(ctx, *frame, red, green, blue);
  });
}

int64_t Manager::get_width(bool clr) const { return pipeline_->get_output_width(clr); }

int64_t Manager::get_height(bool clr) const { return pipeline_->get_output_height(clr); }

ImageSize Manager::get_channel_size() const { return pipeline_->get_rgb_channel_size(); }

std::pair<Manager::Roi, Manager::Roi> Manager::get_last_pp_roi() const {
  const int64_t mh = pipeline_->get_output_height(false), mw = pipeline_->get_output_width(false);
  const int64_t ch = pipeline_->get_output_height(true), cw = pipeline_->get_output_width(true);
  return {Roi{mh / 2, mw / 2, mh, mw}, Roi{ch / 2, cw / 2, ch, cw}};
}

void Manager::pp_info(Dict& request) const {
  for (auto& [key, value] : request) {
    if (!value.is_dict())
      throw TypeError("pp_info: the request for " + key + " must be a dictionary");
    if (key != "wienerFilter") continue;
    const std::optional<Dict> answers = step_info(*pipeline_, key);
    if (!answers) continue;
    Dict& wanted = value.as_dict();
    for (const char* piece : {"degradation_function", "degradation_function_fft"})
      if (wanted.contains(piece))
        if (const Value* v = answers->get(piece)) wanted.set(piece, *v);
  }
}

std::optional<Dict> Manager::step_info(Pipeline& pipeline, const std::string& key) {
  return pipeline.exclusive([&]() -> std::optional<Dict> {
    const auto& keys = pipeline.pp_types();
    const auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) return std::nullopt;
    return pipeline.pp_stack()[size_t(it - keys.begin())]->info();
  });
}

namespace {

List string_list(const std::vector<std::string>& v) { return List(v.begin(), v.end()); }

List class_names(const Pipeline& p) {
  List out;
  for (const auto& step : p.pp_stack()) out.emplace_back(step_class_name(*step));
  return out;
}

Value array_or_none(const cv::Mat& m) { return m.empty() ? Value() : Value(m); }

}  // namespace

Dict Manager::info() const {
  return Dict{{"width", camera_ ? camera_->width() : int64_t{0}},
              {"height", camera_ ? camera_->height() : int64_t{0}},
              {"sdk_settings", sdk_settings_},
              {"camera_settings", *camera_settings_},
              {"pp_settings", *pp_settings_},
              {"camera_status", camera_status_},
              {"clr", cached_clr()},
              {"pp_types", string_list(pipeline_->pp_types())},
              {"pp_stack", class_names(*pipeline_)},
              {"output", array_or_none(pipeline_->get_mono_u8())},
              {"output_clr", array_or_none(pipeline_->get_color_u8())}};
}

Dict Manager::get_pipeline_info() const {
  auto size_of = [&](const char* key) -> Value {
    if (const Value* basic = pp_settings_->get("basic"); basic && basic->is_dict())
      if (const Value* v = basic->as_dict().get(key)) return *v;
    return int_pair(0, 0);
  };
  return Dict{{"is_color", cached_clr()},
              {"pp_types", string_list(pipeline_->pp_types())},
              {"pp_stack", class_names(*pipeline_)},
              {"execution_plan", pipeline_->execution_plan_debug()},
              {"final_output_type", int64_t{pipeline_->output_type()}},
              {"segment_count", pipeline_->segment_count()},
              {"context", pipeline_->get_context()},
              {"mono_size", size_of("mono_image_size")},
              {"rgb_size", size_of("rgb_image_size")},
              {"sensor_bit_depth", int64_t{frame_->bit_depth}},
              {"sensor_max_value", int64_t{frame_->max_value}}};
}

// ====================================================================== sessions

std::vector<std::pair<std::string, LiveSessionPtr>> Manager::sessions() const {
  std::lock_guard lock(road_->mutex);
  return road_->sessions;
}

LiveSessionPtr Manager::get_session(const std::string& serial) const {
  return road_->find_session(serial);
}

FramePtr Manager::session_frame(const std::string& serial) const {
  return road_->find_frame(serial);
}

LiveSessionPtr Manager::get_active_session() const { return active_session(); }

std::vector<LiveSessionPtr> Manager::get_all_sessions() const {
  std::vector<LiveSessionPtr> out;
  for (auto& [serial, session] : sessions()) out.push_back(session);
  return out;
}

void Manager::set_active_session(const std::string& serial) {
  const auto session = get_session(serial);
  if (!session) {
    if (logger_) logger_->warn("No session for {}", serial);
    return;
  }
  {
    // A start on another thread reads it (under the same lock).
    std::lock_guard lock(road_->mutex);
    active_session_id_ = serial;
  }
  _cache_session_fields(session);
}

void Manager::_cache_session_fields(const LiveSessionPtr& session) {
  camera_ = session->camera();
  pipeline_ = session->pipeline();
  pp_settings_ = session->pp_settings();
  camera_settings_ = session->camera_settings();
  app_settings_ = session->app_settings();
  clr_ = session->clr();
  camera_status_ = 1;
  cached_session_ = session;
  std::lock_guard lock(road_->mutex);
  road_->cached_session = session;
  auto it = road_->frames.find(session->serial_text());
  road_->cached_frame = it == road_->frames.end() ? nullptr : it->second;
}

void Manager::_clear_legacy_fields() {
  camera_ = nullptr;
  pipeline_ = std::make_shared<Pipeline>();
  pp_settings_ = std::make_shared<Dict>();
  camera_status_ = 0;
  clr_ = false;
  cached_session_ = nullptr;
  std::lock_guard lock(road_->mutex);
  road_->cached_session = nullptr;
  road_->cached_frame = nullptr;
}

std::optional<CameraType> Manager::type_of(const std::string& serial) const {
  std::lock_guard lock(cameras_mutex_);
  const auto it = std::find(available_cameras_.begin(), available_cameras_.end(), serial);
  const auto index = size_t(it - available_cameras_.begin());
  if (it == available_cameras_.end() || index >= available_camera_types_.size()) return std::nullopt;
  return available_camera_types_[index];
}

LiveSessionPtr Manager::create_session(const std::string& serial) {
  if (auto existing = get_session(serial)) {
    if (logger_) logger_->warn("Session already exists for {}", serial);
    return existing;
  }
  CameraPtr camera = make_camera(serial, *camera_settings_);
  return camera ? create_session(serial, std::move(camera)) : nullptr;
}

CameraPtr Manager::make_camera(const std::string& serial, const Dict& camera_settings) {
  const std::optional<CameraType> type = type_of(serial);
  if (!type) {
    if (logger_) logger_->error("Camera {} not in available_cameras", serial);
    return nullptr;
  }
  try {
    CameraPtr camera = _create_camera(serial, *type, camera_settings);
    if (!camera) throw RuntimeError("the driver made no camera object");
    return camera;
  } catch (const std::exception& e) {
    if (logger_) logger_->error("Failed to create camera {}: {}", serial, e.what());
    return nullptr;
  }
}

LiveSessionPtr Manager::create_session(const std::string& serial, CameraPtr camera) {
  if (auto existing = get_session(serial)) {
    if (logger_) logger_->warn("Session already exists for {}", serial);
    return existing;
  }
  return add_session(make_session(serial, std::move(camera), *camera_settings_, *app_settings_));
}

Manager::NewSession Manager::make_session(const std::string& serial, CameraPtr camera,
                                          const Dict& camera_settings,
                                          const Dict& app_settings) const {
  if (!camera) throw ValueError("create_session: no camera given for " + serial);
  const std::optional<CameraType> type = type_of(serial);
  if (!type) {
    if (logger_) logger_->error("Camera {} not in available_cameras", serial);
    return {};
  }
  const int64_t width = camera->width(), height = camera->height();
  Dict pp = get_postproc_settings_for_camera(*type, width, height);

  NewSession made;
  try {
    made.frame = Frame::allocate(width, height, camera->bit_depth(), camera->max_value());
  } catch (const std::bad_alloc&) {
    if (logger_)
      logger_->error("Failed to allocate frame buffer ({} bytes) for {}",
                     std::max<int64_t>(width, 0) * std::max<int64_t>(height, 0) * 2, serial);
    return {};
  }
  made.session = std::make_shared<LiveSession>(serial, *type, logger_);
  Dict app = app_settings;
  app.erase("camera_name");
  made.session->initialize(camera, pp, camera_settings, app);
  return made;
}

LiveSessionPtr Manager::add_session(NewSession made) {
  if (!made.session) return nullptr;
  const std::string serial = made.session->serial_text();
  if (auto existing = get_session(serial)) {
    if (logger_) logger_->warn("Session already exists for {}", serial);
    made.session->cleanup();
    return existing;
  }
  made.session->set_manager_ref(road_);
  {
    std::lock_guard lock(road_->mutex);
    road_->frames[serial] = made.frame;
    road_->sessions.emplace_back(serial, made.session);
  }
  _cache_session_fields(made.session);
  {
    std::lock_guard lock(road_->mutex);
    if (!active_session_id_) active_session_id_ = serial;
  }
  if (logger_) {
    const CameraPtr camera = made.session->camera();
    logger_->info("Created session for {} (type: {}, {}x{}, {}-bit)", serial,
                  int(made.session->camera_type()), camera->width(), camera->height(),
                  camera->bit_depth());
  }
  return made.session;
}

std::shared_ptr<Pipeline> Manager::install_session_pipeline(
    const LiveSessionPtr& session, std::shared_ptr<Pipeline> pipeline, bool colour,
    std::shared_ptr<const StepClassMap> classes) {
  auto old = session->install_pipeline(std::move(pipeline), colour, std::move(classes));
  if (cached_session_ == session) {
    pipeline_ = session->pipeline();
    clr_ = colour;
  }
  return old;
}

void Manager::destroy_session(const std::string& serial) {
  const auto session = get_session(serial);
  if (!session) return;
  if (session->is_running()) stop_session(serial);
  // The camera is closed and the worker ended before the record goes, so no
  // driver thread is left holding it.
  session->cleanup();
  const bool was_cached = cached_session_ == session;
  {
    std::lock_guard lock(road_->mutex);
    if (auto it = road_->frames.find(serial); it != road_->frames.end()) {
      if (road_->cached_frame == it->second) road_->cached_frame = nullptr;
      road_->frames.erase(it);
    }
    std::erase_if(road_->sessions, [&](const auto& e) { return e.first == serial; });
    if (road_->cached_session == session) road_->cached_session = nullptr;
  }
  if (active_session_id_ == serial) {
    const auto rest = sessions();
    if (!rest.empty()) {
      {
        std::lock_guard lock(road_->mutex);
        active_session_id_ = rest.front().first;
      }
      _cache_session_fields(rest.front().second);
    } else {
      {
        std::lock_guard lock(road_->mutex);
        active_session_id_.reset();
      }
      _clear_legacy_fields();
    }
  } else if (was_cached) {
    // The cache must not keep serving a closed session's settings.
    if (const auto active = active_session())
      _cache_session_fields(active);
    else
      _clear_legacy_fields();
  }
  if (logger_) logger_->info("Destroyed session for {}", serial);
}

void Manager::start_session(const std::string& serial) {
  const auto session = get_session(serial);
  const FramePtr frame = session_frame(serial);
  if (!session || !frame) {
    if (logger_) logger_->error("Cannot start session {}: not found", serial);
    return;
  }
  if (session->is_running()) {
    if (logger_) logger_->warn("Session {} already running", serial);
    return;
  }
  if (!session->is_initialized()) {
    if (logger_) logger_->error("Session {} not initialized", serial);
    return;
  }
  const CameraPtr camera = session->camera();
  camera->set_frame_callback(frame);
  try {
    camera->enter();
  } catch (const std::exception& e) {
    if (logger_) logger_->error("Session {} camera start failed: {}", serial, e.what());
    return;
  }
  frame->bit_depth = camera->bit_depth();
  frame->max_value = camera->max_value();
  // A frame delivered before this point is dropped whole; the driver writes
  // the next one into the free record.
  frame->received.store(0);
  session->set_pause_frame_processing(false);
  if (const auto p = session->pipeline()) p->abort_requested = 0;  // runs complete again
  session->set_state(SESSION_RUNNING);
  session->_running = true;
  session->frame_count = 0;
  session->_fps = 0.0;
  session->_fps_frame_count = 0;
  session->_last_fps_time = wall_seconds();
  {
    std::lock_guard lock(road_->mutex);
    if (active_session_id_ == serial) {
      road_->cached_session = session;
      road_->cached_frame = frame;
    }
  }
  if (logger_)
    logger_->info("Session {} started ({}x{}, {}-bit)", serial, camera->width(), camera->height(),
                  camera->bit_depth());
}

void Manager::stop_session(const std::string& serial) {
  const auto session = get_session(serial);
  if (!session) {
    if (logger_) logger_->error("Cannot stop session {}: not found", serial);
    return;
  }
  if (!session->is_running()) return;
  session->stop_worker();
  try {
    const CameraPtr camera = session->camera();
    if (!camera) throw RuntimeError("the session has no camera");
    camera->exit();
  } catch (const std::exception& e) {
    if (logger_) logger_->error("Session {} camera __exit__ (disarm) failed: {}", serial, e.what());
  }
  session->set_state(SESSION_STOPPED);
  session->_running = false;
  if (logger_)
    logger_->info("Session {} stopped (frames: {})", serial, session->frame_count.load());
}

void Manager::start_all_sessions() {
  for (const auto& [serial, session] : sessions())
    if (session->camera_status() == 1) start_session(serial);
}

void Manager::stop_all_sessions() {
  for (const auto& [serial, session] : sessions())
    if (session->is_running()) stop_session(serial);
}

}  // namespace pelorix
