#include "GUI/settings_widgets/step_dialog.hpp"

#include <map>

namespace pelorix::gui {

namespace {

using FactoryTable = std::map<std::string, StepDialogFactory, std::less<>>;

// The table, with the program's own classes in it before its first use.
FactoryTable& factories() {
  static FactoryTable table;
  static bool builtins = false;
  if (!builtins) {
    builtins = true;  // set first: register_step_dialogs comes back through here
    register_step_dialogs();
  }
  return table;
}

}  // namespace

void save_then_log(const SaveCallback& save, const log::Logger& logger, std::string saved_line) {
  auto log_line = [logger, line = std::move(saved_line)] {
    if (logger) logger->info("{}", line);
  };
  // Without a save there is no write to wait for: the line at once.
  if (save)
    save(std::move(log_line));
  else
    log_line();
}

void register_step_dialog(std::string class_name, StepDialogFactory factory) {
  factories()[std::move(class_name)] = std::move(factory);
}

const StepDialogFactory* step_dialog_factory(std::string_view class_name) {
  auto& table = factories();
  auto it = table.find(class_name);
  return it == table.end() ? nullptr : &it->second;
}

std::unique_ptr<StepDialog> make_step_dialog(std::string_view class_name, std::string_view pp_key,
                                             Manager& manager, const log::Logger& logger,
                                             SaveCallback save_to_file) {
  const StepDialogFactory* factory = class_name.empty() ? nullptr : step_dialog_factory(class_name);
  if (!factory) return nullptr;
  auto dialog = (*factory)(manager, logger, std::move(save_to_file));
  if (dialog && !pp_key.empty()) dialog->bind_pp_key(std::string(pp_key));
  return dialog;
}

}  // namespace pelorix::gui
