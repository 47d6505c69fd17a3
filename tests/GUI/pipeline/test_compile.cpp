// Compiling from the main window with the system compiler: the phases, the
// registration and the library as the only step of a live camera; the name
// rule, the refusals and failures, the build log's tail, and the helper's
// output read line by line.
#include <QFile>
#include <QSignalSpy>
#include <chrono>
#include <fstream>
#include <thread>

#include "GUI/theme.hpp"
#include "GUI/widgets/confirmation_dialog.hpp"
#include "GUI/widgets/input_dialog.hpp"
#include "pipeline/pipeline_fixture.hpp"
#include "support/test_files.hpp"

namespace pelorix::gui::testing {
namespace {

// The table pairs a raw helper line with the label the GUI should show; a null label means the
// line reports no phase. Blanks around the marker and the id are tolerated, but at least one must
// separate them, so "[PHASE]link" gives nothing. An unknown id also gives nothing rather than the
// raw id.
TEST(CompileOutput, PhaseLinesAndLinesCutBetweenReads) {
  const PhaseLabels& labels = Pelorix_GUI::_COMPILE_PHASE_LABELS();
  const struct {
    const char* line;
    const char* label;  // null: no phase
  } cases[] = {
      {"[PHASE] link", "Linking pipeline DLL..."},
      {"  [PHASE]   link   ", "Linking pipeline DLL..."},
      {"[PHASE] done", "Compile complete"},
      {"[PHASE] unknown_id", nullptr},
      {"[PHASE]link", nullptr},
      {"compiling pp_scaling.c", nullptr},
  };
  for (const auto& c : cases) {
    const auto label = compile_phase_label(c.line, labels);
    if (c.label)
      EXPECT_EQ(label, QString(c.label)) << c.line;
    else
      EXPECT_FALSE(label) << c.line;
  }
  // One joiner is fed three reads in a row, so each expectation depends on what the earlier reads
  // left behind. The first read ends inside "[PHA", which has to be held back, while the empty
  // line between the two line ends is still reported.
  LineJoiner joiner;
  EXPECT_EQ(joiner.feed("plain\r\n\r\n[PHA"), (QStringList{"plain", ""}));
  // The carriage return alone already ends the line, so "[PHASE] link" comes out without waiting
  // for a newline that may arrive later.
  EXPECT_EQ(joiner.feed("SE] link\r"), QStringList{"[PHASE] link"});
  // This newline belongs to the carriage return that closed the previous read. Counting it again
  // would report an empty line that the helper never wrote.
  EXPECT_EQ(joiner.feed("\nlast"), QStringList{});
  // The last line has no line end, so only finish() can hand it over; without that call the
  // helper's final words would be lost.
  EXPECT_EQ(joiner.finish(), QStringList{"last"});
}

TEST(CompileOutput, BuildLogTail) {
  auto lines = [](int n, const char* word) {
    QStringList out;
    for (int i = 0; i < n; ++i) out << QString("line %1 %2").arg(i).arg(word);
    return out;
  };
  // Every fourth line is a note, which leaves 30 error lines among the 40.
  QStringList mixed;
  for (int i = 0; i < 40; ++i)
    mixed << (i % 4 == 0 ? QString("note %1").arg(i) : QString("error %1").arg(i));
  // Built apart from the function under test: of the 30 error lines, mid(5) drops 1, 2, 3, 5 and
  // 6, so the expected detail runs from "error 7" to "error 39", 25 lines with no note between
  // them.
  QStringList expected_mixed;
  for (int i = 0; i < 40; ++i)
    if (i % 4 != 0) expected_mixed << QString("error %1").arg(i);
  const struct {
    const char* what;
    QString log;
    QString detail;
  } cases[] = {
      {"the last 25 flagged lines", mixed.join("\n"), expected_mixed.mid(5).join("\n")},
      {"'Error' alone flags nothing", lines(30, "Error").join("\n"),
       lines(30, "Error").mid(5).join("\n")},
      {"FAILED in capitals is flagged", "a\nb FAILED   \n\n   \nc", "b FAILED"},
      {"not found", "x\nlibfoo not found\ny", "libfoo not found"},
      {"no non-blank line", "\n  \n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(compile_log_detail(c.log), c.detail) << c.what;
  // An empty path gives an empty detail, while a folder that was named but holds no log gives a
  // sentence saying so.
  EXPECT_EQ(Pelorix_GUI::_read_compile_error_detail({}), "");
  EXPECT_TRUE(Pelorix_GUI::_read_compile_error_detail("/nonexistent/folder")
                  .startsWith("No build log was produced"));
}

class CompileTest : public PipelineTest {
 protected:
  // The order matters: the base fixture is set up first, then the window is made, and only then is
  // the camera added to it.
  void SetUp() override {
    PipelineTest::SetUp();
    win_();
    camera("CAM1", 320, 240);
  }

  // What one compile reported through its signals. The done flag is kept apart from success so
  // that a failed build can be told from one that never finished.
  struct Outcome {
    bool done = false;
    bool success = false;
    QString message;
    QStringList progress;
  };
  // Compiles the chain under `name` and waits for the outcome; the failure
  // dialog is answered.
  Outcome compile(const std::string& name, MessageRecorder& messages) {
    Outcome o;
    // Both lambdas write into the local outcome by reference, so these connections must not
    // outlive this function.
    auto c1 = QObject::connect(win->_compile_signals.get(), &_CompileSignals::progress,
                               [&](const QString& s) { o.progress << s; });
    auto c2 = QObject::connect(win->_compile_signals.get(), &_CompileSignals::finished,
                               [&](bool ok, const QString& m) {
                                 o.done = true;
                                 o.success = ok;
                                 o.message = m;
                               });
    {
      const ScopedGetText answer(
          [&](auto...) { return std::pair(QString::fromStdString(name), true); });
      const ScopedConfirm overwrite([](auto...) { return true; });
      win->compile_pipeline();
    }
    // An EXPECT, because GoogleTest's ASSERT macros cannot be used in a function that returns a
    // value. After a timeout the outcome still has success false, so the caller's own assertion on
    // it stops the test.
    EXPECT_TRUE(wait_for([&] { return o.done; }, 120000)) << name;
    // Disconnected even after a timeout: a signal that came later would otherwise write into an
    // outcome that no longer exists.
    QObject::disconnect(c1);
    QObject::disconnect(c2);
    (void)messages;
    return o;
  }
};

TEST_F(CompileTest, ACompiledChainRunsAsTheOnlyStepOfALiveCamera) {
  set_chain({"basic", "pixelCorrection"});
  MessageRecorder messages;
  const Outcome first = compile("gui_fix", messages);
  // The build log's detail from the first dialog is added to the failure text, since the message
  // alone may not show what the compiler objected to.
  ASSERT_TRUE(first.success) << first.message.toStdString()
                             << (messages.shown.empty() ? "" : messages.shown[0].detail.toStdString());
  EXPECT_EQ(first.message, "Pipeline compiled to gui_fix");
  // The whole list is compared, so a phase that is skipped, repeated or out of order fails here.
  EXPECT_EQ(first.progress,
            (QStringList{"Analyzing pipeline...", "Generating C source...",
                         "Compiling baseline objects...", "Compiling AVX2 objects...",
                         "Linking pipeline DLL...", "Copying runtime dependencies...",
                         "Writing manifest...", "Compile complete"}));
  EXPECT_EQ(win->pp_tab->compile_status_label->text(), "●  Done");
  EXPECT_EQ(win->pp_tab->compile_status_label->styleSheet(), QString("color: #d44b38;"));
  EXPECT_TRUE(win->pp_tab->compile_pipeline_button->isEnabled());
  EXPECT_TRUE(win->compiled_pipeline_pp->is_compiled("gui_fix"));
  // The new library is already known to the open session, although it is not yet a step of its
  // chain. That is what lets the next lines pick it without a restart.
  EXPECT_TRUE(win->manager->get_session("CAM1")->pp_settings()->contains("gui_fix"));
  EXPECT_FALSE(win->_compile_process);

  // The library alone, on the streaming camera.
  select_available({"gui_fix"});
  win->add_pp(false);
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0].title, "Compiled Pipeline Active");
  // The notice about the active library is expected. It is cleared so that the loop at the end of
  // the test can treat whatever is left in the recorder as a failure.
  messages.shown.clear();
  // Adding the library replaced both "basic" and "pixelCorrection", since a compiled pipeline runs
  // as the only step.
  EXPECT_EQ(pipeline_keys(), std::vector<std::string>{"gui_fix"});
  CameraViewWidget* view = win->centerTabWidget->get_camera_widget("CAM1");
  stream(view, "CAM1");
  const auto session = win->manager->get_session("CAM1");
  // The count is taken first and must then grow by more than three, for example from 10 to at
  // least 14. One higher count could come from a frame that was already under way.
  const int64_t before = session->frame_count.load();
  ASSERT_TRUE(wait_for([&] { return session->frame_count.load() > before + 3; }));
  EXPECT_FALSE(session->get_available_GUI_frame().empty());

  // The same name compiled again from another camera while this one runs
  // it: the running library is not written over, and its next rebuild takes
  // the new one.
  camera("CAM2", 320, 240);
  set_chain({"basic", "pixelCorrection"});
  const Outcome again = compile("gui_fix", messages);
  ASSERT_TRUE(again.success) << again.message.toStdString();
  // CAM1 was never rebuilt during the second compile, so frames still arriving here show that the
  // library it has loaded was left intact.
  const int64_t mid = session->frame_count.load();
  ASSERT_TRUE(wait_for([&] { return session->frame_count.load() > mid + 3; }));
  ASSERT_NE(choose("CAM1"), nullptr);
  EXPECT_EQ(pipeline_keys(), std::vector<std::string>{"gui_fix"});
  // Rebuilds CAM1's chain with the same single step. This is the point where the newly compiled
  // library is loaded in place of the old one, and frames must keep coming afterwards.
  win->apply_postprocessing(false);
  const int64_t after = session->frame_count.load();
  ASSERT_TRUE(wait_for([&] { return session->frame_count.load() > after + 3; }));
  for (const auto& m : messages.shown)
    ADD_FAILURE() << m.title.toStdString() << ": " << m.message.toStdString() << " / "
                  << m.detail.toStdString();
}

// A camera in colour gets a library that runs in colour, or the reason why
// its chain cannot have one, and then no folder and no library.
TEST_F(CompileTest, InColourTheLibraryRunsInColourOrIsRefusedWithTheReason) {
  win->cam_tab->radioButton_clr->click();
  // The switch to colour rebuilds the pipeline, so it has to be finished before the mode is
  // checked and a chain is set.
  ASSERT_TRUE(builds_done());
  ASSERT_TRUE(win->manager->clr());
  set_chain({"basic", "pixelCorrection"});
  MessageRecorder messages;
  {
    const ScopedGetText answer([](auto...) { return std::pair(QString("per_plane"), true); });
    win->compile_pipeline();
  }
  ASSERT_TRUE(wait_for([&] { return !messages.shown.empty(); }));
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0].title, "Compile Error");
  EXPECT_EQ(messages.shown[0].message,
            "Failed to analyze pipeline:\nThe camera runs in colour, but the chain cannot be "
            "compiled for colour frames: 'pixelCorrection' has a mono-only kernel");
  EXPECT_FALSE(fs::exists(canonical() / "per_plane"));
  EXPECT_FALSE(win->compiled_pipeline_pp->is_compiled("per_plane"));
  messages.shown.clear();

