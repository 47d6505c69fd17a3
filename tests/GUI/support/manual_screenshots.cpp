#include "support/manual_screenshots.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QWidget>

namespace pelorix::gui {

namespace {
QString images_dir() { return qEnvironmentVariable("PELORIX_MANUAL_IMAGES_DIR"); }
}  // namespace

bool manual_screenshots_enabled() { return !images_dir().isEmpty(); }

void grab_for_manual(QWidget* w, const QString& file_name) {
  const QString dir = images_dir();
  if (dir.isEmpty() || !w) return;
  if (!w->isVisible()) w->show();
  // Let layouts settle and pending paints happen before the picture is taken.
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  if (!QDir().mkpath(dir)) {
    ADD_FAILURE() << "cannot create " << dir.toStdString();
    return;
  }
  const QString path = QDir(dir).filePath(file_name);
  if (!w->grab().save(path, "PNG")) ADD_FAILURE() << "cannot write " << path.toStdString();
}

}  // namespace pelorix::gui
