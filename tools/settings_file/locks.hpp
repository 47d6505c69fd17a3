// The locks of the settings file and its folder, and how long they are
// waited for.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace pelorix::settings_detail {

using Clock = std::chrono::steady_clock;

// Takes the flock `how` on `fd`, trying again until `give_up`, after the
// waiters of other processes that were there first; `waiting` is called
// before the first pause, and `longer`, once the wait is up, for a later
// time to wait until. 0 once taken; EWOULDBLOCK when it was held elsewhere
// all the while; another error number when the file system refuses locks.
int lock_until(int fd, int how, Clock::time_point give_up, const std::function<void()>& waiting = {},
               const std::function<Clock::time_point()>& longer = {});
// In a child that reads what its parent holds locked: its locks go before
// any waiter, which waits for the parent.
void lock_for_parent();
// Waits a while for an exclusive lock on the file `fd`, so that readers of
// other processes do not see it half put back; goes on without it then.
void lock_out_readers(int fd);
// "in use by another program, which did not let go of it within 10 s"
std::string in_use_text(const char* what);
bool same_file(const struct stat& a, const struct stat& b);

// A salvage holds the folder for up to its own bound, longer than a save: it
// says so beside the file (".<name>.salvaged-XXXXXX"), for the programs that
// wait for the folder, which wait for it while it makes headway. Gone with
// this; one of a salvage that was cut off is removed as a working file.
class SalvageMark {
 public:
  // `bound`: how long it may hold the folder from now on.
  SalvageMark(const std::filesystem::path& file, std::chrono::milliseconds bound);
  SalvageMark(const SalvageMark&) = delete;
  SalvageMark& operator=(const SalvageMark&) = delete;
  ~SalvageMark();
  // The salvage made headway; cheap enough for every turn of its loops.
  void headway();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  Clock::time_point told_;
};

// The wait a test set instead of the 10 s (test_hooks.hpp); 0: none.
extern std::atomic<long long> wait_ms;

}  // namespace pelorix::settings_detail
