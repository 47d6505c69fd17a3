#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/library.hpp"
#include "support/log_capture.hpp"
#include "package_root.hpp"

using namespace pelorix;
namespace fs = std::filesystem;

TEST(PackageRoot, PathsHangOffThePackageFolder) {
  const auto& r = package::root();
  EXPECT_EQ(r.PELORIX_DIR, fs::absolute(std::getenv("PELORIX_DIR")));
  EXPECT_EQ(r.INSTALL_ROOT, r.PELORIX_DIR.parent_path());
  EXPECT_EQ(r.ICON_PATH, r.PELORIX_DIR / "icons");
  ASSERT_EQ(r.LIBRARY_PATHS.size(), 4u);
  const char* keys[] = {"fftw", "thorlabs", "uvcshim", "superres"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.LIBRARY_PATHS[i].first, keys[i]);
    EXPECT_EQ(r.LIBRARY_PATHS[i].second, r.PELORIX_DIR / "includes" / keys[i]);
  }
  EXPECT_EQ(package::library_path("uvcshim"), r.PELORIX_DIR / "includes" / "uvcshim");
  EXPECT_EQ(r.RUNTIME_PATHS[1].second, r.INSTALL_ROOT / "runtime" / "onnx");
}

TEST(PackageRoot, LibraryFoldersGoOnPathAndExistingOnesAreSearched) {
  const auto& r = package::root();
  const std::string path = std::getenv("PATH");
  for (const auto& [key, dir] : r.LIBRARY_PATHS)
    EXPECT_NE(path.find(":" + dir.string()), std::string::npos) << key;
  const auto dirs = library_directories();
  for (const auto& [key, dir] : r.LIBRARY_PATHS) {
    const bool listed = std::find(dirs.begin(), dirs.end(), dir) != dirs.end();
    EXPECT_EQ(listed, fs::exists(dir)) << key;
  }
}

namespace {

// Probes first in build context, then outside it twice; gtest failures are
// recorded in the calling process.
void run_probes_in_and_out_of_build_context() {
  EXPECT_TRUE(package::is_build_context());  // PELORIX_NO_EAGER_PROBE=1 in tests
  bool called = false;
  package::run_plugin_probes({{"OpenCV", [&] { return called = true; }}});
  EXPECT_FALSE(called);
  EXPECT_TRUE(package::plugin_status().empty());

  setenv("PELORIX_NO_EAGER_PROBE", "", 1);  // set but empty: probes run
  test_support::LogCapture log;
  package::run_plugin_probes({{"OpenCV", [] { return true; }},
                              {"qai", []() -> bool { throw std::runtime_error("no wrapper"); }},
                              {"ixa_ai", [] { return false; }}});
  package::run_plugin_probes({{"late", [] { return true; }}});

  const std::vector<std::pair<std::string, bool>> expected = {
      {"OpenCV", true}, {"qai", false}, {"ixa_ai", false}};
  EXPECT_EQ(package::plugin_status(), expected);
  EXPECT_TRUE(log.contains("DEBUG", "[qai] eager probe skipped: no wrapper"));
}

}  // namespace

