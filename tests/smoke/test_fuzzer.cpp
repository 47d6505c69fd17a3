// The workflow fuzzer on a small window with scripted actions: outcome
// precedence, the step lines, the trail and its sets, abort on failure, and
// a capture that is detached whatever ends the run.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTimer>
#include <fstream>
#include <regex>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>

#include "fake_window.hpp"
#include "smoke/_fuzz_engine.hpp"

namespace fs = std::filesystem;

namespace pelorix::smoke {
namespace {

using testing::FakeWindow;
using testing::make_table;
using testing::ScriptedAction;

// The sink writes into the steps member by reference, so that stream is declared before the logger
// and destroyed after it.
class FuzzerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    crash_log = fs::path(dir.path().toStdString()) / "crash.log";
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(steps);
    // The first field comes out as the level name, so a line reads "INFO|text" and the tests can
    // check level and text together.
    sink->set_formatter(log::make_formatter("%*|%v"));
    step_logger = std::make_shared<spdlog::logger>("test.steps", sink);
    step_logger->set_level(spdlog::level::trace);
  }

  // The constructor takes the crash log's state as its baseline: a file that should count as old
  // must be written before this call, one that should count as new after it. The options keep a
  // pointer to the table, so the table must outlive the fuzzer returned.
  std::unique_ptr<WorkflowFuzzer> fuzzer(const std::vector<Action>& table, bool watchdog = true,
                                         bool abort_on_failure = false) {
    FuzzerOptions o;
    o.process_ms = 1;
    o.frame_watchdog = watchdog;
    o.abort_on_failure = abort_on_failure;
    o.actions = &table;
    o.crash_log_path = crash_log;
    o.logger = step_logger;
    return std::make_unique<WorkflowFuzzer>(win.links, *win.manager, std::vector<std::string>{"S-1"}, 5, o);
  }

  void write_crash_log(const std::string& text) {
    // Binary mode keeps "\r\n" and "\n" as given on every platform, so the tests decide which line
    // ends the fuzzer has to read.
    std::ofstream(crash_log, std::ios::binary | std::ios::trunc) << text;
    // A later time than any baseline taken before.
    fs::last_write_time(crash_log, fs::file_time_type::clock::now() + std::chrono::seconds(2));
  }

