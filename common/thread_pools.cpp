#include "common/thread_pools.hpp"

#include <condition_variable>
#include <mutex>

namespace pelorix::thread_pools {
namespace {

std::mutex mutex;
std::condition_variable changed;
int users = 0;
int waiting_resizes = 0;
// Uses this thread holds: one inside another never waits (the resize waits
// for the outer one).
thread_local int held = 0;

}  // namespace

Use::Use() {
  if (held++ > 0) return;
  std::unique_lock lock(mutex);
  changed.wait(lock, [] { return waiting_resizes == 0; });
  ++users;
}

Use::~Use() {
  if (--held > 0) return;
  std::lock_guard lock(mutex);
  if (--users == 0) changed.notify_all();
}

void resize(const std::function<void()>& change) {
  std::unique_lock lock(mutex);
  ++waiting_resizes;
  changed.wait(lock, [] { return users == 0; });
  try {
    change();
  } catch (...) {
    --waiting_resizes;
    changed.notify_all();
    throw;
  }
  --waiting_resizes;
  changed.notify_all();
}

}  // namespace pelorix::thread_pools
