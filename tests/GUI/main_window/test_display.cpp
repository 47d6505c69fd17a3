// Frame display and undocking with the real main window: which frame_ready
// paints, which views are painted, the coalescing of frame_ready, undock,
// redock, native size and the close of an undocked window.
#include <QSignalSpy>
#include <set>
#include <thread>

#include "GUI/session_signal_bridge.hpp"
#include "common/event.hpp"
#include "main_window/main_window_support.hpp"

using namespace pelorix;
using namespace pelorix::gui;
using namespace pelorix::gui::testing;

namespace {

// Checks what reaches the screen by driving the frame path by hand: a camera gets a view, its
// session is started on the manager, one frame is processed, and the window's frame slot is called
// directly. The moment of each paint is thus the test's own, and a change in the label's picture
// key tells whether a paint happened. That order matters, since the slot paints only a frame newer
// than the last one painted. Later tests let the real worker and the signal bridge do the same,
// and follow one view widget as it moves between its tab and an undocked window.
class DisplayTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    show_window();
  }
  // Starts the camera without a worker: frames are processed by the test.
  void start(const std::string& serial) {
    win->manager->start_session(serial);
    // A failed ASSERT leaves only this helper: the failure is recorded and the calling test runs
    // on.
    ASSERT_TRUE(win->manager->get_session(serial)->is_running());
  }
  // Processes the next frame the camera delivers.
  void process_one(const std::string& serial) {
    // The call is repeated until it reports a frame, because the camera delivers at its own pace.
    // Polling ends at the first success, so one frame is processed per call.
    ASSERT_TRUE(wait_for([&] { return win->manager->process_session_frame(serial); }));
  }
  // The view is used without a null check, so the serial must already have been chosen. Undocked
  // views are found this way too.
  QLabel* label_of(const std::string& serial) {
    return win->centerTabWidget->get_camera_widget(serial)->imageLabel;
  }
};

}  // namespace

TEST_F(DisplayTest, DuplicateStaleOrLateFrameReadyPaintsNothing) {
  add_camera("S1");
  choose("S1");
  start("S1");
  // The key of the picture shown before any frame, so the first paint can be told from no paint at
  // all.
  const qint64 logo = shown(label_of("S1"));
  process_one("S1");
  win->_on_frame_ready("S1");
  const qint64 first = shown(label_of("S1"));
  EXPECT_NE(first, logo);
  win->_on_frame_ready("S1");
  EXPECT_EQ(shown(label_of("S1")), first) << "no new frame since the last paint";

  const auto session = win->manager->get_session("S1");
  // Puts the stored count ahead of the session: were the count 1, 101 would be stored and the next
  // frame would be number 2. The slot has to compare for newer, not just for different, to leave
  // the label alone.
  win->_last_rendered_frame["S1"] = session->frame_count.load() + 100;
  process_one("S1");
  win->_on_frame_ready("S1");
  EXPECT_EQ(shown(label_of("S1")), first) << "a count behind the stored one";

  win->manager->stop_session("S1");
  // This drops the stored count, so it can no longer hold back the late signal below. The second
  // processed frame was never painted and would show up if the slot ignored the stop.
  win->_stop_session_streaming("S1");
  EXPECT_EQ(win->_last_rendered_frame.count("S1"), 0u);
  win->_on_frame_ready("S1");
  EXPECT_EQ(shown(label_of("S1")), first) << "stopped";
  // There is no view or session under this name; the call only has to return.
  win->_on_frame_ready("NOBODY");
}

TEST_F(DisplayTest, BackgroundTabsAreNotPaintedUntilTheirTabIsShown) {
  add_camera("S1");
  add_camera("S2");
  choose("S1");
  // The camera chosen last is the current tab, so S1 is in the background from here on.
  choose("S2");
  start("S1");
  start("S2");
  win->_fps_enabled = true;
  win->_fps_last_time = win->fps_clock();
  const qint64 before = shown(label_of("S1"));
  process_one("S1");
  win->_on_frame_ready("S1");
  EXPECT_EQ(shown(label_of("S1")), before);
  EXPECT_EQ(win->_fps_frame_count, 0) << "the readout counts the current camera only";
  process_one("S2");
  win->_on_frame_ready("S2");
  EXPECT_EQ(win->_fps_frame_count, 1);

  // Switching to the tab paints its latest frame at once.
  win->centerTabWidget->setCurrentIndex(0);
  // No frame is processed and no frame slot is called by the test after the switch, so this
  // picture comes from the frame S1 processed while it was hidden.
  EXPECT_NE(shown(label_of("S1")), before);
  EXPECT_TRUE(log.contains("INFO", "Switched to camera session: S1"));
  win->_fps_enabled = false;
}

