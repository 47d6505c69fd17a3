// The "App" page: the stored application profiles (create, enable, disable,
// save, copy, delete, rename), which one is loaded on the shown camera, the
// log window button and the SDK export.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "GUI/docks/settings_dock/settings_tab.hpp"

class QLabel;
class QListWidget;
class QPushButton;

namespace pelorix::gui {

class AppTab : public SettingsTab {
 public:
  AppTab(Manager& manager, log::Logger logger, const CallbackMap& callbacks);

  // The nine buttons through the map, and the list's selection to the
  // button states (always).
  void connect_signals() override;
  // Replaces the rows; afterwards no row is selected.
  void refresh_app_list(const std::vector<std::string>& app_names);
  // Text of the first selected row.
  std::optional<std::string> get_selected_app_name() const;
  // Makes the first row with exactly that text current; no match: no change.
  void select_app(const std::string& app_name);
  // Records and shows the loaded application; the mark is kept for the
  // current session's serial (in memory only, never in its settings).
  void set_loaded_app(std::optional<std::string> app_name);
  // The same for the camera `serial`, shown or not.
  void set_loaded_app_of(const std::string& serial, std::optional<std::string> app_name);
  // Every camera's mark on `from` (deleted or renamed) becomes `to`; the
  // display follows when the current camera's mark changed.
  void replace_loaded_marks(const std::string& from, const std::optional<std::string>& to);
  // Shows the loaded application as "<name> (modified)".
  void mark_modified();
  void set_camera_connected(bool connected);
  // Set by the main window when an SDK export starts and when it ends: while
  // one runs, Export App stays disabled.
  void set_export_running(bool running);
  // Set while a profile operation's file work runs: the profile buttons stay
  // off until it is done.
  void set_busy(bool busy);
  // Enable rule over (row selected, application loaded, camera connected,
  // export running, busy).
  void _update_button_states();
  // The connection flag and the loaded-application mark of the session.
  void refresh_from_session() override;

  std::optional<std::string> current_loaded_app;
  bool _camera_connected = false;
  bool _export_running = false;
  bool _busy = false;

  QLabel* active_app_display = nullptr;
  QPushButton* app_createButton = nullptr;
  QListWidget* app_list = nullptr;
  QPushButton* app_enableButton = nullptr;
  QPushButton* app_disableButton = nullptr;
  QPushButton* app_saveButton = nullptr;
  QPushButton* app_copyButton = nullptr;
  QPushButton* app_deleteButton = nullptr;
  QPushButton* app_settingsButton = nullptr;
  QPushButton* showLoggingButton = nullptr;
  QPushButton* export_app_button = nullptr;
  QLabel* export_status_label = nullptr;
  QLabel* status_label = nullptr;

 protected:
  std::vector<Wire> wiring() override;
  void _setup_ui() override;

 private:
  enum class Display { None, Loaded, Modified };
  void show_state(Display state);
  // Loaded-application marks by camera serial.
  std::map<std::string, std::optional<std::string>> loaded_marks_;
};

}  // namespace pelorix::gui
