#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <csignal>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/errors.hpp"
#include "hdf5_inspect.hpp"
#include "settings_fixtures.hpp"
#include "support/file_size_limit.hpp"
#include "tools/application_utils.hpp"
#include "tools/camera_names.hpp"
#include "tools/hdf5_internal.hpp"
#include "tools/hdf5_utils.hpp"
#include "tools/settings_file/settings_check.hpp"
#include "tools/settings_file/settings_file.hpp"
#include "tools/settings_file/settings_journal.hpp"
#include "tools/settings_file/test_hooks.hpp"

using namespace pelorix;
using namespace pelorix::test_support;
namespace fs = std::filesystem;

// HDF5 1.10 loses one small block on its metadata-checksum error path, which
// the damaged-file tests take on purpose; our own leaks are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libhdf5_serial.so\n"; }

namespace {

const Dict kSmallRecord{{"camera_settings", Dict{{"gain", 5}, {"exposure_time_us", 1000}}},
                        {"pp_settings", Dict{{"basic", Dict{{"rgb_image_size", int_pair(400, 400)}}}}},
                        {"app_settings", Dict{{"camera_name", "left"}}}};

long entries_in(const fs::path& folder) { return long(names_in(folder).size()); }

class SettingsFile : public ::testing::Test {
 protected:
  ScratchDir dir;
  fs::path path = dir / SETTINGS_FILE_NAME;
};

}  // namespace

TEST_F(SettingsFile, ACx3RecordRoundTripsWithItsWhiteBalancePlanes) {
  const Dict record = make_cx3_record(7);
  save_camera_record(path, "CX3-0001", record);
  const auto back = load_camera_record(path, "CX3-0001");
  ASSERT_TRUE(back);
  EXPECT_TRUE(same_value(*back, as_stored(record)));
  const cv::Mat& red = back->at("pp_settings").as_dict().at("whiteBalance").as_dict().at("red_Arr").as_array();
  EXPECT_EQ(red.type(), CV_64F);
  EXPECT_EQ(cv::norm(red, wb_plane(7), cv::NORM_INF), 0.0);
  EXPECT_FALSE(load_camera_record(path, "other"));

  const StoredSettings all = load_settings_file(path);
  EXPECT_TRUE(all.errors.empty());
  EXPECT_EQ(all.settings.keys(), std::vector<std::string>{"CX3-0001"});
  EXPECT_THROW(load_settings_file(dir / "missing.h5"), FileNotFoundError);
}

TEST_F(SettingsFile, ASaveReplacesOneRecordWholeAndLeavesTheRestOfTheFile) {
  // A's planes are default gains (stored as a fill value) and packed gains:
  // both must come through the copies that every later save makes.
  Dict a = kSmallRecord;
  cv::Mat stripes(800, 800, CV_64F);
  for (int r = 0; r < 800; ++r) stripes.row(r).setTo(1.0 + 0.5 * (r % 3));
  a.set("gains", Dict{{"ones", cv::Mat(800, 800, CV_64F, cv::Scalar(1.0))}, {"stripes", stripes}});
  save_camera_record(path, "A", a);
  ASSERT_TRUE(save_application_profile("lab", Dict{{"camera_serials", List{"A"}}}, path).first);
  Dict record = make_cx3_record(1);
  save_camera_record(path, "B", record);
  const auto size_after_first = fs::file_size(path);

  // Keys removed from the record do not come back.
  record.at("pp_settings").as_dict().erase("clahe");
  record.at("app_settings").as_dict().erase("camera_name");
  record.at("camera_settings").as_dict().set("gain", 3.5);
  for (uint32_t i = 0; i < 5; ++i) {
    record.at("pp_settings").as_dict().at("whiteBalance").as_dict().set("red_Arr", wb_plane(100 + i));
    save_camera_record(path, "B", record);
  }
  const auto b = load_camera_record(path, "B");
  ASSERT_TRUE(b);
  EXPECT_TRUE(same_value(*b, as_stored(record)));
  EXPECT_FALSE(b->at("pp_settings").as_dict().contains("clahe"));

  EXPECT_TRUE(same_value(*load_camera_record(path, "A"), as_stored(a)));
  EXPECT_EQ(list_application_profiles(path), std::vector<std::string>{"lab"});
  // The space of the replaced record is reused: saves do not grow the file.
  EXPECT_LT(fs::file_size(path), size_after_first + size_after_first / 10);
  EXPECT_EQ(entries_in(dir.path()), 1);
}

TEST_F(SettingsFile, SerialsThatAreNoRecordNameAreRefused) {
  save_camera_record(path, "A", kSmallRecord);
  const std::string before = read_file(path);
  for (const char* bad : {"", ".", "..", "a/b", "/", "applications"}) {
    try {
      save_camera_record(path, bad, kSmallRecord);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid camera serial '" + std::string(bad) + "'"), std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(read_file(path), before);
}

TEST_F(SettingsFile, AFailedSaveLeavesTheOldRecordReadable) {
  save_camera_record(path, "A", kSmallRecord);
  const std::string before = read_file(path);
  Dict bad = kSmallRecord;
  bad.at("camera_settings").as_dict().set("mixed", List{"a", 1});
  EXPECT_THROW(save_camera_record(path, "A", bad), TypeError);
  EXPECT_EQ(read_file(path), before);
  EXPECT_TRUE(same_value(*load_camera_record(path, "A"), as_stored(kSmallRecord)));
  EXPECT_EQ(entries_in(dir.path()), 1);
}

// Files of other installs use HDF5's default (earliest) format: old-style
// groups, no checksums, arrays contiguous without filters. They read, and a
// save keeps their other records as they were.
TEST_F(SettingsFile, AFileInTheEarliestFormatIsReadAndKept) {
  const cv::Mat plane = wb_plane(9);
  {
    H5Id file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
    SaveAsHDF5::populate_hdf5_group_from_dict(file, Dict{{"OLD-1", kSmallRecord}}, true);
    H5Id g(H5Gopen2(file, "OLD-1/camera_settings", H5P_DEFAULT));
    H5Id fixed(H5Tcopy(H5T_C_S1));
    H5Tset_size(fixed, 5);
    H5Id space(H5Screate(H5S_SCALAR));
    H5Id attr(H5Acreate2(g, "note", fixed, space, H5P_DEFAULT, H5P_DEFAULT));
    H5Awrite(attr, fixed, "hello");
    const hsize_t dims[2] = {800, 800};
    H5Id plane_space(H5Screate_simple(2, dims, nullptr));
    H5Id ds(H5Dcreate2(file, "OLD-1/pp_settings/red_Arr", H5T_IEEE_F64LE, plane_space, H5P_DEFAULT, H5P_DEFAULT,
                       H5P_DEFAULT));
    H5Dwrite(ds, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, plane.data);
  }
  Dict old_expected = as_stored(kSmallRecord).as_dict();
  old_expected.at("camera_settings").as_dict().set("note", "hello");
  old_expected.at("pp_settings").as_dict().set("red_Arr", plane);
  EXPECT_TRUE(same_value(*load_camera_record(path, "OLD-1"), old_expected));

  save_camera_record(path, "NEW-2", make_cx3_record(4));
  ASSERT_TRUE(save_application_profile("lab", Dict{}, path).first);
  const StoredSettings s = load_settings_file(path);
  EXPECT_TRUE(s.errors.empty());
  EXPECT_TRUE(same_value(s.settings.at("OLD-1"), old_expected));
  EXPECT_TRUE(same_value(s.settings.at("NEW-2"), as_stored(make_cx3_record(4))));
}

TEST_F(SettingsFile, ContentOfOtherToolsOutsideTheRecordsIsKept) {
  save_camera_record(path, "A", kSmallRecord);
  edit_settings_file(path, [](hid_t root) {
    const int64_t version = 3;
    H5Id space(H5Screate(H5S_SCALAR));
    H5Id attr(H5Acreate2(root, "format_version", H5T_STD_I64LE, space, H5P_DEFAULT, H5P_DEFAULT));
    H5Awrite(attr, H5T_NATIVE_INT64, &version);
    H5Lcreate_soft("/A", root, "default_camera", H5P_DEFAULT, H5P_DEFAULT);
    return true;
  });
  save_camera_record(path, "A", make_cx3_record(2));
  save_camera_record(path, "B", kSmallRecord);
  const StoredSettings s = load_settings_file(path);
  EXPECT_TRUE(same_value(s.settings.at("format_version"), 3));
  EXPECT_TRUE(same_value(s.settings.at("A"), as_stored(make_cx3_record(2))));
  H5Id file = open_hdf5_file(path, H5Mode::ReadOnly);
  H5L_info_t link{};
  ASSERT_GE(H5Lget_info(file, "default_camera", &link, H5P_DEFAULT), 0);
  EXPECT_EQ(link.type, H5L_TYPE_SOFT);
}

TEST_F(SettingsFile, ALinkedSettingsFileStaysALink) {
  const fs::path real = dir / "real" / "store.h5";
  save_camera_record(real, "A", kSmallRecord);
  fs::create_symlink(real, path);
  EXPECT_EQ(check_settings_file(path).outcome, SettingsFileCheck::Outcome::Readable);
  save_camera_record(path, "B", kSmallRecord);
  ASSERT_TRUE(save_application_profile("lab", Dict{}, path).first);
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(load_settings_file(real).settings.size(), 3u);
}

// A link at the settings file's name whose target is no settings file (a
// file of the user's elsewhere, nothing, an empty file) is reported and left
// alone: nothing is renamed, written or made through it, at start or by a
// save.
TEST_F(SettingsFile, ALinkToNoSettingsFileIsLeftAlone) {
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directory(elsewhere);
  write_file_bytes(elsewhere / "notes.txt", "my notes\n");
  write_file_bytes(elsewhere / "empty.h5", "");
  for (const char* target : {"notes.txt", "missing.h5", "empty.h5"}) {
    SCOPED_TRACE(target);
    fs::create_symlink(elsewhere / target, path);
    const std::string said = "is a link to '" + (elsewhere / target).string() +
                             "', which is not a settings file; it was left alone";
    const SettingsFileCheck check = check_settings_file(path);
    EXPECT_EQ(check.outcome, SettingsFileCheck::Outcome::NotRegular);
    EXPECT_NE(check.message.find(said), std::string::npos) << check.message;
    try {
      save_camera_record(path, "A", kSmallRecord);
      ADD_FAILURE() << "saved through the link";
    } catch (const OSError& e) {
      EXPECT_NE(std::string(e.what()).find(said), std::string::npos) << e.what();
    }
    EXPECT_FALSE(save_application_profile("lab", Dict{}, path).first);
    EXPECT_TRUE(remove_stale_save_copy(path).empty());
    EXPECT_TRUE(roll_back_settings_journal(path).message.empty());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(elsewhere)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"empty.h5", "notes.txt"}));
    EXPECT_EQ(read_file(elsewhere / "notes.txt"), "my notes\n");
    fs::remove(path);
  }
}

namespace {

// A file the way earlier versions wrote it: HDF5's default file creation,
// which does not keep free space.
void write_without_free_space_kept(const fs::path& file, const Dict& content) {
  H5Id fapl(H5Pcreate(H5P_FILE_ACCESS));
  H5Pset_libver_bounds(fapl, H5F_LIBVER_V18, H5F_LIBVER_LATEST);
  H5Id h5(H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl));
  SaveAsHDF5::populate_hdf5_group_from_dict(h5, content, true);
}

// `content` added to such a file in a session of its own.
void add_without_free_space_kept(const fs::path& file, const Dict& content) {
  H5Id fapl(H5Pcreate(H5P_FILE_ACCESS));
  H5Pset_libver_bounds(fapl, H5F_LIBVER_V18, H5F_LIBVER_LATEST);
  H5Id h5(H5Fopen(file.c_str(), H5F_ACC_RDWR, fapl));
  SaveAsHDF5::populate_hdf5_group_from_dict(h5, content, true);
}

}  // namespace

