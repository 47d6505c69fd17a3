// The action families against the program's main window: two synthetic
// cameras injected as the fuzz target does, then the actions one by one with
// what each leaves behind, and every eligible action run in turn.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "GUI/docks/settings_dock/camera_tab.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/widgets/camera_tab_container.hpp"
#include "GUI/widgets/input_dialog.hpp"
#include "cameras/live_session.hpp"
#include "smoke/_fuzz_engine.hpp"
#include "smoke/fuzz.hpp"

namespace pelorix::smoke {
namespace {

class WindowActions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // The window's log and settings go to this test's folder.
    setenv("PELORIX_SMOKE_LOG_DIR", dir.path().toLocal8Bit().constData(), 1);
    previous_settings = qgetenv("PELORIX_SETTINGS_DIR");
    setenv("PELORIX_SETTINGS_DIR", dir.path().toLocal8Bit().constData(), 1);
    win = std::make_unique<gui::Pelorix_GUI>();
    win->QMainWindow::show();
    links = links_of(*win);
    for (int i = 0; i < 2; ++i) win->manager->add_synth_camera(fuzz::serial_number(i), 160, 120, 30);
    serials = fuzz::_inject_cameras(links, 2);
    dismisser = _install_modal_dismisser();
  }
  void TearDown() override {
    dismisser.reset();
    win->close();
    win.reset();
    QTest::qWait(0);
    setenv("PELORIX_SETTINGS_DIR", previous_settings.constData(), 1);
    unsetenv("PELORIX_SMOKE_LOG_DIR");
  }

  // A fresh iteration's context over the window.
  FuzzCtx context() { return FuzzCtx{links, *win->manager, rng, serials, {}}; }

  QTemporaryDir dir;
  QByteArray previous_settings;
  std::unique_ptr<gui::Pelorix_GUI> win;
  WindowLinks links;
  std::vector<std::string> serials;
  std::unique_ptr<ModalDismisser> dismisser;
  Rng rng{2024};
};

TEST_F(WindowActions, CamerasInjectedAndSelected) {
  EXPECT_EQ(serials, (std::vector<std::string>{"FUZZ-000", "FUZZ-001"}));
  EXPECT_EQ(win->manager->sessions().size(), 2u);
  ASSERT_TRUE(win->manager->get_active_session());
  EXPECT_EQ(win->manager->get_active_session()->serial_number(), "FUZZ-001");
}

TEST_F(WindowActions, StreamingCameraAndWindowFamilies) {
  FuzzCtx ctx = context();
  const auto can = [&](const char* n) { return action_named(n).can_run(ctx); };
  const auto perform = [&](const char* n) {
    action_named(n).fn(ctx);
    _drain_qt(60);
  };
  const auto active = [&] { return win->manager->get_active_session(); };

  ASSERT_TRUE(can("start_streaming"));
  EXPECT_FALSE(can("stop_streaming"));
  perform("start_streaming");
  // The camera starts on a worker and the new mode's pipeline is built on
  // another: both land through the event loop.
  ASSERT_TRUE(QTest::qWaitFor([&] { return active()->is_running() && can("capture"); }, 10000));
  EXPECT_TRUE(_frames_advanced(ctx, 2, 30.0));
  EXPECT_TRUE(can("stop_streaming"));
  perform("capture");

  const bool clr = win->manager->clr();
  perform("toggle_color");
  EXPECT_TRUE(QTest::qWaitFor([&] { return win->manager->clr() != clr; }, 10000));

  perform("change_gain");
  const int gain = win->cam_tab->gainInput->text().toInt();
  EXPECT_TRUE(gain >= 0 && gain <= 100);

  const bool flipped = win->cam_tab->flipMonoHCheckbox->isChecked();
  perform("change_flip_mono_h");
  EXPECT_NE(win->cam_tab->flipMonoHCheckbox->isChecked(), flipped);

  EXPECT_FALSE(can("change_format_combo")) << "a synthetic camera's format is fixed";
  EXPECT_FALSE(can("show_logging")) << "the window has no such operation";
  EXPECT_FALSE(can("rename_app")) << "the window has no such operation";
  EXPECT_TRUE(can("clear_log"));
  EXPECT_TRUE(can("scroll_log_bottom"));
  perform("clear_log");

  // The window's own rename dialog is rejected by the dismisser; the camera
  // keeps its name and the text prompt is the kit's own again.
  ASSERT_TRUE(can("rename_camera"));
  perform("rename_camera");

  ASSERT_TRUE(can("undock_tab"));
  perform("undock_tab");
  ASSERT_EQ(win->centerTabWidget->undocked_session_ids().size(), 1u);
  EXPECT_TRUE(can("native_size"));
  perform("native_size");
  perform("redock_undocked");
  EXPECT_TRUE(QTest::qWaitFor([&] { return win->centerTabWidget->undocked_session_ids().empty(); }, 10000));

  const std::string before = *active()->serial_number();
  ASSERT_TRUE(can("switch_session"));
  perform("switch_session");
  EXPECT_NE(*active()->serial_number(), before);

  perform("start_streaming");
  // Starts and stops run off the GUI thread; a stop asked while the start is
  // still under way is ignored, as the window does for any second request.
  // The camera runs before the window hears of it: wait for the view's Capture.
  ASSERT_TRUE(QTest::qWaitFor([&] { return active()->is_running() && can("capture"); }, 10000));
  perform("stop_streaming");
  // The stop runs off the GUI thread; its result lands through the event loop.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !active()->is_running() && !can("capture"); }, 10000))
      << "the view disables Capture when it stops";
}

TEST_F(WindowActions, EveryEligibleActionRunsWithoutAnError) {
  FuzzCtx ctx = context();
  std::set<std::string> ran;
  for (int round = 0; round < 3; ++round) {
    for (const Action& a : ACTIONS()) {
      if (a.cost != "fast" || !a.can_run(ctx)) continue;
      EXPECT_NO_THROW(a.fn(ctx)) << a.name;
      _drain_qt(30);
      ran.insert(a.name);
    }
  }
  for (const char* name : {"start_streaming", "toggle_color", "change_gain", "change_exposure", "switch_session",
                           "undock_tab", "clear_log", "toggle_fps", "change_omp_threads", "rediscover_cameras"})
    EXPECT_TRUE(ran.count(name)) << name;
  EXPECT_FALSE(ran.count("show_logging"));
  EXPECT_FALSE(ran.count("rename_app"));
}

}  // namespace
}  // namespace pelorix::smoke
