#include "GUI/windows/tool_window.hpp"

#include <QCloseEvent>
#include <QSettings>

#include "GUI/theme.hpp"
#include "GUI/widgets/screen_fit.hpp"

namespace pelorix::gui {

ToolWindow::ToolWindow(const QString& class_name, QWidget* parent)
    : QMainWindow(parent), geometry_key_(class_name + QStringLiteral("/geometry")) {
  // A stored geometry may come from a larger screen.
  fit_to_screen(this);
}

void ToolWindow::show() {
  QMainWindow::show();
  raise();
  activateWindow();
}

void ToolWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // The native window exists from the first show on; connect once.
  if (!_screen_change_connected) {
    enable_screen_change_handling(this);
    _screen_change_connected = true;
  }
}

void ToolWindow::closeEvent(QCloseEvent* event) {
  _save_geometry();
  hide();
  event->ignore();
}

void ToolWindow::_save_geometry() {
  QSettings settings(QStringLiteral("Corvane"), QStringLiteral("Pelorix"));
  settings.setValue(geometry_key_, saveGeometry());
}

void ToolWindow::_restore_geometry() {
  QSettings settings(QStringLiteral("Corvane"), QStringLiteral("Pelorix"));
  const QVariant stored = settings.value(geometry_key_);
  if (stored.isValid()) restoreGeometry(stored.toByteArray());
}

}  // namespace pelorix::gui
