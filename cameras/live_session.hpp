// One camera's acquisition session: its driver object, its own processing
// Pipeline, its settings, one worker thread "LiveSession-<serial>" that drives
// frames through the owner's per-frame road, the frame rate, and the display
// buffer handed to the GUI.
//
// Threads: the GUI thread calls everything here; the worker thread runs the
// owner's per-frame road, _update_fps and the callbacks. The fields both
// threads touch are atomic or guarded; the settings dictionaries and the
// display buffer belong to the GUI thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cameras/camera.hpp"
#include "common/daemon_thread.hpp"
#include "common/event.hpp"
#include "common/log.hpp"
#include "common/value.hpp"
#include "postproc/base_steps.hpp"
#include "postproc/pipeline.hpp"

namespace pelorix {

enum class SessionState : int32_t {
  SESSION_CREATED = 0,
  SESSION_INITIALIZED = 1,
  SESSION_RUNNING = 2,
  SESSION_STOPPED = 3,
  SESSION_CLOSED = 4,
};
inline constexpr SessionState SESSION_CREATED = SessionState::SESSION_CREATED;
inline constexpr SessionState SESSION_INITIALIZED = SessionState::SESSION_INITIALIZED;
inline constexpr SessionState SESSION_RUNNING = SessionState::SESSION_RUNNING;
inline constexpr SessionState SESSION_STOPPED = SessionState::SESSION_STOPPED;
inline constexpr SessionState SESSION_CLOSED = SessionState::SESSION_CLOSED;

class LiveSession;

// What a session needs of the owner of its Frame record (the Manager).
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // Processes the session's pending frame; true when a new output exists.
  // Raises only for errors of its own (pipeline errors are reported through
  // LiveSession::report_processing_error).
  virtual bool process_session_frame(const std::string& serial) = 0;
  // Waits, bounded, until no frame of the session is in its pipeline; false
  // when the wait ran out.
  virtual bool wait_for_session_idle(const LiveSession& session) = 0;
};

// What a session's pipeline is built from, taken on the session's thread and
// built on any other (LiveSession::build_pipeline), apart from the session.
struct PipelineRecipe {
  std::vector<std::string> chain;  // step keys, first step first
  Dict pp_settings;                // the entries the steps are made from
  std::shared_ptr<const StepClassMap> classes;
  bool clr = false;
  int64_t mono_h = 0, mono_w = 0;
  ImageSize rgb{400, 400};
};

struct BuiltPipeline {
  std::shared_ptr<Pipeline> pipeline;
  bool all_added = true;  // false when a step was refused (and logged)
};

using FrameReadyCallback = std::function<void(const std::string& serial)>;
using ErrorCallback = std::function<void(const std::string& serial, const std::string& message)>;

class LiveSession : public std::enable_shared_from_this<LiveSession> {
 public:
  // Sessions are owned through shared_ptr: the worker keeps its session alive.
  LiveSession(std::optional<std::string> serial_number, CameraType camera_type,
              log::Logger logger = nullptr,
              std::optional<std::string> display_name = std::nullopt);
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // Takes the camera and the settings (shallow copies: the per-step entries
  // are taken as they are), creates and sizes the pipeline and the display
  // buffers, and moves to SESSION_INITIALIZED. Adds no step.
  void initialize(CameraPtr camera, const Dict& pp_settings, const Dict& camera_settings = {},
                  const Dict& app_settings = {});
  // Stops a running worker, releases the pipeline, drops the display buffers,
  // closes the camera and moves to SESSION_CLOSED. Harmless twice.
  void cleanup();
  Dict info() const;
  // LiveSession('S1', state=RUNNING, fps=29.9)
  std::string repr() const;

  // ---- worker
  // Only in SESSION_RUNNING; a second call while the worker lives is refused.
  void start_worker(FrameReadyCallback frame_ready_callback = nullptr,
                    ErrorCallback error_callback = nullptr);
  // Clears _running, aborts the pipeline between steps, wakes the worker and
  // joins it for at most 5 s.
  void stop_worker();
  // Counts one processed frame into the rate (whole-second resolution).
  void _update_fps();
  // A pipeline error of the per-frame road: logged and passed to the error
  // callback, at most once per second per session (the log line counts the
  // ones left out).
  void report_processing_error(const std::string& message);

