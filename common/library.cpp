#include "common/library.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/errors.hpp"
#include "common/file_safety.hpp"

namespace fs = std::filesystem;

namespace pelorix {
namespace {

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
#error "the ELF machine of this build is not known"
#endif
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kByteOrder =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool read_at(int fd, void* out, size_t bytes, uint64_t offset) {
  return pread(fd, out, bytes, off_t(offset)) == ssize_t(bytes);
}

std::atomic<void (*)(const std::string&)> refused_library_reporter{nullptr};

}  // namespace

std::string library_file_problem(const fs::path& path) {
  // Non-blocking, so that a FIFO in the library's place cannot hold the open.
  const FileDescriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return std::string("cannot open: ") + std::strerror(errno);
  struct stat st {};
  if (fstat(file.fd, &st) != 0) return std::string("cannot open: ") + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  const uint64_t size = uint64_t(st.st_size);
  auto truncated = [&](uint64_t needed) {
    return "file is truncated (" + std::to_string(size) + " of " + std::to_string(needed) +
           " bytes)";
  };

  ElfW(Ehdr) header{};
  const ssize_t got = pread(file.fd, &header, sizeof header, 0);
  if (got < SELFMAG || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return "not an ELF file";
  if (got > EI_CLASS && header.e_ident[EI_CLASS] != kClass)
    return kClass == ELFCLASS64 ? "not a 64-bit library" : "not a 32-bit library";
  if (size_t(got) < sizeof header) return truncated(sizeof header);
  if (header.e_ident[EI_DATA] != kByteOrder) return "built for another byte order";
  if (header.e_machine != kMachine)
    return "built for another machine (ELF machine " + std::to_string(header.e_machine) + ")";
  if (header.e_type != ET_DYN) return "not a shared library";
  if (header.e_phnum == 0 || header.e_phentsize != sizeof(ElfW(Phdr)))
    return "damaged ELF header (program header table)";

  // dlopen maps every segment the program headers name; a part of one past
  // the end of the file faults (SIGBUS) when it is first touched.
  const uint64_t table_bytes = uint64_t(header.e_phnum) * sizeof(ElfW(Phdr));
  if (header.e_phoff > size || table_bytes > size - header.e_phoff)
    return truncated(header.e_phoff + table_bytes);
  std::vector<ElfW(Phdr)> segments(header.e_phnum);
  if (!read_at(file.fd, segments.data(), table_bytes, header.e_phoff))
    return truncated(header.e_phoff + table_bytes);
  uint64_t needed = 0;
  for (const auto& s : segments) {
    if (s.p_filesz == 0) continue;
    if (s.p_offset > UINT64_MAX - s.p_filesz) return "damaged ELF header (segment offset)";
    needed = std::max<uint64_t>(needed, s.p_offset + s.p_filesz);
  }
  if (needed > size) return truncated(needed);
  return {};
}

SharedLibrary::SharedLibrary(const fs::path& path) : path_(path) {
  if (!path.is_absolute()) throw OSError("library path must be absolute: " + path.string());
  if (const std::string problem = untrusted_file_problem(path); !problem.empty()) {
    const std::string message = "Refused to load " + path.string() + ": " + problem;
    if (const auto report = refused_library_reporter.load()) report(message);
    throw OSError(message);
  }
  if (const std::string problem = library_file_problem(path); !problem.empty())
    throw OSError(path.string() + ": " + problem);
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* err = dlerror();
    throw OSError(err ? err : ("cannot load " + path.string()));
  }
}

SharedLibrary::~SharedLibrary() {
  if (handle_) dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

void set_refused_library_reporter(void (*report)(const std::string& message)) {
  refused_library_reporter.store(report);
}

namespace {
struct SearchList {
  std::mutex mutex;
  std::vector<fs::path> dirs;
};
SearchList& search_list() {
  static SearchList s;
  return s;
}
}  // namespace

void register_library_directory(const fs::path& dir) {
  if (!dir.is_absolute()) return;  // the current directory is never searched
  auto& s = search_list();
  std::lock_guard lock(s.mutex);
  if (std::find(s.dirs.begin(), s.dirs.end(), dir) == s.dirs.end()) s.dirs.push_back(dir);
}

std::vector<fs::path> library_directories() {
  auto& s = search_list();
  std::lock_guard lock(s.mutex);
  return s.dirs;
}

fs::path find_library_file(const std::string& file_name, const std::vector<fs::path>& dirs) {
  for (const auto& d : dirs) {
    if (!d.is_absolute()) continue;
    std::error_code ec;
    fs::path candidate = d / file_name;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return {};
}

SharedLibraryPtr load_library(const std::string& file_name, const std::vector<fs::path>& dirs) {
  fs::path path(file_name);
  if (!path.is_absolute()) {
    if (file_name.find('/') != std::string::npos)
      throw FileNotFoundError("library name must be a bare file name: " + file_name);
    path = find_library_file(file_name, dirs);
    if (path.empty()) path = find_library_file(file_name, library_directories());
    if (path.empty()) throw FileNotFoundError("Could not find " + file_name);
  }
  return std::make_shared<SharedLibrary>(path);
}

}  // namespace pelorix
