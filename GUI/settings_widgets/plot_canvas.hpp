// An embeddable false-colour picture of one numeric array, with a colour bar,
// a title and pixel axes, for the settings dialogs.
#pragma once

#include <qcustomplot.h>

#include <QSize>
#include <QString>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>

#include "common/log.hpp"

namespace pelorix::gui {

class PlotCanvas : public QCustomPlot {
  Q_OBJECT

 public:
  // The figure is width x dpi by height x dpi pixels; it starts showing a
  // 100 x 100 array of ones.
  explicit PlotCanvas(log::Logger logger, QWidget* parent = nullptr, double width = 5,
                      double height = 4, double dpi = 100, QString plot_title = QString());

  // Shows |conj(x) x| of `data`: a 2-D array (a two-channel float array is
  // complex) as a "hot" colour map with a colour bar, a (rows, columns, 3 or
  // 4) array as a colour image clipped to 0..1. Never throws: no data and
  // empty data are warnings that leave the picture, an array of more than
  // three dimensions clears it, every other failure is logged as an error.
  void plot(const std::optional<cv::Mat>& data);
  // The picture of a 2-D array as plot() draws it, made on any thread (a
  // full frame's takes a while) for plot_cells; no cells for other data.
  struct Cells {
    std::unique_ptr<QCPColorMapData> data;
    QCPRange range;  // the data's bounds, which `image` was coloured for
    QImage image;    // the map's picture, when made beforehand
  };
  static Cells cells_of(const cv::Mat& data);
  // Shows what cells_of made; no cells is the warning of no data. Never
  // throws. Returns the cells and picture shown before, for the caller to
  // let go of (off the GUI thread: a full frame's take a while to free).
  Cells plot_cells(Cells cells);

  QSize sizeHint() const override;

  const double fig_width;
  const double fig_height;
  const double fig_dpi;

 protected:
  // Steps shared with derived canvases: a cleared figure with one new empty
  // axes (colour bar and image none), and the title, labels and redraw.
  void clear_figure();
  void finish_axes();

  log::Logger logger;
  QString plot_title;
  QCustomPlot* const fig = this;
  // The one axes of the figure.
  QCPAxisRect* axes = nullptr;
  // Colour bar and image of the last 2-D picture; null after any other.
  QCPColorScale* colorbar = nullptr;
  QCPColorMap* _cax = nullptr;

 private:
  void draw(const cv::Mat& data);
  // True when the figure is plot's own picture of a map of that size.
  bool shows_map(int width, int height) const;
  Cells show_cells(Cells cells);

  QCPMarginGroup* margins_ = nullptr;
};

}  // namespace pelorix::gui
