/*
 * Exercises the Manager with its sessions, from discovery and creation through start, frames and
 * settings to teardown. Most tests swap simulated cameras for ones fed by hand: deliver fills a
 * session's record, process_session_frame takes it through the pipeline, and the result is read as
 * a display frame. Two sessions matter to the Manager and may differ: the active one, which the
 * colour switch acts on, and the cached one, which the settings reach. The last test runs
 * synthetic cameras, their workers and a thread that rewrites settings all at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <opencv2/core.hpp>
#include <thread>

#include "cameras/stub_camera.hpp"
#include "cameras/synth_camera.hpp"
#include "common/errors.hpp"
#include "core/manager.hpp"
#include "support/log_capture.hpp"

using namespace pelorix;
using namespace std::chrono_literals;
using test_support::LogCapture;

namespace {

// A camera the test feeds by hand: no thread; entering and leaving can fail.
class HandCamera : public StubCamera {
 public:
  // Width comes before height here, the reverse of ImageSize, and the depth is fixed at 10 bits.
  HandCamera(const std::string& serial, int64_t w, int64_t h)
      : StubCamera(serial, nullptr, nullptr, w, h, 10) {}
  // Stores the record and starts nothing, so samples arrive when the test calls deliver.
  void set_frame_callback(FramePtr f) override { store_frame(std::move(f)); }
  void enter() override {
    // Throws before the open flag is set, so a failed start leaves the camera closed.
    if (fail_enter) throw RuntimeError("no device");
    set_is_open(true);
  }
  void exit() override {
    // Throws before the flag is lowered, so the camera still counts as open after a failed exit.
    if (fail_exit) throw RuntimeError("unplugged");
    set_is_open(false);
  }
  void close() override {
    // The base is not reached on failure, so none of its closing work is done.
    if (fail_close) throw RuntimeError("stuck");
    StubCamera::close();
  }
  bool fail_enter = false, fail_exit = false, fail_close = false;
};

// A step that counts what the Manager does to it.
class Counting : public PostProc {
 public:
  using PostProc::PostProc;
  // Counts first and then forwards, so the base still applies the settings.
  void update_settings(const Dict& s, bool c) override {
    ++updates;
    PostProc::update_settings(s, c);
  }
  // Keeps the size it was given, which tells whether the step was set up for the mono or the
  // colour image.
  void individual_initialization(ImageSize size) override {
    ++inits;
    init_size = size;
  }
  void individual_cleanup() override { ++cleanups; }
  int updates = 0, inits = 0, cleanups = 0;
  ImageSize init_size{};
};

// A step whose path fails, as a faulty step would.
class Throwing : public TypedPostProc<Throwing> {
 public:
  using TypedPostProc::TypedPostProc;
  // One body for all input and output types, so the step throws whichever pair the pipeline picks.
  template <class In, class Out>
  void run(PipelineContext&, const cv::Mat&, cv::Mat&) {
    throw RuntimeError("step exploded");
  }
};

// Makes camera creation callable from the tests and can put hand-fed cameras in place of simulated
// ones.
class TestManager : public Manager {
 public:
  using Manager::_create_camera;
  using Manager::Manager;
  bool hand_cameras = false;
  // Read when a camera is created, so a test that wants another size sets these before it calls
  // make or running.
  int64_t width = 16, height = 12;
  // Shares ownership of the cameras, so a test can make their calls fail later or look at one
  // after its session is gone.
  std::map<std::string, std::shared_ptr<HandCamera>> made;

  CameraPtr _create_camera(const std::string& serial, CameraType type,
                           const Dict& settings) override {
    // Other camera types still take the real road, which lets the tests see how a missing device
    // is reported.
    if (!hand_cameras || type != CAMERA_TYPE_SIMULATED)
      return Manager::_create_camera(serial, type, settings);
    auto cam = std::make_shared<HandCamera>(serial, width, height);
    made[serial] = cam;
    return cam;
  }
};

// Delivers a frame the way a driver does: only into a free record.
bool deliver(Frame& f, uint16_t value) {
  // False means that nothing was written, and the caller may simply try again.
  if (!f.writable()) return false;
  std::fill(f.data, f.data + f.sample_count(), value);
  // Marked after the samples are written: a consumer on another thread may take the record as soon
  // as the mark is up, and would otherwise see half a frame.
  f.mark_received();
  return true;
}

// Returns as soon as the condition holds, so the long limit costs time just when a test fails. The
// condition is called repeatedly and may do work of its own.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return p();
}

struct ManagerFixture : ::testing::Test {
  LogCapture log;
  log::Logger logger = log::get("Pelorix.test");
  // Held by pointer so that a test can end the Manager early. The log capture above outlives it
  // and still gets its last lines.
  std::unique_ptr<TestManager> m = std::make_unique<TestManager>(logger);

  void SetUp() override {
    m->hand_cameras = true;
    // Five waits of 10 ms make the 0.05 s named in the timeout warning, so the tests with a stuck
    // frame end quickly.
    m->set_frame_done_wait(5, 10ms);
  }
  // A session can be created for a registered serial alone, hence the order. The registration uses
  // the default size, but a hand-fed camera takes its size from the fixture's width and height.
  LiveSessionPtr make(const std::string& serial) {
    m->add_synth_camera(serial);
    return m->create_session(serial);
  }
  LiveSessionPtr running(const std::string& serial) {
    auto s = make(serial);
    m->start_session(serial);
    return s;
  }
};

}  // namespace

// ---------------------------------------------------------------- life cycle

TEST(ManagerLife, StartsEmptyWithSettingsOfItsOwn) {
  LogCapture log;
  auto logger = log::get("Pelorix.test");
  Manager m(logger);
  EXPECT_TRUE(log.contains("INFO", "Manager.__init__(): Initializing camera drivers"));
  EXPECT_FALSE(m.frame_being_processed());
  EXPECT_EQ(m.camera_status(), 0);
  EXPECT_TRUE(m.sessions().empty());
  // No session exists yet, so there is no camera, but the Manager has a pipeline and a frame
  // record of its own.
  EXPECT_EQ(m.camera(), nullptr);
  ASSERT_NE(m.pipeline(), nullptr);
  // Set from the start, as no frame is in work that someone would have to wait for.
  EXPECT_TRUE(m.frame_done_event().is_set());
  EXPECT_EQ(m.frame().bit_depth, 10);
  EXPECT_EQ(m.frame().max_value, 1023);
  EXPECT_EQ(m.output_type(), PPTYPE_UINT8);

  // Equal to the defaults, but its own: writing into it leaves them alone.
  EXPECT_EQ(*m.pp_settings(), DFLT_POSTPROC_SETTINGS());
  EXPECT_EQ(*m.camera_settings(), DFLT_CORE_CAMERA_SETTINGS());
  // Written two levels down on purpose: a shallow copy would still share the inner array, and the
  // default would then read 9.0 instead of 1.0.
  m.pp_settings()->at("whiteBalance").as_dict().at("red_Arr").as_array().setTo(9.0);
  m.pp_settings()->at("basic").as_dict().set("red_channel_centre", int_pair(0, 0));
  EXPECT_EQ(
      DFLT_POSTPROC_SETTINGS().at("whiteBalance").as_dict().at("red_Arr").as_array().at<double>(0,
                                                                                                0),
      1.0);
  EXPECT_EQ(DFLT_POSTPROC_SETTINGS().at("basic").as_dict().at("red_channel_centre").repr(),
            "[720, 1168]");
}

TEST(ManagerLife, TwoManagersShareTheBindingsAndEndCleanly) {
  LogCapture log;
  auto first = std::make_unique<Manager>(log::get("Pelorix.test"));
  {
    // Ends at the closing brace while the first Manager lives on. The first must still be able to
    // create a session after that.
    Manager speed_test(log::get("Pelorix.test"));
    speed_test.add_synth_camera("SPEED", 32, 24, 9999);
    ASSERT_NE(speed_test.create_session("SPEED"), nullptr);
  }
  first->add_synth_camera("S1", 32, 24);
  ASSERT_NE(first->create_session("S1"), nullptr);
  first.reset();
  // One line from each Manager.
  EXPECT_EQ(log.count("INFO", "Manager cleanup complete"), 2u);
}

// ---------------------------------------------------------------- discovery

TEST_F(ManagerFixture, DiscoveryWithoutCamerasFindsNothingButKeepsSyntheticOnes) {
  m->add_synth_camera("SYN");
  const DiscoveryList found = m->refresh_available_cameras();
  // The result names the cameras found just now, so the registered synthetic one is not in it. The
  // test expects no real camera on the machine.
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(log.contains("INFO", "Discovering cameras..."));
  EXPECT_TRUE(log.contains("INFO", "Discovery complete: 0 camera(s)"));
  // A registered synthetic camera survives discovery.
  EXPECT_EQ(m->available_cameras(), std::vector<std::string>{"SYN"});
}

TEST_F(ManagerFixture, DiscoveryResultsAndSyntheticRegistration) {
  // Feeds the result in by hand, so no driver or device takes part.
  m->apply_discovery_results({{"T1", CAMERA_TYPE_THORLABS}, {"CX", CAMERA_TYPE_CX3}});
  m->add_synth_camera("S1");
  EXPECT_TRUE(log.contains("INFO", "Registered simulated camera: S1 (1440x1080 @ 30fps, gradient)"));
  // A serial is unique across discovered and synthetic cameras. The first registration stays and
  // the second ends with a warning.
  m->add_synth_camera("S1", 10, 10);
  m->add_synth_camera("CX");
  EXPECT_EQ(log.count("WARNING", "Camera S1 already registered"), 1u);
  EXPECT_TRUE(log.contains("WARNING", "Camera CX already registered"));
  // Discovered cameras come first, then the synthetic ones, and the types follow the same order.
  EXPECT_EQ(m->available_cameras(), (std::vector<std::string>{"T1", "CX", "S1"}));
  EXPECT_EQ(m->available_camera_types(),
            (std::vector<CameraType>{CAMERA_TYPE_THORLABS, CAMERA_TYPE_CX3,
                                     CAMERA_TYPE_SIMULATED}));
  // 2147483648 is 2 to the power 31, one more than a signed 32-bit integer holds.
  EXPECT_THROW(m->add_synth_camera("BIG", 1440, 1080, 2147483648LL), OverflowError);
  EXPECT_THROW(m->add_synth_camera("ZERO", 0, 1080), ValueError);
  // A refused registration leaves no entry behind.
  EXPECT_EQ(m->available_cameras().size(), 3u);

  // A new result replaces the discovered cameras but keeps the synthetic ones.
  m->apply_discovery_results({});
  EXPECT_EQ(m->available_cameras(), std::vector<std::string>{"S1"});
  EXPECT_TRUE(log.contains("INFO", "Discovery complete: 0 camera(s)"));
}

TEST_F(ManagerFixture, CameraCreationByType) {
  // Back to the real camera creation, which this test is about.
  m->hand_cameras = false;
  m->camera_settings()->set("gain", 7);
  // "SIM" was not registered, so it gets the default width of 1440, while its gain comes from the
  // settings passed in.
  auto cam = m->_create_camera("SIM", CAMERA_TYPE_SIMULATED, *m->camera_settings());
  auto* synth = dynamic_cast<SynthCamera*>(cam.get());
  ASSERT_NE(synth, nullptr);
  EXPECT_EQ(synth->serial_text(), "SIM");
  EXPECT_EQ(synth->gain(), 7);
  EXPECT_EQ(synth->width(), 1440);
  // For a registered serial the size, rate and pattern given at registration are used.
  m->add_synth_camera("SMALL", 64, 32, 200, "checkerboard");
  auto small = std::dynamic_pointer_cast<SynthCamera>(m->_create_camera("SMALL", CAMERA_TYPE_SIMULATED, *m->camera_settings()));
  EXPECT_EQ(small->width(), 64);
  EXPECT_EQ(small->fps(), 200);
  EXPECT_EQ(small->pattern(), "checkerboard");
  // Caught by hand because the text matters as well as the type: the unknown type appears in it as
  // its number, 5. FAIL covers the case that nothing is thrown.
  try {
    m->_create_camera("M", CAMERA_TYPE_MOCK, *m->camera_settings());
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown camera type: 5");
  }
  EXPECT_THROW(m->_create_camera("T", CAMERA_TYPE_THORLABS, *m->camera_settings()), RuntimeError);
}

// ---------------------------------------------------------------- session table

TEST_F(ManagerFixture, CreateSessionMakesCameraFrameAndSession) {
  m->hand_cameras = false;
  m->app_settings()->set("camera_name", "bench");
  // A serial that was not registered or discovered gives a null session, an error line and no
  // entry in the table.
  EXPECT_EQ(m->create_session("S1"), nullptr);
  EXPECT_TRUE(log.contains("ERROR", "Camera S1 not in available_cameras"));
  EXPECT_TRUE(m->sessions().empty());

  m->add_synth_camera("S1");
  auto s = m->create_session("S1");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(log.contains("INFO", "Created session for S1 (type: 4, 1440x1080, 10-bit)"));
  EXPECT_EQ(s->state(), SESSION_INITIALIZED);
  // A second call for the same serial returns the existing session and does not build another.
  EXPECT_EQ(m->create_session("S1"), s);
  EXPECT_TRUE(log.contains("WARNING", "Session already exists for S1"));
  EXPECT_EQ(m->sessions().size(), 1u);

  const FramePtr f = m->session_frame("S1");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->width, 1440);
  EXPECT_EQ(f->height, 1080);
  EXPECT_EQ(f->bit_depth, 10);
  EXPECT_EQ(f->max_value, 1023);
  // Both flags are 0 or 1, so a sum of 0 means that the record is neither filled nor in work.
  EXPECT_EQ(f->received.load() + f->being_processed.load(), 0);
  // The Mat wraps the record's memory without copying it. Zero non-zero samples mean that a fresh
  // record is black.
  EXPECT_EQ(cv::countNonZero(cv::Mat(1080, 1440, CV_16U, f->data)), 0);

  EXPECT_FALSE(s->app_settings()->contains("camera_name"));
  // Pointers are compared here: the Manager now works on the session's own dictionary. The name
  // set above was written to the dictionary it used before.
  EXPECT_TRUE(m->app_settings() == s->app_settings());  // the cache is the session's
  // The session's entry is fitted to the camera's frame, height first.
  EXPECT_EQ(s->pp_settings()->at("basic").as_dict().at("mono_image_size").repr(), "[1080, 1440]");
  EXPECT_EQ(m->active_session_id(), "S1");
  EXPECT_EQ(m->camera_status(), 1);
  EXPECT_EQ(m->pipeline(), s->pipeline());
}

TEST_F(ManagerFixture, FailedCameraLeavesNothingBehind) {
  m->apply_discovery_results({{"T1", CAMERA_TYPE_THORLABS}});  // no such camera
  EXPECT_EQ(m->create_session("T1"), nullptr);
  EXPECT_TRUE(log.contains("ERROR", "Failed to create camera T1: "));
  // Neither a frame record nor a session may stay under the serial of a camera that could not be
  // made.
  EXPECT_EQ(m->session_frame("T1"), nullptr);
  EXPECT_TRUE(m->sessions().empty());
}

TEST_F(ManagerFixture, ActiveSessionAndCacheFollowCreationAndDestruction) {
  // The first session created becomes active and stays so, while each creation moves the cache to
  // the new session. After three calls the two differ.
  auto s1 = make("S1"), s2 = make("S2"), s3 = make("S3");
  EXPECT_EQ(m->active_session_id(), "S1");
  EXPECT_EQ(m->get_active_session(), s1);
  EXPECT_EQ(m->cached_session(), s3);  // the last created
  EXPECT_EQ(m->pp_settings(), s3->pp_settings());
  // An unknown serial brings a warning and changes nothing.
  m->set_active_session("S9");
  EXPECT_TRUE(log.contains("WARNING", "No session for S9"));
  // Setting the active session moves the cache along with it, from S3 to S1, so S3 is then neither
  // of the two.
  m->set_active_session("S1");
  EXPECT_EQ(m->pipeline(), s1->pipeline());
  EXPECT_EQ(m->get_all_sessions(), (std::vector<LiveSessionPtr>{s1, s2, s3}));

  // A session that is neither active nor cached goes without touching either.
  m->destroy_session("S3");
  EXPECT_EQ(m->active_session_id(), "S1");
  EXPECT_EQ(m->cached_session(), s1);
  EXPECT_EQ(s3->state(), SESSION_CLOSED);

  // S1 was both active and cached. The next remaining session takes over both roles.
  m->destroy_session("S1");
  EXPECT_EQ(m->active_session_id(), "S2");
  EXPECT_EQ(m->cached_session(), s2);
  EXPECT_EQ(m->session_frame("S1"), nullptr);
  m->destroy_session("S2");
  m->destroy_session("S2");  // nothing left: nothing happens
  EXPECT_FALSE(m->active_session_id().has_value());
  EXPECT_EQ(m->camera_status(), 0);
  // With the last session gone the settings are an empty dictionary, not a null pointer, so
  // callers may still read them.
  EXPECT_TRUE(m->pp_settings()->empty());
  EXPECT_EQ(m->camera(), nullptr);
  EXPECT_EQ(log.lines().back(), "INFO:Destroyed session for S2");
  EXPECT_FALSE(m->add_postprocessing("basic", 0));  // no settings left
  // An empty active id means no active session.
  m->set_active_session_id(std::string());
  EXPECT_EQ(m->get_active_session(), nullptr);
  // The merge accepts known entries, and an empty dictionary has none, so nothing is added.
  m->set_pp_settings(Dict{{"basic", Dict{{"x", 1}}}});
  EXPECT_TRUE(m->pp_settings()->empty());
}

TEST_F(ManagerFixture, StartAndStopSessions) {
  m->start_session("NONE");
  EXPECT_TRUE(log.contains("ERROR", "Cannot start session NONE: not found"));
  m->stop_session("NONE");
  EXPECT_TRUE(log.contains("ERROR", "Cannot stop session NONE: not found"));

  auto s = make("S1");
  auto& cam = *m->made["S1"];
  // Stopping a session that is not running does nothing and is not an error.
  m->stop_session("S1");  // not running: silent
  cam.fail_enter = true;
  m->start_session("S1");
  EXPECT_TRUE(log.contains("ERROR", "Session S1 camera start failed: no device"));
  // A failed start leaves the state as it was, so the start can be tried again once the camera
  // answers.
  EXPECT_EQ(s->state(), SESSION_INITIALIZED);
  // The camera already holds the session's record, although entering it failed.
  EXPECT_EQ(cam.frame(), m->session_frame("S1"));
  cam.fail_enter = false;

  // A count and a mark left over from before. The start clears both, or the old samples would pass
  // for a new frame.
  s->frame_count = 5;
  m->session_frame("S1")->received = 1;
  m->start_session("S1");
  EXPECT_TRUE(s->is_running());
  EXPECT_TRUE(s->_running.load());
  EXPECT_EQ(s->frame_count.load(), 0);
  EXPECT_EQ(m->session_frame("S1")->received.load(), 0);
  EXPECT_TRUE(log.contains("INFO", "Session S1 started (16x12, 10-bit)"));
  m->start_session("S1");
  EXPECT_TRUE(log.contains("WARNING", "Session S1 already running"));

  // An error while the camera is left is logged, but the session still ends up stopped with its
  // run flag down.
  cam.fail_exit = true;
  m->stop_session("S1");
  EXPECT_TRUE(log.contains("ERROR", "Session S1 camera __exit__ (disarm) failed: unplugged"));
  EXPECT_EQ(s->state(), SESSION_STOPPED);
  EXPECT_FALSE(s->_running.load());
  EXPECT_TRUE(log.contains("INFO", "Session S1 stopped (frames: 0)"));
  cam.fail_exit = false;

  // start_all starts stopped and initialised sessions only; stop_all stops
  // the running ones.
  auto s2 = make("S2");
  auto s3 = make("S3");
  // Already running when start_all_sessions comes, and it must stay so.
  m->start_session("S3");
  auto s4 = make("S4");
  // Closed but still in the table: start_all_sessions passes over it, while a direct start reports
  // an error.
  s4->cleanup();
  m->start_all_sessions();
  EXPECT_TRUE(s->is_running());
  EXPECT_TRUE(s2->is_running());
  EXPECT_TRUE(s3->is_running());
  EXPECT_FALSE(s4->is_running());
  m->start_session("S4");
  EXPECT_TRUE(log.contains("ERROR", "Session S4 not initialized"));
  m->stop_all_sessions();
  for (const auto& x : {s, s2, s3}) EXPECT_EQ(x->state(), SESSION_STOPPED);
}

TEST_F(ManagerFixture, DestroyingARunningSessionStopsWorkerAndCameraFirst) {
  auto s = running("S1");
  auto cam = m->made["S1"];
  s->start_worker();
  ASSERT_TRUE(s->thread().is_alive());
  const FramePtr f = m->session_frame("S1");
  m->destroy_session("S1");
  EXPECT_FALSE(s->thread().started());
  EXPECT_FALSE(cam->is_open());
  EXPECT_EQ(s->state(), SESSION_CLOSED);
  EXPECT_EQ(m->session_frame("S1"), nullptr);
  // The test still holds the session and the camera. A count of 1 therefore shows that both of
  // them, and the Manager, have given the record back.
  EXPECT_EQ(f.use_count(), 1);  // nobody else holds the record any more
  const auto lines = log.lines();
  // The destroy line comes last, after the stop and the cleanup have been logged.
  EXPECT_EQ(lines.back(), "INFO:Destroyed session for S1");
  EXPECT_TRUE(log.contains("INFO", "Session S1 stopped (frames: 0)"));
}

// ---------------------------------------------------------------- per-frame road

TEST_F(ManagerFixture, PerFrameRoadTakesEachFrameOnce) {
  auto s = running("S1");
  const FramePtr f = m->session_frame("S1");
  // An empty record and an unknown serial both give false, not an exception.
  EXPECT_FALSE(m->process_session_frame("S1"));  // nothing delivered
  EXPECT_FALSE(m->process_session_frame("NOPE"));
  // Cleared by hand, as it is set whenever no frame is in work. Only then does the later check
  // show that processing set it.
  m->frame_done_event().clear();
  ASSERT_TRUE(deliver(*f, 1023));
  EXPECT_TRUE(m->process_session_frame("S1"));
  EXPECT_EQ(s->frame_count.load(), 1);
  // Both flags are down again, so the record is free for the next frame.
  EXPECT_EQ(f->received.load() + f->being_processed.load(), 0);
  EXPECT_TRUE(m->frame_done_event().is_set());
  // The same frame is not taken a second time.
  EXPECT_FALSE(m->process_session_frame("S1"));
  const cv::Mat shown = s->get_available_GUI_frame();
  // cv::Size is width first, so a frame of 12 rows and 16 columns reads 16, 12.
  ASSERT_EQ(shown.size(), cv::Size(16, 12));
  EXPECT_EQ(shown.at<uint8_t>(5, 5), 255);

  // Paused: the frame waits, then goes through.
  ASSERT_TRUE(deliver(*f, 512));
  s->set_pause_frame_processing(true);
  EXPECT_FALSE(m->process_session_frame_direct(*s));
  EXPECT_EQ(f->received.load(), 1);
  s->set_pause_frame_processing(false);
  EXPECT_TRUE(m->process_session_frame_direct(*s));
  // The 10-bit value is scaled to 8 bits and rounded: 512 * 255 / 1023 is 127.6, which gives 128.
  EXPECT_EQ(s->get_available_GUI_frame().at<uint8_t>(0, 0), 128);

  // A record held by someone else is left alone.
  ASSERT_TRUE(deliver(*f, 1));
  // Plays the part of another consumer. The call must back off and leave the mark, so that the
  // frame is not lost.
  f->being_processed = 1;
  EXPECT_FALSE(m->process_session_frame("S1"));
  EXPECT_EQ(f->received.load(), 1);
  f->being_processed = 0;

  // The benchmark runs on what the record holds, without consuming it, also
  // on a paused session.
  s->set_pause_frame_processing(true);
  EXPECT_TRUE(m->run_pipeline_benchmark(*s));
  EXPECT_EQ(f->received.load(), 1);
  s->set_pause_frame_processing(false);
  f->being_processed = 1;
  EXPECT_FALSE(m->run_pipeline_benchmark(*s));
  f->being_processed = 0;
  // Two frames went through the normal road, and the one successful benchmark run counts as the
  // third. The refused calls add nothing.
  EXPECT_EQ(s->frame_count.load(), 3);
}

TEST_F(ManagerFixture, TwoConsumersNeverTakeOneFrameTwice) {
  // The worker and the GUI's process_frame can meet on one record.
  auto s = running("S1");
  const FramePtr f = m->session_frame("S1");
  std::atomic<bool> stop{false};
  std::atomic<int> taken{0};
  // Loops without waiting, so the two threads compete for the record as hard as they can.
  auto consumer = [&] {
    while (!stop)
      if (m->process_session_frame_direct(*s)) ++taken;
  };
  std::thread a(consumer), b(consumer);
  constexpr int kFrames = 300;
  // A delivery succeeds once the record is free, so the loop spins until the frame before has been
  // taken. No frame is overwritten, and 300 deliveries must give 300 takes.
  for (int i = 0; i < kFrames; ++i)
    while (!deliver(*f, uint16_t(i))) std::this_thread::yield();
  ASSERT_TRUE(eventually([&] { return taken.load() == kFrames; }));
  stop = true;
  a.join();
  b.join();
  // Checked again after both threads have ended: a frame taken twice just after the first check
  // would show here as more than 300.
  EXPECT_EQ(taken.load(), kFrames);
  EXPECT_EQ(s->frame_count.load(), kFrames);
}

TEST_F(ManagerFixture, TeardownCleansUpEverySessionEvenWhenOneFails) {
  auto s1 = running("S1");
  auto s2 = running("S2");
  s1->start_worker();
  // One camera refuses to close. The Manager has to log that and go on to the other session.
  m->made["S1"]->fail_close = true;
  const FramePtr f2 = m->session_frame("S2");
  // Ends the Manager while the test still holds the sessions and the second record, so their final
  // state can be read.
  m.reset();
  EXPECT_TRUE(log.contains("ERROR", "Session S1 cleanup failed: stuck"));
  EXPECT_FALSE(s1->thread().started());
  EXPECT_EQ(s2->state(), SESSION_CLOSED);
  EXPECT_EQ(f2.use_count(), 1);
  EXPECT_TRUE(log.contains("INFO", "Manager cleanup complete"));
}

TEST_F(ManagerFixture, ColourSessionRunsTheColourPath) {
  // Set before the camera is made, because it copies the size when it is created.
  m->width = 40;
  m->height = 30;
  auto s = running("S1");
  ASSERT_TRUE(m->add_postprocessing("basic", 0));
  // A copy of the entry is changed and then handed in, so the change goes through the Manager and
  // reaches the steps. The 8x8 window around (20, 30) covers rows 16 to 23 and columns 26 to 33,
  // inside the 30 rows and 40 columns of the frame.
  auto basic = m->pp_settings()->at("basic").as_dict();
  basic.set("rgb_image_size", int_pair(8, 8));
  basic.set("red_channel_centre", int_pair(10, 10));
  basic.set("green_channel_centre", int_pair(15, 20));
  basic.set("blue_channel_centre", int_pair(20, 30));
  m->set_pp_settings(Dict{{"basic", basic}});
  m->set_clr(true);
  EXPECT_TRUE(s->clr());
  EXPECT_TRUE(m->clr());
  const FramePtr f = m->session_frame("S1");
  ASSERT_TRUE(deliver(*f, 1023));
  EXPECT_TRUE(m->process_session_frame("S1"));
  const cv::Mat rgb = s->get_available_GUI_frame();
  ASSERT_EQ(rgb.type(), CV_8UC3);
  EXPECT_EQ(rgb.size(), cv::Size(8, 8));
  // The frame is uniform at full scale, so all three colour windows are white wherever they lie.
  EXPECT_EQ(rgb.at<cv::Vec3b>(4, 4), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(m->get_available_GUI_frame().type(), CV_8UC3);
  // The basic centres reach the bad-pixel step's entry.
  EXPECT_EQ(m->pp_settings()->at("pixelCorrection").as_dict().at("green_channel_centre").repr(),
            "[15, 20]");
}

// Two cameras: the first is active, the second (created later) is the one the
// Manager's settings reach. A colour switch of the active one must not leak
// into the other's rebuilds: each keeps processing in its own mode.
TEST_F(ManagerFixture, ColourSwitchAndSizeChangeKeepEachSessionInItsOwnMode) {
  m->width = 40;
  m->height = 30;
  auto s1 = running("S1"), s2 = running("S2");
  for (const auto& s : {s1, s2})
    ASSERT_TRUE(s->add_postprocessing("basic", 0, get_pp_classes_map()));
  ASSERT_EQ(m->active_session_id(), "S1");
  // From here on a colour switch acts on S1 while a change of settings acts on S2.
  ASSERT_EQ(m->cached_session(), s2);

  // Changes the colour size in a copy of the full settings. The Manager passes it to the cached
  // session, whichever that is at the time.
  auto resize_cached = [&](int64_t rows, int64_t cols) {
    Dict settings = *m->pp_settings();
    settings.at("basic").as_dict().set("rgb_image_size", int_pair(rows, cols));
    m->set_pp_settings(settings);
  };
  // Sends one full-scale frame through each session and checks the type of its output. The text
  // passed in tells the two calls apart when one fails.
  auto both_process = [&](const char* when) {
    for (const char* serial : {"S1", "S2"}) {
      ASSERT_TRUE(deliver(*m->session_frame(serial), 1023)) << serial << " " << when;
      EXPECT_TRUE(m->process_session_frame(serial)) << serial << " " << when;
    }
    EXPECT_EQ(s1->get_available_GUI_frame().type(), CV_8UC3) << when;
    const cv::Mat mono = s2->get_available_GUI_frame();
    EXPECT_EQ(mono.type(), CV_8UC1) << when;
    EXPECT_EQ(mono.size(), cv::Size(40, 30)) << when;
  };

  m->set_clr(true);
  EXPECT_TRUE(s1->clr());
  EXPECT_FALSE(s2->clr());
  EXPECT_TRUE(m->clr());                                          // the active session's mode
  // The two queries answer for different sessions, so they disagree here on purpose.
  EXPECT_FALSE(m->get_pipeline_info().at("is_color").as_bool());  // the cached one's

  resize_cached(6, 8);  // reaches S2, which stays mono
  EXPECT_FALSE(s2->pipeline()->clr());
  both_process("after the size change of S2");

  // Moves the cache to S1 as well, so the next size change reaches the colour session.
  m->set_active_session("S1");
  resize_cached(4, 4);  // now S1, in colour
  EXPECT_TRUE(s1->pipeline()->clr());
  EXPECT_EQ(s1->get_channel_size(), (ImageSize{4, 4}));
  both_process("after the size change of S1");
  EXPECT_EQ(s1->get_available_GUI_frame().size(), cv::Size(4, 4));
  // No step may have failed on the way, even where the final picture looks right.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

TEST_F(ManagerFixture, PipelineErrorsReachTheErrorCallbackAndAreConsumed) {
  auto s = running("S1");
  // Put into the pipeline directly, since no class map knows this step, and before the worker
  // starts, so no frame is running through the chain meanwhile.
  s->pipeline()->add_pp(std::make_unique<Throwing>(ImageSize{12, 16}, ImageSize{4, 4}, false),
                        "brighten", 0);
  std::atomic<int> errors{0}, ready{0};
  std::string message;
  std::mutex mu;
  s->start_worker([&](const std::string&) { ++ready; },
                  [&](const std::string& serial, const std::string& text) {
                    // The callback runs on the worker's thread, so the text is written under a
                    // lock.
                    std::lock_guard lock(mu);
                    message = serial + ": " + text;
                    ++errors;
                  });
  const FramePtr f = m->session_frame("S1");
  int delivered = 0;
  // The condition also does the feeding: each call tries one delivery until five have gone in. A
  // delivery needs a free record, so all five must have been consumed although each of them
  // failed.
  ASSERT_TRUE(eventually([&] {
    if (delivered < 5 && deliver(*f, 100)) ++delivered;
    return delivered == 5 && f->received.load() == 0;
  }));
  m->stop_session("S1");
  EXPECT_EQ(ready.load(), 0);
  EXPECT_EQ(errors.load(), 1);  // one report per second
  EXPECT_EQ(message, "S1: step exploded");
  // A failed frame is neither announced as ready nor counted.
  EXPECT_EQ(s->frame_count.load(), 0);
  EXPECT_EQ(f->being_processed.load(), 0);
  EXPECT_EQ(log.count("ERROR", "Session S1 pipeline error: step exploded"), 1u);
}

TEST_F(ManagerFixture, SingleCameraPathOnTheManagersOwnRecord) {
  m->process_frame();  // no buffer, nothing delivered: nothing happens
  EXPECT_FALSE(m->frame_being_processed());
  // Belongs to the test; the Manager's record just points into it. It must outlive each use of the
  // record, and the pointer is taken back at the end of the test.
  std::vector<uint16_t> buffer(6 * 4, 1023);
  Frame& f = m->frame();
  f.data = buffer.data();
  f.width = 6;
  f.height = 4;
  // The pipeline's buffers have to fit the record: 4 rows and 6 columns, then a 2x2 colour size.
  m->pipeline()->allocate(4, 6, 2, 2);
  f.mark_received();
  m->set_pause_frame_processing(true);
  m->process_frame();
  // While paused the frame stays marked and waits, as it does on the road through a session.
  EXPECT_EQ(f.received.load(), 1);
  m->set_pause_frame_processing(false);
  EXPECT_FALSE(m->pause_frame_processing());
  m->frame_done_event().clear();
  m->process_frame();
  EXPECT_EQ(f.received.load() + f.being_processed.load(), 0);
  EXPECT_TRUE(m->frame_done_event().is_set());
  EXPECT_EQ(m->get_available_GUI_frame().at<uint8_t>(0, 0), 255);

  m->pipeline()->add_pp(std::make_unique<Throwing>(ImageSize{4, 6}, ImageSize{2, 2}, false), "x", 0);
  f.mark_received();
  m->process_frame();
  EXPECT_TRUE(log.contains("ERROR", "Pipeline processing error: step exploded"));
  // A failing frame is consumed too. If it kept its flags, the record would stay blocked for the
  // frames after it.
  EXPECT_EQ(f.received.load() + f.being_processed.load(), 0);
  // Takes the pointer back before the buffer goes: the buffer ends with this function, and the
  // Manager ends later, with the fixture.
  f.data = nullptr;
}

// ---------------------------------------------------------------- settings

TEST_F(ManagerFixture, ProcessingSettingsWithoutStepsOnlyMerge) {
  auto s = make("S1");
  // A new key inside a known entry is taken over, while an entry with an unknown name is dropped.
  m->set_pp_settings(Dict{{"basic", Dict{{"new_key", 5}}}, {"stranger", Dict{{"x", 1}}}});
  EXPECT_EQ(m->pp_settings()->at("basic").as_dict().at("new_key").as_int(), 5);
  EXPECT_FALSE(m->pp_settings()->contains("stranger"));
  // Manager and session share the dictionary, so the session sees the change at once.
  EXPECT_TRUE(s->pp_settings()->at("basic").as_dict().contains("new_key"));
}

TEST_F(ManagerFixture, ProcessingSettingsWithStepsPauseApplyAndResize) {
  auto s = running("S1");
  auto& p = *s->pipeline();
  ASSERT_TRUE(m->add_postprocessing("basic", 0));
  // Added straight to the pipeline, which does not send it any settings. Its counters therefore
  // start at 0.
  p.add_pp(std::make_unique<Counting>(ImageSize{12, 16}, ImageSize{400, 400}, false), "brighten", 1);
  auto& counting = static_cast<Counting&>(*p.pp_stack()[1]);
  const DictPtr dict = m->pp_settings();

  // Missing basic: KeyError, nothing changed, nothing paused.
  EXPECT_THROW(m->set_pp_settings(Dict{{"brighten", Dict{{"x", 1}}}}), KeyError);
  // The missing "basic" entry is found before the merge begins, so not even the valid part of the
  // request is stored.
  EXPECT_FALSE(dict->at("brighten").as_dict().contains("x"));
  EXPECT_FALSE(s->pause_frame_processing());

  // Same colour size: every step gets its entry again, nobody is resized.
  Dict same = *dict;
  same.at("brighten").as_dict().set("x", 1);
  m->set_pp_settings(same);
  // The merge goes into the same dictionary object, so pointers held elsewhere stay valid.
  EXPECT_EQ(m->pp_settings(), dict);
  EXPECT_EQ(counting.updates, 1);
  EXPECT_EQ(counting.cleanups, 0);
  EXPECT_EQ(dict->at("brighten").as_dict().at("x").as_int(), 1);
  // The colour centres are copied from "basic" into the pixel correction's entry, so the two
  // cannot drift apart.
  EXPECT_EQ(dict->at("pixelCorrection").as_dict().at("red_channel_centre"),
            dict->at("basic").as_dict().at("red_channel_centre"));
  EXPECT_FALSE(s->pause_frame_processing());

  // New colour size: every step is re-initialised and the buffers follow.
  Dict bigger = *dict;
  bigger.at("basic").as_dict().set("rgb_image_size", int_pair(6, 8));
  m->set_pp_settings(bigger);
  EXPECT_EQ(counting.cleanups, 1);
  EXPECT_EQ(counting.init_size, (ImageSize{12, 16}));  // mono mode: the camera's size
  // The step learns the new colour size too, although in mono mode it is initialised with the mono
  // size.
  EXPECT_EQ(counting.rgb_image_size, (ImageSize{6, 8}));
  EXPECT_EQ(p.get_rgb_channel_size(), (ImageSize{6, 8}));
  EXPECT_FALSE(s->pause_frame_processing());

  // A caller's pause stays; a failing step still resumes an own pause.
  s->set_pause_frame_processing(true);
  // This copy still has the earlier colour size, so the call sizes the chain back while the
  // caller's pause is on, and must leave that pause in place.
  m->set_pp_settings(same);
  EXPECT_TRUE(s->pause_frame_processing());
  s->set_pause_frame_processing(false);
  // No settings exist under this key, so the update fails when it comes to this step. The pause
  // taken for the update must be released all the same.
  p.add_pp(std::make_unique<Counting>(ImageSize{12, 16}, ImageSize{6, 8}, false), "nokey", 2);
  EXPECT_THROW(m->set_pp_settings(same), KeyError);
  EXPECT_FALSE(s->pause_frame_processing());
}

// A value a step refuses leaves nothing behind: the shared dictionary holds
// the last good values again, the steps run on them, and the next change of
// another step goes through.
TEST_F(ManagerFixture, ARefusedStepSettingIsRolledBack) {
  m->width = 40;
  m->height = 30;
  auto s = running("S1");
  // Using the current size as the index appends each step, so the chain has the order of the list.
  for (const char* key : {"basic", "wienerFilter", "singleChannel"})
    ASSERT_TRUE(m->add_postprocessing(key, int64_t(s->pipeline()->size())));
  const DictPtr dict = m->pp_settings();
  ASSERT_EQ(dict, s->pp_settings());
  const Dict good = *dict;
  // The text is independent of the dictionary and cannot change along with it, so it is a fixed
  // mark to compare with later.
  const std::string good_text = repr(good);
  const ImageSize rgb = s->get_channel_size();

  Dict refused = good;
  // The Wiener step refuses a width of zero with a ValueError.
  refused.at("wienerFilter").as_dict().set("sigma_x", 0.0);
  // A valid change to another step in the same request. It must be taken back together with the
  // refused one.
  refused.at("singleChannel").as_dict().set("channel", 0);
  Dict resized_too = refused;
  // The second case changes the colour size as well, so the buffers have to be restored and not
  // just the values.
  resized_too.at("basic").as_dict().set("rgb_image_size", int_pair(6, 8));
  // Both ways into the same dictionary are tried with both requests, four cases in all, and each
  // must leave everything as it was.
  const std::pair<const char*, std::function<void(const Dict&)>> writers[] = {
      {"Manager", [&](const Dict& d) { m->set_pp_settings(d); }},
      {"session", [&](const Dict& d) { s->set_pp_settings(d); }}};
  for (const auto& [who, write] : writers)
    for (const Dict* change : {&refused, &resized_too}) {
      EXPECT_THROW(write(*change), ValueError) << who;
      EXPECT_EQ(m->pp_settings(), dict) << who;  // still shared with the session
      EXPECT_EQ(repr(*dict), good_text) << who;
      EXPECT_EQ(s->get_channel_size(), rgb) << who;
      EXPECT_FALSE(s->pause_frame_processing()) << who;
    }

  // Another step's change now goes through, and the frames still run.
  m->set_pp_settings(Dict{{"basic", good.at("basic")}, {"singleChannel", Dict{{"channel", 0}}}});
  EXPECT_EQ(dict->at("singleChannel").as_dict().at("channel").as_int(), 0);
  // Still the last good value; the refused 0.0 was not kept.
  EXPECT_EQ(dict->at("wienerFilter").as_dict().at("sigma_x").as_float(), 1.0);
  ASSERT_TRUE(deliver(*m->session_frame("S1"), 1023));
  EXPECT_TRUE(m->process_session_frame("S1"));
}

TEST_F(ManagerFixture, RebuildWithAFrameStuckInFlightFailsAndResumes) {
  auto s = running("S1");
  ASSERT_TRUE(m->add_postprocessing("basic", 0));
  const FramePtr f = m->session_frame("S1");
  f->being_processed = 1;  // a frame that never ends
  Dict change = *m->pp_settings();
  change.at("basic").as_dict().set("marker", 1);
  EXPECT_THROW(m->set_pp_settings(change), TimeoutError);
  // The figure comes from the fixture: five waits of 10 ms.
  EXPECT_TRUE(log.contains("WARNING", "Timeout (0.05 s) waiting for frame processing to complete"));
  // The wait comes before the merge, so a timeout leaves the settings untouched.
  EXPECT_FALSE(m->pp_settings()->at("basic").as_dict().contains("marker"));
  EXPECT_FALSE(s->pause_frame_processing());
  EXPECT_EQ(s->pipeline()->abort_requested.load(), 0);

  // The pause switch itself only warns.
  m->set_pause_frame_processing(true);
  EXPECT_TRUE(log.contains("WARNING", "proceeding with rebuild may race a still-running worker"));
  EXPECT_TRUE(m->pause_frame_processing());
  // Pausing through the Manager raises the abort flag as well, and stays in force although the
  // wait ran out.
  EXPECT_EQ(s->pipeline()->abort_requested.load(), 1);
  f->being_processed = 0;
  // Ending the pause lowers both flags, so the next frame is not cut short.
  m->set_pause_frame_processing(false);
  EXPECT_FALSE(s->pause_frame_processing());
  EXPECT_EQ(s->pipeline()->abort_requested.load(), 0);
}

TEST_F(ManagerFixture, CameraAndApplicationSettings) {
  auto s = make("S1");
  auto& cam = *m->made["S1"];
  // The known key reaches the camera and the session's dictionary, while the unknown one is
  // dropped.
  m->set_camera_settings(Dict{{"gain", 33}, {"bogus", 1}});
  EXPECT_EQ(cam.gain(), 33);
  EXPECT_FALSE(m->camera_settings()->contains("bogus"));
  EXPECT_EQ(s->camera_settings()->at("gain").as_int(), 33);
  // Application settings take new keys, unlike the camera settings.
  m->set_app_settings(Dict{{"display", DFLT_APP_SETTINGS().at("display")}, {"extra", true}});
  EXPECT_TRUE(s->app_settings()->at("extra").as_bool());

  // Without a session there is no camera to pass the gain to, and the Manager's own dictionary is
  // still updated.
  TestManager bare(logger);
  bare.set_camera_settings(Dict{{"gain", 1}});  // no camera: only the dictionary
  EXPECT_EQ(bare.camera_settings()->at("gain").as_int(), 1);
}

TEST_F(ManagerFixture, OutputTypeAndLegacyColourSwitch) {
  // Falls back to the 8-bit type. That is already the current one, so there is a warning but no
  // line about a change.
  m->set_output_type(7);
  EXPECT_TRUE(log.contains("WARNING", "Invalid output_type 7, using PPTYPE_UINT8"));
  EXPECT_FALSE(log.contains("INFO", "Output type changed"));
  // 4 is the number of PPTYPE_UINT16.
  m->set_output_type(4);
  EXPECT_TRUE(log.contains("INFO", "Output type changed to uint16"));
  EXPECT_EQ(m->output_type(), PPTYPE_UINT16);
  // Setting the same type again is not a change, so the line count stays at 1.
  m->set_output_type(4);
  EXPECT_EQ(log.count("INFO", "Output type changed"), 1u);

  // Without a session the Manager rebuilds its own pipeline.
  ASSERT_TRUE(m->add_postprocessing("basic", 0));
  EXPECT_TRUE(log.contains("INFO", "basic processing at index 0"));
  EXPECT_FALSE(m->add_postprocessing("nothing", 0));
  EXPECT_TRUE(log.contains("ERROR", "Add nothing to add_postprocessing function"));
  m->set_clr(true);
  EXPECT_TRUE(m->clr());
  EXPECT_TRUE(m->pipeline()->clr());
  EXPECT_EQ(m->pipeline()->get_rgb_channel_size(), (ImageSize{400, 400}));
  // Without a camera the pipeline takes its sizes from the default settings: 1440 columns and a
  // 400x400 colour image.
  EXPECT_EQ(m->pipeline()->mono_w(), 1440);
  EXPECT_FALSE(m->pause_frame_processing());
  EXPECT_EQ(m->pp_settings()->at("pixelCorrection").as_dict().at("blue_channel_centre").repr(),
            "[716, 308]");
  // Negative indices count from the end. With one step in the chain -1 is that step and -2 is out
  // of range.
  EXPECT_THROW(m->remove_postprocessing(-2), IndexError);
  m->remove_postprocessing(-1);
  EXPECT_EQ(m->pipeline()->size(), 0u);
}

// ---------------------------------------------------------------- queries

TEST_F(ManagerFixture, RawFrameGeometryAndInformation) {
  m->width = 40;
  // An odd height shows the integer division: the centre row of 31 is 15.
  m->height = 31;
  auto s = running("S1");
  ASSERT_TRUE(m->add_postprocessing("basic", 0));
  auto roi = m->get_last_pp_roi();
  // An ROI holds centre row, centre column, height and width. The first is that of the mono image,
  // the second that of the colour image.
  EXPECT_EQ(roi.first, (Manager::Roi{15, 20, 31, 40}));
  EXPECT_EQ(roi.second, (Manager::Roi{200, 200, 400, 400}));
  EXPECT_EQ(m->get_channel_size(), (ImageSize{400, 400}));

  Dict basic = m->pp_settings()->at("basic").as_dict();
  basic.set("rgb_image_size", int_pair(4, 4));
  basic.set("red_channel_centre", int_pair(2, 2));
  m->set_pp_settings(Dict{{"basic", basic}});
  const FramePtr f = m->session_frame("S1");
  // Each sample holds its own column number, so a value read back tells which column it came from.
  for (int64_t i = 0; i < 40 * 31; ++i) f->data[i] = uint16_t(i % 40);
  cv::Mat r(4, 4, CV_64F), g(4, 4, CV_64F), b(4, 4, CV_64F);
  m->get_raw_frame(r, g, b);
  // The 4x4 window around (2, 2) starts at row 0 and column 0, so its sample at (0, 3) comes from
  // column 3.
  EXPECT_EQ(r.at<double>(0, 3), 3.0);
  // The record is released after the copy, or the worker could take no further frame.
  EXPECT_EQ(f->being_processed.load(), 0);
  cv::Mat wrong(5, 4, CV_64F), f32(4, 4, CV_32F);
  // The caller's matrices must fit: a wrong shape gives a ValueError and a wrong element type a
  // TypeError.
  EXPECT_THROW(m->get_raw_frame(wrong, g, b), ValueError);
  EXPECT_THROW(m->get_raw_frame(r, f32, b), TypeError);

  const Dict inspection = m->pipeline_realtime_inspection();
  EXPECT_EQ(inspection.at("input_frame").as_dict().at("width").as_int(), 40);
  EXPECT_EQ(inspection.at("steps").as_list().size(), 1u);

  const Dict info = m->info();
  EXPECT_EQ(info.keys(), (std::vector<std::string>{"width", "height", "sdk_settings",
                                                   "camera_settings", "pp_settings",
                                                   "camera_status", "clr", "pp_types",
                                                   "pp_stack", "output", "output_clr"}));
  EXPECT_EQ(info.at("width").as_int(), 40);
  EXPECT_EQ(info.at("pp_stack").repr(), "['Basic']");
  // No frame has been processed yet, so there is no output to show.
  EXPECT_TRUE(info.at("output").is_none());

  const Dict pinfo = m->get_pipeline_info();
  EXPECT_EQ(pinfo.keys(), (std::vector<std::string>{"is_color", "pp_types", "pp_stack",
                                                    "execution_plan", "final_output_type",
                                                    "segment_count", "context", "mono_size",
                                                    "rgb_size", "sensor_bit_depth",
                                                    "sensor_max_value"}));
  EXPECT_EQ(pinfo.at("pp_types").repr(), "['basic']");
  EXPECT_EQ(pinfo.at("execution_plan").as_list().size(), 1u);
  EXPECT_EQ(pinfo.at("rgb_size").repr(), "[4, 4]");
  // Sizes are height first in this report too.
  EXPECT_EQ(pinfo.at("mono_size").repr(), "[31, 40]");
  EXPECT_EQ(pinfo.at("sensor_max_value").as_int(), 1023);
  // Without the entry the query reports 0, 0 and does not throw, so it can still be asked while
  // the settings are incomplete.
  m->pp_settings()->at("basic").as_dict().erase("rgb_image_size");
  EXPECT_EQ(m->get_pipeline_info().at("rgb_size").repr(), "[0, 0]");

  // Only steps in the chain answer: wienerFilter is not in it, so its entry stays.
  Dict request{{"wienerFilter", Dict{{"degradation_function", nullptr}}},
               {"basic", Dict{{"anything", 1}}}};
  // Takes the request by reference and fills the answers into it.
  m->pp_info(request);
  EXPECT_TRUE(request.at("wienerFilter").as_dict().at("degradation_function").is_none());
  // An entry must itself be a dictionary; a plain number is refused.
  Dict bad{{"basic", 3}};
  EXPECT_THROW(m->pp_info(bad), TypeError);
}

// ---------------------------------------------------------------- end to end

TEST(ManagerEndToEnd, FourSyntheticCamerasLiveWithSettingsRewritten) {
  // Captures warnings and above, which leaves the many routine lines of this run out.
  LogCapture log(spdlog::level::warn);
  auto manager = std::make_unique<Manager>(log::get("Pelorix.test"));
  const std::vector<std::string> serials = {"SIM-A", "SIM-B", "SIM-C", "SIM-D"};
  // All four entries are made before a worker starts. After that the callbacks look up existing
  // ones with at, so the map itself does not change while several threads use it.
  std::map<std::string, std::atomic<int>> ready;
  std::atomic<int> errors{0};
  for (const auto& serial : serials) {
    // 96 columns by 64 rows at 200 frames per second, made by the camera's own thread.
    manager->add_synth_camera(serial, 96, 64, 200, "gradient");
    auto s = manager->create_session(serial);
    ASSERT_NE(s, nullptr);
    manager->set_active_session(serial);
    ASSERT_TRUE(s->add_postprocessing("basic", 0, get_pp_classes_map()));
    ASSERT_TRUE(s->add_postprocessing("wienerFilter", 1, get_pp_classes_map()));
    ASSERT_TRUE(s->add_postprocessing("singleChannel", 2, get_pp_classes_map()));
    ready[serial] = 0;
  }
  for (const auto& serial : serials) {
    manager->start_session(serial);
    manager->get_session(serial)->start_worker(
        [&](const std::string& s) { ++ready.at(s); },
        [&](const std::string&, const std::string&) { ++errors; });
  }
  // The GUI thread: settings rewritten, colour switched, display frames
  // pulled, while the four workers run at the cameras' rate.
  std::thread gui([&] {
    const auto end = std::chrono::steady_clock::now() + 3s;
    int round = 0;
    while (std::chrono::steady_clock::now() < end) {
      // Takes the cameras in turn. The active session and the cache move together, so both the
      // settings and the colour switch below reach this camera.
      const std::string& serial = serials[size_t(round) % serials.size()];
      manager->set_active_session(serial);
      Dict settings = *manager->pp_settings();
      Dict& basic = settings.at("basic").as_dict();
      // The camera goes by the round modulo 4 and the size by the round modulo 2, so SIM-A and
      // SIM-C get 20x24 and SIM-B and SIM-D get 16x16.
      basic.set("rgb_image_size", round % 2 ? int_pair(16, 16) : int_pair(20, 24));
      // The centre row runs from 10 to 14. A window of 20 rows around row 10 starts at row 0, so a
      // smaller value would leave the frame.
      basic.set("red_channel_centre", int_pair(10 + round % 5, 20));
      // Three channels against four cameras, so each camera sees all of them over twelve rounds.
      settings.at("singleChannel").as_dict().set("channel", round % 3);
      manager->set_pp_settings(settings);
      // These rounds fall on SIM-B, whose mode flips each time while its worker goes on.
      if (round % 4 == 1) manager->set_clr(!manager->clr());
      if (round % 6 == 2) {
        // An empty pause on a live session: the worker has to stop for it and take up its work
        // again.
        manager->set_pause_frame_processing(true);
        manager->set_pause_frame_processing(false);
      }
      for (const auto& s : serials) (void)manager->get_session(s)->get_available_GUI_frame();
      ++round;
      std::this_thread::sleep_for(5ms);
    }
  });
  // The settings thread has to end before the main thread changes the active session, which both
  // of them use.
  gui.join();
  for (const auto& serial : serials) {
    auto s = manager->get_session(serial);
    // Brings each session back to mono, since the brightness check below expects a single channel.
    // The switch acts on the active session, so that is set first.
    if (s->clr()) {
      manager->set_active_session(serial);
      manager->set_clr(false);
    }
  }
  // After the storm every camera still delivers frames at the right
  // brightness: the 10-bit gradient spans the display's range.
  for (const auto& serial : serials) {
    auto s = manager->get_session(serial);
    const int before = ready.at(serial);
    // At least four further frames, so the picture pulled next was made after the last change of
    // settings.
    ASSERT_TRUE(eventually([&] { return ready.at(serial) > before + 3; })) << serial;
    const cv::Mat shown = s->get_available_GUI_frame();
    ASSERT_EQ(shown.size(), cv::Size(96, 64)) << serial;
    double lo, hi;
    cv::minMaxLoc(shown, &lo, &hi);
    EXPECT_GE(hi, 250.0) << serial;  // the gradient reaches the top of the display range
    // The black start of the gradient must stay exactly 0, so no offset has crept in.
    EXPECT_EQ(lo, 0.0) << serial;
    EXPECT_GT(s->frame_count.load(), 10) << serial;
  }
  EXPECT_EQ(errors.load(), 0);
  for (size_t i = 0; i < serials.size(); ++i) {
    // The cameras with odd index are stopped first and the others are destroyed while running.
    // Both orders must end cleanly.
    if (i % 2) manager->stop_session(serials[i]);  // some stopped first, some not
    manager->destroy_session(serials[i]);
  }
  EXPECT_TRUE(manager->sessions().empty());
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
  // Ends the Manager with its table already empty, while the log capture is still in place.
  manager.reset();
}
