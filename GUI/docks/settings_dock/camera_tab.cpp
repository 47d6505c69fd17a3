/*
 * Builds the camera settings page, fills it from the current session, and runs a drop-down whose
 * rows stand for the manager's available cameras. Names go from the settings file through
 * load_camera_names, directly or by way of a names reader, to take_camera_names, which stores them
 * and relabels the rows. The rows and item_serials_ must be rebuilt together, because a row is
 * traced back to its camera by position alone. On the page, _setup_ui creates the widgets, wiring
 * ties them to callback names and refresh_from_session writes stored values into them. The format
 * methods share _format_selectable, which update_format_selector sets for each camera type.
 */
#include "GUI/docks/settings_dock/camera_tab.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "cameras/bridge_camera.hpp"
#include "common/errors.hpp"
#include "core/manager.hpp"
#include "GUI/qt_text.hpp"
#include "GUI/theme.hpp"
#include "GUI/widgets/accordion_panel.hpp"
#include "GUI/widgets/number_field.hpp"
#include "tools/application_utils.hpp"
#include "tools/hdf5_utils.hpp"

namespace pelorix::gui {

namespace {

// A list of camera names: a long name is elided rather than widening the
// dock past the screen.
void elide_long_names(QComboBox* combo) {
  // With this policy the size hint follows the minimum contents length set below instead of the
  // longest entry.
  combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  combo->setMinimumContentsLength(12);
}

// A settings number as the fields show it: 100, 50.0, 0.04.
std::optional<QString> field_text(const Value& v) {
  // A value of another kind gives no text, and refresh_from_session then leaves the field as it
  // was.
  if (v.is_int() || v.is_float()) return qstr(v.repr());
  return std::nullopt;
}

QLabel* label(const QString& text, const QFont& font) {
  auto* l = new QLabel(text);
  l->setFont(font);
  return l;
}

QCheckBox* check_box(const QString& text) {
  auto* c = new QCheckBox(text);
  c->setFont(LABEL_FONT());
  c->setChecked(false);
  c->setEnabled(false);
  return c;
}

// The angles are item text without item data, so a reader of the choice gets a string such as
// "90".
QComboBox* rotation_combo() {
  auto* c = new QComboBox;
  c->addItems({"0", "90", "180", "270"});
  c->setCurrentText("0");
  c->setEnabled(false);
  return c;
}

}  // namespace

// ---- CameraQComboBox ----------------------------------------------------------------

CameraQComboBox::CameraQComboBox(QWidget* parent, Manager* manager, log::Logger logger)
    : QComboBox(parent), manager(manager), logger_(std::move(logger)) {
  // Without force no discovery runs either: the rows come from what the manager already lists, and
  // a null manager leaves just the placeholder.
  update_camera_selection(false);
}

// The serial of row k sits at item_serials_[k - 1]: with cameras A and B, row 2 is B at index 1.
// Emptying the combo drops the selection and the placeholder becomes current, so a caller that
// must keep the selection restores it itself, as showPopup does.
void CameraQComboBox::update_camera_selection(bool force) {
  clear();
  item_serials_.clear();
  addItem(PLACEHOLDER);
  if (!manager) return;
  if (force) {
    // Names are asked for before the rows are added, so a direct read labels them at once. With a
    // names reader the rows may first show the names known so far, until take_camera_names
    // relabels them.
    manager->refresh_available_cameras();
    load_camera_names();
  }
  for (const std::string& serial : manager->available_cameras()) {
    addItem(qstr(get_display_name(serial)));
    item_serials_.push_back(serial);
  }
}

void CameraQComboBox::showPopup() {
  try {
    load_camera_names();
    // The selection is remembered as a serial because the manager's list may have changed since
    // the last rebuild: a camera at row 3 can come back at row 2. The placeholder (0) and an empty
    // combo (-1) give no serial.
    const int index = currentIndex();
    const std::optional<std::string> selected =
        index >= 1 && size_t(index) <= item_serials_.size() ? std::optional(item_serials_[size_t(index) - 1])
                                                           : std::nullopt;
    // The rebuild moves the current index through -1 and 0 before it is restored, and slots that
    // react to a camera change must not see those steps. A fall back to the placeholder is
    // therefore silent too.
    const QSignalBlocker blocker(this);
    update_camera_selection(false);
    // The same camera stays selected, wherever it now stands; the
    // placeholder when it is gone.
    int restored = 0;
    if (selected) {
      const auto it = std::find(item_serials_.begin(), item_serials_.end(), *selected);
      if (it != item_serials_.end()) restored = int(it - item_serials_.begin()) + 1;
    }
    setCurrentIndex(restored);
  } catch (const std::exception& e) {
    // The exception stops here so that the list still opens, with the rows it has.
    if (logger_) logger_->error("[CameraQComboBox] Could not refresh the camera list: {}", e.what());
  }
  QComboBox::showPopup();
}

// Discovery runs first so that the rebuild sees the new list. The rebuild is unforced, since force
// would discover and read the names a second time. Signals are not blocked, so slots on the combo
// see the selection return to the placeholder, which is not part of the returned count.
int CameraQComboBox::discover_cameras() {
  if (!manager) return 0;
  manager->refresh_available_cameras();
  load_camera_names();
  update_camera_selection(false);
  return int(manager->available_cameras().size());
}

void CameraQComboBox::load_camera_names() {
  const std::filesystem::path file = settings_path_ ? *settings_path_ : get_settings_path();
  // A held file ends the call with names, rows and the last warning untouched; the next opening of
  // the list tries again.
  if (hdf5_file_held(file)) return;
  // A read here would hold the window while a save of another program
  // holds the file.
  if (names_reader_)
    names_reader_(file);
  else
    take_camera_names(pelorix::load_camera_names(file), file);
}

void CameraQComboBox::take_camera_names(const StoredCameraNames& stored, const std::filesystem::path& file) {
  // The map is replaced, not merged, so a camera whose name is absent from the new set shows its
  // serial again.
  camera_names.clear();
  for (const auto& [serial, name] : stored.names) camera_names[serial] = name;
  // Every opening of the list reads the file: a file that stays unreadable
  // is reported once, not at each opening.
  if (stored.error.empty()) {
    // A good read forgets the last error, so the same error is logged again if it returns later.
    last_warning_.clear();
  } else if (stored.error != last_warning_) {
    // The comparison is by text: errors A, A, B in a row log two warnings.
    last_warning_ = stored.error;
    if (logger_)
      logger_->warn("[CameraQComboBox] Camera names not read from {}: {}", file.string(), stored.error);
  }
  // Relabels in place, which keeps the selection and the row order. Serial i belongs to row i + 1
  // because of the placeholder, so two serials fill rows 1 and 2. During a forced rebuild
  // item_serials_ is still empty here and nothing is relabelled.
  for (size_t i = 0; i < item_serials_.size() && int(i) + 1 < count(); ++i)
    setItemText(int(i) + 1, qstr(get_display_name(item_serials_[i])));
}

void CameraQComboBox::refresh_names() { load_camera_names(); }

// An empty stored name counts as missing, so no row is left blank for it.
std::string CameraQComboBox::get_display_name(const std::string& serial_number) const {
  const auto it = camera_names.find(serial_number);
  return it != camera_names.end() && !it->second.empty() ? it->second : serial_number;
}

// ---- CameraTab ----------------------------------------------------------------------

CameraTab::CameraTab(QWidget* parent, Manager& manager, log::Logger logger, const CallbackMap& callbacks)
    : SettingsTab(manager, std::move(logger), callbacks), parent(parent) {
  // Called here and not from the base constructor, where C++ would not yet dispatch virtual calls
  // to this class's overrides.
  build();
}

// The widget pointers are null until this has run, so wiring and the update methods depend on it
// having been called first.
void CameraTab::_setup_ui() {
  accordion = new AccordionPanel;
  layout->addWidget(accordion);

  // Device Selection
  QVBoxLayout* device_layout = nullptr;
  QWidget* device_widget = make_section(&device_layout);
  discoverButton = new QPushButton("Discover Cameras");
  discoverButton->setFont(LABEL_FONT());
  device_layout->addWidget(discoverButton);
  cameraSelectionLabel = label("Select Camera:", LABEL_FONT());
  device_layout->addWidget(cameraSelectionLabel);
  cameraSelectionLayout = new QHBoxLayout;
  cameraSelection = new CameraQComboBox(parent, &manager, logger);
  // Because elide_long_names keeps the size hint small, the expanding policy and the stretch of 1
  // give the selector the width left beside the button.
  cameraSelection->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  elide_long_names(cameraSelection);
  cameraSelectionLayout->addWidget(cameraSelection, 1);
  renameCameraButton = new QPushButton("Set Name");
  renameCameraButton->setEnabled(false);
  cameraSelectionLayout->addWidget(renameCameraButton);
  device_layout->addLayout(cameraSelectionLayout);
  auto* cameraIdLayout = new QHBoxLayout;
  cameraIdLabel = label("Camera ID:", LABEL_FONT());
  cameraIdDisplay = label("<no camera selected>", LABEL_FONT());
  // Grey italics mark the placeholder text; refresh_from_session clears the style when it writes a
  // serial.
  cameraIdDisplay->setStyleSheet("color: #888888; font-style: italic;");
  cameraIdLayout->addWidget(cameraIdLabel);
  cameraIdLayout->addWidget(cameraIdDisplay);
  cameraIdLayout->addStretch(0);
  device_layout->addLayout(cameraIdLayout);
  formatLabel = label("Video Format:", LABEL_FONT());
  device_layout->addWidget(formatLabel);
  formatCombo = new QComboBox;
  // This entry carries no item data, so set_format cannot match it.
  formatCombo->addItem("<select camera first>");
  formatCombo->setEnabled(false);
  device_layout->addWidget(formatCombo);
  device_layout->addStretch(1);
  accordion->addSection("Device Selection", device_widget);

  // Capture Settings
  QVBoxLayout* capture_layout = nullptr;
  QWidget* capture_widget = make_section(&capture_layout);
  radioButton_mono = new QRadioButton("Monochromatic");
  radioButton_mono->setFont(LABEL_FONT());
  radioButton_mono->setChecked(true);
  radioButton_mono->setEnabled(false);
  radioButton_clr = new QRadioButton("Colour");
  radioButton_clr->setFont(LABEL_FONT());
  radioButton_clr->setChecked(false);
  radioButton_clr->setEnabled(false);
  // The group is exclusive by default, so checking one button unchecks the other, which
  // refresh_from_session relies on. No layout adopts a button group, hence the explicit owner.
  buttonGroup = new QButtonGroup(widget);
  buttonGroup->addButton(radioButton_mono, 0);
  buttonGroup->addButton(radioButton_clr, 1);
  capture_layout->addWidget(radioButton_mono);
  capture_layout->addWidget(radioButton_clr);
  capture_layout->addSpacing(WIDGET_SPACING);
  gainLabel = label("Gain: [0-480]", LABEL_FONT());
  capture_layout->addWidget(gainLabel);
  gainInput = new QLineEdit;
  gainInput->setPlaceholderText("Enter gain");
  gainInput->setEnabled(false);
  capture_layout->addWidget(gainInput);
  exposureLabel = label("Exposure Time (ms) [0.04-26843]:", LABEL_FONT());
  capture_layout->addWidget(exposureLabel);
  exposureInput = new QLineEdit;
  exposureInput->setPlaceholderText("Enter exposure time");
  exposureInput->setEnabled(false);
  capture_layout->addWidget(exposureInput);
  auto* fpsLayout = new QHBoxLayout;
  showFpsCheckbox = check_box("Show Display Rate");
  showFpsCheckbox->setToolTip(
      "Show GUI display update rate (frames shown per second).\n"
      "Note: This measures how often the display refreshes, not the camera\n"
      "acquisition rate. With high exposure times, the camera may capture\n"
      "fewer frames than the display rate shows.");
  fpsValueLabel = new QLabel("--");
  QFont fps_font("Consolas", 12);
  fps_font.setBold(true);
  fpsValueLabel->setFont(fps_font);
  fpsValueLabel->setStyleSheet(
      QString("QLabel { color: %1; background-color: #1a1a1a; border: 1px solid #333333; "
              "border-radius: 4px; padding: 4px 8px; }")
          .arg(CORVANE_RED));
  fpsValueLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  fpsValueLabel->setAlignment(Qt::AlignCenter);
  // Stays hidden until set_fps_visible(true); the checkbox itself just reports through
  // toggle_fps_display.
  fpsValueLabel->setVisible(false);
  fpsLayout->addWidget(showFpsCheckbox);
  fpsLayout->addWidget(fpsValueLabel);
  fpsLayout->addStretch(0);
  capture_layout->addLayout(fpsLayout);
  capture_layout->addSpacing(WIDGET_HEADER_SPACING);
  loadSettingsLabel = label("Load Settings from Camera", LABEL_HEADER_FONT());
  capture_layout->addWidget(loadSettingsLabel);
  auto* loadSettingsLayout = new QHBoxLayout;
  loadSettingsCombo = new QComboBox;
  loadSettingsCombo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  elide_long_names(loadSettingsCombo);
  loadSettingsCombo->setEnabled(false);
  loadSettingsButton = new QPushButton("Load Settings");
  loadSettingsButton->setEnabled(false);
  loadSettingsLayout->addWidget(loadSettingsCombo, 1);
  loadSettingsLayout->addWidget(loadSettingsButton);
  capture_layout->addLayout(loadSettingsLayout);
  capture_layout->addStretch(1);
  accordion->addSection("Capture Settings", capture_widget);

  // Image Transform
  QVBoxLayout* transform_layout = nullptr;
  QWidget* transform_widget = make_section(&transform_layout);
  rotationMonoLabel = label("Mono rotation (degrees):", LABEL_FONT());
  rotationMonoCombo = rotation_combo();
  rotationRGBLabel = label("Color rotation (degrees):", LABEL_FONT());
  rotationRGBCombo = rotation_combo();
  flipMonoHCheckbox = check_box("Flip Mono Horizontal");
  flipMonoVCheckbox = check_box("Flip Mono Vertical");
  flipRGBHCheckbox = check_box("Flip Color Horizontal");
  flipRGBVCheckbox = check_box("Flip Color Vertical");
  // The element type is spelled out because labels, combos and check boxes give no common type to
  // deduce.
  for (QWidget* w : std::initializer_list<QWidget*>{rotationMonoLabel, rotationMonoCombo, rotationRGBLabel,
                                                    rotationRGBCombo, flipMonoHCheckbox, flipMonoVCheckbox,
                                                    flipRGBHCheckbox, flipRGBVCheckbox})
    transform_layout->addWidget(w);
  transform_layout->addStretch(1);
  accordion->addSection("Image Transform", transform_widget);

  // Captured Images
  QVBoxLayout* capture_img_layout = nullptr;
  QWidget* capture_img_widget = make_section(&capture_img_layout);
  // Each pair holds the address of a member pointer, so one loop body can build both previews and
  // store them.
  for (auto [member, name] : {std::pair{&captureLabel1, "captureLabel1_image"},
                              std::pair{&captureLabel2, "captureLabel2_image"}}) {
    auto* l = new QLabel;
    l->setObjectName(name);
    l->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    l->setAlignment(Qt::AlignCenter);
    l->setMinimumHeight(120);
    l->setMaximumHeight(220);
    // Comes after the height limits because the picture is scaled to the label's size at this
    // moment and does not follow later resizing.
    _set_placeholder(l);
    capture_img_layout->addWidget(l);
    *member = l;
  }
  capture_img_layout->addStretch(1);
  accordion->addSection("Captured Images", capture_img_widget);
}

// The radio buttons use the clicked signal, which setChecked does not emit, so
// refresh_from_session can set the mode without calling apply_mono_color. The text, state and
// index change signals also fire on changes made by code, which is why update_format_selector and
// set_format block them.
std::vector<Wire> CameraTab::wiring() {
  using S = WireSignal;
  return {
      {"discover_cameras", discoverButton, S::Clicked},
      {"open_rename_camera_dialog", renameCameraButton, S::Clicked},
      {"apply_mono_color", radioButton_mono, S::Clicked},
      {"apply_mono_color", radioButton_clr, S::Clicked},
      {"apply_gain", gainInput, S::ReturnPressed},
      {"apply_exposuretime", exposureInput, S::ReturnPressed},
      {"apply_rotation_settings", rotationMonoCombo, S::CurrentTextChanged},
      {"apply_rotation_settings", rotationRGBCombo, S::CurrentTextChanged},
      {"apply_rotation_settings", flipMonoHCheckbox, S::StateChanged},
      {"apply_rotation_settings", flipMonoVCheckbox, S::StateChanged},
      {"apply_rotation_settings", flipRGBHCheckbox, S::StateChanged},
      {"apply_rotation_settings", flipRGBVCheckbox, S::StateChanged},
      {"load_settings_from_camera", loadSettingsButton, S::Clicked},
      {"toggle_fps_display", showFpsCheckbox, S::StateChanged},
      {"on_format_changed", formatCombo, S::CurrentIndexChanged},
  };
}

// Zero is a valid rate and shows as "0.0 fps"; 29.97 rounds to "30.0 fps". NaN fails the
// comparison and shows "--".
void CameraTab::update_fps(double fps) {
  fpsValueLabel->setText(fps >= 0 ? QString::number(fps, 'f', 1) + " fps" : QStringLiteral("--"));
}

void CameraTab::set_fps_visible(bool visible) {
  fpsValueLabel->setVisible(visible);
  // Without the reset, the old rate would still be there when the readout is next shown.
  if (!visible) fpsValueLabel->setText("--");
}

// Only the bridge entries carry a format code as item data. The previous choice is not kept: the
// first entry becomes current, so a caller that knows the stored format must call set_format
// afterwards.
void CameraTab::update_format_selector(CameraType camera_type, const CameraPtr& camera) {
  const QSignalBlocker blocker(formatCombo);
  formatCombo->clear();
  if (camera_type == CAMERA_TYPE_SPCA) {
    for (const auto& [code, description] : BridgeCamera::get_available_formats())
      formatCombo->addItem(qstr(description), qlonglong(code));
    formatCombo->setEnabled(true);
    formatLabel->setText("Video Format:");
    _format_selectable = true;
  } else if (camera_type == CAMERA_TYPE_THORLABS) {
    // A width of 1440, a height of 1080 and a depth of 12 give "RAW 1440x1080 @ 12-bit".
    formatCombo->addItem(camera ? QString("RAW %1x%2 @ %3-bit")
                                      .arg(qlonglong(camera->width()))
                                      .arg(qlonglong(camera->height()))
                                      .arg(int(camera->bit_depth()))
                                : QStringLiteral("RAW (camera info unavailable)"));
    formatCombo->setEnabled(false);
    formatLabel->setText("Video Format (fixed):");
    _format_selectable = false;
  } else {
    formatCombo->addItem("Unknown format");
    formatCombo->setEnabled(false);
    formatLabel->setText("Video Format:");
    _format_selectable = false;
  }
}

// An empty result does not mean that no format is set: it also comes back while
// set_format_enabled(false) has locked the combo, as it is during streaming.
std::optional<int64_t> CameraTab::get_selected_format() const {
  if (!_format_selectable || !formatCombo->isEnabled()) return std::nullopt;
  const QVariant data = formatCombo->currentData();
  // toLongLong would turn missing data into 0, which could pass for a real code.
  if (!data.isValid()) return std::nullopt;
  return data.toLongLong();
}

void CameraTab::set_format(int64_t format_code) {
  for (int i = 0; i < formatCombo->count(); ++i) {
    const QVariant data = formatCombo->itemData(i);
    // The validity test keeps a code of 0, which refresh_from_session passes when it has no usable
    // format, from matching an entry without data.
    if (data.isValid() && data.toLongLong() == format_code) {
      // Restoring a stored format must not reach on_format_changed as if the user had chosen it.
      const QSignalBlocker blocker(formatCombo);
      formatCombo->setCurrentIndex(i);
      return;
    }
  }
}

void CameraTab::set_format_enabled(bool enabled) {
  // Fixed entries stay disabled whatever is asked, so callers need not check the camera type.
  if (_format_selectable) formatCombo->setEnabled(enabled);
}

// The source is square and keeps its aspect ratio, so the side becomes the label's shorter one: a
// 300 by 120 label gets a 120 by 120 picture. The fill is needed because a new QImage holds
// uninitialised pixels.
void CameraTab::_set_placeholder(QLabel* label) {
  QImage black(100, 100, QImage::Format_Grayscale8);
  black.fill(0);
  label->setPixmap(QPixmap::fromImage(black).scaled(label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void CameraTab::refresh_from_session() {
  // Without a session the page keeps what it last showed.
  if (!current_session) return;
  const LiveSession& session = *current_session;
  const Dict& camera_settings = *session.camera_settings();
  if (const Value* gain = camera_settings.get("gain"))
    if (auto text = field_text(*gain)) fill_field(gainInput, *text);
  if (const Value* exposure = camera_settings.get("exposure_time_us"); exposure && exposure->is_number()) {
    const CameraType type = session.camera_type();
    // Bridge and USB3 cameras take exposure in their own units; every other
    // camera shows milliseconds.
    const bool native_units = type == CAMERA_TYPE_SPCA || type == CAMERA_TYPE_CX3;
    // The stored value is divided by 1000 for cameras shown in milliseconds: 50000 becomes 50.0
    // and 40 becomes 0.04. For native units 50000 stays 50000.
    if (auto text = field_text(native_units ? *exposure : Value(exposure->to_double() / 1000.0)))
      fill_field(exposureInput, *text);
  }
  (session.is_color() ? radioButton_clr : radioButton_mono)->setChecked(true);
  cameraIdDisplay->setText(qstr(session.serial_text()));
  set_style_sheet(cameraIdDisplay, QString());
  // Without a camera object the format selector keeps its present entries and state.
  if (const CameraPtr camera = session.camera()) {
    update_format_selector(session.camera_type(), camera);
    // The stored format, not the first entry, and locked while streaming.
    const Value* format = camera_settings.get("video_format");
    // Stays 0 when the format is missing, not a number or fails to convert; unless an entry
    // carries code 0, the first entry then remains selected.
    int64_t code = 0;
    if (format && format->is_number()) {
      try {
        code = format->to_int("video_format");
      } catch (const Error&) {
      }
    }
    set_format(code);
    // Comes last because update_format_selector enables the combo for a bridge camera and would
    // undo the lock.
    set_format_enabled(!session.is_running());
  }
}

}  // namespace pelorix::gui
