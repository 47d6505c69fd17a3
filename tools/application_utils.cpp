#include "tools/application_utils.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <ctime>
#include <opencv2/core.hpp>

#include "common/errors.hpp"
#include "package_root.hpp"
#include "tools/hdf5_internal.hpp"
#include "tools/json_text.hpp"
#include "tools/settings_file/settings_file.hpp"

namespace pelorix {

namespace fs = std::filesystem;

namespace {

const char* const kNoFile = "Settings file does not exist";
const char* const kNoGroup = "No applications group in settings";
const char* const kDefaultAppId = "simple_capture";

std::string not_found(const std::string& name) { return "Profile '" + name + "' not found"; }

// Local time as Python's datetime.now().isoformat(): microseconds only when
// they are not zero.
std::string now_iso() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm local{};
  localtime_r(&t, &local);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  if (micros != 0) out += cv::format(".%06lld", static_cast<long long>(micros));
  return out;
}

const Dict& as_session(const Value& v, size_t index) {
  if (!v.is_dict()) throw TypeError("session " + std::to_string(index) + " is not a dictionary");
  return v.as_dict();
}

Value get_or(const Dict& d, const char* key, Value fallback) {
  const Value* v = d.get(key);
  return v ? *v : fallback;
}

// A text of the stored profile `profile_name` that cannot be read as JSON,
// the way its load reports it.
ValueError damaged(const std::string& profile_name, const std::string& where, const ValueError& e) {
  return ValueError("the stored profile '" + profile_name + "' is damaged: its text '" + where +
                    "' cannot be read (" + e.what() + ")");
}

}  // namespace

fs::path get_settings_path() { return package::SETTINGS_PATH(); }

std::string decode_attr(const Value& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_none()) return "";
  return value.repr();
}

namespace {

// A profile as it is stored: the texts of its group ("app_id", "created",
// "camera_serials", "app_settings" when it has one) and of each session
// ("serial", "camera_settings", "pp_settings").
struct StoredProfile {
  Dict texts;
  std::vector<Dict> sessions;
};

// Writes `profile` as the profile `name` into the settings file whose root
// group `root` a save edits, in place of a profile of that name.
void write_profile(hid_t root, const std::string& name, const StoredProfile& profile) {
  using namespace h5detail;
  H5Id apps = open_edited_group(root, APPLICATIONS_GROUP_NAME, "cannot open the profiles group");
  // The file on disk keeps the old profile until the save is complete.
  if (member_kind(apps, name) != MemberKind::None) delete_replaced_entry(apps, name, "cannot delete the old profile");
  H5Id group = create_group(apps, name);
  SaveAsHDF5::populate_hdf5_group_from_dict(group, profile.texts, true);
  for (size_t i = 0; i < profile.sessions.size(); ++i) {
    H5Id sub = create_group(group, "session_" + std::to_string(i));
    SaveAsHDF5::populate_hdf5_group_from_dict(sub, profile.sessions[i], true);
  }
}

// The stored texts of the profile group `group` as a save of its load would
// store them, each read once and not parsed.
StoredProfile stored_profile(hid_t group) {
  using namespace h5detail;
  // A text is moved, not copied: it can run to tens of MB.
  const auto text = [](hid_t obj, const char* key, const char* fallback) -> Value {
    std::optional<Value> v = attribute_value(obj, key);
    if (!v) return fallback;
    if (!v->is_string()) return decode_attr(*v);
    return std::move(*v);
  };
  StoredProfile p;
  p.texts.set("app_id", text(group, "app_id", kDefaultAppId));
  p.texts.set("created", text(group, "created", ""));
  p.texts.set("camera_serials", text(group, "camera_serials", "[]"));
  if (std::optional<Value> app = attribute_value(group, "app_settings"))
    p.texts.set("app_settings", app->is_string() ? std::move(*app) : Value(decode_attr(*app)));
  // Sessions are numbered from 0; the first missing number ends the list.
  for (size_t i = 0;; ++i) {
    const std::string name = "session_" + std::to_string(i);
    if (member_kind(group, name) != MemberKind::Group) break;
    H5Id session = open_hdf5_group(group, name);
    Dict& stored = p.sessions.emplace_back();
    stored.set("serial", text(session, "serial", ""));
    stored.set("camera_settings", text(session, "camera_settings", "{}"));
    stored.set("pp_settings", text(session, "pp_settings", "{}"));
  }
  return p;
}

}  // namespace

