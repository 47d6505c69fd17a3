// The rebuild of a settings file that does not keep its free space (an
// earlier version's, another tool's): its members are copied into a new
// file that does, at its first save.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/hdf5_internal.hpp"
#include "tools/settings_file/settings_journal.hpp"

namespace pelorix::settings_detail {

// Whether HDF5 keeps the free space of the open file `file` in it when the
// file is closed, for later saves to use.
bool keeps_free_space(hid_t file);
// Whether the root group `root` holds attributes, which a rebuild does not
// copy.
bool has_attributes(hid_t root);
// Copies the top-level member `m` of `source_root` into `copy_root` as a
// rebuild copies it (by value, see h5detail::copy_member); false when it
// cannot be copied so (a link, a damaged record, an attribute of a kind not
// copied).
bool copy_member(hid_t source_root, const h5detail::Member& m, hid_t copy_root, std::vector<std::string>& seen);
// A file that does not keep its free space loses the space of every record
// it replaces: it is rebuilt once, its members (but `left_out`) copied
// object by object into a new file that keeps it, with the file's owner,
// group and mode. None when there is no room for a copy as large as the
// file, the new file cannot get that owner and group, or a member cannot be
// copied so (root attributes, links, a damaged record); the save then goes
// into the file as it is. The copy is made in a child process: when it
// crashes or does not end in time, `damage` says so and the file is damaged.
std::optional<SettingsFileWriter> rebuilt_copy(const std::filesystem::path& target, const struct stat& st,
                                               const std::string& left_out, std::string& damage);

}  // namespace pelorix::settings_detail
