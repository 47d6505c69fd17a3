// The RGB channel centres through the real window: presets and defaults,
// clamping and refused entries, the pause around the settings update,
// centres after a camera switch, and finding and calibrating them on fixture
// frames.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <opencv2/imgproc.hpp>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/widgets/number_field.hpp"
#include "core/step_classes.hpp"
#include "geometry/geometry_support.hpp"
#include "tools/settings_file/settings_file.hpp"

namespace pelorix::gui::testing {

namespace {

using Center = Pelorix_GUI::Center;

// The entries are kept as text, not numbers, because some tests type values that do not convert
// and then check that the field still shows them exactly as typed.
struct Entries {
  QString rx, ry, gx, gy, bx, by, w, h;
};

// Fills the fields only; nothing reaches the pipeline or the settings until the test calls
// apply_centers or presses a button.
void type(RGBTab& tab, const Entries& e) {
  tab.redChannelXTextEdit->setText(e.rx);
  tab.redChannelYTextEdit->setText(e.ry);
  tab.greenChannelXTextEdit->setText(e.gx);
  tab.greenChannelYTextEdit->setText(e.gy);
  tab.blueChannelXTextEdit->setText(e.bx);
  tab.blueChannelYTextEdit->setText(e.by);
  tab.channelWidthTextEdit->setText(e.w);
  tab.channelHeightTextEdit->setText(e.h);
}

// Reads the fields in the order in which Entries declares its members. The list is positional, so
// changing one without the other would swap values without a compile error.
Entries shown(const RGBTab& tab) {
  return {tab.redChannelXTextEdit->text(),   tab.redChannelYTextEdit->text(),
          tab.greenChannelXTextEdit->text(), tab.greenChannelYTextEdit->text(),
          tab.blueChannelXTextEdit->text(),  tab.blueChannelYTextEdit->text(),
          tab.channelWidthTextEdit->text(),  tab.channelHeightTextEdit->text()};
}

bool operator==(const Entries& a, const Entries& b) {
  return a.rx == b.rx && a.ry == b.ry && a.gx == b.gx && a.gy == b.gy && a.bx == b.bx &&
         a.by == b.by && a.w == b.w && a.h == b.h;
}

// The settings hold these pairs with the row first, while Center and the entries have x first. Red
// at x 1271, y 544 is thus stored as (544, 1271), and a size of 330 wide by 700 high as (700,
// 330). The expected pairs in the tests below are written that way.
std::pair<int64_t, int64_t> basic_pair(const LiveSession& s, const char* key) {
  return to_int_pair(s.pp_settings()->at("basic").as_dict().at(key), key);
}

// A smooth random scene of 8-bit range.
cv::Mat scene(int size, unsigned seed) {
  // A fixed seed makes the texture repeatable. It varies in both directions, so a shift can be
  // measured in x as well as in y, and its range of 50 .. 950 fits into 10 bits.
  cv::Mat m(size, size, CV_64F);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0.0, 1000.0);
  cv::GaussianBlur(m, m, cv::Size(0, 0), 2.0);
  cv::normalize(m, m, 50, 950, cv::NORM_MINMAX);
  return m;
}

// Pastes `patch` into `frame` (10-bit words) with its centre at (x, y).
void paste(cv::Mat& frame, const cv::Mat& patch, int x, int y) {
  // The patch is converted to the frame's own 16-bit type before it is copied; otherwise copyTo
  // would give the temporary view new memory and the frame would stay as it was.
  cv::Mat words;
  patch.convertTo(words, CV_16U);
  words.copyTo(frame(cv::Rect(x - patch.cols / 2, y - patch.rows / 2, patch.cols, patch.rows)));
}

}  // namespace

