// Camera discovery on a background thread; its progress and result reach the
// GUI thread through the discovery signal holder.
#include <QStatusBar>
#include <QTimer>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/windows/splash_window.hpp"

namespace pelorix::gui {

namespace {

// Thorlabs, then CX3, then SPCA, under the Manager's discovery lock; the
// merged list goes to the Manager, only its length to the GUI thread.
void run_discovery(Manager& manager, _DiscoverySignals& signals_) {
  try {
    const auto lock = manager.discovery_lock();
    DiscoveryList cameras;
    const std::pair<const char*, DiscoveryList (Manager::*)()> kinds[] = {
        {"Discovering Thorlabs cameras…", &Manager::discover_thorlabs},
        {"Discovering CX3 cameras…", &Manager::discover_cx3},
        {"Discovering SPCA cameras…", &Manager::discover_spca}};
    for (const auto& [status, discover] : kinds) {
      emit signals_.progress(status);
      for (auto& found : (manager.*discover)()) cameras.push_back(std::move(found));
    }
    manager.apply_discovery_results(cameras);
    emit signals_.finished(int(cameras.size()));
  } catch (const std::exception& e) {
    emit signals_.failed(QString::fromStdString(e.what()));
  }
}

}  // namespace

void Pelorix_GUI::discover_cameras() {
  if (_discovery_in_progress) {
    logger->debug("Discovery already in progress; ignoring request");
    return;
  }
  _discovery_in_progress = true;
  emit _discovery_signals->progress("Discovering cameras…");
  // The thread owns shares of what it uses: it may outlive the window.
  _discovery_thread = std::make_unique<DaemonThread>(
      "CameraDiscovery",
      [manager = manager, signals_ = _discovery_signals] { run_discovery(*manager, *signals_); });
}

void Pelorix_GUI::_discover_cameras_worker() { run_discovery(*manager, *_discovery_signals); }

bool Pelorix_GUI::wait_for_discovery(std::chrono::duration<double> limit) {
  if (!_discovery_thread) return true;
  const bool ended = _discovery_thread->join_for(limit);
  _discovery_thread.reset();
  return ended;
}

void Pelorix_GUI::_on_discovery_progress(const QString& status) {
  logger->info("{}", status.toStdString());
  if (_splash) _splash->set_progress(80, status);
}

void Pelorix_GUI::_on_discovery_finished(int num_cameras) {
  _discovery_in_progress = false;
  // A window closed meanwhile reads no more of the settings file.
  if (!closing_) {
    cameraSelection->load_camera_names();
    cameraSelection->update_camera_selection(false);
  }
  logger->info("Found {} camera(s)", num_cameras);
  // None found leaves the camera list as it was: the status bar says it.
  // Not at the end of the first discovery, which shows the window with the
  // plug-ins' line.
  if (num_cameras == 0 && !_splash && !closing_)
    statusBar()->showMessage(
        QStringLiteral("No cameras found. Connect a camera, then press Discover Cameras again."),
        15000);
  if (_splash) _splash->set_progress(100, "Ready");
  _end_splash_phase();
}

void Pelorix_GUI::_on_discovery_failed(const QString& err_msg) {
  _discovery_in_progress = false;
  logger->error("Camera discovery failed: {}", err_msg.toStdString());
  _end_splash_phase();
}

void Pelorix_GUI::_end_splash_phase() {
  if (!_splash) return;
  _splash->finish(this);
  _splash = nullptr;
  // A window closed meanwhile stays closed: its event loop is ending.
  if (closing_) return;
  _restore_main_window();
  QTimer::singleShot(0, this, [this] { _show_settings_notices(); });
}

void Pelorix_GUI::_restore_main_window() {
  showMaximized();
  raise();
  activateWindow();
}

}  // namespace pelorix::gui