  // ---- steps and settings
  // Creates the step of `method` from the map with the entry's sizes and
  // inserts it at `idx`. False (with an error line) for a key without
  // settings entry or without class.
  bool add_postprocessing(const std::string& method, int64_t idx,
                          const StepClassMap& pp_classes_map);
  void remove_postprocessing(int64_t idx);
  // The recipe of a pipeline of this camera's sizes (the colour size from
  // the `basic` entry of `settings`).
  PipelineRecipe pipeline_recipe(std::vector<std::string> chain, Dict settings, bool colour,
                                 std::shared_ptr<const StepClassMap> classes) const;
  // Makes a whole new pipeline from `recipe` on the calling thread; a step
  // without entry or class is left out (logged, all_added false), a step
  // that fails raises. Touches no session. When `wanted` turns false the
  // build stops before its next step and gives no pipeline.
  static BuiltPipeline build_pipeline(const PipelineRecipe& recipe, const log::Logger& logger,
                                      const std::string& serial,
                                      const std::function<bool()>& wanted = {});
  // Swaps `pipeline` (built in `colour` mode) in for the running one and
  // returns the old one; a frame in flight ends on the old one, unshown.
  std::shared_ptr<Pipeline> install_pipeline(std::shared_ptr<Pipeline> pipeline, bool colour,
                                             std::shared_ptr<const StepClassMap> classes);
  void _alloc_gui_buffers(int64_t mono_h, int64_t mono_w, int64_t rgb_h, int64_t rgb_w);
  // The front display buffer: the pipeline's latest 8-bit output (shared,
  // not copied) when its output counter moved, else the same buffer again;
  // empty when there is no output. A returned buffer keeps its content for
  // as long as it is held.
  cv::Mat get_available_GUI_frame();
  int64_t get_width(bool clr = false) const;
  int64_t get_height(bool clr = false) const;
  // (rows, columns) of the colour channels; (400, 400) without pipeline.
  ImageSize get_channel_size() const;

  // The session's own dictionaries (shared with the Manager's cache).
  const DictPtr& pp_settings() const { return pp_settings_; }
  const DictPtr& camera_settings() const { return camera_settings_; }
  const DictPtr& app_settings() const { return app_settings_; }
  // Merges known step keys (sub-keys added or replaced) and hands every step
  // its entry again, with processing paused.
  void set_pp_settings(const Dict& new_settings);
  // Replaces known keys and applies them to the camera.
  void set_camera_settings(const Dict& new_settings);
  // Stores every key.
  void set_app_settings(const Dict& new_settings);
  bool clr() const { return clr_.load(); }
  // Rebuilds the pipeline, its steps and the display buffers for the mode,
  // with processing paused.
  void set_clr(bool value);

  // ---- pausing
  bool pause_frame_processing() const { return pause_frame_processing_.load(); }
  void set_pause_frame_processing(bool v) { pause_frame_processing_.store(v); }
  // Pauses this session's processing for a scope and waits (bounded) for a
  // frame in flight; TimeoutError when the wait runs out, with the pause
  // already undone. Nothing happens when processing was paused already.
  class ProcessingPause {
   public:
    explicit ProcessingPause(LiveSession& session);
    ~ProcessingPause();
    ProcessingPause(const ProcessingPause&) = delete;
    ProcessingPause& operator=(const ProcessingPause&) = delete;

   private:
    LiveSession& session_;
    bool paused_ = false;
  };

  // ---- state
  SessionState state() const { return state_.load(); }
  void set_state(SessionState s) { state_.store(s); }
  bool is_initialized() const;
  bool is_running() const { return state() == SESSION_RUNNING; }
  bool is_color() const { return clr(); }
  double fps() const { return _fps.load(); }
  int64_t camera_status() const;

