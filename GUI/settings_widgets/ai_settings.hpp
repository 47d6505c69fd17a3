// The dialogs of the AI steps: fingerprint ridge extraction, gesture
// detection, enhancement versions 1 and 2 (the qai plug-ins) and the partner
// enhancement (ixa_ai). Each switches its step and shows whether its plug-in
// files and a CUDA device are present; the enhancement dialogs also compare
// the colour channel size with the model's fixed input size.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "GUI/settings_widgets/base.hpp"
#include "plugins/plugin_paths.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QSpinBox;

namespace pelorix::gui {

// ------------------------------------------------------------ availability

// A plug-in's own check and the CUDA check, bound anew at every look.
struct PluginChecks {
  std::function<bool()> available;
  std::function<bool()> cuda;
};
// None when the plug-in package or one of its checks cannot be had.
using PluginBinder = std::function<std::optional<PluginChecks>()>;
// The checks of a package tree: `check` over the tree and its CUDA runtime.
PluginBinder checks_over(bool (*check)(const plugins::AIPackageTree&), plugins::AIPackageTree tree);

struct AvailabilityTexts {
  const char* ready;           // green
  const char* no_cuda;         // orange: files present, no CUDA device
  const char* missing;         // orange: files missing, whatever CUDA says
  const char* module_missing;  // orange
  const char* error_prefix;    // red, followed by the error's text
};

// The one availability routine: both checks are called, in that order,
// before anything is shown; nothing escapes it.
void show_availability(QLabel* label, const PluginBinder& bind, const AvailabilityTexts& texts);

// ------------------------------------------------------------ model sizes

// A model's fixed input size as the AI wrapper reports it: (rows, columns),
// or something shorter or non-positive when it cannot be had. An absent
// function stands for a wrapper without that query. Index, type and
// attribute errors count as "cannot be had"; other errors are raised.
using SizeAnswer = std::vector<double>;
struct ModelSizeQuery {
  std::function<SizeAnswer()> static_model_input_size;
  std::function<SizeAnswer(int model_size)> v2_model_input_size;
};
// The program's own: no static-model query (the plug-in offers none), and
// the version 2 sizes from cget_enhancement_v2_model_size.
ModelSizeQuery wrapper_model_sizes();

using Size2 = std::pair<double, double>;  // (rows, columns)

// ------------------------------------------------------------ the dialogs

// What the five dialogs share: the step key, the parameter group, the
// status line and its routine.
class AIStepDialog : public PostProcSettings_widget {
  Q_OBJECT

 public:
  void _update_availability_status();

  std::vector<Handles> handles;
  ParameterSpec parameters;
  QLabel* status_label = nullptr;
  // The plug-in's checks; the installed package's unless replaced (tests).
  PluginBinder bind_checks;

 protected:
  AIStepDialog(Manager& manager, log::Logger logger, SaveCallback save_to_file,
               const QString& window_title, QSize window_size, std::string key, PluginBinder checks,
               const AvailabilityTexts& texts);
  // The step's entry, or an empty one.
  Dict stored_entry() const;
  QCheckBox* check_box(const char* label) const;
  QLabel* add_label(const QString& text, const char* style = nullptr, bool wrap = true,
                    int min_height = 0);
  // The status line (filled at once).
  void add_status_label();

 private:
  const AvailabilityTexts& texts_;
};

class PLXai_Fingerprint_Settings : public AIStepDialog {
  Q_OBJECT

 public:
  PLXai_Fingerprint_Settings(
      Manager& manager, log::Logger logger, SaveCallback save_to_file,
      const QString& window_title = QStringLiteral("PLXai Fingerprint Ridge Extraction Settings"),
      QSize window_size = QSize(400, 350));
  void prepare_and_show() override;
  bool applySettings(Dict& pp_settings) override;

  QComboBox* channel_combobox;
  QSpinBox* ppi_spinbox;
};

class PLXai_Gesture_Settings : public AIStepDialog {
  Q_OBJECT

 public:
  PLXai_Gesture_Settings(
      Manager& manager, log::Logger logger, SaveCallback save_to_file,
      const QString& window_title = QStringLiteral("PLXai Gesture Detection Settings"),
      QSize window_size = QSize(400, 300));
  void prepare_and_show() override;
  bool applySettings(Dict& pp_settings) override;
};

class PLXai_Enhancement_Settings : public AIStepDialog {
  Q_OBJECT

 public:
  PLXai_Enhancement_Settings(
      Manager& manager, log::Logger logger, SaveCallback save_to_file,
      const QString& window_title = QStringLiteral("PLXai Enhancement Settings"),
      QSize window_size = QSize(400, 350));
  void prepare_and_show() override;
  bool applySettings(Dict& pp_settings) override;

  void _update_size_warning(int state);
  // `rgb_image_size` of `basic`: (400, 400) when missing, (0, 0) when unreadable.
  Size2 _get_current_image_size() const;
  // The static model's input size, (400, 400) when it cannot be had.
  Size2 _get_static_model_size() const;

  QLabel* warning_label;
  ModelSizeQuery sizes = wrapper_model_sizes();
};

class PLXai_Enhancement_V2_Settings : public AIStepDialog {
  Q_OBJECT

 public:
  PLXai_Enhancement_V2_Settings(
      Manager& manager, log::Logger logger, SaveCallback save_to_file,
      const QString& window_title = QStringLiteral("PLXai Enhancement V2 Settings"),
      QSize window_size = QSize(440, 360));
  void prepare_and_show() override;
  bool applySettings(Dict& pp_settings) override;

  void _update_size_warning(const QString& model_size_text);
  // `rgb_image_size` of `basic`, (0, 0) when missing or unreadable.
  Size2 _get_current_image_size() const;
  // The model's input size, (0, 0) when it cannot be had.
  Size2 _get_v2_model_size(int model_size) const;

  QComboBox* model_combobox;
  QLabel* warning_label;
  ModelSizeQuery sizes = wrapper_model_sizes();
};

class IXAAI_Enhancement_Settings : public AIStepDialog {
  Q_OBJECT

 public:
  IXAAI_Enhancement_Settings(
      Manager& manager, log::Logger logger, SaveCallback save_to_file,
      const QString& window_title = QStringLiteral("IXA AI Enhancement Settings"),
      QSize window_size = QSize(400, 350));
  void prepare_and_show() override;
  bool applySettings(Dict& pp_settings) override;

  void _update_size_warning(int state);

  QLabel* warning_label;
};

}  // namespace pelorix::gui
