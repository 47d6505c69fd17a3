// Starting and stopping sessions, singly and all together, and following the
// user through the camera tabs. The camera calls themselves run on the
// window's camera queue; their ends come back here through queued signals.
#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/session_signal_bridge.hpp"
#include "GUI/widgets/camera_tab_container.hpp"
#include "GUI/widgets/camera_view_widget.hpp"
#include "GUI/widgets/input_dialog.hpp"
#include "GUI/widgets/message_window.hpp"
#include "GUI/widgets/undocked_camera_window.hpp"

namespace pelorix::gui {

namespace {

// A start may take the driver's whole limit (10 s), a stop the worker's join
// (5 s): closing waits for one of each.
constexpr std::chrono::seconds kCameraWorkLimit{16};

}  // namespace

// Finds the camera a slot was called for. The widget that raised the call comes first, then Qt's
// sender(), and the tab in front serves when neither leads to a view, as with a call made directly
// from code.
std::optional<std::string> Pelorix_GUI::_session_id_from_sender() {
  QObject* object = CameraViewWidget::callback_sender();
  if (!object) object = sender();
  // The sender is usually a button inside a view, so the walk climbs parent by parent until it
  // meets the CameraViewWidget that holds the session id.
  for (; object; object = object->parent())
    if (auto* view = qobject_cast<CameraViewWidget*>(object)) return view->session_id();
  return centerTabWidget->get_current_session_id();
}

void Pelorix_GUI::mark_camera_busy(const std::string& session_id) {
  // The id is recorded even when no view exists. The slots test this set and not the buttons, so
  // it is what keeps a second start or stop off the queue.
  _camera_ops_in_flight.insert(session_id);
  if (CameraViewWidget* view = centerTabWidget->get_camera_widget(session_id)) {
    view->button_live_view->setEnabled(false);
    view->button_stop->setEnabled(false);
  }
}

// Returns false when the queue does not take the job; no report follows then, so callers mark
// cameras busy only after true. Batch 0 means a single start, any other number a start-all.
bool Pelorix_GUI::post_camera_start(const std::vector<std::string>& session_ids, int batch) {
  // The job owns shares of what it uses: it may outlive the window.
  return _camera_work->post(
      [manager = manager, signals_ = _camera_work_signals, session_ids, batch] {
        for (const std::string& id : session_ids) {
          bool started = false;
          // The try sits inside the loop: a camera that throws is logged and reported as not
          // started, and the next id still gets its turn.
          try {
            manager->start_session(id);
            const LiveSessionPtr session = manager->get_session(id);
            started = session && session->is_running();
          } catch (const std::exception& e) {
            if (const log::Logger& logger = manager->logger())
              logger->error("Session {} camera start failed: {}", id, e.what());
          }
          // Sent for success and failure alike, since the report is what takes the id out of
          // _camera_ops_in_flight. The connection is queued, so the handler runs later on the
          // window's thread.
          emit signals_->start_finished(QString::fromStdString(id), started, batch);
        }
        // Sent after the last camera's report from the same thread, so the tally is complete when
        // the batch's end is handled.
        if (batch) emit signals_->batch_finished(batch);
      });
}

bool Pelorix_GUI::post_camera_stop(const std::vector<std::string>& session_ids, int batch) {
  return _camera_work->post(
      [manager = manager, signals_ = _camera_work_signals, session_ids, batch] {
        for (const std::string& id : session_ids) {
          try {
            manager->stop_session(id);
          } catch (const std::exception& e) {
            if (const log::Logger& logger = manager->logger())
              logger->error("Session {} stop failed: {}", id, e.what());
          }
          // A stop that threw is reported too. Without this the id would stay busy and a session
          // waiting to close would never be destroyed.
          emit signals_->stop_finished(QString::fromStdString(id), batch);
        }
        if (batch) emit signals_->batch_finished(batch);
      });
}

void Pelorix_GUI::live_view() {
  const std::optional<std::string> session_id = _session_id_from_sender();
  if (!session_id || session_id->empty()) return;
  const LiveSessionPtr session = manager->get_session(*session_id);
  // A press is dropped while the camera has work queued or its session is closing, so one camera
  // never gets two overlapping starts from here.
  if (!session || _camera_ops_in_flight.count(*session_id) || _closing_sessions.count(*session_id))
    return;
  if (session->camera_type() != CAMERA_TYPE_SPCA) {
    // Marking after posting is safe: the report is delivered through this thread's event loop and
    // cannot be handled before this slot returns.
    if (post_camera_start({*session_id}, 0)) mark_camera_busy(*session_id);
    return;
  }
  // The format check concerns the camera whose button was pressed; its
  // device is asked on the camera queue, the start follows the answer.
  const bool queued = _camera_work->post([id = *session_id, logger = logger,
                                          anchor = _gui_anchor, window = QPointer(this)] {
    const std::optional<List> formats = _query_spca_formats(id, logger);
    post_to_window(anchor, window, [id, formats](Pelorix_GUI& w) {
      w.run_action("live_view", [&] { w._start_after_format_check(id, formats); });
    });
  });
  if (queued) mark_camera_busy(*session_id);
}

void Pelorix_GUI::_start_after_format_check(const std::string& session_id,
                                            const std::optional<List>& formats) {
  // The mark set for the format query ends here, before any return, so a rejected format does not
  // leave the camera locked. A start that is accepted marks it again.
  _camera_ops_in_flight.erase(session_id);
  const LiveSessionPtr session = manager->get_session(session_id);
  // The answer arrives later than the press, so everything live_view checked may have changed: the
  // window may be closing, the session gone or its tab closed.
  if (torn_down_ || closing_ || !session || _closing_sessions.count(session_id)) return;
  if (_validate_spca_format(*session, formats) && post_camera_start({session_id}, 0)) {
    mark_camera_busy(session_id);
    return;
  }
  if (CameraViewWidget* view = centerTabWidget->get_camera_widget(session_id))
    view->set_streaming(false);
}

// Second half of a start, on the window's thread. The queue has only started the camera; the
// worker that delivers frames, the tab status and the view's buttons follow here.
void Pelorix_GUI::_on_camera_start_finished(const std::string& session_id, bool started,
                                            int batch) {
  _camera_ops_in_flight.erase(session_id);
  // Closing delivers the reports already queued while it writes the last
  // saves: a start that ends then starts nothing more.
  if (torn_down_ || closing_) return;
  const LiveSessionPtr session = manager->get_session(session_id);
  // A closed view: its stop follows on the queue.
  if (!session || _closing_sessions.count(session_id)) return;
  // The flag was taken on the queue's thread. The session is asked again because the camera may
  // have stopped before this report was handled.
  started = started && session->is_running();
  CameraViewWidget* view = centerTabWidget->get_camera_widget(session_id);
  if (started) {
    session->start_worker(_signal_bridge->frame_ready_callback(), _signal_bridge->error_callback());
    centerTabWidget->update_tab_status(session_id, true);
  } else {
    logger->error("Live view could not start for {}", session_id);
  }
  if (view) view->set_streaming(started);

  // In a batch the failures are gathered for one message at the end. With three cameras and one
  // failing, done reaches 2 and failed holds one name.
  if (batch) {
    auto& tally = _camera_batches[batch];
    if (started)
      ++tally.done;
    else
      tally.failed << QString::fromStdString(session->display_name());
    return;
  }
  if (!started) {
    MessageWindow::warning(
        this, "Camera Not Started",
        QString::fromStdString("The camera " + session->display_name() + " could not be started."),
        "The log holds the reason. Check that the camera is connected and not used by another "
        "program.");
    return;
  }
  cam_tab->set_format_enabled(false);
  logger->info("Live view started for {}", session_id);
}

void Pelorix_GUI::stop_camera() {
  const std::optional<std::string> session_id = _session_id_from_sender();
  if (!session_id || session_id->empty()) return;
  if (_camera_ops_in_flight.count(*session_id) || _closing_sessions.count(*session_id)) return;
  const LiveSessionPtr session = manager->get_session(*session_id);
  // With no running camera there is nothing to queue; only the window's own state is reset.
  if (!session || !session->is_running()) {
    _stop_session_streaming(*session_id);
    return;
  }
  if (!post_camera_stop({*session_id}, 0)) return;
  mark_camera_busy(*session_id);
}

void Pelorix_GUI::_on_camera_stop_finished(const std::string& session_id, int batch) {
  _camera_ops_in_flight.erase(session_id);
  // Closing delivers the reports already queued while it writes the last
  // saves: a start that ends then starts nothing more.
  if (torn_down_ || closing_) return;
  // This stop was posted by _close_session. The view is already gone, so the session is destroyed
  // instead of its controls being reset.
  if (_closing_sessions.count(session_id)) {
    _finish_session_close(session_id);
    return;
  }
  _stop_session_streaming(session_id);
  if (batch) ++_camera_batches[batch].done;
}

void Pelorix_GUI::_stop_session_streaming(const std::string& session_id) {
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
    // The dock is filled from the session first, then the rows of a pending build replace the
    // chain shown. The other order would leave the old chain on screen.
    if (settings_dock) settings_dock->refresh_from_session(session);
    // A chain still being built is shown as it will run.
    if (const auto build = _pipeline_builds.find(session_id); build != _pipeline_builds.end())
      _show_chain(build->second.rows);
  }
  display_settings();
  logger->info("Switched to camera session: {}", session_id);
  if (session && session->is_running()) {
    // The record of the last drawn frame is dropped and the frame handler called by hand, so the
    // tab need not wait for the camera's next frame.
    _last_rendered_frame.erase(session_id);
    _on_frame_ready(session_id);
  }
}

