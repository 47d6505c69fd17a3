// Saves in place under the undo journal: what a killed save, a power cut, a
// failed write or a full disk leaves, and that a journal is applied only to
// the file it was made for.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include "common/errors.hpp"
#include "settings_fixtures.hpp"
#include "tools/settings_file/settings_check.hpp"
#include "tools/settings_file/settings_file.hpp"
#include "tools/settings_file/settings_journal.hpp"
#include "tools/settings_file/test_hooks.hpp"
#include "tools/settings_save_queue.hpp"

using namespace pelorix;
using namespace pelorix::test_support;
namespace fs = std::filesystem;
using Kind = DiskOperation::Kind;

namespace {

Dict record_with_gains(uint32_t seed, int gain) {
  Dict record{{"camera_settings", Dict{{"gain", gain}, {"exposure_time_us", 1000}}},
              {"app_settings", Dict{{"camera_name", "left"}}}};
  record.set("gains", wb_plane(seed)(cv::Rect(0, 0, 160, 120)).clone());
  return record;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The disk operations `save` does.
std::vector<DiskOperation> operations_of(const std::function<void()>& save) {
  std::vector<DiskOperation> ops;
  record_disk_operations_for_tests(&ops);
  save();
  record_disk_operations_for_tests(nullptr);
  return ops;
}

// The step (from 1) of the `nth` operation of `kind` on a file named
// `name` (any, when empty); 0 when there is none. A negative `nth` counts
// from the last.
long step_of(const std::vector<DiskOperation>& ops, Kind kind, const std::string& name, int nth) {
  std::vector<long> steps;
  for (size_t i = 0; i < ops.size(); ++i)
    if (ops[i].kind == kind && (name.empty() || ops[i].path.filename() == name)) steps.push_back(long(i) + 1);
  const long at = nth < 0 ? long(steps.size()) + nth : nth;
  return at >= 0 && at < long(steps.size()) ? steps[size_t(at)] : 0;
}

// The only journal beside `file`, or empty.
fs::path journal_of(const fs::path& file) {
  fs::path found;
  const std::string prefix = "." + file.filename().string() + ".journal-";
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().rfind(prefix, 0) == 0) found = e.path();
  return found;
}

void put64(std::string& out, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + size_t(i)] = char((v >> (8 * i)) & 0xff);
}

// A journal ends in a CRC-32 of all before its trailer (magic, count, CRC).
void seal(std::string& journal) {
  const size_t body = journal.size() - 24;
  put64(journal, journal.size() - 8, ::crc32(0, reinterpret_cast<const Bytef*>(journal.data()), uInt(body)));
}

class SettingsJournal : public ::testing::Test {
 protected:
  ScratchDir dir;
  fs::path path = dir / SETTINGS_FILE_NAME;
  const Dict old_record = record_with_gains(1, 5), new_record = record_with_gains(2, 6);

  // A file of two records, and its bytes.
  std::string make_old_file() {
    save_camera_record(path, "other", record_with_gains(3, 1));
    save_camera_record(path, "CX3", old_record);
    return read_file(path);
  }
  void save_new() { save_camera_record(path, "CX3", new_record); }
};

}  // namespace

// A journal left by a killed save is rolled back only over the file it was
// made for, told by its content: not into a file copied over it (which keeps
// the inode) or put at its name anew (which may get the freed inode), and
// still when the file system came back with another device number. A
// journal that does not fit is kept aside, never applied, and said so.
TEST_F(SettingsJournal, AJournalIsRolledBackOverItsOwnFileAlone) {
  const std::string old_bytes = make_old_file();
  const std::vector<DiskOperation> ops = operations_of([&] { save_new(); });
  // Killed half way through its writes into the file: some ranges new, one
  // half new, the rest old.
  const long kill_at = step_of(ops, Kind::Write, SETTINGS_FILE_NAME, -2);
  ASSERT_GT(kill_at, 0);
  ScratchDir elsewhere;
  save_camera_record(elsewhere / SETTINGS_FILE_NAME, "backup", record_with_gains(4, 2));
  const std::string backup = read_file(elsewhere / SETTINGS_FILE_NAME);

  struct Case {
    const char* what;
    std::function<void(const fs::path& journal)> then;
    bool rolled_back;
  };
  const Case cases[] = {
      {"opened as it is", [](const fs::path&) {}, true},
      {"the file system back with another device number",
       [](const fs::path& journal) {
         std::string bytes = read_file(journal);
         bytes[8] = char(bytes[8] ^ 0x5a);  // the device, after the magic
         seal(bytes);
         write_file_bytes(journal, bytes);
       },
       true},
      {"another settings file copied over it", [&](const fs::path&) { write_file_bytes(path, backup); }, false},
      {"removed, and another settings file copied to its name",
       [&](const fs::path&) {
         fs::remove(path);
         write_file_bytes(path, backup);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path);
    write_file_bytes(path, old_bytes);
    ASSERT_FALSE(save_ends_before_step(kill_at, [&] { save_new(); }));
    ASSERT_TRUE(read_file(path) != old_bytes) << "the kill left the file as it was";
    const fs::path journal = journal_of(path);
    ASSERT_FALSE(journal.empty());
    c.then(journal);

    const JournalRollBack said = roll_back_settings_journal(path);
    EXPECT_FALSE(said.failed);
    if (c.rolled_back) {
      EXPECT_TRUE(has(said.message, "did not finish was undone")) << said.message;
      EXPECT_TRUE(read_file(path) == old_bytes) << "not the old file";
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{SETTINGS_FILE_NAME});
      continue;
    }
    const std::string kept = journal.string() + ".unused";
    EXPECT_TRUE(has(said.message, "does not fit the file")) << said.message;
    EXPECT_TRUE(has(said.message, "kept as '" + kept + "'")) << said.message;
    EXPECT_TRUE(read_file(path) == backup) << "the file changed";
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{fs::path(kept).filename(), SETTINGS_FILE_NAME}));
    // Said once; the file is read as it is.
    EXPECT_EQ(roll_back_settings_journal(path).message, "");
    const StoredSettings stored = load_settings_file(path);
    EXPECT_TRUE(stored.errors.empty());
    EXPECT_EQ(stored.settings.keys(), std::vector<std::string>{"backup"});
    fs::remove(kept);
  }
}

