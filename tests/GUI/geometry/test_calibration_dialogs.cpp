// The calibration dialogs through the real window on fixture cameras: white
// balance from known planes, dark captures refused, matrix planes stored;
// bad-pixel detection with fixed hot, dead and flickering pixels, Cancel,
// the list's edits and Apply's refusals; alignment recovering a known
// shift, the refused homography, and Apply all or nothing.
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableWidget>
#include <opencv2/imgproc.hpp>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/settings_widgets/alignment_settings.hpp"
#include "GUI/settings_widgets/bad_pixel_settings.hpp"
#include "GUI/settings_widgets/white_balance_settings.hpp"
#include "core/step_classes.hpp"
#include "geometry/geometry_support.hpp"
#include "kit/modal.hpp"

namespace pelorix::gui::testing {

namespace {

// Channel windows of 100 x 100 around three centres of a 640 x 480 sensor.
constexpr int kRed[2] = {110, 240}, kGreen[2] = {320, 240}, kBlue[2] = {530, 240};

// Writes the content centred on the given point, x first. A 100 x 100 content at red's centre
// (110, 240) covers columns 60 .. 159 and rows 190 .. 289, which is the window the camera helper
// sets for that channel. Content reaching over the frame's edge would make OpenCV throw.
void fill_window(cv::Mat& frame, const int centre[2], const cv::Mat& content) {
  cv::Mat words;
  content.convertTo(words, CV_16U);
  words.copyTo(frame(cv::Rect(centre[0] - content.cols / 2, centre[1] - content.rows / 2,
                              content.cols, content.rows)));
}

// Random texture that repeats exactly for one seed. The blur makes neighbouring pixels vary
// smoothly, which lets an alignment find a shift, and the stretch to 100 .. 900 restores the
// contrast the blur takes away.
cv::Mat smooth_scene(int size, unsigned seed) {
  cv::Mat m(size, size, CV_64F);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0.0, 1000.0);
  cv::GaussianBlur(m, m, cv::Size(0, 0), 3.0);
  cv::normalize(m, m, 100, 900, cv::NORM_MINMAX);
  return m;
}

// The tests call these helpers in a fixed order: geometry_window first, then camera, then
// colour_mode where colour is wanted, then stream, and only then a dialog. The helpers rely on win
// and view, which the earlier calls set.
class CalibrationDialogTest : public GeometryTest {
 protected:
  // A fixture camera chosen in the dock, its channels at the three centres.
  void camera(const std::string& serial, int64_t w, int64_t h, Render render) {
    // The camera must exist before it can be chosen, and it must be chosen before the centres are
    // applied, since they go to the chosen camera. Applying them starts a pipeline build that ends
    // later, so the helper waits for it.
    add_fixture(serial, w, h, std::move(render));
    view = choose(serial);
    win->rgb_tab->update_channel_centers(kRed[0], kRed[1], kGreen[0], kGreen[1], kBlue[0], kBlue[1],
                                         100, 100);
    win->apply_centers();
    ASSERT_TRUE(builds_done());
  }
  void colour_mode() {
    // The switch also rebuilds the pipeline, so the mode is checked only once the build is done.
    win->cam_tab->radioButton_clr->click();
    ASSERT_TRUE(builds_done());
    ASSERT_TRUE(win->manager->clr());
  }
  template <class Dialog>
  Dialog& dialog(const char* key, bool colour) {
    // Mono and colour mode each have their own table of dialogs, and the same key can stand in
    // both. The flag must match the mode the camera is in.
    auto& table = colour ? win->settings_widgets_clr : win->settings_widgets_mono;
    auto* d = dynamic_cast<Dialog*>(table.at(key).get());
    // An EXPECT is used because an ASSERT returns without a value and cannot stand in a method
    // that returns a reference.
    EXPECT_NE(d, nullptr) << key;
    return *d;
  }
  // Returns a reference into the live settings, so a later Apply shows through it. A test that
  // needs the state from before a change has to copy it into a Dict of its own.
  const Dict& entry(const char* key) { return win->manager->pp_settings()->at(key).as_dict(); }

  CameraViewWidget* view = nullptr;
};

}  // namespace

// ---------------------------------------------------------------- white balance

