// The display crop and the overlays through the real window: entry parsing
// and clamping, the one-shot fill from the pipeline, the crop the frame
// display cuts, and the pixels the marks paint.
#include <QCheckBox>
#include <QLineEdit>
#include <QPixmap>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget_geometry.hpp"
#include "GUI/theme.hpp"
#include "GUI/widgets/number_field.hpp"
#include "geometry/geometry_support.hpp"

namespace pelorix::gui::testing {

namespace {

std::array<QLineEdit*, 8> crop_edits(PostprocTab& tab) {
  return {tab.displayCropMonoCenterRowEdit, tab.displayCropMonoCenterColEdit,
          tab.displayCropMonoHeightEdit,    tab.displayCropMonoWidthEdit,
          tab.displayCropClrCenterRowEdit,  tab.displayCropClrCenterColEdit,
          tab.displayCropClrHeightEdit,     tab.displayCropClrWidthEdit};
}

void type_crop(PostprocTab& tab, const std::array<QString, 8>& texts) {
  const auto edits = crop_edits(tab);
  for (size_t i = 0; i < 8; ++i) edits[i]->setText(texts[i]);
}

std::array<QString, 8> crop_texts(PostprocTab& tab) {
  std::array<QString, 8> texts;
  const auto edits = crop_edits(tab);
  for (size_t i = 0; i < 8; ++i) texts[i] = edits[i]->text();
  return texts;
}

QColor at(const QPixmap& p, int x, int y) { return p.toImage().pixelColor(x, y); }

}  // namespace

TEST_F(GeometryTest, CropEntriesAreReadInTheTurnedViewAndClampedToTheFrame) {
  Pelorix_GUI& w = geometry_window();  // no camera: mono 1080 x 1440, colour 400 x 400
  struct Case {
    int rotation;
    std::array<QString, 8> typed;  // kept in the edits: clamped or replaced, never rewritten
    Pelorix_GUI::Crop mono, clr;
    bool warned;
  };
  const Case cases[] = {
      // Empty edits: the whole frame, turned or not.
      {0, {}, {540, 720, 1080, 1440}, {200, 200, 400, 400}, false},
      {90, {}, {540, 720, 1080, 1440}, {200, 200, 400, 400}, false},
      {270, {}, {540, 720, 1080, 1440}, {200, 200, 400, 400}, false},
      // Clamped to the frame: centre row 2000 -> 1079, height 5000 -> 1080,
      // -5 -> 0 for a centre and 1 for a size; blanks around a number are fine.
      {0,
       {"2000", " 300 ", "5000", "-5", "+10", "-5", "", ""},
       {1079, 300, 1080, 1},
       {10, 0, 400, 400},
       false},
      // Not a whole number: the default, with a warning.
      {0, {"12.5", "", "", "", "", "", "", ""}, {540, 720, 1080, 1440}, {200, 200, 400, 400}, true},
  };
  for (const Case& c : cases) {
    w.rotateMono = w.rotateRGB = c.rotation;
    type_crop(*w.pp_tab, c.typed);
    test_support::LogCapture lines;
    w._apply_display_crop_settings(true);
    EXPECT_EQ(w._display_crop_mono, c.mono) << c.rotation << " " << c.typed[0].toStdString();
    EXPECT_EQ(w._display_crop_clr, c.clr) << c.rotation;
    EXPECT_TRUE(w._display_crop_enabled);
    EXPECT_EQ(lines.contains("WARNING", "Invalid integer input '12.5', using default 540"),
              c.warned);
    const Dict& stored = w.manager->app_settings()->at("displayCrop").as_dict();
    EXPECT_EQ(stored.at("monoHeight").to_int(), c.mono[2]);
    EXPECT_EQ(stored.at("clrCenterCol").to_int(), c.clr[1]);
    EXPECT_EQ(crop_texts(*w.pp_tab), c.typed) << c.rotation << " " << c.typed[0].toStdString();
    // A text that is no whole number is marked, with its reason in the status bar.
    EXPECT_EQ(is_marked_refused(w.pp_tab->displayCropMonoCenterRowEdit), c.warned);
    if (c.warned) {
      EXPECT_EQ(w.statusBar()->currentMessage(),
                "Display crop: '12.5' is not a whole number; 540 is used");
    }
  }
  // The edits filled from the settings in force lose the mark; the next
  // apply without a refusal takes the reason off the status bar.
  w.display_settings();
  EXPECT_FALSE(is_marked_refused(w.pp_tab->displayCropMonoCenterRowEdit));
  EXPECT_EQ(w.pp_tab->displayCropMonoCenterRowEdit->text(), "540");
  w._apply_display_crop_settings(true);
  EXPECT_EQ(w.statusBar()->currentMessage(), "");
  // The enable box applies with its new state; while the dock is being
  // filled it only logs.
  w.pp_tab->displayCropEnableCheckbox->setChecked(true);
  w.pp_tab->displayCropEnableCheckbox->setChecked(false);
  EXPECT_FALSE(w._display_crop_enabled);
  EXPECT_TRUE(log.contains("INFO", "Display crop disabled"));
  w._updating_ui = true;
  w._on_display_crop_enable_changed(Qt::Checked);
  w._updating_ui = false;
  EXPECT_FALSE(w._display_crop_enabled);
  EXPECT_TRUE(log.contains("INFO", "_apply_display_crop_settings: SKIPPED - _updating_ui is True"));
}

TEST_F(GeometryTest, ACropLargerThanTheFrameShowsTheWholeFrame) {
  Pelorix_GUI& w = geometry_window();
  // The default crop on a camera smaller than the default frame.
  add_fixture("SMALL", 320, 240, flat(100));
  choose("SMALL");
  EXPECT_EQ(w._crop_slice_mono, (CropSlice{0, 240, 0, 320}));
  // A crop stored for a 2592 x 1944 camera, shown on a 1440 x 1080 one.
  add_fixture("S1", 1440, 1080, flat(100));
  choose("S1");
  Dict app = *w.manager->app_settings();
  app.set("displayCrop", Dict{{"enabled", true},
                              {"monoCenterRow", 972},
                              {"monoCenterCol", 1296},
                              {"monoHeight", 1944},
                              {"monoWidth", 2592}});
  w.manager->set_app_settings(app);
  w.display_settings();
  EXPECT_EQ(w._crop_slice_mono, (CropSlice{0, 1080, 0, 1440}));
}

TEST_F(GeometryTest, LastPipelineRegionFillsTheEntriesOnceInTheTurnedView) {
  Pelorix_GUI& w = geometry_window();
  add_camera("S1", 1440, 1080);
  choose("S1");
  w.cam_tab->rotationMonoCombo->setCurrentText("90");
  w.pp_tab->displayCropAutoCheckbox->setChecked(true);
  EXPECT_FALSE(w.pp_tab->displayCropAutoCheckbox->isChecked());
  EXPECT_EQ(w.pp_tab->displayCropMonoCenterRowEdit->text(), "720");
  EXPECT_EQ(w.pp_tab->displayCropMonoCenterColEdit->text(), "540");
  EXPECT_EQ(w.pp_tab->displayCropMonoHeightEdit->text(), "1440");
  EXPECT_EQ(w.pp_tab->displayCropMonoWidthEdit->text(), "1080");
  EXPECT_EQ(w._display_crop_mono, (Pelorix_GUI::Crop{540, 720, 1080, 1440}));
  EXPECT_TRUE(log.contains(
      "INFO", "_on_display_crop_auto_changed: completed, _updating_ui reset to False"));
}

TEST_F(GeometryTest, TheFrameDisplayCutsTheCropAndMarksACopy) {
  Pelorix_GUI& w = geometry_window();
  cv::Mat frame(60, 80, CV_8U);
  for (int r = 0; r < frame.rows; ++r)
    for (int c = 0; c < frame.cols; ++c) frame.at<uint8_t>(r, c) = uint8_t(r + c);
  w._crop_slice_mono = {10, 30, 20, 50};
  const cv::Mat cut = w._crop_for_display(frame, false);
  ASSERT_EQ(cut.size(), cv::Size(30, 20));
  EXPECT_EQ(cut.at<uint8_t>(0, 0), 30);
  EXPECT_EQ(cut.data, w._crop_for_display(frame, false).data);  // the buffer is kept
  // A range from a larger frame is cut to this one; an empty one shows it whole.
  w._crop_slice_mono = {50, 500, 70, 900};
  EXPECT_EQ(w._crop_for_display(frame, false).size(), cv::Size(10, 10));
  w._crop_slice_mono = {70, 90, 0, 10};
  EXPECT_EQ(w._crop_for_display(frame, false).size(), cv::Size(10, 60));

  // Marks are drawn on the picture as the view shows it; the frame itself
  // stays unmarked.
  w.rgb_tab->redChannelXTextEdit->setText("40");
  w.rgb_tab->redChannelYTextEdit->setText("30");
  for (QLineEdit* e : {w.rgb_tab->greenChannelXTextEdit, w.rgb_tab->greenChannelYTextEdit,
                       w.rgb_tab->blueChannelXTextEdit, w.rgb_tab->blueChannelYTextEdit})
    e->setText("-500");
  w.rgb_tab->channelWidthTextEdit->setText("21");
  w.rgb_tab->channelHeightTextEdit->setText("11");
  const cv::Mat before = frame.clone();
  const QImage plain =
      w._render_marked_frame(frame, QTransform(), true, QSize(80, 60), true, false, false)
          .toImage();
  ASSERT_EQ(plain.size(), QSize(80, 60));
  const QColor edge = plain.pixelColor(40, 25);  // top side of the red rectangle (30 - 11 div 2)
  EXPECT_GT(edge.red(), 200);
  EXPECT_LT(edge.green(), 80);
  EXPECT_EQ(plain.pixelColor(5, 55), QColor(60, 60, 60));
  EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF), 0.0);
  // Turned a quarter clockwise and shown twice as large: frame row 25 runs
  // down the view at x = 2 (60 - 25) = 70, its column 40 at y = 80.
  const QImage turned = w._render_marked_frame(frame, geometry::view_transform(90, false, false),
                                               false, QSize(120, 160), true, false, false)
                            .toImage();
  ASSERT_EQ(turned.size(), QSize(120, 160));
  EXPECT_GT(turned.pixelColor(70, 81).red(), 200);
  EXPECT_LT(turned.pixelColor(70, 81).green(), 80);
  EXPECT_LT(turned.pixelColor(100, 20).red(), 150);
  // A centre that is not a whole number: no marks at all.
  w.rgb_tab->redChannelXTextEdit->setText("12.5");
  EXPECT_EQ(w._render_marked_frame(frame, QTransform(), true, QSize(80, 60), true, false, false)
                .toImage()
                .pixelColor(40, 25),
            QColor(65, 65, 65));
}

