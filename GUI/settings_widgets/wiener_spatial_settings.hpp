// The settings window of the spatially varying Wiener step (wienerSpatial):
// the patch grid and blend width, the Wiener parameters, the per-patch
// sigmas in a table, their heat maps, the kernel of the selected patch and
// the grid drawn over the image.
#pragma once

#include <QWidget>
#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <utility>

#include "GUI/settings_widgets/grid_layout_diagram.hpp"
#include "GUI/settings_widgets/step_dialog.hpp"
#include "GUI/settings_widgets/wiener_canvases.hpp"
#include "GUI/widgets/number_field.hpp"
#include "common/log.hpp"

class QDoubleValidator;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace pelorix::gui {

class WS_Settings : public QWidget, public StepDialog {
  Q_OBJECT

 public:
  WS_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file);

  // Loads the step's entry (defaults where it has none) and shows the window.
  void prepare_and_show() override;
  QWidget* window() override { return this; }
  void apply() override { applySettings(); }

  // Writes the window's values into the entry, all or nothing (see
  // apply_step_entry); a value the step would refuse, such as a sigma cell of
  // 0, is named in a message and nothing is written.
  void applySettings();
  void closeWindow();

  // The per-patch maps of the table (grid rows x columns of doubles); a
  // missing or unreadable cell takes the global sigma of its axis.
  std::pair<cv::Mat, cv::Mat> _read_sigma_maps() const;
  void _rebuild_sigma_table(int rows, int cols);
  void _fill_sigma_table_internal();
  void _fill_sigma_table();
  void _update_all_visualizations();
  void _update_heatmaps();
  void _update_kernel_preview();
  void _update_grid_diagram();
  void _on_grid_changed();
  void _on_params_changed();
  void _on_sigma_cell_changed(int row, int col);
  void _on_sigma_cell_clicked(int row, int col);

  Manager& manager;
  log::Logger logger;
  SaveCallback save_to_file;
  QDoubleValidator* posDoubleValidator;
  std::pair<int, int> _selected_patch{0, 0};
  bool _suppress_updates = false;

  QSpinBox* gridRowsSpin;
  QSpinBox* gridColsSpin;
  QSpinBox* blendWidthSpin;
  QLineEdit* signalPowerEdit;
  QLineEdit* noisePowerEdit;
  QSpinBox* kernelSizeSpin;
  QLineEdit* sigmaXEdit;
  QLineEdit* sigmaYEdit;
  QGroupBox* sigmaMapGroup;
  QTableWidget* sigmaTable;
  QPushButton* fillButton;
  SigmaMapCanvas* sigmaXCanvas;
  SigmaMapCanvas* sigmaYCanvas;
  KernelPreviewCanvas* kernelCanvas;
  GridLayoutDiagram* gridDiagram;
  QPushButton* saveButton;
  QPushButton* cancelButton;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _init_ui();
};

}  // namespace pelorix::gui
