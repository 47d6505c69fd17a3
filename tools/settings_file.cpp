#include "tools/settings_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/errors.hpp"
#include "common/file_safety.hpp"
#include "common/log.hpp"
#include "tools/application_utils.hpp"
#include "tools/hdf5_internal.hpp"
#include "tools/settings_check.hpp"
#include "tools/settings_journal.hpp"

namespace pelorix {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void os_fail(const std::string& what) { throw OSError(what + ": " + std::strerror(errno)); }

void sync_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) os_fail("Cannot write '" + path.string() + "' to disk");
}

// The name the check gives a failure that is no member's (root attributes,
// a root it cannot list); no member has it.
constexpr const char* kRootAttributes = "/";
// The name of the profiles that a damaged profiles group does not list.
const std::string kUnlistedProfiles = std::string(APPLICATIONS_GROUP_NAME) + "/";

// Whether the root group `root` holds attributes, which a rebuild does not
// copy.
bool has_attributes(hid_t root) {
  H5O_info_t info{};
  return H5Oget_info2(root, &info, H5O_INFO_NUM_ATTRS) < 0 || info.num_attrs > 0;
}

// Copies the top-level member `m` of `source_root` into `copy_root` as a
// rebuild copies it (by value, see h5detail::copy_member); false when it
// cannot be copied so (a link, a damaged record, an attribute of a kind not
// copied).
bool copy_member(hid_t source_root, const h5detail::Member& m, hid_t copy_root, std::vector<std::string>& seen) {
  if (!m.hard) return false;
  try {
    h5detail::copy_member(source_root, m.name, copy_root, seen);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// Copies every top-level member of the file `source` but `left_out` into the
// file `copy`; false when something cannot be copied (root attributes, links,
// a damaged record).
bool copy_members(hid_t source, hid_t copy, const std::string& left_out) {
  try {
    H5Id source_root = open_hdf5_group(source, "/");
    if (has_attributes(source_root)) return false;
    H5Id copy_root = open_hdf5_group(copy, "/");
    std::vector<std::string> seen;
    for (const auto& m : h5detail::members(source_root))
      if (m.name != left_out && !copy_member(source_root, m, copy_root, seen)) return false;
    return true;
  } catch (const Error&) {
    return false;
  }
}

void check_serial(const std::string& serial) {
  check_hdf5_name(serial, "camera serial");
  if (serial == APPLICATIONS_GROUP_NAME)
    throw ValueError("Invalid camera serial 'applications' in the settings file: the name is reserved for "
                     "application profiles");
}

// A member a save replaces that cannot be deleted: the file is damaged there.
class UnreplaceableEntry : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

using Progress = std::function<void(const std::string& status)>;
using EntryHook = std::function<void(const std::string& entry)>;

void move_damaged_file(SettingsFileCheck& result, const fs::path& file, const fs::path& target, mode_t mode,
                       const std::string& why, std::chrono::milliseconds limit, const Progress& progress = {},
                       const EntryHook& before_entry = {});

// Whether HDF5 keeps the free space of the open file `file` in it when the
// file is closed, for later saves to use.
bool keeps_free_space(hid_t file) {
  H5Id fcpl(H5Fget_create_plist(file));
  H5F_fspace_strategy_t strategy{};
  hbool_t persist = false;
  hsize_t threshold = 0;
  return fcpl.valid() && H5Pget_file_space_strategy(fcpl, &strategy, &persist, &threshold) >= 0 && persist;
}

// Files that could not be rebuilt in this run, by device and inode: not
// tried again at every save.
std::mutex g_not_rebuilt_mutex;
std::set<std::pair<dev_t, ino_t>> g_not_rebuilt;

// A file that does not keep its free space loses the space of every record
// it replaces: it is rebuilt once, its members (but `left_out`) copied
// object by object into a new file that keeps it. None when there is no
// room for a copy as large as the file, or a member cannot be copied so
// (root attributes, links, a damaged record); the save then goes into the
// file as it is.
std::optional<SettingsFileWriter> rebuilt_copy(const SettingsFileWriter& from, const fs::path& target,
                                               const struct stat& st, const std::string& left_out) {
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  {
    std::lock_guard lock(g_not_rebuilt_mutex);
    if (g_not_rebuilt.count(id)) return std::nullopt;
  }
  const uint64_t need = uint64_t(st.st_size) + uint64_t(st.st_size) / 10 + (uint64_t(16) << 20);
  struct statvfs room {};
  rlimit limit{};
  if (::statvfs(target.parent_path().c_str(), &room) != 0 || uint64_t(room.f_bavail) * room.f_frsize < need ||
      (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need))
    return std::nullopt;
  try {
    SettingsFileWriter copy = SettingsFileWriter::create(target, st.st_mode & 07777);
    if (copy_members(from.hdf5(), copy.hdf5(), left_out)) return copy;
  } catch (const Error&) {
  }
  std::lock_guard lock(g_not_rebuilt_mutex);
  g_not_rebuilt.insert(id);
  return std::nullopt;
}

// Damaged files that saves moved aside, by the file's resolved path, until
// taken (take_settings_files_moved_by_saves).
std::mutex g_moved_mutex;
std::map<fs::path, std::vector<SettingsFileCheck>> g_moved;

fs::path moved_key(const fs::path& target) {
  std::error_code ec;
  const fs::path key = fs::weakly_canonical(target, ec);
  return ec ? target : key;
}

// Removes `folder` when it is one a salvage made for what it reads
// (".<name>.salvaged-XXXXXX-XXXXXX") and holds files alone.
bool remove_salvage_folder(const fs::path& folder) {
  const std::string name = folder.filename().string();
  const size_t at = name.rfind(".salvaged-");
  if (at == std::string::npos || name.size() != at + 23 || name[at + 16] != '-') return false;
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (!e.is_regular_file(ec) && !e.is_symlink(ec)) return false;
    files.push_back(e.path());
  }
  if (ec) return false;
  for (const fs::path& f : files) ::unlink(f.c_str());
  return ::rmdir(folder.c_str()) == 0;
}

// Working files that saves and salvages left: any that a save under the
// folder lock finds is stale.
std::vector<fs::path> remove_working_files(const fs::path& target) {
  std::vector<fs::path> candidates = working_files_beside(target);
  // The fixed names of earlier versions.
  for (const char* old : {".saving", ".salvaged"})
    candidates.push_back(target.parent_path() / ("." + target.filename().string() + old));
  std::vector<fs::path> removed;
  for (const fs::path& p : candidates) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && ::unlink(p.c_str()) == 0)
      removed.push_back(p);
    else if (S_ISDIR(st.st_mode) && remove_salvage_folder(p))
      removed.push_back(p);
  }
  return removed;
}

