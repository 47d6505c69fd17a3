// Application profiles: named, stored application configurations in the group
// "/applications" of the settings file, one group per profile holding text
// attributes (mostly JSON) and one "session_<n>" group per camera session.
// No operation raises: results are (success, message) pairs, and callers log
// the message. Saves and deletes replace the settings file atomically (see
// settings_file.hpp), so a failed one leaves the stored profile readable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace pelorix {

inline constexpr const char* APPLICATIONS_GROUP = "/applications";

using SaveResult = std::pair<bool, std::string>;
using LoadResult = std::pair<std::optional<Dict>, std::string>;

// PELORIX_DIR / "PLX_corvcameras.h5", looked up at each call.
std::filesystem::path get_settings_path();

// Each operation works on `settings_file`, the settings file of the package
// unless another is given.

// `settings`: "app_id" (text, default "simple_capture"), "camera_serials"
// (list of texts), "sessions" (list of {"serial", "camera_settings",
// "pp_settings"}), optional "app_settings" (dictionary). Other keys are
// ignored. Replaces a profile of the same name as a whole.
// (false, "Error saving application profile: <reason>") on any failure,
// including a profile name that is empty, ".", ".." or holds "/".
SaveResult save_application_profile(const std::string& profile_name, const Dict& settings,
    const std::filesystem::path& settings_file = get_settings_path());
// ({"app_id", "camera_serials", "sessions"[, "app_settings"]}, "") or
// (nullopt, "Settings file does not exist" | "No applications group in
// settings" | "Profile '<name>' not found" | "Error loading application
// profile: <reason>"; a stored profile whose text does not parse is
// reported damaged, see profile_from_stored).
LoadResult load_application_profile(const std::string& profile_name,
    const std::filesystem::path& settings_file = get_settings_path());
// What the profile's dialog shows, as load gives it: "app_settings" and each
// session's "pp_settings" with their step entries but the arrays in them
// None, each session's "serial"; "camera_serials" and the sessions'
// "camera_settings" None. Only those texts are parsed, and of them only the
// entries. Messages as load gives them.
LoadResult load_application_profile_outline(const std::string& profile_name,
    const std::filesystem::path& settings_file = get_settings_path());
// The profile as load gives it, from the values read out of its group.
// ValueError "the stored profile '<name>' is damaged: ..." naming the text
// that cannot be read as JSON (cut or emptied by damage to the file).
Dict profile_from_stored(const std::string& profile_name, const Dict& stored);
// (true, "") or (false, a message as load gives, with "Error deleting
// application profile: " for other failures). The group /applications stays.
SaveResult delete_application_profile(const std::string& profile_name,
    const std::filesystem::path& settings_file = get_settings_path());
// What a copy or a rename did. `source_unreadable`: the profile to copy
// could not be read, and `message` is what its load gives ("Settings file
// does not exist", "No applications group in settings", "Profile '<name>'
// not found", "Error loading application profile: <reason>", for a damaged
// text too); otherwise the write failed ("Profile '<target>' already
// exists", "Error copying application profile: <reason>").
struct ProfileCopyResult {
  bool ok = false;
  std::string message;
  bool source_unreadable = false;
  bool operator==(const ProfileCopyResult&) const = default;
};
// Stores a copy of the profile `source` as `target`: its texts as stored
// (none decoded nor made again; one that damage cut or emptied is refused
// as its load refuses it), "created" the time of the copy, in one save.
ProfileCopyResult copy_application_profile(const std::string& source, const std::string& target,
    const std::filesystem::path& settings_file = get_settings_path());
// Gives the profile `old_name` the name `new_name` in one save, stored anew:
// its texts as they are (checked as a copy checks them), "created" the time
// of the rename. Messages as copy gives them, with "Error renaming
// application profile: " for a failed write.
ProfileCopyResult rename_application_profile(const std::string& old_name, const std::string& new_name,
    const std::filesystem::path& settings_file = get_settings_path());
// Names of the stored profiles in ascending name order; empty on any failure.
std::vector<std::string> list_application_profiles(const std::filesystem::path& settings_file = get_settings_path());
bool profile_exists(const std::string& profile_name,
    const std::filesystem::path& settings_file = get_settings_path());

// A stored attribute as text: text unchanged, none as "", anything else in
// its printed form (a numeric serial 1234 as "1234").
std::string decode_attr(const Value& value);

}  // namespace pelorix
