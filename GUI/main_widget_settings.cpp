// The per-camera settings records of the main window: saving the active
// camera's record (on the save worker, outcome shown on the GUI thread),
// reading the settings file, showing a camera's settings in the dock and the
// view state, and copying another camera's stored settings.
#include <fmt/format.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QStatusBar>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/main_widget_geometry.hpp"
#include "GUI/pipeline_ops.hpp"
#include "GUI/settings_file_messages.hpp"
#include "GUI/settings_widgets/base.hpp"
#include "GUI/widgets/message_window.hpp"
#include "GUI/widgets/number_field.hpp"
#include "GUI/windows/splash_window.hpp"
#include "common/errors.hpp"
#include "common/pyformat.hpp"
#include "package_root.hpp"
#include "tools/camera_names.hpp"
#include "tools/hdf5_utils.hpp"
#include "tools/settings_file/settings_check.hpp"
#include "tools/settings_file/settings_file.hpp"
#include "tools/settings_file/settings_journal.hpp"
#include "tools/settings_utils.hpp"

namespace fs = std::filesystem;

namespace pelorix::gui {

namespace {

// Sets a flag for a scope and clears it on every path.
class UpdatingUi {
 public:
  explicit UpdatingUi(bool& flag) : flag_(flag) { flag_ = true; }
  ~UpdatingUi() { flag_ = false; }
  UpdatingUi(const UpdatingUi&) = delete;
  UpdatingUi& operator=(const UpdatingUi&) = delete;