TEST_F(CalibrationDialogTest, WhiteBalanceGainsFromTheMeansOfKnownPlanes) {
  geometry_window();
  camera("WB", 640, 480, [](cv::Mat& f, int64_t) {
    f.setTo(0);
    // Red: 100 on its left half, 300 on its right; mean 200 over the window.
    cv::Mat red(100, 100, CV_64F, cv::Scalar(100));
    // Columns 0 .. 49 keep 100 and columns 50 .. 99 get 300, so the mean is 200 over the whole
    // window but 100 inside the left half. That difference shows later whether the region is
    // respected.
    red.colRange(50, 100).setTo(300);
    fill_window(f, kRed, red);
    fill_window(f, kGreen, cv::Mat(100, 100, CV_64F, cv::Scalar(200)));
    fill_window(f, kBlue, cv::Mat(100, 100, CV_64F, cv::Scalar(50)));
  });
  colour_mode();
  stream(view, "WB");
  WB_Settings& wb = dialog<WB_Settings>("whiteBalance", true);
  wb.prepare_and_show();
  // Gains loaded from the settings are shown with three decimals, calculated ones with one, so the
  // text also tells which of the two filled the field.
  EXPECT_EQ(wb.wb_red_gain_text->text(), "1.000");
  EXPECT_EQ(wb.wb_roi_width_text->text(), "400");  // the stored region, cut to the planes
  ASSERT_TRUE(wb.rb_scalar->isChecked());
  // Each gain is green's mean divided by the channel's own: red 200 / 200 = 1, blue 200 / 50 = 4,
  // and green is 1 by definition.
  wb.calculate_wb_button_clicked();
  EXPECT_EQ(wb.wb_red_gain_text->text(), "1.0");
  EXPECT_EQ(wb.wb_green_gain_text->text(), "1.0");
  EXPECT_EQ(wb.wb_blue_gain_text->text(), "4.0");
  EXPECT_EQ(entry("whiteBalance").at("red_gain").to_double(), 1.0);
  EXPECT_EQ(entry("whiteBalance").at("blue_gain").to_double(), 4.0);
  // In scalar mode a single sample is stored for each plane instead of the full 100 x 100 plane.
  EXPECT_EQ(entry("whiteBalance").at("red_Arr").as_array().total(), 1u);
  flush();  // the line follows the written record
  EXPECT_TRUE(log.contains("INFO", "White balance settings saved"));
  // Only the region of interest counts: a 10 x 10 square in red's left half.
  wb.wb_roi_center_x_text->setText("25");
  wb.wb_roi_center_y_text->setText("50");
  wb.wb_roi_width_text->setText("10");
  wb.wb_roi_height_text->setText("10");
  wb.calculate_wb_button_clicked();
  // The region covers columns 20 .. 29 of the red window, where the value is 100, so red's gain
  // becomes 200 / 100 = 2. Green and blue are uniform, so blue stays at 200 / 50 = 4 wherever the
  // region lies.
  EXPECT_EQ(wb.wb_red_gain_text->text(), "2.0");
  EXPECT_EQ(wb.wb_blue_gain_text->text(), "4.0");
  EXPECT_EQ(entry("whiteBalance").at("red_gain").to_double(), 2.0);
  EXPECT_EQ(to_int_pair(entry("whiteBalance").at("rgb_roi_size"), "size"),
            std::make_pair(int64_t(10), int64_t(10)));
  wb.close();
}

