#include "GUI/session_signal_bridge.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace pelorix::gui {

// What the workers' callbacks share with the bridge: the bridge while it
// lives, and one pending mark per session. The marks have a lock of their
// own, held only to read or set one: the GUI thread takes them back without
// waiting for a worker that posts (a worker preempted while posting held the
// window for its time off the cores). The bridge's lock is recursive: a
// frame_ready emitted on the GUI thread runs its slot at once.
struct SessionSignalBridge::Core {
  std::recursive_mutex bridge_mutex;
  SessionSignalBridge* bridge = nullptr;
  std::mutex pending_mutex;
  std::map<std::string, bool, std::less<>> pending;

  void frame_ready(const std::string& session_id) {
    {
      std::lock_guard lock(pending_mutex);
      if (std::exchange(pending[session_id], true)) return;
    }
    std::lock_guard lock(bridge_mutex);
    if (bridge) emit bridge->frame_ready(QString::fromStdString(session_id));
  }
  void error(const std::string& session_id, const std::string& message) {
    std::lock_guard lock(bridge_mutex);
    if (bridge)
      emit bridge->session_error(QString::fromStdString(session_id),
                                 QString::fromStdString(message));
  }
};

SessionSignalBridge::SessionSignalBridge(QObject* parent)
    : QObject(parent), core_(std::make_shared<Core>()) {
  core_->bridge = this;
}

SessionSignalBridge::~SessionSignalBridge() {
  std::lock_guard lock(core_->bridge_mutex);
  core_->bridge = nullptr;
}

void SessionSignalBridge::on_frame_ready(const std::string& session_id) {
  core_->frame_ready(session_id);
}

void SessionSignalBridge::on_session_error(const std::string& session_id,
                                           const std::string& error_message) {
  core_->error(session_id, error_message);
}

void SessionSignalBridge::on_session_stopped(const std::string& session_id) {
  emit session_stopped(QString::fromStdString(session_id));
}

FrameReadyCallback SessionSignalBridge::frame_ready_callback() const {
  return [core = core_](const std::string& serial) { core->frame_ready(serial); };
}

ErrorCallback SessionSignalBridge::error_callback() const {
  return [core = core_](const std::string& serial, const std::string& message) {
    core->error(serial, message);
  };
}

bool SessionSignalBridge::take_frame_ready(const std::string& session_id) {
  std::lock_guard lock(core_->pending_mutex);
  auto it = core_->pending.find(session_id);
  return it != core_->pending.end() && std::exchange(it->second, false);
}

bool SessionSignalBridge::frame_ready_pending(const std::string& session_id) const {
  std::lock_guard lock(core_->pending_mutex);
  auto it = core_->pending.find(session_id);
  return it != core_->pending.end() && it->second;
}

}  // namespace pelorix::gui