// edit_settings_file on `target`, the file `file` names, under the folder
// lock; `salvaged` once the file was moved aside as damaged.
// False when `edit` asked for no change.
bool edit_locked(const fs::path& file, const fs::path& target, const std::function<bool(hid_t root)>& edit,
                 const std::string& left_out, bool salvaged) {
  struct stat st {};
  const bool found = ::stat(target.c_str(), &st) == 0;
  if (!found && errno != ENOENT) os_fail("Cannot read the settings file '" + target.string() + "'");
  // Writing a FIFO or a device node would wait or feed a stream; putting a
  // file in its place would put a file where the system expects something else.
  if (found && !S_ISREG(st.st_mode))
    throw OSError("The settings file '" + target.string() + "' is not a regular file; it was left unchanged");
  if (found && ::access(target.c_str(), W_OK) != 0)
    os_fail("Cannot write the settings file '" + target.string() + "'");

  std::optional<SettingsFileWriter> writer;
  // An empty file holds no records to keep: it is started anew.
  if (found && st.st_size > 0) {
    writer = SettingsFileWriter::open(target);
    if (!keeps_free_space(writer->hdf5()))
      if (auto copy = rebuilt_copy(*writer, target, st, left_out)) writer = std::move(copy);
  } else {
    writer = SettingsFileWriter::create(target, found ? std::optional<mode_t>(st.st_mode & 07777) : std::nullopt);
  }
  bool commit = false;
  try {
    H5Id root = open_hdf5_group(writer->hdf5(), "/");
    commit = edit(root);
  } catch (const UnreplaceableEntry& e) {
    if (salvaged) throw RuntimeError(e.what());
    writer.reset();
    // The file is damaged: moved aside as the start-up check moves a
    // damaged file, what can be read of it taken into a new file at its
    // name, and the save made there.
    SettingsFileCheck moved;
    move_damaged_file(moved, file, target, st.st_mode, e.what(),
                      std::chrono::seconds(10) + std::chrono::milliseconds(st.st_size / 10'000));
    if (moved.outcome != SettingsFileCheck::Outcome::MovedAside) throw OSError(moved.message);
    log::get()->error("{}", moved.message);
    {
      std::lock_guard lock(g_moved_mutex);
      g_moved[moved_key(target)].push_back(moved);
    }
    return edit_locked(file, target, edit, left_out, true);
  }
  if (commit) writer->commit();
  return commit;
}

}  // namespace

std::vector<SettingsFileCheck> take_settings_files_moved_by_saves(const fs::path& file) {
  const fs::path key = moved_key(settings_link_target(file));
  std::lock_guard lock(g_moved_mutex);
  const auto it = g_moved.find(key);
  if (it == g_moved.end()) return {};
  std::vector<SettingsFileCheck> moved = std::move(it->second);
  g_moved.erase(it);
  return moved;
}

std::vector<fs::path> remove_stale_save_copy(const fs::path& file) {
  if (!settings_link_refusal(file).empty()) return {};
  const fs::path target = settings_link_target(file);
  // A save under way (this process or another) holds the lock: its files stay.
  SettingsFolderLock lock(target, nullptr);
  if (lock.busy()) return {};
  return remove_working_files(target);
}

void delete_replaced_entry(hid_t group, const std::string& name, const std::string& what) {
  // Deleting a member frees the space its chunk indexes and heaps name, and
  // those carry no checksum: damaged, they would hand space that other
  // members use to the next writes. A member that does not read whole is not
  // deleted in place.
  try {
    h5detail::check_arrays_of(group, name);
  } catch (const std::exception& e) {
    throw UnreplaceableEntry(what + " '" + name + "': it is damaged (" + e.what() + ")");
  }
  if (H5Ldelete(group, name.c_str(), H5P_DEFAULT) < 0)
    throw UnreplaceableEntry(what + " '" + name + "': " + hdf5_error_text());
}

void edit_settings_file(const fs::path& file, const std::function<bool(hid_t root)>& edit,
                        const std::string& left_out) {
  Hdf5Quiet quiet;
  if (const std::string refusal = settings_link_refusal(file); !refusal.empty()) throw OSError(refusal);
  const fs::path target = settings_link_target(file);
  // The start-up check of this process holds the file until its outcome is
  // in force (another program's check holds it as long, with its lock).
  wait_for_hdf5_file(target);
  // The notice at start said so: a file left in place unread is not saved,
  // empty or not.
  if (const auto refusal = hdf5_file_refusal(target))
    throw OSError("Cannot save the settings file '" + target.string() + "': " + *refusal +
                  "; the file was left unchanged");
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw OSError("Cannot create the folder '" + dir.string() + "': " + ec.message());

  SettingsFolderLock lock(target);
  // A save killed on its way is undone first; its working files go. Over
  // what it left half done, a save would journal the wrong old bytes.
  if (const JournalRollBack undone = roll_back_settings_journal(target, lock); undone.failed)
    throw OSError(undone.message + "; the file was left unchanged");
  else if (!undone.message.empty())
    log::get()->warn("{}", undone.message);
  remove_working_files(target);
  if (!edit_locked(file, target, edit, left_out, false)) return;
  // The file is saved, and closed: the one point after every successful
  // save. Its identity is noted, so the next start need not read it again.
  note_settings_file_checked(target);
}

void save_camera_record(const fs::path& file, const std::string& serial, const Dict& record) {
  check_serial(serial);
  edit_settings_file(file, [&](hid_t root) {
    // A copy made to keep free space comes without the old record; the file
    // itself still holds it.
    if (h5detail::member_kind(root, serial) != h5detail::MemberKind::None)
      delete_replaced_entry(root, serial, "cannot delete the old record");
    H5Id group = h5detail::create_group(root, serial);
    SaveAsHDF5::populate_hdf5_group_from_dict(group, record, true);
    return true;
  }, serial);
}

namespace {

// Rethrows the error being handled with the settings file named in it, of
// the same kind.
[[noreturn]] void rethrow_naming(const fs::path& file) {
  try {
    throw;
  } catch (const Error& e) {
    const std::string what = e.what();
    if (what.find(file.string()) != std::string::npos) throw;
    const std::string text = "Cannot read the settings file '" + file.string() + "': " + what;
    if (dynamic_cast<const OSError*>(&e)) throw OSError(text);
    if (dynamic_cast<const ValueError*>(&e)) throw ValueError(text);
    if (dynamic_cast<const TypeError*>(&e)) throw TypeError(text);
    throw RuntimeError(text);
  } catch (const std::bad_alloc&) {
    throw RuntimeError("Cannot read the settings file '" + file.string() + "': not enough memory");
  }
}

StoredSettings read_settings(const fs::path& file, const h5detail::IsolatedRead& options) {
  try {
    H5Id h5file = open_hdf5_file(file, H5Mode::ReadOnly);
    H5Id root = open_hdf5_group(h5file, "/");
    StoredSettings out;
    out.settings = h5detail::read_group_isolated(
        root, Dict{},
        [&](const std::string& name, const std::string& reason) {
          out.errors.push_back("Cannot read '" + name + "' from the settings file '" + file.string() + "': " + reason);
        },
        options);
    return out;
  } catch (...) {
    rethrow_naming(file);
  }
}

// Records are read one by one, and the profiles each on their own.
h5detail::IsolatedRead isolated_entries() { return {{APPLICATIONS_GROUP_NAME}, {}, true, {}}; }

}  // namespace

StoredSettings load_settings_file(const fs::path& file) { return read_settings(file, isolated_entries()); }

StoredSettings load_settings_record(const fs::path& file, const std::string& serial) {
  h5detail::IsolatedRead options;
  options.watch.before = [&](const std::string& name) { return name == serial; };
  return read_settings(file, options);
}

std::optional<Dict> load_camera_record(const fs::path& file, const std::string& serial) {
  check_serial(serial);
  try {
    H5Id h5file = open_hdf5_file(file, H5Mode::ReadOnly);
    H5Id root = open_hdf5_group(h5file, "/");
    Hdf5Quiet quiet;
    if (h5detail::member_kind(root, serial) != h5detail::MemberKind::Group) return std::nullopt;
    H5Id group = open_hdf5_group(root, serial);
    return SaveAsHDF5::populate_dict_from_hdf5_group(group, Dict{});
  } catch (...) {
    rethrow_naming(file);
  }
}

// ---- read-through in a child process --------------------------------------------------

namespace {

// Waits for the child `pid` at most `limit`; its wait status, or nullopt when
// it is still running.
std::optional<int> wait_for_child(pid_t pid, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  int status = 0;
#ifdef SYS_pidfd_open
  const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    Fd fd(pidfd);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, int(std::max<long long>(left, 0)));
      if (r > 0) break;
      if (r == 0) return std::nullopt;
      if (errno != EINTR) break;  // fall back to waiting below
    }
  }
