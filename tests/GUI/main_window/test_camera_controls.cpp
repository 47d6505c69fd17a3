// The Camera tab's handlers behind the real dock: exposure and gain per
// camera type, the display-rate readout, the rename, and the bridge cameras'
// format check over the fake uvcbridge.
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "GUI/widgets/message_window.hpp"
#include "GUI/widgets/number_field.hpp"
#include "cameras/bridge_camera.hpp"
#include "fake_uvcbridge.h"
#include "kit/modal.hpp"
#include "main_window/main_window_support.hpp"
#include "platform/uvcbridge/v4l2_map.hpp"

using namespace pelorix;
using namespace pelorix::gui;
using namespace pelorix::gui::testing;

namespace {

// One text typed into an entry and what must follow. A null info or reason skips that check; it
// does not say that no such message is written.
struct EntryCase {
  CameraType type;
  const char* text;
  std::optional<int64_t> stored;  // none: refused (or ignored when the text is empty)
  const char* info = nullptr;     // the INFO line written, when one is
  const char* reason = nullptr;   // the status bar's reason for a refusal, when checked
};

// Names the case in failure messages; types other than these two share one name, as they share one
// set of cases below.
const char* type_name(CameraType t) {
  return t == CAMERA_TYPE_SPCA ? "SPCA" : t == CAMERA_TYPE_CX3 ? "CX3" : "other";
}

// Each test starts with a window whose active camera is the synthetic SYN-1. Tests for other
// camera types overwrite the window's _current_camera_type; the camera underneath stays synthetic.
class CameraControlsTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    add_camera("SYN-1");
    choose("SYN-1");
  }
  int64_t stored(const char* key) { return win->manager->camera_settings()->at(key).as_int(); }
};

}  // namespace

// Types each text, presses Return and compares settings, log, status bar and refusal mark. The
// number's meaning depends on the type: SPCA takes 2 to 3640 as it is, CX3 takes microseconds from
// 25 up, and the other type takes milliseconds that are stored as microseconds.
TEST_F(CameraControlsTest, ExposurePerCameraType) {
  // The range is checked on the typed number before the fraction is cut: 3640.5 is refused
  // although it would truncate to 3640, while 100.9 is stored as 100. Milliseconds are cut to
  // whole microseconds, so 0.0416 gives 41. For 1.001 the double product 1.001 * 1000 falls just
  // under 1001, so a bare multiply and truncate would store 1000 and fail this case.
  const CameraType other = CAMERA_TYPE_SIMULATED;
  // In force before each entry: 777 µs.
  const std::vector<EntryCase> cases = {
      {CAMERA_TYPE_SPCA, "2", 2, "Exposure set to 2 (SPCA)"},
      {CAMERA_TYPE_SPCA, "3640", 3640},
      {CAMERA_TYPE_SPCA, "100.9", 100},
      {CAMERA_TYPE_SPCA, "1.9", std::nullopt, nullptr,
       "Exposure: '1.9' is out of range (2 to 3640)"},
      {CAMERA_TYPE_SPCA, "3640.5", std::nullopt},
      {CAMERA_TYPE_CX3, "25", 25, "Exposure set to 25 µs (CX3)"},
      {CAMERA_TYPE_CX3, "8964", 8964},
      {CAMERA_TYPE_CX3, "24.9", std::nullopt},
      {CAMERA_TYPE_CX3, "50000", std::nullopt},
      {other, "0.04", 40, "Exposure set to 0.04 ms (40 µs)"},
      {other, "50", 50000, "Exposure set to 50.0 ms (50000 µs)"},
      {other, "1.001", 1001, "Exposure set to 1.001 ms (1001 µs)"},
      {other, "0.0416", 41, "Exposure set to 0.0416 ms (41 µs)"},
      {other, "12.3456", 12345},
      {other, "4.1", 4100},
      {other, " 26843 ", 26843000},
      {other, "0.039", std::nullopt},
      {other, "nan", std::nullopt},
      {other, "inf", std::nullopt},
      {other, "   ", std::nullopt, nullptr, "Exposure: '   ' is not a number"},
      {other, "12ms", std::nullopt, nullptr, "Exposure: '12ms' is not a number"},
  };
  QLineEdit* entry = win->cam_tab->exposureInput;
  for (const auto& c : cases) {
    const test_support::LogCapture lines;
    win->_current_camera_type = c.type;
    // 777 is not a result in the table, so a refused entry that was stored anyway, or an accepted
    // one that was not, shows up.
    win->manager->set_camera_settings(Dict{{"exposure_time_us", 777}});
    entry->setText(c.text);
    QTest::keyClick(entry, Qt::Key_Return);
    const std::string what = std::string(type_name(c.type)) + " '" + c.text + "'";
    EXPECT_EQ(stored("exposure_time_us"), c.stored.value_or(777)) << what;
    EXPECT_EQ(lines.contains("ERROR", "Invalid exposure time entered"), !c.stored) << what;
    if (c.info) { EXPECT_TRUE(lines.contains("INFO", c.info)) << what; }
    EXPECT_EQ(entry->text(), c.text) << what << ": the typed text stays";
    EXPECT_EQ(is_marked_refused(entry), !c.stored) << what;
    if (c.reason) {
      EXPECT_EQ(win->statusBar()->currentMessage(), c.reason) << what;
    }
    if (c.stored) {
      EXPECT_FALSE(win->statusBar()->currentMessage().startsWith("Exposure:"))
          << what << ": an accepted value takes the reason away";
    }
    // Typed keys raise textEdited, as a user's edit does; setText would not. Return is not
    // pressed, so nothing is applied.
    QTest::keyClicks(entry, "0");  // the next edit takes the mark away
    EXPECT_FALSE(is_marked_refused(entry)) << what;
  }
  // No camera type yet, or an empty entry: nothing, not even a line.
  const test_support::LogCapture lines;
  win->_current_camera_type.reset();
  entry->setText("5");
  win->apply_exposuretime(false);
  win->_current_camera_type = other;
  entry->setText("");
  win->apply_exposuretime(false);
  EXPECT_EQ(stored("exposure_time_us"), 777);
  EXPECT_FALSE(lines.contains("ERROR", "Invalid"));
}

