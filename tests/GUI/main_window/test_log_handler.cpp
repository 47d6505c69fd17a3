// The log window's handler (held lines, then one signal per line), the log
// file's roll-over with Python's backup names, a start with something
// planted at the log file's name, and the log folder rule.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest/QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "GUI/log_handler.hpp"
#include "common/log.hpp"
#include "main_window_support.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using pelorix::gui::Pelorix_GUI;
using pelorix::gui::QLogHandler;
using pelorix::gui::testing::MainWindowTest;

using pelorix::test_support::read_file;
using pelorix::test_support::EnvGuard;

namespace {

QStringList texts(const QSignalSpy& spy) {
  QStringList out;
  for (const auto& args : spy) out << args.at(0).toString();
  return out;
}

}  // namespace

TEST(LogHandler, HoldsLinesUntilFlushThenSendsEachOnce) {
  QLogHandler handler;
  pelorix::log::add_sink(handler.sink());
  QSignalSpy spy(&handler, &QLogHandler::logSignal);
  const auto logger = pelorix::log::get("Pelorix.test.handler");
  pelorix::log::set_level(spdlog::level::debug);
  logger->info("first");
  logger->debug("second");
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(handler.logBuffer().size(), 2);

  handler.flush();
  EXPECT_TRUE(handler.GUI_ready());
  ASSERT_EQ(spy.count(), 2);
  EXPECT_TRUE(texts(spy)[0].endsWith(" - INFO - first")) << texts(spy)[0].toStdString();
  EXPECT_TRUE(texts(spy)[1].endsWith(" - DEBUG - second"));
  // Date to the minute: "YYYY-MM-DD HH:MM - ".
  EXPECT_EQ(texts(spy)[0].indexOf(" - "), 16);

  logger->warn("third");
  ASSERT_EQ(spy.count(), 3);
  EXPECT_TRUE(texts(spy)[2].endsWith(" - WARNING - third"));
  handler.flush();
  EXPECT_EQ(spy.count(), 3);
  pelorix::log::remove_sink(handler.sink());
}

TEST(LogHandler, LineFromAWorkerThreadArrivesQueued) {
  QObject receiver;
  QLogHandler handler;
  handler.flush();
  QStringList received;
  QObject::connect(&handler, &QLogHandler::logSignal, &receiver,
                   [&](const QString& line) { received << line; });
  pelorix::log::add_sink(handler.sink());
  std::thread([] { pelorix::log::get("Pelorix.test.worker")->info("from a worker"); }).join();
  EXPECT_TRUE(received.isEmpty());
  EXPECT_TRUE(QTest::qWaitFor([&] { return received.size() == 1; }, 10000));
  EXPECT_TRUE(received[0].endsWith("from a worker"));
  pelorix::log::remove_sink(handler.sink());
}

TEST(LogHandler, AHandlerGoneBeforeItsSinkDropsLines) {
  spdlog::sink_ptr sink;
  {
    QLogHandler handler;
    sink = handler.sink();
  }
  spdlog::details::log_msg msg("Pelorix", spdlog::level::info, "after the handler");
  sink->log(msg);  // nothing to reach, nothing breaks
}

TEST(LogFile, RollsOverIntoPythonBackupNames) {
  QTemporaryDir dir;
  const fs::path file = fs::path(dir.path().toStdString()) / "logfile.log";
  auto sink = pelorix::gui::make_rotating_file_sink(file, 200, 2);
  const auto log_line = [&](const std::string& text) {
    spdlog::details::log_msg msg("Pelorix", spdlog::level::info, text);
    sink->log(msg);
  };
  for (int i = 0; i < 12; ++i) log_line("line number " + std::to_string(i) + " of the test");
  sink.reset();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(dir.path().toStdString() + "/logfile.log.1"));
  EXPECT_TRUE(fs::exists(dir.path().toStdString() + "/logfile.log.2"));
  EXPECT_FALSE(fs::exists(dir.path().toStdString() + "/logfile.log.3"));
  EXPECT_FALSE(fs::exists(dir.path().toStdString() + "/logfile.1.log"));
  for (const char* name : {"logfile.log", "logfile.log.1", "logfile.log.2"})
    EXPECT_LT(fs::file_size(dir.path().toStdString() + "/" + name), 200u) << name;
  // The newest line is in the file itself, the older ones in .1 then .2.
  EXPECT_NE(read_file(file).find("line number 11 of the test\n"), std::string::npos);
  EXPECT_EQ(read_file(file).find('\r'), std::string::npos);
  EXPECT_NE(read_file(dir.path().toStdString() + "/logfile.log.1").find(" - INFO - line number"),
            std::string::npos);
}

TEST(LogFile, AppendsToAnExistingFile) {
  QTemporaryDir dir;
  const fs::path file = fs::path(dir.path().toStdString()) / "logfile.log";
  std::ofstream(file) << "earlier run\n";
  auto sink = pelorix::gui::make_rotating_file_sink(file, 5242880, 2);
  spdlog::details::log_msg msg("Pelorix", spdlog::level::err, "now");
  sink->log(msg);
  sink.reset();
  const std::string text = read_file(file);
  EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
  EXPECT_NE(text.find(" - ERROR - now\n"), std::string::npos);
}

