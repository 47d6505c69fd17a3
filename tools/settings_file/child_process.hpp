// Child processes of the settings file's check and salvage: a crash or a
// hang of the HDF5 library there costs the child alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

namespace pelorix::settings_detail {

// The child's exit status when the file as a whole cannot be read; the
// reason follows on its pipe.
constexpr int kUnreadableExit = 3;

// Runs `body` in a child process, which ends with the status `body` returns
// (kUnreadableExit when it throws). A crash there is the child's alone: the
// program's crash handlers are reset, and no atexit handler or stdio buffer
// of the parent runs. Of the parent's descriptors the child keeps `kept`
// alone: one of the settings file would hold its lock. -1 when there is no
// child.
pid_t start_child(const std::function<int()>& body, int kept);
// How a child process ended, as far as it is known.
struct ChildEnd {
  bool ended = false;  // false: still running when the wait was up
  int status = 0;      // its wait status, when ended and known
  // It ended, but its status could not be had (the system or another part of
  // the program reaped it: ECHILD); nothing says how.
  int unknown = 0;
  bool exited_with(int code) const;
  bool killed_by(int signal) const;
};

// Waits for the child `pid` at most `limit` (none: until it ends).
ChildEnd wait_for_child(pid_t pid, std::optional<std::chrono::milliseconds> limit);
// Waits for the child at most `limit` and ends it then; not `ended` when it
// did not end in time.
ChildEnd finish_child(pid_t pid, std::chrono::milliseconds limit);
// How a child that did not end with 0 or kUnreadableExit ended, after "it".
std::string child_failure(const ChildEnd& end, std::chrono::milliseconds limit);
// `t` as the log says it: "2.5 s".
std::string seconds_text(std::chrono::milliseconds t);

}  // namespace pelorix::settings_detail