  // The line break at the end of the last record adds no empty element, because getline stops at
  // the end of the stream.
  std::vector<std::string> step_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(steps.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  QTemporaryDir dir;
  fs::path crash_log;
  std::ostringstream steps;
  log::Logger step_logger;
  FakeWindow win;
};

TEST_F(FuzzerTest, OutcomePrecedence) {
  struct Case {
    const char* name;
    bool raise, crash, errors, warnings;
    const char* outcome;
    const char* detail_start;
  };
  const std::vector<Case> cases = {
      {"an error raised wins over everything", true, true, true, false, "exc", "Traceback (most recent call last):"},
      {"a new crash log wins over error records", false, true, true, false, "crash-log", "crash text\nline 2"},
      {"error records", false, false, true, false, "log-error", "[ERROR Pelorix.test] e2"},
      {"warnings alone are fine", false, false, false, true, "ok", ""},
      {"nothing", false, false, false, false, "ok", ""},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Done before the fuzzer is built, so its baseline is "no file". The previous case may have
    // left a crash log dated two seconds ahead, and a rewrite moments later could carry a time
    // that is hardly newer.
    fs::remove(crash_log, ec);
    const auto table = make_table({{"act", 1.0, "fast", [](FuzzCtx&) { return true; }, [&](FuzzCtx&) {
                                      // The "\r\n" written here has to come back as a plain "\n"
                                      // in the detail.
                                      if (c.crash) write_crash_log("crash text\r\nline 2\n");
                                      if (c.errors)
                                        for (int i = 0; i < 7; ++i) log::get("Pelorix.test")->error("e{}", i);
                                      if (c.warnings) log::get("Pelorix.test")->warn("careful");
                                      if (c.raise) throw ValueError("boom");
                                    }}});
    auto f = fuzzer(table);
    const FuzzResult r = f->run(1, 1);
    ASSERT_EQ(r.trail.size(), 1u) << c.name;
    const TrailEntry& e = *r.trail[0];
    EXPECT_EQ(e.outcome, c.outcome) << c.name;
    // Searching backwards from position 0 tests for a prefix. An empty expected start matches any
    // detail, so the "ok" rows do not check the detail's text.
    EXPECT_EQ(e.detail.rfind(c.detail_start, 0), 0u) << c.name << ": " << e.detail;
    EXPECT_EQ(r.failures.size(), std::string(c.outcome) == "ok" ? 0u : 1u) << c.name;
    if (!r.failures.empty()) {
      // Compares pointers: both lists must hold the same object, not two equal ones.
      EXPECT_EQ(r.failures[0], r.trail[0]) << "failures share the trail's entries";
    }
    if (c.raise) { EXPECT_NE(e.detail.find("\nValueError: boom"), std::string::npos) << e.detail; }
    if (std::string(c.outcome) == "log-error") {
      EXPECT_EQ(e.detail,
                "[ERROR Pelorix.test] e2\n[ERROR Pelorix.test] e3\n[ERROR Pelorix.test] e4\n"
                "[ERROR Pelorix.test] e5\n[ERROR Pelorix.test] e6");
      EXPECT_EQ(r.log_warning_count, 0) << "the log check empties the capture";
    }
    // A warning by itself is no failure, so the log check leaves it in the capture and the final
    // count finds it.
    if (c.warnings) { EXPECT_EQ(r.log_warning_count, 1); }
  }
}

TEST_F(FuzzerTest, CrashLogStaysNewOnceWrittenAndErrorsWaitForTheNextCheck) {
  int step = 0;
  const auto table = make_table({{"act", 1.0, "fast", [](FuzzCtx&) { return true; }, [&](FuzzCtx&) {
                                    // Step 0 finds no file and is ok; step 1 writes one. The
                                    // baseline stays as it was at construction, so steps 2 and 3
                                    // report the same crash log again.
                                    if (step++ == 1) {
                                      write_crash_log("boom\n");
                                      // The crash log is checked before the log records and
                                      // settles the outcome, so nothing takes this error out of
                                      // the capture. The final count covers warnings and above,
                                      // which is how an error shows up in it.
                                      log::get()->error("during the crash");
                                    }
                                  }}});
  auto f = fuzzer(table);
  const FuzzResult r = f->run(1, 4);
  std::vector<std::string> outcomes;
  for (const auto& e : r.trail) outcomes.push_back(e->outcome);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "crash-log", "crash-log", "crash-log"}));
  // The error record was never consumed: still held at the end.
  EXPECT_EQ(r.log_warning_count, 1);
}

TEST_F(FuzzerTest, CrashLogPresentAtConstructionIsNotNew) {
  // Written before the fuzzer is built, so its time becomes the baseline although it lies two
  // seconds in the future.
  write_crash_log("old crash\n");
  const auto table = make_table({{"act"}});
  auto f = fuzzer(table);
  const FuzzResult r = f->run(1, 2);
  for (const auto& e : r.trail) EXPECT_EQ(e->outcome, "ok");
}

TEST_F(FuzzerTest, StalledSessionIsAFrameStallOnlyWithTheWatchdog) {
  // A running session whose worker never started: its frame count never moves.
  win.add_session("STALL-1");
  win.manager->start_session("STALL-1");
  ASSERT_TRUE(win.manager->get_active_session()->is_running());
  const auto table = make_table({{"act"}});
  auto watched = fuzzer(table, true);
  const FuzzResult stalled = watched->run(1, 1);
  EXPECT_EQ(stalled.trail[0]->outcome, "frame-stall");
  EXPECT_EQ(stalled.trail[0]->detail, "frame_count did not advance in 5 s; worker may have died silently");
  // The watchdog waits out its full time before it reports a stall, so this test really takes at
  // least five seconds.
  EXPECT_GE(stalled.trail[0]->elapsed_s, 5.0);
  EXPECT_EQ(stalled.trail[0]->state_before[1], 1) << "streaming";
  // The session is still running with its frame count stuck; with the watchdog off, the same step
  // passes.
  auto unwatched = fuzzer(table, false);
  EXPECT_EQ(unwatched->run(1, 1).trail[0]->outcome, "ok");
  win.manager->stop_session("STALL-1");
}

