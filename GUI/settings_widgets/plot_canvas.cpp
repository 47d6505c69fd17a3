#include "GUI/settings_widgets/plot_canvas.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace pelorix::gui {

namespace {

// A two-channel float array stands for a complex one (real part first).
bool is_complex(const cv::Mat& m) {
  return m.channels() == 2 && (m.depth() == CV_32F || m.depth() == CV_64F);
}

// The array's shape as numpy would give it: the sizes, then the channel
// count of a multi-channel real array.
std::vector<int> shape_of(const cv::Mat& m) {
  std::vector<int> shape(m.size.p, m.size.p + m.dims);
  if (m.channels() > 1 && !is_complex(m)) shape.push_back(m.channels());
  return shape;
}

std::string shape_text(const std::vector<int>& shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + ")";
}

// |conj(x) x| element by element, in double: x squared for real data, the
// squared magnitude for complex data. Real channels stay channels.
cv::Mat squared_magnitude(const cv::Mat& data) {
  const bool complex = is_complex(data);
  cv::Mat d;
  data.convertTo(d, CV_MAKETYPE(CV_64F, data.channels()));
  if (!d.isContinuous()) d = d.clone();
  const int channels = complex ? 1 : data.channels();
  cv::Mat out(data.dims, data.size.p, CV_MAKETYPE(CV_64F, channels));
  const double* in = d.ptr<double>();
  double* o = out.ptr<double>();
  const size_t n = out.total() * size_t(channels);
  if (complex) {
    for (size_t i = 0; i < n; ++i) o[i] = in[2 * i] * in[2 * i] + in[2 * i + 1] * in[2 * i + 1];
  } else {
    for (size_t i = 0; i < n; ++i) o[i] = in[i] * in[i];
  }
  return out;
}

// The cells of a colour map's data, which the class otherwise keeps behind a
// per-cell setter (a 1440 x 1080 picture is 1.5 million cells). Pointers to
// its protected members, taken in a derived class, reach them on any object.
struct CellAccess : QCPColorMapData {
  static double* cells(QCPColorMapData& d, int row) {
    return (d.*&CellAccess::mData) + size_t(row) * size_t(d.keySize());
  }
  static void set_bounds(QCPColorMapData& d, QCPRange bounds) {
    d.*& CellAccess::mDataBounds = bounds;
    d.*& CellAccess::mDataModified = true;
  }
  static void set_drawn(QCPColorMapData& d) { d.*& CellAccess::mDataModified = false; }
};

// A colour map's cells and picture, swapped without freeing the old ones
// (a full frame's take a while to free), and a picture made beforehand: the
// map draws it into its cells' rectangle at its next replot.
struct MapAccess : QCPColorMap {
  static std::unique_ptr<QCPColorMapData> swap_cells(QCPColorMap& map,
                                                     std::unique_ptr<QCPColorMapData> cells) {
    std::unique_ptr<QCPColorMapData> old(map.*&MapAccess::mMapData);
    map.*&MapAccess::mMapData = cells.release();
    map.*&MapAccess::mMapImageInvalidated = true;
    return old;
  }
  static QImage swap_image(QCPColorMap& map, QImage image) {
    QImage old = std::exchange(map.*&MapAccess::mMapImage, std::move(image));
    map.*&MapAccess::mMapImageInvalidated = false;
    CellAccess::set_drawn(*map.data());
    return old;
  }
};

// The picture of the cells (hot gradient, linear), one pixel per cell, value
// index j in scan line rows - 1 - j as the map makes it: row r of the array
// in scan line r.
QImage map_image(QCPColorMapData& cells, const QCPRange& range) {
  const int columns = cells.keySize(), rows = cells.valueSize();
  QImage image(columns, rows, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return image;
  QCPColorGradient gradient(QCPColorGradient::gpHot);
  for (int r = 0; r < rows; ++r)
    gradient.colorize(CellAccess::cells(cells, r), range,
                      reinterpret_cast<QRgb*>(image.scanLine(rows - 1 - r)), columns);
  return image;
}

// |conj(x) x| of a 2-D array into the cells, row r at value index rows - 1 - r
// (see show_cells), with the bounds of the finite results (the class's own
// scan lets one NaN spoil them).
void fill_squared_magnitude(const cv::Mat& data, QCPColorMapData& cells) {
  const bool complex = is_complex(data);
  cv::Mat d = data;
  if (d.depth() != CV_64F) data.convertTo(d, CV_MAKETYPE(CV_64F, data.channels()));
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  auto keep = [&](double* out, int c, double v) {
    out[c] = v;
    if (v <= DBL_MAX) {  // neither NaN nor infinite
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  };
  for (int r = 0; r < d.rows; ++r) {
    double* out = CellAccess::cells(cells, d.rows - 1 - r);
    const double* in = d.ptr<double>(r);
    if (complex) {
      for (int c = 0; c < d.cols; ++c)
        keep(out, c, in[2 * c] * in[2 * c] + in[2 * c + 1] * in[2 * c + 1]);
    } else {
      for (int c = 0; c < d.cols; ++c) keep(out, c, in[c] * in[c]);
    }
  }
  CellAccess::set_bounds(cells, lo <= hi ? QCPRange(lo, hi) : QCPRange(0, 0));
}

// The labels of an axis whose coordinates count down from 0: the rows.
class RowTicker : public QCPAxisTicker {
 protected:
  QString getTickLabel(double tick, const QLocale& locale, QChar formatChar,
                       int precision) override {
    return QCPAxisTicker::getTickLabel(0.0 - tick, locale, formatChar, precision);
  }
};

// A (rows, columns, 3 or 4) image of values in 0..1 as RGB(A) pixels; values
// outside are clipped, as a colour image of floats is shown.
QImage colour_image(const cv::Mat& values, int height, int width, int channels) {
  QImage image(width, height, QImage::Format_RGBA8888);
  const double* v = values.ptr<double>();
  auto level = [](double x) {
    return std::isnan(x) ? 0 : int(std::lround(std::clamp(x, 0.0, 1.0) * 255.0));
  };
  for (int r = 0; r < height; ++r) {
    uchar* line = image.scanLine(r);
    for (int c = 0; c < width; ++c, v += channels) {
      for (int k = 0; k < 3; ++k) line[4 * c + k] = uchar(level(v[k]));
      line[4 * c + 3] = uchar(channels == 4 ? level(v[3]) : 255);
    }
  }
  return image;
}

}  // namespace

PlotCanvas::PlotCanvas(log::Logger logger_, QWidget* parent, double width, double height,
                       double dpi, QString title)
    : QCustomPlot(parent),
      fig_width(width),
      fig_height(height),
      fig_dpi(dpi),
      logger(std::move(logger_)),
      plot_title(std::move(title)) {
  resize(sizeHint());
  margins_ = new QCPMarginGroup(this);
  plot(cv::Mat(100, 100, CV_64F, cv::Scalar(1.0)));
}

QSize PlotCanvas::sizeHint() const {
  return QSize(int(std::lround(fig_width * fig_dpi)), int(std::lround(fig_height * fig_dpi)));
}

void PlotCanvas::clear_figure() {
  clearPlottables();
  clearItems();
  plotLayout()->clear();
  colorbar = nullptr;
  _cax = nullptr;
  axes = new QCPAxisRect(this);
  plotLayout()->addElement(0, 0, axes);
}

void PlotCanvas::finish_axes() {
  plotLayout()->insertRow(0);
  plotLayout()->addElement(0, 0, new QCPTextElement(this, plot_title));
  axes->axis(QCPAxis::atBottom)->setLabel("x (pixels)");
  axes->axis(QCPAxis::atLeft)->setLabel("y (pixels)");
  replot();
}

void PlotCanvas::plot(const std::optional<cv::Mat>& data) {
  try {
    if (!data) {
      if (logger) logger->warn("PlotCanvas received None data");
      return;
    }
    if (data->empty() || data->total() == 0) {
      if (logger) logger->warn("PlotCanvas received empty data");
      return;
    }
    draw(*data);
  } catch (const std::exception& e) {
    if (logger) logger->error("PlotCanvas.plot() error: {}", e.what());
  }
}

PlotCanvas::Cells PlotCanvas::cells_of(const cv::Mat& data) {
  Cells made;
  if (data.empty() || shape_of(data).size() != 2) return made;
  const int height = data.rows, width = data.cols;
  made.data = std::make_unique<QCPColorMapData>(width, height, QCPRange(0.5, width - 0.5),
                                                QCPRange(-(height - 0.5), -0.5));
  fill_squared_magnitude(data, *made.data);
  // A map of more than 100 cells each way is drawn one pixel per cell: its
  // picture is made here too, off the thread that shows it.
  made.range = made.data->dataBounds();
  if (width > 100 && height > 100 && QCPRange::validRange(made.range))
    made.image = map_image(*made.data, made.range);
  return made;
}

PlotCanvas::Cells PlotCanvas::plot_cells(Cells cells) {
  try {
    if (!cells.data) {
      if (logger) logger->warn("PlotCanvas received None data");
      return {};
    }
    return show_cells(std::move(cells));
  } catch (const std::exception& e) {
    if (logger) logger->error("PlotCanvas.plot() error: {}", e.what());
    return {};
  }
}

bool PlotCanvas::shows_map(int width, int height) const {
  if (!_cax || _cax->data()->keySize() != width || _cax->data()->valueSize() != height)
    return false;
  // Only the figure as plot leaves it: derived canvases may have drawn more.
  return plottableCount() == 1 && itemCount() == 0 && plotLayout()->rowCount() == 2 &&
         plotLayout()->columnCount() == 2 && plotLayout()->hasElement(0, 1) == false &&
         qobject_cast<QCPTextElement*>(plotLayout()->element(0, 0));
}

PlotCanvas::Cells PlotCanvas::show_cells(Cells cells) {
  const int width = cells.data->keySize(), height = cells.data->valueSize();
  // A picture of the shape on show takes over its map: the figure looks as
  // a new one would, without a new map, colour bar and layout.
  const bool reuse = shows_map(width, height);
  if (!reuse) {
    clear_figure();
    QCPAxis* y = axes->axis(QCPAxis::atLeft);
    // Row 0 at the top: row r lies at -(r + 0.5) on an upright axis labelled
    // without the sign. A reversed axis would have the map turn its picture
    // over, a copy of a frame-sized picture, at every draw.
    y->setTicker(QSharedPointer<RowTicker>::create());
    _cax = new QCPColorMap(axes->axis(QCPAxis::atBottom), y);
    _cax->setInterpolate(false);
    colorbar = new QCPColorScale(this);
    plotLayout()->addElement(0, 1, colorbar);
    // The bar spans the image's height.
    axes->setMarginGroup(QCP::msTop | QCP::msBottom, margins_);
    colorbar->setMarginGroup(QCP::msTop | QCP::msBottom, margins_);
    _cax->setColorScale(colorbar);
    // After the scale: attaching takes over the scale's own gradient.
    _cax->setGradient(QCPColorGradient::gpHot);
  }
  Cells shown_before;
  shown_before.data = MapAccess::swap_cells(*_cax, std::move(cells.data));
  _cax->rescaleDataRange(false);
  if (!cells.image.isNull() && _cax->dataRange() == cells.range)
    shown_before.image = MapAccess::swap_image(*_cax, std::move(cells.image));
  // Column 0 at the left, both axes counting pixels.
  axes->axis(QCPAxis::atBottom)->setRange(0, width);
  axes->axis(QCPAxis::atLeft)->setRange(-height, 0);
  if (!reuse) {
    finish_axes();
    return shown_before;
  }
  qobject_cast<QCPTextElement*>(plotLayout()->element(0, 0))->setText(plot_title);
  replot();
  return shown_before;
}

void PlotCanvas::draw(const cv::Mat& data) {
  const std::vector<int> shape = shape_of(data);
  if (shape.size() == 2) {
    show_cells(cells_of(data));
    return;
  }
  const int height = shape.at(0), width = shape.at(1);
  if (shape.size() != 3) {
    clear_figure();
    if (logger) logger->info("Wrong array shape for imshow");
    return;
  }
  clear_figure();
  const int channels = shape[2];
  if (channels != 3 && channels != 4)
    throw ValueError("Invalid shape " + shape_text(shape) + " for image data");
  const cv::Mat image = squared_magnitude(data);
  QCPAxis* x = axes->axis(QCPAxis::atBottom);
  QCPAxis* y = axes->axis(QCPAxis::atLeft);
  // Column 0 at the left, row 0 at the top, both axes counting pixels.
  x->setRange(0, width);
  y->setRange(0, height);
  y->setRangeReversed(true);
  auto* picture = new QCPItemPixmap(this);
  picture->setClipAxisRect(axes);
  for (QCPItemPosition* corner : {picture->topLeft, picture->bottomRight}) corner->setAxes(x, y);
  picture->topLeft->setCoords(0, 0);
  picture->bottomRight->setCoords(width, height);
  picture->setScaled(true, Qt::IgnoreAspectRatio);
  picture->setPixmap(QPixmap::fromImage(colour_image(image, height, width, channels)));
  finish_axes();
}

}  // namespace pelorix::gui
