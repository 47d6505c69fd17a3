// The log window's handler (held lines, then one signal per line), the log
// file's roll-over with Python's backup names, a start with something
// planted at the log file's name, and the log folder rule.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>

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
#include "support/file_size_limit.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using pelorix::gui::Pelorix_GUI;
using pelorix::gui::QLogHandler;
using pelorix::gui::testing::MainWindowTest;

using pelorix::test_support::read_file;
using pelorix::test_support::EnvGuard;

namespace {

// Pulls the first argument out of each recorded signal, in the order they were sent, so a test can
// index the lines by number.
QStringList texts(const QSignalSpy& spy) {
  QStringList out;
  for (const auto& args : spy) out << args.at(0).toString();
  return out;
}

}  // namespace

// Before flush() a line lands in logBuffer and no signal goes out; flush() sends what is held and
// marks the handler ready, and from then on a line goes out as soon as it is logged.
TEST(LogHandler, HoldsLinesUntilFlushThenSendsEachOnce) {
  QLogHandler handler;
  pelorix::log::add_sink(handler.sink());
  QSignalSpy spy(&handler, &QLogHandler::logSignal);
  const auto logger = pelorix::log::get("Pelorix.test.handler");
  // The second line is logged at debug, so the threshold has to be that low for it to reach the
  // sink at all.
  pelorix::log::set_level(spdlog::level::debug);
  logger->info("first");
  logger->debug("second");
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(handler.logBuffer().size(), 2);

  handler.flush();
  EXPECT_TRUE(handler.GUI_ready());
  // An ASSERT, since the checks below index into the list and would read past its end if a line
  // were missing.
  ASSERT_EQ(spy.count(), 2);
  EXPECT_TRUE(texts(spy)[0].endsWith(" - INFO - first")) << texts(spy)[0].toStdString();
  EXPECT_TRUE(texts(spy)[1].endsWith(" - DEBUG - second"));
  // Date to the minute: "YYYY-MM-DD HH:MM - ".
  EXPECT_EQ(texts(spy)[0].indexOf(" - "), 16);

  // Logged from the test's own thread, so the signal has been sent by the time warn() returns and
  // the spy can be checked without an event loop. The level reads WARNING, as Python writes it,
  // and not spdlog's own "warning".
  logger->warn("third");
  ASSERT_EQ(spy.count(), 3);
  EXPECT_TRUE(texts(spy)[2].endsWith(" - WARNING - third"));
  // Nothing is held any more, so a second flush must not send the three lines again.
  handler.flush();
  EXPECT_EQ(spy.count(), 3);
  // The sink was added to the log the tests share, so it is taken out before the handler ends.
  pelorix::log::remove_sink(handler.sink());
}

TEST(LogHandler, LineFromAWorkerThreadArrivesQueued) {
  // The receiver belongs to the test's thread. A signal sent from another thread is therefore
  // queued for it, and the lambda does not run on the worker.
  QObject receiver;
  QLogHandler handler;
  // Flushed before the worker logs, so its line is sent on at once and not held in the buffer.
  handler.flush();
  QStringList received;
  QObject::connect(&handler, &QLogHandler::logSignal, &receiver,
                   [&](const QString& line) { received << line; });
  pelorix::log::add_sink(handler.sink());
  // join() makes sure the line has been logged before the next check; it is still not received,
  // because no event loop has run yet.
  std::thread([] { pelorix::log::get("Pelorix.test.worker")->info("from a worker"); }).join();
  EXPECT_TRUE(received.isEmpty());
  // Runs the event loop, which delivers the queued call, and returns as soon as the line is there;
  // the ten seconds are only an upper bound.
  EXPECT_TRUE(QTest::qWaitFor([&] { return received.size() == 1; }, 10000));
  EXPECT_TRUE(received[0].endsWith("from a worker"));
  pelorix::log::remove_sink(handler.sink());
}

