/*
 * Edits the wienerSpatial entry and previews it before it is applied: the pictures follow the
 * fields on screen, not the running step. Spin boxes, fields and table edits lead to
 * _update_all_visualizations(), which gets the sigmas from _read_sigma_maps(), as applySettings()
 * does. The table holds two columns for a patch column, σx then σy, and the filling, reading and
 * clicking code share that layout. Code that fills cells raises _suppress_updates first, because
 * QTableWidget reports a cell set by code just like one typed by the user. A change of grid
 * rebuilds the table before the pictures are redrawn.
 */
#include "GUI/settings_widgets/wiener_spatial_settings.hpp"

#include <spdlog/fmt/fmt.h>

#include <QDoubleValidator>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "GUI/settings_widgets/base.hpp"
#include "GUI/widgets/screen_fit.hpp"
#include "GUI/settings_widgets/deconvolution_common.hpp"
#include "GUI/settings_widgets/slot_guard.hpp"
#include "common/errors.hpp"
#include "common/pyformat.hpp"
#include "core/manager.hpp"
#include "postproc/wiener_spatial.hpp"

namespace pelorix::gui {

namespace {

constexpr const char* kSpatialKey = "wienerSpatial";

const QString kTableStyle = QStringLiteral(
    "QTableWidget { background-color: #1e1e1e; alternate-background-color: #2d2d2d; color: #e0e0e0;"
    " gridline-color: #555555; selection-background-color: #d44b38; selection-color: #ffffff; }"
    "QTableWidget::item { color: #e0e0e0; }"
    "QTableWidget::item:selected { background-color: #d44b38; color: #ffffff; }"
    "QHeaderView::section { background-color: #2d2d2d; color: #e0e0e0; border: 1px solid #555555;"
    " padding: 2px; }"
    "QTableCornerButton::section { background-color: #2d2d2d; border: 1px solid #555555; }");

// Raises the update guard and puts back what it found, however the scope ends.
class GuardRaise {
 public:
  explicit GuardRaise(bool& guard) : guard_(guard), found_(guard) { guard_ = true; }
  // Putting back the found value, not false, lets raises nest: _rebuild_sigma_table() called from
  // prepare_and_show() ends with the guard still up.
  ~GuardRaise() { guard_ = found_; }
  GuardRaise(const GuardRaise&) = delete;
  GuardRaise& operator=(const GuardRaise&) = delete;

