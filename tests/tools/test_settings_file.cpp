#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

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
#include "settings_fixtures.hpp"
#include "tools/application_utils.hpp"
#include "tools/hdf5_utils.hpp"
#include "tools/settings_file.hpp"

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
  EXPECT_FALSE(fs::exists(dir / ("." + std::string(SETTINGS_FILE_NAME) + ".saving")));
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
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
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
  fs::create_directory(dir / "real");
  fs::create_symlink(dir / "real" / "store.h5", path);
  save_camera_record(path, "A", kSmallRecord);
  save_camera_record(path, "B", kSmallRecord);
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(load_settings_file(dir / "real" / "store.h5").settings.size(), 2u);
}

// A process killed at any point of a save leaves a file that opens and holds
// the old record or the new one, with every other record intact.
TEST_F(SettingsFile, AKilledSaveLeavesTheOldOrTheNewRecord) {
  Dict old_record = make_cx3_record(1), new_record = make_cx3_record(50);
  old_record.at("app_settings").as_dict().set("camera_name", "old");
  new_record.at("app_settings").as_dict().set("camera_name", "new");
  new_record.at("pp_settings").as_dict().erase("clahe");
  save_camera_record(path, "other", kSmallRecord);
  ASSERT_TRUE(save_application_profile("lab", Dict{}, path).first);
  save_camera_record(path, "CX3", old_record);

  auto save_in_child = [&] {
    const pid_t child = fork();
    if (child == 0) {
      try {
        save_camera_record(path, "CX3", new_record);
      } catch (...) {
        _exit(1);
      }
      _exit(0);
    }
    return child;
  };
  // One full save in a child gives the span over which the kills are spread.
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t timed = save_in_child();
  ASSERT_GT(timed, 0);
  int status = 0;
  ::waitpid(timed, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto child_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  save_camera_record(path, "CX3", old_record);

  std::mt19937 rng(20240611);
  std::uniform_int_distribution<long> delay(0, child_us * 5 / 4);
  int old_seen = 0, new_seen = 0;
  for (int round = 0; round < 16; ++round) {
    const pid_t child = save_in_child();
    ASSERT_GT(child, 0);
    ::usleep(useconds_t(delay(rng)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    const StoredSettings stored = load_settings_file(path);
    ASSERT_TRUE(stored.errors.empty()) << stored.errors.front();
    ASSERT_TRUE(stored.settings.contains("CX3")) << "round " << round;
    const Value& record = stored.settings.at("CX3");
    const bool is_old = same_value(record, as_stored(old_record));
    const bool is_new = same_value(record, as_stored(new_record));
    ASSERT_TRUE(is_old || is_new) << "round " << round << ": a mix of both records";
    EXPECT_TRUE(same_value(stored.settings.at("other"), as_stored(kSmallRecord)));
    EXPECT_EQ(list_application_profiles(path), std::vector<std::string>{"lab"});
    if (is_new) {
      ++new_seen;
      save_camera_record(path, "CX3", old_record);
    } else {
      ++old_seen;
    }
  }
  std::cout << "killed saves: " << old_seen << " left the old record, " << new_seen << " the new one\n";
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
    try {
      save_camera_record(p, "A", kSmallRecord);
      ADD_FAILURE() << "saved";
    } catch (const OSError& e) {
      EXPECT_NE(std::string(e.what()).find("is not a regular file; it was left unchanged"), std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(save_application_profile("lab", Dict{}, p).first);
    const SettingsFileCheck check = check_settings_file(p);
    EXPECT_EQ(check.outcome, SettingsFileCheck::Outcome::NotRegular);
    EXPECT_NE(check.message.find("is not a regular file"), std::string::npos);
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(folder));
}

// The working copy is made anew each time: a link found under its name is
// removed, never written through.
TEST_F(SettingsFile, ALinkUnderTheWorkingCopyNameIsNotFollowed) {
  const fs::path victim = dir / "victim.txt";
  const fs::path work = dir / ("." + std::string(SETTINGS_FILE_NAME) + ".saving");
  write_file_bytes(victim, "keep me");
  for (const char* serial : {"A", "B"}) {  // without and with a settings file
    fs::create_symlink(victim, work);
    save_camera_record(path, serial, kSmallRecord);
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_FALSE(fs::exists(fs::symlink_status(work)));
  }
  EXPECT_EQ(load_settings_file(path).settings.keys(), (std::vector<std::string>{"A", "B"}));
}

// A working copy left by a killed save goes at the next start, unless a save
// holds the folder now; a folder under that name is no copy and stays.
TEST_F(SettingsFile, AStaleWorkingCopyIsRemovedUnlessASaveHoldsTheFolder) {
  const fs::path work = dir / ("." + std::string(SETTINGS_FILE_NAME) + ".saving");
  save_camera_record(path, "A", kSmallRecord);
  write_file_bytes(work, "half a copy");
  {
    const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_FALSE(remove_stale_save_copy(path));
    ::close(held);
  }
  EXPECT_TRUE(fs::exists(work));
  EXPECT_EQ(remove_stale_save_copy(path), work);
  EXPECT_FALSE(fs::exists(work));
  EXPECT_EQ(load_settings_file(path).settings.keys(), std::vector<std::string>{"A"});
  EXPECT_FALSE(remove_stale_save_copy(path));

  fs::create_directory(work);
  EXPECT_FALSE(remove_stale_save_copy(path));
  EXPECT_TRUE(fs::is_directory(work));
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
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A read that crashes, aborts or hangs in the child gets the file moved aside,
// kept under a dated name, and the program goes on from defaults.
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
      {"hang", [](const fs::path&) { for (;;) ::pause(); }, 300ms, "did not finish within 0.3 s"},
  };
  std::set<fs::path> moved;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_camera_record(path, "A", kSmallRecord);
    const std::string bytes = read_file(path);
    const SettingsFileCheck check = check_settings_file(path, c.limit, c.read);
    ASSERT_EQ(check.outcome, SettingsFileCheck::Outcome::MovedAside) << check.message;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(check.moved_to.parent_path(), dir.path());
    EXPECT_EQ(check.moved_to.filename().string().rfind(std::string(SETTINGS_FILE_NAME) + ".damaged-", 0), 0u);
    EXPECT_EQ(read_file(check.moved_to), bytes);
    moved.insert(check.moved_to);
    for (const std::string& part : {path.string(), check.moved_to.string(), std::string(c.why)})
      EXPECT_NE(check.message.find(part), std::string::npos) << check.message;

    EXPECT_THROW(load_settings_file(path), FileNotFoundError);
    save_camera_record(path, "B", kSmallRecord);
    EXPECT_EQ(load_settings_file(path).settings.keys(), std::vector<std::string>{"B"});
    fs::remove(path);
  }
  EXPECT_EQ(moved.size(), 3u);  // each keeps its own name
}

namespace {

// `good` (the bytes of `file`) with a byte in the middle of the object header
// of `object` changed: the header no longer matches its checksum.
std::string with_damaged_header(const fs::path& file, const std::string& good, const char* object) {
  H5O_info_t info{};
  {
    H5Id h5file = open_hdf5_file(file, H5Mode::ReadOnly);
    EXPECT_GE(H5Oget_info_by_name2(h5file, object, &info, H5O_INFO_BASIC | H5O_INFO_HDR, H5P_DEFAULT), 0);
  }
  std::string bytes = good;
  bytes[size_t(info.addr + info.hdr.space.total / 2)] ^= 0x21;
  return bytes;
}

// The exit status of `body` run in a child process: a crash there does not
// take the test program down.
int status_in_child(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      body();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

}  // namespace

// A file that HDF5 refuses, or whose records or profiles cannot be listed, is
// moved aside at start like one that crashes the reader: the program starts
// from defaults, and the next save starts a new file. A file whose single
// record or profile is damaged stays and keeps its good entries.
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
    bool moved;
  };
  const Case cases[] = {
      {"cut to half", good.substr(0, good.size() / 2), true},
      {"empty", "", true},
      {"not HDF5", "exposure_time_us = 50000\n", true},
      {"root group damaged", with_damaged_header(path, good, "/"), true},
      {"profiles group damaged", with_damaged_header(path, good, "applications"), true},
      {"one profile damaged", with_damaged_header(path, good, "applications/lab"), false},
      {"one record damaged", record_loop, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file_bytes(path, c.bytes);
    const SettingsFileCheck check = check_settings_file(path);
    if (!c.moved) {
      EXPECT_EQ(check.outcome, SettingsFileCheck::Outcome::Readable) << check.message;
      EXPECT_EQ(read_file(path), c.bytes);
      const StoredSettings stored = load_settings_file(path);
      EXPECT_EQ(stored.errors.size(), 1u);
      EXPECT_TRUE(stored.settings.contains("A"));
      continue;
    }
    ASSERT_EQ(check.outcome, SettingsFileCheck::Outcome::MovedAside) << check.message;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_file(check.moved_to), c.bytes);
    for (const std::string& part : {path.string(), check.moved_to.string(), std::string("cannot be read as a whole")})
      EXPECT_NE(check.message.find(part), std::string::npos) << check.message;
    save_camera_record(path, "C", kSmallRecord);
    ASSERT_TRUE(save_application_profile("new", Dict{}, path).first);
    EXPECT_EQ(load_settings_file(path).settings.keys(), (std::vector<std::string>{"C", "applications"}));
    fs::remove(check.moved_to);
  }
}

// A chunk index carries no checksum: damage there can pass a read of the
// whole file and still kill the library when a save copies the record, at
// every start. The check copies the members as a save does, so such a file
// is moved aside before the first save meets it.
TEST_F(SettingsFile, ADamagedChunkIndexIsMovedAsideBeforeASaveCopiesIt) {
  for (const char* serial : {"A", "B"}) {
    Dict record = kSmallRecord;
    record.set("plane", wb_plane(1)(cv::Rect(0, 0, 60, 60)).clone());  // large enough to be chunked
    save_camera_record(path, serial, record);
  }
  const std::string good = read_file(path);
  // The first index node: "TREE", node type 1 (chunks), level, entry count,
  // two sibling addresses, then the first key (chunk size, filter mask,
  // offsets) and the first child.
  size_t tree = good.find("TREE");
  while (tree != std::string::npos && good[tree + 4] != 1) tree = good.find("TREE", tree + 1);
  ASSERT_NE(tree, std::string::npos);
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    size_t width;
  };
  const Case cases[] = {{"entry count", 6, 100, 2}, {"chunk size", 24, 1u << 20, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    std::memcpy(&bytes[tree + c.at], &c.value, c.width);
    write_file_bytes(path, bytes);
    const SettingsFileCheck check = check_settings_file(path);
    EXPECT_EQ(check.outcome, SettingsFileCheck::Outcome::MovedAside) << check.message;
    // The save in a child: before the check copied, it died here.
    const int status = status_in_child([&] { save_camera_record(path, "C", kSmallRecord); });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "save ended with status " << status;
    EXPECT_EQ(load_settings_file(path).settings.keys(), std::vector<std::string>{"C"});
    fs::remove(path);
    if (!check.moved_to.empty()) fs::remove(check.moved_to);
  }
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
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  save_camera_record(file, "B", kSmallRecord);
  const std::string user_bytes = read_file(file);
  adoption = adopt_settings_file(old_file, file);
  EXPECT_FALSE(adoption.copied);
  EXPECT_TRUE(adoption.message.empty()) << adoption.message;
  EXPECT_EQ(read_file(file), user_bytes);

  // Nothing to copy: no old file, or none named (the settings folder is set).
  fs::remove(file);
  for (const fs::path& none : {dir / "package" / "missing.h5", fs::path()}) {
    adoption = adopt_settings_file(none, file);
    EXPECT_FALSE(adoption.copied);
    EXPECT_TRUE(adoption.message.empty());
    EXPECT_FALSE(fs::exists(file));
  }
  // A folder that cannot be made: said, and nothing is lost.
  write_file_bytes(dir / "blocked", "x");
  adoption = adopt_settings_file(old_file, dir / "blocked" / SETTINGS_FILE_NAME);
  EXPECT_FALSE(adoption.copied);
  EXPECT_EQ(adoption.message.rfind("Could not copy the settings file '" + old_file.string() + "'", 0), 0u)
      << adoption.message;
  EXPECT_EQ(read_file(old_file), old_bytes);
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
  EXPECT_FALSE(fs::exists(path));
}
