/*
 * Finds sensor pixels that stand out in dark frames and keeps them in an editable table, which
 * Apply stores in the "pixelCorrection" entry. A detection run is driven by a timer:
 * _run_detection pauses the session's processing, each tick tries to claim one raw frame and folds
 * it into DarkFrameStatistics, and analyse_run turns the running sums into table rows. Every end
 * of a run, whether success, error or cancel, goes through finish_detection, which undoes the
 * pause and frees the buttons. The table is the working copy: detection, manual entry and removal
 * change only it, and the settings change only in applySettings.
 */
#include "GUI/settings_widgets/bad_pixel_settings.hpp"

#include <fmt/format.h>

#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <set>

#include "GUI/widgets/message_window.hpp"
#include "common/errors.hpp"
#include "common/pyformat.hpp"
#include "core/manager.hpp"

namespace pelorix::gui {

// ====================================================================== statistics

namespace {

// The median of `values` (or of |values - around|), ties of an even count
// averaged; `scratch` is the working copy.
double median_of(const cv::Mat& values, cv::Mat& scratch,
                 std::optional<double> around = std::nullopt) {
  // Needs at least one value, in a continuous float64 matrix, since it is walked as one flat
  // array. The work happens in scratch because nth_element reorders its input and the caller still
  // needs the pixel positions.
  scratch.create(values.size(), CV_64F);
  const size_t n = values.total();
  const double* in = values.ptr<double>();
  double* b = scratch.ptr<double>();
  for (size_t i = 0; i < n; ++i) b[i] = around ? std::abs(in[i] - *around) : in[i];
  std::nth_element(b, b + n / 2, b + n);
  const double upper = b[n / 2];
  if (n % 2) return upper;
  // nth_element leaves the lower half unsorted before b[n / 2], so its largest element is the
  // other middle value. For {4, 1, 3, 2} the upper middle is 3 and the lower one 2, which gives
  // 2.5.
  return (*std::max_element(b, b + n / 2) + upper) / 2.0;
}

// 1.4826 scales the median absolute deviation to the standard deviation of normally distributed
// data. A deviation of 0, as when more than half of the pixels are equal, falls back to 1.0 so
// that the limits keep a width of t instead of collapsing onto the median.
double robust_sigma(double mad) { return mad > 0 ? 1.4826 * mad : 1.0; }

}  // namespace

// A count of 0 makes the next add allocate fresh sums, so a new run may use another frame size.
void DarkFrameStatistics::reset() {
  mean_.release();
  spread_.release();
  scratch_.release();
  count_ = 0;
}

// Running mean and sum of squared deviations per pixel (Welford's method), so no frame has to be
// kept. T must match the depth of the frame, as the rows are read through a raw pointer; add picks
// it.
template <class T>
void DarkFrameStatistics::fold(const cv::Mat& frame) {
  ++count_;
  const double n = double(count_);
  for (int r = 0; r < frame.rows; ++r) {
    const T* in = frame.ptr<T>(r);
    double* m = mean_.ptr<double>(r);
    double* s = spread_.ptr<double>(r);
    for (int c = 0; c < frame.cols; ++c) {
      const double x = double(in[c]);
      const double d = x - m[c];
      m[c] += d / n;
      // The product uses the deviation from the old mean and the one from the new mean, so this
      // line must follow the update of m. Values 10, 12, 14 give means 10, 11, 12 and sums 0, 2,
      // 8, hence a variance of 8 / 3.
      s[c] += d * (x - m[c]);
    }
  }
}

// Both checks throw before anything is counted or folded, so a rejected frame leaves the
// statistics as they were.
void DarkFrameStatistics::add(const cv::Mat& frame) {
  if (frame.empty() || frame.dims != 2 || frame.channels() != 1)
    throw ValueError("dark frames must be two-dimensional grey images");
  // The first frame fixes the size for the whole run. Zeroed sums suit the first fold: with n = 1
  // the mean becomes the pixel value itself and the spread stays 0.
  if (count_ == 0) {
    mean_ = cv::Mat::zeros(frame.size(), CV_64F);
    spread_ = cv::Mat::zeros(frame.size(), CV_64F);
  } else if (frame.size() != mean_.size()) {
    throw ValueError(fmt::format("a frame of {}x{} cannot join frames of {}x{}", frame.cols,
                                 frame.rows, mean_.cols, mean_.rows));
  }
  switch (frame.depth()) {
    case CV_8U:
      fold<uint8_t>(frame);
      break;
    case CV_16U:
      fold<uint16_t>(frame);
      break;
    case CV_64F:
      fold<double>(frame);
      break;
    // The remaining depths, such as signed integers or float32, go through a float64 copy instead
    // of a fold of their own.
    default: {
      cv::Mat as_double;
      frame.convertTo(as_double, CV_64F);
      fold<double>(as_double);
    }
  }
}

// Call it once per set of frames: it turns the sums in spread_ into variances in place, so a
// second call or a later add would work on divided values. The mean is left intact, and
// analyse_run still shows it afterwards.
DarkFrameStatistics::Result DarkFrameStatistics::detect(double t) {
  Result result;
  if (count_ == 0) {
    result.coords = cv::Mat(0, 2, CV_32S);
    return result;
  }
  spread_ /= double(count_);  // population variance, in place
  const cv::Mat& variance = spread_;
  result.median = median_of(mean_, scratch_);
  // The median and the deviation around it are hardly moved by the outliers being searched for,
  // whereas a plain mean and standard deviation would be widened by a few very hot pixels.
  result.sigma = robust_sigma(median_of(mean_, scratch_, result.median));
  // With a median of 100, a median deviation of 2 and t = 5, sigma is 2.9652 and the limits are
  // 85.174 and 114.826.
  const double lower = result.median - t * result.sigma, upper = result.median + t * result.sigma;
  const double var_median = median_of(variance, scratch_);
  // The variance has only an upper limit: a pixel that flickers less than the others is not an
  // error.
  const double var_limit = var_median + t * robust_sigma(median_of(variance, scratch_, var_median));
  scratch_.release();

  std::vector<int32_t> coords;
  for (int r = 0; r < mean_.rows; ++r) {
    const double* m = mean_.ptr<double>(r);
    const double* v = variance.ptr<double>(r);
    for (int c = 0; c < mean_.cols; ++c) {
      // All comparisons are strict, so a value exactly on a limit passes. A pixel can be unstable
      // as well as dead or hot; it then raises two counters but is listed once, so the counters
      // may add up to more than the number of rows in coords.
      const bool dead = m[c]<lower, hot = m[c]> upper, unstable = v[c] > var_limit;
      result.dead += dead;
      result.hot += hot;
      result.unstable += unstable;
      if (dead || hot || unstable) {
        coords.push_back(r);
        coords.push_back(c);
      }
    }
  }
  // The matrix built here only points into the local vector, so it is cloned to own its data
  // before the vector is destroyed. Each row is one (row, column) pair.
  result.coords = cv::Mat(int(coords.size() / 2), 2, CV_32S, coords.data()).clone();
  return result;
}

// ====================================================================== the dialog

namespace {

constexpr const char* kBadPixelKey = "pixelCorrection";
// The %1 is filled by each caller with the action to repeat after switching the mode.
constexpr const char* kMonoRequired =
    "Bad pixel detection requires MONO mode.\n\nPlease switch to Mono mode first,\nthen %1.";

// A stored None counts as missing, so callers need one null test before they use their default.
const Value* entry_value(const Dict& entry, const char* key) {
  const Value* v = entry.get(key);
  return v && !v->is_none() ? v : nullptr;
}

// The stored list as an N x 2 array (a list of pairs or an array).
cv::Mat stored_pixels(const Dict& entry) {
  const Value* v = entry_value(entry, "bad_pixels");
  if (!v) return cv::Mat(0, 2, CV_32S);
  // An array is handed back with whatever element type it was stored with; _load_pixels_to_table
  // does the conversion.
  if (v->is_array()) return v->as_array();
  cv::Mat out(0, 2, CV_32S);
  if (v->is_list())
    for (const Value& pair : v->as_list()) {
      const auto [row, col] = to_int_pair(pair, "bad_pixels");
      out.push_back(cv::Mat((cv::Mat_<int32_t>(1, 2) << int32_t(row), int32_t(col))));
    }
  return out;
}

// The order is rows, then columns. Without a stored size the frame is taken as 1080 rows by 1440
// columns.
std::pair<int64_t, int64_t> mono_size_of(const Dict& entry) {
  const Value* v = entry_value(entry, "mono_image_size");
  return v ? to_int_pair(*v, "mono_image_size") : std::pair<int64_t, int64_t>{1080, 1440};
}

QString plural_count(int n) {
  return QStringLiteral("Total: %1 pixel%2").arg(n).arg(n == 1 ? "" : "s");
}

// Reads the number that append_row stored under the display role; a cell without an item reads as
// 0.
int cell_int(const QTableWidget* table, int row, int column) {
  const QTableWidgetItem* item = table->item(row, column);
  return item ? item->data(Qt::DisplayRole).toInt() : 0;
}

// A grey 8-bit image from a colour one by the usual weights, in float32,
// truncated.
cv::Mat grey_of(const cv::Mat& rgb) {
  // The planes are weighted in the order red, green, blue, so the input must be RGB. A pixel of
  // (100, 50, 200) gives 29.9 + 29.35 + 22.8 = 82.05, stored as 82.
  std::vector<cv::Mat> planes;
  cv::split(rgb, planes);
  cv::Mat sum = cv::Mat::zeros(rgb.size(), CV_32F), plane;
  const float weights[3] = {0.299f, 0.587f, 0.114f};
  for (int k = 0; k < 3; ++k) {
    planes[size_t(k)].convertTo(plane, CV_32F);
    sum += plane * weights[k];
  }
  // The clamp comes before the cast because converting a float outside 0 to 255 to uint8_t is
  // undefined in C++.
  cv::Mat out(rgb.size(), CV_8U);
  for (int r = 0; r < sum.rows; ++r)
    for (int c = 0; c < sum.cols; ++c)
      out.at<uint8_t>(r, c) = uint8_t(std::clamp(sum.at<float>(r, c), 0.f, 255.f));
  return out;
}

}  // namespace

PixelCorrection_Settings::PixelCorrection_Settings(Manager& manager_, log::Logger logger_,
                                                   SaveCallback save_to_file_,
                                                   const QString& window_title, QSize window_size)
    : PostProcSettings_widget(manager_, std::move(logger_), std::move(save_to_file_), window_title,
                              window_size) {
  // applySettings finds the step's entry through this name, so it must be the key the constructor
  // and prepare_and_show read from.
  name = kBadPixelKey;
  setMinimumSize(1060, 1150);
  setMaximumSize(1200, 1250);
  const Value* stored = manager.pp_settings()->get(kBadPixelKey);
  // A missing entry, or one that is not a dict, becomes an empty Dict, and each control then
  // starts from its default.
  const Dict entry = stored && stored->is_dict() ? stored->as_dict() : Dict{};
  _setup_left_panel(entry);
  _setup_right_panel(entry);
  // The timer only polls for a frame every 5 ms while a run is on, which leaves the event loop
  // free for Cancel and the progress bar. It is started by _run_detection, not here.
  detection_timer_.setInterval(5);
  connect(&detection_timer_, &QTimer::timeout, this, [this] { on_detection_tick(); });
}

// A run still in progress is ended here so that the session's processing does not stay paused.
// Nothing may escape, as an exception leaving a destructor ends the program.
PixelCorrection_Settings::~PixelCorrection_Settings() {
  try {
    cancel_detection();
  } catch (...) {
  }
}

void PixelCorrection_Settings::_setup_left_panel(const Dict& entry) {
  auto* preview_box = create_group_box(QStringLiteral("Preview"));
  preview_image = new QLabel(QStringLiteral("No image captured"), this);
  preview_image->setFixedSize(360, 360);
  preview_image->setStyleSheet(QStringLiteral(
      "QLabel { border: 2px solid #555555; background-color: #1a1a1a; color: #888; }"));
  preview_image->setAlignment(Qt::AlignCenter);
  // Relies on create_group_box giving the box a vertical layout: the cast is unchecked, and it is
  // needed because the plain QLayout interface takes no alignment.
  static_cast<QVBoxLayout*>(preview_box->layout())->addWidget(preview_image, 0, Qt::AlignCenter);
  capture_button = new QPushButton(QStringLiteral("Capture Preview Frame"), this);
  capture_button->setFixedHeight(SETTINGS_BUTTON_HEIGHT);
  capture_button->setToolTip(
      QStringLiteral("Capture a single frame for preview\n(Camera must be running)"));
  connect(capture_button, &QPushButton::clicked, this, [this] { capture_preview_frame(); });
  preview_box->layout()->addWidget(capture_button);
  containerLayoutLeft->addWidget(preview_box);
  containerLayoutLeft->addSpacing(WIDGET_SPACING);

  auto* detection_box = create_group_box(QStringLiteral("Detection Settings"));
  auto* detection_layout = static_cast<QVBoxLayout*>(detection_box->layout());
  auto* grid = new QGridLayout();
  grid->setSpacing(8);
  // Puts a caption with its tooltip in column 0; the matching field goes in column 1 of the same
  // row.
  auto label = [&](const QString& text, const QString& tip, int row) {
    auto* l = new QLabel(text, this);
    l->setToolTip(tip);
    grid->addWidget(l, row, 0);
  };
  threshold_spin = new QDoubleSpinBox(this);
  threshold_spin->setRange(1.0, 20.0);
  // The range is set first because Qt pulls a value into the range in force: a stored 50 shows as
  // 20.
  threshold_spin->setValue(
      entry_value(entry, "detection_threshold")
          ? entry_value(entry, "detection_threshold")->to_double("detection_threshold")
          : 5.0);
  threshold_spin->setSingleStep(0.5);
  threshold_spin->setFixedWidth(80);
  frames_spin = new QSpinBox(this);
  // The range must come before the value: a new QSpinBox ends at 99, so a stored 100 would be cut.
  // The lower end of 5 leaves room for two timed-out attempts above the three frames analyse_run
  // needs.
  frames_spin->setRange(5, 100);
  frames_spin->setValue(int(entry_value(entry, "detection_frames")
                                ? entry_value(entry, "detection_frames")->to_int("detection_frames")
                                : 20));
  frames_spin->setFixedWidth(80);
  neighbor_spin = new QSpinBox(this);
  neighbor_spin->setRange(4, 8);
  // The step of 4 makes the arrows jump between 4 and 8. Typing can still enter 5, 6 or 7, which
  // applySettings rejects.
  neighbor_spin->setSingleStep(4);
  neighbor_spin->setValue(int(entry_value(entry, "neighbor_mode")
                                  ? entry_value(entry, "neighbor_mode")->to_int("neighbor_mode")
                                  : 4));
  neighbor_spin->setFixedWidth(80);
  label(QString::fromUtf8("Threshold (σ):"),
        QStringLiteral("Number of standard deviations from median for outlier detection.\n"
                       "Lower = more sensitive (more pixels detected)\n"
                       "Higher = less sensitive (fewer pixels detected)"),
        0);
  grid->addWidget(threshold_spin, 0, 1);
  label(QStringLiteral("Frames:"),
        QStringLiteral("Number of dark frames to capture for analysis.\n"
                       "More frames = better accuracy but slower detection."),
        1);
  grid->addWidget(frames_spin, 1, 1);
  label(QStringLiteral("Neighbors:"),
        QStringLiteral("Neighbor mode for correction:\n4 = North, South, East, West only\n8 = "
                       "Include diagonal neighbors"),
        2);
  grid->addWidget(neighbor_spin, 2, 1);
  detection_layout->addLayout(grid);
  detection_layout->addSpacing(WIDGET_SPACING);
  progress_bar = new QProgressBar(this);
  // Capturing fills the first half of the bar; the analysis then moves it to 60, 90 and 100.
  progress_bar->setRange(0, 100);
  progress_bar->setValue(0);
  progress_bar->setFixedHeight(50);
  progress_bar->setStyleSheet(
      QStringLiteral("QProgressBar { text-align: center; font-size: 14pt; font-weight: bold; }"));
  detection_layout->addWidget(progress_bar);
  auto* run_row = new QHBoxLayout();
  detect_button = new QPushButton(QStringLiteral("Detect Bad Pixels"), this);
  detect_button->setToolTip(
      QStringLiteral("Start bad pixel detection.\nCover the camera lens before clicking!"));
  cancel_button = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_button->setToolTip(QStringLiteral("Stop the detection; the list stays as it is"));
  // Enabled only during a run; _run_detection and finish_detection switch it opposite to the
  // detect and capture buttons.
  cancel_button->setEnabled(false);
  for (QPushButton* b : {detect_button, cancel_button}) {
    b->setFixedHeight(SETTINGS_BUTTON_HEIGHT);
    run_row->addWidget(b);
  }
  connect(detect_button, &QPushButton::clicked, this, [this] { detect_bad_pixels(); });
  connect(cancel_button, &QPushButton::clicked, this, [this] { cancel_detection(); });
  detection_layout->addLayout(run_row);
  containerLayoutLeft->addWidget(detection_box);
  containerLayoutLeft->addSpacing(WIDGET_SPACING);

  auto* status_box = create_group_box(QStringLiteral("Status"));
  status_label = new QLabel(QStringLiteral("Ready"), this);
  status_label->setFont(LABEL_FONT());
  status_label->setWordWrap(true);
  status_label->setMinimumHeight(60);
  status_label->setStyleSheet(QStringLiteral("QLabel { color: #aaa; padding: 4px; }"));
  status_box->layout()->addWidget(status_label);
  containerLayoutLeft->addWidget(status_box);
  containerLayoutLeft->addStretch();
}

void PixelCorrection_Settings::_setup_right_panel(const Dict& entry) {
  // "&&" shows one "&" in a group title.
  auto* list_box = create_group_box(QStringLiteral("Bad Pixel List (Dead && Hot)"));
  pixel_table = new QTableWidget(0, 3, this);
  pixel_table->setHorizontalHeaderLabels({"Row (Y)", "Col (X)", "Type"});
  pixel_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  pixel_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  pixel_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Coordinates change only through the dialog's own actions.
  pixel_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  pixel_table->setMinimumHeight(400);
  pixel_table->setMinimumWidth(480);
  // With sorting on, a row can move as soon as its cell in the sort column is set, so code that
  // adds rows has to switch sorting off first.
  pixel_table->setSortingEnabled(true);
  pixel_table->setAlternatingRowColors(false);
  pixel_table->setStyleSheet(
      QStringLiteral("QTableWidget { background-color: #1e1e1e; }"
                     "QTableWidget QTableCornerButton::section { background-color: #2d2d2d; "
                     "border: 1px solid #555555; }"
                     "QHeaderView::section { background-color: #2d2d2d; color: #e0e0e0; border: "
                     "1px solid #555555; padding: 4px; }"
                     "QHeaderView::section:hover { background-color: #4a4a4a; }"));
  connect(pixel_table, &QTableWidget::itemSelectionChanged, this,
          [this] { _on_selection_changed(); });
  list_box->layout()->addWidget(pixel_table);
  count_label = new QLabel(plural_count(0), this);
  count_label->setFont(LABEL_FONT());
  list_box->layout()->addWidget(count_label);
  // Must come after count_label is created, since loading ends in _update_count. The entry holds
  // coordinates only, so the Type column cannot tell how a stored pixel was once found and shows
  // "Saved" instead.
  if (const cv::Mat stored = stored_pixels(entry); !stored.empty())
    _load_pixels_to_table(stored, "Saved");
  containerLayoutRight->addWidget(list_box);
  containerLayoutRight->addSpacing(WIDGET_SPACING);

  // These limits guard only what is typed here; detected and loaded pixels bypass them, and
  // applySettings checks the whole table again.
  const auto [rows, columns] = mono_size_of(entry);
  auto* manual_box = create_group_box(QStringLiteral("Manual Entry"));
  auto* manual_layout = static_cast<QVBoxLayout*>(manual_box->layout());
  auto* entry_row = new QHBoxLayout();
  row_input = new QSpinBox(this);
  // Coordinates count from 0, so 1080 rows allow 0 to 1079.
  row_input->setRange(0, int(rows - 1));
  row_input->setFixedWidth(100);
  row_input->setToolTip(QStringLiteral("Row coordinate (0 to %1)").arg(rows - 1));
  col_input = new QSpinBox(this);
  col_input->setRange(0, int(columns - 1));
  col_input->setFixedWidth(100);
  col_input->setToolTip(QStringLiteral("Column coordinate (0 to %1)").arg(columns - 1));
  entry_row->addWidget(new QLabel(QStringLiteral("Row:"), this));
  entry_row->addWidget(row_input);
  entry_row->addSpacing(10);
  entry_row->addWidget(new QLabel(QStringLiteral("Col:"), this));
  entry_row->addWidget(col_input);
  entry_row->addStretch();
  manual_layout->addLayout(entry_row);
  manual_layout->addSpacing(WIDGET_SPACING);
  add_button = new QPushButton(QStringLiteral("Add Pixel"), this);
  add_button->setFixedHeight(SETTINGS_BUTTON_HEIGHT);
  add_button->setToolTip(QStringLiteral("Add pixel at specified coordinates"));
  connect(add_button, &QPushButton::clicked, this, [this] { add_pixel(); });
  manual_layout->addWidget(add_button);
  containerLayoutRight->addWidget(manual_box);
  containerLayoutRight->addSpacing(WIDGET_SPACING);

  auto* actions_box = create_group_box(QStringLiteral("Actions"));
  remove_button = new QPushButton(QStringLiteral("Remove Selected"), this);
  remove_button->setToolTip(QStringLiteral("Remove selected pixel(s) from list"));
  // Follows the table's selection through _on_selection_changed.
  remove_button->setEnabled(false);
  clear_button = new QPushButton(QStringLiteral("Clear All"), this);
  clear_button->setToolTip(QStringLiteral("Remove all pixels from list"));
  for (QPushButton* b : {remove_button, clear_button}) {
    b->setFixedHeight(SETTINGS_BUTTON_HEIGHT);
    actions_box->layout()->addWidget(b);
  }
  connect(remove_button, &QPushButton::clicked, this, [this] { remove_selected(); });
  connect(clear_button, &QPushButton::clicked, this, [this] { clear_all(); });
  containerLayoutRight->addWidget(actions_box);
  containerLayoutRight->addStretch();
}

// Starts from the stored settings each time, so table edits that were not applied are dropped. A
// run in progress is ended first, or its result would later be added to the reloaded list.
void PixelCorrection_Settings::prepare_and_show() {
  cancel_detection();
  const Value* stored = manager.pp_settings()->get(kBadPixelKey);
  const Dict entry = stored && stored->is_dict() ? stored->as_dict() : Dict{};
  const Value* t = entry_value(entry, "detection_threshold");
  const Value* n = entry_value(entry, "detection_frames");
  const Value* k = entry_value(entry, "neighbor_mode");
  threshold_spin->setValue(t ? t->to_double("detection_threshold") : 5.0);
  frames_spin->setValue(int(n ? n->to_int("detection_frames") : 20));
  neighbor_spin->setValue(int(k ? k->to_int("neighbor_mode") : 4));
  // Emptied before loading, because _load_pixels_to_table skips pixels that are already listed and
  // would leave their old rows in place.
  pixel_table->setRowCount(0);
  if (const cv::Mat pixels = stored_pixels(entry); !pixels.empty())
    _load_pixels_to_table(pixels, "Loaded");
  // Needed for an empty stored list, where the load and its own count update are skipped.
  _update_count();
  captured_image = cv::Mat();
  preview_image->setPixmap(QPixmap());
  // Set after the pixmap because a QLabel shows either a pixmap or a text, and the last call wins.
  preview_image->setText(QStringLiteral("No image captured"));
  status_label->setText(
      QStringLiteral("Ready - Start camera then capture preview or detect bad pixels"));
  show();
}

// ------------------------------------------------------------ the table

void PixelCorrection_Settings::append_row(int row, int col, const QString& type) {
  const int at = pixel_table->rowCount();
  pixel_table->insertRow(at);
  auto* r = new QTableWidgetItem();
  // Stored as a number rather than as text so that the column sorts 9 before 10.
  r->setData(Qt::DisplayRole, row);
  auto* c = new QTableWidgetItem();
  c->setData(Qt::DisplayRole, col);
  pixel_table->setItem(at, 0, r);
  pixel_table->setItem(at, 1, c);
  pixel_table->setItem(at, 2, new QTableWidgetItem(type));
}

// Adds to the list without replacing it, and returns how many pairs were new and how many were
// already there. A pixel listed before keeps its row and its type.
std::pair<int, int> PixelCorrection_Settings::_load_pixels_to_table(const cv::Mat& coords,
                                                                    const QString& pixel_type) {
  std::set<std::pair<int, int>> listed;
  for (int i = 0; i < pixel_table->rowCount(); ++i)
    if (pixel_table->item(i, 0) && pixel_table->item(i, 1))
      listed.insert({cell_int(pixel_table, i, 0), cell_int(pixel_table, i, 1)});
  cv::Mat pairs;
  // The reshape lays each pair out as one row of single-channel values, also when the pair was
  // stored as two channels, and float64 lets the loop read every stored type the same way. Callers
  // pass only non-empty lists.
  coords.reshape(1, coords.rows).convertTo(pairs, CV_64F);
  pixel_table->setSortingEnabled(false);
  int added = 0, skipped = 0;
  for (int i = 0; i < pairs.rows; ++i) {
    const std::pair<int, int> p{int(pairs.at<double>(i, 0)), int(pairs.at<double>(i, 1))};
    // The insert tests and records in one step, so a pair repeated within coords is skipped as
    // well.
    if (!listed.insert(p).second) {
      ++skipped;
      continue;
    }
    ++added;
    append_row(p.first, p.second, pixel_type);
  }
  // Switching sorting back on sorts the new rows in at once.
  pixel_table->setSortingEnabled(true);
  _update_count();
  return {added, skipped};
}

void PixelCorrection_Settings::_update_count() {
  count_label->setText(plural_count(pixel_table->rowCount()));
}

void PixelCorrection_Settings::_on_selection_changed() {
  remove_button->setEnabled(!pixel_table->selectedItems().isEmpty());
}

void PixelCorrection_Settings::add_pixel() {
  const int row = row_input->value(), col = col_input->value();
  for (int i = 0; i < pixel_table->rowCount(); ++i)
    if (cell_int(pixel_table, i, 0) == row && cell_int(pixel_table, i, 1) == col) {
      status_label->setText(QStringLiteral("Pixel (%1, %2) already exists").arg(row).arg(col));
      return;
    }
  // The duplicate check is done by now, so the list keeps each coordinate pair once, as it does
  // when loading.
  pixel_table->setSortingEnabled(false);
  append_row(row, col, QStringLiteral("Manual"));
  pixel_table->setSortingEnabled(true);
  _update_count();
  status_label->setText(QStringLiteral("Added pixel (%1, %2)").arg(row).arg(col));
}

void PixelCorrection_Settings::remove_selected() {
  // Holds one item per selected cell, so a fully selected row appears three times; the set below
  // reduces this to row numbers.
  const QList<QTableWidgetItem*> selected = pixel_table->selectedItems();
  if (selected.isEmpty()) {
    status_label->setText(QStringLiteral("No pixels selected"));
    return;
  }
  // Rows are removed from the bottom up because each removal shifts the rows below it. For rows 2
  // and 5, removing 2 first would move the old row 6 to position 5, and the wrong pixel would go.
  std::set<int, std::greater<>> rows;
  for (const QTableWidgetItem* item : selected) rows.insert(item->row());
  for (int row : rows) pixel_table->removeRow(row);
  _update_count();
  status_label->setText(QStringLiteral("Removed %1 pixel(s)").arg(rows.size()));
}

void PixelCorrection_Settings::clear_all() {
  const int n = pixel_table->rowCount();
  if (n == 0) {
    status_label->setText(QStringLiteral("List is already empty"));
    return;
  }
  QDialog confirm(this);
  confirm.setWindowTitle(QStringLiteral("Clear All Pixels"));
  confirm.setWindowIcon(settings_window_icon(logger));
  confirm.setStyleSheet(get_dark_theme_stylesheet());
  confirm.setMinimumWidth(300);
  set_dark_titlebar(&confirm);
  auto* layout = new QVBoxLayout(&confirm);
  auto* question =
      new QLabel(QStringLiteral("Remove all %1 bad pixels from the list?").arg(n), &confirm);
  question->setFont(LABEL_FONT());
  question->setWordWrap(true);
  layout->addWidget(question);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Yes | QDialogButtonBox::No, &confirm);
  connect(buttons, &QDialogButtonBox::accepted, &confirm, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &confirm, &QDialog::reject);
  // Enter answers No, as in every question: a detected list takes a long
  // dark capture to get back.
  QPushButton* no = buttons->button(QDialogButtonBox::No);
  no->setDefault(true);
  no->setFocus();
  layout->addWidget(buttons);
  // Closing the window or pressing Escape counts as No. Even after Yes, only the table is emptied;
  // the stored list stays until Apply.
  if (confirm.exec() != QDialog::Accepted) return;
  pixel_table->setRowCount(0);
  _update_count();
  status_label->setText(QStringLiteral("Cleared all pixels"));
}