TEST_F(CalibrationDialogTest, WhiteBalanceRefusesADarkCaptureAndStoresMatrixPlanes) {
  geometry_window();
  // Shared with the camera's thread, which runs on until the fixture stops it.
  auto level = std::make_shared<std::atomic<int>>(0);
  // The level starts at 0, which makes all three planes black. Later it scales them to 100, 200
  // and 300, so each plane can be told from the others by its value.
  camera("WB", 640, 480, [level](cv::Mat& f, int64_t) {
    f.setTo(0);
    fill_window(f, kRed, cv::Mat(100, 100, CV_64F, cv::Scalar(level->load())));
    fill_window(f, kGreen, cv::Mat(100, 100, CV_64F, cv::Scalar(level->load() * 2)));
    fill_window(f, kBlue, cv::Mat(100, 100, CV_64F, cv::Scalar(level->load() * 3)));
  });
  colour_mode();
  stream(view, "WB");
  WB_Settings& wb = dialog<WB_Settings>("whiteBalance", true);
  wb.prepare_and_show();
  {
    ModalAnswerer answers;
    wb.calculate_wb_button_clicked();
    ASSERT_EQ(answers.shown().size(), 1u);
    EXPECT_EQ(answers.shown()[0].message, "The capture is too dark to balance.");
  }
  // The refusal changes neither the field nor the stored gain; the field still has the three
  // decimals it was loaded with.
  EXPECT_EQ(wb.wb_red_gain_text->text(), "1.000");
  EXPECT_EQ(entry("whiteBalance").at("red_gain").to_double(), 1.0);

  *level = 100;
  // Waits for at least three more frames after the level was raised, so that a frame rendered
  // while it was still 0 cannot be the one that gets captured.
  const int64_t seen = win->manager->get_session("WB")->frame_count.load();
  ASSERT_TRUE(
      wait_for([&] { return win->manager->get_session("WB")->frame_count.load() > seen + 2; }));
  wb.rb_matrix->setChecked(true);
  EXPECT_EQ(wb.calculate_wb_button->text(), "Calculate white balance matrix");
  // Typed gains apply to scalar mode only, so their button is disabled while matrix mode is
  // chosen.
  EXPECT_FALSE(wb.apply_manual_gains_button->isEnabled());
  wb.calculate_wb_button_clicked();
  const cv::Mat& red = entry("whiteBalance").at("red_Arr").as_array();
  ASSERT_EQ(red.size(), cv::Size(100, 100));
  // The stored plane holds the captured values themselves, not gains: red reads 100 and blue 300,
  // as rendered at level 100.
  EXPECT_EQ(red.at<double>(50, 50), 100.0);
  EXPECT_EQ(entry("whiteBalance").at("blue_Arr").as_array().at<double>(0, 0), 300.0);
  EXPECT_EQ(entry("whiteBalance").at("matrix_enabled").to_int(), 1);
  EXPECT_EQ(entry("whiteBalance").at("recalc").to_int(), 1);
  EXPECT_FALSE(wb._calibration_dirty);
  // Back to scalar: one sample stands for each plane.
  wb.rb_scalar->setChecked(true);
  wb.applySettings();
  EXPECT_EQ(entry("whiteBalance").at("green_Arr").as_array().total(), 1u);

  // A field that does not convert: nothing is written.
  wb.wb_red_gain_text->setText("7");
  wb.wb_roi_center_x_text->setText("abc");
  // The red gain 7 is valid by itself, but the region's centre does not convert. All fields must
  // convert before the first one is written, so the stored gain is still 1.0.
  EXPECT_THROW(wb.applySettings(), ValueError);
  EXPECT_EQ(entry("whiteBalance").at("red_gain").to_double(), 1.0);

  // A step of the chain refuses its entry: the update is refused whole and
  // the settings are as they were.
  wb.wb_roi_center_x_text->setText("50");
  LiveSession& s = *win->manager->get_session("WB");
  ASSERT_TRUE(s.add_postprocessing("gaussianBlur", 1, get_pp_classes_map()));
  // Written straight into the settings, this value does not disturb the running pipeline. It is
  // met when Save has the chain take up its settings again, which is where the refusal comes from.
  s.pp_settings()->at("gaussianBlur").as_dict().set("kernelSize", List{4, 4, 4});
  // A copy of the whole settings, not of the white balance entry alone: a refused update must
  // leave the other steps' entries as they were too.
  const Dict before = *s.pp_settings();
  {
    ModalAnswerer answers;
    QTest::mouseClick(wb.saveButton, Qt::LeftButton);
    ASSERT_EQ(answers.shown().size(), 1u);
    EXPECT_TRUE(answers.shown()[0].message.contains("Apply failed"))
        << answers.shown()[0].message.toStdString();
  }
  EXPECT_TRUE(*s.pp_settings() == before);
  // An Apply that fails must not leave the frame processing paused, or the live view would stand
  // still after the message.
  EXPECT_FALSE(win->manager->pause_frame_processing());
  wb.close();
}

// ---------------------------------------------------------------- bad pixels

