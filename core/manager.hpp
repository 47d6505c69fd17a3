// The Manager: the one object through which the GUI, the speed test and the
// harness reach cameras, sessions, settings and pipelines. It discovers
// cameras, keeps one LiveSession and one Frame record per camera serial,
// routes settings to the session it caches, and runs every delivered frame
// through its session's pipeline (the per-frame road).
//
// Threads: the operations are called from one thread at a time (the GUI
// thread, or the speed test's thread for its own Manager), except discovery,
// which may run on a discovery thread. Session workers run the per-frame road
// concurrently; the session table they read is guarded, and they own what
// they use (a worker that outlives its Manager touches no freed memory).
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cameras/camera.hpp"
#include "cameras/live_session.hpp"
#include "common/event.hpp"
#include "common/log.hpp"
#include "common/value.hpp"
#include "core/defaults.hpp"
#include "core/step_classes.hpp"
#include "postproc/pipeline.hpp"

namespace pelorix {

using DiscoveryEntry = std::pair<std::string, CameraType>;
using DiscoveryList = std::vector<DiscoveryEntry>;

class Manager {
 public:
  // Keeps its own copies of the settings (arrays included), takes a share of
  // the process-wide driver bindings (initialising the UVC binding when no
  // one has) and opens the Thorlabs SDK; a missing driver only logs warnings.
  explicit Manager(log::Logger logger, const Dict& sdk_settings = DFLT_SDK_SETTINGS(),
                   const Dict& camera_settings = DFLT_CORE_CAMERA_SETTINGS(),
                   const Dict& pp_settings = DFLT_POSTPROC_SETTINGS(),
                   const Dict& app_settings = DFLT_APP_SETTINGS());
  // Stops every worker, cleans every session up (closing its camera), frees
  // the Frame records, and shuts the driver bindings down when no other
  // Manager uses them. Never throws.
  virtual ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- discovery (Thorlabs, then CX3, then SPCA)
  // Runs under discovery_lock(): one discovery at a time.
  virtual DiscoveryList refresh_available_cameras();
  // Held for a whole discovery, so that two (a background discovery and a
  // forced refresh) never interleave their kinds and results.
  std::unique_lock<std::mutex> discovery_lock() const { return std::unique_lock(discovery_mutex_); }
  virtual DiscoveryList discover_thorlabs();
  virtual DiscoveryList discover_cx3();
  virtual DiscoveryList discover_spca();
  // Replaces the known cameras with the list; registered synthetic cameras
  // stay known.
  void apply_discovery_results(const DiscoveryList& all_cameras);
  // Registers a synthetic camera serial; a known serial is refused with a
  // warning. ValueError for a size outside 1..32768, OverflowError for an fps
  // outside 32 bits.
  void add_synth_camera(const std::string& serial, int64_t width = 1440, int64_t height = 1080,
                        int64_t fps = 30, const std::string& pattern = "gradient");
  // Snapshots of the two index-parallel lists.
  std::vector<std::string> available_cameras() const;
  std::vector<CameraType> available_camera_types() const;
  // Both lists from one discovery: (serial, type) pairs.
  DiscoveryList available_camera_list() const;

  // ---- settings properties (of the cached session, else the Manager's own)
  const DictPtr& pp_settings() const { return pp_settings_; }
  // Merges into the dictionary in place; with steps in the pipeline it pauses
  // processing, hands every step its entry and, when the colour image size
  // changed, resizes the steps and the buffers. KeyError when `basic` or its
  // rgb_image_size is missing (nothing changes); TimeoutError when a frame
  // in flight did not end (nothing changes).
  void set_pp_settings(const Dict& new_settings);
  bool pause_frame_processing() const;
  // Pauses (or resumes) the active session or the single-camera path; a
  // pause waits, bounded, for the frame in flight.
  void set_pause_frame_processing(bool pause);
  const DictPtr& camera_settings() const { return camera_settings_; }
  void set_camera_settings(const Dict& new_settings);
  const DictPtr& app_settings() const { return app_settings_; }
  void set_app_settings(const Dict& new_settings);
  const Dict& sdk_settings() const { return sdk_settings_; }
  bool frame_being_processed() const;
  // The active session's colour mode (else the cached pipeline's).
  bool clr() const;
  // Switches the active session (else the cached one, else the Manager's own
  // pipeline) and no other.
  void set_clr(bool clr);
  int32_t output_type() const;
  // 2 (display) or 4 (recording); another value logs a warning and uses 2.
  void set_output_type(int64_t type);
  // Sizes the pipeline's buffers from the camera and the `basic` RGB size.
  void initialize_buffers();

