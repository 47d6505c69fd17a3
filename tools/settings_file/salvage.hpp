// A damaged settings file moved aside, and what can still be read of it
// taken into a new file at its name, entry by entry in child processes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "tools/hdf5_internal.hpp"
#include "tools/settings_file/settings_file.hpp"

namespace pelorix::settings_detail {

// The name the check gives a failure that is no member's (root attributes,
// a root it cannot list); no member has it.
inline constexpr const char* kRootAttributes = "/";
// The name of the profiles that a damaged profiles group does not list.
inline const std::string kUnlistedProfiles = std::string(APPLICATIONS_GROUP_NAME) + "/";

using Progress = std::function<void(const std::string& status)>;
using EntryHook = std::function<void(const std::string& entry)>;

// "camera A", "profile 'lab'", "the application profiles".
std::string entry_label(const std::string& name);

// How the load reads the settings file whose root group is `root`: each
// record and profile on its own, what cannot be read handed to `on_error` by
// the name the load's errors give it ("A", "applications/lab") and left out.
// With `values` false, arrays and texts go through scratch buffers and no
// value is kept nor warning logged: the check's read-through of all that the
// load reads.
Dict read_settings_entries(hid_t root, const h5detail::MemberErrorHandler& on_error, bool values = true);

// Why the free-space data of the settings file `target` (of `size` bytes)
// is damaged, read in a child process within the check's time bound; empty
// when it reads, or no child could tell. A save that met such data in this
// process could not close the file (HDF5 keeps it open for good), so a save
// into a file that was not read through since it last changed reads it so
// first.
std::string free_space_damage(const std::filesystem::path& target, int64_t size);

// Outcomes after which the file stays where it is without having been read
// through: this process does not read or save it until it starts again.
void refuse_for_this_run(SettingsFileCheck& result, const std::filesystem::path& target, const std::string& reason);

// The outcome for a damaged file (`st`, its stat): moved aside, and what can
// still be read of it taken into a new file at its name, with its owner,
// group and mode. When the new file cannot be given them (another user's
// file, salvaged by a user who is not root), the damaged file is put back
// at its name, left for its owner's program: Unsafe.
void move_damaged_file(SettingsFileCheck& result, const std::filesystem::path& file,
                       const std::filesystem::path& target, const struct stat& st, const std::string& why,
                       std::chrono::milliseconds limit, const Progress& progress = {},
                       const EntryHook& before_entry = {});

}  // namespace pelorix::settings_detail