// The rows come out in the order shown, so the current sorting decides the stored order. The type
// text is left behind.
cv::Mat PixelCorrection_Settings::_get_coords_from_table() const {
  const int n = pixel_table->rowCount();
  cv::Mat coords = cv::Mat::zeros(n, 2, CV_32S);
  for (int i = 0; i < n; ++i) {
    coords.at<int32_t>(i, 0) = cell_int(pixel_table, i, 0);
    coords.at<int32_t>(i, 1) = cell_int(pixel_table, i, 1);
  }
  return coords;
}

// ------------------------------------------------------------ apply

bool PixelCorrection_Settings::applySettings(Dict& pp_settings) {
  // Ends a run first, so that its result cannot reach the table after the list has been saved.
  cancel_detection();
  const cv::Mat coords = _get_coords_from_table();
  const int neighbours = neighbor_spin->value();
  if (neighbours != 4 && neighbours != 8)
    throw ValueError("Neighbors must be 4 or 8, not " + std::to_string(neighbours));
  // The sensor the list is for: the running mono frame.
  const Value* basic_value = pp_settings.get("basic");
  // If this entry is absent, the size check falls back to the step's own entry, and the channel
  // centres fall back to the constants below.
  const Dict basic = basic_value && basic_value->is_dict() ? basic_value->as_dict() : Dict{};
  Dict& entry = step_entry(pp_settings, name);
  const auto [rows, columns] =
      basic.get("mono_image_size") ? mono_size_of(basic) : mono_size_of(entry);
  // Every pixel is checked before the first value is set, so a rejected list leaves the stored
  // values as they were. With 1080 rows, row 1079 passes and row 1080 throws.
  for (int i = 0; i < coords.rows; ++i) {
    const int r = coords.at<int32_t>(i, 0), c = coords.at<int32_t>(i, 1);
    if (r < 0 || c < 0 || r >= rows || c >= columns)
      throw ValueError(fmt::format(
          "Bad pixel ({}, {}) lies outside the mono frame of {} x {} pixels", r, c, rows, columns));
  }

  entry.set("bad_pixels", coords);
  entry.set("detection_threshold", threshold_spin->value());
  entry.set("detection_frames", int64_t(frames_spin->value()));
  entry.set("neighbor_mode", int64_t(neighbours));
  // Used only for centres that the basic entry lacks; present ones are copied unchanged, so the
  // step's entry always holds all three.
  const std::pair<const char*, List> centres[] = {{"red_channel_centre", int_pair(720, 1168)},
                                                  {"green_channel_centre", int_pair(218, 740)},
                                                  {"blue_channel_centre", int_pair(716, 308)}};
  for (const auto& [key, fallback] : centres) {
    const Value* v = basic.get(key);
    entry.set(key, v ? *v : Value(fallback));
  }
  if (logger)
    logger->info("Saved {} bad pixel(s) for correction (sensor coordinates)", coords.rows);
  // Leads to closeEvent and a second cancel_detection, which finds no run and returns.
  close();
  return true;
}

