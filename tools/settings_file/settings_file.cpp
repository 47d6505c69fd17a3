#include "tools/settings_file/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "common/errors.hpp"
#include "common/file_safety.hpp"
#include "common/log.hpp"
#include "tools/hdf5_internal.hpp"
#include "tools/settings_file/disk_steps.hpp"
#include "tools/settings_file/rebuild.hpp"
#include "tools/settings_file/salvage.hpp"
#include "tools/settings_file/settings_check.hpp"
#include "tools/settings_file/settings_journal.hpp"

namespace pelorix {

namespace fs = std::filesystem;
using namespace settings_detail;

namespace {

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
  // The file is damaged (`why`): moved aside as the start-up check moves a
  // damaged file, what can be read of it taken into a new file at its name,
  // and the save made there.
  const auto save_into_what_is_kept = [&](const std::string& why) {
    if (salvaged) throw RuntimeError(why);
    writer.reset();
    SettingsFileCheck moved;
    move_damaged_file(moved, file, target, st, why,
                      std::chrono::seconds(10) + std::chrono::milliseconds(st.st_size / 10'000));
    if (moved.outcome != SettingsFileCheck::Outcome::MovedAside) throw OSError(moved.message);
    log::get()->error("{}", moved.message);
    {
      std::lock_guard lock(g_moved_mutex);
      g_moved[moved_key(target)].push_back(moved);
    }
    return edit_locked(file, target, edit, left_out, true);
  };
  // An empty file holds no records to keep: it is started anew.
  if (found && st.st_size > 0) {
    if (!salvaged && !settings_file_as_noted(target))
      if (const std::string damage = free_space_damage(target, st.st_size); !damage.empty())
        return save_into_what_is_kept(damage);
    writer = SettingsFileWriter::open(target);
    std::string damage;
    if (!keeps_free_space(writer->hdf5())) {
      if (auto copy = rebuilt_copy(target, st, left_out, damage)) writer = std::move(copy);
      if (!damage.empty()) return save_into_what_is_kept(damage);
    }
  } else {
    writer = SettingsFileWriter::create(target, found ? &st : nullptr);
  }
  bool commit = false;
  try {
    H5Id root = open_hdf5_group(writer->hdf5(), "/");
    commit = edit(root);
  } catch (const UnreplaceableEntry& e) {
    return save_into_what_is_kept(e.what());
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

H5Id open_edited_group(hid_t group, const std::string& name, const std::string& what) {
  if (h5detail::member_kind(group, name) == h5detail::MemberKind::None) return h5detail::create_group(group, name);
  Hdf5Quiet quiet;
  H5Id opened(H5Gopen2(group, name.c_str(), H5P_DEFAULT));
  if (opened.valid()) return opened;
  const std::string reason = hdf5_error_text();
  // A member of another kind there is no damage.
  H5L_info_t link{};
  H5O_info_t info{};
  if (H5Lget_info(group, name.c_str(), &link, H5P_DEFAULT) >= 0 && link.type == H5L_TYPE_HARD &&
      H5Oget_info_by_name2(group, name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0)
    throw UnreplaceableEntry(what + " '" + name + "': it is damaged (" + reason + ")");
  throw RuntimeError("cannot open group '" + name + "': " + reason);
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
  // A file changed by anything but this program since it was last read
  // through may be damaged where a save does not look; it stays to be read
  // through at the next start.
  struct stat st {};
  const bool sound = settings_file_as_noted(target) || ::stat(target.c_str(), &st) != 0 || st.st_size == 0;
  if (!edit_locked(file, target, edit, left_out, false)) return;
  // The file is saved, and closed: the one point after every successful
  // save. The identity of a sound file is noted, so the next start need not
  // read it again.
  if (sound) note_settings_file_checked(target);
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

// `read(root, on_error)` of the settings file `file`, its failures as errors.
StoredSettings read_settings(const fs::path& file,
                             const std::function<Dict(hid_t root, const h5detail::MemberErrorHandler&)>& read) {
  try {
    H5Id h5file = open_hdf5_file(file, H5Mode::ReadOnly);
    H5Id root = open_hdf5_group(h5file, "/");
    StoredSettings out;
    out.settings = read(root, [&](const std::string& name, const std::string& reason) {
      out.errors.push_back("Cannot read '" + name + "' from the settings file '" + file.string() + "': " + reason);
    });
    return out;
  } catch (...) {
    rethrow_naming(file);
  }
}

}  // namespace

namespace settings_detail {

Dict read_settings_entries(hid_t root, const h5detail::MemberErrorHandler& on_error, bool values) {
  // Records are read one by one, and the profiles each on their own.
  h5detail::IsolatedRead options{{APPLICATIONS_GROUP_NAME}, {}, true, {}};
  if (!values) {
    options.on_warning = [](const std::string&) {};
    options.arrays_kept = false;
    options.entries_kept = false;
  }
  return h5detail::read_group_isolated(root, Dict{}, on_error, options);
}

}  // namespace settings_detail

StoredSettings load_settings_file(const fs::path& file) {
  return read_settings(file, [](hid_t root, const h5detail::MemberErrorHandler& on_error) {
    return read_settings_entries(root, on_error);
  });
}

StoredSettings load_settings_record(const fs::path& file, const std::string& serial) {
  return read_settings(file, [&](hid_t root, const h5detail::MemberErrorHandler& on_error) {
    h5detail::IsolatedRead options;
    options.watch.before = [&](const std::string& name) { return name == serial; };
    return h5detail::read_group_isolated(root, Dict{}, on_error, options);
  });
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

}  // namespace pelorix