  // With "pixelCorrection" gone, no step with a mono-only kernel is left, so the same camera can
  // now get a library.
  set_chain({"basic"});
  const Outcome built = compile("colour_cut", messages);
  ASSERT_TRUE(built.success) << built.message.toStdString();
  ASSERT_TRUE(win->compiled_pipeline_pp->get("colour_cut")->supports_color);
  select_available({"colour_cut"});
  win->add_pp(false);
  // Drops what adding the library reported, so that the check at the end covers only the time the
  // stream was running.
  messages.shown.clear();
  ASSERT_EQ(pipeline_keys(), std::vector<std::string>{"colour_cut"});
  CameraViewWidget* view = win->centerTabWidget->get_camera_widget("CAM1");
  stream(view, "CAM1");
  const auto session = win->manager->get_session("CAM1");
  const int64_t before = session->frame_count.load();
  ASSERT_TRUE(wait_for([&] { return session->frame_count.load() > before + 3; }));
  // Three channels show that the frame went through the library in colour and was not reduced to
  // mono on the way.
  EXPECT_EQ(session->get_available_GUI_frame().channels(), 3);
  EXPECT_TRUE(messages.shown.empty());
}

TEST_F(CompileTest, NamesAreCheckedBeforeAnythingIsMade) {
  set_chain({"basic", "pixelCorrection"});
  // One byte over the limit. With the 241 bytes the message names, this is a name of 242
  // characters.
  const std::string too_long(kMaxPipelineNameBytes + 1, 'n');
  const struct {
    std::string entered;
    const char* message;
  } cases[] = {
      {"   ", "Pipeline name cannot be empty."},
      {" a b ", "Pipeline name must not contain spaces or any of: \\\\ / : * ? \" < > |"},
      {"x/y", "Pipeline name must not contain spaces or any of: \\\\ / : * ? \" < > |"},
      {"..", "Pipeline name must not be \".\" or \"..\" or start with \".\" or \"-\"."},
      {".hidden", "Pipeline name must not be \".\" or \"..\" or start with \".\" or \"-\"."},
      {"-x", "Pipeline name must not be \".\" or \"..\" or start with \".\" or \"-\"."},
      {"tab\tname", "Pipeline name must not contain control characters."},
      {too_long, "Pipeline name must be at most 241 bytes long."},
  };
  // The recorder is checked straight after the press, with no waiting, so each refusal has to come
  // from inside compile_pipeline(). A fresh recorder per name keeps the count at exactly one.
  for (const auto& c : cases) {
    MessageRecorder messages;
    const ScopedGetText answer(
        [&](auto...) { return std::pair(QString::fromStdString(c.entered), true); });
    win->compile_pipeline();
    ASSERT_EQ(messages.shown.size(), 1u) << c.entered;
    EXPECT_EQ(messages.shown[0].title, "Invalid Name");
    EXPECT_EQ(messages.shown[0].message, c.message) << c.entered;
  }
  // Not even the parent folder of the pipelines was created, so the name check comes before any
  // work on the disk.
  EXPECT_FALSE(fs::exists(canonical()));
  EXPECT_FALSE(win->_compile_process);
  // Cancelling asks nothing more and makes nothing.
  MessageRecorder messages;
  // The false in the pair stands for a cancelled dialog; its empty text must not be reported as an
  // empty name.
  const ScopedGetText cancel([](auto...) { return std::pair(QString(), false); });
  win->compile_pipeline();
  EXPECT_TRUE(messages.shown.empty());
}