// Without this, a run would go on behind the closed window and keep the session's processing
// paused.
void PixelCorrection_Settings::closeEvent(QCloseEvent* event) {
  cancel_detection();
  PostProcSettings_widget::closeEvent(event);
}

// ------------------------------------------------------------ preview

cv::Mat PixelCorrection_Settings::_get_current_frame() {
  // Processes a frame first, so that the image fetched next is current. Any failure is logged and
  // returned as an empty matrix, so the caller has only one case to test.
  try {
    manager.process_frame();
    const cv::Mat frame = manager.get_available_GUI_frame();
    if (frame.empty()) return {};
    // A colour output is turned grey; a grey one is never read as colour.
    if (frame.channels() == 3) return grey_of(frame);
    // The clone gives the caller pixels that do not change when a later frame is processed.
    return frame.clone();
  } catch (const std::exception& e) {
    if (logger) logger->error("_get_current_frame error: {}", e.what());
    return {};
  }
}

void PixelCorrection_Settings::capture_preview_frame() {
  if (manager.clr()) {
    MessageWindow(QStringLiteral("Mono Mode Required"), QSize(400, 150))
        .show_message(QString(kMonoRequired).arg("try capturing again"));
    return;
  }
  try {
    status_label->setText(QStringLiteral("Capturing frame..."));
    const cv::Mat frame = _get_current_frame();
    if (frame.empty()) {
      status_label->setText(QStringLiteral(
          "Failed to capture frame.\nMake sure camera is running (Start Live View first)."));
      return;
    }
    captured_image = frame.clone();
    _display_preview(frame);
    status_label->setText(QStringLiteral("Frame captured (%1x%2)").arg(frame.cols).arg(frame.rows));
  } catch (const std::exception& e) {
    status_label->setText(QStringLiteral("Error: %1").arg(e.what()));
    if (logger) logger->error("Capture error: {}\nin capture_preview_frame", e.what());
  }
}