// A save killed at any of its disk steps leaves, once the file is next
// opened, the old content whole (byte for byte) or the new one, and nothing
// beside the file: a save in place, the first save of a file that is
// rebuilt to keep its free space, and the save that creates the file.
TEST_F(SettingsFile, ASaveKilledAtAnyStepLeavesTheOldOrTheNewContent) {
  Dict old_record = kSmallRecord, new_record = kSmallRecord;
  old_record.set("gains", wb_plane(1)(cv::Rect(0, 0, 500, 400)).clone());
  new_record.set("gains", wb_plane(2)(cv::Rect(0, 0, 500, 400)).clone());
  new_record.at("camera_settings").as_dict().set("gain", 6);
  new_record.erase("app_settings");
  const Dict profile{{"camera_serials", List{"CX3"}}};

  struct Case {
    const char* what;
    std::function<void()> make_old;  // none: there is no file
  };
  const Case cases[] = {
      {"in place",
       [&] {
         save_camera_record(path, "other", kSmallRecord);
         save_camera_record(path, "CX3", old_record);
         ASSERT_TRUE(save_application_profile("lab", profile, path).first);
       }},
      {"rebuilt", [&] { write_without_free_space_kept(path, Dict{{"other", kSmallRecord}, {"CX3", old_record}}); }},
      {"created", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string old_bytes;
    if (c.make_old) {
      c.make_old();
      old_bytes = read_file(path);
    }
    int old_seen = 0, new_seen = 0, undone = 0;
    for (long step = 1;; ++step) {
      SCOPED_TRACE("killed at step " + std::to_string(step));
      ASSERT_LT(step, 2000);
      fs::remove(path);
      if (c.make_old) write_file_bytes(path, old_bytes);
      const bool ended = save_ends_before_step(step, [&] { save_camera_record(path, "CX3", new_record); });
      // What the start does first; any open does it as well.
      if (!roll_back_settings_journal(path).message.empty()) ++undone;
      remove_stale_save_copy(path);
      EXPECT_EQ(names_in(dir.path()), fs::exists(path) ? std::vector<std::string>{SETTINGS_FILE_NAME}
                                                        : std::vector<std::string>{});
      if (!fs::exists(path)) {
        ASSERT_FALSE(c.make_old);
        ASSERT_FALSE(ended);
        ++old_seen;
        continue;
      }
      const StoredSettings stored = load_settings_file(path);
      ASSERT_TRUE(stored.errors.empty()) << stored.errors.front();
      const bool is_new = same_value(stored.settings.at("CX3"), as_stored(new_record));
      if (!is_new) {
        ASSERT_TRUE(c.make_old) << "a new file with a mix of records";
        EXPECT_EQ(read_file(path), old_bytes) << "neither the old file nor the new record";
        ++old_seen;
      } else {
        ++new_seen;
      }
      if (c.make_old) {
        EXPECT_TRUE(same_value(stored.settings.at("other"), as_stored(kSmallRecord)));
      }
      if (std::string(c.what) == "in place") {
        EXPECT_EQ(list_application_profiles(path), std::vector<std::string>{"lab"});
      }
      if (ended) {
        EXPECT_TRUE(is_new);
        break;
      }
    }
    std::cout << c.what << ": " << old_seen << " kills left the old content, " << new_seen << " the new, " << undone
              << " by undoing a journal\n";
    EXPECT_GT(old_seen, 0);
    if (std::string(c.what) == "in place") {
      EXPECT_GT(undone, 0);
    }
    fs::remove(path);
  }
}

// Damaged files: a clear error within a second, and the program can go on
// with defaults; a later save never overwrites the damaged file's records.
TEST_F(SettingsFile, ATruncatedOrCorruptFileGivesAClearErrorAndIsNotOverwritten) {
  // A full record with small planes, so that most damage hits metadata.
  Dict a = make_cx3_record(3);
  for (const char* plane : {"red_Arr", "green_Arr", "blue_Arr"})
    a.at("pp_settings").as_dict().at("whiteBalance").as_dict().set(plane, wb_plane(3)(cv::Rect(0, 0, 64, 64)).clone());
  save_camera_record(path, "A", a);
  save_camera_record(path, "B", kSmallRecord);
  ASSERT_TRUE(save_application_profile("lab", Dict{}, path).first);
  const std::string good = read_file(path);
  const size_t size = good.size();

  std::vector<std::pair<std::string, std::string>> damaged{{"empty file", ""},
                                                            {"not HDF5", "exposure_time_us = 50000\n"}};
  for (size_t len : {size_t(7), size_t(100), size_t(2048), size / 2, size - 1})
    damaged.emplace_back("truncated to " + std::to_string(len), good.substr(0, len));
  std::mt19937 rng(7);
  for (int i = 0; i < 40; ++i) {
    const size_t at = size_t(rng() % size);
    std::string bytes = good;
    for (size_t k = at; k < std::min(size, at + 16); ++k) bytes[k] = char(rng());
    damaged.emplace_back("16 bytes garbled at " + std::to_string(at), bytes);
  }

  for (const auto& [what, bytes] : damaged) {
    SCOPED_TRACE(what);
    write_file_bytes(path, bytes);
    // The start-up road: a read-through in a child, then the load itself.
    const SettingsFileCheck check = check_settings_file(path);
    if (check.outcome == SettingsFileCheck::Outcome::MovedAside) {
      EXPECT_EQ(read_file(check.moved_to), bytes);
      fs::remove(check.moved_to);
    } else {
      EXPECT_EQ(check.outcome, SettingsFileCheck::Outcome::Readable) << check.message;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<StoredSettings> before;
    try {
      before = load_settings_file(path);
      for (const auto& e : before->errors) EXPECT_NE(e.find(path.string()), std::string::npos) << e;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
    // Promptly, not after a time limit; generous for a loaded sanitizer run.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    if (!fs::exists(path)) {  // moved aside: the program starts from defaults
      save_camera_record(path, "C", kSmallRecord);
      EXPECT_EQ(load_settings_file(path).settings.keys(), std::vector<std::string>{"C"});
      continue;
    }

    // Going on with defaults: the next save either works on the readable file,
    // keeping every record as readable (or as damaged) as it was, or refuses
    // and leaves the damaged file as it is.
    try {
      save_camera_record(path, "C", kSmallRecord);
      ASSERT_TRUE(before || bytes.empty());
      const StoredSettings after = load_settings_file(path);
      EXPECT_TRUE(same_value(after.settings.at("C"), as_stored(kSmallRecord)));
      if (before) {
        for (const auto& [serial, record] : before->settings) {
          if (serial == "C") continue;
          EXPECT_TRUE(same_value(after.settings.at(serial), record)) << serial;
        }
        EXPECT_EQ(after.errors.size(), before->errors.size());
      }
    } catch (const OSError& e) {
      EXPECT_NE(std::string(e.what()).find("left unchanged"), std::string::npos) << e.what();
      EXPECT_EQ(read_file(path), bytes);
    } catch (const Error& e) {
      // The damage sits where the save must write (the root group itself).
      EXPECT_EQ(read_file(path), bytes) << e.what();
    }
  }
}

TEST_F(SettingsFile, ADamagedRecordCostsOnlyThatRecord) {
  save_camera_record(path, "A", kSmallRecord);
  save_camera_record(path, "B", kSmallRecord);
  // A group that contains itself stands for any record that cannot be read.
  edit_settings_file(path, [](hid_t root) {
    EXPECT_GE(H5Lcreate_hard(root, "B", root, "B/app_settings/loop", H5P_DEFAULT, H5P_DEFAULT), 0);
    return true;
  });
  StoredSettings s = load_settings_file(path);
  EXPECT_EQ(s.settings.keys(), std::vector<std::string>{"A"});
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].rfind("Cannot read 'B' from the settings file '" + path.string() + "': ", 0), 0u)
      << s.errors[0];

  save_camera_record(path, "C", kSmallRecord);
  s = load_settings_file(path);
  EXPECT_EQ(s.settings.keys(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(s.errors.size(), 1u);  // B is still in the file, as damaged as before
}

namespace {

// The offset of the first node of a chunk index (v1 B-tree) in a file's
// bytes: "TREE", node type 1, level, entry count (2 bytes), two sibling
// addresses, then key 0, child 0, key 1, child 1, ... A key of a
// two-dimensional array is chunk size, filter mask and three offsets (32
// bytes); a child is an address (8 bytes).
size_t first_chunk_index_node(const std::string& bytes) {
  size_t tree = bytes.find("TREE");
  while (tree != std::string::npos && bytes[tree + 4] != 1) tree = bytes.find("TREE", tree + 1);
  return tree;
}
constexpr size_t kFirstEntry = 24, kKeyBytes = 32, kEntryBytes = kKeyBytes + 8;

}  // namespace

// A chunk that a damaged index no longer holds, or holds at the place of
// another, would read as zeros or as another part of the array, its checksum
// intact and no error. So would one that a listing of the index still finds
// but the read's own look-up does not (a damaged bound key or entry count).
// The record is reported damaged instead, as one whose chunk fails its
// checksum is, and its values are not used; the other records load. The
// check reads what the load reads: the file is not called readable but
// moved aside, and every other record kept.
TEST_F(SettingsFile, AnArrayWhoseChunkIndexLostAChunkIsADamagedRecord) {
  Dict record = kSmallRecord;
  record.set("gains", wb_plane(3));  // 800 x 800: 20 chunks of 40 rows
  save_camera_record(path, "A", record);
  save_camera_record(path, "B", kSmallRecord);
  const std::string good = read_file(path);
  const size_t node = first_chunk_index_node(good);
  ASSERT_NE(node, std::string::npos);
  haddr_t chunk_at = HADDR_UNDEF;
  hsize_t chunk_size = 0;
  {
    H5Id h5 = open_hdf5_file(path, H5Mode::ReadOnly);
    H5Id gains(H5Dopen2(h5, "A/gains", H5P_DEFAULT));
    unsigned mask = 0;
    hsize_t origin[2] = {};
    H5Id space(H5Dget_space(gains));
    ASSERT_GE(H5Dget_chunk_info(gains, space, 0, origin, &mask, &chunk_at, &chunk_size), 0);
  }
  uint16_t entries = 0;
  std::memcpy(&entries, &good[node + 6], 2);
  ASSERT_EQ(entries, 20);
  const auto key = [&](size_t i) { return node + kFirstEntry + i * kEntryBytes; };
  const auto child = [&](size_t i) { return key(i) + kKeyBytes; };
  // Key 20 bounds the last chunk. A key's first offset (rows) follows chunk
  // size and filter mask.
  const auto move_rows = [&](std::string& b, size_t i, int64_t by) {
    int64_t rows = 0;
    std::memcpy(&rows, &b[key(i) + 8], 8);
    rows += by;
    std::memcpy(&b[key(i) + 8], &rows, 8);
  };

  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"the last chunk dropped", [&](std::string& b) { b[node + 6] = 19; }},
      {"the last two chunks dropped", [&](std::string& b) { b[node + 6] = 18; }},
      {"two places name one chunk", [&](std::string& b) { std::memcpy(&b[child(1)], &good[child(0)], 8); }},
      {"the bound key zeroed", [&](std::string& b) { std::memset(&b[key(20)], 0, kKeyBytes); }},
      {"the bound key's offset moved back", [&](std::string& b) { move_rows(b, 20, -40); }},
      {"31 bytes of the node zeroed", [&](std::string& b) { std::memset(&b[key(20) - 11], 0, 31); }},
      {"the entry count raised", [&](std::string& b) { b[node + 6] = 40; }},
      {"a byte of a chunk flipped", [&](std::string& b) { b[size_t(chunk_at + chunk_size / 2)] ^= 0x10; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    c.damage(bytes);
    write_file_bytes(path, bytes);
    const StoredSettings stored = load_settings_file(path);
    EXPECT_EQ(stored.settings.keys(), std::vector<std::string>{"B"});
    ASSERT_EQ(stored.errors.size(), 1u);
    EXPECT_EQ(stored.errors[0].rfind("Cannot read 'A' from the settings file", 0), 0u) << stored.errors[0];
    EXPECT_NE(stored.errors[0].find("gains"), std::string::npos) << stored.errors[0];
    EXPECT_THROW(load_camera_record(path, "A"), RuntimeError);
    const SettingsFileCheck check = check_settings_file(path);
    ASSERT_EQ(check.outcome, SettingsFileCheck::Outcome::MovedAside) << check.message;
    EXPECT_NE(check.message.find("camera A cannot be read: "), std::string::npos) << check.message;
    EXPECT_EQ(check.kept, std::vector<std::string>{"B"});
    EXPECT_EQ(check.lost, std::vector<std::string>{"A"});
    EXPECT_EQ(read_file(check.moved_to), bytes);
    const StoredSettings kept = load_settings_file(path);
    EXPECT_TRUE(kept.errors.empty());
    EXPECT_EQ(kept.settings.keys(), std::vector<std::string>{"B"});
    fs::remove(check.moved_to);
  }
}

// Damage to the header of the profiles group costs the profiles, damage to
// one profile costs that profile; the records load either way. Byte flips at
// the signature, inside and at the checksum of each header.
TEST_F(SettingsFile, ADamagedProfileCostsOnlyTheProfiles) {
  save_camera_record(path, "A", kSmallRecord);
  ASSERT_TRUE(save_application_profile("lab", Dict{{"camera_serials", List{"A"}}}, path).first);
  ASSERT_TRUE(save_application_profile("line", Dict{{"camera_serials", List{"B"}}}, path).first);
  save_camera_record(path, "B", kSmallRecord);
  const std::string good = read_file(path);

  for (const std::string group : {"applications", "applications/lab"}) {
    H5O_info_t info{};
    write_file_bytes(path, good);
    {
      H5Id file = open_hdf5_file(path, H5Mode::ReadOnly);
      ASSERT_GE(H5Oget_info_by_name2(file, group.c_str(), &info, H5O_INFO_BASIC | H5O_INFO_HDR, H5P_DEFAULT), 0);
      ASSERT_EQ(info.hdr.nchunks, 1u);
    }
    for (hsize_t at : {hsize_t(0), hsize_t(5), info.hdr.space.total / 2, info.hdr.space.total - 1}) {
      SCOPED_TRACE(group + " +" + std::to_string(at));
      std::string bytes = good;
      bytes[size_t(info.addr + at)] ^= 0x21;
      write_file_bytes(path, bytes);
      const StoredSettings s = load_settings_file(path);
      EXPECT_TRUE(same_value(s.settings.at("A"), as_stored(kSmallRecord)));
      EXPECT_TRUE(same_value(s.settings.at("B"), as_stored(kSmallRecord)));
      ASSERT_EQ(s.errors.size(), 1u);
      EXPECT_EQ(s.errors[0].rfind("Cannot read '" + group + "' from the settings file '" + path.string() + "'", 0),
                0u)
          << s.errors[0];
      if (group == "applications") {
        EXPECT_FALSE(s.settings.contains("applications"));
      } else {
        const Dict& profiles = s.settings.at("applications").as_dict();
        EXPECT_EQ(profiles.keys(), std::vector<std::string>{"line"});
      }
    }
  }
}

namespace {

// Opens `fifo` for writing once `limit` has passed, so that a reader waiting
// on it fails the test instead of hanging it.
class FifoWatchdog {
 public:
  FifoWatchdog(fs::path fifo, std::chrono::seconds limit)
      : thread_([this, fifo, limit] {
          std::unique_lock lock(mutex_);
          if (cv_.wait_for(lock, limit, [&] { return done_; })) return;
          while (!done_) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return done_; });
          }
        }) {}
  ~FifoWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

// Only a regular file is read or replaced: a FIFO in its place does not hold
// up a load, and a save never puts a file in place of a FIFO, of a folder or
// of the FIFO a link names.
TEST_F(SettingsFile, OnlyARegularFileIsReadOrReplaced) {
  const fs::path fifo = dir / "pipe", folder = dir / "folder", link = dir / "link";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);
  fs::create_symlink(fifo, link);
  for (const fs::path& p : {fifo, link, folder}) {
    SCOPED_TRACE(p.string());
    FifoWatchdog watchdog(fifo, std::chrono::seconds(5));
    const auto t0 = std::chrono::steady_clock::now();
    try {
      load_settings_file(p);
      ADD_FAILURE() << "loaded";
    } catch (const OSError& e) {
      EXPECT_NE(std::string(e.what()).find(p.string() + "': it is not a regular file"), std::string::npos)
          << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(list_application_profiles(p).empty());
    EXPECT_FALSE(load_application_profile("lab", p).first);
    // Through a link: the link is what is reported.
    const std::string said = p == link ? "which is not a settings file; it was left alone"
                                       : "is not a regular file; it was left unchanged";
    try {
      save_camera_record(p, "A", kSmallRecord);
      ADD_FAILURE() << "saved";
    } catch (const OSError& e) {
      EXPECT_NE(std::string(e.what()).find(said), std::string::npos) << e.what();
    }
    EXPECT_FALSE(save_application_profile("lab", Dict{}, p).first);
    const SettingsFileCheck check = check_settings_file(p);
    EXPECT_EQ(check.outcome, SettingsFileCheck::Outcome::NotRegular);
    EXPECT_NE(check.message.find(p == link ? "which is not a settings file" : "is not a regular file"),
              std::string::npos);
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(folder));
}

// A link found at the name of a working file or a journal is never written
// through.
TEST_F(SettingsFile, ALinkAtAWorkingFileNameIsNotFollowed) {
  const fs::path victim = dir / "victim.txt";
  write_file_bytes(victim, "keep me");
  for (const char* serial : {"A", "B"}) {  // without and with a settings file
    for (const char* name : {".saving", ".saving-AAAAAA", ".journal-AAAAAA"})
      if (const fs::path link = dir / ("." + std::string(SETTINGS_FILE_NAME) + name); !fs::is_symlink(link))
        fs::create_symlink(victim, link);
    save_camera_record(path, serial, kSmallRecord);
    EXPECT_EQ(read_file(victim), "keep me");
  }
  EXPECT_EQ(load_settings_file(path).settings.keys(), (std::vector<std::string>{"A", "B"}));
}

// Working files left by a killed save (or a killed note of the last check)
// go at the next start, unless a save holds the folder now; a folder under
// such a name is no working file and stays.
TEST_F(SettingsFile, StaleWorkingFilesAreRemovedUnlessASaveHoldsTheFolder) {
  const std::string base = "." + std::string(SETTINGS_FILE_NAME);
  const std::vector<fs::path> work{dir / (base + ".saving"), dir / (base + ".salvaged-0a1b2c"),
                                   dir / (base + ".saving-AAAAAA"), dir / ("." + base + ".checked.Ab12Cd")};
  save_camera_record(path, "A", kSmallRecord);
  for (const fs::path& p : work) write_file_bytes(p, "half a copy");
  {
    const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_TRUE(remove_stale_save_copy(path).empty());
    ::close(held);
  }
  for (const fs::path& p : work) EXPECT_TRUE(fs::exists(p));
  std::vector<fs::path> removed = remove_stale_save_copy(path);
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> expected = work;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_EQ(load_settings_file(path).settings.keys(), std::vector<std::string>{"A"});
  EXPECT_TRUE(remove_stale_save_copy(path).empty());

  fs::create_directory(work[2]);
  EXPECT_TRUE(remove_stale_save_copy(path).empty());
  EXPECT_TRUE(fs::is_directory(work[2]));
}

TEST_F(SettingsFile, AReadableFileIsCheckedAndLeftInPlace) {
  SettingsFileCheck check = check_settings_file(path);
  EXPECT_EQ(check.outcome, SettingsFileCheck::Outcome::Missing);
  EXPECT_TRUE(check.message.empty());

  Dict record = kSmallRecord;
  record.set("calibration", wb_plane(1)(cv::Rect(0, 0, 200, 200)).clone());
  save_camera_record(path, "A", record);
  ASSERT_TRUE(save_application_profile("lab", Dict{}, path).first);
  const std::string before = read_file(path);
  check = check_settings_file(path);
  EXPECT_EQ(check.outcome, SettingsFileCheck::Outcome::Readable) << check.message;
  EXPECT_TRUE(check.message.empty());
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(entries_in(dir.path()), 1);
}

// A read that crashes, aborts or hangs in the child gets the file moved aside,
// kept under a dated name; the record that other children still read goes
// into a new file at its name.
TEST_F(SettingsFile, AReadThatDiesOrHangsMovesTheFileAside) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> read;
    std::chrono::milliseconds limit;
    const char* why;
  };
  const Case cases[] = {
      {"crash", [](const fs::path&) { std::raise(SIGSEGV); }, 30s, "(signal 11)"},
      {"abort", [](const fs::path&) { std::abort(); }, 30s, "(signal 6)"},
      // Long enough for the reads of what is kept, also under a sanitizer.
      {"hang", [](const fs::path&) { for (;;) ::pause(); }, 3s, "did not finish within 3 s"},
  };
  std::set<fs::path> moved;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_camera_record(path, "A", kSmallRecord);
    const std::string bytes = read_file(path);
    const SettingsFileCheck check = check_settings_file(path, c.limit, c.read);
    ASSERT_EQ(check.outcome, SettingsFileCheck::Outcome::MovedAside) << check.message;
    EXPECT_EQ(check.moved_to.parent_path(), dir.path());
    EXPECT_EQ(check.moved_to.filename().string().rfind(std::string(SETTINGS_FILE_NAME) + ".damaged-", 0), 0u);
    EXPECT_EQ(read_file(check.moved_to), bytes);
    moved.insert(check.moved_to);
    for (const std::string& part : {path.string(), check.moved_to.string(), std::string(c.why)})
      EXPECT_NE(check.message.find(part), std::string::npos) << check.message;

    EXPECT_EQ(check.kept, std::vector<std::string>{"A"});
    EXPECT_NE(check.message.find("kept in a new settings file: camera A."), std::string::npos) << check.message;
    save_camera_record(path, "B", kSmallRecord);
    EXPECT_EQ(load_settings_file(path).settings.keys(), (std::vector<std::string>{"A", "B"}));
    fs::remove(path);
  }
  EXPECT_EQ(moved.size(), 3u);  // each keeps its own name
}

