// The central tab area and the settings dock, and the wiring of their
// signals and callbacks to the main window's operations.
#include <QSpinBox>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/session_signal_bridge.hpp"
#include "GUI/widgets/camera_tab_container.hpp"
#include "GUI/widgets/camera_view_widget.hpp"
#include "GUI/windows/logging_window.hpp"

namespace pelorix::gui {

namespace {

// The displayCrop entry's value under `key`, or the fallback.
int64_t crop_value(const Dict& crop, const char* key, int64_t fallback) {
  // A missing key and a value that is not a number both give the fallback, so a partly filled or
  // odd displayCrop entry still yields a usable number for each field. With no "monoWidth" stored,
  // for instance, the caller gets its 1080. A stored number is returned as it is, with no range
  // applied here.
  const Value* v = crop.get(key);
  return v && v->is_number() ? v->to_int(key) : fallback;
}

}  // namespace

// Takes over `layout` by installing it on a new central widget. The order matters: the callback
// map is filled first, because the placeholder view receives it in its constructor, and the tab
// container is built before its signals are connected.
void Pelorix_GUI::init_central_widget(QVBoxLayout* layout) {
  auto* central = new QWidget(this);
  // The main window owns its central widget and the widget owns its layout. Installing the layout
  // now means that whatever is added to it later gets `central` as its parent.
  setCentralWidget(central);
  central->setLayout(layout);

  // Turns a member function without arguments into a std::function that runs through run_action
  // under the given name. `name` and `op` are captured by value because the result outlives this
  // method. The inner lambda captures by reference, which holds only while run_action calls it
  // before returning.
  const auto action = [this](const char* name, void (Pelorix_GUI::*op)()) {
    return std::function<void()>([this, name, op] { run_action(name, [&] { (this->*op)(); }); });
  };
  // Starting from an empty map drops earlier entries. The key is what the view uses, while the
  // name given to run_action is that of the operation, so "capture" runs as "capture_view".
  _camera_callbacks = CallbackMap();
  _camera_callbacks.set("live_view", action("live_view", &Pelorix_GUI::live_view));
  _camera_callbacks.set("capture", action("capture_view", &Pelorix_GUI::capture_view));
  // Written as a direct call because `action` takes only members of the exact type void(). A call
  // written out also allows default arguments or a result that is ignored.
  _camera_callbacks.set("save", std::function<void()>([this] {
                          run_action("save_capture", [&] { save_capture(); });
                        }));
  _camera_callbacks.set("stop", action("stop_camera", &Pelorix_GUI::stop_camera));
  _camera_callbacks.set("undock", action("_undock_active_tab", &Pelorix_GUI::_undock_active_tab));

  centerTabWidget = new CameraTabContainer();
  // All five callbacks are set by now, so the view gets a complete map whether it copies it or
  // reads it at once.
  _placeholder_widget = new CameraViewWidget(this, _camera_callbacks);
  centerTabWidget->addTab(_placeholder_widget, "Camera");
  centerTabWidget->setTabsClosable(false);
  _bind_active_widget(_placeholder_widget);

  // The bridge is a child of the window and goes with it. The connections below name `this` as
  // context, so a signal emitted on another thread is queued to the window's thread, and Qt drops
  // the connections when the window is destroyed.
  _signal_bridge = new SessionSignalBridge(this);
  const auto id_of = [](const QString& id) { return id.toStdString(); };
  // The three session events from the bridge go through run_quietly, unlike the tab signals
  // further down, which go through run_action. The id arrives as a QString and is turned into the
  // std::string that the handlers take.
  connect(_signal_bridge, &SessionSignalBridge::frame_ready, this,
          [this, id_of](const QString& id) {
            run_quietly("_on_frame_ready", [&] { _on_frame_ready(id_of(id)); });
          });
  connect(_signal_bridge, &SessionSignalBridge::session_error, this,
          [this, id_of](const QString& id, const QString& message) {
            run_quietly("_on_session_error",
                        [&] { _on_session_error(id_of(id), message.toStdString()); });
          });
  connect(_signal_bridge, &SessionSignalBridge::session_stopped, this,
          [this, id_of](const QString& id) {
            run_quietly("_on_session_stopped", [&] { _on_session_stopped(id_of(id)); });
          });
  connect(centerTabWidget, &CameraTabContainer::session_activated, this,
          [this, id_of](const QString& id) {
            run_action("_on_session_tab_switched", [&] { _on_session_tab_switched(id_of(id)); });
          });
  connect(centerTabWidget, &CameraTabContainer::session_close_requested, this,
          [this, id_of](const QString& id) {
            run_action("_on_session_tab_closed", [&] { _on_session_tab_closed(id_of(id)); });
          });
  connect(centerTabWidget, &CameraTabContainer::session_undock_requested, this,
          [this, id_of](const QString& id) {
            run_action("_on_session_undock_requested",
                       [&] { _on_session_undock_requested(id_of(id)); });
          });
  connect(centerTabWidget, &CameraTabContainer::start_all_requested, this,
          [this] { run_action("start_all_cameras", [&] { start_all_cameras(); }); });
  connect(centerTabWidget, &CameraTabContainer::stop_all_requested, this,
          [this] { run_action("stop_all_cameras", [&] { stop_all_cameras(); }); });
  // The container was created without a parent. Adding it to the installed layout makes it a child
  // of the central widget, which then deletes it.
  layout->addWidget(centerTabWidget);
}

// Builds the map that init_right_side_panel hands to the settings dock. An entry has one of three
// signatures: no argument, an int, or a list item. Changing an entry's key or signature means
// changing its user in the dock too. The entries capture `this`, so they must not be called once
// the window is gone.
CallbackMap Pelorix_GUI::_settings_dock_callbacks() {
  CallbackMap map;
  // A signal calls its operation without an argument, so every save flag
  // keeps its default; only the operations that use the signal's value get it.
  const auto plain = [this](const char* name, std::function<void()> op) {
    // The returned function owns its copy of `op`, so it stays valid after this method and its
    // local helpers are gone.
    return std::function<void()>([this, name, op = std::move(op)] { run_action(name, op); });
  };
  // For signals whose number matters, such as a list index or a check state. The value is passed
  // on unchanged: index 3 from a combo box reaches the operation as 3.
  const auto with_int = [this](const char* name, std::function<void(int)> op) {
    return std::function<void(int)>(
        [this, name, op = std::move(op)](int value) { run_action(name, [&] { op(value); }); });
  };
  map.set("discover_cameras", plain("discover_cameras", [this] { discover_cameras(); }));
  map.set("on_camera_selected",
          with_int("on_camera_selected", [this](int index) { on_camera_selected(index); }));
  map.set("open_rename_camera_dialog",
          plain("open_rename_camera_dialog", [this] { open_rename_camera_dialog(); }));
  map.set("apply_mono_color", plain("apply_mono_color", [this] { apply_mono_color(); }));
  map.set("apply_gain", plain("apply_gain", [this] { apply_gain(); }));
  map.set("apply_exposuretime", plain("apply_exposuretime", [this] { apply_exposuretime(); }));
  map.set("apply_rotation_settings",
          plain("apply_rotation_settings", [this] { apply_rotation_settings(); }));
  map.set("load_settings_from_camera",
          plain("load_settings_from_camera", [this] { load_settings_from_camera(); }));
  map.set("defaultImageCentersGen1",
          plain("defaultImageCentersGen1", [this] { defaultImageCentersGen1(); }));
  map.set("defaultImageCentersGen2",
          plain("defaultImageCentersGen2", [this] { defaultImageCentersGen2(); }));
  // The key and the name given to run_action need not match. The same goes for "app_settings" and
  // "show_manual" below, so a search for one may not find the other.
  map.set("default_image_centers", plain("defaultImageCenters", [this] { defaultImageCenters(); }));
  map.set("findImageCenters", plain("findImageCenters", [this] { findImageCenters(); }));
  map.set("calibrateImageCenters",
          plain("calibrateImageCenters", [this] { calibrateImageCenters(); }));
  map.set("saveImageCenters", plain("saveImageCenters", [this] { saveImageCenters(); }));
  map.set("add_pp", plain("add_pp", [this] { add_pp(); }));
  map.set("remove_pp", plain("remove_pp", [this] { remove_pp(); }));
  map.set("move_pp_up", plain("move_pp_up", [this] { move_pp_up(); }));
  map.set("move_pp_down", plain("move_pp_down", [this] { move_pp_down(); }));
  map.set("open_pp_settings", plain("open_pp_settings", [this] { open_pp_settings(); }));
  // Neither helper fits a list item argument, so this entry is wrapped by hand. The pointer is
  // only passed through for the length of the call and is not kept here.
  map.set("open_pp_settings_available",
          std::function<void(QListWidgetItem*)>([this](QListWidgetItem* item) {
            run_action("open_pp_settings_available", [&] { open_pp_settings_available(item); });
          }));
  map.set("open_pipeline_info", plain("open_pipeline_info", [this] { open_pipeline_info(); }));
  map.set("_apply_display_crop_settings",
          plain("_apply_display_crop_settings", [this] { _apply_display_crop_settings(); }));
  map.set("_on_display_crop_auto_changed",
          with_int("_on_display_crop_auto_changed",
                   [this](int state) { _on_display_crop_auto_changed(state); }));
  map.set("_on_display_crop_preview_changed",
          with_int("_on_display_crop_preview_changed",
                   [this](int state) { _on_display_crop_preview_changed(state); }));
  map.set("_on_display_crop_enable_changed",
          with_int("_on_display_crop_enable_changed",
                   [this](int state) { _on_display_crop_enable_changed(state); }));
  map.set("apply_centers", plain("apply_centers", [this] { apply_centers(); }));
  map.set("_toggle_channel_overlay", with_int("_toggle_channel_overlay", [this](int state) {
            _toggle_channel_overlay(state);
          }));
  map.set("create_app", plain("create_app", [this] { create_app(); }));
  map.set("load_app", plain("load_app", [this] { load_app(); }));
  map.set("disable_app", plain("disable_app", [this] { disable_app(); }));
  map.set("save_app", plain("save_app", [this] { save_app(); }));
  map.set("copy_app", plain("copy_app", [this] { copy_app(); }));
  map.set("delete_app", plain("delete_app", [this] { delete_app(); }));
  map.set("app_settings", plain("open_app_settings", [this] { open_app_settings(); }));
  map.set("compile_pipeline", plain("compile_pipeline", [this] { compile_pipeline(); }));
  map.set("load_compiled_pipeline",
          plain("load_compiled_pipeline", [this] { load_compiled_pipeline(); }));
  map.set("export_app", plain("export_app", [this] { export_app(); }));
  // The pointer is tested when the entry is called, not when the map is built, so the logging
  // window may be created later. Without one the call does nothing.
  map.set("show_logging", plain("show_logging", [this] {
            if (logging_window) logging_window->show();
          }));
  map.set("show_manual", plain("_show_help_window", [this] { _show_help_window(); }));
  map.set("toggle_fps_display",
          with_int("toggle_fps_display", [this](int state) { toggle_fps_display(state); }));
  map.set("on_format_changed",
          with_int("on_format_changed", [this](int index) { on_format_changed(index); }));
  return map;
}

// Builds the dock, then the shortcuts into it, then the connections, and last the display state.
// `manager` and its app settings must exist before this runs, as both are dereferenced here. The
// panel is placed as a dock widget rather than in the layout passed in.
void Pelorix_GUI::init_right_side_panel(QVBoxLayout*) {
  const CallbackMap callbacks = _settings_dock_callbacks();
  settings_dock = new SettingsDock(this, *manager, logger, callbacks, _cpr);
  addDockWidget(Qt::RightDockWidgetArea, settings_dock);
  settings_dock->connect_all_signals();
  // currentIndexChanged also fires when code changes the selection, and with -1 when the list
  // becomes empty, so on_camera_selected must accept both. The overload is named because some Qt
  // versions have a second signal of this name with a text argument.
  connect(
      settings_dock->camera_combobox, qOverload<int>(&QComboBox::currentIndexChanged), this,
      [this](int index) { run_action("on_camera_selected", [&] { on_camera_selected(index); }); });

  // These are plain pointers into the dock, which keeps the ownership. If the dock were ever
  // rebuilt they would all have to be set again, the tabs before the two labels taken from
  // cam_tab.
  right_tab_widget = settings_dock->tab_widget;
  cam_tab = settings_dock->camera_tab.get();
  align_tab = settings_dock->align_tab.get();
  pp_tab = settings_dock->postproc_tab.get();
  rgb_tab = settings_dock->rgb_tab.get();
  app_tab = settings_dock->app_tab.get();
  captureLabel1 = cam_tab->captureLabel1;
  captureLabel2 = cam_tab->captureLabel2;

  // The compile and export signals go straight to their slots without run_action. With `this` as
  // receiver, the slots run on the window's thread even if a worker emits the signal.
  connect(_compile_signals.get(), &_CompileSignals::started, this,
          &Pelorix_GUI::_on_compile_started);
  connect(_compile_signals.get(), &_CompileSignals::progress, this,
          &Pelorix_GUI::_on_compile_progress);
  connect(_compile_signals.get(), &_CompileSignals::finished, this,
          &Pelorix_GUI::_on_compile_finished);
  connect(_export_signals.get(), &_ExportSignals::started, this, &Pelorix_GUI::_on_export_started);
  connect(_export_signals.get(), &_ExportSignals::finished, this,
          &Pelorix_GUI::_on_export_finished);

  // The restore call stands before the connection below, so a spin box value set inside it could
  // not come back through _on_omp_threads_changed as a user's change.
  _restore_omp_threads();
  connect(pp_tab->ompThreadSpin, qOverload<int>(&QSpinBox::valueChanged), this, [this](int n) {
    run_action("_on_omp_threads_changed", [&] { _on_omp_threads_changed(n); });
  });
  _speed_test_thread = nullptr;
  _speed_test_worker = nullptr;
  connect(pp_tab->speedTestButton, &QPushButton::clicked, this,
          [this] { run_action("_on_run_speed_test", [&] { _on_run_speed_test(); }); });

  cameraSelection = settings_dock->camera_combobox;
  // The names are read as every read of the settings file is: on its queue,
  // after the saves asked before, never on this thread.
  cameraSelection->set_names_reader([this](const std::filesystem::path& file) {
    // The job runs later, so it copies the path and captures no raw `this`. It only hands the
    // anchor and the QPointer on, and the window is touched solely in the function posted to it.
    _settings_save_queue().run_after_saves([file, anchor = _gui_anchor, window = QPointer(this)] {
      // Sharing a const object lets the posted function be copied without copying the names.
      auto names = std::make_shared<const StoredCameraNames>(load_camera_names(file));
      post_to_window(anchor, window, [file, names](Pelorix_GUI& w) {
        // Time passes between posting and delivery, so the combo box is checked again here. The
        // file goes along with the names read from it.
        if (w.cameraSelection) w.cameraSelection->take_camera_names(*names, file);
      });
    });
  });
  // Overlay and preview start switched off here and are not read from the settings, unlike the
  // crop's enabled flag below.
  show_channel_overlay = false;
  _display_crop_preview = false;

  // Stays empty when displayCrop is missing or is not a dictionary. The crop is then disabled and
  // all eight numbers below take their fallbacks.
  Dict crop_defaults;
  if (const Value* crop = manager->app_settings()->get("displayCrop"); crop && crop->is_dict())
    crop_defaults = crop->as_dict();
  const Value* enabled = crop_defaults.get("enabled");
  _display_crop_enabled = enabled && enabled->truthy();
  // The order is centre row, centre column, height, width. The fallbacks describe a box that
  // starts at the image corner: 720 - 1440 / 2 = 0 for rows and 540 - 1080 / 2 = 0 for columns.
  _display_crop_mono = {crop_value(crop_defaults, "monoCenterRow", 720),
                        crop_value(crop_defaults, "monoCenterCol", 540),
                        crop_value(crop_defaults, "monoHeight", 1440),
                        crop_value(crop_defaults, "monoWidth", 1080)};
  // Same order as above; a centre of 200 and a size of 400 again start at 0 in both directions.
  _display_crop_clr = {crop_value(crop_defaults, "clrCenterRow", 200),
                       crop_value(crop_defaults, "clrCenterCol", 200),
                       crop_value(crop_defaults, "clrHeight", 400),
                       crop_value(crop_defaults, "clrWidth", 400)};
  // Called only after the enabled flag and both crop boxes have their values. A later change to
  // the boxes needs this call again.
  _recalculate_crop_slices();
  // Assigning an empty Mat lets go of the earlier pixel data. Together with the two clears below,
  // this leaves no buffer, frame or size mode from before.
  _crop_buffer_clr = cv::Mat();
  _crop_buffer_mono = cv::Mat();
  _last_rendered_frame.clear();
  _native_size_modes.clear();
}

}  // namespace pelorix::gui
