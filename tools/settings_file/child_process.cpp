/*
 * Forks the children that work on a settings file, waits for them and words how they ended.
 * start_child turns the result of a body into an exit status; wait_for_child collects that status
 * into a ChildEnd, which finish_child and child_failure build on. A child stays unreaped until a
 * wait reports it ended, so after a wait that timed out the caller must wait again.
 */
#include "tools/settings_file/child_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common/file_safety.hpp"
#include "tools/hdf5_utils.hpp"
#include "tools/settings_file/locks.hpp"
#include "tools/settings_file/settings_check.hpp"

namespace pelorix {

namespace settings_detail {

pid_t start_child(const std::function<int()>& body, int kept) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  close_inherited_descriptors({kept});
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, SIG_DFL);
  ignore_hdf5_holds();
  lock_for_parent();
  int status = kUnreadableExit;
  try {
    status = body();
  } catch (...) {
  }
  ::_exit(status);
}

bool ChildEnd::exited_with(int code) const {
  // When waitpid failed, status is still 0, which would read as a normal exit with code 0; the
  // test of `unknown` keeps that from passing for success.
  return ended && !unknown && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool ChildEnd::killed_by(int signal) const {
  return ended && !unknown && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

ChildEnd wait_for_child(pid_t pid, std::optional<std::chrono::milliseconds> limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  ChildEnd end;
#ifdef SYS_pidfd_open
  // A pidfd becomes readable when the child ends but does not reap it, so the loop further down
  // still has to call waitpid.
  const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    Fd fd(pidfd);
    for (;;) {
      const auto left =
          limit ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() : -1;
      pollfd p{fd.get(), POLLIN, 0};
      // An overdue wait is clamped to 0, since a negative timeout would make poll wait without
      // end. A limit of 0 thus looks once.
      const int r = ::poll(&p, 1, limit ? int(std::max<long long>(left, 0)) : -1);
      if (r > 0) break;
      if (r == 0) return end;
      if (errno != EINTR) break;  // fall back to waiting below
    }
  }
#endif
  // Without pidfd (or after it said the child ended): poll the child itself.
  for (auto pause = std::chrono::microseconds(200);; pause = std::min(pause * 2, std::chrono::microseconds(20000))) {
    const pid_t r = ::waitpid(pid, &end.status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      end.ended = true;
      if (r < 0) end.unknown = errno;
      return end;
    }
    if (Clock::now() >= deadline) return end;
    std::this_thread::sleep_for(pause);
  }
}

ChildEnd finish_child(pid_t pid, std::chrono::milliseconds limit) {
  const ChildEnd end = wait_for_child(pid, limit);
  if (!end.ended) {
    ::kill(pid, SIGKILL);
    wait_for_child(pid, std::nullopt);
  }
  // The first wait's result is returned even after the kill, so `ended` stays false and
  // child_failure names the time limit, not the signal.
  return end;
}

std::string child_failure(const ChildEnd& end, std::chrono::milliseconds limit) {
  if (!end.ended) return "reading or copying it did not finish within " + seconds_text(limit);
  if (end.unknown)
    return "the end of the process that read it could not be learnt (" + std::string(std::strerror(end.unknown)) + ")";
  if (WIFSIGNALED(end.status))
    return "reading or copying it crashed the HDF5 library (signal " + std::to_string(WTERMSIG(end.status)) + ")";
  // A checker such as a sanitizer that reports a fault ends the child so.
  return "reading or copying it stopped the reader (exit status " +
         std::to_string(WIFEXITED(end.status) ? WEXITSTATUS(end.status) : -1) + ")";
}

std::string seconds_text(std::chrono::milliseconds t) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", double(t.count()) / 1000.0);
  return text;
}

}  // namespace settings_detail

void close_inherited_descriptors(std::initializer_list<int> kept) {
  std::vector<unsigned> keep;
  for (const int fd : kept)
    if (fd > 2) keep.push_back(unsigned(fd));
  std::sort(keep.begin(), keep.end());
  const auto close_from_to = [](unsigned first, unsigned last) {
    if (first > last) return;
    // `last` can be ~0U, so the fallback stops at 4095 instead of trying some four billion
    // numbers.
    if (::close_range(first, last, 0) != 0)
      for (unsigned fd = first; fd <= std::min(last, 4095U); ++fd) ::close(int(fd));
  };
  // With 7 and 9 kept, this closes 3 to 6, then 8, then 10 and up. The gaps come out right only
  // because `keep` is sorted.
  unsigned from = 3;
  for (const unsigned fd : keep) {
    if (fd > from) close_from_to(from, fd - 1);
    from = fd + 1;
  }
  close_from_to(from, ~0U);
}

}  // namespace pelorix
