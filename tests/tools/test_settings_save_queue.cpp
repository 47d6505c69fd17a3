#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/errors.hpp"
#include "hdf5_inspect.hpp"
#include "settings_fixtures.hpp"
#include "tools/application_utils.hpp"
#include "tools/settings_file/settings_file.hpp"
#include "tools/settings_file/test_hooks.hpp"
#include "tools/settings_save_queue.hpp"

using namespace pelorix;
using namespace pelorix::test_support;
namespace fs = std::filesystem;

namespace {

Dict record(int64_t gain) {
  return Dict{{"camera_settings", Dict{{"gain", gain}, {"exposure_time_us", 1000}}},
              {"pp_settings", Dict{{"basic", Dict{{"rgb_image_size", int_pair(400, 400)}}}}},
              {"app_settings", Dict{{"camera_name", "cam"}}}};
}

int64_t stored_gain(const fs::path& file, const std::string& serial) {
  const auto r = load_camera_record(file, serial);
  return r ? r->at("camera_settings").as_dict().at("gain").as_int() : -1;
}

// Outcomes handed to callbacks, in the order they arrive.
struct Outcomes {
  std::mutex mutex;
  std::vector<std::pair<bool, std::string>> seen;

  SettingsSaveQueue::Callback add() {
    return [this](bool ok, const std::string& error) {
      std::lock_guard lock(mutex);
      seen.emplace_back(ok, error);
    };
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

// A gate a callback waits at, so that the worker stays busy while the test
// queues more.
class Gate {
 public:
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void wait_for_arrival() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool arrived_ = false, open_ = false;
};

class SaveQueue : public ::testing::Test {
 protected:
  ScratchDir dir;
  fs::path path = dir / SETTINGS_FILE_NAME;
};

}  // namespace

// Another process holding the folder's save lock stands for a slow disk: the
// submissions return at once and are written once the lock is free.
TEST_F(SaveQueue, SubmitReturnsWhileTheFileIsBusy) {
  Outcomes outcomes;
  SettingsSaveQueue queue(path);
  const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(dir_fd, LOCK_EX), 0);
  queue.submit("A", record(1), outcomes.add());
  queue.submit("B", record(2), outcomes.add());
  EXPECT_EQ(outcomes.size(), 0u);
  EXPECT_FALSE(fs::exists(path));
  ::close(dir_fd);  // releases the lock

  queue.flush();
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& [ok, error] : outcomes.seen) EXPECT_TRUE(ok) << error;
  EXPECT_EQ(stored_gain(path, "A"), 1);
  EXPECT_EQ(stored_gain(path, "B"), 2);
}

// While a save runs, newer records of one camera replace each other: the
// newest is written once and every caller learns that it is on disk.
TEST_F(SaveQueue, TheNewestRecordPerCameraWins) {
  Gate gate;
  std::vector<int64_t> seen_by_callbacks;  // A's gain in the file when each A callback ran
  std::mutex seen_mutex;
  auto a_callback = [&](bool ok, const std::string& error) {
    EXPECT_TRUE(ok) << error;
    std::lock_guard lock(seen_mutex);
    seen_by_callbacks.push_back(stored_gain(path, "A"));
  };
  SettingsSaveQueue queue(path);
  queue.submit("A", record(1), [&](bool ok, const std::string& error) {
    a_callback(ok, error);
    gate.arrive_and_wait();
  });
  gate.wait_for_arrival();  // the worker is busy with A's first record
  for (int64_t gain : {2, 3}) queue.submit("A", record(gain), a_callback);
  Outcomes b;
  queue.submit("B", record(20), b.add());
  queue.submit("A", record(4), a_callback);
  gate.open();
  queue.flush();

  // The first save wrote 1; the three later ones were written together as 4.
  EXPECT_EQ(seen_by_callbacks, (std::vector<int64_t>{1, 4, 4, 4}));
  EXPECT_EQ(stored_gain(path, "A"), 4);
  EXPECT_EQ(stored_gain(path, "B"), 20);
  EXPECT_EQ(b.size(), 1u);
}

// A read queued behind saves sees every save asked before it, also those
// still waiting when it was asked; one that throws leaves the worker running.
TEST_F(SaveQueue, AReadAfterTheSavesSeesThemAll) {
  Gate gate;
  SettingsSaveQueue queue(path);
  queue.submit("A", record(1), [&](bool, const std::string&) { gate.arrive_and_wait(); });
  gate.wait_for_arrival();  // the worker is busy with A's first record
  queue.submit("A", record(2), nullptr);
  queue.submit("B", record(20), nullptr);
  std::optional<std::pair<int64_t, int64_t>> read;
  queue.run_after_saves([&] { read = {stored_gain(path, "A"), stored_gain(path, "B")}; });
  queue.run_after_saves([] { throw RuntimeError("a read that fails"); });
  Outcomes after;
  queue.submit("C", record(30), after.add());
  gate.open();
  queue.flush();
  EXPECT_EQ(read, std::make_pair(int64_t(2), int64_t(20)));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after.seen[0].first) << after.seen[0].second;
  EXPECT_EQ(stored_gain(path, "C"), 30);
}

