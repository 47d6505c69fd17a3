#include "GUI/log_handler.hpp"

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <system_error>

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

class PythonRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  PythonRotatingFileSink(std::filesystem::path file, size_t max_bytes, int backup_count)
      : path_(std::move(file)), max_bytes_(max_bytes), backup_count_(backup_count) {
    file_.open(path_.string(), false);
    size_ = file_.size();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (max_bytes_ > 0 && size_ + line.size() >= max_bytes_) roll_over();
    file_.write(line);
    size_ += line.size();
    // Every line reaches the disk at once: the file is what is left after a crash.
    file_.flush();
  }
  void flush_() override { file_.flush(); }

 private:
  std::filesystem::path backup(int i) const {
    return std::filesystem::path(path_.string() + "." + std::to_string(i));
  }

  void roll_over() {
    file_.close();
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
    file_.open(path_.string(), true);
    size_ = 0;
  }

  std::filesystem::path path_;
  size_t max_bytes_;
  int backup_count_;
  spdlog::details::file_helper file_;
  size_t size_ = 0;
};

}  // namespace

spdlog::sink_ptr make_rotating_file_sink(const std::filesystem::path& file, size_t max_bytes,
                                         int backup_count) {
  auto sink = std::make_shared<PythonRotatingFileSink>(file, max_bytes, backup_count);
  sink->set_formatter(log::make_formatter());
  return sink;
}

std::filesystem::path log_folder() { return package::user_places().logs; }

}  // namespace pelorix::gui
