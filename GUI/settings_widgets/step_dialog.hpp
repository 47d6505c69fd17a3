// What the main window needs of a step's settings dialog, and the table from
// step key to dialog class. Dialog classes have a factory per class name,
// registered in register_step_dialogs; a key whose class has no factory yet
// simply has no dialog.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

class QWidget;

namespace pelorix {
class Manager;
}

namespace pelorix::gui {

// The main window's save for a dialog's Apply: writes the active camera's
// record and runs `written` on the GUI thread once the record is on disk. A
// write the disk refuses is shown to the user, at every Apply.
using SaveCallback = std::function<void(std::function<void()> written)>;

// Saves through `save` and logs `saved_line` at info level once the record is
// written; without a save, saves nothing and logs the line at once.
void save_then_log(const SaveCallback& save, const log::Logger& logger, std::string saved_line);

// Tells why `name`'s settings were not applied: the error line with the
// error's kind, and the "Settings Error" box over `window`. A refused value
// (a ValueError) shows its reason alone; another error is named by its kind.
// A refused field is marked with the reason.
void report_apply_failure(QWidget* window, const log::Logger& logger, const std::string& name,
                          const std::exception& error);

class StepDialog {
 public:
  virtual ~StepDialog() = default;
  // Reloads the fields from the step's current entry and shows the window.
  virtual void prepare_and_show() = 0;
  // What the window's Apply button does: the fields into the step's entry,
  // the Manager and the settings file, a failure reported by the dialog.
  virtual void apply() = 0;
  // Called once right after construction with the key the dialog was built for.
  virtual void bind_pp_key(const std::string& pp_key) {}
  // The dialog's top-level window.
  virtual QWidget* window() = 0;
};

using StepDialogFactory = std::function<std::unique_ptr<StepDialog>(
    Manager& manager, const log::Logger& logger, SaveCallback save_to_file)>;

// One row of MAPPING_POSTPROC_TO_WIDGET: an empty class name means no dialog in that mode.
struct StepDialogClasses {
  std::string_view key;
  std::string_view mono;
  std::string_view color;
};

const std::vector<StepDialogClasses>& MAPPING_POSTPROC_TO_WIDGET();

// Registers the factories of the program's dialog classes. Runs by itself
// before the factory table is first used (a later call registers them anew).
// GUI thread only, as is everything below.
void register_step_dialogs();
// Registers (or replaces) the factory of a dialog class.
void register_step_dialog(std::string class_name, StepDialogFactory factory);
// The factory of that class, or null when no module registered it.
const StepDialogFactory* step_dialog_factory(std::string_view class_name);
// Builds the dialog of a class with a factory and binds it to its key (an
// empty key binds nothing, as for application settings); null when none.
std::unique_ptr<StepDialog> make_step_dialog(std::string_view class_name, std::string_view pp_key,
                                             Manager& manager, const log::Logger& logger,
                                             SaveCallback save_to_file);

}  // namespace pelorix::gui