// A failed save reaches its callback with the error, keeps the stored record
// and does not stop the worker.
TEST_F(SaveQueue, FailuresReachTheCallback) {
  SettingsSaveQueue queue(path);
  Outcomes outcomes;
  queue.submit("A", record(1), outcomes.add());
  queue.flush();
  Dict bad = record(2);
  bad.at("camera_settings").as_dict().set("mixed", List{"a", 1});
  queue.submit("A", bad, outcomes.add());
  queue.flush();
  queue.submit("a/b", record(3), outcomes.add());
  queue.submit("C", record(4), outcomes.add());
  std::optional<bool> flush_refused;
  queue.submit("C", record(5), [&](bool, const std::string&) {
    try {
      queue.flush();
      flush_refused = false;
    } catch (const Error&) {
      flush_refused = true;
    }
  });
  queue.flush();

  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_TRUE(outcomes.seen[0].first);
  EXPECT_FALSE(outcomes.seen[1].first);
  EXPECT_EQ(outcomes.seen[1].second.rfind("HDF5 attr write failed at '/A/camera_settings/mixed'", 0), 0u)
      << outcomes.seen[1].second;
  EXPECT_FALSE(outcomes.seen[2].first);
  EXPECT_NE(outcomes.seen[2].second.find("Invalid camera serial 'a/b'"), std::string::npos);
  EXPECT_TRUE(outcomes.seen[3].first) << outcomes.seen[3].second;
  EXPECT_EQ(flush_refused, std::optional<bool>(true));
  EXPECT_EQ(stored_gain(path, "A"), 1);
  EXPECT_EQ(stored_gain(path, "C"), 5);
}

// A save that cannot replace a damaged record or profile moves the file
// aside and is made in what could be read of it: the queue tells of it
// once, after that job, with where the file lies and what was kept and what
// not, a profile whose text is broken among the latter. A record's save and
// a profile's, which runs as a task.
TEST_F(SaveQueue, AFileASaveMovedAsideIsToldOnce) {
  struct Case {
    const char* what;
    const char* damaged;  // the entry whose header is damaged, which the save replaces
    std::vector<std::string> kept, lost;
  };
  const Case cases[] = {
      {"a record's save", "A", {"B", "applications/line"}, {"A", "applications/bench"}},
      {"a profile's save", "applications/line", {"A", "B"}, {"applications/bench", "applications/line"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    for (const char* serial : {"A", "B"}) save_camera_record(path, serial, record(1));
    const Dict session{{"serial", "A"}, {"pp_settings", Dict{{"basic", Dict{{"gain_of_the_bench", 12345}}}}}};
    ASSERT_TRUE(save_application_profile("bench", Dict{{"sessions", List{session}}}, path).first);
    ASSERT_TRUE(save_application_profile("line", Dict{}, path).first);
    std::string bytes = read_file(path);
    // The bench's text cut short: it no longer parses.
    const size_t text = bytes.find("{\"basic\": {\"gain_of_the_bench\": 12345}}");
    ASSERT_NE(text, std::string::npos);
    bytes[text + 12] = '\0';
    write_file_bytes(path, bytes);
    const std::string damaged = with_damaged_header(path, bytes, c.damaged, 0x04);
    write_file_bytes(path, damaged);

    std::mutex mutex;
    std::vector<SettingsFileCheck> told;
    const auto told_so_far = [&] {
      std::lock_guard lock(mutex);
      return told;
    };
    SettingsSaveQueue queue(path, [&](const SettingsFileCheck& moved) {
      std::lock_guard lock(mutex);
      told.push_back(moved);
    });
    if (c.damaged == std::string("A"))
      queue.submit("A", record(2));
    else
      queue.run_after_saves([&] { EXPECT_TRUE(save_application_profile("line", Dict{}, path).first); });
    queue.flush();
    const std::vector<SettingsFileCheck> first = told_so_far();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].outcome, SettingsFileCheck::Outcome::MovedAside);
    EXPECT_EQ(first[0].kept, c.kept);
    EXPECT_EQ(first[0].lost, c.lost);
    EXPECT_TRUE(read_file(first[0].moved_to) == damaged) << first[0].moved_to;
    EXPECT_EQ(first[0].moved_to.parent_path(), dir.path());
    // Told once: later saves go into the new file.
    queue.submit("B", record(3));
    queue.flush();
    EXPECT_EQ(told_so_far().size(), 1u);
    EXPECT_EQ(stored_gain(path, "B"), 3);
    EXPECT_EQ(list_application_profiles(path), std::vector<std::string>{"line"});
  }
}