TEST_F(CompileTest, RefusalsAndFailuresEndWithTheirReason) {
  // A helper that fails after its first phase, leaving a log.
  const fs::path failing = data_dir() / "failing_helper.sh";
  // The script writes its log into the folder it gets as its fourth argument and ends with code 3.
  // Only the middle one of the three log lines is flagged, so that line alone is expected as the
  // detail, and the code shows up in the message.
  std::ofstream(failing) << "#!/bin/sh\necho '[PHASE] analyze'\n"
                            "printf 'compiling\\nfatal error: fftw3.h: No such file\\nend\\n' "
                            "> \"$4/compile_log.txt\"\nexit 3\n";
  fs::permissions(failing, fs::perms::owner_all);
  // A file that is no program.
  const fs::path not_a_program = data_dir() / "not_a_program";
  std::ofstream(not_a_program) << "text";
  // Without the execute permission the system refuses to start the file, which is a different
  // failure from a helper that runs and exits with an error.
  fs::permissions(not_a_program, fs::perms::owner_read | fs::perms::owner_write);

  // One way for a compile to end badly. An empty message means that only the opening words of the
  // dialog are checked, as the rest depends on why the start failed.
  struct Case {
    const char* what;
    std::vector<std::string> chain;
    fs::path helper;
    bool named;  // whether the name was asked for
    const char* title;
    QString message;
    QString detail;
    const char* name;
    bool folder_kept;  // with the build log the helper wrote into it
  };
  const std::vector<Case> cases = {
      {"a step without kernel is refused by name, before the name is asked for",
       {"basic", "clahe"}, {}, false, "Compile Error",
       "Failed to analyze pipeline:\nStep 'clahe' cannot be compiled: it has no native kernel",
       "", "refused", false},
      {"a failing build shows its log's flagged lines", {"basic", "pixelCorrection"}, failing, true,
       "Compilation Failed", "Compilation failed (exit code 3).",
       "fatal error: fftw3.h: No such file", "failing", true},
      {"a helper that cannot start", {"basic", "pixelCorrection"}, not_a_program, true,
       "Compilation Failed", "", "", "unstartable", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_chain(c.chain);
    win->build_helper_path = c.helper;
    MessageRecorder messages;
    int named = 0;
    // The comma expression counts the prompt and then answers it, so the test can tell whether the
    // user was asked at all.
    const ScopedGetText answer([&](auto...) { return ++named, std::pair(QString(c.name), true); });
    const ScopedConfirm overwrite([](auto...) { return true; });
    const test_support::LogCapture lines;
    win->compile_pipeline();
    ASSERT_TRUE(wait_for([&] { return !messages.shown.empty(); }, 120000));
    EXPECT_EQ(named, c.named ? 1 : 0);
    EXPECT_EQ(messages.shown[0].title, c.title);
    if (c.message.isEmpty())
      EXPECT_TRUE(messages.shown[0].message.startsWith("Failed to start compiler: "));
    else
      EXPECT_EQ(messages.shown[0].message, c.message);
    EXPECT_EQ(messages.shown[0].detail, c.detail);
    // Waited for rather than checked at once, because the dialog may be recorded before the
    // process object has been let go.
    EXPECT_TRUE(wait_for([&] { return !win->_compile_process; }));
    EXPECT_FALSE(win->compiled_pipeline_pp->is_compiled(c.name));
    EXPECT_EQ(fs::is_directory(canonical() / c.name), c.folder_kept);
    // The first case ends in the analysis under another title; the button, the status text and the
    // specification file are checked for the two cases that got as far as the helper.
    if (std::string(c.title) == "Compilation Failed") {
      EXPECT_TRUE(win->pp_tab->compile_pipeline_button->isEnabled());
      EXPECT_EQ(win->pp_tab->compile_status_label->text(), "●  Failed — see details");
      EXPECT_FALSE(win->_compile_spec_path);
    }
  }
  // While a compile runs, another is refused.
  const fs::path slow = data_dir() / "slow_helper.sh";
  std::ofstream(slow) << "#!/bin/sh\nsleep 30\n";
  fs::permissions(slow, fs::perms::owner_all);
  win->build_helper_path = slow;
  set_chain({"basic", "pixelCorrection"});
  {
    const ScopedGetText answer([](auto...) { return std::pair(QString("slow"), true); });
    const ScopedConfirm overwrite([](auto...) { return true; });
    win->compile_pipeline();
  }
  // The press returns at once; the analysis shows it runs.
  EXPECT_EQ(win->pp_tab->compile_status_label->text(), "Analyzing pipeline...");
  // Nothing since the press has turned the event loop, so the result of the analysis cannot have
  // been taken up yet and no helper can exist. A wait placed before this line would break that.
  EXPECT_FALSE(win->_compile_process);
  // While the chain is analysed (off the GUI thread) and while the helper
  // runs, the button is off and another compile is refused.
  MessageRecorder messages;
  // The first pass runs without waiting, while the analysis still counts as running; the second
  // waits until the helper process exists. No answer to the name prompt is set up here, so the
  // refusal has to come before the name is asked for.
  for (const bool analysing : {true, false}) {
    SCOPED_TRACE(analysing ? "analysing" : "building");
    if (!analysing) {
      ASSERT_TRUE(wait_for([&] { return bool(win->_compile_process); }));
    }
    EXPECT_FALSE(win->pp_tab->compile_pipeline_button->isEnabled());
    win->compile_pipeline();
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].title, "Compile in Progress");
    messages.shown.clear();
  }
  // Copied while the helper runs, because the path is held by the window and cannot be read from
  // it after closing.
  const QString spec = *win->_compile_spec_path;
  // Closing the window stops the child and drops the specification file.
  close_window();
  EXPECT_FALSE(QFile::exists(spec));
}

