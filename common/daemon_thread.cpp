#include "common/daemon_thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>

#include "common/log.hpp"

namespace pelorix {
namespace {

// Never destroyed: detached threads leave it after static destructors ran.
std::mutex& running_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::multiset<std::string>& running_names() {
  static auto* names = new std::multiset<std::string>;
  return *names;
}

}  // namespace

std::vector<std::string> running_daemon_threads() {
  std::lock_guard lock(running_mutex());
  return {running_names().begin(), running_names().end()};
}

void end_process_without_waiting(int status) {
  log::flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

void set_current_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

DaemonThread::DaemonThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), done_(std::make_shared<Event>()) {
  // Counted from here, so that no thread just started is missed at exit.
  const auto counted = [&] {
    std::lock_guard lock(running_mutex());
    return running_names().insert(name_);
  }();
  try {
    thread_ = std::thread([done = done_, name = name_, body = std::move(body)]() mutable {
      set_current_thread_name(name);
      struct SetOnExit {
        Event& e;
        const std::string& name;
        ~SetOnExit() {
          {
            std::lock_guard lock(running_mutex());
            running_names().erase(running_names().find(name));
          }
          e.set();
        }
      } guard{*done, name};
      // What the body holds goes before the thread is no longer counted.
      const std::function<void()> run = std::move(body);
      // An error ends the thread and is reported, as a thread facility does.
      try {
        run();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Exception in thread %s: %s\n", name.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "Exception in thread %s\n", name.c_str());
      }
    });
  } catch (...) {
    std::lock_guard lock(running_mutex());
    running_names().erase(counted);
    throw;
  }
}

DaemonThread& DaemonThread::operator=(DaemonThread&& other) noexcept {
  if (this != &other) {
    finish();
    name_ = std::move(other.name_);
    done_ = std::move(other.done_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

DaemonThread::~DaemonThread() { finish(); }

void DaemonThread::finish() {
  // A daemon thread never keeps its owner waiting: the body owns what it uses.
  if (!thread_.joinable()) return;
  if (thread_.get_id() != std::this_thread::get_id() && done_->is_set())
    thread_.join();
  else
    thread_.detach();
}

bool DaemonThread::join_for(std::chrono::duration<double> timeout) {
  if (!thread_.joinable()) return !done_ || done_->is_set();
  if (thread_.get_id() == std::this_thread::get_id()) return false;
  if (!done_->wait_for(timeout)) {
    thread_.detach();
    return false;
  }
  thread_.join();
  return true;
}

}  // namespace pelorix
