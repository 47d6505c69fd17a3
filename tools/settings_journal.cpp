#include "tools/settings_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/file_safety.hpp"
#include "tools/hdf5_internal.hpp"

namespace pelorix {

namespace fs = std::filesystem;

namespace {

// ---- disk steps: counted for the tests that stop or fail a commit at each
// one, recorded for the test that rebuilds what a power cut leaves

std::atomic<bool> g_counting{false};
std::atomic<long> g_steps{0};
std::atomic<long> g_kill_step{0};
std::atomic<long> g_fail_step{0};
std::atomic<int> g_fail_error{0};
std::atomic<uint64_t> g_fail_bytes{0};
std::atomic<int> g_reservation_error{0};
std::mutex g_record_mutex;
std::vector<DiskOperation>* g_record = nullptr;

enum class Step { Go, Die, Fail };

// Counts one disk step: what the test asks done at it.
Step step_here() {
  if (!g_counting.load()) return Step::Go;
  const long n = ++g_steps;
  if (n == g_kill_step.load()) return Step::Die;
  if (n == g_fail_step.load()) return Step::Fail;
  return Step::Go;
}

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

// What a step asks before its operation: dies, or fails it with the test's
// error (false, errno set).
bool go_on(Step step) {
  if (step == Step::Die) die();
  if (step == Step::Fail) {
    errno = g_fail_error.load();
    return false;
  }
  return true;
}

bool recording() {
  if (!g_counting.load()) return false;
  std::lock_guard lock(g_record_mutex);
  return g_record != nullptr;
}

void record(DiskOperation op) {
  std::lock_guard lock(g_record_mutex);
  if (g_record) g_record->push_back(std::move(op));
}

fs::path path_of(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
}

void record(DiskOperation::Kind kind, int fd, uint64_t at = 0, uint64_t length = 0) {
  if (recording()) record({kind, path_of(fd), {}, at, length, {}});
}

constexpr size_t kStepBytes = size_t(1) << 20;
// Writes are issued, and their new bytes hashed in the journal, in blocks of
// this size: a write the system cuts off (a kill) or a power cut leaves each
// block old or new, as the page cache copies and writes back whole pages.
constexpr uint64_t kBlock = 4096;

// Writes all of `n` bytes at `at`, in steps of at most 1 MiB that end at
// block boundaries; false with errno set when a write fails.
bool write_at(int fd, uint64_t at, const char* p, size_t n) {
  while (n > 0) {
    size_t piece = n <= kStepBytes ? n : size_t(kStepBytes - at % kBlock);
    const Step step = step_here();
    if (step == Step::Die) {
      const uint64_t half = (at + piece / 2) / kBlock * kBlock;
      piece = half > at ? size_t(half - at) : 0;
    } else if (step == Step::Fail) {
      piece = size_t(std::min<uint64_t>(piece, g_fail_bytes.load()));
    }
    const ssize_t w = piece ? ::pwrite(fd, p, piece, off_t(at)) : 0;
    if (w > 0 && recording())
      record({DiskOperation::Kind::Write, path_of(fd), {}, at, 0, std::string(p, size_t(w))});
    if (!go_on(step)) return false;
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    at += uint64_t(w);
    n -= size_t(w);
  }
  return true;
}

// Reads `n` bytes at `at`; what lies past the end of the file reads as
// zeros. False with errno set when a read fails.
bool read_at(int fd, uint64_t at, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, off_t(at));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      std::memset(p, 0, n);
      return true;
    }
    p += r;
    at += uint64_t(r);
    n -= size_t(r);
  }
  return true;
}

bool sync_fd(int fd, DiskOperation::Kind kind = DiskOperation::Kind::Flush) {
  if (!go_on(step_here()) || ::fsync(fd) != 0) return false;
  record(kind, fd);
  return true;
}

bool truncate_fd(int fd, uint64_t size) {
  if (!go_on(step_here()) || ::ftruncate(fd, off_t(size)) != 0) return false;
  record(DiskOperation::Kind::Truncate, fd, size);
  return true;
}

bool remove_file(const fs::path& p) {
  if (!go_on(step_here())) return false;
  if (::unlink(p.c_str()) != 0) return errno == ENOENT;
  if (recording()) record({DiskOperation::Kind::Remove, p, {}, 0, 0, {}});
  return true;
}

bool rename_file(const fs::path& from, const fs::path& to) {
  if (!go_on(step_here()) || ::rename(from.c_str(), to.c_str()) != 0) return false;
  if (recording()) record({DiskOperation::Kind::Rename, from, to, 0, 0, {}});
  return true;
}

// Reserves [at, at + n) of the file: blocks are allocated, the size grows
// to cover it. The error number, or 0.
int reserve(int fd, uint64_t at, uint64_t n) {
  if (!go_on(step_here())) return errno;
  if (const int injected = g_reservation_error.load()) return injected;
  int error = 0;
  do error = ::posix_fallocate(fd, off_t(at), off_t(n));
  while (error == EINTR);
  if (!error) record(DiskOperation::Kind::Reserve, fd, at, n);
  return error;
}

// A file system that reserves nothing ahead (some refuse it with EINVAL):
// the writes meet a full disk themselves, and the journal undoes the save.
bool reserves_nothing(int error) { return error == EOPNOTSUPP || error == EINVAL || error == ENOSYS; }

// The most this process may make a file, by its file-size limit.
uint64_t size_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return uint64_t(limit.rlim_cur);
}

