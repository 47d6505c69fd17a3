/*
 * Builds the dialog that calibrates the offset between the colour channels and stores the result
 * in the alignment step's entry. Three raw planes are captured, a ChannelAlignment turns them into
 * a red and a blue 2x3 transform with scores, and the preview warps the captured picture with
 * them; each button is enabled by the success of the step before it. The line edits are the
 * working copy: loading and calculating fill them, and applySettings reads them back, so values
 * typed by hand are stored as well. The last calculated transforms are also kept outside the
 * fields, at full precision, for the preview and as the sign that there are new scores to store.
 */
#include "GUI/settings_widgets/alignment_settings.hpp"

#include <fmt/format.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleValidator>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "GUI/widgets/camera_view_widget.hpp"
#include "GUI/widgets/message_window.hpp"
#include "common/errors.hpp"
#include "common/pyformat.hpp"
#include "core/manager.hpp"
#include "postproc/alignment.hpp"

namespace pelorix::gui {

namespace {

// Serves both as the dialog's `name`, by which its entry is looked up, and as the step name handed
// to field_of.
constexpr const char* kAlignmentKey = "channelAlignment";

// The six baseline fields of each lens preset, in the order R-G, G-B, R-B
// distances, then the three angles.
constexpr std::array<std::array<const char*, 6>, 2> kLensPresets = {{
    {"2.287", "2.287", "3.0", "49.0", "-49.0", "0.0"},
    {"2.0", "2.0", "4.0", "0.0", "0.0", "0.0"},
}};

// The result refers either into `entry` or to `fallback` itself. Callers pass temporaries as the
// fallback, so the result must be used up within the same statement and not be kept in a
// reference.
const Value& fallback_value(const Dict& entry, const char* key, const Value& fallback) {
  const Value* v = entry.get(key);
  return v ? *v : fallback;
}

// A stored 2x3 transform as six values, row by row: two rows of three
// numbers, or a 2 x 3 array.
std::array<Value, 6> transform_cells(const Dict& entry, const char* key) {
  const Value& v = field_of(entry, kAlignmentKey, key);
  std::array<Value, 6> cells;
  if (v.is_array()) {
    const cv::Mat& m = v.as_array();
    // Channels count as values, so two pixels of three channels are as good as 2 x 3 single
    // numbers. A larger array passes too: of a 3 x 3 one the first six values are its upper two
    // rows.
    if (m.total() * size_t(m.channels()) < 6)
      throw IndexError(std::string(key) + " holds fewer than 2 x 3 values");
    cv::Mat d;
    // One row of one channel lets a single index reach each value, and the conversion to double
    // makes at<double> valid for whatever depth was stored. Reshaping to one row needs a
    // continuous matrix.
    m.reshape(1, 1).convertTo(d, CV_64F);
    for (int i = 0; i < 6; ++i) cells[size_t(i)] = d.at<double>(i);
    return cells;
  }
  const List& rows = v.as_list();
  // Surplus rows and columns are ignored, so a 3 x 3 list yields its upper left 2 x 3 part.
  if (rows.size() < 2) throw IndexError(std::string(key) + " holds fewer than two rows");
  for (size_t i = 0; i < 2; ++i) {
    const List& row = rows[i].as_list();
    if (row.size() < 3)
      throw IndexError(std::string(key) + " has a row of fewer than three values");
    // Row 1, column 2 lands in cell 5. The values are taken over as they are; whether they are
    // numbers is not checked here.
    for (size_t j = 0; j < 3; ++j) cells[i * 3 + j] = row[j];
  }
  return cells;
}

// applySettings reads the score back out of this text by looking for the colon and space, so the
// two must change together. The four decimals also limit what is stored: 0.987654 becomes 0.9877.
QString score_text(double score) {
  return QString::fromStdString(fmt::format("Score: {:.4f}", score));
}

// The validator may be shared by several fields, since a line edit does not take ownership of it.
// It restrains typing only: text set by the program is shown even when it lies outside the range.
QLineEdit* numeric_edit(QWidget* parent, QDoubleValidator* validator, int width,
                        const QString& tip = {}) {
  auto* e = new QLineEdit(parent);
  e->setValidator(validator);
  e->setFixedWidth(width);
  if (!tip.isEmpty()) e->setToolTip(tip);
  return e;
}

// A number into a narrow field, shown from its first digit.
void show_number(QLineEdit* edit, const QString& text) {
  // Setting the text leaves the cursor at its end, which scrolls a long number out of view to the
  // left, so the cursor has to be moved afterwards.
  edit->setText(text);
  edit->setCursorPosition(0);
}

// Gives the nested form that transform_cells also accepts, two rows of three numbers, without the
// rounding that the text fields apply.
List matrix_list(const cv::Matx23d& m) {
  return List{List{m(0, 0), m(0, 1), m(0, 2)}, List{m(1, 0), m(1, 1), m(1, 2)}};
}

// A float plane as 8-bit samples: clipped to 0..255, the fraction cut off.
cv::Mat truncated_bytes(const cv::Mat& plane) {
  // The plane must be single-channel CV_64F, because the rows are read through double pointers.
  // Clamping comes before the cast, so 300.0 gives 255 and -3.2 gives 0, while 254.9 gives 254
  // where OpenCV's own conversion would round to 255.
  cv::Mat out(plane.size(), CV_8U);
  for (int r = 0; r < plane.rows; ++r) {
    const double* in = plane.ptr<double>(r);
    uint8_t* o = out.ptr<uint8_t>(r);
    for (int c = 0; c < plane.cols; ++c) o[c] = uint8_t(std::clamp(in[c], 0.0, 255.0));
  }
  return out;
}

// Runs one of the numbered steps: an error is logged as "<word> failed: ..."
// and, where asked, repeated in the dark "Error" window.
void guarded(const log::Logger& logger, const char* word, bool show,
             const std::function<void()>& step) {
  // The steps run from button clicks, and an exception must not travel through Qt's event loop.
  // Whatever a step changed before it threw stays changed, so the order of the statements inside
  // each step matters.
  try {
    step();
  } catch (const std::exception& e) {
    if (logger) logger->error("{} failed: {}", word, e.what());
    if (show)
      MessageWindow(QStringLiteral("Error"))
          .show_message(QStringLiteral("%1 failed: %2").arg(word, e.what()));
  }
}

}  // namespace

// The base constructor takes over the moved logger and callback, so the body has to use the
// members and not the parameters with the trailing underscore. All widgets are created before
// load_from_entry, which writes to nearly every one of them.
ChannelAlignment_Settings::ChannelAlignment_Settings(Manager& manager_, log::Logger logger_,
                                                     SaveCallback save_to_file_,
                                                     const QString& window_title, QSize window_size)
    : PostProcSettings_widget(manager_, std::move(logger_), std::move(save_to_file_), window_title,
                              window_size) {
  name = kAlignmentKey;
  const Dict& entry = step_entry(*manager.pp_settings(), name);
  mainHLayout->setContentsMargins(0, 0, 0, 0);  // the window's own margins frame it

  // ---- left column: capture, calculate, preview, motion
  auto* calibration = new QGroupBox(QStringLiteral("Calibration"), this);
  auto* calibration_layout = group_layout<QVBoxLayout>(calibration);
  auto* images = new QHBoxLayout();
  // The label is passed by reference to the pointer, so that the member itself is set. Its fixed
  // size also gives _display_frame a dependable target to scale to, whatever the layout does.
  auto image_stack = [&](const QString& caption, QLabel*& label) {
    auto* stack = new QVBoxLayout();
    auto* title = new QLabel(caption, this);
    title->setFont(LABEL_FONT());
    title->setAlignment(Qt::AlignCenter);
    label = new QLabel(this);
    label->setFixedSize(180, 180);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("border: 1px solid #555; background-color: #1a1a1a;"));
    stack->addWidget(title);
    stack->addWidget(label);
    images->addLayout(stack);
  };
  image_stack(QStringLiteral("Captured"), captured_label);
  image_stack(QStringLiteral("Corrected"), corrected_label);
  calibration_layout->addLayout(images);

