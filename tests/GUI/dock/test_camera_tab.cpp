// The Camera page and its camera selector.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSignalSpy>
#include <fstream>

#include "GUI/docks/settings_dock/camera_tab.hpp"
#include "GUI/theme.hpp"
#include "GUI/widgets/accordion_panel.hpp"
#include "tests/GUI/dock/dock_test_support.hpp"
#include "tools/settings_file/settings_file.hpp"

using namespace pelorix;
using namespace pelorix::gui;
using namespace pelorix::gui::test;
using test_support::LogCapture;

namespace {

// Checks how the camera page turns session data into text, how its format list follows the camera
// type, and how the camera selector keeps its names and selection. Page tests feed the tab
// sessions from stub_session, so no camera has to be opened through the manager, and the recorder
// shows whether a change reached the main window's callbacks. Filling the page from code must stay
// silent, while a choice made in the format list must be reported. The selector tests use a second
// fixture with real manager entries and a settings file in a temporary folder.
struct CameraTabFixture : ::testing::Test {
  LogCapture log;
  log::Logger logger = log::get("Pelorix.test");
  Manager manager{logger};
  Recorder recorder;
  CameraTab tab{nullptr, manager, logger, recorder.map()};

  void SetUp() override { tab.connect_signals(); }
  QStringList format_items() const {
    QStringList items;
    for (int i = 0; i < tab.formatCombo->count(); ++i) items << tab.formatCombo->itemText(i);
    return items;
  }
};

}  // namespace

TEST_F(CameraTabFixture, DisplayRateText) {
  // A negative rate means no reading and shows dashes, while zero is a real rate. Other values are
  // rounded to one decimal, so 999.96 becomes "1000.0 fps".
  const std::vector<std::pair<double, QString>> cases = {
      {-0.5, "--"}, {0.0, "0.0 fps"}, {12.345, "12.3 fps"}, {29.94, "29.9 fps"}, {999.96, "1000.0 fps"}};
  for (const auto& [fps, text] : cases) {
    tab.update_fps(fps);
    EXPECT_EQ(tab.fpsValueLabel->text(), text) << fps;
  }
  tab.set_fps_visible(true);
  EXPECT_FALSE(tab.fpsValueLabel->isHidden());
  // The readout is drawn in the accent colour.
  tab.fpsValueLabel->ensurePolished();
  // The widget has not been shown, so its style sheet reaches the palette only through the
  // ensurePolished call above.
  EXPECT_EQ(tab.fpsValueLabel->palette().color(tab.fpsValueLabel->foregroundRole()),
            QColor("#d44b38"));
  EXPECT_EQ(tab.fpsValueLabel->text(), "1000.0 fps");
  // Hiding also resets the text, so showing the readout again does not bring back the old 1000.0.
  tab.set_fps_visible(false);
  EXPECT_TRUE(tab.fpsValueLabel->isHidden());
  EXPECT_EQ(tab.fpsValueLabel->text(), "--");
}

// A long camera name in the selector and in the list to copy settings from
// is elided: the page (and so the dock) is no wider than with a short one.
TEST_F(CameraTabFixture, LongCameraNamesDoNotWidenThePage) {
  // Measures a fresh tab for each name, so nothing of one layout carries over to the other. Its
  // recorder is declared first because the tab's callbacks point into it.
  const auto page_width = [&](const QString& name) {
    Recorder other_recorder;
    CameraTab other{nullptr, manager, logger, other_recorder.map()};
    // The two combos have different static types; the cast gives the list a single element type.
    for (QComboBox* combo : {static_cast<QComboBox*>(other.cameraSelection), other.loadSettingsCombo}) {
      combo->clear();
      combo->addItem(name);
    }
    other.accordion->setActiveSection(0);  // the selector's section open
    other.scroll_area->show();
    return other.widget->sizeHint().width();
  };
  // The long name runs to 111 characters against the four of the short one, and both pages must
  // want the same width.
  EXPECT_EQ(page_width(QString("Optics bench seven, left-hand camera ").repeated(3)),
            page_width("CAM1"));
}

