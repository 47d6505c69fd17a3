// The start-up check of the settings file, off the caller's path: it runs in
// a process of its own while the program goes on, and every open of the file
// in this process waits for its end, so nothing here reads a file that has
// not been checked.
//
// A file this program checked or saved last is not checked again: its
// identity (device, inode, size, modification and change times) is noted
// beside it, in ".<name>.checked". A file copied in, replaced or written by
// anything else has another identity and is checked, also once this program
// saved into it (a save reads only what it changes).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tools/settings_file/settings_file.hpp"

namespace pelorix {

// Notes the settings file `file` as checked, with the identity `as_read` (its
// stat before it was read through) or, without one, as it is now (after a
// save of this program). Nothing is noted when the note cannot be written,
// and a file of another identity then is read through at the next start.
void note_settings_file_checked(const std::filesystem::path& file, const struct stat* as_read = nullptr);
// Whether `file` is the one noted: this program checked or wrote it last and
// nothing changed it since.
bool settings_file_as_noted(const std::filesystem::path& file);

// In a child process right after fork: closes every descriptor but the
// standard ones and `kept`. One of the settings file would keep its lock
// (a flock belongs to the open file, which the child shares) for as long as
// the child runs.
void close_inherited_descriptors(std::initializer_list<int> kept);

// The first call of a program's main. In the process a check started (see
// SettingsFileCheckRun) it runs that check and ends the process; otherwise
// it returns, and the checks this program starts later run in a fresh image
// of it. A fork would share the program's memory with the check for as long
// as that runs, and the program would copy every page it writes meanwhile.
void run_settings_check_if_asked(int argc, char** argv);

// Runs check_settings_file for `file` in a child process and reports its
// progress and outcome. A file that needs no read (missing, not regular, not
// readable, or as noted) is decided at once, before the constructor returns.
// Otherwise the file is held (hold_hdf5_file) until the outcome is known and
// in force in this process (a refusal for this run included): opens of it
// wait meanwhile. The whole check, a salvage included, ends within twice its
// limit (three times where another program changed the file while it was
// read, which is read again) and what it waits for saves and salvages of
// other programs (see check_settings_file); a check that does not is
// stopped and its file is neither read nor saved in this run.
// Without run_settings_check_if_asked in main, and with `read`, the child is
// a fork of the calling process: start it then before other threads of this
// process use HDF5.
class SettingsFileCheckRun {
 public:
  // What runs ("Checking the settings file…"), and the outcome. Both are
  // called on a thread of the run's own, or on the constructing thread when
  // the outcome is known at once; `done` once, after the file is released.
  using Progress = std::function<void(const std::string& status)>;
  using Done = std::function<void(const SettingsFileCheck& check)>;

  // `time_limit` and `read` as check_settings_file takes them.
  SettingsFileCheckRun(std::filesystem::path file, Progress progress, Done done,
                       std::chrono::milliseconds time_limit = std::chrono::seconds(10),
                       std::function<void(const std::filesystem::path&)> read = {});
  // Waits for the check to end.
  ~SettingsFileCheckRun();
  SettingsFileCheckRun(const SettingsFileCheckRun&) = delete;
  SettingsFileCheckRun& operator=(const SettingsFileCheckRun&) = delete;

  bool running() const { return running_; }
  // Waits at most `limit` for the end; whether it ended.
  bool wait(std::chrono::milliseconds limit);

  // For a program that closes: a check still reading the file ends at once
  // and leaves it as it was (nothing moved, no note), so that the next start
  // checks it again; `done` hears an Unchecked outcome, and this process
  // neither reads nor saves the file from then on. A check that has begun
  // to change the file (its note, moving a damaged file aside and keeping
  // what can be read of it) is waited for at most `limit`, then left to end
  // in its own process. Returns once the run has ended; given_up() says
  // whether the check was given up.
  void give_up(std::chrono::milliseconds limit = std::chrono::seconds(1));
  bool given_up() const { return given_up_; }

 private:
  // `checked`: the file's identity when the check began.
  void watch(int from_helper, std::chrono::milliseconds bound, struct stat checked);
  // Runs a caller's callback; what it throws is logged.
  void tell(const std::function<void()>& call);
  // Lets go of the file and ends the run.
  void end();

  const std::filesystem::path file_;
  Progress progress_;
  Done done_;
  std::atomic<bool> running_{false};
  std::atomic<bool> given_up_{false};
  std::mutex mutex_;
  std::condition_variable ended_;
  // The helper, its process group's leader; signalled only before it is reaped.
  pid_t helper_ = -1;
  bool reaped_ = false;
  // give_up(): when the watcher stops waiting, and the pipe that wakes it.
  std::optional<std::chrono::steady_clock::time_point> give_up_at_;
  int wake_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace pelorix
