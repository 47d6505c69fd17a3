// The start-up check run in a process of its own, beside the program.
#include "tools/settings_file/settings_check.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <optional>
#include <vector>

#include "common/file_safety.hpp"
#include "common/log.hpp"
#include "tools/hdf5_utils.hpp"
#include "tools/settings_file/child_process.hpp"
#include "tools/settings_file/settings_journal.hpp"

namespace pelorix {

namespace fs = std::filesystem;

namespace {

// The helper's records on its pipe, each ending with NUL: "P<status>" while
// it runs, then "R" and the outcome's fields.
void put(int fd, char kind, const std::vector<std::string>& fields) {
  std::string text(1, kind);
  for (const std::string& f : fields) text += f + '\0';
  write_all(fd, text);
}

std::vector<std::string> fields_of(const SettingsFileCheck& c) {
  std::vector<std::string> f{std::to_string(int(c.outcome)), c.moved_to.string(), c.message, c.refusal,
                             std::to_string(c.kept.size())};
  f.insert(f.end(), c.kept.begin(), c.kept.end());
  f.push_back(std::to_string(c.lost.size()));
  f.insert(f.end(), c.lost.begin(), c.lost.end());
  return f;
}

// The outcome from its fields; none when they are incomplete.
std::optional<SettingsFileCheck> outcome_of(const std::vector<std::string>& f) {
  if (f.size() < 6) return std::nullopt;
  SettingsFileCheck c;
  c.outcome = SettingsFileCheck::Outcome(std::stoi(f[0]));
  c.moved_to = f[1];
  c.message = f[2];
  c.refusal = f[3];
  size_t at = 4;
  for (std::vector<std::string>* list : {&c.kept, &c.lost}) {
    const size_t n = std::stoul(f.at(at++));
    if (at + n > f.size()) return std::nullopt;
    list->assign(f.begin() + long(at), f.begin() + long(at + n));
    at += n;
  }
  return c;
}

constexpr const char* kHelperArgument = "--pelorix-settings-check";
std::atomic<bool> runs_helper_itself{false};

[[noreturn]] void run_helper(const fs::path& file, std::chrono::milliseconds time_limit,
                             const std::function<void(const fs::path&)>& read, int to_parent) {
  // Its own process group: a check stopped from outside takes its children along.
  ::setpgid(0, 0);
  // SIGTERM to the group gives the check up (SettingsFileCheckRun::give_up):
  // it ends the helper and its reader, until the helper begins to change the
  // file and ignores it from then on.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM}) std::signal(sig, SIG_DFL);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
  // A program that is gone does not stop a salvage half way.
  std::signal(SIGPIPE, SIG_IGN);
  ignore_hdf5_holds();
  // Descriptors of the program (a folder lock of a save among them) stay
  // the program's.
  close_inherited_descriptors({to_parent});
  int status = 0;
  try {
    const SettingsFileCheck check = check_settings_file(
        file, time_limit, read, [&](const std::string& status_text) { put(to_parent, 'P', {status_text}); }, {},
        [] { std::signal(SIGTERM, SIG_IGN); });
    put(to_parent, 'R', fields_of(check));
  } catch (...) {
    status = 1;
  }
  ::_exit(status);
}

// The helper as a fresh image of this program, in a process group of its
// own, writing to `to_parent`; -1 when it cannot be started.
pid_t spawn_helper(const fs::path& file, std::chrono::milliseconds time_limit, int to_parent) {
  // An inherited descriptor away from the low numbers, so that the dup2 below
  // always makes a new one (which drops close-on-exec).
  const int fd = ::fcntl(to_parent, F_DUPFD_CLOEXEC, 10);
  if (fd < 0) return -1;
  constexpr int kInherited = 3;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, fd, kInherited);
  // What the program's libraries print as they load is not the check's to say.
  for (int std_fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, std_fd, "/dev/null", std_fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Nothing else of the program: HDF5 opens files without close-on-exec,
  // and one of the settings file would bring its lock along.
  posix_spawn_file_actions_addclosefrom_np(&actions, kInherited + 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string name = "pelorix-settings-check", argument = kHelperArgument, path = file.string(),
              limit = std::to_string(time_limit.count()), inherited = std::to_string(kInherited);
  char* argv[] = {name.data(), argument.data(), path.data(), limit.data(), inherited.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fd);
  return pid;
}

}  // namespace

void run_settings_check_if_asked(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], kHelperArgument) == 0)
    run_helper(argv[2], std::chrono::milliseconds(std::atoll(argv[3])), {}, std::atoi(argv[4]));
  runs_helper_itself = true;
}