bool no_space(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

fs::path folder_of(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

// Flushes the folder of `file`, so that the names made and removed in it
// are on disk. False with errno set when that fails; a folder that cannot be
// flushed at all (EINVAL) counts as flushed.
bool sync_folder(const fs::path& file) {
  Fd dir(::open(folder_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  return sync_fd(dir.get(), DiskOperation::Kind::FlushFolder) || errno == EINVAL;
}

std::string prefix_of(const fs::path& file, const std::string& what) {
  return "." + file.filename().string() + "." + what + "-";
}

// Names in the folder of `file` that start with `prefix`.
std::vector<fs::path> names_with_prefix(const fs::path& file, const std::string& prefix) {
  std::vector<fs::path> out;
  const fs::path dir = folder_of(file);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) out.push_back(dir / e->d_name);
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Creates a new file at a free name with `prefix` in `folder`; its
// descriptor, or -1 with errno set.
int create_free(const fs::path& file, const std::string& what, mode_t mode, fs::path& made) {
  static std::mutex mutex;
  static std::mt19937_64 rng(std::random_device{}());
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix(6, 'x');
    {
      std::lock_guard lock(mutex);
      for (char& c : suffix) c = letters[rng() % (sizeof letters - 1)];
    }
    made = folder_of(file) / (prefix_of(file, what) + suffix);
    const int fd = ::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// create_free as a disk step of a commit.
int create_new(const fs::path& file, const std::string& what, mode_t mode, fs::path& made) {
  if (!go_on(step_here())) return -1;
  const int fd = create_free(file, what, mode, made);
  if (fd >= 0 && recording()) record({DiskOperation::Kind::Create, made, {}, 0, 0, {}});
  return fd;
}

// ---- changes held in memory

// Disjoint byte ranges of the file as HDF5 wrote them, by offset.
class Extents {
 public:
  void write(uint64_t at, const char* p, size_t n) {
    if (n == 0) return;
    const uint64_t end = at + n;
    auto first = map_.upper_bound(at);
    if (first != map_.begin()) {
      auto prev = std::prev(first);
      if (prev->first + prev->second.size() >= at) first = prev;
    }
    // Inside one range already: written over in place.
    if (first != map_.end() && first->first <= at && first->first + first->second.size() >= end) {
      std::memcpy(first->second.data() + (at - first->first), p, n);
      return;
    }
    uint64_t start = at, stop = end;
    auto last = first;
    for (; last != map_.end() && last->first <= stop; ++last) {
      start = std::min(start, last->first);
      stop = std::max(stop, last->first + last->second.size());
    }
    if (first == last) {
      map_.emplace_hint(last, at, std::vector<char>(p, p + n));
      return;
    }
    // Merged with the ranges it touches; one that starts first keeps its
    // buffer, so that a range written in order grows at its end.
    std::vector<char> merged;
    auto from = first;
    if (first->first == start) {
      merged = std::move(first->second);
      ++from;
    }
    merged.resize(stop - start);
    for (auto it = from; it != last; ++it) std::memcpy(merged.data() + (it->first - start), it->second.data(), it->second.size());
    std::memcpy(merged.data() + (at - start), p, n);
    map_.erase(first, last);
    map_.emplace_hint(last, start, std::move(merged));
  }

  // Copies what the ranges hold of [at, at + n) to `out`; `gap(offset, dst,
  // length)` fills the rest. False when `gap` fails.
  template <class Gap>
  bool read(uint64_t at, char* out, size_t n, Gap&& gap) const {
    const uint64_t end = at + n;
    auto it = map_.upper_bound(at);
    if (it != map_.begin()) --it;
    uint64_t pos = at;
    for (; it != map_.end() && it->first < end; ++it) {
      const uint64_t s = it->first, e = s + it->second.size();
      if (e <= pos) continue;
      if (s > pos && !gap(pos, out + (pos - at), size_t(s - pos))) return false;
      const uint64_t from = std::max(s, pos), to = std::min(e, end);
      std::memcpy(out + (from - at), it->second.data() + (from - s), size_t(to - from));
      pos = to;
    }
    return pos >= end || gap(pos, out + (pos - at), size_t(end - pos));
  }

  // Drops everything at or past `end`.
  void trim(uint64_t end) {
    auto it = map_.lower_bound(end);
    map_.erase(it, map_.end());
    if (!map_.empty()) {
      auto& [s, bytes] = *map_.rbegin();
      if (s + bytes.size() > end) bytes.resize(end - s);
    }
  }

  // Adds zeros where no range covers [from, to).
  void fill_gaps(uint64_t from, uint64_t to) {
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    uint64_t pos = from;
    for (auto it = map_.begin(); it != map_.end() && pos < to; ++it) {
      const uint64_t s = it->first, e = s + it->second.size();
      if (e <= pos) continue;
      if (s > pos) gaps.emplace_back(pos, std::min(s, to));
      pos = std::max(pos, e);
    }
    if (pos < to) gaps.emplace_back(pos, to);
    for (const auto& [s, e] : gaps) {
      const std::vector<char> zeros(size_t(e - s), '\0');
      write(s, zeros.data(), zeros.size());
    }
  }

  const std::map<uint64_t, std::vector<char>>& ranges() const { return map_; }
  bool empty() const { return map_.empty(); }

 private:
  std::map<uint64_t, std::vector<char>> map_;
};

}  // namespace

// ---- one write session of the settings file

struct SettingsFileWriter::Session : std::enable_shared_from_this<SettingsFileWriter::Session> {
  fs::path path;           // the settings file
  fs::path work;           // a new file: its working name
  std::optional<mode_t> mode;  // a new file: the mode it gets
  int fd = -1;
  bool fresh = false;      // a new file, written straight to disk
  uint64_t old_size = 0;   // of the file on disk when it was opened
  uint64_t disk_end = 0;   // bytes of the file on disk that are still part of it
  uint64_t eoa = 0, eof = 0;
  Extents extents;
  int failed = 0;          // a new file: the error of its first failed write
  bool hdf5_closed = false;
  bool done = false;
  dev_t device = 0;
  ino_t inode = 0;

  ~Session() {
    if (fd >= 0) ::close(fd);
    if (!work.empty() && !done) ::unlink(work.c_str());
  }

  bool within_limit(uint64_t end) const { return end <= size_limit(); }

  // Bytes of the file on disk, zeros past its end.
  bool read_disk(uint64_t at, char* out, size_t n) const {
    const uint64_t end = at + n;
    if (at < disk_end) {
      const size_t from_disk = size_t(std::min(end, disk_end) - at);
      if (!read_at(fd, at, out, from_disk)) return false;
      out += from_disk;
      n -= from_disk;
    }
    std::memset(out, 0, n);
    return true;
  }

  bool read(uint64_t at, char* out, size_t n) const {
    return extents.read(at, out, n, [&](uint64_t pos, char* dst, size_t len) { return read_disk(pos, dst, len); });
  }

  void write(H5FD_mem_t type, uint64_t at, const char* p, size_t n) {
    eof = std::max(eof, at + n);
    if (!fresh) {
      extents.write(at, p, n);
      return;
    }
    if (!failed) {
      if (!within_limit(at + n))
        failed = EFBIG;
      else if (!write_at(fd, at, p, n))
        failed = errno ? errno : EIO;
    }
    // After a failure HDF5 goes on as if the write was done; the commit
    // fails. It may read back what it wrote, but never raw data.
    if (failed && type != H5FD_MEM_DRAW) extents.write(at, p, n);
  }

  void truncate() {
    if (fresh && !failed) {
      if (!within_limit(eoa))
        failed = EFBIG;
      else if (!truncate_fd(fd, eoa))
        failed = errno;
    }
    if (eoa < eof) {
      extents.trim(eoa);
      disk_end = std::min(disk_end, eoa);
    }
    eof = eoa;
  }
};

namespace {

using Session = SettingsFileWriter::Session;

// ---- the HDF5 file driver over a Session

struct DriverInfo {
  Session* session;
};

struct DriverFile {
  H5FD_t pub;  // first: HDF5 sees this part
  Session* session;
  std::shared_ptr<Session>* keep;
};

Session& session_of(const H5FD_t* file) { return *reinterpret_cast<const DriverFile*>(file)->session; }

void push_error(const char* func, H5E_minor_t minor, const char* text) {
  H5Epush2(H5E_DEFAULT, __FILE__, func, __LINE__, H5E_ERR_CLS, H5E_VFL, minor, "%s", text);
}

H5FD_t* driver_open(const char*, unsigned, hid_t fapl, haddr_t) {
  const auto* info = static_cast<const DriverInfo*>(H5Pget_driver_info(fapl));
  if (!info || !info->session) {
    push_error(__func__, H5E_CANTOPENFILE, "no settings file session");
    return nullptr;
  }
  auto* file = new (std::nothrow) DriverFile{};
  if (!file) return nullptr;
  file->session = info->session;
  // Shared: HDF5 may keep its file past the writer when it fails to close it.
  file->keep = new (std::nothrow) std::shared_ptr<Session>(info->session->shared_from_this());
  return &file->pub;
}

herr_t driver_close(H5FD_t* f) {
  auto* file = reinterpret_cast<DriverFile*>(f);
  file->session->hdf5_closed = true;
  delete file->keep;
  delete file;
  return 0;
}

int driver_cmp(const H5FD_t* a, const H5FD_t* b) {
  const Session &x = session_of(a), &y = session_of(b);
  if (x.device != y.device) return x.device < y.device ? -1 : 1;
  if (x.inode != y.inode) return x.inode < y.inode ? -1 : 1;
  return 0;
}

herr_t driver_query(const H5FD_t*, unsigned long* flags) {
  if (flags)
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
             H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
  return 0;
}

haddr_t driver_get_eoa(const H5FD_t* f, H5FD_mem_t) { return session_of(f).eoa; }

herr_t driver_set_eoa(H5FD_t* f, H5FD_mem_t, haddr_t addr) {
  session_of(f).eoa = addr;
  return 0;
}

haddr_t driver_get_eof(const H5FD_t* f, H5FD_mem_t) { return session_of(f).eof; }

constexpr haddr_t kMaxAddr = (haddr_t(1) << 62) - 1;

herr_t driver_read(H5FD_t* f, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buf) {
  if (addr > kMaxAddr || size > kMaxAddr - addr) {
    push_error(__func__, H5E_OVERFLOW, "address past the end of the file");
    return -1;
  }
  if (!session_of(f).read(addr, static_cast<char*>(buf), size)) {
    push_error(__func__, H5E_READERROR, std::strerror(errno));
    return -1;
  }
  return 0;
}

herr_t driver_write(H5FD_t* f, H5FD_mem_t type, hid_t, haddr_t addr, size_t size, const void* buf) {
  if (addr > kMaxAddr || size > kMaxAddr - addr) {
    push_error(__func__, H5E_OVERFLOW, "address past the end of the file");
    return -1;
  }
  try {
    session_of(f).write(type, addr, static_cast<const char*>(buf), size);
  } catch (const std::bad_alloc&) {
    push_error(__func__, H5E_WRITEERROR, "not enough memory");
    return -1;
  }
  return 0;
}

herr_t driver_truncate(H5FD_t* f, hid_t, hbool_t) {
  session_of(f).truncate();
  return 0;
}

H5FD_class_t driver_class() {
  H5FD_class_t c{};
  c.name = "pelorix_settings";
  c.maxaddr = kMaxAddr;
  c.fc_degree = H5F_CLOSE_STRONG;
  c.fapl_size = sizeof(DriverInfo);
  c.open = driver_open;
  c.close = driver_close;
  c.cmp = driver_cmp;
  c.query = driver_query;
  c.get_eoa = driver_get_eoa;
  c.set_eoa = driver_set_eoa;
  c.get_eof = driver_get_eof;
  c.read = driver_read;
  c.write = driver_write;
  c.truncate = driver_truncate;
  for (auto& m : c.fl_map) m = H5FD_MEM_DEFAULT;
  const H5FD_mem_t dichotomy[] = H5FD_FLMAP_DICHOTOMY;
  std::copy(std::begin(dichotomy), std::end(dichotomy), std::begin(c.fl_map));
  return c;
}

// The driver's identifier, registered once (again after the library was
// closed and opened anew).
hid_t driver_id() {
  static std::mutex mutex;
  static const H5FD_class_t cls = driver_class();
  static hid_t id = H5I_INVALID_HID;
  std::lock_guard lock(mutex);
  if (id < 0 || H5Iget_type(id) != H5I_VFL) id = H5FDregister(&cls);
  if (id < 0) h5detail::fail("cannot register the settings file driver");
  return id;
}

std::shared_ptr<Session> new_session() { return std::make_shared<Session>(); }

H5Id access_list(Session& s) {
  H5Id fapl = h5detail::file_access_list();
  const DriverInfo info{&s};
  if (H5Pset_driver(fapl, driver_id(), &info) < 0) h5detail::fail("cannot set the settings file driver");
  return fapl;
}

[[noreturn]] void save_failed(const fs::path& file, const std::string& why, int error,
                              const std::string& outcome = "the file was left unchanged") {
  std::string text = "Cannot save the settings file '" + file.string() + "': ";
  if (no_space(error))
    text += "there is not enough space for it (" + std::string(std::strerror(error)) + ")";
  else
    text += why + (error ? ": " + std::string(std::strerror(error)) : std::string());
  throw OSError(text + "; " + outcome);
}

// ---- the undo journal
//
// Header: magic, the file's device and inode (a hint only), its old size,
// its new size, the block size. Entries: offset, length, kind, then for a
// range the save overwrites its old bytes (kind 0), for every range it
// writes a 64-bit hash of the new bytes of each block of it, the range cut
// at multiples of the block size (kind 1). Trailer: magic, entry count,
// CRC-32 of all before it. All numbers are 64-bit little-endian (the CRC
// widened). A journal of the earlier format ("PLXUNDO1") has a header
// without new size and block size, and entries of offset, length and old
// bytes alone.

constexpr char kHeadMagic[8] = {'P', 'L', 'X', 'U', 'N', 'D', 'O', '2'};
constexpr char kEarlierMagic[8] = {'P', 'L', 'X', 'U', 'N', 'D', 'O', '1'};
constexpr char kTailMagic[8] = {'P', 'L', 'X', 'U', 'N', 'D', 'O', 'E'};
constexpr uint64_t kHeadSize = 48, kEntryHead = 24, kTailSize = 24;
constexpr uint64_t kEarlierHeadSize = 32, kEarlierEntryHead = 16;
constexpr uint64_t kOldBytes = 0, kNewHashes = 1;

void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

uint64_t get64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | uint8_t(p[i]);
  return v;
}

struct OldBytes {
  uint64_t at;
  std::vector<char> bytes;
};

// How many blocks of `block` bytes [at, at + n) touches.
uint64_t blocks_in(uint64_t at, uint64_t n, uint64_t block) { return n ? (at + n - 1) / block - at / block + 1 : 0; }

// The hash of one block of new bytes: CRC-32 and Adler-32, both cheap.
uint64_t block_hash(const char* p, size_t n) {
  const auto* b = reinterpret_cast<const Bytef*>(p);
  return uint64_t(::crc32_z(0, b, n)) << 32 | ::adler32_z(1, b, n);
}

// A journal file being written, in writes of up to 1 MiB; each a disk step.
class JournalWriter {
 public:
  explicit JournalWriter(int fd) : fd_(fd) {}
  bool add(const char* p, size_t n) {
    crc_ = ::crc32_z(crc_, reinterpret_cast<const Bytef*>(p), n);
    if (buffer_.size() + n > kStepBytes && !flush()) return false;
    if (n < kStepBytes) {
      buffer_.append(p, n);
      return true;
    }
    const bool ok = write_at(fd_, at_, p, n);
    at_ += n;
    return ok;
  }
  bool add(const std::string& s) { return add(s.data(), s.size()); }
  bool flush() {
    const bool ok = write_at(fd_, at_, buffer_.data(), buffer_.size());
    at_ += buffer_.size();
    buffer_.clear();
    return ok;
  }
  uLong crc() const { return crc_; }

 private:
  int fd_;
  uint64_t at_ = 0;
  uLong crc_ = ::crc32_z(0, nullptr, 0);
  std::string buffer_;
};

// The byte ranges a commit writes: the new bytes of each (4 KiB blocks that
// differ from the file on disk, and all that lies past its old end), and the
// old bytes of those the file had.
struct Changes {
  std::vector<std::pair<uint64_t, const char*>> starts;  // offset, new bytes
  std::vector<uint64_t> lengths;
  std::vector<OldBytes> old;
};

uint64_t journal_size(const Changes& c) {
  uint64_t n = kHeadSize + kTailSize;
  for (const auto& o : c.old) n += kEntryHead + o.bytes.size();
  for (size_t i = 0; i < c.starts.size(); ++i) n += kEntryHead + 8 * blocks_in(c.starts[i].first, c.lengths[i], kBlock);
  return n;
}

bool write_journal(int fd, const Session& s, const Changes& c) {
  JournalWriter j(fd);
  std::string head(kHeadMagic, 8);
  put64(head, uint64_t(s.device));
  put64(head, uint64_t(s.inode));
  put64(head, s.old_size);
  put64(head, s.eof);
  put64(head, kBlock);
  if (!j.add(head)) return false;
  const auto entry_head = [](uint64_t at, uint64_t length, uint64_t kind) {
    std::string entry;
    put64(entry, at);
    put64(entry, length);
    put64(entry, kind);
    return entry;
  };
  for (const auto& o : c.old)
    if (!j.add(entry_head(o.at, o.bytes.size(), kOldBytes)) || !j.add(o.bytes.data(), o.bytes.size())) return false;
  std::string hashes;
  for (size_t i = 0; i < c.starts.size(); ++i) {
    const auto [start, bytes] = c.starts[i];
    const uint64_t end = start + c.lengths[i];
    hashes.clear();
    for (uint64_t b = start; b < end;) {
      const uint64_t stop = std::min(end, (b / kBlock + 1) * kBlock);
      put64(hashes, block_hash(bytes + (b - start), size_t(stop - b)));
      b = stop;
    }
    if (!j.add(entry_head(start, c.lengths[i], kNewHashes)) || !j.add(hashes)) return false;
  }
  std::string tail(kTailMagic, 8);
  put64(tail, c.old.size() + c.starts.size());
  put64(tail, j.crc());
  return j.add(tail) && j.flush();
}

// The new bytes a journal names: a hash of each block of [at, at + length).
struct NewBytes {
  uint64_t at, length;
  std::vector<uint64_t> hashes;
};

// A journal as read back.
struct ReadJournal {
  bool unreadable = false;  // reading it failed (errno set)
  bool complete = false;    // written whole: the file may have changed under it
  bool sound = false;       // complete, and its entries make sense
  bool hashed = false;      // of this format: with the new size and the hashes
  uint64_t device = 0, inode = 0, old_size = 0, new_size = 0, block = 0;
  std::vector<OldBytes> old;  // by offset, apart
  std::vector<NewBytes> fresh;  // by offset, apart
};

ReadJournal read_journal(int fd) {
  ReadJournal out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.unreadable = true;
    return out;
  }
  const uint64_t size = uint64_t(st.st_size);
  if (size < kEarlierHeadSize + kTailSize) return out;
  std::vector<char> all(size);
  if (!read_at(fd, 0, all.data(), all.size())) {
    out.unreadable = true;
    return out;
  }
  const char* p = all.data();
  out.hashed = std::memcmp(p, kHeadMagic, 8) == 0;
  if (!out.hashed && std::memcmp(p, kEarlierMagic, 8) != 0) return out;
  const uint64_t head = out.hashed ? kHeadSize : kEarlierHeadSize, entry_head = out.hashed ? kEntryHead : kEarlierEntryHead;
  if (size < head + kTailSize) return out;
  const char* tail = p + size - kTailSize;
  if (std::memcmp(tail, kTailMagic, 8) != 0) return out;
  if (::crc32_z(0, reinterpret_cast<const Bytef*>(p), size - kTailSize) != get64(tail + 16)) return out;
  out.complete = true;
  out.device = get64(p + 8);
  out.inode = get64(p + 16);
  out.old_size = get64(p + 24);
  if (out.hashed) {
    out.new_size = get64(p + 32);
    out.block = get64(p + 40);
    if (out.block < 512 || out.block > kStepBytes || (out.block & (out.block - 1))) return out;
  }
  const uint64_t count = get64(tail + 8), end = size - kTailSize;
  uint64_t at = head, old_end = 0, new_end = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (end - at < entry_head) return out;
    const uint64_t offset = get64(p + at), length = get64(p + at + 8);
    const uint64_t kind = out.hashed ? get64(p + at + 16) : kOldBytes;
    at += entry_head;
    if (length == 0 || offset > UINT64_MAX - length) return out;
    if (kind == kOldBytes) {
      if (end - at < length || offset < old_end || offset + length > out.old_size) return out;
      out.old.push_back({offset, std::vector<char>(p + at, p + at + length)});
      old_end = offset + length;
      at += length;
    } else if (kind == kNewHashes) {
      const uint64_t n = blocks_in(offset, length, out.block);
      if ((end - at) / 8 < n || offset < new_end || offset + length > std::max(out.old_size, out.new_size))
        return out;
      NewBytes r{offset, length, std::vector<uint64_t>(size_t(n))};
      for (uint64_t k = 0; k < n; ++k) r.hashes[k] = get64(p + at + 8 * k);
      out.fresh.push_back(std::move(r));
      new_end = offset + length;
      at += 8 * n;
    } else {
      return out;
    }
  }
  out.sound = at == end;
  return out;
}

// Whether the file `fd` is what a save under the sound journal `j` leaves
// when it is cut off at any point, or a roll-back of it: its size lies
// between the old and the new, each block of the ranges the save writes
// holds its old bytes (zeros past the old end) or its new ones, and the rest
// of the space the file grew by is zeros. A file put at the name since (a
// copy over it, a new file that got the same inode) fits only when it holds
// the very bytes of that save, or the old ones, where the save writes.
enum class Fit { Yes, No, Failed };

Fit fit_of(int fd, const ReadJournal& j) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fit::Failed;
  const uint64_t size = uint64_t(st.st_size);
  if (!S_ISREG(st.st_mode) || size < j.old_size || size > std::max(j.old_size, j.new_size)) return Fit::No;
  // The old bytes of [at, at + n): false when the journal lacks some.
  const auto old_bytes = [&](const uint64_t at, char* out, size_t n) {
    const uint64_t end = at + n;
    auto it = std::upper_bound(j.old.begin(), j.old.end(), at, [](uint64_t a, const OldBytes& o) { return a < o.at; });
    if (it != j.old.begin()) --it;
    uint64_t pos = at;
    for (; pos < std::min(end, j.old_size); ++it) {
      if (it == j.old.end() || it->at > pos || it->at + it->bytes.size() <= pos) return false;
      const uint64_t to = std::min(end, it->at + it->bytes.size());
      std::memcpy(out + (pos - at), it->bytes.data() + (pos - it->at), size_t(to - pos));
      pos = to;
    }
    std::memset(out + (pos - at), 0, size_t(end - pos));
    return true;
  };
  std::vector<char> now, old;
  uint64_t zeros_from = j.old_size;  // the grown space before the next range
  const auto zeros_up_to = [&](uint64_t to) {
    for (; zeros_from < to;) {
      const size_t n = size_t(std::min<uint64_t>(to - zeros_from, kStepBytes));
      now.resize(n);
      if (!read_at(fd, zeros_from, now.data(), n)) return Fit::Failed;
      if (std::any_of(now.begin(), now.end(), [](char c) { return c != 0; })) return Fit::No;
      zeros_from += n;
    }
    return Fit::Yes;
  };
  for (const NewBytes& r : j.fresh) {
    if (const Fit f = zeros_up_to(std::min(r.at, size)); f != Fit::Yes) return f;
    const uint64_t end = r.at + r.length;
    for (uint64_t from = r.at; from < end;) {
      const uint64_t to = std::min(end, from / j.block * j.block + kStepBytes);
      const size_t n = size_t(to - from);
      now.resize(n);
      old.resize(n);
      if (!read_at(fd, from, now.data(), n)) return Fit::Failed;
      if (!old_bytes(from, old.data(), n)) return Fit::No;
      for (uint64_t b = from; b < to;) {
        const uint64_t stop = std::min(to, (b / j.block + 1) * j.block);
        const char* is = now.data() + (b - from);
        if (std::memcmp(is, old.data() + (b - from), size_t(stop - b)) != 0 &&
            block_hash(is, size_t(stop - b)) != r.hashes[size_t(b / j.block - r.at / j.block)])
          return Fit::No;
        b = stop;
      }
      from = to;
    }
    zeros_from = std::max(zeros_from, end);
  }
  return zeros_up_to(size);
}

// For a journal of the earlier format, which cannot tell the new bytes:
// whether the file is the old one where that save writes (its old size,
// the old bytes where it overwrites), so that there is nothing to undo.
Fit unchanged_under(int fd, const ReadJournal& j) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fit::Failed;
  if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) != j.old_size) return Fit::No;
  std::vector<char> now;
  for (const auto& o : j.old) {
    now.resize(o.bytes.size());
    if (!read_at(fd, o.at, now.data(), now.size())) return Fit::Failed;
    if (now != o.bytes) return Fit::No;
  }
  return Fit::Yes;
}

