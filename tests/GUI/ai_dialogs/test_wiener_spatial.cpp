// The spatial Wiener dialog and its pure parts: the number-text rule, the
// automatic preview size, the two colour maps and the patch-grid geometry.
#include <QHeaderView>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <cmath>

#include "GUI/settings_widgets/deconvolution_common.hpp"
#include "GUI/settings_widgets/wiener_spatial_settings.hpp"
#include "kit/qt_printers.hpp"
#include "postproc/wiener_spatial.hpp"
#include "settings_widgets/dialog_fixture.hpp"

namespace pelorix::gui {
namespace {

using namespace testing;

// ------------------------------------------------------------ pure parts

TEST(TypedNumberText, TheLiteralRule) {
  const double inf = INFINITY;
  const struct {
    const char* text;
    // An empty optional means the text is not a number, which keeps it apart from a real 0 or
    // infinity. Numbers beyond the range of a double are still numbers: "1e400" becomes infinity
    // and "1e-400" becomes 0. Hexadecimal, digit separators, a decimal comma and "nan(1)" are
    // refused, though a C library parser may accept some of these.
    std::optional<double> value;
  } cases[] = {
      {"1", 1.0},
      {" 2.5 ", 2.5},
      {"-1", -1.0},
      {"+.5", 0.5},
      {"5.", 5.0},
      {"1e-3", 0.001},
      {"1E+2", 100.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"0.0001e-400", 0.0},
      {"", std::nullopt},
      {".", std::nullopt},
      {"abc", std::nullopt},
      {"1e", std::nullopt},
      {"nan(1)", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1,5", std::nullopt},
      {"--1", std::nullopt},
      {"e5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_number(c.text), c.value) << c.text;
  // NaN is unequal to itself, so it cannot stand in the table and is tested apart. Its spaces and
  // mixed case are accepted.
  EXPECT_TRUE(std::isnan(*read_number(" NaN ")));
}

// The finite positive cases fit 2 * ceil(3 * sigma) + 1, held between 3 and 63, with sx as the
// larger sigma. So 1.5 gives 2 * 5 + 1 = 11, and 10.5 gives 65, cut to 63. Huge and infinite
// values must reach the upper limit without an overflowing conversion to an integer. The order
// matters for NaN: as sx it gives the minimum 3, as sy it is ignored and sx = 1 gives 7.
TEST(WienerKernelPreview, AutomaticSize) {
  const double nan = NAN, inf = INFINITY;
  const struct {
    double sx, sy;
    int64_t size;
  } cases[] = {{0.2, 0.1, 3},   {0.5, 0.5, 5},   {1.0, 1.0, 7},   {1.5, 0.0, 11},   {2.0, 1.0, 13},
               {10.0, 1.0, 61}, {10.5, 1.0, 63}, {20.0, 1.0, 63}, {1e300, 1.0, 63}, {nan, 1.0, 3},
               {1.0, nan, 7},   {inf, 1.0, 63},  {-inf, -inf, 3}, {-5.0, -1.0, 3}};
  for (const auto& c : cases)
    EXPECT_EQ(automatic_kernel_size(c.sx, c.sy), c.size) << c.sx << ", " << c.sy;
}

// The hot map raises red, then green, then blue, so at 0.5 red is full and green is 0.134921 /
// 0.380953, about 0.354. The seismic map is linear between its corners: 0.125 lies halfway from
// 0.3 to 1 in blue, which is 0.65. Positions outside 0 to 1 take the nearest end, and NaN takes
// the lowest hot colour.
TEST(ColourMaps, HotAndSeismicAtTheirCorners) {
  const struct {
    Rgb (*map)(double);
    double t;
    Rgb rgb;
  } cases[] = {
      {hot_colour, 0.0, {0.0416, 0, 0}},
      {hot_colour, 0.365079, {1, 0, 0}},
      {hot_colour, 0.746032, {1, 1, 0}},
      {hot_colour, 1.0, {1, 1, 1}},
      {hot_colour, 0.5, {1, (0.5 - 0.365079) / (0.746032 - 0.365079), 0}},
      {hot_colour, -3.0, {0.0416, 0, 0}},
      {hot_colour, 7.0, {1, 1, 1}},
      {hot_colour, NAN, {0.0416, 0, 0}},
      {seismic_colour, 0.0, {0, 0, 0.3}},
      {seismic_colour, 0.125, {0, 0, 0.65}},
      {seismic_colour, 0.25, {0, 0, 1}},
      {seismic_colour, 0.5, {1, 1, 1}},
      {seismic_colour, 0.75, {1, 0, 0}},
      {seismic_colour, 1.0, {0.5, 0, 0}},
      {seismic_colour, 2.0, {0.5, 0, 0}},
  };
  for (const auto& c : cases)
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(c.map(c.t)[k], c.rgb[k], 1e-9) << c.t << " channel " << k;
  // The gradients draw the same colours.
  for (double t : {0.1, 0.365079, 0.6, 0.9}) {
    // A gradient looks its colour up in a limited number of levels and returns 8 bits per channel,
    // hence the tolerance of 0.02 instead of 1e-9.
    const QColor g = QColor::fromRgb(hot_gradient().color(t, QCPRange(0, 1)));
    EXPECT_NEAR(g.redF(), hot_colour(t)[0], 0.02) << t;
    EXPECT_NEAR(g.greenF(), hot_colour(t)[1], 0.02) << t;
  }
  // No level needs to lie exactly at 0.5, so the middle is tested as nearly white.
  const QColor middle = QColor::fromRgb(seismic_gradient().color(0.5, QCPRange(0, 1)));
  EXPECT_GT(std::min({middle.red(), middle.green(), middle.blue()}), 250) << "white at zero";
}

// In the first case a 10 pixel margin leaves 220 x 140. Height limits the scale to 140 / 1080 =
// 0.1296, so the image is 186 wide and starts at (240 - 186) / 2 = 27. Three columns of 62 put the
// first seam at 89. The blend of 16 scales to 2.07, so the band starts at 89 - 1.04, cut to 87,
// and is 2 wide.
TEST(GridLayoutGeometry, WorkedExamples) {
  const struct {
    int width, height, rows, cols, blend, image_h, image_w;
    QRect image;
    // The order counts because whole vectors are compared: bands between columns come first, then
    // those between rows. A single patch or a blend of 0 gives none.
    std::vector<QRect> bands;
    std::vector<int> patch_x;
    int patch_w;
  } cases[] = {
      {240,
       160,
       2,
       3,
       16,
       1080,
       1440,
       {27, 10, 186, 140},
       {{87, 10, 2, 140}, {149, 10, 2, 140}, {27, 78, 186, 2}},
       {27, 89, 151},
       62},
      {220, 160, 1, 1, 16, 1080, 1920, {10, 24, 200, 112}, {}, {10}, 200},
      {300, 400, 1, 2, 64, 1080, 1440, {10, 95, 280, 210}, {{143, 95, 12, 210}}, {10, 150}, 140},
      {400,
       300,
       2,
       2,
       128,
       1080,
       1440,
       {13, 10, 373, 280},
       {{182, 10, 33, 280}, {13, 133, 373, 33}},
       {13, 199},
       186},
      {400, 300, 2, 2, 0, 1080, 1440, {13, 10, 373, 280}, {}, {13, 199}, 186},
  };
  for (const auto& c : cases) {
    const GridGeometry g =
        grid_geometry(c.width, c.height, c.rows, c.cols, c.blend, c.image_h, c.image_w);
    EXPECT_EQ(g.image, c.image) << c.width << "x" << c.height;
    EXPECT_EQ(g.bands, c.bands) << c.width << "x" << c.height;
    // Patches are stored row by row, so these indices cover the top row.
    for (size_t i = 0; i < c.patch_x.size(); ++i) {
      EXPECT_EQ(g.patches[i].x(), c.patch_x[i]);
      EXPECT_EQ(g.patches[i].width(), c.patch_w);
    }
  }
  GridLayoutDiagram diagram;
  // Rows, columns and image sides are raised to at least 1 and the blend to at least 0, which
  // keeps later divisions away from zero.
  diagram.set_grid(0, -3, -5, 0, 0);
  EXPECT_EQ(std::vector<int>({diagram._grid_rows, diagram._grid_cols, diagram._blend_width_px,
                              diagram._image_h, diagram._image_w}),
            std::vector<int>({1, 1, 0, 1, 1}));
  EXPECT_EQ(diagram.caption(), QStringLiteral("Grid: 1×1   Image: 1×1"));
  // The arguments give the image height first, the caption its width first. The blend part appears
  // for a blend above 0, even on a single patch that has no seam.
  diagram.set_grid(1, 1, 16, 1080, 1440);
  EXPECT_EQ(diagram.caption(), QStringLiteral("Grid: 1×1   Image: 1440×1080   Blend: 16px"));
  // A negative index leaves no selection. There is no upper check here: (5, 5) is kept on a 1 x 1
  // grid.
  diagram.set_selected_patch(-1, 2);
  EXPECT_FALSE(diagram._selected_patch.has_value());
  diagram.set_selected_patch(5, 5);
  EXPECT_EQ(diagram._selected_patch, std::make_pair(5, 5));
}

// ------------------------------------------------------------ the dialog

struct WienerSpatialDialog : DialogFixture {
  std::unique_ptr<WS_Settings> dialog = std::make_unique<WS_Settings>(*manager, logger, save);
  Dict& ws() { return entry("wienerSpatial"); }
  // A missing item reads as "-", so a wrong table size shows up as a failed comparison and not as
  // a null access.
  QString cell(int r, int c) {
    return dialog->sigmaTable->item(r, c) ? dialog->sigmaTable->item(r, c)->text() : "-";
  }
  // The item must exist. Its setText emits the table's change signal, so the dialog reacts as it
  // would to a typed value.
  void set_cell(int r, int c, const QString& text) {
    dialog->sigmaTable->item(r, c)->setText(text);
  }
  // A click on a cell as the user makes it.
  void click_cell(int r, int c) {
    // The item rectangle is in viewport coordinates, so the click goes to the viewport. The window
    // must be exposed and the item scrolled into view first, or the centre could lie outside the
    // visible part.
    QTableWidget* t = dialog->sigmaTable;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    t->scrollToItem(t->item(r, c));
    QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, t->visualItemRect(t->item(r, c)).center());
  }
  // The text items of a heat map, as (text, colour) in drawing order.
  static std::vector<std::pair<QString, QColor>> annotations(QCustomPlot* canvas) {
    // Items come in the order they were added to the canvas, and those that are not text are
    // skipped. On a one-row grid the index is then the patch column.
    std::vector<std::pair<QString, QColor>> out;
    for (int i = 0; i < canvas->itemCount(); ++i)
      if (auto* t = qobject_cast<QCPItemText*>(canvas->item(i)))
        out.emplace_back(t->text(), t->color());
    return out;
  }
  // Takes the first text element of the layout. Empty layout cells are null, which the cast passes
  // through, and a canvas without a title gives an empty string.
  static QString title(QCustomPlot* canvas) {
    for (int i = 0; i < canvas->plotLayout()->elementCount(); ++i)
      if (auto* t = qobject_cast<QCPTextElement*>(canvas->plotLayout()->elementAt(i)))
        return t->text();
    return {};
  }
  static QSize image_cells(QCustomPlot* canvas) {
    auto* map = qobject_cast<QCPColorMap*>(canvas->plottable(0));
    return map ? QSize(map->data()->keySize(), map->data()->valueSize()) : QSize();
  }
};

// Unlike the other Wiener dialogs, this one opens without an entry and shows defaults, so the
// refusal has to come from Apply.
TEST_F(WienerSpatialDialog, OpensWithDefaultsWhenTheEntryIsMissingAndApplyRefuses) {
  manager->pp_settings()->erase("wienerSpatial");
  dialog->prepare_and_show();
  EXPECT_EQ(dialog->gridRowsSpin->value(), 1);
  EXPECT_EQ(dialog->gridColsSpin->value(), 1);
  EXPECT_EQ(dialog->blendWidthSpin->value(), 16);
  EXPECT_EQ(dialog->signalPowerEdit->text(), "1.0");
  EXPECT_EQ(dialog->noisePowerEdit->text(), "0.1");
  EXPECT_EQ(dialog->kernelSizeSpin->text(), "Auto");
  EXPECT_EQ(dialog->sigmaXEdit->text(), "1.0");
  EXPECT_EQ(dialog->sigmaYEdit->text(), "1.0");
  // Asks whether the group would show inside its dialog, independent of the window's own state. A
  // single patch hides the per-patch table.
  EXPECT_FALSE(dialog->sigmaMapGroup->isVisibleTo(dialog.get()));
  // No camera, no entry: nothing is created and nothing claims to be saved.
  EXPECT_TRUE(apply_failing(dialog.get()).contains("wienerSpatial"));
  EXPECT_FALSE(manager->pp_settings()->contains("wienerSpatial"));
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(log.count("INFO", "Wiener Spatial settings saved"), 0u);
}

// The stored values do not fit the widgets on purpose: 20 rows exceed the limit of 16, the blend
// is negative, and the maps have uneven rows, a none, a text and a bare number in place of a row.
TEST_F(WienerSpatialDialog, LoadsClampsAndStoredMapsThenAppliesTheirShape) {
  ws().set("grid_rows", 20);
  ws().set("grid_cols", 3);
  ws().set("blend_width", -4);
  ws().set("signal_power", 2);
  ws().set("sigma_x_map", List{List{2.0, 1e-05, 2}, List{Value(), "3.5"}});
  ws().set("sigma_y_map", List{List{0.5, 0.5, 0.5, 0.5}, 7.0});
  dialog->prepare_and_show();
  EXPECT_EQ(dialog->gridRowsSpin->value(), 16);
  EXPECT_EQ(dialog->blendWidthSpin->value(), 0);
  EXPECT_EQ(dialog->signalPowerEdit->text(), "2");
  ASSERT_EQ(dialog->sigmaTable->rowCount(), 16);
  // Each patch column takes two table columns, σx at 2c and σy at 2c + 1, so three patch columns
  // need six and column 5 is σy[2].
  ASSERT_EQ(dialog->sigmaTable->columnCount(), 6);
  EXPECT_EQ(dialog->sigmaTable->horizontalHeaderItem(5)->text(), "σy[2]");
  EXPECT_EQ(dialog->sigmaTable->verticalHeaderItem(1)->text(), "Row 1");
  // Row 0 pairs three x with four y values; row 1 has one y (a bare number).
  EXPECT_EQ(std::vector<QString>({cell(0, 0), cell(0, 1), cell(0, 2), cell(0, 4), cell(0, 5)}),
            std::vector<QString>({"2.0", "0.5", "1e-05", "2", "0.5"}));
  // The second x value of row 1, "3.5", has no y partner, so the pair falls back to the global
  // 1.0. The none in the first pair is shown as the text "None". Row 2 is absent from the maps and
  // is filled with the global value too.
  EXPECT_EQ(std::vector<QString>({cell(1, 0), cell(1, 1), cell(1, 2), cell(2, 0)}),
            std::vector<QString>({"None", "7.0", "1.0", "1.0"}));

  press(dialog.get(), "Apply");
  EXPECT_EQ(stored("wienerSpatial", "grid_rows"), "16");
  EXPECT_EQ(stored("wienerSpatial", "blend_width"), "0");
  EXPECT_EQ(stored("wienerSpatial", "signal_power"), "2.0");
  // This reference is good until the next Apply, which replaces the stored map.
  const List& x = ws().at("sigma_x_map").as_list();
  // Asserted before indexing: the written map follows the grid of 16 rows, not the two rows that
  // were loaded.
  ASSERT_EQ(x.size(), 16u);
  EXPECT_EQ(repr(x[0].as_list()), "[2.0, 1e-05, 2.0]");
  EXPECT_EQ(repr(x[1].as_list()), "[1.0, 1.0, 1.0]") << "unreadable cells take the global sigma";
  EXPECT_EQ(log.count("INFO", "Wiener Spatial settings saved"), 1u);
  EXPECT_EQ(saves, 1);

  // A single patch stores no maps.
  dialog->gridRowsSpin->setValue(1);
  // With both spin boxes at 1 the grid is one patch, and Apply writes none over the maps stored
  // above.
  dialog->gridColsSpin->setValue(1);
  EXPECT_FALSE(dialog->sigmaMapGroup->isVisibleTo(dialog.get()));
  press(dialog.get(), "Apply");
  EXPECT_TRUE(ws().at("sigma_x_map").is_none());
  EXPECT_TRUE(ws().at("sigma_y_map").is_none());
}

TEST_F(WienerSpatialDialog, ApplyRefusesWhatTheStepWouldRefuseAndWritesNothing) {
  ws().set("grid_cols", 2);
  dialog->prepare_and_show();
  const struct {
    const char* what;
    // The edits are kept as functions because they must run after the dialog is opened in the
    // loop; opening refills the table and the fields. Table column 2 is σx and column 3 σy of
    // patch (0, 1).
    std::function<void()> edit;
    // Cells are named by patch, numbers out of range by key, and text that cannot be read by
    // label. A cell that reads as a number but is not usable is refused here, whereas an
    // unreadable one takes the global sigma.
    const char* named;
  } cases[] = {
      {"sigma cell 0", [&] { set_cell(0, 2, "0"); }, "σx of patch (0, 1)"},
      {"sigma cell inf", [&] { set_cell(0, 3, "inf"); }, "σy of patch (0, 1)"},
      {"sigma cell -1", [&] { set_cell(0, 0, "-1"); }, "σx of patch (0, 0)"},
      {"global sigma", [&] { type_into(dialog->sigmaXEdit, "0"); }, "sigma_x"},
      {"signal 0", [&] { type_into(dialog->signalPowerEdit, "0"); }, "signal_power"},
      {"noise nan", [&] { dialog->noisePowerEdit->setText("nan"); }, "noise_power"},
      {"unfinished", [&] { dialog->sigmaYEdit->setText("1e"); }, "Sigma Y"},
  };
  const Dict before = ws();
  for (const auto& c : cases) {
    dialog->prepare_and_show();
    c.edit();
    EXPECT_TRUE(apply_failing(dialog.get()).contains(c.named)) << c.what;
    EXPECT_EQ(ws(), before) << c.what;
  }
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(log.count("INFO", "Wiener Spatial settings saved"), 0u);
  // Empty edits stand for their fallbacks.
  dialog->prepare_and_show();
  // Empty power fields are accepted in this dialog and become 1.0 and 0.1, while the plain Wiener
  // dialog refuses an empty signal power.
  type_into(dialog->signalPowerEdit, "");
  type_into(dialog->noisePowerEdit, "");
  press(dialog.get(), "Apply");
  EXPECT_EQ(stored("wienerSpatial", "signal_power"), "1.0");
  EXPECT_EQ(stored("wienerSpatial", "noise_power"), "0.1");
}

TEST_F(WienerSpatialDialog, LoadingRedrawsOnceAndGridChangesResetTheTable) {
  ws().set("grid_rows", 3);
  ws().set("grid_cols", 3);
  ws().set("sigma_x_map", List{List{1.0, 2.0, 3.0}, List{1.0, 2.0, 3.0}, List{1.0, 2.0, 3.0}});
  ws().set("sigma_y_map", List{List{1.0, 2.0, 3.0}, List{1.0, 2.0, 3.0}, List{1.0, 2.0, 3.0}});
  dialog->prepare_and_show();
  // The spy is made after the first opening so that it counts the second alone. There the spin
  // boxes keep their values and send no change signal, so the redraw has to come from loading
  // itself.
  QSignalSpy redraws(dialog->sigmaXCanvas, &QCustomPlot::afterReplot);
  dialog->prepare_and_show();  // the spin boxes already stand at 3 x 3
  EXPECT_EQ(redraws.count(), 1) << "nine loaded cells, one redraw";

  // Column 5 is a σy cell, and 5 / 2 = 2 gives patch (1, 2). Both sigmas there are 3, so the
  // automatic size is 2 * 9 + 1 = 19.
  click_cell(1, 5);
  EXPECT_EQ(dialog->_selected_patch, std::make_pair(1, 2));
  EXPECT_EQ(dialog->gridDiagram->_selected_patch, std::make_pair(1, 2));
  EXPECT_TRUE(title(dialog->kernelCanvas).startsWith("Kernel [1,2]  σx=3.00  σy=3.00  19×19"));

  redraws.clear();
  // Patch (1, 2) does not exist with two columns, so the selection returns to (0, 0). The reset of
  // the table must still cost a single redraw.
  dialog->gridColsSpin->setValue(2);
  EXPECT_EQ(redraws.count(), 1);
  EXPECT_EQ(dialog->_selected_patch, std::make_pair(0, 0));
  EXPECT_EQ(cell(1, 2), "1.0") << "per-patch values are replaced by the global ones";

  // Fill copies the global texts exactly, nothing parsed.
  type_into(dialog->sigmaXEdit, "");
  type_into(dialog->sigmaYEdit, "3");
  // The empty σx field fills as "1.0", and "3" arrives as typed, not as "3.0".
  press(dialog.get(), "Fill");
  EXPECT_EQ(cell(2, 0), "1.0");
  EXPECT_EQ(cell(2, 3), "3");
}

TEST_F(WienerSpatialDialog, KernelCaptionAndHeatMapAnnotations) {
  dialog->prepare_and_show();
  EXPECT_EQ(title(dialog->kernelCanvas), "Kernel [0,0]  σx=1.00  σy=1.00  7×7");
  EXPECT_EQ(image_cells(dialog->kernelCanvas), QSize(7, 7));
  // The caption repeats the size that was set, 4, while the drawn kernel is raised to the next odd
  // size, 5, so that it has a centre cell.
  dialog->kernelSizeSpin->setValue(4);
  EXPECT_EQ(title(dialog->kernelCanvas), "Kernel [0,0]  σx=1.00  σy=1.00  4×4");
  EXPECT_EQ(image_cells(dialog->kernelCanvas), QSize(5, 5)) << "the kernel itself is odd";

  // Values 1, 2 and 4: maximum 4, threshold 2 (2 itself is not above it).
  dialog->gridColsSpin->setValue(3);
  // Even columns hold σx, so these three cells are the whole top row of the σx heat map.
  set_cell(0, 0, "1");
  set_cell(0, 2, "2");
  set_cell(0, 4, "4");
  const auto texts = annotations(dialog->sigmaXCanvas);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], std::make_pair(QString("1.00"), QColor(Qt::white)));
  EXPECT_EQ(texts[1], std::make_pair(QString("2.00"), QColor(Qt::white)));
  EXPECT_EQ(texts[2], std::make_pair(QString("4.00"), QColor(Qt::black)));
  // A NaN anywhere makes the maximum NaN: every cell white.
  set_cell(0, 2, "nan");
  for (const auto& [text, colour] : annotations(dialog->sigmaXCanvas))
    EXPECT_EQ(colour, QColor(Qt::white)) << text.toStdString();
  EXPECT_EQ(annotations(dialog->sigmaXCanvas)[1].first, "nan");
  // A patch with a NaN sigma still previews, at size 3.
  click_cell(0, 2);
  // The size is still set to 4 from above, so the caption says 4×4; the automatic size returns
  // with the 0 set next.
  EXPECT_TRUE(title(dialog->kernelCanvas).endsWith("σx=nan  σy=1.00  4×4"));
  dialog->kernelSizeSpin->setValue(0);
  EXPECT_TRUE(title(dialog->kernelCanvas).endsWith("3×3"));
}

// The kernel's cells are square as the window shows it: drawn before the
// window was laid out, and again after a resize.
TEST_F(WienerSpatialDialog, KernelCellsAreSquareAsShown) {
  // Compares axis units per pixel in both directions. Equal ratios mean square cells: 7 units over
  // 210 pixels match 10 units over 300. The 2 percent leave room for whole-pixel sizes.
  auto square = [this] {
    QCPAxisRect* rect = dialog->kernelCanvas->axisRect();
    const double x = rect->axis(QCPAxis::atBottom)->range().size() / rect->width();
    const double y = rect->axis(QCPAxis::atLeft)->range().size() / rect->height();
    return std::abs(x / y - 1.0) < 0.02;
  };
  dialog->prepare_and_show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
  // Layout and redraw arrive through the event loop, so the condition is polled and not tested
  // once.
  EXPECT_TRUE(QTest::qWaitFor(square));
  // Width and height shrink by different amounts, which changes the shape of the plot and forces
  // the ranges to be worked out again.
  dialog->resize(dialog->width() - 150, dialog->height() - 100);
  EXPECT_TRUE(QTest::qWaitFor(square));
}

TEST_F(WienerSpatialDialog, ApplyReachesTheRunningStep) {
  run_camera({"wienerSpatial"});
  dialog->prepare_and_show();
  dialog->gridRowsSpin->setValue(2);
  // On the 2 x 1 grid, table cell (1, 1) is σy of patch (1, 0), which is the second row of the
  // stored map.
  set_cell(1, 1, "2.5");
  press(dialog.get(), "Apply");
  EXPECT_EQ(repr(ws().at("sigma_y_map").as_list()), "[[1.0], [2.5]]");
  bool step_took_it = false;
  // The pipeline belongs to a running session, so its steps are read inside exclusive(). The flag
  // stays false if no matching step is in the stack.
  session->pipeline()->exclusive([&] {
    for (const auto& step : session->pipeline()->pp_stack())
      if (auto* s = dynamic_cast<WienerSpatial*>(step.get()))
        step_took_it = s->grid_rows == 2 && s->sigma_y_map.at<double>(1, 0) == 2.5;
  });
  EXPECT_TRUE(step_took_it);
  // Closing without Apply and opening again shows the stored record.
  set_cell(0, 0, "9");
  // The edited 9 lives in the table alone; opening loads the entry again and drops it.
  dialog->closeWindow();
  dialog->prepare_and_show();
  EXPECT_EQ(cell(0, 0), "1.0");
}

}  // namespace
}  // namespace pelorix::gui
