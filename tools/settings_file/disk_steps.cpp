/*
 * Wraps the system calls that write, flush, reserve, rename and create files, and lets a test
 * interfere with them. A counted operation first asks step_here whether to go on, die or fail, and
 * go_on carries that out; what succeeded is then appended to the test's record. Failures come back
 * as false, -1 or an error number, mostly with errno set, so callers must look at errno before
 * making other calls. read_at, sync_file and rename_without_replacing are neither counted nor
 * recorded.
 */
#include "tools/settings_file/disk_steps.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "common/errors.hpp"
#include "common/file_safety.hpp"

namespace pelorix::settings_detail {

namespace fs = std::filesystem;

// Shared by the whole process. `counting` switches the step numbers and the record, while
// full_above and reservation_error take effect without it.
StepHooks hooks;

namespace {

enum class Step { Go, Die, Fail };

// Counts one disk step: what the test asks done at it.
Step step_here() {
  if (!hooks.counting.load()) return Step::Go;
  // The increment comes first, so from a counter of 0 the first step is number 1; a step named for
  // both dying and failing dies.
  const long n = ++hooks.steps;
  if (n == hooks.kill_step.load()) return Step::Die;
  if (n == hooks.fail_step.load()) return Step::Fail;
  return Step::Go;
}

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

// What a step asks before its operation: dies, or fails it with the test's
// error (false, errno set).
bool go_on(Step step) {
  if (step == Step::Die) die();
  if (step == Step::Fail) {
    errno = hooks.fail_error.load();
    return false;
  }
  return true;
}

bool recording() {
  if (!hooks.counting.load()) return false;
  std::lock_guard lock(hooks.record_mutex);
  return hooks.record != nullptr;
}

void record(DiskOperation op) {
  std::lock_guard lock(hooks.record_mutex);
  // Checked again under the lock, because the record may have been taken away since recording()
  // looked.
  if (hooks.record) hooks.record->push_back(std::move(op));
}

fs::path path_of(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
}

void record(DiskOperation::Kind kind, int fd, uint64_t at = 0, uint64_t length = 0) {
  if (recording()) record({kind, path_of(fd), {}, at, length, {}});
}

// The full disk of fill_disk_for_tests.
bool full_disk(int fd) {
  const uint64_t above = hooks.full_above.load();
  struct stat st {};
  // Looks at the size the file already has, so the write that crosses the mark still succeeds and
  // the next one fails.
  return above > 0 && ::fstat(fd, &st) == 0 && uint64_t(st.st_size) > above;
}

}  // namespace

bool write_at(int fd, uint64_t at, const char* p, size_t n) {
  while (n > 0) {
    size_t piece = n <= kStepBytes ? n : size_t(kStepBytes - at % kBlock);
    const Step step = step_here();
    if (full_disk(fd)) {
      errno = ENOSPC;
      return false;
    }
    if (step == Step::Die) {
      // Dying leaves a torn write that ends on a block boundary: a piece of four blocks starting
      // on a boundary gets two of them written, a piece of one block gets none.
      const uint64_t half = (at + piece / 2) / kBlock * kBlock;
      piece = half > at ? size_t(half - at) : 0;
    } else if (step == Step::Fail) {
      piece = size_t(std::min<uint64_t>(piece, hooks.fail_bytes.load()));
    }
    const ssize_t w = piece ? ::pwrite(fd, p, piece, off_t(at)) : 0;
    if (w > 0 && recording())
      record({DiskOperation::Kind::Write, path_of(fd), {}, at, 0, std::string(p, size_t(w))});
    // Comes after the partial write and its record, so that what reached the file is noted before
    // the process dies or the call fails.
    if (!go_on(step)) return false;
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Bytes are still due here, so a write of nothing becomes an error instead of an endless loop.
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    at += uint64_t(w);
    n -= size_t(w);
  }
  return true;
}

bool read_at(int fd, uint64_t at, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, off_t(at));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The end of the file is no error: the rest of the buffer is zeroed. Eight bytes asked for
    // four before the end give four bytes and four zeros.
    if (r == 0) {
      std::memset(p, 0, n);
      return true;
    }
    p += r;
    at += uint64_t(r);
    n -= size_t(r);
  }
  return true;
}