// The end of a reader that cannot be learnt (a program that ignores SIGCHLD
// has its children reaped by the system) says nothing of the file: it is
// neither passed as read through nor taken for damaged, but left unchecked.
TEST_F(SettingsFile, AReaderWhoseEndCannotBeLearntLeavesTheFileUnchecked) {
  save_camera_record(path, "A", kSmallRecord);
  const std::string bytes = read_file(path);
  const int status = status_in_child([&] {
    std::signal(SIGCHLD, SIG_IGN);
    const SettingsFileCheck check =
        check_settings_file(path, std::chrono::seconds(10), [](const fs::path&) { std::raise(SIGSEGV); });
    ::_exit(10 + int(check.outcome));
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 10 + int(SettingsFileCheck::Outcome::Unchecked));
  EXPECT_EQ(read_file(path), bytes);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{SETTINGS_FILE_NAME});
}

// A file that HDF5 refuses, whose records or profiles cannot be listed, or
// one of whose records or profiles would fail to load, is moved aside at
// start like one that crashes the reader: the records and profiles still
// readable go into a new file, else the program starts from defaults and the
// next save starts a new file.
TEST_F(SettingsFile, AFileThatCannotBeReadAsAWholeIsMovedAside) {
  save_camera_record(path, "A", kSmallRecord);
  save_camera_record(path, "B", kSmallRecord);
  ASSERT_TRUE(save_application_profile("lab", Dict{{"camera_serials", List{"A"}}}, path).first);
  ASSERT_TRUE(save_application_profile("line", Dict{{"camera_serials", List{"B"}}}, path).first);
  const std::string good = read_file(path);
  edit_settings_file(path, [](hid_t root) {  // a record that contains itself
    EXPECT_GE(H5Lcreate_hard(root, "B", root, "B/app_settings/loop", H5P_DEFAULT, H5P_DEFAULT), 0);
    return true;
  });
  const std::string record_loop = read_file(path);
  write_file_bytes(path, good);

  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> kept = {};
  };
  const Case cases[] = {
      {"cut to half", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"not HDF5", "exposure_time_us = 50000\n"},
      {"root group damaged", with_damaged_header(path, good, "/")},
      {"profiles group damaged", with_damaged_header(path, good, "applications"), {"A", "B"}},
      {"one profile damaged", with_damaged_header(path, good, "applications/lab"), {"A", "B", "applications/line"}},
      {"one record damaged", record_loop, {"A", "applications/lab", "applications/line"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file_bytes(path, c.bytes);
    const SettingsFileCheck check = check_settings_file(path);
    ASSERT_EQ(check.outcome, SettingsFileCheck::Outcome::MovedAside) << check.message;
    EXPECT_EQ(check.kept, c.kept);
    EXPECT_EQ(fs::exists(path), !c.kept.empty());
    EXPECT_EQ(read_file(check.moved_to), c.bytes);
    for (const std::string& part : {path.string(), check.moved_to.string(), std::string("cannot be read as a whole")})
      EXPECT_NE(check.message.find(part), std::string::npos) << check.message;
    save_camera_record(path, "C", kSmallRecord);
    ASSERT_TRUE(save_application_profile("new", Dict{}, path).first);
    std::vector<std::string> keys;
    for (const std::string& name : c.kept)
      if (name.find('/') == std::string::npos) keys.push_back(name);
    keys.insert(keys.end(), {"C", "applications"});
    EXPECT_EQ(load_settings_file(path).settings.keys(), keys);
    fs::remove(path);
    fs::remove(check.moved_to);
  }
}

// A chunk index carries no checksum, and damage there can pass a read of
// the whole file. The first save of a file that does not keep its free space
// rebuilds it, copying each dataset by value, element by element as a read
// reads it, never by the library's object copy, which walks the index and
// dies on such damage (at every start, once the file was saved in a child).
// Whether the start-up check read the file first or not (another tool wrote
// it since), and beside a record whose header is damaged as well, the save
// goes through, and every other record that read whole before reads the
// same after.
TEST_F(SettingsFile, ADamagedChunkIndexNeverKillsTheSaveThatRebuildsTheFile) {
  Dict chunked = kSmallRecord, saved = kSmallRecord;
  chunked.set("plane", wb_plane(1)(cv::Rect(0, 0, 60, 60)).clone());  // large enough to be chunked
  saved.at("camera_settings").as_dict().set("gain", 42);
  struct Damage {
    const char* what;
    size_t at;
    uint32_t value;
    size_t width;
  };
  const Damage damages[] = {{"entry count", 6, 100, 2}, {"chunk size", kFirstEntry, 1u << 20, 4}};
  for (const bool header_too : {false, true})
    for (const bool checked : {true, false})
      for (const auto& damage : damages) {
        SCOPED_TRACE(std::string(damage.what) + (header_too ? ", A's header damaged too" : "") +
                     (checked ? ", checked first" : ""));
        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
        // B holds the file's only chunked array.
        write_without_free_space_kept(path, Dict{{"A", kSmallRecord}, {"B", chunked}, {"C", kSmallRecord}});
        std::string bytes = read_file(path);
        if (header_too) bytes = with_damaged_header(path, bytes, "A");
        const size_t node = first_chunk_index_node(bytes);
        ASSERT_NE(node, std::string::npos);
        std::memcpy(&bytes[node + damage.at], &damage.value, damage.width);
        write_file_bytes(path, bytes);
        const StoredSettings before = load_settings_file(path);
        if (checked) {
          // What fails to load moves the file aside, the rest kept.
          const SettingsFileCheck check = check_settings_file(path);
          EXPECT_EQ(check.outcome, before.errors.empty() ? SettingsFileCheck::Outcome::Readable
                                                         : SettingsFileCheck::Outcome::MovedAside)
              << check.message;
        }
        // In a child: a crash of the library ends it, not the test.
        const int status = status_in_child([&] { save_camera_record(path, "A", saved); });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "save ended with status " << status;
        const StoredSettings after = load_settings_file(path);
        ASSERT_TRUE(after.settings.contains("A"));
        EXPECT_TRUE(same_value(after.settings.at("A"), as_stored(saved)));
        for (const auto& [serial, value] : before.settings) {
          const Value* now = after.settings.get(serial);
          if (serial == "A") continue;
          EXPECT_TRUE(now && same_value(*now, value)) << serial;
        }
      }
}

// The texts of a file lie in heaps that carry no checksum and are read only
// with the texts: damage there passes every open and listing, and a read of
// the texts crashes or hangs the library. The first save of a file that
// does not keep its free space reads every text to rebuild it, also where
// this program never checked the file (another tool wrote it since): the
// save ends within its bound, the file is moved aside as damaged, and the
// record is saved beside every other record.
TEST_F(SettingsFile, ADamagedTextHeapNeitherKillsNorHangsTheSaveThatRebuildsTheFile) {
  Dict damaged = kSmallRecord, saved = kSmallRecord;
  damaged.at("app_settings").as_dict().set("camera_name", "the camera whose texts are damaged");
  saved.at("camera_settings").as_dict().set("gain", 42);
  // The size of the heap object that holds the text: far past its heap (its
  // copy runs off the heap), or one that ends the object where it begins
  // (the parse of the heap never ends).
  const std::pair<const char*, uint64_t> damages[] = {{"crashes", uint64_t(1) << 40}, {"hangs", ~uint64_t(15)}};
  for (const auto& [what, size] : damages) {
    SCOPED_TRACE(what);
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    write_without_free_space_kept(path, Dict{{"A", kSmallRecord}, {"B", kSmallRecord}});
    // Texts written in a session of their own go into a heap of their own.
    add_without_free_space_kept(path, Dict{{"C", damaged}});
    std::string bytes = read_file(path);
    const size_t text = bytes.find("the camera whose texts are damaged");
    ASSERT_NE(text, std::string::npos);
    std::memcpy(&bytes[text - 8], &size, sizeof size);
    write_file_bytes(path, bytes);

    // In a child, waited for a minute at most: a crash or a hang of the
    // library ends it, not the test.
    const pid_t child = ::fork();
    if (child == 0) {
      int status = 1;
      try {
        save_camera_record(path, "A", saved);
        const std::vector<SettingsFileCheck> moved = take_settings_files_moved_by_saves(path);
        status = moved.size() == 1 && moved[0].outcome == SettingsFileCheck::Outcome::MovedAside &&
                         moved[0].lost == std::vector<std::string>{"C"} &&
                         moved[0].message.find("is damaged (reading or copying it ") != std::string::npos
                     ? 0
                     : 2;
      } catch (...) {
      }
      ::_exit(status);
    }
    int status = 0;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         ::waitpid(child, &status, WNOHANG) == 0;) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status)));
    const StoredSettings stored = load_settings_file(path);
    EXPECT_TRUE(stored.errors.empty());
    ASSERT_EQ(stored.settings.keys(), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(same_value(stored.settings.at("A"), as_stored(saved)));
    EXPECT_TRUE(same_value(stored.settings.at("B"), as_stored(kSmallRecord)));
    const std::vector<std::string> names = names_in(dir.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], SETTINGS_FILE_NAME);
    EXPECT_EQ(names[1].rfind(std::string(SETTINGS_FILE_NAME) + ".damaged-", 0), 0u) << names[1];
    EXPECT_EQ(read_file(dir / names[1]), bytes);
  }
}

