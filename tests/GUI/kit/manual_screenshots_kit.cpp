// Pictures of the GUI kit's dialogs for the user manual.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include "GUI/theme.hpp"
#include "GUI/widgets/confirmation_dialog.hpp"
#include "GUI/widgets/input_dialog.hpp"
#include "GUI/widgets/message_window.hpp"
#include "GUI/windows/help_paths.hpp"
#include "GUI/windows/help_window.hpp"
#include "GUI/windows/logging_window.hpp"
#include "GUI/windows/splash_window.hpp"
#include "modal.hpp"
#include "support/manual_screenshots.hpp"

namespace pelorix::gui {
namespace {

using testing::when_modal_shown;

TEST(ManualScreenshotsSupport, WritesOnlyWhenTheFolderIsGiven) {
  // qgetenv gives a null array for an unset variable and an empty one for a variable set to
  // nothing. The restore at the end needs that difference.
  const QByteArray saved = qgetenv("PELORIX_MANUAL_IMAGES_DIR");
  QTemporaryDir dir;
  QLabel label("picture");
  qunsetenv("PELORIX_MANUAL_IMAGES_DIR");
  grab_for_manual(&label, "off.png");
  EXPECT_FALSE(QDir(dir.path()).exists("off.png"));
  // The images folder does not exist yet, so reading the picture back also shows that the helper
  // creates it.
  qputenv("PELORIX_MANUAL_IMAGES_DIR", (dir.path() + "/images").toUtf8());
  grab_for_manual(&label, "on.png");
  const QImage image(dir.path() + "/images/on.png");
  EXPECT_FALSE(image.isNull());
  // The picture is measured in device pixels: on a screen with ratio 2 it is twice the label's
  // size each way.
  EXPECT_EQ(image.size(), label.size() * label.devicePixelRatioF());
  // The variable belongs to the whole process, and the picture tests below depend on it, so it
  // goes back to exactly what it was.
  if (saved.isNull())
    qunsetenv("PELORIX_MANUAL_IMAGES_DIR");
  else
    qputenv("PELORIX_MANUAL_IMAGES_DIR", saved);
}

TEST(ManualScreenshots, Dialogs) {
  // The callback is armed before the call because confirm blocks in the dialog's own event loop,
  // where the timer then fires. The grab comes before the click, which closes the dialog and lets
  // the test go on.
  when_modal_shown([](QWidget* w) {
    grab_for_manual(w, "dialog_confirm.png");
    static_cast<ConfirmationDialog*>(w)->yes_button->click();
  });
  ConfirmationDialog::confirm(nullptr, "Delete Profile",
                              "Delete the application profile 'bench-setup'?",
                              "This cannot be undone.");
  when_modal_shown([](QWidget* w) {
    grab_for_manual(w, "dialog_rename.png");
    // The answer does not matter here, but the dialog must be closed or getText would not return.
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

TEST(ManualScreenshots, SplashWindow) {
  SplashWindow splash;
  splash.show();
  splash.set_progress(45, QString::fromUtf8("Building post-processing widgets\u2026"));
  grab_for_manual(&splash, "splash.png");
}

// The program's windows are children of the main window and take its dark
// stylesheet from it.
struct MainWindowStandIn {
  MainWindowStandIn() { widget.setStyleSheet(get_dark_theme_stylesheet()); }
  QWidget widget;
};

TEST(ManualScreenshots, LoggingWindow) {
  // Declared before the window so that it is destroyed after it. The other way round, the parent
  // would delete a child that lives on the stack.
  MainWindowStandIn main;
  LoggingWindow window(&main.widget);
  window.resize(900, 360);
  const char* lines[] = {
      "Manager initialized",
      "UVCSHIM: Driver initialized successfully",
      "Discovering cameras...",
      "Found 1 camera(s)",
      "Registered synthetic camera SimCam-1 (1440x1080 @ 30 fps, gradient)",
      "[LiveSession] SimCam-1 session created",
      "[LiveSession] SimCam-1 worker started",
      "whiteBalance settings saved",
  };
  // Times are written into the lines instead of taken from the clock, so the picture stays the
  // same from run to run.
  for (const char* line : lines)
    window.appendLog(QString("2025-03-14 09:26 - INFO - ") + QString::fromUtf8(line));
  window.appendLog(
      "2025-03-14 09:27 - WARNING - [cvkernels] library not found; OpenCV steps pass frames "
      "through");
  window.show();
  // Called after the last append and before the grab, so that lines still waiting to be written
  // are in the picture.
  window.flush();
  grab_for_manual(&window, "log_window.png");
}

TEST(ManualScreenshots, HelpWindow) {
  const auto site = find_site_embed_dir();
  // Stops here when no help site is found, since the optional is dereferenced below.
  ASSERT_TRUE(site.has_value());
  MainWindowStandIn main;
  HelpWindow window(*site, &main.widget);
  window.resize(1000, 640);
  window._navigate_to("getting-started.html");
  window.show();
  grab_for_manual(&window, "help_window.png");
}

}  // namespace
}  // namespace pelorix::gui