SettingsFileCheckRun::SettingsFileCheckRun(fs::path file, Progress progress, Done done,
                                           std::chrono::milliseconds time_limit,
                                           std::function<void(const fs::path&)> read)
    : file_(std::move(file)), progress_(std::move(progress)), done_(std::move(done)) {
  if (std::optional<SettingsFileCheck> known = settings_file_check_without_reading(file_)) {
    if (done_) done_(*known);
    return;
  }
  struct stat st {};
  ::stat(file_.c_str(), &st);
  // At most two reads of the file and a salvage, each within its limit; what
  // each look may wait for saves of other programs (a roll-back's and the
  // file's lock, twice when a save ended meanwhile, and the folder's before
  // a change); then the helper's own end.
  const auto bound =
      3 * settings_check_limit(time_limit, st.st_size) + 10 * settings_file_wait() + std::chrono::seconds(10);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    if (done_) done_(check_settings_file(file_, time_limit, read));
    return;
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  hold_hdf5_file(file_);
  running_ = true;
  pid_t helper = !read && runs_helper_itself ? spawn_helper(file_, time_limit, pipe_fds[1]) : -1;
  if (helper < 0) {
    helper = ::fork();
    if (helper == 0) run_helper(file_, time_limit, read, pipe_fds[1]);
    if (helper > 0) ::setpgid(helper, helper);
  }
  ::close(pipe_fds[1]);
  helper_ = helper;
  if (helper < 0) {
    ::close(pipe_fds[0]);
    SettingsFileCheck check;
    check.outcome = SettingsFileCheck::Outcome::Unchecked;
    check.message = "Cannot check the settings file '" + file_.string() + "' in a child process: " +
                    std::strerror(errno) + ".";
    check.refusal = "it could not be checked at start; it is not read or saved until the program is started again";
    check.message += " The program starts with default settings and neither reads nor saves this file until it is "
                     "started again.";
    refuse_hdf5_file(file_, check.refusal);
    release_hdf5_file(file_);
    running_ = false;
    if (done_) done_(check);
    return;
  }
  watcher_ = std::thread([this, fd = pipe_fds[0], bound, st] {
    // Whatever goes wrong here, the run ends and the file is let go: opens
    // of it wait for that, and an exception would end the program.
    try {
      watch(fd, bound, st);
    } catch (const std::exception& e) {
      log::get()->error("The check of the settings file '{}' failed: {}", file_.string(), e.what());
    } catch (...) {
      log::get()->error("The check of the settings file '{}' failed", file_.string());
    }
    end();
  });
}

void SettingsFileCheckRun::tell(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    log::get()->error("The check of the settings file '{}' could not be reported: {}", file_.string(), e.what());
  } catch (...) {
    log::get()->error("The check of the settings file '{}' could not be reported", file_.string());
  }
}

void SettingsFileCheckRun::end() {
  if (!running_) return;
  release_hdf5_file(file_);
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  ended_.notify_all();
}

SettingsFileCheckRun::~SettingsFileCheckRun() {
  if (watcher_.joinable()) watcher_.join();
  // A helper left to end on its own is reaped once it has.
  if (helper_ > 0 && !reaped_) settings_detail::wait_for_child(helper_, std::chrono::milliseconds(0));
  for (const int fd : wake_)
    if (fd >= 0) ::close(fd);
}

bool SettingsFileCheckRun::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, limit, [&] { return !running_; });
}

void SettingsFileCheckRun::give_up(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mutex_);
    if (!running_ || give_up_at_) return;
    give_up_at_ = std::chrono::steady_clock::now() + limit;
    // Not reaped yet: the group is still the helper's.
    if (!reaped_) ::kill(-helper_, SIGTERM);
  }
  if (wake_[1] >= 0) [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
  // The watcher stops waiting at `limit`; the run's end follows at once.
  wait(limit + std::chrono::seconds(1));
}

namespace {

// Where the check's helper moved the file `target` with the identity
// `checked` as damaged ("<name>.damaged-..." beside it); none when it did not.
std::optional<fs::path> moved_as_damaged(const fs::path& target, const struct stat& checked) {
  const std::string prefix = target.filename().string() + ".damaged-";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(target.parent_path(), ec)) {
    struct stat st {};
    if (e.path().filename().string().rfind(prefix, 0) == 0 && ::lstat(e.path().c_str(), &st) == 0 &&
        st.st_dev == checked.st_dev && st.st_ino == checked.st_ino)
      return e.path();
  }
  return std::nullopt;
}

}  // namespace

