// The plot canvas: its first picture, 2-D and 3-D arrays, the arrays it
// declines, and one colour bar however often it plots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <opencv2/core.hpp>
#include <vector>

#include "GUI/settings_widgets/plot_canvas.hpp"
#include "support/log_capture.hpp"

namespace pelorix::gui {
namespace {

using test_support::LogCapture;

// Reads what derived canvases draw with.
struct Probe : PlotCanvas {
  using PlotCanvas::_cax;
  using PlotCanvas::axes;
  using PlotCanvas::colorbar;
  using PlotCanvas::plot_title;
  using PlotCanvas::PlotCanvas;
  int colour_scales() const {
    int n = 0;
    for (auto* e : plotLayout()->elements(true)) n += qobject_cast<QCPColorScale*>(e) != nullptr;
    return n;
  }
  QString title() const {
    for (auto* e : plotLayout()->elements(true))
      if (auto* t = qobject_cast<QCPTextElement*>(e)) return t->text();
    return "<none>";
  }
  // The value the map holds for the pixel (column, row) of the array; the
  // row axis counts down from 0 at the top.
  double drawn(int row, int column) const { return _cax->data()->data(column + 0.5, -(row + 0.5)); }
};

// The picture a colour map draws.
struct MapImage : QCPColorMap {
  static const QImage& of(const QCPColorMap& map) { return map.*&MapImage::mMapImage; }
};

cv::Mat nd(std::vector<int> sizes, int type = CV_64F) {
  cv::Mat m(int(sizes.size()), sizes.data(), type);
  m.setTo(0.5);
  return m;
}

TEST(PlotCanvas, FirstPictureIsAUniformImageWithBarTitleAndLabels) {
  Probe canvas(log::get("Pelorix"), nullptr, 5, 4, 100, "PSF");
  EXPECT_EQ(canvas.sizeHint(), QSize(500, 400));
  ASSERT_NE(canvas._cax, nullptr);
  ASSERT_NE(canvas.colorbar, nullptr);
  EXPECT_EQ(canvas._cax->data()->keySize(), 100);
  EXPECT_EQ(canvas._cax->data()->valueSize(), 100);
  EXPECT_EQ(canvas._cax->data()->dataBounds(), QCPRange(1, 1));
  EXPECT_EQ(canvas.title(), "PSF");
  EXPECT_EQ(canvas.axes->axis(QCPAxis::atBottom)->label(), "x (pixels)");
  EXPECT_EQ(canvas.axes->axis(QCPAxis::atLeft)->label(), "y (pixels)");
  EXPECT_EQ(canvas._cax->gradient(), QCPColorGradient(QCPColorGradient::gpHot));
  EXPECT_EQ(canvas.colorbar->gradient(), QCPColorGradient(QCPColorGradient::gpHot));
}

TEST(PlotCanvas, TwoDimensionalArraysShowTheirSquaredMagnitude) {
  Probe canvas(log::get("Pelorix"));
  cv::Mat complex(480, 640, CV_64FC2, cv::Scalar(0, 0));
  complex.at<cv::Vec2d>(10, 20) = {3, 4};
  canvas.plot(complex);
  ASSERT_NE(canvas._cax, nullptr);
  EXPECT_EQ(canvas.drawn(10, 20), 25.0) << "|3+4i|^2";
  EXPECT_EQ(canvas.drawn(20, 10), 0.0);
  EXPECT_EQ(canvas.axes->axis(QCPAxis::atBottom)->range(), QCPRange(0, 640));
  EXPECT_EQ(canvas.axes->axis(QCPAxis::atLeft)->range().size(), 480);

  cv::Mat real = (cv::Mat_<float>(2, 3) << -3, 0, 1, 2, -0.5, 4);
  canvas.plot(real);
  EXPECT_EQ(canvas.drawn(0, 0), 9.0);
  EXPECT_EQ(canvas.drawn(1, 1), 0.25);
  EXPECT_EQ(canvas._cax->data()->dataBounds(), QCPRange(0, 16));
  EXPECT_EQ(canvas.colour_scales(), 1) << "one colour bar after several plots";

  // The same shape again: the new values, bounds and title, nothing of the old.
  canvas.plot_title = "Spectrum";
  canvas.plot(cv::Mat(2, 3, CV_64F, cv::Scalar(-2)));
  EXPECT_EQ(canvas.drawn(0, 0), 4.0);
  EXPECT_EQ(canvas._cax->data()->dataBounds(), QCPRange(4, 4));
  EXPECT_EQ(canvas.title(), "Spectrum");
  EXPECT_EQ(canvas.colour_scales(), 1);
  EXPECT_EQ(canvas.plottableCount(), 1);

  // Values without a finite square leave the colour range to the finite ones.
  cv::Mat odd = (cv::Mat_<double>(1, 3) << std::nan(""), 1e200, 3);
  canvas.plot(odd);
  EXPECT_EQ(canvas._cax->data()->dataBounds(), QCPRange(9, 9));
}

// A frame-sized array is pictured one pixel per element, however large: two
// neighbouring elements keep their own colours, and the canvas shows that
// picture.
TEST(PlotCanvas, EveryElementOfALargeArrayIsDrawn) {
  const int rows = 1944, columns = 2592;
  cv::Mat data(rows, columns, CV_64FC2, cv::Scalar(0, 0));
  data.at<cv::Vec2d>(100, 2000) = {2, 0};  // |x|^2 = 4, the top of the range
  data.at<cv::Vec2d>(100, 2001) = {1, 0};  // 1: a quarter of it
  PlotCanvas::Cells cells = PlotCanvas::cells_of(data);
  ASSERT_FALSE(cells.image.isNull());
  EXPECT_EQ(cells.image.size(), QSize(columns, rows));
  QCPColorGradient hot(QCPColorGradient::gpHot);
  const QCPRange range(0, 4);
  const int line = 100;
  EXPECT_EQ(cells.image.pixel(2000, line), hot.color(4, range));
  EXPECT_EQ(cells.image.pixel(2001, line), hot.color(1, range));
  EXPECT_EQ(cells.image.pixel(2002, line), hot.color(0, range));
  EXPECT_EQ(cells.image.pixel(2000, line + 1), hot.color(0, range));

  Probe canvas(log::get("Pelorix"));
  const QImage picture = cells.image;
  canvas.plot_cells(std::move(cells));
  ASSERT_NE(canvas._cax, nullptr);
  EXPECT_EQ(canvas._cax->data()->keySize(), columns);
  EXPECT_EQ(canvas.drawn(100, 2001), 1.0);
  EXPECT_EQ(MapImage::of(*canvas._cax).cacheKey(), picture.cacheKey()) << "the picture made beforehand";
}

// Row 0 is drawn at the top and the row axis counts down from 0 there, as
// the column axis counts from 0 at the left.
TEST(PlotCanvas, RowZeroAtTheTop) {
  Probe canvas(log::get("Pelorix"));
  canvas.resize(500, 400);
  cv::Mat data(300, 400, CV_64F, cv::Scalar(0));
  data.rowRange(0, 30).setTo(1.0);  // the top tenth bright
  canvas.plot(data);
  canvas.replot();
  const QImage shot = canvas.grab().toImage();
  const QRect area = canvas.axes->rect();
  EXPECT_GT(qGray(shot.pixel(area.center().x(), area.top() + 2)), 200);
  EXPECT_LT(qGray(shot.pixel(area.center().x(), area.bottom() - 2)), 30);

  QCPAxis* rows = canvas.axes->axis(QCPAxis::atLeft);
  const QVector<double> ticks = rows->tickVector();
  const QVector<QString> labels = rows->tickVectorLabels();
  ASSERT_GE(ticks.size(), 2);
  std::vector<std::pair<double, double>> by_height;  // (pixel y, labelled row)
  for (int i = 0; i < ticks.size(); ++i)
    by_height.emplace_back(rows->coordToPixel(ticks[i]), labels[i].toDouble());
  std::sort(by_height.begin(), by_height.end());
  EXPECT_EQ(by_height.front().second, 0.0) << "0 at the top";
  for (size_t i = 1; i < by_height.size(); ++i)
    EXPECT_GT(by_height[i].second, by_height[i - 1].second) << "growing downward";
  EXPECT_EQ(labels.indexOf("-0"), -1);
}

TEST(PlotCanvas, ColourImagesHaveNoBar) {
  Probe canvas(log::get("Pelorix"));
  for (const cv::Mat& rgb : {cv::Mat(30, 40, CV_8UC3, cv::Scalar(1, 0, 1)), nd({30, 40, 4})}) {
    canvas.plot(rgb);
    EXPECT_EQ(canvas._cax, nullptr);
    EXPECT_EQ(canvas.colorbar, nullptr);
    EXPECT_EQ(canvas.colour_scales(), 0);
    ASSERT_EQ(canvas.itemCount(), 1);
    EXPECT_NE(qobject_cast<QCPItemPixmap*>(canvas.item(0)), nullptr);
    EXPECT_EQ(canvas.axes->axis(QCPAxis::atBottom)->range(), QCPRange(0, 40));
  }
}

TEST(PlotCanvas, DeclinedArraysAreLoggedAndPlotNeverThrows) {
  Probe canvas(log::get("Pelorix"));
  QCPColorMap* const first = canvas._cax;

  LogCapture log;
  canvas.plot(std::nullopt);
  canvas.plot(cv::Mat());
  EXPECT_TRUE(log.contains("WARNING", "PlotCanvas received None data"));
  EXPECT_TRUE(log.contains("WARNING", "PlotCanvas received empty data"));
  EXPECT_EQ(canvas._cax, first) << "the picture stays";

  canvas.plot(nd({2, 3, 4, 5}));
  EXPECT_TRUE(log.contains("INFO", "Wrong array shape for imshow"));
  EXPECT_EQ(canvas.plottableCount(), 0) << "cleared";
  EXPECT_EQ(canvas.title(), "<none>");

  canvas.plot(nd({8, 8, 5}));
  EXPECT_TRUE(
      log.contains("ERROR", "PlotCanvas.plot() error: Invalid shape (8, 8, 5) for image data"));
  EXPECT_EQ(canvas._cax, nullptr);
  EXPECT_EQ(canvas.colorbar, nullptr);
  ASSERT_NE(canvas.axes, nullptr) << "a new empty axes";

  // A column of numbers is a one-column image: arrays here have at least two dimensions.
  canvas.plot(cv::Mat(5, 1, CV_64F, cv::Scalar(2)));
  ASSERT_NE(canvas._cax, nullptr);
  EXPECT_EQ(canvas._cax->data()->keySize(), 1);
}

}  // namespace
}  // namespace pelorix::gui
