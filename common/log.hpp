// The program's logger "Pelorix" and its children ("Pelorix.postproc.x"), with
// Python's level names and line format. All loggers write to one shared set of
// sinks; the level is one process-wide threshold.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::log {

using Logger = std::shared_ptr<spdlog::logger>;

inline constexpr std::string_view kRootName = "Pelorix";
// "%(asctime)s - %(levelname)s - %(message)s" with the date "%Y-%m-%d %H:%M".
inline constexpr const char* kPattern = "%Y-%m-%d %H:%M - %* - %v";

// The logger of that name; created on first use and kept for the process.
Logger get(std::string_view name = kRootName);

void add_sink(const spdlog::sink_ptr& sink);
// Adds the program's own outlets (the log window, the log file). The
// warnings and errors logged before the first such call, which reached only
// the console if anything, are held until then (the first kHeldWarnings of
// them) and handed to these outlets first, once.
inline constexpr size_t kHeldWarnings = 200;
void add_sinks_with_earlier_warnings(const std::vector<spdlog::sink_ptr>& sinks);
void remove_sink(const spdlog::sink_ptr& sink);
// Makes `sink` (already added) the program's log file: the one kept before
// is removed. It stays until the process ends or another takes its place, so
// that what the program logs after its window has gone reaches it too.
void keep_as_log_file(const spdlog::sink_ptr& sink);
// Hands every outlet's buffered lines on (before the process ends without
// its destructors).
void flush();
void set_level(spdlog::level::level_enum level);
spdlog::level::level_enum level();

// Python's name of a level: DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::string_view level_name(spdlog::level::level_enum level);
// A formatter with the program's line format (kPattern), for any sink.
std::unique_ptr<spdlog::formatter> make_formatter(const char* pattern = kPattern);

}  // namespace pelorix::log