  auto* buttons = new QHBoxLayout();
  capture_button = new QPushButton(QStringLiteral("1. Capture"), this);
  calculate_button = new QPushButton(QStringLiteral("2. Calculate"), this);
  preview_button = new QPushButton(QStringLiteral("3. Preview"), this);
  for (QPushButton* b : {capture_button, calculate_button, preview_button}) {
    b->setFixedHeight(SETTINGS_BUTTON_HEIGHT);
    buttons->addWidget(b);
  }
  calibration_layout->addLayout(buttons);
  connect(capture_button, &QPushButton::clicked, this, [this] { capture_frame(); });
  connect(calculate_button, &QPushButton::clicked, this, [this] { calculate_transform(); });
  connect(preview_button, &QPushButton::clicked, this, [this] { apply_to_captured(); });
  // Calculating is enabled by a finished capture and previewing by a finished calculation. Neither
  // button is disabled again later.
  calculate_button->setEnabled(false);
  preview_button->setEnabled(false);

  auto* motion_row = new QHBoxLayout();
  auto* motion_label = new QLabel(QStringLiteral("Motion Type:"), this);
  motion_label->setFont(LABEL_FONT());
  motion_combo = new QComboBox(this);
  // The index of the item is what gets stored as motion_type, so reordering the items would change
  // the meaning of existing entries.
  motion_combo->addItems({"Translation", "Euclidean", "Affine", "Homography"});
  motion_row->addWidget(motion_label);
  motion_row->addWidget(motion_combo);
  motion_row->addStretch();
  calibration_layout->addLayout(motion_row);
  containerLayoutLeft->addWidget(calibration);
  containerLayoutLeft->addStretch();

