// The main window's camera starts and stops, run one after another on a
// thread of their own so that the GUI thread never waits on a driver (a start
// may take the driver's whole time limit, a worker's end a few seconds).
// Jobs run in the order posted; each reports back through queued signals.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/daemon_thread.hpp"

namespace pelorix::gui {

class CameraWorkQueue {
 public:
  CameraWorkQueue();
  // Ends as finish() does, with a short limit.
  ~CameraWorkQueue();
  CameraWorkQueue(const CameraWorkQueue&) = delete;
  CameraWorkQueue& operator=(const CameraWorkQueue&) = delete;

  // Queues `job` after the others; false (dropped) once finished. A job owns
  // what it touches (captured shares): it may outlive the queue. An exception
  // it lets out is swallowed.
  bool post(std::function<void()> job);
  // True while a job runs or waits.
  bool busy() const;
  // Drops the jobs not begun, waits at most `limit` for the one running and
  // ends the thread. False when that job still runs; it ends on its own.
  bool finish(std::chrono::duration<double> limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<DaemonThread> thread_;
};

}  // namespace pelorix::gui
