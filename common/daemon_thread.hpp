// A background thread joined with a time limit. After the limit it is detached
// and runs on: whatever its body touches must be owned by the body (captured
// shared_ptrs), never borrowed from the object that started it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/event.hpp"

namespace pelorix {

class DaemonThread {
 public:
  DaemonThread() = default;
  // Starts `body` on a new thread named `name` (Linux keeps 15 characters; the
  // full name stays in name()).
  DaemonThread(std::string name, std::function<void()> body);
  DaemonThread(DaemonThread&&) noexcept = default;
  DaemonThread& operator=(DaemonThread&& other) noexcept;
  ~DaemonThread();

  const std::string& name() const { return name_; }
  bool started() const { return done_ != nullptr; }
  bool is_alive() const { return done_ && !done_->is_set(); }
  // Waits up to `timeout` for the body to end. True when it ended (and the
  // thread is joined); false when it still runs, after which it is detached.
  bool join_for(std::chrono::duration<double> timeout);

 private:
  void finish();

  std::string name_;
  std::shared_ptr<Event> done_;
  std::thread thread_;
};

// Names the calling thread (truncated to the 15 characters Linux allows).
void set_current_thread_name(const std::string& name);

// The names of the daemon threads whose body still runs, detached ones
// included. A process that ends while one runs must not run its static
// destructors under it: see end_process_without_waiting.
std::vector<std::string> running_daemon_threads();

// Ends the process with `status` once what is logged and written to the
// standard streams is flushed, without running static destructors, which
// the daemon threads still running may use; as a daemon thread ends with
// its process.
[[noreturn]] void end_process_without_waiting(int status);

}  // namespace pelorix