TEST_F(CameraTabFixture, GainAndExposureTextFollowTheCameraUnits) {
  struct Case {
    CameraType type;
    Value exposure_us;
    QString shown;
  };
  // Exposure is stored in microseconds. Thorlabs, simulated and mock cameras show milliseconds, so
  // 50000 reads "50.0"; CX3 and SPCA cameras show the stored number, so 40 stays "40".
  const std::vector<Case> cases = {
      {CAMERA_TYPE_THORLABS, 40, "0.04"},     {CAMERA_TYPE_CX3, 40, "40"},
      {CAMERA_TYPE_SIMULATED, 50000, "50.0"}, {CAMERA_TYPE_SPCA, 50000, "50000"},
      {CAMERA_TYPE_MOCK, 1500.0, "1.5"},
  };
  for (const Case& c : cases) {
    tab.set_session(stub_session("S1", c.type, {}, Dict{{"gain", 100}, {"exposure_time_us", c.exposure_us}}));
    EXPECT_EQ(tab.exposureInput->text(), c.shown) << int(c.type);
    EXPECT_EQ(tab.gainInput->text(), "100");
  }
  // Without gain and exposure both fields keep their text; the rest is set.
  auto colour = stub_session("S2", CAMERA_TYPE_SIMULATED, Dict{{"basic", Dict{{"rgb_image_size", int_pair(40, 40)}}}});
  colour->set_clr(true);
  tab.set_session(colour);
  // Both texts are left over from the last row of the table, the mock camera with 1500
  // microseconds.
  EXPECT_EQ(tab.gainInput->text(), "100");
  EXPECT_EQ(tab.exposureInput->text(), "1.5");
  EXPECT_TRUE(tab.radioButton_clr->isChecked());
  EXPECT_FALSE(tab.radioButton_mono->isChecked());
  EXPECT_EQ(tab.cameraIdDisplay->text(), "S2");
  EXPECT_EQ(tab.cameraIdDisplay->styleSheet(), "");
  EXPECT_EQ(format_items(), QStringList{"Unknown format"});
  EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(CameraTabFixture, FormatSelectorStates) {
  EXPECT_EQ(format_items(), QStringList{"<select camera first>"});
  EXPECT_EQ(tab.get_selected_format(), std::nullopt);

  tab.update_format_selector(CAMERA_TYPE_SPCA);
  EXPECT_EQ(format_items(), (QStringList{"YUY2 2592x1944 @ 25fps (10-bit RAW)", "NV12 2592x1944 @ 30fps (8-bit)"}));
  EXPECT_TRUE(tab.formatCombo->isEnabled());
  EXPECT_EQ(tab.formatLabel->text(), "Video Format:");
  EXPECT_EQ(tab.get_selected_format(), 0);
  tab.set_format(1);
  EXPECT_EQ(tab.get_selected_format(), 1);
  // The list has two rows, so index 7 is out of range and the selection stays at 1.
  tab.set_format(7);
  EXPECT_EQ(tab.get_selected_format(), 1);
  // A format is reported only while the selector is enabled. Disabling it hides the choice without
  // losing it: row 1 is back as soon as it is enabled.
  tab.set_format_enabled(false);
  EXPECT_EQ(tab.get_selected_format(), std::nullopt);
  tab.set_format_enabled(true);
  EXPECT_EQ(tab.get_selected_format(), 1);

  tab.update_format_selector(CAMERA_TYPE_THORLABS);
  EXPECT_EQ(format_items(), QStringList{"RAW (camera info unavailable)"});
  EXPECT_EQ(tab.formatLabel->text(), "Video Format (fixed):");
  // The Thorlabs format is fixed, so a request to enable the selector is ignored and no selected
  // format is reported.
  tab.set_format_enabled(true);
  EXPECT_FALSE(tab.formatCombo->isEnabled());
  EXPECT_EQ(tab.get_selected_format(), std::nullopt);
  // With a camera at hand the text is built from its size and bit depth, here 1440, 1080 and 10.
  tab.update_format_selector(CAMERA_TYPE_THORLABS, std::make_shared<StubCamera>("T1", nullptr, nullptr, 1440, 1080, 10));
  EXPECT_EQ(format_items(), QStringList{"RAW 1440x1080 @ 10-bit"});

  tab.update_format_selector(CAMERA_TYPE_CX3);
  EXPECT_EQ(format_items(), QStringList{"Unknown format"});
  EXPECT_EQ(tab.formatLabel->text(), "Video Format:");
  EXPECT_FALSE(tab.formatCombo->isEnabled());
  // No rebuild and no programmatic selection reached the format entry.
  EXPECT_EQ(recorder.count("on_format_changed"), 0u);
  // The user's choice does.
  tab.update_format_selector(CAMERA_TYPE_SPCA);
  // Setting the index on the combo itself emits Qt's change signal, just as a user's pick does;
  // set_format(1) above changed the same row without a callback.
  tab.formatCombo->setCurrentIndex(1);
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0], (Call{"on_format_changed", 1, nullptr}));
}