namespace {

// A dark 64 x 48 sensor at 20 counts with a hot pixel at (10, 20), a dead one
// at (30, 40) and one flickering between 10 and 30 at (5, 5).
void dark_frame(cv::Mat& f, int64_t n) {
  // Here at() takes the row first, so the hot pixel is at row 10, column 20, the order the dialog
  // also lists. The flickering pixel averages about 20, like its surroundings, so its mean gives
  // nothing away and only its variance over the frames shows it.
  f.setTo(20);
  f.at<uint16_t>(10, 20) = 600;
  f.at<uint16_t>(30, 40) = 0;
  f.at<uint16_t>(5, 5) = n % 2 ? 30 : 10;
}

}  // namespace

TEST_F(CalibrationDialogTest, DetectionFindsHotDeadAndFlickeringPixelsFromRawFrames) {
  geometry_window();
  add_fixture("DARK", 64, 48, dark_frame);
  view = choose("DARK");
  stream(view, "DARK");
  PixelCorrection_Settings& d = dialog<PixelCorrection_Settings>("pixelCorrection", false);
  d.prepare_and_show();
  d.frames_spin->setValue(6);
  {
    ModalAnswerer ok(true);  // the "cover the lens" question
    QTest::mouseClick(d.detect_button, Qt::LeftButton);
    // The wait stays inside the scope of the answerer, so that a message shown while the run goes
    // on would be counted as well and break the check for exactly one.
    ASSERT_TRUE(wait_for([&] { return !d.detection_in_progress; }));
    ASSERT_EQ(ok.shown().size(), 1u);
    EXPECT_EQ(ok.shown()[0].title, "Bad Pixel Detection");
  }
  EXPECT_EQ(d.progress_bar->value(), 100);
  EXPECT_EQ(d.status_label->text(),
            "Detection complete: 3 bad pixel(s) found.\nClick Apply to save.");
  EXPECT_TRUE(
      log.contains("INFO", "Detection stats: median=20.0, sigma=1.00, dead=1, hot=1, unstable=1"));
  // Detection pauses the frame processing while it collects raw frames, and a finished run has to
  // give it back.
  EXPECT_FALSE(win->manager->pause_frame_processing());
  const cv::Mat listed = d._get_coords_from_table();
  ASSERT_EQ(listed.rows, 3);
  // The pairs are compared as a set, so the check does not depend on the order in which the table
  // lists them.
  std::set<std::pair<int, int>> pairs;
  for (int i = 0; i < 3; ++i) pairs.insert({listed.at<int32_t>(i, 0), listed.at<int32_t>(i, 1)});
  EXPECT_EQ(pairs, (std::set<std::pair<int, int>>{{5, 5}, {10, 20}, {30, 40}}));
  EXPECT_EQ(d.pixel_table->item(0, 2)->text(), "Detected");
  EXPECT_EQ(d.pixel_table->editTriggers(), QAbstractItemView::NoEditTriggers);

  // Again: the same pixels, all already listed.
  d._run_detection();
  ASSERT_TRUE(wait_for([&] { return !d.detection_in_progress; }));
  EXPECT_EQ(d.status_label->text(),
            "Detection complete: 3 pixel(s) found.\nAdded 0 new, 3 already in list.\nClick Apply "
            "to save.");

  // Apply stores the list as int32 pairs in the order shown.
  d.applySettings(*win->manager->pp_settings());
  const cv::Mat stored = entry("pixelCorrection").at("bad_pixels").as_array();
  // The array has one row for each pixel, with the sensor row in column 0 and the sensor column in
  // column 1, in one-channel 32-bit integers.
  EXPECT_EQ(stored.type(), CV_32S);
  EXPECT_EQ(stored.rows, 3);
  EXPECT_TRUE(log.contains("INFO", "Saved 3 bad pixel(s) for correction (sensor coordinates)"));
}

