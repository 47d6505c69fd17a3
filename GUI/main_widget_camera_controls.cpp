// The Camera tab's handlers: rename, mono or colour, exposure, gain, the
// display-rate readout, the video format, and the bridge cameras' format
// check before live view.
#include <fmt/format.h>

#include <QButtonGroup>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QStatusBar>
#include <cmath>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/settings_widgets/base.hpp"
#include "GUI/theme.hpp"
#include "GUI/widgets/camera_tab_container.hpp"
#include "GUI/widgets/input_dialog.hpp"
#include "GUI/widgets/message_window.hpp"
#include "GUI/widgets/number_field.hpp"
#include "GUI/widgets/undocked_camera_window.hpp"
#include "cameras/uvc_camera.hpp"
#include "common/pyformat.hpp"
#include "drivers/uvcshim_driver.hpp"

namespace pelorix::gui {

namespace {

// Each handler reads a widget of the Camera tab, checks what was entered, writes it to the
// session's or the manager's settings, and saves when that is wanted. Exposure and gain take their
// limits from the current camera type and share one refusal text, which _refuse_entry sets and
// _entry_accepted takes down. A mode change goes through request_pipeline_build when the session
// has a pipeline, and is set at once otherwise. The format check has two steps: the list from
// _query_spca_formats is handed to _validate_spca_format, which shows the error dialog itself
// before it answers false.
constexpr int64_t kFullWidth = 2592;
constexpr int64_t kFullHeight = 1944;

// The exposure bounds are in the unit the field takes, which is not always the unit stored, and
// both ends are allowed. The gain needs no lower bound here, as apply_gain starts every range at
// 0.
struct Limits {
  double exposure_low, exposure_high;
  int64_t gain_high;
};

// The first two cases are in the camera's own units and are stored as typed, less any fraction.
// The default is in milliseconds, so 0.04 to 26843 ends up stored as 40 to 26843000 µs.
Limits limits_for(CameraType type) {
  switch (type) {
    case CAMERA_TYPE_SPCA:
      return {2, 3640, 239};
    case CAMERA_TYPE_CX3:
      return {25, 8964, 255};
    default:
      return {0.04, 26843, 480};
  }
}

// A missing key and a value that is not a number both give the fallback. Callers that compare pass
// -1, so that a record without a width cannot pass for one of 2592.
int64_t int_entry(const Dict& d, std::string_view key, int64_t fallback) {
  const Value* v = d.get(key);
  return v && v->is_number() ? v->to_int(key) : fallback;
}

// The names of a selected code and of an offered code.
QString selected_format_name(int64_t code) {
  if (code == 0) return "YUY2";
  if (code == 1) return "NV12";
  return QString("Unknown(%1)").arg(code);
}
// Differs from selected_format_name only for codes without a name: 7 reads "Format 7" in the list
// of offers, but "Unknown(7)" as the selection.
QString offered_format_name(int64_t code) {
  if (code == 0) return "YUY2";
  if (code == 1) return "NV12";
  return QString("Format %1").arg(code);
}

bool is_full_resolution(const Dict& record) {
  return int_entry(record, "width", -1) == kFullWidth &&
         int_entry(record, "height", -1) == kFullHeight;
}

}  // namespace

// ---------------------------------------------------------------------- rename

void Pelorix_GUI::open_rename_camera_dialog() {
  // dialog.exec() runs an event loop of its own, so the session and its serial are taken before
  // it. The name then goes to the camera the dialog was opened for, whichever is active
  // afterwards.
  const LiveSessionPtr session = manager->get_active_session();
  if (!session) return;
  const std::string serial = session->serial_text();
  const Value* stored = session->app_settings()->get("camera_name");
  const QString current =
      stored && stored->is_string() ? QString::fromStdString(stored->as_string()) : QString();

  QDialog dialog(this);
  dialog.setWindowTitle("Rename Camera");
  dialog.setMinimumWidth(400);
  set_dark_titlebar(&dialog);
  auto* form = new QFormLayout(&dialog);
  auto* id_label = new QLabel(QString::fromStdString(serial), &dialog);
  id_label->setStyleSheet("color: #888888;");
  form->addRow("Camera ID:", id_label);
  auto* name_edit = new QLineEdit(current, &dialog);
  name_edit->setObjectName("renameCameraEdit");
  name_edit->setPlaceholderText("Enter a custom name for this camera");
  form->addRow("Custom Name:", name_edit);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  form->addRow(buttons);
  if (dialog.exec() != QDialog::Accepted) return;

  // An empty name is valid and undoes a rename: spaces alone are trimmed to "", which is what gets
  // stored, while the serial becomes the name shown.
  const std::string name = name_edit->text().trimmed().toStdString();
  (*session->app_settings())["camera_name"] = name;
  const std::string display_name = name.empty() ? serial : name;
  session->set_display_name(display_name);
  save_settings();
  cameraSelection->camera_names[serial] = display_name;

  // Refreshing the list can move the selection. Signals are blocked so that neither the refresh
  // nor the restored index looks like the user choosing another camera; the index is checked
  // against the new count first.
  const int index = cameraSelection->currentIndex();
  cameraSelection->blockSignals(true);
  try {
    cameraSelection->update_camera_selection(false);
    if (index >= 0 && index < cameraSelection->count()) cameraSelection->setCurrentIndex(index);
  } catch (...) {
    // Without this, an exception would leave the box silent, and later choices of a camera would
    // go unnoticed.
    cameraSelection->blockSignals(false);
    throw;
  }
  cameraSelection->blockSignals(false);

  const QString shown = QString::fromStdString(display_name);
  centerTabWidget->set_session_display_name(serial, shown);
  if (UndockedCameraWindow* window = centerTabWidget->undocked_window(serial))
    window->setWindowTitle(shown);
  logger->info("Camera renamed to: {}", name);
}

// ---------------------------------------------------------------------- mode, exposure, gain

void Pelorix_GUI::apply_mono_color(bool save) {
  // Only id 0 means mono; every other id counts as colour.
  const bool colour = cam_tab->buttonGroup->checkedId() != 0;
  // Holds copies of the logger and the mode, because after a build it runs when this function has
  // long returned.
  const auto log_mode = [logger = logger, colour] {
    logger->info("Camera set to {} mode", colour ? "colour" : "monochromatic");
  };
  const LiveSessionPtr session = manager->get_active_session();
  if (session && session->pipeline()) {
    // Built off the GUI thread; the camera shows the old mode until then.
    PipelineChange change;
    change.colour = colour;
    // This runs more than once: on the build's copy of the settings when the build is asked for,
    // and again on the session's settings at installation. It must therefore work only on the Dict
    // it is given and bear being repeated.
    change.settings = [](Dict& pp) { Manager::copy_channel_centres(pp); };
    // Called once the new pipeline is in, so the log does not announce a mode that is not running
    // yet. If nothing would change, request_pipeline_build calls it before returning.
    change.installed = log_mode;
    request_pipeline_build(session, std::move(change));
  } else {
    manager->set_clr(colour);
    // The compiled pipelines this mode runs are offered, the others listed but not
    // selectable (after a build, once it is in).
    _refresh_compiled_pp_in_sessions();
    log_mode();
  }
  if (save) save_settings();
}

// The field gets the bare reason. The status bar text also names the camera while one is being
// opened, and is kept in _entry_refusal so that _entry_accepted can recognise it later. It shows
// for 10 seconds.
void Pelorix_GUI::_refuse_entry(QLineEdit* field, const QString& reason) {
  mark_refused(field, reason);
  _entry_refusal = _opening_camera_name.isEmpty()
                       ? reason
                       : _opening_camera_name + " opened with a setting it cannot use. " + reason;
  statusBar()->showMessage(_entry_refusal, 10000);
}

// Handles the status bar only; the mark on the field is removed separately by clear_refused. The
// remembered text is dropped even when its message has already expired or been replaced.
void Pelorix_GUI::_entry_accepted() {
  // Only the reason of a refusal goes; another message stays.
  if (!_entry_refusal.isEmpty() && statusBar()->currentMessage() == _entry_refusal)
    statusBar()->clearMessage();
  _entry_refusal.clear();
}

// The reverse of the conversion in apply_exposuretime: a stored 1001 shows as 1.001 for a camera
// set in milliseconds, and as 1001 for the two types with their own units. Without a stored number
// the field is left alone.
void Pelorix_GUI::_show_exposure_in_force() {
  const Value* exposure = manager->camera_settings()->get("exposure_time_us");
  if (!exposure || !exposure->is_number()) return;
  // Bridge and USB3 cameras take their own units; the others milliseconds.
  const bool native_units =
      _current_camera_type == CAMERA_TYPE_SPCA || _current_camera_type == CAMERA_TYPE_CX3;
  fill_field(cam_tab->exposureInput,
             native_units ? number_text(*exposure)
                          : QString::fromStdString(py_float(exposure->to_double() / 1000.0)));
}

void Pelorix_GUI::_show_gain_in_force() {
  if (const Value* gain = manager->camera_settings()->get("gain"))
    fill_field(cam_tab->gainInput, number_text(*gain));
}

// No camera or an empty field is not a refusal: nothing is changed, marked or saved. A refused
// entry returns before the settings are touched, so the previous exposure stays in force.
void Pelorix_GUI::apply_exposuretime(bool save) {
  const std::string text = cam_tab->exposureInput->text().toStdString();
  if (!_current_camera_type || text.empty()) return;
  const CameraType type = *_current_camera_type;
  const Limits limits = limits_for(type);
  // The range is tested on the number as typed, before truncation: for SPCA, 3640.5 is refused
  // although it would truncate to 3640, while 2.9 is accepted and stored as 2. The test also keeps
  // the casts to int64_t below within range.
  const std::optional<double> value = parse_double(text);
  // NaN fails both comparisons; infinities fall outside the range.
  if (!value || !std::isfinite(*value) || !(*value >= limits.exposure_low) ||
      !(*value <= limits.exposure_high)) {
    logger->error("Invalid exposure time entered");
    const std::string why = !value ? "is not a number"
                                   : fmt::format("is out of range ({} to {})", limits.exposure_low,
                                                 limits.exposure_high);
    _refuse_entry(cam_tab->exposureInput,
                  QString::fromStdString("Exposure: '" + text + "' " + why));
    return;
  }
  int64_t stored = 0;
  if (type == CAMERA_TYPE_SPCA) {
    stored = int64_t(std::trunc(*value));
    logger->info("Exposure set to {} (SPCA)", stored);
  } else if (type == CAMERA_TYPE_CX3) {
    stored = int64_t(std::trunc(*value));
    logger->info("Exposure set to {} µs (CX3)", stored);
  } else {
    // Milliseconds to whole microseconds, truncated; the millionth of a
    // microsecond lets 1.001 ms (1000.9999999999999 in binary) be 1001 µs.
    stored = int64_t(std::trunc(*value * 1000.0 + 1e-6));
    logger->info("Exposure set to {} ms ({} µs)", py_float(*value), stored);
  }
  // Edited on a copy, so the settings in force stay as they were until set_camera_settings takes
  // the whole set, with the other entries unchanged.
  Dict settings_copy = *manager->camera_settings();
  settings_copy["exposure_time_us"] = stored;
  manager->set_camera_settings(settings_copy);
  // The typed text stays as it is.
  clear_refused(cam_tab->exposureInput);
  // Comes after set_camera_settings, so an exception there leaves the earlier refusal on show.
  _entry_accepted();
  if (save) save_settings();
}

// Works like apply_exposuretime, but takes whole numbers only and stores them unconverted. Both
// ends are allowed: with the SPCA limit of 239, 239 is accepted and 240 refused.
void Pelorix_GUI::apply_gain(bool save) {
  const std::string text = cam_tab->gainInput->text().toStdString();
  if (!_current_camera_type || text.empty()) return;
  const int64_t high = limits_for(*_current_camera_type).gain_high;
  const std::optional<int64_t> value = parse_int(text);
  if (!value || *value < 0 || *value > high) {
    logger->error("Invalid gain value entered");
    const std::string why =
        !value ? whole_number_refusal(text) : fmt::format("is out of range (0 to {})", high);
    _refuse_entry(cam_tab->gainInput, QString::fromStdString("Gain: '" + text + "' " + why));
    return;
  }
  Dict settings_copy = *manager->camera_settings();
  settings_copy["gain"] = *value;
  manager->set_camera_settings(settings_copy);
  clear_refused(cam_tab->gainInput);
  _entry_accepted();
  logger->info("Gain set to {}", *value);
  if (save) save_settings();
}

// ---------------------------------------------------------------------- display rate

double Pelorix_GUI::default_fps_clock() {
  using seconds = std::chrono::duration<double>;
  // The steady clock does not jump when the system time is set, so the differences _update_fps
  // takes are never negative. The value has no meaning as a time of day.
  return std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Pelorix_GUI::toggle_fps_display(int state) {
  // 2 is Qt::Checked; a partly checked box (1) counts as off.
  _fps_enabled = state == 2;
  cam_tab->set_fps_visible(_fps_enabled);
  if (_fps_enabled) {
    // Count and start time are reset together. Otherwise the first reading would be averaged over
    // the time the indicator was off.
    _fps_frame_count = 0;
    _fps_last_time = fps_clock();
    logger->info("Display rate indicator enabled");
  } else {
    logger->info("Display rate indicator disabled");
  }
}

// Expects one call per displayed frame. The count is divided by the time really elapsed, not by
// the nominal interval, so a late frame does not distort the rate: 31 frames in 1.24 s give 25.
// The next period starts at this frame.
void Pelorix_GUI::_update_fps() {
  _fps_frame_count += 1;
  const double now = fps_clock();
  const double elapsed = now - _fps_last_time;
  if (elapsed >= _fps_update_interval) {
    cam_tab->update_fps(double(_fps_frame_count) / elapsed);
    _fps_frame_count = 0;
    _fps_last_time = now;
  }
}

// ---------------------------------------------------------------------- video format

void Pelorix_GUI::on_format_changed(int) {
  // An unset camera type also differs from SPCA, so this returns when no camera is selected too.
  if (_current_camera_type != CAMERA_TYPE_SPCA) return;
  const std::optional<int64_t> code = cam_tab->get_selected_format();
  if (!code) return;
  const std::string name = *code == 0   ? "YUY2 (10-bit RAW)"
                           : *code == 1 ? "NV12 (8-bit)"
                                        : "Unknown (" + std::to_string(*code) + ")";
  logger->info("Format changed to {}. Will apply on Live View start.", name);
  (*manager->camera_settings())["video_format"] = *code;
  // The code is written to the manager's settings and, where a camera object exists, passed to
  // that as well, so that the two agree when live view starts. Only a UvcCamera takes it.
  if (const CameraPtr camera = manager->camera()) {
    if (auto* uvc = dynamic_cast<UvcCamera*>(camera.get()))
      uvc->update_camera_setting("video_format", *code);
    logger->debug("Updated camera._camera_settings['video_format'] = {}", *code);
  }
  save_settings();
}

// No value means the driver was not ready and was not asked; an empty list means it was asked and
// named no format. Keep the two apart, as _validate_spca_format logs them differently.
std::optional<List> Pelorix_GUI::_query_spca_formats(const std::string& camera_name,
                                                     const log::Logger& logger) {
  const bool ready = uvcshim_driver::is_initialized();
  logger->info("UVCSHIM driver initialized: {}", py_bool(ready));
  if (!ready) return std::nullopt;
  logger->debug("Querying formats for camera: '{}'", camera_name);
  List formats = uvcshim_driver::get_available_formats(camera_name);
  logger->debug("get_available_formats returned {} formats: {}", formats.size(),
                Value(formats).repr());
  return formats;
}

// False is returned only when the driver listed formats and none at full resolution has the
// selected code. Other camera types and every case where the check cannot be made return true, so
// a missing answer does not block live view.
bool Pelorix_GUI::_validate_spca_format(const LiveSession& session,
                                        const std::optional<List>& formats) {
  if (session.camera_type() != CAMERA_TYPE_SPCA) return true;
  const Value* stored = session.camera_settings()->get("video_format");
  // Without a stored number the check is made for code 0, YUY2.
  const int64_t code = stored && stored->is_number() ? stored->to_int("video_format") : 0;
  const QString name = selected_format_name(code);
  logger->info("DEBUG validation: camera_settings['video_format']={} (type={})", code,
               stored ? stored->type_name() : "int");
  List keys;
  for (const std::string& key : session.camera_settings()->keys()) keys.emplace_back(key);
  logger->info("DEBUG validation: camera_settings keys={}", Value(keys).repr());
  try {
    logger->info("Validating format: selected={} (code={})", name.toStdString(), code);
    if (!formats) {
      logger->warn("UVCSHIM driver not initialized - skipping validation");
      return true;
    }
    if (formats->empty()) {
      logger->warn("get_available_formats returned empty list - skipping validation");
      return true;
    }
    bool available = false;
    List full_resolution;
    for (const Value& entry : *formats) {
      if (!entry.is_dict()) continue;
      const Dict& record = entry.as_dict();
      // A format offered only at a smaller size does not count: NV12 at 1296x972 leaves code 1
      // unavailable. The full-size entries are collected whatever their code, as the error dialog
      // lists them as alternatives.
      if (!is_full_resolution(record)) continue;
      full_resolution.push_back(entry);
      if (int_entry(record, "format_id", -1) == code) available = true;
    }
    logger->debug("Format {} at 2592x1944 available: {}", name.toStdString(), py_bool(available));
    if (available) {
      logger->info("Format {} validated OK for camera", name.toStdString());
      return true;
    }
    logger->debug("Available formats at 2592x1944: {}", Value(full_resolution).repr());
    _show_format_error(name, full_resolution);
    return false;
  } catch (const std::exception& e) {
    // An exception means the check failed, not the format, so live view may still go ahead.
    logger->warn("Could not validate format: {}", e.what());
    return true;
  }
}

void Pelorix_GUI::_show_format_error(const QString& selected_format,
                                     const List& available_formats) {
  const QString message =
      "The selected video format (" + selected_format + ") is not supported by this camera.";
  QStringList lines;
  for (const Value& entry : available_formats) {
    if (!entry.is_dict()) continue;
    const Dict& record = entry.as_dict();
    const Value* rate = record.get("framerate");
    // A missing or non-numeric rate is listed as 0fps. Others are rounded to a whole number, 29.97
    // to 30, and the isfinite test below keeps NaN and infinity away from the integer cast, which
    // is undefined for them.
    const double fps = rate && rate->is_number() ? rate->to_double("framerate") : 0.0;
    lines << QString("  - %1 %2x%3 @ %4fps")
                 .arg(offered_format_name(int_entry(record, "format_id", -1)))
                 .arg(int_entry(record, "width", 0))
                 .arg(int_entry(record, "height", 0))
                 .arg(std::isfinite(fps) ? int64_t(std::nearbyint(fps)) : 0);
  }
  // With no usable entry there is nothing to choose from, so the text suggests trying another
  // format instead of showing an empty list.
  const QString detail =
      lines.isEmpty()
          ? "This camera does not support " + selected_format +
                " at the required resolution.\n\nPlease try a different format from the Video "
                "Format dropdown."
          : "This camera does not support " + selected_format +
                " at 2592x1944.\n\nAvailable formats at full resolution:\n" + lines.join("\n") +
                "\n\nPlease select a supported format from the Video Format dropdown.";
  MessageWindow::warning(this, "Format Not Supported", message, detail);
}

}  // namespace pelorix::gui