// The window stops a camera on a worker after the click has returned: the
// session's worker is told to stop first, and the session leaves the running
// state only once its camera is closed. Neither is a stall.
TEST_F(FuzzerTest, ACameraBeingStoppedIsNoFrameStall) {
  struct Case {
    const char* name;
    std::function<void(Manager&)> stop;
  };
  const std::vector<Case> cases = {
      {"worker told to stop, camera still open", [](Manager& m) { m.get_session("STOP-1")->stop_worker(); }},
      {"stopped while the frames are awaited",
       [](Manager& m) {
         // The timer fires only while events are handled, so this case also needs the frame check
         // to keep the event loop going as it waits. At 200 ms the stop falls well inside the five
         // seconds allowed.
         QTimer::singleShot(200, [&m] { m.stop_session("STOP-1"); });
       }},
  };
  win.add_session("STOP-1");
  for (const auto& c : cases) {
    win.manager->start_session("STOP-1");  // no worker: no frame ever comes
    const auto table = make_table({{"stop", 1.0, "fast", [](FuzzCtx&) { return true; },
                                    [&](FuzzCtx&) { c.stop(*win.manager); }}});
    const FuzzResult r = fuzzer(table)->run(1, 1);
    ASSERT_EQ(r.trail.size(), 1u) << c.name;
    EXPECT_EQ(r.trail[0]->outcome, "ok") << c.name;
    // Four seconds lies below the watchdog's five, so a check that sat out its full wait before
    // noticing the stop would fail here.
    EXPECT_LT(r.trail[0]->elapsed_s, 4.0) << c.name << ": the check ends once the stop is seen";
    // The first case stops the worker alone and leaves the session running, so it must be stopped
    // before the next case starts it again. After the second case the session has already stopped,
    // and a repeated stop has to be harmless.
    win.manager->stop_session("STOP-1");
    EXPECT_FALSE(win.manager->get_session("STOP-1")->is_running()) << c.name;
  }
}

TEST_F(FuzzerTest, StepLines) {
  const auto table = make_table({{"act"}});
  auto f = fuzzer(table);
  FuzzResult r;
  // 0.1234 s is shown as 123 ms, and of a detail with several lines the log shows the first. The
  // trail entry keeps the whole text.
  f->_log_step(2, 17, "capture", {1, 1, 2, 0, 0}, 0.1234, "log-error", "first line\nsecond line", r);
  // An "ok" step writes no detail line. Step 1000 shows that the padding to three digits does not
  // cut longer numbers.
  f->_log_step(0, 1000, "x", {0, 0, 0, 0, 0}, 0.0, "ok", "", r);
  // An outcome other than "ok" gets a detail line even when the detail is empty, with "(empty)" in
  // its place.
  f->_log_step(0, 3, "(no eligible)", {0, 0, 0, 0, 0}, 0.0, "no-eligible", "", r);
  EXPECT_EQ(step_lines(), (std::vector<std::string>{
                              "INFO|iter=002 step=017 [ERR] state=(1, 1, 2, 0, 0) action=capture (123ms)",
                              "WARNING|  detail: first line",
                              "INFO|iter=000 step=1000 [ok] state=(0, 0, 0, 0, 0) action=x (0ms)",
                              "INFO|iter=000 step=003 [--] state=(0, 0, 0, 0, 0) action=(no eligible) (0ms)",
                              "WARNING|  detail: (empty)",
                          }));
  ASSERT_EQ(r.trail.size(), 3u);
  EXPECT_EQ(r.trail[0]->detail, "first line\nsecond line");
  EXPECT_TRUE(r.failures.empty()) << "_log_step records the trail only";
}

TEST_F(FuzzerTest, TrailSetsAndPairsStayWithinAnIteration) {
  // Each iteration: "first" once, then "second" twice.
  const auto table = make_table({{"first", 1.0, "fast", [](FuzzCtx& c) { return !c.extras.contains("done"); },
                                  [](FuzzCtx& c) { c.extras.set("done", true); }},
                                 {"second", 1.0, "fast", [](FuzzCtx& c) { return c.extras.contains("done"); }}});
  auto f = fuzzer(table);
  const FuzzResult r = f->run(2, 3);
  ASSERT_EQ(r.trail.size(), 6u);
  EXPECT_EQ(r.trail[3]->action, "first") << "a new iteration starts with a fresh context";
  // The trail reads first, second, second, first, second, second. If the previous action were
  // carried into the next iteration, the pair second, first would appear as well.
  EXPECT_EQ(r.pairs_seen, (std::set<std::pair<std::string, std::string>>{{"first", "second"}, {"second", "second"}}));
  EXPECT_EQ(r.actions_seen, (std::set<std::string>{"first", "second"}));
  EXPECT_EQ(r.states_seen.size(), 1u);
  EXPECT_GT(r.duration_s, 0.0);
}