 private:
  bool& guard_;
  bool found_;
};

// A stored whole number for a spin box; anything else is the default.
int spin_value(const Dict& record, const char* key, int fallback) {
  const Value* v = record.get(key);
  if (!v || !(v->is_int() || v->is_float() || v->is_bool())) return fallback;
  const double d = v->to_double(key);
  // NaN passes through a clamp unchanged and has no int value, so it is caught first. The clamp
  // then keeps the cast in range: 1e12 becomes 1e9, while 3.7 is cut to 3.
  if (std::isnan(d)) return fallback;
  return int(std::clamp(d, -1e9, 1e9));  // the spin box clamps to its own range
}

QString text_of(const Dict& record, const char* key, const char* fallback) {
  const Value* v = record.get(key);
  return v ? number_text(*v) : QString::fromLatin1(fallback);
}

List array_values(const cv::Mat& m) {
  cv::Mat d;
  m.convertTo(d, CV_64F);
  // One channel, one row: a 2 by 3 array becomes 6 values in row order. The reshape needs unbroken
  // memory, which the fresh copy from convertTo() has.
  d = d.reshape(1, 1);
  List values;
  for (int i = 0; i < d.cols; ++i) values.emplace_back(d.at<double>(0, i));
  return values;
}

// The rows of a stored per-patch map: a list of rows (a row that is one
// value counts as a row of that value) or a 2-D array; none otherwise.
std::optional<std::vector<List>> map_rows(const Value& v) {
  // Rows may differ in length, so the caller must check each one: the list [1.5, [2, 3]] gives a
  // row of 1 value and a row of 2.
  std::vector<List> rows;
  if (v.is_list()) {
    for (const Value& item : v.as_list()) {
      if (item.is_list())
        rows.push_back(item.as_list());
      else if (item.is_array() && item.as_array().channels() == 1)
        rows.push_back(array_values(item.as_array()));
      else
        rows.push_back(List{item});
    }
    return rows;
  }
  if (v.is_array() && v.as_array().channels() == 1 && v.as_array().dims == 2) {
    for (int r = 0; r < v.as_array().rows; ++r) rows.push_back(array_values(v.as_array().row(r)));
    return rows;
  }
  return std::nullopt;
}

// at<double> does not convert, so the map must be CV_64F, as _read_sigma_maps() makes it. The
// nested lists are a form that map_rows() reads back.
List map_as_list(const cv::Mat& map) {
  List rows;
  for (int r = 0; r < map.rows; ++r) {
    List row;
    for (int c = 0; c < map.cols; ++c) row.emplace_back(map.at<double>(r, c));
    rows.emplace_back(std::move(row));
  }
  return rows;
}

QLineEdit* number_edit(QWidget* parent, QDoubleValidator* validator) {
  auto* edit = new QLineEdit(parent);
  edit->setFixedWidth(100);
  edit->setValidator(validator);
  return edit;
}

QSpinBox* spin(QWidget* parent, int low, int high) {
  auto* s = new QSpinBox(parent);
  s->setRange(low, high);
  s->setSingleStep(1);
  s->setFixedWidth(80);
  return s;
}

}  // namespace

WS_Settings::WS_Settings(Manager& manager_, log::Logger logger_, SaveCallback save_to_file_)
    : QWidget(nullptr),
      manager(manager_),
      logger(std::move(logger_)),
      save_to_file(std::move(save_to_file_)) {
  // Shared by the four number fields, so it has to exist before _init_ui(). Cells of the sigma
  // table do not get it; applySettings() tests them instead.
  posDoubleValidator = number_validator(0.0, 99999.0, 4, this);
  dress_settings_window(*this, QStringLiteral("Wiener Spatial Deconvolution Settings"), {1280, 800},
                        logger);
  _init_ui();
}

void WS_Settings::_init_ui() {
  auto* main_layout = new QVBoxLayout(this);
  main_layout->setSpacing(12);
  auto* content_layout = new QHBoxLayout();
  content_layout->setSpacing(12);
  content_layout->setContentsMargins(0, 0, 0, 0);  // the window's own margins frame it
  main_layout->addWidget(scroll_area_for(content_layout, this), 1);

  // Left: the form and the per-patch table.
  auto* left_layout = new QVBoxLayout();
  left_layout->setSpacing(8);
  content_layout->addLayout(left_layout, 1);

  auto* grid_group = new QGroupBox(QStringLiteral("Patch Grid"), this);
  auto* grid_layout = group_layout<QGridLayout>(grid_group);
  grid_layout->setSpacing(8);
  grid_layout->setColumnStretch(4, 1);
  gridRowsSpin = spin(this, 1, 16);
  gridColsSpin = spin(this, 1, 16);
  blendWidthSpin = spin(this, 0, 128);
  grid_layout->addWidget(new QLabel(QStringLiteral("Rows:"), this), 0, 0);
  grid_layout->addWidget(gridRowsSpin, 0, 1);
  grid_layout->addWidget(new QLabel(QStringLiteral("Cols:"), this), 0, 2);
  grid_layout->addWidget(gridColsSpin, 0, 3);
  grid_layout->addWidget(new QLabel(QStringLiteral("Blend (px):"), this), 1, 0);
  grid_layout->addWidget(blendWidthSpin, 1, 1);
  left_layout->addWidget(grid_group);

  auto* params_group = new QGroupBox(QStringLiteral("Wiener Parameters"), this);
  auto* params_layout = group_layout<QGridLayout>(params_group);
  params_layout->setSpacing(8);
  params_layout->setColumnStretch(4, 1);
  signalPowerEdit = number_edit(this, posDoubleValidator);
  noisePowerEdit = number_edit(this, posDoubleValidator);
  // 0 is the lowest value, and a spin box shows its special text there, so the user sees Auto. The
  // stored number stays 0 and _update_kernel_preview() works out a size for it.
  kernelSizeSpin = spin(this, 0, 63);
  kernelSizeSpin->setSpecialValueText(QStringLiteral("Auto"));
  sigmaXEdit = number_edit(this, posDoubleValidator);
  sigmaYEdit = number_edit(this, posDoubleValidator);
  params_layout->addWidget(new QLabel(QStringLiteral("Signal Power:"), this), 0, 0);
  params_layout->addWidget(signalPowerEdit, 0, 1);
  params_layout->addWidget(new QLabel(QStringLiteral("Noise Power:"), this), 0, 2);
  params_layout->addWidget(noisePowerEdit, 0, 3);
  params_layout->addWidget(new QLabel(QStringLiteral("Kernel Size:"), this), 1, 0);
  params_layout->addWidget(kernelSizeSpin, 1, 1);
  params_layout->addWidget(new QLabel(QStringLiteral("Sigma X:"), this), 2, 0);
  params_layout->addWidget(sigmaXEdit, 2, 1);
  params_layout->addWidget(new QLabel(QStringLiteral("Sigma Y:"), this), 2, 2);
  params_layout->addWidget(sigmaYEdit, 2, 3);
  left_layout->addWidget(params_group);

  sigmaMapGroup =
      new QGroupBox(QStringLiteral("Per-Patch Sigma Map (click cell to preview)"), this);
  auto* sigma_map_layout = group_layout<QVBoxLayout>(sigmaMapGroup);
  sigmaTable = new QTableWidget(this);
  sigmaTable->setAlternatingRowColors(true);
  sigmaTable->setStyleSheet(kTableStyle);
  sigma_map_layout->addWidget(sigmaTable);
  auto* fill_layout = new QHBoxLayout();
  fill_layout->addWidget(new QLabel(QStringLiteral("Fill with global σ:"), this));
  fillButton = new QPushButton(QStringLiteral("Fill"), this);
  fillButton->setFixedWidth(80);
  fill_layout->addWidget(fillButton);
  fill_layout->addStretch();
  sigma_map_layout->addLayout(fill_layout);
  left_layout->addWidget(sigmaMapGroup, 1);

  // Right: the pictures.
  auto* right_layout = new QVBoxLayout();
  right_layout->setSpacing(8);
  content_layout->addLayout(right_layout, 2);
  auto* heat_group = new QGroupBox(QStringLiteral("Sigma Heatmaps"), this);
  auto* heat_layout = group_layout<QHBoxLayout>(heat_group);
  sigmaXCanvas = new SigmaMapCanvas(logger, this, 3.5, 2.8, 100, QStringLiteral("σx"));
  sigmaYCanvas = new SigmaMapCanvas(logger, this, 3.5, 2.8, 100, QStringLiteral("σy"));
  heat_layout->addWidget(sigmaXCanvas);
  heat_layout->addWidget(sigmaYCanvas);
  right_layout->addWidget(heat_group);

  auto* preview_row = new QHBoxLayout();
  auto* kernel_group = new QGroupBox(QStringLiteral("Selected Patch Kernel Preview"), this);
  auto* kernel_layout = group_layout<QVBoxLayout>(kernel_group);
  kernelCanvas = new KernelPreviewCanvas(logger, this, 3.5, 3.0, 100, QStringLiteral("Kernel "));
  kernel_layout->addWidget(kernelCanvas);
  preview_row->addWidget(kernel_group);
  auto* diagram_group =
      new QGroupBox(QStringLiteral("Grid Layout (Patch Regions + Blend Zones)"), this);
  auto* diagram_layout = group_layout<QVBoxLayout>(diagram_group);
  gridDiagram = new GridLayoutDiagram(this);
  diagram_layout->addWidget(gridDiagram);
  preview_row->addWidget(diagram_group);
  right_layout->addLayout(preview_row, 1);

  auto* button_layout = new QHBoxLayout();
  button_layout->addStretch();
  saveButton = new QPushButton(QStringLiteral("Apply"), this);
  saveButton->setFixedWidth(100);
  cancelButton = new QPushButton(QStringLiteral("Close"), this);
  cancelButton->setFixedWidth(100);
  button_layout->addWidget(saveButton);
  button_layout->addWidget(cancelButton);
  main_layout->addLayout(button_layout);

  // Wraps a call for signals with different arguments: the variadic lambda swallows the int of
  // valueChanged and the bool of clicked. what and work are captured by value because the returned
  // lambda outlives this function.
  auto slot = [this](const char* what, auto work) {
    return [this, what, work](auto&&...) { guarded(this, logger, what, [&] { work(); }); };
  };
  auto grid_changed = slot("Redrawing the grid", [this] { _on_grid_changed(); });
  auto params_changed = slot("Redrawing the previews", [this] { _on_params_changed(); });
  connect(gridRowsSpin, qOverload<int>(&QSpinBox::valueChanged), this, grid_changed);
  connect(gridColsSpin, qOverload<int>(&QSpinBox::valueChanged), this, grid_changed);
  connect(blendWidthSpin, qOverload<int>(&QSpinBox::valueChanged), this, params_changed);
  connect(kernelSizeSpin, qOverload<int>(&QSpinBox::valueChanged), this, params_changed);
  // editingFinished comes on Return or loss of focus, so a half-typed number does not start a
  // redraw at each key.
  for (QLineEdit* edit : {signalPowerEdit, noisePowerEdit, sigmaXEdit, sigmaYEdit})
    connect(edit, &QLineEdit::editingFinished, this, params_changed);
  connect(sigmaTable, &QTableWidget::cellChanged, this, [this](int row, int col) {
    guarded(this, logger, "Redrawing the previews", [&] { _on_sigma_cell_changed(row, col); });
  });
  connect(sigmaTable, &QTableWidget::cellClicked, this, [this](int row, int col) {
    guarded(this, logger, "Selecting the patch", [&] { _on_sigma_cell_clicked(row, col); });
  });
  connect(fillButton, &QPushButton::clicked, this,
          slot("Filling the table", [this] { _fill_sigma_table(); }));
  connect(saveButton, &QPushButton::clicked, this, [this] { applySettings(); });
  connect(cancelButton, &QPushButton::clicked, this, [this] { closeWindow(); });
}

void WS_Settings::prepare_and_show() {
  {
    // Mutes _on_sigma_cell_changed(), the one slot that tests the flag. Spin boxes whose value
    // changes here still run their own slots.
    GuardRaise guard(_suppress_updates);
    const Value* stored = manager.pp_settings()->get(kSpatialKey);
    const Dict record = stored && stored->is_dict() ? stored->as_dict() : Dict();

    gridRowsSpin->setValue(spin_value(record, "grid_rows", 1));
    gridColsSpin->setValue(spin_value(record, "grid_cols", 1));
    blendWidthSpin->setValue(spin_value(record, "blend_width", 16));
    signalPowerEdit->setText(text_of(record, "signal_power", "1.0"));
    noisePowerEdit->setText(text_of(record, "noise_power", "0.1"));
    kernelSizeSpin->setValue(spin_value(record, "kernel_size", 0));
    sigmaXEdit->setText(text_of(record, "sigma_x", "1.0"));
    sigmaYEdit->setText(text_of(record, "sigma_y", "1.0"));

    // Read back from the spin boxes, which limit what was stored: 40 rows become 16.
    const int rows = gridRowsSpin->value(), cols = gridColsSpin->value();
    sigmaMapGroup->setVisible(rows > 1 || cols > 1);
    // The table is built after the sigma fields are loaded because its cells start as copies of
    // them, and by an explicit call because valueChanged stays silent when the number is the same
    // as before.
    _rebuild_sigma_table(rows, cols);

    // The stored per-patch values over the global ones, where both maps have them.
    const Value* sx = record.get("sigma_x_map");
    const Value* sy = record.get("sigma_y_map");
    if (sx && sy && !sx->is_none() && !sy->is_none()) {
      const auto xs = map_rows(*sx), ys = map_rows(*sy);
      if (xs && ys)
        for (int r = 0; r < rows && size_t(r) < xs->size() && size_t(r) < ys->size(); ++r) {
          const List& row_x = (*xs)[size_t(r)];
          const List& row_y = (*ys)[size_t(r)];
          // The shortest of the three lengths limits the copy. Stored 2 by 2 maps in a grid of 3
          // by 3 fill four patches, and the other five keep the global sigmas.
          const size_t n = std::min({size_t(cols), row_x.size(), row_y.size()});
          for (size_t c = 0; c < n; ++c) {
            sigmaTable->setItem(r, int(2 * c), new QTableWidgetItem(number_text(row_x[c])));
            sigmaTable->setItem(r, int(2 * c + 1), new QTableWidgetItem(number_text(row_y[c])));
          }
        }
    }
  }
  _selected_patch = {0, 0};
  _update_all_visualizations();
  clear_refused_marks(*this);
  show();
  raise();
}

void WS_Settings::applySettings() {
  // The result is not needed: the pictures follow the fields and not the running step, so an
  // accepted Apply changes nothing in them.
  apply_step_entry(
      this, manager, logger, save_to_file, kSpatialKey, "Wiener Spatial settings saved",
      [this](Dict& ws) {
        const int rows = gridRowsSpin->value(), cols = gridColsSpin->value();
        auto number = [](QLineEdit* edit, const char* fallback, const char* label) {
          return edit->text().isEmpty() ? number_in(QString::fromLatin1(fallback), label)
                                        : number_in(edit, label);
        };
        // Read everything before anything is written.
        const double signal = number(signalPowerEdit, "1.0", "Signal Power");
        const double noise = number(noisePowerEdit, "0.1", "Noise Power");
        const double sigma_x = number(sigmaXEdit, "1.0", "Sigma X");
        const double sigma_y = number(sigmaYEdit, "1.0", "Sigma Y");
        // For a grid of 1 by 1 both maps keep their default value and are still written below,
        // which replaces maps stored for an earlier, larger grid.
        Value x_map, y_map;
        if (rows > 1 || cols > 1) {
          const auto [sx, sy] = _read_sigma_maps();
          for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
              for (const auto& [map, axis] : {std::pair{&sx, "σx"}, std::pair{&sy, "σy"}}) {
                const double v = map->at<double>(r, c);
                // Written as a negated test so that NaN is refused along with 0, negatives and
                // infinity. An empty or unreadable cell does not arrive here as such:
                // _read_sigma_maps() has already given it the fallback sigma, which is tested like
                // the rest.
                if (!(std::isfinite(v) && v > 0.0))
                  throw ValueError(
                      fmt::format("{} of patch ({}, {}) must be a number above 0, got {}", axis, r,
                                  c, py_float(v)));
              }
          x_map = map_as_list(sx);
          y_map = map_as_list(sy);
        }
        ws.set("grid_rows", int64_t(rows));
        ws.set("grid_cols", int64_t(cols));
        ws.set("blend_width", int64_t(blendWidthSpin->value()));
        ws.set("signal_power", signal);
        ws.set("noise_power", noise);
        ws.set("kernel_size", int64_t(kernelSizeSpin->value()));
        ws.set("sigma_x", sigma_x);
        ws.set("sigma_y", sigma_y);
        ws.set("sigma_x_map", x_map);
        ws.set("sigma_y_map", y_map);
      });
}

void WS_Settings::closeWindow() { close(); }

void WS_Settings::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  set_dark_titlebar(this);
}