  // ---- fields
  const std::optional<std::string>& serial_number() const { return serial_number_; }
  std::string serial_text() const { return serial_number_.value_or("None"); }
  const std::string& display_name() const { return display_name_; }
  void set_display_name(std::string name) { display_name_ = std::move(name); }
  CameraType camera_type() const { return camera_type_; }
  const log::Logger& logger() const { return logger_; }
  CameraPtr camera() const;
  std::shared_ptr<Pipeline> pipeline() const;
  void set_manager_ref(std::weak_ptr<SessionHost> host) { manager_ref_ = std::move(host); }
  std::shared_ptr<SessionHost> manager_ref() const { return manager_ref_.lock(); }
  uint16_t frame_bit_depth() const { return frame_bit_depth_; }
  uint16_t frame_max_value() const { return frame_max_value_; }
  const std::shared_ptr<Event>& wake_event() const { return wake_event_; }
  // The map last given to add_postprocessing (used to rebuild on a mode
  // change); null before any step was added.
  const std::shared_ptr<const StepClassMap>& pp_classes_map() const { return pp_classes_map_; }
  void set_pp_classes_map(std::shared_ptr<const StepClassMap> map) {
    pp_classes_map_ = std::move(map);
  }
  const DaemonThread& thread() const { return thread_; }
  // The worker thread's full name, "LiveSession-" + serial.
  std::string thread_name() const { return "LiveSession-" + serial_text(); }

  std::atomic<bool> _running{false};
  std::atomic<int64_t> frame_count{0};
  std::atomic<double> _fps{0.0};
  std::atomic<int64_t> _last_fps_time{0};
  std::atomic<int64_t> _fps_frame_count{0};

  static constexpr std::chrono::duration<double> kPassWait{0.033};
  static constexpr std::chrono::duration<double> kErrorWait{0.01};
  static constexpr std::chrono::duration<double> kJoinLimit{5.0};

 private:
  void capture_loop();
  void resume_after_rebuild();
  void apply_step_settings(Pipeline& pipeline);

  std::optional<std::string> serial_number_;
  CameraType camera_type_;
  log::Logger logger_;
  std::string display_name_;
  // camera_ and pipeline_ are read by the worker while the GUI thread may
  // replace them.
  mutable std::mutex fields_mutex_;
  CameraPtr camera_;
  std::shared_ptr<Pipeline> pipeline_;
  std::weak_ptr<SessionHost> manager_ref_;
  uint16_t frame_bit_depth_ = 10;
  uint16_t frame_max_value_ = 1023;
  DictPtr camera_settings_ = std::make_shared<Dict>();
  DictPtr pp_settings_ = std::make_shared<Dict>();
  DictPtr app_settings_ = std::make_shared<Dict>();
  std::atomic<bool> clr_{false};
  std::shared_ptr<const StepClassMap> pp_classes_map_;
  std::atomic<bool> pause_frame_processing_{false};
  DaemonThread thread_;
  std::shared_ptr<Event> wake_event_ = std::make_shared<Event>();
  FrameReadyCallback frame_ready_callback_;
  ErrorCallback error_callback_;
  // Display buffers: GUI thread only.
  cv::Mat gui_front_;
  int64_t last_output_counter_ = -1;
  int64_t gui_nbytes_ = 0;
  std::atomic<SessionState> state_{SESSION_CREATED};
  // Rate limit of report_processing_error.
  std::mutex error_mutex_;
  std::chrono::steady_clock::time_point last_error_report_{};
  int64_t errors_left_out_ = 0;
};

using LiveSessionPtr = std::shared_ptr<LiveSession>;

// The processing-settings merge of the sessions and the Manager: the entries
// of `from` go into the step entries `into` already has (sub-keys replaced or
// added, values shared, not copied); keys `into` lacks are ignored.
// TypeError before anything changes when an entry is not a dictionary; the
// check alone is check_step_settings.
void check_step_settings(const Dict& into, const Dict& from);
void merge_step_settings(Dict& into, const Dict& from);

// Runs `change` on `settings`. When it throws, `settings` (the same object,
// so whoever shares it sees the restore) gets its content from before back,
// `restore` hands the steps those values again, and the error goes on to the
// caller: a value a step refused is never left behind to be saved or handed
// out again. An error of `restore` is logged after `who`.
template <class Change, class Restore>
void change_or_roll_back(Dict& settings, const log::Logger& logger, std::string_view who,
                         Change&& change, Restore&& restore) {
  Dict last_good = settings;  // one level of entries; arrays are shared
  try {
    change();
  } catch (...) {
    settings = std::move(last_good);
    try {
      restore();
    } catch (const std::exception& e) {
      if (logger)
        logger->error("{}: the last good settings could not be restored: {}", who, e.what());
    }
    throw;
  }
}

// "CREATED", "INITIALIZED", "RUNNING", "STOPPED", "CLOSED", "?" otherwise.
const char* session_state_name(SessionState s);

// The wall clock in whole seconds, the resolution of the frame rate.
int64_t wall_seconds();

}  // namespace pelorix
