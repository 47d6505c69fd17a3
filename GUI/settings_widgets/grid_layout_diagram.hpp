// The patch grid of the spatial Wiener step drawn to scale: the image at its
// aspect ratio, the patches, the blend bands on the inner borders, the
// selected patch and a caption. It only displays.
#pragma once

#include <QColor>
#include <QRect>
#include <QWidget>
#include <optional>
#include <utility>
#include <vector>

namespace pelorix::gui {

// Where the diagram draws, in widget pixels.
struct GridGeometry {
  QRect image;                 // the image outline
  std::vector<QRect> patches;  // row by row
  std::vector<QRect> bands;    // vertical bands left to right, then horizontal ones top down
};

// The layout of a rows x cols grid with blend bands of `blend_width` image
// pixels over an image_w x image_h image, fitted into a widget of
// width x height with a 10-pixel margin. All counts are at least 1 (the blend
// width 0 or more); no bands for a single patch or blend 0.
GridGeometry grid_geometry(int width, int height, int rows, int cols, int blend_width, int image_h,
                           int image_w);

class GridLayoutDiagram : public QWidget {
  Q_OBJECT

 public:
  static inline const QColor PLX_RED{"#d44b38"};
  static inline const QColor GRID_BORDER{"#888888"};
  static inline const QColor BLEND_COLOR{212, 75, 56, 60};
  static inline const QColor BG_COLOR{"#2d2d2d"};
  static inline const QColor TEXT_COLOR{"#e0e0e0"};

  explicit GridLayoutDiagram(QWidget* parent = nullptr);

  // Stores the grid (rows, columns and image sides at least 1, blend at
  // least 0) and repaints.
  void set_grid(int rows, int cols, int blend_width, int image_h, int image_w);
  // A negative row or column clears the selection.
  void set_selected_patch(int row, int col);

  // "Grid: 2×3   Image: 1440×1080   Blend: 16px" (no blend part at 0).
  QString caption() const;

  int _grid_rows = 1;
  int _grid_cols = 1;
  int _blend_width_px = 16;
  int _image_h = 1080;
  int _image_w = 1920;
  std::optional<std::pair<int, int>> _selected_patch;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace pelorix::gui
