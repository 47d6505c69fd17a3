#include "tools/settings_file/salvage.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <vector>

#include "common/errors.hpp"
#include "common/file_safety.hpp"
#include "tools/application_utils.hpp"
#include "tools/hdf5_internal.hpp"
#include "tools/settings_file/child_process.hpp"
#include "tools/settings_file/disk_steps.hpp"
#include "tools/settings_file/locks.hpp"
#include "tools/settings_file/settings_check.hpp"
#include "tools/settings_file/settings_journal.hpp"

namespace pelorix::settings_detail {

namespace fs = std::filesystem;

namespace {

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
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

// The records and profiles of a damaged file that a child process can read.
struct Salvage {
  std::vector<std::string> kept;  // as read errors name them: "A", "applications/lab"
  std::vector<std::pair<std::string, std::string>> lost;  // name, reason
  bool written = false;  // the kept entries are in the new file
  std::string error;     // why nothing could be taken
  // Nothing could be taken for a reason apart from the file (no room, no
  // child process, what was read could not be kept): worth a second try.
  bool apart_from_the_file = false;
};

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
//   "#<reason>"           what is read cannot be kept (its file cannot be
//                         written); the child stops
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
  std::string cannot_keep;
  // Writes the record `kind` + the file `values` were kept in.
  const auto keep = [&](char kind, const Dict& values) {
    try {
      const std::string name = std::to_string(round) + "-" + std::to_string(files++) + ".h5";
      write_entry_file(folder / name, values);
      write_all(report, kind + name + '\0');
    } catch (const std::exception& e) {
      cannot_keep = e.what();
      write_all(report, "#" + cannot_keep + '\0');
    }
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
      if (skip.count(name) || !cannot_keep.empty()) return false;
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
      Dict values;
      try {
        if (name == APPLICATIONS_GROUP_NAME || !value) {
          write_all(report, std::string(".") + '\0');
          return;
        }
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
      } catch (const std::exception& e) {
        write_all(report, "-" + name + '\0' + e.what() + '\0');
        return;
      }
      keep('.', values);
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
    if (!rest.empty() && cannot_keep.empty()) keep('=', rest);
    return cannot_keep.empty() ? 0 : kUnreadableExit;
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
  std::string cannot_keep;        // why what was read could not be kept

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
    } else if (kind == '#') {
      state.cannot_keep = std::move(field);
    }
    pending.erase(0, used);
    any = true;
  }
  return any || pending.size() != before;
}

// Puts the kept entries, from their files, into the new settings file
// `fresh`. Throws when it cannot be made; `fresh` is gone then.
void assemble(const SalvageState& state, const fs::path& fresh, SalvageMark& mark) {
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
      mark.headway();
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
Salvage salvage(const fs::path& damaged, const fs::path& fresh, std::chrono::milliseconds limit, SalvageMark& mark,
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
    out.apart_from_the_file = true;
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
      out.apart_from_the_file = true;
      break;
    }
    std::set<std::string> skip = state.done;
    const pid_t pid = start_child(
        [&] { return salvage_in_child(damaged, folder, round, skip, report.get(), before_entry); }, report.get());
    if (pid < 0) {
      state.error = std::string("no child process: ") + std::strerror(errno);
      out.apart_from_the_file = true;
      break;
    }
    off_t at = 0;
    std::string pending;
    auto headway = Clock::now();
    ChildEnd end;
    std::string stalled;  // why the child was stopped
    for (;;) {
      end = wait_for_child(pid, std::chrono::milliseconds(50));
      mark.headway();
      const bool news = take_report(report.get(), at, pending, folder, state);
      if (end.ended) break;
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
    // An end that cannot be learnt: the report says how far the child got.
    const bool finished = end.exited_with(0) || (end.unknown && state.open.empty());
    const bool refused = end.exited_with(kUnreadableExit);
    if (finished || refused) break;
    // The entry being read when the child died or was stopped: left out from
    // now on, and the rest read again by a new child.
    if (state.open.empty()) {
      // Outside any entry: before the first (nothing can be taken), or after
      // them, in what the file holds beside them.
      const std::string reason = stalled.empty() ? child_failure(end, limit) : stalled;
      if (state.found.empty())
        state.error = reason;
      else
        state.lose(kRootAttributes, reason);
      break;
    }
    state.lose(state.open.back(), stalled.empty() ? child_failure(end, limit) : stalled);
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
  if (!state.cannot_keep.empty()) {
    out.error = "what was read could not be kept: " + state.cannot_keep;
    out.apart_from_the_file = true;
  }
  if (!out.kept.empty()) {
    tell("Writing what was read of the damaged settings file…");
    try {
      assemble(state, fresh, mark);
      out.written = true;
    } catch (const std::exception& e) {
      out.error = std::string("the new file could not be written: ") + e.what();
      out.apart_from_the_file = true;
    }
  }
  if (!out.written) out.kept.clear();
  std::error_code ec;
  fs::remove_all(folder, ec);
  return out;
}

// Gives the new file `path` the owner, group and mode of `st`; false (errno
// set) when it cannot.
bool give_owner_and_mode(const fs::path& path, const struct stat& st) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat own {};
  if (fd.get() < 0 || ::fstat(fd.get(), &own) != 0) return false;
  if ((own.st_uid != st.st_uid || own.st_gid != st.st_gid) && ::fchown(fd.get(), st.st_uid, st.st_gid) != 0)
    return false;
  return ::fchmod(fd.get(), st.st_mode & 07777) == 0;
}

}  // namespace