// A moved file costs only what cannot be read: every record and profile a
// child process reads goes, from its values, into a new file at the old
// name, the user is told which were kept and which not, and the damaged file
// lies beside it unchanged.
TEST_F(SettingsFile, AMovedFileKeepsItsReadableRecordsAndProfiles) {
  const Dict records{{"A", make_cx3_record(1)}, {"B", kSmallRecord}};
  for (const auto& [serial, record] : records) save_camera_record(path, serial, record.as_dict());
  ASSERT_TRUE(save_application_profile("line", Dict{{"camera_serials", List{"B"}}}, path).first);
  ASSERT_TRUE(save_application_profile("lab", Dict{{"app_id", "lab_capture"}, {"camera_serials", List{"A"}}}, path)
                  .first);
  const std::string good = read_file(path);
  const fs::path original = dir / "original.h5";
  write_file_bytes(original, good);
  // The text heap: a length far past it kills the reader of the profile
  // "lab". Its texts are the last stored: the heap's texts after a damaged
  // one read as empty, with no error HDF5 gives.
  std::string heap_damaged = good;
  const size_t text = good.find("lab_capture");
  ASSERT_NE(text, std::string::npos);
  const uint64_t huge = uint64_t(1) << 40;
  std::memcpy(&heap_damaged[text - 8], &huge, sizeof huge);
  write_file_bytes(path, with_damaged_header(path, good, "B"));
  const std::string record_and_profiles_damaged = with_damaged_header(path, read_file(path), "applications");
  write_file_bytes(path, good);

  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> kept, lost;
    const char* told;
  };
  const Case cases[] = {
      {"the profiles group damaged", with_damaged_header(path, good, "applications"), {"A", "B"}, {"applications"},
       "kept in a new settings file: camera A, camera B. Not kept: the application profiles ("},
      {"a profile that kills the reader", heap_damaged, {"A", "B", "applications/line"}, {"applications/lab"},
       "kept in a new settings file: camera A, camera B, profile 'line'. Not kept: profile 'lab' ("},
      {"a record and the profiles group damaged", record_and_profiles_damaged, {"A"}, {"B", "applications"},
       "kept in a new settings file: camera A. Not kept: camera B ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file_bytes(path, c.bytes);
    const SettingsFileCheck check = check_settings_file(path);
    ASSERT_EQ(check.outcome, SettingsFileCheck::Outcome::MovedAside) << check.message;
    EXPECT_EQ(check.kept, c.kept);
    EXPECT_EQ(check.lost, c.lost);
    EXPECT_NE(check.message.find(c.told), std::string::npos) << check.message;
    EXPECT_EQ(read_file(check.moved_to), c.bytes);

    // The new file is sound and holds the kept entries as they were stored.
    EXPECT_EQ(check_settings_file(path).outcome, SettingsFileCheck::Outcome::Readable);
    const StoredSettings stored = load_settings_file(path);
    EXPECT_TRUE(stored.errors.empty());
    std::vector<std::string> profiles;
    for (const std::string& name : c.kept) {
      if (name.rfind("applications/", 0) == 0) {
        profiles.push_back(name.substr(13));
        const auto [kept, error] = load_application_profile(profiles.back(), path);
        ASSERT_TRUE(kept) << error;
        EXPECT_TRUE(same_value(*kept, *load_application_profile(profiles.back(), original).first));
      } else {
        EXPECT_TRUE(same_value(stored.settings.at(name), as_stored(records.at(name)))) << name;
      }
    }
    EXPECT_EQ(list_application_profiles(path), profiles);
    fs::remove(path);
    fs::remove(check.moved_to);
  }
}

