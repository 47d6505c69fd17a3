// A driver's frame thread with a stop request of its own. A thread that
// outlived its join limit stays known until it ends, so that the next start
// waits for it, or refuses, instead of running beside it; its stop request
// stays set, whatever the driver does with the next thread's.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/daemon_thread.hpp"
#include "common/event.hpp"

namespace pelorix {

class AcquisitionThread {
 public:
  // The thread's body; `stop` is its own stop request.
  using Body = std::function<void(const Event& stop)>;

  AcquisitionThread() = default;
  AcquisitionThread(const AcquisitionThread&) = delete;
  AcquisitionThread& operator=(const AcquisitionThread&) = delete;

  // Starts `body` on a new thread named `name` with a new stop request. A
  // previous thread that still runs is asked to stop and waited for, at most
  // `previous_wait`; when it has not ended by then, nothing starts and the
  // result is false.
  bool start(std::string name, Body body, std::chrono::duration<double> previous_wait);
  // The stop request of the last thread started; null before the first.
  std::shared_ptr<Event> stop_request() const { return run_ ? run_->stop : nullptr; }
  // Waits up to `timeout` for the last thread to end; true when it has. On
  // that thread itself it returns false at once.
  bool join_for(std::chrono::duration<double> timeout);

  bool started() const { return run_ != nullptr; }
  // True until the body of the last thread started has returned.
  bool is_alive() const { return run_ && !run_->ended.is_set(); }
  bool on_this_thread() const { return run_ && run_->id.load() == std::this_thread::get_id(); }
  const std::string& name() const { return thread_.name(); }

 private:
  struct Run {
    std::shared_ptr<Event> stop = std::make_shared<Event>();
    Event ended;
    std::atomic<std::thread::id> id{};
  };
  std::shared_ptr<Run> run_;
  DaemonThread thread_;
};

}  // namespace pelorix
