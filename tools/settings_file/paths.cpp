// Names beside the settings file, and links at its name.
#include "tools/settings_file/settings_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/file_safety.hpp"
#include "tools/settings_file/disk_steps.hpp"

namespace pelorix {

namespace fs = std::filesystem;
using namespace settings_detail;

// Follows the chain one link at a time, so the result need not exist; a name that is no link comes
// back unchanged. A loop of links ends after 40 hops, with a path that is still a link.
fs::path settings_link_target(const fs::path& file) {
  fs::path p = file;
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) break;
    // A relative link counts from the folder that holds it: '/a/s' linking to '../b/t' gives
    // '/a/../b/t'.
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

std::string settings_link_refusal(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_symlink(file, ec)) return {};
  const fs::path target = settings_link_target(file);
  // HDF5's signature at the start of a file.
  static const char kSignature[8] = {'\x89', 'H', 'D', 'F', '\r', '\n', '\x1a', '\n'};
  // O_NOFOLLOW makes a path still a link after the last hop fail here, and so be refused;
  // O_NONBLOCK keeps a FIFO from holding the open.
  Fd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  char head[8] = {};
  // A file shorter than 8 bytes gives a short read and is refused too.
  if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::pread(fd.get(), head, sizeof head, 0) == ssize_t(sizeof head) && std::memcmp(head, kSignature, 8) == 0)
    return {};
  return "The settings file '" + file.string() + "' is a link to '" + target.string() +
         "', which is not a settings file; it was left alone";
}

// Gets the name by creating the file and removing it again, so the caller has to create it anew.
fs::path free_name_beside(const fs::path& file, const std::string& what) {
  fs::path made;
  const int fd = create_free(file, what, 0600, made);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(made.c_str());
  }
  return made;
}

std::vector<fs::path> working_files_beside(const fs::path& file) {
  std::vector<fs::path> out = names_with_prefix(file, prefix_of(file, "saving"));
  // Chosen by name alone: the mark of a salvage still running is listed too.
  for (fs::path& p : names_with_prefix(file, prefix_of(file, "salvaged"))) out.push_back(std::move(p));
  // The note of the last check is written to "..<name>.checked.XXXXXX" first.
  const std::string note = ".." + file.filename().string() + ".checked.";
  // For 'a.h5' the note prefix has 15 characters, so only names of 21 match.
  for (fs::path& p : names_with_prefix(file, note))
    if (p.filename().string().size() == note.size() + 6) out.push_back(std::move(p));
  return out;
}

}  // namespace pelorix