TEST_F(CameraTabFixture, RefreshShowsTheStoredFormatAndKeepsAStreamingCameraLocked) {
  auto nv12 = stub_session("B1", CAMERA_TYPE_SPCA, {}, Dict{{"video_format", 1}});
  tab.set_session(nv12);
  EXPECT_EQ(tab.formatCombo->currentText(), "NV12 2592x1944 @ 30fps (8-bit)");
  EXPECT_EQ(tab.get_selected_format(), 1);
  // Switching back to it while it streams: NV12 still, and not choosable.
  nv12->set_state(SESSION_RUNNING);
  // The second session has no stored format and falls back to row 0, so the first one's row 1 has
  // to be restored from its own settings on return.
  tab.set_session(stub_session("B2", CAMERA_TYPE_SPCA, {}));
  EXPECT_EQ(tab.get_selected_format(), 0);
  tab.set_session(nv12);
  EXPECT_EQ(tab.formatCombo->currentText(), "NV12 2592x1944 @ 30fps (8-bit)");
  EXPECT_FALSE(tab.formatCombo->isEnabled());
  // The text still names the format, but a locked selector reports none.
  EXPECT_EQ(tab.get_selected_format(), std::nullopt);
  nv12->set_state(SESSION_STOPPED);
  EXPECT_EQ(recorder.count("on_format_changed"), 0u);
}

TEST_F(CameraTabFixture, CapturePlaceholdersAreBlackSquares) {
  for (QLabel* label : {tab.captureLabel1, tab.captureLabel2}) {
    // ReturnByValue picks the QLabel overload that returns a pixmap and not a pointer.
    const QImage image = label->pixmap(Qt::ReturnByValue).toImage();
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), image.height());
    EXPECT_LE(image.height(), 220);
    EXPECT_EQ(qGray(image.pixel(image.width() / 2, image.height() / 2)), 0);
    EXPECT_EQ(label->minimumHeight(), 120);
    EXPECT_EQ(label->maximumHeight(), 220);
  }
}

// ---- the camera selector

namespace {

struct SelectorFixture : ::testing::Test {
  LogCapture log;
  log::Logger logger = log::get("Pelorix.test");
  Manager manager{logger};
  TempDir dir;
  std::filesystem::path settings = dir.file("PLX_corvcameras.h5");
  CameraQComboBox selector{nullptr, &manager, logger};