void WS_Settings::_on_grid_changed() {
  const int rows = gridRowsSpin->value(), cols = gridColsSpin->value();
  // With a single patch the global sigmas apply and the table is ignored, so it is hidden.
  sigmaMapGroup->setVisible(rows > 1 || cols > 1);
  // Rebuilding refills the cells from the global sigmas, so values typed per patch are replaced
  // when the number of rows or columns changes.
  _rebuild_sigma_table(rows, cols);
  _selected_patch = {0, 0};
  _update_all_visualizations();
}

// A new global sigma does not reach cells that are already filled; the Fill button copies it
// there. With a grid of 1 by 1 it counts at once.
void WS_Settings::_on_params_changed() { _update_all_visualizations(); }

void WS_Settings::_rebuild_sigma_table(int rows, int cols) {
  // Without the guard, filling a grid of 16 by 16 would redraw the pictures 512 times, once for
  // each cell.
  GuardRaise guard(_suppress_updates);
  sigmaTable->setRowCount(rows);
  // Two columns for a patch column: a grid with 3 columns gives σx[0], σy[0] up to σx[2], σy[2], 6
  // in all.
  sigmaTable->setColumnCount(2 * cols);
  QStringList headers;
  for (int c = 0; c < cols; ++c)
    headers << QStringLiteral("σx[%1]").arg(c) << QStringLiteral("σy[%1]").arg(c);
  sigmaTable->setHorizontalHeaderLabels(headers);
  for (int r = 0; r < rows; ++r)
    sigmaTable->setVerticalHeaderItem(r, new QTableWidgetItem(QStringLiteral("Row %1").arg(r)));
  sigmaTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  _fill_sigma_table_internal();
}

