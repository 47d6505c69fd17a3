// Native libraries loaded by file name from the program's own folders, never
// from the current directory: an ordered search list of absolute folders.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pelorix {

class SharedLibrary {
 public:
  // Loads the library at an absolute path. OSError naming the path when the
  // file is refused as untrusted (untrusted_file_problem; also reported
  // through the refusal reporter) or is no whole shared library of this
  // machine (library_file_problem), else with dlerror's text when it cannot
  // be loaded.
  explicit SharedLibrary(const std::filesystem::path& path);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The export's address, or nullptr when the library lacks it.
  void* symbol(const char* name) const;
  template <class Fn>
  Fn function(const char* name) const {
    return reinterpret_cast<Fn>(symbol(name));
  }

 private:
  std::filesystem::path path_;
  void* handle_ = nullptr;
};

using SharedLibraryPtr = std::shared_ptr<SharedLibrary>;

// Why the file cannot be loaded as a shared library of this program's machine
// and word size ("file is truncated (...)", "not an ELF file", "not a regular
// file", ...); empty when it is a regular ELF shared library whose segments
// all lie within the file. Reads the headers only.
std::string library_file_problem(const std::filesystem::path& path);

// Where a library refused as untrusted is reported, besides the error the
// load throws, so that a caller that only notes "not available" still leaves
// a warning naming the file. The logging set-up points it at the log.
void set_refused_library_reporter(void (*report)(const std::string& message));

// The process-wide search list. Folders are kept in registration order and
// stay registered for the life of the process; registering twice is harmless.
void register_library_directory(const std::filesystem::path& dir);
std::vector<std::filesystem::path> library_directories();

// The first existing file of that name in `dirs` (absolute folders only);
// empty when there is none.
std::filesystem::path find_library_file(const std::string& file_name,
                                        const std::vector<std::filesystem::path>& dirs);

// Loads `file_name` from the first folder of `dirs` that holds it, else from
// the process search list. FileNotFoundError when no folder holds it, OSError
// when it exists but does not load. An absolute path is loaded as it is.
SharedLibraryPtr load_library(const std::string& file_name,
                              const std::vector<std::filesystem::path>& dirs = {});

}  // namespace pelorix