void Pelorix_GUI::_on_session_tab_closed(const std::string& session_id) {
  logger->info("Closing camera session: {}", session_id);
  _close_session(session_id);
}

// Closing has two steps: the view goes at once, while the session lives until its camera has
// stopped. _finish_session_close does the second step, directly for an idle camera or after the
// stop's report.
void Pelorix_GUI::_close_session(const std::string& session_id) {
  if (_closing_sessions.count(session_id)) return;
  // Set before the tab is removed: from here on starts, stops and a repeated close skip this id,
  // and a late start report is ignored.
  _closing_sessions.insert(session_id);
  // The view goes now; an undocked one is inside its own close handling and
  // goes at the next turn.
  if (QPointer<UndockedCameraWindow> window = centerTabWidget->undocked_window(session_id)) {
    centerTabWidget->unregister_undocked_window(session_id);
    window->deleteLater();
  }
  centerTabWidget->remove_camera_tab(session_id);
  cameraSelection->setCurrentIndex(0);
  _native_size_modes.erase(session_id);
  _last_rendered_frame.erase(session_id);
  const LiveSessionPtr session = manager->get_session(session_id);
  // Behind a start under way the stop waits its turn on the queue.
  const bool camera_busy =
      session && (session->is_running() || _camera_ops_in_flight.count(session_id));
  // If the queue refuses the stop, the condition fails and the session is destroyed right away.
  if (camera_busy && post_camera_stop({session_id}, 0)) {
    _camera_ops_in_flight.insert(session_id);
    return;
  }
  _finish_session_close(session_id);
}

