// The start-up check of the settings file: the file read through in a child
// process, and the notes of the files this program checked or saved.
#include "tools/settings_file/settings_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "common/errors.hpp"
#include "common/file_safety.hpp"
#include "common/log.hpp"
#include "tools/hdf5_internal.hpp"
#include "tools/settings_file/child_process.hpp"
#include "tools/settings_file/disk_steps.hpp"
#include "tools/settings_file/rebuild.hpp"
#include "tools/settings_file/salvage.hpp"
#include "tools/settings_file/settings_journal.hpp"

namespace pelorix {

namespace fs = std::filesystem;
using namespace settings_detail;

namespace {

fs::path note_of(const fs::path& file) {
  std::error_code ec;
  fs::path target = fs::weakly_canonical(file, ec);
  if (ec) target = file;
  return target.parent_path() / ("." + target.filename().string() + ".checked");
}

std::string identity(const struct stat& st) {
  return "settings file checked\n" + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
         std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec) + "\n";
}

}  // namespace

void note_settings_file_checked(const fs::path& file, const struct stat* as_read) {
  struct stat now {};
  if (::stat(file.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return;
  // Changed while it was read: the next start reads it again.
  if (as_read && identity(now) != identity(*as_read)) return;
  write_private_file(note_of(file), identity(now));
}

bool settings_file_as_noted(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Anything but a file of this user at the note's name is no note: a FIFO
  // there must not hold the start.
  const int fd = ::open(note_of(file).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat note {};
  char text[256];
  ssize_t n = -1;
  if (::fstat(fd, &note) == 0 && S_ISREG(note.st_mode) && note.st_uid == ::geteuid())
    n = ::pread(fd, text, sizeof text, 0);
  ::close(fd);
  return n > 0 && std::string(text, size_t(n)) == identity(st);
}

namespace {

// What a save does when the object copy fails (edit_settings_file): the
// file's bytes are opened for writing and a record is replaced in them. Done
// here once on a copy in memory: each top-level member that a save taking
// this way replaces is deleted (all but the one member that cannot be
// copied, when it is the only one: its own save leaves it out of the copy),
// and a record is written. A failure here only fails saves, cleanly, and is
// left to them.
void save_from_bytes_in_memory(const fs::path& file, const std::vector<std::string>& copy_failures) {
  std::string bytes;
  {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    bytes.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    bytes.resize(done);
  }
  try {
    H5Id h5file = h5detail::open_file_image(bytes);
    if (!h5file.valid()) return;
    H5Id root = open_hdf5_group(h5file, "/");
    for (const auto& m : h5detail::members(root))
      if (copy_failures != std::vector<std::string>{m.name}) H5Ldelete(root, m.name.c_str(), H5P_DEFAULT);
    H5Id group = h5detail::create_group(root, "record");
    SaveAsHDF5::populate_hdf5_group_from_dict(group, Dict{{"camera_settings", Dict{{"gain", 1}}}}, true);
    group.close();
    root.close();
    h5file.close();
  } catch (const std::exception&) {
  }
}

// Reads the free-space data of the open file `file`: the headers of its
// free-space managers, then their sections. HDF5 reads them only when a save
// allocates or frees space, and can close no file after it failed to read
// them. Throws when they cannot be read.
void read_free_space(hid_t file) {
  const hssize_t count = H5Fget_free_sections(file, H5FD_MEM_DEFAULT, 0, nullptr);
  if (count < 0) h5detail::fail("its free-space data cannot be read");
  std::vector<H5F_sect_info_t> sections(static_cast<size_t>(count));
  if (count > 0 && H5Fget_free_sections(file, H5FD_MEM_DEFAULT, sections.size(), sections.data()) < 0)
    h5detail::fail("its free-space data cannot be read");
}

// What the child does by default: reads the file as the load does (arrays
// through one scratch buffer) and its free-space data, then, for a file its
// next save rebuilds, copies every top-level member into a file in memory as
// that save does. Throws when the file as a whole cannot be read: HDF5
// refuses it, its records or its profiles cannot be listed, one of them
// would fail to load, or a save would fail on its free-space data.
void read_through(const fs::path& file) {
  Hdf5Quiet quiet;
  H5Id h5file = open_hdf5_file(file, H5Mode::ReadOnly);
  {
    H5Id root = open_hdf5_group(h5file, "/");
    std::string damage;
    read_settings_entries(
        root,
        [&](const std::string& name, const std::string& reason) {
          const std::string what = entry_label(name == kUnlistedProfiles ? APPLICATIONS_GROUP_NAME : name);
          if (damage.empty()) damage = what + " cannot be read: " + reason;
        },
        false);
    if (!damage.empty()) throw RuntimeError(damage);
  }
  read_free_space(h5file);
  // A file that does not keep its free space is rebuilt by its next save,
  // which copies every member. A damage that only the copy meets (a chunk
  // index, a datatype message) can kill the library there, at every save;
  // the child takes it instead. Each member is tried on its own, into a file
  // in memory of its own that goes before the next. A file that keeps its
  // free space is saved in place: no copy to try.
  if (keeps_free_space(h5file)) return;
  std::vector<std::string> failures, seen;
  try {
    H5Id root = open_hdf5_group(h5file, "/");
    if (has_attributes(root)) failures.push_back(kRootAttributes);
    for (const auto& m : h5detail::members(root)) {
      H5Id scratch = h5detail::create_scratch_file();
      H5Id scratch_root = open_hdf5_group(scratch, "/");
      if (!copy_member(root, m, scratch_root, seen)) failures.push_back(m.name);
    }
  } catch (const Error&) {
    failures.push_back(kRootAttributes);
  }
  h5file.close();
  if (!failures.empty()) save_from_bytes_in_memory(file, failures);
}

// Why this process cannot write `path`, after "it" or "its folder": empty
// when it can.
std::string write_refusal(const fs::path& path) {
  if (::access(path.c_str(), W_OK) == 0) return {};
  const int error = errno;
  struct stat st {};
  if (error == EACCES && ::stat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid())
    return "belongs to another user";
  if (error == EACCES) return "is read-only";
  return std::string("cannot be written (") + std::strerror(error) + ")";
}

// The most of the reason a child gives that is read.
constexpr size_t kReasonLimit = 4096;

}  // namespace

std::chrono::milliseconds settings_check_limit(std::chrono::milliseconds time_limit, int64_t file_size) {
  // A large file on a slow disk is slow, not hung: a second more per 10 MB.
  return time_limit + std::chrono::milliseconds(std::max<int64_t>(file_size, 0) / 10'000);
}

namespace {

// The outcome for a file that another program held for longer than the
// check waits (`why`: "The settings file '...' is in use ..."): not checked,
// which is no damage.
SettingsFileCheck in_use(const fs::path& target, const std::string& why) {
  SettingsFileCheck result;
  result.outcome = SettingsFileCheck::Outcome::Unchecked;
  result.message = why + ", so it could not be checked.";
  refuse_for_this_run(result, target, "it was in use by another program at start");
  return result;
}

// An undo journal left by a save cut off on its way is rolled back before
// anything reads the file: the outcome when that failed, or waited for a
// save of another program in vain; none when the check goes on. What was
// undone is logged.
std::optional<SettingsFileCheck> after_roll_back(const fs::path& file, const fs::path& target,
                                                 const JournalRollBack& undone) {
  if (undone.in_use) return in_use(target, undone.message);
  if (!undone.owner.empty()) {
    // Another user's save, which only that user's program may undo: the
    // file may be half written.
    SettingsFileCheck result;
    result.outcome = SettingsFileCheck::Outcome::Unchecked;
    result.message = undone.message + ".";
    refuse_for_this_run(result, target,
                        "it holds a save of user '" + undone.owner +
                            "' that did not finish, which only that user's program may undo");
    return result;
  }
  if (undone.failed) {
    SettingsFileCheck result;
    result.outcome = SettingsFileCheck::Outcome::Unchecked;
    result.message = "The settings file '" + file.string() + "' holds a save that was cut off and could not be "
                     "undone: " + undone.message + ".";
    refuse_for_this_run(result, target, "a save cut off on its way could not be undone");
    return result;
  }
  if (!undone.message.empty()) log::get()->warn("{}", undone.message);
  return std::nullopt;
}

// A readable file: NoAccess when this process may not save it.
SettingsFileCheck readable(const fs::path& file, const fs::path& target) {
  SettingsFileCheck result;
  result.outcome = SettingsFileCheck::Outcome::Readable;
  // Readable but not writable: every save would fail; said once, at start.
  std::string refusal = write_refusal(target);
  if (!refusal.empty()) {
    refusal = "it " + refusal;
  } else if (const fs::path dir = target.parent_path(); !dir.empty()) {
    if (const std::string folder = write_refusal(dir); !folder.empty())
      refusal = "its folder '" + dir.string() + "' " + folder;
  }
  if (!refusal.empty()) {
    result.outcome = SettingsFileCheck::Outcome::NoAccess;
    result.message = "The settings file '" + file.string() + "' cannot be saved: " + refusal +
                     ". The program uses the settings it read; changes to them are not saved.";
  }
  return result;
}

// What the check finds before any read: none when the file at `target`
// (stat `st`) must be read. A file missing while a save or a salvage of
// another program holds the folder may be about to appear: where `may_wait`,
// the name is looked at again once it let go; else none is returned, and the
// check is left to a process that may wait.
std::optional<SettingsFileCheck> check_before_reading(const fs::path& file, const fs::path& target, struct stat& st,
                                                      bool may_wait) {
  using Outcome = SettingsFileCheck::Outcome;
  SettingsFileCheck result;
  // A link at the settings file's name that does not end at a settings file
  // is treated as a FIFO there: reported, and nothing is done through it.
  if (std::string refusal = settings_link_refusal(file); !refusal.empty()) {
    result.outcome = Outcome::NotRegular;
    result.message = refusal + ". Settings are neither loaded nor saved until it is removed.";
    return result;
  }
  if (auto not_undone = after_roll_back(file, target, roll_back_settings_journal(target))) return not_undone;
  int error = ::stat(target.c_str(), &st) == 0 ? 0 : errno;
  if (std::error_code ec; error == ENOENT && fs::is_directory(folder_of(target), ec)) {
    if (!may_wait) {
      if (SettingsFolderLock(target, nullptr).busy()) return std::nullopt;
    } else {
      try {
        const SettingsFolderLock folder(target);
      } catch (const InUseError& e) {
        return in_use(target, e.what());
      } catch (const OSError&) {
      }
    }
    error = ::stat(target.c_str(), &st) == 0 ? 0 : errno;
  }
  if (error == ENOENT) return result;
  if (error) {
    result.outcome = Outcome::Unchecked;
    result.message = "Cannot read the settings file '" + file.string() + "': " + std::strerror(error) + ".";
    refuse_for_this_run(result, target, "it could not be checked at start");
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.outcome = Outcome::NotRegular;
    result.message = "The settings file '" + file.string() +
                     "' is not a regular file; settings are neither loaded nor saved until it is removed";
    return result;
  }
  if (::access(target.c_str(), R_OK) != 0) {
    result.outcome = Outcome::NoAccess;
    result.message = "The settings file '" + file.string() + "' cannot be read (" + std::strerror(errno) +
                     "). The program starts with default settings and cannot save them.";
    return result;
  }
  return std::nullopt;
}

// What the read-through in a child found: `why` the file is damaged, empty
// when it was read through; not `known` when no child could tell (none
// started, or its end could not be learnt: `why`).
struct ReadThrough {
  bool known = true;
  std::string why;
};

ReadThrough read_in_child(const fs::path& target, const std::function<void(const fs::path&)>& read,
                          std::chrono::milliseconds limit) {
  int reason_pipe[2];
  if (::pipe2(reason_pipe, O_CLOEXEC) != 0) reason_pipe[0] = reason_pipe[1] = -1;
  Fd reason_in(reason_pipe[0]);
  const pid_t pid = start_child([&] {
    std::string reason;
    try {
      if (read)
        read(target);
      else
        read_through(target);
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
      reason = "unknown error";
    }
    if (reason.empty()) return 0;
    if (reason_pipe[1] >= 0) {
      // Far less than a pipe holds: the write never waits for the parent.
      [[maybe_unused]] const ssize_t n = ::write(reason_pipe[1], reason.data(), std::min(reason.size(), kReasonLimit));
    }
    return kUnreadableExit;
  }, reason_pipe[1]);
  // Only the child writes the reason.
  if (reason_pipe[1] >= 0) ::close(reason_pipe[1]);
  if (pid < 0) return {false, std::string("no child process to read it: ") + std::strerror(errno)};
  const ChildEnd end = finish_child(pid, limit);
  // Nothing says the read went through, nor that it failed.
  if (end.unknown) return {false, child_failure(end, limit)};
  if (end.exited_with(kUnreadableExit)) {
    std::string reason(kReasonLimit, '\0');
    const ssize_t n = reason_in.get() >= 0 ? ::read(reason_in.get(), reason.data(), reason.size()) : -1;
    reason.resize(size_t(std::max<ssize_t>(n, 0)));
    return {true, "it cannot be read as a whole: " + (reason.empty() ? std::string("no reason given") : reason)};
  }
  // The child ends with 0 when the read went through.
  if (!end.exited_with(0)) return {true, child_failure(end, limit)};
  return {};
}

}  // namespace

namespace settings_detail {

std::string free_space_damage(const fs::path& target, int64_t size) {
  const ReadThrough found = read_in_child(
      target,
      [](const fs::path& file) {
        Hdf5Quiet quiet;
        // Opened as it is: the save holds the folder, under which what a save
        // cut off left was undone. A file HDF5 refuses is the save's open to
        // report.
        H5Id fapl = h5detail::file_access_list();
        if (H5Id h5file(H5Fopen(file.c_str(), H5F_ACC_RDONLY, fapl)); h5file.valid()) read_free_space(h5file);
      },
      settings_check_limit(std::chrono::seconds(10), size));
  return found.known ? found.why : std::string();
}

}  // namespace settings_detail

std::optional<SettingsFileCheck> settings_file_check_without_reading(const fs::path& file) {
  const fs::path target = settings_link_target(file);
  struct stat st {};
  if (auto result = check_before_reading(file, target, st, false)) return result;
  if (settings_file_as_noted(target)) return readable(file, target);
  return std::nullopt;
}

SettingsFileCheck check_settings_file(const fs::path& file, std::chrono::milliseconds time_limit,
                                      const std::function<void(const fs::path&)>& read, const Progress& progress,
                                      const EntryHook& before_entry, const std::function<void()>& before_change) {
  using Outcome = SettingsFileCheck::Outcome;
  const fs::path target = settings_link_target(file);
  // A second look is taken when the file found damaged was changed or
  // replaced before it could be moved aside: another check salvaged it, or a
  // save of another program went into it.
  for (int look = 0;; ++look) {
    struct stat st {};
    // Held shared from before the child reads until the verdict: no save of
    // another process changes the file in between, and the child's read never
    // meets one (which HDF5 refuses at once). A save under way is waited for;
    // once it ended (or was cut off), what it left is looked at again.
    std::optional<SettingsFileReadLock> held;
    for (int round = 0;; ++round) {
      if (auto result = check_before_reading(file, target, st, true)) return std::move(*result);
      if (progress) progress("Checking the settings file…");
      bool waited = false;
      held.emplace(target, [&] {
        waited = true;
        if (progress) progress("Waiting for another program to finish saving the settings file…");
      });
      if (auto result = after_roll_back(file, target, held->undone())) return std::move(*result);
      if (held->in_use())
        return in_use(target, "The settings file '" + file.string() + "' is " + held->in_use_reason());
      if (!waited || round > 0) break;
      held.reset();
    }
    // What another instance of this program checked or saved last.
    if (look > 0 && settings_file_as_noted(target)) return readable(file, target);
    // The file as it is held: a save may have ended since it was looked at.
    if (struct stat now {}; ::stat(target.c_str(), &now) == 0 && S_ISREG(now.st_mode)) st = now;

    const auto limit = settings_check_limit(time_limit, st.st_size);
    const ReadThrough found = read_in_child(target, read, limit);
    if (!found.known) {
      SettingsFileCheck result;
      result.outcome = Outcome::Unchecked;
      result.message = "Cannot check the settings file '" + file.string() + "': " + found.why + ".";
      refuse_for_this_run(result, target, "it could not be checked at start");
      return result;
    }
    if (found.why.empty()) {
      if (before_change) before_change();
      if (!read) note_settings_file_checked(target, &st);
      return readable(file, target);
    }
    // Damaged: moved aside under the folder lock, as a save would move it,
    // and taken as saves take it, after the file is let go. Until the file is
    // at its name again no save, start or check of another program touches
    // it or what the salvage makes.
    held.reset();
    std::optional<SettingsFolderLock> folder;
    try {
      folder.emplace(target);
    } catch (const InUseError& e) {
      return in_use(target, e.what());
    } catch (const OSError&) {
    }
    if (struct stat now {}; ::stat(target.c_str(), &now) != 0 || identity(now) != identity(st)) {
      if (look == 0) continue;
      return in_use(target, "The settings file '" + file.string() + "' was changed by another program while it "
                            "was read");
    }
    if (before_change) before_change();
    if (progress) progress("The settings file is damaged: moving it aside…");
    SettingsFileCheck result;
    move_damaged_file(result, file, target, st, found.why, limit, progress, before_entry);
    return result;
  }
}

std::string settings_entry_label(const std::string& name) { return entry_label(name); }

}  // namespace pelorix