#endif
  // Without pidfd (or after it said the child ended): poll the child itself.
  for (auto pause = std::chrono::microseconds(200);; pause = std::min(pause * 2, std::chrono::microseconds(20000))) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return 0;  // reaped elsewhere: nothing says it failed
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
  }
}

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

// Renames `from` to `to`, never replacing a file at `to`: false with errno
// EEXIST then. link + unlink never replaces, unlike rename; file systems
// without hard links get a rename after a check that the name is free.
bool rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) == 0) return true;
    const int error = errno;
    ::unlink(to.c_str());
    errno = error;
    return false;
  }
  if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Renames `file` to a free "<name>.damaged-<time>[-n]" beside it.
std::optional<fs::path> move_aside(const fs::path& file, std::string& error) {
  const fs::path base = file.parent_path() / (file.filename().string() + ".damaged-" + local_timestamp());
  for (int n = 1; n < 100; ++n) {
    const fs::path to = n == 1 ? base : fs::path(base.string() + "-" + std::to_string(n));
    if (rename_without_replacing(file, to)) return to;
    if (errno == EEXIST) continue;
    error = std::strerror(errno);
    return std::nullopt;
  }
  error = "no free name";
  return std::nullopt;
}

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

// What the child does by default: reads the file as the load does (arrays
// through one scratch buffer), then, for a file its next save rebuilds,
// copies every top-level member into a file in memory as that save does. Throws when the file as a whole cannot be
// read: HDF5 refuses it, or its records or its profiles cannot be listed.
void read_through(const fs::path& file) {
  Hdf5Quiet quiet;
  H5Id h5file = open_hdf5_file(file, H5Mode::ReadOnly);
  {
    H5Id root = open_hdf5_group(h5file, "/");
    std::string profiles_error;
    // Arrays and texts through scratch buffers, entry by entry: nothing is kept.
    h5detail::IsolatedRead options{{APPLICATIONS_GROUP_NAME}, [](const std::string&) {}, false, {}};
    options.entries_kept = false;
    h5detail::read_group_isolated(
        root, Dict{},
        [&](const std::string& name, const std::string& reason) {
          if (name == APPLICATIONS_GROUP_NAME || name == kUnlistedProfiles) profiles_error = reason;
        },
        options);
    if (!profiles_error.empty()) throw RuntimeError("the application profiles cannot be read: " + profiles_error);
  }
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

// The child's exit status when the file as a whole cannot be read; the
// reason follows on its pipe.
constexpr int kUnreadableExit = 3;
constexpr size_t kReasonLimit = 4096;

}  // namespace

