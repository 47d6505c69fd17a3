// The fuzz target: the result file against golden files, where it goes, and
// the exit codes of a clean run, a run with failures, a set-up failure and a
// fuzzer that breaks down.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fake_window.hpp"
#include "smoke/fuzz.hpp"
#include "support/log_capture.hpp"
#include "tools/json_text.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;

using pelorix::test_support::read_file;
using pelorix::test_support::EnvGuard;

namespace pelorix::smoke {
namespace {

using testing::FakeWindow;
using testing::make_table;

std::string golden(const char* name) { return read_file(fs::path(SMOKE_GOLDEN_DIR) / name); }

TrailEntryPtr entry(int64_t it, int64_t step, std::string action, StateSignature state, double elapsed,
                    std::string outcome, std::string detail) {
  return std::make_shared<TrailEntry>(
      TrailEntry{it, step, std::move(action), state, elapsed, std::move(outcome), std::move(detail)});
}

// The golden file test and the log folder test both compare this result's text with
// fuzz_result.json, so changing a value here means changing that golden file too.
FuzzResult golden_result() {
  FuzzResult r;
  r.seed = 42;
  r.iterations = 2;
  r.actions_per_iter = 3;
  r.duration_s = 12.5;
  r.log_warning_count = 3;
  // Kept in a set ordered by bytes, so upper case sorts first: Zeta, alpha, capture. A sort that
  // ignored case would put alpha first.
  r.actions_seen = {"capture", "Zeta", "alpha"};
  r.states_seen = {{0, 0, 0, 0, 0}, {1, 1, 2, 0, 0}};
  r.pairs_seen = {{"capture", "Zeta"}};
  std::string long_detail;
  // In UTF-8 this letter takes two bytes. With the 4990 x that follow, the detail is 5000
  // characters but 5010 bytes long, so a length counted in bytes differs from one counted in
  // characters.
  for (int i = 0; i < 10; ++i) long_detail += "\u00e9";
  long_detail += std::string(4990, 'x');
  // The detail mixes line breaks, a tab, a quote, a backslash and a control character, which JSON
  // must escape, with text of two, three and four UTF-8 bytes per character. The space after \x01
  // ends the hex escape; a hex digit placed directly there would become part of it.
  r.failures = {entry(0, 1, "capture", {1, 1, 2, 0, 0}, 1e-05, "exc",
                      "Traceback (most recent call last):\n  in the action 'capture'\n\tquote \" backslash \\ slash / "
                      "ctrl \x01 \u00e9 \u65e5\u672c \U0001F600\nValueError: boom"),
                entry(1, 0, "Zeta", {0, 0, 0, 0, 0}, 0.0, "log-error", long_detail)};
  // The first two entries are the very objects held in failures, the same sharing that a real run
  // produces.
  r.trail = {r.failures[0], r.failures[1], entry(1, 1, "alpha", {}, 0.1, "ok", ""),
             entry(1, 2, "alpha", {}, 0.1, "ok", ""), entry(1, 3, "alpha", {}, 0.1, "ok", "")};
  return r;
}

TEST(FuzzResultFile, MatchesTheGoldenFile) {
  EXPECT_EQ(json_dumps(Value(fuzz::_result_to_dict(golden_result())), 2), golden("fuzz_result.json"));
  // With nothing but the seed set, the defaults of FuzzResult decide the rest of the text. A
  // changed default therefore breaks this comparison and also the set-up failure test below, which
  // uses the same golden file and the same seed, 7.
  FuzzResult setup_failure;
  setup_failure.seed = 7;
  EXPECT_EQ(json_dumps(Value(fuzz::_result_to_dict(setup_failure)), 2), golden("fuzz_result_setup_failure.json"));
}

TEST(FuzzResultFile, WrittenIntoTheLogFolderAndOnlyThere) {
  QTemporaryDir dir;
  // Neither level exists yet, so the writer has to create "new" as well as "logs".
  const fs::path folder = fs::path(dir.path().toStdString()) / "new" / "logs";
  {
    // The inner block ends this guard's life before the loop below builds its own for the same
    // variable.
    const EnvGuard env("PELORIX_SMOKE_LOG_DIR", folder.c_str());
    fuzz::_write_result_json(golden_result());
  }
  EXPECT_EQ(read_file(folder / "fuzz_result.json"), golden("fuzz_result.json"));
  // Counts whatever is in the folder, so a temporary file that was not renamed or removed would
  // make it two.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 1u) << "no partial file left behind";

  // An unset and an empty variable must both lead to the warning. The cast gives the two list
  // elements one type; a bare nullptr beside a string literal would not compile here.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    test_support::LogCapture lines;
    const EnvGuard env("PELORIX_SMOKE_LOG_DIR", value);
    fuzz::_write_result_json(golden_result());
    EXPECT_TRUE(lines.contains("WARNING", "PELORIX_SMOKE_LOG_DIR not set; skipping JSON dump"));
  }