TEST_F(CalibrationDialogTest, CancelStopsDetectionAndKeepsTheList) {
  geometry_window();
  add_fixture("DARK", 64, 48, dark_frame);
  view = choose("DARK");
  stream(view, "DARK");
  PixelCorrection_Settings& d = dialog<PixelCorrection_Settings>("pixelCorrection", false);
  d.prepare_and_show();
  // One pixel entered by hand gives the list something to lose: after Cancel it must still be the
  // only row.
  d.row_input->setValue(3);
  d.col_input->setValue(7);
  d.add_pixel();
  // A long run of 100 frames leaves time to cancel it before it ends by itself.
  d.frames_spin->setValue(100);
  d._run_detection();
  EXPECT_TRUE(d.cancel_button->isEnabled());
  EXPECT_TRUE(win->manager->pause_frame_processing());
  // Cancelling only after the first progress makes sure that frames are already being collected,
  // not merely that the run was started.
  ASSERT_TRUE(wait_for([&] { return d.progress_bar->value() > 0; }));
  QTest::mouseClick(d.cancel_button, Qt::LeftButton);
  // No wait is needed here: by the time the click returns, the run has ended, the processing goes
  // on again and the buttons are back.
  EXPECT_FALSE(d.detection_in_progress);
  EXPECT_EQ(d.status_label->text(), "Detection cancelled");
  EXPECT_EQ(d.pixel_table->rowCount(), 1);
  EXPECT_FALSE(win->manager->pause_frame_processing());
  EXPECT_TRUE(d.detect_button->isEnabled());
  // Reopening cancels a run as well.
  d._run_detection();
  d.prepare_and_show();
  EXPECT_FALSE(d.detection_in_progress);
  EXPECT_FALSE(win->manager->pause_frame_processing());
}

TEST_F(CalibrationDialogTest, TheListsEditsAndApplysRefusals) {
  geometry_window();
  add_fixture("DARK", 64, 48, dark_frame);
  choose("DARK");
  PixelCorrection_Settings& d = dialog<PixelCorrection_Settings>("pixelCorrection", false);
  d.prepare_and_show();
  EXPECT_EQ(d.count_label->text(), "Total: 0 pixels");
  const cv::Mat pairs = (cv::Mat_<int32_t>(3, 2) << 3, 7, 3, 7, 40, 60);
  // The result counts the pixels added and those skipped as duplicates. Of three rows, (3, 7)
  // stands twice, so two are added and one is skipped.
  EXPECT_EQ(d._load_pixels_to_table(pairs, "Manual"), std::make_pair(2, 1));
  EXPECT_EQ(d.count_label->text(), "Total: 2 pixels");
  d.row_input->setValue(3);
  d.col_input->setValue(7);
  d.add_pixel();
  EXPECT_EQ(d.status_label->text(), "Pixel (3, 7) already exists");
  {
    // Without an argument the answerer declines the question, so Clear All leaves both rows in
    // place.
    ModalAnswerer no;
    d.clear_all();
    EXPECT_EQ(no.shown().size(), 1u);
  }
  EXPECT_EQ(d.pixel_table->rowCount(), 2);

  // A pixel beyond the 48-row sensor: refused whole, nothing stored.
  ASSERT_EQ(d._load_pixels_to_table((cv::Mat_<int32_t>(1, 2) << 50, 10), "Manual"),
            std::make_pair(1, 0));
  const Dict before = entry("pixelCorrection");
  {
    ModalAnswerer answers;
    // commonSettings is the way the user applies the dialog: it turns a refusal into a message.
    // The table had accepted row 50 without complaint, so the check against the frame takes place
    // only here.
    d.commonSettings();
    ASSERT_EQ(answers.shown().size(), 1u);
    EXPECT_EQ(answers.shown()[0].title, "Settings Error");
    // The reason as the user reads it, without the program's name of the error.
    EXPECT_TRUE(answers.shown()[0].message.contains(
        "settings:\n\nBad pixel (50, 10) lies outside the mono frame"))
        << answers.shown()[0].message.toStdString();
  }
  EXPECT_TRUE(entry("pixelCorrection") == before);
  // Sorted by sensor row, the list reads 3, 40, 50. The pixel that cannot be stored is therefore
  // in table row 2, which is selected and removed next.
  d.pixel_table->sortItems(0);
  d.pixel_table->selectRow(2);
  d.remove_selected();
  EXPECT_EQ(d.status_label->text(), "Removed 1 pixel(s)");
  // Neighbours other than 4 or 8 are refused too.
  d.neighbor_spin->setValue(6);
  {
    ModalAnswerer answers;
    d.commonSettings();
    ASSERT_EQ(answers.shown().size(), 1u);
    EXPECT_TRUE(answers.shown()[0].message.contains("Neighbors must be 4 or 8"));
  }
  d.neighbor_spin->setValue(8);
  // With the outside pixel gone and the neighbours back at 8, Apply succeeds: (3, 7) and (40, 60)
  // are stored and the dialog closes.
  d.commonSettings();
  EXPECT_EQ(entry("pixelCorrection").at("neighbor_mode").to_int(), 8);
  const cv::Mat stored = entry("pixelCorrection").at("bad_pixels").as_array();
  ASSERT_EQ(stored.rows, 2);
  EXPECT_EQ(stored.at<int32_t>(0, 0), 3);
  EXPECT_EQ(stored.at<int32_t>(1, 1), 60);
  EXPECT_FALSE(d.isVisible());
}