// The probes run once per process, so the case runs in a child process of
// its own: a repeated run of this program starts each round with none run.
TEST(PackageRootDeathTest, ProbesRunOnceOutsideBuildContext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        run_probes_in_and_out_of_build_context();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

namespace {

// What is wrong with the package root worked out in this process for a
// PELORIX_DIR relative to `base`; empty when nothing is.
std::string root_problems(const fs::path& base, const char* old_path) {
  std::ostringstream out;
  const fs::path expected = base / "pkg" / "Pelorix";
  const auto& r = package::root();
  fs::current_path("/");  // later changes of the working directory change nothing
  if (package::root().PELORIX_DIR != expected) out << "PELORIX_DIR " << r.PELORIX_DIR << "; ";
  if (r.INSTALL_ROOT != base / "pkg") out << "INSTALL_ROOT " << r.INSTALL_ROOT << "; ";
  const char* env = std::getenv("PELORIX_DIR");
  if (!env || fs::path(env) != expected) out << "environment PELORIX_DIR " << (env ? env : "") << "; ";
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "<unset>";
  std::string expected_path = old_path && *old_path ? std::string(old_path) + ":" : "";
  for (const auto& [key, dir] : r.LIBRARY_PATHS) expected_path += dir.string() + ":";
  expected_path.pop_back();
  if (path != expected_path) out << "PATH \"" << path << "\"; ";
  return out.str();
}

}  // namespace

// A relative PELORIX_DIR is taken against the working directory at start and
// written back absolute, for this process and its children; PATH gains no
// empty element (one would put the current directory on it). Each case runs
// in a fresh process, since the root is worked out once per process.
TEST(PackageRootDeathTest, RelativeFolderIsMadeAbsoluteAndPathGainsNoEmptyElement) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process re-runs this body: it takes the parent's folder.
  const char* given = std::getenv("PELORIX_ROOT_TEST_DIR");
  fs::path base;
  if (given) {
    base = given;
  } else {
    std::string tmpl = (fs::temp_directory_path() / "pelorix-root-XXXXXX").string();
    base = mkdtemp(tmpl.data());
    setenv("PELORIX_ROOT_TEST_DIR", base.c_str(), 1);
  }
  struct Case {
    const char* old_path;  // null: unset
    const char* package_dir;
  };
  const Case cases[] = {{nullptr, "pkg/Pelorix"}, {"", "./pkg/Pelorix/"}, {"/usr/bin", "pkg/Pelorix"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_path ? c.old_path : "<unset>");
    EXPECT_EXIT(
        {
          if (c.old_path)
            setenv("PATH", c.old_path, 1);
          else
            unsetenv("PATH");
          setenv("PELORIX_DIR", c.package_dir, 1);
          fs::current_path(base);
          const std::string problems = root_problems(base, c.old_path);
          std::fputs(problems.c_str(), stderr);
          std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  if (!given) {
    unsetenv("PELORIX_ROOT_TEST_DIR");
    fs::remove_all(base);
  }
}

// Every file the program writes has its place in the user's data folder,
// named from the environment: the data folder never lands in a folder others
// can write to (a missing or relative XDG_DATA_HOME falls back to the home, a
// missing HOME to the account's home), LOCALAPPDATA moves nothing, and the
// overrides move only their own place.
TEST(PackageRoot, UserPlacesComeFromTheEnvironment) {
  const char* names[] = {"XDG_DATA_HOME",         "HOME",          "PELORIX_SETTINGS_DIR",
                         "PELORIX_SMOKE_LOG_DIR", "LOCALAPPDATA",  "PELORIX_FFTW_WISDOM"};
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* v = std::getenv(name);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  const passwd* account = getpwuid(getuid());
  ASSERT_NE(account, nullptr);
  const fs::path account_home = account->pw_dir;
  const fs::path package_file = package::PELORIX_DIR() / "PLX_corvcameras.h5";
  struct Case {
    std::vector<const char*> env;  // in the order of `names`; null: unset
    fs::path data, settings_file, package_settings_file, logs, wisdom;
  };
  const fs::path someone = "/home/someone/.local/share/Pelorix";
  const Case cases[] = {
      {{nullptr, "/home/someone", nullptr, nullptr, "/tmp/local", nullptr},
       someone, someone / "PLX_corvcameras.h5", package_file, someone, someone / "fftw_wisdom"},
      {{"/data/x", "/home/someone", nullptr, nullptr, nullptr, nullptr},
       "/data/x/Pelorix", "/data/x/Pelorix/PLX_corvcameras.h5", package_file, "/data/x/Pelorix",
       "/data/x/Pelorix/fftw_wisdom"},
      {{"relative", "/home/someone", nullptr, "", nullptr, nullptr},
       someone, someone / "PLX_corvcameras.h5", package_file, someone, someone / "fftw_wisdom"},
      {{"", "", nullptr, nullptr, nullptr, nullptr},
       account_home / ".local/share/Pelorix", account_home / ".local/share/Pelorix/PLX_corvcameras.h5",
       package_file, account_home / ".local/share/Pelorix", account_home / ".local/share/Pelorix/fftw_wisdom"},
      {{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
       account_home / ".local/share/Pelorix", account_home / ".local/share/Pelorix/PLX_corvcameras.h5",
       package_file, account_home / ".local/share/Pelorix", account_home / ".local/share/Pelorix/fftw_wisdom"},
      {{"/data/x", "/home/someone", "/tmp/run", "/tmp/logs", nullptr, ""},
       "/data/x/Pelorix", "/tmp/run/PLX_corvcameras.h5", "", "/tmp/logs", ""},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (size_t i = 0; i < std::size(names); ++i) {
      c.env[i] ? setenv(names[i], c.env[i], 1) : unsetenv(names[i]);
      trace += std::string(names[i]) + "=" + (c.env[i] ? c.env[i] : "<unset>") + " ";
    }
    SCOPED_TRACE(trace);
    const package::UserPlaces p = package::user_places();
    EXPECT_EQ(p.data, c.data);
    EXPECT_EQ(p.settings_file, c.settings_file);
    EXPECT_EQ(package::SETTINGS_PATH(), c.settings_file);
    EXPECT_EQ(p.package_settings_file, c.package_settings_file);
    EXPECT_EQ(p.logs, c.logs);
    EXPECT_EQ(p.fftw_wisdom, c.wisdom);
    EXPECT_EQ(p.images, c.data / "images");
    EXPECT_EQ(package::SAVE_IMAGE_PATH(), c.data / "images");
    EXPECT_EQ(p.crash_log, c.data / "crash.log");
    EXPECT_EQ(p.pipelines, c.data / "pipelines");
    EXPECT_EQ(p.sdk_exports, c.data / "SDK");
  }
  for (size_t i = 0; i < std::size(names); ++i)
    saved[i] ? setenv(names[i], saved[i]->c_str(), 1) : unsetenv(names[i]);
}
