// The one road from the session workers to the GUI thread: the two callbacks a
// session's worker calls become Qt signals, delivered queued to the main
// window. frame_ready is coalesced: while one is waiting for a session, the
// worker's further frames post nothing (the slot paints the newest frame).
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <string>

#include "cameras/live_session.hpp"

namespace pelorix::gui {

class SessionSignalBridge : public QObject {
  Q_OBJECT

 public:
  explicit SessionSignalBridge(QObject* parent = nullptr);
  ~SessionSignalBridge() override;

  // Emit their signal; called on the workers' threads.
  void on_frame_ready(const std::string& session_id);
  void on_session_error(const std::string& session_id, const std::string& error_message);
  void on_session_stopped(const std::string& session_id);

  // The callbacks a worker gets. They hold no pointer to the bridge itself, so
  // a worker that outlives the bridge (its join timed out) posts nothing.
  FrameReadyCallback frame_ready_callback() const;
  ErrorCallback error_callback() const;

  // The slot's side of the coalescing: clears the session's pending mark, so
  // the worker's next frame posts a new frame_ready. True when one was pending.
  bool take_frame_ready(const std::string& session_id);
  // Whether a frame_ready of the session is waiting to be handled.
  bool frame_ready_pending(const std::string& session_id) const;

 signals:
  void frame_ready(const QString& session_id);
  void session_error(const QString& session_id, const QString& error_message);
  void session_stopped(const QString& session_id);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace pelorix::gui