std::chrono::milliseconds settings_check_limit(std::chrono::milliseconds time_limit, int64_t file_size) {
  // A large file on a slow disk is slow, not hung: a second more per 10 MB.
  return time_limit + std::chrono::milliseconds(std::max<int64_t>(file_size, 0) / 10'000);
}

namespace {

// Runs `body` in a child process, which ends with the status `body` returns
// (kUnreadableExit when it throws). A crash there is the child's alone: the
// program's crash handlers are reset, and no atexit handler or stdio buffer
// of the parent runs. Of the parent's descriptors the child keeps `kept`
// alone: one of the settings file would hold its lock. -1 when there is no
// child.
pid_t start_child(const std::function<int()>& body, int kept) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  close_inherited_descriptors({kept});
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, SIG_DFL);
  ignore_hdf5_holds();
  int status = kUnreadableExit;
  try {
    status = body();
  } catch (...) {
  }
  ::_exit(status);
}

// Waits for the child at most `limit` and ends it then; its wait status, or
// nullopt when it did not finish in time.
std::optional<int> finish_child(pid_t pid, std::chrono::milliseconds limit) {
  const std::optional<int> status = wait_for_child(pid, limit);
  if (!status) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return status;
}

// `t` as the log says it: "2.5 s".
std::string seconds_text(std::chrono::milliseconds t) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", double(t.count()) / 1000.0);
  return text;
}

// How a child that did not end with 0 or kUnreadableExit ended, after "it".
std::string child_failure(const std::optional<int>& status, std::chrono::milliseconds limit) {
  if (!status) return "reading or copying it did not finish within " + seconds_text(limit);
  if (WIFSIGNALED(*status))
    return "reading or copying it crashed the HDF5 library (signal " + std::to_string(WTERMSIG(*status)) + ")";
  // A checker such as a sanitizer that reports a fault ends the child so.
  return "reading or copying it stopped the reader (exit status " +
         std::to_string(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1) + ")";
}

// ---- what a damaged file still holds

// The records and profiles of a damaged file that a child process can read.
struct Salvage {
  std::vector<std::string> kept;  // as read errors name them: "A", "applications/lab"
  std::vector<std::pair<std::string, std::string>> lost;  // name, reason
  bool written = false;  // the kept entries are in the new file
  std::string error;     // why nothing could be taken
};

// "camera A", "profile 'lab'", "the application profiles".
std::string entry_label(const std::string& name) {
  if (name == APPLICATIONS_GROUP_NAME) return "the application profiles";
  if (name == kUnlistedProfiles) return "the profiles that could not be listed";
  if (name == kRootAttributes) return "what the file holds beside its records";
  if (name.rfind(kUnlistedProfiles, 0) == 0) return "profile '" + name.substr(kUnlistedProfiles.size()) + "'";
  return "camera " + name;
}

