// The settings file PLX_corvcameras.h5 as a whole: one record per camera serial
// number (camera_settings, pp_settings, app_settings) and the group
// "applications" with the application profiles.
//
// A save changes the file in place and costs what it changes: HDF5 writes
// into memory, then the changed bytes go to disk under an undo journal
// (settings_journal.hpp). A process killed or a power cut at any moment, a
// full disk or a failing write leaves the previous file whole, or the new
// one; readers of other processes see one or the other, never a mix. The
// space of a replaced record is used again by later saves; a file that
// does not keep its free space (written by an earlier version or another
// tool) is rebuilt into one that does at its first save.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "tools/hdf5_utils.hpp"

namespace pelorix {

inline constexpr const char* SETTINGS_FILE_NAME = "PLX_corvcameras.h5";
// Top-level group of the application profiles; no camera record may take
// its name.
inline constexpr const char* APPLICATIONS_GROUP_NAME = "applications";

// Runs `edit` on the root group of `file` (of a new, empty file when there
// is none or it is empty; its folder is created) and saves what it changed
// when `edit` returns true, all or nothing; false changes nothing. When the
// file is rebuilt to keep its free space, the rebuilt file lacks the
// top-level member `left_out`, which `edit` replaces. Saves of several
// processes are serialised by a lock on the folder. Throws OSError naming
// the file when it exists but cannot be opened as HDF5, is no regular file
// (a FIFO, a device, a folder), is a link that does not end at a settings
// file, is refused for this run (refuse_hdf5_file), or when there is not
// enough space ("...; the file was left unchanged"); passes on any other
// failure of `edit`. The file is unchanged then.
// When `edit` cannot delete a member it replaces (delete_replaced_entry),
// or open a group it writes into (open_edited_group), the file is damaged
// there: it is moved aside as the start-up check moves a damaged file
// (logged, and kept for take_settings_files_moved_by_saves), what can still
// be read of it goes into a new file at its name, and `edit` runs again on
// that. So it is when the free-space data of a file not read through since
// it last changed (settings_file_as_noted) cannot be read, which a child
// process tries before the save: HDF5 cannot close a file whose free-space
// data it failed to read.
void edit_settings_file(const std::filesystem::path& file, const std::function<bool(hid_t root)>& edit,
                        const std::string& left_out = {});

// For an `edit`: deletes the member `name` of `group` that it replaces (a
// record, a profile). When that fails the file is damaged: see
// edit_settings_file.
void delete_replaced_entry(hid_t group, const std::string& name, const std::string& what);

// For an `edit`: the group `name` of `group` that it writes into (the
// profiles group), made when there is none. When its header cannot be read
// the file is damaged there: see edit_settings_file.
H5Id open_edited_group(hid_t group, const std::string& name, const std::string& what);

// Removes the working files that saves, salvages and notes of the last
// check killed on their way left beside `file` (".<name>.saving-*",
// ".<name>.salvaged-*", "..<name>.checked.*"), unless a save or a salvage
// holds the folder right now; anything but a file or a link there stays. The
// paths removed.
std::vector<std::filesystem::path> remove_stale_save_copy(const std::filesystem::path& file);

// Stores `record` as the whole record of camera `serial`: the record written
// earlier is replaced, so keys removed from `record` do not come back; other
// records and the profiles stay as they are. `record` is written with the
// mapping of SaveAsHDF5 (overwrite on). ValueError for a serial that is no
// valid member name or is "applications"; other failures as
// edit_settings_file.
void save_camera_record(const std::filesystem::path& file, const std::string& serial, const Dict& record);

struct StoredSettings {
  // serial -> record, and "applications" once a profile is stored.
  Dict settings;
  // "Cannot read '<name>' from the settings file '<file>': <reason>" for each
  // record, and each profile ('applications/<profile>'), that could not be
  // read; it is left out of `settings` and stays in the file.
  std::vector<std::string> errors;
};

// Reads the whole settings file, once a save of any process under way has
// ended. FileNotFoundError when there is none; OSError naming the file and
// the reason when it cannot be opened as HDF5 (truncated, damaged, not HDF5,
// no regular file, "in use by another program" for longer than
// settings_file_wait()). A damaged record or
// profile costs only itself, a damaged profiles group only the profiles.
// Every error names the file.
StoredSettings load_settings_file(const std::filesystem::path& file);

// The record of camera `serial` alone, read and reported as
// load_settings_file reads and reports it: `settings` holds it under its
// serial (nothing when the file has none), `errors` why it could not be
// read. No other record and no profile is read.
StoredSettings load_settings_record(const std::filesystem::path& file, const std::string& serial);

// The record of one camera; nullopt when the file has none for `serial`.
// Throws as load_settings_file, and when that record cannot be read.
std::optional<Dict> load_camera_record(const std::filesystem::path& file, const std::string& serial);

// What a read-through of the settings file in a child process found.
struct SettingsFileCheck {
  enum class Outcome {
    Missing,     // no file: the program starts from defaults, the first save creates it
    Readable,    // read to its end in the child, every record and profile as the load reads it
    NoAccess,    // this process may not read it, or may read but not save it: left in place
    NotRegular,  // a FIFO, device or folder stands in its place: it is neither read nor replaced
    MovedAside,  // damaged: the file now lies at `moved_to`, what could be read of it at its name
    Unsafe,      // damaged, and the file could not be moved aside, or what was kept not be given its owner
                 // (it is back at its name): neither read nor saved in this run
    Unchecked,   // not checked (no child process, or another program writes it): neither read nor saved in this run
  };
  Outcome outcome = Outcome::Missing;
  std::filesystem::path moved_to;
  // For a file moved aside: its records and profiles (named as the load's
  // errors name them: "<serial>", "applications/<profile>") that were, and
  // were not, read into the new file at its name; "applications/" in `lost`
  // stands for the profiles that a damaged profiles group did not list.
  std::vector<std::string> kept, lost;
  // What to tell the user; empty when there is nothing to tell. For a file
  // moved aside it names each entry not kept with the reason.
  std::string message;
  // Unsafe and Unchecked: why the file is neither read nor saved in this run
  // (refuse_hdf5_file).
  std::string refusal;
};

// The damaged files that saves of `file` moved aside since the last call
// (see edit_settings_file), in order, each as the start-up check reports a
// file it moved (MovedAside: where it lies, what was kept and what not), for
// the user to be told once; empty when none.
std::vector<SettingsFileCheck> take_settings_files_moved_by_saves(const std::filesystem::path& file);

// An entry of `kept` or `lost` as the user knows it: "camera A", "profile 'lab'",
// "the profiles that could not be listed".
std::string settings_entry_label(const std::string& name);

// Reads the whole settings file in a child process before the program reads
// it, so that damage which crashes or hangs the HDF5 library itself (its
// string heap carries no checksum) costs the child, not the program. The
// file is damaged when the child dies, does not finish within `time_limit`
// plus a second for every 10 MB of the file, or finds that the file cannot
// be read as a whole (HDF5 refuses it, its records or its profiles cannot be
// listed, one of them fails to load: it reads what the load reads, or its
// free-space data, which a save reads, cannot be read). A
// damaged file is moved aside: it is kept, renamed
// "<name>.damaged-<YYYYmmdd-HHMMSS>" in its folder. Other child processes
// then read its records and profiles, each on its own and within that limit
// again for all of them; each one read whole is kept at once, a profile only
// when its texts parse as its load parses them. What was kept is written from
// its values into a new settings file at its name, with the damaged file's
// owner, group and mode; without any the program starts from defaults. A
// process that cannot give the new file that owner and group (not root,
// another user's file) puts the damaged file back at its name: Unsafe, left
// for its owner's program. Every entry not kept is named with the reason (it
// crashed or hung the reader, it is damaged, the time was up before it was
// read). A damaged file that cannot be moved aside, and one that could not be
// checked, are not opened by this process again (refuse_hdf5_file): reads
// and saves of it fail. A readable file that this process may not save
// (read-only, another user's, in a read-only folder) is reported as NoAccess.
// `read` is the read done in the child, which throws when the file cannot be
// read as a whole: by default every group, attribute and array element of
// the file as the load reads it, the arrays through one scratch buffer
// (nothing is kept), then every top-level member copied on its own into a
// file in memory as a save copies them and, when one cannot be copied so,
// what a save does then (a record replaced in a copy of the file's bytes),
// also in memory.
// It must not log or start threads. `progress` hears what runs.
// `before_entry` runs in a salvage's child before it reads each entry
// ("<serial>", "applications/<profile>"): tests stand a hang or a crash there
// in for damage that makes the library hang or crash on that entry.
// A file found readable is noted as checked (note_settings_file_checked).
// The file is held shared (SettingsFileReadLock) from before the child reads
// it until the outcome: a save of another program under way is waited for
// first ("Waiting for another program to finish saving the settings file…"
// to `progress`), never taken for damage; held longer than
// settings_file_wait(), the file is Unchecked, "in use by another program".
// `before_change` runs once the child's read has ended, before the check
// changes anything (notes the file, moves it aside): until then the check
// may be stopped and leaves the file as it was.
// A damaged file is moved aside, salvaged and what was kept put at its name
// under the folder lock, taken as a save takes it (the file let go first):
// saves, start-up clean-ups (remove_stale_save_copy) and checks of other
// programs wait for it or leave its working files alone. A file another
// program changed or replaced before the lock was had (another check
// salvaged it, a save went into it) is looked at again, once. A missing
// file is looked at again once a save or a salvage that holds the folder has
// let go of it. A salvage holds the file it reads as the check does: a
// program holding it is waited for, and past that wait nothing is taken,
// the reason given. A salvage that failed for a reason apart from the file
// (its working files removed, no room) is made once again.
// Call it at start, before other threads use the settings storage: the child
// is a fork of the calling process.
SettingsFileCheck check_settings_file(const std::filesystem::path& file,
                                      std::chrono::milliseconds time_limit = std::chrono::seconds(10),
                                      const std::function<void(const std::filesystem::path&)>& read = {},
                                      const std::function<void(const std::string& status)>& progress = {},
                                      const std::function<void(const std::string& entry)>& before_entry = {},
                                      const std::function<void()>& before_change = {});

// How long the read-through of a file of `file_size` bytes may take:
// `time_limit` plus a second for every 10 MB. A salvage gets as long again.
std::chrono::milliseconds settings_check_limit(std::chrono::milliseconds time_limit, int64_t file_size);

// What check_settings_file finds without reading the file through: the
// outcome for a file that is missing, no regular file or not readable, and
// for one this program checked last, or saved after it was checked (or made
// it), unchanged since (settings_file_as_noted); none when the file must be
// read through.
std::optional<SettingsFileCheck> settings_file_check_without_reading(const std::filesystem::path& file);

struct SettingsFileAdoption {
  bool copied = false;
  // What to log: empty when there was nothing to copy.
  std::string message;
};

// Copies the settings file that an earlier version kept at `old_file` (in the
// package folder) to `file` when there is nothing at `file` and never was:
// once the copy is made, or `file` is found, a note beside `file` says so and
// no later call copies again. A file at `file` is never replaced and
// `old_file` stays where it was. The copy appears at `file` whole or not at
// all.
SettingsFileAdoption adopt_settings_file(const std::filesystem::path& old_file, const std::filesystem::path& file);

}  // namespace pelorix