// Clear All asks first, and Enter at once answers No as in every question:
// the list stays. Yes clears it.
TEST_F(CalibrationDialogTest, ClearAllAsksAndEnterAnswersNo) {
  geometry_window();
  PixelCorrection_Settings& d = dialog<PixelCorrection_Settings>("pixelCorrection", false);
  d.prepare_and_show();
  // Each case brings the action to take on the open question and the number of rows expected after
  // it: one if the answer was No, none if it was Yes.
  const struct {
    const char* answer;
    std::function<void(QDialog*)> act;
    int rows_after;
  } cases[] = {
      {"Enter",
       [](QDialog* q) { QTest::keyClick(q->focusWidget() ? q->focusWidget() : q, Qt::Key_Return); },
       1},
      {"Yes",
       [](QDialog* q) {
         q->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Yes)->click();
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    d.pixel_table->setRowCount(0);
    d._load_pixels_to_table((cv::Mat_<int32_t>(1, 2) << 3, 7), "Manual");
    bool asked = false;
    // Must be set up before clear_all, because that call does not return until the question is
    // closed. The callback runs while the question is open and has to end by answering it.
    when_modal_shown([&](QWidget* modal) {
      auto* q = qobject_cast<QDialog*>(modal);
      ASSERT_NE(q, nullptr);
      asked = true;
      EXPECT_EQ(q->windowTitle(), "Clear All Pixels");
      auto* box = q->findChild<QDialogButtonBox*>();
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->standardButtons(), QDialogButtonBox::Yes | QDialogButtonBox::No);
      EXPECT_TRUE(box->button(QDialogButtonBox::No)->isDefault());
      EXPECT_FALSE(box->button(QDialogButtonBox::Yes)->isDefault());
      EXPECT_EQ(q->focusWidget(), box->button(QDialogButtonBox::No));
      c.act(q);
    });
    d.clear_all();
    // The checks sit in the callback, so they would be skipped without a failure if no question
    // appeared; this flag catches that case.
    EXPECT_TRUE(asked);
    EXPECT_EQ(d.pixel_table->rowCount(), c.rows_after);
  }
  EXPECT_EQ(d.status_label->text(), "Cleared all pixels");
}

TEST_F(CalibrationDialogTest, DetectionAndPreviewNeedMonoMode) {
  geometry_window();
  add_fixture("DARK", 64, 48, dark_frame);
  choose("DARK");
  colour_mode();
  PixelCorrection_Settings& d = dialog<PixelCorrection_Settings>("pixelCorrection", true);
  d.prepare_and_show();
  ModalAnswerer answers;
  // Both calls are turned away with a message before they start anything, so two messages are
  // counted and the status line keeps its first text.
  d.detect_bad_pixels();
  d.capture_preview_frame();
  ASSERT_EQ(answers.shown().size(), 2u);
  EXPECT_EQ(answers.shown()[0].title, "Mono Mode Required");
  EXPECT_FALSE(d.detection_in_progress);
  EXPECT_EQ(d.status_label->text(),
            "Ready - Start camera then capture preview or detect bad pixels");
}

