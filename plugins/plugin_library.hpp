// Loading an AI plug-in library by file name from its package's lib folder,
// after the runtime libraries it needs; the reference-counted use of one
// plug-in feature by several steps; and the lock a plug-in wrapper shares
// between frame calls and the calls that load, initialise and release.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/library.hpp"
#include "common/log.hpp"
#include "plugins/plugin_paths.hpp"

namespace pelorix::plugins {

struct PluginLoad {
  SharedLibraryPtr library;
  // Loaded first, by absolute path, so the plug-in finds them already loaded.
  std::vector<SharedLibraryPtr> runtimes;
};

// Loads the plug-in `windows_name` (under its platform name) from
// tree.lib_dir() only: never from the search list or the current directory.
// FileNotFoundError or OSError when it cannot be loaded.
PluginLoad load_plugin(const AIPackageTree& tree, std::string_view windows_name,
                       const std::vector<Path>& runtimes);

// Binds exports in a chain: Binder{lib}("a", fa)("b", fb).missing names the
// first export the library lacks (nullptr when all are bound).
struct Binder {
  const SharedLibrary& library;
  const char* missing = nullptr;
  template <class Fn>
  Binder& operator()(const char* name, Fn& fn) {
    fn = library.template function<Fn>(name);
    if (!fn && !missing) missing = name;
    return *this;
  }
};

// A reader-writer lock that prefers writers: once a writer waits, no new
// reader enters, so frame calls of several cameras that keep overlapping
// cannot hold a writer off for good (glibc's reader-writer lock lets them:
// waits of many seconds). Readers wait as long as it takes; a writer waits
// for another writer as long as it takes (those turns are short), but for
// the readers already inside at most the limit it is given.
class PluginLock {
 public:
  void lock_shared();
  void unlock_shared();
  // False, holding nothing, when readers were still inside after `limit`.
  bool try_lock_for(std::chrono::steady_clock::duration limit);
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable readable_, writable_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_ = false;
};

// How long loading, initialising and releasing wait for the frame calls in
// flight (5 s): a frame call takes milliseconds, so only a plug-in that hangs
// runs into it. Settable for tests.
std::chrono::milliseconds writer_wait_limit();
void set_writer_wait_limit(std::chrono::milliseconds limit);

// Takes `lock` alone for `what`, waiting at most writer_wait_limit() for the
// frame calls inside. When they outlast it, logs the warning "<what>: AI
// frame calls were still running after <limit> s; <outcome>" and returns a
// lock that holds nothing: the caller then leaves alone what frame calls use.
std::unique_lock<PluginLock> lock_for_change(PluginLock& lock, const log::Logger& logger,
                                             std::string_view what, std::string_view outcome);

// One plug-in library and the functions bound from it (Api::bind returns the
// name of a missing export, or nullptr). Not locked itself: its owner loads,
// initialises and releases with its PluginLock held alone and lets frame
// calls share it.
template <class Api>
class PluginFeature {
 public:
  PluginFeature(std::string windows_name, log::Logger logger)
      : windows_name_(std::move(windows_name)), logger_(std::move(logger)) {}

  // Loads and binds the library unless it is loaded; false when it cannot,
  // with the loader's reason logged (once while it stays the same).
  bool ensure_loaded(const AIPackageTree& tree, const std::vector<Path>& runtimes) {
    if (load_.library) return true;
    std::string reason;
    try {
      PluginLoad load = load_plugin(tree, windows_name_, runtimes);
      Api api{};
      if (const char* missing = api.bind(*load.library)) {
        reason = load.library->path().string() + " does not export " + missing;
      } else {
        load_ = std::move(load);
        api_ = api;
        last_failure_.clear();
        return true;
      }
    } catch (const std::exception& e) {
      reason = e.what();
    }
    if (reason != last_failure_ && logger_)
      logger_->warn("AI plug-in {} could not be loaded: {}", windows_name_, reason);
    last_failure_ = reason;
    return false;
  }
  // The bound functions, or nullptr while nothing is loaded.
  const Api* api() const { return load_.library ? &api_ : nullptr; }
  // Forgets the library when no step uses it (a new tree is taken on the
  // next load); a library in use stays until its last release.
  void drop_if_unused() {
    if (users == 0) {
      load_ = {};
      api_ = {};
    }
  }

  // A reference-counted initialise: `init` (the plug-in's own) runs for the
  // first user only. 1 when the caller is now a user, else 0.
  template <class Init>
  int acquire(bool ready, Init&& init) {
    if (!ready) return 0;
    if (users == 0 && !init(*api())) return 0;
    ++users;
    return 1;
  }
  // The plug-in's own release runs when the last user goes.
  void release() {
    if (users == 0) return;
    if (--users == 0) api()->release();
  }
  // A release whose turn at the lock ran out is kept here and applied by the
  // next holder of the lock (apply_deferred), never beside a frame call.
  void defer_release() { deferred_releases.fetch_add(1); }
  void apply_deferred() {
    for (int n = deferred_releases.exchange(0); n > 0; --n) release();
  }

  int users = 0;  // steps that initialised the feature and have not released it
  std::atomic<int> deferred_releases{0};

 private:
  std::string windows_name_;
  log::Logger logger_;
  PluginLoad load_;
  Api api_{};
  std::string last_failure_;
};

}  // namespace pelorix::plugins