TEST_F(GeometryTest, PresetsAndDefaultsFillTheEntriesAndReachThePipeline) {
  Pelorix_GUI& w = geometry_window();
  // No camera: the generic defaults, applied unclamped.
  QTest::mouseClick(w.rgb_tab->loadDefaultsButton, Qt::LeftButton);
  EXPECT_TRUE(log.contains("INFO", "Using generic defaults (no camera selected)"));
  EXPECT_TRUE(shown(*w.rgb_tab) ==
              (Entries{"1168", "720", "740", "218", "308", "716", "400", "400"}));

  add_camera("S1", 1440, 1080);
  choose("S1");
  QTest::mouseClick(w.align_tab->gen2CentersButton, Qt::LeftButton);
  ASSERT_TRUE(builds_done());
  EXPECT_TRUE(log.contains("INFO", "Applied Gen 2 default channel positions"));
  // The preset passes the clamping unchanged at this frame size: with a width of 330, red reaches
  // 1271 + 165 = 1436 of 1440 and blue starts at 169 - 165 = 4.
  EXPECT_TRUE(shown(*w.rgb_tab) ==
              (Entries{"1271", "544", "720", "540", "169", "538", "330", "700"}));
  const LiveSession& s = *w.manager->get_session("S1");
  EXPECT_EQ(basic_pair(s, "red_channel_centre"), std::make_pair(int64_t(544), int64_t(1271)));
  EXPECT_EQ(basic_pair(s, "rgb_image_size"), std::make_pair(int64_t(700), int64_t(330)));
  EXPECT_EQ(w.center_red, Center(1271, 544));
  EXPECT_EQ(w.align_tab->redCenterLabel->text(), center_label_text("red", 1271, 544));
  // Settings are written to the file in the background, so the test waits for the pending writes
  // before it reads the file.
  flush();
  const Dict stored = load_settings_file(settings_file()).settings;
  EXPECT_EQ(to_int_pair(stored.at("S1")
                            .as_dict()
                            .at("pp_settings")
                            .as_dict()
                            .at("basic")
                            .as_dict()
                            .at("blue_channel_centre"),
                        "blue"),
            std::make_pair(int64_t(538), int64_t(169)));
}