namespace {

// What `body` returns, run in a child process as the user `uid` (none: as
// this process's user), with that user's groups alone.
std::string as_user(std::optional<uid_t> uid, const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string said;
    try {
      if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0))
        throw std::runtime_error("cannot become uid " + std::to_string(*uid));
      said = body();
    } catch (const std::exception& e) {
      said = std::string("failed: ") + e.what();
    }
    [[maybe_unused]] const ssize_t n = ::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return said;
}

}  // namespace

// In a folder shared with other users, a save of one of them killed half
// way leaves its journal, which no other user applies: the file may hold
// part of that save, so it is neither read, saved nor moved aside, and the
// check says whose save did not finish; the journal stays for that user's
// next start. A save of that user killed while it wrote its journal never
// touched the file, nor did one whose journal fits no file at the name (a
// backup copied over it): the file is read as it is. Root and every other
// ordinary user tell these apart alike: the journal is as readable as the
// file it journals.
TEST_F(SettingsJournal, ASaveOfAnotherUserCutOffLeavesTheFileToThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "saves and checks of other users are run with root's right to become them";
  for (fs::path p = fs::temp_directory_path();; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
      GTEST_SKIP() << "other users cannot reach the temporary folder ('" << p.string() << "')";
    if (p == p.parent_path()) break;
  }
  constexpr uid_t kSaver = 65534, kOtherUser = 65533;
  const passwd* entry = ::getpwuid(kSaver);
  const std::string user = entry ? entry->pw_name : "uid " + std::to_string(kSaver);
  make_old_file();
  const std::vector<DiskOperation> ops = operations_of([&] { save_new(); });
  ScratchDir elsewhere;
  save_camera_record(elsewhere / SETTINGS_FILE_NAME, "backup", record_with_gains(4, 2));
  const std::string backup = read_file(elsewhere / SETTINGS_FILE_NAME);
  struct Case {
    const char* what;
    long step;
    std::function<void(const fs::path& file)> then;
    std::string read_as;  // the records read; empty: refused
  };
  const Case cases[] = {
      {"killed half way through its writes", step_of(ops, Kind::Write, SETTINGS_FILE_NAME, -2), {}, ""},
      {"killed while it wrote its journal", step_of(ops, Kind::Write, "", 0), {}, "CX3,other"},
      {"killed half way, then another settings file copied over it", step_of(ops, Kind::Write, SETTINGS_FILE_NAME, -2),
       [&](const fs::path& file) { write_file_bytes(file, backup); }, "backup"},
  };
  for (const auto& c : cases) {
    for (const std::optional<uid_t> checker : {std::optional<uid_t>{}, std::optional<uid_t>{kOtherUser}}) {
      SCOPED_TRACE(std::string(c.what) + (checker ? ", checked by another ordinary user" : ", checked by root"));
      ASSERT_GT(c.step, 0);
      ScratchDir shared;
      fs::permissions(shared.path(), fs::perms::all);
      const fs::path file = shared / SETTINGS_FILE_NAME;
      save_camera_record(file, "other", record_with_gains(3, 1));
      save_camera_record(file, "CX3", old_record);
      ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
      const int status = status_in_child([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kSaver) != 0 || ::setuid(kSaver) != 0)
          throw std::runtime_error("cannot become the other user");
        kill_at_commit_step_for_tests(c.step);
        save_camera_record(file, "CX3", new_record);
      });
      ASSERT_TRUE(WIFSIGNALED(status)) << "the other user's save ended with status " << status;
      const fs::path journal = journal_of(file);
      ASSERT_FALSE(journal.empty());
      if (c.then) c.then(file);
      const std::string left = read_file(file);

      // The check, the load and (when refused) a save, as the checker.
      const std::string said = as_user(checker, [&] {
        const SettingsFileCheck check = check_settings_file(file);
        std::string out = std::to_string(int(check.outcome)) + "\n" + check.message + "\n";
        const auto refusal = [&](const std::function<void()>& use) {
          try {
            use();
            return std::string("went through");
          } catch (const OSError& e) {
            return std::string(e.what());
          }
        };
        if (!c.read_as.empty()) {
          std::string keys;
          const std::string failed = refusal([&] {
            for (const std::string& key : load_settings_file(file).settings.keys())
              keys += (keys.empty() ? "" : ",") + key;
          });
          return out + (failed == "went through" ? keys : failed);
        }
        out += refusal([&] { load_settings_file(file); }) + "\n";
        return out + refusal([&] { save_camera_record(file, "CX3", old_record); });
      });
      std::vector<std::string> lines;
      for (size_t at = 0; at <= said.size();) {
        const size_t end = std::min(said.find('\n', at), said.size());
        lines.push_back(said.substr(at, end - at));
        at = end + 1;
      }
      ASSERT_GE(lines.size(), 3u) << said;
      const std::string& message = lines[1];
      if (!c.read_as.empty()) {
        EXPECT_EQ(lines[0], std::to_string(int(SettingsFileCheck::Outcome::Readable))) << message;
        EXPECT_EQ(lines[2], c.read_as);
        continue;
      }
      EXPECT_EQ(lines[0], std::to_string(int(SettingsFileCheck::Outcome::Unchecked))) << message;
      EXPECT_TRUE(has(message, "a save of user '" + user + "' that did not finish")) << message;
      ASSERT_EQ(lines.size(), 4u) << said;
      for (const std::string& refused : {lines[2], lines[3]}) EXPECT_TRUE(has(refused, "user '" + user + "'")) << refused;
      EXPECT_TRUE(read_file(file) == left) << "the file changed";
      EXPECT_EQ(names_in(shared.path()), (std::vector<std::string>{journal.filename(), SETTINGS_FILE_NAME}));
    }
  }
}

