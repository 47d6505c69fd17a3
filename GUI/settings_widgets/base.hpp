// The step dialog base: the window frame every step's settings dialog shares
// (dark theme, Apply and Close), its apply-and-save protocol and the form
// builder that lays out its parameter groups. The plot canvas the dialogs
// embed comes with it.
#pragma once

#include <QIcon>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "GUI/settings_widgets/plot_canvas.hpp"
#include "GUI/settings_widgets/step_dialog.hpp"
#include "GUI/theme.hpp"
#include "GUI/widgets/number_field.hpp"
#include "common/log.hpp"
#include "common/value.hpp"

class QBoxLayout;
class QDoubleValidator;
class QGroupBox;
class QHBoxLayout;
class QLayout;
class QLineEdit;
class QPushButton;
class QShowEvent;
class QVBoxLayout;

namespace pelorix::gui {

// The dialogs' colours, the theme's under the names the dialogs use, plus
// the alternate table row.
inline constexpr const char* DARK_BG = BACKGROUND_DARK;
inline constexpr const char* DARK_BG_ALT = "#252525";
inline constexpr const char* DARK_HEADER = BACKGROUND_MEDIUM;
inline constexpr const char* DARK_BORDER = BORDER_COLOR;
inline constexpr const char* DARK_TEXT = TEXT_PRIMARY;

// The style of every parameter group box; other dialogs use it on theirs too.
extern const QString GROUPBOX_STYLESHEET;

// Puts `layout` on `group` under the group style. The style pads the content,
// so the layout adds no margin of its own: the wide windows then fit a
// 1280 x 720 screen.
void set_group_layout(QGroupBox* group, QLayout* layout);
// The same with a new layout of that kind, which it returns.
template <class Layout>
Layout* group_layout(QGroupBox* group) {
  auto* layout = new Layout;
  set_group_layout(group, layout);
  return layout;
}

// The window icon of the settings dialogs: "PLX_logo_pillars_inverted.png"
// from the icon folder, or no icon when the file is missing (one warning for
// all the windows built while it is missing).
QIcon settings_window_icon(const log::Logger& logger);

// The look every settings window opens with: its title, the settings icon,
// its first size (within the screen) and the dark theme.
void dress_settings_window(QWidget& window, const QString& title, QSize size,
                           const log::Logger& logger);

// A validator for typed numbers: the point whatever the user's locale, and no
// grouping.
QDoubleValidator* number_validator(double bottom, double top, int decimals, QObject* parent);

// One row of a parameter specification: its label (and handle key), its kind
// ("Label", "CheckBox", "LineEdit", "LineEditN", "ComboBox", "LabelN"; any
// other text gives the label alone) and its payload.
struct Parameter {
  QString key;
  QString kind;
  Value payload;
};
using ParameterSpec = std::vector<Parameter>;

// Row label and input widgets of a group by handle key: "key", or "key_k" for
// the k-th field of a "LineEditN" or "LabelN" row. The widgets belong to the
// dialog; the map only refers to them.
using Handles = std::map<QString, QWidget*>;

// The text a field shows for a stored value: a text unchanged, an int in
// decimal, a float as its shortest round-trip text (5.0, 0.25, 1e-05).
QString number_text(const Value& value);

// The line edit under `key`; KeyError when the group has no such field.
QLineEdit* line_edit(const Handles& handles, const QString& key);

// The entry of a step in the processing settings; ValueError naming the key
// when there is none (or it is not a dictionary).
Dict& step_entry(Dict& pp_settings, const std::string& key);
const Dict& step_entry(const Dict& pp_settings, const std::string& key);
// A field of a step's entry; ValueError naming both when it is missing.
const Value& field_of(const Dict& entry, const std::string& key, const std::string& field);
// The first `count` values of a sequence field of a step's entry (a list, or
// an array of numbers); ValueError when the field is missing or shorter.
List leading_values(const Dict& entry, const std::string& key, const std::string& field,
                    size_t count);

// Field text to number, as Apply reads it (blanks around allowed, C locale).
// ValueError naming `what` when the text is not a decimal whole number (or
// one out of range), or not a decimal number.
int64_t whole_number(const QString& text, std::string_view what);
double floating_number(const QString& text, std::string_view what);
// The same on a field's text; the error is a FieldRefused naming the field.
int64_t whole_number(QLineEdit* field, std::string_view what);
double floating_number(QLineEdit* field, std::string_view what);

class PostProcSettings_widget : public QWidget, public StepDialog {
  Q_OBJECT

 public:
  PostProcSettings_widget(Manager& manager, log::Logger logger, SaveCallback save_to_file,
                          const QString& window_title, QSize window_size);
  ~PostProcSettings_widget() override;

  // Builds one titled group of parameter rows into `hostLayout` and returns
  // its handles.
  Handles add_parameters(QBoxLayout* hostLayout, const ParameterSpec& parameters,
                         const QString& title, bool use_groupbox = true);
  // Validator (none with `allow_text`), left alignment, text and width.
  void prepareLineEdit(QLineEdit* line_edit_widget, int width, const QString& text,
                       bool allow_text = false);
  // A styled group box around `layout` (a new one when null), parented to
  // the dialog but placed in no layout.
  QGroupBox* create_group_box(const QString& title, QVBoxLayout* layout = nullptr);

  // Writes the dialog's fields into its entry of `pp_settings` (a copy of the
  // Manager's dictionary, which Apply then assigns). Returns
  // false when there is nothing to apply: the base's own, so Apply on a
  // dialog without an override assigns, saves and logs nothing.
  virtual bool applySettings(Dict& pp_settings);

  void bind_pp_key(const std::string& pp_key) override {}
  QWidget* window() override { return this; }
  void apply() override { commonSettings(); }
  // Showing the window (filled from the settings) takes the refusal marks off.
  void setVisible(bool visible) override;

  // The step key the dialog edits; its "settings saved" line begins with it.
  std::string name = "Post processing settings widget template";

 public slots:
  // Apply on the processing settings: the dialog's applySettings on a copy
  // of the Manager's dictionary, then the copy assigned to the Manager (the
  // running steps take it over), then the save callback; the log line once
  // the record is written. All or nothing: a field that does not convert,
  // or a value the Manager refuses, leaves the dictionary, the running steps
  // and the file as they were, and is logged and shown; a field that does
  // not convert keeps its text, marked.
  void commonSettings();
  // The same on the application settings.
  void commonAppSettings();
  void closeWindow();

 protected:
  void showEvent(QShowEvent* event) override;

  Manager& manager;
  log::Logger logger;
  SaveCallback save_to_file;
  // Bounds 0 .. 99999 with 3 decimals, C locale: shared by the numeric fields.
  QDoubleValidator* posDoubleValidator;
  // The same without the lower bound, for fields whose step takes negatives.
  QDoubleValidator* signedDoubleValidator;

  QVBoxLayout* layout;
  QHBoxLayout* mainHLayout;
  QVBoxLayout* containerLayoutLeft;
  QVBoxLayout* containerLayoutRight;
  QHBoxLayout* bottomLayout;
  QPushButton* saveButton;
  QPushButton* cancelButton;

 private:
  using DictAccess = std::function<const DictPtr&()>;
  using DictAssign = std::function<void(const Dict&)>;
  void apply_and_save(const DictAccess& settings, const DictAssign& assign);
};

}  // namespace pelorix::gui
