// Application profiles: named set-ups of one camera (camera settings, chain
// with step settings, display geometry) stored in the settings file. Keeping
// the set (list, create, copy, delete, rename) and moving one between the
// file and the live state (load, save, disable). Outcomes go to the log.
#include <fmt/format.h>

#include <QListWidget>
#include <QStatusBar>
#include <QTimer>

#include "GUI/docks/settings_dock/app_settings_dialog.hpp"
#include "GUI/docks/settings_dock/app_tab.hpp"
#include "GUI/docks/settings_dock/postproc_tab.hpp"
#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/main_widget_geometry.hpp"
#include "GUI/settings_file_messages.hpp"
#include "GUI/widgets/confirmation_dialog.hpp"
#include "GUI/widgets/message_window.hpp"
#include "core/defaults.hpp"
#include "tools/application_utils.hpp"
#include "tools/hdf5_utils.hpp"
#include "tools/settings_utils.hpp"

namespace fs = std::filesystem;

namespace pelorix::gui {
namespace {

bool listed(const std::string& name, const fs::path& file) {
  const auto names = list_application_profiles(file);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A profile write the user asked for and the file refused: shown every time.
// `what` is followed by the file's name ("The application 'x' could not be
// saved"); the log has the storage's own text.
void show_refused_write(QWidget* parent, const QString& title, const QString& what,
                        const fs::path& file, const std::string& reason) {
  MessageWindow::critical(parent, title,
                          what + " in " + QString::fromStdString(file.string()) + ". " +
                              settings_write_failure(reason) +
                              QStringLiteral("\nThe stored applications are kept. The log has "
                                             "the details."));
}

// How long a refusal stays in the status bar.
constexpr int kRefusalShownMs = 10000;

// Why a profile's `basic` channel cannot be cut from frames of frame_w x
// frame_h; none when it can, when the profile names no channel size or names
// the one `live` (the settings in use) holds already: a load that leaves the
// channel as it is changes nothing there.
std::optional<std::string> profile_channel_refusal(const Dict& pp, const Dict& live,
                                                   int64_t frame_w, int64_t frame_h) {
  const auto size_of = [](const Dict& settings) -> const Value* {
    const Value* basic = settings.get("basic");
    return basic && basic->is_dict() ? basic->as_dict().get("rgb_image_size") : nullptr;
  };
  const Value* size = size_of(pp);
  if (!size || frame_w <= 0 || frame_h <= 0) return std::nullopt;
  try {
    const auto [rows, columns] = to_int_pair(*size, "rgb_image_size");
    const bool fits = rows > 0 && columns > 0 && geometry::channel_fits(columns, frame_w) &&
                      geometry::channel_fits(rows, frame_h);
    const Value* in_use = size_of(live);
    if (fits || (in_use && to_int_pair(*in_use, "rgb_image_size") == std::pair{rows, columns}))
      return std::nullopt;
    return fmt::format("its channel size {}x{} does not fit the {}x{} frame", columns, rows,
                       frame_w, frame_h);
  } catch (const std::exception& e) {
    return std::string("its channel size is not usable: ") + e.what();
  }
}

const Dict& dict_or_empty(const Dict& d, const char* key) {
  static const Dict empty;
  const Value* v = d.get(key);
  return v && v->is_dict() ? v->as_dict() : empty;
}

// A profile's JSON text gives its arrays back as nested lists (the
// white-balance planes: millions of values, slow to copy each time the
// settings are). Where the default settings hold an array, a stored
// rectangle of numbers becomes an array of that type again, as a
// calibration makes it; anything else stays as stored.
void restore_arrays(Dict& pp) {
  const Dict& defaults = DFLT_POSTPROC_SETTINGS();
  for (auto& [key, entry] : pp) {
    const Value* step = defaults.get(key);
    if (!entry.is_dict() || !step || !step->is_dict()) continue;
    for (auto& [field, value] : entry.as_dict()) {
      const Value* plain = step->as_dict().get(field);
      if (!plain || !plain->is_array() || !value.is_list()) continue;
      std::optional<cv::Mat> array = mat_from_lists(value.as_list());
      if (!array || array->empty()) continue;
      if (const int type = plain->as_array().type(); type != CV_64F) array->convertTo(*array, type);
      value = std::move(*array);
    }
  }
}

// A profile that cannot be read, with the storage's message.
void log_not_found(const log::Logger& logger, const std::string& name, const std::string& message) {
  logger->error("Application '{}' not found: {}", name, message);
}

// A copy or a rename (`what`) that failed: a source gone or unreadable is
// said as a load of it says it, a failed write as a failure of `what`.
void log_copy_failure(const log::Logger& logger, const char* what, const std::string& source,
                      const ProfileCopyResult& failed) {
  if (failed.source_unreadable)
    log_not_found(logger, source, failed.message);
  else
    logger->error("Failed to {} application: {}", what, failed.message);
}

// The rename of a stored profile, on the save thread, in one save.
Pelorix_GUI::ProfileDone rename_in_store(const std::string& old_name, const std::string& new_name,
                                         const fs::path& store) {
  if (listed(new_name, store))
    return
        [new_name](Pelorix_GUI& w) { w.logger->warn("Application '{}' already exists", new_name); };
  if (ProfileCopyResult renamed = rename_application_profile(old_name, new_name, store); !renamed.ok)
    return [old_name, renamed = std::move(renamed), names = list_application_profiles(store)](Pelorix_GUI& w) {
      log_copy_failure(w.logger, "rename", old_name, renamed);
      w.app_tab->refresh_app_list(names);
    };
  return [old_name, new_name, names = list_application_profiles(store)](Pelorix_GUI& w) {
    w.app_tab->replace_loaded_marks(old_name, new_name);
    w.app_tab->refresh_app_list(names);
    w.app_tab->select_app(new_name);
    w.logger->info("Renamed application '{}' to '{}'", old_name, new_name);
  };
}

}  // namespace

fs::path Pelorix_GUI::_profile_store() const {
  return profile_store_path.empty() ? get_settings_path() : profile_store_path;
}

// ---------------------------------------------------------------- off the GUI thread

void Pelorix_GUI::_run_profile_work(const std::string& status, std::function<ProfileDone()> work,
                                    bool sets_controls, const std::string& change) {
  _profile_busy = true;
  app_tab->set_busy(true);
  _profile_status = _status_after_check(status);
  statusBar()->showMessage(_profile_status);
  if (sets_controls) _hold_loaded_controls(true);
  std::shared_ptr<ProfileChange> changing;
  if (!change.empty()) {
    changing = std::make_shared<ProfileChange>();
    changing->what = change;
    profile_changes_.push_back(changing);
  }
  _settings_save_queue().run_after_saves([work = std::move(work), shown = _profile_status,
                                          sets_controls, changing, store = _profile_store(),
                                          anchor = _gui_anchor, window = QPointer(this)]() mutable {
    ProfileDone done;
    try {
      done = work();
    } catch (const std::exception& e) {
      done = [error = std::string(e.what())](Pelorix_GUI& w) {
        w.logger->error("Settings file work failed: {}", error);
      };
    }
    if (changing) changing->refused = hdf5_file_refusal(store).has_value();
    // What the work holds (a profile's record) was copied on the window's
    // thread and is let go there: its frees here would take the allocator
    // lock that thread allocates under, and under load keep it waiting.
    post_to_window(anchor, window, [done = std::move(done), work = std::move(work), shown,
                                    sets_controls, changing](Pelorix_GUI& w) {
      std::erase(w.profile_changes_, changing);
      w._profile_busy = false;
      w.app_tab->set_busy(false);
      if (sets_controls) w._hold_loaded_controls(false);
      if (w.statusBar()->currentMessage() == shown) w.statusBar()->clearMessage();
      // Once closing has begun only the file work had to end: no dialog,
      // no change of the live state.
      if (done && !w.closing_) w.run_action("application", [&] { done(w); });
    });
  });
}

bool Pelorix_GUI::_profile_request_refused() {
  if (!_profile_busy) return false;
  const QString refusal =
      QStringLiteral("An application operation is still running; the request was refused");
  logger->warn("{}", refusal.toStdString());
  statusBar()->showMessage(refusal);
  // After a while the status bar says again what runs.
  QTimer::singleShot(kRefusalShownMs, this, [this, refusal] {
    if (statusBar()->currentMessage() != refusal) return;
    if (_profile_busy)
      statusBar()->showMessage(_profile_status);
    else
      statusBar()->clearMessage();
  });
  return true;
}

void Pelorix_GUI::_hold_loaded_controls(bool hold) {
  std::vector<QWidget*> sections{cam_tab->gainInput->parentWidget(),
                                 cam_tab->rotationMonoCombo->parentWidget(),
                                 pp_tab->pp_pipeline->parentWidget(),
                                 pp_tab->displayCropEnableCheckbox->parentWidget(),
                                 rgb_tab->redChannelXTextEdit->parentWidget(),
                                 align_tab->gen1CentersButton->parentWidget()};
  for (const auto* dialogs : {&settings_widgets_mono, &settings_widgets_clr})
    for (const auto& [key, dialog] : *dialogs)
      if (dialog) sections.push_back(dialog->window());
  // A section off keeps each control's own state for when it is on again.
  const QString why = hold ? _profile_status + QStringLiteral(" These settings follow once it is read.")
                           : QString();
  for (QWidget* section : sections)
    if (section) {
      section->setEnabled(!hold);
      section->setToolTip(why);
    }
}

// ---------------------------------------------------------------- the set

void Pelorix_GUI::_populate_available_apps() {
  if (_profile_request_refused()) return;
  _run_profile_work("Reading the applications…", [store = _profile_store()]() -> ProfileDone {
    return [names = list_application_profiles(store)](Pelorix_GUI& w) {
      w.app_tab->refresh_app_list(names);
    };
  });
}

void Pelorix_GUI::create_app() {
  if (_profile_request_refused()) return;
  AppSettingsDialog dialog(this, "", true, _profile_store());
  if (dialog.exec() != QDialog::Accepted) return;
  const std::string name = dialog.get_name();
  if (name.empty() || _profile_request_refused()) return;
  _run_profile_work(
      "Creating application '" + name + "'…", [name, store = _profile_store()]() -> ProfileDone {
        if (listed(name, store))
          return
              [name](Pelorix_GUI& w) { w.logger->warn("Application '{}' already exists", name); };
        const auto [ok, message] = save_application_profile(name, new_profile_template(), store);
        if (!ok)
          return [name, store, message = message](Pelorix_GUI& w) {
            w.logger->error("Failed to create application: {}", message);
            show_refused_write(
                &w, "Application Not Created",
                QString::fromStdString("The application '" + name + "' could not be created"),
                store, message);
          };
        return [name, names = list_application_profiles(store)](Pelorix_GUI& w) {
          w.app_tab->refresh_app_list(names);
          w.app_tab->select_app(name);
          w.logger->info("Created application: {}", name);
        };
      },
      false, "the creation of the application '" + name + "'");
}

void Pelorix_GUI::copy_app() {
  const auto source = app_tab->get_selected_app_name();
  if (!source || _profile_request_refused()) return;
  _run_profile_work(
      "Copying application '" + *source + "'…",
      [source = *source, store = _profile_store()]() -> ProfileDone {
        const std::string candidate = next_copy_name(source, list_application_profiles(store));
        if (ProfileCopyResult copied = copy_application_profile(source, candidate, store); !copied.ok)
          return [source, copied = std::move(copied)](Pelorix_GUI& w) {
            log_copy_failure(w.logger, "copy", source, copied);
          };
        return [source, candidate, names = list_application_profiles(store)](Pelorix_GUI& w) {
          w.app_tab->refresh_app_list(names);
          w.app_tab->select_app(candidate);
          w.logger->info("Copied '{}' to '{}'", source, candidate);
        };
      },
      false, "the copy of the application '" + *source + "'");
}

void Pelorix_GUI::delete_app() {
  const auto name = app_tab->get_selected_app_name();
  if (!name || _profile_request_refused()) return;
  if (!ConfirmationDialog::confirm(this, "Confirm Delete",
                                   QString::fromStdString("Delete application '" + *name + "'?"),
                                   "This cannot be undone."))
    return;
  if (_profile_request_refused()) return;
  _run_profile_work("Deleting application '" + *name + "'…",
                    [name = *name, store = _profile_store()]() -> ProfileDone {
                      const auto [ok, message] = delete_application_profile(name, store);
                      if (!ok)
                        return [message = message](Pelorix_GUI& w) {
                          w.logger->error("Failed to delete application: {}", message);
                        };
                      return [name, names = list_application_profiles(store)](Pelorix_GUI& w) {
                        w.app_tab->replace_loaded_marks(name, std::nullopt);
                        w.app_tab->refresh_app_list(names);
                        w.logger->info("Deleted application: {}", name);
                      };
                    },
                    false, "the deletion of the application '" + *name + "'");
}

void Pelorix_GUI::open_app_settings() {
  const auto old_name = app_tab->get_selected_app_name();
  if (!old_name || _profile_request_refused()) return;
  // The dialog shows the stored chains: they are read first, and nothing
  // else of the profile. Its message is not shown; the dialog stays usable
  // for a rename.
  _run_profile_work(
      "Reading application '" + *old_name + "'…",
      [old_name = *old_name, store = _profile_store()]() -> ProfileDone {
        std::optional<Dict> stored = load_application_profile_outline(old_name, store).first;
        return [old_name, store, stored = std::move(stored)](Pelorix_GUI& w) {
          AppSettingsDialog dialog(&w, old_name, stored);
          if (dialog.exec() != QDialog::Accepted) return;
          const std::string new_name = dialog.get_name();
          if (new_name.empty() || new_name == old_name || w._profile_request_refused()) return;
          w._run_profile_work(
              "Renaming application '" + old_name + "'…",
              [old_name, new_name, store] { return rename_in_store(old_name, new_name, store); }, false,
              "the renaming of the application '" + old_name + "' to '" + new_name + "'");
        };
      });
}

// ---------------------------------------------------------------- load, save, disable

void Pelorix_GUI::load_app() {
  const auto name = app_tab->get_selected_app_name();
  if (!name || _profile_request_refused()) return;
  const LiveSessionPtr session = manager->get_active_session();
  const std::string serial = session ? session->serial_text() : std::string();
  _run_profile_work(
      "Loading application '" + *name + "'…",
      [name = *name, serial, store = _profile_store()]() -> ProfileDone {
        const auto [record, message] = load_application_profile(name, store);
        if (!record)
          return [name, message = message](Pelorix_GUI& w) { log_not_found(w.logger, name, message); };
        Dict app = dict_or_empty(*record, "app_settings");
        // Nothing of a profile the checks refuse reaches the live state.
        if (const auto [valid, why] = validate_app_profile(app); !valid)
          return [name, why = why](Pelorix_GUI& w) {
            w.logger->error("Application '{}' is invalid: {}", name, why);
          };
        if (Value* pp = app.get("pp_settings"); pp && pp->is_dict()) restore_arrays(pp->as_dict());
        return [name, serial, app = std::move(app)](Pelorix_GUI& w) {
          const LiveSessionPtr now = w.manager->get_active_session();
          if ((now ? now->serial_text() : std::string()) != serial) {
            w.logger->warn("Application '{}' was not loaded: the camera changed while it was read",
                           name);
            return;
          }
          w._apply_profile(name, app);
        };
      },
      true);
}

void Pelorix_GUI::_apply_profile(const std::string& name, const Dict& app) {
  const Dict& pp = dict_or_empty(app, "pp_settings");
  const LiveSessionPtr session = manager->get_active_session();
  // A channel the frame cannot hold is refused before anything changes, as
  // the RGB tab's Size is.
  if (session || manager->camera()) {
    const int64_t frame_w = session ? session->get_width(false) : manager->get_width(false);
    const int64_t frame_h = session ? session->get_height(false) : manager->get_height(false);
    if (const auto why = profile_channel_refusal(pp, *manager->pp_settings(), frame_w, frame_h)) {
      const std::string text = "Application '" + name + "' was not loaded: " + *why;
      logger->error("{}", text);
      statusBar()->showMessage(QString::fromStdString(text), kRefusalShownMs);
      return;
    }
  }
  const Dict& cam = dict_or_empty(app, "camera_settings");
  for (const auto& [key, value] : cam) manager->camera_settings()->set(key, value);

  // A compiled pipeline stands alone, in the list as in the running chain.
  const Chain active =
      chain_to_build(profile_chain(pp), [this](const std::string& n) { return _is_compiled(n); });
  Dict& live_pp = *manager->pp_settings();
  // The arrays the profile replaces (white-balance planes) are let go on the
  // build thread: freeing them here would stall the window.
  Dict replaced = live_pp;
  merge_profile_steps(live_pp, pp);
  _build_work->post([replaced = std::move(replaced)]() mutable { replaced = Dict(); });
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
  // Exposure, gain, centres and view transforms are applied from the dock
  // once the chain the profile brings is in, after the mode, and the view
  // transforms after the centres (which may take a build of their own): the
  // load's lines come in its order. A chain that fails to build leaves the
  // old one running, not the old values of the rest.
  _when_built(
      session,
      [this, session] {
        if (session != manager->get_active_session()) return;
        apply_exposuretime(false);
        apply_gain(false);
        apply_centers(false);
        _when_built(
            session,
            [this, session] {
              if (session == manager->get_active_session()) apply_rotation_settings(false);
            },
            true);
      },
      true);
  // Marked and said last, once the chain it brings runs; never after a
  // failed build.
  _when_built(session, [this, session, name, serial = session ? session->serial_text() : std::string()] {
    _when_built(session, [this, name, serial] {
      app_tab->set_loaded_app_of(serial, name);
      logger->info("Enabled application: {}", name);
    });
  });
}

void Pelorix_GUI::save_app() {
  const auto name = app_tab->current_loaded_app;
  if (!name || name->empty()) {
    logger->warn("No application loaded to save to");
    return;
  }
  if (_profile_request_refused() || _refused_while_building("Save the application")) return;
  const Dict a = *manager->app_settings();
  const Dict display{
      {"display", a.contains("display") ? a.at("display") : Value(Dict{})},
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
  // The arrays are shared with the live settings, which replace theirs
  // rather than write into them: the text is made on the save thread.
  Dict record{
      {"app_id", "simple_capture"},
      {"camera_serials", serial.empty() ? List{} : List{Value(serial)}},
      {"sessions", serial.empty() ? List{}
                                  : List{Value(Dict{{"serial", serial},
                                                    {"camera_settings", camera},
                                                    {"pp_settings", pp}})}},
      {"app_settings",
       Dict{{"camera_settings", camera}, {"pp_settings", pp}, {"display_settings", display}}}};
  const LiveSessionPtr session = manager->get_active_session();
  _run_profile_work(
      "Saving application '" + *name + "'…",
      [name = *name, record = std::move(record), store = _profile_store(),
       session = std::weak_ptr<LiveSession>(session)]() -> ProfileDone {
        // Saving never brings back a profile that is gone.
        if (!listed(name, store))
          return [name](Pelorix_GUI& w) {
            w.logger->warn("Application '{}' no longer exists; nothing was saved", name);
            w.app_tab->replace_loaded_marks(name, std::nullopt);
          };
        const auto [ok, message] = save_application_profile(name, record, store);
        if (!ok)
          return [name, store, message = message](Pelorix_GUI& w) {
            w.logger->error("Failed to save application: {}", message);
            show_refused_write(
                &w, "Application Not Saved",
                QString::fromStdString("The application '" + name + "' could not be saved"), store,
                message);
          };
        return [name, session](Pelorix_GUI& w) {
          // The mark is the saved camera's: shown again when it is still the one shown.
          if (const LiveSessionPtr saved = session.lock();
              saved && saved == w.manager->get_active_session())
            w.app_tab->set_loaded_app(name);
          w.logger->info("Saved application: {}", name);
        };
      },
      false, "the save of the application '" + *name + "'");
}

void Pelorix_GUI::disable_app() {
  const auto name = app_tab->current_loaded_app;
  if (!name || _profile_request_refused()) return;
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