// Same steps as for exposure, but gain must be a whole number: 12.5 is refused, not cut to 12. The
// upper limit is 239 for SPCA, 255 for CX3 and 480 for the other type.
TEST_F(CameraControlsTest, GainPerCameraType) {
  const CameraType other = CAMERA_TYPE_SIMULATED;
  // 99999999999999999999 is a whole number beyond a 64-bit integer (about 9.2e18), and its message
  // names no range; 99999 fits and gets the range.
  const std::vector<EntryCase> cases = {
      {CAMERA_TYPE_SPCA, "0", 0},
      {CAMERA_TYPE_SPCA, "239", 239},
      {CAMERA_TYPE_SPCA, "240", std::nullopt, nullptr,
       "Gain: '240' is out of range (0 to 239)"},
      {CAMERA_TYPE_CX3, "255", 255},
      {CAMERA_TYPE_CX3, "256", std::nullopt},
      {other, "480", 480, "Gain set to 480"},
      {other, " 12 ", 12},
      {other, "481", std::nullopt},
      {other, "99999", std::nullopt, nullptr, "Gain: '99999' is out of range (0 to 480)"},
      {other, "-1", std::nullopt, nullptr, "Gain: '-1' is out of range (0 to 480)"},
      {other, "12.5", std::nullopt, nullptr, "Gain: '12.5' is not a whole number"},
      {other, "abc", std::nullopt, nullptr, "Gain: 'abc' is not a whole number"},
      {other, "1e309", std::nullopt, nullptr, "Gain: '1e309' is not a whole number"},
      {other, "99999999999999999999", std::nullopt, nullptr,
       "Gain: '99999999999999999999' is out of range"},
      {other, "nan", std::nullopt},
  };
  QLineEdit* entry = win->cam_tab->gainInput;
  for (const auto& c : cases) {
    const test_support::LogCapture lines;
    win->_current_camera_type = c.type;
    win->manager->set_camera_settings(Dict{{"gain", 77}});
    entry->setText(c.text);
    QTest::keyClick(entry, Qt::Key_Return);
    const std::string what = std::string(type_name(c.type)) + " '" + c.text + "'";
    EXPECT_EQ(stored("gain"), c.stored.value_or(77)) << what;
    EXPECT_EQ(lines.contains("ERROR", "Invalid gain value entered"), !c.stored) << what;
    if (c.info) { EXPECT_TRUE(lines.contains("INFO", c.info)) << what; }
    EXPECT_EQ(entry->text(), c.text) << what << ": the typed text stays";
    EXPECT_EQ(is_marked_refused(entry), !c.stored) << what;
    if (c.reason) {
      EXPECT_EQ(win->statusBar()->currentMessage(), c.reason) << what;
    }
    if (c.stored) {
      EXPECT_FALSE(win->statusBar()->currentMessage().startsWith("Gain:")) << what;
    }
    QTest::keyClicks(entry, "0");
    EXPECT_FALSE(is_marked_refused(entry)) << what;
  }
  // The camera driver gets the accepted value.
  entry->setText("12");
  // The type is still the one of the last case, whose limit is 480, so 12 is accepted. The gain is
  // read from the driver object this time, which shows that it went further than the settings.
  QTest::keyClick(entry, Qt::Key_Return);
  EXPECT_EQ(win->manager->get_active_session()->camera()->gain(), 12);
}