// Accepts the 8-bit output of a capture as well as the float64 mean of a run. Errors end here with
// a text in the label, so a failed preview does not stop the caller.
void PixelCorrection_Settings::_display_preview(const cv::Mat& frame) {
  try {
    cv::Mat shown;
    if (frame.channels() == 3) {
      shown = grey_of(frame);
    } else if (frame.depth() != CV_8U) {
      cv::Mat values;
      frame.convertTo(values, CV_64F);
      double low = 0, high = 0;
      cv::minMaxLoc(values, &low, &high);
      // Stretches the range so that the lowest value becomes black and the highest white. With
      // values from 100 to 300, a pixel of 150 becomes 50 / 200 * 255 = 63.75, stored as 63.
      values -= low;
      const double m = high - low;
      shown = cv::Mat::zeros(frame.size(), CV_8U);
      // A completely flat image has a range of 0; it stays black instead of being divided by zero.
      if (m > 0)
        for (int r = 0; r < values.rows; ++r)
          for (int c = 0; c < values.cols; ++c)
            shown.at<uint8_t>(r, c) =
                uint8_t(std::clamp(values.at<double>(r, c) / m * 255.0, 0.0, 255.0));
    } else {
      shown = frame.clone();
    }
    if (shown.channels() > 1) cv::extractChannel(shown, shown, 0);
    const int h = shown.rows, w = shown.cols;
    // 356 is the 360-pixel label less its 2-pixel border on both sides. The longer side gets 356:
    // a frame 1440 wide and 1080 high is shown at 356 x 267.
    const int new_h = h > w ? 356 : int(double(h) * 356 / w);
    const int new_w = h > w ? int(double(w) * 356 / h) : 356;
    // The QImage only refers to the pixels of shown, with its row step in bytes. fromImage makes
    // the pixmap's own copy, so shown may go out of scope afterwards.
    const QImage image(shown.data, w, h, int(shown.step[0]), QImage::Format_Grayscale8);
    preview_image->setPixmap(QPixmap::fromImage(image).scaled(new_w, new_h, Qt::KeepAspectRatio,
                                                              Qt::SmoothTransformation));
  } catch (const std::exception& e) {
    if (logger) logger->error("Preview display error: {}\nin _display_preview", e.what());
    preview_image->setText(QStringLiteral("Display error"));
  }
}

