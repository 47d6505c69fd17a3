#include "common/thread_pools.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

namespace pelorix::thread_pools {
namespace {

std::mutex mutex;
std::condition_variable changed;
int users = 0;
int waiting_resizes = 0;
bool changing = false;
// Changes handed on to be made elsewhere (KeptChange) not let go yet.
int kept = 0;
// Asked for by resize_soon while work held a Use: run when the last ends.
std::function<void()> pending;
// Uses this thread holds: one inside another never waits (the resize waits
// for the outer one).
thread_local int held = 0;
// This thread runs a change: the pools are its already.
thread_local bool in_change = false;

// Runs `change`, then any asked for meanwhile; no work starts until they
// ran, nor while one handed on (KeptChange) is not let go: its release
// goes on from there. Called with `lock` held and no Use in force.
void run_changes(std::unique_lock<std::mutex>& lock, std::function<void()> change) {
  changing = true;
  while (change) {
    lock.unlock();
    in_change = true;
    try {
      change();
    } catch (...) {
      // resize_soon's changes do not throw; resize passes its own on.
    }
    in_change = false;
    change = nullptr;  // freed before the lock is taken again
    lock.lock();
    if (kept > 0) return;
    change = std::exchange(pending, nullptr);
  }
  changing = false;
  changed.notify_all();
}

void release_kept() {
  std::unique_lock lock(mutex);
  if (--kept > 0) return;
  run_changes(lock, std::exchange(pending, nullptr));
}

}  // namespace

Use::Use() {
  if (held++ > 0) return;
  std::unique_lock lock(mutex);
  changed.wait(lock, [] { return waiting_resizes == 0 && !changing && !pending; });
  ++users;
}

Use::~Use() {
  if (--held > 0) return;
  std::unique_lock lock(mutex);
  if (--users > 0) return;
  if (pending)
    run_changes(lock, std::exchange(pending, nullptr));
  else
    changed.notify_all();
}

void resize(const std::function<void()>& change) {
  if (in_change) return change();
  std::unique_lock lock(mutex);
  ++waiting_resizes;
  changed.wait(lock, [] { return users == 0 && !changing; });
  --waiting_resizes;
  std::exception_ptr failure;
  run_changes(lock, [&] {
    try {
      change();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

KeptChange::KeptChange() {
  std::lock_guard lock(mutex);
  ++kept;
}

KeptChange::~KeptChange() { release_kept(); }

void KeptChange::make(const std::function<void()>& change) const {
  struct InChange {
    InChange() { in_change = true; }
    ~InChange() { in_change = false; }
  } mark;
  change();
}

void resize_soon(std::function<void()> change) {
  if (in_change) return change();
  std::unique_lock lock(mutex);
  if (users > 0 || changing) {
    std::function<void()> replaced = std::exchange(pending, std::move(change));
    lock.unlock();  // what the replaced change holds goes without the lock
    return;
  }
  run_changes(lock, std::move(change));
}

}  // namespace pelorix::thread_pools
