// The fuzzer's log capture: what it keeps, how much, and records arriving
// from several threads while the GUI thread reads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/log.hpp"
#include "smoke/log_capture.hpp"

namespace pelorix::smoke {
namespace {

// Attaches a capture and lets everything down to DEBUG reach the sinks.
class LogCaptureTest : public ::testing::Test {
 protected:
  // The level belongs to the whole program, so it is saved here and must be put back in TearDown,
  // or later tests would run with debug output on.
  void SetUp() override {
    old_level_ = log::level();
    log::set_level(spdlog::level::debug);
  }
  void TearDown() override { log::set_level(old_level_); }

  spdlog::level::level_enum old_level_{};
};

TEST_F(LogCaptureTest, KeepsWarningsAndAboveUnderTheProgramLogger) {
  auto capture = std::make_shared<_LogCapture>();
  {
    // The attachment lasts as long as this object. The block ends it while the capture lives on,
    // so its records can still be read.
    const LogCaptureAttachment attached(capture);
    struct Line {
      const char* logger;
      spdlog::level::level_enum level;
    };
    const Line lines[] = {{"Pelorix", spdlog::level::debug},          {"Pelorix", spdlog::level::info},
                          {"Pelorix", spdlog::level::warn},           {"Pelorix.smoke.fuzz", spdlog::level::err},
                          {"Pelorix.core", spdlog::level::critical},  {"stress.fuzzer", spdlog::level::err},
                          {"PelorixOther", spdlog::level::err},       {"Pelorix.", spdlog::level::warn}};
    // Two filters apply. The level must be warning or above, and the name must be "Pelorix" itself
    // or begin with "Pelorix.", dot included. A bare prefix test would wrongly let "PelorixOther"
    // in.
    for (const auto& l : lines) log::get(l.logger)->log(l.level, "from {}", l.logger);
  }
  const auto records = capture->records();
  std::vector<std::string> kept;
  for (const auto& r : records) kept.push_back(std::string(log::level_name(r.level)) + " " + r.logger_name + " " + r.message);
  EXPECT_EQ(kept, (std::vector<std::string>{"WARNING Pelorix from Pelorix", "ERROR Pelorix.smoke.fuzz from Pelorix.smoke.fuzz",
                                            "CRITICAL Pelorix.core from Pelorix.core", "WARNING Pelorix. from Pelorix."}));
  // Detached: nothing more arrives.
  log::get()->error("after the run");
  EXPECT_EQ(capture->records().size(), 4u);
}

TEST_F(LogCaptureTest, CapacityKeepsTheNewest) {
  struct Case {
    size_t capacity;
    int sent;
    size_t held;
    std::string first;
  };
  // With 2001 records for 2000 places the oldest, w0, drops out and w1 comes first. Below capacity
  // nothing is lost, and a capacity of 0 holds nothing at all.
  for (const Case& c : {Case{2000, 2001, 2000, "w1"}, Case{3, 2, 2, "w0"}, Case{0, 5, 0, ""}}) {
    auto capture = std::make_shared<_LogCapture>(c.capacity);
    {
      const LogCaptureAttachment attached(capture);
      for (int i = 0; i < c.sent; ++i) log::get()->warn("w{}", i);
    }
    const auto records = capture->records();
    ASSERT_EQ(records.size(), c.held) << c.capacity;
    // front() and back() on an empty container are undefined, so the zero capacity case has to
    // skip them.
    if (c.held) {
      EXPECT_EQ(records.front().message, c.first);
      EXPECT_EQ(records.back().message, "w" + std::to_string(c.sent - 1));
    }
  }
}

TEST_F(LogCaptureTest, TakingErrorsEmptiesTheCaptureOnlyWhenThereAreAny) {
  auto capture = std::make_shared<_LogCapture>();
  const LogCaptureAttachment attached(capture);
  log::get()->warn("w");
  // With only a warning held, the call returns nothing and leaves the warning in place, as the
  // count below confirms.
  EXPECT_TRUE(capture->take_errors().empty());
  EXPECT_EQ(capture->count_at_least(spdlog::level::warn), 1u);
  log::get()->error("e1");
  log::get()->critical("e2");
  // Once there is an error, the call returns the errors in order of arrival and clears everything,
  // so the earlier warning goes too without being returned.
  const auto errors = capture->take_errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "e1");
  EXPECT_EQ(errors[1].message, "e2");
  EXPECT_TRUE(capture->records().empty());
}

TEST_F(LogCaptureTest, FourThreadsEmitWhileTheGuiThreadReads) {
  // The capacity lies far above the 2000 records sent, so none is pushed out and the final sum can
  // be exact.
  auto capture = std::make_shared<_LogCapture>(100000);
  const LogCaptureAttachment attached(capture);
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &running] {
      // The name lies below "Pelorix", so the capture keeps these records. The thread number t is
      // captured by value because the loop changes its own copy.
      const auto logger = log::get("Pelorix.worker" + std::to_string(t));
      for (int i = 0; i < kEach; ++i) logger->log(i % 5 == 0 ? spdlog::level::err : spdlog::level::warn, "{}", i);
      --running;
    });
  size_t taken = 0, last_seen = 0;
  while (running > 0) {
    const auto snapshot = capture->records();
    for (const auto& r : snapshot) ASSERT_FALSE(r.message.empty());
    last_seen = snapshot.size();
    // More errors may arrive between the count and the taking, so the size of what was returned is
    // added, not the count.
    if (capture->count_at_least(spdlog::level::err) > 50) taken += capture->take_errors().size();
  }
  for (auto& t : threads) t.join();
  // Every error arrived exactly once, whether taken mid-run or still held.
  const auto rest = capture->take_errors();
  // In each thread every fifth of 500 records is an error, which makes 100, or 400 over four
  // threads. A record lost or returned twice while the threads write would change the sum.
  EXPECT_EQ(taken + rest.size(), size_t(kThreads * kEach / 5));
  (void)last_seen;
}

}  // namespace
}  // namespace pelorix::smoke
