#include "GUI/settings_widgets/step_dialog.hpp"

namespace pelorix::gui {

// Filled by the step dialogs as they are built.
const std::vector<StepDialogClasses>& MAPPING_POSTPROC_TO_WIDGET() {
  static const std::vector<StepDialogClasses> table;
  return table;
}

}  // namespace pelorix::gui