// Writes `values` as the whole of the new file `path`, from the values, with
// the writer a save uses. The file takes its name once it is complete.
void write_entry_file(const fs::path& path, const Dict& values) {
  const fs::path part = path.string() + ".part";
  H5Id out = h5detail::create_new_file(part);
  H5Id root = open_hdf5_group(out, "/");
  SaveAsHDF5::populate_hdf5_group_from_dict(root, values, true);
  root.close();
  out.close();
  if (::rename(part.c_str(), path.c_str()) != 0) os_fail("Cannot keep '" + path.string() + "'");
}

// The child's report, written straight to a file in memory so that a crash
// loses none of it. Records end with NUL (no name or reason holds one):
//   "*<name>"             an entry found, before any is read
//   "+<name>"             before an entry is read
//   ".<file>"             the entry being read was read whole; kept in <file>
//                         of the salvage folder (no file: the profiles group,
//                         kept in its profiles)
//   "-<name>" "<reason>"  an entry that cannot be read, or not be used
//   "~"                   headway within an entry (read, parsed)
//   "=<file>"             what belongs to no entry (root attributes)
//   "!<reason>"           nothing can be taken
//
// In the child: reads every record and profile of `damaged` but those in
// `skip`, each on its own, and writes each one, as soon as it is read whole,
// from its values into a file of its own in `folder`; nothing of the damaged
// file's structure is copied. A profile is parsed as its load parses it: one
// whose texts do not parse is not kept.
int salvage_in_child(const fs::path& damaged, const fs::path& folder, int round, const std::set<std::string>& skip,
                     int report, const EntryHook& before_entry) {
  Hdf5Quiet quiet;
  const std::string profiles = std::string(APPLICATIONS_GROUP_NAME) + "/";
  int files = 0;
  std::set<std::string> handled;
  const auto keep = [&](const Dict& values) {
    const std::string name = std::to_string(round) + "-" + std::to_string(files++) + ".h5";
    write_entry_file(folder / name, values);
    return name;
  };
  try {
    H5Id h5file = open_hdf5_file(damaged, H5Mode::ReadOnly);
    H5Id root = open_hdf5_group(h5file, "/");
    for (const auto& m : h5detail::members(root))
      if (m.hard && !skip.count(m.name)) write_all(report, "*" + m.name + '\0');
    h5detail::IsolatedRead options{{APPLICATIONS_GROUP_NAME}, [](const std::string&) {}, true, {}};
    // Each entry's values go to its file and are dropped before the next.
    options.entries_kept = false;
    options.watch.before = [&](const std::string& name) {
      if (skip.count(name)) return false;
      write_all(report, "+" + name + '\0');
      if (before_entry) before_entry(name);
      if (name == APPLICATIONS_GROUP_NAME) {
        // The read meets the same failures and names them.
        try {
          H5Id apps = open_hdf5_group(root, name);
          std::string unlisted;
          for (const auto& m : h5detail::members(apps, &unlisted))
            if (m.hard && !skip.count(profiles + m.name)) write_all(report, "*" + profiles + m.name + '\0');
        } catch (const std::exception&) {
        }
      }
      return true;
    };
    options.watch.after = [&](const std::string& name, const Value* value) {
      handled.insert(name);
      try {
        if (name == APPLICATIONS_GROUP_NAME || !value) {
          write_all(report, std::string(".") + '\0');
          return;
        }
        Dict values;
        write_all(report, std::string("~") + '\0');
        if (name.rfind(profiles, 0) == 0) {
          const std::string profile = name.substr(profiles.size());
          if (!value->is_dict()) throw ValueError("it is no profile");
          profile_from_stored(profile, value->as_dict());
          write_all(report, std::string("~") + '\0');
          values.set(APPLICATIONS_GROUP_NAME, Dict{{profile, *value}});
        } else {
          values.set(name, *value);
        }
        write_all(report, "." + keep(values) + '\0');
      } catch (const std::exception& e) {
        write_all(report, "-" + name + '\0' + e.what() + '\0');
      }
    };
    const Dict values = h5detail::read_group_isolated(
        root, Dict{},
        [&](const std::string& name, const std::string& reason) {
          write_all(report, "-" + name + '\0' + reason + '\0');
        },
        options);
    root.close();
    h5file.close();
    Dict rest;
    for (const auto& [key, value] : values)
      if (key != APPLICATIONS_GROUP_NAME && !handled.count(key)) rest.set(key, value);
    if (!rest.empty()) write_all(report, "=" + keep(rest) + '\0');
    return 0;
  } catch (const std::exception& e) {
    write_all(report, std::string("!") + e.what() + '\0');
    return kUnreadableExit;
  }
}

// What the parent has learnt from the children's reports.
struct SalvageState {
  std::vector<std::string> found;                     // in the order found
  std::vector<std::pair<std::string, fs::path>> kept;  // name, its file
  std::vector<fs::path> rest;                         // files of what no entry holds
  std::vector<std::pair<std::string, std::string>> lost;
  std::set<std::string> done;     // kept, lost, or (the profiles group) read through
  std::vector<std::string> open;  // entries being read, innermost last
  std::string error;

  void lose(const std::string& name, const std::string& reason) {
    if (done.insert(name).second) lost.emplace_back(name, reason);
  }
};