// A journal of the earlier format holds no trace of the new bytes, so it
// cannot tell a file half saved from one put in its place: it is dropped
// where the file holds its old bytes at its old size (nothing to undo), and
// else kept aside and said so, never applied.
TEST_F(SettingsJournal, AJournalOfTheEarlierFormatIsNeverAppliedUnchecked) {
  const std::string old_bytes = make_old_file();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Header: magic, device, inode, old size; an entry: offset, length, the
  // old bytes; trailer: magic, entry count, CRC-32.
  const auto earlier_journal = [&](const std::string& old) {
    std::string j = std::string("PLXUNDO1") + std::string(24, '\0') + std::string(16, '\0') + old + "PLXUNDOE" +
                    std::string(16, '\0');
    put64(j, 8, uint64_t(st.st_dev));
    put64(j, 16, uint64_t(st.st_ino));
    put64(j, 24, old_bytes.size());
    put64(j, 32, 4096);
    put64(j, 40, old.size());
    put64(j, j.size() - 16, 1);
    seal(j);
    return j;
  };
  const fs::path journal = dir / ("." + std::string(SETTINGS_FILE_NAME) + ".journal-AbCd12");
  struct Case {
    const char* what;
    std::string old;
    bool kept;
  };
  const Case cases[] = {
      {"the file holds the old bytes", old_bytes.substr(4096, 4096), false},
      {"the file holds others", std::string(4096, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file_bytes(journal, earlier_journal(c.old));
    const JournalRollBack said = roll_back_settings_journal(path);
    EXPECT_FALSE(said.failed);
    EXPECT_TRUE(read_file(path) == old_bytes) << "the file changed";
    if (c.kept) {
      EXPECT_TRUE(has(said.message, "a journal of an earlier version, which cannot be checked")) << said.message;
      EXPECT_TRUE(fs::exists(journal.string() + ".unused"));
      fs::remove(journal.string() + ".unused");
    } else {
      EXPECT_EQ(said.message, "");
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{SETTINGS_FILE_NAME});
  }
}

// A save's names must reach the disk: its journal's before the file
// changes, and the journal's removal before the save is done (a power cut
// would bring the journal back, and undo a save said to be done). When the
// folder cannot be flushed then, the save fails with the reason and leaves
// the file as it was, and no journal. A save that writes a new file (the
// first, or one that rebuilds an earlier version's file) is done once the
// new file's name is on disk: it fails as well where that cannot be, though
// the new file took the name (which a power cut may undo), and its record
// stays to be saved again.
TEST_F(SettingsJournal, ASaveWhoseFolderCannotBeFlushedFails) {
  const std::string in_place = make_old_file();
  std::string earlier_version;  // HDF5's default file creation: no free space kept
  {
    const fs::path earlier = dir / "earlier.h5";
    H5Id h5(H5Fcreate(earlier.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
    SaveAsHDF5::populate_hdf5_group_from_dict(h5, Dict{{"other", old_record}, {"CX3", old_record}}, true);
    h5.close();
    earlier_version = read_file(earlier);
    fs::remove(earlier);
  }
  struct Case {
    const char* what;
    const std::string* old_bytes;  // null: there is no file
    int nth;                       // of the save's folder flushes
    std::string said;
    bool replaced;
  };
  const Case cases[] = {
      {"its journal's name", &in_place, 0, "cannot write its journal", false},
      {"its journal's removal", &in_place, -1, "cannot write it to disk", false},
      {"a rebuilt file's name", &earlier_version, -1, "cannot write the new file's name to disk", true},
      {"a new file's name", nullptr, -1, "cannot write the new file's name to disk", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto put_old_file = [&] {
      fs::remove(path);
      if (c.old_bytes) write_file_bytes(path, *c.old_bytes);
    };
    put_old_file();
    const std::vector<DiskOperation> ops = operations_of([&] { save_new(); });
    const long step = step_of(ops, Kind::FlushFolder, "", c.nth);
    ASSERT_GT(step, step_of(ops, Kind::Create, "", 0));
    put_old_file();
    fail_commit_step_for_tests(step, EIO);
    std::vector<std::pair<std::string, std::string>> failed;
    {
      SettingsSaveQueue queue(path);
      queue.submit("CX3", new_record);
      queue.flush();
      failed = queue.failed_cameras();
    }
    fail_commit_step_for_tests(0, 0);
    ASSERT_EQ(failed.size(), 1u) << "saved";
    EXPECT_TRUE(has(failed[0].second, "'" + path.string() + "': " + c.said + ": " + std::strerror(EIO) +
                                          (c.replaced ? "; the new file took its place but may not survive a "
                                                        "power cut"
                                                      : "; the file was left unchanged")))
        << failed[0].second;
    if (c.replaced) {
      EXPECT_TRUE(same_value(load_camera_record(path, "CX3").value_or(Dict{}), as_stored(new_record)));
    } else {
      EXPECT_TRUE(read_file(path) == *c.old_bytes) << "the file changed";
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{SETTINGS_FILE_NAME});
  }
}

// Where the file system cannot reserve space ahead (copy-on-write, network
// file systems: posix_fallocate refused) the save goes on without, and a
// write may fail part way, after some bytes of the file changed: the save is
// undone from its journal and fails with the reason. So it is where the
// space was reserved and a write fails all the same. A save that grows the
// file and one that does not.
TEST_F(SettingsJournal, AWriteThatFailsPartWayIsUndone) {
  Dict larger = new_record;
  larger.set("more_gains", wb_plane(4)(cv::Rect(0, 0, 200, 150)).clone());
  const struct Reset {
    ~Reset() {
      fail_space_reservation_for_tests(0);
      fail_commit_step_for_tests(0, 0);
    }
  } reset;
  for (const int reservation : {0, EOPNOTSUPP, EINVAL})
    for (const Dict* record : {&new_record, static_cast<const Dict*>(&larger)}) {
      SCOPED_TRACE(std::string(reservation ? std::strerror(reservation) : "space reserved") +
                   (record == &larger ? ", the file grows" : ""));
      fs::remove(path);
      const std::string old_bytes = make_old_file();
      const auto save = [&] { save_camera_record(path, "CX3", *record); };
      fail_space_reservation_for_tests(reservation);
      const std::vector<DiskOperation> ops = operations_of(save);
      if (record == &larger) {
        EXPECT_GT(fs::file_size(path), old_bytes.size());
      }
      struct Case {
        const char* what;
        long step;
        uint64_t bytes;
      };
      const long first = step_of(ops, Kind::Write, SETTINGS_FILE_NAME, 0),
                 last = step_of(ops, Kind::Write, SETTINGS_FILE_NAME, -1);
      ASSERT_LT(first, last);
      const Case cases[] = {
          {"the first write, at once", first, 0},
          {"the first write, part way through a block", first, 1000},
          {"the last write, half done", last, ops[size_t(last - 1)].bytes.size() / 2},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file_bytes(path, old_bytes);
        fail_commit_step_for_tests(c.step, ENOSPC, c.bytes);
        try {
          save();
          ADD_FAILURE() << "saved";
        } catch (const OSError& e) {
          EXPECT_TRUE(has(e.what(), "not enough space")) << e.what();
          EXPECT_TRUE(has(e.what(), "; the file was left unchanged")) << e.what();
        }
        fail_commit_step_for_tests(0, 0);
        EXPECT_TRUE(read_file(path) == old_bytes) << "the file changed";
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{SETTINGS_FILE_NAME});
      }
      // Its groups' times are the second's of the save: the content is compared.
      write_file_bytes(path, old_bytes);
      save();
      EXPECT_TRUE(same_value(load_camera_record(path, "CX3").value_or(Dict{}), as_stored(*record)));
    }
}

// A full disk met part way: ext4 keeps what a reservation that fails could
// allocate (the file grown, the disk full), and where nothing is reserved
// the file takes its new size before its writes fail. The save fails with
// "not enough space" and leaves the file as it was, at its old size, and no
// journal: the grown part goes before any old byte is written back, which
// the full disk would refuse.
TEST_F(SettingsJournal, ASaveOnADiskThatFillsUpLeavesTheFileAtItsOldSize) {
  Dict larger = new_record;
  larger.set("more_gains", wb_plane(4)(cv::Rect(0, 0, 400, 300)).clone());
  const struct Reset {
    ~Reset() {
      fail_space_reservation_for_tests(0);
      fill_disk_for_tests(0);
    }
  } reset;
  const std::string old_bytes = make_old_file();
  struct Case {
    const char* what;
    int reservation;
    uint64_t allocated;
  };
  const Case cases[] = {
      {"the reservation fails part way", ENOSPC, 64 * 1024},
      {"nothing reserved, the writes fail", EOPNOTSUPP, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file_bytes(path, old_bytes);
    fail_space_reservation_for_tests(c.reservation, c.allocated);
    fill_disk_for_tests(old_bytes.size());
    try {
      save_camera_record(path, "CX3", larger);
      ADD_FAILURE() << "saved";
    } catch (const OSError& e) {
      EXPECT_TRUE(has(e.what(), "there is not enough space for it")) << e.what();
      EXPECT_TRUE(has(e.what(), "; the file was left unchanged")) << e.what();
    }
    fail_space_reservation_for_tests(0);
    fill_disk_for_tests(0);
    EXPECT_EQ(fs::file_size(path), old_bytes.size());
    EXPECT_TRUE(read_file(path) == old_bytes) << "the file changed";
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{SETTINGS_FILE_NAME});
  }
}

namespace {

// A power cut: which of the operations done since the last flush of their
// file (of the folder, for names made and removed) reached the disk. A
// write reaches it sector by sector (`piece`: its 512-byte sector from the
// first), as a disk whose power-fail unit is one sector leaves it: a page
// may be torn.
using Reached = std::function<bool(size_t op, size_t piece)>;
constexpr uint64_t kSector = 512;

// The files of a folder, by name, as the disk holds them after a power cut
// once `ops[0, cut)` were done over `before`.
std::map<std::string, std::string> after_power_cut(const std::map<std::string, std::string>& before,
                                                   const std::vector<DiskOperation>& ops, size_t cut,
                                                   const Reached& reached) {
  struct File {
    std::string on_disk, now;
    std::vector<size_t> since_flush;
  };
  std::vector<File> files;
  std::map<std::string, size_t> names_now;
  for (const auto& [name, bytes] : before) {
    names_now[name] = files.size();
    files.push_back({bytes, bytes, {}});
  }
  std::map<std::string, size_t> names_on_disk = names_now;
  std::vector<size_t> names_since_flush;
  std::map<size_t, size_t> created;  // operation -> file
  const auto apply = [](std::string& bytes, const DiskOperation& op, size_t piece) {
    switch (op.kind) {
      case Kind::Write: {
        const uint64_t first = op.at / kSector + piece, from = std::max(op.at, first * kSector);
        const uint64_t to = std::min(op.at + op.bytes.size(), (first + 1) * kSector);
        if (bytes.size() < to) bytes.resize(to, '\0');
        bytes.replace(from, to - from, op.bytes, from - op.at, to - from);
        break;
      }
      case Kind::Reserve:
        if (bytes.size() < op.at + op.length) bytes.resize(op.at + op.length, '\0');
        break;
      case Kind::Truncate:
        bytes.resize(op.at, '\0');
        break;
      default:
        break;
    }
  };
  const auto pieces = [](const DiskOperation& op) {
    return op.kind == Kind::Write ? (op.at + op.bytes.size() - 1) / kSector - op.at / kSector + 1 : 1;
  };
  const auto rename = [](std::map<std::string, size_t>& names, const DiskOperation& op) {
    const auto it = names.find(op.path.filename());
    if (it == names.end()) return;
    const size_t id = it->second;
    names.erase(it);
    names[op.to.filename()] = id;
  };
  for (size_t i = 0; i < cut; ++i) {
    const DiskOperation& op = ops[i];
    const std::string name = op.path.filename();
    switch (op.kind) {
      case Kind::Create:
        names_now[name] = created[i] = files.size();
        files.push_back({});
        names_since_flush.push_back(i);
        break;
      case Kind::Remove:
        names_now.erase(name);
        names_since_flush.push_back(i);
        break;
      case Kind::Rename:
        rename(names_now, op);
        names_since_flush.push_back(i);
        break;
      case Kind::FlushFolder:
        names_on_disk = names_now;
        names_since_flush.clear();
        break;
      case Kind::Flush: {
        File& f = files.at(names_now.at(name));
        f.on_disk = f.now;
        f.since_flush.clear();
        break;
      }
      default: {
        File& f = files.at(names_now.at(name));
        for (size_t p = 0; p < pieces(op); ++p) apply(f.now, op, p);
        f.since_flush.push_back(i);
      }
    }
  }
  for (File& f : files)
    for (const size_t i : f.since_flush)
      for (size_t p = 0; p < pieces(ops[i]); ++p)
        if (reached(i, p)) apply(f.on_disk, ops[i], p);
  for (const size_t i : names_since_flush) {
    if (!reached(i, 0)) continue;
    const DiskOperation& op = ops[i];
    if (op.kind == Kind::Create) names_on_disk[op.path.filename()] = created.at(i);
    if (op.kind == Kind::Remove) names_on_disk.erase(op.path.filename());
    if (op.kind == Kind::Rename) rename(names_on_disk, op);
  }
  std::map<std::string, std::string> out;
  for (const auto& [name, id] : names_on_disk) out[name] = files[id].on_disk;
  return out;
}

// What of the operations done before a power cut after the `cut`th since
// the flushes reached the disk: none, all, and `samples` mixes of it (the
// system writes back in any order).
std::vector<Reached> power_cut_variants(size_t cut, uint64_t samples) {
  std::vector<Reached> variants = {[](size_t, size_t) { return false; }, [](size_t, size_t) { return true; }};
  for (uint64_t seed = 1; seed <= samples; ++seed)
    variants.push_back([seed, cut](size_t op, size_t piece) {
      uint64_t x = (seed * 0x9E3779B97F4A7C15ull) ^ (uint64_t(cut) << 40) ^ (uint64_t(op) << 20) ^ piece;
      x ^= x >> 31;
      x *= 0xBF58476D1CE4E5B9ull;
      return ((x ^ (x >> 29)) & 1) != 0;
    });
  return variants;
}

}  // namespace

// A power cut at any step of a save, with any of the sectors written since
// the last flush of their file (or of the folder, for names) on disk or not,
// leaves once the file is next opened the old content byte for byte or the
// new one, never a mix, and nothing beside the file: a save in place, the
// save that creates the file, and a save that grows the file where no space
// can be reserved ahead.
TEST_F(SettingsJournal, APowerCutAtAnyStepLeavesTheOldOrTheNewContent) {
  Dict larger = new_record;
  larger.set("more_gains", wb_plane(4)(cv::Rect(0, 0, 200, 150)).clone());
  const struct {
    const char* what;
    bool in_place;
    int reservation;
    const Dict& record;
  } saves[] = {{"in place", true, 0, new_record},
               {"created", false, 0, new_record},
               {"in place, growing, nothing reserved", true, EOPNOTSUPP, larger}};
  for (const auto& save : saves) {
    const bool in_place = save.in_place;
    SCOPED_TRACE(save.what);
    fs::remove(path);
    std::map<std::string, std::string> before;
    std::string old_bytes;
    if (in_place) before[SETTINGS_FILE_NAME] = old_bytes = make_old_file();
    fail_space_reservation_for_tests(save.reservation);
    const std::vector<DiskOperation> ops = operations_of([&] { save_camera_record(path, "CX3", save.record); });
    fail_space_reservation_for_tests(0);
    const std::string new_bytes = read_file(path);
    const auto all = [](size_t, size_t) { return true; };
    ASSERT_TRUE(after_power_cut(before, ops, ops.size(), all).at(SETTINGS_FILE_NAME) == new_bytes);

    ScratchDir cut_dir;
    const fs::path file = cut_dir / SETTINGS_FILE_NAME;
    int old_seen = 0, new_seen = 0, undone = 0;
    for (size_t cut = 0; cut <= ops.size(); ++cut) {
      const std::vector<Reached> variants = power_cut_variants(cut, 3);
      for (size_t v = 0; v < variants.size(); ++v) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(ops.size()) +
                     " operations, variant " + std::to_string(v));
        for (const auto& e : fs::directory_iterator(cut_dir.path())) fs::remove(e.path());
        for (const auto& [name, bytes] : after_power_cut(before, ops, cut, variants[v]))
          write_file_bytes(cut_dir / name, bytes);
        const JournalRollBack said = roll_back_settings_journal(file);
        ASSERT_FALSE(said.failed) << said.message;
        ASSERT_FALSE(has(said.message, "kept as")) << said.message;
        if (!said.message.empty()) ++undone;
        remove_stale_save_copy(file);
        if (!fs::exists(file)) {
          ASSERT_FALSE(in_place);
          EXPECT_TRUE(names_in(cut_dir.path()).empty());
          ++old_seen;
          continue;
        }
        EXPECT_EQ(names_in(cut_dir.path()), std::vector<std::string>{SETTINGS_FILE_NAME});
        const std::string bytes = read_file(file);
        if (in_place && bytes == old_bytes) {
          ++old_seen;
          continue;
        }
        // The new file, or (a tail it no longer uses not cut yet) that and more.
        ASSERT_TRUE(bytes.compare(0, new_bytes.size(), new_bytes) == 0) << "neither the old file nor the new";
        ASSERT_TRUE(bytes.size() == new_bytes.size() || new_bytes.size() < old_bytes.size());
        ++new_seen;
      }
    }
    std::cout << save.what << ": " << ops.size() << " operations; " << old_seen
              << " cuts left the old content, " << new_seen << " the new, " << undone << " by undoing a journal\n";
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
    if (in_place) {
      EXPECT_GT(undone, 0);
    }
  }
}

// A disk that does not write a sector whole may tear one at any byte: a save
// cut off at any byte of any of its writes into the file leaves it
// differing from both its old and its new bytes inside that one sector. The
// journal still fits it, and rolls it back to the old file; nothing is kept
// aside.
TEST_F(SettingsJournal, AWriteTornInsideASectorIsRolledBack) {
  const std::string old_bytes = make_old_file();
  const std::map<std::string, std::string> before{{SETTINGS_FILE_NAME, old_bytes}};
  const std::vector<DiskOperation> ops = operations_of([&] { save_new(); });
  const auto all = [](size_t, size_t) { return true; };
  int torn = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    const DiskOperation& op = ops[i];
    if (op.kind != Kind::Write || op.path.filename() != SETTINGS_FILE_NAME) continue;
    for (const size_t tear : {size_t(1), size_t(100), size_t(511), size_t(513), size_t(1000), size_t(2500),
                              size_t(4000), size_t(4097), op.bytes.size() / 2 + 77, op.bytes.size() - 1}) {
      if (tear >= op.bytes.size()) continue;
      SCOPED_TRACE("the write at " + std::to_string(op.at) + " of " + std::to_string(op.bytes.size()) +
                   " bytes torn after " + std::to_string(tear));
      std::map<std::string, std::string> files = after_power_cut(before, ops, i, all);
      std::string& file = files.at(SETTINGS_FILE_NAME);
      if (file.size() < op.at + tear) file.resize(op.at + tear, '\0');
      file.replace(op.at, tear, op.bytes, 0, tear);
      for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
      for (const auto& [name, bytes] : files) write_file_bytes(dir / name, bytes);
      const JournalRollBack said = roll_back_settings_journal(path);
      EXPECT_FALSE(said.failed) << said.message;
      EXPECT_TRUE(has(said.message, "did not finish was undone")) << said.message;
      EXPECT_TRUE(read_file(path) == old_bytes) << "not the old file";
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{SETTINGS_FILE_NAME});
      ++torn;
    }
  }
  EXPECT_GT(torn, 10);
}

