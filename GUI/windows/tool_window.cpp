#include "GUI/windows/tool_window.hpp"

#include <QCloseEvent>
#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "GUI/theme.hpp"
#include "GUI/widgets/screen_fit.hpp"
#include "common/file_safety.hpp"
#include "common/log.hpp"

namespace pelorix::gui {

bool store_user_setting(const QString& key, const QVariant& value) {
  QSettings settings(QStringLiteral("Corvane"), QStringLiteral("Pelorix"));
  // QSettings does not see a write that fails at the end of the file (a full
  // disk): the cut file would replace the whole one. It writes only when the
  // room for the whole file is there: what it holds now, and the entry at
  // the most its escaping makes of it.
  QByteArray entry;
  {
    QDataStream stream(&entry, QIODevice::WriteOnly);
    stream << key << value;
  }
  const QFileInfo file(settings.fileName());
  QDir().mkpath(file.absolutePath());
  const size_t room = size_t(std::max<qint64>(file.size(), 0)) + 4 * size_t(entry.size()) + 256;
  bool stored = room_for(file.absolutePath().toStdString(), room);
  std::string why = stored ? std::string() : std::strerror(errno);
  if (stored) {
    settings.setValue(key, value);
    settings.sync();
    stored = settings.status() == QSettings::NoError;
    if (!stored) why = "it is not writable";
  }
  static std::atomic<bool> failing{false};
  if (stored) {
    failing = false;
    return true;
  }
  if (!failing.exchange(true))
    log::get()->warn(
        "Cannot write the window settings file {} ({}); the file keeps what it held and this "
        "run keeps the new window places and thread count.",
        file.filePath().toStdString(), why);
  return false;
}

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
  store_user_setting(geometry_key_, saveGeometry());
}

void ToolWindow::_restore_geometry() {
  QSettings settings(QStringLiteral("Corvane"), QStringLiteral("Pelorix"));
  const QVariant stored = settings.value(geometry_key_);
  if (stored.isValid()) restoreGeometry(stored.toByteArray());
}

}  // namespace pelorix::gui
