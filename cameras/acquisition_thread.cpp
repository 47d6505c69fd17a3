#include "cameras/acquisition_thread.hpp"

namespace pelorix {

bool AcquisitionThread::start(std::string name, Body body,
                              std::chrono::duration<double> previous_wait) {
  if (is_alive()) {
    run_->stop->set();
    if (!run_->ended.wait_for(previous_wait)) return false;
  }
  // The previous body has returned; its thread is a moment from its end.
  // Joined, so the old thread never runs beside the new one.
  thread_.join_for(previous_wait);
  auto run = std::make_shared<Run>();
  thread_ = DaemonThread(std::move(name), [run, body = std::move(body)] {
    run->id = std::this_thread::get_id();
    struct Ended {
      Event& e;
      ~Ended() { e.set(); }
    } ended{run->ended};
    body(*run->stop);
  });
  run_ = std::move(run);
  return true;
}

bool AcquisitionThread::join_for(std::chrono::duration<double> timeout) {
  if (!run_) return true;
  if (on_this_thread()) return false;
  return thread_.join_for(timeout);
}

}  // namespace pelorix
