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
// cameras that always have a frame in hand. Never called while holding a Use.
void resize(const std::function<void()>& change);

}  // namespace pelorix::thread_pools