  // ---- right column: the two transforms, then depth estimation
  auto* matrices = new QHBoxLayout();
  // Both transforms get the same group of widgets. The arrays and the score label are references
  // to the members that the load, calculate and apply methods use later.
  auto matrix_group = [&](const QString& title, std::array<std::array<QLineEdit*, 3>, 2>& inputs,
                          QLabel*& score) {
    auto* group = new QGroupBox(title, this);
    auto* group_column = group_layout<QVBoxLayout>(group);
    auto* grid = new QGridLayout();
    QDoubleValidator* cells = number_validator(-999.0, 999.0, 6, this);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) {
        inputs[size_t(i)][size_t(j)] = numeric_edit(this, cells, 75);
        grid->addWidget(inputs[size_t(i)][size_t(j)], i, j);
      }
    group_column->addLayout(grid);
    score = new QLabel(score_text(0.0), this);
    score->setFont(LABEL_FONT());
    group_column->addWidget(score);
    matrices->addWidget(group);
  };
  matrix_group(QStringLiteral("Red Transform"), red_matrix_inputs, red_score_label);
  matrix_group(QStringLiteral("Blue Transform"), blue_matrix_inputs, blue_score_label);
  containerLayoutRight->addLayout(matrices);

  auto* depth = new QGroupBox(QStringLiteral("Depth Estimation"), this);
  auto* depth_layout = group_layout<QVBoxLayout>(depth);
  auto* depth_top = new QHBoxLayout();
  depth_checkbox = new QCheckBox(QStringLiteral("Enable"), this);
  depth_estimate_label = new QLabel(QStringLiteral("Depth: -- mm"), this);
  depth_estimate_label->setFont(LABEL_HEADER_FONT());
  depth_estimate_label->setStyleSheet(QStringLiteral("color: #4CAF50; font-weight: bold;"));
  depth_top->addWidget(depth_checkbox);
  depth_top->addSpacing(20);
  depth_top->addWidget(depth_estimate_label);
  depth_top->addStretch();
  depth_layout->addLayout(depth_top);

  auto* grid = new QGridLayout();
  grid->setSpacing(8);
  // Returns the label so that a caller can go on to adjust it, as the two unit labels do for word
  // wrap.
  auto plain = [&](const QString& text, int r, int c) {
    auto* label = new QLabel(text, this);
    grid->addWidget(label, r, c);
    return label;
  };
  lens_type_combo = new QComboBox(this);
  // The index selects the row of kLensPresets and is stored as lens_type, so the items must keep
  // the order of the presets.
  lens_type_combo->addItems({"Round RGB", "Rect RGB"});
  lens_type_combo->setFixedWidth(100);
  depth_mode_combo = new QComboBox(this);
  // Here too the index is stored, as depth_mode.
  depth_mode_combo->addItems({"R-G", "G-B", "R-B", "Avg"});
  depth_mode_combo->setFixedWidth(70);
  focal_length_input = numeric_edit(this, number_validator(0.1, 100.0, 3, this), 55);
  pixel_pitch_input = numeric_edit(this, number_validator(0.1, 20.0, 3, this), 55);
  computed_focal_label = new QLabel(this);
  computed_focal_label->setStyleSheet(QStringLiteral("color: #888;"));
  QDoubleValidator* distance = number_validator(0.1, 50.0, 3, this);
  QDoubleValidator* angle = number_validator(-180.0, 180.0, 2, this);
  const QString distance_tip = QStringLiteral("Distance (mm)"),
                angle_tip = QString::fromUtf8("Angle (°)");
  baseline_RG_input = numeric_edit(this, distance, 50, distance_tip);
  baseline_RG_angle_input = numeric_edit(this, angle, 45, angle_tip);
  baseline_GB_input = numeric_edit(this, distance, 50, distance_tip);
  baseline_GB_angle_input = numeric_edit(this, angle, 45, angle_tip);
  baseline_RB_input = numeric_edit(this, distance, 50, distance_tip);
  baseline_RB_angle_input = numeric_edit(this, angle, 45, angle_tip);
  plain(QStringLiteral("Lens:"), 0, 0);
  grid->addWidget(lens_type_combo, 0, 1);
  plain(QStringLiteral("Pair:"), 0, 2);
  grid->addWidget(depth_mode_combo, 0, 3);
  // The two unit labels break before their unit where the window is narrow
  // (a 1280 x 720 screen), rather than widen it.
  plain(QStringLiteral("Focal (mm):"), 0, 4)->setWordWrap(true);
  grid->addWidget(focal_length_input, 0, 5);
  plain(QString::fromUtf8("Pitch (µm):"), 0, 6)->setWordWrap(true);
  grid->addWidget(pixel_pitch_input, 0, 7);
  grid->addWidget(computed_focal_label, 0, 8);
  plain(QStringLiteral("Baselines:"), 1, 0);
  plain(QStringLiteral("R-G:"), 1, 1);
  grid->addWidget(baseline_RG_input, 1, 2);
  grid->addWidget(baseline_RG_angle_input, 1, 3);
  plain(QStringLiteral("G-B:"), 1, 4);
  grid->addWidget(baseline_GB_input, 1, 5);
  grid->addWidget(baseline_GB_angle_input, 1, 6);
  plain(QStringLiteral("R-B:"), 1, 7);
  grid->addWidget(baseline_RB_input, 1, 8);
  grid->addWidget(baseline_RB_angle_input, 1, 9);
  depth_layout->addLayout(grid);
  containerLayoutRight->addWidget(depth);
  containerLayoutRight->addStretch();

  // The stored lens is shown without applying its preset: stored baselines
  // that differ from both presets stay as stored.
  load_from_entry(entry);
  // Connected only after the first load. Later loads come through prepare_and_show with the
  // connection in place, which is why load_from_entry blocks the signal itself.
  connect(lens_type_combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
          [this](int index) { _on_lens_type_changed(index); });
}