// A record whose write failed is kept: the next write of another camera
// takes it along before its own callbacks run, and so does a retry; until
// then, and while it fails, its camera is named with the error. A newer
// record of the camera replaces it.
TEST_F(SaveQueue, AFailedRecordIsKeptAndWrittenAgainUntilItIsOnDisk) {
  SettingsSaveQueue queue(path);
  queue.submit("A", record(1));
  queue.flush();
  using Failed = std::vector<std::pair<std::string, std::string>>;
  const auto failed_as_written = [&](const std::string& serial, const Dict& r) {
    std::optional<Failed> failed;
    std::optional<int64_t> a;
    queue.submit(serial, r, [&](bool, const std::string&) {
      failed = queue.failed_cameras();
      a = stored_gain(path, "A");
    });
    queue.flush();
    return std::pair{failed.value_or(Failed{{"none", "no callback"}}), a.value_or(-2)};
  };

  fail_space_reservation_for_tests(ENOSPC);  // a full disk
  const auto [full, a_full] = failed_as_written("A", record(2));
  fail_space_reservation_for_tests(0);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].first, "A");
  EXPECT_NE(full[0].second.find("there is not enough space for it"), std::string::npos) << full[0].second;
  EXPECT_EQ(a_full, 1);
  // Space again: B's save takes A's change along.
  EXPECT_EQ(failed_as_written("B", record(3)), (std::pair{Failed{}, int64_t(2)}));

  // A record that can never be written stays named while others are saved.
  Dict unwritable = record(4);
  unwritable.at("camera_settings").as_dict().set("mixed", List{"a", 1});
  failed_as_written("A", unwritable);
  const auto [still, a_still] = failed_as_written("B", record(5));
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].first, "A");
  EXPECT_EQ(a_still, 2);
  // A's next record replaces it.
  EXPECT_EQ(failed_as_written("A", record(6)), (std::pair{Failed{}, int64_t(6)}));

  // A retry writes what is kept, after what was submitted before it.
  fail_space_reservation_for_tests(ENOSPC);
  queue.submit("C", record(7));
  queue.flush();
  fail_space_reservation_for_tests(0);
  queue.retry_failed();
  queue.flush();
  EXPECT_TRUE(queue.failed_cameras().empty());
  EXPECT_EQ(stored_gain(path, "C"), 7);
}

TEST_F(SaveQueue, TheDestructorWritesWhatIsQueued) {
  Outcomes outcomes;
  {
    SettingsSaveQueue queue(path);
    for (int i = 0; i < 5; ++i) queue.submit("S" + std::to_string(i), record(i), outcomes.add());
  }
  EXPECT_EQ(outcomes.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(stored_gain(path, "S" + std::to_string(i)), i);
}

// Several threads submitting and flushing at once, while another thread loads
// the file and saves profiles in it: each camera ends with its last record,
// every submission hears back, every load sees whole records.
TEST_F(SaveQueue, ManyThreadsSubmitAndFlush) {
  constexpr int kThreads = 4, kRecords = 30;
  std::atomic<int> heard{0}, failed{0};
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    // A failure is the test's, never an end of the test program.
    try {
      for (int round = 0; writing; ++round) {
        try {
          const StoredSettings s = load_settings_file(path);
          EXPECT_TRUE(s.errors.empty());
          for (const auto& [serial, r] : s.settings) {
            if (serial != "applications") {
              EXPECT_TRUE(r.as_dict().contains("app_settings")) << serial;
            }
          }
        } catch (const FileNotFoundError&) {
        }
        const auto [ok, message] = save_application_profile("p" + std::to_string(round % 3), Dict{}, path);
        EXPECT_TRUE(ok) << message;
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  {
    SettingsSaveQueue queue(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        const std::string serial = "CAM-" + std::to_string(t);
        for (int i = 0; i < kRecords; ++i) {
          queue.submit(serial, record(t * 1000 + i), [&](bool ok, const std::string&) {
            ++heard;
            if (!ok) ++failed;
          });
          if (i % 10 == 9) queue.flush();
        }
      });
    for (auto& th : threads) th.join();
    queue.flush();
    EXPECT_EQ(heard.load(), kThreads * kRecords);
  }
  writing = false;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(stored_gain(path, "CAM-" + std::to_string(t)), t * 1000 + kRecords - 1);
}