namespace {

// Record "A" and `count` profiles "p00", "p01", ... the way a version that
// wrote HDF5's earliest format left them: the profiles group a symbol table,
// its links in a B-tree of nodes ("SNOD") of at most 32 links each.
void write_profiles_in_a_symbol_table(const fs::path& file, int count) {
  H5Id h5(H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
  H5Id record(H5Gcreate2(h5, "A", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  SaveAsHDF5::populate_hdf5_group_from_dict(record, kSmallRecord, true);
  H5Id apps(H5Gcreate2(h5, APPLICATIONS_GROUP_NAME, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  for (int i = 0; i < count; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "p%02d", i);
    H5Id profile(H5Gcreate2(apps, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    SaveAsHDF5::populate_hdf5_group_from_dict(
        profile, Dict{{"app_id", "simple_capture"}, {"created", "2024-05-02T10:11:12"}, {"camera_serials", "[\"A\"]"}},
        true);
  }
}

}  // namespace

// A damaged index of the profiles group that lists only some of its
// profiles: the file is moved aside, the profiles listed are kept, and the
// user is told that the others could not be listed, and why.
TEST_F(SettingsFile, ASalvageOfProfilesListedInPartSaysTheRestCouldNotBeListed) {
  write_profiles_in_a_symbol_table(path, 40);
  std::string bytes = read_file(path);
  std::vector<size_t> nodes;
  for (size_t at = bytes.find("SNOD"); at != std::string::npos; at = bytes.find("SNOD", at + 1)) nodes.push_back(at);
  ASSERT_GE(nodes.size(), 3u);  // the root's, and two or more of the profiles group
  bytes[nodes.back() + 3] = 'X';
  write_file_bytes(path, bytes);
  // What HDF5 lists of the group now, before it fails.
  std::vector<std::string> listed;
  {
    H5Id h5 = open_hdf5_file(path, H5Mode::ReadOnly);
    H5Id apps = open_hdf5_group(h5, APPLICATIONS_GROUP_NAME);
    Hdf5Quiet quiet;
    hsize_t at = 0;
    const herr_t listing = H5Literate(
        apps, H5_INDEX_NAME, H5_ITER_INC, &at,
        [](hid_t, const char* name, const H5L_info_t*, void* out) -> herr_t {
          static_cast<std::vector<std::string>*>(out)->push_back(std::string("applications/") + name);
          return 0;
        },
        &listed);
    ASSERT_LT(listing, 0);
  }
  ASSERT_GT(listed.size(), 0u);
  ASSERT_LT(listed.size(), 40u);

  const SettingsFileCheck check = check_settings_file(path);
  ASSERT_EQ(check.outcome, SettingsFileCheck::Outcome::MovedAside) << check.message;
  std::vector<std::string> kept = {"A"};
  kept.insert(kept.end(), listed.begin(), listed.end());
  EXPECT_EQ(check.kept, kept);
  EXPECT_EQ(check.lost, std::vector<std::string>{"applications/"});
  EXPECT_NE(check.message.find("Not kept: the profiles that could not be listed (cannot list the members of "
                               "'/applications': "),
            std::string::npos)
      << check.message;
  EXPECT_EQ(settings_entry_label("applications/"), "the profiles that could not be listed");
  EXPECT_EQ(list_application_profiles(path).size(), listed.size());
}

namespace {

// A read in the check's child that finds the file damaged as a whole: the
// salvage that follows meets the damage of each case.
void damaged_as_a_whole(const fs::path&) { throw RuntimeError("damaged for the test"); }

}  // namespace

// A salvage keeps each record and profile as soon as a child has read it
// whole. Entries that crash or hang the reader cost themselves alone, each
// named with the reason, and the check with its salvage ends within twice its
// limit; so does a crash after every entry was read.
TEST_F(SettingsFile, ASalvageKeepsWhatItReadAndNamesWhatItLost) {
  using namespace std::chrono_literals;
  for (const char* serial : {"A", "B", "C", "D", "E"}) save_camera_record(path, serial, kSmallRecord);
  ASSERT_TRUE(save_application_profile("lab", Dict{{"camera_serials", List{"A"}}}, path).first);
  const std::string good = read_file(path);
  // A text of the file's own, stored last in the text heap, whose length
  // runs far past it: its read kills the reader after every entry was read.
  edit_settings_file(path, [](hid_t root) {
    SaveAsHDF5::populate_hdf5_group_from_dict(root, Dict{{"made_by", "another tool of the lab"}}, true);
    return true;
  });
  std::string attribute_crashes = read_file(path);
  const size_t text = attribute_crashes.find("another tool of the lab");
  ASSERT_NE(text, std::string::npos);
  const uint64_t huge = uint64_t(1) << 40;
  std::memcpy(&attribute_crashes[text - 8], &huge, sizeof huge);

  struct Case {
    const char* what;
    std::string bytes;
    std::function<void(const fs::path&)> read;
    std::set<std::string> failing;
    std::function<void(const std::string&)> fail;
    std::vector<std::string> kept, lost;
    const char* why;
  };
  const Case cases[] = {
      {"two records crash the reader", good, damaged_as_a_whole, {"B", "D"},
       [](const std::string&) { std::raise(SIGSEGV); }, {"A", "C", "E", "applications/lab"}, {"B", "D"},
       "camera B (reading or copying it "},
      {"a record and a profile hang the reader, another record crashes it", good, damaged_as_a_whole,
       {"B", "D", "applications/lab"},
       [](const std::string& entry) {
         if (entry == "D") std::raise(SIGSEGV);
         for (;;) ::pause();
       },
       {"A", "C", "E"}, {"B", "D", "applications/lab"}, "camera B (reading it did not finish within "},
      {"the file's own text crashes the reader", attribute_crashes, {}, {}, {},
       {"A", "B", "C", "D", "E", "applications/lab"}, {"/"},
       "Not kept: what the file holds beside its records (reading or copying it "},
  };
  // Each hang costs a quarter of the limit: two leave half of it for the
  // reads, enough on a loaded machine.
  const auto limit = 8s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file_bytes(path, c.bytes);
    const auto start = std::chrono::steady_clock::now();
    const SettingsFileCheck check = check_settings_file(path, limit, c.read, {}, [&](const std::string& entry) {
      if (c.failing.count(entry)) c.fail(entry);
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * limit + 5s);
    ASSERT_EQ(check.outcome, SettingsFileCheck::Outcome::MovedAside) << check.message;
    EXPECT_EQ(check.kept, c.kept);
    EXPECT_EQ(check.lost, c.lost);
    EXPECT_NE(check.message.find(c.why), std::string::npos) << check.message;
    std::vector<std::string> keys;
    for (const std::string& name : c.kept)
      if (name.rfind("applications/", 0) != 0) keys.push_back(name);
    if (keys.size() < c.kept.size()) keys.push_back("applications");
    EXPECT_EQ(load_settings_file(path).settings.keys(), keys);
    fs::remove(path);
    fs::remove(check.moved_to);
  }
}

// A profile whose text damage left empty or cut is no profile to keep: the
// salvage names it with the reason, and its load says it is damaged, not
// missing.
TEST_F(SettingsFile, AProfileWhoseTextDoesNotParseIsDamagedNotMissing) {
  save_camera_record(path, "A", kSmallRecord);
  const Dict session{{"serial", "A"}, {"pp_settings", Dict{{"basic", Dict{{"gain_of_the_bench", 12345}}}}}};
  ASSERT_TRUE(save_application_profile("bench", Dict{{"sessions", List{session}}}, path).first);
  ASSERT_TRUE(save_application_profile("line", Dict{}, path).first);
  const std::string good = read_file(path);
  const size_t text = good.find("{\"basic\": {\"gain_of_the_bench\": 12345}}");
  ASSERT_NE(text, std::string::npos);
  struct Case {
    const char* what;
    size_t at;  // the byte of the text set to NUL
  };
  const Case cases[] = {{"emptied", text}, {"cut", text + 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    bytes[c.at] = '\0';
    write_file_bytes(path, bytes);
    const auto [profile, message] = load_application_profile("bench", path);
    EXPECT_FALSE(profile);
    EXPECT_NE(message.find("the stored profile 'bench' is damaged: its text 'session_0/pp_settings' cannot be read"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("not found"), std::string::npos) << message;

    const SettingsFileCheck check = check_settings_file(path, std::chrono::seconds(30), damaged_as_a_whole);
    ASSERT_EQ(check.outcome, SettingsFileCheck::Outcome::MovedAside) << check.message;
    EXPECT_EQ(check.kept, (std::vector<std::string>{"A", "applications/line"}));
    EXPECT_EQ(check.lost, std::vector<std::string>{"applications/bench"});
    EXPECT_NE(check.message.find("Not kept: profile 'bench' (the stored profile 'bench' is damaged"),
              std::string::npos)
        << check.message;
    EXPECT_EQ(list_application_profiles(path), std::vector<std::string>{"line"});
    fs::remove(path);
    fs::remove(check.moved_to);
  }
}

// A file this program checked or saved last, unchanged since, needs no read
// at the next start; one copied in (a new inode) or written in place by
// anything else is read through again, also after this program saved into
// it: the save does not read what it does not change (a profiles group that
// cannot be opened), which the read at the next start finds.
TEST_F(SettingsFile, OnlyAFileChangedSinceThisProgramLastHadItIsReadAgain) {
  using O = SettingsFileCheck::Outcome;
  const auto without_reading = [&] {
    const auto known = settings_file_check_without_reading(path);
    return known ? std::optional<O>(known->outcome) : std::nullopt;
  };
  EXPECT_EQ(without_reading(), O::Missing);
  save_camera_record(path, "A", kSmallRecord);
  EXPECT_EQ(without_reading(), O::Readable);
  const std::string bytes = read_file(path);

  const fs::path copy = dir / "copied.h5";
  write_file_bytes(copy, bytes);
  fs::rename(copy, path);  // copied in from elsewhere
  EXPECT_EQ(without_reading(), std::nullopt);
  EXPECT_EQ(check_settings_file(path).outcome, O::Readable);
  EXPECT_EQ(without_reading(), O::Readable);

  write_file_bytes(path, bytes);  // the same bytes, written by another program
  EXPECT_EQ(without_reading(), std::nullopt);
  // A check that found damage notes nothing.
  write_file_bytes(path, "not a settings file");
  const SettingsFileCheck check = check_settings_file(path);
  EXPECT_EQ(check.outcome, O::MovedAside);
  EXPECT_EQ(without_reading(), O::Missing);
  write_file_bytes(path, bytes);
  EXPECT_EQ(without_reading(), std::nullopt);

  ASSERT_TRUE(save_application_profile("lab", Dict{}, path).first);
  write_file_bytes(path, with_damaged_header(path, read_file(path), "applications"));
  save_camera_record(path, "B", kSmallRecord);
  EXPECT_EQ(without_reading(), std::nullopt);
  const SettingsFileCheck profiles_damaged = check_settings_file(path);
  EXPECT_EQ(profiles_damaged.outcome, O::MovedAside) << profiles_damaged.message;
  EXPECT_EQ(profiles_damaged.kept, (std::vector<std::string>{"A", "B"}));
  fs::remove(profiles_damaged.moved_to);
}

namespace {

// A read for the check's child that waits until `go` exists, then reads the
// file through, or finds it damaged.
std::function<void(const fs::path&)> read_after(const fs::path& go, bool damaged) {
  return [go, damaged](const fs::path&) {
    while (!fs::exists(go)) ::usleep(1000);
    if (damaged) throw RuntimeError("damaged for the test");
  };
}

}  // namespace

// The check runs beside its caller: the constructor returns while the child
// still reads, and every open of the file in this process waits until the
// outcome is in force: the read made meanwhile gets the checked file, or what
// was kept of a damaged one, never the damaged file.
TEST_F(SettingsFile, TheCheckRunsBesideItsCallerAndOpensWaitForIt) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    bool damaged;
    SettingsFileCheck::Outcome outcome;
  };
  const Case cases[] = {{"readable", false, SettingsFileCheck::Outcome::Readable},
                        {"damaged", true, SettingsFileCheck::Outcome::MovedAside}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path go = dir / "go";
    fs::remove(go);
    save_camera_record(path, "A", kSmallRecord);
    // Copied in from elsewhere: read through.
    write_file_bytes(dir / "copy.h5", read_file(path));
    fs::rename(dir / "copy.h5", path);
    std::mutex mutex;
    std::vector<std::string> events;
    const auto event = [&](const std::string& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    };
    std::optional<SettingsFileCheck> outcome;
    SettingsFileCheckRun run(
        path, [&](const std::string& status) { event("progress: " + status); },
        [&](const SettingsFileCheck& check) {
          outcome = check;
          event("done");
        },
        30s, read_after(go, c.damaged));
    ASSERT_TRUE(run.running());
    EXPECT_TRUE(hdf5_file_held(path));
    std::thread reader([&] {
      // The check's processes may still be letting go of the file's lock
      // when the file is released here: a refused lock is tried again, and
      // any other failure is an event, not an end of the test program.
      for (int attempt = 0;; ++attempt) {
        try {
          const StoredSettings stored = load_settings_file(path);
          event("read " + std::to_string(stored.settings.size()));
          return;
        } catch (const std::exception& e) {
          if (attempt < 50 && std::string(e.what()).find("unable to lock file") != std::string::npos) {
            std::this_thread::sleep_for(100ms);
            continue;
          }
          event(std::string("read failed: ") + e.what());
          return;
        }
      }
    });
    write_file_bytes(go, "");
    reader.join();
    ASSERT_TRUE(run.wait(30s));
    EXPECT_FALSE(hdf5_file_held(path));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->outcome, c.outcome) << outcome->message;
    EXPECT_EQ(events.front(), "progress: Checking the settings file…");
    EXPECT_EQ(events.back(), "read 1");
    EXPECT_EQ(events[events.size() - 2], "done");
    if (c.damaged) {
      EXPECT_EQ(outcome->kept, std::vector<std::string>{"A"});
    }
    fs::remove(path);
    if (!outcome->moved_to.empty()) fs::remove(outcome->moved_to);
  }
  // A file this program saved last is decided at once, without a child.
  save_camera_record(path, "A", kSmallRecord);
  std::optional<SettingsFileCheck> outcome;
  SettingsFileCheckRun run(path, {}, [&](const SettingsFileCheck& check) { outcome = check; });
  EXPECT_FALSE(run.running());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->outcome, SettingsFileCheck::Outcome::Readable);
}

// While the check of this process has moved a damaged file aside and not
// yet put what it kept at its name, nothing stands there: a read of the
// file, its camera names or its profiles waits for the outcome, as every
// open of the file does, and finds what was kept, never "no file".
TEST_F(SettingsFile, AReadWhileTheCheckMovesTheFileAsideWaitsForWhatItKept) {
  using namespace std::chrono_literals;
  save_camera_record(path, "A", kSmallRecord);
  ASSERT_TRUE(save_application_profile("lab", Dict{{"camera_serials", List{"A"}}}, path).first);
  // Held as SettingsFileCheckRun holds the file it checks; the salvage's
  // reader waits at its first entry until told, the file moved aside.
  hold_hdf5_file(path);
  const fs::path at_entry = dir / "at-entry", go = dir / "go";
  SettingsFileCheck checked;
  std::thread check([&] {
    checked = check_settings_file(path, 30s, damaged_as_a_whole, {}, [&](const std::string&) {
      ::close(::open(at_entry.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      while (!fs::exists(go)) ::usleep(1000);
    });
    release_hdf5_file(path);
  });
  for (const auto give_up = std::chrono::steady_clock::now() + 30s;
       !fs::exists(at_entry) && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(fs::exists(at_entry));
  EXPECT_FALSE(fs::exists(path));

  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::string> read;
  const auto reading = [&](std::function<std::string()> what) {
    return std::thread([&, what] {
      std::string got;
      try {
        got = what();
      } catch (const std::exception& e) {
        got = e.what();
      }
      std::lock_guard lock(mutex);
      read.push_back(got);
      ended.notify_all();
    });
  };
  std::vector<std::thread> readers;
  readers.push_back(
      reading([&] { return "records: " + ::testing::PrintToString(load_settings_file(path).settings.keys()); }));
  readers.push_back(reading([&] { return "profiles: " + ::testing::PrintToString(list_application_profiles(path)); }));
  readers.push_back(reading([&] { return "names: " + ::testing::PrintToString(load_camera_names(path).names); }));
  readers.push_back(reading([&] {
    const auto [profile, message] = load_application_profile("lab", path);
    return "profile lab: " + (profile ? std::string("read") : message);
  }));
  {
    // A read that does not wait ends meanwhile.
    std::unique_lock lock(mutex);
    ended.wait_for(lock, 1s, [&] { return !read.empty(); });
    EXPECT_TRUE(read.empty()) << read[0];
  }
  write_file_bytes(go, "");
  check.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(checked.outcome, SettingsFileCheck::Outcome::MovedAside) << checked.message;
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, (std::vector<std::string>{"names: { (\"A\", \"left\") }", "profile lab: read",
                                            "profiles: { \"lab\" }", "records: { \"A\", \"applications\" }"}));
}

// The check's own process can end before its outcome is told (killed, out
// of time) after it moved a damaged file aside: the file is reported where
// it lies, not as a file that could not be checked, and what the salvage
// under way left beside it goes.
TEST_F(SettingsFile, ACheckThatEndsAfterMovingTheFileAsideSaysWhereItIs) {
  using namespace std::chrono_literals;
  save_camera_record(path, "A", kSmallRecord);
  write_file_bytes(dir / "copy.h5", read_file(path));
  fs::rename(dir / "copy.h5", path);
  const std::string base = "." + std::string(SETTINGS_FILE_NAME) + ".salvaged-";
  const fs::path moved = dir / (std::string(SETTINGS_FILE_NAME) + ".damaged-20240502-101112");
  std::optional<SettingsFileCheck> outcome;
  // The read, in a child of the check's process: it does what that process
  // does up to part of a salvage, then ends that process.
  SettingsFileCheckRun run(
      path, {}, [&](const SettingsFileCheck& check) { outcome = check; }, 30s, [&](const fs::path& file) {
        fs::rename(file, moved);
        write_file_bytes(dir / (base + "Ab12Cd"), "half a file");
        fs::create_directory(dir / (base + "Ab12Cd-Ef34Gh"));
        write_file_bytes(dir / (base + "Ab12Cd-Ef34Gh") / "0-0.h5", "an entry");
        ::kill(::getppid(), SIGKILL);
      });
  ASSERT_TRUE(run.wait(30s));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->outcome, SettingsFileCheck::Outcome::MovedAside) << outcome->message;
  EXPECT_EQ(outcome->moved_to, moved);
  EXPECT_EQ(outcome->message.find("could not be checked"), std::string::npos) << outcome->message;
  EXPECT_NE(outcome->message.find(moved.string()), std::string::npos) << outcome->message;
  EXPECT_TRUE(outcome->refusal.empty());
  EXPECT_FALSE(hdf5_file_refusal(path));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{moved.filename().string()});
  save_camera_record(path, "B", kSmallRecord);
  EXPECT_EQ(load_settings_file(path).settings.keys(), std::vector<std::string>{"B"});
}

// A program that closes gives the check up: one still reading ends at once
// and leaves the file as it was, nothing moved, written or noted beside it,
// so that the next start reads it through again; this run neither reads nor
// saves it from then on.
TEST_F(SettingsFile, ACheckGivenUpWhileItReadsLeavesTheFileAsItWas) {
  using namespace std::chrono_literals;
  save_camera_record(path, "A", kSmallRecord);
  write_file_bytes(dir / "copy.h5", read_file(path));
  fs::rename(dir / "copy.h5", path);
  const std::string bytes = read_file(path);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // The note of the file saved before it was replaced by the copy.
  const fs::path note = dir / ("." + std::string(SETTINGS_FILE_NAME) + ".checked");
  const std::string noted = read_file(note);
  ScratchDir elsewhere;
  const fs::path reading = elsewhere / "reading";
  std::optional<SettingsFileCheck> outcome;
  SettingsFileCheckRun run(
      path, {}, [&](const SettingsFileCheck& check) { outcome = check; }, 30s, [reading](const fs::path&) {
        write_file_bytes(reading, "");
        for (;;) ::pause();
      });
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !fs::exists(reading) && std::chrono::steady_clock::now() < until;)
    ::usleep(1000);
  ASSERT_TRUE(fs::exists(reading));
  run.give_up();
  EXPECT_FALSE(run.running());
  EXPECT_TRUE(run.given_up());
  EXPECT_FALSE(hdf5_file_held(path));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->outcome, SettingsFileCheck::Outcome::Unchecked);
  EXPECT_NE(outcome->message.find("checked at the next start"), std::string::npos) << outcome->message;
  EXPECT_THROW(save_camera_record(path, "B", kSmallRecord), OSError);
  EXPECT_EQ(read_file(path), bytes);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(read_file(note), noted);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{SETTINGS_FILE_NAME});
  EXPECT_FALSE(settings_file_check_without_reading(path));
}

namespace {

// The check as a user without privileges sees it. Root may write any file,
// so under root the check runs in a child as the user "nobody".
constexpr uid_t kNobody = 65534;
SettingsFileCheck check_as_user(const fs::path& file) {
  if (::geteuid() != 0) return check_settings_file(file);
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const SettingsFileCheck check = check_settings_file(file);
    const std::string text = std::to_string(int(check.outcome)) + "\n" + check.message;
    ::_exit(::write(out[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 3);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  SettingsFileCheck check;
  const size_t line = text.find('\n');
  if (line == std::string::npos) return check;
  check.outcome = SettingsFileCheck::Outcome(std::stoi(text.substr(0, line)));
  check.message = text.substr(line + 1);
  return check;
}

}  // namespace

// A file the user may read but not save is loaded and reported once at start
// with the reason; one the user may not read is reported likewise. Neither
// is moved.
TEST_F(SettingsFile, AFileThatCannotBeSavedIsReportedWithTheReason) {
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? kNobody : ::geteuid();
  struct Case {
    const char* what;
    mode_t file_mode;
    bool others_file;  // owned by root, the user being "nobody"
    mode_t folder_mode;
    SettingsFileCheck::Outcome outcome;
    const char* reason;
  };
  using O = SettingsFileCheck::Outcome;
  const Case cases[] = {
      {"read-only", 0444, false, 0755, O::NoAccess, "cannot be saved: it is read-only."},
      {"another user's", 0644, true, 0777, O::NoAccess, "cannot be saved: it belongs to another user."},
      {"in a read-only folder", 0644, false, 0555, O::NoAccess, "cannot be saved: its folder"},
      {"not readable", 0000, false, 0755, O::NoAccess, "cannot be read (Permission denied)"},
      {"writable", 0644, false, 0755, O::Readable, ""},
  };
  fs::permissions(dir.path(), fs::perms(0755));
  save_camera_record(dir / "good.h5", "A", kSmallRecord);
  const std::string good = read_file(dir / "good.h5");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.others_file && !root) continue;  // only root can give a file away
    const fs::path folder = dir / c.what, file = folder / SETTINGS_FILE_NAME;
    fs::create_directory(folder);
    write_file_bytes(file, good);
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chown(file.c_str(), c.others_file ? 0 : user, c.others_file ? 0 : user), 0);
    ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    const SettingsFileCheck check = check_as_user(file);
    EXPECT_EQ(check.outcome, c.outcome) << check.message;
    EXPECT_NE(check.message.find(c.reason), std::string::npos) << check.message;
    if (c.outcome == O::NoAccess) {
      EXPECT_NE(check.message.find(file.string()), std::string::npos);
    }
    ::chmod(folder.c_str(), 0755);
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(read_file(file), good);
  }
}