// Fills the widgets from a stored entry. The calibration values are read without a default, while
// each depth value has one, so an entry that lacks the depth keys still loads. The captured
// planes, the last calculated transforms and the depth estimate are left alone.
void ChannelAlignment_Settings::load_from_entry(const Dict& entry) {
  motion_combo->setCurrentIndex(int(field_of(entry, kAlignmentKey, "motion_type").to_int("motion_type")));
  // Both transforms are unpacked before the first cell is written, so a malformed blue one does
  // not leave a new red matrix beside the old blue one.
  const auto red = transform_cells(entry, "red_transform");
  const auto blue = transform_cells(entry, "blue_transform");
  for (size_t i = 0; i < 2; ++i)
    for (size_t j = 0; j < 3; ++j) {
      show_number(red_matrix_inputs[i][j], number_text(red[i * 3 + j]));
      show_number(blue_matrix_inputs[i][j], number_text(blue[i * 3 + j]));
    }
  red_score_label->setText(score_text(field_of(entry, kAlignmentKey, "alignment_score_red").to_double()));
  blue_score_label->setText(score_text(field_of(entry, kAlignmentKey, "alignment_score_blue").to_double()));

  depth_checkbox->setChecked(fallback_value(entry, "depth_enabled", true).truthy());
  {
    const QSignalBlocker quiet(lens_type_combo);  // a reload never applies a preset
    lens_type_combo->setCurrentIndex(
        int(fallback_value(entry, "lens_type", 0).to_int("lens_type")));
  }
  depth_mode_combo->setCurrentIndex(
      int(fallback_value(entry, "depth_mode", 0).to_int("depth_mode")));
  // The baseline defaults equal the first lens preset, which matches the lens_type default of 0.
  // Changing one of them calls for changing the other.
  const std::pair<QLineEdit*, std::pair<const char*, double>> fields[] = {
      {focal_length_input, {"focal_length_mm", 1.5}},
      {pixel_pitch_input, {"pixel_pitch_um", 3.45}},
      {baseline_RG_input, {"baseline_RG_mm", 2.287}},
      {baseline_GB_input, {"baseline_GB_mm", 2.287}},
      {baseline_RB_input, {"baseline_RB_mm", 3.0}},
      {baseline_RG_angle_input, {"baseline_RG_angle_deg", 49.0}},
      {baseline_GB_angle_input, {"baseline_GB_angle_deg", -49.0}},
      {baseline_RB_angle_input, {"baseline_RB_angle_deg", 0.0}}};
  for (const auto& [edit, key] : fields)
    show_number(edit, number_text(fallback_value(entry, key.first, key.second)));
  // Worked out from the entry's values and not from the field texts, so typing another focal
  // length does not move the label.
  set_focal_label(fallback_value(entry, "focal_length_mm", 1.5).to_double(),
                  fallback_value(entry, "pixel_pitch_um", 3.45).to_double());
}

