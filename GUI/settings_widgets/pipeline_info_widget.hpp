// "Pipeline Configuration": the running chain's context, the data types each
// step was given, the type flow, the value ranges and the execution plan, as
// the Manager describes them. Read only.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <map>

#include "common/value.hpp"

class QLabel;
class QShowEvent;
class QTableWidget;
class QTableWidgetItem;
class QTextEdit;

namespace pelorix {
class Manager;
}

namespace pelorix::gui {

// The dialog's names and colours of the pipeline data-type bits (Frame 1, u8
// 2, ... c128 32), in ascending bit order.
namespace pipeline_info {

const std::map<int64_t, QString>& PPTYPE_NAMES();       // "Frame", "u8", "u16", ...
const std::map<int64_t, QString>& PPTYPE_FULL_NAMES();  // "Frame", "uint8", ...
const std::map<int64_t, QString>& TYPE_COLORS();        // Frame and c128 red, the rest text

// The short names of the bits of a type mask joined by "|"; "-" for none.
QString types_to_string(int64_t bitmask);
// A value for the range line: floats with 0, 1, 2 or 4 decimals by size
// (>= 10000, >= 100, >= 1, below), anything else as its plain text; "-" for none.
QString format_value(const Value& val);
// A maximum for the type table: truncated to a whole number for the whole
// frame and the integer types (nan and infinities as such), else as format_value.
QString format_max_value(const Value& val, int64_t dtype);

}  // namespace pipeline_info

class PipelineInfoWidget : public QDialog {
  Q_OBJECT

 public:
  // Fills itself once from `manager` (none gives the no-data state).
  explicit PipelineInfoWidget(Manager* manager, QWidget* parent = nullptr);

  // Fetches the description afresh and refills every label, the table and
  // the debug text; a failing fetch gives the no-data state. Refresh runs it.
  void _populate_info();
  QString _get_type_color(int64_t pptype) const;
  QTableWidgetItem* _create_type_item(int64_t type_val, bool full_name = false) const;
  void _show_no_manager();

  QLabel* mode_label;
  QLabel* output_type_label;
  QLabel* pp_count_label;
  QLabel* segment_count_label;
  QLabel* mono_size_label;
  QLabel* rgb_size_label;
  QLabel* sensor_bits_label;
  QLabel* sensor_max_label;
  QTableWidget* pipeline_table;
  QLabel* flow_label;
  QLabel* range_label;
  QTextEdit* debug_text;

 protected:
  void showEvent(QShowEvent* event) override;
  // The description to show: the Manager's get_pipeline_info().
  virtual Dict describe_pipeline() const;

 private:
  void _setup_ui();
  void fill(const Dict& info);

  Manager* manager;
};

}  // namespace pelorix::gui