namespace {

// The exit status of `body` run in a child process as a user without
// privileges (under root, "nobody"), or with `privileged` as this process's
// user.
int status_as_user(const std::function<int()>& body, bool privileged = false) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!privileged && ::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
    int status = 1;
    try {
      status = body();
    } catch (...) {
    }
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

}  // namespace

// A save leaves the file its owner's, with its mode: the program of a user
// refuses a file of another user, and root may save anyone's. A save that
// writes a new file (a rebuild, a save into an empty file) gives it the
// owner, group and mode of the file it replaces; a user who cannot give
// them (not root: here a user of the file's group) rebuilds nothing and
// saves in place, and cannot save into an empty file.
TEST_F(SettingsFile, ASaveThatWritesANewFileKeepsTheFilesOwnerAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kOwner = kNobody - 1;
  constexpr mode_t kMode = 0664;
  Dict saved = kSmallRecord;
  saved.at("camera_settings").as_dict().set("gain", 42);
  struct Case {
    const char* what;
    bool earlier_version;  // else an empty file
    bool by_root;          // else by "nobody", of the file's group
    bool saved, replaced;
  };
  const Case cases[] = {
      {"an earlier version's file saved by root", true, true, true, true},
      {"an empty file saved by root", false, true, true, true},
      {"an earlier version's file saved by a user of its group", true, false, true, false},
      {"an empty file saved by a user of its group", false, false, false, false},
  };
  fs::permissions(dir.path(), fs::perms(0777));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    if (c.earlier_version)
      write_without_free_space_kept(path, Dict{{"A", kSmallRecord}, {"B", kSmallRecord}});
    else
      write_file_bytes(path, "");
    ASSERT_EQ(::chown(path.c_str(), kOwner, kNobody), 0);
    ASSERT_EQ(::chmod(path.c_str(), kMode), 0);
    struct stat before {}, after {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const auto save = [&] {
      save_camera_record(path, "A", saved);
      return 0;
    };
    const int status = c.by_root ? status_in_child([&] { save(); }) : status_as_user(save);
    EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.saved) << "status " << status;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, kOwner);
    EXPECT_EQ(after.st_gid, kNobody);
    EXPECT_EQ(after.st_mode & 07777, kMode);
    EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
    if (c.saved) {
      EXPECT_TRUE(same_value(load_camera_record(path, "A").value_or(Dict{}), as_stored(saved)));
    } else {
      EXPECT_EQ(read_file(path), "");
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{SETTINGS_FILE_NAME});
  }
}

// A salvage leaves the new file the damaged file's owner's, with its group
// and mode: the program of that user refuses a file of another user. Root's
// salvage gives them (the start-up check's, and a save's that cannot
// replace a damaged record); a user who cannot (here "nobody", of the
// file's group) puts the damaged file back at its name for its owner's
// program, and neither reads nor saves it in this run.
TEST_F(SettingsFile, ASalvageKeepsTheDamagedFilesOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kOwner = kNobody - 1;
  constexpr mode_t kMode = 0664;
  for (const char* serial : {"A", "B", "C"}) save_camera_record(path, serial, kSmallRecord);
  const std::string damaged = with_damaged_header(path, read_file(path), "A");
  Dict saved = kSmallRecord;
  saved.at("camera_settings").as_dict().set("gain", 42);
  struct Case {
    const char* what;
    bool by_root, check;  // else a save of the damaged record
  };
  const Case cases[] = {
      {"the check by root", true, true},
      {"a save by root", true, false},
      {"the check by a user of the file's group", false, true},
      {"a save by a user of the file's group", false, false},
  };
  fs::permissions(dir.path(), fs::perms(0777));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    write_file_bytes(path, damaged);
    ASSERT_EQ(::chown(path.c_str(), kOwner, kNobody), 0);
    ASSERT_EQ(::chmod(path.c_str(), kMode), 0);
    // The check's outcome, or 0 for a save made.
    const auto body = [&] {
      if (c.check) return int(check_settings_file(path).outcome);
      save_camera_record(path, "A", saved);
      return 0;
    };
    const int status = status_as_user(body, c.by_root);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, kOwner);
    EXPECT_EQ(after.st_gid, kNobody);
    EXPECT_EQ(after.st_mode & 07777, kMode);
    if (!c.by_root) {
      EXPECT_EQ(WEXITSTATUS(status), c.check ? int(SettingsFileCheck::Outcome::Unsafe) : 1);
      EXPECT_TRUE(read_file(path) == damaged);
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{SETTINGS_FILE_NAME});
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), c.check ? int(SettingsFileCheck::Outcome::MovedAside) : 0);
    const StoredSettings stored = load_settings_file(path);
    EXPECT_TRUE(stored.errors.empty());
    const std::vector<std::string> kept = c.check ? std::vector<std::string>{"B", "C"}
                                                  : std::vector<std::string>{"A", "B", "C"};
    EXPECT_EQ(stored.settings.keys(), kept);
    if (!c.check) {
      EXPECT_TRUE(same_value(stored.settings.at("A"), as_stored(saved)));
    }
    EXPECT_EQ(entries_in(dir.path()), 2);  // and the damaged file, moved aside
  }
}

// A damaged file that cannot be moved aside, and a file that could not be
// checked, stay where they are: the user is told the program starts from
// defaults, so nothing in the program reads the file for the rest of the run
// (a read could crash it) and saves are refused with the reason.
TEST_F(SettingsFile, AFileLeftInPlaceDamagedOrUncheckedIsNeitherReadNorSaved) {
  save_camera_record(path, "A", kSmallRecord);
  ASSERT_TRUE(save_application_profile("lab", Dict{}, path).first);
  const std::string good = read_file(path);
  std::string crashing = good;  // a text's length far past its heap
  const size_t text = good.find("simple_capture");
  ASSERT_NE(text, std::string::npos);
  const uint64_t huge = uint64_t(1) << 40;
  std::memcpy(&crashing[text - 8], &huge, sizeof huge);
  fs::remove(path);

  const uid_t user = ::geteuid() == 0 ? kNobody : ::geteuid();
  struct Case {
    const char* what;
    std::string bytes;
    bool held_by_another_program;
    std::function<void(const fs::path&)> read;
    SettingsFileCheck::Outcome outcome;
  };
  using O = SettingsFileCheck::Outcome;
  const Case cases[] = {
      {"damaged in a read-only folder", crashing, false, {}, O::Unsafe},
      {"written by another program", good, true, [](const fs::path&) { throw RuntimeError("half written"); },
       O::Unchecked},
  };
  fs::permissions(dir.path(), fs::perms(0755));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir / c.what, file = folder / SETTINGS_FILE_NAME;
    fs::create_directory(folder);
    write_file_bytes(file, c.bytes);
    ASSERT_EQ(::chown(file.c_str(), user, user), 0);
    ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (c.held_by_another_program) {
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    // Each refusal has its own exit status.
    const int status = status_as_user([&] {
      // The check waits that long for the other program.
      set_settings_file_wait_for_tests(std::chrono::milliseconds(300));
      const SettingsFileCheck check = check_settings_file(file, std::chrono::seconds(10), c.read);
      // The other program is done with it now; it was not checked all the same.
      ::flock(held, LOCK_UN);
      if (check.outcome != c.outcome) return 10;
      if (check.message.find("neither reads nor saves this file until it is started again") == std::string::npos)
        return 11;
      try {
        load_settings_file(file);
        return 12;
      } catch (const OSError& e) {
        if (std::string(e.what()).find("not read or saved until the program is started again") == std::string::npos)
          return 13;
      }
      try {
        load_camera_record(file, "A");
        return 14;
      } catch (const Error&) {
      }
      if (!list_application_profiles(file).empty() || load_application_profile("lab", file).first) return 15;
      try {
        save_camera_record(file, "B", kSmallRecord);
        return 16;
      } catch (const OSError&) {
      }
      if (save_application_profile("line", Dict{}, file).first) return 17;
      return 0;
    });
    ::close(held);
    ::chmod(folder.c_str(), 0755);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                : "refusal " + std::to_string(WEXITSTATUS(status)) + " missing");
    EXPECT_EQ(read_file(file), c.bytes);
  }
}

// A full disk, or a file-size limit below what a save needs, fails the
// save before anything of the file changes: the error names the file and
// says there is not enough space and that the file was left unchanged;
// nothing is left beside it, the program goes on, and the next save fails
// with the same words (said once on screen). In a child process: the limit
// is the process's, and HDF5 must not meet a failed write there.
TEST_F(SettingsFile, ASaveWithoutSpaceFailsBeforeTheFileChanges) {
  Dict calibrated = kSmallRecord;
  calibrated.set("gains", wb_plane(5)(cv::Rect(0, 0, 400, 400)).clone());
  struct Case {
    const char* what;
    bool file_exists;
    std::function<void()> fill_disk;
  };
  const auto size_limit = [](rlim_t bytes) {
    return [bytes] {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{bytes, bytes};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    };
  };
  const Case cases[] = {
      {"a file-size limit below the file", true, size_limit(1000 * 1024)},
      {"a file-size limit below a new file", false, size_limit(64 * 1024)},
      {"a full disk", true, [] { fail_space_reservation_for_tests(ENOSPC); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path);
    if (c.file_exists) {
      save_camera_record(path, "A", calibrated);
      save_camera_record(path, "B", calibrated);
      ASSERT_GT(fs::file_size(path), 1000u * 1024u);
    }
    const std::string before = c.file_exists ? read_file(path) : "";
    const int status = status_in_child([&] {
      c.fill_disk();
      std::string first;
      for (const char* serial : {"C", "A"}) {
        try {
          Dict record = calibrated;
          record.at("camera_settings").as_dict().set("gain", 9);
          save_camera_record(path, serial, record);
          ::_exit(10);
        } catch (const OSError& e) {
          const std::string said = e.what();
          for (const std::string& part : {"'" + path.string() + "'", std::string("not enough space"),
                                          std::string("the file was left unchanged")})
            if (said.find(part) == std::string::npos) ::_exit(11);
          if (!first.empty() && said.substr(said.find("': ")) != first.substr(first.find("': "))) ::_exit(12);
          first = said;
        }
      }
      if (c.file_exists && save_application_profile("lab", Dict{}, path).first) ::_exit(13);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status)));
    EXPECT_EQ(names_in(dir.path()), c.file_exists ? std::vector<std::string>{SETTINGS_FILE_NAME}
                                                  : std::vector<std::string>{});
    if (c.file_exists) {
      EXPECT_EQ(read_file(path), before);
    }
  }
  // With the space back the same save goes through.
  save_camera_record(path, "C", calibrated);
  EXPECT_EQ(load_settings_file(path).settings.keys(), (std::vector<std::string>{"A", "B", "C"}));
}

// Planted at the names that working files of saves and salvages take, a
// folder or a file of someone else's blocks no save and no salvage, and is
// left where it is.
TEST_F(SettingsFile, NamesPlantedBesideTheFileBlockNoSaveOrSalvage) {
  const std::string base = "." + std::string(SETTINGS_FILE_NAME);
  for (const char* name : {".saving", ".salvaged", ".journal-AAAAAA", ".saving-AAAAAA", ".salvaged-AAAAAA"})
    fs::create_directory(dir / (base + name));
  write_file_bytes(dir / (base + ".journal-BBBBBB"), "someone else's file");
  const std::vector<std::string> planted = names_in(dir.path());

  save_camera_record(path, "A", kSmallRecord);  // creates the file
  save_camera_record(path, "B", kSmallRecord);  // in place
  ASSERT_TRUE(save_application_profile("lab", Dict{}, path).first);
  write_without_free_space_kept(path, load_settings_file(path).settings);
  save_camera_record(path, "C", kSmallRecord);  // rebuilt
  EXPECT_EQ(load_settings_file(path).settings.keys(), (std::vector<std::string>{"A", "B", "C", "applications"}));

  // A check that finds the file damaged keeps what it can read of it.
  const SettingsFileCheck check =
      check_settings_file(path, std::chrono::seconds(10), [](const fs::path&) { std::abort(); });
  ASSERT_EQ(check.outcome, SettingsFileCheck::Outcome::MovedAside) << check.message;
  EXPECT_EQ(check.kept, (std::vector<std::string>{"A", "B", "C", "applications/lab"}));
  fs::remove(check.moved_to);
  std::vector<std::string> expected = planted;
  expected.push_back(SETTINGS_FILE_NAME);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_EQ(read_file(dir / (base + ".journal-BBBBBB")), "someone else's file");
}