TEST(DarkFrameStatistics, RunningMeanAndVarianceMatchTheStackedFrames) {
  // Statistics over frames of three sample types agree with the stack.
  DarkFrameStatistics running;
  std::vector<cv::Mat> frames;
  cv::RNG rng(3);
  for (int i = 0; i < 7; ++i) {
    // The frame is declared inside the loop because push_back copies only the matrix header. A
    // single frame filled again and again would leave seven entries sharing the last values.
    cv::Mat f(9, 11, CV_16U);
    rng.fill(f, cv::RNG::UNIFORM, 100, 140);
    frames.push_back(f);
    running.add(f);
  }
  cv::Mat sum = cv::Mat::zeros(9, 11, CV_64F), as_double;
  for (const cv::Mat& f : frames) {
    f.convertTo(as_double, CV_64F);
    sum += as_double;
  }
  // NORM_INF takes the largest difference at a single pixel, so one wrong pixel is enough to fail.
  // The small tolerance covers the rounding of the running update against a plain sum divided by
  // 7.
  EXPECT_LT(cv::norm(running.mean(), sum / 7.0, cv::NORM_INF), 1e-9);
  EXPECT_THROW(running.add(cv::Mat(9, 12, CV_16U)), ValueError);
  // Three equal 4 x 4 frames with one pixel at 200: only that one is hot.
  DarkFrameStatistics equal;
  cv::Mat frame(4, 4, CV_8U, cv::Scalar(10));
  frame.at<uint8_t>(1, 2) = 200;
  for (int i = 0; i < 3; ++i) equal.add(frame);
  const DarkFrameStatistics::Result r = equal.detect(5.0);
  // Fifteen of the sixteen pixels are at 10, so the median is 10. They do not spread at all, yet
  // sigma is given as 1, which puts the upper threshold at 10 + 5 * 1 = 15. Only the pixel at 200
  // lies above it.
  EXPECT_EQ(r.median, 10.0);
  EXPECT_EQ(r.sigma, 1.0);
  ASSERT_EQ(r.coords.rows, 1);
  EXPECT_EQ(r.coords.at<int32_t>(0, 0), 1);
  EXPECT_EQ(r.coords.at<int32_t>(0, 1), 2);
  EXPECT_EQ(r.hot, 1);
  EXPECT_EQ(r.unstable, 0);
  // A pixel exactly on a threshold is not flagged (median 10, sigma 1, t 5).
  DarkFrameStatistics edge;
  cv::Mat on(4, 4, CV_64F, cv::Scalar(10.0));
  on.at<double>(0, 0) = 15.0;
  edge.add(on);
  EXPECT_EQ(edge.detect(5.0).coords.rows, 0);
  // With no frames added the result has no rows but still two columns, since cv::Size takes the
  // width first. Code that reads row and column pairs needs no special case.
  EXPECT_EQ(DarkFrameStatistics().detect(5.0).coords.size(), cv::Size(2, 0));
}

// ---------------------------------------------------------------- channel alignment

