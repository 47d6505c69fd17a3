// Camera opens, starts and stops run off the GUI thread: a camera whose open
// or start blocks until the test lets it go keeps the window responsive, and
// its result (or its failure) lands when it ends; closing waits for it and
// tears it down.
#include <QStatusBar>
#include <QTimer>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "GUI/widgets/message_window.hpp"
#include "cameras/synth_camera.hpp"
#include "common/errors.hpp"
#include "kit/modal.hpp"
#include "main_window/main_window_support.hpp"

namespace pelorix::gui::testing {
namespace {

// Holds a camera's start until released, then lets it succeed or fail.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool open = false;
  bool fail = false;

  void pass_through() {
    std::unique_lock lock(mutex);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    if (fail) throw RuntimeError("device busy");
  }
  void release(bool failing = false) {
    std::lock_guard lock(mutex);
    open = true;
    fail = failing;
    changed.notify_all();
  }
  int entries() {
    std::lock_guard lock(mutex);
    return entered;
  }
};

class HeldStartCamera : public SynthCamera {
 public:
  HeldStartCamera(std::shared_ptr<Gate> gate, const std::string& serial, const Dict* settings,
                  log::Logger logger)
      : SynthCamera(serial, settings, std::move(logger), 30, std::string("gradient"), 320, 240),
        gate_(std::move(gate)) {}
  void enter() override {
    gate_->pass_through();
    SynthCamera::enter();
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// A Manager whose camera "HELD" waits at the gate when started, and whose
// camera "SLOW" waits at the other gate while its device opens.
class GatedManager : public Manager {
 public:
  GatedManager(log::Logger logger, std::shared_ptr<Gate> gate, std::shared_ptr<Gate> open_gate)
      : Manager(std::move(logger)), gate_(std::move(gate)), open_gate_(std::move(open_gate)) {}

 protected:
  CameraPtr _create_camera(const std::string& serial, CameraType type,
                           const Dict& settings) override {
    if (serial == "SLOW") open_gate_->pass_through();
    if (serial != "HELD") return Manager::_create_camera(serial, type, settings);
    return std::make_shared<HeldStartCamera>(gate_, serial, &settings, logger());
  }

 private:
  std::shared_ptr<Gate> gate_, open_gate_;
};

class CameraWorkTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    window([gate = gate, open_gate = open_gate](log::Logger logger) {
      return std::make_shared<GatedManager>(std::move(logger), gate, open_gate);
    });
    show_window();
    add_camera("HELD");
    view = choose("HELD");
    ASSERT_NE(view, nullptr);
  }
  void TearDown() override {
    gate->release();
    open_gate->release();
    MainWindowTest::TearDown();
  }
  // Presses Live View and waits until the start sits at the gate.
  void start_held() {
    QTest::mouseClick(view->button_live_view, Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return gate->entries() == 1; }));
  }

  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<Gate> open_gate = std::make_shared<Gate>();
  CameraViewWidget* view = nullptr;
};

TEST_F(CameraWorkTest, AHeldStartLeavesTheWindowResponsiveAndLandsWhenReleased) {
  start_held();
  // The GUI thread turns on: a timer keeps firing while the camera is held.
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(10);
  ASSERT_TRUE(wait_for([&] { return ticks >= 5; }));
  EXPECT_FALSE(view->button_live_view->isEnabled());
  EXPECT_FALSE(view->button_stop->isEnabled());
  EXPECT_FALSE(view->is_streaming);
  // Further requests for the same camera are ignored meanwhile.
  win->live_view();
  win->stop_camera();
  win->start_all_cameras();

  gate->release();
  ASSERT_TRUE(wait_for([&] { return view->is_streaming; }));
  ASSERT_TRUE(wait_for([&] { return log.contains("INFO", "Started 0 camera(s)"); }));
  EXPECT_TRUE(win->manager->get_session("HELD")->is_running());
  EXPECT_TRUE(view->button_stop->isEnabled());
  EXPECT_FALSE(view->button_live_view->isEnabled());
  EXPECT_TRUE(log.contains("INFO", "Live view started for HELD"));
  EXPECT_EQ(gate->entries(), 1) << "the camera was started once";
  const qint64 before = shown(view->imageLabel);
  ASSERT_TRUE(wait_for([&] { return shown(view->imageLabel) != before; }));

  // The stop runs the same way and ends in the stopped view.
  QTest::mouseClick(view->button_stop, Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return view->button_live_view->isEnabled(); }));
  EXPECT_FALSE(win->manager->get_session("HELD")->is_running());
  EXPECT_FALSE(view->is_streaming);
}

TEST_F(CameraWorkTest, AHeldStartThatFailsChangesNothingAndIsShown) {
  start_held();
  QString title;
  when_modal_shown([&](QWidget* dialog) {
    title = dialog->windowTitle();
    static_cast<QDialog*>(dialog)->accept();
  });
  gate->release(/*failing=*/true);
  ASSERT_TRUE(wait_for([&] { return !title.isEmpty(); }));
  EXPECT_EQ(title, "Camera Not Started");
  EXPECT_FALSE(view->is_streaming);
  EXPECT_TRUE(view->button_live_view->isEnabled());
  EXPECT_FALSE(view->button_stop->isEnabled());
  EXPECT_TRUE(win->cam_tab->formatCombo->isEnabled() || !win->cam_tab->_format_selectable);
  EXPECT_TRUE(log.contains("ERROR", "Session HELD camera start failed: device busy"));
  EXPECT_TRUE(log.contains("ERROR", "Live view could not start for HELD"));
  EXPECT_FALSE(log.contains("INFO", "Live view started for"));
  EXPECT_EQ(win->centerTabWidget->session_ids(), std::vector<std::string>{"HELD"});
}

