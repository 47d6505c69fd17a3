// The main window Pelorix_GUI: start-up and shutdown, logging, camera
// discovery and selection, camera controls, streaming, frame display, capture
// and save, undocking; plus the operations of pipeline management and of
// display geometry and stored settings, which live on the same class.
//
// One header, one source file per concern: main_widget_startup.cpp,
// _discovery, _selection, _camera_controls, _streaming, _display, _capture,
// _undock, _panels; the pipeline-management operations in
// main_widget_chain.cpp, _compiled, _profiles, _compile, _register, _export
// and _threads; main_widget_geometry*.cpp and main_widget_settings.cpp the
// display geometry and the stored settings.
//
// Long work runs off the GUI thread and comes back through queued calls: a
// chosen camera's driver object and session, its starts and stops (the camera
// queue), pipeline builds (the build queue, swapped in without pausing the
// camera), the settings file's reads and writes and the profiles' (the save
// queue), captures' files (the image queue), the compile analysis, the
// discovery worker, the session bridge's entry points and the log handler's
// sink.
#pragma once

#include <spdlog/sinks/sink.h>

#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSize>
#include <QStringList>
#include <QString>
#include <QThread>
#include <QTransform>
#include <QVBoxLayout>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "GUI/camera_work_queue.hpp"
#include "GUI/child_process.hpp"
#include "GUI/docks/settings_dock/pipeline_registry_view.hpp"
#include "GUI/gui_callbacks.hpp"
#include "GUI/log_handler.hpp"
#include "GUI/pipeline_ops.hpp"
#include "GUI/settings_widgets/step_dialog.hpp"
#include "GUI/widgets/camera_view_widget.hpp"
#include "cameras/camera.hpp"
#include "cameras/live_session.hpp"
#include "common/daemon_thread.hpp"
#include "common/log.hpp"
#include "common/value.hpp"
#include "core/manager.hpp"
#include "tools/settings_save_queue.hpp"

class QCloseEvent;
class QLineEdit;
class QListWidgetItem;
class QTabWidget;

namespace pelorix {
class CompiledPipelineRegistry;
class SettingsFileCheckRun;
struct SettingsFileCheck;
}

namespace pelorix::gui {

class CameraTabContainer;
class CameraViewWidget;
class UndockedCameraWindow;
class SessionSignalBridge;
class SettingsDock;
class CameraTab;
class AlignTab;
class PostprocTab;
class RGBTab;
class AppTab;
class CameraQComboBox;
class MessageWindow;
class LoggingWindow;
class SplashWindow;

// Application keys with settings dialogs: "superResolution", none in either mode.
const std::vector<StepDialogClasses>& MAPPING_APP_TO_WIDGET();

// ---------------------------------------------------------------------- signal holders

// Carry results of the compile child process to the GUI thread.
class _CompileSignals : public QObject {
  Q_OBJECT
 signals:
  void started(const QString& message);
  void progress(const QString& phase_label);
  void finished(bool success, const QString& message);
};

// Carry the SDK export's start and end to the GUI thread.
class _ExportSignals : public QObject {
  Q_OBJECT
 signals:
  void started(const QString& message);
  void finished(bool success, const QString& message);
};

// Carry camera discovery's progress and result to the GUI thread.
class _DiscoverySignals : public QObject {
  Q_OBJECT
 signals:
  void progress(const QString& status);
  void finished(int num_cameras);
  void failed(const QString& err_msg);
};

// Carry the end of a camera start or stop to the GUI thread. `batch` is 0 for
// one camera's own request, else the start-all or stop-all it belongs to.
class _CameraWorkSignals : public QObject {
  Q_OBJECT
 signals:
  void start_finished(const QString& session_id, bool started, int batch);
  void stop_finished(const QString& session_id, int batch);
  void batch_finished(int batch);
};

// ---------------------------------------------------------------------- the window

class Pelorix_GUI : public QMainWindow {
  Q_OBJECT

 public:
  // Builds the Manager the window owns; tests hand in their own.
  using ManagerFactory = std::function<std::shared_ptr<Manager>(log::Logger)>;

  // Phase id of a compile progress line to the label shown.
  static const std::vector<std::pair<std::string_view, std::string_view>>& _COMPILE_PHASE_LABELS();

  // Builds the whole window, hidden; advances `splash` to 45 and 65. An error
  // it does not handle itself reaches the caller.
  explicit Pelorix_GUI(SplashWindow* splash = nullptr, ManagerFactory make_manager = {});
  // Tears down what close did not: sessions, undocked windows, the discovery
  // thread (bounded wait), the log hook.
  ~Pelorix_GUI() override;

  // Shows the window maximised and starts the first discovery (hides
  // QMainWindow::show for every caller that holds the main window).
  void show();
  // Whether its close has begun.
  bool closing() const { return closing_; }