TEST_F(DisplayTest, TheCurrentViewIsCroppedAndUndockedViewsAreNot) {
  add_camera("S1", 320, 240);
  add_camera("S2", 320, 240);
  choose("S1");
  choose("S2");
  // Undocking S2 makes S1 the current tab, so both views are painted: one as the current view, the
  // other in its own window.
  win->_on_session_undock_requested("S2");
  ASSERT_EQ(win->centerTabWidget->get_current_session_id(), std::optional<std::string>("S1"));
  start("S1");
  start("S2");
  win->_display_crop_enabled = true;
  win->_crop_slice_mono = {0, 100, 0, 100};
  for (const char* s : {"S1", "S2"}) {
    process_one(s);
    win->_on_frame_ready(s);
  }
  const QPixmap cropped = label_of("S1")->pixmap(Qt::ReturnByValue);
  const QPixmap full = label_of("S2")->pixmap(Qt::ReturnByValue);
  ASSERT_FALSE(cropped.isNull());
  ASSERT_FALSE(full.isNull());
  // The slice of 100 rows by 100 columns stays square when scaled to the label.
  EXPECT_EQ(cropped.width(), cropped.height());
  EXPECT_EQ(win->_crop_buffer_mono.size(), cv::Size(100, 100));
  // The whole frame is 320:240, about 1.333. The tolerance allows for sides rounded to whole
  // pixels: 133 by 100 gives 1.33.
  EXPECT_NEAR(double(full.width()) / full.height(), 320.0 / 240.0, 0.02);
  win->_display_crop_enabled = false;
}

TEST_F(DisplayTest, FramesOfOneSizeArePaintedIntoTheSameTwoBuffers) {
  add_camera("S1", 1280, 960);
  choose("S1");
  start("S1");
  QLabel* label = label_of("S1");
  // A picture over a megabyte: a new one per frame would be mapped and faulted in.
  label->setFixedSize(1000, 750);
  const struct {
    const char* name;
    bool overlay;
  } cases[] = {{"plain", false}, {"with the channel overlay", true}};
  for (const auto& c : cases) {
    win->show_channel_overlay = c.overlay;
    // A pixmap's serial names its buffer: new memory gets a new one.
    std::set<qint64> buffers;
    // Six frames tell reuse from fresh memory: two buffers in turn give at most two serials, a new
    // buffer per frame would give six. The set starts empty for each case, so a switch of the
    // overlay may bring new buffers.
    for (int i = 0; i < 6; ++i) {
      process_one("S1");
      win->_on_frame_ready("S1");
      // The upper 32 bits of the key are the serial. The lower half changes when the same pixmap
      // is painted again, so it is shifted out.
      buffers.insert(shown(label) >> 32);
    }
    EXPECT_LE(buffers.size(), 2u) << c.name;
  }
  win->show_channel_overlay = false;
}

TEST_F(DisplayTest, AFloodOfFramesLeavesOnePendingEventPerSession) {
  SessionSignalBridge& bridge = *win->_signal_bridge;
  QSignalSpy spy(&bridge, &SessionSignalBridge::frame_ready);
  const auto callback = bridge.frame_ready_callback();
  std::thread worker([&] {
    for (int i = 0; i < 1000; ++i) {
      callback("F1");
      callback("F2");
    }
  });
  // The spy records in the thread that emits, so its count is read only after the worker has
  // ended. Joining does not turn the event loop either, so no slot takes a mark back meanwhile.
  worker.join();
  // Of the 2000 calls, the first for each session sets its mark and emits; the other 999 find the
  // mark set and post nothing.
  EXPECT_EQ(spy.count(), 2);
  EXPECT_TRUE(bridge.frame_ready_pending("F1"));
  // The slot takes the mark: the next frame posts again.
  ASSERT_TRUE(wait_for(
      [&] { return !bridge.frame_ready_pending("F1") && !bridge.frame_ready_pending("F2"); }));
  callback("F1");
  EXPECT_EQ(spy.count(), 3);
  // Errors are not coalesced; a bridge that is gone takes nothing.
  QSignalSpy errors(&bridge, &SessionSignalBridge::session_error);
  bridge.error_callback()("F1", "boom");
  bridge.error_callback()("F1", "boom");
  EXPECT_EQ(errors.count(), 2);
  FrameReadyCallback orphan;
  {
    SessionSignalBridge gone;
    orphan = gone.frame_ready_callback();
  }
  // The callback outlives its bridge, as a worker's copy may, and must notice that before touching
  // it.
  orphan("F1");
}

