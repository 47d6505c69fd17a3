/*
 * Exercises one LiveSession by itself: its states and text, the worker thread, merging of
 * settings, pipeline rebuilds and display frames. Most tests share a fixture that initialises a
 * session on an 8x8, 10-bit stub camera and, where a manager is needed, give it a fake host whose
 * answers the test chooses. Steps come from a small class map, and a counting step shows how often
 * the session updated or initialised it. A frame is either pushed straight through the pipeline or
 * left to the worker, which needs the running state and the run flag to be set before it starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <opencv2/core.hpp>
#include <thread>

#include "cameras/live_session.hpp"
#include "cameras/stub_camera.hpp"
#include "common/errors.hpp"
#include "support/log_capture.hpp"

using namespace pelorix;
using namespace std::chrono_literals;
using test_support::LogCapture;

namespace {

// A step that counts its settings updates and initialisations.
class Counting : public PostProc {
 public:
  using PostProc::PostProc;
  // The count goes up before the base is called, so a call the base refuses is counted too.
  // Forwarding to the base keeps the step's own settings in effect.
  void update_settings(const Dict& s, bool c) override {
    ++updates;
    last = s;
    PostProc::update_settings(s, c);
  }
  // Replaces the base hook without calling it, so a test sees how often the session asked for it
  // and nothing else happens.
  void individual_initialization(ImageSize) override { ++inits; }
  void individual_cleanup() override { ++cleanups; }
  int updates = 0, inits = 0, cleanups = 0;
  Dict last;
};

// pp_for also holds settings for "unmapped", which has no class here. That tells the two refusals
// of add_postprocessing apart: no settings for a key, or settings but no class.
StepClassMap test_map() {
  return StepClassMap({{"basic", {"Basic", step_factory<Basic>()}},
                       {"count", {"Counting", step_factory<Counting>()}}});
}

// Sizes go height first, as in ImageSize, while the StubCamera constructor takes the width first.
// The two orders are easy to mix up with a frame that is not square.
Dict sizes(int64_t mono_h, int64_t mono_w, int64_t rgb_h = 4, int64_t rgb_w = 4) {
  return Dict{{"rgb_image_size", int_pair(rgb_h, rgb_w)},
              {"mono_image_size", int_pair(mono_h, mono_w)}};
}

// Centres are row, column. With the 4x4 colour size the window around (2, 6) takes rows 0 to 3 and
// columns 4 to 7, and the one around (6, 4) takes rows 4 to 7 and columns 2 to 5, so all three
// stay inside an 8x8 frame.
Dict pp_for(int64_t h, int64_t w) {
  Dict basic = sizes(h, w);
  basic.set("red_channel_centre", int_pair(2, 2));
  basic.set("green_channel_centre", int_pair(2, 6));
  basic.set("blue_channel_centre", int_pair(6, 4));
  return Dict{{"basic", basic}, {"count", sizes(h, w)}, {"unmapped", sizes(h, w)}};
}

// A session's host that answers from a function and counts the calls.
class FakeHost : public SessionHost {
 public:
  // Runs on the worker's thread, so a test sets it before start_worker.
  std::function<bool()> answer = [] { return true; };
  // Atomic, since the worker adds to it while the test thread reads it.
  std::atomic<int> calls{0};
  // The answer to a session that waits for its current frame to end. With false, a rebuild gives
  // up with a TimeoutError.
  bool idle = true;
  bool process_session_frame(const std::string&) override {
    ++calls;
    return answer();
  }
  bool wait_for_session_idle(const LiveSession&) override { return idle; }
};

// Members are built in this order and destroyed in reverse. The log capture comes first, so it is
// in place before the session writes its first line and outlives the session.
struct SessionFixture : ::testing::Test {
  LogCapture log;
  log::Logger logger = log::get("Pelorix.test");
  std::shared_ptr<StubCamera> camera =
      std::make_shared<StubCamera>(std::string("S1"), nullptr, nullptr, 8, 8, 10);
  LiveSessionPtr session =
      std::make_shared<LiveSession>(std::string("S1"), CAMERA_TYPE_MOCK, logger);
  StepClassMap map = test_map();

  void SetUp() override {
    session->initialize(camera, pp_for(8, 8),
                        Dict{{"exposure_time_us", 10}, {"gain", 1}}, Dict{{"a", 1}});
  }
  // A delivered 10-bit frame, processed by the session's pipeline.
  void process(uint16_t value) {
    auto f = Frame::allocate(8, 8, 10, 1023);
    // 64 is the whole 8x8 frame counted in samples, not bytes.
    std::fill(f->data, f->data + 64, value);
    // The pipeline has one entry for each mode, and the session's flag picks it. A failed ASSERT
    // leaves this helper alone, so the calling test records the failure and goes on.
    if (session->clr())
      ASSERT_TRUE(session->pipeline()->process_color(*f));
    else
      ASSERT_TRUE(session->pipeline()->process_mono(*f));
  }
  // Sets the state and the run flag by hand, which lets the worker start without the camera being
  // opened.
  void run_state() {
    session->set_state(SESSION_RUNNING);
    session->_running = true;
  }
  // Polls every 2 ms on the steady clock, which a change of the system time does not move. The
  // call after the loop gives a condition that became true during the last sleep one more chance.
  template <class Pred>
  static bool eventually(Pred p, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (p()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return p();
  }
};

}  // namespace

TEST(LiveSessionBasics, NamesStatesAndText) {
  LiveSession a(std::string("S9"), CAMERA_TYPE_SIMULATED);
  EXPECT_EQ(a.display_name(), "S9");
  // A session without a display name shows its serial, but an explicitly empty name is kept as it
  // is.
  LiveSession b(std::string("S9"), CAMERA_TYPE_SIMULATED, nullptr, std::string(""));
  EXPECT_EQ(b.display_name(), "");
  // A missing serial appears as None in the text and in the thread name.
  LiveSession none(std::nullopt, CAMERA_TYPE_UNKNOWN);
  EXPECT_EQ(none.repr(), "LiveSession('None', state=CREATED, fps=0.0)");
  EXPECT_EQ(none.thread_name(), "LiveSession-None");
  // The rate is printed with one decimal, so 29.94 becomes 29.9.
  a._fps = 29.94;
  a.set_state(SESSION_RUNNING);
  EXPECT_EQ(a.repr(), "LiveSession('S9', state=RUNNING, fps=29.9)");
  // A number outside the named states prints as a question mark instead of failing.
  a.set_state(static_cast<SessionState>(7));
  EXPECT_EQ(a.repr(), "LiveSession('S9', state=?, fps=29.9)");
  EXPECT_EQ(a.camera_status(), 0);
  EXPECT_FALSE(a.is_initialized());
  EXPECT_EQ(a.get_channel_size(), (ImageSize{400, 400}));
  EXPECT_EQ(a.get_width(), 0);
  // Without pipeline the colour switch only stores the flag.
  a.set_clr(true);
  EXPECT_TRUE(a.is_color());
  EXPECT_TRUE(a.get_available_GUI_frame().empty());
}

TEST(LiveSessionBasics, InitializeWithoutBasicUsesFourHundredSquare) {
  auto cam = std::make_shared<StubCamera>(std::string("S2"), nullptr, nullptr, 64, 48, 12);
  LiveSession s(std::string("S2"), CAMERA_TYPE_MOCK);
  // The settings hold no "basic" entry, so the colour size stays at 400x400 while width and height
  // come from the camera. No camera settings are passed either, and the session then keeps an
  // empty dictionary, not a null pointer.
  s.initialize(cam, Dict{{"count", sizes(48, 64)}});
  EXPECT_EQ(s.state(), SESSION_INITIALIZED);
  EXPECT_EQ(s.get_channel_size(), (ImageSize{400, 400}));
  EXPECT_EQ(s.get_width(false), 64);
  EXPECT_EQ(s.get_height(false), 48);
  EXPECT_TRUE(s.camera_settings()->empty());
  // For 12 bits the largest sample is 4096 - 1 = 4095.
  EXPECT_EQ(s.frame_max_value(), 4095);
  EXPECT_EQ(s.camera_status(), 1);
}

TEST_F(SessionFixture, InitializeLogsAndCleanupClosesEverything) {
  EXPECT_TRUE(log.contains("INFO", "Session S1 initialized: 8x8, 10-bit"));
  EXPECT_EQ(session->info().at("pp_count").as_int(), 0);
  // Opened by hand so that the closing done by cleanup can be seen.
  camera->enter();
  ASSERT_TRUE(session->add_postprocessing("count", 0, map));
  session->cleanup();
  EXPECT_EQ(session->state(), SESSION_CLOSED);
  EXPECT_FALSE(camera->is_open());
  EXPECT_EQ(session->camera(), nullptr);
  const Dict info = session->info();
  // Comparing vectors fixes the order of the keys as well as their names.
  EXPECT_EQ(info.keys(), (std::vector<std::string>{"serial_number", "display_name",
                                                   "camera_type", "state", "is_running",
                                                   "is_color", "frame_count", "fps", "width",
                                                   "height", "bit_depth", "pp_count"}));
  // The width is asked of the camera, which is gone by now, while the bit depth is still
  // remembered.
  EXPECT_EQ(info.at("width").as_int(), 0);
  EXPECT_EQ(info.at("bit_depth").as_int(), 10);
  EXPECT_EQ(info.at("pp_count").as_int(), 0);
  // The state is given as a plain number, 4 for SESSION_CLOSED.
  EXPECT_EQ(info.at("state").as_int(), 4);
  // A second cleanup is allowed: it leaves the state closed and logs its line again.
  session->cleanup();
  EXPECT_EQ(session->state(), SESSION_CLOSED);
  EXPECT_EQ(log.count("INFO", "Session S1 cleaned up"), 2u);
}

TEST_F(SessionFixture, WorkerRunsOnlyWhenRunningAndPausesAndStops) {
  auto host = std::make_shared<FakeHost>();
  session->set_manager_ref(host);
  std::atomic<int> ready{0};
  session->start_worker([&](const std::string& s) {
    EXPECT_EQ(s, "S1");
    ++ready;
  });
  // After initialize the state is 1, not running, so the call ends with a warning and no thread is
  // made.
  EXPECT_TRUE(log.contains("WARNING", "Session S1: cannot start worker from state 1"));
  EXPECT_FALSE(session->thread().started());

  run_state();
  session->start_worker([&](const std::string&) { ++ready; });
  EXPECT_TRUE(log.contains("INFO", "Session S1 worker thread started"));
  EXPECT_EQ(session->thread().name(), "LiveSession-S1");
  // Both sides must hold the same event object for an arriving frame to reach the worker through
  // it.
  EXPECT_EQ(camera->frame_event(), session->wake_event());
  ASSERT_TRUE(eventually([&] { return ready >= 3; }));
  session->start_worker();  // a second worker would race the first
  EXPECT_TRUE(log.contains("WARNING", "Session S1: worker already running"));

  session->set_pause_frame_processing(true);
  // At most the one pass already past its pause test still calls the host.
  const int at_pause = host->calls;
  // The first wait lets such a pass finish, and the second must see no call at all. So the count
  // may rise by one before it is read into calls, but not after.
  std::this_thread::sleep_for(120ms);
  const int calls = host->calls;
  EXPECT_LE(calls - at_pause, 1);
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(host->calls.load(), calls);
  session->set_pause_frame_processing(false);
  ASSERT_TRUE(eventually([&] { return host->calls > calls; }));

  // The worker does not count frames itself and the fake host leaves the counter alone, so this 7
  // is still there for the stop message.
  session->frame_count = 7;
  session->stop_worker();
  EXPECT_FALSE(session->thread().started());
  // Stopping raises the pipeline's abort flag and leaves it raised.
  EXPECT_EQ(session->pipeline()->abort_requested.load(), 1);
  EXPECT_TRUE(log.contains("INFO", "Session S1 worker stopped (frames: 7)"));
}

TEST_F(SessionFixture, WorkerReportsErrorsAndGoesOn) {
  auto host = std::make_shared<FakeHost>();
  host->answer = []() -> bool { throw RuntimeError("boom"); };
  session->set_manager_ref(host);
  run_state();
  std::atomic<int> errors{0}, ready{0};
  session->start_worker([&](const std::string&) { ++ready; },
                        [&](const std::string& s, const std::string& m) {
                          EXPECT_EQ(s, "S1");
                          EXPECT_EQ(m, "boom");
                          ++errors;
                        });
  // Three reports show that the loop outlives an exception; one report could come from a worker
  // that then ended.
  ASSERT_TRUE(eventually([&] { return errors >= 3; }));
  session->stop_worker();
  // A frame that throws is not announced as ready.
  EXPECT_EQ(ready.load(), 0);
  EXPECT_TRUE(log.contains("ERROR", "Session S1 processing error: boom"));
}

TEST_F(SessionFixture, WorkerWithoutManagerNeverProcesses) {
  run_state();
  std::atomic<int> ready{0};
  session->start_worker([&](const std::string&) { ++ready; });
  // Enough time for several passes, in which a call to the ready callback would show.
  std::this_thread::sleep_for(80ms);
  session->stop_worker();
  EXPECT_EQ(ready.load(), 0);
  // Stopping a session whose worker never ran only sets the flags.
  LiveSession idle(std::string("S3"), CAMERA_TYPE_MOCK, logger);
  idle.stop_worker();
  EXPECT_TRUE(log.contains("INFO", "Session S3 worker stopped (frames: 0)"));
}

TEST_F(SessionFixture, FrameRateHasWholeSecondResolution) {
  using namespace std::chrono;
  const int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  // The update counts its own frame before dividing: (44 + 1) frames over 2 seconds give 22.5, and
  // the counter starts again at 0.
  session->_last_fps_time = now - 2;
  session->_fps_frame_count = 44;
  session->_update_fps();
  EXPECT_DOUBLE_EQ(session->fps(), 22.5);
  EXPECT_EQ(session->_fps_frame_count.load(), 0);
  session->_update_fps();
  // Within the same second an update just counts. If the clock has moved on to the next second
  // since now was read, the rate may have been worked out afresh, so the check is made only while
  // the reference time is still now.
  if (session->_last_fps_time.load() == now) {
    EXPECT_EQ(session->_fps_frame_count.load(), 1);
    EXPECT_DOUBLE_EQ(session->fps(), 22.5);
  }
  // Never started: the first update sets the reference time.
  LiveSession fresh(std::string("S4"), CAMERA_TYPE_MOCK);
  fresh._update_fps();
  // A bound and not an exact zero: one frame divided by the seconds since 1970 would be about
  // 6e-10, which passes.
  EXPECT_LT(fresh.fps(), 1e-6);
  EXPECT_GT(fresh._last_fps_time.load(), 0);
}

TEST_F(SessionFixture, AddPostprocessingRefusesUnknownKeysAndUpdatesTwice) {
  EXPECT_FALSE(session->add_postprocessing("nothing", 0, map));
  EXPECT_TRUE(log.contains("ERROR", "Unknown PP type: nothing"));
  EXPECT_FALSE(session->add_postprocessing("unmapped", 0, map));
  EXPECT_TRUE(log.contains("ERROR", "No class mapping for PP: unmapped"));
  EXPECT_EQ(session->pipeline()->size(), 0u);
  // A refused add does not store the class map; the first successful one does.
  EXPECT_EQ(session->pp_classes_map(), nullptr);

  ASSERT_TRUE(session->add_postprocessing("count", 0, map));
  EXPECT_TRUE(log.contains("INFO", "Session S1: added count at index 0"));
  auto& step = static_cast<Counting&>(*session->pipeline()->pp_stack()[0]);
  // One add hands the step its settings twice and initialises it once. The later tests therefore
  // count their updates from 2.
  EXPECT_EQ(step.updates, 2);
  EXPECT_EQ(step.inits, 1);
  ASSERT_NE(session->pp_classes_map(), nullptr);
  session->remove_postprocessing(0);
  EXPECT_EQ(session->pipeline()->size(), 0u);
  EXPECT_THROW(session->remove_postprocessing(0), IndexError);
}

TEST_F(SessionFixture, SettingsSettersMergeAndApply) {
  ASSERT_TRUE(session->add_postprocessing("count", 0, map));
  auto& step = static_cast<Counting&>(*session->pipeline()->pp_stack()[0]);
  const DictPtr before = session->pp_settings();
  session->set_pp_settings(Dict{{"count", Dict{{"gain", 3}}}, {"stranger", Dict{{"x", 1}}}});
  // The merge writes into the existing dictionary, so whoever shares the pointer sees the new
  // values. An entry whose key is unknown, such as "stranger", is dropped.
  EXPECT_EQ(session->pp_settings(), before);
  EXPECT_FALSE(before->contains("stranger"));
  EXPECT_EQ(step.updates, 3);
  // The step gets its whole merged entry and not just the change, so the sizes are still in it
  // beside the new gain.
  EXPECT_EQ(step.last.at("gain").as_int(), 3);
  EXPECT_TRUE(step.last.contains("mono_image_size"));
  EXPECT_FALSE(session->pause_frame_processing());
  // A bad entry changes nothing.
  EXPECT_THROW(session->set_pp_settings(Dict{{"count", 5}}), TypeError);
  // The type is checked before any step is updated.
  EXPECT_EQ(step.updates, 3);

  // Known camera keys are merged and reach the camera, while unknown ones are dropped.
  session->set_camera_settings(Dict{{"gain", 42}, {"unknown_key", 1}});
  EXPECT_EQ(camera->gain(), 42);
  EXPECT_FALSE(session->camera_settings()->contains("unknown_key"));
  // Application settings do take new keys: "a" from the fixture and "b" make two.
  session->set_app_settings(Dict{{"b", 2}});
  EXPECT_EQ(session->app_settings()->size(), 2u);
}

TEST_F(SessionFixture, RebuildThatCannotPauseChangesNothing) {
  auto host = std::make_shared<FakeHost>();
  host->idle = false;  // a frame that never ends
  session->set_manager_ref(host);
  ASSERT_TRUE(session->add_postprocessing("count", 0, map));
  // The rebuild gives up before it merges anything, so the new gain is absent, and both the pause
  // and the abort flag are down again afterwards.
  EXPECT_THROW(session->set_pp_settings(Dict{{"count", Dict{{"gain", 3}}}}), TimeoutError);
  EXPECT_FALSE(session->pp_settings()->at("count").as_dict().contains("gain"));
  EXPECT_FALSE(session->pause_frame_processing());
  EXPECT_EQ(session->pipeline()->abort_requested.load(), 0);
  // The colour switch needs the same pause. When it fails, the mode and the chain stay as they
  // were.
  EXPECT_THROW(session->set_clr(true), TimeoutError);
  EXPECT_FALSE(session->clr());
  EXPECT_EQ(session->pipeline()->size(), 1u);
}

TEST_F(SessionFixture, ColourSwitchRebuildsTheChainInOrder) {
  ASSERT_TRUE(session->add_postprocessing("basic", 0, map));
  ASSERT_TRUE(session->add_postprocessing("count", 1, map));
  ASSERT_TRUE(session->add_postprocessing("count", 2, map));
  // A mark on the old step (a new one may take its address).
  static_cast<Counting&>(*session->pipeline()->pp_stack()[1]).updates = -1000;
  // Raised by hand; the rebuilt pipeline has to start with it down, or its first frame could be
  // cut short.
  session->pipeline()->abort_requested = 1;
  session->set_clr(true);
  const auto& p = *session->pipeline();
  // The same key may stand in the chain more than once, and a rebuild keeps both the number and
  // the order of the steps.
  EXPECT_EQ(p.pp_types(), (std::vector<std::string>{"basic", "count", "count"}));
  // Still negative would mean that the marked old step was carried over instead of being built
  // anew.
  EXPECT_GE(static_cast<Counting&>(*p.pp_stack()[1]).updates, 0);
  for (const auto& s : p.pp_stack()) EXPECT_EQ(s->clr, 1);
  EXPECT_TRUE(p.clr());
  EXPECT_EQ(p.abort_requested.load(), 0);
  EXPECT_FALSE(session->pause_frame_processing());
  process(1023);
  const cv::Mat rgb = session->get_available_GUI_frame();
  ASSERT_EQ(rgb.type(), CV_8UC3);
  EXPECT_EQ(rgb.at<cv::Vec3b>(1, 1)[0], 255);

  session->set_clr(false);
  EXPECT_FALSE(session->pipeline()->clr());
  process(512);
  EXPECT_EQ(session->get_available_GUI_frame().type(), CV_8UC1);
  // Changes the session's own dictionary through the shared pointer. The colour rebuild then
  // misses its size and throws, and the mode and the pause must both be back where they were.
  session->pp_settings()->at("basic").as_dict().erase("rgb_image_size");
  EXPECT_THROW(session->set_clr(true), KeyError);
  EXPECT_FALSE(session->clr());
  EXPECT_FALSE(session->pause_frame_processing());
}

// A build overtaken by a newer one stops before its next step, so that its
// buffers go at once and the newer build starts sooner.
TEST_F(SessionFixture, BuildStopsBeforeItsNextStepOnceNoLongerWanted) {
  const PipelineRecipe recipe = session->pipeline_recipe(
      {"basic", "count", "count"}, pp_for(8, 8), false, std::make_shared<const StepClassMap>(map));
  int asked = 0;
  // The first question gets 1 < 2, true, and one step is added. The second gets 2 < 2, false, and
  // the build ends with two of the three steps never made.
  const BuiltPipeline stopped =
      LiveSession::build_pipeline(recipe, logger, "S1", [&] { return ++asked < 2; });
  // A null pipeline is how a stopped build is told from a finished one.
  EXPECT_EQ(stopped.pipeline, nullptr);
  EXPECT_EQ(asked, 2) << "asked before each step, not after the last";
  const BuiltPipeline whole = LiveSession::build_pipeline(recipe, logger, "S1", [] { return true; });
  ASSERT_NE(whole.pipeline, nullptr);
  EXPECT_EQ(whole.pipeline->pp_types(), recipe.chain);
  EXPECT_TRUE(whole.all_added);
}

TEST_F(SessionFixture, DisplayFramesAreDoubleBuffered) {
  EXPECT_TRUE(session->get_available_GUI_frame().empty());  // no output yet
  // At the same counter the (black) front buffer comes back.
  const cv::Mat black = session->get_available_GUI_frame();
  ASSERT_EQ(black.size(), cv::Size(8, 8));
  EXPECT_EQ(cv::countNonZero(black), 0);
  process(1023);
  const cv::Mat first = session->get_available_GUI_frame();
  ASSERT_EQ(first.size(), cv::Size(8, 8));
  EXPECT_EQ(first.at<uint8_t>(3, 3), 255);
  // Without new output the same buffer is handed out again, as its address shows.
  EXPECT_EQ(session->get_available_GUI_frame().data, first.data);
  process(0);
  const cv::Mat second = session->get_available_GUI_frame();
  // A new output goes into the other buffer, so the picture a caller already holds is not
  // overwritten.
  EXPECT_NE(second.data, first.data);
  EXPECT_EQ(second.at<uint8_t>(3, 3), 0);
  EXPECT_EQ(first.at<uint8_t>(3, 3), 255);  // kept through the next frame
}

TEST_F(SessionFixture, ErrorReportsAreRateLimited) {
  std::atomic<int> reports{0};
  run_state();
  session->set_manager_ref(std::make_shared<FakeHost>());
  // Starting and stopping the worker just installs the error callback; the reports below come from
  // the test's own thread. The ready callback may be null.
  session->start_worker(nullptr, [&](const std::string&, const std::string&) { ++reports; });
  session->stop_worker();
  // Fifty reports in quick succession lead to one callback and one log line.
  for (int i = 0; i < 50; ++i) session->report_processing_error("bad frame");
  EXPECT_EQ(reports.load(), 1);
  EXPECT_EQ(log.count("ERROR", "Session S1 pipeline error: bad frame"), 1u);
}