// A link planted at the log file's name is not followed (the open fails and
// its target keeps its text); the file and the one started at a roll-over
// are private to the user.
TEST(LogFile, ALinkAtItsNameIsRefusedAndNewFilesArePrivate) {
  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString();
  std::ofstream(root / "target") << "kept\n";
  fs::create_symlink(root / "target", root / "linked.log");
  EXPECT_THROW(pelorix::gui::make_rotating_file_sink(root / "linked.log", 200, 2), spdlog::spdlog_ex);
  EXPECT_EQ(read_file(root / "target"), "kept\n");

  const fs::path file = root / "logfile.log";
  auto sink = pelorix::gui::make_rotating_file_sink(file, 200, 2);
  for (int i = 0; i < 10; ++i) {
    const std::string text = "line number " + std::to_string(i);  // the message only views it
    spdlog::details::log_msg msg("Pelorix", spdlog::level::info, text);
    sink->log(msg);
  }
  sink.reset();
  ASSERT_TRUE(fs::exists(root / "logfile.log.1"));
  for (const fs::path& p : {file, root / "logfile.log.1"})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << p;
}

// A link, a second name, a FIFO or another user's file planted at
// logfile.log is never written through, and no longer stops the start: the
// window opens, logs to a new private file beside it and says why, in the
// log window and the file.
TEST_F(MainWindowTest, AnythingPlantedAtTheLogFileNameLeavesItAndTheStartGoesOn) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& planted, const fs::path& victim)> plant;
  };
  const Case cases[] = {
      {"a link", [](const fs::path& p, const fs::path& v) { fs::create_symlink(v, p); }},
      {"a second name", [](const fs::path& p, const fs::path& v) { fs::create_hard_link(v, p); }},
      {"a FIFO",
       [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"another user's file",
       [](const fs::path& p, const fs::path&) {
         std::ofstream(p) << "theirs\n";
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "another user's file" && ::geteuid() != 0)
      continue;  // only root gives files away
    QTemporaryDir dir;
    const fs::path folder = dir.path().toStdString(), planted = folder / "logfile.log",
                   victim = folder / "victim";
    const EnvGuard logs("PELORIX_SMOKE_LOG_DIR", folder.c_str());
    std::ofstream(victim) << "kept\n";
    c.plant(planted, victim);
    const fs::file_type kind = fs::symlink_status(planted).type();
    {
      pelorix::test_support::LogCapture log;
      std::unique_ptr<Pelorix_GUI> started;
      ASSERT_NO_THROW(started = std::make_unique<Pelorix_GUI>(nullptr));
      const fs::path used = started->log_file_path;
      EXPECT_EQ(used.parent_path(), folder);
      EXPECT_EQ(used.filename().string().rfind("logfile-", 0), 0u) << used;
      EXPECT_EQ(fs::status(used).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      const std::string why = "The log file " + planted.string() + " is not used (";
      EXPECT_TRUE(log.contains("WARNING", why));
      EXPECT_NE(read_file(used).find(why), std::string::npos) << read_file(used);
      started->close();
    }
    EXPECT_EQ(read_file(victim), "kept\n");
    EXPECT_EQ(fs::symlink_status(planted).type(), kind);
  }
}

TEST(LogFolder, Table) {
  const EnvGuard smoke("PELORIX_SMOKE_LOG_DIR"), local("LOCALAPPDATA"), data("XDG_DATA_HOME"),
      home("HOME");
  struct Case {
    const char* smoke;
    const char* local;
    const char* data;
    fs::path expected;
  };
  setenv("HOME", "/home/someone", 1);
  const std::vector<Case> cases = {
      {"/tmp/smoke", "/tmp/local", "/tmp/data", "/tmp/smoke"},
      {"", "/tmp/local", "/tmp/data", "/tmp/data/Pelorix"},
      {nullptr, "/tmp/local", nullptr, "/home/someone/.local/share/Pelorix"},
      {nullptr, nullptr, "/tmp/data", "/tmp/data/Pelorix"},
      {nullptr, "", "/tmp/data", "/tmp/data/Pelorix"},
      {nullptr, nullptr, nullptr, "/home/someone/.local/share/Pelorix"},
      {nullptr, nullptr, "relative", "/home/someone/.local/share/Pelorix"},
  };
  for (const auto& c : cases) {
    const auto set = [](const char* name, const char* value) {
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    };
    set("PELORIX_SMOKE_LOG_DIR", c.smoke);
    set("LOCALAPPDATA", c.local);
    set("XDG_DATA_HOME", c.data);
    EXPECT_EQ(pelorix::gui::log_folder(), c.expected)
        << (c.smoke ? c.smoke : "-") << " " << (c.local ? c.local : "-") << " "
        << (c.data ? c.data : "-");
  }
}
