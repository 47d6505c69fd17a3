// The settings file shared with other programs: another instance saving it,
// a program holding it, reads and the start-up check meeting them, and what
// child processes keep of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "common/errors.hpp"
#include "hdf5_inspect.hpp"
#include "settings_fixtures.hpp"
#include "support/log_capture.hpp"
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
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

Dict small_record(int64_t gain) {
  return Dict{{"camera_settings", Dict{{"gain", gain}, {"exposure_time_us", 1000}}},
              {"app_settings", Dict{{"camera_name", "left"}}}};
}

int64_t gain_in(const StoredSettings& stored, const std::string& serial) {
  const Value* record = stored.settings.get(serial);
  return record ? record->as_dict().at("camera_settings").as_dict().at("gain").as_int() : -1;
}

// Another program, as a child process running `body`; the constructor
// returns once the body called `ready` (or ended). Ended when it goes.
class OtherProgram {
 public:
  using Body = std::function<void(const std::function<void()>& ready)>;
  explicit OtherProgram(const Body& body) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_ends[0]);
      int status = 0;
      try {
        body([&] { [[maybe_unused]] const ssize_t n = ::write(pipe_ends[1], "!", 1); });
      } catch (const std::exception& e) {
        std::fprintf(stderr, "the other program failed: %s\n", e.what());
        status = 1;
      }
      ::_exit(status);
    }
    ::close(pipe_ends[1]);
    char c;
    while (::read(pipe_ends[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(pipe_ends[0]);
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;
  ~OtherProgram() { stop(); }

  // Ends it now.
  void stop() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    ended();
  }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  bool running() {
    if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }
  // Waits for its end; whether the body ran through.
  bool ended() {
    if (pid_ > 0) ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// Holds the file (flock, as HDF5 locks a file it writes) for `how_long`.
OtherProgram::Body holding(const fs::path& file, int how, std::chrono::milliseconds how_long) {
  return [file, how, how_long](const std::function<void()>& ready) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, how) != 0) throw std::runtime_error("cannot hold the file");
    ready();
    std::this_thread::sleep_for(how_long);
  };
}

// How many descriptors of this process name the file `file`.
int descriptors_of(const fs::path& file) {
  struct stat target {};
  if (::stat(file.c_str(), &target) != 0) return 0;
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) ++n;
  }
  return n;
}

// Whether a process waits for a flock on `file` (as /proc/locks lists
// blocked waiters: "-> FLOCK ... <device>:<inode> ...").
bool lock_waited_for(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// Whether a process marked itself waiting for a lock of `file` (a folder
// too), as every wait for the settings file and its folder does: an open
// file's lock on one byte ("OFDLCK ... <device>:<inode> ...").
bool marked_waiting(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("OFDLCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// Waits at most 30 s for `done`.
void wait_for(const std::function<bool()>& done) {
  for (const auto give_up = Clock::now() + 30s; !done() && Clock::now() < give_up;) std::this_thread::sleep_for(1ms);
}

// The journal beside `file`, or empty.
fs::path journal_beside(const fs::path& file) {
  const std::string prefix = "." + file.filename().string() + ".journal-";
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().rfind(prefix, 0) == 0) return e.path();
  return {};
}

// What a save of record A cut off half way through its writes leaves at
// `file` (which holds `before`): part of that save, and its journal, whose
// path is returned (empty when no disk step of the save leaves so).
fs::path cut_off_save(const fs::path& file, const std::string& before) {
  for (long step = 1;; ++step) {
    const pid_t child = ::fork();
    if (child == 0) {
      kill_at_commit_step_for_tests(step);
      save_camera_record(file, "A", small_record(2));
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status)) return {};
    const fs::path journal = journal_beside(file);
    if (!journal.empty() && read_file(file) != before) return journal;
    roll_back_settings_journal(file);
  }
}

class ShortWait {
 public:
  explicit ShortWait(std::chrono::milliseconds wait) { set_settings_file_wait_for_tests(wait); }
  ~ShortWait() { set_settings_file_wait_for_tests(0ms); }
};

class SettingsFileLocks : public ::testing::Test {
 protected:
  ScratchDir dir;
  fs::path path = dir / SETTINGS_FILE_NAME;
};

}  // namespace