// Gain and exposure apply on Return only: what is typed and left behind (for
// another window, or a box that pops up) is neither applied nor saved.
TEST_F(CameraControlsTest, EntriesApplyOnReturnOnlyNotWhenLeft) {
  win->_current_camera_type = CAMERA_TYPE_SIMULATED;
  const struct {
    QLineEdit* entry;
    const char* key;
    const char* typed;
    int64_t stored;
  } cases[] = {{win->cam_tab->gainInput, "gain", "123", 123},
               {win->cam_tab->exposureInput, "exposure_time_us", "12.5", 12500}};
  for (const auto& c : cases) {
    const test_support::LogCapture lines;
    const int64_t before = stored(c.key);
    c.entry->selectAll();
    QTest::keyClicks(c.entry, c.typed);
    // Leaving for another window and leaving with Tab reach the entry as the same event with
    // different reasons. QLineEdit emits editingFinished when focus is lost as well as on Return,
    // so a handler tied to that signal would apply the value here.
    for (const Qt::FocusReason reason : {Qt::ActiveWindowFocusReason, Qt::TabFocusReason}) {
      QFocusEvent out(QEvent::FocusOut, reason);
      QApplication::sendEvent(c.entry, &out);
    }
    EXPECT_EQ(stored(c.key), before) << c.key;
    EXPECT_EQ(c.entry->text(), c.typed) << c.key;
    EXPECT_FALSE(lines.contains("INFO", "set to")) << c.key;
    // The untouched text is applied now, so the earlier checks did not pass merely because the
    // entry was dead.
    QTest::keyClick(c.entry, Qt::Key_Return);
    EXPECT_EQ(stored(c.key), c.stored) << c.key;
  }
}

// A refusal mark goes whenever the entry is filled from the camera, also
// with the very text that was refused.
TEST_F(CameraControlsTest, FillingAnEntryFromTheCameraTakesTheMarkAway) {
  add_camera("SYN-2");
  QLineEdit* entry = win->cam_tab->gainInput;
  auto enter = [&](const char* text) {
    entry->selectAll();
    QTest::keyClicks(entry, text);
    QTest::keyClick(entry, Qt::Key_Return);
  };
  choose("SYN-2");
  enter("300");
  ASSERT_EQ(stored("gain"), 300);
  choose("SYN-1");
  // 300 is beyond a USB3 camera's gain.
  win->_current_camera_type = CAMERA_TYPE_CX3;
  enter("300");
  ASSERT_TRUE(is_marked_refused(entry));
  EXPECT_EQ(entry->text(), "300");
  // SYN-2's gain is the same text that was just refused. QLineEdit emits no textChanged when the
  // text stays the same, so a mark cleared through that signal alone would remain.
  choose("SYN-2");
  EXPECT_EQ(entry->text(), "300");
  EXPECT_FALSE(is_marked_refused(entry)) << "filled with SYN-2's gain";

  enter("abc");
  ASSERT_TRUE(is_marked_refused(entry));
  win->display_settings();  // as a profile load ends
  EXPECT_EQ(entry->text(), "300");
  EXPECT_FALSE(is_marked_refused(entry));
}