TEST_F(GeometryTest, CentresAreClampedIntoTheFrameAndBadEntriesChangeNothing) {
  Pelorix_GUI& w = geometry_window();
  add_camera("S1", 1440, 1080);
  choose("S1");
  const LiveSession& s = *w.manager->get_session("S1");
  // A window of 400 x 400 needs 200 pixels on each side of its centre. In a 1440 x 1080 frame x
  // may thus run from 200 to 1240 and y from 200 to 880, so red's (1300, 100) becomes (1240, 200).
  type(*w.rgb_tab, {"1300", "100", "740", "540", "300", "540", "400", "400"});
  w.apply_centers();
  ASSERT_TRUE(builds_done());
  EXPECT_TRUE(shown(*w.rgb_tab) ==
              (Entries{"1240", "200", "740", "540", "300", "540", "400", "400"}));
  EXPECT_EQ(basic_pair(s, "red_channel_centre"), std::make_pair(int64_t(200), int64_t(1240)));
  // Only red had to move, and its notice must come once, not again for each place the centres are
  // handed to.
  EXPECT_EQ(log.count("WARNING",
                      "Red channel center (1300,100) clamped to (1240,200) to fit 1440x1080 frame"),
            1u);

  // Refused: nothing changes, no build runs; the entries keep what was
  // typed, the refused one marked with its reason.
  struct Bad {
    // The index selects the field expected to carry the mark. The reason is expected word for word
    // in two places, the field's tool tip and the status bar.
    Entries typed;
    int refused;  // 0 .. 7: red X, Y, green X, Y, blue X, Y, width, height
    const char* reason;
  };
  const Bad bad[] = {
      {{"700", "540", "740", "540", "300", "540", "0", "400"},
       6,
       "Width: the channel size must be positive, got 0x400"},
      {{"700", "540", "740", "540", "300", "540", "400", "-2"},
       7,
       "Height: the channel size must be positive, got 400x-2"},
      {{"12.5", "540", "740", "540", "300", "540", "400", "400"},
       0,
       "Red X: '12.5' is not a whole number"},
      {{"", "540", "740", "540", "300", "540", "400", "400"}, 0, "Red X: '' is not a whole number"},
      {{"700", "99999999999999999999", "740", "540", "300", "540", "400", "400"},
       1,
       "Red Y: '99999999999999999999' is out of range"},
      // A channel larger than the frame would clamp every centre away.
      {{"700", "540", "740", "540", "300", "540", "99999", "400"},
       6,
       "Width: the channel size 99999x400 does not fit the 1440x1080 frame"},
      {{"700", "540", "740", "540", "300", "540", "1600", "400"},
       6,
       "Width: the channel size 1600x400 does not fit the 1440x1080 frame"},
      {{"700", "540", "740", "540", "300", "540", "400", "1082"},
       7,
       "Height: the channel size 400x1082 does not fit the 1440x1080 frame"},
  };
  QLineEdit* const fields[8] = {
      w.rgb_tab->redChannelXTextEdit,   w.rgb_tab->redChannelYTextEdit,
      w.rgb_tab->greenChannelXTextEdit, w.rgb_tab->greenChannelYTextEdit,
      w.rgb_tab->blueChannelXTextEdit,  w.rgb_tab->blueChannelYTextEdit,
      w.rgb_tab->channelWidthTextEdit,  w.rgb_tab->channelHeightTextEdit};
  for (const Bad& b : bad) {
    // These are copies taken anew for each case: the stored centre and size, the window's working
    // centre and the label. All four must be the same after the refusal.
    const auto centre_before = basic_pair(s, "red_channel_centre");
    const auto size_before = basic_pair(s, "rgb_image_size");
    const auto working_before = w.center_blue;
    const QString label_before = w.align_tab->blueCenterLabel->text();
    // A capture for each case alone, so that lines logged by an earlier case cannot satisfy or
    // break the checks.
    test_support::LogCapture lines;
    ModalAnswerer answers;
    type(*w.rgb_tab, b.typed);
    w.apply_centers();
    // A refusal is settled inside apply_centers, so there is no build to wait for.
    EXPECT_FALSE(w.pipeline_builds_pending()) << b.reason;
    EXPECT_TRUE(answers.shown().empty()) << b.reason;
    EXPECT_TRUE(lines.contains("ERROR", "Invalid channel center values entered: "))
        << b.typed.rx.toStdString();
    // Checking comes before clamping: an entry that is going to be refused must not first cause a
    // notice about moved centres.
    EXPECT_FALSE(lines.contains("WARNING", "clamped")) << b.reason;
    EXPECT_TRUE(shown(*w.rgb_tab) == b.typed) << b.reason;
    // Goes through all eight fields, since the mark must be on the refused one and on no other,
    // including the field marked in the case before.
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(is_marked_refused(fields[i]), i == b.refused) << b.reason << " " << i;
    EXPECT_EQ(fields[b.refused]->toolTip(), b.reason);
    EXPECT_EQ(w.statusBar()->currentMessage(), b.reason);
    // Real key strokes are sent here, as an edit by the user would come, and a single one is
    // enough to take the mark away.
    QTest::keyClicks(fields[b.refused], "1");  // the next edit takes the mark away
    EXPECT_FALSE(is_marked_refused(fields[b.refused]));
    EXPECT_EQ(basic_pair(s, "red_channel_centre"), centre_before);
    EXPECT_EQ(basic_pair(s, "rgb_image_size"), size_before);
    EXPECT_EQ(w.center_blue, working_before);
    EXPECT_EQ(w.align_tab->blueCenterLabel->text(), label_before);
  }
  // Values accepted (a preset fills every entry) take the mark and the
  // reason away.
  type(*w.rgb_tab, {"700", "540", "740", "540", "300", "540", "99999", "400"});
  w.apply_centers();
  // Makes sure the mark is there to begin with; without it the check after the preset would prove
  // nothing.
  ASSERT_TRUE(is_marked_refused(w.rgb_tab->channelWidthTextEdit));
  QTest::mouseClick(w.align_tab->gen2CentersButton, Qt::LeftButton);
  ASSERT_TRUE(builds_done());
  EXPECT_EQ(basic_pair(s, "rgb_image_size"), std::make_pair(int64_t(700), int64_t(330)));
  EXPECT_FALSE(is_marked_refused(w.rgb_tab->channelWidthTextEdit));
  // Another message may have taken the place of the reason, so only the refused field's prefix is
  // ruled out.
  EXPECT_FALSE(w.statusBar()->currentMessage().startsWith("Width: "));
}

// A camera whose frame cannot hold the channel size of its settings says so
// when it opens, as that camera's: nothing was typed. What is typed later
// is refused as typed.
TEST_F(GeometryTest, OpeningACameraTheChannelDoesNotFitSaysItOfThatCamera) {
  // The camera has no record of its own, so the channel size is the default 400 x 400, which a 320
  // x 240 frame cannot hold.
  Pelorix_GUI& w = geometry_window();
  add_camera("S320", 320, 240);
  choose("S320");
  const QString reason = "Width: the channel size 400x400 does not fit the 320x240 frame";
  EXPECT_EQ(w.statusBar()->currentMessage(), "S320 opened with a setting it cannot use. " + reason);
  EXPECT_TRUE(is_marked_refused(w.rgb_tab->channelWidthTextEdit));
  EXPECT_EQ(w.rgb_tab->channelWidthTextEdit->toolTip(), reason);
  // The entries are the same as before, but now the user applies them, so the message is the bare
  // reason without the camera's name in front.
  w.apply_centers();
  EXPECT_EQ(w.statusBar()->currentMessage(), reason);
}

