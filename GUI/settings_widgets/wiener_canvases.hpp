// The pictures of the spatial Wiener dialog: the two colour maps it uses,
// the per-patch sigma heat map and the kernel preview.
#pragma once

#include <array>
#include <opencv2/core/mat.hpp>

#include "GUI/settings_widgets/plot_canvas.hpp"

namespace pelorix::gui {

// Red, green, blue in 0..1 of a level t in 0..1 (clamped; NaN counts as 0).
using Rgb = std::array<double, 3>;
// "hot": black through red and yellow to white. Red rises from 0.0416 at 0
// to 1 at 0.365079, green from 0 there to 1 at 0.746032, blue from 0 there
// to 1 at 1.
Rgb hot_colour(double t);
// "seismic": dark blue (0, 0, 0.3) through blue, white at the middle and
// red to dark red (0.5, 0, 0), linear between five even stops.
Rgb seismic_colour(double t);
// The same maps as plot gradients: stops at the maps' own corners, so the
// plot's linear interpolation draws them exactly.
QCPColorGradient hot_gradient();
QCPColorGradient seismic_gradient();

// One false-colour cell per patch, annotated with its value.
class SigmaMapCanvas : public PlotCanvas {
  Q_OBJECT

 public:
  using PlotCanvas::PlotCanvas;

  // Draws a 2-D map: "hot" from its minimum to its maximum, a colour bar,
  // each cell's value with two decimals (black above half the maximum, white
  // otherwise), row 0 at the top. Never throws: failures are logged as
  // "SigmaMapCanvas.plot_sigma_map error: ..." and leave what was drawn.
  void plot_sigma_map(const cv::Mat& sigma_map);

 private:
  QCPMarginGroup* margins_ = new QCPMarginGroup(this);
};

// The kernel of one patch on a diverging map whose middle is zero.
class KernelPreviewCanvas : public PlotCanvas {
  Q_OBJECT

 public:
  explicit KernelPreviewCanvas(log::Logger logger, QWidget* parent = nullptr, double width = 5,
                               double height = 4, double dpi = 100, QString plot_title = QString());

  // Draws the kernel with "seismic" over -vmax .. vmax (vmax the largest
  // magnitude, 1 when that is 0 or not a number), square cells, a colour bar
  // and the title plot_title + title_suffix. Never throws: failures are
  // logged as "KernelPreviewCanvas.plot_kernel error: ...".
  void plot_kernel(const cv::Mat& kernel, const QString& title_suffix = QString());

 private:
  QCPMarginGroup* margins_ = new QCPMarginGroup(this);
  bool square_cells_ = false;  // a kernel is shown
};

}  // namespace pelorix::gui