void Pelorix_GUI::_finish_session_close(const std::string& session_id) {
  _closing_sessions.erase(session_id);
  cam_tab->set_format_enabled(true);
  manager->destroy_session(session_id);
  // Tested after the destroy, so closing the last session brings back the placeholder and disables
  // the controls.
  if (manager->sessions().empty()) {
    _restore_placeholder();
    _set_controls_enabled(false);
  }
}

void Pelorix_GUI::start_all_cameras() {
  std::vector<std::string> ids;
  for (const std::string& id : centerTabWidget->session_ids()) {
    const LiveSessionPtr session = manager->get_session(id);
    // Only initialized, idle cameras are taken. If none qualifies, the job still runs with an
    // empty list and the batch ends with a count of 0.
    if (!session || !session->is_initialized() || session->is_running() ||
        _camera_ops_in_flight.count(id) || _closing_sessions.count(id))
      continue;
    ids.push_back(id);
  }
  // Start-all and stop-all share one counter and differ in sign: with the counter at 4, a
  // start-all becomes batch 5 and a following stop-all batch -6.
  const int batch = ++_last_camera_batch;
  _camera_batches[batch] = {};
  if (!post_camera_start(ids, batch)) {
    _camera_batches.erase(batch);
    return;
  }
  for (const std::string& id : ids) mark_camera_busy(id);
}

void Pelorix_GUI::stop_all_cameras() {
  std::vector<std::string> ids;
  for (const std::string& id : centerTabWidget->session_ids()) {
    const LiveSessionPtr session = manager->get_session(id);
    if (!session || !session->is_running() || _camera_ops_in_flight.count(id) ||
        _closing_sessions.count(id))
      continue;
    ids.push_back(id);
  }
  // A negative batch number marks a stop-all.
  const int batch = -(++_last_camera_batch);
  _camera_batches[batch] = {};
  if (!post_camera_stop(ids, batch)) {
    _camera_batches.erase(batch);
    return;
  }
  for (const std::string& id : ids) mark_camera_busy(id);
}

void Pelorix_GUI::_on_camera_batch_finished(int batch) {
  const auto it = _camera_batches.find(batch);
  if (it == _camera_batches.end()) return;
  // The tally is moved out and its entry erased before any message is shown, so nothing here
  // refers to the map while a message is up.
  const CameraBatch tally = std::move(it->second);
  _camera_batches.erase(it);
  if (torn_down_) return;
  if (batch < 0) {
    logger->info("Stopped {} camera(s)", tally.done);
    return;
  }
  logger->info("Started {} camera(s)", tally.done);
  if (!tally.failed.isEmpty())
    MessageWindow::warning(this, "Camera Not Started",
                           "These cameras could not be started: " + tally.failed.join(", "),
                           "The log holds the reason for each.");
}

// Runs before teardown_sessions, so that a queued start or stop has ended before the sessions are
// destroyed. Past the limit the job goes on with its own share of the manager.
void Pelorix_GUI::_end_camera_work() {
  if (!_camera_work) return;
  if (!_camera_work->finish(kCameraWorkLimit))
    logger->warn("A camera start or stop still runs at close; it ends on its own");
}

}  // namespace pelorix::gui
