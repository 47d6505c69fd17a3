// Capture (a copy of the display frame, previewed in the Camera tab) and
// Save (a numbered PNG in the image folder).
#include <QDir>
#include <QImage>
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
  if (manager->pause_frame_processing()) return;
  manager->process_frame();
  // The layout comes from the array: a capture made just before a mode change
  // still shows as what it is.
  const QImage wrapped = wrap_display_frame(image);
  if (wrapped.isNull()) return;
  const bool colour = image.channels() == 3;
  QLabel* label = N_captured % 2 == 0 ? captureLabel1 : captureLabel2;
  label->setPixmap(_transform_and_scale(
      QPixmap::fromImage(wrapped), colour ? transformRGB : transformMono,
      colour ? _transform_is_identity_rgb : _transform_is_identity_mono, label->size()));
  N_captured += 1;
}

void Pelorix_GUI::save_capture(const QString& filename_arg, const QString& filepath_arg) {
  const QImage image = wrap_display_frame(captured_image);
  if (image.isNull()) {
    logger->error("Nothing to save: the captured image is not an 8-bit grey or RGB frame");
    return;
  }
  std::error_code ec;
  if (N_saved_imgs == 0) {
    if (!fs::is_directory(save_image_path, ec)) {
      fs::create_directories(save_image_path, ec);
      logger->warn("Save directory did not exist, created: {}", save_image_path.string());
    }
    const QDir folder(QString::fromStdString(save_image_path.string()));
    for (const QString& name :
         folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
      const QRegularExpressionMatch match = save_image_pattern.match(name);
      if (!match.hasMatch()) continue;
      if (const auto number = number_of(match.captured(1)); number && *number > N_saved_imgs)
        N_saved_imgs = *number;
    }
    N_saved_imgs += 1;
  }

  const auto numbered = [&](int64_t n) {
    return QString::fromStdString(save_image_base_filename + std::to_string(n) +
                                  save_image_file_extension);
  };
  QString filename = filename_arg;
  const bool default_name = filename.isEmpty() && filepath_arg.isEmpty();
  if (filename.isEmpty()) filename = numbered(N_saved_imgs);
  QString filepath = filepath_arg;
  if (filepath.isEmpty())
    filepath = QString::fromStdString((save_image_path / filename.toStdString()).string());
  // Another program may have taken the next number since the folder was read:
  // a numbered save never overwrites, it moves on to the next free number.
  while (default_name && fs::exists(filepath.toStdString(), ec)) {
    N_saved_imgs += 1;
    filepath =
        QString::fromStdString((save_image_path / numbered(N_saved_imgs).toStdString()).string());
  }
  fs::create_directories(fs::path(filepath.toStdString()).parent_path(), ec);
  if (!image.save(filepath, "PNG")) {
    logger->error("Failed to save image to: {}", filepath.toStdString());
    MessageWindow::warning(this, "Save Failed", "The image could not be saved.",
                           "Could not write " + filepath +
                               ". Check that the folder exists and is writable and that the disk "
                               "is not full.");
    return;
  }
  logger->info("Saved image to: {}", filepath.toStdString());
  statusBar()->showMessage("Saved " + filepath, 15000);
  N_saved_imgs += 1;
}

}  // namespace pelorix::gui
