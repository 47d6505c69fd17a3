// The harness's temporary folders: those of runs whose process has ended are
// removed at the next start; everything else in the temporary folder stays.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/errors.hpp"
#include "package_root.hpp"
#include "postproc/wiener_fft.hpp"
#include "smoke/sandbox.hpp"
#include "support/file_size_limit.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;

namespace pelorix::smoke {
namespace {

// The id of a process that has ended (and been reaped).
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(HarnessFolders, ThoseOfEndedRunsAreRemovedAtTheNextStart) {
  QTemporaryDir tmp;
  const fs::path base = tmp.path().toStdString();
  const std::string dead = std::to_string(ended_process()), live = std::to_string(::getpid());
  const fs::path kept_target = base / "elsewhere";
  fs::create_directories(kept_target);
  std::ofstream(kept_target / "data") << "x";

  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"pelorix-harness-" + dead + "-a1B2c3", true},
      {"pelorix-harness-" + live + "-d4E5f6", false},  // a run still going
      {"pelorix-harness-Xy12Zw", false},               // no process in the name
      {"pelorix-harness-" + dead, false},
      {"other-" + dead + "-a1B2c3", false},
  };
  for (const auto& c : cases) {
    fs::create_directories(base / c.name / "XDG_DATA_HOME");
    std::ofstream(base / c.name / "PLX_corvcameras.h5") << "copy";
  }
  // A link of that form is no folder of a run: neither it nor what it names goes.
  const fs::path link = base / ("pelorix-harness-" + dead + "-link00");
  fs::create_directory_symlink(kept_target, link);
  std::ofstream(base / ("pelorix-harness-" + dead + "-file00")) << "x";

  remove_dead_harness_folders(base);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(base / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(kept_target / "data"));
  EXPECT_TRUE(fs::exists(base / ("pelorix-harness-" + dead + "-file00")));
}

// The FFTW planner measures on after a run and writes its wisdom then: the
// folder of a run that ended stays gone.
TEST(HarnessFolders, ThatOfAnEndedRunStaysGone) {
  QTemporaryDir tmp;
  const test_support::EnvGuard temp("TMPDIR"), data("XDG_DATA_HOME"), config("XDG_CONFIG_HOME"),
      cache("XDG_CACHE_HOME"), settings("PELORIX_SETTINGS_DIR"), wisdom("PELORIX_FFTW_WISDOM");
  setenv("TMPDIR", tmp.path().toLocal8Bit().constData(), 1);
  unsetenv("PELORIX_FFTW_WISDOM");  // the run's own data folder holds it
  fs::path root;
  std::optional<fftw_runtime::PlanHandle> measuring;
  {
    HarnessSandbox sandbox(tmp.path().toStdString() + "/no-settings.h5");
    root = sandbox.root();
    fs::create_directories(package::user_places().data);  // as the window makes it
    measuring.emplace(150, 170);  // a new size: measured on the planner thread
  }
  EXPECT_TRUE(fftw_runtime::wait_until_planned(120.0));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fftw_runtime::wisdom_file().empty());
}

// The user's settings file may be read-only: the run saves into its copy,
// which is the run's own, private and writable; the user's file keeps its
// mode and text.
TEST(HarnessFolders, TheCopyOfAReadOnlySettingsFileIsPrivateAndWritable) {
  QTemporaryDir tmp;
  const test_support::EnvGuard temp("TMPDIR"), data("XDG_DATA_HOME"), config("XDG_CONFIG_HOME"),
      cache("XDG_CACHE_HOME"), settings("PELORIX_SETTINGS_DIR"), wisdom("PELORIX_FFTW_WISDOM");
  setenv("TMPDIR", tmp.path().toLocal8Bit().constData(), 1);
  const fs::path user = tmp.path().toStdString() + "/PLX_corvcameras.h5";
  std::ofstream(user) << "the user's settings";
  const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(user, read_only);
  {
    HarnessSandbox sandbox(user);
    EXPECT_EQ(fs::status(sandbox.settings_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(test_support::read_file(sandbox.settings_file()), "the user's settings");
  }
  EXPECT_EQ(fs::status(user).permissions() & fs::perms::all, read_only);
  EXPECT_EQ(test_support::read_file(user), "the user's settings");
}

// Where a copy of the user's settings file does not fit (a file-size limit
// in a child process; where the test runs as root, a small tmpfs, which
// runs out of space), the harness says why in the system's words ("No
// space left on device") and leaves nothing: no part of a copy, no folder.
TEST(HarnessFolders, ACopyThatDoesNotFitSaysWhyAndLeavesNothing) {
  QTemporaryDir tmp;
  const test_support::EnvGuard temp("TMPDIR"), settings("PELORIX_SETTINGS_DIR");
  const fs::path user = tmp.path().toStdString() + "/PLX_corvcameras.h5";
  std::ofstream(user) << std::string(2 << 20, 'x');
  const auto fails_with = [&](const fs::path& base, int error) -> std::string {
    setenv("TMPDIR", base.c_str(), 1);
    try {
      HarnessSandbox sandbox(user);
      return "copied";
    } catch (const OSError& e) {
      if (std::string(e.what()).find(std::strerror(error)) == std::string::npos) return e.what();
    }
    if (!fs::is_empty(base)) return "something was left in " + base.string();
    return "";
  };

  const fs::path limited = tmp.path().toStdString() + "/limited";
  fs::create_directories(limited);
  const test_support::ChildEnd end = test_support::run_with_file_size_limit(1 << 20, [&] {
    const std::string wrong = fails_with(limited, EFBIG);
    if (!wrong.empty()) std::fprintf(stderr, "%s\n", wrong.c_str());
    return wrong.empty() ? 0 : 1;
  });
  EXPECT_TRUE(end.exited_with(0));

  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path small = tmp.path().toStdString() + "/small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
  EXPECT_EQ(fails_with(small, ENOSPC), "");
  ::umount2(small.c_str(), MNT_DETACH);
  EXPECT_EQ(test_support::read_file(user).size(), size_t(2 << 20));
}

}  // namespace
}  // namespace pelorix::smoke
