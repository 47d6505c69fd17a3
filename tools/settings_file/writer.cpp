// The commit of a save in place: HDF5 writes into memory through a file
// driver of our own, and the commit puts the changed bytes on disk under the
// undo journal.
#include "tools/settings_file/settings_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "common/errors.hpp"
#include "common/file_safety.hpp"
#include "tools/hdf5_internal.hpp"
#include "tools/settings_file/disk_steps.hpp"
#include "tools/settings_file/journal.hpp"
#include "tools/settings_file/locks.hpp"

namespace pelorix {

namespace fs = std::filesystem;
using namespace settings_detail;

namespace {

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
  h5detail::push_driver_error(func, H5E_VFL, minor, text);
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

herr_t driver_read(H5FD_t* f, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buf) {
  if (h5detail::past_driver_addresses(__func__, addr, size)) return -1;
  if (!session_of(f).read(addr, static_cast<char*>(buf), size)) {
    push_error(__func__, H5E_READERROR, std::strerror(errno));
    return -1;
  }
  return 0;
}

herr_t driver_write(H5FD_t* f, H5FD_mem_t type, hid_t, haddr_t addr, size_t size, const void* buf) {
  if (h5detail::past_driver_addresses(__func__, addr, size)) return -1;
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
  c.maxaddr = h5detail::kDriverMaxAddress;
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
  static const H5FD_class_t cls = driver_class();
  static hid_t id = H5I_INVALID_HID;
  if (h5detail::registered_driver(cls, id) < 0) h5detail::fail("cannot register the settings file driver");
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

}  // namespace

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

SettingsFileWriter SettingsFileWriter::create(const fs::path& file, const struct stat* replaced, const Fill& fill) {
  Hdf5Quiet quiet;
  auto s = new_session();
  s->path = file;
  s->fresh = true;
  if (replaced) s->mode = replaced->st_mode & 07777;
  s->fd = create_new(file, "saving", replaced ? 0600 : 0666, s->work);
  if (s->fd < 0) {
    s->work.clear();
    throw OSError("Cannot create a new settings file beside '" + file.string() + "': " + std::strerror(errno) +
                  "; the file was left unchanged");
  }
  struct stat st {};
  ::fstat(s->fd, &st);
  // Root's save of another user's file leaves it that user's: its program
  // refuses a file of another owner.
  if (replaced && (st.st_uid != replaced->st_uid || st.st_gid != replaced->st_gid) &&
      ::fchown(s->fd, replaced->st_uid, replaced->st_gid) != 0)
    throw OSError("Cannot save the settings file '" + file.string() + "': a new file cannot be given its owner: " +
                  std::strerror(errno) + "; the file was left unchanged");
  s->device = st.st_dev;
  s->inode = st.st_ino;
  s->disk_end = UINT64_MAX;
  H5Id fapl = access_list(*s);
  H5Id h5;
  if (fill) {
    if (!fill(s->work)) throw RuntimeError("the new settings file for '" + file.string() + "' was not written");
    ::fstat(s->fd, &st);
    s->eof = uint64_t(st.st_size);
    h5 = H5Id(H5Fopen(s->work.c_str(), H5F_ACC_RDWR, fapl));
  } else {
    H5Id fcpl = h5detail::file_creation_list();
    h5 = H5Id(H5Fcreate(s->work.c_str(), H5F_ACC_TRUNC, fcpl, fapl));
  }
  if (!h5.valid())
    throw OSError("Cannot create a new settings file for '" + file.string() + "': " + hdf5_error_text() +
                  "; the file was left unchanged");
  return SettingsFileWriter(std::move(s), std::move(h5));
}

namespace {

// A journal holds bytes of its file alone: it gets the read access the file
// has, so that every user who may read the file tells a journal cut short,
// or one of another file, from a save under way, as root does. Its group
// reads it only as the file's group.
void readable_as(int journal, int file) {
  struct stat st {}, own {};
  if (::fstat(file, &st) != 0 || ::fstat(journal, &own) != 0) return;
  mode_t mode = 0600 | (st.st_mode & S_IROTH);
  if ((st.st_mode & S_IRGRP) && (own.st_gid == st.st_gid || ::fchown(journal, uid_t(-1), st.st_gid) == 0))
    mode |= S_IRGRP;
  ::fchmod(journal, mode);
}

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
    // Until the rename is on disk, a power cut may leave the old file at the
    // name, or none.
    if (!sync_folder(file))
      save_failed(file, "cannot write the new file's name to disk", errno,
                  "the new file took its place but may not survive a power cut");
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
  readable_as(jfd.get(), s.fd);
  // The journal's name must be on disk before the file changes: a power cut
  // could take the name, and the old bytes with it, otherwise.
  const JournalHead head{uint64_t(s.device), uint64_t(s.inode), s.old_size, s.eof};
  if (!write_journal(jfd.get(), head, changes) || !sync_fd(jfd.get()) || !sync_folder(file)) {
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
  if (error) {
    // Nothing of the file was written yet; a file system may keep what it
    // could allocate (ext4: the file grown, the disk full). The file is cut
    // back to its old size, and the journal goes.
    if (truncate_fd(s.fd, s.old_size) && sync_fd(s.fd) && remove_file(journal)) {
      sync_folder(file);  // holds: a journal back after a power cut fits the file as old
      save_failed(file, "cannot reserve space for it", error);
    }
    undo_and_fail("cannot reserve space for it", error);
  }
  for (size_t i = 0; i < changes.starts.size(); ++i)
    if (!write_at(s.fd, changes.starts[i].first, changes.starts[i].second, changes.lengths[i]))
      undo_and_fail("cannot write it", errno);
  if (!sync_fd(s.fd)) undo_and_fail("cannot write it to disk", errno);
  if (!remove_file(journal)) undo_and_fail("cannot remove its journal", errno);
  // The save is done once the journal's removal is on disk: a journal back
  // after a power cut would undo it. Where that cannot be, the save is
  // undone here, from what the journal held.
  if (!sync_folder(file)) {
    const int error = errno;
    if (put_back(s.fd, changes.old, s.old_size)) save_failed(file, "cannot write it to disk", error);
    save_failed(file, "cannot write it to disk", error, "the file may hold part of this save");
  }
  // Past the journal the file is the new one; a tail it no longer uses goes
  // (a journal back after a power cut would have needed the file at its old
  // size to roll the save back whole).
  if (new_size < s.old_size) truncate_fd(s.fd, new_size);
  session_.reset();
}

}  // namespace pelorix