// ------------------------------------------------------------ detection

void PixelCorrection_Settings::detect_bad_pixels() {
  // Checked before the dialog opens, since a second start would reset the statistics of the run in
  // progress.
  if (detection_in_progress) {
    status_label->setText(QStringLiteral("Detection already in progress"));
    return;
  }
  if (manager.clr()) {
    MessageWindow(QStringLiteral("Mono Mode Required"), QSize(400, 150))
        .show_message(QString(kMonoRequired).arg("run detection again"));
    return;
  }
  QDialog confirm(this);
  confirm.setWindowTitle(QStringLiteral("Bad Pixel Detection"));
  confirm.setWindowIcon(settings_window_icon(logger));
  confirm.setStyleSheet(get_dark_theme_stylesheet());
  confirm.setMinimumWidth(400);
  set_dark_titlebar(&confirm);
  auto* layout = new QVBoxLayout(&confirm);
  auto* text = new QLabel(
      QStringLiteral("Bad Pixel Detection Process\n\nTo detect dead/hot pixels:\n\n"
                     "1. Cover the camera lens completely (total darkness)\n"
                     "2. Click OK to start capturing frames\n"
                     "3. Keep lens covered during the entire capture\n\n"
                     "Will capture %1 frames.\nThreshold: %2")
          .arg(frames_spin->value())
          .arg(QString::fromStdString(py_float(threshold_spin->value())) + QString::fromUtf8("σ")),
      &confirm);
  text->setFont(LABEL_FONT());
  text->setWordWrap(true);
  layout->addWidget(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &confirm);
  connect(buttons, &QDialogButtonBox::accepted, &confirm, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &confirm, &QDialog::reject);
  layout->addWidget(buttons);
  if (confirm.exec() == QDialog::Accepted) _run_detection();
}

