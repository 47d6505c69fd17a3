// The shared probes and the prompt hooks of the actions, on a small window:
// absent controls, draws, and the GUI kit's prompts put back on every path.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "GUI/widgets/confirmation_dialog.hpp"
#include "GUI/widgets/input_dialog.hpp"
#include "GUI/file_dialogs.hpp"
#include "fake_window.hpp"

namespace fs = std::filesystem;

namespace pelorix::smoke {
namespace {

using testing::FakeWindow;

// Checks what the probes read from the window and how the actions answer prompts, with the number
// of random draws as part of the expected result. ActionProbes joins a window, a seeded generator
// and a context that refers to both, so the fields must be declared in that order. PromptHooks
// adds a session, a step and two profiles, and registers operations that ask the prompts
// themselves. The test can then see from inside the call which answers the action had installed,
// and afterwards whether the former ones are back.
class ActionProbes : public ::testing::Test {
 protected:
  FakeWindow win;
  Rng rng{3};
  FuzzCtx ctx{win.links, *win.manager, rng, {}, {}};
};

// An active session and a streaming one are separate states: adding a session turns the first
// probe true and leaves the second false. The pipeline names follow the list's rows in order.
TEST_F(ActionProbes, SessionAndListReaders) {
  EXPECT_EQ(_active_session(ctx), nullptr);
  EXPECT_FALSE(_has_active_session(ctx));
  EXPECT_FALSE(_is_streaming(ctx));
  EXPECT_EQ(_pipeline_count(ctx), 0);
  EXPECT_TRUE(_pipeline_pp_names(ctx).empty());
  win.add_session("P-1");
  EXPECT_TRUE(_has_active_session(ctx));
  EXPECT_FALSE(_is_streaming(ctx)) << "a session that is not running";
  win.set_rows(win.pp_pipeline, {"basic", "whiteBalance"});
  EXPECT_EQ(_pipeline_pp_names(ctx), (std::vector<std::string>{"basic", "whiteBalance"}));
}

TEST_F(ActionProbes, ProfilePicksAndSelection) {
  EXPECT_EQ(_pick_random_app(ctx), std::nullopt);
  EXPECT_EQ(rng.draws(), 0u) << "an empty list draws nothing";
  win.set_profile_count(1);
  EXPECT_EQ(_selected_app_name(ctx), std::nullopt);
  // A single profile still costs one draw. The pick also makes its row current, which is why the
  // selected name is found below and was not before.
  EXPECT_EQ(_pick_random_app(ctx), "profile_0");
  EXPECT_EQ(rng.draws(), 1u);
  EXPECT_EQ(_selected_app_name(ctx), "profile_0");

  // The text "a" stands in rows 0 and 2. A text that is not listed leaves row 1 current, and "a"
  // selects row 0, the first match.
  win.set_rows(win.pp_available, {"a", "b", "a"});
  win.pp_available->setCurrentRow(1);
  EXPECT_FALSE(_select_in(*win.pp_available, "zz"));
  EXPECT_EQ(win.pp_available->currentRow(), 1);
  EXPECT_TRUE(_select_in(*win.pp_available, "a"));
  EXPECT_EQ(win.pp_available->currentRow(), 0);

  // With no members registered the probes return no value instead of failing.
  WindowLinks bare;
  FuzzCtx none{bare, *win.manager, rng, {}, {}};
  EXPECT_EQ(_pick_random_app(none), std::nullopt);
  EXPECT_EQ(_selected_app_name(none), std::nullopt);
}

TEST_F(ActionProbes, ControlsFlipAndEditEvenWhenDisabled) {
  auto* box = new QCheckBox(win.pp_page);
  box->setEnabled(false);
  QSignalSpy changed(box, &QCheckBox::stateChanged);
  win.links.add_member("pp_tab.displayCropEnableCheckbox", [box]() -> QObject* { return box; });
  // Two flips bring the box back to unchecked, so the end state alone would not show that anything
  // happened. The signal count of 2 does.
  _toggle_checkbox(ctx, "pp_tab", "displayCropEnableCheckbox");
  _toggle_checkbox(ctx, "pp_tab", "displayCropEnableCheckbox");
  EXPECT_FALSE(box->isChecked());
  EXPECT_EQ(changed.count(), 2);
  // An unknown control and an unknown tab are both passed over quietly. The draw count below
  // covers these calls too.
  _toggle_checkbox(ctx, "pp_tab", "missingCheckbox");
  _toggle_checkbox(ctx, "no_tab", "displayCropEnableCheckbox");

  EXPECT_EQ(rng.draws(), 0u);
  _change_crop_geometry(ctx, _CROP_MONO_EDIT_NAMES);
  EXPECT_EQ(rng.draws(), 0u) << "no edit of the list: no draw";
  auto* edit = new QLineEdit(win.pp_page);
  edit->setEnabled(false);
  // The edit is disabled and nobody types, so a returnPressed signal can come only from the action
  // itself.
  QSignalSpy returned(edit, &QLineEdit::returnPressed);
  win.links.add_member("pp_tab.displayCropMonoHeightEdit", [edit]() -> QObject* { return edit; });
  bool low = false, high = false;
  // Runs until both 50 and 1000 have been seen, which shows that both ends of the range can be
  // drawn. The seed is fixed, so the number of turns is the same on every run.
  for (int i = 0; i < 3000 && !(low && high); ++i) {
    _change_crop_geometry(ctx, _CROP_MONO_EDIT_NAMES);
    const int v = edit->text().toInt();
    ASSERT_TRUE(v >= 50 && v <= 1000) << v;
    low |= v == 50;
    high |= v == 1000;
  }
  EXPECT_TRUE(low && high);
  EXPECT_GT(returned.count(), 0);
}

TEST_F(ActionProbes, LoggingWindowByItsFirstPresentName) {
  QWidget log_window;
  EXPECT_EQ(_get_logging_window(ctx), nullptr);
  // This name is registered but gives null, which must count as absent, so the widget under the
  // other name is returned.
  win.links.add_member("_logging_window", []() -> QObject* { return nullptr; });
  win.links.add_member("logging_window", [&]() -> QObject* { return &log_window; });
  EXPECT_EQ(_get_logging_window(ctx), &log_window);
}

// The prompts each action answers, installed for one call and put back
// whatever the call did.
class PromptHooks : public ActionProbes {
 protected:
  void SetUp() override {
    win.add_session("H-1");
    win.set_rows(win.pp_pipeline, {"basic"});
    win.set_profile_count(2);
  }
  // Adds an operation that asks every prompt, records the answers and throws.
  void add_failing_operation(const char* name) {
    win.links.add_operation(name, std::function<void()>([this] {
                              // Asks all three prompts whichever action is running. A prompt the
                              // action does not answer goes to the test's own hook. The throw
                              // comes last so that the answers are stored first.
                              text_answer = gui::InputDialog::getText(nullptr, "t").first.toStdString();
                              confirm_answer = gui::ConfirmationDialog::confirm(nullptr, "t");
                              file_answer = gui::ask_open_file(nullptr, "c", "d", "f").toStdString();
                              throw RuntimeError("operation failed");
                            }));
  }

