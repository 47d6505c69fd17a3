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
// Waits for the child `pid` at most `limit`; its wait status, or nullopt when
// it is still running.
std::optional<int> wait_for_child(pid_t pid, std::chrono::milliseconds limit);
// Waits for the child at most `limit` and ends it then; its wait status, or
// nullopt when it did not finish in time.
std::optional<int> finish_child(pid_t pid, std::chrono::milliseconds limit);
// How a child that did not end with 0 or kUnreadableExit ended, after "it".
std::string child_failure(const std::optional<int>& status, std::chrono::milliseconds limit);
// `t` as the log says it: "2.5 s".
std::string seconds_text(std::chrono::milliseconds t);

}  // namespace pelorix::settings_detail
