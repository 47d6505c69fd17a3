#include "common/log.hpp"

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/library.hpp"

namespace pelorix::log {
namespace {

class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const auto name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

// Holds warnings and errors until the program's outlets take them.
class HeldWarnings final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  HeldWarnings() { set_level(spdlog::level::warn); }

  // What was held, and how many more were left out; nothing is held after.
  std::pair<std::vector<spdlog::details::log_msg_buffer>, size_t> take() {
    std::lock_guard lock(mutex_);
    open_ = false;
    return {std::exchange(held_, {}), std::exchange(left_out_, 0)};
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!open_) return;
    if (held_.size() < kHeldWarnings)
      held_.emplace_back(msg);
    else
      ++left_out_;
  }
  void flush_() override {}

 private:
  bool open_ = true;
  std::vector<spdlog::details::log_msg_buffer> held_;
  size_t left_out_ = 0;
};

struct Registry {
  Registry() {
    sinks->add_sink(held);
    // A library refused as untrusted leaves a warning whoever asked for it.
    set_refused_library_reporter([](const std::string& message) { get()->warn("{}", message); });
  }
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = [] {
    auto s = std::make_shared<spdlog::sinks::dist_sink_mt>();
    s->set_level(spdlog::level::info);
    return s;
  }();
  std::shared_ptr<HeldWarnings> held = std::make_shared<HeldWarnings>();
  spdlog::sink_ptr log_file;
  std::map<std::string, Logger, std::less<>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

Logger get(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(name), r.sinks);
  // The threshold lives on the shared sink so that one level governs all.
  logger->set_level(spdlog::level::trace);
  r.loggers.emplace(std::string(name), logger);
  return logger;
}

void add_sink(const spdlog::sink_ptr& sink) { registry().sinks->add_sink(sink); }

void add_sinks_with_earlier_warnings(const std::vector<spdlog::sink_ptr>& sinks) {
  auto& r = registry();
  auto [held, left_out] = r.held->take();
  r.sinks->remove_sink(r.held);
  for (const spdlog::sink_ptr& sink : sinks) {
    if (!sink) continue;
    for (const auto& msg : held) sink->log(msg);
    if (left_out > 0) {
      const std::string note =
          std::to_string(left_out) + " more warnings from before were left out";
      sink->log(spdlog::details::log_msg(std::string(kRootName), spdlog::level::warn, note));
    }
    r.sinks->add_sink(sink);
  }
}

void remove_sink(const spdlog::sink_ptr& sink) { registry().sinks->remove_sink(sink); }

void keep_as_log_file(const spdlog::sink_ptr& sink) {
  auto& r = registry();
  spdlog::sink_ptr earlier;
  {
    std::lock_guard lock(r.mutex);
    earlier = std::exchange(r.log_file, sink);
  }
  if (earlier && earlier != sink) r.sinks->remove_sink(earlier);
}

void flush() { registry().sinks->flush(); }

void set_level(spdlog::level::level_enum lvl) { registry().sinks->set_level(lvl); }

spdlog::level::level_enum level() { return registry().sinks->level(); }

std::string_view level_name(spdlog::level::level_enum lvl) {
  switch (lvl) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

std::unique_ptr<spdlog::formatter> make_formatter(const char* pattern) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelNameFlag>('*').set_pattern(pattern);
  return f;
}

}  // namespace pelorix::log
