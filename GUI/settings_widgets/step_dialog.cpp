#include "GUI/settings_widgets/step_dialog.hpp"

#include <QLineEdit>
#include <map>

#include "GUI/widgets/message_window.hpp"
#include "GUI/widgets/number_field.hpp"
#include "common/errors.hpp"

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

void report_apply_failure(QWidget* window, const log::Logger& logger, const std::string& name,
                          const std::exception& error) {
  const auto* known = dynamic_cast<const Error*>(&error);
  const std::string kind = known ? known->kind() : "Exception";
  if (logger) logger->error("Failed to apply {} settings: {}: {}", name, kind, error.what());
  if (const auto* refused = dynamic_cast<const FieldRefused*>(&error))
    mark_refused(refused->field, QString::fromStdString(refused->what()));
  // The reason of a refusal is written for the user; the kind is the program's word.
  const bool refusal = dynamic_cast<const ValueError*>(&error) != nullptr;
  const std::string reason = refusal ? error.what() : kind + ": " + error.what();
  MessageWindow::critical(window, QStringLiteral("Settings Error"),
                          QStringLiteral("Could not apply %1 settings:\n\n%2")
                              .arg(QString::fromStdString(name), QString::fromStdString(reason)));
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