TEST(LogHandler, AHandlerGoneBeforeItsSinkDropsLines) {
  // Declared outside the block so that this shared pointer keeps the sink alive after its handler
  // is destroyed.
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
  // Each line takes 52 or 53 bytes: 16 for the date, 10 for " - INFO - ", 25 or 26 of text and the
  // newline. Three fit below 200 and a fourth would pass it, so twelve lines need at least four
  // files. With two backups kept, the oldest lines are gone and no .3 appears.
  for (int i = 0; i < 12; ++i) log_line("line number " + std::to_string(i) + " of the test");
  // The test gives up its reference to the sink before it looks at the files, so the checks don't
  // depend on when the lines were written out.
  sink.reset();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(dir.path().toStdString() + "/logfile.log.1"));
  EXPECT_TRUE(fs::exists(dir.path().toStdString() + "/logfile.log.2"));
  EXPECT_FALSE(fs::exists(dir.path().toStdString() + "/logfile.log.3"));
  // This is the pattern spdlog's own rotating sink uses, with the number before the extension.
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
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // sink opens the file.
  std::ofstream(file) << "earlier run\n";
  auto sink = pelorix::gui::make_rotating_file_sink(file, 5242880, 2);
  spdlog::details::log_msg msg("Pelorix", spdlog::level::err, "now");
  sink->log(msg);
  sink.reset();
  const std::string text = read_file(file);
  // rfind with position 0 can match only at the very start, so this tests for a prefix: the old
  // text is still first and was not cut off.
  EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
  EXPECT_NE(text.find(" - ERROR - now\n"), std::string::npos);
}

// A full disk: a line the file cannot take is dropped without an error (the
// outlets after the file still get every line), that is said once to the
// log window's sink, and the file keeps what it had. Once there is room
// again, lines are written again, each on a line of its own.
TEST(LogFile, AFullDiskDropsLinesWithoutAnErrorAndSaysSoOnce) {
  QTemporaryDir dir;
  const fs::path file = fs::path(dir.path().toStdString()) / "logfile.log";
  const std::string earlier = "earlier run\n";
  std::ofstream(file) << earlier;
  const auto end = pelorix::test_support::run_with_file_size_limit(earlier.size() + 100, [&] {
    auto told = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10);
    auto after = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    auto outlets = std::make_shared<spdlog::sinks::dist_sink_mt>();
    // The file sink comes first on purpose: dist_sink calls its sinks in order, and an exception
    // from the file would keep the line from reaching the one after it.
    outlets->add_sink(pelorix::gui::make_rotating_file_sink(file, 5242880, 2, told));
    outlets->add_sink(after);
    spdlog::logger logger("Pelorix", outlets);
    int errors = 0;
    // spdlog calls this when a sink throws, so a count of zero shows that the file sink kept the
    // failure to itself.
    logger.set_error_handler([&](const std::string& e) {
      ++errors;
      std::fprintf(stderr, "log error: %s\n", e.c_str());
    });
    for (int i = 0; i < 20; ++i) logger.info("line number {} of a run on a full disk", i);
    rlimit room{};
    ::getrlimit(RLIMIT_FSIZE, &room);
    // Raises the soft limit to the hard one, which a process may do without special rights, and so
    // stands for space being freed.
    room.rlim_cur = room.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &room);
    logger.info("room again");
    const std::vector<std::string> notes = told->last_formatted();
    for (const auto& note : notes) std::fprintf(stderr, "told: %s", note.c_str());
    if (errors != 0) return 1;
    if (after->last_raw().size() != 21) return 2;
    // Nineteen lines are lost but one note is expected. "File too large" is the system's text for
    // passing the size limit; a disk that is really full gives a different reason.
    if (notes.size() != 1 || notes[0].find("The log file " + file.string() +
                                           " cannot be written (File too large)") == std::string::npos)
      return 3;
    return 0;
  });
  EXPECT_TRUE(end.exited_with(0)) << end.code << " " << end.signal;
  const std::string text = read_file(file);
  EXPECT_EQ(text.rfind(earlier, 0), 0u) << text;
  EXPECT_NE(text.find("line number 0 of a run on a full disk\n"), std::string::npos) << text;
  // Starts the search before the final newline, so it finds the one that ends the line before and
  // leaves just the last line. With "a\nb\n" it searches back from index 2, finds index 1 and
  // yields "b\n".
  const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_EQ(last.find(" - INFO - room again\n"), 16u) << text;
}