TEST_F(CameraControlsTest, DisplayRateReadout) {
  int tick = 0;
  // tick is captured by reference: each step of the loop below moves the clock on by 0.1 s from
  // 100.
  const auto now = [&] { return 100.0 + 0.1 * tick; };
  // Set before the box is clicked, so that the measuring starts on this clock.
  win->fps_clock = now;
  win->cam_tab->showFpsCheckbox->setEnabled(true);
  win->cam_tab->showFpsCheckbox->click();
  ASSERT_TRUE(win->_fps_enabled);
  EXPECT_TRUE(log.contains("INFO", "Display rate indicator enabled"));
  // A frame every 0.1 s: the fifth, 0.5 s on, gives the first readout.
  for (tick = 1; tick <= 4; ++tick) {
    win->_update_fps();
    EXPECT_EQ(win->cam_tab->fpsValueLabel->text(), "--") << tick;
  }
  // The loop ends with tick at 5, so this call comes at 100.5: 5 frames in 0.5 s make 10.0 fps.
  // Count and start time then begin again from here.
  win->_update_fps();
  EXPECT_EQ(win->cam_tab->fpsValueLabel->text(), "10.0 fps");
  EXPECT_EQ(win->_fps_frame_count, 0);
  EXPECT_DOUBLE_EQ(win->_fps_last_time, now());
  win->cam_tab->showFpsCheckbox->click();
  EXPECT_FALSE(win->_fps_enabled);
  EXPECT_EQ(win->cam_tab->fpsValueLabel->text(), "--");
}

TEST_F(CameraControlsTest, MonoOrColourThroughTheRadioButtons) {
  QTest::mouseClick(win->cam_tab->radioButton_clr, Qt::LeftButton);
  // The pipeline is built away from this thread, so wait until no build is pending before reading
  // the mode.
  ASSERT_TRUE(builds_done());
  EXPECT_TRUE(win->manager->get_active_session()->is_color());
  EXPECT_TRUE(log.contains("INFO", "Camera set to colour mode"));
  QTest::mouseClick(win->cam_tab->radioButton_mono, Qt::LeftButton);
  ASSERT_TRUE(builds_done());
  EXPECT_FALSE(win->manager->get_active_session()->is_color());
  EXPECT_TRUE(log.contains("INFO", "Camera set to monochromatic mode"));
}

TEST_F(CameraControlsTest, RenameTrimsAndShowsTheNameEverywhere) {
  win->_on_session_undock_requested("SYN-1");
  UndockedCameraWindow* undocked = win->centerTabWidget->undocked_window("SYN-1");
  ASSERT_NE(undocked, nullptr);
  const int index = win->cameraSelection->currentIndex();
  // The handler must be in place before the dialog opens, because the call below does not return
  // until the dialog is closed.
  when_modal_shown([](QWidget* dialog) {
    EXPECT_EQ(dialog->windowTitle(), "Rename Camera");
    dialog->findChild<QLineEdit*>("renameCameraEdit")->setText("  Bench left  ");
    static_cast<QDialog*>(dialog)->accept();
  });
  win->open_rename_camera_dialog();
  const auto session = win->manager->get_session("SYN-1");
  EXPECT_EQ(session->app_settings()->at("camera_name").as_string(), "Bench left");
  EXPECT_EQ(session->display_name(), "Bench left");
  EXPECT_EQ(undocked->windowTitle(), "Bench left");
  EXPECT_EQ(win->cameraSelection->currentIndex(), index);
  EXPECT_EQ(win->cameraSelection->itemText(index), "Bench left");
  EXPECT_TRUE(log.contains("INFO", "Camera renamed to: Bench left"));

  // An empty name: the serial number everywhere.
  when_modal_shown([](QWidget* dialog) {
    dialog->findChild<QLineEdit*>("renameCameraEdit")->clear();
    static_cast<QDialog*>(dialog)->accept();
  });
  win->open_rename_camera_dialog();
  EXPECT_EQ(session->display_name(), "SYN-1");
  EXPECT_EQ(undocked->windowTitle(), "SYN-1");
}

