// Application profiles: named set-ups of one camera (camera settings, chain
// with step settings, display geometry) stored in the settings file. Keeping
// the set (list, create, copy, delete, rename) and moving one between the
// file and the live state (load, save, disable). Outcomes go to the log.
#include <QListWidget>

#include "GUI/docks/settings_dock/app_settings_dialog.hpp"
#include "GUI/docks/settings_dock/app_tab.hpp"
#include "GUI/docks/settings_dock/postproc_tab.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/widgets/confirmation_dialog.hpp"
#include "GUI/widgets/message_window.hpp"
#include "tools/application_utils.hpp"
#include "tools/settings_utils.hpp"

namespace fs = std::filesystem;

namespace pelorix::gui {
namespace {

bool listed(const std::string& name, const fs::path& file) {
  const auto names = list_application_profiles(file);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A profile write the user asked for and the file refused: shown every time.
void show_refused_write(QWidget* parent, const QString& title, const QString& what,
                        const fs::path& file, const std::string& reason) {
  MessageWindow::critical(
      parent, title, what + QStringLiteral("\nThe stored applications are kept."),
      QStringLiteral("File: %1\nReason: %2")
          .arg(QString::fromStdString(file.string()), QString::fromStdString(reason)));
}

const Dict& dict_or_empty(const Dict& d, const char* key) {
  static const Dict empty;
  const Value* v = d.get(key);
  return v && v->is_dict() ? v->as_dict() : empty;
}

}  // namespace

fs::path Pelorix_GUI::_profile_store() const {
  return profile_store_path.empty() ? get_settings_path() : profile_store_path;
}

// ---------------------------------------------------------------- the set

void Pelorix_GUI::_populate_available_apps() {
  app_tab->refresh_app_list(list_application_profiles(_profile_store()));
}

void Pelorix_GUI::create_app() {
  AppSettingsDialog dialog(this, "", true, _profile_store());
  if (dialog.exec() != QDialog::Accepted) return;
  const std::string name = dialog.get_name();
  if (name.empty()) return;
  if (listed(name, _profile_store())) {
    logger->warn("Application '{}' already exists", name);
    return;
  }
  const auto [ok, message] = save_application_profile(name, new_profile_template(), _profile_store());
  if (!ok) {
    logger->error("Failed to create application: {}", message);
    show_refused_write(
        this, "Application Not Created",
        QString::fromStdString("The application '" + name + "' could not be created."),
        _profile_store(), message);
    return;
  }
  _populate_available_apps();
  app_tab->select_app(name);
  logger->info("Created application: {}", name);
}

void Pelorix_GUI::copy_app() {
  const auto source = app_tab->get_selected_app_name();
  if (!source) return;
  const auto [record, message] = load_application_profile(*source, _profile_store());
  if (!record) {
    logger->error("Application '{}' not found: {}", *source, message);
    return;
  }
  const std::string candidate = next_copy_name(*source, list_application_profiles(_profile_store()));
  const auto [ok, error] = save_application_profile(candidate, *record, _profile_store());
  if (!ok) {
    logger->error("Failed to copy application: {}", error);
    return;
  }
  _populate_available_apps();
  app_tab->select_app(candidate);
  logger->info("Copied '{}' to '{}'", *source, candidate);
}

void Pelorix_GUI::delete_app() {
  const auto name = app_tab->get_selected_app_name();
  if (!name) return;
  if (!ConfirmationDialog::confirm(this, "Confirm Delete",
                                   QString::fromStdString("Delete application '" + *name + "'?"),
                                   "This cannot be undone."))
    return;
  const auto [ok, message] = delete_application_profile(*name, _profile_store());
  if (!ok) {
    logger->error("Failed to delete application: {}", message);
    return;
  }
  app_tab->replace_loaded_marks(*name, std::nullopt);
  _populate_available_apps();
  logger->info("Deleted application: {}", *name);
}

void Pelorix_GUI::open_app_settings() {
  const auto old_name = app_tab->get_selected_app_name();
  if (!old_name) return;
  AppSettingsDialog dialog(this, *old_name, false, _profile_store());
  if (dialog.exec() != QDialog::Accepted) return;
  const std::string new_name = dialog.get_name();
  if (new_name.empty() || new_name == *old_name) return;
  if (listed(new_name, _profile_store())) {
    logger->warn("Application '{}' already exists", new_name);
    return;
  }
  const auto [record, message] = load_application_profile(*old_name, _profile_store());
  if (!record) {
    logger->error("Application '{}' not found: {}", *old_name, message);
    return;
  }
  const auto [ok, error] = save_application_profile(new_name, *record, _profile_store());
  if (!ok) {
    logger->error("Failed to rename application: {}", error);
    return;
  }
  if (const auto [deleted, delete_error] = delete_application_profile(*old_name, _profile_store());
      !deleted) {
    // Not renamed: the copy is taken back, so the old name alone stays.
    delete_application_profile(new_name, _profile_store());
    logger->error("Failed to rename application: {}", delete_error);
    _populate_available_apps();
    return;
  }
  app_tab->replace_loaded_marks(*old_name, new_name);
  _populate_available_apps();
  app_tab->select_app(new_name);
  logger->info("Renamed application '{}' to '{}'", *old_name, new_name);
}

// ---------------------------------------------------------------- load, save, disable

void Pelorix_GUI::load_app() {
  const auto name = app_tab->get_selected_app_name();
  if (!name) return;
  const auto [record, message] = load_application_profile(*name, _profile_store());
  if (!record) {
    logger->error("Application '{}' not found: {}", *name, message);
    return;
  }
  const Dict app = dict_or_empty(*record, "app_settings");
  // Nothing of a profile the checks refuse reaches the live state.
  if (const auto [valid, why] = validate_app_profile(app); !valid) {
    logger->error("Application '{}' is invalid: {}", *name, why);
    return;
  }

  const Dict& cam = dict_or_empty(app, "camera_settings");
  for (const auto& [key, value] : cam) manager->camera_settings()->set(key, value);

  const Dict& pp = dict_or_empty(app, "pp_settings");
  // A compiled pipeline stands alone, in the list as in the running chain.
  const Chain active =
      chain_to_build(profile_chain(pp), [this](const std::string& n) { return _is_compiled(n); });
  Dict& live_pp = *manager->pp_settings();
  merge_profile_steps(live_pp, pp);
  for (const std::string& key : active)
    if (!live_pp.contains(key)) {
      live_pp.set(key, default_step_entry(live_pp, key));
      logger->debug("Added default settings entry for '{}'", key);
    }

  _rebuild_chain(active);

  const Dict& disp = dict_or_empty(app, "display_settings");
  for (const char* key : {"display", "displayCrop"}) {
    if (!disp.contains(key)) continue;
    Dict merged = *manager->app_settings();
    merged.set(key, deep_copy(disp.at(key)));
    manager->set_app_settings(merged);
  }
  display_settings();
  apply_mono_color(false);
  apply_exposuretime(false);
  apply_gain(false);
  apply_centers(false);
  apply_rotation_settings(false);
  app_tab->set_loaded_app(*name);
  logger->info("Enabled application: {}", *name);
}

void Pelorix_GUI::save_app() {
  const auto name = app_tab->current_loaded_app;
  if (!name || name->empty()) {
    logger->warn("No application loaded to save to");
    return;
  }
  // Saving never brings back a profile that is gone.
  if (!listed(*name, _profile_store())) {
    logger->warn("Application '{}' no longer exists; nothing was saved", *name);
    app_tab->replace_loaded_marks(*name, std::nullopt);
    return;
  }
  const Dict a = *manager->app_settings();
  const Dict display{{"display", a.contains("display") ? a.at("display") : Value(Dict{})},
                     {"displayCrop", a.contains("displayCrop") ? a.at("displayCrop") : Value(Dict{})}};
  List active;
  if (const auto& pipeline = manager->pipeline())
    for (const auto& key : pipeline->pp_types()) active.emplace_back(key);
  Dict pp = *manager->pp_settings();
  for (const Value& key : active)
    if (!pp.contains(key.as_string())) {
      pp.set(key.as_string(), Dict{{"enabled", true}});
      logger->debug("Added default settings for '{}' during save", key.as_string());
    }
  pp.set("active", active);
  const std::string serial =
      manager->camera() ? manager->camera()->serial_number().value_or("") : "";
  const Dict camera = *manager->camera_settings();
  Dict record{{"app_id", "simple_capture"},
              {"camera_serials", serial.empty() ? List{} : List{Value(serial)}},
              {"sessions", serial.empty() ? List{}
                                          : List{Value(Dict{{"serial", serial},
                                                            {"camera_settings", camera},
                                                            {"pp_settings", pp}})}},
              {"app_settings", Dict{{"camera_settings", camera},
                                    {"pp_settings", pp},
                                    {"display_settings", display}}}};
  const auto [ok, message] = save_application_profile(*name, record, _profile_store());
  if (!ok) {
    logger->error("Failed to save application: {}", message);
    show_refused_write(
        this, "Application Not Saved",
        QString::fromStdString("The application '" + *name + "' could not be saved."),
        _profile_store(), message);
    return;
  }
  app_tab->set_loaded_app(*name);
  logger->info("Saved application: {}", *name);
}

void Pelorix_GUI::disable_app() {
  const auto name = app_tab->current_loaded_app;
  if (!name) return;
  if (const LiveSessionPtr session = manager->get_active_session();
      session && session->pipeline()) {
    _rebuild_chain({"basic"});
  } else if (manager->pipeline()) {
    // One pause across taking the chain down and putting basic back.
    const FramePause pause(*manager);
    remove_all_postprocessing();
    Dict& pp = *manager->pp_settings();
    if (!pp.contains("basic")) pp.set("basic", Dict{{"enabled", true}});
    manager->add_postprocessing("basic", 0);
    _rebuild_pp_pipeline_widget();
  }
  app_tab->set_loaded_app(std::nullopt);
  logger->info("Disabled application: {}", *name);
}

}  // namespace pelorix::gui