  // ---- start-up and shutdown, logging
  void _show_help_window();
  void _init_logging_window();
  void print_log(const QString& log);

  // ---- discovery
  void discover_cameras();
  void _discover_cameras_worker();
  void _on_discovery_progress(const QString& status);
  void _on_discovery_finished(int num_cameras);
  void _on_discovery_failed(const QString& err_msg);
  void _restore_main_window();
  // The end of the first discovery: the splash goes, and the window comes to
  // the front unless it was closed meanwhile.
  void _end_splash_phase();
  // The user closed the splash before the start ended: the window closes.
  void _on_splash_closed();
  // Waits for a running discovery thread at most `limit`; true when none runs.
  bool wait_for_discovery(std::chrono::duration<double> limit);

  // ---- camera selection
  void on_camera_selected(int index);
  void _bind_active_widget(CameraViewWidget* widget);
  void _restore_placeholder();
  void _set_controls_enabled(bool enabled);

  // ---- camera controls
  void open_rename_camera_dialog();
  void apply_mono_color(bool save = true);
  void apply_exposuretime(bool save = true);
  void apply_gain(bool save = true);
  void toggle_fps_display(int state);
  void on_format_changed(int index);
  void _update_fps();
  // What the driver offers for a bridge camera: a device query, made on the
  // camera queue; none when the driver is not initialised.
  static std::optional<List> _query_spca_formats(const std::string& camera_name,
                                                 const log::Logger& logger);
  // The format check of the session about to start against what its device
  // offers (a bridge camera's format must be offered at 2592 x 1944); true
  // lets the start go ahead.
  bool _validate_spca_format(const LiveSession& session, const std::optional<List>& formats);
  void _show_format_error(const QString& selected_format, const List& available_formats);

  // ---- streaming
  std::optional<std::string> _session_id_from_sender();
  void live_view();
  void stop_camera();
  // The view's side of a stop: its buttons, tab and the format lock.
  void _stop_session_streaming(const std::string& session_id);
  void _on_session_tab_switched(const std::string& session_id);
  void _on_session_tab_closed(const std::string& session_id);
  void start_all_cameras();
  void stop_all_cameras();
  void _on_camera_start_finished(const std::string& session_id, bool started, int batch);
  void _start_after_format_check(const std::string& session_id,
                                 const std::optional<List>& formats);
  void _on_camera_stop_finished(const std::string& session_id, int batch);
  void _on_camera_batch_finished(int batch);
  // Closes a session's view at once; the session goes when its camera
  // stopped (undocked: its window instead of its tab).
  void _close_session(const std::string& session_id);
  void _finish_session_close(const std::string& session_id);
  // Drops the camera work not begun and waits (bounded) for the one under way.
  void _end_camera_work();

  // ---- frame display
  // The picture turned and fitted into `target_size` (a copy of its own);
  // any thread.
  static QImage _transform_and_scale(const QImage& image, const QTransform& transform,
                                     bool is_identity, QSize target_size);
  void _on_frame_ready(const std::string& session_id);
  void _on_session_error(const std::string& session_id, const std::string& error_message);
  void _on_session_stopped(const std::string& session_id);

  // ---- capture and save
  void capture_view();
  void save_capture(const QString& filename = {}, const QString& filepath = {});
  void update_captureLabel(const cv::Mat& captured_image);
  // A save of the captured image, as the image thread makes it.
  struct ImageSave {
    cv::Mat image;
    std::filesystem::path folder;
    std::string base_name, extension;
    QRegularExpression pattern;
    QString filename, filepath;
  };
  struct SavedImage {
    bool ok = false;
    QString filepath;
    int64_t next_number = 0;
    QString error;  // why it was not written
  };
  // Numbers (`number`: the next number, 0 before the folder was read) and
  // writes the PNG; any thread. The file is written whole under a temporary
  // name and then renamed into place: a failed write (a full disk) leaves
  // no part of it and an existing file as it was.
  static SavedImage write_capture(const ImageSave& save, int64_t& number,
                                  const log::Logger& logger);
  void _on_capture_saved(const SavedImage& saved);

  // ---- undock and redock
  void _undock_active_tab();
  void _on_session_undock_requested(const std::string& session_id);
  void _on_session_redock_requested(const std::string& session_id);
  void _do_redock(const std::string& session_id);
  void _on_native_size_requested(const std::string& session_id);
  void _on_undocked_window_closed(const std::string& session_id);

  // ---- central area and settings panel
  void init_central_widget(QVBoxLayout* layout);
  void init_right_side_panel(QVBoxLayout* layout);
  // The 41 operations the settings dock wires, in order.
  CallbackMap _settings_dock_callbacks();

