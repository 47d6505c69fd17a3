/*
 * Turns the Manager's description of the running chain, a Dict, into labels, a table with one row
 * per step, two summary lines and a debug dump. The constructor creates the widgets and then fills
 * them; the Refresh button repeats only the fill. A fill asks the Manager for a new description,
 * and a null Manager or a std::exception on the way leads to the no-data texts instead. The
 * pipeline_info functions turn type bits and values into text, while the small readers after them
 * supply defaults, so that a description with missing entries can still be shown.
 */
#include "GUI/settings_widgets/pipeline_info_widget.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QStringList>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>
#include <charconv>
#include <cmath>

#include "GUI/settings_widgets/base.hpp"
#include "GUI/widgets/screen_fit.hpp"
#include "core/manager.hpp"
#include "postproc/base.hpp"

namespace pelorix::gui {

namespace pipeline_info {

// Built on the first call and shared from then on, so callers may keep the reference. The map's
// key order also fixes the order of the names in types_to_string.
const std::map<int64_t, QString>& PPTYPE_NAMES() {
  static const std::map<int64_t, QString> names = {
      {PPTYPE_FRAME, "Frame"}, {PPTYPE_UINT8, "u8"},    {PPTYPE_UINT16, "u16"},
      {PPTYPE_FLOAT32, "f32"}, {PPTYPE_FLOAT64, "f64"}, {PPTYPE_COMPLEX128, "c128"}};
  return names;
}

const std::map<int64_t, QString>& PPTYPE_FULL_NAMES() {
  static const std::map<int64_t, QString> names = {
      {PPTYPE_FRAME, "Frame"},     {PPTYPE_UINT8, "uint8"},     {PPTYPE_UINT16, "uint16"},
      {PPTYPE_FLOAT32, "float32"}, {PPTYPE_FLOAT64, "float64"}, {PPTYPE_COMPLEX128, "complex128"}};
  return names;
}

const std::map<int64_t, QString>& TYPE_COLORS() {
  static const std::map<int64_t, QString> colours = {
      {PPTYPE_FRAME, CORVANE_RED}, {PPTYPE_UINT8, DARK_TEXT},   {PPTYPE_UINT16, DARK_TEXT},
      {PPTYPE_FLOAT32, DARK_TEXT}, {PPTYPE_FLOAT64, DARK_TEXT}, {PPTYPE_COMPLEX128, CORVANE_RED}};
  return colours;
}

// Bits without a name are dropped silently, so a mask made up only of such bits also gives "-".
// With u8 as 2 and u16 as 4, the mask 6 gives "u8|u16".
QString types_to_string(int64_t bitmask) {
  if (bitmask == 0) return "-";
  QStringList names;
  for (const auto& [bit, name] : PPTYPE_NAMES())
    if (bitmask & bit) names << name;
  return names.isEmpty() ? QString("-") : names.join('|');
}

namespace {

// Fixed-point text with `decimals`, rounded, whatever the C locale says.
QString fixed_text(double v, int decimals) {
  // Handled before the conversion so that the spelling is fixed here, with no sign on a nan.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Large enough for the longest case: the greatest double has 309 digits before the point, and a
  // sign, the point and four decimals still fit. The result of to_chars is therefore used without
  // an error check.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  // to_chars writes no terminating zero, so the length has to come from the end pointer.
  return QString::fromLatin1(buf, int(res.ptr - buf));
}

// The size is tested before rounding, so 99.999 takes the two-decimal branch and reads "100.00".
// Negative values fail the three tests whatever their magnitude and get four decimals; nan does
// too and ends as "nan".
QString format_float(double v) {
  if (v >= 10000) return fixed_text(v, 0);
  if (v >= 100) return fixed_text(v, 1);
  if (v >= 1) return fixed_text(v, 2);
  return fixed_text(v, 4);
}

}  // namespace

QString format_value(const Value& val) {
  if (val.is_none()) return "-";
  if (val.is_float()) return format_float(val.as_float());
  return number_text(val);
}

// Truncates rather than rounds: 255.9 reads "255" for a u8 step, but "255.9" for an f32 one, where
// format_value takes over. Integer values pass through to format_value for either kind of type.
QString format_max_value(const Value& val, int64_t dtype) {
  if (val.is_none()) return "-";
  const bool whole_type = dtype == PPTYPE_FRAME || dtype == PPTYPE_UINT8 || dtype == PPTYPE_UINT16;
  // trunc leaves nan and the infinities as they are, and fixed_text then names them; a cast to an
  // integer would be undefined for them.
  if (whole_type && val.is_float()) return fixed_text(std::trunc(val.as_float()), 0);
  if (whole_type && val.is_bool()) return val.as_bool() ? "1" : "0";
  return format_value(val);
}

}  // namespace pipeline_info

namespace {

using namespace pipeline_info;

constexpr const char* kGreyColour = "#666666";

QFont ui_font(int points) { return QFont(QStringLiteral("Segoe UI"), points); }
QFont mono_font(int points) {
  QFont f(QStringLiteral("Consolas"), points);
  // The hint makes Qt look for another fixed-width family where Consolas is not installed, which
  // keeps the digits in columns.
  f.setStyleHint(QFont::Monospace);
  return f;
}

// Tolerant readers of the description: a missing entry takes its default.
const Value& entry_or_none(const Dict& d, std::string_view key) {
  // Static, because a reference is returned: a local none would be gone by the time the caller
  // reads it. A found entry is a reference into `d` and is valid only as long as `d` is.
  static const Value none;
  const Value* v = d.get(key);
  return v ? *v : none;
}
// An entry that is present but none counts as missing here, unlike in text_or.
int64_t int_or(const Dict& d, std::string_view key, int64_t fallback) {
  const Value* v = d.get(key);
  return v && !v->is_none() ? v->to_int(key) : fallback;
}
// An entry of another kind than a list also counts as empty, so a malformed plan shows as missing
// step details and does not abort the fill.
const List& list_or_empty(const Dict& d, std::string_view key) {
  static const List empty;
  const Value* v = d.get(key);
  return v && v->is_list() ? v->as_list() : empty;
}
// The fallback stands in only for an absent key; an entry that is present but none goes through
// number_text.
QString text_or(const Dict& d, std::string_view key, const QString& fallback) {
  const Value* v = d.get(key);
  return v ? number_text(*v) : fallback;
}
// A (rows, columns) pair as "rows × columns".
QString size_text(const Dict& d, std::string_view key) {
  const Value* v = d.get(key);
  if (!v) return QStringLiteral("0 × 0");
  const List& pair = v->as_list();
  // Checked before the two elements are read, since indexing a shorter list would run past its
  // end. Elements after the second are ignored.
  if (pair.size() < 2) throw ValueError(std::string(key) + " is not a (rows, columns) pair");
  return number_text(pair[0]) + QStringLiteral(" × ") + number_text(pair[1]);
}

QLabel* info_label(QWidget* parent) {
  auto* label = new QLabel(parent);
  // A long chain breaks over several lines instead of forcing the dialog wider.
  label->setWordWrap(true);
  label->setFont(mono_font(10));
  label->setStyleSheet("padding: 8px; background-color: #2d2d2d; border-radius: 4px;");
  return label;
}

// The item has no owner yet; the table takes it over in setItem. An empty colour sets no
// foreground, leaving the text colour to the table's style.
QTableWidgetItem* cell(const QString& text, Qt::Alignment alignment, const QFont& font,
                       const QString& colour = QString()) {
  auto* item = new QTableWidgetItem(text);
  item->setTextAlignment(int(alignment));
  item->setFont(font);
  if (!colour.isEmpty()) item->setForeground(QColor(colour));
  return item;
}

}  // namespace

PipelineInfoWidget::PipelineInfoWidget(Manager* manager_, QWidget* parent)
    : QDialog(parent), manager(manager_) {
  setWindowTitle(QStringLiteral("Pipeline Configuration"));
  setWindowIcon(settings_window_icon(manager ? manager->logger() : log::get()));
  setMinimumSize(1600, 900);
  resize(1800, 1100);
  fit_to_screen(this, QSize(1800, 1100));
  setStyleSheet(get_dark_theme_stylesheet());
  set_dark_titlebar(this);
  // Must come before the fill: the label and table pointers have no value until _setup_ui has
  // created the widgets.
  _setup_ui();
  // During construction a virtual call reaches this class's own describe_pipeline. An override in
  // a derived class takes effect only from the next _populate_info on.
  _populate_info();
}

void PipelineInfoWidget::_setup_ui() {
  auto* outer = new QVBoxLayout(this);
  // The information scrolls on a small screen; the buttons stay in view.
  auto* main = new QVBoxLayout();
  main->setContentsMargins(0, 0, 0, 0);
  main->setSpacing(12);
  // The stretch of 1 gives spare height to the scroll area, while the button row, added to `outer`
  // later without stretch, keeps its natural height.
  outer->addWidget(scroll_area_for(main, this), 1);

  auto* frame = new QFrame(this);
  frame->setFrameShape(QFrame::StyledPanel);
  auto* grid = new QGridLayout(frame);
  grid->setSpacing(8);
  auto value_label = [&] { return new QLabel(frame); };
  mode_label = value_label();
  output_type_label = value_label();
  pp_count_label = value_label();
  segment_count_label = value_label();
  mono_size_label = value_label();
  rgb_size_label = value_label();
  sensor_bits_label = value_label();
  sensor_max_label = value_label();
  mode_label->setFont(ui_font(10));
  output_type_label->setFont(ui_font(10));
  // Position in this table is position on screen: entry [r][c] puts its caption in grid column 2c
  // and its value in 2c + 1, so "Sensor Bits:" at [1][2] lands in row 1, columns 4 and 5.
  const std::pair<const char*, QLabel*> cells[2][4] = {{{"Mode:", mode_label},
                                                        {"Output Type:", output_type_label},
                                                        {"PP Count:", pp_count_label},
                                                        {"Segments:", segment_count_label}},
                                                       {{"Mono Size (H×W):", mono_size_label},
                                                        {"RGB Size (H×W):", rgb_size_label},
                                                        {"Sensor Bits:", sensor_bits_label},
                                                        {"Sensor Max:", sensor_max_label}}};
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 4; ++c) {
      grid->addWidget(new QLabel(QString::fromUtf8(cells[r][c].first), frame), r, 2 * c);
      grid->addWidget(cells[r][c].second, r, 2 * c + 1);
    }
  main->addWidget(frame);

