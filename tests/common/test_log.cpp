// The warnings logged before the program's own log outlets exist.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/daemon_thread.hpp"
#include "common/errors.hpp"
#include "common/library.hpp"
#include "common/log.hpp"
#include "support/test_files.hpp"

using namespace pelorix;
namespace fs = std::filesystem;

namespace {

// The messages an outlet was handed, as "LEVEL:message".
class Outlet final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(std::string(log::level_name(msg.level)) + ":" +
                     std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// What is wrong with the outlets' lines; empty when nothing is.
std::string check_outlets() {
  test_support::ScratchDir dir;
  const fs::path library = dir / "libopen.so";
  fs::copy_file("/proc/self/exe", library);
  fs::permissions(library, fs::perms::others_write, fs::perm_options::add);
  log::get()->info("an earlier note");
  // Refused while only the console (here: nothing) listens, as at start.
  try {
    SharedLibrary{library};
  } catch (const OSError&) {
  }
  auto window = std::make_shared<Outlet>(), file = std::make_shared<Outlet>();
  log::add_sinks_with_earlier_warnings({window, file, nullptr});
  log::get()->error("a later error");
  log::add_sinks_with_earlier_warnings({std::make_shared<Outlet>()});  // nothing held any more
  std::string problems;
  for (const auto& outlet : {window, file}) {
    const std::vector<std::string> lines = outlet->lines();
    if (lines.size() != 2 ||
        lines[0].rfind("WARNING:Refused to load " + library.string() + ": ", 0) != 0 ||
        lines[1] != "ERROR:a later error") {
      problems += "an outlet got:";
      for (const auto& line : lines) problems += " [" + line + "]";
      problems += "\n";
    }
  }
  log::remove_sink(window);
  log::remove_sink(file);
  return problems;
}

}  // namespace

// A refused plug-in or kernel library is reported before the log window and
// the log file exist. The warning reaches each of them once they are added,
// once; notes below warning level are not held.
TEST(LogDeathTest, WarningsFromBeforeTheOutletsReachThemOnceAdded) {
  // What is held is the process's: a process of its own for the case.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string problems = check_outlets();
        std::fputs(problems.c_str(), stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

namespace {

// Writes its lines to standard error only when flushed, as a buffered file does.
class BufferedOutlet final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    held_.append(msg.payload.data(), msg.payload.size()).append("\n");
  }
  void flush_() override {
    std::fputs(held_.c_str(), stderr);
    held_.clear();
  }

 private:
  std::string held_;
};

}  // namespace

// A process that ends without its destructors (work still running) hands the
// outlets' buffered lines on first.
TEST(LogDeathTest, AnEndWithoutWaitingFlushesTheProgramsOutlets) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::add_sink(std::make_shared<BufferedOutlet>());
        log::get("Pelorix.test")->warn("the last line before the end");
        end_process_without_waiting(0);
      },
      ::testing::ExitedWithCode(0), "the last line before the end");
}
