#include "GUI/settings_widgets/wiener_canvases.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>

#include "common/errors.hpp"

namespace pelorix::gui {

namespace {

double level(double t) { return std::isnan(t) ? 0.0 : std::clamp(t, 0.0, 1.0); }

// Linear between (x0, y0) and (x1, y1), flat outside.
double ramp(double t, double x0, double y0, double x1, double y1) {
  if (t <= x0) return y0;
  if (t >= x1) return y1;
  return y0 + (y1 - y0) * (t - x0) / (x1 - x0);
}

constexpr double kHotRed = 0.365079, kHotGreen = 0.746032;
constexpr Rgb kSeismicStops[] = {
    {0.0, 0.0, 0.3}, {0.0, 0.0, 1.0}, {1.0, 1.0, 1.0}, {1.0, 0.0, 0.0}, {0.5, 0.0, 0.0}};

QColor colour_of(const Rgb& c) { return QColor::fromRgbF(c[0], c[1], c[2]); }

QCPColorGradient gradient_at(std::initializer_list<double> stops, Rgb (*colour)(double)) {
  QCPColorGradient g;
  g.clearColorStops();
  g.setColorInterpolation(QCPColorGradient::ciRGB);
  g.setLevelCount(256);
  for (double s : stops) g.setColorStopAt(s, colour_of(colour(s)));
  return g;
}

// The 2-D array as doubles.
cv::Mat as_doubles(const cv::Mat& m) {
  if (m.dims != 2 || m.channels() != 1)
    throw ValueError("a map must be a two-dimensional array of numbers");
  cv::Mat d;
  m.convertTo(d, CV_64F);
  return d;
}

// numpy's max: NaN as soon as one element is NaN.
double nan_max(const cv::Mat& d) {
  double top = -INFINITY;
  for (int r = 0; r < d.rows; ++r)
    for (int c = 0; c < d.cols; ++c) {
      const double v = d.at<double>(r, c);
      if (std::isnan(v)) return v;
      top = std::max(top, v);
    }
  return top;
}

// One flat cell per element centred on (column, row), row 0 at the top, with
// its colour bar beside the axes.
QCPColorMap* cell_image(QCustomPlot* plot, QCPAxisRect* axes, QCPMarginGroup* margins,
                        const cv::Mat& d, const QCPColorGradient& gradient, QCPColorScale*& bar) {
  QCPAxis* x = axes->axis(QCPAxis::atBottom);
  QCPAxis* y = axes->axis(QCPAxis::atLeft);
  auto* image = new QCPColorMap(x, y);
  image->setInterpolate(false);
  QCPColorMapData* cells = image->data();
  cells->setSize(d.cols, d.rows);
  cells->setRange(QCPRange(0, d.cols - 1), QCPRange(0, d.rows - 1));
  for (int r = 0; r < d.rows; ++r)
    for (int c = 0; c < d.cols; ++c) cells->setCell(c, r, d.at<double>(r, c));
  x->setRange(-0.5, d.cols - 0.5);
  y->setRange(-0.5, d.rows - 0.5);
  y->setRangeReversed(true);
  bar = new QCPColorScale(plot);
  plot->plotLayout()->addElement(0, 1, bar);
  axes->setMarginGroup(QCP::msTop | QCP::msBottom, margins);
  bar->setMarginGroup(QCP::msTop | QCP::msBottom, margins);
  image->setColorScale(bar);
  // After the scale: attaching takes over the scale's own gradient.
  image->setGradient(gradient);
  return image;
}

// A title that asks for no width of its own: it wraps at its spaces where
// the plot is narrower than its text, and is as tall as its lines are at the
// plot's width. A long caption (a far patch, large sigmas) then never widens
// the window.
class WrappingTitle : public QCPTextElement {
 public:
  WrappingTitle(QCustomPlot* plot, const QString& text) : QCPTextElement(plot, text) {
    setTextFlags(Qt::AlignCenter | Qt::TextWordWrap);
  }

 protected:
  QSize minimumOuterSizeHint() const override {
    return {mMargins.left() + mMargins.right(), outer_height()};
  }
  QSize maximumOuterSizeHint() const override { return {QWIDGETSIZE_MAX, outer_height()}; }