// Reads the report's records that arrived since `at` into `state`; false
// when none did.
bool take_report(int fd, off_t& at, std::string& pending, const fs::path& folder, SalvageState& state) {
  char buf[1 << 14];
  const size_t before = pending.size();
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    at += n;
  }
  bool any = false;
  for (;;) {
    if (pending.empty()) break;
    const size_t end = pending.find('\0');
    if (end == std::string::npos) break;
    const char kind = pending[0];
    std::string field = pending.substr(1, end - 1);
    size_t used = end + 1;
    if (kind == '-') {
      const size_t reason_end = pending.find('\0', used);
      if (reason_end == std::string::npos) break;  // the reason is still on its way
      state.lose(field, pending.substr(used, reason_end - used));
      if (!state.open.empty() && state.open.back() == field) state.open.pop_back();
      used = reason_end + 1;
    } else if (kind == '*') {
      state.found.push_back(std::move(field));
    } else if (kind == '+') {
      state.open.push_back(std::move(field));
    } else if (kind == '.') {
      if (!state.open.empty()) {
        const std::string name = state.open.back();
        state.open.pop_back();
        if (state.done.insert(name).second && !field.empty()) state.kept.emplace_back(name, folder / field);
      }
    } else if (kind == '=') {
      state.rest.push_back(folder / field);
    } else if (kind == '!') {
      state.error = std::move(field);
    }
    pending.erase(0, used);
    any = true;
  }
  return any || pending.size() != before;
}

// Puts the kept entries, from their files, into the new settings file
// `fresh`. Throws when it cannot be made; `fresh` is gone then.
void assemble(const SalvageState& state, const fs::path& fresh) {
  try {
    // A leftover of a killed start, or a link put there, is never written through.
    ::unlink(fresh.c_str());
    H5Id out = h5detail::create_new_file(fresh);
    H5Id out_root = open_hdf5_group(out, "/");
    H5Id apps;
    std::vector<std::string> seen;
    const auto copy = [&](hid_t from, const std::string& name, hid_t to) {
      h5detail::copy_member(from, name, to, seen);
    };
    for (const auto& [name, file] : state.kept) {
      H5Id in = open_hdf5_file(file, H5Mode::ReadOnly);
      H5Id in_root = open_hdf5_group(in, "/");
      for (const auto& m : h5detail::members(in_root)) {
        if (m.name != APPLICATIONS_GROUP_NAME) {
          copy(in_root, m.name, out_root);
          continue;
        }
        if (!apps.valid()) apps = h5detail::create_group(out_root, APPLICATIONS_GROUP_NAME);
        H5Id in_apps = open_hdf5_group(in_root, m.name);
        for (const auto& p : h5detail::members(in_apps)) copy(in_apps, p.name, apps);
      }
    }
    for (const fs::path& file : state.rest) {
      H5Id in = open_hdf5_file(file, H5Mode::ReadOnly);
      H5Id in_root = open_hdf5_group(in, "/");
      SaveAsHDF5::populate_hdf5_group_from_dict(out_root, SaveAsHDF5::populate_dict_from_hdf5_group(in_root, {}),
                                                true);
    }
    apps.close();
    out_root.close();
    out.close();
    sync_file(fresh);
  } catch (...) {
    ::unlink(fresh.c_str());
    throw;
  }
}

