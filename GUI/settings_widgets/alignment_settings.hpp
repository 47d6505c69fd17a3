// The settings dialog of the channel alignment step (colour mode): capture
// the raw colour planes, calculate the red and blue 2x3 transforms onto green
// (with an optional depth estimate), preview the corrected capture, and store
// the transforms, the motion type and the depth parameters with Apply.
#pragma once

#include <QSize>
#include <QString>
#include <array>
#include <opencv2/core.hpp>
#include <optional>

#include "GUI/settings_widgets/base.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace pelorix::gui {

class ChannelAlignment_Settings : public PostProcSettings_widget {
  Q_OBJECT

 public:
  ChannelAlignment_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file,
                            const QString& window_title = QStringLiteral("RGB Channel Alignment"),
                            QSize window_size = QSize(950, 580));

  // Reloads every control Apply writes from the step's entry, then shows the
  // dialog; the captured images, the calculated transforms and the depth
  // label stay.
  void prepare_and_show() override;
  // All fields are read and checked before any is written.
  bool applySettings(Dict& pp_settings) override;

  // The three numbered steps.
  void capture_frame();
  void calculate_transform();
  void apply_to_captured();
  // The lens preset's six baseline fields (0 "Round RGB", 1 "Rect RGB").
  void _on_lens_type_changed(int index);
  // An 8-bit RGB image, fitted into the label.
  void _display_frame(const cv::Mat& frame, QLabel* label);

  QLabel* captured_label = nullptr;
  QLabel* corrected_label = nullptr;
  QPushButton* capture_button = nullptr;
  QPushButton* calculate_button = nullptr;
  QPushButton* preview_button = nullptr;
  QComboBox* motion_combo = nullptr;
  std::array<std::array<QLineEdit*, 3>, 2> red_matrix_inputs{};
  std::array<std::array<QLineEdit*, 3>, 2> blue_matrix_inputs{};
  QLabel* red_score_label = nullptr;
  QLabel* blue_score_label = nullptr;
  QCheckBox* depth_checkbox = nullptr;
  QLabel* depth_estimate_label = nullptr;
  QComboBox* lens_type_combo = nullptr;
  QComboBox* depth_mode_combo = nullptr;
  QLineEdit* focal_length_input = nullptr;
  QLineEdit* pixel_pitch_input = nullptr;
  QLabel* computed_focal_label = nullptr;
  QLineEdit* baseline_RG_input = nullptr;
  QLineEdit* baseline_RG_angle_input = nullptr;
  QLineEdit* baseline_GB_input = nullptr;
  QLineEdit* baseline_GB_angle_input = nullptr;
  QLineEdit* baseline_RB_input = nullptr;
  QLineEdit* baseline_RB_angle_input = nullptr;

  // The last capture (raw planes, float64) and its 8-bit preview; empty until then.
  cv::Mat captured_red, captured_green, captured_blue, captured_image;
  // The transforms of the last calculation, which Preview uses.
  std::optional<cv::Matx23d> _last_red_transform, _last_blue_transform;

 private:
  // The depth parameters typed as numbers, by their settings key, in the
  // order of the entry: focal length and pixel pitch first.
  std::array<std::pair<const char*, QLineEdit*>, 8> depth_number_fields() const;
  void load_from_entry(const Dict& entry);
  void set_focal_label(double focal_mm, double pitch_um);
};

}  // namespace pelorix::gui