void ChannelAlignment_Settings::set_focal_label(double focal_mm, double pitch_um) {
  // Whole pixels, halves to even as fixed-point formatting rounds.
  const QString px =
      pitch_um > 0 ? QString::fromStdString(fmt::format("{:.0f}", focal_mm / (pitch_um / 1000.0)))
                   : QStringLiteral("--");
  computed_focal_label->setText("= " + px + " px");
}

void ChannelAlignment_Settings::prepare_and_show() {
  // Reading the entry again at each opening drops edits that were not applied and picks up changes
  // made elsewhere in the settings.
  load_from_entry(step_entry(*manager.pp_settings(), name));
  show();
}

// Replaces all six baseline fields, including values typed by hand; the entry itself changes only
// in applySettings. A combo box reports -1 when nothing is selected, hence the lower bound.
void ChannelAlignment_Settings::_on_lens_type_changed(int index) {
  if (index < 0 || index >= int(kLensPresets.size())) return;
  // The same order as in kLensPresets: three distances, then three angles. The copy loop pairs
  // them by index alone.
  QLineEdit* fields[6] = {baseline_RG_input,       baseline_GB_input,
                          baseline_RB_input,       baseline_RG_angle_input,
                          baseline_GB_angle_input, baseline_RB_angle_input};
  for (int i = 0; i < 6; ++i) show_number(fields[i], kLensPresets[size_t(index)][size_t(i)]);
}

