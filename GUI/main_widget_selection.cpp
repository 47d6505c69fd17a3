// Choosing a camera: its session, its stored record, its tab; binding the
// main window to the current view, the placeholder view, and the camera
// controls enabled as one block.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QStatusBar>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/widgets/camera_tab_container.hpp"
#include "GUI/widgets/camera_view_widget.hpp"
#include "GUI/widgets/message_window.hpp"
#include "cameras/uvc_camera.hpp"
#include "tools/application_utils.hpp"

namespace pelorix::gui {

namespace {

// Both pointers refer to string literals, which live as long as the program, so the struct can be
// returned by value and owns nothing.
struct TypeLabels {
  const char* gain;
  const char* exposure;
};

// The ranges are label text alone; no limit is enforced here. The exposure unit differs by type,
// microseconds for CX3 and milliseconds in the default case, so a new camera type shows the
// default's units and ranges until it gets a case of its own.
TypeLabels labels_for(CameraType type) {
  switch (type) {
    case CAMERA_TYPE_SPCA:
      return {"Gain [0-239]:", "Exposure [2-3640]:"};
    case CAMERA_TYPE_CX3:
      return {"Gain [0-255]:", "Exposure (µs) [25-8964]:"};
    default:
      return {"Gain [0-480]:", "Exposure (ms) [0.04-26843]:"};
  }
}

// The stored video format of a record (0 when it has none).
int64_t stored_video_format(const Dict& record) {
  const Value* camera = record.get("camera_settings");
  if (!camera || !camera->is_dict()) return 0;
  const Value* format = camera->as_dict().get("video_format");
  // A format that is not a number counts as 0 too, so a caller cannot tell a stored 0 from a
  // missing or unusable one.
  return format && format->is_number() ? format->to_int("video_format") : 0;
}

}  // namespace

// Entry 0 of the dropdown stands for no camera, so entry n is camera n - 1 of the list: with three
// cameras, index 3 picks cameras[2] and index 4 is refused as stale. A camera with a session just
// gets its tab shown. For a new one two jobs are started, and the function returns before either
// has to be done.
void Pelorix_GUI::on_camera_selected(int index) {
  const DiscoveryList cameras = manager->available_camera_list();
  if (index <= 0 || cameras.empty()) return;
  // The dropdown is rebuilt from the same list; an index beyond it is stale.
  if (size_t(index) > cameras.size()) {
    logger->warn("Camera selection {} is not among the {} known camera(s)", index, cameras.size());
    return;
  }
  const auto& [serial, type] = cameras[size_t(index) - 1];
  if (manager->get_session(serial)) {
    // A closed view whose camera is still stopping: it goes in a moment.
    if (_closing_sessions.count(serial)) {
      logger->info("Camera {} is still closing; choose it again in a moment", serial);
      return;
    }
    centerTabWidget->switch_to_session(serial);
    return;
  }
  // The entry in _opening_cameras is the guard against a second choice of the same camera. It
  // stands from here until both jobs have reported, or until the camera queue refuses its job.
  if (_opening_cameras.count(serial)) return;  // already on its way

  // The driver object and the session's buffers are made on the camera
  // queue (a Thorlabs camera opens its device there); the settings file is
  // read on the save queue's thread, after the saves asked before. The
  // session joins the window when both are done.
  _opening_cameras[serial].type = type;
  statusBar()->showMessage(_status_after_check("Opening camera " + serial + "…"));
  // Where the two jobs meet. Each hands in its result through this function on the window's
  // thread, so the map needs no lock and the jobs may end in either order; the second one to
  // arrive opens the session. A result whose entry is gone is dropped.
  const auto opened = [serial](Pelorix_GUI& w, auto&& set) {
    const auto it = w._opening_cameras.find(serial);
    if (it == w._opening_cameras.end()) return;
    set(it->second);
    if (!it->second.made || !it->second.read) return;
    // The entry is moved out and erased before the session is opened, so the iterator is not used
    // afterwards and the camera no longer counts as opening, even if the opening fails.
    OpeningCamera ready = std::move(it->second);
    w._opening_cameras.erase(it);
    w.run_action("on_camera_selected", [&] { w._open_camera_session(serial, std::move(ready)); });
  };
  // The settings are copied into the job on the window's thread, so the camera queue works with
  // the values of the moment of the choice and does not read the live ones while the window may
  // change them.
  const bool queued = _camera_work->post([manager = manager, serial, opened,
                                          settings = *manager->camera_settings(),
                                          app = *manager->app_settings(), anchor = _gui_anchor,
                                          window = QPointer(this)] {
    Manager::NewSession made;
    try {
      if (CameraPtr camera = manager->make_camera(serial, settings))
        made = manager->make_session(serial, std::move(camera), settings, app);
    } catch (const std::exception& e) {
      if (const log::Logger& logger = manager->logger())
        logger->error("Failed to create session for {}: {}", serial, e.what());
      // A failure still sends a result, an empty one, instead of leaving the window waiting for
      // this job. The user hears of it in _open_camera_session, when add_session gives no session.
      made = {};
    }
    post_to_window(anchor, window, [opened, made](Pelorix_GUI& w) {
      opened(w, [&](OpeningCamera& o) { o.made = made; });
    });
  });
  // Without taking the entry back, each later choice of this camera would be ignored as already on
  // its way. The settings file is not read either, as there is no camera to join it with.
  if (!queued) {
    _opening_cameras.erase(serial);
    return;
  }
  _settings_save_queue().run_after_saves([path = settings_path(), profiles = _profile_store(),
                                          serial, opened, anchor = _gui_anchor,
                                          window = QPointer(this)] {
    // This camera's record alone: other cameras' planes and the profiles
    // are not read.
    const auto read = std::make_shared<StoredRecords>(
        StoredRecords{_read_settings_file(path, serial), _read_camera_choices(path, serial),
                      list_application_profiles(profiles)});
    post_to_window(anchor, window, [opened, read](Pelorix_GUI& w) {
      // The records are held by a shared pointer because this lambda is not mutable: they can be
      // moved out through it, where a captured value would have to be copied.
      opened(w, [&](OpeningCamera& o) { o.read = std::move(*read); });
    });
  });
}

// Runs on the window's thread once the camera and its stored records are both there. The order
// holds it together: the session joins the manager, takes its stored settings, gets its first
// build requested, then its tab, and last the shown settings are applied to it.
void Pelorix_GUI::_open_camera_session(const std::string& serial, OpeningCamera opening) {
  // Only an opening message is cleared; another one that took its place in the meantime stays.
  if (statusBar()->currentMessage().startsWith("Opening camera ")) statusBar()->clearMessage();
  // The jobs may end after the window's teardown; nothing is added to it then.
  if (torn_down_) return;
  const CameraType type = opening.type;
  _current_camera_type = type;
  const TypeLabels labels = labels_for(type);
  cam_tab->gainLabel->setText(labels.gain);
  cam_tab->exposureLabel->setText(labels.exposure);

  const LiveSessionPtr session = manager->add_session(std::move(*opening.made));
  if (!session) {
    logger->error("Failed to create session for {}", serial);
    MessageWindow::warning(this, "Camera Error",
                           QString::fromStdString("The camera " + serial + " could not be opened."),
                           "See the log for the reason.");
    return;
  }
  cam_tab->update_format_selector(type, session->camera());

  StoredRecords& stored = *opening.read;
  settings = _take_settings_read(std::move(stored.settings));
  const Value* record_value = settings.get(serial);
  // `record` points into the member `settings`, so that member must not be assigned again while
  // the record is in use below. It is null when the camera has no record, and the session then
  // keeps the settings it was made with.
  const Dict* record = record_value && record_value->is_dict() ? &record_value->as_dict() : nullptr;
  if (type == CAMERA_TYPE_SPCA && record) cam_tab->set_format(stored_video_format(*record));

  // The first selectable row of the list becomes the first step, and rows that cannot be selected
  // are passed over. "basic" is used when there is no selectable row at all.
  std::string first_step = "basic";
  QListWidget* available = pp_tab->pp_available;
  for (int row = 0; row < available->count(); ++row)
    if (available->item(row)->flags() & Qt::ItemIsSelectable) {
      available->setCurrentRow(row);
      first_step = available->item(row)->text().toStdString();
      break;
    }

  if (record) {
    logger->info("Settings loaded for camera {}", serial);
    // Gives null for a part that is missing or is not a dictionary, so each of the three parts is
    // taken over on its own and a damaged one does not hold back the others.
    auto sub = [&](const char* key) -> const Dict* {
      const Value* v = record->get(key);
      return v && v->is_dict() ? &v->as_dict() : nullptr;
    };
    if (const Dict* d = sub("camera_settings")) session->set_camera_settings(*d);
    if (const Dict* d = sub("pp_settings")) session->set_pp_settings(*d);
    if (const Dict* d = sub("app_settings")) session->set_app_settings(*d);
    if (type == CAMERA_TYPE_SPCA)
      if (const CameraPtr camera = session->camera()) {
        // Read back from the session and not from the record, so it comes after
        // set_camera_settings: a record without camera settings leaves the session's own format to
        // count.
        const Value* format = session->camera_settings()->get("video_format");
        const int64_t code = format && format->is_number() ? format->to_int("video_format") : 0;
        if (auto* uvc = dynamic_cast<UvcCamera*>(camera.get()))
          uvc->update_camera_setting("video_format", code);
        // The depth and the largest pixel value must agree: code 1 means 8 bits and 255 (2^8 - 1),
        // any other code, a missing one included, means 10 bits and 1023 (2^10 - 1).
        camera->set_bit_depth(code == 1 ? 8 : 10);
        camera->set_max_value(code == 1 ? 255 : 1023);
      }
  }

  _inject_compiled_into_session(session);
  // The first step is built off the GUI thread, once, with the rest of the
  // settings applied below; the chain shows it already.
  const BuildBatch one_build(*this);
  _show_chain({first_step});
  PipelineChange first;
  first.rows = Chain{first_step};
  request_pipeline_build(session, std::move(first));
  const std::string display_name = cameraSelection->get_display_name(serial);
  session->set_display_name(display_name);

  // The placeholder is the only tab while it exists, hence index 0. It has to go before the
  // camera's tab is added, and tabs can be closed from then on.
  if (_placeholder_widget) {
    centerTabWidget->removeTab(0);
    // removeTab takes the page out without deleting it. deleteLater puts the deletion off to the
    // event loop, so the button pointers still bound to the placeholder are not left dangling
    // before _bind_active_widget moves them to the new view.
    _placeholder_widget->deleteLater();
    _placeholder_widget = nullptr;
    centerTabWidget->setTabsClosable(true);
  }
  CameraViewWidget* view =
      centerTabWidget->add_camera_tab(session, _camera_callbacks, display_name);
  // Must come before _set_controls_enabled, which judges Live View by the view that
  // button_live_view belongs to.
  _bind_active_widget(view);
  manager->set_active_session(serial);
  display_settings();
  _set_controls_enabled(true);
  // Filled from the records read on the save thread, so neither the choices nor the profile list
  // needs the settings file here.
  _show_camera_choices(stored.choices);
  app_tab->refresh_app_list(stored.profiles);
  cam_tab->cameraIdDisplay->setText(QString::fromStdString(serial));
  cam_tab->cameraIdDisplay->setStyleSheet("");
  // The shown settings go to the camera and the chain through the checks of
  // each control (stored centres outside this frame are clamped there) and
  // the record is stored once.
  _opening_camera_name = QString::fromStdString(display_name);
  // A scope guard, so the name is cleared even when apply_settings throws.
  const auto named_while = qScopeGuard([this] { _opening_camera_name.clear(); });
  apply_settings();
}

// The window's members only point at the view's own label and buttons and do not own them, so
// another view must be bound before the bound one is deleted. A null widget leaves the present
// binding as it is.
void Pelorix_GUI::_bind_active_widget(CameraViewWidget* widget) {
  if (!widget) return;
  imageLabel = widget->imageLabel;
  button_live_view = widget->button_live_view;
  button_capture = widget->button_capture;
  button_save = widget->button_save;
  button_stop_camera = widget->button_stop;
}

// The counterpart of the placeholder's removal in _open_camera_session. A second call does
// nothing, so there is one placeholder at most, and its tab cannot be closed.
void Pelorix_GUI::_restore_placeholder() {
  if (_placeholder_widget) return;
  _placeholder_widget = new CameraViewWidget(this, _camera_callbacks);
  centerTabWidget->setTabsClosable(false);
  centerTabWidget->addTab(_placeholder_widget, "Camera");
  _bind_active_widget(_placeholder_widget);
}

void Pelorix_GUI::_set_controls_enabled(bool enabled) {
  // Live View follows its view as well: never on while its camera streams or
  // starts or stops.
  if (button_live_view) {
    // Null when the button's parent is not a camera view; `enabled` alone decides then.
    const auto* view = qobject_cast<const CameraViewWidget*>(button_live_view->parentWidget());
    // A view without a session id has no camera that could be starting or stopping, so it is not
    // busy.
    const bool busy =
        view && view->session_id() && _camera_ops_in_flight.count(*view->session_id());
    button_live_view->setEnabled(enabled && !(view && view->is_streaming) && !busy);
  }
  std::vector<QWidget*> block;
  // A camera control missing from this list keeps its state when the block is switched, so a new
  // one has to be added here. The list is used without null checks: each widget must exist before
  // the first call.
  block.insert(block.end(), std::initializer_list<QWidget*>{rgb_tab->redChannelXTextEdit,
                                                            rgb_tab->greenChannelXTextEdit,
                                                            rgb_tab->blueChannelXTextEdit,
                                                            rgb_tab->channelWidthTextEdit,
                                                            rgb_tab->redChannelYTextEdit,
                                                            rgb_tab->greenChannelYTextEdit,
                                                            rgb_tab->blueChannelYTextEdit,
                                                            rgb_tab->channelHeightTextEdit,
                                                            cam_tab->gainInput,
                                                            cam_tab->exposureInput,
                                                            cam_tab->showFpsCheckbox,
                                                            align_tab->gen1CentersButton,
                                                            align_tab->gen2CentersButton,
                                                            align_tab->findCentersButton,
                                                            align_tab->calibrateCentersButton,
                                                            align_tab->saveCentersButton,
                                                            cam_tab->radioButton_clr,
                                                            cam_tab->radioButton_mono,
                                                            pp_tab->pp_addButton,
                                                            pp_tab->pp_removeButton,
                                                            pp_tab->pp_upButton,
                                                            pp_tab->pp_downButton,
                                                            pp_tab->pp_settings_button,
                                                            pp_tab->displayCropEnableCheckbox,
                                                            pp_tab->displayCropAutoCheckbox,
                                                            pp_tab->displayCropMonoCenterRowEdit,
                                                            pp_tab->displayCropMonoCenterColEdit,
                                                            pp_tab->displayCropMonoHeightEdit,
                                                            pp_tab->displayCropMonoWidthEdit,
                                                            pp_tab->displayCropClrCenterRowEdit,
                                                            pp_tab->displayCropClrCenterColEdit,
                                                            pp_tab->displayCropClrHeightEdit,
                                                            pp_tab->displayCropClrWidthEdit,
                                                            pp_tab->displayCropPreviewCheckbox,
                                                            cam_tab->rotationMonoCombo,
                                                            cam_tab->rotationRGBCombo,
                                                            cam_tab->flipMonoHCheckbox,
                                                            cam_tab->flipMonoVCheckbox,
                                                            cam_tab->flipRGBHCheckbox,
                                                            cam_tab->flipRGBVCheckbox,
                                                            cam_tab->renameCameraButton,
                                                            cam_tab->loadSettingsCombo,
                                                            cam_tab->loadSettingsButton});
  for (QWidget* widget : block) widget->setEnabled(enabled);

  app_tab->set_camera_connected(enabled);
  // The lists are emptied only when the last session is gone. While another camera is still open
  // they keep their entries, even though the controls are off.
  if (!enabled && manager->sessions().empty()) {
    cam_tab->loadSettingsCombo->clear();
    app_tab->app_list->clear();
    app_tab->set_loaded_app(std::nullopt);
    cam_tab->cameraIdDisplay->setText("<no camera selected>");
    cam_tab->cameraIdDisplay->setStyleSheet("color: #888888; font-style: italic;");
  }
}

}  // namespace pelorix::gui
