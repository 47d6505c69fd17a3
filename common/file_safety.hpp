// Files the program writes are opened without following a symbolic link and
// created private; code and data it loads are first checked for who could
// have changed them, as ssh checks its keys.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelorix {

// A file descriptor, closed when this goes (-1: none).
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class PrivateOpen {
  Replace,    // an existing file is emptied first
  Append,     // written at its end
  CreateNew,  // an existing name (file or link) is an error, EEXIST
};

// Opens `path` for writing. A new file is created with mode 0600 (exclusive
// create); a symbolic link at the name is never followed (ELOOP); an existing
// file is written only when it is a regular file of this user with one name
// (EPERM otherwise). The descriptor (close-on-exec), or -1 with errno set.
int open_private_file(const std::filesystem::path& path, PrivateOpen how);

// Writes all of `text` (of `n` bytes at `data`) to `fd`, going on after
// short writes and signals; false when a write fails (errno set).
bool write_all(int fd, const std::string& text);
bool write_all(int fd, const char* data, size_t n);

// Copies the file `from` to a new private file `to` (mode 0600, made
// afresh: nothing at the name is followed or replaced) and flushes it to
// disk. False with errno set when the copy cannot be made whole (ENOSPC on
// a full disk, EFBIG past the file size limit, EINVAL for anything but a
// regular file at `from`); nothing is left at `to` then.
bool copy_to_private_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `text` as the whole of `path`, refusing what open_private_file
// refuses; false (errno set) when it cannot be opened or written. Replace
// writes a new private file beside it and renames that over the name once it
// is whole, so a failed write (a full disk) leaves the old file as it was.
bool write_private_file(const std::filesystem::path& path, const std::string& text,
                        PrivateOpen how = PrivateOpen::Replace);

// The file "<stem>-XXXXXX<extension>" in `folder` that takes what a refused
// file of the program would have held. An earlier run's such file that is a
// private regular file of this user with one name is taken again (the newest
// of them), so refused starts do not pile up files; else a new private one
// is made (mkstemps). None (errno set) when no file can be had.
struct FallbackFile {
  std::filesystem::path path;
  bool is_new = false;  // made here, still empty
};
std::optional<FallbackFile> private_fallback_file(const std::filesystem::path& folder,
                                                  const std::string& stem,
                                                  const std::string& extension);

// Whether a file of `bytes` can be written in `folder` now: the room is
// taken in a scratch file there and given back. False (errno set: ENOSPC on
// a full disk, EFBIG past the file size limit) when it cannot be had. For
// writers that do not see a write failing at a file's end.
bool room_for(const std::filesystem::path& folder, size_t bytes);

// Why code or data at `path` must not be loaded: the file (the one a link
// names) or its folder is writable by the group or by others, or owned by
// neither this user nor root. Empty when it may be loaded, or when it cannot
// be looked at (the load itself then says why it fails).
std::string untrusted_file_problem(const std::filesystem::path& path);

}  // namespace pelorix
