// Files the program writes are opened without following a symbolic link and
// created private; code and data it loads are first checked for who could
// have changed them, as ssh checks its keys.
#pragma once

#include <filesystem>
#include <string>

namespace pelorix {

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

// Writes all of `text` to `fd`, going on after short writes and signals;
// false when a write fails.
bool write_all(int fd, const std::string& text);

// Writes `text` as the whole of `path` through open_private_file; false when
// it cannot be opened or written.
bool write_private_file(const std::filesystem::path& path, const std::string& text,
                        PrivateOpen how = PrivateOpen::Replace);

// Why code or data at `path` must not be loaded: the file (the one a link
// names) or its folder is writable by the group or by others, or owned by
// neither this user nor root. Empty when it may be loaded, or when it cannot
// be looked at (the load itself then says why it fails).
std::string untrusted_file_problem(const std::filesystem::path& path);

}  // namespace pelorix