  // A folder that cannot be made: logged, not thrown.
  std::ofstream(fs::path(dir.path().toStdString()) / "blocker") << "x";
  test_support::LogCapture lines;
  // One component of this path is a regular file, so creating the folder fails whatever rights the
  // user running the test has.
  const EnvGuard env("PELORIX_SMOKE_LOG_DIR", (dir.path().toStdString() + "/blocker/logs").c_str());
  EXPECT_NO_THROW(fuzz::_write_result_json(golden_result()));
  EXPECT_TRUE(lines.contains("ERROR", "Failed to write fuzz_result.json: "));
}

// Three digits are a minimum width, not a limit: 1000 keeps its four digits.
TEST(FuzzSerials, ZeroPaddedToThreeDigits) {
  EXPECT_EQ(fuzz::serial_number(0), "FUZZ-000");
  EXPECT_EQ(fuzz::serial_number(42), "FUZZ-042");
  EXPECT_EQ(fuzz::serial_number(1000), "FUZZ-1000");
}

class FuzzEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // Known already, so the run selects them without registering full-size ones.
    for (int i = 0; i < 2; ++i) win.manager->add_synth_camera(fuzz::serial_number(i), 64, 48, 30);
  }

  // Runs the fuzzer to its end and returns the exit code. The exit hook stores the code instead of
  // ending the test process, and -1 remains if the hook was not called. The options hold a pointer
  // to the table, so the caller's table must live through the call. The camera count stays at its
  // default, which the start line in the log shows to be 2, matching the two cameras added in
  // SetUp.
  int run(const std::vector<Action>& table, int64_t iterations = 1, int64_t actions = 3,
          std::optional<int64_t> seed = 11) {
    fuzz::RunOptions o;
    o.iterations = iterations;
    o.actions_per_iter = actions;
    o.seed = seed;
    o.actions = &table;
    o.crash_log_path = fs::path(dir.path().toStdString()) / "crash.log";
    int code = -1;
    o.exit = [&](int c) { code = c; };
    const EnvGuard env("PELORIX_SMOKE_LOG_DIR", dir.path().toLocal8Bit().constData());
    fuzz::run(win.links, o);
    return code;
  }

  // Works only after run(), which points the log folder at this test's own directory.
  Value result_file() const {
    return json_loads(read_file(fs::path(dir.path().toStdString()) / "fuzz_result.json"));
  }

  QTemporaryDir dir;
  FakeWindow win;
};

TEST_F(FuzzEntry, CleanRunExitsWithZeroAfterSelectingEveryCamera) {
  test_support::LogCapture lines;
  const auto table = make_table({{"act"}});
  EXPECT_EQ(run(table), 0);
  // Row 0 of the selector is a placeholder, so the two cameras sit at 1 and 2.
  EXPECT_EQ(win.selected, (std::vector<int>{1, 1, 2, 2})) << "each camera selected, by the selector and directly";
  EXPECT_EQ(win.manager->sessions().size(), 2u);
  EXPECT_TRUE(lines.contains(
      "INFO", "Fuzz start: seed=11 iterations=1 actions_per_iter=3 cameras=2 include_slow=False abort_on_failure=False"));
  // Three steps of one action give the same pair, act followed by act, twice, hence one distinct
  // pair. The action changes nothing in the window, hence one state.
  EXPECT_TRUE(lines.contains("INFO", "Fuzz complete: 0 failure(s), 1 distinct actions, 1 distinct states, 1 distinct pairs"));
  const Value r = result_file();
  EXPECT_EQ(r.as_dict().at("trail_length").as_int(), 3);
  EXPECT_EQ(r.as_dict().at("failures").as_list().size(), 0u);
}

