// HDF5's file driver for files on disk, as its own POSIX driver does it,
// but with the file opened close-on-exec: HDF5's own driver opens it without,
// and a program another thread starts while HDF5 is still inside its open
// would inherit the descriptor, and with it the file's lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>

#include "tools/hdf5_internal.hpp"

namespace pelorix::h5detail {

namespace {

// One open file. pub must stay the first member, since plain() casts HDF5's pointer back to this
// struct. eoa is the end HDF5 has set for its addresses, eof the end of the file on disk as far as
// this driver knows; file_truncate makes them equal.
struct PlainFile {
  H5FD_t pub;  // first: HDF5 sees this part
  int fd;
  haddr_t eoa, eof;
  dev_t device;
  ino_t inode;
  bool ignore_disabled_locks;
};

PlainFile& plain(H5FD_t* f) { return *reinterpret_cast<PlainFile*>(f); }
const PlainFile& plain(const H5FD_t* f) { return *reinterpret_cast<const PlainFile*>(f); }

// Returns null on failure, with no descriptor left open.
H5FD_t* file_open(const char* name, unsigned flags, hid_t fapl, haddr_t maxaddr) {
  if (!name || !*name || maxaddr == 0 || maxaddr > kDriverMaxAddress) {
    push_driver_error(__func__, H5E_ARGS, H5E_BADVALUE, "invalid file name or address space");
    return nullptr;
  }
  int how = (flags & H5F_ACC_RDWR) ? O_RDWR : O_RDONLY;
  if (flags & H5F_ACC_TRUNC) how |= O_TRUNC;
  if (flags & H5F_ACC_CREAT) how |= O_CREAT;
  if (flags & H5F_ACC_EXCL) how |= O_EXCL;
  const int fd = ::open(name, how | O_CLOEXEC, 0666);
  if (fd < 0) {
    push_driver_error(__func__, H5E_FILE, H5E_CANTOPENFILE, std::strerror(errno));
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error text is taken before close, which may change errno.
    push_driver_error(__func__, H5E_FILE, H5E_BADFILE, std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  // HDF5 hands out both settings, but only the second is kept, for file_lock and file_unlock.
  // Without a valid access list it stays false.
  hbool_t use_locks = true, ignore_disabled = false;
  if (fapl >= 0) H5Pget_file_locking(fapl, &use_locks, &ignore_disabled);
  // nothrow because the caller is C code, through which no exception may pass. The braces zero the
  // struct, so eoa starts at 0.
  auto* file = new (std::nothrow) PlainFile{};
  if (!file) {
    ::close(fd);
    return nullptr;
  }
  file->fd = fd;
  file->eof = haddr_t(st.st_size);
  file->device = st.st_dev;
  file->inode = st.st_ino;
  file->ignore_disabled_locks = ignore_disabled;
  return &file->pub;
}

herr_t file_close(H5FD_t* f) {
  // Copied out first, as the struct is gone by the time the descriptor is closed.
  const int fd = plain(f).fd;
  delete &plain(f);
  if (::close(fd) != 0) {
    push_driver_error(__func__, H5E_IO, H5E_CANTCLOSEFILE, std::strerror(errno));
    return -1;
  }
  return 0;
}

// Device and inode tell files apart, not names, so two hard links to one file compare equal.
int file_cmp(const H5FD_t* a, const H5FD_t* b) {
  const PlainFile &x = plain(a), &y = plain(b);
  if (x.device != y.device) return x.device < y.device ? -1 : 1;
  if (x.inode != y.inode) return x.inode < y.inode ? -1 : 1;
  return 0;
}

herr_t file_query(const H5FD_t*, unsigned long* flags) {
  if (flags)
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
             H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_POSIX_COMPAT_HANDLE | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
  return 0;
}

haddr_t file_get_eoa(const H5FD_t* f, H5FD_mem_t) { return plain(f).eoa; }

herr_t file_set_eoa(H5FD_t* f, H5FD_mem_t, haddr_t addr) {
  plain(f).eoa = addr;
  return 0;
}

haddr_t file_get_eof(const H5FD_t* f, H5FD_mem_t) { return plain(f).eof; }

// The handle points into the PlainFile and is valid only until file_close.
herr_t file_get_handle(H5FD_t* f, hid_t, void** handle) {
  if (!handle) return -1;
  *handle = &plain(f).fd;
  return 0;
}

// Past the end of the file a read gets zeros, as from HDF5's own driver.
herr_t file_read(H5FD_t* f, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buffer) {
  // Keeps every address below within the range of off_t.
  if (past_driver_addresses(__func__, addr, size)) return -1;
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    // At most 1 GiB per call, as the system limits the size of one transfer; the loop also picks
    // up after short reads.
    const ssize_t n = ::pread(plain(f).fd, out, std::min<size_t>(size, size_t(1) << 30), off_t(addr));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      push_driver_error(__func__, H5E_IO, H5E_READERROR, std::strerror(errno));
      return -1;
    }
    if (n == 0) break;
    out += n;
    addr += haddr_t(n);
    size -= size_t(n);
  }
  // Whatever the loop left unread lies past the end. Reading 40 bytes at address 80 of a 100-byte
  // file gets 20 from disk and 20 zeros; after a full read the size is 0 here.
  std::memset(out, 0, size);
  return 0;
}

herr_t file_write(H5FD_t* f, H5FD_mem_t, hid_t, haddr_t addr, size_t size, const void* buffer) {
  if (past_driver_addresses(__func__, addr, size)) return -1;
  const auto* in = static_cast<const char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pwrite(plain(f).fd, in, std::min<size_t>(size, size_t(1) << 30), off_t(addr));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as a failure, or the loop would never end.
    if (n <= 0) {
      push_driver_error(__func__, H5E_IO, H5E_WRITEERROR, n < 0 ? std::strerror(errno) : "nothing written");
      return -1;
    }
    in += n;
    addr += haddr_t(n);
    size -= size_t(n);
    // Raised after each piece, so eof is right even when a later piece fails. Writing inside the
    // file leaves it alone.
    plain(f).eof = std::max(plain(f).eof, addr);
  }
  return 0;
}

// Works in both directions: with eof 4096 and eoa 2048 the file is cut to 2048, and with eoa 8192
// it grows, the new part reading as zeros.
herr_t file_truncate(H5FD_t* f, hid_t, hbool_t) {
  PlainFile& file = plain(f);
  if (file.eoa == file.eof) return 0;
  if (::ftruncate(file.fd, off_t(file.eoa)) != 0) {
    push_driver_error(__func__, H5E_IO, H5E_SEEKERROR, std::strerror(errno));
    return -1;
  }
  file.eof = file.eoa;
  return 0;
}

herr_t file_lock(H5FD_t* f, hbool_t rw) {
  // LOCK_NB makes a lock held elsewhere an error at once instead of a wait.
  if (::flock(plain(f).fd, (rw ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return 0;
  // A file system without locks, where HDF5 was told to go on without them.
  if (errno == ENOSYS && plain(f).ignore_disabled_locks) return 0;
  push_driver_error(__func__, H5E_FILE, H5E_CANTLOCKFILE, std::strerror(errno));
  return -1;
}

herr_t file_unlock(H5FD_t* f) {
  if (::flock(plain(f).fd, LOCK_UN) == 0) return 0;
  if (errno == ENOSYS && plain(f).ignore_disabled_locks) return 0;
  push_driver_error(__func__, H5E_FILE, H5E_CANTUNLOCKFILE, std::strerror(errno));
  return -1;
}

H5FD_class_t driver_class() {
  // Zeroed first, so the callbacks not set below stay null.
  H5FD_class_t c{};
  c.name = "pelorix_file";
  c.maxaddr = kDriverMaxAddress;
  c.fc_degree = H5F_CLOSE_WEAK;
  c.open = file_open;
  c.close = file_close;
  c.cmp = file_cmp;
  c.query = file_query;
  c.get_eoa = file_get_eoa;
  c.set_eoa = file_set_eoa;
  c.get_eof = file_get_eof;
  c.get_handle = file_get_handle;
  c.read = file_read;
  c.write = file_write;
  c.truncate = file_truncate;
  c.lock = file_lock;
  c.unlock = file_unlock;
  // The macro is a brace list, which can initialise an array but not be assigned to the member,
  // hence the copy.
  const H5FD_mem_t dichotomy[] = H5FD_FLMAP_DICHOTOMY;
  std::copy(std::begin(dichotomy), std::end(dichotomy), std::begin(c.fl_map));
  return c;
}

}  // namespace

void push_driver_error(const char* func, H5E_major_t major, H5E_minor_t minor, const char* text) {
  // The text goes through "%s", so a percent sign in it is not taken for a format.
  H5Epush2(H5E_DEFAULT, __FILE__, func, __LINE__, H5E_ERR_CLS, major, minor, "%s", text);
}

bool past_driver_addresses(const char* func, haddr_t addr, size_t size) {
  // Subtracting from the limit avoids the overflow that addr + size could have; the first test
  // keeps the subtraction from wrapping. At 10 below the limit, a size of 10 fits and 11 does not.
  if (addr <= kDriverMaxAddress && size <= kDriverMaxAddress - addr) return false;
  push_driver_error(func, H5E_ARGS, H5E_OVERFLOW, "address past the end of the file");
  return true;
}

hid_t registered_driver(const H5FD_class_t& cls, hid_t& id) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // An id kept from before the library was closed no longer names a driver, so its type is checked
  // too. The check and the registration share one lock, so two threads do not both register.
  if (id < 0 || H5Iget_type(id) != H5I_VFL) id = H5FDregister(&cls);
  return id;
}

hid_t file_driver() {
  static const H5FD_class_t cls = driver_class();
  static hid_t id = H5I_INVALID_HID;
  return registered_driver(cls, id);
}

}  // namespace pelorix::h5detail