  // ---- pipeline management (main_widget_chain.cpp ... _threads.cpp)
  void add_pp(bool save = true);
  void remove_pp(bool save = true);
  void move_pp_up(bool save = true);
  void move_pp_down(bool save = true);
  void open_pp_settings();
  void open_pp_settings_available(QListWidgetItem* item);
  void open_pipeline_info();
  void remove_all_postprocessing();
  int add_all_postprocessing();
  void apply_postprocessing(bool save = true);
  void _rebuild_pp_pipeline_widget();
  // Shows `rows` as the chain and builds it (no save), as a profile or a
  // copied record brings it.
  void _rebuild_chain(const Chain& rows);
  // Shows `rows` in the chain list.
  void _show_chain(const Chain& rows);
  void _populate_available_apps();
  void create_app();
  void load_app();
  void disable_app();
  void save_app();
  void copy_app();
  void delete_app();
  void open_app_settings();
  void _inject_compiled_into_session(const LiveSessionPtr& session);
  std::optional<Dict> _compiled_settings_for_session(
      const LiveSessionPtr& session, const std::string& name,
      std::optional<ImageSize> mono_sz = std::nullopt,
      std::optional<ImageSize> rgb_sz = std::nullopt);
  void _refresh_compiled_pp_in_sessions();
  // The first compiled step of `pipeline` for which the registry makes an
  // entry from the centres and sizes of `pp` takes that entry (logged; a
  // refusal is a warning). Any thread, on a pipeline not yet running.
  static void _refresh_compiled_pp_after_centre_change(Pipeline& pipeline, const Dict& pp,
                                                       const CompiledPipelineRegistry& registry,
                                                       bool colour, const log::Logger& logger);
  static bool _msvc_compiler_available();
  void compile_pipeline();
  Dict _build_compiler_settings();
  // The files a compile's analysis made (main_widget_compile.cpp).
  struct CompileFiles;
  void _on_compile_analyzed(const std::string& name, const std::shared_ptr<CompileFiles>& files,
                            const std::string& error);
  // Ends a running compile helper with the compilers it started (closing).
  void _end_compile();
  void _on_compile_stdout();
  void _on_compile_process_finished(int exit_code, QProcess::ExitStatus exit_status);
  static QString _read_compile_error_detail(const std::filesystem::path& output_path);
  void _on_compile_process_error(QProcess::ProcessError error);
  void _on_compile_started(const QString& msg);
  void _on_compile_progress(const QString& msg);
  void _on_compile_finished(bool success, const QString& msg);
  void export_app();
  void _export_worker(const QString& output_dir);
  void _on_export_started(const QString& msg);
  void _on_export_finished(bool success, const QString& msg);
  bool _is_in_canonical_dirs(const std::filesystem::path& dll_path);
  std::filesystem::path _copy_pipeline_to_canonical(const std::filesystem::path& src_dll);
  void load_compiled_pipeline();
  void _restore_omp_threads();
  void _on_omp_threads_changed(int n);
  void _on_run_speed_test();
  void _on_speed_test_progress(int percent, const QString& status);
  void _on_speed_test_finished(const List& results);
  void _on_speed_test_error(const QString& message);
  void _restore_speed_test_ui();
  void _on_apply_best_threads(int n);
  void _clear_speed_test_refs();
  // Makes the window's compiled-pipeline registry (the dock's view of it)
  // and registers the pipelines it finds by itself.
  void _scan_compiled_pipelines();
  // Stops what runs beside the window: a speed test or an SDK export is
  // cancelled and joined, pipeline builds not begun are dropped. Called on
  // close and at destruction.
  void _end_background_work();
  // The settings file that holds the application profiles.
  std::filesystem::path _profile_store() const;
  // A profile operation's (and a record copy's) file work and JSON text run
  // off the GUI thread: `work` runs on the save queue's thread, after the
  // saves asked before it, and returns what the window then does with its
  // result (nothing once closing has begun). Meanwhile the App page's buttons
  // are off and the status bar shows `status`; for a read that `sets_controls`
  // (a load), the controls it will set are off too.
  using ProfileDone = std::function<void(Pelorix_GUI&)>;
  // An operation that changes the file names the `change` ("the creation of
  // the application 'x'"): when a check given up at close kept it out of
  // the file, the close says so.
  void _run_profile_work(const std::string& status, std::function<ProfileDone()> work,
                         bool sets_controls = false, const std::string& change = {});
  // The changes asked for whose outcome has not come back; `refused` when
  // the file was refused to them.
  struct ProfileChange {
    std::string what;
    std::atomic<bool> refused{false};
  };
  std::vector<std::shared_ptr<ProfileChange>> profile_changes_;
  // True while a profile operation runs; a second request is refused (logged
  // and said in the status bar).
  bool _profile_request_refused();
  bool profile_work_pending() const { return _profile_busy; }
  // True while the settings file is held for its check (hold_hdf5_file):
  // reads and saves of it wait.
  bool settings_check_pending() const;
  bool _profile_busy = false;
  QString _profile_status;
  // The sections of the dock and the step dialogs whose values a load sets:
  // off while it is read (their tool tip says why), so that nothing entered
  // meanwhile is overwritten when it lands.
  void _hold_loaded_controls(bool hold);
  // The profile `app` (its "app_settings", checked) put in force on the shown camera.
  void _apply_profile(const std::string& name, const Dict& app);
  // Another camera's stored record (none: not found), read for "Load
  // Settings", checked and put in force on the shown camera.
  void _copy_camera_record(const std::string& serial, const std::string& label,
                           const std::optional<Dict>& record);
  // The chain list's rows, top first.
  Chain _chain_rows() const;
  bool _is_compiled(const std::string& name) const;

