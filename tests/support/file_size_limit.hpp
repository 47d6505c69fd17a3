#pragma once
// A full disk without a mount: a child process whose files cannot grow past
// a limit (RLIMIT_FSIZE, with SIGXFSZ ignored), so that a write past it fails
// with EFBIG as one on a full disk fails with ENOSPC.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

namespace pelorix::test_support {

// How the child ended: its exit code, or the signal that ended it.
struct ChildEnd {
  int code = -1;   // -1 when a signal ended it
  int signal = 0;  // 0 when it exited
  bool exited_with(int expected) const { return signal == 0 && code == expected; }
};

// Runs `body` in a child whose files cannot grow past `bytes` (until the body
// sets RLIMIT_FSIZE's soft limit again); the child
// exits with what `body` returns (the body checks what it can and says what
// failed on standard error). An exception ends it with 125.
inline ChildEnd run_with_file_size_limit(rlim_t bytes, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The hard limit stays: the body may lift the limit again (space freed).
    rlimit limit{};
    int code = 124;
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) == 0) {
      try {
        code = body();
      } catch (...) {
        code = 125;
      }
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  ChildEnd end;
  if (pid < 0) return end;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) end.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

}  // namespace pelorix::test_support