// A file left in place unread at start (refused for this run) is not saved
// either when it is empty, as the notice says.
TEST_F(SettingsFile, AnEmptyFileRefusedAtStartIsNotSaved) {
  write_file_bytes(path, "");
  refuse_hdf5_file(path, "another program was writing it at start");
  EXPECT_THROW(save_camera_record(path, "A", kSmallRecord), OSError);
  EXPECT_FALSE(save_application_profile("lab", Dict{}, path).first);
  EXPECT_EQ(read_file(path), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{SETTINGS_FILE_NAME});
}

// A file that does not keep its free space (an earlier version's) is rebuilt
// into one that does at its first save; from then on the saves of a record
// reuse the space they free, and the other content stays.
TEST_F(SettingsFile, AFileThatDoesNotKeepItsFreeSpaceIsRebuiltOnceAndStopsGrowing) {
  Dict record = kSmallRecord;
  const auto with_gains = [&](uint32_t seed) {
    record.set("gains", wb_plane(seed)(cv::Rect(0, 0, 600, 600)).clone());
    return record;
  };
  write_without_free_space_kept(path, Dict{{"A", with_gains(1)}, {"B", kSmallRecord}});
  const auto keeps_free_space = [&] {
    H5Id file = open_hdf5_file(path, H5Mode::ReadOnly);
    H5Id fcpl(H5Fget_create_plist(file));
    H5F_fspace_strategy_t strategy{};
    hbool_t persist = false;
    hsize_t threshold = 0;
    H5Pget_file_space_strategy(fcpl, &strategy, &persist, &threshold);
    return bool(persist);
  };
  EXPECT_FALSE(keeps_free_space());
  save_camera_record(path, "A", with_gains(2));
  EXPECT_TRUE(keeps_free_space());
  const auto first = fs::file_size(path);
  for (uint32_t seed = 3; seed < 23; ++seed) save_camera_record(path, "A", with_gains(seed));
  EXPECT_LT(fs::file_size(path), first + first / 4);
  const StoredSettings stored = load_settings_file(path);
  EXPECT_TRUE(same_value(stored.settings.at("A"), as_stored(with_gains(22))));
  EXPECT_TRUE(same_value(stored.settings.at("B"), as_stored(kSmallRecord)));
}

// A record whose object header is damaged cannot be deleted, so it cannot be
// replaced: the file is damaged. The save moves it aside as the start-up
// check does, keeps what can be read of it in a new file at its name, and
// is made there; nothing readable is lost, and later saves go on.
TEST_F(SettingsFile, ASaveThatCannotReplaceADamagedRecordMovesTheFileAsideAndKeepsTheRest) {
  for (const char* serial : {"A", "B", "C"}) save_camera_record(path, serial, kSmallRecord);
  ASSERT_TRUE(save_application_profile("lab", Dict{{"camera_serials", List{"C"}}}, path).first);
  const std::string good = read_file(path);
  // One flipped bit in each of two object headers.
  std::string damaged = with_damaged_header(path, good, "A", 0x04);
  write_file_bytes(path, damaged);
  damaged = with_damaged_header(path, damaged, "B", 0x10);
  write_file_bytes(path, damaged);

  Dict record = kSmallRecord;
  record.at("camera_settings").as_dict().set("gain", 42);
  save_camera_record(path, "A", record);
  std::vector<fs::path> moved;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind(std::string(SETTINGS_FILE_NAME) + ".damaged-", 0) == 0)
      moved.push_back(e.path());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(read_file(moved[0]), damaged);
  StoredSettings stored = load_settings_file(path);
  EXPECT_TRUE(stored.errors.empty());
  EXPECT_EQ(stored.settings.keys(), (std::vector<std::string>{"A", "C", "applications"}));
  EXPECT_TRUE(same_value(stored.settings.at("A"), as_stored(record)));
  EXPECT_EQ(list_application_profiles(path), std::vector<std::string>{"lab"});

  save_camera_record(path, "B", record);
  EXPECT_EQ(load_settings_file(path).settings.keys(), (std::vector<std::string>{"A", "B", "C", "applications"}));
}

namespace {

// The damaged file a save moved aside in `folder` (none: empty).
fs::path moved_aside_in(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(std::string(SETTINGS_FILE_NAME) + ".damaged-", 0) == 0) return e.path();
  return {};
}

}  // namespace

// HDF5 reads a file's free-space data only when a save allocates or frees
// space, and can no longer close a file whose free-space data it failed to
// read: the file stays open in the process for good. The check reads that
// data and a save into a file not read through since it last changed reads
// it in a child first: damaged, the file is moved aside and salvaged, the
// save made in what was kept, and no HDF5 object is left open.
TEST_F(SettingsFile, DamagedFreeSpaceDataIsFoundBeforeASaveMeetsIt) {
  for (const char* serial : {"A", "B", "C"}) save_camera_record(path, serial, kSmallRecord);
  save_camera_record(path, "B", kSmallRecord);  // frees the old record's space
  const std::string good = read_file(path);
  Dict record = kSmallRecord;
  record.at("camera_settings").as_dict().set("gain", 42);
  const std::vector<std::string> all{"A", "B", "C"};
  for (const char* block : {"FSHD", "FSSE"}) {  // a free-space manager's header, its sections
    const size_t at = good.find(block);
    ASSERT_NE(at, std::string::npos) << block;
    std::string damaged = good;
    damaged[at + 8] ^= 0x10;
    for (const char* serial : {"", "A", "D"}) {  // the check, a save of a record it holds, of a new one
      SCOPED_TRACE(std::string(block) + " " + (*serial ? std::string("save of ") + serial : "check"));
      for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
      write_file_bytes(path, damaged);
      const ssize_t open_before = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL);
      std::vector<std::string> kept = all;
      if (*serial) {
        EXPECT_NO_THROW(save_camera_record(path, serial, record));
        EXPECT_EQ(take_settings_files_moved_by_saves(path).size(), 1u);
        if (std::string(serial) == "D") kept.push_back("D");
      } else {
        const SettingsFileCheck check = check_settings_file(path);
        EXPECT_EQ(check.outcome, SettingsFileCheck::Outcome::MovedAside) << check.message;
        EXPECT_NE(check.message.find("free-space data"), std::string::npos) << check.message;
        EXPECT_EQ(check.kept, all);
      }
      EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), open_before);
      const fs::path moved = moved_aside_in(dir.path());
      ASSERT_FALSE(moved.empty());
      EXPECT_TRUE(read_file(moved) == damaged);
      EXPECT_EQ(entries_in(dir.path()), 2);
      const StoredSettings stored = load_settings_file(path);
      EXPECT_TRUE(stored.errors.empty());
      EXPECT_EQ(stored.settings.keys(), kept);
      if (*serial) {
        EXPECT_TRUE(same_value(stored.settings.at(serial), as_stored(record)));
      }
    }
  }
}

// A profile save into a file whose profiles group cannot be opened goes the
// way of a record save into a damaged record: the file is moved aside, what
// can be read of it kept in a new file at its name, and the profile saved
// there.
TEST_F(SettingsFile, AProfileSaveIntoADamagedProfilesGroupMovesTheFileAsideAndKeepsTheRecords) {
  for (const char* serial : {"A", "B"}) save_camera_record(path, serial, kSmallRecord);
  ASSERT_TRUE(save_application_profile("lab", Dict{{"camera_serials", List{"A"}}}, path).first);
  const std::string damaged = with_damaged_header(path, read_file(path), "applications");
  write_file_bytes(path, damaged);
  const ssize_t open_before = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL);

  const SaveResult saved = save_application_profile("line", Dict{{"camera_serials", List{"B"}}}, path);

  EXPECT_TRUE(saved.first) << saved.second;
  EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), open_before);
  const fs::path moved = moved_aside_in(dir.path());
  ASSERT_FALSE(moved.empty());
  EXPECT_TRUE(read_file(moved) == damaged);
  const std::vector<SettingsFileCheck> told = take_settings_files_moved_by_saves(path);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].message.rfind("The settings file '" + path.string() +
                                      "' is damaged (cannot open the profiles group 'applications': it is damaged (",
                                  0),
            0u)
      << told[0].message;
  EXPECT_NE(told[0].message.find("). It was moved to '" + moved.string() +
                                 "'. What could be read of it was kept in a new settings file: camera A, camera B."),
            std::string::npos)
      << told[0].message;
  EXPECT_EQ(told[0].lost, std::vector<std::string>{"applications"});
  const StoredSettings stored = load_settings_file(path);
  EXPECT_TRUE(stored.errors.empty());
  EXPECT_EQ(stored.settings.keys(), (std::vector<std::string>{"A", "B", "applications"}));
  EXPECT_EQ(list_application_profiles(path), std::vector<std::string>{"line"});
}

// Versions that kept the settings file in the package folder: the user's
// folder starts with a copy, made once; a file of the user's is never
// replaced, and the old file stays where it was.
TEST_F(SettingsFile, ThePackageFoldersSettingsFileIsCopiedOnceAndNeverOverAFile) {
  const fs::path old_file = dir / "package" / SETTINGS_FILE_NAME;
  const fs::path file = dir / "user" / "Pelorix" / SETTINGS_FILE_NAME;
  save_camera_record(old_file, "A", kSmallRecord);
  const std::string old_bytes = read_file(old_file);

  SettingsFileAdoption adoption = adopt_settings_file(old_file, file);
  EXPECT_TRUE(adoption.copied);
  for (const fs::path& p : {old_file, file}) EXPECT_NE(adoption.message.find(p.string()), std::string::npos);
  EXPECT_EQ(read_file(file), old_bytes);
  EXPECT_EQ(read_file(old_file), old_bytes);
  // The copy and the note that it was made; no working copy is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 2);

  save_camera_record(file, "B", kSmallRecord);
  const std::string user_bytes = read_file(file);
  adoption = adopt_settings_file(old_file, file);
  EXPECT_FALSE(adoption.copied);
  EXPECT_TRUE(adoption.message.empty()) << adoption.message;
  EXPECT_EQ(read_file(file), user_bytes);

  // Nothing to copy: no old file, or none named (the settings folder is set).
  const fs::path fresh = dir / "fresh" / "Pelorix" / SETTINGS_FILE_NAME;
  for (const fs::path& none : {dir / "package" / "missing.h5", fs::path()}) {
    adoption = adopt_settings_file(none, fresh);
    EXPECT_FALSE(adoption.copied);
    EXPECT_TRUE(adoption.message.empty());
    EXPECT_FALSE(fs::exists(fresh));
  }
  // A folder that cannot be made: said, and nothing is lost.
  write_file_bytes(dir / "blocked", "x");
  adoption = adopt_settings_file(old_file, dir / "blocked" / SETTINGS_FILE_NAME);
  EXPECT_FALSE(adoption.copied);
  EXPECT_EQ(adoption.message.rfind("Could not copy the settings file '" + old_file.string() + "'", 0), 0u)
      << adoption.message;
  EXPECT_EQ(read_file(old_file), old_bytes);
  // A copy that does not fit (a file-size limit, as a full disk) is said
  // with the system's reason and leaves nothing in the user's folder.
  const fs::path full = dir / "full" / "Pelorix" / SETTINGS_FILE_NAME;
  const ChildEnd end = run_with_file_size_limit(rlim_t(old_bytes.size() / 2), [&] {
    const SettingsFileAdoption a = adopt_settings_file(old_file, full);
    const bool said = a.message.find(std::strerror(EFBIG)) != std::string::npos;
    if (a.copied || !said) std::fprintf(stderr, "said: %s\n", a.message.c_str());
    return a.copied || !said ? 1 : 0;
  });
  EXPECT_TRUE(end.exited_with(0));
  EXPECT_EQ(names_in(full.parent_path()), std::vector<std::string>{});
}