// Puts the old bytes a journal holds back into the file `fd`, cuts it to its
// old size and flushes it. False with errno set when that fails.
bool undo(int fd, const ReadJournal& j) {
  for (const auto& e : j.old)
    if (!write_at(fd, e.at, e.bytes.data(), e.bytes.size())) return false;
  return truncate_fd(fd, j.old_size) && sync_fd(fd);
}

// Waits a while for an exclusive lock on the file `fd`, so that readers of
// other processes do not see it half put back; goes on without it then.
void lock_out_readers(int fd) {
  using namespace std::chrono;
  const auto give_up = steady_clock::now() + settings_file_wait();
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EINTR || errno == EWOULDBLOCK) &&
         steady_clock::now() < give_up)
    std::this_thread::sleep_for(milliseconds(20));
}

enum class Undone { Nothing, RolledBack, Removed, KeptAside, Failed };

struct Applied {
  Undone undone = Undone::Nothing;
  fs::path kept;         // KeptAside: where the journal is now
  bool earlier = false;  // KeptAside: of the earlier format
  int error = 0;         // Failed: why
};

Applied done(Undone undone) {
  Applied a;
  a.undone = undone;
  return a;
}

Applied failed() {
  Applied a = done(Undone::Failed);
  a.error = errno;
  return a;
}

