// The results of a pipeline speed test: one table row per thread count
// (frames per second, milliseconds per frame, speed-up, efficiency), the
// fastest count highlighted and recommended, and "Apply Best" to hand that
// count back. It measures, changes and stores nothing itself.
#pragma once

#include <QDialog>
#include <QString>
#include <optional>

#include "common/value.hpp"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QTableWidget;

namespace pelorix::gui {

// The results table's style sheet.
const QString& _TABLE_STYLE();

class SpeedTestResultsDialog : public QDialog {
  Q_OBJECT

 public:
  explicit SpeedTestResultsDialog(const List& results, QWidget* parent = nullptr);

  // The count of the record with the highest fps (the first of equals); none
  // for an empty list or a best record without a positive thread count.
  static std::optional<int> _compute_best_threads(const List& results);

  List _results;
  std::optional<int> _best_threads;
  QTableWidget* table = nullptr;
  QLabel* recommendation_label = nullptr;
  QPushButton* close_button = nullptr;
  QPushButton* apply_button = nullptr;

 signals:
  void applyBest(int threads);

 private:
  QTableWidget* _build_table();
  QLabel* _build_recommendation_label();
  QHBoxLayout* _build_button_row();
  void _on_apply_best();
};

}  // namespace pelorix::gui