// A centre change or a mode switch the new pipeline refuses: the dock, the
// working centres and the log go back to what runs.
TEST_F(GeometryTest, ABuildThatFailsLeavesTheDockShowingWhatRuns) {
  Pelorix_GUI& w = geometry_window();
  add_camera("S1", 1440, 1080);
  choose("S1");
  // These centres are valid and get built, which gives the test a known state that both failed
  // changes must return to.
  type(*w.rgb_tab, {"700", "540", "740", "540", "300", "540", "400", "400"});
  w.apply_centers();
  ASSERT_TRUE(builds_done());
  LiveSession& s = *w.manager->get_session("S1");
  ASSERT_TRUE(s.add_postprocessing("gaussianBlur", 1, get_pp_classes_map()));
  // A step that refuses its entry: no new pipeline can be built.
  s.pp_settings()->at("gaussianBlur").as_dict().set("kernelSize", List{4, 4, 4});
  const Entries in_force = shown(*w.rgb_tab);
  const QString red_label = w.align_tab->redCenterLabel->text();

  // Each change is valid by itself and fails only because the chain holds a step that cannot be
  // built. The broken entry stays in the settings, so the second change meets it too.
  const std::function<void()> changes[] = {
      [&] {
        type(*w.rgb_tab, {"900", "300", "740", "540", "300", "540", "200", "200"});
        w.apply_centers();
      },
      [&] { QTest::mouseClick(w.cam_tab->radioButton_clr, Qt::LeftButton); },
  };
  for (const auto& change : changes) {
    test_support::LogCapture lines;
    ModalAnswerer answers;
    change();
    // The refusal is known only when the build has ended, so the message and the restored fields
    // are checked after this wait.
    ASSERT_TRUE(builds_done());
    ASSERT_EQ(answers.shown().size(), 1u);
    EXPECT_EQ(answers.shown()[0].title, "Pipeline Not Rebuilt");
    // The fields return to the centres that run, unlike a refused entry, which stays as typed:
    // here the values could be read and only the build failed.
    EXPECT_TRUE(shown(*w.rgb_tab) == in_force);
    EXPECT_EQ(w.center_red, Center(700, 540));
    EXPECT_EQ(w.align_tab->redCenterLabel->text(), red_label);
    // Both the session's mode and the button must go back; otherwise the dock would show colour
    // while the mono pipeline is still running.
    EXPECT_FALSE(s.clr());
    EXPECT_TRUE(w.cam_tab->radioButton_mono->isChecked());
    // The lines that report success belong after a successful build, so neither of them may appear
    // here.
    EXPECT_FALSE(lines.contains("INFO", "Camera set to colour mode"));
    EXPECT_FALSE(lines.contains("INFO", "RGB channel centers set"));
  }
}

TEST_F(GeometryTest, StoredCentresOutsideTheFrameAreClampedWhenTheCameraIsChosen) {
  Pelorix_GUI& w = geometry_window();
  // A record of a larger camera: its centres lie outside this 640 x 480 frame.
  Dict basic{{"red_channel_centre", int_pair(1500, 2000)},
             {"green_channel_centre", int_pair(240, 320)},
             {"blue_channel_centre", int_pair(-50, 10)},
             {"rgb_image_size", int_pair(100, 100)}};
  // The record is saved before the camera is added, so that its settings are there to be read when
  // the camera opens.
  save_camera_record(settings_file(), "S1",
                     Dict{{"camera_settings", Dict{{"gain", 100}}},
                          {"pp_settings", Dict{{"basic", basic}}},
                          {"app_settings", Dict{}}});
  add_camera("S1", 640, 480);
  choose("S1");
  flush();
  const LiveSession& s = *w.manager->get_session("S1");
  // With a 100 x 100 window, rows run from 50 to 430 and columns from 50 to 590 in this frame.
  // Red's row 1500, column 2000 becomes (430, 590), and blue's (-50, 10) becomes (50, 50). Green
  // fits and is kept.
  EXPECT_EQ(basic_pair(s, "red_channel_centre"), std::make_pair(int64_t(430), int64_t(590)));
  EXPECT_EQ(basic_pair(s, "blue_channel_centre"), std::make_pair(int64_t(50), int64_t(50)));
  // The running step has them too.
  const Dict step = s.pipeline()->pp_stack().front()->info();
  EXPECT_EQ(to_int_pair(step.at("red_channel_centre"), "red"),
            std::make_pair(int64_t(430), int64_t(590)));
  EXPECT_TRUE(shown(*w.rgb_tab) == (Entries{"590", "430", "320", "240", "50", "50", "100", "100"}));
}