// Undoes the journal `journal` on `file` and removes it; one that does not
// fit the file is kept aside, never applied. Under the folder lock. `fd` is
// the file when the save that wrote the journal has it open and locked: a
// write of it may have failed part way through a block, and the journal is
// its own, so it is undone as it stands.
Applied apply_journal(const fs::path& journal, const fs::path& file, int fd = -1) {
  Fd jfd(::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  // Only a journal of this user's saves is applied.
  if (jfd.get() < 0 || ::fstat(jfd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
  const ReadJournal j = read_journal(jfd.get());
  if (j.unreadable) return failed();
  if (!j.complete) {
    // Written in full and flushed before the file changes: one cut short
    // means the file was not touched. Anything but a journal of ours (its
    // start not on disk yet reads as zeros) stays.
    char magic[8] = {};
    const ssize_t n = ::pread(jfd.get(), magic, sizeof magic, 0);
    constexpr char kZeros[8] = {};
    if (n > 0 && std::memcmp(magic, kHeadMagic, size_t(n)) != 0 &&
        std::memcmp(magic, kEarlierMagic, size_t(n)) != 0 && std::memcmp(magic, kZeros, size_t(n)) != 0)
      return {};
    if (!remove_file(journal)) return failed();
    sync_folder(journal);  // holds: one back after a power cut is removed again
    return done(Undone::Removed);
  }
  Fit fit = Fit::Yes;
  const bool checked = fd < 0;
  Fd own(checked ? ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : -1);
  if (checked) {
    if (own.get() < 0 && errno != ENOENT) return failed();
    fd = own.get();
    // A file that is gone fits no journal either.
    fit = !j.sound || fd < 0 ? Fit::No : j.hashed ? fit_of(fd, j) : unchanged_under(fd, j);
    if (fit == Fit::Failed) return failed();
    if (fit == Fit::Yes && !j.hashed) {
      // Nothing of the file was changed yet.
      if (!remove_file(journal)) return failed();
      sync_folder(journal);  // holds: one back after a power cut is found so again
      return done(Undone::Removed);
    }
  }
  if (fit == Fit::No) {
    fs::path kept = journal.string() + ".unused";
    struct stat taken {};
    for (int n = 2; ::lstat(kept.c_str(), &taken) == 0; ++n) kept = journal.string() + ".unused-" + std::to_string(n);
    if (!rename_file(journal, kept)) return failed();
    sync_folder(journal);  // holds: one back at its name after a power cut is kept aside again
    Applied a = done(Undone::KeptAside);
    a.kept = kept;
    a.earlier = !j.hashed;
    return a;
  }
  if (own.get() >= 0) lock_out_readers(fd);
  if (!j.sound || !undo(fd, j) || !remove_file(journal)) return failed();
  // Holds: a journal back after a power cut fits the file put back, and is
  // rolled back again to the same bytes.
  sync_folder(journal);
  return done(Undone::RolledBack);
}

// The journals beside `file` that a roll-back applies: the names saves
// create, not those kept aside.
std::vector<fs::path> journals_of(const fs::path& file) {
  const std::string prefix = prefix_of(file, "journal");
  std::vector<fs::path> out = names_with_prefix(file, prefix);
  std::erase_if(out, [&](const fs::path& p) { return p.filename().string().size() != prefix.size() + 6; });
  return out;
}

// Rolls back every journal of `file`; under the folder lock.
JournalRollBack roll_back_locked(const fs::path& file) {
  JournalRollBack said;
  std::string notes, failure;
  bool undone = false;
  const std::string save = "A save of the settings file '" + file.string() + "' that did not finish ";
  for (const fs::path& journal : journals_of(file)) {
    const Applied applied = apply_journal(journal, file);
    switch (applied.undone) {
      case Undone::RolledBack:
        if (!undone) notes += (notes.empty() ? "" : "; ") + save + "was undone: the file holds what it held before that save";
        undone = true;
        break;
      case Undone::KeptAside:
        notes += (notes.empty() ? "" : "; ") + save + "left a journal " +
                 (applied.earlier ? "of an earlier version, which cannot be checked against the file"
                                  : "that does not fit the file now at that name (it was replaced or changed since)") +
                 ": the file was left as it is, and the journal was kept as '" + applied.kept.string() + "'";
        break;
      case Undone::Failed:
        said.failed = true;
        failure = save + "could not be undone (" + std::strerror(applied.error) + "); it is tried again at the next open";
        break;
      case Undone::Removed:
      case Undone::Nothing:
        break;
    }
  }
  said.message = failure.empty() || notes.empty() ? failure + notes : failure + "; " + notes;
  return said;
}

}  // namespace

// ---- the locks

namespace {

std::atomic<long long> g_wait_ms{0};

using Clock = std::chrono::steady_clock;

// Takes the flock `how` on `fd`, trying again until `give_up`; `waiting` is
// called before the first pause. 0 once taken; EWOULDBLOCK when it was held
// elsewhere all the while; another error number when the file system
// refuses locks.
int lock_until(int fd, int how, Clock::time_point give_up, const std::function<void()>& waiting = {}) {
  for (bool told = false;;) {
    if (::flock(fd, how | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (Clock::now() >= give_up) return EWOULDBLOCK;
    if (!told && waiting) waiting();
    told = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// "in use by another program, which did not let go of it within 10 s"
std::string in_use_text(const char* what) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", double(settings_file_wait().count()) / 1000.0);
  return std::string("in use by another program, which did not ") + what + " within " + seconds + " s";
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::chrono::milliseconds settings_file_wait() {
  const long long ms = g_wait_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::seconds(10);
}

void set_settings_file_wait_for_tests(std::chrono::milliseconds wait) { g_wait_ms = wait.count(); }

SettingsFolderLock::SettingsFolderLock(const fs::path& file, std::optional<std::chrono::milliseconds> wait) {
  fd_ = ::open(folder_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0)
    throw OSError("Cannot open the folder '" + folder_of(file).string() + "': " + std::strerror(errno));
  // Another error than a lock held elsewhere: no lock support, unlocked.
  if (lock_until(fd_, LOCK_EX, Clock::now() + wait.value_or(settings_file_wait())) == EWOULDBLOCK) {
    ::close(fd_);
    fd_ = -1;
    throw InUseError("The settings file '" + file.string() + "' is " + in_use_text("finish saving it"));
  }
}

SettingsFolderLock::SettingsFolderLock(const fs::path& file, std::nullptr_t) {
  fd_ = ::open(folder_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    busy_ = true;
    return;
  }
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    busy_ = errno == EWOULDBLOCK;
    return;
  }
}

SettingsFolderLock::~SettingsFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

SettingsFileReadLock::SettingsFileReadLock(const fs::path& file, const std::function<void()>& waiting) {
  const auto give_up = Clock::now() + settings_file_wait();
  bool told = false;
  const auto tell = [&] {
    if (!told && waiting) waiting();
    told = true;
  };
  const fs::path target = settings_link_target(file);
  // What a roll-back leaves (journals of no save of ours) is no save cut off.
  std::vector<fs::path> left;
  for (;;) {
    // A save cut off on its way left its journal, before this wait or while
    // it held the file: undone first, with the file let go (the roll-back
    // keeps readers out while it puts the old bytes back).
    if (journals_of(target) != left) {
      JournalRollBack undone = roll_back_settings_journal(file);
      if (!undone.message.empty()) undone_ = std::move(undone);
      if (undone_.failed || undone_.in_use) return;
      left = journals_of(target);
    }
    // Non-blocking: a FIFO at the name must not hold the open.
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) break;
    const int error = lock_until(fd_, LOCK_SH, give_up, tell);
    if (error == EWOULDBLOCK) {
      in_use_ = true;
      break;
    }
    unsupported_ = error != 0;
    if (unsupported_) return;
    // A save that made a new file took the name meanwhile: that one is read.
    struct stat now {};
    const bool replaced = ::stat(file.c_str(), &now) == 0 && !same_file(now, st) && Clock::now() < give_up;
    if (!replaced && journals_of(target) == left) return;
    ::close(fd_);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SettingsFileReadLock::~SettingsFileReadLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SettingsFileReadLock::in_use_reason() const {
  return in_use_ ? in_use_text("let go of it") : std::string();
}

// ---- the writer

SettingsFileWriter::SettingsFileWriter(std::shared_ptr<Session> session, H5Id file)
    : session_(std::move(session)), file_(std::move(file)) {}

SettingsFileWriter::SettingsFileWriter(SettingsFileWriter&&) noexcept = default;

SettingsFileWriter& SettingsFileWriter::operator=(SettingsFileWriter&& other) noexcept {
  if (this != &other) {
    discard();
    session_ = std::move(other.session_);
    file_ = std::move(other.file_);
  }
  return *this;
}

SettingsFileWriter::~SettingsFileWriter() { discard(); }

void SettingsFileWriter::discard() noexcept {
  if (file_.valid()) {
    Hdf5Quiet quiet;
    H5Fclose(file_.release());
  }
  session_.reset();
}

SettingsFileWriter SettingsFileWriter::open(const fs::path& file) {
  Hdf5Quiet quiet;
  auto s = new_session();
  s->path = file;
  s->fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (s->fd < 0)
    throw OSError("Cannot write the settings file '" + file.string() + "': " + std::strerror(errno) +
                  "; the file was left unchanged");
  struct stat st {};
  if (::fstat(s->fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw OSError("The settings file '" + file.string() + "' is not a regular file; it was left unchanged");
  // Held exclusively from here to the end of the commit: nothing else
  // writes the file between what this save reads of it and what it writes,
  // and no reader sees it half done. (Taken only at the commit it would be
  // a conversion from a shared lock, which flock makes by letting go first.)
  for (const auto give_up = Clock::now() + settings_file_wait();;) {
    const int error = lock_until(s->fd, LOCK_EX, give_up);
    if (error == EWOULDBLOCK)
      throw OSError("Cannot save the settings file '" + file.string() + "': it is " + in_use_text("let go of it") +
                    "; the file was left unchanged");
    if (error != 0) break;  // no lock support
    // What the wait let happen: the file changed, or a new one took its name.
    ::fstat(s->fd, &st);
    struct stat now {};
    if (::stat(file.c_str(), &now) != 0)
      throw OSError("Cannot save the settings file '" + file.string() + "': it was moved or removed while the "
                    "save waited for it (" + std::strerror(errno) + "); the file was left unchanged");
    if (same_file(now, st)) break;
    ::close(s->fd);
    s->fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (s->fd < 0 || ::fstat(s->fd, &st) != 0 || !S_ISREG(st.st_mode))
      throw OSError("Cannot write the settings file '" + file.string() + "': it was replaced while the save "
                    "waited for it; the file was left unchanged");
  }
  s->device = st.st_dev;
  s->inode = st.st_ino;
  s->old_size = s->disk_end = s->eof = uint64_t(st.st_size);
  H5Id fapl = access_list(*s);
  H5Id h5(H5Fopen(file.c_str(), H5F_ACC_RDWR, fapl));
  if (!h5.valid())
    throw OSError("Cannot open the settings file '" + file.string() + "': " + hdf5_error_text() +
                  "; the file was left unchanged");
  return SettingsFileWriter(std::move(s), std::move(h5));
}

SettingsFileWriter SettingsFileWriter::create(const fs::path& file, std::optional<mode_t> mode) {
  Hdf5Quiet quiet;
  auto s = new_session();
  s->path = file;
  s->fresh = true;
  s->mode = mode;
  s->fd = create_new(file, "saving", mode ? 0600 : 0666, s->work);
  if (s->fd < 0) {
    s->work.clear();
    throw OSError("Cannot create a new settings file beside '" + file.string() + "': " + std::strerror(errno) +
                  "; the file was left unchanged");
  }
  struct stat st {};
  ::fstat(s->fd, &st);
  s->device = st.st_dev;
  s->inode = st.st_ino;
  s->disk_end = UINT64_MAX;
  H5Id fapl = access_list(*s);
  H5Id fcpl = h5detail::file_creation_list();
  H5Id h5(H5Fcreate(s->work.c_str(), H5F_ACC_TRUNC, fcpl, fapl));
  if (!h5.valid())
    throw OSError("Cannot create a new settings file for '" + file.string() + "': " + hdf5_error_text() +
                  "; the file was left unchanged");
  return SettingsFileWriter(std::move(s), std::move(h5));
}

namespace {

// The changes of `s` against the file on disk, by offset.
Changes changes_of(const Session& s) {
  Changes out;
  std::vector<char> before;
  const auto add = [&](uint64_t at, const char* p, uint64_t n) {
    if (!out.starts.empty() && out.starts.back().first + out.lengths.back() == at &&
        out.starts.back().second + out.lengths.back() == p) {
      out.lengths.back() += n;
    } else {
      out.starts.emplace_back(at, p);
      out.lengths.push_back(n);
    }
  };
  for (const auto& [start, bytes] : s.extents.ranges()) {
    const uint64_t end = start + bytes.size();
    const uint64_t old_end = std::min(end, s.old_size);
    if (start < old_end) {
      before.resize(size_t(old_end - start));
      if (!read_at(s.fd, start, before.data(), before.size())) throw OSError(std::strerror(errno));
      for (uint64_t b = start; b < old_end;) {
        const uint64_t stop = std::min(old_end, (b / kBlock + 1) * kBlock);
        const size_t at = size_t(b - start), n = size_t(stop - b);
        if (std::memcmp(before.data() + at, bytes.data() + at, n) != 0) {
          add(b, bytes.data() + at, n);
          if (!out.old.empty() && out.old.back().at + out.old.back().bytes.size() == b)
            out.old.back().bytes.insert(out.old.back().bytes.end(), before.data() + at, before.data() + at + n);
          else
            out.old.push_back({b, std::vector<char>(before.data() + at, before.data() + at + n)});
        }
        b = stop;
      }
    }
    if (end > std::max(start, s.old_size)) {
      const uint64_t from = std::max(start, s.old_size);
      add(from, bytes.data() + (from - start), end - from);
    }
  }
  return out;
}

}  // namespace

void SettingsFileWriter::commit() {
  if (!session_) throw RuntimeError("the settings file was committed twice");
  Session& s = *session_;
  const fs::path& file = s.path;
  {
    H5Id h5 = std::move(file_);
    try {
      h5.close();
    } catch (const Error& e) {
      throw OSError("Cannot save the settings file '" + file.string() + "': " + e.what() +
                    "; the file was left unchanged");
    }
  }
  if (!s.hdf5_closed)
    throw OSError("Cannot save the settings file '" + file.string() +
                  "': HDF5 did not let go of it; the file was left unchanged");

  if (s.fresh) {
    if (s.failed) save_failed(file, "cannot write the new file", s.failed);
    if (!sync_fd(s.fd)) save_failed(file, "cannot write the new file to disk", errno);
    if (s.mode && ::fchmod(s.fd, *s.mode) != 0) save_failed(file, "cannot set the new file's mode", errno);
    if (!rename_file(s.work, file)) save_failed(file, "cannot replace the file", errno);
    s.done = true;
    // Holds: a name not on disk after a power cut leaves the old file at
    // it, and the working file, which the next save removes.
    sync_folder(file);
    session_.reset();
    return;
  }

  const uint64_t new_size = s.eof;
  // What the file lost to a cut and got back as new space reads as zeros.
  if (s.disk_end < std::min(s.old_size, new_size)) s.extents.fill_gaps(s.disk_end, std::min(s.old_size, new_size));
  Changes changes;
  try {
    changes = changes_of(s);
  } catch (const OSError& e) {
    save_failed(file, std::string("cannot read it: ") + e.what(), 0);
  }
  if (changes.starts.empty() && new_size <= s.old_size) {
    session_.reset();
    return;
  }
  const uint64_t limit = size_limit();
  if (new_size > limit || journal_size(changes) > limit) save_failed(file, "", EFBIG);

  // The file is held exclusively since the open: readers are kept out
  // until it is whole.
  fs::path journal;
  Fd jfd(create_new(file, "journal", 0600, journal));
  if (jfd.get() < 0) save_failed(file, "cannot create its journal", errno);
  // The journal's name must be on disk before the file changes: a power cut
  // could take the name, and the old bytes with it, otherwise.
  if (!write_journal(jfd.get(), s, changes) || !sync_fd(jfd.get()) || !sync_folder(file)) {
    const int error = errno;
    // Holds: the file is unchanged, which a journal back after a power cut
    // fits as old.
    if (remove_file(journal)) sync_folder(file);
    save_failed(file, "cannot write its journal", error);
  }

  // From here on the old file is in the journal: a failure undoes the save.
  const auto undo_and_fail = [&](const std::string& why, int error) {
    if (apply_journal(journal, file, s.fd).undone == Undone::RolledBack) save_failed(file, why, error);
    save_failed(file, why, error, "the unfinished save is undone when the file is next opened");
  };
  int error = 0;
  if (new_size > s.old_size) {
    error = reserve(s.fd, s.old_size, new_size - s.old_size);
    // Without a reservation the file takes its new size all the same.
    if (reserves_nothing(error)) error = truncate_fd(s.fd, new_size) ? 0 : errno;
  }
  // Holes in the ranges written over are filled first as well; ranges near
  // each other in one call.
  for (size_t i = 0; !error && i < changes.starts.size() && changes.starts[i].first < s.old_size;) {
    const uint64_t at = changes.starts[i].first;
    uint64_t end = std::min(at + changes.lengths[i], s.old_size);
    for (++i; i < changes.starts.size() && changes.starts[i].first < s.old_size &&
              changes.starts[i].first - end < kStepBytes;
         ++i)
      end = std::min(changes.starts[i].first + changes.lengths[i], s.old_size);
    if (error = reserve(s.fd, at, end - at); reserves_nothing(error)) error = 0;
  }
  if (error) undo_and_fail("cannot reserve space for it", error);
  for (size_t i = 0; i < changes.starts.size(); ++i)
    if (!write_at(s.fd, changes.starts[i].first, changes.starts[i].second, changes.lengths[i]))
      undo_and_fail("cannot write it", errno);
  if (!sync_fd(s.fd)) undo_and_fail("cannot write it to disk", errno);
  if (!remove_file(journal)) undo_and_fail("cannot remove its journal", errno);
  // Past the journal the file is the new one; a tail it no longer uses goes,
  // once the journal is gone for good: a journal back after a power cut
  // rolls the save back whole, which needs the file at its old size. Else
  // the save holds: old or new after a power cut.
  if (sync_folder(file) && new_size < s.old_size) truncate_fd(s.fd, new_size);
  session_.reset();
}

JournalRollBack roll_back_settings_journal(const fs::path& given) {
  if (!settings_link_refusal(given).empty()) return {};
  const fs::path file = settings_link_target(given);
  if (journals_of(file).empty()) return {};
  try {
    SettingsFolderLock lock(file);
    return roll_back_locked(file);
  } catch (const InUseError& e) {
    // A save of another process holds the folder: its journal is live, and
    // the file is read once that save has ended, never over it.
    JournalRollBack busy;
    busy.in_use = true;
    busy.message = e.what();
    return busy;
  } catch (const OSError& e) {
    JournalRollBack failed;
    failed.failed = true;
    failed.message = std::string(e.what()) + "; a save of the settings file '" + file.string() +
                     "' that did not finish is undone when the file is next opened";
    return failed;
  }
}

JournalRollBack roll_back_settings_journal(const fs::path& file, const SettingsFolderLock&) {
  return roll_back_locked(file);
}

fs::path settings_link_target(const fs::path& file) {
  fs::path p = file;
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) break;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

std::string settings_link_refusal(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_symlink(file, ec)) return {};
  const fs::path target = settings_link_target(file);
  // HDF5's signature at the start of a file.
  static const char kSignature[8] = {'\x89', 'H', 'D', 'F', '\r', '\n', '\x1a', '\n'};
  Fd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  char head[8] = {};
  if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::pread(fd.get(), head, sizeof head, 0) == ssize_t(sizeof head) && std::memcmp(head, kSignature, 8) == 0)
    return {};
  return "The settings file '" + file.string() + "' is a link to '" + target.string() +
         "', which is not a settings file; it was left alone";
}

fs::path free_name_beside(const fs::path& file, const std::string& what) {
  fs::path made;
  const int fd = create_free(file, what, 0600, made);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(made.c_str());
  }
  return made;
}

std::vector<fs::path> working_files_beside(const fs::path& file) {
  std::vector<fs::path> out = names_with_prefix(file, prefix_of(file, "saving"));
  for (fs::path& p : names_with_prefix(file, prefix_of(file, "salvaged"))) out.push_back(std::move(p));
  return out;
}

namespace {

// Restarts the count of disk steps, on while a test asks for them.
void restart_steps() {
  g_steps = 0;
  std::lock_guard lock(g_record_mutex);
  g_counting = g_kill_step.load() > 0 || g_fail_step.load() > 0 || g_record != nullptr;
}

}  // namespace

void kill_at_commit_step_for_tests(long step) {
  g_kill_step = step;
  restart_steps();
}

void fail_commit_step_for_tests(long step, int error, uint64_t bytes) {
  g_fail_step = step;
  g_fail_error = error;
  g_fail_bytes = bytes;
  restart_steps();
}

void record_disk_operations_for_tests(std::vector<DiskOperation>* into) {
  {
    std::lock_guard lock(g_record_mutex);
    g_record = into;
  }
  restart_steps();
}

void fail_space_reservation_for_tests(int error) { g_reservation_error = error; }

}  // namespace pelorix