SaveResult save_application_profile(const std::string& profile_name, const Dict& settings,
                                    const fs::path& settings_file) {
  try {
    check_hdf5_name(profile_name, "profile name");
    // Everything is encoded before the file is touched: a value JSON cannot
    // hold fails the save with the stored profile as it was.
    const Value* serials = settings.get("camera_serials");
    StoredProfile profile;
    profile.texts = Dict{{"app_id", get_or(settings, "app_id", kDefaultAppId)},
                         {"created", now_iso()},
                         {"camera_serials", serials && serials->truthy() ? json_dumps(*serials) : "[]"}};
    if (const Value* list = settings.get("sessions")) {
      if (!list->is_list()) throw TypeError("sessions must be a list, not " + list->type_name());
      for (size_t i = 0; i < list->as_list().size(); ++i) {
        const Dict& s = as_session(list->as_list()[i], i);
        // Set one by one: a list of entries would copy each text, which can
        // run to tens of MB.
        Dict& stored = profile.sessions.emplace_back();
        stored.set("serial", get_or(s, "serial", ""));
        stored.set("camera_settings", json_dumps(get_or(s, "camera_settings", Dict{})));
        stored.set("pp_settings", json_dumps(get_or(s, "pp_settings", Dict{})));
      }
    }
    if (const Value* app = settings.get("app_settings")) profile.texts.set("app_settings", json_dumps(*app));

    edit_settings_file(settings_file, [&](hid_t root) {
      write_profile(root, profile_name, profile);
      return true;
    });
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, std::string("Error saving application profile: ") + e.what()};
  }
}

namespace {

// Runs `edit(root, apps)` on the profiles group of `settings_file` in one
// save when the profile `name` is stored and `free_name` (unless empty) is
// not. `edit` gives why the stored profile cannot be read, and nothing is
// saved then; that and its absence are said as its load says them. `what`
// names the operation in the message of other failures ("copying").
ProfileCopyResult edit_profiles(
    const std::string& name, const std::string& free_name, const fs::path& settings_file, const char* what,
    const std::function<std::optional<std::string>(hid_t root, hid_t apps)>& edit) {
  const auto unreadable = [](std::string message) { return ProfileCopyResult{false, std::move(message), true}; };
  if (!hdf5_file_exists(settings_file)) return unreadable(kNoFile);
  try {
    check_hdf5_name(name, "profile name");
    if (!free_name.empty()) check_hdf5_name(free_name, "profile name");
    ProfileCopyResult result{true, "", false};
    edit_settings_file(settings_file, [&](hid_t root) {
      using namespace h5detail;
      if (member_kind(root, APPLICATIONS_GROUP_NAME) != MemberKind::Group) {
        result = unreadable(kNoGroup);
        return false;
      }
      H5Id apps = open_hdf5_group(root, APPLICATIONS_GROUP_NAME);
      if (member_kind(apps, name) == MemberKind::None) {
        result = unreadable(not_found(name));
        return false;
      }
      if (!free_name.empty() && member_kind(apps, free_name) != MemberKind::None) {
        result = {false, "Profile '" + free_name + "' already exists", false};
        return false;
      }
      if (std::optional<std::string> why = edit(root, apps)) {
        result = unreadable("Error loading application profile: " + *why);
        return false;
      }
      return true;
    });
    return result;
  } catch (const std::exception& e) {
    return {false, std::string("Error ") + what + " application profile: " + e.what(), false};
  }
}

// The stored texts of the profile `source`, each checked in the order its
// load reads them: a text that damage cut or emptied throws as its load
// does. Nothing in them is decoded but to give the reason of a damaged one.
StoredProfile readable_profile(hid_t apps, const std::string& source) {
  StoredProfile profile = stored_profile(open_hdf5_group(apps, source));
  const auto check = [&](const Dict& texts, const std::string& session, const char* key) {
    const Value* text = texts.get(key);
    if (!text) return;
    try {
      json_loads_outline(text->as_string(), 0);
    } catch (const ValueError&) {
      try {
        json_loads(text->as_string());
      } catch (const ValueError& e) {
        throw damaged(source, session.empty() ? key : session + "/" + key, e);
      }
    }
  };
  check(profile.texts, "", "camera_serials");
  for (size_t i = 0; i < profile.sessions.size(); ++i)
    for (const char* key : {"camera_settings", "pp_settings"})
      check(profile.sessions[i], "session_" + std::to_string(i), key);
  check(profile.texts, "", "app_settings");
  return profile;
}

// Stores the readable profile `source` anew as `target` in one save:
// `store(root, apps, profile)` writes it.
ProfileCopyResult store_anew(const std::string& source, const std::string& target, const fs::path& settings_file,
                             const char* what,
                             const std::function<void(hid_t root, hid_t apps, StoredProfile profile)>& store) {
  return edit_profiles(source, target, settings_file, what,
                       [&](hid_t root, hid_t apps) -> std::optional<std::string> {
                         StoredProfile profile;
                         try {
                           profile = readable_profile(apps, source);
                         } catch (const std::exception& e) {
                           return e.what();
                         }
                         store(root, apps, std::move(profile));
                         return std::nullopt;
                       });
}

}  // namespace

