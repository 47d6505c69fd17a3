// Pictures of the GUI kit's dialogs for the user manual.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include "GUI/widgets/confirmation_dialog.hpp"
#include "GUI/widgets/input_dialog.hpp"
#include "GUI/widgets/message_window.hpp"
#include "modal.hpp"
#include "support/manual_screenshots.hpp"

namespace pelorix::gui {
namespace {

using testing::when_modal_shown;

TEST(ManualScreenshotsSupport, WritesOnlyWhenTheFolderIsGiven) {
  const QByteArray saved = qgetenv("PELORIX_MANUAL_IMAGES_DIR");
  QTemporaryDir dir;
  QLabel label("picture");
  qunsetenv("PELORIX_MANUAL_IMAGES_DIR");
  grab_for_manual(&label, "off.png");
  EXPECT_FALSE(QDir(dir.path()).exists("off.png"));
  qputenv("PELORIX_MANUAL_IMAGES_DIR", (dir.path() + "/images").toUtf8());
  grab_for_manual(&label, "on.png");
  const QImage image(dir.path() + "/images/on.png");
  EXPECT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), label.size() * label.devicePixelRatioF());
  if (saved.isNull())
    qunsetenv("PELORIX_MANUAL_IMAGES_DIR");
  else
    qputenv("PELORIX_MANUAL_IMAGES_DIR", saved);
}

TEST(ManualScreenshots, Dialogs) {
  when_modal_shown([](QWidget* w) {
    grab_for_manual(w, "dialog_confirm.png");
    static_cast<ConfirmationDialog*>(w)->yes_button->click();
  });
  ConfirmationDialog::confirm(nullptr, "Delete Profile", "Delete the application profile 'bench-setup'?",
                              "This cannot be undone.");
  when_modal_shown([](QWidget* w) {
    grab_for_manual(w, "dialog_rename.png");
    static_cast<InputDialog*>(w)->reject();
  });
  InputDialog::getText(nullptr, "Rename Camera", "Display name:", "SimCam-1");
  when_modal_shown([](QWidget* w) {
    grab_for_manual(w, "dialog_message.png");
    static_cast<MessageWindow*>(w)->accept();
  });
  MessageWindow::warning(nullptr, "Compile Failed", "The pipeline could not be compiled.",
                         "See the log window for the compiler's messages.");
}

}  // namespace
}  // namespace pelorix::gui
