/*
 * Checks the dark theme at two levels: the size, font and layout values handed out by its
 * functions and constants, and the pixels Qt paints once the stylesheet is applied. The painting
 * tests set the sheet on a widget, show it, grab it to an image and sample colours or count light
 * pixels, mostly inside a rectangle asked from the style or the view. The last two tests send a
 * window's screenChanged signal by hand and count restyles with a RestyleCounter, attached after
 * the first sheet is set.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QSpinBox>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <cmath>
#include <limits>

#include "GUI/theme.hpp"
#include "qt_printers.hpp"
#include "restyle_counter.hpp"

namespace pelorix::gui {
namespace {

TEST(Theme, ScaledSizeTruncatesTowardZero) {
  // -2.5 giving -2 tells truncation from rounding down, which would give -3.
  const std::pair<double, int> cases[] = {{7.9, 7}, {-2.5, -2}, {32, 32}, {0.99, 0}, {-0.5, 0}};
  for (const auto& [in, out] : cases) EXPECT_EQ(get_scaled_size(in), out) << in;
  // NaN, infinity and 1e12 have no int value (the largest 32-bit int is about 2.1e9), and
  // converting them in C++ is undefined, so an exception is expected instead.
  EXPECT_THROW(get_scaled_size(std::nan("")), ValueError);
  EXPECT_THROW(get_scaled_size(std::numeric_limits<double>::infinity()), ValueError);
  EXPECT_THROW(get_scaled_size(1e12), ValueError);
}

TEST(Theme, ResponsiveFonts) {
  struct Case {
    int size;
    bool bold;
  };
  // Size 12 is asked for bold and then plain, so a font shared between the two weights would show
  // up.
  for (const Case c : {Case{10, false}, Case{12, true}, Case{12, false}, Case{9, false}}) {
    const QFont f = get_responsive_font(c.size, c.bold);
    EXPECT_EQ(f.family(), "Segoe UI");
    EXPECT_EQ(f.pointSize(), c.size);
    EXPECT_EQ(f.bold(), c.bold) << c.size;
  }
}

TEST(Theme, SizeTableAndLayoutConstants) {
  const ResponsiveSizes s = get_responsive_sizes();
  const std::pair<int, int> ints[] = {
      {s.button_height, 32}, {s.button_width, 110}, {s.button_icon_size, 26}, {s.input_height, 24},
      {s.spacing_small, 4},  {s.spacing_medium, 6}, {s.spacing_large, 12},
  };
  for (const auto& [got, want] : ints) EXPECT_EQ(got, want);
  const std::tuple<QFont, int, bool> fonts[] = {
      {s.font_normal, 10, false}, {s.font_header, 12, true},       {s.font_large, 14, true},
      {LABEL_FONT(), 10, false},  {LABEL_HEADER_FONT(), 12, true}, {LABEL_LARGE_FONT(), 14, true},
  };
  for (const auto& [font, size, bold] : fonts) {
    EXPECT_EQ(font.pointSize(), size);
    EXPECT_EQ(font.bold(), bold) << size;
  }
  // The spacings are smaller than their names say.
  const std::pair<int, int> layout[] = {
      {SPACING_5, 4},
      {SPACING_10, 6},
      {SPACING_15, 9},
      {SPACING_20, 12},
      {WIDGET_SPACING, 6},
      {WIDGET_HEADER_SPACING, 12},
      {SETTINGS_BUTTON_HEIGHT, 26},
      {SETTINGS_BUTTON_WIDTH, 110},
      {BUTTON_HEIGHT, 32},
      {BUTTON_WIDTH, 110},
  };
  for (const auto& [got, want] : layout) EXPECT_EQ(got, want);
  EXPECT_EQ(&LABEL_FONT(), &LABEL_FONT());
  ASSERT_EQ(PLX_CAMERAS().size(), 1u);
  EXPECT_EQ(PLX_CAMERAS()[0].first, "Zelux");
  EXPECT_EQ(PLX_CAMERAS()[0].second.serial_numbers, std::vector<std::string>{"18825"});
  EXPECT_EQ(PLX_CAMERAS()[0].second.Nx, 1440);
  EXPECT_EQ(PLX_CAMERAS()[0].second.Ny, 1080);
}

TEST(Theme, StylesheetKeepsDockTitleAtElevenPoints) {
  const QString sheet = get_dark_theme_stylesheet();
  // The search ends at the first closing brace after the title rule, so an 11pt size in another
  // rule cannot satisfy the check.
  const int title = sheet.indexOf("QDockWidget::title {");
  ASSERT_GE(title, 0);
  EXPECT_TRUE(sheet.mid(title, sheet.indexOf('}', title) - title).contains("font-size: 11pt;"));
  EXPECT_FALSE(sheet.contains('@')) << "a field was left unfilled";
  EXPECT_EQ(sheet.count('{'), sheet.count('}'));
  EXPECT_EQ(sheet, get_dark_theme_stylesheet());
}

// grab() paints the widget at once into a pixmap, so a state set just before shows without turning
// the event loop. The point is in the widget's own coordinates.
QColor pixel(QWidget& w, QPoint at) { return w.grab().toImage().pixelColor(at); }

TEST(Theme, StopButtonIsDrawnInItsOwnRed) {
  QWidget host;
  host.setStyleSheet(get_dark_theme_stylesheet());
  auto* layout = new QVBoxLayout(&host);
  auto* stop = new QPushButton("Stop", &host);
  // The two buttons differ in name and text alone, so the red has to come from this object name.
  stop->setObjectName("button_stop_camera");
  auto* plain = new QPushButton("Other", &host);
  layout->addWidget(stop);
  layout->addWidget(plain);
  host.resize(200, 120);
  host.show();
  // Sample near the left edge, away from the centred text.
  const QPoint edge(3, stop->height() / 2);
  EXPECT_EQ(pixel(*stop, edge).name(), "#cc4444");
  stop->setDown(true);
  EXPECT_EQ(pixel(*stop, edge).name(), "#bb3333");
  EXPECT_EQ(pixel(*plain, QPoint(3, plain->height() / 2)).name(), QString(BACKGROUND_LIGHT));
}

// Counts near-white pixels: each channel must be above 230, so a strong red does not count.
// QRect's bottom() and right() are the last pixels inside, hence the <= in the loops.
int count_white(const QImage& image, QRect area) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (QColor c = image.pixelColor(x, y); c.red() > 230 && c.green() > 230 && c.blue() > 230)
        ++n;
  return n;
}

// Lightness is the mean of the largest and smallest channel, so light grey counts as well as
// white; #cc4444 gives (204 + 68) / 2 = 136 and does not count.
int count_light(const QImage& image, QRect area) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (image.pixelColor(x, y).lightness() > 150) ++n;
  return n;
}

TEST(Theme, CheckedBoxShowsItsWhiteMark) {
  QCheckBox box;
  box.setStyleSheet(get_dark_theme_stylesheet());
  box.resize(40, 30);
  box.show();
  QStyleOptionButton option;
  option.initFrom(&box);
  const QRect indicator = box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
  ASSERT_GE(indicator.width(), 14);
  // Nothing white may be there before the box is checked, so that the later count comes from the
  // mark.
  EXPECT_EQ(count_white(box.grab().toImage(), indicator), 0);
  box.setChecked(true);
  const QImage checked = box.grab().toImage();
  EXPECT_GT(count_white(checked, indicator), 4);
  // The mark's corner region keeps the accent colour.
  EXPECT_EQ(checked.pixelColor(indicator.topLeft() + QPoint(4, 4)).name(), QString(CORVANE_RED));
}

// The widths of the light runs of each row of `area` that has any, top to
// bottom: a triangle narrows or widens from row to row, a bar does not.
std::vector<int> light_rows(const QImage& image, QRect area) {
  std::vector<int> rows;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    int n = 0;
    for (int x = area.left(); x <= area.right(); ++x)
      if (image.pixelColor(x, y).lightness() > 150) ++n;
    // Rows without light pixels are left out, so front() and back() are the arrow's own first and
    // last rows whatever the margin around it.
    if (n > 0) rows.push_back(n);
  }
  return rows;
}

TEST(Theme, ArrowsAreDrawnAsTriangles) {
  QWidget host;
  host.setStyleSheet(get_dark_theme_stylesheet());
  auto* layout = new QVBoxLayout(&host);
  auto* combo = new QComboBox(&host);
  combo->addItems({"0", "90"});
  auto* spin = new QSpinBox(&host);
  spin->setRange(0, 10);
  // Midway in the range both steps are possible; at 0 or 10 one arrow would be disabled.
  spin->setValue(5);
  layout->addWidget(combo);
  layout->addWidget(spin);
  host.resize(200, 100);
  host.show();

  QStyleOptionComboBox combo_option;
  // initFrom fills in the general fields such as rectangle and state; the sub-controls and step
  // flags have to be set by hand.
  combo_option.initFrom(combo);
  combo_option.subControls = QStyle::SC_All;
  const QRect drop_down = combo->style()->subControlRect(QStyle::CC_ComboBox, &combo_option,
                                                          QStyle::SC_ComboBoxArrow, combo);
  QStyleOptionSpinBox spin_option;
  spin_option.initFrom(spin);
  spin_option.subControls = QStyle::SC_All;
  spin_option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
  const QRect up =
      spin->style()->subControlRect(QStyle::CC_SpinBox, &spin_option, QStyle::SC_SpinBoxUp, spin);
  const QRect down =
      spin->style()->subControlRect(QStyle::CC_SpinBox, &spin_option, QStyle::SC_SpinBoxDown, spin);
  const struct {
    const char* what;
    QWidget* widget;
    QRect area;
    bool pointing_down;
  } cases[] = {{"combo box", combo, drop_down, true},
               {"spin box up", spin, up, false},
               {"spin box down", spin, down, true}};
  for (const auto& c : cases) {
    ASSERT_FALSE(c.area.isEmpty()) << c.what;
    const std::vector<int> rows = light_rows(c.widget->grab().toImage(), c.area);
    // Also keeps front() and back() below off an empty vector.
    ASSERT_GE(rows.size(), 3u) << c.what << ": no arrow drawn";
    // Rows of 7, 5, 3, 1 pass as pointing down since 7 > 1 + 2; a bar of 7, 7, 7 fails since 7 is
    // not above 9.
    if (c.pointing_down)
      EXPECT_GT(rows.front(), rows.back() + 2) << c.what;
    else
      EXPECT_LT(rows.front() + 2, rows.back()) << c.what;
  }
}

TEST(Theme, TabCloseButtonsShowTheirMark) {
  QTabWidget tabs;
  tabs.setStyleSheet(get_dark_theme_stylesheet());
  tabs.setTabsClosable(true);
  tabs.addTab(new QWidget, "Camera");
  tabs.resize(300, 200);
  tabs.show();
  QWidget* close = tabs.tabBar()->tabButton(0, QTabBar::RightSide);
  // tabButton returns null when no close button sits on the right side, so this is checked before
  // the grab.
  ASSERT_NE(close, nullptr);
  ASSERT_FALSE(close->size().isEmpty());
  const QImage image = close->grab().toImage();
  EXPECT_GT(count_light(image, image.rect()), 3);
}

TEST(Theme, AlternateRowsAreDarkUnderReadableText) {
  QWidget host;
  host.setStyleSheet(get_dark_theme_stylesheet());
  auto* layout = new QVBoxLayout(&host);
  auto* tree = new QTreeWidget(&host);
  tree->setAlternatingRowColors(true);
  tree->setHeaderLabels({"Pipeline", "Details"});
  for (int i = 0; i < 3; ++i) new QTreeWidgetItem(tree, {QString("row %1").arg(i), "Enabled"});
  auto* table = new QTableWidget(3, 2, &host);
  table->setAlternatingRowColors(true);
  layout->addWidget(tree);
  layout->addWidget(table);
  host.resize(300, 400);
  host.show();

  // Row 1 is the first alternate row. Its rectangle is in viewport coordinates, which is why the
  // viewport is grabbed and not the whole view with its header.
  const QRect tree_row = tree->visualItemRect(tree->topLevelItem(1));
  const QRect table_row = table->visualRect(table->model()->index(1, 1));
  const struct {
    const char* what;
    QWidget* view;
    QRect row;
  } cases[] = {{"tree", tree->viewport(), tree_row}, {"table", table->viewport(), table_row}};
  for (const auto& c : cases) {
    ASSERT_FALSE(c.row.isEmpty()) << c.what;
    // Right of any text: the row's own background.
    const QColor background =
        c.view->grab().toImage().pixelColor(c.row.right() - 3, c.row.center().y());
    EXPECT_LT(background.lightness(), 80) << c.what << " " << background.name().toStdString();
    EXPECT_GT(QColor(TEXT_PRIMARY).lightness() - background.lightness(), 120) << c.what;
  }
}

using testing::RestyleCounter;

TEST(Theme, ScreenChangeRestylesOncePerConnection) {
  QWidget window;
  window.setStyleSheet("QWidget { color: red; }");
  RestyleCounter counter(&window);
  window.show();
  ASSERT_NE(window.windowHandle(), nullptr);
  enable_screen_change_handling(&window);
  // The second call adds a connection of its own, so the one signal below restyles twice.
  enable_screen_change_handling(&window);
  emit window.windowHandle()->screenChanged(window.screen());
  EXPECT_EQ(counter.count, 2);
  EXPECT_EQ(window.styleSheet(), "QWidget { color: red; }");
}

TEST(Theme, NoNativeWindowMeansNoConnection) {
  QWidget window;
  window.setStyleSheet("QWidget { color: red; }");
  set_dark_titlebar(&window);
  // The window is not shown yet and has no handle to connect to; showing it later does not make up
  // for the call, hence the count of 0.
  enable_screen_change_handling(&window);
  EXPECT_EQ(window.windowHandle(), nullptr) << "the title bar call must not create a native window";
  RestyleCounter counter(&window);
  window.show();
  emit window.windowHandle()->screenChanged(window.screen());
  EXPECT_EQ(counter.count, 0);
}

}  // namespace
}  // namespace pelorix::gui