// Takes what can be read from the damaged file `damaged` into a new settings
// file at `fresh`, within `limit` for all of it. Every entry is kept as soon
// as a child has read it whole. An entry whose read crashes the child, or
// makes no headway for a quarter of `limit`, is left out and the rest read
// in a new child; what is not read when the time is up is named with the
// others not kept.
Salvage salvage(const fs::path& damaged, const fs::path& fresh, std::chrono::milliseconds limit,
                const Progress& progress = {}, const EntryHook& before_entry = {}) {
  using Clock = std::chrono::steady_clock;
  Salvage out;
  const auto tell = [&](const std::string& status) {
    if (progress) progress(status);
  };
  // Held shared until the end: a program that holds the file (a save of
  // another process that opened it before it was moved) is waited for here,
  // not met by the children, whose wait would pass for a hang.
  const SettingsFileReadLock held(
      damaged, [&] { tell("Waiting for another program to let go of the damaged settings file…"); });
  if (held.in_use()) {
    out.error = "it is " + held.in_use_reason();
    return out;
  }
  // The entries' files go to a folder of this salvage's own, beside the file.
  std::string pattern = fresh.string() + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    out.error = std::string("no room for what is read: ") + std::strerror(errno);
    return out;
  }
  const fs::path folder = pattern;
  SalvageState state;
  const auto start = Clock::now();
  const auto give_up = start + limit;
  const auto stall_limit = std::max<std::chrono::milliseconds>(limit / 4, std::chrono::seconds(1));
  bool out_of_time = false;
  for (int round = 0;; ++round) {
    Fd report(::memfd_create("pelorix-salvage", MFD_CLOEXEC));
    if (report.get() < 0) {
      state.error = std::string("no report file: ") + std::strerror(errno);
      break;
    }
    std::set<std::string> skip = state.done;
    const pid_t pid = start_child(
        [&] { return salvage_in_child(damaged, folder, round, skip, report.get(), before_entry); }, report.get());
    if (pid < 0) {
      state.error = std::string("no child process: ") + std::strerror(errno);
      break;
    }
    off_t at = 0;
    std::string pending;
    auto headway = Clock::now();
    std::optional<int> status;
    std::string stalled;  // why the child was stopped
    for (;;) {
      status = wait_for_child(pid, std::chrono::milliseconds(50));
      const bool news = take_report(report.get(), at, pending, folder, state);
      if (status) break;
      const auto now = Clock::now();
      if (news) {
        headway = now;
        if (!state.open.empty()) tell("Reading " + entry_label(state.open.back()) + " of the damaged settings file…");
      }
      if (now >= give_up) {
        out_of_time = true;
        stalled = "reading it did not finish before the salvage's " + seconds_text(limit) + " were up";
      } else if (now - headway >= stall_limit) {
        stalled = "reading it did not finish within " + seconds_text(stall_limit);
      }
      if (!stalled.empty()) {
        finish_child(pid, std::chrono::milliseconds(0));
        take_report(report.get(), at, pending, folder, state);
        break;
      }
    }
    const bool finished = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    const bool refused = status && WIFEXITED(*status) && WEXITSTATUS(*status) == kUnreadableExit;
    if (finished || refused) break;
    // The entry being read when the child died or was stopped: left out from
    // now on, and the rest read again by a new child.
    if (state.open.empty()) {
      // Outside any entry: before the first (nothing can be taken), or after
      // them, in what the file holds beside them.
      const std::string reason = stalled.empty() ? child_failure(status, limit) : stalled;
      if (state.found.empty())
        state.error = reason;
      else
        state.lose(kRootAttributes, reason);
      break;
    }
    state.lose(state.open.back(), stalled.empty() ? child_failure(status, limit) : stalled);
    state.open.clear();
    if (out_of_time || Clock::now() >= give_up) {
      out_of_time = true;
      break;
    }
  }
  for (const std::string& name : state.found)
    if (!state.done.count(name))
      state.lose(name, out_of_time ? "not read: the salvage's " + seconds_text(limit) + " were up" : "not read");

  for (const auto& [name, file] : state.kept) out.kept.push_back(name);
  out.lost = state.lost;
  out.error = state.error;
  if (!out.kept.empty()) {
    tell("Writing what was read of the damaged settings file…");
    try {
      assemble(state, fresh);
      out.written = true;
    } catch (const std::exception& e) {
      out.error = std::string("the new file could not be written: ") + e.what();
    }
  }
  if (!out.written) out.kept.clear();
  std::error_code ec;
  fs::remove_all(folder, ec);
  return out;
}

}  // namespace