// The chain list shows a chain still being built: a compile would analyse
// the one that runs instead.
TEST_F(CompileTest, ACompileWaitsForNoBuildAndIsRefusedWhileOneWaits) {
  set_chain({"basic", "pixelCorrection"});
  // No such script is created. The second half of the test relies on this: a compile that is let
  // through ends with "Compile Unavailable", which sets it apart from one refused for a waiting
  // build.
  win->build_helper_path = data_dir() / "never_run.sh";
  {
    // Holds pipeline builds back for as long as it lives, so the list and the running chain stay
    // different for the whole block.
    HeldBuilds held(*win);
    // takeItem() passes ownership to the caller, hence the delete. The list now shows only
    // "basic", while the running chain still has "pixelCorrection" as well.
    delete win->pp_tab->pp_pipeline->takeItem(1);
    win->apply_postprocessing(false);
    ASSERT_TRUE(win->pipeline_build_pending("CAM1"));
    MessageRecorder messages;
    int named = 0;
    const ScopedGetText answer([&](auto...) { return ++named, std::pair(QString("early"), true); });
    win->compile_pipeline();
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].title, "Pipeline Still Building");
    // The refusal comes before the prompt, so the user does not type a name for nothing.
    EXPECT_EQ(named, 0);
    EXPECT_FALSE(win->_compile_analyzing);
  }
  // The hold ended with the block above; once the build is through, the list and the running chain
  // agree again and the same press is accepted.
  ASSERT_TRUE(builds_done());
  int named = 0;
  const ScopedGetText answer([&](auto...) { return ++named, std::pair(QString("later"), true); });
  MessageRecorder messages;
  win->compile_pipeline();
  EXPECT_EQ(named, 1);
  ASSERT_TRUE(wait_for([&] { return !messages.shown.empty(); }, 120000));
  EXPECT_EQ(messages.shown[0].title, "Compile Unavailable");
}

