#include "common/log.hpp"

#include <map>
#include <mutex>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>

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

struct Registry {
  Registry() {
    // A library refused as untrusted leaves a warning whoever asked for it.
    set_refused_library_reporter([](const std::string& message) { get()->warn("{}", message); });
  }
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = [] {
    auto s = std::make_shared<spdlog::sinks::dist_sink_mt>();
    s->set_level(spdlog::level::info);
    return s;
  }();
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

void remove_sink(const spdlog::sink_ptr& sink) { registry().sinks->remove_sink(sink); }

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
