// Files the program writes: never through a link planted at their name,
// created private, and another user's file or a second name of a file is not
// written either.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/file_safety.hpp"
#include "support/file_size_limit.hpp"
#include "support/test_files.hpp"

using namespace pelorix;
namespace fs = std::filesystem;

namespace {

using pelorix::test_support::read_file;
using pelorix::test_support::ScratchDir;

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

}  // namespace

TEST(PrivateFile, NewFilesArePrivateAndExistingOnesAreReplacedOrAppended) {
  ScratchDir dir;
  const fs::path file = dir.path() / "crash.log";
  const mode_t old_mask = ::umask(0);  // the mode does not rest on the umask
  EXPECT_TRUE(write_private_file(file, "first\n"));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(write_private_file(file, "second\n"));
  EXPECT_EQ(read_file(file), "second\n");
  EXPECT_TRUE(write_private_file(file, "third\n", PrivateOpen::Append));
  EXPECT_EQ(read_file(file), "second\nthird\n");
  errno = 0;
  EXPECT_FALSE(write_private_file(file, "x", PrivateOpen::CreateNew));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(file), "second\nthird\n");
}

// Whatever stands at the name that is not a file of this user with one name
// is left as it is, and nothing is written through it.
TEST(PrivateFile, LinksFifosSecondNamesAndOtherUsersFilesAreNotWritten) {
  ScratchDir dir;
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "kept";
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> plant;  // false: cannot be set up here
    int error;                                    // errno of Replace and Append
  };
  const Case cases[] = {
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(victim, p); return true; }, ELOOP},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir.path() / "made", p); return true; }, ELOOP},
      {"second name", [&](const fs::path& p) { fs::create_hard_link(victim, p); return true; }, EPERM},
      {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, ENXIO},  // no reader: refused at once
      {"file of another user",
       [](const fs::path& p) {
         std::ofstream(p) << "theirs";
         return ::geteuid() == 0 && ::chown(p.c_str(), 65534, 65534) == 0;
       },
       EPERM},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = dir.path() / ("planted" + std::to_string(n++));
    if (!c.plant(at)) continue;
    const fs::file_type kind = fs::symlink_status(at).type();
    for (const PrivateOpen how : {PrivateOpen::Replace, PrivateOpen::Append, PrivateOpen::CreateNew}) {
      errno = 0;
      EXPECT_EQ(open_private_file(at, how), -1);
      EXPECT_EQ(errno, how == PrivateOpen::CreateNew ? EEXIST : c.error);
    }
    // A whole-file write does not put its own file in the planted one's place.
    EXPECT_FALSE(write_private_file(at, "x"));
    EXPECT_EQ(fs::symlink_status(at).type(), kind);
  }
  EXPECT_EQ(read_file(victim), "kept");
  EXPECT_FALSE(fs::exists(dir.path() / "made"));
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().rfind('.', 0), std::string::npos)
        << "temporary left: " << entry.path();
}

// A full disk: a text that does not fit leaves the file as it was and no
// temporary beside it; the failure has the system's reason.
TEST(PrivateFile, AWriteThatDoesNotFitLeavesTheOldFileWhole) {
  ScratchDir dir;
  const fs::path file = dir.path() / "crash.log";
  ASSERT_TRUE(write_private_file(file, "the earlier text\n"));
  const auto end = test_support::run_with_file_size_limit(64, [&] {
    if (write_private_file(file, std::string(4096, 'x'))) return 1;
    if (errno != EFBIG) return 2;
    return write_private_file(file, "fits\n") ? 0 : 3;  // what fits is still written
  });
  EXPECT_TRUE(end.exited_with(0)) << end.code << " " << end.signal;
  EXPECT_EQ(read_file(file), "fits\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);

  const auto full = test_support::run_with_file_size_limit(
      0, [&] { return write_private_file(file, "anything") ? 1 : 0; });
  EXPECT_TRUE(full.exited_with(0));
  EXPECT_EQ(read_file(file), "fits\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

// The file that takes a refused file's text: an earlier run's own is taken
// again, so refused starts leave one file, not one each; what only looks
// like one is never taken.
TEST(FallbackFile, AnEarlierRunsOwnFileIsTakenAgain) {
  ScratchDir dir;
  std::ofstream(dir / "victim") << "kept";
  // Names of the form that are not such a file of this user.
  fs::create_symlink(dir / "victim", dir / "crash-Link00.log");
  fs::create_hard_link(dir / "victim", dir / "crash-Hard00.log");
  std::ofstream(dir / "crash-Open00.log") << "readable by others";
  fs::permissions(dir / "crash-Open00.log", fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::others_read);
  for (const char* name : {"crash-a1b2.log", "crash-a1b2c3d4.log", "crash-a1_b2!.log",
                           "crash-a1b2c3.log.1", "logfile-a1b2c3.log"})
    ASSERT_TRUE(write_private_file(dir / name, "x"));
  const auto first = private_fallback_file(dir.path(), "crash", ".log");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->is_new);
  EXPECT_EQ(first->path.parent_path(), dir.path());
  EXPECT_EQ(first->path.filename().string().size(), std::string("crash-XXXXXX.log").size());
  EXPECT_EQ(mode_of(first->path), fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(write_private_file(first->path, "the earlier run's text\n"));
  const auto again = private_fallback_file(dir.path(), "crash", ".log");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->is_new);
  EXPECT_EQ(again->path, first->path);
  EXPECT_EQ(read_file(again->path), "the earlier run's text\n");
  EXPECT_EQ(read_file(dir / "victim"), "kept");

  EXPECT_FALSE(private_fallback_file(dir / "missing", "crash", ".log").has_value());
}