void WS_Settings::_fill_sigma_table_internal() {
  // The texts are copied as typed, without parsing, so a cell shows what its global field shows;
  // even columns take σx and odd ones σy.
  const QString sx = sigmaXEdit->text().isEmpty() ? QStringLiteral("1.0") : sigmaXEdit->text();
  const QString sy = sigmaYEdit->text().isEmpty() ? QStringLiteral("1.0") : sigmaYEdit->text();
  for (int r = 0; r < sigmaTable->rowCount(); ++r)
    for (int j = 0; j < sigmaTable->columnCount(); ++j)
      sigmaTable->setItem(r, j, new QTableWidgetItem(j % 2 == 0 ? sx : sy));
}

void WS_Settings::_fill_sigma_table() {
  {
    GuardRaise guard(_suppress_updates);
    _fill_sigma_table_internal();
  }
  _update_all_visualizations();
}

// Reads the sigmas as they stand on screen, for both drawing and saving. Unreadable text gets a
// fallback here, but the range is not tested: a cell of 0 comes back as 0, and applySettings() is
// the one to refuse it.
std::pair<cv::Mat, cv::Mat> WS_Settings::_read_sigma_maps() const {
  const int rows = gridRowsSpin->value(), cols = gridColsSpin->value();
  cv::Mat sx = cv::Mat::zeros(rows, cols, CV_64F), sy = cv::Mat::zeros(rows, cols, CV_64F);
  auto global = [](const QLineEdit* edit) {
    return read_number(edit->text().isEmpty() ? QStringLiteral("1.0") : edit->text());
  };
  auto fx = global(sigmaXEdit), fy = global(sigmaYEdit);
  // The two fall back together: if σx reads 2.5 and σy is unreadable, both become 1.0.
  const double fallback_x = fx && fy ? *fx : 1.0, fallback_y = fx && fy ? *fy : 1.0;
  // The table is hidden for a single patch and may hold older texts, so the fields count.
  if (rows == 1 && cols == 1) {
    sx.at<double>(0, 0) = fallback_x;
    sy.at<double>(0, 0) = fallback_y;
    return {sx, sy};
  }
  auto cell = [this](int r, int c, double fallback) {
    // The table may be smaller than the grid in the spin boxes, and a cell may have no item; both
    // give the fallback in place of a null access.
    const QTableWidgetItem* item = r < sigmaTable->rowCount() && c < sigmaTable->columnCount()
                                       ? sigmaTable->item(r, c)
                                       : nullptr;
    if (!item) return fallback;
    return read_number(item->text()).value_or(fallback);
  };
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      sx.at<double>(r, c) = cell(r, 2 * c, fallback_x);
      sy.at<double>(r, c) = cell(r, 2 * c + 1, fallback_y);
    }
  return {sx, sy};
}