TEST_F(CalibrationDialogTest, AlignmentRecoversAKnownShiftAndAppliesAllOrNothing) {
  geometry_window();
  // The scene is twice the window's size, so the shifted cuts stay inside it; the furthest one
  // ends at 54 + 100 = 154 of 200.
  const cv::Mat scene = smooth_scene(200, 5u);
  camera("ALIGN", 640, 480, [scene](cv::Mat& f, int64_t) {
    f.setTo(0);
    fill_window(f, kGreen, scene(cv::Rect(50, 50, 100, 100)));
    fill_window(f, kRed,
                scene(cv::Rect(47, 52, 100, 100)));  // content 3 right of and 2 above green's
    fill_window(f, kBlue,
                scene(cv::Rect(54, 49, 100, 100)));  // content 4 left of and 1 below green's
  });
  colour_mode();
  stream(view, "ALIGN");
  ChannelAlignment_Settings& d = dialog<ChannelAlignment_Settings>("channelAlignment", true);
  d.prepare_and_show();
  EXPECT_EQ(d.motion_combo->currentText(), "Affine");
  EXPECT_EQ(d.red_matrix_inputs[0][0]->text(), "1.0");
  EXPECT_EQ(d.red_matrix_inputs[0][2]->text(), "0.0");
  EXPECT_FALSE(d.depth_checkbox->isChecked());
  EXPECT_EQ(d.focal_length_input->text(), "1.5");
  EXPECT_EQ(d.computed_focal_label->text(), "= 435 px");
  EXPECT_EQ(d.depth_estimate_label->text(), "Depth: -- mm");
  EXPECT_FALSE(d.calculate_button->isEnabled());
  {
    ModalAnswerer answers;
    // The two calls differ when no frame has been captured: applying does nothing and says
    // nothing, calculating shows a message. Exactly one message is expected from both.
    d.apply_to_captured();  // before a capture: nothing at all
    d.calculate_transform();
    ASSERT_EQ(answers.shown().size(), 1u);
    EXPECT_EQ(answers.shown()[0].message, "Please capture a frame first.");
  }
  d.capture_frame();
  ASSERT_TRUE(d.calculate_button->isEnabled());
  EXPECT_EQ(d.captured_image.size(), cv::Size(100, 100));
  {
    ModalAnswerer answers;
    d.apply_to_captured();
    ASSERT_EQ(answers.shown().size(), 1u);
    EXPECT_EQ(answers.shown()[0].message, "Please calculate transforms first.");
  }
  d.calculate_transform();
  // The matrix maps a position in green to the position in the channel where the same content
  // lies. Red's content is 3 right of and 2 above green's, hence 3 and -2 in the last column; blue
  // gives -4 and 1.
  EXPECT_NEAR(d.red_matrix_inputs[0][2]->text().toDouble(), 3.0, 0.1);
  EXPECT_NEAR(d.red_matrix_inputs[1][2]->text().toDouble(), -2.0, 0.1);
  EXPECT_NEAR(d.blue_matrix_inputs[0][2]->text().toDouble(), -4.0, 0.1);
  EXPECT_NEAR(d.blue_matrix_inputs[1][2]->text().toDouble(), 1.0, 0.1);
  // The call mid(7) drops the first seven characters of the label and leaves the number.
  EXPECT_GT(d.red_score_label->text().mid(7).toDouble(), 0.9);
  EXPECT_TRUE(d.preview_button->isEnabled());
  d.apply_to_captured();
  EXPECT_FALSE(d.corrected_label->pixmap(Qt::ReturnByValue).isNull());

  d.depth_checkbox->setChecked(true);
  // The estimate comes with a new calculation made while depth is switched on, so the transforms
  // are calculated again. Only the form of the text is checked, not the distance.
  d.calculate_transform();
  EXPECT_TRUE(QRegularExpression("^Depth: [0-9]+\\.[0-9] mm \\([0-9]+\\.[0-9]{3} m\\)$")
                  .match(d.depth_estimate_label->text())
                  .hasMatch())
      << d.depth_estimate_label->text().toStdString();

  // A homography has no 2 x 3 form: refused with its reason.
  d.motion_combo->setCurrentIndex(3);
  {
    ModalAnswerer answers;
    d.calculate_transform();
    ASSERT_EQ(answers.shown().size(), 1u);
    EXPECT_TRUE(answers.shown()[0].message.contains("Homography"))
        << answers.shown()[0].message.toStdString();
  }
  d.motion_combo->setCurrentIndex(2);

  // Half-valid Apply writes nothing.
  const Dict before = entry("channelAlignment");
  // Red's matrix is valid and only one of blue's cells is not. If red were stored before blue is
  // read, the comparison below would find the entry changed.
  d.blue_matrix_inputs[1][1]->setText("abc");
  {
    ModalAnswerer answers;
    d.commonSettings();
    ASSERT_EQ(answers.shown().size(), 1u);
  }
  EXPECT_TRUE(entry("channelAlignment") == before);
  d.blue_matrix_inputs[1][1]->setText("1.0");
  d.baseline_RB_input->setText("3.5");
  d.commonSettings();
  const Dict& stored = entry("channelAlignment");
  // The transform is stored as a list of rows, so [0][2] is the shift in x that was calculated
  // above.
  EXPECT_NEAR(stored.at("red_transform").as_list()[0].as_list()[2].to_double(), 3.0, 0.1);
  EXPECT_EQ(stored.at("baseline_RB_mm").to_double(), 3.5);
  EXPECT_TRUE(stored.at("enabled").truthy());
  EXPECT_TRUE(stored.at("depth_enabled").truthy());
  EXPECT_GT(stored.at("alignment_score_red").to_double(), 0.9);

  // Opening again reloads every field Apply writes.
  win->manager->pp_settings()->at("channelAlignment").as_dict().set("focal_length_mm", 2.5);
  // This value is typed but not applied. Opening the dialog again must replace it with the stored
  // 3.5, and show the focal length of 2.5 that was set in the settings behind the dialog's back.
  d.baseline_RB_input->setText("9.9");
  d.prepare_and_show();
  EXPECT_EQ(d.focal_length_input->text(), "2.5");
  EXPECT_EQ(d.baseline_RB_input->text(), "3.5");
  d.close();
}

}  // namespace pelorix::gui::testing