// The error is logged under a name below "Pelorix", which the capture keeps, so all three steps
// fail. Abort on failure is off by default, so the run goes on after the first one.
TEST_F(FuzzEntry, FailuresExitWithOne) {
  const auto table = make_table({{"act", 1.0, "fast", [](FuzzCtx&) { return true; },
                                  [](FuzzCtx&) { log::get("Pelorix.test")->error("bad"); }}});
  EXPECT_EQ(run(table), 1);
  EXPECT_EQ(result_file().as_dict().at("failures").as_list().size(), 3u);
}

TEST_F(FuzzEntry, CameraShownUnderAnotherNameIsASetUpFailure) {
  test_support::LogCapture lines;
  win.display_names["FUZZ-000"] = "Bench camera";
  const auto table = make_table({{"act"}});
  // The seed has to be 7, the one in the golden file. That file describes a result in which
  // nothing else was set, so the 4 iterations and 4 actions asked for here must not alter it.
  EXPECT_EQ(run(table, 4, 4, 7), 2);
  EXPECT_TRUE(lines.contains("ERROR", "Fuzz setup failed: Simulated camera FUZZ-000 missing after refresh"));
  EXPECT_EQ(read_file(fs::path(dir.path().toStdString()) / "fuzz_result.json"), golden("fuzz_result_setup_failure.json"));
}

TEST_F(FuzzEntry, BrokenFuzzerExitsWithTwoAndKeepsWhatItHad) {
  test_support::LogCapture lines;
  int asked = 0;
  // Eligibility is asked once per step in this table of one row. Two steps run and fail with the
  // ValueError; the third question throws outside any action, which breaks the fuzzer itself
  // instead of counting as a failed step.
  const auto table = make_table({{"act", 1.0, "fast", [&](FuzzCtx&) {
                                    if (++asked == 3) throw RuntimeError("probe broke");
                                    return true;
                                  },
                                  [](FuzzCtx&) { throw ValueError("step failed"); }}});
  EXPECT_EQ(run(table, 2, 5), 2);
  EXPECT_TRUE(lines.contains("ERROR", "Fuzz crashed: probe broke"));
  // Copied, because the Value returned by result_file() is gone at the end of this statement and a
  // reference into it would dangle.
  const Dict r = result_file().as_dict();
  EXPECT_EQ(r.at("iterations").as_int(), 2);
  EXPECT_EQ(r.at("actions_per_iter").as_int(), 5);
  // The crash entry is added to the failures but not to the trail, so the trail keeps the two
  // finished steps while the failures number three.
  EXPECT_EQ(r.at("trail_length").as_int(), 2);
  const List& failures = r.at("failures").as_list();
  ASSERT_EQ(failures.size(), 3u) << "the two failed steps, then the crash";
  const Dict& crash = failures[2].as_dict();
  EXPECT_EQ(crash.at("action").as_string(), "(fuzzer)");
  EXPECT_EQ(crash.at("outcome").as_string(), "exc");
  // Steps count from 0, so 2 is the third step, the one whose eligibility check threw.
  EXPECT_EQ(crash.at("step").as_int(), 2);
  EXPECT_NE(crash.at("detail").as_string().find("RuntimeError: probe broke"), std::string::npos);
}

TEST_F(FuzzEntry, WithoutASeedTheClockGivesIt) {
  // The seed is the time in whole seconds, so it may equal either bound; the comparisons below
  // have to include both ends.
  const auto before = std::time(nullptr);
  const auto table = make_table({{"act"}});
  EXPECT_EQ(run(table, 1, 1, std::nullopt), 0);
  const int64_t seed = result_file().as_dict().at("seed").as_int();
  EXPECT_GE(seed, before);
  EXPECT_LE(seed, std::time(nullptr));
}

// Sets the options by hand, since run() has no parameter for the camera count and always supplies
// a log folder.
TEST_F(FuzzEntry, NoCamerasStillRebuildsTheSelector) {
  fuzz::RunOptions o;
  o.cameras = 0;
  o.iterations = 1;
  o.actions_per_iter = 1;
  o.seed = 1;
  const auto table = make_table({{"act"}});
  o.actions = &table;
  int code = -1;
  o.exit = [&](int c) { code = c; };
  const EnvGuard env("PELORIX_SMOKE_LOG_DIR", nullptr);
  fuzz::run(win.links, o);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(win.camera_selection->count(), 3) << "placeholder and the two known cameras";
  EXPECT_TRUE(win.selected.empty());
}

}  // namespace
}  // namespace pelorix::smoke
