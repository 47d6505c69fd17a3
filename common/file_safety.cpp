#include "common/file_safety.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace fs = std::filesystem;

namespace pelorix {

int open_private_file(const fs::path& path, PrivateOpen how) {
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (fd >= 0 || errno != EEXIST || how == PrivateOpen::CreateNew) return fd;

  // Non-blocking, so that a FIFO at the name cannot hold the open.
  fd = ::open(path.c_str(), kFlags | O_NONBLOCK | (how == PrivateOpen::Append ? O_APPEND : 0));
  if (fd < 0) return -1;
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                    st.st_nlink == 1;
  if (!ours || (how == PrivateOpen::Replace && ::ftruncate(fd, 0) != 0) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int error = ours ? errno : EPERM;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool write_private_file(const fs::path& path, const std::string& text, PrivateOpen how) {
  const int fd = open_private_file(path, how);
  if (fd < 0) return false;
  const bool written = write_all(fd, text);
  return ::close(fd) == 0 && written;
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
