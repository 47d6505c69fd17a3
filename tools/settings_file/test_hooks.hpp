// For tests: what stops, fails or records the disk steps of a save and a
// roll-back, and a shorter wait for the file. The product never calls these.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pelorix {

// For tests: `wait` instead of the 10 s; 0 puts the 10 s back.
void set_settings_file_wait_for_tests(std::chrono::milliseconds wait);

// For tests: one disk operation of a save or a roll-back, as it was done.
struct DiskOperation {
  enum class Kind { Create, Write, Reserve, Flush, FlushFolder, Truncate, Remove, Rename };
  Kind kind;
  std::filesystem::path path;  // the file, or the folder; Rename: the old name
  std::filesystem::path to;    // Rename: the new name
  uint64_t at = 0;             // Write, Reserve: where; Truncate: the new size
  uint64_t length = 0;         // Reserve: how many bytes
  std::string bytes;           // Write: what was written
};

// The disk steps of this process are counted from a call of one of these
// on: each creation, write of at most 1 MiB, flush of a file or its folder,
// space reservation, size change, removal or rename, in the order of the
// operations record_disk_operations_for_tests records.
//
// For tests, in a child process of their own: at step `step` the process
// kills itself after doing half of the step (half of its bytes for a write,
// up to a block boundary, as the system cuts off a write) or before doing it.
void kill_at_commit_step_for_tests(long step);
// For tests: step `step` fails with `error`, a write after `bytes` of it are
// done; 0 ends it.
void fail_commit_step_for_tests(long step, int error, uint64_t bytes = 0);
// For tests: the disk operations done are appended to `into`; null ends it.
void record_disk_operations_for_tests(std::vector<DiskOperation>* into);
// For tests: while set, reserving space fails with `error` (ENOSPC for a
// full disk), after it grew the file by `allocated` bytes of what it was
// asked for (ext4 keeps what it could allocate); 0 ends it.
void fail_space_reservation_for_tests(int error, uint64_t allocated = 0);
// For tests: while set, the disk is full: a write into a file larger than
// `size` bytes fails with ENOSPC (its grown part took the last free blocks,
// which cutting it gives back); 0 ends it.
void fill_disk_for_tests(uint64_t size);

}  // namespace pelorix