// The copy is made once only. A file the user deleted to start afresh, or
// one moved aside as damaged before anything was saved, does not come back
// from the package folder at the next start; nor does the user's own file,
// found at an earlier start, once it is deleted.
TEST_F(SettingsFile, ThePackageFoldersSettingsFileDoesNotComeBackAtALaterStart) {
  const fs::path old_file = dir / "package" / SETTINGS_FILE_NAME;
  save_camera_record(old_file, "OLD", kSmallRecord);
  struct Case {
    const char* what;
    std::function<void(const fs::path& file)> first_start;
  };
  const Case cases[] = {
      {"copied, then deleted",
       [&](const fs::path& file) {
         EXPECT_TRUE(adopt_settings_file(old_file, file).copied);
         fs::remove(file);
       }},
      {"copied, then moved aside as damaged",
       [&](const fs::path& file) {
         EXPECT_TRUE(adopt_settings_file(old_file, file).copied);
         write_file_bytes(file, "damaged");
         EXPECT_EQ(check_settings_file(file).outcome, SettingsFileCheck::Outcome::MovedAside);
       }},
      {"the user's own, then deleted",
       [&](const fs::path& file) {
         save_camera_record(file, "MINE", kSmallRecord);
         EXPECT_FALSE(adopt_settings_file(old_file, file).copied);
         fs::remove(file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir / c.what / "Pelorix" / SETTINGS_FILE_NAME;
    c.first_start(file);
    ASSERT_FALSE(fs::exists(file));
    const SettingsFileAdoption next = adopt_settings_file(old_file, file);
    EXPECT_FALSE(next.copied) << next.message;
    EXPECT_FALSE(fs::exists(file));
  }
}

// Damage in the heap that holds the texts can crash the HDF5 library itself,
// which checks nothing there: the child takes the crash, not the program.
TEST_F(SettingsFile, AStringHeapThatCrashesTheLibraryCostsOnlyTheChild) {
  save_camera_record(path, "A", kSmallRecord);
  ASSERT_TRUE(save_application_profile("lab", Dict{}, path).first);
  std::string bytes = read_file(path);
  // A heap object is a 16-byte header (index, references, reserved, size)
  // followed by its bytes: a size far past the heap.
  const size_t text = bytes.find("simple_capture");
  ASSERT_NE(text, std::string::npos);
  const uint64_t huge = uint64_t(1) << 40;
  std::memcpy(&bytes[text - 8], &huge, sizeof huge);
  write_file_bytes(path, bytes);

  const SettingsFileCheck check = check_settings_file(path);
  ASSERT_EQ(check.outcome, SettingsFileCheck::Outcome::MovedAside) << check.message;
  EXPECT_EQ(read_file(check.moved_to), bytes);
  // The record is read again in a child of its own, past the profile that
  // kills the reader.
  EXPECT_EQ(check.kept, std::vector<std::string>{"A"});
  EXPECT_EQ(check.lost, std::vector<std::string>{"applications/lab"});
  // "crashed", or the exit status a sanitizer ends a crash with.
  EXPECT_NE(check.message.find("Not kept: profile 'lab' (reading or copying it "), std::string::npos)
      << check.message;
  EXPECT_EQ(load_settings_file(path).settings.keys(), std::vector<std::string>{"A"});
}

// A camera choice reads that camera's record alone and reports it as the
// whole load does: other records and the profiles are not read, so their
// damage is not its to report; the profile list reads the names alone.
TEST_F(SettingsFile, ACameraChoiceReadsItsRecordAndTheProfileNamesAlone) {
  Dict record = kSmallRecord;
  record.set("gains", wb_plane(3));
  save_camera_record(path, "A", record);
  save_camera_record(path, "B", kSmallRecord);
  ASSERT_TRUE(save_application_profile("lab", Dict{{"camera_serials", List{"A"}}}, path).first);
  const std::string good = read_file(path);
  std::string bytes = with_damaged_header(path, good, "B");
  bytes = with_damaged_header(path, bytes, "applications/lab");
  write_file_bytes(path, bytes);
  const StoredSettings all = load_settings_file(path);
  ASSERT_EQ(all.errors.size(), 2u);
  ASSERT_EQ(all.errors[0].rfind("Cannot read 'B' from the settings file", 0), 0u) << all.errors[0];

  const StoredSettings a = load_settings_record(path, "A");
  EXPECT_TRUE(a.errors.empty()) << a.errors[0];
  EXPECT_EQ(a.settings.keys(), std::vector<std::string>{"A"});
  EXPECT_TRUE(same_value(a.settings.at("A"), all.settings.at("A")));
  const StoredSettings b = load_settings_record(path, "B");
  EXPECT_TRUE(b.settings.empty());
  EXPECT_EQ(b.errors, std::vector<std::string>{all.errors[0]});
  const StoredSettings none = load_settings_record(path, "C");
  EXPECT_TRUE(none.settings.empty());
  EXPECT_TRUE(none.errors.empty());
  EXPECT_EQ(list_application_profiles(path), std::vector<std::string>{"lab"});
}

namespace {

// A profile's text: JSON of `size` bytes, as a profile saved from a
// calibrated camera holds tens of MB of it.
const std::string kTextHead = "{\"pad\": \"", kTextTail = "\"}";
std::string json_text(size_t size) {
  std::string text;
  text.reserve(size);
  text += kTextHead;
  text.append(size - kTextHead.size() - kTextTail.size(), 'x');
  return text += kTextTail;
}
bool is_json_text(const std::string& text, size_t size) {
  const size_t pad = size - kTextHead.size() - kTextTail.size();
  return text.size() == size && text.compare(0, kTextHead.size(), kTextHead) == 0 &&
         text.compare(size - kTextTail.size(), kTextTail.size(), kTextTail) == 0 &&
         std::all_of(text.begin() + long(kTextHead.size()), text.begin() + long(kTextHead.size() + pad),
                     [](char c) { return c == 'x'; });
}

const char* const kSessionText = "{\"basic\": {\"gain_of_the_bench\": 12345}}";

void write_text_attribute(hid_t obj, const char* name, const std::string& text) {
  H5Id type(H5Tcopy(H5T_C_S1));
  H5Tset_size(type, H5T_VARIABLE);
  H5Tset_cset(type, H5T_CSET_UTF8);
  H5Id space(H5Screate(H5S_SCALAR));
  H5Id attr(H5Acreate2(obj, name, type, space, H5P_DEFAULT, H5P_DEFAULT));
  const char* p = text.c_str();
  H5Awrite(attr, type, &p);
}

// Record "A" and profile "lab", whose application text is `text`, the way an
// earlier version wrote them, through HDF5's own calls: every text of
// variable length, free space not kept.
void write_older_format(const fs::path& file, const std::string& text) {
  H5Id fapl(H5Pcreate(H5P_FILE_ACCESS));
  H5Pset_libver_bounds(fapl, H5F_LIBVER_V18, H5F_LIBVER_LATEST);
  H5Id h5(H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl));
  H5Id lcpl(H5Pcreate(H5P_LINK_CREATE));
  H5Pset_create_intermediate_group(lcpl, 1);
  H5Id record(H5Gcreate2(h5, "A/camera_settings", lcpl, H5P_DEFAULT, H5P_DEFAULT));
  const int64_t gain = 5;
  H5Id scalar(H5Screate(H5S_SCALAR));
  H5Id attr(H5Acreate2(record, "gain", H5T_STD_I64LE, scalar, H5P_DEFAULT, H5P_DEFAULT));
  H5Awrite(attr, H5T_NATIVE_INT64, &gain);
  H5Id profile(H5Gcreate2(h5, "applications/lab", lcpl, H5P_DEFAULT, H5P_DEFAULT));
  write_text_attribute(profile, "app_id", "simple_capture");
  write_text_attribute(profile, "created", "2024-05-02T10:11:12");
  write_text_attribute(profile, "camera_serials", "[\"A\"]");
  write_text_attribute(profile, "app_settings", text);
  H5Id session(H5Gcreate2(profile, "session_0", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  write_text_attribute(session, "serial", "A");
  write_text_attribute(session, "camera_settings", "{\"gain\": 5}");
  write_text_attribute(session, "pp_settings", kSessionText);
}

// The same content written as this version writes texts (a long one of
// fixed length), free space not kept either.
void write_current_format(const fs::path& file, const std::string& text) {
  Dict profile{{"app_id", "simple_capture"}, {"created", "2024-05-02T10:11:12"}, {"camera_serials", "[\"A\"]"},
               {"session_0", Dict{{"serial", "A"}, {"camera_settings", "{\"gain\": 5}"}, {"pp_settings", kSessionText}}}};
  profile.set("app_settings", text);
  write_without_free_space_kept(file, Dict{{"A", Dict{{"camera_settings", Dict{{"gain", 5}}}}},
                                           {"applications", Dict{{"lab", std::move(profile)}}}});
}

// What is wrong with `file` after a case, empty when nothing: record A and
// profile lab whole, its texts as written (the long one of `size` bytes),
// and nothing beside the file but `beside`.
std::string whole_after(const fs::path& file, size_t size, const std::vector<std::string>& beside) {
  const std::optional<Dict> a = load_camera_record(file, "A");
  if (!a || !same_value(*a, Dict{{"camera_settings", Dict{{"gain", 5}}}})) return "record A is not whole";
  if (list_application_profiles(file) != std::vector<std::string>{"lab"}) return "profile lab is gone";
  H5Id h5 = open_hdf5_file(file, H5Mode::ReadOnly);
  H5Id lab = open_hdf5_group(h5, "applications/lab");
  H5Id session = open_hdf5_group(lab, "session_0");
  const std::optional<Value> text = h5detail::attribute_value(lab, "app_settings");
  if (!text || !text->is_string() || !is_json_text(text->as_string(), size)) return "the profile's long text changed";
  const std::pair<hid_t, const char*> shorter[] = {{lab, "app_id"}, {lab, "created"}, {lab, "camera_serials"},
                                                   {session, "serial"}, {session, "camera_settings"}};
  for (const auto& [obj, name] : shorter)
    if (!h5detail::attribute_value(obj, name)) return std::string("the profile lost its text '") + name + "'";
  if (h5detail::attribute_value(session, "pp_settings") != Value(kSessionText)) return "the session's text changed";
  std::vector<std::string> expected = beside;
  expected.push_back(SETTINGS_FILE_NAME);
  std::sort(expected.begin(), expected.end());
  const std::vector<std::string> left = names_in(file.parent_path());
  if (left == expected) return "";
  std::string said = "the folder holds";
  for (const std::string& name : left) said += " " + name;
  return said;
}

// Whether HDF5 keeps the free space of `file` for later saves.
bool keeps_its_free_space(const fs::path& file) {
  H5Id h5 = open_hdf5_file(file, H5Mode::ReadOnly);
  H5Id fcpl(H5Fget_create_plist(h5));
  H5F_fspace_strategy_t strategy{};
  hbool_t persist = false;
  hsize_t threshold = 0;
  return H5Pget_file_space_strategy(fcpl, &strategy, &persist, &threshold) >= 0 && persist;
}

// Runs each job in a child process of its own, `at_once` at a time. Per job,
// empty when it returned empty, else what it returned or how its child ended.
std::vector<std::string> in_children(const std::vector<std::function<std::string()>>& jobs, size_t at_once) {
  struct Child {
    size_t job;
    pid_t pid;
    int report;
  };
  std::vector<std::string> out(jobs.size());
  std::vector<Child> running;
  const auto finish = [&] {
    const Child c = running.front();
    running.erase(running.begin());
    std::string said(4096, '\0');
    const ssize_t n = ::read(c.report, said.data(), said.size());
    said.resize(size_t(std::max<ssize_t>(n, 0)));
    ::close(c.report);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    if (WIFSIGNALED(status))
      out[c.job] = "signal " + std::to_string(WTERMSIG(status));
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      out[c.job] = said.empty() ? "exit status " + std::to_string(WEXITSTATUS(status)) : said;
  };
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (running.size() == at_once) finish();
    int fds[2];
    if (::pipe(fds) != 0) {
      out[i] = "no pipe";
      continue;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::string wrong;
      try {
        wrong = jobs[i]();
      } catch (const std::exception& e) {
        wrong = e.what();
      }
      [[maybe_unused]] const ssize_t n = ::write(fds[1], wrong.data(), wrong.size());
      ::_exit(wrong.empty() ? 0 : 1);
    }
    ::close(fds[1]);
    running.push_back({i, pid, fds[0]});
  }
  while (!running.empty()) finish();
  return out;
}

}  // namespace

// A profile's long text keeps its group's attributes in dense storage, where
// HDF5's object copy of a variable-length text crashes the library. A save
// that rebuilds a file of an earlier version, the check of such a file and
// the salvage of a file moved aside copy every member: each case runs in a
// child, which must end without a signal and leave every entry with its
// texts as written and no working file or folder.
TEST_F(SettingsFile, LongTextsAreCopiedWholeByASaveTheCheckAndASalvage) {
  struct Format {
    const char* what;
    void (*write)(const fs::path&, const std::string&);
  };
  const Format formats[] = {{"variable-length texts", write_older_format},
                            {"fixed-length texts", write_current_format}};
  const size_t sizes[] = {1000, 70'000, size_t(40) << 20};
  // The files, made once, a child each.
  std::vector<std::function<std::string()>> making;
  std::vector<std::pair<std::string, fs::path>> made;  // name, file
  for (const Format& format : formats)
    for (size_t size : sizes) {
      const fs::path file = dir / (std::to_string(made.size()) + ".h5");
      made.emplace_back(std::string(format.what) + ", " + std::to_string(size) + " bytes", file);
      making.push_back([=] {
        format.write(file, json_text(size));
        return std::string();
      });
    }
  for (const std::string& failure : in_children(making, 3)) ASSERT_EQ(failure, "");

  enum class Path { Save, Check, Salvage };
  const std::pair<Path, const char*> paths[] = {
      {Path::Save, "save"}, {Path::Check, "check"}, {Path::Salvage, "forced salvage"}};
  std::vector<std::function<std::string()>> cases;
  std::vector<std::string> names;
  std::vector<std::unique_ptr<ScratchDir>> folders;
  for (size_t m = 0; m < made.size(); ++m)
    for (const auto& [kind, what] : paths) {
      names.push_back(made[m].first + ", " + what);
      const fs::path file = folders.emplace_back(std::make_unique<ScratchDir>())->path() / SETTINGS_FILE_NAME;
      fs::copy_file(made[m].second, file);
      const size_t size = sizes[m % std::size(sizes)];
      cases.push_back([file, size, kind = kind]() -> std::string {
        switch (kind) {
          case Path::Save:
            save_camera_record(file, "B", kSmallRecord);
            if (!keeps_its_free_space(file)) return "the save did not rebuild the file";
            if (!load_camera_record(file, "B")) return "the saved record is missing";
            return whole_after(file, size, {});
          case Path::Check: {
            const SettingsFileCheck check = check_settings_file(file);
            if (check.outcome != SettingsFileCheck::Outcome::Readable) return "the check said: " + check.message;
            return whole_after(file, size, {});
          }
          case Path::Salvage: {
            const SettingsFileCheck check = check_settings_file(file, std::chrono::seconds(30), damaged_as_a_whole);
            if (check.outcome != SettingsFileCheck::Outcome::MovedAside) return "the check said: " + check.message;
            if (check.kept != std::vector<std::string>{"A", "applications/lab"}) return "not kept: " + check.message;
            return whole_after(file, size, {check.moved_to.filename().string()});
          }
        }
        return "no such case";
      });
    }
  // A few at a time: the large cases hold their text several times.
  const std::vector<std::string> failures = in_children(cases, 3);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(failures[i], "") << names[i];
}