  // ---- display geometry and stored settings (main_widget_geometry.cpp)
  void defaultImageCenters();
  void _applyChannelDefaults(const Dict& defaults, const QString& label);
  void defaultImageCentersGen1();
  void defaultImageCentersGen2();
  bool _initialize_centers_from_ui();
  bool _validate_and_clamp_centers();
  void findImageCenters();
  void calibrateImageCenters();
  void saveImageCenters();
  void apply_centers(bool save = true);
  void apply_rotation_settings(bool save = true);
  void apply_settings(bool save = true);
  void _toggle_channel_overlay(int state);
  void _on_display_crop_enable_changed(int state);
  void _on_display_crop_auto_changed(int state);
  void _on_display_crop_preview_changed(int state);
  void _apply_display_crop_settings(std::optional<bool> enabled = std::nullopt);
  // The stored "displayCrop" entry: the switch and both crops in frame coordinates.
  static Dict _display_crop_entry(bool enabled, const std::array<int64_t, 4>& mono,
                                  const std::array<int64_t, 4>& clr);
  QPixmap _draw_channel_overlay(const QPixmap& pixmap);
  QPixmap _draw_crop_preview(const QPixmap& pixmap, bool is_color);
  // The frame display's crop and marks: the frame cut to the view's crop
  // range (cut to the frame; an empty range keeps the whole frame), copied
  // into a kept buffer; and the frame as the view shows it (turned, mirrored,
  // fitted into `target`) with the channel overlay and the crop preview
  // drawn on the shown picture where they lie on the frame, their pens 3
  // pixels of the frame wide.
  cv::Mat _crop_for_display(const cv::Mat& frame, bool colour);
  QPixmap _render_marked_frame(const cv::Mat& frame, const QTransform& transform, bool is_identity,
                               QSize target, bool channel_overlay, bool crop_preview, bool colour);
  Dict load_settings();
  // Writes the active session's record on the save worker (after the build
  // of its pipeline, when one is under way); true when the save was handed
  // over. `written`, when given, marks a user's own save (an Apply): it runs
  // once the record is on disk, and a refusal is shown every time. Refusals
  // of the other saves are shown once per distinct error.
  bool save_settings(std::function<void()> written = {});
  // The record of `session` (the active camera's view state only when it is
  // the active one; null: the single-camera path).
  bool save_settings_of(const LiveSessionPtr& session, std::function<void()> written = {});
  void display_settings();
  std::pair<int64_t, int64_t> _get_mono_frame_size();
  std::pair<int64_t, int64_t> _get_color_frame_size();
  std::pair<int64_t, int64_t> _get_visual_frame_size(bool is_color);
  std::pair<int64_t, int64_t> _visual_to_original_coords(int64_t visual_row, int64_t visual_col,
                                                         int64_t orig_h, int64_t orig_w,
                                                         int64_t rotation);
  std::pair<int64_t, int64_t> _original_to_visual_coords(int64_t orig_row, int64_t orig_col,
                                                         int64_t orig_h, int64_t orig_w,
                                                         int64_t rotation);
  std::pair<int64_t, int64_t> _visual_to_original_size(int64_t visual_h, int64_t visual_w,
                                                       int64_t rotation);
  std::pair<int64_t, int64_t> _original_to_visual_size(int64_t orig_h, int64_t orig_w,
                                                       int64_t rotation);
  void _recalculate_crop_slices();
  void _populate_load_settings_dropdown();
  void load_settings_from_camera();
  // The settings file the records go to and come from: the package's unless
  // set (tests and the harness point it at a temporary place). Setting it
  // reads the new file through once in a child process, as start-up does.
  const std::filesystem::path& settings_path() const { return settings_path_; }
  void set_settings_path(std::filesystem::path path);
  // Waits until every save submitted so far is written, then shows its
  // outcome (GUI thread; for closing and tests).
  void flush_settings_saves();