// A program saving in a loop takes the folder and the file again the
// moment it lets go of them: a check and a save of another program still get
// their turn within the wait, every time.
TEST_F(SettingsFileLocks, AWaiterGetsItsTurnBesideAProgramSavingInALoop) {
  const ShortWait wait(1s);
  save_camera_record(path, "A", small_record(1));
  ScratchDir signals;
  const fs::path stop = signals / "stop";
  OtherProgram saver([&](const std::function<void()>& ready) {
    // Its own saves wait as long as ever: the check holds the file a while.
    set_settings_file_wait_for_tests(0ms);
    ready();
    for (int64_t i = 0; !fs::exists(stop); ++i) save_camera_record(path, "B", small_record(i));
  });
  for (int round = 0; round < 20 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const SettingsFileCheck check = check_settings_file(path);
    EXPECT_EQ(check.outcome, SettingsFileCheck::Outcome::Readable) << check.message;
    try {
      save_camera_record(path, "C", small_record(round));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  write_file_bytes(stop, "");
  EXPECT_TRUE(saver.ended());
  EXPECT_EQ(load_settings_file(path).settings.keys(), (std::vector<std::string>{"A", "B", "C"}));
}

// A program stopped while it waits for the file or its folder (suspended, or
// in a debugger) keeps its mark as a waiter for as long as it stays stopped:
// it is let go first for a moment only, and from then on nobody yields to
// it. Saves and reads of another program go at their own pace.
TEST_F(SettingsFileLocks, AStoppedWaiterHoldsNobodyUp) {
  save_camera_record(path, "A", small_record(1));
  // Holds the folder and the file as a save does, until the waiters wait.
  OtherProgram holder([&](const std::function<void()>& ready) {
    const SettingsFolderLock folder(path, 10s);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("cannot hold the file");
    ready();
    std::this_thread::sleep_for(1h);
  });
  // One waits for the folder (a save), one for the file (a read).
  OtherProgram saver([&](const std::function<void()>& ready) {
    ready();
    save_camera_record(path, "B", small_record(2));
  });
  OtherProgram reader([&](const std::function<void()>& ready) {
    ready();
    load_settings_file(path);
  });
  wait_for([&] { return marked_waiting(dir.path()) && marked_waiting(path); });
  ASSERT_TRUE(marked_waiting(dir.path()) && marked_waiting(path));
  saver.signal(SIGSTOP);
  reader.signal(SIGSTOP);
  holder.stop();

  // Each save took 2 s and each read 1 s while they stayed stopped.
  const auto start = Clock::now();
  for (int round = 0; round < 5; ++round) {
    save_camera_record(path, "C", small_record(round));
    EXPECT_EQ(gain_in(load_settings_file(path), "C"), round);
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(took, 2.5) << "five saves and reads beside stopped waiters";
  saver.stop();
  reader.stop();
}

// A settings file that another program holds (exclusively, as a save does,
// or saving it in a loop) is waited for, never taken for damage: the
// start-up check says what it waits for, finds the file readable and moves
// nothing aside; the camera names, a record and a save go through.
TEST_F(SettingsFileLocks, AFileInUseIsWaitedForNotTakenForDamage) {
  const std::string waiting = "Waiting for another program to finish saving the settings file…";
  save_camera_record(path, "A", small_record(1));
  save_camera_record(path, "B", small_record(1));
  const auto check = [&](const std::function<void(const std::string&)>& told) {
    const SettingsFileCheck checked = check_settings_file(path, 10s, {}, told);
    EXPECT_EQ(checked.outcome, SettingsFileCheck::Outcome::Readable) << checked.message;
  };
  const auto read_names = [&] {
    const StoredCameraNames names = load_camera_names(path);
    EXPECT_EQ(names.error, "");
    ASSERT_GE(names.names.size(), 2u);
    EXPECT_EQ(names.names[0], std::make_pair(std::string("A"), std::string("left")));
  };
  const auto read_record = [&] { EXPECT_EQ(load_camera_record(path, "A").value_or(Dict{}).size(), 2u); };
  const auto save = [&] { save_camera_record(path, "C", small_record(3)); };

  {
    SCOPED_TRACE("held until the check says it waits");
    OtherProgram other(holding(path, LOCK_EX, 1h));
    std::vector<std::string> said;
    check([&](const std::string& status) {
      said.push_back(status);
      if (status == waiting) other.stop();
    });
    other.stop();
    EXPECT_NE(std::find(said.begin(), said.end(), waiting), said.end());
  }
  for (const auto& [what, use] : {std::pair<const char*, std::function<void()>>{"names", read_names},
                                  {"a record", read_record},
                                  {"a save", save}}) {
    SCOPED_TRACE(std::string("held while reading ") + what);
    OtherProgram other(holding(path, LOCK_EX, 1h));
    std::thread let_go([&] {
      std::this_thread::sleep_for(300ms);
      other.stop();
    });
    try {
      use();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    let_go.join();
  }
  {
    SCOPED_TRACE("saved in a loop");
    OtherProgram other([&](const std::function<void()>& ready) {
      ready();
      const auto start = Clock::now();
      for (int64_t i = 0; Clock::now() - start < 1s; ++i) save_camera_record(path, "B", small_record(i));
    });
    do {
      check({});
      read_names();
      read_record();
      save();
    } while (other.running() && !HasFailure());
    EXPECT_TRUE(other.ended());
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{SETTINGS_FILE_NAME});
  EXPECT_EQ(load_settings_file(path).settings.keys(), (std::vector<std::string>{"A", "B", "C"}));
}

// Two programs saving records of their own in turn, each reading the file
// back after every save: every save and read goes through, nothing is moved
// aside, and both records hold their last save.
TEST_F(SettingsFileLocks, TwoProgramsSavingInTurnKeepEveryRecord) {
  constexpr int kSaves = 100;  // each: 200 saves in all
  // On a memory file system where there is one: 200 saves flushed to a disk
  // take seconds, and the turns are what is tested.
  std::string folder = (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()).string() +
                       "/pelorix-test-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder.data()));
  const struct Remove {
    fs::path folder;
    ~Remove() { fs::remove_all(folder); }
  } remove{folder};
  const fs::path path = fs::path(folder) / SETTINGS_FILE_NAME;
  const auto saving = [&](const std::string& serial) {
    return [&, serial](const std::function<void()>& ready) {
      ready();
      // Read a few times, a moment apart: each meets the other's saves at
      // any point of them.
      std::mt19937 moments{uint32_t(serial[0])};
      for (int i = 0; i < kSaves; ++i) {
        save_camera_record(path, serial, small_record(i));
        for (int read = 0; read < 3; ++read) {
          std::this_thread::sleep_for(std::chrono::microseconds(moments() % 5000));
          const StoredSettings stored = load_settings_file(path);
          if (!stored.errors.empty()) throw RuntimeError(stored.errors[0]);
          if (gain_in(stored, serial) != i) throw RuntimeError(serial + " lost save " + std::to_string(i));
        }
      }
    };
  };
  OtherProgram a(saving("A")), b(saving("B"));
  EXPECT_TRUE(a.ended());
  EXPECT_TRUE(b.ended());
  EXPECT_EQ(names_in(folder), std::vector<std::string>{SETTINGS_FILE_NAME});
  const StoredSettings stored = load_settings_file(path);
  EXPECT_EQ(gain_in(stored, "A"), kSaves - 1);
  EXPECT_EQ(gain_in(stored, "B"), kSaves - 1);
}

// A save holds the file from its open to its commit: a program that writes
// the file itself (taking HDF5's exclusive lock) goes before the save or
// after it, never between what the save read and what it writes, also when
// a reader held the file as the save began. Neither loses what the other
// wrote.
TEST_F(SettingsFileLocks, AnotherWriterGoesBeforeOrAfterASaveNeverInBetween) {
  save_camera_record(path, "A", small_record(1));
  OtherProgram reader(holding(path, LOCK_SH, 300ms));
  OtherProgram writer([&](const std::function<void()>& ready) {
    ready();
    Hdf5Quiet quiet;
    H5Id fapl(H5Pcreate(H5P_FILE_ACCESS));
    H5Pset_file_locking(fapl, true, false);
    // Tries as fast as it can: the moment the reader lets go, it is first.
    for (const auto give_up = Clock::now() + 10s; Clock::now() < give_up; std::this_thread::sleep_for(100us)) {
      H5Id file(H5Fopen(path.c_str(), H5F_ACC_RDWR, fapl));
      if (!file.valid()) continue;
      H5Id group(H5Gcreate2(file, "X", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
      SaveAsHDF5::populate_hdf5_group_from_dict(group, small_record(7), true);
      return;
    }
    throw RuntimeError("the file was never free");
  });
  save_camera_record(path, "B", small_record(2));
  EXPECT_TRUE(reader.ended());
  EXPECT_TRUE(writer.ended());
  const StoredSettings stored = load_settings_file(path);
  EXPECT_TRUE(stored.errors.empty());
  EXPECT_EQ(stored.settings.keys(), (std::vector<std::string>{"A", "B", "X"}));
  EXPECT_EQ(gain_in(stored, "X"), 7);
}

// Held for longer than a read or a save waits, the file is "in use by
// another program": each fails with that reason and leaves the file as it
// was. A read never goes on over the journal of a save that holds the
// folder that long: the save is under way.
TEST_F(SettingsFileLocks, AFileHeldTooLongIsInUseForReadsAndSaves) {
  const ShortWait wait(300ms);
  save_camera_record(path, "A", small_record(1));
  const std::string before = read_file(path);
  const std::string in_use = "is in use by another program, which did not";
  const auto expect_in_use = [&](const std::function<void()>& use) {
    try {
      use();
      ADD_FAILURE() << "went through";
    } catch (const OSError& e) {
      EXPECT_NE(std::string(e.what()).find(in_use), std::string::npos) << e.what();
    }
  };
  {
    OtherProgram other(holding(path, LOCK_EX, 1h));
    expect_in_use([&] { load_settings_file(path); });
    expect_in_use([&] { save_camera_record(path, "B", small_record(2)); });
    EXPECT_NE(load_camera_names(path).error.find(in_use), std::string::npos);
    EXPECT_EQ(read_file(path), before);
    other.stop();
  }

  // A save killed after it wrote part of its new bytes leaves its journal,
  // as a save under way has it.
  ASSERT_FALSE(cut_off_save(path, before).empty());
  const auto journal_left = [&] { return !journal_beside(path).empty(); };
  {
    OtherProgram saver([&](const std::function<void()>& ready) {
      SettingsFolderLock folder(path, 10s);
      ready();
      std::this_thread::sleep_for(1h);
    });
    expect_in_use([&] { load_settings_file(path); });
    EXPECT_TRUE(journal_left());
    saver.stop();
  }
  // Once the folder is free, the save cut short is undone before the read.
  EXPECT_EQ(gain_in(load_settings_file(path), "A"), 1);
  EXPECT_FALSE(journal_left());
}

// A save cut off while a read waits for it (the program killed half way
// through its writes) leaves its journal once it lets go of the file: the
// read undoes it before it reads, and gets the file as it was before that
// save, never what half of it left.
TEST_F(SettingsFileLocks, AReadWaitingForASaveThatIsCutOffGetsTheFileBeforeIt) {
  save_camera_record(path, "A", small_record(1));
  const std::string before = read_file(path);
  const fs::path journal = cut_off_save(path, before);
  ASSERT_FALSE(journal.empty()) << "no step leaves the file half saved";
  const std::string half_saved = read_file(path), journal_bytes = read_file(journal);
  roll_back_settings_journal(path);
  ASSERT_TRUE(read_file(path) == before);

  // The save: holds the file as a save does, and once told, leaves what the
  // cut-off save left and ends.
  const fs::path go = dir / "go";
  OtherProgram saver([&](const std::function<void()>& ready) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("cannot hold the file");
    ready();
    for (const auto give_up = Clock::now() + 30s; !fs::exists(go);) {
      if (Clock::now() > give_up) throw std::runtime_error("never told to go on");
      std::this_thread::sleep_for(1ms);
    }
    const int out = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (::pwrite(fd, half_saved.data(), half_saved.size(), 0) != ssize_t(half_saved.size()) || out < 0 ||
        ::write(out, journal_bytes.data(), journal_bytes.size()) != ssize_t(journal_bytes.size()))
      throw std::runtime_error("cannot leave the cut-off save");
  });
  StoredSettings stored;
  std::string error;
  std::thread reader([&] {
    try {
      stored = load_settings_file(path);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  // The read has opened the file: it waits for the save.
  for (const auto give_up = Clock::now() + 30s; descriptors_of(path) == 0 && Clock::now() < give_up;)
    std::this_thread::sleep_for(1ms);
  write_file_bytes(go, "");
  reader.join();
  EXPECT_TRUE(saver.ended());
  EXPECT_EQ(error, "");
  EXPECT_TRUE(stored.errors.empty()) << stored.errors[0];
  EXPECT_EQ(gain_in(stored, "A"), 1);
  EXPECT_TRUE(journal_beside(path).empty());
  EXPECT_TRUE(read_file(path) == before) << "the cut-off save was not undone";
}

// A save that cannot replace a damaged record moves the file aside and
// takes what it can read of it. A program that held the file meanwhile (it
// waited for the save to let go of it) is waited for, never taken for a
// hang of the reader: every readable record and profile is kept.
TEST_F(SettingsFileLocks, ASalvageWaitsForAProgramHoldingTheDamagedFile) {
  for (const char* serial : {"A", "B", "C"}) save_camera_record(path, serial, small_record(1));
  ASSERT_TRUE(save_application_profile("lab", Dict{{"camera_serials", List{"C"}}}, path).first);
  write_file_bytes(path, with_damaged_header(path, read_file(path), "A", 0x04));
  // Waits for the file from the moment it is told, and holds it a while
  // once it has it: longer than a reader may make no headway.
  const fs::path go = dir / "go";
  OtherProgram other([&](const std::function<void()>& ready) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the file");
    ready();
    for (const auto give_up = Clock::now() + 30s; !fs::exists(go);) {
      if (Clock::now() > give_up) throw std::runtime_error("never told to go on");
      std::this_thread::sleep_for(1ms);
    }
    if (::flock(fd, LOCK_EX) != 0) throw std::runtime_error("cannot hold the file");
    std::this_thread::sleep_for(4s);
  });
  bool first = true;
  edit_settings_file(
      path,
      [&](hid_t root) {
        // The other program waits for the file, which this save holds.
        if (std::exchange(first, false)) {
          write_file_bytes(go, "");
          for (const auto give_up = Clock::now() + 30s; !lock_waited_for(path) && Clock::now() < give_up;)
            std::this_thread::sleep_for(1ms);
        }
        if (h5detail::member_kind(root, "A") != h5detail::MemberKind::None)
          delete_replaced_entry(root, "A", "cannot delete the old record");
        H5Id group = h5detail::create_group(root, "A");
        SaveAsHDF5::populate_hdf5_group_from_dict(group, small_record(2), true);
        return true;
      },
      "A");
  EXPECT_TRUE(other.ended());
  const StoredSettings stored = load_settings_file(path);
  EXPECT_EQ(stored.settings.keys(), (std::vector<std::string>{"A", "B", "C", "applications"}));
  EXPECT_EQ(gain_in(stored, "A"), 2);
  EXPECT_EQ(gain_in(stored, "B"), 1);
  EXPECT_EQ(list_application_profiles(path), std::vector<std::string>{"lab"});
}

// A salvage under way holds the folder as a save does: nothing another
// program does meanwhile costs what it keeps. While the salvage of a damaged
// file reads its first entry, another program's start clears what saves
// and salvages cut off left (nothing of the salvage's), its save of another
// record waits and goes into the new file, and its own check of the same
// file, which read the file before it was moved or began since, reads what
// the salvage left at the name; where the salvage's working files go all
// the same (another program removes them), the salvage is made again. Every
// readable entry is kept, and no check finds the file unsafe.
TEST_F(SettingsFileLocks, ASalvageUnderWayIsNeverUndoneByAnotherProgram) {
  for (const char* serial : {"A", "B", "C"}) save_camera_record(path, serial, small_record(1));
  ASSERT_TRUE(save_application_profile("lab", Dict{{"camera_serials", List{"C"}}}, path).first);
  // The profiles group damaged: the file is moved aside, its records kept.
  const std::string damaged = with_damaged_header(path, read_file(path), "applications");
  ScratchDir signals;
  const fs::path paused = signals / "paused", go = signals / "go", start = signals / "start",
                 other_read = signals / "other read", other_go = signals / "other go";
  const auto readable_check = [&](const std::function<void(const fs::path&)>& read) {
    return [&, read](const std::function<void()>& ready) {
      ready();
      wait_for([&] { return fs::exists(start); });
      const SettingsFileCheck check = check_settings_file(path, 10s, read);
      if (check.outcome != SettingsFileCheck::Outcome::Readable) throw RuntimeError(check.message);
    };
  };
  struct Case {
    const char* what;
    OtherProgram::Body other;  // none: the test removes the salvage's files
    bool other_reads_first = false;
    std::vector<std::string> keys = {"A", "B", "C"};
  };
  const Case cases[] = {
      {"another program's start",
       [&](const std::function<void()>& ready) {
         ready();
         wait_for([&] { return fs::exists(start); });
         remove_stale_save_copy(path);
       }},
      {"another program's save of another record",
       [&](const std::function<void()>& ready) {
         ready();
         wait_for([&] { return fs::exists(start); });
         save_camera_record(path, "D", small_record(4));
       },
       false,
       {"A", "B", "C", "D"}},
      {"another program's check, begun meanwhile", readable_check({})},
      {"another program's check, which read the file before",
       readable_check([&, inode = uint64_t(0)](const fs::path& file) mutable {
         struct stat st {};
         ::stat(file.c_str(), &st);
         if (inode != 0 && st.st_ino != inode) return;  // what the salvage left
         inode = st.st_ino;
         write_file_bytes(other_read, "");
         wait_for([&] { return fs::exists(other_go); });
         throw RuntimeError("damaged");
       }),
       true},
      {"its working files removed by another program", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator(signals.path())) fs::remove(e.path());
    write_file_bytes(path, damaged);
    std::optional<OtherProgram> other;
    if (c.other) other.emplace(c.other);
    if (c.other_reads_first) {
      write_file_bytes(start, "");
      wait_for([&] { return fs::exists(other_read); });
    }
    SettingsFileCheck check;
    std::thread checking([&] {
      check = check_settings_file(path, 10s, {}, {}, [&](const std::string&) {
        // In the salvage's child, before each entry: the first waits.
        if (fs::exists(go)) return;
        write_file_bytes(paused, "");
        wait_for([&] { return fs::exists(go); });
      });
    });
    wait_for([&] { return fs::exists(paused); });
    if (c.other_reads_first) write_file_bytes(other_go, "");
    write_file_bytes(start, "");
    if (!c.other)
      for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().find(".salvaged-") != std::string::npos) fs::remove_all(e.path());
    // Until the other program waits for the folder, or is done.
    if (other) wait_for([&] { return marked_waiting(dir.path()) || !other->running(); });
    write_file_bytes(go, "");
    checking.join();
    EXPECT_EQ(check.outcome, SettingsFileCheck::Outcome::MovedAside) << check.message;
    EXPECT_EQ(check.kept, (std::vector<std::string>{"A", "B", "C"})) << check.message;
    if (other) {
      EXPECT_TRUE(other->ended());
    }
    try {
      EXPECT_EQ(load_settings_file(path).settings.keys(), c.keys);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// A salvage holds the folder for up to its own bound, longer than a save or
// a check waits for a save. While it makes headway, a check and a save of
// another program wait for it, up to that bound: the check reads the
// salvaged file, the save goes into it. One that makes no headway (its
// program stopped) is not waited for beyond the wait, and what was waited
// for is named: the salvage, not a save.
TEST_F(SettingsFileLocks, ASalvageLongerThanTheWaitIsWaitedFor) {
  const ShortWait wait(1s);
  for (const char* serial : {"A", "B", "C"}) save_camera_record(path, serial, small_record(1));
  ASSERT_TRUE(save_application_profile("lab", Dict{{"camera_serials", List{"C"}}}, path).first);
  // The profiles group damaged: the file is moved aside, its records kept.
  const std::string damaged = with_damaged_header(path, read_file(path), "applications");
  ScratchDir signals;
  const fs::path paused = signals / "paused";
  // What the second program does; it throws when that is not as it should be.
  const auto check = [&] {
    const SettingsFileCheck check = check_settings_file(path);
    if (check.outcome != SettingsFileCheck::Outcome::Readable) throw RuntimeError(check.message);
  };
  const auto save = [&] { save_camera_record(path, "D", small_record(4)); };
  struct Case {
    const char* what;
    std::chrono::milliseconds salvage;  // how long its first entry takes
    std::function<void()> other;
    std::vector<std::string> keys;
    bool stopped = false;
  };
  const Case cases[] = {
      {"a check beside a salvage shorter than the wait", 300ms, check, {"A", "B", "C"}},
      {"a save beside a salvage shorter than the wait", 300ms, save, {"A", "B", "C", "D"}},
      {"a check beside a salvage longer than the wait", 2s, check, {"A", "B", "C"}},
      {"a save beside a salvage longer than the wait", 2s, save, {"A", "B", "C", "D"}},
      {"a check beside a salvage that was stopped", 2s,
       [&] {
         const SettingsFileCheck check = check_settings_file(path);
         if (check.outcome != SettingsFileCheck::Outcome::Unchecked ||
             check.message.find("is being salvaged by another program") == std::string::npos ||
             check.message.find("saving") != std::string::npos)
           throw RuntimeError(check.message);
       },
       {"A", "B", "C"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    fs::remove(paused);
    write_file_bytes(path, damaged);
    // The salvage, in another program: its first entry takes `c.salvage`
    // (less than the salvage lets an entry make no headway).
    OtherProgram salvaging([&](const std::function<void()>& ready) {
      ready();
      const SettingsFileCheck check = check_settings_file(path, 30s, {}, {}, [&](const std::string&) {
        if (fs::exists(paused)) return;
        write_file_bytes(paused, "");
        std::this_thread::sleep_for(c.salvage);
      });
      if (check.outcome != SettingsFileCheck::Outcome::MovedAside) throw RuntimeError(check.message);
    });
    wait_for([&] { return fs::exists(paused); });
    if (c.stopped) salvaging.signal(SIGSTOP);
    OtherProgram second([&](const std::function<void()>& ready) {
      ready();
      c.other();
    });
    EXPECT_TRUE(second.ended());
    if (c.stopped) salvaging.signal(SIGCONT);
    EXPECT_TRUE(salvaging.ended());
    try {
      EXPECT_EQ(load_settings_file(path).settings.keys(), c.keys);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Anything but a file of this user at the name of the note of the last
// check (a FIFO, a folder, a link) is no note: the start goes on at once,
// reads the file through, and leaves what stands there.
TEST_F(SettingsFileLocks, AnythingButAFileAtTheNotesNameIsNoNote) {
  save_camera_record(path, "A", small_record(1));
  const fs::path note = dir / ("." + std::string(SETTINGS_FILE_NAME) + ".checked"), elsewhere = dir / "note";
  ASSERT_TRUE(settings_file_as_noted(path));
  write_file_bytes(elsewhere, read_file(note));
  fs::remove(note);
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::function<bool()> stands;
  };
  const Case cases[] = {
      {"FIFO", [&] { ::mkfifo(note.c_str(), 0600); }, [&] { return fs::is_fifo(note); }},
      {"folder", [&] { fs::create_directory(note); }, [&] { return fs::is_directory(note); }},
      {"link", [&] { fs::create_symlink(elsewhere, note); }, [&] { return fs::is_symlink(note); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    // In a child that a pending alarm ends: a start held there fails the test.
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(10);
      bool ok = !settings_file_as_noted(path);
      note_settings_file_checked(path);
      std::optional<SettingsFileCheck::Outcome> outcome;
      {
        SettingsFileCheckRun run(path, {}, [&](const SettingsFileCheck& check) { outcome = check.outcome; });
        ok = ok && run.running() && run.wait(10s);
      }
      ::_exit(ok && outcome == SettingsFileCheck::Outcome::Readable ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "held, ended by signal " + std::to_string(WTERMSIG(status)) : "not as expected");
    EXPECT_TRUE(c.stands());
    fs::remove(note);
  }
}

// No child process keeps a descriptor of the settings file (with which it
// would keep the file's lock: a flock belongs to the open file) while the
// file is open here: neither the check's child, a fork of this process, nor
// a program started meanwhile, though HDF5 opens files without
// close-on-exec.
TEST_F(SettingsFileLocks, NoChildProcessKeepsADescriptorOfTheSettingsFile) {
  save_camera_record(path, "A", small_record(1));
  const H5Id open = open_hdf5_file(path, H5Mode::ReadOnly);
  ASSERT_GT(descriptors_of(path), 0);
  const SettingsFileCheck check = check_settings_file(path, 10s, [](const fs::path& file) {
    if (descriptors_of(file) > 0) throw RuntimeError("the child has a descriptor of the file");
  });
  EXPECT_EQ(check.outcome, SettingsFileCheck::Outcome::Readable) << check.message;

  // A program started without closing anything lists what it was given.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string shell = "/bin/sh", option = "-c", script = "readlink /proc/self/fd/*";
  char* argv[] = {shell.data(), option.data(), script.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string listed;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) listed.append(buf, size_t(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_NE(listed.find("pipe:"), std::string::npos) << listed;
  EXPECT_EQ(listed.find(path.string()), std::string::npos) << listed;
}

// Every file HDF5 opens or creates here (a salvage in this process creates
// its new file, its children open the damaged one) closes on exec from the
// moment it is open, not once the open returned: a program started meanwhile
// by another thread (a help browser) inherits none, and none of their locks.
TEST_F(SettingsFileLocks, EveryFileHdf5OpensHereClosesOnExec) {
  const fs::path file = dir / "other.h5";
  create_hdf5_file(file).close();
  // Descriptors of the file without close-on-exec.
  const auto inherited = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
      const int flags = ::fcntl(std::atoi(e.path().filename().c_str()), F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC) && fs::read_symlink(e.path(), ec) == file) ++n;
    }
    return n;
  };
  // Looked for all the while the file is opened and closed again, in turn.
  std::atomic<bool> opening{true};
  std::atomic<int> seen{0};
  std::thread watch([&] {
    while (opening) seen += inherited();
  });
  struct Case {
    const char* what;
    std::function<H5Id(const fs::path&)> open;
  };
  const Case cases[] = {
      {"read", [](const fs::path& p) { return open_hdf5_file(p, H5Mode::ReadOnly); }},
      {"written", [](const fs::path& p) { return open_hdf5_file(p, H5Mode::ReadWrite); }},
      {"created", [](const fs::path& p) { return create_hdf5_file(p); }},
      {"created where nothing was", [](const fs::path& p) {
         fs::remove(p);
         return h5detail::create_new_file(p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen = 0;
    for (int round = 0; round < 300 && seen == 0; ++round) {
      const H5Id open = c.open(file);
      ASSERT_GT(descriptors_of(file), 0);
    }
    EXPECT_EQ(seen, 0) << "a descriptor of the file without close-on-exec";
  }
  opening = false;
  watch.join();
}

// A report of the check that throws (its caller failing) is logged: the
// check's thread still ends the run and lets go of the file, and the
// program goes on.
TEST_F(SettingsFileLocks, ACheckWhoseReportFailsStillEndsAndLetsGo) {
  save_camera_record(path, "A", small_record(1));
  write_file_bytes(path, read_file(path));  // written by another program: read through
  LogCapture log;
  SettingsFileCheckRun run(
      path, [](const std::string&) { throw RuntimeError("no status bar"); },
      [](const SettingsFileCheck&) { throw RuntimeError("no window"); });
  ASSERT_TRUE(run.running());
  ASSERT_TRUE(run.wait(30s));
  EXPECT_FALSE(hdf5_file_held(path));
  EXPECT_TRUE(log.contains("ERROR", "could not be reported: no status bar")) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("ERROR", "could not be reported: no window"));
  EXPECT_EQ(load_settings_file(path).settings.keys(), std::vector<std::string>{"A"});
}
