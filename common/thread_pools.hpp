// The process's parallel pools and the work that runs in them.
#pragma once

#include <functional>

namespace pelorix::thread_pools {

// Held by work that runs in the pools, such as a frame going through a
// pipeline. OpenCV remakes its pool (a TBB arena) when its size changes, and
// work running in the old one does not survive that.
class Use {
 public:
  Use();
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
};

// Runs `change` (a new pool size) once no work holds a Use; work that would
// start meanwhile waits for it, so that a change is not put off for ever by
// cameras that always have a frame in hand. Never called while holding a Use;
// called from inside a change it runs `change` at once.
void resize(const std::function<void()>& change);

// As resize, without waiting: `change` runs at once on the calling thread
// when no work holds a Use, else on the thread whose Use ends last. A change
// asked for before the earlier one ran takes its place; a resize already
// waiting runs after it. `change` must not throw. For a thread that must not
// wait for a frame, such as the GUI's.
void resize_soon(std::function<void()> change);

// Made inside a change, for one that must be made on another thread (the
// GUI's, whose own OpenCV calls must not meet the pool being remade): no
// work starts in the pools, and no other change runs, until it goes, on
// whatever thread; make() makes the change there, as the change's own.
class KeptChange {
 public:
  KeptChange();
  ~KeptChange();
  KeptChange(const KeptChange&) = delete;
  KeptChange& operator=(const KeptChange&) = delete;
  void make(const std::function<void()>& change) const;
};

}  // namespace pelorix::thread_pools
