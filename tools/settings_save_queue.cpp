/*
 * Saves per-camera settings records to one file on a worker thread, so callers need not wait for
 * the disk. submit and run_after_saves put jobs in queue_ under mutex_; run takes them from the
 * front and works with the lock released. Tickets number the jobs, which lets flush wait for those
 * queued before it. A record that fails to write stays in kept_ and is tried again after another
 * record's successful save or through retry_failed.
 */
#include "tools/settings_save_queue.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/daemon_thread.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "tools/settings_file/settings_file.hpp"

namespace pelorix {

// The thread starts in the initializer list, so each member run() uses must be declared before
// worker_.
SettingsSaveQueue::SettingsSaveQueue(std::filesystem::path settings_file, MovedAside moved_aside)
    : file_(std::move(settings_file)), moved_aside_(std::move(moved_aside)), worker_([this] { run(); }) {}

SettingsSaveQueue::~SettingsSaveQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();  // the worker empties the queue before it ends
}

void SettingsSaveQueue::submit(const std::string& serial, Dict record, Callback callback) {
  {
    std::lock_guard lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    // A waiting record for the same serial is replaced but keeps its place and first ticket.
    // Submitting A, B, A leaves two jobs: A with ticket 1 and the newest record, then B with 2.
    // Both of A's callbacks get the result of the one write. A job already being written has left
    // the queue, so it is not altered.
    const auto it = std::find_if(queue_.begin(), queue_.end(),
                                 [&](const Pending& p) { return !p.task && p.serial == serial; });
    if (it != queue_.end()) {
      it->record = std::move(record);
      if (callback) it->callbacks.push_back(std::move(callback));
    } else {
      Pending p{serial, std::move(record), {}, ticket, {}};
      if (callback) p.callbacks.push_back(std::move(callback));
      queue_.push_back(std::move(p));
    }
  }
  wake_.notify_one();
}

void SettingsSaveQueue::run_after_saves(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Pending{{}, {}, {}, next_ticket_++, std::move(task)});
  }
  wake_.notify_one();
}

// The caller must hold mutex_. With no job queued or running, writing_ticket_ is UINT64_MAX, which
// satisfies any flush.
uint64_t SettingsSaveQueue::oldest_outstanding() const {
  uint64_t oldest = writing_ticket_;
  for (const Pending& p : queue_) oldest = std::min(oldest, p.first_ticket);
  return oldest;
}

bool SettingsSaveQueue::writes_pending() const {
  std::lock_guard lock(mutex_);
  return writing_record_ || std::any_of(queue_.begin(), queue_.end(), [](const Pending& p) { return !p.task; });
}

void SettingsSaveQueue::flush() {
  // A callback runs on the worker: waiting there would wait for itself.
  if (std::this_thread::get_id() == worker_.get_id())
    throw RuntimeError("SettingsSaveQueue::flush called from a save callback");
  std::unique_lock lock(mutex_);
  // This ticket is not handed out yet: with 1 to 3 given, last is 4, and jobs queued later do not
  // prolong the wait.
  const uint64_t last = next_ticket_;
  done_.wait(lock, [&] { return oldest_outstanding() >= last; });
}

void SettingsSaveQueue::retry_failed() {
  run_after_saves([this] { write_kept(); });
}

std::vector<std::pair<std::string, std::string>> SettingsSaveQueue::failed_cameras() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> failed;
  for (const auto& [serial, kept] : kept_) failed.emplace_back(serial, kept.error);
  return failed;
}

std::pair<bool, std::string> SettingsSaveQueue::save(const std::string& serial, const Dict& record) {
  std::string error;
  try {
    save_camera_record(file_, serial, record);
  } catch (const std::exception& e) {
    error = e.what();
    // Empty text means success below, so a failure must never leave it empty.
    if (error.empty()) error = "unknown error";
  } catch (...) {
    error = "unknown error";
  }
  // A record no longer kept goes here, on the thread that read its arrays,
  // once the lock is let go.
  Kept gone;
  {
    std::lock_guard lock(mutex_);
    if (error.empty()) {
      if (auto node = kept_.extract(serial)) gone = std::move(node.mapped());
    } else {
      gone = std::exchange(kept_[serial], Kept{record, error});
    }
  }
  return {error.empty(), error};
}

void SettingsSaveQueue::write_kept(const std::string& written) {
  std::vector<std::pair<std::string, Dict>> due;
  {
    // Copies are taken first because save locks mutex_ itself and changes kept_. Serials with a
    // newer record queued are skipped.
    std::lock_guard lock(mutex_);
    for (const auto& [serial, kept] : kept_)
      if (serial != written && std::none_of(queue_.begin(), queue_.end(),
                                            [&](const Pending& p) { return !p.task && p.serial == serial; }))
        due.emplace_back(serial, kept.record);
  }
  for (const auto& [serial, record] : due) save(serial, record);
}

void SettingsSaveQueue::write(Pending& job) {
  const auto [ok, error] = save(job.serial, job.record);
  job.record = Dict{};
  // Only a file that just took a write is worth another: a full disk or a
  // file held by another program would make each kept record wait again.
  if (ok) write_kept(job.serial);
  // Callbacks run without the lock, so they may call submit.
  for (const Callback& callback : job.callbacks) run_logged("Settings save callback", [&] { callback(ok, error); });
}

void SettingsSaveQueue::run_logged(const char* what, const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    log::get()->error("{} failed: {}", what, e.what());
  } catch (...) {
    log::get()->error("{} failed", what);
  }
}

void SettingsSaveQueue::run() {
  set_current_thread_name("SettingsSave");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is written
    Pending job = std::move(queue_.front());
    queue_.erase(queue_.begin());
    // Set under the same lock as the erase, so flush cannot miss a job between queue and write.
    writing_ticket_ = job.first_ticket;
    writing_record_ = !job.task;
    lock.unlock();

    // Nothing a job throws ends the worker (and with it the program).
    run_logged(job.task ? "Settings file task" : "Settings file job", [&] {
      if (job.task)
        job.task();
      else
        write(job);
    });
    // Done before done_ is signalled, so flush returns after these notices.
    if (moved_aside_)
      run_logged("Looking for a settings file moved aside", [&] {
        for (const SettingsFileCheck& moved : take_settings_files_moved_by_saves(file_))
          run_logged("Telling of the settings file moved aside", [&] { moved_aside_(moved); });
      });

    lock.lock();
    writing_ticket_ = UINT64_MAX;
    writing_record_ = false;
    done_.notify_all();
  }
}

}  // namespace pelorix
