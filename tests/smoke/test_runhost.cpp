// runhost started as a child: a redock run and a short seeded fuzz run end
// with status 0 after the program tore itself down, and a fuzz run leaves the
// user's settings file and QSettings file byte for byte as they were.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "tools/application_utils.hpp"
#include "tools/json_text.hpp"
#include "support/test_files.hpp"
#include "test_paths.hpp"

namespace fs = std::filesystem;

using pelorix::test_support::read_file;

namespace pelorix::smoke {
namespace {

#ifdef PELORIX_RUNHOST_PATH

class Runhost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    root = dir.path().toStdString();
    logs = root / "logs";
    env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("PELORIX_SMOKE_LOG_DIR", QString::fromStdString(logs.string()));
    env.insert("PELORIX_NO_EAGER_PROBE", "1");
    env.insert("HOME", QString::fromStdString(root.string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(root.string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((root / "config").string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((root / "data").string()));
    env.remove("PELORIX_FUZZ_FIXTURES_DIR");
    env.remove("PELORIX_SETTINGS_DIR");  // the settings file follows the data folder
  }

  // The exit code, after the child ended on its own.
  int run(const QStringList& arguments, int limit_ms = 600000) {
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(PELORIX_RUNHOST_PATH, arguments);
    const bool ended = child.waitForFinished(limit_ms);
    if (!ended) child.kill();
    output = child.readAll().toStdString();
    EXPECT_TRUE(ended) << "runhost did not end";
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
    return child.exitCode();
  }

  std::string log_file() const { return read_file(logs / "logfile.log"); }

  QTemporaryDir dir;
  fs::path root, logs;
  QProcessEnvironment env;
  std::string output;
};

TEST_F(Runhost, RedockRunPasses) {
  EXPECT_EQ(run({"--smoke", "redock", "--cycles", "2"}), 0) << log_file();
  EXPECT_NE(log_file().find("INFO - Smoke complete: redock cycles=2/2 (all_cycles_done)"), std::string::npos)
      << log_file();
}

TEST_F(Runhost, SeededFuzzRunPasses) {
  EXPECT_EQ(run({"--fuzz", "--seed", "1", "--iterations", "1", "--actions-per-iter", "10", "--cameras", "2"}), 0)
      << log_file();
  const Dict result = json_loads(read_file(logs / "fuzz_result.json")).as_dict();
  EXPECT_EQ(result.at("seed").as_int(), 1);
  EXPECT_EQ(result.at("iterations").as_int(), 1);
  EXPECT_GT(result.at("trail_length").as_int(), 0);
  EXPECT_TRUE(result.at("failures").as_list().empty());
}

// A package folder of the program's own libraries, links to the built ones.
fs::path make_package_folder(const fs::path& package) {
  fs::create_directories(package);
  const fs::path built = fs::path(PELORIX_RUNHOST_PATH).parent_path() / "Pelorix";
  for (const auto& entry : fs::directory_iterator(built))
    if (entry.path().filename() != "PLX_corvcameras.h5")
      fs::create_directory_symlink(entry.path(), package / entry.path().filename());
  return package;
}

std::vector<fs::path> listing(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Runhost, FuzzRunLeavesTheUsersSettingsUntouched) {
  // The user's settings file holds one stored profile, so the profile actions
  // have one to work on.
  const fs::path package = make_package_folder(root / "install" / "Pelorix");
  const fs::path user_data = root / "data" / "Pelorix";
  const fs::path settings = user_data / "PLX_corvcameras.h5";
  ASSERT_TRUE(save_application_profile("Sentinel", Dict{{"camera_serials", List{}}, {"sessions", List{}}}, settings).first);
  const fs::path qsettings = root / "config" / "Corvane" / "Pelorix.conf";
  fs::create_directories(qsettings.parent_path());
  std::ofstream(qsettings) << "[pipeline]\nomp_num_threads=1\n";
  const std::string settings_bytes = read_file(settings), qsettings_bytes = read_file(qsettings);
  const std::vector<fs::path> package_before = listing(package), user_before = listing(user_data);

  env.insert("PELORIX_DIR", QString::fromStdString(package.string()));
  const int code = run({"--fuzz", "--seed", "3", "--iterations", "2", "--actions-per-iter", "25", "--cameras", "2"});
  EXPECT_TRUE(code == 0 || code == 1) << code << "\n" << log_file();
  // The run did reach the profiles, the step dialogs and the stored thread count.
  const List seen = json_loads(read_file(logs / "fuzz_result.json")).as_dict().at("actions_seen").as_list();
  const auto ran = [&](std::initializer_list<const char*> names) {
    for (const char* name : names)
      for (const Value& v : seen)
        if (v.as_string() == name) return true;
    return false;
  };
  EXPECT_TRUE(ran({"load_app", "copy_app", "create_app", "delete_app", "save_app", "disable_app"}));
  EXPECT_TRUE(ran({"open_then_change_then_apply", "open_pp_settings", "open_available_pp_settings"}));
  EXPECT_TRUE(ran({"change_omp_threads"}));

  EXPECT_EQ(read_file(settings), settings_bytes);
  EXPECT_EQ(read_file(qsettings), qsettings_bytes);
  EXPECT_EQ(listing(user_data), user_before) << "nothing written beside the user's settings file";
  EXPECT_EQ(listing(package), package_before) << "nothing written into the package folder";
  // The run worked on its copy, in the folder named on the console.
  EXPECT_NE(output.find("Harness run in "), std::string::npos) << output;
}

// Installed where programs live, the package folder is read-only and shared:
// a start keeps the user's files in the user's folder, the settings file a
// package folder still holds copied there once.
TEST_F(Runhost, AStartFromAReadOnlyPackageFolderKeepsTheUsersFilesInTheUsersFolder) {
  const fs::path package = make_package_folder(root / "install" / "Pelorix");
  const fs::path old_settings = package / "PLX_corvcameras.h5";
  ASSERT_TRUE(save_application_profile("Lab", Dict{{"camera_serials", List{}}}, old_settings).first);
  const std::string old_bytes = read_file(old_settings);
  const std::vector<fs::path> package_before = listing(package);
  fs::permissions(package, fs::perms::owner_read | fs::perms::owner_exec);
  env.insert("PELORIX_DIR", QString::fromStdString(package.string()));

  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(PELORIX_RUNHOST_PATH, QStringList{});
  const fs::path user_data = root / "data" / "Pelorix";
  const std::string copied = "Copied the settings file '" + old_settings.string() + "' to '" +
                             (user_data / "PLX_corvcameras.h5").string() + "'";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // The copy and the images folder come at different moments of the start.
  while ((log_file().find(copied) == std::string::npos || !fs::is_directory(user_data / "images")) &&
         child.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < give_up)
    child.waitForFinished(100);
  child.kill();
  child.waitForFinished(30000);
  fs::permissions(package, fs::perms::owner_all);

  EXPECT_NE(log_file().find(copied), std::string::npos) << log_file() << child.readAll().toStdString();
  EXPECT_TRUE(read_file(user_data / "PLX_corvcameras.h5") == old_bytes);
  EXPECT_EQ(list_application_profiles(user_data / "PLX_corvcameras.h5"), std::vector<std::string>{"Lab"});
  EXPECT_TRUE(fs::is_directory(user_data / "images"));
  EXPECT_EQ(listing(package), package_before) << "nothing written into the package folder";
  EXPECT_TRUE(read_file(old_settings) == old_bytes);
}

TEST_F(Runhost, FailedStartEndsTheRunWithoutWaitingOnABox) {
  // A log folder that cannot be made fails the start; nobody would answer
  // the start-up box of a harness run.
  std::ofstream(root / "not-a-folder") << "x";
  env.insert("PELORIX_SMOKE_LOG_DIR", QString::fromStdString((root / "not-a-folder" / "logs").string()));
  EXPECT_EQ(run({"--fuzz", "--seed", "1", "--iterations", "1", "--actions-per-iter", "2"}, 180000), 1) << output;
  EXPECT_NE(output.find("Pelorix failed to start."), std::string::npos) << output;
  // The crash text itself: the crash.log of the run went with its folder.
  for (const char* part : {"Working dir: ", "============", "not-a-folder"})
    EXPECT_NE(output.find(part), std::string::npos) << part << "\n" << output;
}

// A damaged settings file is moved aside in the run's folder and the notice
// goes to the log: no box waits for an answer, and the run ends with its
// result file.
TEST_F(Runhost, AFuzzRunWithADamagedSettingsFileEndsWithItsResult) {
  const fs::path settings = root / "data" / "Pelorix" / "PLX_corvcameras.h5";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings) << "not a settings file";
  const int code = run({"--fuzz", "--seed", "1", "--iterations", "1", "--actions-per-iter", "5", "--cameras", "1"},
                       180000);
  EXPECT_TRUE(code == 0 || code == 1) << code << "\n" << log_file();
  EXPECT_TRUE(fs::exists(logs / "fuzz_result.json"));
  // Logged as information: a box the run answered is not among the warnings it counts.
  EXPECT_NE(log_file().find("INFO - Settings File Damaged: The settings file "), std::string::npos) << log_file();
  EXPECT_EQ(log_file().find("WARNING - Settings File Damaged"), std::string::npos) << log_file();
  EXPECT_EQ(read_file(settings), "not a settings file");
}

TEST_F(Runhost, UnknownTargetExitsWithTwo) {
  EXPECT_EQ(run({"--smoke", "nosuch"}), 2);
  EXPECT_NE(log_file().find("ERROR - Unknown --smoke target 'nosuch': "), std::string::npos) << log_file();
}

#endif

}  // namespace
}  // namespace pelorix::smoke