TEST_F(GeometryTest, TheCheckClampsWithOneNoticeAndRefusesAChannelLargerThanTheFrame) {
  Pelorix_GUI& w = geometry_window();
  add_camera("S1", 1440, 1080);
  choose("S1");
  ModalAnswerer answers;
  type(*w.rgb_tab,
       {"1300", "100", "740", "540", "300", "540", "", ""});  // empty sizes count as 400
  // Reads the entries into the working centres, which the check that follows then clamps. Called
  // the other way round, the check would work on old centres.
  ASSERT_TRUE(w._initialize_centers_from_ui());
  EXPECT_TRUE(w._validate_and_clamp_centers());
  EXPECT_EQ(w.center_red, Center(1240, 200));
  // Only one message is shown for the whole check, however many centres moved; which one moved and
  // from where stands in the log.
  ASSERT_EQ(answers.shown().size(), 1u);
  EXPECT_EQ(answers.shown()[0].message, "Channel centers clamped to valid range");
  EXPECT_TRUE(log.contains("WARNING", "Red center clamped from (1300, 100) to (1240, 200)"));

  w.rgb_tab->channelWidthTextEdit->setText("1442");
  // The width is halved as a whole number and compared with half the frame: 1442 / 2 = 721 is more
  // than 1440 / 2 = 720, so it is refused.
  EXPECT_FALSE(w._validate_and_clamp_centers());
  ASSERT_EQ(answers.shown().size(), 2u);
  EXPECT_EQ(answers.shown()[1].message, "Channel size too large for mono frame");
  EXPECT_TRUE(
      log.contains("ERROR", "Channel size (1442x400) too large for mono frame (1440x1080)"));
  w.rgb_tab->channelWidthTextEdit->setText("1441");  // halves compared: 720 fits
  EXPECT_TRUE(w._validate_and_clamp_centers());

  w.rgb_tab->redChannelXTextEdit->setText("abc");
  EXPECT_FALSE(w._initialize_centers_from_ui());
  EXPECT_TRUE(log.contains("ERROR", "Invalid channel center values in UI"));
}

TEST_F(GeometryTest, CentresAStepRefusesLeaveTheRunningChainAndItsSettings) {
  Pelorix_GUI& w = geometry_window();
  add_camera("S1", 1440, 1080);
  choose("S1");
  LiveSession& s = *w.manager->get_session("S1");
  ASSERT_TRUE(s.add_postprocessing("gaussianBlur", 1, get_pp_classes_map()));
  // Holding the pipeline keeps it alive, so a new one could not appear at the same address, and
  // comparing the pointers later proves that the very same object still runs.
  const std::shared_ptr<Pipeline> running = s.pipeline();
  // A step that refuses its entry: the new pipeline cannot be built.
  s.pp_settings()->at("gaussianBlur").as_dict().set("kernelSize", List{4, 4, 4});
  const auto centre_before = basic_pair(s, "red_channel_centre");
  // The update pauses the processing for its own purposes. Both starting states are tried, because
  // a failed update must restore the state it found and not simply switch the processing on.
  for (bool paused_before : {false, true}) {
    SCOPED_TRACE(paused_before);
    // Typed anew: a refusal shows the centres in force again.
    type(*w.rgb_tab, {"700", "540", "740", "540", "300", "540", "400", "400"});
    w.manager->set_pause_frame_processing(paused_before);
    test_support::LogCapture lines;
    ModalAnswerer answers;
    w.apply_centers();
    ASSERT_TRUE(builds_done());
    EXPECT_TRUE(lines.contains("ERROR", "kernelSize"));
    ASSERT_EQ(answers.shown().size(), 1u);
    EXPECT_EQ(answers.shown()[0].title, "Pipeline Not Rebuilt");
    EXPECT_EQ(s.pipeline(), running);
    EXPECT_EQ(basic_pair(s, "red_channel_centre"), centre_before);
    EXPECT_EQ(w.manager->pause_frame_processing(), paused_before);
  }
  // The last round leaves the processing paused, so it is switched on again before the window is
  // taken down.
  w.manager->set_pause_frame_processing(false);
}

