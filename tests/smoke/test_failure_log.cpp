// The readable failure log and the plug-in capability report.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <regex>
#include <sstream>

#include "fake_window.hpp"
#include "smoke/_fuzz_engine.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;

using pelorix::test_support::read_file;

namespace pelorix::smoke {
namespace {

// Checks the full text of the failure log, the run that writes none, and the plug-in capabilities
// found for a window. Hand-made trail entries, all with the same five-number state, go into a
// FuzzResult; dump_failure_log writes it below a temporary folder and the file is read back for
// comparison. For the capabilities, step names go into the window's list and a registry operation
// into links, and detect_plugin_caps reads both.
TrailEntryPtr entry(int64_t it, int64_t step, std::string action, double elapsed, std::string outcome,
                    std::string detail) {
  return std::make_shared<TrailEntry>(
      TrailEntry{it, step, std::move(action), {1, 0, 2, 1, 0}, elapsed, std::move(outcome), std::move(detail)});
}

TEST(FailureLog, GoldenText) {
  QTemporaryDir dir;
  FuzzResult r;
  r.seed = 42;
  r.iterations = 3;
  r.actions_per_iter = 20;
  // Printed with one decimal, as 12.3s.
  r.duration_s = 12.34;
  r.actions_seen = {"a", "b"};
  r.states_seen = {{1, 0, 2, 1, 0}};
  r.pairs_seen = {{"a", "b"}, {"b", "a"}, {"a", "a"}};
  // Longer than the log will show, to test where a detail is cut.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "line " + std::to_string(i) + "\n";
  // The elapsed seconds appear as whole milliseconds, 0.1234 as 123ms. The carriage return in the
  // detail must not reach the log.
  r.trail = {entry(3, 12, "capture", 0.1234, "exc", "Traceback\r\nValueError: x\n"),
             entry(3, 13, "change_display_crop_mono_geometry", 0.0, "log-error", hundred),
             entry(3, 14, "x", 0.5, "frame-stall", ""), entry(4, 0, "(no eligible)", 0.0, "no-eligible", "")};
  // The failures are the same objects as the first three trail entries. The fourth stands only in
  // the trail, so the two headings count 3 and 4.
  r.failures = {r.trail[0], r.trail[1], r.trail[2]};
  const PluginCaps caps = {{"opencv", true}, {"qai", false}, {"ixa_ai", false}, {"qlk_fingerprint", false},
                           {"compiled_pipeline", true}};
  // Neither of the two lower folders exists yet, so the dump has to create both.
  const fs::path folder = fs::path(dir.path().toStdString()) / "artifacts" / "deep";
  const auto path = dump_failure_log(r, folder, caps);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->parent_path(), folder);
  // The name contains the time of writing, so only its pattern can be checked. The seed part is
  // fixed.
  EXPECT_TRUE(std::regex_match(path->filename().string(), std::regex(R"(fail_seed42_\d{8}-\d{6}\.log)")))
      << *path;