  // ---- pipeline builds (main_widget_builds.cpp)
  // A change of a session's pipeline. The new pipeline is built on the
  // window's build thread while the camera goes on with the old one, and
  // swapped in when ready without pausing the camera; changes asked for
  // meanwhile are built after it in order, and only the last is installed.
  // Parts left unset keep what the session runs (or what the build it waits
  // for will give it).
  struct PipelineChange {
    // The chain list's rows; the pipeline is built as chain_to_build says.
    std::optional<Chain> rows;
    std::optional<bool> colour;
    // Edits the processing settings: a copy now, for the build, and the
    // session's own once the pipeline is in. Throws to refuse the change.
    std::function<void(Dict&)> settings;
    // New channel centres: a compiled step takes its entry made from them.
    bool centres = false;
    // Runs once the pipeline is in (the change's log line), not after a failure.
    std::function<void()> installed;
    // Save the record once the pipeline is in with every step.
    bool save_when_complete = false;
  };
  // Queues the build; an error of the change itself (bad settings) is raised
  // and nothing is queued.
  void request_pipeline_build(const LiveSessionPtr& session, PipelineChange change);
  // While it lives the builds asked for wait and only each camera's newest
  // is queued at its end: a camera being opened asks for its first chain
  // and then for its stored settings, one build.
  class BuildBatch {
   public:
    explicit BuildBatch(Pelorix_GUI& w);
    ~BuildBatch();
    BuildBatch(const BuildBatch&) = delete;
    BuildBatch& operator=(const BuildBatch&) = delete;

   private:
    Pelorix_GUI& w_;
    const bool outermost_;  // one inside another leaves the end to the outer one
  };
  bool pipeline_builds_pending() const { return !_pipeline_builds.empty(); }
  bool pipeline_build_pending(const std::string& serial) const {
    return _pipeline_builds.count(serial) > 0;
  }
  // Refuses (with a box) an action on the chain the list shows while the
  // active camera's build of it waits; `then` says what to do once it runs.
  bool _refused_while_building(const QString& then);
  // Runs `fn` once the build `session` waits for is in (after a failed one
  // only when `even_if_failed`); at once when it waits for none.
  void _when_built(const LiveSessionPtr& session, std::function<void()> fn, bool even_if_failed = false);
  // How long closing waits for the builds asked for (tests shorten it).
  std::chrono::duration<double> _build_close_limit = std::chrono::seconds(2);
  // The read of the settings file's start-up check, in its child process
  // (tests hold it there); none: the whole file, as check_settings_file reads it.
  std::function<void(const std::filesystem::path&)> _settings_check_read;
  // True while a chosen camera is being opened (its view follows).
  bool cameras_opening() const { return !_opening_cameras.empty(); }

  // ==================================================================== members
  // Start-up and logging.
  QPointer<SplashWindow> _splash;
  log::Logger logger;
  std::unique_ptr<QLogHandler> logHandler;
  spdlog::sink_ptr logFileHhandler;
  std::filesystem::path log_file_path;
  std::shared_ptr<Manager> manager;
  // The compiled-pipeline registry (filled by pipeline management).
  std::shared_ptr<PipelineRegistryView> _cpr;
  std::shared_ptr<CompiledPipelineRegistry> compiled_pipeline_pp;

  // Capture and save.
  int64_t N_captured = 0;
  cv::Mat captured_image;
  int64_t N_saved_imgs = 0;
  std::filesystem::path save_image_path;
  std::string save_image_base_filename;
  std::string save_image_file_extension;
  QRegularExpression save_image_pattern;

  // Display state.
  int rotateMono = 0;
  int rotateRGB = 0;
  bool flipMonoH = false, flipMonoV = false, flipRGBH = false, flipRGBV = false;
  QTransform transformMono, transformRGB;
  bool _transform_is_identity_mono = true;
  bool _transform_is_identity_rgb = true;
  std::optional<CameraType> _current_camera_type;
  bool _updating_ui = false;

  // Display-rate readout.
  bool _fps_enabled = false;
  int64_t _fps_frame_count = 0;
  double _fps_last_time = 0.0;
  double _fps_update_interval = 0.5;
  // The high-resolution clock of the readout, in seconds.
  static double default_fps_clock();
  std::function<double()> fps_clock = default_fps_clock;

  // Pipeline management state.
  std::unique_ptr<_CompileSignals> _compile_signals;
  std::unique_ptr<_ExportSignals> _export_signals;
  QPointer<ChildProcess> _compile_process;
  std::optional<QString> _compile_spec_path;
  std::optional<QString> _compile_output_path;
  std::optional<QString> _compile_pipeline_name;
  // Whether this compile made its output folder (a failure removes it).
  bool _compile_output_is_new = false;
  QString _compile_error_detail;
  std::unique_ptr<DaemonThread> _export_thread;
  // Set to stop a running export between its steps (the window closes).
  std::shared_ptr<std::atomic<bool>> _export_cancel;
  QPointer<QThread> _speed_test_thread;
  QPointer<QObject> _speed_test_worker;
  std::optional<int> _speed_test_prev_threads;
  // The sweep's warm-up and measuring time per thread count (tests shorten
  // them).
  double _speed_test_warmup_sec = 0.5;
  double _speed_test_measure_sec = 2.0;
  // The profiles' settings file when not the package's (tests).
  std::filesystem::path profile_store_path;
  // The build helper when not the program folder's pelorix_build_pipeline
  // (tests).
  std::filesystem::path build_helper_path;
  // Whole lines of the compile child's output.
  LineJoiner _compile_lines;
  // The chain's analysis for a compile, off the GUI thread; while it runs a
  // second compile is refused.
  std::unique_ptr<CameraWorkQueue> _compile_work;
  bool _compile_analyzing = false;