// The GUI thread takes a session's mark back while a worker is still posting
// its frame (a worker preempted mid-post kept the window waiting).
TEST(SessionSignalBridgeTest, TakingAMarkDoesNotWaitForAWorkerThatPosts) {
  SessionSignalBridge bridge;
  Event posting, release;
  // With a direct connection the slot runs in the worker, inside the emit, so the worker stays in
  // the middle of its post until released.
  QObject::connect(
      &bridge, &SessionSignalBridge::frame_ready, &bridge,
      [&](const QString&) {
        posting.set();
        // The limit turns a deadlock into a failure: if taking the mark waited for the post, the
        // post would end after ten seconds, `held` would be false and the check below would fail.
        release.wait_for(std::chrono::seconds(10));
      },
      Qt::DirectConnection);
  std::atomic<bool> held{true};
  std::thread worker([&] {
    bridge.frame_ready_callback()("F1");
    held = false;
  });
  ASSERT_TRUE(posting.wait_for(std::chrono::seconds(10)));
  // The mark is set before the signal goes out, so it can be seen, and taken, while the post is
  // still under way.
  EXPECT_TRUE(bridge.frame_ready_pending("F1"));
  EXPECT_TRUE(bridge.take_frame_ready("F1"));
  EXPECT_TRUE(held) << "the mark was taken only after the post";
  release.set();
  worker.join();
}

TEST_F(DisplayTest, StreamingWorkerPaintsThroughTheBridge) {
  add_camera("S1");
  CameraViewWidget* view = choose("S1");
  stream(view, "S1");
  // The worker's frames keep arriving one event at a time.
  const int64_t painted = win->_last_rendered_frame.at("S1");
  // The stored count must pass by at least four: from 5 it has to reach 9. A single late paint is
  // not enough.
  ASSERT_TRUE(wait_for([&] { return win->_last_rendered_frame.at("S1") > painted + 3; }));
  EXPECT_TRUE(log.contains("INFO", "Live view started for S1"));
}

