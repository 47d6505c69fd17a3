#include "tools/settings_file/locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "tools/settings_file/disk_steps.hpp"
#include "tools/settings_file/journal.hpp"
#include "tools/settings_file/settings_journal.hpp"

namespace pelorix {

namespace fs = std::filesystem;

namespace settings_detail {

std::atomic<long long> wait_ms{0};

namespace {

// flock gives a lock that comes free to whoever asks first, and a process
// saving in a loop asks again at once, before a waiter that sleeps between
// its tries: a waiter marks the file (or folder) it waits for with a shared
// lock on a byte of it (a lock of the open file, apart from flock), and who
// comes to take the lock lets a marked waiter go first, for a while. At each
// of its tries the mark moves to the waiter's other byte: a waiter stopped in
// its wait (a program suspended) leaves a mark that stays put, which is
// yielded to for a moment only, and never again while it stays.
constexpr off_t kMarks = off_t(1) << 40;  // a waiter's bytes: kMarks + 2 * its token, and the next
constexpr off_t kMarksEnd = kMarks + (off_t(1) << 33);
constexpr auto kPause = std::chrono::milliseconds(5);
constexpr auto kLongestYield = std::chrono::seconds(1);
// A waiter tries every kPause: one whose mark stays put this long does not.
constexpr auto kStill = std::chrono::milliseconds(100);
constexpr size_t kPassedKept = 64;

std::atomic<bool> g_yields{true};
// The marks of stopped waiters, which this process no longer yields to.
std::mutex g_passed_mutex;
std::vector<off_t> g_passed;

struct flock byte_range(short type, off_t start, off_t length) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  return range;
}

void pass(off_t mark) {
  std::lock_guard lock(g_passed_mutex);
  if (g_passed.size() >= kPassedKept) g_passed.erase(g_passed.begin());
  g_passed.push_back(mark);
}

// Where waiters of other open files of the same file or folder marked it, but
// for the marks passed; at most a few.
std::vector<off_t> marks_of_others(int fd) {
  std::vector<off_t> known;
  {
    std::lock_guard lock(g_passed_mutex);
    known = g_passed;
  }
  std::vector<off_t> found;
  // Each round looks between the marks known so far.
  for (bool more = true; more && found.size() < 16;) {
    more = false;
    std::sort(known.begin(), known.end());
    off_t from = kMarks;
    for (size_t i = 0; i <= known.size() && !more; ++i) {
      const off_t to = i < known.size() ? std::clamp(known[i], kMarks, kMarksEnd) : kMarksEnd;
      if (to > from) {
        struct flock probe = byte_range(F_WRLCK, from, to - from);
        if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return found;
        if (probe.l_type != F_UNLCK) {
          // A mark half way through its move covers both its bytes.
          const off_t at = std::max(probe.l_start, from);
          found.push_back(at);
          known.push_back(at);
          more = true;
        }
      }
      if (i < known.size()) from = std::max(from, known[i] + 1);
    }
  }
  return found;
}

uint32_t new_token() {
  uint32_t token = 0;
  if (::getrandom(&token, sizeof token, GRND_NONBLOCK) != ssize_t(sizeof token))
    token = uint32_t(::getpid()) * 2654435761U ^ uint32_t(Clock::now().time_since_epoch().count());
  return token ? token : 1;
}

// `fd` marked waiting while this lives; unmarked where the file system has no
// such locks.
class WaitingMark {
 public:
  explicit WaitingMark(int fd) : fd_(fd), at_(kMarks + 2 * off_t(new_token())) { marked_ = set(at_, F_RDLCK); }
  WaitingMark(const WaitingMark&) = delete;
  WaitingMark& operator=(const WaitingMark&) = delete;
  ~WaitingMark() {
    if (marked_) set(at_, F_UNLCK);
  }
  // At each try: to the other byte, marked before this one is let go.
  void tried() {
    if (marked_ && set(at_ ^ 1, F_RDLCK)) {
      set(at_, F_UNLCK);
      at_ ^= 1;
    }
  }

