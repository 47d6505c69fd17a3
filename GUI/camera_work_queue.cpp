/*
 * Runs posted jobs on a lazily created thread that shares a State block with the queue object. The
 * thread holds its own reference to that block, so a job that outlasts finish() still has a mutex
 * and a deque to return to. `thread_` is touched outside the mutex, so post() and finish() belong
 * on one thread.
 */
#include "GUI/camera_work_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace pelorix::gui {

struct CameraWorkQueue::State {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool running = false;
  bool finished = false;
};

CameraWorkQueue::CameraWorkQueue(std::string thread_name)
    : thread_name_(std::move(thread_name)),
      state_(std::make_shared<State>()) {}

CameraWorkQueue::~CameraWorkQueue() { finish(std::chrono::seconds(1)); }

bool CameraWorkQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished) return false;
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
  // The thread starts with the first job: most windows never start a camera.
  if (!thread_)
    thread_ = std::make_unique<DaemonThread>(thread_name_, [state = state_] {
      std::unique_lock lock(state->mutex);
      for (;;) {
        state->wake.wait(lock, [&] { return state->finished || !state->jobs.empty(); });
        // Waking with no jobs means `finished` is set. Testing the deque rather than the flag lets
        // finish() with `run_queued` drain what is left first.
        if (state->jobs.empty()) return;
        std::function<void()> job = std::move(state->jobs.front());
        state->jobs.pop_front();
        state->running = true;
        lock.unlock();
        try {
          job();
        } catch (...) {
        }
        // Frees the job's captures while the mutex is released and before `running` drops, so
        // busy() stays true until they are gone.
        job = nullptr;
        lock.lock();
        state->running = false;
        state->wake.notify_all();
      }
    });
  return true;
}

bool CameraWorkQueue::busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->running || !state_->jobs.empty();
}

bool CameraWorkQueue::finish(std::chrono::duration<double> limit, bool run_queued) {
  {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
    if (!run_queued) state_->jobs.clear();
  }
  state_->wake.notify_all();
  if (!thread_) return true;
  const bool ended = thread_->join_for(limit);
  thread_.reset();
  return ended;
}

}  // namespace pelorix::gui