 private:
  bool& flag_;
};

// A stored number as a whole number, a fraction cut toward zero.
int64_t whole(const Value& v, std::string_view what) { return int64_t(v.to_double(what)); }

// (first, second) of a stored pair, each cut toward zero.
std::pair<int64_t, int64_t> whole_pair(const Dict& d, const char* key) {
  const Value& v = d.at(key);
  List items;
  if (v.is_list()) {
    items = v.as_list();
  } else if (v.is_array()) {
    cv::Mat m;
    v.as_array().reshape(1, 1).convertTo(m, CV_64F);
    for (int i = 0; i < m.cols; ++i) items.emplace_back(m.at<double>(i));
  }
  if (items.size() != 2)
    throw ValueError(std::string(key) + " must hold two values, not " + v.repr());
  return {whole(items[0], key), whole(items[1], key)};
}

const Dict* sub_dict(const Dict& d, const char* key) {
  const Value* v = d.get(key);
  return v && v->is_dict() ? &v->as_dict() : nullptr;
}

}  // namespace

// ====================================================================== the settings file

void Pelorix_GUI::_check_settings_file() {
  if (settings_path_.empty()) settings_path_ = package::SETTINGS_PATH();
  // Once per file and process: the read-through is a child process.
  static std::mutex mutex;
  static std::set<fs::path> checked;
  {
    std::lock_guard lock(mutex);
    if (!checked.insert(settings_path_).second) return;
  }
  // Versions that kept the settings file in the package folder: the user's
  // folder starts with a copy of it.
  if (const package::UserPlaces places = package::user_places(); settings_path_ == places.settings_file) {
    const SettingsFileAdoption adoption = adopt_settings_file(places.package_settings_file, settings_path_);
    if (adoption.copied)
      logger->info("{}", adoption.message);
    else if (!adoption.message.empty())
      logger->warn("{}", adoption.message);
  }
  for (const fs::path& removed : remove_stale_save_copy(settings_path_))
    logger->info("Removed {}, left by a save that did not finish", removed.string());
  // The window does not wait for the check: reads and saves of the file do
  // (the save queue's thread waits at the file's open).
  const std::shared_ptr<QObject> anchor = _gui_anchor;
  const QPointer<Pelorix_GUI> window(this);
  settings_check_ = std::make_unique<SettingsFileCheckRun>(
      settings_path_,
      [anchor, window](const std::string& status) {
        post_to_window(anchor, window,
                       [status](Pelorix_GUI& w) { w._show_settings_check(QString::fromStdString(status)); });
      },
      [this, anchor, window, started = std::chrono::steady_clock::now()](const SettingsFileCheck& check) {
        // Decided at once, on this thread; else on the check's own thread.
        if (QThread::currentThread() == thread()) {
          _take_settings_check(check);
          return;
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        post_to_window(anchor, window, [check, took](Pelorix_GUI& w) {
          // One given up at close says so itself.
          if (!(w.settings_check_ && w.settings_check_->given_up()))
            w.logger->info("The check of the settings file {} ended after {:.1f} s", w.settings_path().string(), took);
          w._take_settings_check(check);
        });
      },
      std::chrono::seconds(10), _settings_check_read);
  if (settings_check_pending()) {
    logger->info("Checking the settings file {}", settings_path_.string());
    _show_settings_check(QStringLiteral("Checking the settings file…"));
  }
}

bool Pelorix_GUI::settings_check_pending() const { return hdf5_file_held(settings_path_); }

void Pelorix_GUI::_show_settings_check(const QString& status) {
  if (!settings_check_pending()) return;  // a status that arrived after the outcome
  if (!settings_check_label_) {
    settings_check_label_ = new QLabel(this);
    statusBar()->addPermanentWidget(settings_check_label_);
  }
  settings_check_label_->setText(status);
  settings_check_label_->show();
  if (_splash) _splash->set_progress(_splash->progress_bar()->value(), status);
}

QString Pelorix_GUI::_status_after_check(const std::string& status) const {
  QString shown = QString::fromStdString(status);
  if (settings_check_pending()) shown += QStringLiteral(" Waiting for the check of the settings file.");
  return shown;
}

void Pelorix_GUI::_take_settings_check(const SettingsFileCheck& check) {
  if (settings_check_label_) settings_check_label_->hide();
  // The file is let go right after its outcome is told: a moment.
  if (settings_check_) settings_check_->wait(std::chrono::seconds(2));
  // Given up at close: the window goes, and the next start checks the file.
  if (settings_check_ && settings_check_->given_up()) {
    logger->info("{}", check.message);
    return;
  }
  // Names were not read while the file was held.
  if (cameraSelection) cameraSelection->refresh_names();
  if (check.message.empty()) return;
  using Outcome = SettingsFileCheck::Outcome;
  QString title = QStringLiteral("Settings File Damaged");
  switch (check.outcome) {
    case Outcome::Missing:
    case Outcome::Readable:
      return;
    case Outcome::NoAccess:
      logger->error("{}", check.message);
      title = QStringLiteral("Settings File Access Denied");
      break;
    case Outcome::Unchecked:
      logger->error("{}", check.message);
      title = QStringLiteral("Settings File Not Checked");
      break;
    case Outcome::NotRegular:
      title = QStringLiteral("Settings File Not Read");
      [[fallthrough]];
    case Outcome::MovedAside:
    case Outcome::Unsafe:
      // Records still readable in a file moved aside are in use.
      if (check.kept.empty())
        logger->error("Could not load settings. Using defaults.\n{}", check.message);
      else
        logger->error("{}", check.message);
      break;
  }
  // A damaged file is told in words; the whole message is in the log.
  const bool damaged =
      check.outcome == Outcome::MovedAside || check.outcome == Outcome::Unsafe;
  // Told once, on screen, once the window is up: the start-up window would
  // hide a box, and its progress pumps events while the window is built.
  settings_notices_.emplace_back(title, damaged ? damaged_settings_file_text(settings_path_, check)
                                                : QString::fromStdString(check.message));
  if (!_splash) QTimer::singleShot(0, this, [this] { _show_settings_notices(); });
}

void Pelorix_GUI::_show_settings_notices() {
  // Taken first: the box runs an event loop of its own.
  const auto notices = std::exchange(settings_notices_, {});
  for (const auto& [title, message] : notices)
    run_quietly("settings file notice", [&] { MessageWindow::warning(this, title, message); });
}

void Pelorix_GUI::set_settings_path(fs::path path) {
  flush_settings_saves();
  settings_save_queue_.reset();
  last_save_error_.clear();
  _show_save_failure({}, {});
  settings_path_ = std::move(path);
  if (cameraSelection) cameraSelection->set_settings_path(settings_path_);
  _check_settings_file();
}

namespace {

// "camera A" or "cameras A, B".
QString cameras_named(const QStringList& serials) {
  return (serials.size() == 1 ? QStringLiteral("camera ") : QStringLiteral("cameras ")) + serials.join(", ");
}

// "a", "a and b", "a, b and c".
QString listed(const QStringList& items) {
  if (items.size() < 2) return items.join(QString());
  return items.mid(0, items.size() - 1).join(", ") + QStringLiteral(" and ") + items.last();
}

QString first_upper(QString text) {
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  return text;
}

}  // namespace

void Pelorix_GUI::_close_settings_file() {
  // Saves wait for the check: one that ends within a moment lets them into
  // the file; a longer one would keep the program for as long.
  constexpr auto kCheckEndAwaited = std::chrono::seconds(1);
  if (settings_check_ && settings_check_->running() &&
      !(settings_save_queue_ && settings_save_queue_->writes_pending() &&
        settings_check_->wait(kCheckEndAwaited)))
    settings_check_->give_up();
  // The records whose saves failed are tried once more.
  if (settings_save_queue_) settings_save_queue_->retry_failed();
  flush_settings_saves();
  const QString file = QString::fromStdString(settings_path().string());
  QStringList said;
  // What a check given up kept out of the file: the cameras' changes and
  // the profile operations, which found the file refused.
  QStringList cameras, profiles;
  for (const std::string& serial : unsaved_at_close_) cameras << QString::fromStdString(serial);
  if (settings_check_ && settings_check_->given_up())
    for (const auto& change : profile_changes_)
      if (change->refused) profiles << QString::fromStdString(change->what);
  if (!cameras.empty() || !profiles.empty()) {
    QStringList kept_out;
    if (!cameras.empty())
      kept_out << QStringLiteral("the settings of %1 changed since the start were not saved").arg(cameras_named(cameras));
    if (!profiles.empty())
      kept_out << listed(profiles) + (profiles.size() == 1 ? QStringLiteral(" was not done") : QStringLiteral(" were not done"));
    said << first_upper(kept_out.join(", and ")) +
                QStringLiteral(": the check of the settings file %1 had not ended when the window closed, and nothing "
                               "is saved into a file that is not checked. The file is checked again at the next start.")
                    .arg(file);
  }
  // The cameras whose last change the file refused otherwise.
  QStringList failed, reasons;
  if (settings_save_queue_)
    for (const auto& [serial, error] : settings_save_queue_->failed_cameras())
      if (std::find(unsaved_at_close_.begin(), unsaved_at_close_.end(), serial) == unsaved_at_close_.end()) {
        failed << QString::fromStdString(serial);
        if (const QString reason = settings_write_failure(error); !reasons.contains(reason)) reasons << reason;
      }
  if (!failed.empty())
    said << QStringLiteral("The last changes to the settings of %1 could not be saved to %2 and are lost. %3\nThe log "
                           "has the details.")
                .arg(cameras_named(failed), file, reasons.join(' '));
  unsaved_at_close_.clear();
  if (said.empty()) return;
  const QString text = said.join("\n\n");
  logger->warn("{}", text.toStdString());
  run_quietly("settings not saved at close",
              [&] { MessageWindow::warning(this, QStringLiteral("Settings Not Saved"), text); });
}

void Pelorix_GUI::_show_save_failure(const QString& reason, const QString& text) {
  if (reason.isEmpty()) {
    if (save_failure_mark_) save_failure_mark_->hide();
    return;
  }
  if (!save_failure_mark_) {
    save_failure_mark_ = new QLabel(this);
    save_failure_mark_->setObjectName(QStringLiteral("settings_save_failure"));
    statusBar()->addPermanentWidget(save_failure_mark_);
  }
  save_failure_mark_->setText(QStringLiteral("Settings not saved: ") + reason);
  save_failure_mark_->setToolTip(text);
  save_failure_mark_->show();
}

void Pelorix_GUI::flush_settings_saves() {
  if (!settings_save_queue_) return;
  settings_save_queue_->flush();
  // The outcomes were queued to this window: show them now.
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

Pelorix_GUI::SettingsRead Pelorix_GUI::_read_settings_file(const fs::path& path,
                                                           const std::optional<std::string>& serial) {
  SettingsRead read;
  if (!hdf5_file_exists(path)) {
    read.missing = true;
    return read;
  }
  try {
    StoredSettings stored = serial ? load_settings_record(path, *serial) : load_settings_file(path);
    read.settings = std::move(stored.settings);
    read.errors = std::move(stored.errors);
  } catch (const std::exception& e) {
    read.failure = e.what();
  }
  return read;
}

Dict Pelorix_GUI::_take_settings_read(SettingsRead read) {
  if (read.missing) {
    logger->info("Settings file not found: {}. Will be created on first save.",
                 settings_path().string());
    return {};
  }
  if (!read.failure.empty()) {
    logger->error("Could not load settings. Using defaults.\n{}", read.failure);
    statusBar()->showMessage("Could not load settings. Using defaults.", 30000);
    return {};
  }
  // A damaged record costs only itself; it stays in the file.
  for (const std::string& error : read.errors) logger->error("{}", error);
  return std::move(read.settings);
}

Dict Pelorix_GUI::load_settings() { return _take_settings_read(_read_settings_file(settings_path())); }

SettingsSaveQueue& Pelorix_GUI::_settings_save_queue() {
  if (!settings_save_queue_)
    settings_save_queue_ = std::make_unique<SettingsSaveQueue>(
        settings_path(),
        // A damaged file that a save moved aside is shown once, as the
        // start-up check shows one (not once closing has begun: the log has it).
        [anchor = _gui_anchor, window = QPointer(this)](const SettingsFileCheck& moved) {
          post_to_window(anchor, window, [moved](Pelorix_GUI& w) {
            w.settings_notices_.emplace_back(QStringLiteral("Settings File Damaged"),
                                             settings_file_moved_by_save_text(w.settings_path_, moved));
            if (!w._splash && !w.closing_) w._show_settings_notices();
          });
        });
  return *settings_save_queue_;
}

void Pelorix_GUI::_keep_view_state() {
  // The live application settings take the view state, never the name.
  manager->set_app_settings(
      Dict{{"display", Dict{{"rotateMono", rotateMono},
                            {"rotateRGB", rotateRGB},
                            {"flipMonoH", flipMonoH},
                            {"flipMonoV", flipMonoV},
                            {"flipRGBH", flipRGBH},
                            {"flipRGBV", flipRGBV}}},
           {"displayCrop",
            _display_crop_entry(_display_crop_enabled, _display_crop_mono, _display_crop_clr)}});
}

bool Pelorix_GUI::save_settings(std::function<void()> written) {
  const LiveSessionPtr session = manager->get_active_session();
  // While the camera's new pipeline is built its settings are not yet in
  // force: the save follows the build. The view state on show is the
  // camera's now, whichever camera is shown when the build is in.
  if (session)
    if (auto build = _pipeline_builds.find(session->serial_text());
        build != _pipeline_builds.end()) {
      _keep_view_state();
      if (!build->second.save_asked) build->second.save_asked = ++_last_build_generation;
      if (written) build->second.written.push_back(std::move(written));
      return true;
    }
  return save_settings_of(session, std::move(written));
}

bool Pelorix_GUI::save_settings_of(const LiveSessionPtr& session, std::function<void()> written) {
  try {
    if (!session && !manager->camera()) {
      logger->error("Cannot save settings - no camera connected");
      return false;
    }
    // The view state on show (rotation, flips, crop) is the active camera's.
    if (!session || session == manager->get_active_session()) _keep_view_state();
    std::string serial;
    Dict camera_settings, pp_settings, app_settings;
    if (session) {
      serial = session->serial_text();
      camera_settings = *session->camera_settings();
      pp_settings = *session->pp_settings();
      app_settings = *session->app_settings();
    } else {
      serial = manager->camera()->serial_text();
      camera_settings = *manager->camera_settings();
      pp_settings = *manager->pp_settings();
      app_settings = *manager->app_settings();
    }

    Dict record{{"camera_settings", std::move(camera_settings)},
                {"pp_settings", std::move(pp_settings)},
                {"app_settings", std::move(app_settings)}};
    // The write runs on the queue's worker; its outcome comes back here.
    _settings_save_queue().submit(
        serial, std::move(record),
        [this, serial, written = std::move(written)](bool ok, const std::string& error) {
          QMetaObject::invokeMethod(
              this,
              [this, serial, ok, error, written] {
                _on_settings_saved(serial, ok, error, written);
              },
              Qt::QueuedConnection);
        });
    return true;
  } catch (const std::exception& e) {
    const std::string error = e.what();
    logger->error("Error saving settings: {}", error);
    _on_settings_saved({}, false, error, written);
    return false;
  }
}

void Pelorix_GUI::_on_settings_saved(const std::string& serial, bool ok, const std::string& error,
                                     const std::function<void()>& written) {
  if (ok) {
    // The mark stays while the last change of any camera is not on disk.
    if (!settings_save_queue_ || settings_save_queue_->failed_cameras().empty()) {
      last_save_error_.clear();
      _show_save_failure({}, {});
    }
    if (written) written();
    return;
  }
  try {
    if (!serial.empty()) logger->error("Error saving settings: {}", error);
    // Kept out of an unchecked file at close: said once, for all of them.
    if (settings_check_ && settings_check_->given_up()) {
      if (!serial.empty() && std::find(unsaved_at_close_.begin(), unsaved_at_close_.end(), serial) ==
                                 unsaved_at_close_.end())
        unsaved_at_close_.push_back(serial);
      return;
    }
    const QString file = QString::fromStdString(settings_path().string());
    const QString what = serial.empty()
                             ? QStringLiteral("The settings could not be saved to %1.").arg(file)
                             : QStringLiteral("The settings of camera %1 could not be saved to %2.")
                                   .arg(QString::fromStdString(serial), file);
    const QString text = what + " " + settings_write_failure(error) +
                         QStringLiteral("\nThe settings in use are kept. The log has the details.");
    // In sight for as long as saves fail, whether the box is shown or not.
    _show_save_failure(settings_write_failure_reason(error), text);
    // Saves that follow other changes and keep failing alike are logged, not
    // shown again; a user's own save is answered every time, but for a file
    // this run does not touch, which is said once.
    const bool repeated = error == last_save_error_;
    last_save_error_ = error;
    if (repeated && (!written || hdf5_file_refusal(settings_path()))) return;
    MessageWindow::critical(this, QStringLiteral("Settings Not Saved"), text);
  } catch (const std::exception& e) {
    logger->error("Could not show the failed save: {}", e.what());
  }
}

// ====================================================================== showing settings

void Pelorix_GUI::display_settings() {
  UpdatingUi updating(_updating_ui);
  const LiveSessionPtr session = manager->get_active_session();
  const Dict& app_settings = session ? *session->app_settings() : *manager->app_settings();

  _show_gain_in_force();
  _show_exposure_in_force();

  if (const Dict* display = sub_dict(app_settings, "display")) {
    auto angle = [&](const char* key, int current) {
      const Value* v = display->get(key);
      return v ? int(whole(*v, key)) : current;
    };
    auto flag = [&](const char* key, bool current) {
      const Value* v = display->get(key);
      return v ? v->truthy() : current;
    };
    rotateMono = angle("rotateMono", rotateMono);
    rotateRGB = angle("rotateRGB", rotateRGB);
    flipMonoH = flag("flipMonoH", flipMonoH);
    flipMonoV = flag("flipMonoV", flipMonoV);
    flipRGBH = flag("flipRGBH", flipRGBH);
    flipRGBV = flag("flipRGBV", flipRGBV);
  }
  cam_tab->rotationMonoCombo->setCurrentText(QString::number(rotateMono));
  cam_tab->rotationRGBCombo->setCurrentText(QString::number(rotateRGB));
  cam_tab->flipMonoHCheckbox->setChecked(flipMonoH);
  cam_tab->flipMonoVCheckbox->setChecked(flipMonoV);
  cam_tab->flipRGBHCheckbox->setChecked(flipRGBH);
  cam_tab->flipRGBVCheckbox->setChecked(flipRGBV);
  transformMono = geometry::view_transform(rotateMono, flipMonoH, flipMonoV);
  transformRGB = geometry::view_transform(rotateRGB, flipRGBH, flipRGBV);
  _transform_is_identity_mono = transformMono.isIdentity();
  _transform_is_identity_rgb = transformRGB.isIdentity();

  _show_centres_in_force();

  if (const Dict* crop = sub_dict(app_settings, "displayCrop")) {
    const Value* enabled = crop->get("enabled");
    _display_crop_enabled = enabled && enabled->truthy();
    const auto [mono_h, mono_w] = _get_mono_frame_size();
    const auto [clr_h, clr_w] = _get_color_frame_size();
    auto value = [&](const char* key, int64_t fallback) {
      const Value* v = crop->get(key);
      return v ? whole(*v, key) : fallback;
    };
    _display_crop_mono = {value("monoCenterRow", mono_h / 2), value("monoCenterCol", mono_w / 2),
                          value("monoHeight", mono_h), value("monoWidth", mono_w)};
    _display_crop_clr = {value("clrCenterRow", clr_h / 2), value("clrCenterCol", clr_w / 2),
                         value("clrHeight", clr_h), value("clrWidth", clr_w)};
    // The edits show the crops as the turned views show them.
    const geometry::Crop mono =
        geometry::frame_crop_to_visual(_display_crop_mono, {mono_h, mono_w}, rotateMono);
    const geometry::Crop clr =
        geometry::frame_crop_to_visual(_display_crop_clr, {clr_h, clr_w}, rotateRGB);
    pp_tab->displayCropEnableCheckbox->setChecked(_display_crop_enabled);
    const std::pair<QLineEdit*, int64_t> fills[] = {{pp_tab->displayCropMonoCenterRowEdit, mono[0]},
                                                    {pp_tab->displayCropMonoCenterColEdit, mono[1]},
                                                    {pp_tab->displayCropMonoHeightEdit, mono[2]},
                                                    {pp_tab->displayCropMonoWidthEdit, mono[3]},
                                                    {pp_tab->displayCropClrCenterRowEdit, clr[0]},
                                                    {pp_tab->displayCropClrCenterColEdit, clr[1]},
                                                    {pp_tab->displayCropClrHeightEdit, clr[2]},
                                                    {pp_tab->displayCropClrWidthEdit, clr[3]}};
    for (const auto& [edit, v] : fills) fill_field(edit, QString::number(v));
    _recalculate_crop_slices();
  }
}

void Pelorix_GUI::_show_centres_in_force() {
  const LiveSessionPtr session = manager->get_active_session();
  const Dict& pp_settings = session ? *session->pp_settings() : *manager->pp_settings();
  const Value* basic_value = pp_settings.get("basic");
  if (!basic_value || !basic_value->is_dict()) throw KeyError("basic");
  const Dict& basic = basic_value->as_dict();
  Center centres[3];
  const char* keys[3] = {"red_channel_centre", "green_channel_centre", "blue_channel_centre"};
  for (int k = 0; k < 3; ++k) {
    const auto [row, column] = whole_pair(basic, keys[k]);
    centres[k] = {column, row};
  }
  const auto [channel_rows, channel_columns] = whole_pair(basic, "rgb_image_size");
  align_tab->update_center_labels(centres[0], centres[1], centres[2]);
  rgb_tab->update_channel_centers(centres[0].first, centres[0].second, centres[1].first,
                                  centres[1].second, centres[2].first, centres[2].second,
                                  channel_columns, channel_rows);
  // The working centres are the shown camera's: saving them never stores
  // another camera's centres.
  center_red = centres[0];
  center_green = centres[1];
  center_blue = centres[2];
}

// ====================================================================== copying from another
// camera

Pelorix_GUI::CameraChoices Pelorix_GUI::_read_camera_choices(
    const fs::path& path, const std::optional<std::string>& current) {
  CameraChoices choices;
  if (!hdf5_file_exists(path)) return choices;
  // The records and the user's names, read from the file's top level and
  // each record's name alone: nothing else of any record is read.
  const StoredCameraNames names = load_camera_names(path);
  for (const std::string& serial : names.records) {
    if (serial == current) continue;
    std::string name;
    for (const auto& [record, stored_name] : names.names)
      if (record == serial) name = stored_name;
    choices.entries.emplace_back(name.empty() ? serial : name + " (" + serial + ")", serial);
  }
  // A file whose records cannot be listed offers none.
  if (names.records.empty())
    choices.error = names.error;
  else
    choices.names_error = names.error;
  return choices;
}

void Pelorix_GUI::_show_camera_choices(const CameraChoices& choices) {
  QComboBox* combo = cam_tab->loadSettingsCombo;
  combo->clear();
  combo->addItem("<Select camera>");
  for (const auto& [label, serial] : choices.entries)
    combo->addItem(QString::fromStdString(label), QString::fromStdString(serial));
  if (!choices.names_error.empty()) logger->warn("Camera names: {}", choices.names_error);
  if (!choices.error.empty()) logger->error("Error loading camera list: {}", choices.error);
}

void Pelorix_GUI::_populate_load_settings_dropdown() {
  const CameraPtr& camera = manager->camera();
  _show_camera_choices(_read_camera_choices(
      settings_path(), camera ? std::optional(camera->serial_text()) : std::nullopt));
}

void Pelorix_GUI::load_settings_from_camera() {
  QComboBox* combo = cam_tab->loadSettingsCombo;
  if (combo->currentIndex() <= 0) return;
  const std::string serial = combo->currentData().toString().toStdString();
  if (serial.empty() || _profile_request_refused()) return;
  // Read on the save thread, put in force here on the camera it was asked for.
  const std::weak_ptr<LiveSession> target = manager->get_active_session();
  _run_profile_work(
      "Reading the settings of " + serial + "…",
      [path = settings_path(), serial, label = combo->currentText().toStdString(),
       target]() -> ProfileDone {
        return [serial, label, target, record = load_camera_record(path, serial)](Pelorix_GUI& w) {
          if (target.lock() != w.manager->get_active_session())
            w.logger->warn("The settings of {} were not loaded: the camera changed meanwhile",
                           label);
          else
            w._copy_camera_record(serial, label, record);
        };
      },
      true);
}

void Pelorix_GUI::_copy_camera_record(const std::string& serial, const std::string& label,
                                      const std::optional<Dict>& record) {
  try {
    if (!record) {
      logger->error("Camera {} not found in settings", serial);
      return;
    }
    const Dict* camera_settings = sub_dict(*record, "camera_settings");
    const Dict* pp_settings = sub_dict(*record, "pp_settings");
    const Dict* app_settings = sub_dict(*record, "app_settings");
    // The record must pass the settings checks before any of it is used.
    const std::pair<const char*, ValidationResult> checks[] = {
        {"camera_settings",
         validate_camera_settings(camera_settings ? Value(*camera_settings) : Value())},
        {"pp_settings", validate_pp_settings(pp_settings ? Value(*pp_settings) : Value())},
        {"pp_settings basic", validate_pp_settings(pp_settings && sub_dict(*pp_settings, "basic")
                                                       ? Value(*sub_dict(*pp_settings, "basic"))
                                                       : Value())},
        {"app_settings", validate_app_settings(app_settings ? Value(*app_settings) : Value())}};
    for (const auto& [what, result] : checks)
      if (!result.first)
        throw ValueError(
            fmt::format("the stored {} of {} are refused: {}", what, serial, result.second));

    if (camera_settings) manager->set_camera_settings(*camera_settings);
    if (pp_settings) {
      merge_profile_steps(*manager->pp_settings(), *pp_settings);
      if (const Value* active = pp_settings->get("active"); active && active->is_list()) {
        Chain rows;
        for (const Value& key : active->as_list())
          if (key.is_string()) rows.push_back(key.as_string());
        _rebuild_chain(rows);
      }
    }
    if (app_settings) {
      const LiveSessionPtr session = manager->get_active_session();
      std::string kept_name;
      if (session)
        if (const Value* name = session->app_settings()->get("camera_name");
            name && name->is_string())
          kept_name = name->as_string();
      Dict copied = *app_settings;
      copied.erase("camera_name");
      manager->set_app_settings(copied);
      if (session && !kept_name.empty()) session->app_settings()->set("camera_name", kept_name);
    }
    display_settings();
    save_settings();
    logger->info("Loaded settings from {}", label);
  } catch (const std::exception& e) {
    logger->error("Error loading settings: {}", e.what());
  }
}

}  // namespace pelorix::gui
