/*
 * Runs the white balance window: it captures a frame, derives three channel gains or takes
 * per-pixel planes, and writes the result into the whiteBalance entry. prepare_and_show loads the
 * entry into the widgets, a colour capture replaces the planes and raises _calibration_dirty, and
 * applySettings writes back through the Manager and then saves. Scalar results travel through the
 * gain fields: a calculation sets their text, and the preview and applySettings read it again.
 * matrix_enabled and recalc must be set before applySettings, which stores what they hold. Button
 * steps run inside guarded, which turns an exception into a log line and a message box.
 */
#include "GUI/settings_widgets/white_balance_settings.hpp"

#include <fmt/format.h>

#include <QButtonGroup>
#include <QDoubleValidator>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "GUI/settings_widgets/base.hpp"
#include "GUI/widgets/screen_fit.hpp"
#include "GUI/widgets/camera_view_widget.hpp"
#include "GUI/widgets/message_window.hpp"
#include "common/errors.hpp"
#include "common/pyformat.hpp"
#include "core/manager.hpp"
#include "tools/crop_utils.hpp"

namespace pelorix::gui {

namespace {

constexpr const char* kWhiteBalanceKey = "whiteBalance";

// An 8-bit image (grey or RGB, read as what it is) fitted into the label.
void show_fitted(QLabel* label, const QPixmap& pixmap) {
  // The fit is to the label's size at the time of the call, so the sizes should be set before the
  // picture.
  label->setPixmap(pixmap.scaled(label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

QPixmap pixmap_of(const cv::Mat& image) { return QPixmap::fromImage(wrap_display_frame(image)); }

QPixmap turned_left(const QPixmap& p) {
  // A quarter turn swaps the sides: a picture 640 wide and 400 high comes back 400 wide and 640
  // high.
  return p.transformed(QTransform().rotate(-90), Qt::SmoothTransformation);
}

// A stored plane when it is 2-D of the given size, else ones of that size.
cv::Mat restored_plane(const Dict& entry, const char* key, int rows, int columns) {
  const Value* v = entry.get(key);
  cv::Mat plane;
  if (v && v->is_array()) {
    // convertTo writes into a matrix of its own, so the plane returned here does not share pixels
    // with the stored array.
    v->as_array().convertTo(plane, CV_64F);
  } else if (v && v->is_list()) {
    for (const Value& row : v->as_list()) {
      // One row that is not a list gives up the whole plane for ones; a half-read plane is never
      // returned.
      if (!row.is_list()) return cv::Mat::ones(rows, columns, CV_64F);
      cv::Mat line(1, int(row.as_list().size()), CV_64F);
      for (size_t i = 0; i < row.as_list().size(); ++i)
        line.at<double>(int(i)) = row.as_list()[i].to_double(key);
      // Rows of unequal length cannot form a matrix, and push_back would throw on them.
      if (!plane.empty() && line.cols != plane.cols) return cv::Mat::ones(rows, columns, CV_64F);
      plane.push_back(line);
    }
  }
  // This also catches the 1 x 1 sample that applySettings stores in scalar mode: it does not match
  // a 400 x 400 frame, so the plane becomes ones of the full size.
  if (plane.empty() || plane.dims != 2 || plane.channels() != 1 || plane.rows != rows ||
      plane.cols != columns)
    return cv::Mat::ones(rows, columns, CV_64F);
  return plane.isContinuous() ? plane : plane.clone();
}

// An ROI field as a whole number (empty counts as 0).
int64_t roi_field(QLineEdit* edit, const char* what) {
  return edit->text().trimmed().isEmpty() ? 0 : whole_number(edit, what);
}

}  // namespace

// Builds the widgets but leaves the gain and region fields empty and the window hidden;
// prepare_and_show fills them. The widgets are children of this window, so Qt deletes them with
// it.
WB_Settings::WB_Settings(Manager& manager_, log::Logger logger_, SaveCallback save_to_file_)
    : QWidget(nullptr),
      manager(manager_),
      logger(std::move(logger_)),
      save_to_file(std::move(save_to_file_)) {
  recalc = 0;
  _calibration_dirty = false;
  int rows = 400, columns = 400;
  try {
    const Value* wb = manager.pp_settings()->get(kWhiteBalanceKey);
    const Value* size = wb && wb->is_dict() ? wb->as_dict().get("rgb_image_size") : nullptr;
    if (size) {
      const auto [r, c] = to_int_pair(*size, "rgb_image_size");
      // Each side falls back by itself: a stored pair of (0, 640) gives 400 rows and 640 columns.
      rows = r > 0 ? int(r) : 400;
      columns = c > 0 ? int(c) : 400;
    }
  } catch (const std::exception& e) {
    // An unreadable size must not stop the dialog from being built, so it is logged and the
    // default taken.
    if (logger)
      logger->warn("WB_Settings: Could not read rgb_image_size, using defaults: {}", e.what());
    rows = columns = 400;
  }
  set_preview_size(rows, columns);
  img = cv::Mat(rows, columns, CV_8UC3, cv::Scalar(230, 230, 230));
  img_red = cv::Mat::zeros(rows, columns, CV_64F);
  img_green = cv::Mat::zeros(rows, columns, CV_64F);
  img_blue = cv::Mat::zeros(rows, columns, CV_64F);

  // These limits match those of _clamp_gain. The validator alone is not enough, as it lets
  // unfinished text stand in a field.
  posDoubleValidator = number_validator(0.001, 10.0, 3, this);
  dress_settings_window(*this, QStringLiteral("White balancing settings"), {1400, 700}, logger);

  // ---- layouts
  layout = new QVBoxLayout(this);
  mainHLayout = new QHBoxLayout();
  auto* leftPanelWidget = new QWidget(this);
  leftPanelWidget->setMaximumWidth(500);
  containerLayoutLeft = new QVBoxLayout(leftPanelWidget);
  // The window's own margins frame the content, the groups' style pads theirs.
  containerLayoutLeft->setContentsMargins(0, 0, 0, 0);
  mainHLayout->setContentsMargins(0, 0, 0, 0);
  imageGridLayout = new QGridLayout();
  mainHLayout->addWidget(leftPanelWidget);
  mainHLayout->addSpacing(WIDGET_SPACING);
  mainHLayout->addLayout(imageGridLayout);
  mainHLayout->addStretch(1);
  // Only the panels scroll. The Apply and Close row is added to the outer layout later, so it
  // stays in view in a small window.
  layout->addWidget(scroll_area_for(mainHLayout, this), 1);

  auto group = [this](const QString& title) {
    auto* box = new QGroupBox(title, this);
    containerLayoutLeft->addWidget(box);
    return box;
  };

  // ---- gains
  auto* gains = group(QStringLiteral("Channel Gains"));
  auto* gains_grid = group_layout<QGridLayout>(gains);
  gains_grid->setSpacing(10);
  // Column 2 holds nothing and takes the spare width, which keeps labels and fields together on
  // the left.
  gains_grid->setColumnStretch(2, 1);
  // The array holds the addresses of the member pointers, so the loop below sets the members
  // themselves. Its order must match that of the labels.
  QLineEdit** gain_fields[3] = {&wb_red_gain_text, &wb_green_gain_text, &wb_blue_gain_text};
  const char* gain_labels[3] = {"Red gain:", "Green gain:", "Blue gain:"};
  for (int k = 0; k < 3; ++k) {
    *gain_fields[k] = new QLineEdit(this);
    (*gain_fields[k])->setValidator(posDoubleValidator);
    (*gain_fields[k])->setAlignment(Qt::AlignLeft);
    (*gain_fields[k])->setFixedWidth(75);
    gains_grid->addWidget(new QLabel(gain_labels[k], this), k, 0);
    gains_grid->addWidget(*gain_fields[k], k, 1);
  }

  // ---- ROI
  auto* roi = group(QStringLiteral("ROI Settings"));
  roi->setToolTip(QStringLiteral(
      "Pixels inside this rectangle are averaged to compute the white balance gains. "
      "Default: full RGB frame."));
  auto* roi_grid = group_layout<QGridLayout>(roi);
  roi_grid->setSpacing(8);
  roi_grid->setColumnStretch(4, 1);
  // One validator serves all four fields; its lower limit of 0 keeps negative numbers out.
  auto* whole = new QIntValidator(0, 99999, this);
  QLineEdit** roi_fields[4] = {&wb_roi_center_x_text, &wb_roi_center_y_text, &wb_roi_width_text,
                               &wb_roi_height_text};
  const char* roi_labels[4] = {"Center X", "Center Y", "Width", "Height"};
  for (int k = 0; k < 4; ++k) {
    *roi_fields[k] = new QLineEdit(this);
    (*roi_fields[k])->setValidator(whole);
    (*roi_fields[k])->setAlignment(Qt::AlignLeft);
    (*roi_fields[k])->setFixedWidth(60);
    roi_grid->addWidget(new QLabel(roi_labels[k], this), 0, k);
    roi_grid->addWidget(*roi_fields[k], 1, k);
  }

  // ---- mode
  auto* mode = group(QStringLiteral("White Balance Mode"));
  auto* mode_layout = group_layout<QVBoxLayout>(mode);
  mode_layout->setSpacing(8);
  rb_scalar = new QRadioButton(QStringLiteral("Scalar (channel gains)"), this);
  rb_matrix = new QRadioButton(QStringLiteral("Matrix (per-pixel)"), this);
  mode_button_group = new QButtonGroup(this);
  mode_button_group->setExclusive(true);
  mode_button_group->addButton(rb_scalar);
  mode_button_group->addButton(rb_matrix);
  mode_layout->addWidget(rb_scalar);
  mode_layout->addWidget(rb_matrix);
  // Checked before the signals are connected: on_mode_changed uses the calculate and manual gain
  // buttons, which do not exist yet.
  rb_scalar->setChecked(true);
  // A switch changes both buttons, so the handler runs twice. It reads the button state and
  // ignores the signal's argument, so the second run gives the same result.
  for (QRadioButton* b : {rb_scalar, rb_matrix})
    connect(b, &QRadioButton::toggled, this,
            [this](bool) { guarded("Mode change", [this] { on_mode_changed(); }); });

  // ---- actions
  auto* actions = group(QStringLiteral("Actions"));
  auto* actions_layout = group_layout<QVBoxLayout>(actions);
  actions_layout->setSpacing(8);
  update_image_button = new QPushButton(QStringLiteral("Update white balance image"), this);
  calculate_wb_button = new QPushButton(QStringLiteral("Calculate white balance from image"), this);
  apply_manual_gains_button = new QPushButton(QStringLiteral("Apply manual channel gains"), this);
  for (QPushButton* b : {update_image_button, calculate_wb_button, apply_manual_gains_button})
    actions_layout->addWidget(b);
  connect(update_image_button, &QPushButton::clicked, this,
          [this] { guarded("Capture", [this] { update_image_button_clicked(); }); });
  connect(calculate_wb_button, &QPushButton::clicked, this,
          [this] { guarded("Calculation", [this] { calculate_wb_button_clicked(); }); });
  connect(apply_manual_gains_button, &QPushButton::clicked, this,
          [this] { guarded("Manual gains", [this] { apply_manual_gains_button_clicked(); }); });
  containerLayoutLeft->addStretch(1);

  // ---- images
  QLabel** labels[4] = {&wb_label, &wb_label_red, &wb_label_green, &wb_label_blue};
  for (int k = 0; k < 4; ++k) {
    *labels[k] = new QLabel(this);
    (*labels[k])->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    (*labels[k])->setAlignment(Qt::AlignCenter);
    (*labels[k])->setScaledContents(false);
    (*labels[k])->setMinimumSize(display_width, int(display_height));
    // The index fills a 2 x 2 grid row by row: 0 is the full picture at the top left, 1 red at the
    // top right, 2 green below left and 3 blue below right.
    imageGridLayout->addWidget(*labels[k], k / 2, k % 2);
  }
  show_fitted(wb_label, pixmap_of(img));

  // ---- apply and close
  auto* bottom = new QHBoxLayout();
  saveButton = new QPushButton(QStringLiteral("Apply"), this);
  cancelButton = new QPushButton(QStringLiteral("Close"), this);
  bottom->addWidget(saveButton);
  bottom->addWidget(cancelButton);
  layout->addLayout(bottom);
  // apply() brings its own guard, so this connection needs none.
  connect(saveButton, &QPushButton::clicked, this, [this] { apply(); });
  connect(cancelButton, &QPushButton::clicked, this, [this] { closeWindow(); });
}

// The guard sits here and not at the button, so a call through the StepDialog interface reports
// its failures in the same way.
void WB_Settings::apply() {
  guarded("Apply", [this] { applySettings(); });
}

// Takes 1.25 pixels of height a row up to 500, and a width that keeps the frame's proportions. 200
// x 300 gives 250 high and 375 wide; 1080 x 1920 is capped at 500 high and gives 888 wide. The
// constructor calls this before the labels exist, hence the null test, and sets their minimum
// itself.
void WB_Settings::set_preview_size(int rows, int columns) {
  display_height = std::min(500.0, rows * 1.25);
  display_width = rows > 0 ? int(display_height * columns / rows) : 500;
  for (QLabel* label : {wb_label, wb_label_red, wb_label_green, wb_label_blue})
    if (label) label->setMinimumSize(display_width, int(display_height));
}

// Reads the size from the settings in force at each call, as (rows, columns), so a changed size is
// seen without reopening the window.
std::pair<int64_t, int64_t> WB_Settings::rgb_size() const {
  return to_int_pair(
      field_of(step_entry(*manager.pp_settings(), "basic"), "basic", "rgb_image_size"),
      "rgb_image_size");
}

// Keeps exceptions from leaving a Qt slot. What a step had done before it threw is not undone, so
// the steps set their flags late.
void WB_Settings::guarded(const char* action, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    // A refused field is marked before the box opens, so the user sees which one is meant while
    // reading the reason.
    if (const auto* refused = dynamic_cast<const FieldRefused*>(&e))
      mark_refused(refused->field, QString::fromUtf8(e.what()));
    if (logger) logger->error("White balance: {} failed: {}", action, e.what());
    MessageWindow::critical(
        this, QStringLiteral("White Balance"),
        QStringLiteral("%1 failed: %2").arg(action, QString::fromUtf8(e.what())));
  }
}

// Reloads everything from the entry, so edits that were not applied are lost. Nothing is caught
// here: a region that is not a pair throws to the caller before the window is shown.
void WB_Settings::prepare_and_show() {
  const Dict& pp = *manager.pp_settings();
  const Dict& entry = step_entry(pp, kWhiteBalanceKey);
  const std::pair<QLineEdit*, const char*> gains[3] = {{wb_red_gain_text, "red_gain"},
                                                       {wb_green_gain_text, "green_gain"},
                                                       {wb_blue_gain_text, "blue_gain"}};
  for (const auto& [field, key] : gains)
    field->setText(QString::number(field_of(entry, kWhiteBalanceKey, key).to_double(key), 'f', 3));
  matrix_enabled = field_of(entry, kWhiteBalanceKey, "matrix_enabled").truthy() ? 1 : 0;
  (matrix_enabled ? rb_matrix : rb_scalar)->setChecked(true);
  // Called directly because setChecked sends no signal when the button was already checked, and
  // the button texts would then stay as they were.
  on_mode_changed();
  const auto [rows, columns] = rgb_size();
  img = cv::Mat(int(rows), int(columns), CV_8UC3, cv::Scalar(230, 230, 230));
  img_red = restored_plane(entry, "red_Arr", int(rows), int(columns));
  img_green = restored_plane(entry, "green_Arr", int(rows), int(columns));
  img_blue = restored_plane(entry, "blue_Arr", int(rows), int(columns));
  // The planes just loaded came from the entry or are a substitute for it, so Apply has no new
  // capture to store.
  _calibration_dirty = false;
  const Value* centre = entry.get("rgb_roi_center");
  const Value* size = entry.get("rgb_roi_size");
  auto pair_of = [](const Value* v, std::pair<double, double> fallback, const char* what) {
    // An absent or None value means the whole frame: for 400 rows and 640 columns the centre is
    // (200, 320) and the size (400, 640).
    if (!v || v->is_none()) return fallback;
    const List& items =
        v->is_list() ? v->as_list() : throw ValueError(std::string(what) + " must be a pair");
    if (items.size() != 2) throw ValueError(std::string(what) + " must be a pair");
    return std::pair{items[0].to_double(what), items[1].to_double(what)};
  };
  // Pairs are stored row first while the fields are named x and y, so the second number goes into
  // Center X and the first into Center Y.
  const auto [centre_row, centre_col] =
      pair_of(centre, {double(rows / 2), double(columns / 2)}, "rgb_roi_center");
  const auto [roi_h, roi_w] = pair_of(size, {double(rows), double(columns)}, "rgb_roi_size");
  wb_roi_center_x_text->setText(QString::number(int64_t(centre_col)));
  wb_roi_center_y_text->setText(QString::number(int64_t(centre_row)));
  wb_roi_width_text->setText(QString::number(int64_t(roi_w)));
  wb_roi_height_text->setText(QString::number(int64_t(roi_h)));
  // Before the pictures are set, since show_fitted scales to the label and the label's minimum
  // depends on this.
  set_preview_size(int(rows), int(columns));
  const QPixmap placeholder = turned_left(pixmap_of(img));
  for (QLabel* label : {wb_label, wb_label_red, wb_label_green, wb_label_blue})
    show_fitted(label, placeholder);
  // Marks from an earlier refusal belong to text that has just been replaced.
  clear_refused_marks(*this);
  show();
}

void WB_Settings::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  set_dark_titlebar(this);
}

// Writes nothing; the next prepare_and_show puts the stored values back into the fields.
void WB_Settings::closeWindow() { close(); }

// ------------------------------------------------------------ capture and mode

void WB_Settings::update_image_button_clicked() {
  const cv::Mat frame = manager.get_available_GUI_frame();
  if (frame.empty()) throw RuntimeError("no frame yet: start the camera's live view first");
  // A deep copy, so the picture kept here does not change if the frame's own buffer is written
  // again.
  img = frame.clone();
  // A grey frame is shown as grey: never read as colour.
  show_fitted(wb_label, pixmap_of(img));
  // Without colour only the main picture changes: the planes, the channel pictures and
  // _calibration_dirty stay as they were.
  if (!manager.clr()) return;

  const auto [rows, columns] = rgb_size();
  // New matrices are made and the old ones are not cleared in place, because cv::Mat copies share
  // pixels and the old buffers may still be held by the settings.
  img_red = cv::Mat::zeros(int(rows), int(columns), CV_64F);
  img_green = cv::Mat::zeros(int(rows), int(columns), CV_64F);
  img_blue = cv::Mat::zeros(int(rows), int(columns), CV_64F);
  manager.get_raw_frame(img_red, img_green, img_blue);
  // These 8-bit planes are only for display. The gains and the stored matrix come from the raw
  // planes read just above.
  const Planes planes = manager.pipeline()->get_planar_output("u8");
  // cv::merge needs planes of one size and depth, so a mismatch is refused here with a message
  // that gives the expected size.
  for (const cv::Mat& p : planes)
    if (p.type() != CV_8UC1 || p.rows != rows || p.cols != columns)
      throw ValueError(fmt::format(
          "the pipeline's colour output is not three 8-bit planes of {}x{}", columns, rows));
  cv::Mat* buffers[3] = {&_wb_buf_red, &_wb_buf_green, &_wb_buf_blue};
  for (cv::Mat* b : buffers)
    if (b->rows != rows || b->cols != columns || b->type() != CV_8UC3)
      *b = cv::Mat::zeros(int(rows), int(columns), CV_8UC3);
  const cv::Mat zero = cv::Mat::zeros(int(rows), int(columns), CV_8U);
  // Channels are in RGB order, so a plane goes into its own slot with zeros in the others: a green
  // sample of 200 becomes (0, 200, 0).
  cv::merge(std::vector<cv::Mat>{planes[0], zero, zero}, _wb_buf_red);
  cv::merge(std::vector<cv::Mat>{zero, planes[1], zero}, _wb_buf_green);
  cv::merge(std::vector<cv::Mat>{zero, zero, planes[2]}, _wb_buf_blue);
  show_fitted(wb_label_red, pixmap_of(_wb_buf_red));
  show_fitted(wb_label_green, pixmap_of(_wb_buf_green));
  show_fitted(wb_label_blue, pixmap_of(_wb_buf_blue));
  // Raised last, so a capture that throws on the way does not raise it.
  _calibration_dirty = true;
}

// Sets matrix_enabled at once, so Apply stores the chosen mode even if nothing was calculated.
// Manual gains have no use in matrix mode, so their button is turned off there.
void WB_Settings::on_mode_changed() {
  const bool scalar = rb_scalar->isChecked();
  matrix_enabled = scalar ? 0 : 1;
  calculate_wb_button->setText(scalar ? QStringLiteral("Calculate scalar white balance")
                                      : QStringLiteral("Calculate white balance matrix"));
  apply_manual_gains_button->setEnabled(scalar);
}

void WB_Settings::calculate_wb_button_clicked() {
  // Captures first, so a missing frame throws before any field or setting is changed.
  update_image_button_clicked();
  if (rb_matrix->isChecked()) {
    matrix_enabled = 1;
    // No gains are worked out in this mode: the captured planes themselves are stored by
    // applySettings, with recalc at 1.
    recalc = 1;
    applySettings();
    return;
  }
  // The means inside the region of interest, cut to the planes.
  const int64_t cx = roi_field(wb_roi_center_x_text, "Center X"),
                cy = roi_field(wb_roi_center_y_text, "Center Y");
  const int64_t w = roi_field(wb_roi_width_text, "Width"),
                h = roi_field(wb_roi_height_text, "Height");
  // Centre, size and limits are all given row first. The result holds the row start and end, then
  // the column start and end.
  const CropSlice s = calculate_crop_slices({cy, cx}, {h, w}, {img_red.rows, img_red.cols});
  // An empty range on either axis is refused, as a mean over no pixels would say nothing about the
  // channels.
  if (s[1] <= s[0] || s[3] <= s[2])
    throw ValueError(
        fmt::format("the region of interest ({}, {}) {}x{} lies outside the {}x{} image", cx, cy, w,
                    h, img_red.cols, img_red.rows));
  // cv::Rect wants x first, so the column range leads: slices {10, 30, 40, 100} give x 40, y 10,
  // width 60 and height 20.
  const cv::Rect roi{int(s[2]), int(s[0]), int(s[3] - s[2]), int(s[1] - s[0])};
  const double means[3] = {cv::mean(img_red(roi))[0], cv::mean(img_green(roi))[0],
                           cv::mean(img_blue(roi))[0]};
  const double brightest = *std::max_element(means, means + 3);
  // Written as a negation so that a NaN maximum, for which every comparison is false, is also
  // turned away. The gain fields and the stored settings are left as they were.
  if (!(brightest >= 1.0)) {
    // A dark capture would give gains of nothing but noise.
    MessageWindow::warning(
        this, QStringLiteral("White Balance"),
        QStringLiteral("The capture is too dark to balance."),
        QStringLiteral("Its brightest channel averages %1 in the region of interest; light "
                       "the scene and capture again.")
            .arg(brightest, 0, 'g', 3));
    if (logger)
      logger->warn("White balance: capture too dark (largest channel mean {})", brightest);
    return;
  }
  QLineEdit* fields[3] = {wb_red_gain_text, wb_green_gain_text, wb_blue_gain_text};
  for (int k = 0; k < 3; ++k) {
    // Each channel is raised to the brightest: means of 120, 100 and 60 give gains 1.0, 1.2 and
    // 2.0. The floor of 1e-06 prevents a division by zero, and a black channel then ends at the
    // cap of 10.
    const double gain =
        std::min(10.0, std::nearbyint(brightest / std::max(means[k], 1e-06) * 1000.0) / 1000.0);
    fields[k]->setText(QString::fromStdString(py_float(gain)));
  }
  matrix_enabled = 0;
  recalc = 0;
  // Must follow the setText calls, since both the swatches and applySettings read the gains from
  // the fields.
  update_scalar_preview_images();
  applySettings();
}

void WB_Settings::apply_manual_gains_button_clicked() {
  // The button is off in matrix mode; this test holds the rule for a direct call as well.
  if (!rb_scalar->isChecked()) return;
  matrix_enabled = 0;
  recalc = 0;
  update_scalar_preview_images();
  applySettings();
  if (logger)
    logger->info("Applied manual gains: R={}, G={}, B={}", wb_red_gain_text->text().toStdString(),
                 wb_green_gain_text->text().toStdString(), wb_blue_gain_text->text().toStdString());
}

void WB_Settings::update_scalar_preview_images() {
  double gains[3];
  QLineEdit* fields[3] = {wb_red_gain_text, wb_green_gain_text, wb_blue_gain_text};
  for (int k = 0; k < 3; ++k) {
    const auto v = parse_double(fields[k]->text().toStdString());
    // All three gains are read before any label is touched, so one bad field cannot leave a mix of
    // old and new swatches.
    if (!v || !std::isfinite(*v)) return;  // the swatches keep what they show
    gains[k] = *v;
  }
  const auto [rows, columns] = rgb_size();
  // Maps a gain of 0..5 to 0..255 and cuts off the fraction: 1.0 gives 51, 2.5 gives 127, and
  // anything from 5 up gives 255.
  auto intensity = [](double gain) { return int(std::max(0.0, std::min(gain, 5.0)) / 5.0 * 255); };
  QLabel* labels[3] = {wb_label_red, wb_label_green, wb_label_blue};
  for (int k = 0; k < 3; ++k) {
    cv::Mat swatch = cv::Mat::zeros(int(rows), int(columns), CV_8UC3);
    cv::Scalar colour(0, 0, 0);
    colour[k] = intensity(gains[k]);
    swatch.setTo(colour);
    show_fitted(labels[k], turned_left(pixmap_of(swatch)));
  }
}

// ------------------------------------------------------------ apply

double WB_Settings::_clamp_gain(const QString& text) {
  // Text that is no number gives the neutral gain 1.0 and is not refused. Numbers are bounded and
  // rounded to three decimals: 0 becomes 0.001, 12 becomes 10 and 1.23456 becomes 1.235.
  const auto v = parse_double(text.toStdString());
  if (!v || std::isnan(*v)) return 1.0;
  return std::nearbyint(std::min(std::max(*v, 0.001), 10.0) * 1000.0) / 1000.0;
}

bool WB_Settings::applySettings() {
  // Everything read and checked before anything is written.
  const double gains[3] = {_clamp_gain(wb_red_gain_text->text()),
                           _clamp_gain(wb_green_gain_text->text()),
                           _clamp_gain(wb_blue_gain_text->text())};
  // Rows lead in the stored pair, so Y is passed before X; prepare_and_show reads it back in the
  // same order.
  const List centre = int_pair(roi_field(wb_roi_center_y_text, "Center Y"),
                               roi_field(wb_roi_center_x_text, "Center X"));
  const List size =
      int_pair(roi_field(wb_roi_height_text, "Height"), roi_field(wb_roi_width_text, "Width"));
  // A copy: the Manager takes it, or keeps the values in force.
  Dict changed = *manager.pp_settings();
  // With matrix mode on but no new capture, neither branch below runs and the planes already in
  // the copied entry stay.
  const bool store_planes = matrix_enabled && _calibration_dirty;
  {
    Dict& entry = step_entry(changed, kWhiteBalanceKey);
    if (store_planes) {
      // The stored planes are kept continuous, one unbroken block of memory; a matrix with gaps
      // between its rows is cloned to get there.
      entry.set("red_Arr", img_red.isContinuous() ? img_red : img_red.clone());
      entry.set("green_Arr", img_green.isContinuous() ? img_green : img_green.clone());
      entry.set("blue_Arr", img_blue.isContinuous() ? img_blue : img_blue.clone());
    } else if (!matrix_enabled) {
      // Scalar mode reads no planes: one sample stands for all three.
      const cv::Mat one = cv::Mat::ones(1, 1, CV_64F);
      for (const char* key : {"red_Arr", "green_Arr", "blue_Arr"}) entry.set(key, one);
    }
    entry.set("matrix_enabled", int64_t(matrix_enabled));
    entry.set("recalc", int64_t(recalc));
    entry.set("red_gain", gains[0]);
    entry.set("green_gain", gains[1]);
    entry.set("blue_gain", gains[2]);
    entry.set("rgb_roi_center", centre);
    entry.set("rgb_roi_size", size);
  }
  manager.set_pp_settings(changed);
  // Cleared only once the Manager has returned. If it throws, the flag stays up and the next Apply
  // stores the planes again.
  if (store_planes) _calibration_dirty = false;
  save_then_log(save_to_file, logger, "White balance settings saved");
  // Failure leaves this method as an exception, never as false.
  return true;
}

}  // namespace pelorix::gui
