// The fuzzer's log capture: a sink on the program's shared log sinks that
// keeps the newest warning and error records logged under "Pelorix".
#pragma once

#include <memory>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <string>
#include <vector>

namespace pelorix::smoke {

struct CapturedRecord {
  spdlog::level::level_enum level;
  std::string logger_name;
  std::string message;
};

// A sink on the program's shared log sinks that keeps the newest `max_records`
// records of WARNING and above logged under "Pelorix" or a name below it.
// Records arrive from any thread; every read happens under the sink's lock.
class _LogCapture : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit _LogCapture(size_t max_records = 2000);

  std::vector<CapturedRecord> records() const;
  void clear();
  size_t count_at_least(spdlog::level::level_enum level) const;
  // The held records of ERROR and above, oldest first; when there are any,
  // the capture is emptied (warnings too) in the same hold of the lock.
  std::vector<CapturedRecord> take_errors();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  size_t max_;
  std::vector<CapturedRecord> records_;
};

// Attaches a capture to the shared sinks for its lifetime.
class LogCaptureAttachment {
 public:
  explicit LogCaptureAttachment(std::shared_ptr<_LogCapture> capture);
  ~LogCaptureAttachment();
  LogCaptureAttachment(const LogCaptureAttachment&) = delete;
  LogCaptureAttachment& operator=(const LogCaptureAttachment&) = delete;

 private:
  std::shared_ptr<_LogCapture> capture_;
};

}  // namespace pelorix::smoke
