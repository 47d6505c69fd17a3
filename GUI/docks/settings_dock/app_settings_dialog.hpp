// The small modal dialog in which an application profile is named (new) or
// renamed (existing, with its stored chains shown read-only). It only
// collects a name; the caller stores it.
#pragma once

#include <QDialog>
#include <filesystem>
#include <optional>
#include <string>

#include "common/value.hpp"

class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace pelorix::gui {

class AppSettingsDialog : public QDialog {
  Q_OBJECT

 public:
  // For an existing profile (is_new false, non-empty name) what it shows of
  // the stored profile (load_application_profile_outline) is read once, from
  // `settings_file` (the package's settings file unless given).
  explicit AppSettingsDialog(QWidget* parent = nullptr, const std::string& app_name = "",
                             bool is_new = true,
                             std::optional<std::filesystem::path> settings_file = std::nullopt);
  // For an existing profile already read, in full or its outline (none: it
  // could not be read).
  AppSettingsDialog(QWidget* parent, const std::string& app_name, std::optional<Dict> stored);

  // The name field without leading and trailing white space.
  std::string get_name() const;

  std::string app_name;
  bool is_new;
  std::optional<Dict> profile_data;
  QLineEdit* name_input = nullptr;
  QPushButton* ok_button = nullptr;
  QPushButton* cancel_button = nullptr;

 private:
  void _setup_ui();
  void _add_pipeline_display(QVBoxLayout* layout);
  // OK is enabled only for a name the profile store accepts.
  void _validate();
};

// Whether the profile store can take the (trimmed) name: not empty, no "/",
// not "." or "..", no leading ".", no control characters.
bool is_valid_app_name(const std::string& name);

}  // namespace pelorix::gui
