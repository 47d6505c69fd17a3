// Frame-sized work memory shared by the steps of one kind. The steps of a
// chain run one after another on the camera's thread, so the steps of a kind
// (a chain holding one twice, a chain built beside the running one) can share
// one set of work buffers instead of each holding frame-sized ones; the set
// must not outlive them, nor stay with the thread that ran them.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace pelorix {

// The bytes the work sets of `Kind` hold together, as of their last return to
// the pool: for tests.
template <class Kind>
inline std::atomic<size_t> work_bytes_of{0};

// The work sets of one kind. Each step of the kind holds the kind's pool
// (hold()); a frame leases a set and gives it back when it ends, so frames
// run one after another reuse one set and frames running at the same time
// get one each. The pool and its sets go with the last step that holds it.
// `Work` is default-constructible, with `size_t bytes() const`.
template <class Kind, class Work>
class WorkPool {
  struct Set {
    Work work;
    size_t bytes = 0;  // at its last return
  };

 public:
  // The kind's pool, made for the first holder.
  static std::shared_ptr<WorkPool> hold() {
    std::lock_guard lock(registry_mutex_);
    std::shared_ptr<WorkPool> pool = current_.lock();
    if (!pool) current_ = pool = std::make_shared<WorkPool>();
    return pool;
  }
  // The kind's pool while someone holds it, else none.
  static std::shared_ptr<WorkPool> held() {
    std::lock_guard lock(registry_mutex_);
    return current_.lock();
  }

  WorkPool() = default;
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  ~WorkPool() {
    for (const auto& set : idle_) work_bytes_of<Kind> -= set->bytes;
  }

  // A set for one frame: an idle one, or a new one when none is idle.
  class Lease {
   public:
    explicit Lease(WorkPool& pool) : pool_(pool) {
      {
        std::lock_guard lock(pool.mutex_);
        if (!pool.idle_.empty()) {
          set_ = std::move(pool.idle_.back());
          pool.idle_.pop_back();
          return;
        }
        // Room to give every set back without allocating.
        pool.idle_.reserve(++pool.sets_);
      }
      set_ = std::make_unique<Set>();
    }
    ~Lease() {
      const size_t bytes = set_->work.bytes();
      work_bytes_of<Kind> += bytes;
      work_bytes_of<Kind> -= std::exchange(set_->bytes, bytes);
      std::lock_guard lock(pool_.mutex_);
      pool_.idle_.push_back(std::move(set_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Work& operator*() const { return set_->work; }
    Work* operator->() const { return &set_->work; }

   private:
    WorkPool& pool_;
    std::unique_ptr<Set> set_;
  };
  Lease lease() { return Lease(*this); }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Set>> idle_;
  size_t sets_ = 0;

  static inline std::mutex registry_mutex_;
  static inline std::weak_ptr<WorkPool> current_;
};

}  // namespace pelorix