TEST_F(FuzzerTest, NoEligibleActionEndsOnlyItsIteration) {
  const auto table = make_table({{"never", 1.0, "fast", [](FuzzCtx&) { return false; }}});
  // Abort on failure is on to show that "no-eligible" is not a failure: all three iterations still
  // start. Each adds one entry and then gives up its remaining four steps.
  auto f = fuzzer(table, true, /*abort_on_failure=*/true);
  const FuzzResult r = f->run(3, 5);
  ASSERT_EQ(r.trail.size(), 3u);
  for (const auto& e : r.trail) {
    EXPECT_EQ(e->action, "(no eligible)");
    EXPECT_EQ(e->outcome, "no-eligible");
    EXPECT_EQ(e->elapsed_s, 0.0);
    EXPECT_EQ(e->detail, "");
  }
  EXPECT_TRUE(r.failures.empty());
  // The placeholder name goes into the trail but not into the set of actions seen, whereas the
  // state is recorded even though no action ran.
  EXPECT_TRUE(r.actions_seen.empty());
  EXPECT_EQ(r.states_seen.size(), 1u);
}

TEST_F(FuzzerTest, AbortOnFailureStopsAtTheFirstFailure) {
  int calls = 0;
  const auto table = make_table({{"act", 1.0, "fast", [](FuzzCtx&) { return true; }, [&](FuzzCtx&) {
                                    if (++calls == 3) throw RuntimeError("third");
                                  }}});
  auto f = fuzzer(table, true, true);
  const FuzzResult r = f->run(4, 10);
  // The third call fails in the first iteration, so the abort has to end the loop over iterations
  // as well as the loop over steps; 40 steps were asked for.
  ASSERT_EQ(r.trail.size(), 3u);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0], r.trail.back());
}

TEST_F(FuzzerTest, EmptyRunsRecordNothing) {
  const auto table = make_table({{"act", 1.0, "fast", [](FuzzCtx&) { return true; },
                                  [](FuzzCtx&) { log::get()->warn("left in the capture"); }}});
  auto f = fuzzer(table);
  f->run(1, 2);
  // A new run starts with an empty result but does not clear the capture, so the two warnings from
  // the first run are still counted.
  const FuzzResult none = f->run(0, 5);
  EXPECT_TRUE(none.trail.empty());
  EXPECT_TRUE(none.states_seen.empty());
  EXPECT_GE(none.duration_s, 0.0);
  EXPECT_EQ(none.log_warning_count, 2) << "what the capture still holds";
  // Iterations without steps do not ask for an action, so they leave no "no-eligible" entries
  // either.
  EXPECT_TRUE(f->run(3, 0).trail.empty());
}

TEST_F(FuzzerTest, CaptureIsDetachedWhenTheRunBreaksDown) {
  // The return type must be spelled out: a body that only throws would be deduced as void, which
  // does not fit an eligibility function.
  const auto table = make_table({{"act", 1.0, "fast", [](FuzzCtx&) -> bool { throw RuntimeError("probe broke"); }}});
  auto f = fuzzer(table);
  EXPECT_THROW(f->run(1, 1), RuntimeError);
  // The count is taken after run() has thrown. An error from the program's logger would raise it
  // if the capture were still attached.
  const size_t held = f->_log_capture->records().size();
  log::get()->error("after the run");
  EXPECT_EQ(f->_log_capture->records().size(), held);
  EXPECT_GE(f->partial_result().duration_s, 0.0);
}

TEST_F(FuzzerTest, OnlyOrdinaryErrorsAreClassified) {
  // An int is not one of the error types that a step turns into "exc", so it passes through run()
  // to the caller unchanged.
  const auto table = make_table({{"act", 1.0, "fast", [](FuzzCtx&) { return true; }, [](FuzzCtx&) { throw 42; }}});
  auto f = fuzzer(table);
  EXPECT_THROW(f->run(1, 1), int);
}

}  // namespace
}  // namespace pelorix::smoke
