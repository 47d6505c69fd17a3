// The disk steps of a save and of a roll-back: each creation, write of at
// most 1 MiB, flush of a file or its folder, space reservation, size change,
// removal or rename is one step, which the tests (test_hooks.hpp) can stop,
// fail or record.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tools/settings_file/test_hooks.hpp"

namespace pelorix::settings_detail {

constexpr size_t kStepBytes = size_t(1) << 20;
// Writes are issued in pieces that end at multiples of this size: a write
// the system cuts off (a kill) leaves each such block old or new, as the page
// cache copies whole pages.
constexpr uint64_t kBlock = 4096;
// What a power cut leaves old or new: a sector, on a disk whose power-fail
// unit is one (512n disks, NVMe formatted with 512-byte blocks), where a
// block written back may be part new, part old. The journal hashes the new
// bytes per sector.
constexpr uint64_t kSector = 512;

// Writes all of `n` bytes at `at`, in steps of at most 1 MiB that end at
// block boundaries; false with errno set when a write fails.
bool write_at(int fd, uint64_t at, const char* p, size_t n);
// Reads `n` bytes at `at`; what lies past the end of the file reads as
// zeros. False with errno set when a read fails.
bool read_at(int fd, uint64_t at, char* p, size_t n);
bool sync_fd(int fd, DiskOperation::Kind kind = DiskOperation::Kind::Flush);
bool truncate_fd(int fd, uint64_t size);
bool remove_file(const std::filesystem::path& p);
bool rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Reserves [at, at + n) of the file: blocks are allocated, the size grows
// to cover it. The error number, or 0.
int reserve(int fd, uint64_t at, uint64_t n);
// A file system that reserves nothing ahead (some refuse it with EINVAL):
// the writes meet a full disk themselves, and the journal undoes the save.
bool reserves_nothing(int error);
// The most this process may make a file, by its file-size limit.
uint64_t size_limit();
bool no_space(int error);

std::filesystem::path folder_of(const std::filesystem::path& file);
// Flushes the folder of `file`, so that the names made and removed in it
// are on disk. False with errno set when that fails; a folder that cannot be
// flushed at all (EINVAL) counts as flushed.
bool sync_folder(const std::filesystem::path& file);
// ".<name>.<what>-"
std::string prefix_of(const std::filesystem::path& file, const std::string& what);
// Names in the folder of `file` that start with `prefix`.
std::vector<std::filesystem::path> names_with_prefix(const std::filesystem::path& file, const std::string& prefix);
// Creates a new file at a free name "<folder>/.<name>.<what>-XXXXXX" beside
// `file`; its descriptor, or -1 with errno set.
int create_free(const std::filesystem::path& file, const std::string& what, mode_t mode, std::filesystem::path& made);
// create_free as a disk step of a commit.
int create_new(const std::filesystem::path& file, const std::string& what, mode_t mode, std::filesystem::path& made);

// ---- plain file operations, no disk steps

// OSError "<what>: <errno's text>".
[[noreturn]] void os_fail(const std::string& what);
// Flushes the file at `path` to disk; OSError when that fails.
void sync_file(const std::filesystem::path& path);
// Renames `from` to `to`, never replacing a file at `to`: false with errno
// EEXIST then. link + unlink never replaces, unlike rename; file systems
// without hard links get a rename after a check that the name is free.
bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// What the tests asked for (test_hooks.hpp), looked at by every step.
struct StepHooks {
  std::atomic<bool> counting{false};
  std::atomic<long> steps{0};
  std::atomic<long> kill_step{0};
  std::atomic<long> fail_step{0};
  std::atomic<int> fail_error{0};
  std::atomic<uint64_t> fail_bytes{0};
  std::atomic<int> reservation_error{0};
  std::atomic<uint64_t> reservation_allocates{0};
  std::atomic<uint64_t> full_above{0};
  std::mutex record_mutex;
  std::vector<DiskOperation>* record = nullptr;
};
extern StepHooks hooks;

}  // namespace pelorix::settings_detail