bool sync_fd(int fd, DiskOperation::Kind kind) {
  if (!go_on(step_here()) || ::fsync(fd) != 0) return false;
  record(kind, fd);
  return true;
}

bool truncate_fd(int fd, uint64_t size) {
  if (!go_on(step_here()) || ::ftruncate(fd, off_t(size)) != 0) return false;
  record(DiskOperation::Kind::Truncate, fd, size);
  return true;
}

bool remove_file(const fs::path& p) {
  if (!go_on(step_here())) return false;
  // A file that is already gone counts as removed, but is not recorded.
  if (::unlink(p.c_str()) != 0) return errno == ENOENT;
  if (recording()) record({DiskOperation::Kind::Remove, p, {}, 0, 0, {}});
  return true;
}

bool rename_file(const fs::path& from, const fs::path& to) {
  if (!go_on(step_here()) || ::rename(from.c_str(), to.c_str()) != 0) return false;
  if (recording()) record({DiskOperation::Kind::Rename, from, to, 0, 0, {}});
  return true;
}

int reserve(int fd, uint64_t at, uint64_t n) {
  if (!go_on(step_here())) return errno;
  if (const int injected = hooks.reservation_error.load()) {
    // Allocates a part before reporting the error, as a reservation that fails half way may do.
    if (const uint64_t part = std::min<uint64_t>(n, hooks.reservation_allocates.load()))
      ::posix_fallocate(fd, off_t(at), off_t(part));
    return injected;
  }
  int error = 0;
  do error = ::posix_fallocate(fd, off_t(at), off_t(n));
  while (error == EINTR);
  if (!error) record(DiskOperation::Kind::Reserve, fd, at, n);
  return error;
}

// These errors mean that reservation is not available here, unlike those of no_space, where the
// room itself is lacking.
bool reserves_nothing(int error) { return error == EOPNOTSUPP || error == EINVAL || error == ENOSYS; }

uint64_t size_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return uint64_t(limit.rlim_cur);
}

bool no_space(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

fs::path folder_of(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

bool sync_folder(const fs::path& file) {
  Fd dir(::open(folder_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  // EINVAL is accepted because some file systems cannot flush a folder.
  return sync_fd(dir.get(), DiskOperation::Kind::FlushFolder) || errno == EINVAL;
}

std::string prefix_of(const fs::path& file, const std::string& what) {
  return "." + file.filename().string() + "." + what + "-";
}

std::vector<fs::path> names_with_prefix(const fs::path& file, const std::string& prefix) {
  std::vector<fs::path> out;
  const fs::path dir = folder_of(file);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) out.push_back(dir / e->d_name);
  ::closedir(d);
  // readdir gives names in no set order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

int create_free(const fs::path& file, const std::string& what, mode_t mode, fs::path& made) {
  static std::mutex mutex;
  static std::mt19937_64 rng(std::random_device{}());
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix(6, 'x');
    {
      std::lock_guard lock(mutex);
      for (char& c : suffix) c = letters[rng() % (sizeof letters - 1)];
    }
    made = folder_of(file) / (prefix_of(file, what) + suffix);
    // O_EXCL makes the check for a free name and its creation one step. Only a taken name leads to
    // another try; other errors return at once, with `made` holding the name last tried.
    const int fd = ::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

int create_new(const fs::path& file, const std::string& what, mode_t mode, fs::path& made) {
  if (!go_on(step_here())) return -1;
  const int fd = create_free(file, what, mode, made);
  if (fd >= 0 && recording()) record({DiskOperation::Kind::Create, made, {}, 0, 0, {}});
  return fd;
}

[[noreturn]] void os_fail(const std::string& what) { throw OSError(what + ": " + std::strerror(errno)); }

void sync_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) os_fail("Cannot write '" + path.string() + "' to disk");
}

bool rename_without_replacing(const fs::path& from, const fs::path& to) {
  // link fails when `to` exists, so nothing is replaced. For a moment the file has both names; if
  // the old one cannot be removed, the new one is taken back and the first error is restored.
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) == 0) return true;
    const int error = errno;
    ::unlink(to.c_str());
    errno = error;
    return false;
  }
  // These errors say that a hard link cannot be made here, so a plain rename is tried; others,
  // EEXIST among them, are final.
  if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  struct stat st {};
  // lstat also finds a symbolic link whose target is missing, so such a name counts as taken.
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace pelorix::settings_detail
