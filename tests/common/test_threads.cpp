#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <thread>

#include "common/daemon_thread.hpp"
#include "common/event.hpp"

using namespace pelorix;
using namespace std::chrono_literals;

TEST(EventTest, WaitTimesOutOrReturnsWhenSet) {
  Event e;
  EXPECT_FALSE(e.wait_for(10ms));
  std::thread t([&] { e.set(); });
  EXPECT_TRUE(e.wait_for(5s));
  t.join();
  e.clear();
  EXPECT_FALSE(e.is_set());
}

TEST(DaemonThreadTest, JoinsWhenTheBodyEnds) {
  std::atomic<bool> ran{false};
  DaemonThread t("worker", [&] { ran = true; });
  EXPECT_TRUE(t.join_for(5s));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(t.is_alive());
}

TEST(DaemonThreadTest, DetachesAfterTheLimitAndTheBodyKeepsItsState) {
  auto release = std::make_shared<Event>();
  auto finished = std::make_shared<Event>();
  {
    DaemonThread t("LiveSession-ABCDEFGHIJ", [release, finished] {
      release->wait();
      finished->set();
    });
    EXPECT_EQ(t.name(), "LiveSession-ABCDEFGHIJ");
    EXPECT_FALSE(t.join_for(20ms));
  }  // the handle is gone; the body still runs on what it owns
  // The program's end knows it still runs.
  const auto listed = [] {
    const auto running = running_daemon_threads();
    return std::count(running.begin(), running.end(), "LiveSession-ABCDEFGHIJ") > 0;
  };
  EXPECT_TRUE(listed());
  release->set();
  EXPECT_TRUE(finished->wait_for(5s));
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (listed() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(listed());
}

TEST(DaemonThreadTest, AnErrorEndsOnlyTheThread) {
  DaemonThread t("failing", [] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(t.join_for(5s));
}
