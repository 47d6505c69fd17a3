/*
 * Presents the saved applications, the one that is loaded, and the buttons that act on them. The
 * buttons only raise named callbacks through wiring(); callers report results back through the
 * setters. Each setter stores its flag or name and then calls _update_button_states(), which
 * derives every button's state afresh. Which application is loaded is remembered per camera serial
 * in `loaded_marks_`, while `current_loaded_app` holds the one on display; refresh_from_session()
 * swaps it when another camera's session is shown.
 */
#include "GUI/docks/settings_dock/app_tab.hpp"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "GUI/theme.hpp"
#include "GUI/widgets/accordion_panel.hpp"

namespace pelorix::gui {

namespace {

constexpr const char* kNoneStyle = "background-color: #2d2d2d; padding: 8px; border: none;";

QString loaded_style(const char* colour) {
  return QString("background-color: ") + colour + "; padding: 8px; border: none; color: white;";
}

}  // namespace

AppTab::AppTab(Manager& manager, log::Logger logger, const CallbackMap& callbacks)
    : SettingsTab(manager, std::move(logger), callbacks) {
  // Called here because the overrides of _setup_ui() and wiring() are not yet in force while the
  // base constructor runs.
  build();
}

void AppTab::_setup_ui() {
  accordion = new AccordionPanel;
  layout->addWidget(accordion);

  auto label = [](const QString& text) {
    auto* l = new QLabel(text);
    l->setFont(LABEL_FONT());
    return l;
  };
  // `name` and `tip` may be null, in which case the object name or the tooltip is left unset.
  auto button = [](const char* text, const char* name, bool enabled, const char* tip) {
    auto* b = new QPushButton(text);
    if (name) b->setObjectName(name);
    b->setFont(LABEL_FONT());
    if (tip) b->setToolTip(tip);
    b->setEnabled(enabled);
    return b;
  };

  // Application
  QVBoxLayout* app_layout = nullptr;
  QWidget* app_page = make_section(&app_layout);
  app_layout->addWidget(label("Active Application:"));
  active_app_display = label("");
  set_style_sheet(active_app_display, kNoneStyle);
  active_app_display->setMinimumHeight(30);
  app_layout->addWidget(active_app_display);
  app_createButton = button("Create Application", "app_createButton", true, nullptr);
  app_layout->addWidget(app_createButton);
  app_layout->addWidget(label("Saved Applications:"));
  app_list = new QListWidget;
  app_list->setSelectionMode(QAbstractItemView::SingleSelection);
  app_list->setMinimumHeight(120);
  app_list->setStyleSheet(
      "QListWidget::item:selected { background-color: #505050; color: white; } "
      "QListWidget::item:hover { background-color: #404040; }");
  app_layout->addWidget(app_list);
  app_enableButton = button("Enable", "app_enableButton", false, "Enable selected application (loads its settings)");
  app_disableButton = button("Disable", "app_disableButton", false, "Disable current application");
  app_layout->addWidget(app_enableButton);
  app_layout->addWidget(app_disableButton);
  app_layout->addSpacing(WIDGET_SPACING);
  app_saveButton = button("Save", "app_saveButton", false, "Save current settings to active application");
  app_copyButton = button("Copy", "app_copyButton", false, nullptr);
  app_deleteButton = button("Delete", "app_deleteButton", false, nullptr);
  app_settingsButton = button("Settings", "app_settingsButton", false, "Edit application name");
  for (QPushButton* b : {app_saveButton, app_copyButton, app_deleteButton, app_settingsButton})
    app_layout->addWidget(b);
  app_layout->addSpacing(WIDGET_HEADER_SPACING);
  showLoggingButton = button("Show Logging", nullptr, true, nullptr);
  showLoggingButton->setFixedHeight(BUTTON_HEIGHT);
  app_layout->addWidget(showLoggingButton);
  app_layout->addStretch(1);
  // The accordion gets the page only after its layout has been filled.
  accordion->addSection("Application", app_page);

  // SDK Export
  QVBoxLayout* export_layout = nullptr;
  QWidget* export_page = make_section(&export_layout);
  export_app_button = button("Export App", "export_app_button", true,
                             "Export the live camera + pipeline state as a standalone C++ SDK");
  export_layout->addWidget(export_app_button);
  // The export's messages (a folder name, an error with a path) wrap inside
  // the dock: a long one never widens the page.
  for (QLabel** status : {&export_status_label, &status_label}) {
    *status = label("");
    (*status)->setStyleSheet("color: gray;");
    (*status)->setWordWrap(true);
    (*status)->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    export_layout->addWidget(*status);
  }
  export_layout->addStretch(1);
  accordion->addSection("SDK Export", export_page);
}

// The names are the keys that callbacks go by, so they must match the callers' spelling. The
// button pointers are copied, so _setup_ui() has to come first.
std::vector<Wire> AppTab::wiring() {
  using S = WireSignal;
  return {
      {"create_app", app_createButton, S::Clicked},     {"load_app", app_enableButton, S::Clicked},
      {"disable_app", app_disableButton, S::Clicked},   {"save_app", app_saveButton, S::Clicked},
      {"copy_app", app_copyButton, S::Clicked},         {"delete_app", app_deleteButton, S::Clicked},
      {"app_settings", app_settingsButton, S::Clicked}, {"export_app", export_app_button, S::Clicked},
      {"show_logging", showLoggingButton, S::Clicked},
  };
}

void AppTab::connect_signals() {
  SettingsTab::connect_signals();
  // The list is the context object, so the connection ends when the list is destroyed.
  QObject::connect(app_list, &QListWidget::itemSelectionChanged, app_list, [this] { _update_button_states(); });
}

// Works from the selection, the loaded name and the flags, never from a button's former state, so
// it may be called at any time and in any order. With an item selected, no camera connected and
// nothing running, Copy, Delete and Settings are on while Enable and Save are off.
void AppTab::_update_button_states() {
  // Folding `_busy` into both conditions turns off every button that depends on a selection or a
  // loaded application while an operation runs.
  const bool selected = !app_list->selectedItems().isEmpty() && !_busy;
  const bool loaded = current_loaded_app.has_value() && !_busy;
  app_enableButton->setEnabled(selected && _camera_connected);
  app_disableButton->setEnabled(loaded);
  app_saveButton->setEnabled(loaded && _camera_connected);
  app_copyButton->setEnabled(selected);
  app_deleteButton->setEnabled(selected);
  app_settingsButton->setEnabled(selected);
  // Always on: a press while an operation runs is refused with the reason.
  app_createButton->setEnabled(true);
  // Follows its own flag and not `_busy`, so an application operation does not block an export.
  export_app_button->setEnabled(!_export_running);
}

// Loaded and Modified dereference `current_loaded_app`, so callers must have set it and checked
// that it holds a name before asking for either.
void AppTab::show_state(Display state) {
  switch (state) {
    case Display::None:
      active_app_display->setText("");
      set_style_sheet(active_app_display, kNoneStyle);
      break;
    case Display::Loaded:
      active_app_display->setText(QString::fromStdString(*current_loaded_app));
      set_style_sheet(active_app_display, loaded_style(CORVANE_RED));
      break;
    case Display::Modified:
      active_app_display->setText(QString::fromStdString(*current_loaded_app) + " (modified)");
      set_style_sheet(active_app_display, loaded_style(CORVANE_RED_DIM));
      break;
  }
}

// Clearing the list discards the selection with the items. A caller that wants it back calls
// select_app() afterwards.
void AppTab::refresh_app_list(const std::vector<std::string>& app_names) {
  app_list->clear();
  for (const std::string& name : app_names) app_list->addItem(QString::fromStdString(name));
  _update_button_states();
}

// Returns the row's text, which is the name exactly as refresh_app_list() added it.
std::optional<std::string> AppTab::get_selected_app_name() const {
  const QList<QListWidgetItem*> selected = app_list->selectedItems();
  if (selected.isEmpty()) return std::nullopt;
  return selected.first()->text().toStdString();
}

// Needs an exact match, including case. A name not in the list leaves the present selection as it
// is.
void AppTab::select_app(const std::string& app_name) {
  const QString name = QString::fromStdString(app_name);
  for (int i = 0; i < app_list->count(); ++i)
    if (app_list->item(i)->text() == name) {
      app_list->setCurrentRow(i);
      return;
    }
}

void AppTab::set_loaded_app(std::optional<std::string> app_name) {
  // Stored before show_state(), which reads the name from this member.
  current_loaded_app = std::move(app_name);
  show_state(current_loaded_app && !current_loaded_app->empty() ? Display::Loaded : Display::None);
  // Kept per camera here, never in the session's settings: it must not reach
  // the settings file or come back as "loaded" after a restart.
  if (current_session) loaded_marks_[current_session->serial_text()] = current_loaded_app;
  _update_button_states();
}

// A result can concern a camera other than the one on display. With "A" shown, a report for "B"
// changes only B's mark, and the page picks it up when refresh_from_session() runs for B.
void AppTab::set_loaded_app_of(const std::string& serial, std::optional<std::string> app_name) {
  if (!current_session || current_session->serial_text() == serial)
    set_loaded_app(std::move(app_name));
  else
    loaded_marks_[serial] = std::move(app_name);
}

// Swaps one name for another across all cameras; a `to` without a value clears the marks instead.
// Marks that hold no value never equal `from`, so they stay as they are.
void AppTab::replace_loaded_marks(const std::string& from, const std::optional<std::string>& to) {
  for (auto& [serial, mark] : loaded_marks_)
    if (mark == from) mark = to;
  // Going through set_loaded_app() also redraws the label and the buttons, which changing the
  // marks alone would not do.
  if (current_loaded_app == from) set_loaded_app(to);
}

void AppTab::mark_modified() {
  // Only the label changes. No flag records the modification, so the next set_loaded_app() or
  // refresh_from_session() shows the plain name again.
  if (current_loaded_app && !current_loaded_app->empty()) show_state(Display::Modified);
}

void AppTab::set_camera_connected(bool connected) {
  _camera_connected = connected;
  _update_button_states();
}

void AppTab::set_busy(bool busy) {
  _busy = busy;
  _update_button_states();
}

void AppTab::set_export_running(bool running) {
  // Kept apart from `_busy` because an export and an application operation each hold back
  // different buttons.
  _export_running = running;
  _update_button_states();
}

void AppTab::refresh_from_session() {
  if (!current_session) return;
  set_camera_connected(current_session->is_initialized());
  // find() rather than operator[], so that looking at a camera does not add an entry for it. A
  // camera without an entry has nothing loaded.
  const auto mark = loaded_marks_.find(current_session->serial_text());
  current_loaded_app = mark != loaded_marks_.end() ? mark->second : std::nullopt;
  show_state(current_loaded_app && !current_loaded_app->empty() ? Display::Loaded : Display::None);
  // Needed again although set_camera_connected() has already updated the buttons: that call still
  // saw the previous camera's loaded name.
  _update_button_states();
}

}  // namespace pelorix::gui