// A refused logfile.log: each start logs to the same private file beside it
// instead of making one more.
TEST(LogFile, RefusedStartsShareOneFileBesideIt) {
  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString();
  std::ofstream(root / "victim") << "kept\n";
  fs::create_symlink(root / "victim", root / "logfile.log");
  fs::path first;
  for (const char* start : {"first start", "second start"}) {
    // Lives for one pass of the loop, so the first start's sink is released before the second
    // start opens its log.
    pelorix::gui::LogFile log = pelorix::gui::open_log_file(root, 5242880, 2);
    ASSERT_TRUE(log.sink);
    if (first.empty()) first = log.path;
    EXPECT_EQ(log.path, first);
    EXPECT_NE(log.problem.find("This run logs to " + first.string() + " instead."),
              std::string::npos)
        << log.problem;
    spdlog::details::log_msg msg("Pelorix", spdlog::level::info, start);
    log.sink->log(msg);
  }
  EXPECT_NE(read_file(first).find("first start\n"), std::string::npos);
  EXPECT_NE(read_file(first).find("second start\n"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(root), {}), 3);  // victim, link, one file
  EXPECT_EQ(read_file(root / "victim"), "kept\n");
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
  // A line is 40 bytes here, so ten make 400 and a limit of 200 forces at least one roll-over.
  // After it, logfile.log is a file started by the roll-over, and the permission check covers both
  // ways a file comes about.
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
  // The cases differ in how they could do harm: the two names lead to the victim's text, and
  // opening a FIFO for writing by default waits for a reader, which would hang the start.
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
    // Sends the window's log into this pass's own folder; the table in the last test shows this
    // variable winning over the others.
    const EnvGuard logs("PELORIX_SMOKE_LOG_DIR", folder.c_str());
    std::ofstream(victim) << "kept\n";
    c.plant(planted, victim);
    // symlink_status looks at the name itself and not at what a link leads to, so the check after
    // the run notices if the planted entry was replaced by a plain file.
    const fs::file_type kind = fs::symlink_status(planted).type();
    {
      // Set up before the window is built, because the warning is logged during its construction.
      pelorix::test_support::LogCapture log;
      std::unique_ptr<Pelorix_GUI> started;
      ASSERT_NO_THROW(started = std::make_unique<Pelorix_GUI>(nullptr));
      const fs::path used = started->log_file_path;
      EXPECT_EQ(used.parent_path(), folder);
      EXPECT_EQ(used.filename().string().rfind("logfile-", 0), 0u) << used;
      EXPECT_EQ(fs::status(used).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      // Stops at the bracket because the reason that follows depends on what was planted.
      const std::string why = "The log file " + planted.string() + " is not used (";
      EXPECT_TRUE(log.contains("WARNING", why));
      EXPECT_NE(read_file(used).find(why), std::string::npos) << read_file(used);
      started->close();
    }
    EXPECT_EQ(read_file(victim), "kept\n");
    EXPECT_EQ(fs::symlink_status(planted).type(), kind);
  }
}

// The smoke folder is used as it stands. Otherwise an absolute XDG_DATA_HOME gets "Pelorix" added,
// and failing that the folder is under HOME. LOCALAPPDATA changes no result here, even when it is
// set.
TEST(LogFolder, Table) {
  const EnvGuard smoke("PELORIX_SMOKE_LOG_DIR"), local("LOCALAPPDATA"), data("XDG_DATA_HOME"),
      home("HOME");
  struct Case {
    // nullptr leaves the variable unset and "" sets it to nothing; the rows expect an empty value
    // to be passed over like an unset one.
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
    // Unsets on nullptr, so a value from the row before cannot leak into this one.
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