void WS_Settings::_update_all_visualizations() {
  _update_heatmaps();
  _update_kernel_preview();
  _update_grid_diagram();
}

void WS_Settings::_update_heatmaps() {
  const auto [sx, sy] = _read_sigma_maps();
  sigmaXCanvas->plot_sigma_map(sx);
  sigmaYCanvas->plot_sigma_map(sy);
}

void WS_Settings::_update_kernel_preview() {
  // r and c are copies. If either lies past the grid, both go back to 0, and the member is
  // corrected too, so that the diagram, which is drawn after this preview, marks the same patch.
  auto [r, c] = _selected_patch;
  const auto [sx_map, sy_map] = _read_sigma_maps();
  if (r >= sx_map.rows || c >= sx_map.cols) {
    r = c = 0;
    _selected_patch = {0, 0};
  }
  const double sx = sx_map.at<double>(r, c), sy = sy_map.at<double>(r, c);
  int64_t ksize = kernelSizeSpin->value();
  // The automatic size comes from the sigmas of the selected patch, so two patches may show
  // kernels of different size.
  if (ksize == 0) ksize = automatic_kernel_size(sx, sy);
  auto power = [](const QLineEdit* edit, const char* fallback) {
    return read_number(edit->text().isEmpty() ? QString::fromLatin1(fallback) : edit->text());
  };
  const auto noise_read = power(noisePowerEdit, "0.1"), signal_read = power(signalPowerEdit, "1.0");
  const bool powers_read = noise_read && signal_read;
  // One unreadable power replaces both by 0.1 and 1.0, while an empty field just takes its own
  // default.
  const double noise = powers_read ? *noise_read : 0.1, signal = powers_read ? *signal_read : 1.0;
  // Noise goes before signal here, the reverse of the form; both are doubles, so a swap would
  // compile unnoticed.
  const cv::Mat kernel = compute_wiener_kernel(sx, sy, noise, signal, ksize);
  const QString suffix = QString::fromStdString(
      fmt::format("[{},{}]  σx={:.2f}  σy={:.2f}  {}×{}", r, c, sx, sy, ksize, ksize));
  kernelCanvas->plot_kernel(kernel, suffix);
}

