#include "GUI/log_handler.hpp"

#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "common/file_safety.hpp"
#include "common/log.hpp"
#include "package_root.hpp"

namespace pelorix::gui {

// ====================================================================== QLogHandler

// Forwards formatted lines to its handler until the handler goes. The logging
// facility holds the sink (through the shared distribution sink) for as long
// as it is attached, so the handler may end first.
class QLogHandler::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit Sink(QLogHandler* handler) : handler_(handler) { set_formatter_(log::make_formatter()); }
  void detach() {
    std::lock_guard lock(base_sink<std::mutex>::mutex_);
    handler_ = nullptr;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!handler_) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    size_t size = line.size();
    while (size > 0 && (line[size - 1] == '\n' || line[size - 1] == '\r')) --size;
    handler_->emit_record(QString::fromUtf8(line.data(), int(size)));
  }
  void flush_() override {}

 private:
  QLogHandler* handler_;
};

QLogHandler::QLogHandler() : forwarding_(std::make_shared<Sink>(this)), sink_(forwarding_) {}

QLogHandler::~QLogHandler() {
  log::remove_sink(sink_);
  forwarding_->detach();
}

void QLogHandler::emit_record(const QString& line) {
  std::lock_guard lock(mutex_);
  if (GUI_ready_)
    emit logSignal(line);
  else
    logBuffer_.append(line);
}

void QLogHandler::flush() {
  std::lock_guard lock(mutex_);
  GUI_ready_ = true;
  while (!logBuffer_.isEmpty()) emit logSignal(logBuffer_.takeFirst());
}

bool QLogHandler::GUI_ready() const {
  std::lock_guard lock(mutex_);
  return GUI_ready_;
}

QStringList QLogHandler::logBuffer() const {
  std::lock_guard lock(mutex_);
  return logBuffer_;
}

// ====================================================================== log file

namespace {

// The file is opened without following a link at its name and created
// private to the user (open_private_file). A line that cannot be written (a
// full disk) is dropped, never thrown: the logger would stop handing it to
// the outlets after this one. The first failure of a run of them is said
// once, on standard error and to `told`.
class PythonRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  PythonRotatingFileSink(std::filesystem::path file, size_t max_bytes, int backup_count,
                         spdlog::sink_ptr told)
      : path_(std::move(file)), max_bytes_(max_bytes), backup_count_(backup_count),
        told_(std::move(told)) {
    open(PrivateOpen::Append);
    if (fd_ < 0)
      throw spdlog::spdlog_ex("Failed opening file " + path_.string() + " for writing", errno);
  }
  ~PythonRotatingFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (fd_ < 0) open(PrivateOpen::Append);  // a roll-over could not open it again
    if (fd_ < 0) return cannot_write(errno);
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (max_bytes_ > 0 && size_ + formatted.size() >= max_bytes_) roll_over();
    if (fd_ < 0) return cannot_write(errno);
    // A line cut short by an earlier failure is ended first.
    const std::string line = (cut_line_ ? "\n" : "") + std::string(formatted.data(), formatted.size());
    // Written straight through: the file is what is left after a crash.
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    size_ += done;
    if (done < line.size()) {
      const int error = errno;
      if (done > 0) cut_line_ = true;
      return cannot_write(error);
    }
    cut_line_ = failing_ = false;
  }
  void flush_() override {}

 private:
  std::filesystem::path backup(int i) const {
    return std::filesystem::path(path_.string() + "." + std::to_string(i));
  }

  void open(PrivateOpen how) {
    fd_ = open_private_file(path_, how);
    struct stat st {};
    size_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? size_t(st.st_size) : 0;
  }

  void roll_over() {
    ::close(std::exchange(fd_, -1));
    cut_line_ = false;
    std::error_code ec;
    if (backup_count_ > 0) {
      for (int i = backup_count_ - 1; i > 0; --i) {
        if (!std::filesystem::exists(backup(i), ec)) continue;
        std::filesystem::remove(backup(i + 1), ec);
        std::filesystem::rename(backup(i), backup(i + 1), ec);
      }
      std::filesystem::remove(backup(1), ec);
      std::filesystem::rename(path_, backup(1), ec);
    }
    // Without backups (or when the rename failed) the file starts over.
    open(PrivateOpen::Replace);
  }

  void cannot_write(int error) {
    if (std::exchange(failing_, true)) return;
    const std::string note = "The log file " + path_.string() + " cannot be written (" +
                             std::strerror(error ? error : EIO) +
                             "); its lines are missing from it until it can be written again.";
    std::fprintf(stderr, "WARNING:%s:%s\n", std::string(log::kRootName).c_str(), note.c_str());
    if (told_) told_->log(spdlog::details::log_msg(log::kRootName, spdlog::level::warn, note));
  }

  std::filesystem::path path_;
  size_t max_bytes_;
  int backup_count_;
  spdlog::sink_ptr told_;
  int fd_ = -1;
  size_t size_ = 0;
  bool cut_line_ = false;  // the file ends inside a line
  bool failing_ = false;   // the last line was not written, and that was said
};

}  // namespace

spdlog::sink_ptr make_rotating_file_sink(const std::filesystem::path& file, size_t max_bytes,
                                         int backup_count, spdlog::sink_ptr told) {
  auto sink = std::make_shared<PythonRotatingFileSink>(file, max_bytes, backup_count,
                                                       std::move(told));
  sink->set_formatter(log::make_formatter());
  return sink;
}

LogFile open_log_file(const std::filesystem::path& folder, size_t max_bytes, int backup_count,
                      const spdlog::sink_ptr& told) {
  LogFile log;
  log.path = folder / "logfile.log";
  try {
    log.sink = make_rotating_file_sink(log.path, max_bytes, backup_count, told);
    return log;
  } catch (const spdlog::spdlog_ex& e) {
    log.problem = "The log file " + log.path.string() + " is not used (" + e.what() +
                  "); nothing is written through it.";
  }
  // That of an earlier start refused the same way, else a new one: neither
  // follows anything planted at its name.
  if (const std::optional<FallbackFile> fallback =
          private_fallback_file(folder, "logfile", ".log")) {
    try {
      log.sink = make_rotating_file_sink(fallback->path, max_bytes, backup_count, told);
      log.path = fallback->path;
      log.problem += " This run logs to " + log.path.string() + " instead.";
      return log;
    } catch (const spdlog::spdlog_ex&) {
      std::error_code ec;
      if (fallback->is_new) std::filesystem::remove(fallback->path, ec);
    }
  }
  log.path.clear();
  log.problem += " This run keeps no log file.";
  return log;
}

std::filesystem::path log_folder() { return package::user_places().logs; }

}  // namespace pelorix::gui
