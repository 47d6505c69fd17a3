// The "PP" page: the chain editor (available steps by category, the current
// chain and its buttons), the pipeline compiler, the display crop, and the
// thread count with the speed test.
#pragma once

#include <QString>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "GUI/docks/settings_dock/pipeline_registry_view.hpp"
#include "GUI/docks/settings_dock/settings_tab.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace pelorix::gui {

// Category title and its step keys, in the order they are listed.
using PPCategory = std::pair<std::string, std::vector<std::string>>;
const std::vector<PPCategory>& _PP_CATEGORIES();

inline constexpr const char* _HEADER_ROLE_TAG = "__pp_header__";
inline constexpr const char* _CUSTOM_PIPELINE_HEADER = "Custom Pipelines";
inline constexpr const char* _CUSTOM_MODE_MISMATCH_TOOLTIP =
    "Compiled pipeline is not compatible with the current camera mode\n"
    "(mono vs. color). Switch the camera mode to enable this entry.";

// A category header row ("── title ──"): neither enabled nor selectable.
QListWidgetItem* _make_header_item(const QString& text);
// A compiled pipeline that does not fit the camera's mode: shown, enabled,
// not selectable, with the mismatch tooltip.
QListWidgetItem* _make_mode_mismatch_item(const QString& text);
// Rebuilds the list: the offered keys under their categories, then the
// registry's compiled pipelines, then the other offered keys.
void _populate_pp_available(QListWidget* list_widget, const std::vector<std::string>& pp_keys,
                            const PipelineRegistryView& registry);

class PostprocTab : public SettingsTab {
 public:
  // `registry` null: no compiled pipelines.
  PostprocTab(Manager& manager, log::Logger logger, const CallbackMap& callbacks,
              std::shared_ptr<const PipelineRegistryView> registry = nullptr);

  // Both lists from the session: available rows from its settings keys, the
  // chain from its pipeline's steps. Nothing without a session.
  void refresh_from_session() override;
  // The offered names in row order (every row but the headers).
  std::vector<std::string> get_pp_names() const;

  std::shared_ptr<const PipelineRegistryView> registry;

  // "Pipeline"
  QListWidget* pp_available = nullptr;
  QPushButton* pp_addButton = nullptr;
  QPushButton* pp_removeButton = nullptr;
  QListWidget* pp_pipeline = nullptr;
  QPushButton* pp_upButton = nullptr;
  QPushButton* pp_downButton = nullptr;
  QPushButton* pp_settings_button = nullptr;
  QPushButton* pp_pipeline_info_button = nullptr;
  // "Pipeline Compiler"
  QPushButton* compile_pipeline_button = nullptr;
  QPushButton* load_compiled_button = nullptr;
  QLabel* compile_status_label = nullptr;
  // "Display"
  QVBoxLayout* _crop_layout = nullptr;
  QLineEdit* displayCropMonoCenterRowEdit = nullptr;
  QLineEdit* displayCropMonoCenterColEdit = nullptr;
  QLineEdit* displayCropMonoHeightEdit = nullptr;
  QLineEdit* displayCropMonoWidthEdit = nullptr;
  QLineEdit* displayCropClrCenterRowEdit = nullptr;
  QLineEdit* displayCropClrCenterColEdit = nullptr;
  QLineEdit* displayCropClrHeightEdit = nullptr;
  QLineEdit* displayCropClrWidthEdit = nullptr;
  QCheckBox* displayCropAutoCheckbox = nullptr;
  QCheckBox* displayCropPreviewCheckbox = nullptr;
  QCheckBox* displayCropEnableCheckbox = nullptr;
  // "Advanced" (the main window wires the spin box and the button itself)
  QSpinBox* ompThreadSpin = nullptr;
  QPushButton* speedTestButton = nullptr;
  QProgressBar* speedTestProgress = nullptr;
  QLabel* speedTestStatus = nullptr;

 protected:
  std::vector<Wire> wiring() override;
  void _setup_ui() override;
  void _setup_display_crop();
  void _setup_advanced(QVBoxLayout* layout);
};

}  // namespace pelorix::gui
