#include "GUI/windows/tool_window.hpp"

#include <pthread.h>

#include <QCloseEvent>
#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "GUI/theme.hpp"
#include "GUI/widgets/screen_fit.hpp"
#include "common/daemon_thread.hpp"
#include "common/file_safety.hpp"
#include "common/log.hpp"

namespace pelorix::gui {

namespace {

// The values stored and not yet on disk, shared with the thread that writes
// them. That thread runs while there are some, and is detached: it holds the
// state, which goes with the last of them.
struct UserSettings {
  std::mutex mutex;
  std::condition_variable writer_ended;
  std::map<QString, QVariant> asked;    // not taken by the writer yet
  std::map<QString, QVariant> writing;  // taken, not yet on disk
  bool writer_runs = false;
};

void prepare_fork();
void after_fork();

// The process's user settings; its end waits for the writer, so that no
// value stored is lost at an exit that runs the static destructors.
class UserSettingsHolder {
 public:
  UserSettingsHolder() { pthread_atfork(prepare_fork, after_fork, after_fork); }
  ~UserSettingsHolder() { flush(); }
  UserSettingsHolder(const UserSettingsHolder&) = delete;
  UserSettingsHolder& operator=(const UserSettingsHolder&) = delete;

  void flush() { writer_ended(); }
  // The state's lock, taken once no writer runs (and so nothing waits to be
  // written).
  std::unique_lock<std::mutex> writer_ended() {
    std::unique_lock lock(state->mutex);
    state->writer_ended.wait(lock, [this] { return !state->writer_runs; });
    return lock;
  }
  const std::shared_ptr<UserSettings> state = std::make_shared<UserSettings>();
};

UserSettingsHolder& user_settings() {
  static UserSettingsHolder holder;
  return holder;
}

// A child of fork has none of its parent's threads: a fork waits until the
// writer has ended, and holds the state's lock across it, or the child would
// find the locks the writer held in QSettings held for ever.
void prepare_fork() { user_settings().writer_ended().release(); }
void after_fork() { user_settings().state->mutex.unlock(); }

void write_user_settings(const std::map<QString, QVariant>& values) {
  QSettings settings(QStringLiteral("Corvane"), QStringLiteral("Pelorix"));
  // QSettings does not see a write that fails at the end of the file (a full
  // disk): the cut file would replace the whole one. It writes only when the
  // room for the whole file is there: what it holds now, and the entries at
  // the most their escaping makes of them.
  size_t entries = 0;
  for (const auto& [key, value] : values) {
    QByteArray entry;
    QDataStream stream(&entry, QIODevice::WriteOnly);
    stream << key << value;
    entries += size_t(entry.size());
  }
  const QFileInfo file(settings.fileName());
  QDir().mkpath(file.absolutePath());
  const size_t room = size_t(std::max<qint64>(file.size(), 0)) + 4 * entries + 256;
  bool stored = room_for(file.absolutePath().toStdString(), room);
  std::string why = stored ? std::string() : std::strerror(errno);
  if (stored) {
    for (const auto& [key, value] : values) settings.setValue(key, value);
    settings.sync();
    stored = settings.status() == QSettings::NoError;
    if (!stored) why = "it is not writable";
  }
  static std::atomic<bool> failing{false};
  if (stored) {
    failing = false;
    return;
  }
  if (!failing.exchange(true))
    log::get()->warn(
        "Cannot write the window settings file {} ({}); the file keeps what it held and this "
        "run keeps the new window places and thread count.",
        file.filePath().toStdString(), why);
}

void run_writer(const std::shared_ptr<UserSettings>& state) {
  set_current_thread_name("UserSettings");
  std::unique_lock lock(state->mutex);
  while (!state->asked.empty()) {
    state->writing = std::exchange(state->asked, {});
    lock.unlock();
    try {
      write_user_settings(state->writing);  // only this thread changes it
    } catch (const std::exception& e) {
      log::get()->error("Writing the window settings failed: {}", e.what());
    }
    lock.lock();
    state->writing.clear();
  }
  state->writer_runs = false;
  state->writer_ended.notify_all();
}

}  // namespace

void store_user_setting(const QString& key, const QVariant& value) {
  const std::shared_ptr<UserSettings>& state = user_settings().state;
  std::lock_guard lock(state->mutex);
  state->asked[key] = value;
  if (std::exchange(state->writer_runs, true)) return;
  try {
    std::thread([state] { run_writer(state); }).detach();
  } catch (...) {
    state->writer_runs = false;  // a flush does not wait for it
    throw;
  }
}

QVariant user_setting(const QString& key) {
  {
    UserSettings& state = *user_settings().state;
    std::lock_guard lock(state.mutex);
    for (const auto* values : {&state.asked, &state.writing})
      if (const auto it = values->find(key); it != values->end()) return it->second;
  }
  return QSettings(QStringLiteral("Corvane"), QStringLiteral("Pelorix")).value(key);
}

void flush_user_settings() { user_settings().flush(); }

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
  const QVariant stored = user_setting(geometry_key_);
  if (stored.isValid()) restoreGeometry(stored.toByteArray());
}

}  // namespace pelorix::gui