std::string entry_label(const std::string& name) {
  if (name == APPLICATIONS_GROUP_NAME) return "the application profiles";
  if (name == kUnlistedProfiles) return "the profiles that could not be listed";
  if (name == kRootAttributes) return "what the file holds beside its records";
  if (name.rfind(kUnlistedProfiles, 0) == 0) return "profile '" + name.substr(kUnlistedProfiles.size()) + "'";
  return "camera " + name;
}


void refuse_for_this_run(SettingsFileCheck& result, const fs::path& target, const std::string& reason) {
  result.refusal = reason + "; it is not read or saved until the program is started again";
  refuse_hdf5_file(target, result.refusal);
  result.message += " The program starts with default settings and neither reads nor saves this file until it is "
                    "started again.";
}

void move_damaged_file(SettingsFileCheck& result, const fs::path& file, const fs::path& target,
                       const struct stat& st, const std::string& why, std::chrono::milliseconds limit,
                       const Progress& progress, const EntryHook& before_entry) {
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

  // A free name: nothing planted at a fixed one can block the salvage. One
  // that failed for a reason apart from the file is made once again, within
  // what is left of the time.
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + limit;
  // Programs that wait for the folder wait for this while it makes headway:
  // the reads within `limit`, then putting what they kept together.
  SalvageMark mark(target, 2 * limit);
  fs::path fresh;
  Salvage taken;
  for (int attempt = 0; attempt < 2; ++attempt) {
    fresh = free_name_beside(target, "salvaged");
    taken = salvage(*moved, fresh, std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()),
                    mark, progress, before_entry);
    if (taken.written || !taken.apart_from_the_file || Clock::now() >= give_up) break;
  }
  // The program of the file's owner refuses a file of another user: the new
  // file is the owner's, or the damaged file goes back to its name for the
  // owner's program to salvage (it lay aside under the folder lock alone).
  if (taken.written && !give_owner_and_mode(fresh, st)) {
    const std::string error = std::strerror(errno);
    if (rename_without_replacing(*moved, target)) {
      ::unlink(fresh.c_str());
      result.outcome = Outcome::Unsafe;
      result.moved_to.clear();
      result.message = "The settings file '" + file.string() + "' is damaged (" + why +
                       "), and what could be read of it cannot be given the file's owner and group (" + error +
                       "); it was left in place for its owner's program to move aside.";
      refuse_for_this_run(result, target, "it is damaged (" + why + ")");
      return;
    }
  }
  if (taken.written) {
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

}  // namespace pelorix::settings_detail