  const QString group_style = "QGroupBox { font-weight: normal; font-size: 10pt; }";
  auto* context = new QGroupBox(QStringLiteral("Pipeline Context"), this);
  context->setStyleSheet(group_style);
  auto* context_layout = new QVBoxLayout(context);

  pipeline_table = new QTableWidget(context);
  // The order is a contract with fill, which addresses the columns by number from 0 to 11. Moving
  // or adding a header means changing the setItem calls there too.
  const QStringList headers = {"#",       "PP Name",  "In Type",      "Out Type",
                               "Pref In", "Pref Out", "Supported In", "Supported Out",
                               "Max In",  "Max Out",  "Scales",       "En"};
  pipeline_table->setColumnCount(headers.size());
  pipeline_table->setHorizontalHeaderLabels(headers);
  QHeaderView* header = pipeline_table->horizontalHeader();
  // Only the name column stretches; the others follow their contents, so the names absorb the
  // spare width.
  for (int c = 0; c < headers.size(); ++c)
    header->setSectionResizeMode(c, c == 1 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
  pipeline_table->setAlternatingRowColors(true);
  pipeline_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  pipeline_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  pipeline_table->setMinimumHeight(350);
  pipeline_table->setStyleSheet(
      QStringLiteral(
          "QTableWidget { background-color: %1; alternate-background-color: %2; color: %3; "
          "gridline-color: %4; border: 1px solid %4; }\n"
          "QTableWidget::item { padding: 4px; color: %3; }\n"
          "QTableWidget::item:selected { background-color: #3d5a80; color: %3; }\n"
          "QHeaderView::section { background-color: %5; color: %3; padding: 6px; "
          "border: 1px solid %4; }\n"
          "QTableCornerButton::section { background-color: %5; border: 1px solid %4; }")
          .arg(DARK_BG, DARK_BG_ALT, DARK_TEXT, DARK_BORDER, DARK_HEADER));
  context_layout->addWidget(pipeline_table);
  flow_label = info_label(context);
  range_label = info_label(context);
  context_layout->addWidget(flow_label);
  context_layout->addWidget(range_label);
  main->addWidget(context, 1);  // the table takes the spare height

  auto* debug = new QGroupBox(QStringLiteral("Debug Info"), this);
  debug->setStyleSheet(group_style);
  auto* debug_layout = new QVBoxLayout(debug);
  debug_text = new QTextEdit(debug);
  debug_text->setReadOnly(true);
  debug_text->setFont(mono_font(9));
  debug_text->setMaximumHeight(150);
  debug_layout->addWidget(debug_text);
  main->addWidget(debug);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  auto* refresh = new QPushButton(QStringLiteral("Refresh"), this);
  auto* close_button = new QPushButton(QStringLiteral("Close"), this);
  buttons->addWidget(refresh);
  buttons->addWidget(close_button);
  outer->addLayout(buttons);
  // With `this` as the context object the connection ends with the dialog, so the lambda cannot
  // run on a destroyed one.
  connect(refresh, &QPushButton::clicked, this, [this] { _populate_info(); });
  connect(close_button, &QPushButton::clicked, this, &QDialog::reject);
}

// Looks for an exact match, so a mask of several bits gets the plain text colour, as an unknown
// type does.
QString PipelineInfoWidget::_get_type_color(int64_t pptype) const {
  const auto it = TYPE_COLORS().find(pptype);
  return it == TYPE_COLORS().end() ? QString(DARK_TEXT) : it->second;
}

// Expects a single type bit, not a mask: 6 (u8 and u16 together) matches no key and shows "?".
// This is why the two Supported columns use types_to_string instead. Zero means no type was given
// and shows a grey "-".
QTableWidgetItem* PipelineInfoWidget::_create_type_item(int64_t type_val, bool full_name) const {
  if (type_val == 0) return cell("-", Qt::AlignCenter, ui_font(9), kGreyColour);
  const auto& names = full_name ? PPTYPE_FULL_NAMES() : PPTYPE_NAMES();
  const auto it = names.find(type_val);
  return cell(it == names.end() ? QString("?") : it->second, Qt::AlignCenter, ui_font(9),
              _get_type_color(type_val));
}

void PipelineInfoWidget::_populate_info() {
  if (!manager) {
    _show_no_manager();
    return;
  }
  try {
    // fill may throw after it has changed some of the widgets. The handler then overwrites the
    // texts and empties the table, so no half-filled view remains.
    fill(describe_pipeline());
  } catch (const std::exception&) {
    // A description that cannot be had, or read, is shown as none.
    _show_no_manager();
  }
}

// Dereferences the Manager without a test; _populate_info has ruled out null before it calls this.
Dict PipelineInfoWidget::describe_pipeline() const { return manager->get_pipeline_info(); }

// The number of steps comes from `pp_types`, and the plan is matched to it by index. A step
// without a plan entry still gets a row, with "-" for its types and maxima and "?" under "En";
// surplus plan entries appear only in the debug text.
void PipelineInfoWidget::fill(const Dict& info) {
  const List& plan = list_or_empty(info, "execution_plan");
  const List& pp_types = list_or_empty(info, "pp_types");
  const int64_t segments = int_or(info, "segment_count", 0);
  const int64_t output = int_or(info, "final_output_type", PPTYPE_UINT8);
  const bool colour = entry_or_none(info, "is_color").truthy();
  const int64_t bits = int_or(info, "sensor_bit_depth", 0);
  const int64_t sensor_max = int_or(info, "sensor_max_value", 0);
  const QString mono = size_text(info, "mono_size");
  const QString rgb = size_text(info, "rgb_size");

  const QString mode = colour ? "COLOR" : "MONO";
  mode_label->setText(mode);
  mode_label->setStyleSheet(QString("color: %1;").arg(colour ? CORVANE_RED : DARK_TEXT));
  const auto full = PPTYPE_FULL_NAMES().find(output);
  const QString output_name = full == PPTYPE_FULL_NAMES().end() ? QString("?") : full->second;
  output_type_label->setText(output_name);
  output_type_label->setStyleSheet(QString("color: %1;").arg(_get_type_color(output)));
  const int steps = int(pp_types.size());
  pp_count_label->setText(QString::number(steps));
  segment_count_label->setText(QString::number(segments));
  mono_size_label->setText(mono);
  rgb_size_label->setText(rgb);
  sensor_bits_label->setText(bits > 0 ? QString("%1-bit").arg(bits) : QString("N/A"));
  // Depends on the bit depth, not on the maximum itself: without a positive depth both sensor
  // fields read "N/A".
  sensor_max_label->setText(bits > 0 ? QString::number(sensor_max) : QString("N/A"));

  // Shrinking removes the surplus rows of an earlier fill. In the rows that stay, setItem deletes
  // the old item as it puts in the new one.
  pipeline_table->setRowCount(steps);
  QString flow;
  QStringList ranges;
  static const Dict no_entry;
  for (int i = 0; i < steps; ++i) {
    const QString key = number_text(pp_types[size_t(i)]);
    // The bounds test comes first, so the plan is never indexed past its end. A missing or
    // non-dict entry becomes an empty Dict, and the readers below then return their defaults.
    const Dict& e =
        size_t(i) < plan.size() && plan[size_t(i)].is_dict() ? plan[size_t(i)].as_dict() : no_entry;
    const int64_t in_type = int_or(e, "in_type", 0), out_type = int_or(e, "out_type", 0);
    const Value& max_in = entry_or_none(e, "max_value_input");
    const Value& max_after = entry_or_none(e, "max_value_after");
    const bool scales = entry_or_none(e, "scales_data").truthy();

    const QFont f9 = ui_font(9);
    pipeline_table->setItem(i, 0, cell(QString::number(i), Qt::AlignCenter, f9));
    pipeline_table->setItem(i, 1, cell(key, Qt::AlignLeft | Qt::AlignVCenter, f9));
    pipeline_table->setItem(i, 2, _create_type_item(in_type));
    pipeline_table->setItem(i, 3, _create_type_item(out_type));
    pipeline_table->setItem(i, 4, _create_type_item(int_or(e, "pref_in", 0)));
    pipeline_table->setItem(i, 5, _create_type_item(int_or(e, "pref_out", 0)));
    pipeline_table->setItem(
        i, 6, cell(types_to_string(int_or(e, "supported_in", 0)), Qt::AlignCenter, f9));
    pipeline_table->setItem(
        i, 7, cell(types_to_string(int_or(e, "supported_out", 0)), Qt::AlignCenter, f9));
    const Qt::Alignment right = Qt::AlignRight | Qt::AlignVCenter;
    // Each maximum is formatted by the type on its own side of the step: 255.0 reads "255" on a u8
    // input and "255.0" on an f32 output.
    pipeline_table->setItem(i, 8, cell(format_max_value(max_in, in_type), right, mono_font(9)));
    pipeline_table->setItem(i, 9, cell(format_max_value(max_after, out_type), right, mono_font(9)));
    pipeline_table->setItem(
        i, 10, cell(scales ? "Y" : "N", Qt::AlignCenter, f9, scales ? CORVANE_RED : kGreyColour));
    // The plan entry says whether its step takes part (the stack holds class
    // names, not the steps themselves).
    const Value& enabled = entry_or_none(e, "enabled");
    // Absence is kept apart from false: an entry that does not say whether it is enabled shows "?"
    // and not "N".
    if (enabled.is_none())
      pipeline_table->setItem(i, 11, cell("?", Qt::AlignCenter, f9));
    else if (enabled.truthy())
      pipeline_table->setItem(i, 11, cell("Y", Qt::AlignCenter, f9, DARK_TEXT));
    else
      pipeline_table->setItem(i, 11, cell("N", Qt::AlignCenter, f9, CORVANE_RED));

    // Only the first step contributes its input name; later ones add just their own name and
    // output. Two steps A and B give "[in] → A → [out A] → B → [out B]".
    if (i == 0) flow += "[" + text_or(e, "in_name", "?") + "]";
    flow +=
        QStringLiteral(" → ") + key + QStringLiteral(" → [") + text_or(e, "out_name", "?") + "]";
    // Steps lacking either maximum are left out of this line. The values themselves are compared,
    // not their texts, and equal ones are shown once: 255.0 to 1.0 on step A gives
    // "A:[255.0→1.00]", an unchanged 255.0 gives "A:[255.0]".
    if (!max_in.is_none() && !max_after.is_none()) {
      ranges << (max_in == max_after ? key + ":[" + format_value(max_in) + "]"
                                     : key + ":[" + format_value(max_in) + QStringLiteral("→") +
                                           format_value(max_after) + "]");
    }
  }
  flow_label->setText("Type Flow: " + (flow.isEmpty() ? QString("No pipeline") : flow));
  range_label->setText("Value Range: " + (ranges.isEmpty() ? QString("No range info")
                                                           : ranges.join(QStringLiteral(" → "))));

  QStringList lines = {"Mode: " + mode,
                       QString("Output Type: %1 (%2)").arg(output_name).arg(output),
                       QString("PP Count: %1").arg(steps),
                       QString("Segment Count: %1").arg(segments),
                       QString(),
                       "execution_plan_debug:"};
  // Runs over the whole plan rather than the table's steps, so it also shows entries that have no
  // row. A non-dict entry leaves just its heading, named "PP" and its index.
  for (size_t j = 0; j < plan.size(); ++j) {
    const Dict& e = plan[j].is_dict() ? plan[j].as_dict() : no_entry;
    lines << QString("  [%1] %2:").arg(j).arg(text_or(e, "pp_name", QString("PP%1").arg(j)));
    for (const auto& [k, v] : e)
      if (k != "pp_name") lines << "    " + QString::fromStdString(k) + ": " + number_text(v);
  }
  // Set as plain text, so characters such as "<" in a value are shown and not read as markup.
  debug_text->setPlainText(lines.join('\n'));
}

// Touches only the widgets, never the Manager, so it serves both the null case and a failed
// description. It can run again and again, and a later successful fill replaces these texts.
void PipelineInfoWidget::_show_no_manager() {
  for (QLabel* l : {mode_label, output_type_label, mono_size_label, rgb_size_label,
                    sensor_bits_label, sensor_max_label})
    l->setText("N/A");
  pp_count_label->setText("0");
  segment_count_label->setText("0");
  pipeline_table->setRowCount(0);
  flow_label->setText("No manager available");
  range_label->setText("No range info");
  debug_text->setPlainText("Manager not initialized");
}

// The base class handles the event first. The title bar is then set again in addition to the
// constructor's call, because the native window can be created anew between construction and
// showing.
void PipelineInfoWidget::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  set_dark_titlebar(this);
}

}  // namespace pelorix::gui