// Closing the window ends a running helper with the compilers it started,
// and an analysis that ends meanwhile starts none: the specification file
// and a new folder left empty go.
TEST_F(CompileTest, ClosingEndsTheHelperWithItsCompilersAndStartsNoneAfterwards) {
  // The specification files go to a temporary folder of this test's own.
  const fs::path tmp = data_dir() / "tmp";
  fs::create_directories(tmp);
  // Redirects temporary files for this test only, so that files left by other programs or tests
  // cannot change the counts below.
  const test_support::EnvGuard tmpdir("TMPDIR", tmp.c_str());
  // Counts the files whose name starts with the specification prefix; rfind() with position 0
  // matches only at the start.
  const auto specs = [&] {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(tmp))
      n += entry.path().filename().string().rfind("pelorix_spec_", 0) == 0;
    return n;
  };
  // A helper that starts a compiler of its own and waits for it.
  const fs::path pids = data_dir() / "pids";
  const fs::path helper = data_dir() / "helper.sh";
  // The script records its own process id and that of its background child, then waits, so both
  // stay alive until something stops them.
  std::ofstream(helper) << "#!/bin/sh\nsleep 300 &\necho $$ $! > '" << pids.string()
                        << "'\nwait\n";
  fs::permissions(helper, fs::perms::owner_all);
  set_chain({"basic", "pixelCorrection"});
  win->build_helper_path = helper;
  const auto press = [&](const char* name) {
    const ScopedGetText answer([&](auto...) { return std::pair(QString(name), true); });
    win->compile_pipeline();
  };
  // Reads the third field of the Linux process status file, the state. A process that is gone has
  // no such file, so the read fails and gives false; a zombie, state Z, has ended but has not been
  // collected yet and also counts as dead.
  const auto alive = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, command, state;
    return stat >> pid_text >> command >> state && state != "Z";
  };

  press("running");
  // The shell creates the file before echo writes to it, so its existence alone is not enough: the
  // ids could still be missing when they are read.
  ASSERT_TRUE(wait_for([&] { return fs::exists(pids) && fs::file_size(pids) > 0; }, 120000));
  pid_t shell = 0, compiler = 0;
  std::ifstream(pids) >> shell >> compiler;
  // Both must be seen alive first, or the check after closing would pass without proving anything.
  ASSERT_TRUE(alive(shell) && alive(compiler));
  ASSERT_EQ(specs(), 1u);
  close_window();
  // The child sleeps for 300 seconds, so its end within this much shorter wait means it was
  // stopped. Ending only the shell would leave the child running and fail here.
  EXPECT_TRUE(wait_for([&] { return !alive(shell) && !alive(compiler); }, 5000));
  EXPECT_EQ(specs(), 0u);
  EXPECT_FALSE(fs::exists(canonical() / "running")) << "the new folder it left empty";

  // The analysis ends before the window closes; its result comes after
  // (the event loop turns once more, or never).
  for (const bool turns : {true, false}) {
    SCOPED_TRACE(turns ? "the event loop turns" : "the window is gone first");
    // Removes the ids of the earlier run, so that the file can exist at the end of the round only
    // if a helper was started in it.
    fs::remove(pids);
    win_();
    camera("CAM1", 320, 240);
    set_chain({"basic", "pixelCorrection"});
    win->build_helper_path = helper;
    press("late");
    // Waited for without turning the event loop: its result stays queued.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (win->_compile_work->busy() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The finished analysis has left its specification file, so there is something for the close
    // to clean up.
    ASSERT_EQ(specs(), 1u);
    win->close();
    // In this round the queued result reaches a window that is closed but still exists, and it
    // must not start the helper. In the other round the window is destroyed before the result can
    // be delivered.
    if (turns) {
      QTest::qWait(200);
      EXPECT_FALSE(win->_compile_process);
    }
    win.reset();
    // Gives a helper started by mistake time to write its ids; checking at once could miss it.
    QTest::qWait(200);
    EXPECT_FALSE(fs::exists(pids)) << "no helper started";
    EXPECT_EQ(specs(), 0u);
    EXPECT_FALSE(fs::exists(canonical() / "late"));
  }
}

}  // namespace
}  // namespace pelorix::gui::testing