 private:
  bool set(off_t at, short type) {
    struct flock byte = byte_range(type, at, 1);
    return ::fcntl(fd_, F_OFD_SETLK, &byte) == 0;
  }

  int fd_;
  off_t at_;
  bool marked_ = false;
};

}  // namespace

int lock_until(int fd, int how, Clock::time_point give_up, const std::function<void()>& waiting,
               const std::function<Clock::time_point()>& longer) {
  bool told = false;
  const auto pause = [&] {
    if (!told && waiting) waiting();
    told = true;
    std::this_thread::sleep_for(kPause);
  };
  // Marks and since when each was seen where it is.
  std::map<off_t, Clock::time_point> seen;
  for (const auto yield_until = std::min(give_up, Clock::now() + kLongestYield);
       g_yields.load() && Clock::now() < yield_until;) {
    const std::vector<off_t> marks = marks_of_others(fd);
    if (marks.empty()) break;
    const auto now = Clock::now();
    for (const off_t m : marks)
      if (now - seen.emplace(m, now).first->second >= kStill) pass(m);
    pause();
  }
  std::optional<WaitingMark> mark;
  for (;;) {
    if (::flock(fd, how | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (Clock::now() >= give_up) {
      if (longer) give_up = longer();
      if (Clock::now() >= give_up) return EWOULDBLOCK;
    }
    if (mark)
      mark->tried();
    else
      mark.emplace(fd);
    pause();
  }
}

void lock_for_parent() { g_yields = false; }

void lock_out_readers(int fd) { lock_until(fd, LOCK_EX, Clock::now() + settings_file_wait()); }

std::string in_use_text(const char* what) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", double(settings_file_wait().count()) / 1000.0);
  return std::string("in use by another program, which did not ") + what + " within " + seconds + " s";
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

namespace {

// A salvage mark: its first line, then the end of its bound (ms of the
// system clock); its modification time is its last headway.
constexpr char kSalvageMagic[] = "PLXSALVAGE ";
// A salvage shows headway this often; one that did not for this long makes none.
constexpr auto kHeadwayEvery = std::chrono::milliseconds(200);
constexpr auto kNoHeadway = std::chrono::seconds(2);
// How often a wait for a salvage looks at its mark again.
constexpr auto kLookAgain = std::chrono::milliseconds(250);

using SystemClock = std::chrono::system_clock;

long long system_ms(SystemClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Until when a salvage of another program beside `file` may hold the folder
// while it makes headway (a time past when it makes none); none when no
// salvage says it holds it.
std::optional<Clock::time_point> salvage_holds_until(const fs::path& file) {
  std::optional<Clock::time_point> until;
  for (const fs::path& p : names_with_prefix(file, prefix_of(file, "salvaged"))) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    char text[64] = {};
    const ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::pread(fd, text, sizeof text - 1, 0) : -1;
    ::close(fd);
    const size_t magic = sizeof kSalvageMagic - 1;
    if (n <= ssize_t(magic) || std::memcmp(text, kSalvageMagic, magic) != 0) continue;
    const long long end = std::atoll(text + magic);
    const auto now = SystemClock::now();
    const auto last = SystemClock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                              std::chrono::duration_cast<SystemClock::duration>(
                                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    auto at = Clock::now();
    if (now - last <= kNoHeadway) at += std::chrono::milliseconds(std::max(0LL, end - system_ms(now)));
    until = std::max(until.value_or(at), at);
  }
  return until;
}

std::string salvage_text(Clock::duration waited) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(waited).count());
  return std::string("being salvaged by another program (it was found damaged), which did not finish within ") +
         seconds + " s";
}

}  // namespace

SalvageMark::SalvageMark(const fs::path& file, std::chrono::milliseconds bound) {
  fd_ = create_free(file, "salvaged", 0644, path_);
  if (fd_ < 0) return;
  const std::string text = kSalvageMagic + std::to_string(system_ms(SystemClock::now() + bound)) + "\n";
  told_ = Clock::now();
  // Not a disk step of a save: written as it is.
  if (::pwrite(fd_, text.data(), text.size(), 0) != ssize_t(text.size())) {
    ::close(fd_);
    ::unlink(path_.c_str());
    fd_ = -1;
  }
}

SalvageMark::~SalvageMark() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

void SalvageMark::headway() {
  const auto now = Clock::now();
  if (fd_ < 0 || now - told_ < kHeadwayEvery) return;
  ::futimens(fd_, nullptr);
  told_ = now;
}

}  // namespace settings_detail

using namespace settings_detail;

std::chrono::milliseconds settings_file_wait() {
  const long long ms = wait_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::seconds(10);
}

SettingsFolderLock::SettingsFolderLock(const fs::path& file, std::optional<std::chrono::milliseconds> wait) {
  fd_ = ::open(folder_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0)
    throw OSError("Cannot open the folder '" + folder_of(file).string() + "': " + std::strerror(errno));
  // A salvage of another program holds the folder for up to its own bound:
  // it is waited for while it makes headway, and what follows it (a save)
  // as long as a save.
  const auto start = Clock::now();
  const auto waits = wait.value_or(settings_file_wait());
  bool salvage = false, after_salvage = false;
  const auto longer = [&] {
    const auto now = Clock::now();
    const std::optional<Clock::time_point> until = salvage_holds_until(file);
    if (until || after_salvage || !salvage) {
      salvage = until.has_value();
      return until ? std::min(*until, now + kLookAgain) : now;
    }
    after_salvage = true;
    salvage = false;
    return now + waits;
  };
  // Another error than a lock held elsewhere: no lock support, unlocked.
  if (lock_until(fd_, LOCK_EX, start + waits, {}, longer) == EWOULDBLOCK) {
    ::close(fd_);
    fd_ = -1;
    throw InUseError("The settings file '" + file.string() + "' is " +
                     (salvage ? salvage_text(Clock::now() - start) : in_use_text("finish saving it")));
  }
}

SettingsFolderLock::SettingsFolderLock(const fs::path& file, std::nullptr_t) {
  fd_ = ::open(folder_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    busy_ = true;
    return;
  }
  busy_ = lock_until(fd_, LOCK_EX, Clock::now()) == EWOULDBLOCK;
}

SettingsFolderLock::~SettingsFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

SettingsFileReadLock::SettingsFileReadLock(const fs::path& file, const std::function<void()>& waiting) {
  const auto give_up = Clock::now() + settings_file_wait();
  bool told = false;
  const auto tell = [&] {
    if (!told && waiting) waiting();
    told = true;
  };
  const fs::path target = settings_link_target(file);
  // What a roll-back leaves (journals of no save of ours) is no save cut off.
  std::vector<fs::path> left;
  for (;;) {
    // A save cut off on its way left its journal, before this wait or while
    // it held the file: undone first, with the file let go (the roll-back
    // keeps readers out while it puts the old bytes back).
    if (journals_of(target) != left) {
      JournalRollBack undone = roll_back_settings_journal(file);
      if (!undone.message.empty()) undone_ = std::move(undone);
      if (undone_.failed || undone_.in_use) return;
      left = journals_of(target);
    }
    // Non-blocking: a FIFO at the name must not hold the open.
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) break;
    const int error = lock_until(fd_, LOCK_SH, give_up, tell);
    if (error == EWOULDBLOCK) {
      in_use_ = true;
      break;
    }
    unsupported_ = error != 0;
    if (unsupported_) return;
    // A save that made a new file took the name meanwhile: that one is read.
    struct stat now {};
    const bool replaced = ::stat(file.c_str(), &now) == 0 && !same_file(now, st) && Clock::now() < give_up;
    if (!replaced && journals_of(target) == left) return;
    ::close(fd_);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SettingsFileReadLock::~SettingsFileReadLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SettingsFileReadLock::in_use_reason() const {
  return in_use_ ? in_use_text("let go of it") : std::string();
}


}  // namespace pelorix
