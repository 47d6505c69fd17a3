// The white-balance window (colour mode): three channel gains typed or
// computed from a capture's channel means in a region of interest, or the
// captured raw planes stored for per-pixel correction, with previews.
//
// A window of its own (not the step dialog base), but its Apply keeps the
// same protocol: every field is read and checked first, a refused update
// puts the settings back, and nothing is saved then.
#pragma once

#include <QWidget>
#include <opencv2/core.hpp>

#include "GUI/settings_widgets/step_dialog.hpp"
#include "GUI/widgets/number_field.hpp"
#include "common/log.hpp"

class QButtonGroup;
class QDoubleValidator;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QShowEvent;
class QHBoxLayout;
class QVBoxLayout;
class QGridLayout;

namespace pelorix::gui {

class WB_Settings : public QWidget, public StepDialog {
  Q_OBJECT

 public:
  WB_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file);

  // Fills the gains, the mode, the region of interest and the calibration
  // planes from the step's entry, resets the previews and shows the window.
  // Errors reach the caller.
  void prepare_and_show() override;
  QWidget* window() override { return this; }
  // The Apply button: applySettings with its failure shown.
  void apply() override;

  // The capture: the display frame, then (colour mode) the raw planes and
  // the pipeline's planar output with their previews.
  void update_image_button_clicked();
  void on_mode_changed();
  // Captures, then stores the planes (matrix mode) or computes and applies
  // three gains from the channel means in the region of interest (scalar).
  void calculate_wb_button_clicked();
  void apply_manual_gains_button_clicked();
  void update_scalar_preview_images();
  // Writes the entry, hands the settings to the Manager and saves; false
  // when nothing was changed. Errors reach the caller with the settings as
  // they were.
  bool applySettings();
  void closeWindow();

  // A gain field's text as stored: 0.001 .. 10.0 with three decimals, 1.0
  // for text that is no number.
  static double _clamp_gain(const QString& text);

  Manager& manager;
  log::Logger logger;
  SaveCallback save_to_file;
  int recalc = 0;
  bool _calibration_dirty = false;
  int matrix_enabled = 0;
  double display_height = 0.0;
  int display_width = 0;
  cv::Mat img, img_red, img_green, img_blue;
  cv::Mat _wb_buf_red, _wb_buf_green, _wb_buf_blue;
  QDoubleValidator* posDoubleValidator = nullptr;

  QLineEdit* wb_red_gain_text = nullptr;
  QLineEdit* wb_green_gain_text = nullptr;
  QLineEdit* wb_blue_gain_text = nullptr;
  QLineEdit* wb_roi_center_x_text = nullptr;
  QLineEdit* wb_roi_center_y_text = nullptr;
  QLineEdit* wb_roi_width_text = nullptr;
  QLineEdit* wb_roi_height_text = nullptr;
  QRadioButton* rb_scalar = nullptr;
  QRadioButton* rb_matrix = nullptr;
  QButtonGroup* mode_button_group = nullptr;
  QPushButton* update_image_button = nullptr;
  QPushButton* calculate_wb_button = nullptr;
  QPushButton* apply_manual_gains_button = nullptr;
  QPushButton* saveButton = nullptr;
  QPushButton* cancelButton = nullptr;
  QLabel* wb_label = nullptr;
  QLabel* wb_label_red = nullptr;
  QLabel* wb_label_green = nullptr;
  QLabel* wb_label_blue = nullptr;

  QVBoxLayout* layout = nullptr;
  QHBoxLayout* mainHLayout = nullptr;
  QVBoxLayout* containerLayoutLeft = nullptr;
  QGridLayout* imageGridLayout = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void set_preview_size(int rows, int columns);
  // Runs a button's action: an error is logged and shown, never thrown on.
  void guarded(const char* action, const std::function<void()>& step);
  std::pair<int64_t, int64_t> rgb_size() const;
};

}  // namespace pelorix::gui