  std::string expected =
      "Stress fuzzer failure log\n"
      "=========================\n"
      "\n"
      "Seed             : 42\n"
      "Iterations       : 3\n"
      "Actions/iter     : 20\n"
      "Duration         : 12.3s\n"
      "Distinct actions : 2\n"
      "Distinct states  : 1\n"
      "Distinct pairs   : 3\n"
      "Plugin caps      : {'opencv': True, 'qai': False, 'ixa_ai': False, 'qlk_fingerprint': False, "
      "'compiled_pipeline': True}\n"
      "\n"
      "--- Failures (3) ---\n"
      "\n"
      "Iter 3 step 12: capture \u2192 exc\n"
      "  state_before=(1, 0, 2, 1, 0) elapsed=123ms\n"
      "  detail:\n"
      "    Traceback\n"
      "    ValueError: x\n"
      "\n"
      "Iter 3 step 13: change_display_crop_mono_geometry \u2192 log-error\n"
      "  state_before=(1, 0, 2, 1, 0) elapsed=0ms\n"
      "  detail:\n";
  for (int i = 0; i < 40; ++i) expected += "    line " + std::to_string(i) + "\n";
  // In the trail an action name is padded to 20 characters, so "capture" gets 13 spaces before the
  // separating one. A longer name is not shortened and pushes the state to the right.
  expected +=
      "\n"
      "Iter 3 step 14: x \u2192 frame-stall\n"
      "  state_before=(1, 0, 2, 1, 0) elapsed=500ms\n"
      "  detail:\n"
      "\n"
      "--- Action trail (4) ---\n"
      "  it=003 step=012 capture              state=(1, 0, 2, 1, 0) -> exc\n"
      "  it=003 step=013 change_display_crop_mono_geometry state=(1, 0, 2, 1, 0) -> log-error\n"
      "  it=003 step=014 x                    state=(1, 0, 2, 1, 0) -> frame-stall\n"
      "  it=004 step=000 (no eligible)        state=(1, 0, 2, 1, 0) -> no-eligible\n";
  EXPECT_EQ(read_file(*path), expected);
}

TEST(FailureLog, NothingForARunWithoutFailures) {
  QTemporaryDir dir;
  const fs::path folder = fs::path(dir.path().toStdString()) / "never";
  FuzzResult r;
  // A trail alone is not enough for a log. Without failures there is no path, and the folder is
  // not even created.
  r.trail = {entry(0, 0, "a", 0.1, "ok", "")};
  EXPECT_FALSE(dump_failure_log(r, folder, {}).has_value());
  EXPECT_FALSE(fs::exists(folder));
}

TEST(PluginCaps, FromTheStepNamesAndTheRegistry) {
  struct Case {
    std::vector<std::string> steps;
    int registry;  // -1 none, -2 throws, else that many compiled pipelines
    std::vector<bool> expected;
  };
  // The expected values follow the key order checked below, with the compiled pipelines last. A
  // registry that throws gives the same result as an empty one: false, and no error.
  const std::vector<Case> cases = {
      {{"wienerFilterFFT", "iWGIF", "basic"}, -1, {true, false, false, false, false}},
      {{}, -1, {false, false, false, false, false}},
      {{"gaussianBlur", "QAI_Enhancement_v2", "ixaAiEnhancement", "QLK_fingerprint"}, 1, {true, true, true, true, true}},
      {{"basic"}, -2, {false, false, false, false, false}},
      {{"basic"}, 0, {false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    // A new window for each case, so that a registry from one case does not reach the next.
    testing::FakeWindow win;
    win.set_rows(win.pp_available, c.steps);
    // For -1 the operation is not registered at all, which must also read as no compiled
    // pipelines.
    if (c.registry != -1)
      win.links.add_operation("compiled_pipeline_registry.list_compiled",
                              std::function<std::vector<std::string>()>([n = c.registry] {
                                // Tested before the conversion below, which would turn a negative
                                // number into a huge size.
                                if (n < 0) throw RuntimeError("registry broke");
                                return std::vector<std::string>(size_t(n), "fused");
                              }));
    const PluginCaps caps = detect_plugin_caps(win.links);
    // Collected in sequence so that the order of the keys is compared as well as the values.
    std::vector<std::string> keys;
    std::vector<bool> values;
    for (const auto& [k, v] : caps) keys.push_back(k), values.push_back(v);
    EXPECT_EQ(keys, (std::vector<std::string>{"opencv", "qai", "ixa_ai", "qlk_fingerprint", "compiled_pipeline"}));
    EXPECT_EQ(values, c.expected) << ::testing::PrintToString(c.steps);
  }
  WindowLinks no_tab;
  // A missing step list is an error, unlike a missing registry: links without the tab throw
  // instead of reporting all false.
  EXPECT_THROW(detect_plugin_caps(no_tab), AttributeError);
}

}  // namespace
}  // namespace pelorix::smoke
