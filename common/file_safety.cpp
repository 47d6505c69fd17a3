#include "common/file_safety.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <utility>

namespace fs = std::filesystem;

namespace pelorix {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// 0 when `st` (from lstat) is a regular file of this user with one name;
// else why it is not written.
int not_ours(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return ELOOP;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 ? 0 : EPERM;
}

// false with errno as it was at the failure; the temporary file goes.
bool fail_and_remove(const std::string& temp) {
  const int error = errno;
  ::unlink(temp.c_str());
  errno = error;
  return false;
}

bool replace_private_file(const fs::path& path, const std::string& text) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (const int error = not_ours(st)) {
      errno = error;
      return false;
    }
  } else if (errno != ENOENT) {
    return false;
  }
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  if (!write_all(fd, text) || ::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return fail_and_remove(temp);
  }
  // rename replaces whatever stands at the name by then, never writes through it.
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) return fail_and_remove(temp);
  return true;
}

bool is_fallback_name(const std::string& name, const std::string& prefix,
                      const std::string& extension) {
  constexpr size_t kRandom = 6;  // the XXXXXX of mkstemps
  if (name.size() != prefix.size() + kRandom + extension.size() || !name.starts_with(prefix) ||
      !name.ends_with(extension))
    return false;
  for (size_t i = prefix.size(); i < prefix.size() + kRandom; ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

}  // namespace

int open_private_file(const fs::path& path, PrivateOpen how) {
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (fd >= 0 || errno != EEXIST || how == PrivateOpen::CreateNew) return fd;

  // Non-blocking, so that a FIFO at the name cannot hold the open.
  fd = ::open(path.c_str(), kFlags | O_NONBLOCK | (how == PrivateOpen::Append ? O_APPEND : 0));
  if (fd < 0) return -1;
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && not_ours(st) == 0;
  if (!ours || (how == PrivateOpen::Replace && ::ftruncate(fd, 0) != 0) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int error = ours ? errno : EPERM;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string& text) { return write_all(fd, text.data(), text.size()); }

bool write_all(int fd, const char* data, size_t n) {
  for (size_t done = 0; done < n;) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) errno = EIO;
    if (w <= 0) return false;
    done += size_t(w);
  }
  return true;
}

bool copy_to_private_file(const fs::path& from, const fs::path& to) {
  // Non-blocking: a FIFO put at the name cannot hold the open.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in < 0) return false;
  struct stat st {};
  if (const int error = ::fstat(in, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL) {
    ::close(in);
    errno = error;
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    errno = error;
    return false;
  }
  // The kernel copies where it can (a file system may share the blocks);
  // else through a buffer.
  bool kernel_copy = true, copied = false;
  char buf[1 << 16];
  for (;;) {
    ssize_t n;
    if (kernel_copy) {
      n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel_copy = false;
        continue;
      }
    } else {
      n = ::read(in, buf, sizeof buf);
      if (n > 0 && !write_all(out, buf, size_t(n))) break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      copied = ::fsync(out) == 0;
      break;
    }
  }
  const int error = errno;
  ::close(in);
  if (::close(out) != 0 && copied) return fail_and_remove(to.string());
  if (copied) return true;
  errno = error;
  return fail_and_remove(to.string());
}

bool write_private_file(const fs::path& path, const std::string& text, PrivateOpen how) {
  if (how == PrivateOpen::Replace) return replace_private_file(path, text);
  const int fd = open_private_file(path, how);
  if (fd < 0) return false;
  const bool written = write_all(fd, text);
  return ::close(fd) == 0 && written;
}

std::optional<FallbackFile> private_fallback_file(const fs::path& folder, const std::string& stem,
                                                  const std::string& extension) {
  const std::string prefix = stem + "-";
  std::optional<fs::path> newest;
  struct timespec newest_time {};
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_fallback_name(it->path().filename().string(), prefix, extension)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || not_ours(st) != 0 || (st.st_mode & 077) != 0)
      continue;
    const auto time = std::pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (!newest || time > std::pair(newest_time.tv_sec, newest_time.tv_nsec)) {
      newest = it->path();
      newest_time = st.st_mtim;
    }
  }
  if (newest) return FallbackFile{*newest, false};
  std::string fresh = (folder / (prefix + "XXXXXX" + extension)).string();
  const int fd = ::mkostemps(fresh.data(), int(extension.size()), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return FallbackFile{fresh, true};
}

bool room_for(const fs::path& folder, size_t bytes) {
  std::string scratch = (folder / ".room-XXXXXX").string();
  const int fd = ::mkostemp(scratch.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::unlink(scratch.c_str());
  const int error = bytes ? ::posix_fallocate(fd, 0, off_t(bytes)) : 0;
  ::close(fd);
  errno = error;
  return error == 0;
}

namespace {

std::string ownership_problem(const char* what, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const std::string name = std::string(what) + " " + path.string();
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return name + " is owned by another user (uid " + std::to_string(st.st_uid) + ")";
  if (st.st_mode & S_IWOTH) return name + " is writable by others";
  if (st.st_mode & S_IWGRP) return name + " is writable by its group";
  return {};
}

}  // namespace

std::string untrusted_file_problem(const fs::path& path) {
  std::error_code ec;
  const fs::path file = fs::canonical(path, ec);
  if (ec) return {};
  std::string problem = ownership_problem("the file", file);
  if (problem.empty()) problem = ownership_problem("its folder", file.parent_path());
  return problem;
}

}  // namespace pelorix
