#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <thread>

#include "common/daemon_thread.hpp"
#include "common/event.hpp"
#include "common/thread_pools.hpp"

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

// A pool resize waits for the work running in the pools, and work that would
// start during it waits for its end; a use inside another never waits.
TEST(ThreadPoolsTest, AResizeRunsWhenNoWorkIsInThePools) {
  Event in_pools;
  std::atomic<bool> worker_done{false}, late_in{false};
  bool done_at_resize = false, late_in_at_resize = true;
  std::thread late;
  std::thread worker([&] {
    const thread_pools::Use use;
    in_pools.set();
    std::this_thread::sleep_for(100ms);
    const thread_pools::Use nested;  // a resize is most likely waiting by now
    worker_done = true;
  });
  ASSERT_TRUE(in_pools.wait_for(5s));
  thread_pools::resize([&] {
    done_at_resize = worker_done;
    late = std::thread([&] {
      const thread_pools::Use use;
      late_in = true;
    });
    std::this_thread::sleep_for(50ms);
    late_in_at_resize = late_in;
  });
  late.join();
  worker.join();
  EXPECT_TRUE(done_at_resize);
  EXPECT_FALSE(late_in_at_resize);
  EXPECT_TRUE(late_in);
}

// A change asked for without waiting: made at once when no work is in the
// pools, else by the thread whose work ends last, with work that would start
// meanwhile held back; a later one takes the place of one not yet made, and
// a resize inside a change runs at once.
TEST(ThreadPoolsTest, AChangeAskedForWithoutWaitingIsMadeWhenTheLastWorkEnds) {
  std::thread::id made_on;
  thread_pools::resize_soon([&] { made_on = std::this_thread::get_id(); });
  EXPECT_EQ(made_on, std::this_thread::get_id());

  Event in_pools, release;
  std::atomic<int> made{0};
  std::atomic<bool> nested{false};
  std::thread worker([&] {
    const thread_pools::Use use;
    in_pools.set();
    release.wait_for(30s);
  });
  const std::thread::id worker_id = worker.get_id();
  ASSERT_TRUE(in_pools.wait_for(5s));
  thread_pools::resize_soon([&] { made = 1; });
  thread_pools::resize_soon([&] {
    made_on = std::this_thread::get_id();
    thread_pools::resize([&] { nested = true; });
    made = 2;
  });
  EXPECT_EQ(made, 0);  // asked while the work runs: not made yet
  std::atomic<int> seen_by_late{-1};
  std::thread late([&] {
    const thread_pools::Use use;
    seen_by_late = made.load();
  });
  release.set();
  worker.join();
  late.join();
  EXPECT_EQ(made, 2);
  EXPECT_EQ(made_on, worker_id);
  EXPECT_TRUE(nested);
  EXPECT_EQ(seen_by_late, 2);
}

// A change handed on to another thread keeps the pools until it is made
// there: work waits for it, and a change asked for meanwhile comes after.
TEST(ThreadPoolsTest, AChangeHandedOnKeepsThePoolsUntilItIsMade) {
  std::unique_ptr<thread_pools::KeptChange> handed;
  thread_pools::resize_soon([&] { handed = std::make_unique<thread_pools::KeptChange>(); });
  ASSERT_TRUE(handed);
  std::atomic<int> made{0};
  thread_pools::resize_soon([&] { made = 1; });
  EXPECT_EQ(made, 0);
  std::atomic<bool> in_pools{false};
  std::thread work([&] {
    const thread_pools::Use use;
    in_pools = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(in_pools);
  std::atomic<bool> nested{false};
  handed->make([&] { thread_pools::resize([&] { nested = true; }); });
  EXPECT_TRUE(nested);  // a resize inside it runs at once
  EXPECT_FALSE(in_pools);
  handed.reset();
  work.join();
  EXPECT_TRUE(in_pools);
  EXPECT_EQ(made, 1);
}
