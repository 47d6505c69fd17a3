// Pictures of the calibration windows and the live-view overlays for the
// user manual, on fixture cameras.
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <opencv2/imgproc.hpp>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/settings_widgets/alignment_settings.hpp"
#include "GUI/settings_widgets/bad_pixel_settings.hpp"
#include "GUI/settings_widgets/white_balance_settings.hpp"
#include "geometry/geometry_support.hpp"
#include "support/manual_screenshots.hpp"

using namespace pelorix;
using namespace pelorix::gui;
using namespace pelorix::gui::testing;

namespace {

// The geometry test ground outside a fixture of its own (every picture test
// shares the suite name ManualScreenshots).
struct Rig : GeometryTest {
  // GoogleTest calls SetUp and TearDown only for tests it registered, so a Rig held as a local
  // variable calls them itself. The destructor runs even when an ASSERT leaves the test early.
  Rig() { SetUp(); }
  ~Rig() override { TearDown(); }
  void TestBody() override {}
  using GeometryTest::add_fixture;
  using GeometryTest::choose;
  using GeometryTest::geometry_window;
  using GeometryTest::stream;
  using GeometryTest::win;
};

// A scene of soft blobs, 10-bit.
cv::Mat blobs(int size, unsigned seed) {
  // A fixed seed gives the same picture on each run. Blurring pulls the noise towards its mean, so
  // the normalising step stretches it back to 60 .. 900, below the 10-bit limit of 1023.
  cv::Mat m(size, size, CV_64F);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0.0, 1000.0);
  cv::GaussianBlur(m, m, cv::Size(0, 0), 6.0);
  cv::normalize(m, m, 60, 900, cv::NORM_MINMAX);
  return m;
}

// Writes the patch centred on (x, y); it must lie wholly inside the frame or taking the view
// throws. The conversion to 16-bit words comes first because copyTo into a view of another type
// would allocate a new matrix and leave the frame untouched.
void paste(cv::Mat& frame, const cv::Mat& patch, int x, int y, double gain = 1.0) {
  cv::Mat words;
  patch.convertTo(words, CV_16U, gain);
  words.copyTo(frame(cv::Rect(x - patch.cols / 2, y - patch.rows / 2, patch.cols, patch.rows)));
}

// Three channel images of one scene around the given centres, red and blue
// a little off, each at its own brightness (times `level`).
Render channels(int size, std::array<cv::Point, 3> centres, double level = 1.0) {
  // The 20 spare pixels leave room for the shifted cuts below: at size 160 the furthest one ends
  // at 14 + 160 = 174 of 180.
  const cv::Mat scene = blobs(size + 20, 7u);
  return [scene, size, centres, level](cv::Mat& f, int64_t) {
    f.setTo(15);
    // Red is cut 3 columns left of green and 2 rows lower, so its content appears 3 pixels to the
    // right and 2 up; blue's appears 4 to the left and 1 down.
    paste(f, scene(cv::Rect(7, 12, size, size)), centres[0].x, centres[0].y, 0.8 * level);
    paste(f, scene(cv::Rect(10, 10, size, size)), centres[1].x, centres[1].y, level);
    paste(f, scene(cv::Rect(14, 9, size, size)), centres[2].x, centres[2].y, 0.6 * level);
  };
}

}  // namespace

