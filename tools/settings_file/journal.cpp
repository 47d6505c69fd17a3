#include "tools/settings_file/journal.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "common/file_safety.hpp"
#include "tools/settings_file/disk_steps.hpp"
#include "tools/settings_file/locks.hpp"

namespace pelorix {

namespace fs = std::filesystem;

namespace settings_detail {

namespace {

// The journal's format. Header: magic, the file's device and inode (a hint
// only), its old size, its new size, the size of the blocks hashed (a
// sector; 4096 in journals of versions that hashed pages). Entries: offset,
// length, kind, then for a range the save overwrites its old bytes (kind 0),
// for every range it writes a 64-bit hash of the new bytes of each block of
// it, the range cut at multiples of the block size (kind 1). Trailer: magic,
// entry count, CRC-32 of all before it. All numbers are 64-bit little-endian
// (the CRC widened). A journal of the earlier format ("PLXUNDO1") has a
// header without new size and block size, and entries of offset, length and
// old bytes alone.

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


}  // namespace

bool put_back(int fd, const std::vector<OldBytes>& old, uint64_t old_size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const bool grown = uint64_t(st.st_size) > old_size;
  // The cut is on disk before any old byte goes back: a power cut never
  // leaves the sector at the old end put back, the new bytes past it still there.
  if (grown && (!truncate_fd(fd, old_size) || !sync_fd(fd))) return false;
  for (const auto& e : old)
    if (!write_at(fd, e.at, e.bytes.data(), e.bytes.size())) return false;
  return (grown || truncate_fd(fd, old_size)) && sync_fd(fd);
}

uint64_t journal_size(const Changes& c) {
  uint64_t n = kHeadSize + kTailSize;
  for (const auto& o : c.old) n += kEntryHead + o.bytes.size();
  for (size_t i = 0; i < c.starts.size(); ++i)
    n += kEntryHead + 8 * blocks_in(c.starts[i].first, c.lengths[i], kSector);
  return n;
}

bool write_journal(int fd, const JournalHead& h, const Changes& c) {
  JournalWriter j(fd);
  std::string head(kHeadMagic, 8);
  put64(head, h.device);
  put64(head, h.inode);
  put64(head, h.old_size);
  put64(head, h.new_size);
  put64(head, kSector);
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
      const uint64_t stop = std::min(end, (b / kSector + 1) * kSector);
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

namespace {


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
// between the old and the new, each block (sector) of the ranges the save
// writes holds its old bytes (zeros past the old end) or its new ones, as a
// power cut leaves it, and the rest of the space the file grew by is zeros.
// What lies past the file's end is missing, not different: a roll-back cuts
// a grown file to its old size first, and the block that cut goes through
// may still hold new bytes before it, which the hash of the whole block
// cannot tell. One block may hold neither its old bytes nor its new ones:
// a write torn inside a sector, by a disk that does not write sectors whole.
// A file put at the name since (a copy over it, a new file that got the same
// inode) fits only when it holds the very bytes of that save, or the old
// ones, where the save writes, but for that one block.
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
  bool torn = false;
  for (const NewBytes& r : j.fresh) {
    if (const Fit f = zeros_up_to(std::min(r.at, size)); f != Fit::Yes) return f;
    const uint64_t end = r.at + r.length, there = std::min(end, size);
    for (uint64_t from = r.at; from < there;) {
      const uint64_t to = std::min(there, from / j.block * j.block + kStepBytes);
      const size_t n = size_t(to - from);
      now.resize(n);
      old.resize(n);
      if (!read_at(fd, from, now.data(), n)) return Fit::Failed;
      if (!old_bytes(from, old.data(), n)) return Fit::No;
      for (uint64_t b = from; b < to;) {
        const uint64_t whole = std::min(end, (b / j.block + 1) * j.block), stop = std::min(to, whole);
        const char* is = now.data() + (b - from);
        const bool fits =
            std::memcmp(is, old.data() + (b - from), size_t(stop - b)) == 0 ||
            (stop < whole ? size == j.old_size
                          : block_hash(is, size_t(stop - b)) == r.hashes[size_t(b / j.block - r.at / j.block)]);
        if (!fits && std::exchange(torn, true)) return Fit::No;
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

Applied foreign(uid_t owner) {
  Applied a = done(Undone::Foreign);
  a.owner = owner;
  return a;
}

// Whether another user's journal `j` (complete) may stand for a save that
// changed `file` part way: it fits the file, or it cannot be told.
bool may_have_changed(const fs::path& file, const ReadJournal& j) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return errno != ENOENT;
  if (!j.sound) return false;
  // A journal of the earlier format tells only whether the file is the old one.
  return j.hashed ? fit_of(fd.get(), j) != Fit::No : unchanged_under(fd.get(), j) != Fit::Yes;
}

// "bob", or "uid 1001" for a user without a name.
std::string user_name(uid_t uid) {
  passwd entry{}, *found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return "uid " + std::to_string(uid);
}

}  // namespace

Applied apply_journal(const fs::path& journal, const fs::path& file, int fd) {
  Fd jfd(::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  // Only a journal of this user's saves is applied. Another user's that this
  // process may not even read may hold a save cut off half way.
  if (jfd.get() < 0)
    return errno == EACCES && ::lstat(journal.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != ::geteuid()
               ? foreign(st.st_uid)
               : Applied{};
  if (::fstat(jfd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const ReadJournal j = read_journal(jfd.get());
  if (j.unreadable) return failed();
  // Another user's save cut short before its journal was complete never
  // changed the file, nor did one whose journal fits no file at the name.
  if (st.st_uid != ::geteuid()) return j.complete && may_have_changed(file, j) ? foreign(st.st_uid) : Applied{};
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
  if (!j.sound || !put_back(fd, j.old, j.old_size) || !remove_file(journal)) return failed();
  // Holds: a journal back after a power cut fits the file put back, and is
  // rolled back again to the same bytes.
  sync_folder(journal);
  return done(Undone::RolledBack);
}

std::vector<fs::path> journals_of(const fs::path& file) {
  const std::string prefix = prefix_of(file, "journal");
  std::vector<fs::path> out = names_with_prefix(file, prefix);
  std::erase_if(out, [&](const fs::path& p) { return p.filename().string().size() != prefix.size() + 6; });
  return out;
}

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
      case Undone::Foreign:
        said.failed = true;
        said.owner = user_name(applied.owner);
        failure = "The settings file '" + file.string() + "' holds a save of user '" + said.owner +
                  "' that did not finish, which only that user's program may undo (from '" + journal.string() +
                  "'): until then the file may hold part of that save";
        break;
      case Undone::Removed:
      case Undone::Nothing:
        break;
    }
  }
  said.message = failure.empty() || notes.empty() ? failure + notes : failure + "; " + notes;
  return said;
}


}  // namespace settings_detail

using namespace settings_detail;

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

}  // namespace pelorix
