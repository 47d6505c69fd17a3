// The main window's two log outlets: QLogHandler, which holds formatted lines
// until the window is built and then hands each one to the log window through
// a Qt signal, and a rotating log file that names its backups as Python's
// handler does (logfile.log.1, logfile.log.2).
#pragma once

#include <spdlog/sinks/sink.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace pelorix::gui {

// A log outlet that is also a QObject. The logging facility reaches it through
// sink(), on whatever thread logs; the lines go out through logSignal. No Qt
// parent: the main window owns it.
class QLogHandler : public QObject {
  Q_OBJECT

 public:
  QLogHandler();
  ~QLogHandler() override;

  // The spdlog side of the handler, formatted with the program's line format.
  // It forwards to this handler while the handler lives and drops lines after.
  const spdlog::sink_ptr& sink() const { return sink_; }

  // One formatted line: held while the gate is closed, sent once it is open.
  // (The logging facility's own name for this is emit, a Qt keyword here.)
  void emit_record(const QString& line);
  // Opens the gate and sends every held line, oldest first.
  void flush();

  bool GUI_ready() const;
  QStringList logBuffer() const;

 signals:
  void logSignal(const QString& line);

 private:
  class Sink;
  // Recursive: a receiver on the GUI thread may log while flush() sends.
  mutable std::recursive_mutex mutex_;
  QStringList logBuffer_;
  bool GUI_ready_ = false;
  std::shared_ptr<Sink> forwarding_;
  spdlog::sink_ptr sink_;
};

// A log file that rolls over before a line would take it to `max_bytes`:
// logfile.log becomes logfile.log.1, .1 becomes .2 and so on up to
// `backup_count`, as Python's RotatingFileHandler does. UTF-8, LF line ends.
// The file is opened without following a link at its name and created
// private to the user. Throws spdlog::spdlog_ex when it cannot be opened
// (also when a link or another user's file stands at its name). A line that
// cannot be written (a full disk) is dropped without an error; the first of a
// run of such lines is said once on standard error and to `told` (the log
// window's sink), never through the logger.
spdlog::sink_ptr make_rotating_file_sink(const std::filesystem::path& file, size_t max_bytes,
                                         int backup_count, spdlog::sink_ptr told = nullptr);

// The log file the window writes, and why it is not logfile.log.
struct LogFile {
  spdlog::sink_ptr sink;  // none when no file could be opened
  std::filesystem::path path;
  std::string problem;  // empty when logfile.log is written
};

// logfile.log in `folder` as make_rotating_file_sink opens it. When that
// name is refused (a link, a second name of a file, a FIFO, another user's
// file) or cannot be opened, nothing is written through it: a private file
// "logfile-XXXXXX.log" beside it takes the lines (that of an earlier start
// refused the same way, else a new one), or, when none can be had, there is
// no file.
LogFile open_log_file(const std::filesystem::path& folder, size_t max_bytes, int backup_count,
                      const spdlog::sink_ptr& told = nullptr);

// The folder of logfile.log: package::user_places().logs.
std::filesystem::path log_folder();

}  // namespace pelorix::gui