  // Discovery: the thread owns a share of the holder and of the Manager.
  std::shared_ptr<_DiscoverySignals> _discovery_signals;
  std::unique_ptr<DaemonThread> _discovery_thread;
  bool _discovery_in_progress = false;

  // Camera starts and stops run on the window's camera queue; a session with
  // one under way is in `_camera_ops_in_flight` (its view's buttons are off
  // and further requests for it are ignored). A closed tab's session stays in
  // `_closing_sessions` until its stop ended and it is destroyed.
  std::shared_ptr<_CameraWorkSignals> _camera_work_signals;
  std::unique_ptr<CameraWorkQueue> _camera_work;
  // Pipeline builds run one after another on this queue (tests hold it to
  // see the window while a build waits).
  std::unique_ptr<CameraWorkQueue> _build_work;
  // A replaced pipeline is let go on this queue: behind the builds it would
  // outlive the next one, three chains' buffers at once.
  std::unique_ptr<CameraWorkQueue> _release_work;
  std::set<std::string, std::less<>> _camera_ops_in_flight;
  std::set<std::string, std::less<>> _closing_sessions;
  struct CameraBatch {
    int done = 0;
    QStringList failed;
  };
  std::map<int, CameraBatch> _camera_batches;
  int _last_camera_batch = 0;

  // Dialogs: one per step key and mode; null where a key has no dialog.
  std::unique_ptr<MessageWindow> message_widget;
  std::map<std::string, std::unique_ptr<StepDialog>, std::less<>> settings_widgets_mono;
  std::map<std::string, std::unique_ptr<StepDialog>, std::less<>> settings_widgets_clr;

  QVBoxLayout* mainLayout = nullptr;

  // Central area: the views and the current view's widgets.
  CallbackMap _camera_callbacks;
  CameraTabContainer* centerTabWidget = nullptr;
  QPointer<CameraViewWidget> _placeholder_widget;
  QPointer<QLabel> imageLabel;
  QPointer<QPushButton> button_live_view;
  QPointer<QPushButton> button_capture;
  QPointer<QPushButton> button_save;
  QPointer<QPushButton> button_stop_camera;
  SessionSignalBridge* _signal_bridge = nullptr;
  QPointer<LoggingWindow> logging_window;

  // The settings dock and short names of its parts.
  SettingsDock* settings_dock = nullptr;
  QTabWidget* right_tab_widget = nullptr;
  CameraTab* cam_tab = nullptr;
  AlignTab* align_tab = nullptr;
  PostprocTab* pp_tab = nullptr;
  RGBTab* rgb_tab = nullptr;
  AppTab* app_tab = nullptr;
  QLabel* captureLabel1 = nullptr;
  QLabel* captureLabel2 = nullptr;
  CameraQComboBox* cameraSelection = nullptr;

  // Display geometry: crop, overlays, per-session painting and native size.
  using Crop = std::array<int64_t, 4>;   // centre row, centre column, height, width
  using Slice = std::array<int64_t, 4>;  // first row, end row, first column, end column
  bool show_channel_overlay = false;
  bool _display_crop_preview = false;
  bool _display_crop_enabled = false;
  Crop _display_crop_mono{720, 540, 1440, 1080};
  Crop _display_crop_clr{200, 200, 400, 400};
  Slice _crop_slice_mono{0, 1440, 0, 1080};
  Slice _crop_slice_clr{0, 400, 0, 400};
  cv::Mat _crop_buffer_mono, _crop_buffer_clr;
  DisplayScratch _marked_scratch;
  cv::Mat _rgb_tab_buf_red, _rgb_tab_buf_green, _rgb_tab_buf_blue;
  std::map<std::string, int64_t, std::less<>> _last_rendered_frame;
  std::map<std::string, bool, std::less<>> _native_size_modes;
  // The stored record of the camera chosen last (under its serial), as read
  // at its selection.
  Dict settings;
  // Working channel centres (x, y) = (column, row); absent until set.
  using Center = std::pair<int64_t, int64_t>;
  std::optional<Center> center_red, center_green, center_blue;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // Runs a user action: an error is logged and shown in the dark message.
  void run_action(const char* name, const std::function<void()>& action);
  // Runs a slot fed by a worker: an error is logged only (rate-limited).
  void run_quietly(const char* name, const std::function<void()>& action);
  // Closes every window the main window opened (dialogs, tool windows,
  // the windows those opened), so none outlives it.
  void _close_owned_windows();
  // Stops and destroys every session, each on its own; closes undocked
  // windows. Safe to call twice.
  void teardown_sessions();
  void paint_session_frame(const LiveSessionPtr& session, CameraViewWidget* view, bool is_active);
  void paint_rgb_previews(const LiveSessionPtr& session);
  // Queues the start of each session (one job); false when the queue is closed.
  bool post_camera_start(const std::vector<std::string>& session_ids, int batch);
  bool post_camera_stop(const std::vector<std::string>& session_ids, int batch);
  // Marks a session's start or stop under way, its view's buttons off.
  void mark_camera_busy(const std::string& session_id);