ProfileCopyResult copy_application_profile(const std::string& source, const std::string& target,
                                           const fs::path& settings_file) {
  return store_anew(source, target, settings_file, "copying", [&](hid_t root, hid_t, StoredProfile profile) {
    profile.texts.set("created", now_iso());
    write_profile(root, target, profile);
  });
}

ProfileCopyResult rename_application_profile(const std::string& old_name, const std::string& new_name,
                                             const fs::path& settings_file) {
  return store_anew(old_name, new_name, settings_file, "renaming", [&](hid_t, hid_t apps, StoredProfile) {
    // Its texts as they are stored are moved, not written again (they can
    // run to tens of MB); "created" is the time of the rename.
    h5detail::check(H5Lmove(apps, old_name.c_str(), apps, new_name.c_str(), H5P_DEFAULT, H5P_DEFAULT),
                    "cannot rename the profile", old_name);
    SaveAsHDF5::populate_hdf5_group_from_dict(open_hdf5_group(apps, new_name), Dict{{"created", now_iso()}}, true);
  });
}

namespace {

// The texts a stored profile is made of: `text(session, key)` is the stored
// value of the text `key` of the profile (session "") or of its session
// `session`, none when it is absent; `has_session(name)` whether that
// session is stored.
struct StoredTexts {
  std::function<std::optional<Value>(const std::string& session, const char* key)> text;
  std::function<bool(const std::string& session)> has_session;
};

// A stored profile as load_application_profile gives it; with `outline` only
// what its dialog shows: the step settings' chains ("app_settings" with its
// "pp_settings", each session's "serial" and "pp_settings"), their arrays
// left out (None) and nothing else parsed. A text that does not parse is
// damage (a cut or emptied text), not an absent profile: ValueError naming
// the profile and the text.
Dict assemble_profile(const std::string& profile_name, const StoredTexts& stored, bool outline) {
  // The outline keeps the step settings' entries, not their arrays: a
  // chain's settings lie one level down in a session's text, two in the
  // application's.
  const auto parse = [&](const std::optional<Value>& text, const std::string& where, const char* fallback,
                         int depth) -> Value {
    try {
      // A text is parsed where it lies; another value as decode_attr prints it.
      const std::string printed = text && !text->is_string() ? decode_attr(*text) : std::string();
      const std::string_view json = !text ? std::string_view(fallback)
                                    : text->is_string() ? std::string_view(text->as_string())
                                                        : std::string_view(printed);
      return outline ? json_loads_outline(json, depth) : json_loads(json);
    } catch (const ValueError& e) {
      throw damaged(profile_name, where, e);
    }
  };
  const std::optional<Value> app_id = stored.text("", "app_id");
  Dict profile{{"app_id", app_id ? decode_attr(*app_id) : std::string(kDefaultAppId)},
               {"camera_serials", outline ? Value() : parse(stored.text("", "camera_serials"), "camera_serials", "[]", 0)},
               {"sessions", List{}}};
  // Sessions are numbered from 0; the first missing number ends the list.
  List& sessions = profile.at("sessions").as_list();
  for (size_t i = 0;; ++i) {
    const std::string name = "session_" + std::to_string(i);
    if (!stored.has_session(name)) break;
    const std::optional<Value> serial = stored.text(name, "serial");
    sessions.push_back(Dict{
        {"serial", serial ? decode_attr(*serial) : std::string()},
        {"camera_settings",
         outline ? Value() : parse(stored.text(name, "camera_settings"), name + "/camera_settings", "{}", 0)},
        {"pp_settings", parse(stored.text(name, "pp_settings"), name + "/pp_settings", "{}", 1)}});
  }
  if (const std::optional<Value> app = stored.text("", "app_settings"))
    profile.set("app_settings", parse(app, "app_settings", "", 2));
  return profile;
}

LoadResult read_profile(const std::string& profile_name, const fs::path& settings_file, bool outline) {
  if (!hdf5_file_exists(settings_file)) return {std::nullopt, kNoFile};
  try {
    check_hdf5_name(profile_name, "profile name");
    H5Id file = open_hdf5_file(settings_file, H5Mode::ReadOnly);
    Hdf5Quiet quiet;
    using namespace h5detail;
    H5Id root = open_hdf5_group(file, "/");
    if (member_kind(root, APPLICATIONS_GROUP_NAME) != MemberKind::Group) return {std::nullopt, kNoGroup};
    H5Id apps = open_hdf5_group(root, APPLICATIONS_GROUP_NAME);
    if (member_kind(apps, profile_name) == MemberKind::None) return {std::nullopt, not_found(profile_name)};
    H5Id group = open_hdf5_group(apps, profile_name);
    // Each text is read on its own: the outline reads only those it shows.
    const StoredTexts texts{
        [&](const std::string& session, const char* key) -> std::optional<Value> {
          H5Id sub;
          if (!session.empty()) sub = open_hdf5_group(group, session);
          return attribute_value(session.empty() ? group.get() : sub.get(), key);
        },
        [&](const std::string& session) { return member_kind(group, session) == MemberKind::Group; }};
    return {assemble_profile(profile_name, texts, outline), ""};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("Error loading application profile: ") + e.what()};
  }
}

}  // namespace

