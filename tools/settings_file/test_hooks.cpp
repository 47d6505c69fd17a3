// What the tests set; the product does not link this file.
#include "tools/settings_file/test_hooks.hpp"

#include "tools/settings_file/disk_steps.hpp"
#include "tools/settings_file/locks.hpp"

namespace pelorix {

using settings_detail::hooks;

namespace {

// Restarts the count of disk steps, on while a test asks for them.
void restart_steps() {
  hooks.steps = 0;
  std::lock_guard lock(hooks.record_mutex);
  hooks.counting = hooks.kill_step.load() > 0 || hooks.fail_step.load() > 0 || hooks.record != nullptr;
}

}  // namespace

void set_settings_file_wait_for_tests(std::chrono::milliseconds wait) { settings_detail::wait_ms = wait.count(); }

void kill_at_commit_step_for_tests(long step) {
  hooks.kill_step = step;
  restart_steps();
}

void fail_commit_step_for_tests(long step, int error, uint64_t bytes) {
  hooks.fail_step = step;
  hooks.fail_error = error;
  hooks.fail_bytes = bytes;
  restart_steps();
}

void record_disk_operations_for_tests(std::vector<DiskOperation>* into) {
  {
    std::lock_guard lock(hooks.record_mutex);
    hooks.record = into;
  }
  restart_steps();
}

void fail_space_reservation_for_tests(int error, uint64_t allocated) {
  hooks.reservation_allocates = allocated;
  hooks.reservation_error = error;
}

void fill_disk_for_tests(uint64_t size) { hooks.full_above = size; }

}  // namespace pelorix