TEST_F(GeometryTest, SavedCentresAreTheShownCamerasAfterASwitch) {
  Pelorix_GUI& w = geometry_window();
  add_camera("S1", 1440, 1080);
  add_camera("S2", 1440, 1080);
  choose("S1");
  type(*w.rgb_tab, {"1000", "300", "740", "540", "300", "540", "400", "400"});
  w.apply_centers();
  ASSERT_TRUE(builds_done());
  choose("S2");
  // The second camera gets different values in all three centres, so that a mix-up between the
  // cameras would show.
  type(*w.rgb_tab, {"1100", "800", "700", "500", "250", "600", "400", "400"});
  w.apply_centers();
  ASSERT_TRUE(builds_done());
  EXPECT_EQ(w.center_red, Center(1100, 800));
  // The working centres belong to the window, not to a camera, so a switch has to load them again
  // from the camera shown. Otherwise Save would write the second camera's centres into the first
  // one's settings.
  w.centerTabWidget->switch_to_session("S1");
  EXPECT_EQ(w.center_red, Center(1000, 300));
  EXPECT_EQ(w.rgb_tab->redChannelXTextEdit->text(), "1000");
  QTest::mouseClick(w.align_tab->saveCentersButton, Qt::LeftButton);
  ASSERT_TRUE(builds_done());
  EXPECT_EQ(basic_pair(*w.manager->get_session("S1"), "red_channel_centre"),
            std::make_pair(int64_t(300), int64_t(1000)));
  // Saving for the first camera must leave the second one's centres alone.
  EXPECT_EQ(basic_pair(*w.manager->get_session("S2"), "red_channel_centre"),
            std::make_pair(int64_t(800), int64_t(1100)));
}

TEST_F(GeometryTest, FindMovesTheCentresOntoTheSpotsAndNamesAnOverexposedChannel) {
  Pelorix_GUI& w = geometry_window();
  add_fixture("SPOTS", 1440, 1080, [](cv::Mat& frame, int64_t) {
    frame.setTo(20);
    // The spots lie near the typed centres but not on them: red's is 12 right of and 10 below
    // (1168, 720), green's 12 right of and 8 above (740, 218).
    cv::circle(frame, cv::Point(1180, 730), 6, cv::Scalar(800), cv::FILLED);
    cv::circle(frame, cv::Point(752, 210), 6, cv::Scalar(800), cv::FILLED);
    // Blue over-exposed: a 100 x 100 pyramid of 8-bit 255 down to 245, peak at (300, 700).
    for (int dy = -50; dy < 50; ++dy)
      for (int dx = -50; dx < 50; ++dx) {
        // The division is between whole numbers, so the value falls in steps of 1: a sum below 10
        // gives 255, the far corner with 50 + 50 gives 245.
        const double shown = 255 - (std::abs(dx) + std::abs(dy)) / 10;
        // Rounding up makes the value survive the way back to 8 bits: 254 becomes 1019.01, stored
        // as 1020, and 1020 * 255 / 1023 = 254.2 cuts to 254. Stored as 1019 it would give 253.998
        // and cut to 253.
        frame.at<uint16_t>(700 + dy, 300 + dx) = uint16_t(std::ceil(shown * 1023 / 255));
      }
  });
  CameraViewWidget* view = choose("SPOTS");
  // The entries are typed but not applied, so Find must take its starting places and the window
  // size from the fields.
  type(*w.rgb_tab, {"1168", "720", "740", "218", "308", "716", "400", "400"});
  stream(view, "SPOTS");
  {
    // Paused: refused, nothing moves.
    w.manager->set_pause_frame_processing(true);
    ModalAnswerer answers;
    QTest::mouseClick(w.align_tab->findCentersButton, Qt::LeftButton);
    w.manager->set_pause_frame_processing(false);
    ASSERT_EQ(answers.shown().size(), 1u);
    EXPECT_EQ(answers.shown()[0].message, "Cannot find centers while processing is paused");
    EXPECT_EQ(w.rgb_tab->redChannelXTextEdit->text(), "1168");
  }
  ModalAnswerer answers;
  QTest::mouseClick(w.align_tab->findCentersButton, Qt::LeftButton);
  EXPECT_TRUE(log.contains("INFO", "findImageCenters() called"));
  ASSERT_EQ(answers.shown().size(), 1u);
  // All 100 x 100 pixels of the pyramid count as over-exposed. They are 10000 of the window's
  // 160000, which is 6.25 % and is printed with one decimal as 6.2. Blue's centre is found all the
  // same, as the checks below show.
  EXPECT_EQ(answers.shown()[0].message, "Over-exposure detected: Blue (6.2%)");
  EXPECT_EQ(w.center_red, Center(1180, 730));
  EXPECT_EQ(w.center_green, Center(752, 210));
  EXPECT_EQ(w.center_blue, Center(300, 700));
  EXPECT_EQ(w.rgb_tab->greenChannelXTextEdit->text(), "752");
  EXPECT_EQ(w.align_tab->blueCenterLabel->text(), center_label_text("blue", 300, 700));
  // Finding applies and stores nothing.
  EXPECT_NE(basic_pair(*w.manager->get_session("SPOTS"), "red_channel_centre"),
            std::make_pair(int64_t(730), int64_t(1180)));
}