 private:
  // The title spans the plot's whole width.
  int outer_height() const {
    const int width =
        std::max(1, mParentPlot->viewport().width() - mMargins.left() - mMargins.right());
    const QRect room(0, 0, width, QWIDGETSIZE_MAX);
    const int lines = QFontMetrics(mainFont()).boundingRect(room, mTextFlags, mText).height();
    return lines + mMargins.top() + mMargins.bottom();
  }
};

// The title stands over the axes and the colour bar together, so the figure
// can be as narrow as the wider of the two allows.
void add_title(QCustomPlot* plot, const QString& title) {
  QCPLayoutGrid* layout = plot->plotLayout();
  auto* figure = new QCPLayoutGrid;
  for (int c = 0; c < layout->columnCount(); ++c)
    if (QCPLayoutElement* e = layout->element(0, c)) figure->addElement(0, c, e);
  layout->simplify();
  layout->addElement(0, 0, new WrappingTitle(plot, title));
  layout->addElement(1, 0, figure);
}

}  // namespace

Rgb hot_colour(double t) {
  t = level(t);
  return {ramp(t, 0.0, 0.0416, kHotRed, 1.0), ramp(t, kHotRed, 0.0, kHotGreen, 1.0),
          ramp(t, kHotGreen, 0.0, 1.0, 1.0)};
}

Rgb seismic_colour(double t) {
  t = level(t);
  const int i = std::min(3, int(t * 4.0));
  const double f = t * 4.0 - i;
  Rgb c;
  for (int k = 0; k < 3; ++k)
    c[k] = kSeismicStops[i][k] + (kSeismicStops[i + 1][k] - kSeismicStops[i][k]) * f;
  return c;
}

QCPColorGradient hot_gradient() { return gradient_at({0.0, kHotRed, kHotGreen, 1.0}, hot_colour); }

QCPColorGradient seismic_gradient() {
  return gradient_at({0.0, 0.25, 0.5, 0.75, 1.0}, seismic_colour);
}

void SigmaMapCanvas::plot_sigma_map(const cv::Mat& sigma_map) {
  try {
    clear_figure();
    const cv::Mat d = as_doubles(sigma_map);
    QCPColorMap* image = cell_image(this, axes, margins_, d, hot_gradient(), colorbar);
    _cax = image;
    image->rescaleDataRange(true);

    const double threshold = 0.5 * nan_max(d);
    QFont font = this->font();
    font.setPointSize(8);
    for (int r = 0; r < d.rows; ++r)
      for (int c = 0; c < d.cols; ++c) {
        const double v = d.at<double>(r, c);
        auto* text = new QCPItemText(this);
        text->setClipAxisRect(axes);
        text->position->setAxes(axes->axis(QCPAxis::atBottom), axes->axis(QCPAxis::atLeft));
        text->position->setCoords(c, r);
        text->setPositionAlignment(Qt::AlignCenter);
        text->setFont(font);
        text->setText(QString::fromStdString(fmt::format("{:.2f}", v)));
        text->setColor(v > threshold ? Qt::black : Qt::white);
      }

    add_title(this, plot_title);
    for (auto [axis, count, label] : {std::tuple{axes->axis(QCPAxis::atBottom), d.cols, "col"},
                                      std::tuple{axes->axis(QCPAxis::atLeft), d.rows, "row"}}) {
      auto ticker = QSharedPointer<QCPAxisTickerText>::create();
      for (int i = 0; i < count; ++i) ticker->addTick(i, QString::number(i));
      axis->setTicker(ticker);
      axis->setLabel(label);
    }
    replot();
  } catch (const std::exception& e) {
    if (logger) logger->error("SigmaMapCanvas.plot_sigma_map error: {}", e.what());
  }
}

KernelPreviewCanvas::KernelPreviewCanvas(log::Logger logger_, QWidget* parent, double width,
                                         double height, double dpi, QString title)
    : PlotCanvas(std::move(logger_), parent, width, height, dpi, std::move(title)) {
  // Square cells at every layout: a kernel drawn before its window was laid
  // out, or a canvas resized since, would otherwise keep the old scales.
  connect(this, &QCustomPlot::afterLayout, this, [this] {
    if (square_cells_ && axes)
      axes->axis(QCPAxis::atBottom)->setScaleRatio(axes->axis(QCPAxis::atLeft), 1.0);
  });
}

void KernelPreviewCanvas::plot_kernel(const cv::Mat& kernel, const QString& title_suffix) {
  try {
    clear_figure();
    const cv::Mat d = as_doubles(kernel);
    cv::Mat magnitude = cv::abs(d);
    const double k_max = nan_max(magnitude);
    const double vmax = k_max > 1e-12 ? k_max : 1.0;
    QCPColorMap* image = cell_image(this, axes, margins_, d, seismic_gradient(), colorbar);
    _cax = image;
    image->setDataRange(QCPRange(-vmax, vmax));

    add_title(this, plot_title + title_suffix);
    axes->axis(QCPAxis::atBottom)->setLabel("kx");
    axes->axis(QCPAxis::atLeft)->setLabel("ky");
    square_cells_ = true;
    replot();
  } catch (const std::exception& e) {
    if (logger) logger->error("KernelPreviewCanvas.plot_kernel error: {}", e.what());
  }
}

}  // namespace pelorix::gui
