/*
 * Checks the application registry and the life cycle that the application base class runs around
 * its hooks. RecordingApp stands in for a real application: it notes each hook that completes and
 * can be told to refuse initialisation or to throw while processing. The registry tests use a
 * fixture that swaps the process-wide table for an empty one and back, while the life cycle tests
 * create the application directly.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "applications/registry.hpp"
#include "common/errors.hpp"

namespace pelorix::applications {
namespace {

// Records the hooks the base runs, and what it saw when it ran them.
class RecordingApp : public Application {
 public:
  std::vector<std::string> calls;
  bool accept_initialize = true;
  bool throw_in_process = false;

 protected:
  bool _do_initialize() override {
    // The count shows that the base has stored the camera serials before it calls the hook: one
    // serial gives "initialize:1".
    calls.push_back("initialize:" + std::to_string(camera_serials.size()));
    if (!accept_initialize) _set_error("No camera assigned");
    return accept_initialize;
  }
  void _do_start() override { calls.push_back("start"); }
  void _do_process() override {
    // Throws before the call is noted, so a failed run leaves no "process" entry.
    if (throw_in_process) throw std::runtime_error("pipeline failed");
    calls.push_back("process");
  }
  void _do_stop() override { calls.push_back("stop"); }
  void _do_cleanup() override { calls.push_back("cleanup"); }
};

// The registry is process-wide: each test starts from it empty and puts it back.
class ApplicationRegistry : public ::testing::Test {
 protected:
  // One swap empties the live table and the same swap in TearDown brings it back. What the test
  // registered ends up in saved_ and goes away with the fixture.
  void SetUp() override { saved_.swap(APPLICATION_REGISTRY()); }
  void TearDown() override { saved_.swap(APPLICATION_REGISTRY()); }
  // Passes no fifth argument, so these entries get the default of 1 that a later test reads back.
  static void add(const std::string& id, const std::string& name) {
    register_application(id, application_class<RecordingApp>(), name, name + " description");
  }

 private:
  ApplicationTable saved_;
};

// Turns the exception into its text so that the whole message can be compared. "no error" comes
// back if the lookup succeeds, which no expected text matches.
std::string unknown_text(std::string_view id) {
  try {
    get_application(id);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "no error";
}

TEST_F(ApplicationRegistry, UnknownIdentifierNamesTheRegisteredOnes) {
  EXPECT_TRUE(list_applications().empty());
  EXPECT_EQ(unknown_text("simple_capture"), "Unknown application: simple_capture. Available: []");
  add("simple_capture", "Simple Capture");
  EXPECT_EQ(unknown_text("x"), "Unknown application: x. Available: ['simple_capture']");
  // An identifier that contains an apostrophe is listed in double quotes, the others in single
  // ones.
  add("it's", "Quoted");
  EXPECT_EQ(unknown_text("y"), "Unknown application: y. Available: ['simple_capture', \"it's\"]");
}

TEST_F(ApplicationRegistry, ReRegisteringKeepsThePlace) {
  add("a", "First");
  add("b", "Second");
  // Registering "a" again replaces its name, description and number but not its position, so it
  // still comes before "b".
  register_application("a", application_class<RecordingApp>(), "Renamed", "new", 2);
  EXPECT_EQ(list_applications(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(get_application_info("a"), (ApplicationInfo{"Renamed", "new", 2}));
  const ApplicationInfoTable all = get_application_info();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, "a");
  EXPECT_EQ(all[1].second, (ApplicationInfo{"Second", "Second description", 1}));
  EXPECT_EQ(get_application_info("missing"), std::nullopt);
  // Results are copies; the registry itself is the live table.
  auto ids = list_applications();
  ids.clear();
  EXPECT_EQ(list_applications().size(), 2u);
  // Index 1 is "b" because the table keeps the order of registration. The edit shows up in the
  // next lookup, so nothing is cached.
  APPLICATION_REGISTRY()[1].second.name = "Edited";
  EXPECT_EQ(get_application_info("b")->name, "Edited");
}

TEST_F(ApplicationRegistry, EveryCallMakesADistinctInstance) {
  add("simple_capture", "Simple Capture");
  const auto one = get_application("simple_capture");
  const auto two = get_application("simple_capture");
  ASSERT_TRUE(one && two);
  EXPECT_NE(one.get(), two.get());
  EXPECT_NE(dynamic_cast<RecordingApp*>(one.get()), nullptr);
}

TEST(ApplicationBase, LifeCycleRunsTheHooksInOrder) {
  RecordingApp app;
  // Both calls are refused without reaching a hook: the recorded list below begins with
  // "initialize:1".
  EXPECT_FALSE(app.start()) << "not initialised yet";
  EXPECT_FALSE(app.process());
  ASSERT_TRUE(app.initialize({"SN1"}));
  EXPECT_EQ(app.camera_serials, std::vector<std::string>{"SN1"});
  EXPECT_TRUE(app.start());
  EXPECT_TRUE(app.process());
  EXPECT_TRUE(app.stop());
  EXPECT_FALSE(app.process()) << "stopped";
  EXPECT_TRUE(app.start());
  app.cleanup();  // stops the running application first
  EXPECT_EQ(app.calls, (std::vector<std::string>{"initialize:1", "start", "process", "stop",
                                                 "start", "stop", "cleanup"}));
  // After cleanup the application is back in the state of a new one.
  EXPECT_EQ(app.state(), ApplicationState::APP_CREATED);
}

TEST(ApplicationBase, FailuresAreRecorded) {
  RecordingApp refused;
  refused.accept_initialize = false;
  // A refusing hook makes initialize return false and leaves the error state with the hook's own
  // text. That state also blocks start.
  EXPECT_FALSE(refused.initialize({}));
  EXPECT_EQ(refused.state(), ApplicationState::APP_ERROR);
  EXPECT_EQ(refused.error_message(), "No camera assigned");
  EXPECT_FALSE(refused.start());

  RecordingApp failing;
  failing.throw_in_process = true;
  ASSERT_TRUE(failing.initialize({"SN1"}) && failing.start());
  // The exception is recorded and then passed on, so a caller of process must still be ready to
  // catch it.
  EXPECT_THROW(failing.process(), std::runtime_error);
  EXPECT_EQ(failing.error_message(), "pipeline failed");
  EXPECT_EQ(failing.state(), ApplicationState::APP_ERROR);
}

TEST(ApplicationBase, SettingsRoundTrip) {
  RecordingApp app;
  EXPECT_EQ(app.get_settings(), std::nullopt);
  Dict settings;
  settings.set("fps", Value(int64_t{30}));
  app.set_settings(settings);
  ASSERT_TRUE(app.get_settings().has_value());
  EXPECT_EQ(app.get_settings()->at("fps"), Value(int64_t{30}));
  // The application is handed its own settings, which must survive being replaced by themselves.
  app.set_settings(app.get_settings());
  EXPECT_EQ(app.get_settings()->size(), 1u);
  // An empty optional removes the settings altogether, which is not the same as storing an empty
  // Dict.
  app.set_settings(std::nullopt);
  EXPECT_EQ(app.get_settings(), std::nullopt);
}

}  // namespace
}  // namespace pelorix::applications