// ------------------------------------------------------------ capture, calculate, preview

void ChannelAlignment_Settings::capture_frame() {
  guarded(logger, "Capture", true, [this] {
    // The raw planes are sized as the pipeline cuts them: `basic`'s size.
    const auto [rows, columns] = to_int_pair(
        field_of(step_entry(*manager.pp_settings(), "basic"), "basic", "rgb_image_size"),
        "rgb_image_size");
    // Doubles are needed because truncated_bytes reads the planes through double pointers.
    cv::Mat red = cv::Mat::zeros(int(rows), int(columns), CV_64F);
    cv::Mat green = cv::Mat::zeros(int(rows), int(columns), CV_64F);
    cv::Mat blue = cv::Mat::zeros(int(rows), int(columns), CV_64F);
    if (logger) logger->info("Capturing raw frame...");
    manager.get_raw_frame(red, green, blue);
    // Assigning a cv::Mat shares its pixels, so clones give the members data of their own. They
    // keep the unclipped values for the calculation; only the picture for display is cut to 8
    // bits.
    captured_red = red.clone();
    captured_green = green.clone();
    captured_blue = blue.clone();
    // Each plane clipped to 0..255 and truncated: not rescaled.
    cv::merge(std::vector<cv::Mat>{truncated_bytes(captured_red), truncated_bytes(captured_green),
                                   truncated_bytes(captured_blue)},
              captured_image);
    if (logger)
      logger->info("Frame captured: ({}, {}, 3)", captured_image.rows, captured_image.cols);
    _display_frame(captured_image, captured_label);
    // Reached even when the picture cannot be shown, because _display_frame handles its own
    // errors. A failed capture skips this line.
    calculate_button->setEnabled(true);
  });
}

// Calibrates on the captured planes and puts the outcome into the fields only. The stored settings
// stay as they are until applySettings runs.
void ChannelAlignment_Settings::calculate_transform() {
  if (captured_red.empty()) {
    MessageWindow(QStringLiteral("Error"))
        .show_message(QStringLiteral("Please capture a frame first."));
    return;
  }
  guarded(logger, "Calculation", true, [this] {
    const Dict& entry = step_entry(*manager.pp_settings(), name);
    // A copy, so that the motion type chosen in the dialog can be used without writing it into the
    // live settings.
    Dict settings = entry;
    settings.set("motion_type", int64_t(motion_combo->currentIndex()));
    const auto mono = to_int_pair(field_of(entry, name, "mono_image_size"), "mono_image_size");
    const auto rgb = to_int_pair(field_of(entry, name, "rgb_image_size"), "rgb_image_size");
    ChannelAlignment alignment(ImageSize{mono.first, mono.second}, ImageSize{rgb.first, rgb.second},
                               true);
    // Must come before the calibration, which would otherwise run without the motion type selected
    // above.
    alignment.update_settings(settings, true);
    if (logger) logger->info("Calculating transforms...");
    alignment.calibrate_alignment(captured_red, captured_green, captured_blue);
    const auto [red_score, blue_score] = alignment.get_alignment_scores();
    const cv::Matx23d red = alignment.get_red_transform(), blue = alignment.get_blue_transform();
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) {
        show_number(red_matrix_inputs[size_t(i)][size_t(j)], QString::number(red(i, j), 'f', 6));
        show_number(blue_matrix_inputs[size_t(i)][size_t(j)], QString::number(blue(i, j), 'f', 6));
      }
    red_score_label->setText(score_text(red_score));
    blue_score_label->setText(score_text(blue_score));
    // Kept unrounded, while the fields hold six decimals. They are set before the depth part: if
    // that part throws, the matrices and scores stay in place, but the preview button is not
    // enabled by this run.
    _last_red_transform = red;
    _last_blue_transform = blue;

    if (depth_checkbox->isChecked()) {
      // The estimate uses the fields as they stand, the ones Apply stores.
      Dict depth = settings;
      depth.set("red_transform", matrix_list(red));
      depth.set("blue_transform", matrix_list(blue));
      depth.set("depth_enabled", true);
      for (const auto& [key, edit] : depth_number_fields())
        depth.set(key, floating_number(edit->text(), key));
      depth.set("depth_mode", int64_t(depth_mode_combo->currentIndex()));
      // The same object is updated a second time, now with the new transforms and the lens values
      // from the fields, before it is asked for the depth.
      alignment.update_settings(depth, true);
      const double mm = alignment.get_estimated_depth_mm();
      // A result of zero or below is shown as not available. An estimate of 523.4 reads "Depth:
      // 523.4 mm (0.523 m)".
      depth_estimate_label->setText(mm > 0 ? QString::fromStdString(fmt::format(
                                                 "Depth: {:.1f} mm ({:.3f} m)", mm, mm / 1000.0))
                                           : QStringLiteral("Depth: N/A"));
    } else {
      depth_estimate_label->setText(QStringLiteral("Depth: -- mm"));
    }
    if (logger)
      logger->info("Transforms calculated - Red: {:.4f}, Blue: {:.4f}", red_score, blue_score);
    preview_button->setEnabled(true);
  });
}