  // Pipeline builds: per session the build waited for, the newest asked.
  struct PendingBuild {
    uint64_t generation = 0;
    Chain rows;
    Chain chain;  // the steps the build makes, in order (a refused one too)
    bool colour = false;
    Dict settings;  // what the build is made from
    // The settings changes, in order, for the session's own settings.
    std::vector<std::function<void(Dict&)>> changes;
    bool centres = false;
    bool chain_rebuilt = false;  // a chain edit is among the changes
    // Keys given a default entry in the session's own settings at install.
    std::shared_ptr<Chain> defaults_made = std::make_shared<Chain>();
    // What runs once it is in, in the order asked; `even_if_failed` also
    // once it has failed.
    struct AfterBuild {
      std::function<void()> fn;
      bool even_if_failed = false;
    };
    std::vector<AfterBuild> installed;
    bool complete = true;  // no step left out already when asked
    bool save_when_complete = false;
    // A save asked for while it was built: its place among the requests (0: none).
    uint64_t save_asked = 0;
    std::vector<std::function<void()>> written;  // its users' own saves
  };
  // Writes the settings in force of a build's session for the saves it held.
  void _save_held(const LiveSessionPtr& session, PendingBuild& build);
  // At close: the builds asked for are finished (at most
  // `_build_close_limit`), installed and saved as at any other time; a build
  // that cannot end in time is let go, and the saves it held write its
  // settings as entered (logged).
  void _drop_pipeline_builds();
  // A build's outcome, handed from the build thread.
  struct BuildOutcome {
    std::string serial;
    uint64_t generation = 0;
    std::shared_ptr<Pipeline> pipeline;
    std::shared_ptr<const StepClassMap> classes;
    bool all_added = true;
    std::string error;
  };
  struct BuildOutcomes {
    std::mutex mutex;
    std::vector<BuildOutcome> done;
  };
  // Takes the outcomes the build thread handed over, in their order.
  void _take_built_pipelines();
  void _on_pipeline_built(const std::string& serial, uint64_t generation,
                          std::shared_ptr<Pipeline> pipeline,
                          std::shared_ptr<const StepClassMap> classes, bool all_added,
                          const std::string& error);
  void show_build_progress();
  std::shared_ptr<BuildOutcomes> _built_pipelines = std::make_shared<BuildOutcomes>();
  std::map<std::string, PendingBuild, std::less<>> _pipeline_builds;
  // While a BuildBatch lives: each camera's newest build, queued at its end.
  std::optional<std::map<std::string, std::function<void()>, std::less<>>> _held_builds;
  void _post_build(const std::string& serial, std::function<void()> job);
  std::map<std::string, std::shared_ptr<std::atomic<uint64_t>>, std::less<>> _newest_build;
  uint64_t _last_build_generation = 0;
  // Captures are written on their own thread, numbered from this counter
  // (touched there only; N_saved_imgs follows it).
  std::unique_ptr<CameraWorkQueue> _image_work;
  std::shared_ptr<int64_t> _image_numbering = std::make_shared<int64_t>(0);
  // Work done on other threads reaches the window through this object's
  // thread (see post_to_window); it outlives the window while a job holds it.
  std::shared_ptr<QObject> _gui_anchor;

  // A refused entry of the dock keeps the typed text: the field is marked
  // with `reason` until its text changes or it is filled again, and the
  // reason shows in the status bar until a value is accepted
  // (_entry_accepted).
  void _refuse_entry(QLineEdit* field, const QString& reason);
  void _entry_accepted();
  QString _entry_refusal;
  // The name of the camera whose settings go to the dock's entries as it
  // opens (empty otherwise): a refusal then is of that camera's settings,
  // not of something typed.
  QString _opening_camera_name;
  // The gain and exposure entries show the active camera's values (any
  // refusal mark goes).
  void _show_gain_in_force();
  void _show_exposure_in_force();
  // The RGB entries, the Align labels and the working centres show the
  // channel geometry the active camera runs.
  void _show_centres_in_force();
  // The view state on show (rotation, flips, display crop) into the active
  // camera's application settings.
  void _keep_view_state();

