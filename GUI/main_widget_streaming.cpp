// Starting and stopping sessions, singly and all together, and following the
// user through the camera tabs.
#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/session_signal_bridge.hpp"
#include "GUI/widgets/camera_tab_container.hpp"
#include "GUI/widgets/camera_view_widget.hpp"
#include "GUI/widgets/input_dialog.hpp"
#include "GUI/widgets/message_window.hpp"

namespace pelorix::gui {

std::optional<std::string> Pelorix_GUI::_session_id_from_sender() {
  QObject* object = CameraViewWidget::callback_sender();
  if (!object) object = sender();
  for (; object; object = object->parent())
    if (auto* view = qobject_cast<CameraViewWidget*>(object)) return view->session_id();
  return centerTabWidget->get_current_session_id();
}

// Starts the session and its worker; false (changing nothing) when the camera
// did not start. The Manager logs why.
bool Pelorix_GUI::start_session_streaming(const std::string& session_id,
                                          const LiveSessionPtr& session) {
  manager->start_session(session_id);
  if (!session->is_running()) return false;
  session->start_worker(_signal_bridge->frame_ready_callback(), _signal_bridge->error_callback());
  if (CameraViewWidget* view = centerTabWidget->get_camera_widget(session_id))
    view->set_streaming(true);
  centerTabWidget->update_tab_status(session_id, true);
  return true;
}

void Pelorix_GUI::live_view() {
  const std::optional<std::string> session_id = _session_id_from_sender();
  if (!session_id || session_id->empty()) return;
  const LiveSessionPtr session = manager->get_session(*session_id);
  if (!session) return;
  // The format check concerns the camera whose button was pressed.
  if (!_validate_spca_format(*session)) return;
  if (!start_session_streaming(*session_id, session)) {
    logger->error("Live view could not start for {}", *session_id);
    MessageWindow::warning(
        this, "Camera Not Started",
        QString::fromStdString("The camera " + session->display_name() + " could not be started."),
        "The log holds the reason. Check that the camera is connected and not used by another "
        "program.");
    return;
  }
  cam_tab->set_format_enabled(false);
  logger->info("Live view started for {}", *session_id);
}

void Pelorix_GUI::stop_camera() {
  const std::optional<std::string> session_id = _session_id_from_sender();
  if (!session_id || session_id->empty()) return;
  _stop_session_streaming(*session_id);
}

void Pelorix_GUI::_stop_session_streaming(const std::string& session_id) {
  manager->stop_session(session_id);
  if (CameraViewWidget* view = centerTabWidget->get_camera_widget(session_id))
    view->set_streaming(false);
  cam_tab->set_format_enabled(true);
  centerTabWidget->update_tab_status(session_id, false);
  _last_rendered_frame.erase(session_id);
}

void Pelorix_GUI::_on_session_tab_switched(const std::string& session_id) {
  manager->set_active_session(session_id);
  if (CameraViewWidget* view = centerTabWidget->get_camera_widget(session_id))
    _bind_active_widget(view);
  const LiveSessionPtr session = manager->get_session(session_id);
  if (session) {
    _current_camera_type = session->camera_type();
    if (settings_dock) settings_dock->refresh_from_session(session);
  }
  display_settings();
  logger->info("Switched to camera session: {}", session_id);
  if (session && session->is_running()) {
    _last_rendered_frame.erase(session_id);
    _on_frame_ready(session_id);
  }
}

void Pelorix_GUI::_on_session_tab_closed(const std::string& session_id) {
  logger->info("Closing camera session: {}", session_id);
  _stop_session_streaming(session_id);
  centerTabWidget->remove_camera_tab(session_id);
  manager->destroy_session(session_id);
  cameraSelection->setCurrentIndex(0);
  if (manager->sessions().empty()) {
    _restore_placeholder();
    _set_controls_enabled(false);
  }
}

void Pelorix_GUI::start_all_cameras() {
  int started = 0;
  QStringList failed;
  for (const std::string& id : centerTabWidget->session_ids()) {
    const LiveSessionPtr session = manager->get_session(id);
    if (!session || !session->is_initialized() || session->is_running()) continue;
    if (start_session_streaming(id, session)) {
      ++started;
    } else {
      logger->error("Live view could not start for {}", id);
      failed << QString::fromStdString(session->display_name());
    }
  }
  logger->info("Started {} camera(s)", started);
  if (!failed.isEmpty())
    MessageWindow::warning(this, "Camera Not Started",
                           "These cameras could not be started: " + failed.join(", "),
                           "The log holds the reason for each.");
}

void Pelorix_GUI::stop_all_cameras() {
  int stopped = 0;
  for (const std::string& id : centerTabWidget->session_ids()) {
    const LiveSessionPtr session = manager->get_session(id);
    if (!session || !session->is_running()) continue;
    _stop_session_streaming(id);
    ++stopped;
  }
  logger->info("Stopped {} camera(s)", stopped);
}

}  // namespace pelorix::gui
