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
    for (const PrivateOpen how : {PrivateOpen::Replace, PrivateOpen::Append, PrivateOpen::CreateNew}) {
      errno = 0;
      EXPECT_EQ(open_private_file(at, how), -1);
      EXPECT_EQ(errno, how == PrivateOpen::CreateNew ? EEXIST : c.error);
    }
  }
  EXPECT_EQ(read_file(victim), "kept");
  EXPECT_FALSE(fs::exists(dir.path() / "made"));
}