  // Stored settings: the read-through of a settings file, the outcome of a
  // save (GUI thread).
  void _check_settings_file();
  // A read of the whole settings file, or of the record of `serial` alone,
  // made on any thread; taken (logged, shown) on the GUI thread.
  struct SettingsRead {
    Dict settings;
    std::vector<std::string> errors;  // damaged records, each left out
    std::string failure;              // the file could not be read at all
    bool missing = false;
  };
  static SettingsRead _read_settings_file(const std::filesystem::path& path,
                                          const std::optional<std::string>& serial = std::nullopt);
  // The other cameras' records offered for copying: (label, serial).
  struct CameraChoices {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string names_error, error;
  };
  static CameraChoices _read_camera_choices(const std::filesystem::path& path,
                                            const std::optional<std::string>& current);
  void _show_camera_choices(const CameraChoices& choices);
  Dict _take_settings_read(SettingsRead read);
  SettingsSaveQueue& _settings_save_queue();
  // Cameras being opened: the driver object and the session are made on the
  // camera queue, the settings file read on the save queue; the session
  // joins the window when both are there.
  struct StoredRecords {
    SettingsRead settings;
    CameraChoices choices;
    std::vector<std::string> profiles;
  };
  struct OpeningCamera {
    CameraType type = CAMERA_TYPE_UNKNOWN;
    std::optional<Manager::NewSession> made;  // no session when it could not be made
    std::optional<StoredRecords> read;
  };
  void _open_camera_session(const std::string& serial, OpeningCamera opening);
  std::map<std::string, OpeningCamera, std::less<>> _opening_cameras;

  // The start-up check runs in a process of its own while the window goes
  // on (none when it was decided at once); what reads or saves the file
  // waits for its end, and the status bar says what runs meanwhile.
  std::unique_ptr<SettingsFileCheckRun> settings_check_;
  QPointer<QLabel> settings_check_label_;
  void _show_settings_check(const QString& status);
  void _take_settings_check(const SettingsFileCheck& check);
  // `status` of work that reads or saves the settings file, saying that it
  // waits for the check while that runs.
  QString _status_after_check(const std::string& status) const;
  // What the check found, shown once the start-up window has gone.
  void _show_settings_notices();
  std::vector<std::pair<QString, QString>> settings_notices_;  // title, message
  void _on_settings_saved(const std::string& serial, bool ok, const std::string& error,
                          const std::function<void()>& written);
  // Closing: every save on disk before the window goes, those that failed
  // tried once more. A check still running is given up (the file stays as
  // it was, for the next start to check) unless saves wait for it and it
  // ends within a moment. One box says what was not saved: the changes the
  // check kept out of the file, and the cameras whose last change the file
  // refused.
  void _close_settings_file();
  std::filesystem::path settings_path_;
  std::unique_ptr<SettingsSaveQueue> settings_save_queue_;
  // The failure last shown; the same failure again is logged, not shown.
  std::string last_save_error_;
  // While saves fail: the status bar's mark naming why (none: hidden). It
  // stays until every camera whose save failed is saved (the save queue
  // keeps their records and writes them again).
  QPointer<QLabel> save_failure_mark_;
  void _show_save_failure(const QString& reason, const QString& text);
  // Cameras whose settings could not be saved at close for a check given up.
  std::vector<std::string> unsaved_at_close_;

  bool torn_down_ = false;
  // Set once closing has begun: no compile helper or camera start begins
  // after it.
  bool closing_ = false;
  // Undocked windows closed with the main window, deleted with it.
  std::vector<QPointer<UndockedCameraWindow>> closed_windows_;
  std::chrono::steady_clock::time_point last_quiet_error_{};
  int64_t quiet_errors_left_out_ = 0;
  std::array<DisplayScratch, 3> rgb_preview_scratch_;  // one per channel preview
  cv::Mat rgb_preview_zeros_;
};

// Runs `fn` with the window on the window's thread at a later turn of its
// event loop, when the window still exists then; callable from any thread.
// `anchor` is the window's _gui_anchor, kept alive by the caller.
void post_to_window(const std::shared_ptr<QObject>& anchor, QPointer<Pelorix_GUI> window,
                    std::function<void(Pelorix_GUI&)> fn);

// The settings entry of compiled pipeline `name` for the processing settings
// `pp` (sizes and channel centres from its `basic`); none when the registry
// does not know the name.
std::optional<Dict> compiled_entry(const CompiledPipelineRegistry& registry,
                                   const std::string& name, const Dict& pp);

// Runs the main window on its own: application, window without a splash,
// show, event loop; the event loop's status.
int start_GUI(int argc, char** argv);

}  // namespace pelorix::gui