// Previews the last calculated transforms, not matrix values edited by hand. After a new capture
// it goes on using the earlier transforms until they are calculated again.
void ChannelAlignment_Settings::apply_to_captured() {
  if (captured_image.empty()) return;
  // Testing red is enough, as calculate_transform sets both transforms together.
  if (!_last_red_transform) {
    MessageWindow(QStringLiteral("Error"))
        .show_message(QStringLiteral("Please calculate transforms first."));
    return;
  }
  guarded(logger, "Apply", false, [this] {
    std::vector<cv::Mat> planes;
    // The split makes separate planes, so the captured picture stays unwarped and repeated
    // previews do not add up.
    cv::split(captured_image, planes);
    // With the inverse flag the matrix leads from an output pixel to its source. A transform that
    // adds 2 to x fills output pixel (10, 5) from source pixel (12, 5); without the flag the shift
    // would go the other way.
    constexpr int flags = cv::INTER_LINEAR | cv::WARP_INVERSE_MAP;
    // Planes 0 and 2 are red and blue, in the order in which capture_frame merged them. Green is
    // the reference and is not warped.
    for (auto [k, m] : {std::pair{0, *_last_red_transform}, std::pair{2, *_last_blue_transform}}) {
      cv::Mat source, warped;
      // Warping in doubles keeps the interpolated fractions, which truncated_bytes then cuts off
      // just as it did for the captured picture. Places without a source pixel turn black.
      planes[size_t(k)].convertTo(source, CV_64F);
      cv::warpAffine(source, warped, m, source.size(), flags, cv::BORDER_CONSTANT, cv::Scalar(0));
      planes[size_t(k)] = truncated_bytes(warped);
    }
    cv::Mat corrected;
    cv::merge(planes, corrected);
    _display_frame(corrected, corrected_label);
    if (logger) logger->info("Transforms applied to captured image");
  });
}

// Errors end here in the log, so a picture that cannot be shown does not abort the step that
// called this.
void ChannelAlignment_Settings::_display_frame(const cv::Mat& frame, QLabel* label) {
  try {
    const QImage image = wrap_display_frame(frame);
    if (image.isNull()) throw ValueError("not an 8-bit RGB image");
    // The picture is fitted into the label without distortion: 640 x 480 becomes 180 x 135. The
    // pixmap holds its own pixels, so `frame` may go away afterwards.
    label->setPixmap(QPixmap::fromImage(image).scaled(label->size(), Qt::KeepAspectRatio,
                                                      Qt::SmoothTransformation));
  } catch (const std::exception& e) {
    if (logger) logger->error("Display failed: {}", e.what());
  }
}

// ------------------------------------------------------------ apply