TEST_F(DisplayTest, UndockTheOnlyCameraAndRedockIt) {
  add_camera("S1");
  CameraViewWidget* view = choose("S1");
  stream(view, "S1");
  QTest::mouseClick(view->button_undock, Qt::LeftButton);
  // The guarded pointer turns null when the window is destroyed, which is how the end of the
  // redock is seen below.
  QPointer<UndockedCameraWindow> window = win->centerTabWidget->undocked_window("S1");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  // The view itself moves into the window and is not rebuilt, so pointers to its label and buttons
  // stay valid.
  EXPECT_EQ(window->camera_widget(), view);
  EXPECT_NE(win->_placeholder_widget, nullptr);
  EXPECT_FALSE(win->cam_tab->gainInput->isEnabled());
  EXPECT_TRUE(log.contains("INFO", "Undocked camera session: S1"));
  // The session keeps streaming into the window.
  const qint64 before = shown(view->imageLabel);
  ASSERT_TRUE(wait_for([&] { return shown(view->imageLabel) != before; }));

  // Native size on a mono frame turned by 90 degrees: rows wide, columns high.
  win->rotateMono = 90;
  win->_on_native_size_requested("S1");
  // The camera's frame is 320 wide and 240 high, so a quarter turn makes the label 240 by 320.
  EXPECT_EQ(view->imageLabel->size(), QSize(240, 320));
  EXPECT_TRUE(win->_native_size_modes.at("S1"));
  EXPECT_TRUE(log.contains("INFO", "Native-size mode ON: S1 -> 240x320"));
  win->rotateMono = 0;

  QTest::mouseClick(window->_redock_button, Qt::LeftButton);
  EXPECT_TRUE(win->centerTabWidget->has_undocked_window("S1")) << "the redock runs a turn later";
  ASSERT_TRUE(wait_for([&] { return window.isNull(); }));
  EXPECT_FALSE(win->centerTabWidget->has_undocked_window("S1"));
  EXPECT_EQ(win->centerTabWidget->count(), 1);
  EXPECT_EQ(win->centerTabWidget->currentWidget(), view);
  EXPECT_EQ(win->_placeholder_widget, nullptr);
  EXPECT_TRUE(win->centerTabWidget->tabsClosable());
  EXPECT_TRUE(win->cam_tab->gainInput->isEnabled());
  EXPECT_EQ(win->button_live_view, view->button_live_view);
  // Redocking forgets the mode and lifts the fixed label size. Otherwise the label would stay
  // pinned at 240 by 320 inside the tab.
  EXPECT_EQ(win->_native_size_modes.count("S1"), 0u);
  EXPECT_EQ(view->imageLabel->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
  EXPECT_EQ(view->imageLabel->maximumWidth(), QWIDGETSIZE_MAX);
  EXPECT_TRUE(win->manager->get_session("S1")->is_running());
  EXPECT_TRUE(log.contains("INFO", "Re-docked camera session: S1"));
  // A second redock finds nothing to do.
  win->_do_redock("S1");
  EXPECT_EQ(win->centerTabWidget->count(), 1);
}

TEST_F(DisplayTest, RedockThenCloseKeepsTheSession) {
  add_camera("S1");
  choose("S1");
  win->_on_session_undock_requested("S1");
  QPointer<UndockedCameraWindow> window = win->centerTabWidget->undocked_window("S1");
  ASSERT_NE(window, nullptr);
  QTest::mouseClick(window->_redock_button, Qt::LeftButton);
  // The click has only queued the redock, so this close arrives first. The pending redock must
  // win, or the close would end the session as it does for a window closed by itself.
  window->close();
  ASSERT_TRUE(wait_for([&] { return window.isNull(); }));
  EXPECT_NE(win->manager->get_session("S1"), nullptr);
  EXPECT_NE(win->centerTabWidget->get_camera_widget("S1"), nullptr);
  EXPECT_FALSE(log.contains("INFO", "Closed undocked camera session"));
}

TEST_F(DisplayTest, NativeSizeTogglesAndWaitsForAFrame) {
  add_camera("S1");
  choose("S1");
  win->_on_session_undock_requested("S1");
  win->_on_native_size_requested("S1");
  EXPECT_TRUE(log.contains("INFO", "Native-size deferred: S1 — no frame yet"));
  // A deferred request leaves no entry, so the click made after the first frame switches the mode
  // on, not off.
  EXPECT_EQ(win->_native_size_modes.count("S1"), 0u);
  start("S1");
  process_one("S1");
  UndockedCameraWindow* window = win->centerTabWidget->undocked_window("S1");
  QTest::mouseClick(window->_native_size_button, Qt::LeftButton);
  QLabel* label = window->camera_widget()->imageLabel;
  EXPECT_EQ(label->size(), QSize(320, 240));
  const QSize window_size = window->size();
  QTest::mouseClick(window->_native_size_button, Qt::LeftButton);
  // Switching off keeps the entry with the value false, whereas a redock removes it.
  EXPECT_FALSE(win->_native_size_modes.at("S1"));
  EXPECT_EQ(label->sizePolicy().verticalPolicy(), QSizePolicy::Ignored);
  EXPECT_EQ(window->size(), window_size) << "the window keeps its size";
  EXPECT_TRUE(log.contains("INFO", "Native-size mode OFF: S1"));
  // Requests that do not fit are ignored.
  win->_on_native_size_requested("NOBODY");
}

TEST_F(DisplayTest, NativeSizeNeverExceedsTheScreen) {
  add_camera("BIG", 2000, 1500, 5);
  choose("BIG");
  win->_on_session_undock_requested("BIG");
  start("BIG");
  process_one("BIG");
  win->_on_native_size_requested("BIG");
  UndockedCameraWindow* window = win->centerTabWidget->undocked_window("BIG");
  const QSize room = window->screen()->availableGeometry().size();
  EXPECT_LE(window->width(), room.width());
  EXPECT_LE(window->height(), room.height());
  const QSize label = window->camera_widget()->imageLabel->size();
  // Both sides must shrink by one factor, keeping 4:3, when the frame is larger than the screen's
  // free area.
  EXPECT_NEAR(double(label.width()) / label.height(), 2000.0 / 1500.0, 0.01);
}

TEST_F(DisplayTest, ClosingTheWindowOfOneOfTwoCamerasEndsThatOneOnly) {
  add_camera("S1");
  add_camera("S2");
  choose("S1");
  choose("S2");
  win->start_all_cameras();
  // The starts run off the GUI thread, so they have to end before the undock and the close are
  // tried.
  ASSERT_TRUE(camera_work_done());
  win->_on_session_undock_requested("S2");
  QPointer<UndockedCameraWindow> window = win->centerTabWidget->undocked_window("S2");
  window->close();
  ASSERT_TRUE(wait_for([&] { return !win->manager->get_session("S2"); }));
  EXPECT_TRUE(win->manager->get_session("S1")->is_running());
  EXPECT_FALSE(win->centerTabWidget->has_undocked_window("S2"));
  EXPECT_EQ(win->centerTabWidget->session_ids(), std::vector<std::string>{"S1"});
  // Cameras are listed from index 1, so 0 means that none is chosen.
  EXPECT_EQ(win->cameraSelection->currentIndex(), 0);
  EXPECT_TRUE(log.contains("INFO", "Closed undocked camera session: S2"));
  EXPECT_EQ(win->_placeholder_widget, nullptr);
  ASSERT_TRUE(wait_for([&] { return window.isNull(); }));

  // The last one: the placeholder view comes back and the controls go off.
  win->_on_session_undock_requested("S1");
  win->centerTabWidget->undocked_window("S1")->close();
  ASSERT_TRUE(wait_for([&] { return win->manager->sessions().empty(); }));
  EXPECT_NE(win->_placeholder_widget, nullptr);
  EXPECT_FALSE(win->cam_tab->gainInput->isEnabled());
}

TEST_F(DisplayTest, ViewButtonsFollowTheCameraThroughStartStopUndockRedockAndClose) {
  add_camera("S1");
  QPointer<CameraViewWidget> view = choose("S1");
  ASSERT_NE(view, nullptr);
  // Live View, Capture, Save, Stop, Undock: shown and enabled.
  using S = std::array<bool, 5>;
  auto states = [](const CameraViewWidget& v) {
    // isHidden tells whether the button itself was hidden. isVisible would also be false for a
    // button whose parent is not on screen.
    auto on = [](const QPushButton* b) { return b->isEnabled() && !b->isHidden(); };
    return S{on(v.button_live_view), on(v.button_capture), on(v.button_save), on(v.button_stop),
             on(v.button_undock)};
  };
  auto undock = [&] { QTest::mouseClick(view->button_undock, Qt::LeftButton); };
  auto redock = [&] {
    QPointer<UndockedCameraWindow> window = win->centerTabWidget->undocked_window("S1");
    ASSERT_NE(window, nullptr);
    QTest::mouseClick(window->_redock_button, Qt::LeftButton);
    // The redock runs after the click returns; without this wait the states would be read while
    // the view is still undocked.
    ASSERT_TRUE(wait_for([&] { return window.isNull(); }));
  };
  auto stop = [&] {
    QTest::mouseClick(view->button_stop, Qt::LeftButton);
    ASSERT_TRUE(camera_work_done());
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    S expected;
  };
  // Each step starts from the state the one before left, so the order cannot change. Live View and
  // Stop are opposites throughout, Save stays on from the first capture even after a stop, and
  // Undock is off only while undocked.
  const Step steps[] = {
      {"chosen", [] {}, {true, false, false, false, true}},
      {"started", [&] { stream(view, "S1"); }, {false, true, false, true, true}},
      {"captured",
       [&] { QTest::mouseClick(view->button_capture, Qt::LeftButton); },
       {false, true, true, true, true}},
      {"undocked while streaming", undock, {false, true, true, true, false}},
      {"re-docked while streaming", redock, {false, true, true, true, true}},
      {"stopped", stop, {true, false, true, false, true}},
      {"undocked while stopped", undock, {true, false, true, false, false}},
      {"re-docked while stopped", redock, {true, false, true, false, true}},
      {"started again", [&] { stream(view, "S1"); }, {false, true, true, true, true}},
  };
  for (const Step& step : steps) {
    step.act();
    ASSERT_NE(view, nullptr) << step.name;
    EXPECT_EQ(states(*view), step.expected) << step.name;
  }
  EXPECT_FALSE(log.contains("WARNING", "already running"));
  // Closed: the view goes and the placeholder's buttons are the window's.
  win->_on_session_tab_closed("S1");
  ASSERT_TRUE(wait_for([&] { return win->manager->sessions().empty() && view.isNull(); }));
  ASSERT_NE(win->_placeholder_widget, nullptr);
  // The placeholder starts afresh: Save is off although the closed view had a captured picture.
  EXPECT_EQ(states(*win->_placeholder_widget), (S{false, false, false, false, true}));
  EXPECT_EQ(win->button_live_view, win->_placeholder_widget->button_live_view);
}