void WS_Settings::_update_grid_diagram() {
  int image_h = 1080, image_w = 1440;
  const Value* stored = manager.pp_settings()->get(kSpatialKey);
  if (stored && stored->is_dict())
    if (const Value* size = stored->as_dict().get("mono_image_size")) {
      try {
        const auto [h, w] = to_int_pair(*size, "mono_image_size");
        // The pair is rows, then columns. A count of 0 is raised to 1 and one beyond the int range
        // is cut to its maximum, so the cast is exact.
        image_h = int(std::clamp<int64_t>(h, 1, INT32_MAX));
        image_w = int(std::clamp<int64_t>(w, 1, INT32_MAX));
      } catch (const std::exception&) {
        // A size that is no pair of whole numbers draws the default image.
      }
    }
  gridDiagram->set_grid(gridRowsSpin->value(), gridColsSpin->value(), blendWidthSpin->value(),
                        image_h, image_w);
  gridDiagram->set_selected_patch(_selected_patch.first, _selected_patch.second);
}

void WS_Settings::_on_sigma_cell_changed(int, int) {
  // Code that fills the table sets many cells and redraws afterwards; this test drops the signals
  // in between.
  if (_suppress_updates) return;
  _update_all_visualizations();
}

void WS_Settings::_on_sigma_cell_clicked(int row, int col) {
  // Either column of a pair selects the patch: table columns 2 and 3 both give patch column 1.
  const int pc = col / 2;
  _selected_patch = {row, pc};
  gridDiagram->set_selected_patch(row, pc);
  _update_kernel_preview();
}

}  // namespace pelorix::gui
