/*
 * Draws a scaled preview of an image split into rows and columns, with the blend zones between
 * neighbouring patches. grid_geometry does the arithmetic without touching a widget; the diagram
 * stores clamped inputs and passes them on at each paint. The setters just request a repaint, so
 * several changes in a row can share one.
 */
#include "GUI/settings_widgets/grid_layout_diagram.hpp"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace pelorix::gui {

namespace {

// int() of a real: toward zero.
int whole(double v) { return int(std::trunc(v)); }
// Halves rounding down for negative values as well: -3 gives -2, where plain division gives -1.
// Negative input arises when the drawing is larger than the widget.
int floor_half(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

}  // namespace

// Fits the image into the widget less 10 pixels on each side. For 220 by 160, a 100 by 100 image
// and two columns, the drawing is 140 by 140 at (40, 10) with patches 70 wide. A blend of 10
// scales to 14, so its band starts at 103, centred on the border at 110.
GridGeometry grid_geometry(int width, int height, int rows, int cols, int blend_width, int image_h,
                           int image_w) {
  rows = std::max(1, rows);
  cols = std::max(1, cols);
  blend_width = std::max(0, blend_width);
  image_h = std::max(1, image_h);
  image_w = std::max(1, image_w);
  // The minimum size keeps the area positive; a smaller widget still divides safely.
  const int w = std::max(1, width - 20), h = std::max(1, height - 20);
  const double aspect = double(image_w) / double(image_h);
  int draw_w, draw_h;
  if (double(w) / double(h) > aspect) {
    draw_h = h;
    draw_w = whole(h * aspect);
  } else {
    draw_w = w;
    draw_h = whole(w / aspect);
  }
  const int x0 = floor_half(width - draw_w), y0 = floor_half(height - draw_h);
  const double patch_w = double(draw_w) / cols, patch_h = double(draw_h) / rows;
  const double blend_w = blend_width * (double(draw_w) / image_w);
  const double blend_h = blend_width * (double(draw_h) / image_h);

  GridGeometry g;
  g.image = QRect(x0, y0, draw_w, draw_h);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      g.patches.emplace_back(whole(x0 + c * patch_w), whole(y0 + r * patch_h), whole(patch_w),
                             whole(patch_h));
  if (blend_width > 0 && (rows > 1 || cols > 1)) {
    // One band for each inner border, so a single column or row adds none in that direction.
    for (int c = 0; c < cols - 1; ++c)
      g.bands.emplace_back(whole(x0 + (c + 1) * patch_w - blend_w / 2), y0, whole(blend_w), draw_h);
    for (int r = 0; r < rows - 1; ++r)
      g.bands.emplace_back(x0, whole(y0 + (r + 1) * patch_h - blend_h / 2), draw_w, whole(blend_h));
  }
  return g;
}

GridLayoutDiagram::GridLayoutDiagram(QWidget* parent) : QWidget(parent) {
  setMinimumSize(220, 160);
}

void GridLayoutDiagram::set_grid(int rows, int cols, int blend_width, int image_h, int image_w) {
  _grid_rows = std::max(1, rows);
  _grid_cols = std::max(1, cols);
  _blend_width_px = std::max(0, blend_width);
  _image_h = std::max(1, image_h);
  _image_w = std::max(1, image_w);
  update();
}

void GridLayoutDiagram::set_selected_patch(int row, int col) {
  // A negative index clears the selection. One beyond the grid is kept but matches no patch when
  // painting.
  if (row < 0 || col < 0)
    _selected_patch.reset();
  else
    _selected_patch = std::make_pair(row, col);
  update();
}

QString GridLayoutDiagram::caption() const {
  QString text = QStringLiteral("Grid: %1×%2   Image: %3×%4")
                     .arg(_grid_rows)
                     .arg(_grid_cols)
                     .arg(_image_w)
                     .arg(_image_h);
  if (_blend_width_px > 0) text += QStringLiteral("   Blend: %1px").arg(_blend_width_px);
  return text;
}

void GridLayoutDiagram::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.fillRect(rect(), BG_COLOR);
  const GridGeometry g =
      grid_geometry(width(), height(), _grid_rows, _grid_cols, _blend_width_px, _image_h, _image_w);

  const QColor selected(212, 75, 56, 100);
  painter.setPen(QPen(GRID_BORDER, 1));
  for (int r = 0; r < _grid_rows; ++r)
    for (int c = 0; c < _grid_cols; ++c) {
      // Patches are stored row by row; set_grid clamps the counts as grid_geometry does, so the
      // index stays in range.
      const QRect& patch = g.patches[size_t(r * _grid_cols + c)];
      if (_selected_patch == std::make_pair(r, c)) painter.fillRect(patch, selected);
      painter.setPen(QPen(GRID_BORDER, 1));
      painter.drawRect(patch);
    }

  painter.setPen(Qt::NoPen);
  painter.setBrush(BLEND_COLOR);
  for (const QRect& band : g.bands) painter.drawRect(band);

  painter.setPen(QPen(PLX_RED, 2));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(g.image);

  painter.setPen(TEXT_COLOR);
  painter.drawText(5, height() - 5, caption());
}

}  // namespace pelorix::gui