  // The path is set before any test opens the list, so names are read from the temporary file.
  void SetUp() override { selector.set_settings_path(settings); }
  QStringList items() const {
    QStringList out;
    for (int i = 0; i < selector.count(); ++i) out << selector.itemText(i);
    return out;
  }
  // Opening the list is what reads the names from the file again; update_camera_selection rebuilds
  // the rows from the names already in memory. The popup is closed at once, as the tests need just
  // that refresh.
  void open() {
    selector.showPopup();
    selector.hidePopup();
  }
};

}  // namespace

TEST_F(SelectorFixture, NamesComeFromTheSettingsFile) {
  for (const char* s : {"S1", "S2", "S3", "S4"}) manager.add_synth_camera(s);
  // The records cover each kind of name: S1 has text, S2 a number shown as "7", S3 an empty name
  // and S4 no record. The last two fall back to the serial.
  save_camera_record(settings, "S1", Dict{{"app_settings", Dict{{"camera_name", "Left"}}}});
  save_camera_record(settings, "S2", Dict{{"app_settings", Dict{{"camera_name", 7}}}});
  save_camera_record(settings, "S3", Dict{{"app_settings", Dict{{"camera_name", ""}}}});
  selector.update_camera_selection();
  EXPECT_EQ(items(), (QStringList{"<PLX corvcameras>", "S1", "S2", "S3", "S4"}));  // names not read yet
  open();
  EXPECT_EQ(items(), (QStringList{"<PLX corvcameras>", "Left", "7", "S3", "S4"}));
  EXPECT_EQ(selector.get_display_name("S1"), "Left");
  // A name that was never saved is gone at the next opening.
  selector.camera_names["S4"] = "Right";
  selector.update_camera_selection();
  EXPECT_EQ(selector.itemText(4), "Right");
  open();
  EXPECT_EQ(selector.itemText(4), "S4");
}

TEST_F(SelectorFixture, AnUnreadableFileGivesSerialsAndOneWarning) {
  manager.add_synth_camera("S1");
  std::ofstream(settings) << "not an HDF5 file";
  // A name kept from before must not survive a failed read, so the row has to show the serial.
  selector.camera_names["S1"] = "stale";
  open();
  open();
  EXPECT_EQ(items(), (QStringList{"<PLX corvcameras>", "S1"}));
  // Two openings failed on the same file, yet the warning is logged once.
  EXPECT_EQ(log.count("WARNING", "Camera names not read"), 1u);
  // No file at all is no failure.
  std::filesystem::remove(settings);
  open();
  EXPECT_EQ(items(), (QStringList{"<PLX corvcameras>", "S1"}));
  EXPECT_EQ(log.count("WARNING", "Camera names not read"), 1u);
}

TEST_F(SelectorFixture, OpeningKeepsTheSelectedCameraAndEmitsNothing) {
  EXPECT_EQ(items(), QStringList{"<PLX corvcameras>"});
  manager.add_synth_camera("SYN");
  selector.update_camera_selection();
  selector.setCurrentIndex(1);
  QSignalSpy changes(&selector, qOverload<int>(&QComboBox::currentIndexChanged));
  // A camera found ahead of it moves it down a place: it stays selected.
  manager.apply_discovery_results({{"CAM-A", CAMERA_TYPE_CX3}});
  open();
  EXPECT_EQ(items(), (QStringList{"<PLX corvcameras>", "CAM-A", "SYN"}));
  EXPECT_EQ(selector.currentText(), "SYN");
  // A camera that is gone leaves the placeholder selected.
  selector.setCurrentIndex(1);
  // Drops the signal from the selection made just above, so the count below covers the next
  // opening alone.
  changes.clear();
  // An empty discovery result removes CAM-A but not SYN, which was added by hand and not
  // discovered.
  manager.apply_discovery_results({});
  open();
  EXPECT_EQ(items(), (QStringList{"<PLX corvcameras>", "SYN"}));
  EXPECT_EQ(selector.currentIndex(), 0);
  // The current row went from 1 to 0 during this opening, and still no change was signalled.
  EXPECT_EQ(changes.count(), 0);
}