void PixelCorrection_Settings::_run_detection() {
  try {
    // The frame count and threshold are copied, so changing the spin boxes during a run does not
    // affect it.
    frames_wanted_ = frames_spin->value();
    threshold_ = threshold_spin->value();
    attempts_ = 0;
    statistics_.reset();
    detection_in_progress = true;
    detect_button->setEnabled(false);
    capture_button->setEnabled(false);
    cancel_button->setEnabled(true);
    progress_bar->setValue(0);
    // Raw frames of the active camera, claimed as a processing pass claims
    // them; the session's own processing waits meanwhile.
    const auto& active = manager.active_session_id();
    source_ = active ? manager.session_frame(*active) : nullptr;
    if (source_) {
      // Remembers whether this run did the pausing. If processing was already paused, the flag
      // stays false and finish_detection leaves the pause in place.
      resume_processing_ = !manager.pause_frame_processing();
      if (resume_processing_) manager.set_pause_frame_processing(true);
    }
    status_label->setText(QStringLiteral("Capturing dark frames...\nKeep lens covered!"));
    attempt_started_ = std::chrono::steady_clock::now();
    // Without a source the analysis runs at once with a count of 0, which ends in the "Only
    // captured 0 frames" message and the usual clean-up.
    if (source_)
      detection_timer_.start();
    else
      analyse_run();  // no camera: no frame will come
  } catch (const std::exception& e) {
    status_label->setText(QStringLiteral("Error: %1").arg(e.what()));
    if (logger) logger->error("Bad pixel detection error: {}\nin _run_detection", e.what());
    finish_detection();
  }
}

