// Saves camera records into the settings file on a worker thread of its own,
// so that whoever asks for a save (the GUI thread) never waits on the disk.
//
// Records are coalesced per camera: a record submitted while an earlier one
// of the same camera still waits replaces it, and only the newest is written.
// Every submission's callback learns the outcome of the write that carried
// its camera's newest record. Each write goes through save_camera_record, so
// the file holds the old record or the new one, never a mix.
//
// A record whose write failed is kept until a write of its camera succeeds:
// it is written again after each successful write of another camera, before
// that write's callbacks run, and on retry_failed().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace pelorix {

struct SettingsFileCheck;

class SettingsSaveQueue {
 public:
  // ok, and the error text when not ok. Called on the worker thread; a GUI
  // hands it on to its own thread. An exception from it is logged.
  using Callback = std::function<void(bool ok, const std::string& error)>;
  // A damaged file that a job's save moved aside, as
  // take_settings_files_moved_by_saves reports it; told once, on the worker
  // thread, after the job. An exception from it is logged.
  using MovedAside = std::function<void(const SettingsFileCheck& moved)>;

  explicit SettingsSaveQueue(std::filesystem::path settings_file, MovedAside moved_aside = {});
  // Writes everything submitted, then ends the worker.
  ~SettingsSaveQueue();
  SettingsSaveQueue(const SettingsSaveQueue&) = delete;
  SettingsSaveQueue& operator=(const SettingsSaveQueue&) = delete;

  // Queues `record` as the whole record of camera `serial` and returns at
  // once. Arrays in it are shared, not copied: callers replace arrays in
  // their settings rather than write into them.
  void submit(const std::string& serial, Dict record, Callback callback = {});

  // Runs `task` on the worker once everything submitted before it is
  // written: a read of the file that sees every save asked before it. An
  // exception it lets out is logged.
  void run_after_saves(std::function<void()> task);

  // Waits until everything submitted before the call is written (or has
  // failed) and its callbacks have returned. Not from a callback.
  void flush();

  // Whether a record submitted is not yet written (nor has failed).
  bool writes_pending() const;

  // Writes the kept records again, after everything submitted before.
  void retry_failed();
  // The cameras whose newest record written failed, each with the error,
  // by serial.
  std::vector<std::pair<std::string, std::string>> failed_cameras() const;

  const std::filesystem::path& settings_file() const { return file_; }

 private:
  struct Pending {
    std::string serial;
    Dict record;
    std::vector<Callback> callbacks;
    uint64_t first_ticket;  // of the oldest submission it carries
    std::function<void()> task;  // instead of a write (never coalesced)
  };

  struct Kept {
    Dict record;
    std::string error;
  };

  void run();
  void write(Pending& job);
  // Writes `record` of `serial` and keeps it, or lets go of the one kept,
  // by the outcome: (ok, error).
  std::pair<bool, std::string> save(const std::string& serial, const Dict& record);
  // Writes the kept records of the cameras but `written` (whose newest
  // record was just written) that no waiting submission replaces.
  void write_kept(const std::string& written = {});
  // Runs `call`; what it throws is logged as "<what> failed: ...".
  static void run_logged(const char* what, const std::function<void()>& call);
  // The oldest submission not yet written; UINT64_MAX when none.
  uint64_t oldest_outstanding() const;

  const std::filesystem::path file_;
  const MovedAside moved_aside_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // work arrived, or stop
  std::condition_variable done_;  // a write finished
  std::vector<Pending> queue_;    // in order of first submission
  std::map<std::string, Kept> kept_;  // by serial; written on the worker only
  uint64_t next_ticket_ = 0;
  uint64_t writing_ticket_ = UINT64_MAX;  // first ticket of the write in progress
  bool writing_record_ = false;           // that job is a record, not a task
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace pelorix