// A start whose roll-back is cut off (killed at any of its disk steps, then
// the next start's roll-back killed again, or cut by a power cut, at any of
// its own) leaves what the journal still fits: the roll-back after it brings
// the old file back byte for byte and keeps no journal aside. A save that
// keeps the file's size and one that grows it, each killed after its last
// write.
TEST_F(SettingsJournal, ARollBackCutOffAtAnyStepIsFinishedByTheNext) {
  Dict larger = new_record;
  larger.set("more_gains", wb_plane(4)(cv::Rect(0, 0, 400, 300)).clone());
  // Whether a roll-back of the journal beside `path` ended before its
  // `step`th disk step, in a child that dies there.
  const auto rolled_back_before_step = [&](long step) {
    const int status = status_in_child([&] {
      kill_at_commit_step_for_tests(step);
      if (roll_back_settings_journal(path).failed) throw std::runtime_error("the roll-back failed");
    });
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    return WIFEXITED(status);
  };
  // The file and its journal (none: empty name) as a cut left them.
  struct Left {
    std::string file;
    fs::path journal;
    std::string journal_bytes;
  };
  const auto left_now = [&] {
    Left l{read_file(path), journal_of(path), {}};
    if (!l.journal.empty()) l.journal_bytes = read_file(l.journal);
    return l;
  };
  const auto put_back_left = [&](const Left& l) {
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    write_file_bytes(path, l.file);
    if (!l.journal.empty()) write_file_bytes(l.journal, l.journal_bytes);
  };
  int states = 0;
  const auto rolls_back_to = [&](const std::string& old_bytes) {
    const JournalRollBack said = roll_back_settings_journal(path);
    EXPECT_FALSE(said.failed) << said.message;
    EXPECT_FALSE(has(said.message, "kept as")) << said.message;
    EXPECT_TRUE(read_file(path) == old_bytes) << "not the old file";
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{SETTINGS_FILE_NAME});
    ++states;
  };
  for (const bool grows : {false, true}) {
    SCOPED_TRACE(grows ? "a save that grows the file" : "a save that keeps the file's size");
    fs::remove(path);
    make_old_file();
    // A small record saved once before leaves the free space its next save takes.
    const auto small = [](int gain) { return Dict{{"camera_settings", Dict{{"gain", gain}}}}; };
    save_camera_record(path, "small", small(1));
    const std::string old_bytes = read_file(path);
    const auto save = [&] {
      if (grows)
        save_camera_record(path, "CX3", larger);
      else
        save_camera_record(path, "small", small(2));
    };
    const std::vector<DiskOperation> ops = operations_of(save);
    EXPECT_EQ(fs::file_size(path) > old_bytes.size(), grows);
    const long after_last_write = step_of(ops, Kind::Write, SETTINGS_FILE_NAME, -1) + 1;
    ASSERT_GT(after_last_write, 1);
    write_file_bytes(path, old_bytes);
    ASSERT_FALSE(save_ends_before_step(after_last_write, save));
    const Left cut = left_now();
    ASSERT_FALSE(cut.journal.empty());
    ASSERT_TRUE(cut.file != old_bytes);

    states = 0;
    for (long first = 1;; ++first) {
      put_back_left(cut);
      const bool first_ended = rolled_back_before_step(first);
      const Left after_first = left_now();
      for (long second = 1;; ++second) {
        SCOPED_TRACE("killed at step " + std::to_string(first) + ", then at step " + std::to_string(second));
        put_back_left(after_first);
        const bool second_ended = rolled_back_before_step(second);
        rolls_back_to(old_bytes);
        if (second_ended || HasFailure()) break;
      }
      put_back_left(after_first);
      std::map<std::string, std::string> before{{SETTINGS_FILE_NAME, after_first.file}};
      if (!after_first.journal.empty()) before[after_first.journal.filename()] = after_first.journal_bytes;
      const std::vector<DiskOperation> next = operations_of([&] { roll_back_settings_journal(path); });
      for (size_t at = 0; at < next.size() && !HasFailure(); ++at)
        for (const Reached& reached : power_cut_variants(at, 2)) {
          SCOPED_TRACE("killed at step " + std::to_string(first) + ", then a power cut after " + std::to_string(at) +
                       " of " + std::to_string(next.size()) + " operations");
          for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
          for (const auto& [name, bytes] : after_power_cut(before, next, at, reached))
            write_file_bytes(dir / name, bytes);
          rolls_back_to(old_bytes);
        }
      if (first_ended || HasFailure()) break;
    }
    std::cout << (grows ? "growing" : "same size") << ": " << states << " states rolled back\n";
  }
}