void PixelCorrection_Settings::on_detection_tick() {
  try {
    // The claim does not wait: if no frame is ready, the tick ends and the next one tries again,
    // until frame_timeout has passed for this attempt.
    if (source_->try_claim()) {
      // Gives the frame back when the block is left, also when a check or add throws; a claim left
      // open would keep the record from its other users.
      struct Release {
        Frame& frame;
        ~Release() { frame.release(); }
      } release{*source_};
      if (!source_->data) throw RuntimeError("the camera's frame record holds no frame");
      // The matrix refers to the frame's own memory without copying, so it has to be folded in
      // while the claim is held.
      statistics_.add(cv::Mat(int(source_->height), int(source_->width), CV_16U, source_->data));
      next_attempt();
    } else if (std::chrono::steady_clock::now() - attempt_started_ >= frame_timeout) {
      next_attempt();  // no new frame in time: this attempt has none
    }
  } catch (const std::exception& e) {
    status_label->setText(QStringLiteral("Error: %1").arg(e.what()));
    if (logger)
      logger->error("Bad pixel detection error: {}\nin the capture of frame {}", e.what(),
                    attempts_ + 1);
    finish_detection();
  }
}

// Counts attempts, not frames: a timed-out attempt counts too, so a stalled camera cannot keep the
// run going forever.
void PixelCorrection_Settings::next_attempt() {
  ++attempts_;
  // Five of 20 attempts give 12.5, shown as 12; the capture phase ends at 50.
  progress_bar->setValue(int(double(attempts_) / frames_wanted_ * 50));
  status_label->setText(QStringLiteral("Capturing dark frames... %1/%2\nKeep lens covered!")
                            .arg(attempts_)
                            .arg(frames_wanted_));
  // Each attempt gets the full timeout, measured from the end of the one before.
  attempt_started_ = std::chrono::steady_clock::now();
  if (attempts_ >= frames_wanted_) analyse_run();
}

