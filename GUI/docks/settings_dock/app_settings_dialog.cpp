/*
 * Shows a name field with a check on each edit and, for an existing profile, a read-only tree of
 * its processing chains. Both constructors settle `profile_data` before calling _setup_ui(), which
 * builds the widgets from it once; later changes to that member do not reach the tree. Stored data
 * is read leniently through dict_at() and chain_of(), so a missing or wrongly typed entry shows as
 * empty rather than stopping the dialog. Accepting only closes the dialog, and the caller then
 * asks get_name().
 */
#include "GUI/docks/settings_dock/app_settings_dialog.hpp"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "GUI/qt_text.hpp"
#include "GUI/theme.hpp"
#include "tools/application_utils.hpp"

namespace pelorix::gui {

namespace {

// Static because dict_at() hands out references to it; a local would be gone by the time the
// caller reads it.
const Dict& empty_dict() {
  static const Dict empty;
  return empty;
}

// Missing keys and values of another type both read as an empty dict, so lookups can be nested
// without checks between them. The result refers into `d`, which must outlive it.
const Dict& dict_at(const Dict& d, std::string_view key) {
  const Value* v = d.get(key);
  return v && v->is_dict() ? v->as_dict() : empty_dict();
}

// A chain as stored: the step keys of `active`.
std::vector<std::string> chain_of(const Dict& pp_settings) {
  std::vector<std::string> chain;
  const Value* active = pp_settings.get("active");
  if (!active || !active->is_list()) return chain;
  // A key that is not a string is kept in its printed form, so the chain's length and positions
  // still match the stored list.
  for (const Value& key : active->as_list()) chain.push_back(key.is_string() ? key.as_string() : key.repr());
  return chain;
}


// Column 1 of a step row: "Default settings", or the status with (main chain
// only) the count of its other settings.
QString node_details(const Dict& chain_settings, const std::string& key, bool with_count) {
  // For example {"enabled": true, "a": 1, "b": 2} gives "Enabled, 2 settings" with `with_count`
  // and "Enabled" without it. A node that is absent or empty has nothing stored and reads as
  // default.
  const Dict& node = dict_at(chain_settings, key);
  if (node.empty()) return "Default settings";
  // A missing `enabled` counts as enabled; only a stored false-like value disables the step.
  const Value* enabled = node.get("enabled");
  const QString status = !enabled || enabled->truthy() ? "Enabled" : "Disabled";
  // `enabled` is already told by the status, so it is left out of the count, but only when it is
  // present.
  const size_t setting_count = node.size() - (enabled ? 1 : 0);
  if (!with_count || setting_count == 0) return status;
  return status + ", " + QString::number(qulonglong(setting_count)) + " settings";
}

// Adds one top-level row with a child per step, numbered from 1 in chain order. The items are
// given their parent at construction, so the tree owns them.
void add_chain(QTreeWidget* tree, const QString& title, const std::vector<std::string>& chain,
               const Dict& chain_settings, bool with_count) {
  auto* row = new QTreeWidgetItem(tree, {title, QString::number(qulonglong(chain.size())) + " PP nodes"});
  row->setFont(0, LABEL_HEADER_FONT());
  int position = 1;
  for (const std::string& key : chain)
    new QTreeWidgetItem(row, {QString("  %1. %2").arg(position++).arg(qstr(key)),
                              node_details(chain_settings, key, with_count)});
  row->setExpanded(true);
}

}  // namespace

bool is_valid_app_name(const std::string& raw) {
  // Trimmed just as get_name() trims, so the name judged is the name returned: " demo " passes as
  // "demo", while a field of blanks is empty and fails.
  const std::string name = QString::fromStdString(raw).trimmed().toStdString();
  if (name.empty() || name == "." || name == ".." || name.front() == '.') return false;
  // Unsigned so that the bytes of non-ASCII UTF-8 characters, 0x80 and above, are not taken for
  // negative values below 0x20 and refused.
  for (unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

AppSettingsDialog::AppSettingsDialog(QWidget* parent, const std::string& app_name, bool is_new,
                                     std::optional<std::filesystem::path> settings_file)
    : QDialog(parent), app_name(app_name), is_new(is_new) {
  // A new or unnamed profile has nothing stored to look up, so the settings file is not read.
  if (!is_new && !app_name.empty()) {
    // The store's message is not shown: the dialog stays usable for a rename.
    profile_data =
        load_application_profile_outline(app_name, settings_file ? *settings_file : get_settings_path()).first;
  }
  _setup_ui();
}

AppSettingsDialog::AppSettingsDialog(QWidget* parent, const std::string& app_name,
                                     std::optional<Dict> stored)
    : QDialog(parent), app_name(app_name), is_new(false), profile_data(std::move(stored)) {
  // `stored` without a value still opens as an existing profile; the tree is then replaced by a
  // notice.
  _setup_ui();
}

std::string AppSettingsDialog::get_name() const { return name_input->text().trimmed().toStdString(); }

void AppSettingsDialog::_setup_ui() {
  setWindowTitle(is_new ? QString("Create Application") : "Application Settings - " + qstr(app_name));
  setMinimumWidth(450);
  if (!is_new) setMinimumHeight(400);
  set_dark_titlebar(this);

  auto* main_layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  name_input = new QLineEdit(qstr(app_name));
  name_input->setPlaceholderText("Enter application name");
  name_input->setFont(LABEL_FONT());
  form->addRow("Name:", name_input);
  main_layout->addLayout(form);
  if (is_new) {
    auto* info = new QLabel(
        "Creates a new application with default settings.\n"
        "After creation, load the application and configure\n"
        "camera/pipeline settings via the Camera and PP tabs,\n"
        "then click Save to store your configuration.");
    info->setStyleSheet("color: gray; font-style: italic;");
    info->setWordWrap(true);
    main_layout->addWidget(info);
  } else {
    _add_pipeline_display(main_layout);
  }
  main_layout->addSpacing(10);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  ok_button = new QPushButton(is_new ? "Create" : "OK");
  ok_button->setFont(LABEL_FONT());
  cancel_button = new QPushButton("Cancel");
  cancel_button->setFont(LABEL_FONT());
  buttons->addWidget(ok_button);
  buttons->addWidget(cancel_button);
  main_layout->addLayout(buttons);
  connect(ok_button, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);

  connect(name_input, &QLineEdit::textChanged, this, [this] { _validate(); });
  // The field got its text before the signal was connected, so the first check is made by hand. It
  // leaves OK disabled for a new profile with an empty name.
  _validate();
}

void AppSettingsDialog::_add_pipeline_display(QVBoxLayout* main_layout) {
  auto* group = new QGroupBox("Pipeline Contents");
  group->setFont(LABEL_HEADER_FONT());
  auto* group_layout = new QVBoxLayout(group);
  // No profile and an empty one end alike: the notice takes the tree's place and the rest of the
  // method is skipped.
  if (!profile_data || profile_data->empty()) {
    auto* none = new QLabel("No pipeline data available.\nLoad the application and save to store pipeline settings.");
    none->setStyleSheet("color: gray; font-style: italic;");
    none->setWordWrap(true);
    group_layout->addWidget(none);
    main_layout->addWidget(group);
    return;
  }
  auto* tree = new QTreeWidget;
  tree->setHeaderLabels({"Pipeline / PP Node", "Details"});
  tree->setAlternatingRowColors(true);
  tree->setRootIsDecorated(true);
  tree->setIndentation(20);
  tree->setStyleSheet(
      "QTreeWidget { background-color: #2b2b2b; border: 1px solid #555; } "
      "QTreeWidget::item { padding: 4px; } "
      "QTreeWidget::item:selected { background-color: #0078d4; }");

  const Value* sessions_value = profile_data->get("sessions");
  const List no_sessions;
  const List& sessions = sessions_value && sessions_value->is_list() ? sessions_value->as_list() : no_sessions;

  // The main chain: the application's, else that of the first session that
  // has one.
  const Dict* main_settings = &dict_at(dict_at(*profile_data, "app_settings"), "pp_settings");
  // `main_settings` points into `profile_data` or at the static empty dict, so it stays valid
  // through the whole method.
  std::vector<std::string> main_chain = chain_of(*main_settings);
  if (main_chain.empty())
    for (const Value& s : sessions) {
      const Dict& pp = dict_at(s.is_dict() ? s.as_dict() : empty_dict(), "pp_settings");
      // The presence of the key decides, so the search ends at the first session with an `active`
      // entry, even when that entry holds no steps.
      if (pp.contains("active")) {
        main_settings = &pp;
        main_chain = chain_of(pp);
        break;
      }
    }

  int pipeline_count = 0;
  if (!main_chain.empty()) {
    pipeline_count = 1;
    add_chain(tree, "Pipeline 1 (Main)", main_chain, *main_settings, true);
  }
  int position = 0;
  for (const Value& s : sessions) {
    // Counted before any session is skipped, so the number shown is the session's place in the
    // stored list. If only the second of three differs from the main chain, its row reads "Session
    // 2".
    ++position;
    const Dict& session = s.is_dict() ? s.as_dict() : empty_dict();
    const Dict& pp = dict_at(session, "pp_settings");
    const std::vector<std::string> chain = chain_of(pp);
    // Chains are compared by their step keys and order alone. A session with the main chain's
    // steps but other settings for them gets no row of its own.
    if (chain.empty() || (!main_chain.empty() && chain == main_chain)) continue;
    ++pipeline_count;
    const Value* serial_value = session.get("serial");
    const QString serial =
        serial_value ? qstr(serial_value->is_string() ? serial_value->as_string() : serial_value->repr()) : "Unknown";
    // Ten characters "0123456789" are cut to "01234567", which the title shows as "(01234567...)".
    const QString short_serial = serial.size() > 8 ? serial.left(8) : serial;
    add_chain(tree, QString("Session %1 (%2...)").arg(position).arg(short_serial), chain, pp, false);
  }
  // Reached when neither the main chain nor a session added a row, so that the tree is not left
  // blank.
  if (pipeline_count == 0) {
    auto* row = new QTreeWidgetItem(tree, {"(No pipeline configured)", "Load app and add PP nodes to configure"});
    row->setForeground(0, QColor(Qt::gray));
    row->setForeground(1, QColor(Qt::gray));
  }
  tree->header()->setStretchLastSection(true);
  tree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  group_layout->addWidget(tree);

  auto* summary = new QLabel(main_chain.empty()
                                 ? QString("No PP nodes configured")
                                 : "Total: " + QString::number(qulonglong(main_chain.size())) + " PP nodes in pipeline");
  summary->setStyleSheet("color: #888; margin-top: 5px;");
  group_layout->addWidget(summary);
  main_layout->addWidget(group);
}

void AppSettingsDialog::_validate() { ok_button->setEnabled(is_valid_app_name(name_input->text().toStdString())); }

}  // namespace pelorix::gui