TEST_F(CameraWorkTest, ADeviceThatOpensSlowlyLeavesTheWindowResponsive) {
  add_camera("SLOW", 640, 480);  // large enough for the default channel size: no refusal shown
  const auto cameras = win->manager->available_cameras();
  const int index = int(std::find(cameras.begin(), cameras.end(), "SLOW") - cameras.begin()) + 1;
  // Should the open run on the GUI thread, it would wait here until this lets it go.
  std::thread fallback([gate = open_gate] {
    {
      std::unique_lock lock(gate->mutex);
      gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->open; });
    }
    gate->release();
  });
  win->cameraSelection->setCurrentIndex(index);
  ASSERT_TRUE(wait_for([&] { return open_gate->entries() == 1; }));
  {
    std::lock_guard lock(open_gate->mutex);
    EXPECT_FALSE(open_gate->open) << "the choice returned while the device was opening";
  }
  EXPECT_TRUE(win->cameras_opening());
  EXPECT_EQ(win->manager->get_session("SLOW"), nullptr);
  EXPECT_EQ(win->statusBar()->currentMessage(), QStringLiteral("Opening camera SLOW…"));
  // Choosing it again meanwhile opens nothing more.
  win->on_camera_selected(index);
  open_gate->release();
  ASSERT_TRUE(wait_for([&] { return !win->cameras_opening(); }));
  ASSERT_TRUE(builds_done());
  fallback.join();
  EXPECT_EQ(open_gate->entries(), 1);
  EXPECT_NE(win->centerTabWidget->get_camera_widget("SLOW"), nullptr);
  EXPECT_EQ(win->manager->get_active_session()->serial_text(), "SLOW");
  EXPECT_EQ(win->manager->pipeline()->pp_types(), win->_chain_rows());
  EXPECT_TRUE(win->statusBar()->currentMessage().isEmpty());
}

TEST_F(CameraWorkTest, ClosingTheWindowDuringAStartWaitsForItAndTearsItDown) {
  start_held();
  const LiveSessionPtr session = win->manager->get_session("HELD");
  const CameraPtr camera = session->camera();
  // The close blocks the GUI thread (bounded): the release comes from aside.
  std::thread releaser([gate = gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gate->release();
  });
  win->close();
  releaser.join();
  EXPECT_FALSE(session->is_running());
  EXPECT_FALSE(session->thread().is_alive());
  EXPECT_FALSE(std::static_pointer_cast<SynthCamera>(camera)->thread().is_alive());
  EXPECT_EQ(win->manager->get_session("HELD"), nullptr);
  EXPECT_FALSE(log.contains("WARNING", "still runs at close"));
  // The start's late report changes nothing any more.
  QTest::qWait(50);
  EXPECT_FALSE(log.contains("INFO", "Live view started for HELD"));
}

TEST_F(CameraWorkTest, ClosingTheTabDuringAStartEndsTheSessionWhenTheStartEnds) {
  // Another camera first: its opening would queue behind the held start.
  add_camera("OTHER");
  choose("OTHER");
  start_held();
  emit win->centerTabWidget->tabCloseRequested(win->centerTabWidget->tab_index_of(view));
  EXPECT_EQ(win->centerTabWidget->session_ids(), std::vector<std::string>{"OTHER"});
  const LiveSessionPtr session = win->manager->get_session("HELD");
  ASSERT_NE(session, nullptr) << "its camera is still starting";
  gate->release();
  ASSERT_TRUE(wait_for([&] { return !win->manager->get_session("HELD"); }));
  EXPECT_FALSE(session->is_running());
  EXPECT_FALSE(session->thread().is_alive());
  EXPECT_FALSE(log.contains("INFO", "Live view started for HELD"));
  EXPECT_TRUE(win->cam_tab->gainInput->isEnabled()) << "one session is left";
}

TEST_F(CameraWorkTest, StartAllCountsOnlyTheCamerasThatStarted) {
  add_camera("GOOD");
  CameraViewWidget* good = choose("GOOD");
  QString shown_text;
  when_modal_shown([&](QWidget* dialog) {
    shown_text = static_cast<MessageWindow*>(dialog)->message_label->text();
    static_cast<QDialog*>(dialog)->accept();
  });
  win->start_all_cameras();
  ASSERT_TRUE(wait_for([&] { return gate->entries() == 1; }));
  EXPECT_FALSE(good->button_live_view->isEnabled()) << "waiting its turn";
  gate->release(/*failing=*/true);
  ASSERT_TRUE(wait_for([&] { return log.contains("INFO", "Started 1 camera(s)"); }));
  ASSERT_TRUE(wait_for([&] { return !shown_text.isEmpty(); }));
  EXPECT_EQ(shown_text, "These cameras could not be started: HELD");
  EXPECT_TRUE(good->is_streaming);
  EXPECT_FALSE(view->is_streaming);
  EXPECT_TRUE(view->button_live_view->isEnabled());
}

}  // namespace
}  // namespace pelorix::gui::testing