void PixelCorrection_Settings::analyse_run() {
  detection_timer_.stop();
  try {
    const int64_t got = statistics_.count();
    // Can be less than the number asked for, as timed-out attempts add no frame. A variance from
    // one or two frames would say little about unstable pixels.
    if (got < 3) {
      status_label->setText(QStringLiteral("Only captured %1 frames. Need at least 3.\n"
                                           "Make sure camera is running (Start Live View first).")
                                .arg(got));
      finish_detection();
      return;
    }
    status_label->setText(QStringLiteral("Analyzing frames..."));
    progress_bar->setValue(60);
    const DarkFrameStatistics::Result result = statistics_.detect(threshold_);
    if (logger)
      logger->info("Detection stats: median={:.1f}, sigma={:.2f}, dead={}, hot={}, unstable={}",
                   result.median, result.sigma, result.dead, result.hot, result.unstable);
    progress_bar->setValue(90);
    const int found = result.coords.rows;
    if (found > 0) {
      // If 12 pixels are found and 3 are already listed, 9 rows are added and the message names
      // all three numbers. Earlier rows that were not found this time stay in the list.
      const auto [added, skipped] = _load_pixels_to_table(result.coords, "Detected");
      status_label->setText(
          skipped > 0
              ? QStringLiteral(
                    "Detection complete: %1 pixel(s) found.\nAdded %2 new, %3 already in list.\n"
                    "Click Apply to save.")
                    .arg(found)
                    .arg(added)
                    .arg(skipped)
              : QStringLiteral("Detection complete: %1 bad pixel(s) found.\nClick Apply to save.")
                    .arg(added));
      // The mean dark frame, stretched to 8 bits as the preview shows it.
      _display_preview(statistics_.mean());
      // The mean must be taken before finish_detection, which resets the statistics. Unlike a
      // captured preview, this image is float64.
      captured_image = statistics_.mean().clone();
    } else {
      status_label->setText(
          QStringLiteral("Detection complete: No bad pixels found.\n"
                         "Try lowering the threshold if you expected to find some."));
    }
    progress_bar->setValue(100);
    if (logger) logger->info("Bad pixel detection: {} pixels found", found);
  } catch (const std::exception& e) {
    status_label->setText(QStringLiteral("Error: %1").arg(e.what()));
    if (logger) logger->error("Bad pixel detection error: {}\nin the analysis", e.what());
  }
  // Reached after a success and after a caught error alike, so the pause is undone either way.
  finish_detection();
}

// Returns the dialog to its idle state from any point of a run. It leaves the status text alone,
// so the message set by the caller remains visible.
void PixelCorrection_Settings::finish_detection() {
  detection_timer_.stop();
  if (resume_processing_) {
    // Cleared before the call, so processing is resumed at most once per run, even if the call
    // throws.
    resume_processing_ = false;
    // A failure here is only logged, because the source, the statistics and the buttons below
    // still have to be reset.
    try {
      manager.set_pause_frame_processing(false);
    } catch (const std::exception& e) {
      if (logger)
        logger->error("Bad pixel detection: processing could not be resumed: {}", e.what());
    }
  }
  source_.reset();
  statistics_.reset();
  detection_in_progress = false;
  detect_button->setEnabled(true);
  capture_button->setEnabled(true);
  cancel_button->setEnabled(false);
}

// Does nothing when no run is on, so closing, applying, reloading and destroying the dialog can
// all call it without a check. The table keeps its rows, since results are added only in
// analyse_run.
void PixelCorrection_Settings::cancel_detection() {
  if (!detection_in_progress) return;
  // attempts_ and frames_wanted_ survive this call, which is why the log line below can still
  // report them.
  finish_detection();
  status_label->setText(QStringLiteral("Detection cancelled"));
  if (logger)
    logger->info("Bad pixel detection cancelled after {} of {} frame(s)", attempts_,
                 frames_wanted_);
}

// Runs the same statistics over frames already in memory, without the timer, the camera or the
// table. The frames must share one size, or add throws.
cv::Mat PixelCorrection_Settings::_detect_bad_pixels(const std::vector<cv::Mat>& frames,
                                                     double threshold_stddev) {
  if (frames.empty()) return cv::Mat(0, 2, CV_32S);
  DarkFrameStatistics statistics;
  for (const cv::Mat& frame : frames) statistics.add(frame);
  const DarkFrameStatistics::Result result = statistics.detect(threshold_stddev);
  if (logger)
    logger->info("Detection stats: median={:.1f}, sigma={:.2f}, dead={}, hot={}, unstable={}",
                 result.median, result.sigma, result.dead, result.hot, result.unstable);
  return result.coords;
}

}  // namespace pelorix::gui