// A bridge camera over the fake uvcbridge, whose device offers YUY2 at full
// resolution (29.97 fps), an MJPG mode (code 2) and NV12 only at 1280 x 720.
class BridgeFormatTest : public MainWindowTest {
 protected:
  // Sets up the fake device before the window learns of it. Resetting clears what an earlier test
  // left in the fake, whose devices are shared by the whole process, and the discovery result is
  // handed in directly instead of scanning.
  void SetUp() override {
    MainWindowTest::SetUp();
    binding = std::make_unique<FakeUvcBinding>();
    ASSERT_TRUE(binding->ok());
    fake_uvc_reset();
    dev = fake_uvc_add_device("PC Camera");
    using uvc::fourcc;
    fake_uvc_add_media_type(dev, 2592, 1944, 29.97f, fourcc('Y', 'U', 'Y', '2'), "a");
    fake_uvc_add_media_type(dev, 2592, 1944, 15.0f, fourcc('M', 'J', 'P', 'G'), "b");
    fake_uvc_add_media_type(dev, 1280, 720, 30.0f, fourcc('N', 'V', '1', '2'), "c");
    window().manager->apply_discovery_results({{"PC Camera", CAMERA_TYPE_SPCA}});
    win->cameraSelection->update_camera_selection(false);
    view = choose("PC Camera");
    ASSERT_NE(view, nullptr);
  }
  void TearDown() override {
    // Closes the window while the binding still exists, since its manager uses the binding; the
    // binding and the fake's devices go after it.
    MainWindowTest::TearDown();
    binding.reset();
    fake_uvc_reset();
  }
  std::unique_ptr<FakeUvcBinding> binding;
  CameraViewWidget* view = nullptr;
  int dev = -1;
};

// Selects NV12, which the device has at 1280 x 720 but not at 2592 x 1944, and presses Live View.
// The check runs off the GUI thread, then the refusal comes up as a dialog and the camera stays
// stopped.
TEST_F(BridgeFormatTest, AFormatNotOfferedAtFullResolutionIsRefusedWithTheOfferedOnes) {
  EXPECT_EQ(win->cam_tab->gainLabel->text(), "Gain [0-239]:");
  (*win->manager->get_session("PC Camera")->camera_settings())["video_format"] = 1;
  QString message, detail, title;
  when_modal_shown([&](QWidget* dialog) {
    auto* box = static_cast<MessageWindow*>(dialog);
    title = box->windowTitle();
    message = box->message_label->text();
    detail = box->detail_label() ? box->detail_label()->text() : QString();
    box->accept();
  });
  QTest::mouseClick(view->button_live_view, Qt::LeftButton);
  // The device is asked off the GUI thread; the answer comes back.
  EXPECT_TRUE(title.isEmpty());
  EXPECT_FALSE(view->button_live_view->isEnabled()) << "busy while the device is asked";
  ASSERT_TRUE(wait_for([&] { return !title.isEmpty(); }));
  EXPECT_EQ(title, "Format Not Supported");
  EXPECT_EQ(message, "The selected video format (NV12) is not supported by this camera.");
  // 29.97 fps is shown rounded as 30, the MJPG mode has no name here and appears by its code 2,
  // and the smaller NV12 mode is left out.
  EXPECT_EQ(detail,
            "This camera does not support NV12 at 2592x1944.\n\n"
            "Available formats at full resolution:\n"
            "  - YUY2 2592x1944 @ 30fps\n"
            "  - Format 2 2592x1944 @ 15fps\n\n"
            "Please select a supported format from the Video Format dropdown.");
  EXPECT_FALSE(win->manager->get_session("PC Camera")->is_running());
  EXPECT_FALSE(view->is_streaming);
  EXPECT_TRUE(view->button_live_view->isEnabled());
}