TEST_F(GeometryTest, CalibrateMovesRedAndBlueOntoGreenAndStoresThem) {
  Pelorix_GUI& w = geometry_window();
  const cv::Mat patch = scene(300, 9u);
  // The true channel centres; red typed 4 left and 3 up of its true place,
  // blue 5 right and 2 down.
  add_fixture("ALIGN", 1440, 1080, [patch](cv::Mat& frame, int64_t) {
    frame.setTo(0);
    // The same patch is pasted three times, so the offset found between two windows comes from
    // their centres alone.
    paste(frame, patch, 1150, 700);
    paste(frame, patch, 740, 300);
    paste(frame, patch, 320, 720);
  });
  CameraViewWidget* view = choose("ALIGN");
  // The windows are 256 wide inside patches of 300, which leaves 22 pixels on each side. An error
  // of 5 at most therefore keeps each window filled with texture and away from the patch's border.
  type(*w.rgb_tab, {"1146", "697", "740", "300", "325", "722", "256", "256"});
  w.apply_centers();
  ASSERT_TRUE(builds_done());
  stream(view, "ALIGN");
  QTest::mouseClick(w.align_tab->calibrateCentersButton, Qt::LeftButton);
  ASSERT_TRUE(builds_done());
  // Red's content appears 4 right and 3 down in its window, so the centre moves from (1146, 697)
  // to (1150, 700). Blue moves from (325, 722) to (320, 720), while green is the reference and
  // stays.
  EXPECT_EQ(w.center_red, Center(1150, 700));
  EXPECT_EQ(w.center_green, Center(740, 300));
  EXPECT_EQ(w.center_blue, Center(320, 720));
  EXPECT_EQ(w.rgb_tab->blueChannelXTextEdit->text(), "320");
  EXPECT_TRUE(log.contains(
      "INFO", "Channel centers calibrated: R=((1150, 700)), G=((740, 300)), B=((320, 720))"));
  // Unlike Find, Calibrate also applies its result: the running settings have the new centre at
  // once and the file has it after the flush.
  EXPECT_EQ(basic_pair(*w.manager->get_session("ALIGN"), "red_channel_centre"),
            std::make_pair(int64_t(700), int64_t(1150)));
  flush();
  const Dict stored = load_settings_file(settings_file()).settings;
  EXPECT_EQ(to_int_pair(stored.at("ALIGN")
                            .as_dict()
                            .at("pp_settings")
                            .as_dict()
                            .at("basic")
                            .as_dict()
                            .at("blue_channel_centre"),
                        "blue"),
            std::make_pair(int64_t(720), int64_t(320)));

  // A window wholly outside the frame.
  ModalAnswerer answers;
  // A window 256 wide around x = 3000 begins at 2872, far beyond the last column at 1439.
  // Calibrate does not clamp a typed centre like this one but refuses it with a message.
  w.rgb_tab->redChannelXTextEdit->setText("3000");
  QTest::mouseClick(w.align_tab->calibrateCentersButton, Qt::LeftButton);
  ASSERT_EQ(answers.shown().size(), 1u);
  EXPECT_EQ(answers.shown()[0].message, "Invalid ROI - check channel positions");
}

}  // namespace pelorix::gui::testing