// On a real file system that runs out of space, mounted where the test runs
// as root, a save that does not fit fails with "not enough space" and
// leaves the file as it was, byte for byte and at its size, and nothing
// beside it: the next start reads it. A small tmpfs, which gives back what
// a reservation that failed allocated, and a small ext4, which keeps it (the
// file grown, the disk full).
TEST_F(SettingsJournal, ASaveThatDoesNotFitARealDiskFailsAndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  ScratchDir images;
  const auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
  struct FileSystem {
    const char* name;
    std::function<std::string(const fs::path& at)> mount;  // why it could not be mounted
  };
  const FileSystem file_systems[] = {
      {"tmpfs",
       [](const fs::path& at) {
         return ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") == 0 ? "" : std::strerror(errno);
       }},
      {"ext4",
       [&](const fs::path& at) -> std::string {
         const fs::path image = images / "ext4.img";
         if (!run("truncate -s 6M '" + image.string() + "'") || !run("mkfs.ext4 -q -F -m 0 '" + image.string() + "'"))
           return "no mkfs.ext4 (e2fsprogs)";
         if (!run("mount -o loop '" + image.string() + "' '" + at.string() + "'")) return "no loop device to mount on";
         return "";
       }},
  };
  Dict big = old_record;
  big.set("gains", wb_plane(7));  // 5 MB
  int tried = 0;
  for (const auto& file_system : file_systems) {
    SCOPED_TRACE(file_system.name);
    ScratchDir mount_point;
    if (const std::string why = file_system.mount(mount_point.path()); !why.empty()) {
      std::cout << "not tried on " << file_system.name << ": " << why << "\n";
      continue;
    }
    ++tried;
    struct Unmount {
      const fs::path& at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mount_point.path()};
    const fs::path folder = mount_point / "settings", file = folder / SETTINGS_FILE_NAME;
    for (const bool in_place : {true, false}) {
      SCOPED_TRACE(in_place ? "in place" : "created");
      fs::remove(file);
      if (in_place) save_camera_record(file, "CX3", old_record);
      const std::string before = in_place ? read_file(file) : "";
      try {
        save_camera_record(file, "big", big);
        ADD_FAILURE() << "saved";
      } catch (const OSError& e) {
        EXPECT_TRUE(has(e.what(), "'" + file.string() + "': there is not enough space for it")) << e.what();
        EXPECT_TRUE(has(e.what(), "; the file was left unchanged")) << e.what();
      }
      EXPECT_EQ(names_in(folder), in_place ? std::vector<std::string>{SETTINGS_FILE_NAME} : std::vector<std::string>{});
      if (in_place) {
        EXPECT_TRUE(read_file(file) == before) << "the file changed: " << before.size() << " bytes before, "
                                               << fs::file_size(file) << " now";
        EXPECT_TRUE(load_settings_file(file).settings.contains("CX3"));
      }
    }
  }
  if (tried == 0) GTEST_SKIP() << "no small file system could be mounted";
}