TEST_F(GeometryTest, OverlayPixelsOfTheChannelRectanglesAndTheCropPreview) {
  Pelorix_GUI& w = geometry_window();
  QPixmap black(200, 160);
  black.fill(Qt::black);
  // All entries empty: three 100 x 100 rectangles from (-50, -50), blue last.
  for (QLineEdit* e : {w.rgb_tab->redChannelXTextEdit, w.rgb_tab->redChannelYTextEdit,
                       w.rgb_tab->greenChannelXTextEdit, w.rgb_tab->greenChannelYTextEdit,
                       w.rgb_tab->blueChannelXTextEdit, w.rgb_tab->blueChannelYTextEdit,
                       w.rgb_tab->channelWidthTextEdit, w.rgb_tab->channelHeightTextEdit})
    e->clear();
  const QPixmap channels = w._draw_channel_overlay(black);
  EXPECT_NE(channels.cacheKey(), black.cacheKey());
  const QColor corner =
      at(channels, 49, 10);  // the right side of every rectangle: blue painted last
  EXPECT_GT(corner.blue(), 150);
  EXPECT_LT(corner.red(), 100);
  const QColor inside = at(channels, 20, 20);  // three light fills over black
  EXPECT_GT(inside.red() + inside.green() + inside.blue(), 0);
  EXPECT_EQ(at(channels, 120, 120), QColor(Qt::black));
  // A width of blanks: nothing drawn, the same pixmap back.
  w.rgb_tab->channelWidthTextEdit->setText("  ");
  EXPECT_EQ(w._draw_channel_overlay(black).cacheKey(), black.cacheKey());
  EXPECT_TRUE(w._draw_crop_preview(QPixmap(), false).isNull());  // nothing to mark

  // The crop preview covers exactly what the crop shows.
  w._display_crop_clr = {80, 100, 40, 60};
  const QPixmap preview = w._draw_crop_preview(black, true);
  EXPECT_EQ(at(preview, 70, 80), QColor(CORVANE_RED));   // left side at column 70
  EXPECT_EQ(at(preview, 100, 60), QColor(CORVANE_RED));  // top side at row 60
  EXPECT_NE(at(preview, 100, 80), QColor(Qt::black));    // light fill inside
  EXPECT_EQ(at(preview, 20, 20), QColor(Qt::black));
  // The pen is 3 frame pixels wide on either side's parity: columns 69-71
  // and 129-131 around the edges at 70 and 130.
  for (const int x : {69, 71, 129, 131}) EXPECT_EQ(at(preview, x, 80), QColor(CORVANE_RED)) << x;
  for (const int x : {68, 132}) EXPECT_EQ(at(preview, x, 80), QColor(Qt::black)) << x;
  for (const int x : {72, 128}) EXPECT_NE(at(preview, x, 80), QColor(CORVANE_RED)) << x;

  // The live view marks its frame with the same pixels as the drawing calls.
  cv::Mat grey(160, 200, CV_8U, cv::Scalar(90));
  QPixmap grey_pixmap(200, 160);
  grey_pixmap.fill(QColor(90, 90, 90));
  w.rgb_tab->update_channel_centers(60, 50, 101, 80, 150, 110, 41, 31);
  w._display_crop_mono = {80, 100, 40, 60};
  const QImage drawn = w._draw_crop_preview(w._draw_channel_overlay(grey_pixmap), false)
                           .toImage()
                           .convertToFormat(QImage::Format_RGB888);
  const QImage live =
      w._render_marked_frame(grey, QTransform(), true, QSize(200, 160), true, true, false)
          .toImage()
          .convertToFormat(QImage::Format_RGB888);
  ASSERT_EQ(live.size(), drawn.size());
  EXPECT_EQ(live, drawn);
}

TEST_F(GeometryTest, SwitchesForTheOverlaysLogAndNeverSave) {
  Pelorix_GUI& w = geometry_window();
  w.rgb_tab->showChannelOverlayCheckbox->setChecked(true);
  EXPECT_TRUE(w.show_channel_overlay);
  EXPECT_TRUE(log.contains("INFO", "Channel overlay enabled"));
  w.pp_tab->displayCropPreviewCheckbox->setChecked(true);
  EXPECT_TRUE(w._display_crop_preview);
  w.rgb_tab->showChannelOverlayCheckbox->setChecked(false);
  EXPECT_TRUE(log.contains("INFO", "Channel overlay disabled"));
  EXPECT_FALSE(log.contains("ERROR", "Cannot save settings"));
}

}  // namespace pelorix::gui::testing
