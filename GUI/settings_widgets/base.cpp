/*
 * Builds the common frame of the step settings dialogs and carries typed values from the fields
 * back into the settings. A subclass lays out its parameter groups through the form builder and
 * keeps the returned handle map, by which it finds its fields again. On Apply, the subclass's
 * applySettings writes the fields into a copy of the settings dictionary; that copy goes to the
 * Manager first and to the save callback's record after. The readers of fields and entries report
 * bad input by throwing, and the apply step catches this in one place, so an override needs no
 * error display of its own.
 */
#include "GUI/settings_widgets/base.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleValidator>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <opencv2/core.hpp>
#include <utility>

#include "GUI/widgets/number_field.hpp"
#include "GUI/widgets/screen_fit.hpp"
#include "common/errors.hpp"
#include "common/pyformat.hpp"
#include "core/manager.hpp"
#include "icons/icons.hpp"

namespace pelorix::gui {

// The title sits in the group's margin (subcontrol-origin: margin), so margin-top has to leave
// room for it. %3 paints the window's background behind the title text, which keeps the border
// line from running through it.
const QString GROUPBOX_STYLESHEET = QStringLiteral(
                                        "\n"
                                        "    QGroupBox {\n"
                                        "        font-weight: bold;\n"
                                        "        font-size: 11pt;\n"
                                        "        border: 1px solid %1;\n"
                                        "        border-radius: 6px;\n"
                                        "        margin-top: 14px;\n"
                                        "        padding: 8px;\n"
                                        "        padding-top: 16px;\n"
                                        "        background-color: transparent;\n"
                                        "    }\n"
                                        "    QGroupBox::title {\n"
                                        "        subcontrol-origin: margin;\n"
                                        "        subcontrol-position: top left;\n"
                                        "        left: 10px;\n"
                                        "        padding: 0px 5px;\n"
                                        "        color: %2;\n"
                                        "        background-color: %3;\n"
                                        "    }\n")
                                        .arg(DARK_BORDER, DARK_TEXT, DARK_BG);

void set_group_layout(QGroupBox* group, QLayout* layout) {
  group->setStyleSheet(GROUPBOX_STYLESHEET);
  layout->setContentsMargins(0, 0, 0, 0);
  // The group takes ownership of the layout. Qt refuses a second layout on a widget that already
  // has one, so the group must come here without any.
  group->setLayout(layout);
}

QIcon settings_window_icon(const log::Logger& logger) {
  constexpr const char* kIcon = "PLX_logo_pillars_inverted.png";
  // One warning for the dialogs built in a row without it (GUI thread only).
  static bool warned = false;
  if (const auto path = icons::find_icon(kIcon)) {
    // Finding the file re-arms the warning: if the icon goes missing again later, that is logged
    // once more.
    warned = false;
    return QIcon(QString::fromStdString(path->string()));
  }
  if (!warned && logger)
    logger->warn("Icon file {} not found; the settings windows show no icon", kIcon);
  warned = true;
  return QIcon();
}

void dress_settings_window(QWidget& window, const QString& title, QSize size,
                           const log::Logger& logger) {
  window.setWindowTitle(title);
  window.setWindowIcon(settings_window_icon(logger));
  window.resize(size);
  fit_to_screen(&window, size);
  window.setStyleSheet(get_dark_theme_stylesheet());
  set_dark_titlebar(&window);
}

QDoubleValidator* number_validator(double bottom, double top, int decimals, QObject* parent) {
  auto* v = new QDoubleValidator(bottom, top, decimals, parent);
  QLocale numbers = QLocale::c();
  // The C locale would otherwise accept a comma as a thousands separator, so "1,000" could pass as
  // a number. With this option the comma is refused and 0.5 is typed with a point on any desktop.
  numbers.setNumberOptions(QLocale::RejectGroupSeparator);
  v->setLocale(numbers);
  return v;
}

// ------------------------------------------------------------ number text

QString number_text(const Value& value) {
  // The kinds without a case of their own, such as a list, show their repr text.
  switch (value.kind()) {
    case Value::Kind::String:
      return QString::fromStdString(value.as_string());
    case Value::Kind::Int:
      return QString::fromStdString(py_int(value.as_int()));
    case Value::Kind::Float:
      return QString::fromStdString(py_float(value.as_float()));
    default:
      return QString::fromStdString(value.repr());
  }
}

QLineEdit* line_edit(const Handles& handles, const QString& key) {
  const auto it = handles.find(key);
  // A missing key and a widget of another type both end as null and give the same KeyError. In a
  // "LineEditN" row the bare key still holds the row's QLabel, so asking for "key" throws there;
  // the fields are "key_1", "key_2" and so on.
  auto* edit = it == handles.end() ? nullptr : qobject_cast<QLineEdit*>(it->second);
  if (!edit) throw KeyError(key.toStdString());
  return edit;
}

Dict& step_entry(Dict& pp_settings, const std::string& key) {
  // as_const selects the const overload below; without it this function would call itself without
  // end. The cast only gives back the write access the caller's non-const dictionary already had.
  return const_cast<Dict&>(step_entry(std::as_const(pp_settings), key));
}

const Dict& step_entry(const Dict& pp_settings, const std::string& key) {
  const Value* entry = pp_settings.get(key);
  if (!entry || !entry->is_dict())
    throw ValueError("The processing settings hold no '" + key + "' entry");
  return entry->as_dict();
}

const Value& field_of(const Dict& entry, const std::string& key, const std::string& field) {
  const Value* v = entry.get(field);
  if (!v) throw ValueError("The '" + key + "' settings have no '" + field + "'");
  return *v;
}

List leading_values(const Dict& entry, const std::string& key, const std::string& field,
                    size_t count) {
  const Value* v = &field_of(entry, key, field);
  List values;
  // A value that is neither a list nor a single-channel array leaves `values` empty, so it is
  // refused by the length check below rather than by a type check.
  if (v->is_list()) {
    values = v->as_list();
  } else if (v->is_array() && v->as_array().channels() == 1) {
    // A stored array: whole numbers stay whole, as the step reads them.
    cv::Mat m;
    // Flattened to one row, so row, column and 2-D arrays all read in row-major order. float64
    // holds integers of up to 32 bits exactly, so the detour loses nothing for them.
    v->as_array().reshape(1, 1).convertTo(m, CV_64F);
    // OpenCV numbers the integer depths (8 to 32 bits) below CV_32F. A 2 x 2 CV_16U array 10, 20,
    // 30, 40 read with count 3 gives the ints 10, 20, 30; the same array as CV_32F gives floats.
    const bool integral = v->as_array().depth() < CV_32F;
    for (int i = 0; i < m.cols; ++i) {
      const double x = m.at<double>(i);
      if (integral)
        values.emplace_back(int64_t(x));
      else
        values.emplace_back(x);
    }
  }
  if (values.size() < count)
    throw ValueError("The '" + key + "' settings' '" + field + "' holds " + v->repr() + "; " +
                     std::to_string(count) + " values are needed");
  // Surplus values are dropped without an error; only too few are refused.
  values.resize(count);
  return values;
}

int64_t whole_number(const QString& text, std::string_view what) {
  const std::string typed = text.toStdString();
  if (const auto v = parse_int(typed)) return *v;
  throw ValueError(std::string(what) + ": '" + typed + "' " + whole_number_refusal(typed));
}

double floating_number(const QString& text, std::string_view what) {
  if (const auto v = parse_double(text.toStdString())) return *v;
  throw ValueError(std::string(what) + ": '" + text.toStdString() + "' is not a number");
}

int64_t whole_number(QLineEdit* field, std::string_view what) {
  try {
    return whole_number(field->text(), what);
  } catch (const ValueError& e) {
    // Rethrown with the field attached, so that the failure report can tell which field to mark.
    // The text overload knows only the name in `what`.
    throw FieldRefused(field, e.what());
  }
}

double floating_number(QLineEdit* field, std::string_view what) {
  try {
    return floating_number(field->text(), what);
  } catch (const ValueError& e) {
    throw FieldRefused(field, e.what());
  }
}

// ------------------------------------------------------------ the dialog

PostProcSettings_widget::PostProcSettings_widget(Manager& manager_, log::Logger logger_,
                                                 SaveCallback save_to_file_,
                                                 const QString& window_title, QSize window_size)
    : QWidget(nullptr),
      manager(manager_),
      logger(std::move(logger_)),
      save_to_file(std::move(save_to_file_)) {
  // Both validators are children of the dialog and exist before any field is built, since
  // prepareLineEdit hands the positive one to the fields.
  posDoubleValidator = number_validator(0.0, 99999.0, 3, this);
  signedDoubleValidator = number_validator(-99999.0, 99999.0, 3, this);
  // Uses the member `logger`: the constructor's parameter has been moved from by now.
  dress_settings_window(*this, window_title, window_size, logger);

  layout = new QVBoxLayout(this);
  mainHLayout = new QHBoxLayout();
  containerLayoutLeft = new QVBoxLayout();
  containerLayoutRight = new QVBoxLayout();
  // The two columns go inside the scroll area, while the button row is added to the outer layout,
  // so Apply and Close do not scroll away with a long form.
  layout->addWidget(scroll_area_for(mainHLayout, this));
  mainHLayout->addLayout(containerLayoutLeft);
  mainHLayout->addLayout(containerLayoutRight);

  bottomLayout = new QHBoxLayout();
  saveButton = new QPushButton(QStringLiteral("Apply"), this);
  cancelButton = new QPushButton(QStringLiteral("Close"), this);
  bottomLayout->addWidget(saveButton);
  bottomLayout->addWidget(cancelButton);

  // commonSettings calls the virtual applySettings at click time, when the dialog is fully built,
  // so the subclass's override is the one that runs.
  connect(saveButton, &QPushButton::clicked, this, [this] { commonSettings(); });
  connect(cancelButton, &QPushButton::clicked, this, &PostProcSettings_widget::closeWindow);

  layout->addLayout(bottomLayout);
  layout->addStretch(1);
}

PostProcSettings_widget::~PostProcSettings_widget() = default;

// ------------------------------------------------------------ form builder

Handles PostProcSettings_widget::add_parameters(QBoxLayout* hostLayout,
                                                const ParameterSpec& parameters,
                                                const QString& title, bool use_groupbox) {
  auto* grid = new QGridLayout();
  grid->setAlignment(Qt::AlignLeft);
  grid->setSpacing(8);

  if (use_groupbox) {
    auto* box = new QGroupBox(title, this);
    box->setStyleSheet(GROUPBOX_STYLESHEET);
    box->setLayout(grid);
    hostLayout->addWidget(box);
  } else {
    auto* heading = new QLabel(title, this);
    heading->setFont(LABEL_HEADER_FONT());
    heading->setAlignment(Qt::AlignLeft);
    hostLayout->addWidget(heading);
    hostLayout->addSpacing(WIDGET_SPACING);
    hostLayout->addLayout(grid);
  }

  auto fixed_spacer = [] {
    return new QSpacerItem(20, 10, QSizePolicy::Fixed, QSizePolicy::Minimum);
  };
  auto new_line_edit = [&](const Value& initial) {
    auto* edit = new QLineEdit(this);
    prepareLineEdit(edit, 100, number_text(initial), initial.is_string());
    return edit;
  };

  Handles handles;
  int row = 0;
  for (const Parameter& p : parameters) {
    // A "Label" row is a heading: its payload is the text shown and must be a string, while its
    // key serves only as the handle.
    const bool is_header = p.kind == QLatin1String("Label");
    auto* label =
        new QLabel(is_header ? QString::fromStdString(p.payload.as_string()) : p.key, this);
    label->setFont(is_header ? LABEL_HEADER_FONT() : LABEL_FONT());
    label->setAlignment(Qt::AlignLeft);
    grid->addWidget(label, row, 0);
    grid->addItem(fixed_spacer(), row, 1);
    // Stored first as a fallback. A row with one input replaces this entry with the input, while
    // "Label", "LabelN", "LineEditN" and unknown kinds keep the label under the bare key. If two
    // rows share a key, the later one wins in the map.
    handles[p.key] = label;
    int column = 2;

    // N widgets in every other column, a fixed spacer between two of them.
    auto add_series = [&](const List& items, const auto& make) {
      // The label is in column 0 and a spacer in column 1, so three items land in columns 2, 4 and
      // 6 with spacers in 3 and 5. They get the handles key_1 to key_3, and `column` ends at 8. An
      // empty list leaves it at 2.
      for (size_t k = 0; k < items.size(); ++k) {
        QWidget* w = make(items[k]);
        grid->addWidget(w, row, column);
        if (k + 1 < items.size()) grid->addItem(fixed_spacer(), row, column + 1);
        handles[p.key + "_" + QString::number(k + 1)] = w;
        column += 2;
      }
    };

    if (p.kind == QLatin1String("CheckBox")) {
      auto* box = new QCheckBox(this);
      box->setChecked(p.payload.truthy());
      box->setMinimumHeight(35);
      handles[p.key] = box;
      grid->addWidget(box, row, column++);
    } else if (p.kind == QLatin1String("LineEdit")) {
      QLineEdit* edit = new_line_edit(p.payload);
      handles[p.key] = edit;
      grid->addWidget(edit, row, column++);
    } else if (p.kind == QLatin1String("LineEditN")) {
      // Each item picks its own validator by its type, so texts and numbers may be mixed in one
      // row.
      add_series(p.payload.as_list(), [&](const Value& v) { return new_line_edit(v); });
    } else if (p.kind == QLatin1String("ComboBox")) {
      auto* combo = new QComboBox(this);
      // The payload lists the choices and does not say which one is in force. Qt makes the first
      // added item current, so a stored choice has to be selected afterwards through the handle.
      for (const Value& item : p.payload.as_list()) combo->addItem(number_text(item));
      combo->setFixedWidth(100);
      handles[p.key] = combo;
      grid->addWidget(combo, row, column++);
    } else if (p.kind == QLatin1String("LabelN")) {
      add_series(p.payload.as_list(), [&](const Value& v) {
        auto* text = new QLabel(number_text(v), this);
        text->setFont(LABEL_FONT());
        return text;
      });
    }
    // Takes up the row's spare width to the right of its last widget, which keeps the fields
    // packed next to their labels.
    grid->addItem(new QSpacerItem(30, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), row,
                  column);
    ++row;
  }

  if (!use_groupbox) hostLayout->addSpacing(WIDGET_HEADER_SPACING);
  return handles;
}

void PostProcSettings_widget::prepareLineEdit(QLineEdit* line_edit_widget, int width,
                                              const QString& text, bool allow_text) {
  // A null validator lets any text in. The numeric one starts at 0, so a field for negative
  // numbers needs signedDoubleValidator set after this call. setText does not check the validator,
  // which limits only what the user types.
  line_edit_widget->setValidator(allow_text ? nullptr : posDoubleValidator);
  line_edit_widget->setAlignment(Qt::AlignLeft);
  line_edit_widget->setText(text);
  line_edit_widget->setFixedWidth(width);
}

QGroupBox* PostProcSettings_widget::create_group_box(const QString& title,
                                                     QVBoxLayout* box_layout) {
  auto* box = new QGroupBox(title, this);
  box->setStyleSheet(GROUPBOX_STYLESHEET);
  // The box takes ownership of the layout passed in. When none is given, the new one is reached
  // through the box's layout().
  box->setLayout(box_layout ? box_layout : new QVBoxLayout());
  return box;
}

// ------------------------------------------------------------ apply and save

bool PostProcSettings_widget::applySettings(Dict& /*pp_settings*/) { return false; }

void PostProcSettings_widget::commonSettings() {
  // Both accessors run inside the try of apply_and_save, so what they throw is reported as well.
  // The explicit return type matters: a lambda returning the DictPtr by value would leave the
  // std::function handing out a dangling reference.
  apply_and_save([this]() -> const DictPtr& { return manager.pp_settings(); },
                 [this](const Dict& d) { manager.set_pp_settings(d); });
}

void PostProcSettings_widget::commonAppSettings() {
  // Here applySettings receives the application settings, so the override must expect that
  // dictionary. The Apply button is wired to commonSettings, not to this slot.
  apply_and_save([this]() -> const DictPtr& { return manager.app_settings(); },
                 [this](const Dict& d) { manager.set_app_settings(d); });
}

void PostProcSettings_widget::apply_and_save(const DictAccess& settings, const DictAssign& assign) {
  try {
    // The dialog writes into a copy: the values in force stay as they are
    // until the Manager takes the new ones, and it puts them back by itself
    // when a step refuses the new ones.
    Dict changed = *settings();
    if (!applySettings(changed)) return;
    // Must come before the save: a refusal by the Manager throws here, and the save callback is
    // then not reached.
    assign(changed);
    save_then_log(save_to_file, logger, name + " settings saved");
  } catch (const std::exception& e) {
    // A refused field keeps the typed text, marked with the reason.
    report_apply_failure(this, logger, name, e);
  } catch (...) {
    // Anything not derived from std::exception is wrapped to go through the same report. Let out
    // of this slot, it would pass through Qt's signal delivery, which does not support exceptions.
    report_apply_failure(this, logger, name, std::runtime_error("unknown error"));
  }
}

void PostProcSettings_widget::setVisible(bool visible) {
  // The marks are cleared here and not in showEvent because show() on a window that is already
  // open still calls setVisible(true) but sends no new show event.
  QWidget::setVisible(visible);
  // Shown (again) after being filled from the settings in force.
  if (visible) clear_refused_marks(*this);
}

void PostProcSettings_widget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The constructor has asked for the dark title bar already; it is repeated on showing, when the
  // native window is sure to exist.
  set_dark_titlebar(this);
}

// close() rather than hide(), so that closeEvent runs and a subclass can stop its work there, as
// the bad-pixel dialog does with a running detection.
void PostProcSettings_widget::closeWindow() { close(); }

}  // namespace pelorix::gui
