/*
 * Presents the records of a speed test as a table, a recommendation line and two buttons. The best
 * thread count is worked out once, before any widget is built, and then decides which rows are
 * highlighted, what the recommendation says and whether Apply Best can be pressed. Pressing that
 * button emits the count and closes the dialog; applying it is left to whoever is connected to the
 * signal.
 */
#include "GUI/widgets/speed_test_results_dialog.hpp"

#include <QBrush>
#include <QColor>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "GUI/theme.hpp"
#include "GUI/widgets/screen_fit.hpp"
#include "icons/icons.hpp"

namespace pelorix::gui {
namespace {

// A record's number; a missing or non-numeric key reads as 0.
double number(const Value& record, const char* key) {
  // Both the record and the value are checked for type, so a malformed record yields zeros in its
  // row instead of stopping the dialog.
  if (!record.is_dict()) return 0.0;
  const Value* v = record.as_dict().get(key);
  return v && v->is_number() ? v->to_double(key) : 0.0;
}
// Goes through double, so a fraction is cut towards zero: 4.9 gives 4.
int64_t whole(const Value& record, const char* key) { return int64_t(number(record, key)); }

// A rate of 0, which is also what a missing fps reads as, gives 0 rather than a division by zero.
double ms_per_frame(double fps) { return fps > 0.0 ? 1000.0 / fps : 0.0; }

QString decimal_text(double v, int decimals) { return QString::number(v, 'f', decimals); }

// The record with the highest fps, the first of equals; null for none.
const Value* best_record(const List& results) {
  const Value* best = nullptr;
  for (const Value& r : results)
    if (!best || number(r, "fps") > number(*best, "fps")) best = &r;
  return best;
}

}  // namespace

const QString& _TABLE_STYLE() {
  // Built on the first call and shared afterwards. The five colours are substituted in one call,
  // and a marker such as %4 is filled in wherever it occurs.
  static const QString style =
      QString(
          "QTableWidget { background-color: %1; alternate-background-color: %2; color: %4; "
          "gridline-color: %5; border: 1px solid %5; } "
          "QTableWidget::item { padding: 6px; color: %4; } "
          "QTableWidget::item:selected { background-color: %3; color: %4; } "
          "QHeaderView::section { background-color: %2; color: %4; padding: 6px; "
          "border: 1px solid %5; font-weight: bold; } "
          "QTableCornerButton::section { background-color: %2; border: 1px solid %5; }")
          .arg(BACKGROUND_DARK, BACKGROUND_MEDIUM, BACKGROUND_LIGHT, TEXT_PRIMARY, BORDER_COLOR);
  return style;
}

std::optional<int> SpeedTestResultsDialog::_compute_best_threads(const List& results) {
  const Value* best = best_record(results);
  if (!best) return std::nullopt;
  const int64_t threads = whole(*best, "threads");
  // A count of 0 is what a missing or non-numeric "threads" reads as, so it means no
  // recommendation. The search does not fall back to the next fastest record.
  if (threads == 0) return std::nullopt;
  return int(threads);
}

SpeedTestResultsDialog::SpeedTestResultsDialog(const List& results, QWidget* parent)
    : QDialog(parent), _results(results), _best_threads(_compute_best_threads(results)) {
  setWindowTitle(QStringLiteral("Pipeline Speed Test Results"));
  if (auto icon = icons::find_icon("PLX_logo_pillars_inverted.png"))
    setWindowIcon(QIcon(QString::fromStdString(icon->string())));
  setMinimumWidth(620);
  resize(680, 420);
  // No wanted size is passed, so the 680 x 420 set above stands unless the screen is too small for
  // it.
  fit_to_screen(this);
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setStyleSheet(get_dark_theme_stylesheet());
  set_dark_titlebar(this);

  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  layout->setContentsMargins(20, 20, 20, 20);
  auto* heading = new QLabel(QStringLiteral("Pipeline Speed Test Results"), this);
  heading->setFont(LABEL_HEADER_FONT());
  layout->addWidget(heading);
  // The build methods read _results and _best_threads, which the initialiser list has already
  // filled.
  table = _build_table();
  layout->addWidget(table);
  recommendation_label = _build_recommendation_label();
  layout->addWidget(recommendation_label);
  auto* rule = new QFrame(this);
  rule->setFrameShape(QFrame::HLine);
  rule->setStyleSheet(QStringLiteral("color: #555555;"));
  layout->addWidget(rule);
  layout->addLayout(_build_button_row());
}

QTableWidget* SpeedTestResultsDialog::_build_table() {
  // The row count is fixed here, so the loop below only has to fill cells.
  auto* t = new QTableWidget(int(_results.size()), 5, this);
  t->setHorizontalHeaderLabels(
      {"Threads", "FPS", "ms/frame", "Speedup", "Efficiency"});
  t->verticalHeader()->setVisible(false);
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  t->setSelectionMode(QAbstractItemView::NoSelection);
  t->setFocusPolicy(Qt::NoFocus);
  t->setAlternatingRowColors(true);
  t->setShowGrid(true);
  t->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  t->setFont(LABEL_FONT());
  t->setStyleSheet(_TABLE_STYLE());

  QFont bold = LABEL_FONT();
  bold.setBold(true);
  for (int row = 0; row < int(_results.size()); ++row) {
    const Value& r = _results[size_t(row)];
    const double fps = number(r, "fps");
    // A record with 8 threads, fps 40, speedup 3.2 and efficiency 0.8 gives "8", "40.0", "25.00",
    // "3.20x" and "80%". Efficiency is stored as a fraction and shown as a percentage.
    const QString cells[5] = {QString::number(whole(r, "threads")), decimal_text(fps, 1),
                              decimal_text(ms_per_frame(fps), 2), decimal_text(number(r, "speedup"), 2) + "x",
                              decimal_text(number(r, "efficiency") * 100.0, 0) + "%"};
    // Matched by thread count, not by row, so every record with the best count is highlighted.
    const bool best = _best_threads && whole(r, "threads") == *_best_threads;
    for (int col = 0; col < 5; ++col) {
      auto* item = new QTableWidgetItem(cells[col]);
      item->setTextAlignment(Qt::AlignCenter);
      if (best) {
        item->setFont(bold);
        item->setForeground(QBrush(QColor("white")));
        item->setBackground(QBrush(QColor(CORVANE_RED)));
      }
      // The table takes ownership of the item.
      t->setItem(row, col, item);
    }
  }
  return t;
}

QLabel* SpeedTestResultsDialog::_build_recommendation_label() {
  QString text = QStringLiteral("No results — speed test produced no data.");
  // Both conditions are needed: the fastest record may carry no thread count, and then the default
  // text stays, as it does for an empty list.
  if (const Value* best = best_record(_results); best && _best_threads) {
    const double fps = number(*best, "fps");
    // The count fills %1 first; the three remaining texts then go in together as %2 to %4.
    text = QString("Recommended: %1 thread(s) — %2 FPS / %3 ms/frame (%4x speedup)")
               .arg(*_best_threads)
               .arg(decimal_text(fps, 1), decimal_text(ms_per_frame(fps), 2), decimal_text(number(*best, "speedup"), 2));
  }
  auto* label = new QLabel(text, this);
  label->setFont(LABEL_FONT());
  label->setWordWrap(true);
  return label;
}

QHBoxLayout* SpeedTestResultsDialog::_build_button_row() {
  // Created without a parent; the constructor's addLayout hands it to the dialog's layout.
  auto* row = new QHBoxLayout();
  row->setSpacing(10);
  row->addStretch();
  close_button = new QPushButton(QStringLiteral("Close"), this);
  close_button->setMinimumWidth(100);
  close_button->setMinimumHeight(32);
  connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
  row->addWidget(close_button);
  apply_button = new QPushButton(QStringLiteral("Apply Best"), this);
  apply_button->setMinimumWidth(120);
  apply_button->setMinimumHeight(32);
  // Without a best count there is nothing to emit, so the button is greyed out.
  apply_button->setEnabled(_best_threads.has_value());
  apply_button->setStyleSheet(
      QString("QPushButton { background-color: %1; color: white; font-weight: bold; "
              "border: none; border-radius: 4px; padding: 8px 16px; } "
              "QPushButton:hover { background-color: #e55b48; } "
              "QPushButton:pressed { background-color: #c43b28; } "
              "QPushButton:disabled { background-color: #8a3124; color: #cccccc; }")
          .arg(CORVANE_RED));
  connect(apply_button, &QPushButton::clicked, this, [this] { _on_apply_best(); });
  row->addWidget(apply_button);
  return row;
}

void SpeedTestResultsDialog::_on_apply_best() {
  // Emitted before accept, so a directly connected receiver has run by the time the dialog closes.
  if (_best_threads) emit applyBest(*_best_threads);
  accept();
}

}  // namespace pelorix::gui