Dict profile_from_stored(const std::string& profile_name, const Dict& stored) {
  const auto group_of = [&](const std::string& session) -> const Dict* {
    if (session.empty()) return &stored;
    const Value* s = stored.get(session);
    return s && s->is_dict() ? &s->as_dict() : nullptr;
  };
  const StoredTexts texts{
      [&](const std::string& session, const char* key) -> std::optional<Value> {
        const Dict* d = group_of(session);
        const Value* v = d ? d->get(key) : nullptr;
        if (!v || v->is_dict()) return std::nullopt;
        return *v;
      },
      [&](const std::string& session) { return group_of(session) != nullptr; }};
  return assemble_profile(profile_name, texts, false);
}

LoadResult load_application_profile(const std::string& profile_name, const fs::path& settings_file) {
  return read_profile(profile_name, settings_file, false);
}

LoadResult load_application_profile_outline(const std::string& profile_name, const fs::path& settings_file) {
  return read_profile(profile_name, settings_file, true);
}

SaveResult delete_application_profile(const std::string& profile_name, const fs::path& settings_file) {
  const ProfileCopyResult done =
      edit_profiles(profile_name, "", settings_file, "deleting", [&](hid_t, hid_t apps) -> std::optional<std::string> {
        h5detail::check(H5Ldelete(apps, profile_name.c_str(), H5P_DEFAULT), "cannot delete the profile", profile_name);
        return std::nullopt;
      });
  return {done.ok, done.message};
}

std::vector<std::string> list_application_profiles(const fs::path& settings_file) {
  if (!hdf5_file_exists(settings_file)) return {};
  try {
    H5Id file = open_hdf5_file(settings_file, H5Mode::ReadOnly);
    Hdf5Quiet quiet;
    H5Id root = open_hdf5_group(file, "/");
    if (h5detail::member_kind(root, APPLICATIONS_GROUP_NAME) != h5detail::MemberKind::Group) return {};
    H5Id apps = open_hdf5_group(root, APPLICATIONS_GROUP_NAME);
    std::vector<std::string> names;
    for (auto& m : h5detail::members(apps)) names.push_back(std::move(m.name));
    return names;
  } catch (const std::exception&) {
    return {};
  }
}

bool profile_exists(const std::string& profile_name, const fs::path& settings_file) {
  const auto names = list_application_profiles(settings_file);
  return std::find(names.begin(), names.end(), profile_name) != names.end();
}

}  // namespace pelorix
