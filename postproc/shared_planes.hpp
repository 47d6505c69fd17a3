// Read-only planes that steps of equal settings would each make alike (unit
// gains, a Wiener filter): one plane per key, shared by every holder, and
// let go once no step holds it. A plane handed out is never written: steps
// replace such planes, they do not modify them.
#pragma once

#include <mutex>
#include <opencv2/core/mat.hpp>
#include <utility>
#include <vector>

namespace pelorix::steps {

template <class Key>
class SharedPlanes {
 public:
  // The plane of `key`, made by `make()` when no one holds one. Made outside
  // the lock: a step built on another thread does not wait for it.
  template <class Make>
  cv::Mat get(const Key& key, Make&& make) {
    {
      std::lock_guard lock(mutex_);
      if (cv::Mat held = find_locked(key); !held.empty()) return held;
    }
    cv::Mat made = make();
    if (!made.u) return made;  // empty, or not one of OpenCV's own
    std::lock_guard lock(mutex_);
    // Made meanwhile by another step: that one is kept.
    if (cv::Mat held = find_locked(key); !held.empty()) return held;
    planes_.emplace_back(key, made);
    return made;
  }

  // Lets go of the planes that no step holds any more.
  void drop_unheld() {
    std::lock_guard lock(mutex_);
    drop_unheld_locked();
  }

 private:
  // The plane of `key`, or an empty one; drops the unheld planes first.
  cv::Mat find_locked(const Key& key) {
    drop_unheld_locked();
    for (const auto& [k, plane] : planes_)
      if (k == key) return plane;
    return {};
  }

  void drop_unheld_locked() {
    std::erase_if(planes_, [](auto& entry) { return CV_XADD(&entry.second.u->refcount, 0) == 1; });
  }

  std::mutex mutex_;
  std::vector<std::pair<Key, cv::Mat>> planes_;
};

}  // namespace pelorix::steps