std::array<std::pair<const char*, QLineEdit*>, 8> ChannelAlignment_Settings::depth_number_fields()
    const {
  // Pairs each settings key with its field for both the calculation and applySettings. The latter
  // checks the first two by position, so focal length and pitch must stay in front.
  return {{{"focal_length_mm", focal_length_input},
           {"pixel_pitch_um", pixel_pitch_input},
           {"baseline_RG_mm", baseline_RG_input},
           {"baseline_GB_mm", baseline_GB_input},
           {"baseline_RB_mm", baseline_RB_input},
           {"baseline_RG_angle_deg", baseline_RG_angle_input},
           {"baseline_GB_angle_deg", baseline_GB_angle_input},
           {"baseline_RB_angle_deg", baseline_RB_angle_input}}};
}

// Works in two phases: all parsing and checking first, then the writing. An exception from the
// first phase therefore leaves `pp_settings` untouched.
bool ChannelAlignment_Settings::applySettings(Dict& pp_settings) {
  // Every field is read and checked before anything is written.
  auto matrix = [](const std::array<std::array<QLineEdit*, 3>, 2>& inputs, const char* what) {
    List rows;
    for (size_t i = 0; i < 2; ++i) {
      List row;
      for (size_t j = 0; j < 3; ++j) {
        const double v = floating_number(inputs[i][j], what);
        // Infinity and NaN are legal doubles, so a successful conversion alone does not prove a
        // usable number.
        if (!std::isfinite(v)) throw ValueError(std::string(what) + " must hold finite numbers");
        row.emplace_back(v);
      }
      rows.emplace_back(std::move(row));
    }
    return rows;
  };
  const List red = matrix(red_matrix_inputs, "red transform");
  const List blue = matrix(blue_matrix_inputs, "blue transform");
  const auto fields = depth_number_fields();
  std::vector<double> values;
  for (const auto& [key, edit] : fields) {
    const double v = floating_number(edit, key);
    if (!std::isfinite(v)) throw ValueError(std::string(key) + " must be a finite number");
    values.push_back(v);
  }
  // Positions 0 and 1 are the focal length and the pixel pitch. The baselines and angles need only
  // be finite, so zero passes for them.
  if (!(values[0] > 0) || !(values[1] > 0))
    throw ValueError("focal_length_mm and pixel_pitch_um must be above 0");
  // Stays empty when nothing was calculated in this dialog; the stored scores are then kept, even
  // if the matrices were edited by hand.
  std::optional<std::pair<double, double>> scores;
  if (_last_red_transform) {
    auto score_of = [](const QLabel* label) {
      const QString text = label->text();
      // In "Score: 0.9877" the colon is at index 5, so the number starts at index 7.
      return floating_number(text.mid(text.indexOf(": ") + 2), "score");
    };
    scores = std::pair{score_of(red_score_label), score_of(blue_score_label)};
  }

  // The entry is taken from the settings passed in, not from the manager's own as in the other
  // methods.
  Dict& entry = step_entry(pp_settings, name);
  entry.set("red_transform", red);
  entry.set("blue_transform", blue);
  entry.set("motion_type", int64_t(motion_combo->currentIndex()));
  entry.set("depth_enabled", depth_checkbox->isChecked());
  entry.set("lens_type", int64_t(lens_type_combo->currentIndex()));
  // `values` was filled in the order of `fields`, so one index serves both.
  for (size_t i = 0; i < values.size(); ++i) entry.set(fields[i].first, values[i]);
  entry.set("depth_mode", int64_t(depth_mode_combo->currentIndex()));
  if (scores) {
    entry.set("alignment_score_red", scores->first);
    entry.set("alignment_score_blue", scores->second);
  }
  // The dialog has no switch for the step as a whole, so applying turns it on; the check box
  // governs the depth estimation only.
  entry.set("enabled", true);
  if (logger) {
    logger->info("Channel alignment settings updated:");
    logger->info("  Red transform: {}", Value(red).repr());
    logger->info("  Blue transform: {}", Value(blue).repr());
    logger->info("  Depth enabled: {}", py_bool(depth_checkbox->isChecked()));
    logger->info("  Enabled: True");
  }
  return true;
}

}  // namespace pelorix::gui
