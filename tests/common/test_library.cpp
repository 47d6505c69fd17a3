#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/errors.hpp"
#include "common/library.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

using namespace pelorix;
namespace fs = std::filesystem;

namespace {

using pelorix::test_support::read_file;
using pelorix::test_support::ScratchDir;
fs::path libm_dir() {
  for (const char* d : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib"})
    if (fs::exists(fs::path(d) / "libm.so.6")) return d;
  return {};
}
}  // namespace

TEST(Library, LoadsFromTheGivenFoldersAndResolvesExports) {
  const auto dir = libm_dir();
  ASSERT_FALSE(dir.empty());
  auto lib = load_library("libm.so.6", {"relative/ignored", dir});
  auto cos_fn = lib->function<double (*)(double)>("cos");
  ASSERT_NE(cos_fn, nullptr);
  EXPECT_DOUBLE_EQ(cos_fn(0.0), 1.0);
  EXPECT_EQ(lib->symbol("no_such_export"), nullptr);
}

TEST(Library, RefusesPathsAndMissingFiles) {
  EXPECT_THROW(load_library("no_such_library.so", {"/nonexistent"}), FileNotFoundError);
  EXPECT_THROW(load_library("../libm.so.6"), FileNotFoundError);
  // The current directory is never searched.
  EXPECT_TRUE(find_library_file("libm.so.6", {"."}).empty());
}

TEST(Library, SearchListKeepsOrderAndIgnoresRelativeFolders) {
  register_library_directory("/tmp/pelorix-a");
  register_library_directory("relative");
  register_library_directory("/tmp/pelorix-b");
  register_library_directory("/tmp/pelorix-a");
  const auto dirs = library_directories();
  auto a = std::find(dirs.begin(), dirs.end(), fs::path("/tmp/pelorix-a"));
  auto b = std::find(dirs.begin(), dirs.end(), fs::path("/tmp/pelorix-b"));
  ASSERT_NE(a, dirs.end());
  ASSERT_NE(b, dirs.end());
  EXPECT_LT(a, b);
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), fs::path("/tmp/pelorix-a")), 1);
  EXPECT_EQ(std::find(dirs.begin(), dirs.end(), fs::path("relative")), dirs.end());
}

namespace {

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

// An interrupted install leaves a library cut short; dlopen would map it and
// die with SIGBUS on the first page past the end. Such a file, and any file
// that is no library of this machine, is refused with the loader's error.
TEST(Library, DamagedOrForeignFilesAreRefusedBeforeLoading) {
  const fs::path real = fs::canonical(libm_dir() / "libm.so.6");
  const std::string bytes = read_file(real);
  ASSERT_GT(bytes.size(), 64u * 1024);
  ScratchDir dir;
  auto patched = [&](size_t offset, std::initializer_list<uint8_t> values) {
    std::string b = bytes.substr(0, 4096);
    size_t i = offset;
    for (uint8_t v : values) b[i++] = char(v);
    return b;
  };
  // e_machine (bytes 18-19, little-endian) of another machine than ours.
  const uint16_t ours = uint16_t(uint8_t(bytes[18]) | uint8_t(bytes[19]) << 8);
  const uint16_t foreign = ours == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
  struct Case {
    const char* name;
    std::string content;
    const char* message;
  };
  const Case cases[] = {
      {"cut at 1 kB", bytes.substr(0, 1024), "truncated"},
      {"cut at 20 kB", bytes.substr(0, 20 * 1024), "truncated"},
      {"cut in half", bytes.substr(0, bytes.size() / 2), "truncated"},
      {"cut inside its header", bytes.substr(0, 40), "truncated"},
      {"empty", "", "not an ELF file"},
      {"text", "#!/bin/sh\necho not a library\n", "not an ELF file"},
      {"32-bit", patched(4, {1}), "not a 64-bit library"},
      {"another machine", patched(18, {uint8_t(foreign & 0xFF), uint8_t(foreign >> 8)}),
       "built for another machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "libdamaged.so";
    write_bytes(file, c.content);
    try {
      load_library(file.string());
      ADD_FAILURE() << "loaded";
    } catch (const OSError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(file.string()), std::string::npos) << what;
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }
  }
  // Only a regular file is opened: a FIFO in its place would block the open.
  const fs::path fifo = dir.path() / "libfifo.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(SharedLibrary{fifo}, OSError);
  EXPECT_THROW(SharedLibrary{dir.path()}, OSError);

  // The whole file still loads.
  write_bytes(dir.path() / "libwhole.so", bytes);
  EXPECT_NE(load_library((dir.path() / "libwhole.so").string())->symbol("cos"), nullptr);
}

// A library the program loads is refused, with a warning naming it, when the
// file or its folder could have been changed by someone else: writable by the
// group or by others, or owned by neither this user nor root.
TEST(Library, FilesOthersCouldChangeAreRefusedWithAWarning) {
  const fs::path real = fs::canonical(libm_dir() / "libm.so.6");
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    fs::perms file_mode, dir_mode;
    bool foreign_owner;
    const char* refusal;  // null: it loads
  };
  using P = fs::perms;
  const P file = P::owner_read | P::owner_write | P::group_read | P::others_read;
  const P dir = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
  const Case cases[] = {
      {"private", file, dir, false, nullptr},
      {"file writable by others", file | P::others_write, dir, false, "the file {file} is writable by others"},
      {"file writable by the group", file | P::group_write, dir, false, "the file {file} is writable by its group"},
      {"folder writable by others", file, dir | P::others_write, false, "its folder {dir} is writable by others"},
      {"folder writable by the group", file, dir | P::group_write, false, "its folder {dir} is writable by its group"},
      {"file of another user", file, dir, true, "the file {file} is owned by another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign_owner && !root) continue;  // only root can give a file away
    ScratchDir scratch;
    const fs::path folder = scratch.path() / "lib";
    fs::create_directory(folder);
    const fs::path path = folder / "libcopy.so";
    fs::copy_file(real, path);
    if (c.foreign_owner) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    fs::permissions(path, c.file_mode);
    fs::permissions(folder, c.dir_mode);
    test_support::LogCapture log;
    if (!c.refusal) {
      EXPECT_NE(SharedLibrary(path).symbol("cos"), nullptr);
      continue;
    }
    std::string refusal = c.refusal;
    for (const auto& [key, value] : {std::pair<std::string, fs::path>{"{file}", path}, {"{dir}", folder}})
      if (const auto at = refusal.find(key); at != std::string::npos) refusal.replace(at, key.size(), value.string());
    const std::string message = "Refused to load " + path.string() + ": " + refusal;
    try {
      SharedLibrary{path};
      ADD_FAILURE() << "loaded";
    } catch (const OSError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_TRUE(log.contains("WARNING", message));
  }

  // A link is judged by the file it names: here one in a folder anyone may write.
  ScratchDir scratch;
  const fs::path open_folder = scratch.path() / "open";
  fs::create_directory(open_folder);
  fs::copy_file(real, open_folder / "libm.so");
  fs::permissions(open_folder, P::all);
  fs::create_symlink(open_folder / "libm.so", scratch.path() / "libm.so");
  EXPECT_THROW(SharedLibrary{scratch.path() / "libm.so"}, OSError);
  fs::permissions(open_folder, dir);
}