TEST(ManualScreenshots, CalibrationAlignmentAndWhiteBalance) {
  Rig rig;
  rig.geometry_window();
  rig.add_fixture("SimCam-RGB", 640, 480,
                  channels(160, {{{110, 240}, {320, 240}, {530, 240}}}, 0.28));
  CameraViewWidget* view = rig.choose("SimCam-RGB");
  rig.win->rgb_tab->update_channel_centers(110, 240, 320, 240, 530, 240, 160, 160);
  rig.win->apply_centers();
  rig.win->cam_tab->radioButton_clr->click();
  rig.stream(view, "SimCam-RGB");

  auto* alignment = dynamic_cast<ChannelAlignment_Settings*>(
      rig.win->settings_widgets_clr.at("channelAlignment").get());
  ASSERT_NE(alignment, nullptr);
  alignment->prepare_and_show();
  alignment->depth_checkbox->setChecked(true);
  alignment->capture_frame();
  alignment->calculate_transform();
  alignment->apply_to_captured();
  grab_for_manual(alignment, "calibration_alignment.png");
  alignment->close();

  auto* wb = dynamic_cast<WB_Settings*>(rig.win->settings_widgets_clr.at("whiteBalance").get());
  ASSERT_NE(wb, nullptr);
  wb->prepare_and_show();
  wb->resize(1200, 640);
  wb->calculate_wb_button_clicked();
  wb->update_image_button_clicked();
  grab_for_manual(wb, "calibration_white_balance.png");
  wb->close();
}

TEST(ManualScreenshots, CalibrationBadPixels) {
  Rig rig;
  rig.geometry_window();
  // cv::Point takes x first, so the first hot pixel is at column 100, row 60. The last pixel
  // alternates between 5 and 50 with the frame number.
  rig.add_fixture("SimCam-Dark", 640, 480, [](cv::Mat& f, int64_t n) {
    f.setTo(24);
    for (const cv::Point& hot : {cv::Point(100, 60), cv::Point(421, 300), cv::Point(530, 77)})
      f.at<uint16_t>(hot) = 700;
    f.at<uint16_t>(cv::Point(250, 410)) = 0;
    f.at<uint16_t>(cv::Point(60, 200)) = n % 2 ? 50 : 5;
  });
  CameraViewWidget* view = rig.choose("SimCam-Dark");
  rig.stream(view, "SimCam-Dark");
  auto* dialog = dynamic_cast<PixelCorrection_Settings*>(
      rig.win->settings_widgets_mono.at("pixelCorrection").get());
  ASSERT_NE(dialog, nullptr);
  dialog->prepare_and_show();
  dialog->frames_spin->setValue(10);
  // Starts the run directly, past the question the Detect button asks first. The call returns
  // before the run ends, hence the wait before the picture is taken.
  dialog->_run_detection();
  ASSERT_TRUE(wait_for([&] { return !dialog->detection_in_progress; }));
  grab_for_manual(dialog, "calibration_bad_pixels.png");
  dialog->close();
}

TEST(ManualScreenshots, LiveViewChannelOverlayAndCropPreview) {
  Rig rig;
  rig.geometry_window();
  rig.win->QMainWindow::show();
  rig.win->resize(1280, 800);
  rig.add_fixture("SimCam-Overlay", 1440, 1080,
                  channels(380, {{{1168, 720}, {740, 218}, {308, 716}}}));
  CameraViewWidget* view = rig.choose("SimCam-Overlay");
  // Red's window is set 8 pixels left of and above its picture, and blue's 7 to the right; green's
  // is exact.
  rig.win->rgb_tab->update_channel_centers(1160, 712, 740, 218, 315, 716, 400, 400);
  rig.win->rgb_tab->showChannelOverlayCheckbox->setChecked(true);
  // The crop is centred on the 1440 x 1080 frame: 900 rows cover 90 .. 989 and 1300 columns cover
  // 70 .. 1369.
  rig.win->pp_tab->displayCropMonoCenterRowEdit->setText("540");
  rig.win->pp_tab->displayCropMonoCenterColEdit->setText("720");
  rig.win->pp_tab->displayCropMonoHeightEdit->setText("900");
  rig.win->pp_tab->displayCropMonoWidthEdit->setText("1300");
  rig.win->_apply_display_crop_settings(false);
  rig.win->pp_tab->displayCropPreviewCheckbox->setChecked(true);
  rig.stream(view, "SimCam-Overlay");
  // Waits for the label to show another image than the one present now, so the picture is taken
  // from a live view still being updated.
  const qint64 before = shown(view->imageLabel);
  ASSERT_TRUE(wait_for([&] { return shown(view->imageLabel) != before; }));
  grab_for_manual(view, "live_view_overlays.png");
}