  // ---- frames
  // Processes the cached session's frame now, or the single-camera record.
  void process_frame();
  // The per-frame road. True when a frame was processed; pipeline errors are
  // reported to the session (log and error callback) and give false.
  bool process_session_frame(const std::string& serial);
  bool process_session_frame_direct(LiveSession& session);
  // One run of the session's pipeline on the frame its record holds. The
  // record is claimed only while a whole frame waits in it (`received`
  // set, which stays set): never while a driver writes. False when there is
  // none or the record is busy, and when the pipeline failed: with `error`
  // given, the failure's text goes there instead of to the session's error
  // report.
  bool run_pipeline_benchmark(LiveSession& session, std::string* error = nullptr);

  // The channel centres of `basic` copied into the `pixelCorrection` entry
  // (when both are there), as every settings change does.
  static void copy_channel_centres(Dict& settings);

  // ---- step list of the cached pipeline
  bool add_postprocessing(const std::string& method, int64_t idx);
  void remove_postprocessing(int64_t idx);

  // ---- inspection and queries
  Dict pipeline_realtime_inspection(const std::string& pattern = "gradient");
  // The pipeline's own latest 8-bit output (not copied), or empty.
  cv::Mat get_available_GUI_frame() const;
  // Cuts the raw colour planes from the active session's frame (or the
  // Manager's own) into the caller's (rgb rows, rgb columns) double arrays.
  void get_raw_frame(cv::Mat& red, cv::Mat& green, cv::Mat& blue);
  int64_t get_width(bool clr) const;
  int64_t get_height(bool clr) const;
  ImageSize get_channel_size() const;
  // (centre row, centre column, height, width) of the mono and colour output.
  using Roi = std::array<int64_t, 4>;
  std::pair<Roi, Roi> get_last_pp_roi() const;
  // Answers requests addressed to steps by key, in place (wienerFilter:
  // degradation_function, degradation_function_fft).
  void pp_info(Dict& request) const;
  // The info() of the first step of `key` in `pipeline`, taken under the
  // pipeline's lock (any thread); none when the chain has no such step.
  static std::optional<Dict> step_info(Pipeline& pipeline, const std::string& key);
  Dict info() const;
  Dict get_pipeline_info() const;

  // ---- sessions
  LiveSessionPtr create_session(const std::string& serial_number);
  // The driver object of a known camera with these settings, made (and for
  // some kinds opened) on the calling thread, any thread: nothing of the
  // Manager changes. Null, with the error logged, when the camera is unknown
  // or cannot be made.
  CameraPtr make_camera(const std::string& serial_number, const Dict& camera_settings);
  // create_session with a driver object from make_camera.
  LiveSessionPtr create_session(const std::string& serial_number, CameraPtr camera);
  // A session made apart from the Manager, on any thread, from copies of the
  // settings: its camera, Frame record and sized pipeline (a full frame's
  // buffers take a while). No session when it cannot be made (logged);
  // errors of the session's initialisation are raised.
  struct NewSession {
    LiveSessionPtr session;
    FramePtr frame;
  };
  NewSession make_session(const std::string& serial_number, CameraPtr camera,
                          const Dict& camera_settings, const Dict& app_settings) const;
  // Puts a made session into the table (as create_session does); null for
  // none. A serial that has a session meanwhile keeps it (the new one is
  // cleaned up).
  LiveSessionPtr add_session(NewSession made);
  // Swaps a built pipeline into the session (LiveSession::install_pipeline)
  // and into the cache when the Manager caches that session; the old one.
  std::shared_ptr<Pipeline> install_session_pipeline(const LiveSessionPtr& session,
                                                     std::shared_ptr<Pipeline> pipeline,
                                                     bool colour,
                                                     std::shared_ptr<const StepClassMap> classes);
  void destroy_session(const std::string& serial_number);
  LiveSessionPtr get_session(const std::string& serial_number) const;
  LiveSessionPtr get_active_session() const;
  void set_active_session(const std::string& serial_number);
  std::vector<LiveSessionPtr> get_all_sessions() const;
  // Serial and session, in creation order.
  std::vector<std::pair<std::string, LiveSessionPtr>> sessions() const;
  const std::optional<std::string>& active_session_id() const { return active_session_id_; }
  void set_active_session_id(std::optional<std::string> id) { active_session_id_ = std::move(id); }
  // The session's Frame record (owned by the Manager), or null.
  FramePtr session_frame(const std::string& serial_number) const;
  void start_session(const std::string& serial);
  void stop_session(const std::string& serial);
  void start_all_sessions();
  void stop_all_sessions();

