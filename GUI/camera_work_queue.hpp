// Work the main window runs one job after another on a thread of its own, so
// that the GUI thread never waits on it: the camera opens, starts and stops
// (a start may take the driver's whole time limit, a worker's end a few
// seconds), pipeline builds, image writes. Jobs run in the order posted;
// each reports back through queued signals.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/daemon_thread.hpp"

namespace pelorix::gui {

class CameraWorkQueue {
 public:
  // `thread_name` names the thread (at most 15 characters). It runs at the
  // GUI thread's priority: under load a thread of lower priority keeps what
  // the GUI thread waits for (the allocator's locks, the event queue's) for
  // as long as the busy threads keep it off the cores.
  explicit CameraWorkQueue(std::string thread_name = "CameraWork");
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
  // Drops the jobs not begun (or, with `run_queued`, runs them first), waits
  // at most `limit` for them and ends the thread. False when a job still
  // runs; it ends on its own.
  bool finish(std::chrono::duration<double> limit, bool run_queued = false);

 private:
  struct State;
  std::string thread_name_;
  std::shared_ptr<State> state_;
  std::unique_ptr<DaemonThread> thread_;
};

}  // namespace pelorix::gui