TEST_F(BridgeFormatTest, AnOfferedFormatPasses) {
  (*win->manager->get_session("PC Camera")->camera_settings())["video_format"] = 0;
  EXPECT_TRUE(win->_validate_spca_format(*win->manager->get_session("PC Camera"),
                                         Pelorix_GUI::_query_spca_formats("PC Camera", win->logger)));
  EXPECT_TRUE(log.contains("INFO", "Format YUY2 validated OK for camera"));
  // Other camera types are not checked at all.
  const test_support::LogCapture lines;
  LiveSession synthetic("S", CAMERA_TYPE_SIMULATED);
  // No format list is given, and for this type none is needed: the call passes and logs nothing.
  EXPECT_TRUE(win->_validate_spca_format(synthetic, std::nullopt));
  EXPECT_TRUE(lines.lines().empty());
}

TEST_F(BridgeFormatTest, NothingAtFullResolutionAsksForAnotherFormat) {
  // Drops the device SetUp made and adds one with the same name, under which the formats are asked
  // for, so the session needs no change.
  fake_uvc_reset();
  dev = fake_uvc_add_device("PC Camera");
  fake_uvc_add_media_type(dev, 640, 480, 30.0f, uvc::fourcc('Y', 'U', 'Y', '2'), "a");
  QString detail;
  when_modal_shown([&](QWidget* dialog) {
    auto* box = static_cast<MessageWindow*>(dialog);
    detail = box->detail_label()->text();
    box->accept();
  });
  // Shows the dialog itself and returns false once it is accepted, so the handler above has to be
  // in place first.
  EXPECT_FALSE(win->_validate_spca_format(
      *win->manager->get_session("PC Camera"),
      Pelorix_GUI::_query_spca_formats("PC Camera", win->logger)));
  EXPECT_EQ(detail,
            "This camera does not support YUY2 at the required resolution.\n\n"
            "Please try a different format from the Video Format dropdown.");
}

TEST_F(BridgeFormatTest, ACameraThatFailsToStartChangesNothingAndIsShown) {
  // The format check still passes, as YUY2 is offered; the failure comes after it, when the camera
  // is configured.
  fake_uvc_fail_configure(dev, -1);
  QString title;
  when_modal_shown([&](QWidget* dialog) {
    title = dialog->windowTitle();
    static_cast<QDialog*>(dialog)->accept();
  });
  QTest::mouseClick(view->button_live_view, Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return !title.isEmpty(); }));
  EXPECT_EQ(title, "Camera Not Started");
  EXPECT_FALSE(view->is_streaming);
  EXPECT_TRUE(view->button_live_view->isEnabled());
  // The format choice must be usable again, unless the dock has it marked as not selectable.
  EXPECT_TRUE(win->cam_tab->formatCombo->isEnabled() || !win->cam_tab->_format_selectable);
  EXPECT_TRUE(log.contains("ERROR", "Live view could not start for PC Camera"));
  EXPECT_FALSE(log.contains("INFO", "Live view started for"));
}

TEST_F(BridgeFormatTest, AnUnpluggedCameraIsLoggedWhileStopAndCloseKeepWorking) {
  // YUY2 takes two bytes per pixel: 2592 * 1944 * 2 = 10077696 bytes for one frame.
  std::vector<uint8_t> yuy2(2592 * 1944 * 2, 0x80);
  fake_uvc_set_frame(dev, yuy2.data(), uint32_t(yuy2.size()));
  const auto session = win->manager->get_session("PC Camera");
  QTest::mouseClick(view->button_live_view, Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return view->is_streaming; }));
  ASSERT_TRUE(session->is_running());
  // Wait for a frame first, so that the unplugging hits a running stream and not the start.
  ASSERT_TRUE(wait_for([&] { return session->frame_count.load() > 0; }));
  fake_uvc_unplug(dev);
  // The warning shows that reading has failed before Stop is pressed. The device is still gone
  // when TearDown closes the window.
  ASSERT_TRUE(wait_for([&] { return log.contains("WARNING", "read_video_frame failed"); }));
  QTest::mouseClick(view->button_stop, Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return view->button_live_view->isEnabled(); }));
  EXPECT_FALSE(session->is_running());
  EXPECT_FALSE(view->is_streaming);
  EXPECT_TRUE(view->button_live_view->isEnabled());
}
