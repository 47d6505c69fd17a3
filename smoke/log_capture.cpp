/*
 * Filters log messages by level and logger name and holds the newest ones in memory for the fuzzer
 * to query. Logging threads enter through sink_it_, while readers copy or count under the same
 * mutex. An attachment object adds the sink on construction and removes it on destruction.
 */
#include "smoke/log_capture.hpp"

#include <algorithm>
#include <string_view>

#include "common/log.hpp"

namespace pelorix::smoke {
namespace {

bool under_program_logger(std::string_view name) {
  constexpr std::string_view root = log::kRootName;
  // The dot test keeps out names that merely share the prefix: "Pelorix.smoke" passes,
  // "PelorixTools" does not.
  return name == root || (name.size() > root.size() && name.substr(0, root.size()) == root && name[root.size()] == '.');
}

}  // namespace

_LogCapture::_LogCapture(size_t max_records) : max_(max_records) { set_level(spdlog::level::warn); }

// The base sink calls this with mutex_ already held; locking it here again would deadlock.
void _LogCapture::sink_it_(const spdlog::details::log_msg& msg) {
  if (msg.level < spdlog::level::warn) return;
  const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
  if (!under_program_logger(name)) return;
  records_.push_back({msg.level, std::string(name), std::string(msg.payload.data(), msg.payload.size())});
  // Drops the oldest surplus: with a limit of 2000, record 2001 removes one.
  if (records_.size() > max_) records_.erase(records_.begin(), records_.end() - std::ptrdiff_t(max_));
}

std::vector<CapturedRecord> _LogCapture::records() const {
  std::lock_guard lock(const_cast<std::mutex&>(mutex_));
  return records_;
}

void _LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

size_t _LogCapture::count_at_least(spdlog::level::level_enum level) const {
  std::lock_guard lock(const_cast<std::mutex&>(mutex_));
  return size_t(std::count_if(records_.begin(), records_.end(),
                              [level](const CapturedRecord& r) { return r.level >= level; }));
}

std::vector<CapturedRecord> _LogCapture::take_errors() {
  std::lock_guard lock(mutex_);
  std::vector<CapturedRecord> errors;
  for (const auto& r : records_)
    if (r.level >= spdlog::level::err) errors.push_back(r);
  if (!errors.empty()) records_.clear();
  return errors;
}

LogCaptureAttachment::LogCaptureAttachment(std::shared_ptr<_LogCapture> capture) : capture_(std::move(capture)) {
  log::add_sink(capture_);
}

LogCaptureAttachment::~LogCaptureAttachment() { log::remove_sink(capture_); }

}  // namespace pelorix::smoke