  std::string text_answer, file_answer;
  bool confirm_answer = false;
};

TEST_F(PromptHooks, PutBackAfterAFailedOperation) {
  // The three hooks below are the state each action must restore. Their answers differ from those
  // the actions give, so a hook left behind shows up in sentinels_back.
  const gui::ScopedGetText text([](QWidget*, const QString&, const QString&, const QString&) {
    return std::pair(QString("sentinel"), false);
  });
  const gui::ScopedConfirm confirm([](QWidget*, const QString&, const QString&, const QString&) { return false; });
  const gui::ScopedOpenFile file(
      [](QWidget*, const QString&, const QString&, const QString&) { return QString("sentinel.so"); });
  const auto sentinels_back = [] {
    return gui::InputDialog::getText().first == "sentinel" && !gui::ConfirmationDialog::confirm() &&
           gui::ask_open_file(nullptr, "", "", "") == "sentinel.so";
  };

  // Clears a folder set in the environment of the test run, which would otherwise give the load
  // action a real file to answer with.
  unsetenv("PELORIX_FUZZ_FIXTURES_DIR");
  for (const char* op : {"open_rename_camera_dialog", "copy_app", "load_compiled_pipeline"}) add_failing_operation(op);
  // The error leaves the action here, so its hook has to be undone while the exception passes
  // through.
  EXPECT_THROW(action_named("rename_camera").fn(ctx), RuntimeError);
  // rfind with position 0 can match only at the start, so this asks whether the answer begins with
  // the prefix.
  EXPECT_EQ(text_answer.rfind("fuzz_cam_", 0), 0u) << text_answer;
  EXPECT_TRUE(sentinels_back());

  EXPECT_THROW(action_named("copy_app").fn(ctx), RuntimeError);
  EXPECT_EQ(text_answer.rfind("fuzz_copy_", 0), 0u) << text_answer;
  EXPECT_TRUE(sentinels_back());

  EXPECT_THROW(action_named("load_compiled_pipeline").fn(ctx), RuntimeError);
  EXPECT_EQ(file_answer, "") << "no fixture folder: the prompt answers an empty path";
  EXPECT_TRUE(sentinels_back());

  // create and delete ignore the operation's error, and still put the prompt back.
  for (const char* op : {"create_app", "delete_app"}) add_failing_operation(op);
  EXPECT_NO_THROW(action_named("create_app").fn(ctx));
  EXPECT_EQ(text_answer.rfind("FuzzApp_1_", 0), 0u) << text_answer;
  // create_app noted the name in extras although its operation failed, but no row was added. The
  // test adds that row so that delete_app has a profile to find.
  win.app_list->addItem(QString::fromStdString(ctx.extras.at("apps_created").as_list()[0].as_string()));
  EXPECT_NO_THROW(action_named("delete_app").fn(ctx));
  EXPECT_TRUE(confirm_answer);
  EXPECT_EQ(ctx.extras.at("apps_created").as_list().size(), 1u) << "a failed delete keeps the name";
  EXPECT_TRUE(sentinels_back());
}

TEST_F(PromptHooks, FixturesAreSharedObjectsSortedByName) {
  QTemporaryDir dir;
  const fs::path folder = dir.path().toStdString();
  // Only a.so and b.so are candidates. The upper-case suffix does not match, and neither do the
  // other two extensions.
  for (const char* name : {"b.so", "a.so", "UPPER.SO", "c.dll", "notes.txt"}) std::ofstream(folder / name) << "x";
  std::vector<std::string> answers;
  win.links.add_operation("load_compiled_pipeline", std::function<void()>([&] {
                            answers.push_back(gui::ask_open_file(nullptr, "", "", "").toStdString());
                          }));
  struct Case {
    const char* fixtures;  // null: unset
    bool draws;
  };
  // Case keeps plain character pointers, so these strings need names that live as long as the
  // loop.
  const std::string path = folder.string();
  const std::string file = (folder / "a.so").string();
  // Unset, empty, a missing folder and a file in place of a folder each give an empty answer
  // without a draw. Only the real folder costs one draw.
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"/no/such/folder", false}, Case{file.c_str(), false},
                        Case{path.c_str(), true}}) {
    if (c.fixtures)
      setenv("PELORIX_FUZZ_FIXTURES_DIR", c.fixtures, 1);
    else
      unsetenv("PELORIX_FUZZ_FIXTURES_DIR");
    answers.clear();
    // The generator runs on from case to case, so the draws are taken as a difference.
    const uint64_t before = rng.draws();
    action_named("load_compiled_pipeline").fn(ctx);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(rng.draws() - before, c.draws ? 1u : 0u) << (c.fixtures ? c.fixtures : "unset");
    if (!c.draws) { EXPECT_EQ(answers[0], ""); }
  }
  // One seed picks one fixture whatever order the folder lists them in.
  std::set<std::string> seen;
  // Forty picks give both files a chance to appear. Comparing the whole set also catches a pick of
  // one of the other three files.
  for (int i = 0; i < 40; ++i) {
    answers.clear();
    action_named("load_compiled_pipeline").fn(ctx);
    seen.insert(fs::path(answers.at(0)).filename().string());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"a.so", "b.so"}));
  Rng one(5), two(5);
  FuzzCtx c1{win.links, *win.manager, one, {}, {}}, c2{win.links, *win.manager, two, {}, {}};
  answers.clear();
  action_named("load_compiled_pipeline").fn(c1);
  action_named("load_compiled_pipeline").fn(c2);
  EXPECT_EQ(answers[0], answers[1]);
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("PELORIX_FUZZ_FIXTURES_DIR");
}

}  // namespace
}  // namespace pelorix::smoke