  // ---- the cache of one session's fields
  void _cache_session_fields(const LiveSessionPtr& session);
  void _clear_legacy_fields();
  const LiveSessionPtr& cached_session() const { return cached_session_; }

  const log::Logger& logger() const { return logger_; }
  int64_t camera_status() const { return camera_status_; }
  const CameraPtr& camera() const { return camera_; }
  const std::shared_ptr<Pipeline>& pipeline() const { return pipeline_; }
  // The single-camera record: bit depth 10, maximum 1023, no buffer until a
  // producer gives it one.
  Frame& frame() { return *frame_; }
  Event& frame_done_event();

  // How long a pause waits for a frame in flight: `count` waits of `step`
  // (100 x 0.1 s).
  void set_frame_done_wait(int count, std::chrono::duration<double> step);

 protected:
  // The driver object for a serial of that type, made with `camera_settings`;
  // ValueError "Unknown camera type: N" for a type without driver. Called on
  // any thread: it reads nothing else of the Manager but the synthetic specs.
  virtual CameraPtr _create_camera(const std::string& serial, CameraType camera_type,
                                   const Dict& camera_settings);
  // Bounded wait until the active (or single-camera) record is idle; logs the
  // warning and returns false when it ran out.
  bool _wait_for_frame_done();

 private:
  struct Road;
  struct Bindings;
  struct SynthSpec {
    int64_t width, height;
    int32_t fps;
    std::string pattern;
  };
  class RebuildPause;

  LiveSessionPtr active_session() const;
  // The discovered type of a camera; none for an unknown serial.
  std::optional<CameraType> type_of(const std::string& serial) const;
  FramePtr active_frame() const;
  DiscoveryList discover_kind(std::vector<std::string> (*list)(), CameraType type,
                              const char* label);
  // The colour mode of the cached pipeline: the cached session's own.
  bool cached_clr() const;
  void _legacy_set_clr(bool clr);
  void _reinit_buffers_for_mode();
  std::pair<int64_t, int64_t> mono_size() const;

  log::Logger logger_;
  std::unique_ptr<Bindings> bindings_;
  Dict sdk_settings_;
  DictPtr camera_settings_;
  DictPtr pp_settings_;
  DictPtr app_settings_;
  int64_t camera_status_ = 0;
  bool clr_ = false;
  std::atomic<bool> pause_frame_processing_{false};
  FramePtr frame_;
  CameraPtr camera_;
  std::shared_ptr<Pipeline> pipeline_;
  std::optional<std::string> active_session_id_;
  LiveSessionPtr cached_session_;
  std::shared_ptr<Road> road_;

  mutable std::mutex discovery_mutex_;
  mutable std::mutex cameras_mutex_;
  std::vector<std::string> available_cameras_;
  std::vector<CameraType> available_camera_types_;
  std::map<std::string, SynthSpec> synth_specs_;
};

}  // namespace pelorix