void SettingsFileCheckRun::watch(int from_helper, std::chrono::milliseconds bound, struct stat checked) {
  using Clock = std::chrono::steady_clock;
  const pid_t helper = helper_;
  const auto deadline = Clock::now() + bound;
  std::string text;
  std::optional<SettingsFileCheck> outcome;
  bool stopped = false, left_running = false;
  for (;;) {
    std::optional<Clock::time_point> give_up_at;
    {
      std::lock_guard lock(mutex_);
      give_up_at = give_up_at_;
    }
    const auto until = give_up_at ? std::min(deadline, *give_up_at) : deadline;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 && give_up_at) {
      // Given up while it changes the file: it ends that on its own.
      left_running = true;
      break;
    }
    if (left <= 0) {
      ::kill(-helper, SIGKILL);
      ::kill(helper, SIGKILL);
      stopped = true;
      break;
    }
    pollfd p[2] = {{from_helper, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(p, wake_[0] >= 0 ? 2 : 1, int(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (p[1].revents & POLLIN) {
      char drained[16];
      while (::read(wake_[0], drained, sizeof drained) > 0) {
      }
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    const ssize_t n = ::read(from_helper, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
    // Whole records only: a progress line, or the outcome at the end.
    while (!text.empty() && text[0] == 'P') {
      const size_t end = text.find('\0');
      if (end == std::string::npos) break;
      if (progress_) tell([&] { progress_(text.substr(1, end - 1)); });
      text.erase(0, end + 1);
    }
  }
  ::close(from_helper);
  settings_detail::ChildEnd end;
  if (!left_running) {
    // A helper gone without its outcome leaves none of its readers holding
    // the file.
    if (!stopped && (text.empty() || text[0] != 'R')) ::kill(-helper, SIGKILL);
    {
      std::lock_guard lock(mutex_);
      reaped_ = true;
    }
    end = settings_detail::wait_for_child(helper, std::nullopt);
  }
  if (!stopped && !left_running && !text.empty() && text[0] == 'R') {
    std::vector<std::string> f;
    for (size_t at = 1; at < text.size();) {
      const size_t end = text.find('\0', at);
      if (end == std::string::npos) break;
      f.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    try {
      outcome = outcome_of(f);
    } catch (const std::exception&) {
    }
  }
  bool giving_up;
  {
    std::lock_guard lock(mutex_);
    giving_up = give_up_at_.has_value();
  }
  // Ended by giving it up before it changed anything (it ignores SIGTERM
  // from then on), or left to end on its own.
  if (!outcome && giving_up && (left_running || end.killed_by(SIGTERM))) {
    outcome.emplace();
    outcome->outcome = SettingsFileCheck::Outcome::Unchecked;
    outcome->message =
        left_running
            ? "The check of the settings file '" + file_.string() +
                  "' had not ended when the program closed; what it had begun (noting the file as checked, or "
                  "moving it aside as damaged and keeping what can be read of it) ends on its own."
            : "The check of the settings file '" + file_.string() +
                  "' was given up when the program closed; the file was left as it was and is checked at the "
                  "next start.";
    outcome->refusal = "its check was given up when the program closed; it is not read or saved until the program "
                       "is started again";
    given_up_ = true;
  }
  if (!outcome) {
    outcome.emplace();
    const std::string why = stopped ? "the check did not end within " + std::to_string(bound.count() / 1000) + " s"
                                    : std::string("the check ended without an outcome");
    const std::string refusal =
        "it could not be checked at start; it is not read or saved until the program is started again";
    // What a salvage cut short left beside the file goes.
    remove_stale_save_copy(file_);
    const fs::path target = settings_link_target(file_);
    if (const std::optional<fs::path> moved = moved_as_damaged(target, checked)) {
      // The helper got as far as moving the file aside: the file checked is
      // kept there, and the name holds a new file or nothing.
      outcome->outcome = SettingsFileCheck::Outcome::MovedAside;
      outcome->moved_to = *moved;
      outcome->message = "The settings file '" + file_.string() + "' is damaged. It was moved to '" + moved->string() +
                         "', but " + why + " before what could be read of it was kept";
      struct stat st {};
      if (::stat(target.c_str(), &st) != 0) {
        outcome->message += "; the program starts with default settings.";
      } else if (settings_file_as_noted(target)) {
        outcome->message += "; what was kept is in a new settings file at its name.";
      } else {
        outcome->message += ". The file now at its name could not be checked: the program starts with default "
                            "settings and neither reads nor saves it until it is started again.";
        outcome->refusal = refusal;
      }
    } else {
      outcome->outcome = SettingsFileCheck::Outcome::Unchecked;
      outcome->message = "The settings file '" + file_.string() + "' could not be checked: " + why +
                         ". The program starts with default settings and neither reads nor saves this file until "
                         "it is started again.";
      outcome->refusal = refusal;
    }
  }
  if (!outcome->refusal.empty()) refuse_hdf5_file(file_, outcome->refusal);
  // Told before the file is let go: whatever waited for it reports after.
  if (done_) tell([&] { done_(*outcome); });
}

}  // namespace pelorix