SettingsFileAdoption adopt_settings_file(const fs::path& old_file, const fs::path& file) {
  SettingsFileAdoption result;
  if (old_file.empty()) return result;
  const fs::path dir = file.parent_path();
  // Written once the user's folder has a settings file of its own, copied or
  // not: a file the user deleted, or that was moved aside as damaged, does
  // not come back from the package folder at a later start.
  const fs::path adopted = dir / ("." + file.filename().string() + ".adopted");
  struct stat st {};
  if (::lstat(adopted.c_str(), &st) == 0) return result;
  if (::lstat(file.c_str(), &st) == 0) {
    write_private_file(adopted, "", PrivateOpen::CreateNew);
    return result;
  }
  if (errno != ENOENT && errno != ENOTDIR) return result;
  if (::stat(old_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return result;
  const fs::path work = dir / ("." + file.filename().string() + ".copying");
  try {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw OSError("Cannot create the folder '" + dir.string() + "': " + ec.message());
    // A copy left by a killed start is made anew, never written through.
    if (::unlink(work.c_str()) != 0 && errno != ENOENT) os_fail("Cannot remove '" + work.string() + "'");
    if (!copy_to_private_file(old_file, work)) os_fail("Cannot copy it to '" + work.string() + "'");
    // The copy appears whole or not at all, and never over a file that
    // appeared meanwhile.
    if (!rename_without_replacing(work, file)) {
      const int error = errno;
      ::unlink(work.c_str());
      if (error == EEXIST) return result;
      errno = error;
      os_fail("Cannot create '" + file.string() + "'");
    }
  } catch (const Error& e) {
    result.message = "Could not copy the settings file '" + old_file.string() + "' to '" + file.string() +
                     "': " + e.what();
    return result;
  }
  result.copied = true;
  result.message = "Copied the settings file '" + old_file.string() + "' to '" + file.string() +
                   "'; the old file is left where it was";
  if (!write_private_file(adopted, "", PrivateOpen::CreateNew) && errno != EEXIST)
    result.message += " (the copy could not be noted in '" + adopted.string() + "' (" + std::strerror(errno) +
                      "); it is made again at a start without a settings file)";
  return result;
}

namespace {

// Outcomes after which the file stays where it is without having been read
// through: this process does not read or save it until it starts again.
void refuse_for_this_run(SettingsFileCheck& result, const fs::path& target, const std::string& reason) {
  result.refusal = reason + "; it is not read or saved until the program is started again";
  refuse_hdf5_file(target, result.refusal);
  result.message += " The program starts with default settings and neither reads nor saves this file until it is "
                    "started again.";
}

// The outcome for a damaged file: moved aside, and what can still be read of
// it taken into a new file at its name.
void move_damaged_file(SettingsFileCheck& result, const fs::path& file, const fs::path& target, mode_t mode,
                       const std::string& why, std::chrono::milliseconds limit, const Progress& progress,
                       const EntryHook& before_entry) {
  using Outcome = SettingsFileCheck::Outcome;
  std::string error;
  const auto moved = move_aside(target, error);
  if (!moved) {
    result.outcome = Outcome::Unsafe;
    result.message = "The settings file '" + file.string() + "' is damaged (" + why +
                     ") and could not be moved aside (" + error + ").";
    refuse_for_this_run(result, target, "it is damaged (" + why + ")");
    result.message += " Move it away before then.";
    return;
  }
  result.outcome = Outcome::MovedAside;
  result.moved_to = *moved;
  result.message = "The settings file '" + file.string() + "' is damaged (" + why + "). It was moved to '" +
                   moved->string() + "'";

  // A free name: nothing planted at a fixed one can block the salvage.
  const fs::path fresh = free_name_beside(target, "salvaged");
  Salvage taken = salvage(*moved, fresh, limit, progress, before_entry);
  if (taken.written) {
    ::chmod(fresh.c_str(), mode & 07777);
    if (!rename_without_replacing(fresh, target)) {
      taken.error = std::string("the new file could not take its name: ") + std::strerror(errno);
      ::unlink(fresh.c_str());
      taken.written = false;
      taken.kept.clear();
    } else {
      // Written here from values read whole: no check needs to read it again.
      note_settings_file_checked(target);
    }
  }
  for (const auto& [name, reason] : taken.lost) result.lost.push_back(name);
  result.kept = taken.kept;
  const auto list = [](const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + entry_label(name);
    return text;
  };
  if (taken.written)
    result.message += ". What could be read of it was kept in a new settings file: " + list(taken.kept) + ".";
  else
    result.message += " and the program starts with default settings.";
  std::string not_kept;
  for (const auto& [name, reason] : taken.lost)
    not_kept += (not_kept.empty() ? "" : "; ") + entry_label(name) + " (" + reason + ")";
  if (!not_kept.empty()) result.message += " Not kept: " + not_kept + ".";
  if (!taken.written && !taken.error.empty()) result.message += " Nothing could be taken from it: " + taken.error + ".";
}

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
// (stat `st`) must be read.
std::optional<SettingsFileCheck> check_before_reading(const fs::path& file, const fs::path& target, struct stat& st) {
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
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return result;
    result.outcome = Outcome::Unchecked;
    result.message = "Cannot read the settings file '" + file.string() + "': " + std::strerror(errno) + ".";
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

}  // namespace

std::optional<SettingsFileCheck> settings_file_check_without_reading(const fs::path& file) {
  const fs::path target = settings_link_target(file);
  struct stat st {};
  if (auto result = check_before_reading(file, target, st)) return result;
  if (settings_file_as_noted(target)) return readable(file, target);
  return std::nullopt;
}

SettingsFileCheck check_settings_file(const fs::path& file, std::chrono::milliseconds time_limit,
                                      const std::function<void(const fs::path&)>& read, const Progress& progress,
                                      const EntryHook& before_entry, const std::function<void()>& before_change) {
  using Outcome = SettingsFileCheck::Outcome;
  const fs::path target = settings_link_target(file);
  struct stat st {};
  // Held shared from before the child reads until the verdict: no save of
  // another process changes the file in between, and the child's read never
  // meets one (which HDF5 refuses at once). A save under way is waited for;
  // once it ended (or was cut off), what it left is looked at again.
  std::optional<SettingsFileReadLock> held;
  for (int round = 0;; ++round) {
    if (auto result = check_before_reading(file, target, st)) return std::move(*result);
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
  // The file as it is held: a save may have ended since it was looked at.
  if (struct stat now {}; ::stat(target.c_str(), &now) == 0 && S_ISREG(now.st_mode)) st = now;

  SettingsFileCheck result;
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
  if (pid < 0) {
    result.outcome = Outcome::Unchecked;
    result.message = "Cannot check the settings file '" + file.string() + "' in a child process: " +
                     std::strerror(errno) + ".";
    refuse_for_this_run(result, target, "it could not be checked at start");
    return result;
  }

  const auto limit = settings_check_limit(time_limit, st.st_size);
  const std::optional<int> status = finish_child(pid, limit);
  if (before_change) before_change();
  std::string why;
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == kUnreadableExit) {
    std::string reason(kReasonLimit, '\0');
    const ssize_t n = reason_in.get() >= 0 ? ::read(reason_in.get(), reason.data(), reason.size()) : -1;
    reason.resize(size_t(std::max<ssize_t>(n, 0)));
    why = "it cannot be read as a whole: " + (reason.empty() ? std::string("no reason given") : reason);
  } else if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    // The child ends with 0 when the read went through.
    why = child_failure(status, limit);
  } else {
    if (!read) note_settings_file_checked(target, &st);
    return readable(file, target);
  }
  if (progress) progress("The settings file is damaged: moving it aside…");
  move_damaged_file(result, file, target, st.st_mode, why, limit, progress, before_entry);
  return result;
}

std::string settings_entry_label(const std::string& name) { return entry_label(name); }

}  // namespace pelorix
