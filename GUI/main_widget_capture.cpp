// Capture (a copy of the display frame, previewed in the Camera tab) and
// Save (a numbered PNG in the image folder, written on the image thread).
#include <QDir>
#include <QImage>
#include <QImageWriter>
#include <QSaveFile>
#include <QStatusBar>
#include <charconv>
#include <filesystem>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/widgets/camera_tab_container.hpp"
#include "GUI/widgets/camera_view_widget.hpp"
#include "GUI/widgets/input_dialog.hpp"
#include "GUI/widgets/message_window.hpp"

namespace fs = std::filesystem;

namespace pelorix::gui {

namespace {

// The digits as a number; none beyond int64 (such a name is not one of ours).
std::optional<int64_t> number_of(const QString& digits) {
  const std::string text = digits.toStdString();
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void Pelorix_GUI::capture_view() {
  // The view whose Capture was pressed names the session, undocked or not.
  const std::optional<std::string> session_id = _session_id_from_sender();
  const LiveSessionPtr session = session_id && !session_id->empty()
                                     ? manager->get_session(*session_id)
                                     : manager->get_active_session();
  const cv::Mat frame =
      session ? session->get_available_GUI_frame() : manager->get_available_GUI_frame();
  if (frame.empty()) {
    logger->warn("Capture: no frame to capture yet");
    return;
  }
  CameraViewWidget* view =
      session ? centerTabWidget->get_camera_widget(session->serial_text()) : nullptr;
  if (QPushButton* save = view ? view->button_save : button_save.data()) save->setEnabled(true);
  captured_image = frame.clone();
  update_captureLabel(captured_image);
  logger->info("Single frame captured");
}

void Pelorix_GUI::update_captureLabel(const cv::Mat& image) {
  if (!captureLabel1 || !captureLabel1->isVisible() || captureLabel1->width() == 0) return;
  // While frame processing is paused the capture is kept but not previewed
  // nor counted, not even once processing resumes.
  if (manager->pause_frame_processing()) return;
  // A pass over the camera's waiting frame, on the build thread.
  if (const LiveSessionPtr session = manager->get_active_session()) {
    _build_work->post([manager = manager, session] {
      manager->process_session_frame_direct(*session);
    });
  } else {
    manager->process_frame();
  }
  // The layout comes from the array: a capture made just before a mode change
  // still shows as what it is.
  if (wrap_display_frame(image).isNull()) return;
  const bool colour = image.channels() == 3;
  QLabel* label = N_captured % 2 == 0 ? captureLabel1 : captureLabel2;
  N_captured += 1;
  // The full frame is turned and fitted on the image thread (the image is
  // shared, never written into); the label takes the small picture.
  _image_work->post([image, transform = colour ? transformRGB : transformMono,
                     identity = colour ? _transform_is_identity_rgb : _transform_is_identity_mono,
                     size = label->size(), label = QPointer<QLabel>(label), anchor = _gui_anchor,
                     window = QPointer(this)] {
    const QImage shown = _transform_and_scale(wrap_display_frame(image), transform, identity, size);
    post_to_window(anchor, window, [label, shown](Pelorix_GUI&) {
      if (label) label->setPixmap(QPixmap::fromImage(shown));
    });
  });
}

void Pelorix_GUI::save_capture(const QString& filename_arg, const QString& filepath_arg) {
  if (wrap_display_frame(captured_image).isNull()) {
    logger->error("Nothing to save: the captured image is not an 8-bit grey or RGB frame");
    return;
  }
  // Numbering and writing run on the image thread, one save after another;
  // the image is shared, never written into (a new capture replaces it).
  ImageSave save{captured_image,        save_image_path,          save_image_base_filename,
                 save_image_file_extension, save_image_pattern, filename_arg, filepath_arg};
  _image_work->post([save = std::move(save), numbering = _image_numbering, logger = logger,
                     anchor = _gui_anchor, window = QPointer(this)] {
    const SavedImage saved = write_capture(save, *numbering, logger);
    post_to_window(anchor, window, [saved](Pelorix_GUI& w) {
      w.run_action("save_capture", [&] { w._on_capture_saved(saved); });
    });
  });
}

Pelorix_GUI::SavedImage Pelorix_GUI::write_capture(const ImageSave& save, int64_t& number,
                                                   const log::Logger& logger) {
  std::error_code ec;
  if (number == 0) {
    if (!fs::is_directory(save.folder, ec)) {
      fs::create_directories(save.folder, ec);
      logger->warn("Save directory did not exist, created: {}", save.folder.string());
    }
    const QDir folder(QString::fromStdString(save.folder.string()));
    for (const QString& name :
         folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
      const QRegularExpressionMatch match = save.pattern.match(name);
      if (!match.hasMatch()) continue;
      if (const auto found = number_of(match.captured(1)); found && *found > number)
        number = *found;
    }
    number += 1;
  }

  const auto numbered = [&](int64_t n) {
    return QString::fromStdString(save.base_name + std::to_string(n) + save.extension);
  };
  QString filename = save.filename;
  const bool default_name = filename.isEmpty() && save.filepath.isEmpty();
  if (filename.isEmpty()) filename = numbered(number);
  QString filepath = save.filepath;
  if (filepath.isEmpty())
    filepath = QString::fromStdString((save.folder / filename.toStdString()).string());
  // Another program may have taken the next number since the folder was read:
  // a numbered save never overwrites, it moves on to the next free number.
  while (default_name && fs::exists(filepath.toStdString(), ec)) {
    number += 1;
    filepath = QString::fromStdString((save.folder / numbered(number).toStdString()).string());
  }
  fs::create_directories(fs::path(filepath.toStdString()).parent_path(), ec);
  // The buffered end of the file is flushed here: neither QImage::save nor
  // QSaveFile::commit sees a write that fails when the file is closed. A
  // write cut short gives its reason only when it is tried again.
  QSaveFile file(filepath);
  QImageWriter writer(&file, "PNG");
  const auto flushed = [&] {
    if (file.flush()) return true;
    file.flush();
    return false;
  };
  if (!file.open(QIODevice::WriteOnly) || !writer.write(wrap_display_frame(save.image)) ||
      !flushed() || !file.commit()) {
    const QString error =
        file.error() != QFileDevice::NoError ? file.errorString() : writer.errorString();
    logger->error("Failed to save image to: {} ({})", filepath.toStdString(), error.toStdString());
    return {false, filepath, number, error};
  }
  logger->info("Saved image to: {}", filepath.toStdString());
  number += 1;
  return {true, filepath, number, {}};
}

void Pelorix_GUI::_on_capture_saved(const SavedImage& saved) {
  N_saved_imgs = saved.next_number;
  if (saved.ok) {
    statusBar()->showMessage("Saved " + saved.filepath, 15000);
    return;
  }
  MessageWindow::warning(this, "Save Failed", "The image could not be saved.",
                         "Could not write " + saved.filepath + ": " + saved.error +
                             ". Check that the folder exists and is writable and that the disk "
                             "is not full.");
}

}  // namespace pelorix::gui
