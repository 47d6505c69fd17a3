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
#include "tools/hdf5_internal.hpp"

namespace pelorix {

namespace fs = std::filesystem;

namespace {

// ---- disk steps, counted for the tests that stop a commit at each one

std::atomic<long> g_steps{0};
std::atomic<long> g_kill_step{0};
std::atomic<int> g_reservation_error{0};

// Counts one disk step; true when the test asks the process to die there,
// once it has done half of the step.
bool dies_here() {
  const long kill = g_kill_step.load();
  return kill > 0 && ++g_steps == kill;
}

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

constexpr size_t kStepBytes = size_t(1) << 20;

// Writes all of `n` bytes at `at`, in steps of at most 1 MiB; false with
// errno set when a write fails.
bool write_at(int fd, uint64_t at, const char* p, size_t n) {
  while (n > 0) {
    size_t piece = std::min(n, kStepBytes);
    const bool last = dies_here();
    if (last) piece = std::max<size_t>(piece / 2, 1);
    const ssize_t w = ::pwrite(fd, p, piece, off_t(at));
    if (last) die();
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

bool sync_fd(int fd) {
  if (dies_here()) die();
  return ::fsync(fd) == 0;
}

bool truncate_fd(int fd, uint64_t size) {
  if (dies_here()) die();
  return ::ftruncate(fd, off_t(size)) == 0;
}

bool remove_file(const fs::path& p) {
  if (dies_here()) die();
  return ::unlink(p.c_str()) == 0 || errno == ENOENT;
}

// Reserves [at, at + n) of the file: blocks are allocated, the size grows
// to cover it. The error number, or 0.
int reserve(int fd, uint64_t at, uint64_t n) {
  if (dies_here()) die();
  if (const int injected = g_reservation_error.load()) return injected;
  int error = 0;
  do error = ::posix_fallocate(fd, off_t(at), off_t(n));
  while (error == EINTR);
  return error;
}

// The most this process may make a file, by its file-size limit.
uint64_t size_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return uint64_t(limit.rlim_cur);
}

bool no_space(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

fs::path folder_of(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

void sync_folder(const fs::path& file) {
  Fd dir(::open(folder_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) sync_fd(dir.get());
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
      else if (::ftruncate(fd, off_t(eoa)) != 0)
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
// Header: magic, the file's device and inode, its old size. Entries: offset,
// length, old bytes. Trailer: magic, entry count, CRC-32 of all before it.
// All numbers are 64-bit little-endian (the CRC widened).

constexpr char kHeadMagic[8] = {'P', 'L', 'X', 'U', 'N', 'D', 'O', '1'};
constexpr char kTailMagic[8] = {'P', 'L', 'X', 'U', 'N', 'D', 'O', 'E'};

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

// A journal file being written; each write counted as a disk step.
class JournalWriter {
 public:
  explicit JournalWriter(int fd) : fd_(fd) {}
  bool add(const char* p, size_t n) {
    crc_ = ::crc32_z(crc_, reinterpret_cast<const Bytef*>(p), n);
    const bool ok = write_at(fd_, at_, p, n);
    at_ += n;
    return ok;
  }
  bool add(const std::string& s) { return add(s.data(), s.size()); }
  uLong crc() const { return crc_; }

 private:
  int fd_;
  uint64_t at_ = 0;
  uLong crc_ = ::crc32_z(0, nullptr, 0);
};

constexpr uint64_t kHeadSize = 32, kEntryHead = 16, kTailSize = 24;

uint64_t journal_size(const std::vector<OldBytes>& old) {
  uint64_t n = kHeadSize + kTailSize;
  for (const auto& o : old) n += kEntryHead + o.bytes.size();
  return n;
}

bool write_journal(int fd, const Session& s, const std::vector<OldBytes>& old) {
  JournalWriter j(fd);
  std::string head(kHeadMagic, 8);
  put64(head, uint64_t(s.device));
  put64(head, uint64_t(s.inode));
  put64(head, s.old_size);
  if (!j.add(head)) return false;
  for (const auto& o : old) {
    std::string entry;
    put64(entry, o.at);
    put64(entry, o.bytes.size());
    if (!j.add(entry) || !j.add(o.bytes.data(), o.bytes.size())) return false;
  }
  std::string tail(kTailMagic, 8);
  put64(tail, old.size());
  put64(tail, j.crc());
  return j.add(tail);
}

// A journal as read back: complete, or cut short (nothing to undo).
struct ReadJournal {
  bool complete = false;
  uint64_t device = 0, inode = 0, old_size = 0;
  std::vector<OldBytes> entries;
};

ReadJournal read_journal(int fd) {
  ReadJournal out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || uint64_t(st.st_size) < kHeadSize + kTailSize) return out;
  const uint64_t size = uint64_t(st.st_size);
  std::vector<char> all(size);
  if (!read_at(fd, 0, all.data(), all.size())) return out;
  const char* p = all.data();
  if (std::memcmp(p, kHeadMagic, 8) != 0) return out;
  const char* tail = p + size - kTailSize;
  if (std::memcmp(tail, kTailMagic, 8) != 0) return out;
  if (::crc32_z(::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(p), size - kTailSize) != get64(tail + 16))
    return out;
  out.device = get64(p + 8);
  out.inode = get64(p + 16);
  out.old_size = get64(p + 24);
  const uint64_t count = get64(tail + 8);
  uint64_t at = kHeadSize;
  for (uint64_t i = 0; i < count; ++i) {
    if (size - kTailSize - at < kEntryHead) return {};
    const uint64_t offset = get64(p + at), length = get64(p + at + 8);
    at += kEntryHead;
    if (size - kTailSize - at < length) return {};
    out.entries.push_back({offset, std::vector<char>(p + at, p + at + length)});
    at += length;
  }
  out.complete = at == size - kTailSize;
  return out;
}

// Puts the old bytes a journal holds back into the file `fd`, cuts it to its
// old size and flushes it. False with errno set when that fails.
bool undo(int fd, const ReadJournal& j) {
  for (const auto& e : j.entries)
    if (!write_at(fd, e.at, e.bytes.data(), e.bytes.size())) return false;
  return truncate_fd(fd, j.old_size) && sync_fd(fd);
}

enum class Undone { Nothing, RolledBack, Removed, Failed };

// Waits a while for an exclusive lock on the file `fd`, so that readers of
// other processes do not see it half put back; goes on without it then.
void lock_out_readers(int fd) {
  using namespace std::chrono;
  const auto give_up = steady_clock::now() + seconds(10);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EINTR || errno == EWOULDBLOCK) &&
         steady_clock::now() < give_up)
    std::this_thread::sleep_for(milliseconds(20));
}

// Undoes the journal `journal` on `file` and removes it. Under the folder
// lock; `fd` is the file when the caller has it open and locked.
Undone apply_journal(const fs::path& journal, const fs::path& file, int fd = -1) {
  Fd jfd(::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (jfd.get() < 0 || ::fstat(jfd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Undone::Nothing;
  const ReadJournal j = read_journal(jfd.get());
  if (!j.complete) {
    // Written in full and flushed before the file changes: one cut short
    // means the file was not touched. Anything but a journal of ours stays.
    char magic[8] = {};
    const ssize_t n = ::pread(jfd.get(), magic, sizeof magic, 0);
    if (n > 0 && std::memcmp(magic, kHeadMagic, size_t(n)) != 0) return Undone::Nothing;
    if (!remove_file(journal)) return Undone::Failed;
    sync_folder(journal);
    return Undone::Removed;
  }
  Fd own(fd >= 0 ? -1 : ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd < 0) fd = own.get();
  struct stat fst {};
  if (fd < 0 || ::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || uint64_t(fst.st_dev) != j.device ||
      uint64_t(fst.st_ino) != j.inode) {
    if (fd < 0 && errno != ENOENT) return Undone::Failed;
    // The file it was made for no longer has this name.
    if (!remove_file(journal)) return Undone::Failed;
    sync_folder(journal);
    return Undone::Removed;
  }
  if (own.get() >= 0) lock_out_readers(fd);
  if (!undo(fd, j)) return Undone::Failed;
  if (!remove_file(journal)) return Undone::Failed;
  sync_folder(journal);
  return Undone::RolledBack;
}

// Rolls back every journal of `file`; under the folder lock.
JournalRollBack roll_back_locked(const fs::path& file) {
  JournalRollBack said;
  for (const fs::path& journal : names_with_prefix(file, prefix_of(file, "journal"))) {
    switch (apply_journal(journal, file)) {
      case Undone::RolledBack:
        if (!said.failed)
          said.message = "A save of the settings file '" + file.string() +
                         "' that did not finish was undone: the file holds what it held before that save";
        break;
      case Undone::Failed:
        said.failed = true;
        said.message = "A save of the settings file '" + file.string() +
                       "' that did not finish could not be undone (" + std::strerror(errno) +
                       "); it is tried again at the next open";
        break;
      case Undone::Removed:
      case Undone::Nothing:
        break;
    }
  }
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
    throw OSError("The settings file '" + file.string() + "' is " + in_use_text("finish saving it"));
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
  for (;;) {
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
    // A save that made a new file took the name meanwhile: that one is read.
    struct stat now {};
    if (unsupported_ || ::stat(file.c_str(), &now) != 0 || same_file(now, st) || Clock::now() >= give_up) return;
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
  s->fd = create_free(file, "saving", mode ? 0600 : 0666, s->work);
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

// The byte ranges of `s` that differ from the file on disk, in blocks of
// 4 KiB, with the old bytes of those the file had; what lies past the old
// end is new and all written.
struct Changes {
  std::vector<std::pair<uint64_t, const char*>> starts;  // offset, new bytes
  std::vector<uint64_t> lengths;
  std::vector<OldBytes> old;
};

Changes changes_of(const Session& s) {
  constexpr uint64_t kBlock = 4096;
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
    if (dies_here()) die();
    if (::rename(s.work.c_str(), file.c_str()) != 0) save_failed(file, "cannot replace the file", errno);
    s.done = true;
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
  if (new_size > limit || journal_size(changes.old) > limit) save_failed(file, "", EFBIG);

  // The file is held exclusively since the open: readers are kept out
  // until it is whole.
  fs::path journal;
  Fd jfd(create_free(file, "journal", 0600, journal));
  if (jfd.get() < 0) save_failed(file, "cannot create its journal", errno);
  const auto drop_journal = [&] {
    ::unlink(journal.c_str());
    sync_folder(file);
  };
  if (!write_journal(jfd.get(), s, changes.old) || !sync_fd(jfd.get())) {
    const int error = errno;
    drop_journal();
    save_failed(file, "cannot write its journal", error);
  }
  sync_folder(file);

  // From here on the old file is in the journal: a failure undoes the save.
  const auto undo_and_fail = [&](const std::string& why, int error) {
    const Undone undone = apply_journal(journal, file, s.fd);
    if (undone == Undone::RolledBack || undone == Undone::Removed) save_failed(file, why, error);
    save_failed(file, why, error, "the unfinished save is undone when the file is next opened");
  };
  int error = 0;
  if (new_size > s.old_size) error = reserve(s.fd, s.old_size, new_size - s.old_size);
  // Holes in the ranges written over are filled first as well; ranges near
  // each other in one call.
  for (size_t i = 0; !error && i < changes.starts.size() && changes.starts[i].first < s.old_size;) {
    const uint64_t at = changes.starts[i].first;
    uint64_t end = std::min(at + changes.lengths[i], s.old_size);
    for (++i; i < changes.starts.size() && changes.starts[i].first < s.old_size &&
              changes.starts[i].first - end < kStepBytes;
         ++i)
      end = std::min(changes.starts[i].first + changes.lengths[i], s.old_size);
    error = reserve(s.fd, at, end - at);
  }
  if (error) undo_and_fail("", error);
  for (size_t i = 0; i < changes.starts.size(); ++i)
    if (!write_at(s.fd, changes.starts[i].first, changes.starts[i].second, changes.lengths[i]))
      undo_and_fail("cannot write it", errno);
  if (!sync_fd(s.fd)) undo_and_fail("cannot write it to disk", errno);
  if (!remove_file(journal)) undo_and_fail("cannot remove its journal", errno);
  sync_folder(file);
  // Past the journal the file is the new one; a tail it no longer uses goes.
  if (new_size < s.old_size) truncate_fd(s.fd, new_size);
  session_.reset();
}

JournalRollBack roll_back_settings_journal(const fs::path& given) {
  if (!settings_link_refusal(given).empty()) return {};
  const fs::path file = settings_link_target(given);
  if (names_with_prefix(file, prefix_of(file, "journal")).empty()) return {};
  try {
    SettingsFolderLock lock(file);
    return roll_back_locked(file);
  } catch (const OSError&) {
    // A save of another process holds the folder: its journal is live, and
    // the file is read once that save has ended, never over it.
    JournalRollBack busy;
    busy.in_use = true;
    busy.message = "The settings file '" + file.string() + "' is " + in_use_text("finish saving it");
    return busy;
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

void kill_at_commit_step_for_tests(long step) {
  g_steps = 0;
  g_kill_step = step;
}

void fail_space_reservation_for_tests(int error) { g_reservation_error = error; }

}  // namespace pelorix
