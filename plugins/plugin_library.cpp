#include "plugins/plugin_library.hpp"

#include <fmt/format.h>

#include <optional>

#include "common/errors.hpp"

namespace pelorix::plugins {

namespace {

std::atomic<int64_t> g_writer_wait_ms{5000};

}  // namespace

PluginLoad load_plugin(const AIPackageTree& tree, std::string_view windows_name,
                       const std::vector<Path>& runtimes) {
  PluginLoad load;
  for (const auto& runtime : runtimes)
    load.runtimes.push_back(std::make_shared<SharedLibrary>(std::filesystem::absolute(runtime)));
  const auto dir = std::filesystem::absolute(tree.lib_dir());
  const auto path = find_library_file(platform_library_name(windows_name), {dir});
  if (path.empty()) throw FileNotFoundError("Could not find " + std::string(windows_name));
  load.library = std::make_shared<SharedLibrary>(path);
  return load;
}

// ------------------------------------------------------------------ lock

void PluginLock::lock_shared() {
  std::unique_lock lock(mutex_);
  readable_.wait(lock, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

void PluginLock::unlock_shared() {
  std::lock_guard lock(mutex_);
  if (--readers_ == 0 && writers_waiting_ > 0) writable_.notify_all();
}

bool PluginLock::try_lock_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  ++writers_waiting_;  // from now on no new reader enters
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool got = true;
  while (writer_ || readers_ > 0) {
    if (writer_) {
      writable_.wait(lock);
      continue;
    }
    if (!deadline) deadline = std::chrono::steady_clock::now() + limit;
    if (writable_.wait_until(lock, *deadline) == std::cv_status::timeout && !writer_ &&
        readers_ > 0) {
      got = false;
      break;
    }
  }
  --writers_waiting_;
  if (got)
    writer_ = true;
  else if (writers_waiting_ == 0)
    readable_.notify_all();  // the readers held back by this writer go on
  return got;
}

void PluginLock::unlock() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  writable_.notify_all();
  readable_.notify_all();
}

std::chrono::milliseconds writer_wait_limit() {
  return std::chrono::milliseconds(g_writer_wait_ms.load());
}

void set_writer_wait_limit(std::chrono::milliseconds limit) {
  g_writer_wait_ms.store(limit.count());
}

std::unique_lock<PluginLock> lock_for_change(PluginLock& lock, const log::Logger& logger,
                                             std::string_view what, std::string_view outcome) {
  const auto limit = writer_wait_limit();
  std::unique_lock<PluginLock> held(lock, std::defer_lock);
  if (held.try_lock_for(limit)) return held;
  if (logger)
    logger->warn("{}: AI frame calls were still running after {:g} s; {}", what,
                 std::chrono::duration<double>(limit).count(), outcome);
  return held;
}

}  // namespace pelorix::plugins
