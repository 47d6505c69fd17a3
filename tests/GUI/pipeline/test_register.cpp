// Registering a pipeline library built elsewhere: inside or outside the
// pipelines folder, copied on request (a plain library or a whole SDK
// folder), refused manifests and failed copies.
#include "GUI/file_dialogs.hpp"
#include "GUI/theme.hpp"
#include "GUI/widgets/confirmation_dialog.hpp"
#include "pipeline/pipeline_fixture.hpp"

namespace pelorix::gui::testing {
namespace {

// Drives the window's load_compiled_pipeline() from end to end, with the file dialog and the copy
// question replaced by scripted answers. Each case writes a fake library to disk, runs the load,
// then checks the path held by compiled_pipeline_pp, the messages shown and the files in the
// pipelines folder. A MessageRecorder has to exist before the load whose messages it is to
// collect. Cases that load more than once use a different library name each time, so an earlier
// registration cannot satisfy a later check.
class RegisterTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    win_();
    camera();
  }
  // Registers `library` as chosen in the file dialog, answering the copy
  // question with `copy` (none: the question must not come).
  void load(const fs::path& library, std::optional<bool> copy, MessageRecorder& messages) {
    // Both scripted answers last only until this function returns, so a test can call it again
    // with another library and another answer.
    const ScopedOpenFile chosen(
        [&](auto...) { return QString::fromStdString(library.string()); });
    int asked = 0;
    // A question that should not have come is answered with no, and the count below then reports
    // it.
    const ScopedConfirm answer([&](auto...) {
      ++asked;
      return copy.value_or(false);
    });
    win->load_compiled_pipeline();
    // Tests whether `copy` holds a value, not what it holds: false still expects one question, and
    // only nullopt expects none. A question asked twice fails too.
    EXPECT_EQ(asked, copy ? 1 : 0);
    (void)messages;
  }
};

TEST_F(RegisterTest, ALibraryInThePipelinesFolderIsRegisteredWhereItIs) {
  const fs::path lib = fake_library(canonical() / "inside", "inside");
  MessageRecorder messages;
  load(lib, std::nullopt, messages);
  EXPECT_TRUE(win->compiled_pipeline_pp->is_compiled("inside"));
  EXPECT_EQ(win->compiled_pipeline_pp->get("inside")->dll_path, lib);
  EXPECT_EQ(win->pp_tab->compile_status_label->text(), "Registered: inside");
  EXPECT_EQ(win->pp_tab->compile_status_label->styleSheet(), QString("color: #d44b38;"));
  // Stops the test here if the count is wrong, as indexing below would otherwise read past the
  // end.
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0].title, "Compiled Pipeline Registered");
  EXPECT_EQ(messages.shown[0].message,
            "Registered compiled pipeline:\n  Name: inside\n  Chain: pixelCorrection;whiteBalance\n"
            "  Mono: True, Color: True\n\nIt now appears in the 'Available processing' list. Add "
            "it to the pipeline to activate.");
  // Offered to the camera at once.
  EXPECT_TRUE(win->manager->get_session("CAM1")->pp_settings()->contains("inside"));
  EXPECT_FALSE(win->pp_tab->pp_available->findItems("inside", Qt::MatchExactly).isEmpty());
}

TEST_F(RegisterTest, ALibraryFromElsewhereIsCopiedOnlyWhenTheUserAgrees) {
  const fs::path away = data_dir() / "away";
  MessageRecorder messages;
  // The refusal must affect only the copying: the library is still registered, under its original
  // path.
  load(fake_library(away, "kept_there"), false, messages);
  EXPECT_EQ(win->compiled_pipeline_pp->get("kept_there")->dll_path, away / "kept_there.so");
  EXPECT_FALSE(fs::exists(canonical() / "kept_there"));

  load(fake_library(away, "copied"), true, messages);
  const fs::path copy = canonical() / "copied" / "copied.so";
  EXPECT_EQ(win->compiled_pipeline_pp->get("copied")->dll_path, copy);
  EXPECT_TRUE(fs::is_regular_file(canonical() / "copied" / "copied_manifest.json"));
  // A plain file copy need not keep the modification time, so this holds only if the copy carries
  // it over deliberately.
  EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(away / "copied.so"));
}

TEST_F(RegisterTest, AnSdkFolderIsCopiedWhole) {
  const fs::path sdk = data_dir() / "exports" / "pelorix_sdk_1";
  const fs::path lib = fake_library(sdk, "pipeline_live");
  // These unnamed streams close at the end of their statements, so the files are complete before
  // the load reads the folder.
  std::ofstream(sdk / "SDK_MANIFEST.json") << "{}";
  std::ofstream(sdk / "pipeline_settings.json") << "{}";
  // An older copy of the same SDK: replaced as a whole.
  fs::create_directories(canonical() / "pelorix_sdk_1");
  // Exists only in the older copy, so merging the new files over it would leave this one behind
  // and fail the last check.
  std::ofstream(canonical() / "pelorix_sdk_1" / "stale.txt") << "old";
  MessageRecorder messages;
  load(lib, true, messages);
  // The destination takes the SDK folder's name, not the library's: pipeline_live.so lands in
  // pelorix_sdk_1, whereas a plain library such as copied.so gets a folder called copied.
  const fs::path dest = canonical() / "pelorix_sdk_1";
  EXPECT_EQ(win->compiled_pipeline_pp->get("pipeline_live")->dll_path, dest / "pipeline_live.so");
  EXPECT_TRUE(fs::is_regular_file(dest / "pipeline_settings.json"));
  EXPECT_FALSE(fs::exists(dest / "stale.txt"));
}

TEST_F(RegisterTest, RefusalsAndFailedCopies) {
  const fs::path away = data_dir() / "away";
  {
    SCOPED_TRACE("no manifest");
    MessageRecorder messages;
    load(fake_library(away, "bare", std::string()), false, messages);
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].title, "Load Error");
    EXPECT_EQ(messages.shown[0].message,
              "Could not register the DLL — its sibling <name>_manifest.json is missing or "
              "malformed.");
    EXPECT_FALSE(win->compiled_pipeline_pp->is_compiled("bare"));
    EXPECT_NE(win->pp_tab->compile_status_label->text(), "Registered: bare");
  }
  {
    SCOPED_TRACE("an outdated manifest");
    MessageRecorder messages;
    // This manifest is well-formed JSON, so the refusal has to come from its contents rather than
    // from a parse error.
    load(fake_library(away, "old", std::string(R"({"spec_version": "1.9"})")), false, messages);
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].title, "Load Error");
    EXPECT_FALSE(win->compiled_pipeline_pp->is_compiled("old"));
  }
  {
    SCOPED_TRACE("the copy cannot be made: registered from where it is");
    // Opening an output stream does not create missing parent folders, so the pipelines folder
    // must exist before the blocking file is written.
    fs::create_directories(canonical());
    std::ofstream(canonical() / "blocked") << "a file where the folder would go";
    MessageRecorder messages;
    const fs::path lib = fake_library(away, "blocked");
    load(lib, true, messages);
    // Order matters: the copy failure is reported first, then the registration that goes ahead
    // regardless.
    ASSERT_EQ(messages.shown.size(), 2u);
    EXPECT_EQ(messages.shown[0].title, "Copy Failed");
    // Only the start and end are compared, leaving the reason in between free to vary.
    EXPECT_TRUE(messages.shown[0].message.startsWith(
        "Could not copy the pipeline into the canonical folder:\n"));
    EXPECT_TRUE(messages.shown[0].message.endsWith("\n\nRegistering from the original location instead."));
    EXPECT_EQ(messages.shown[1].title, "Compiled Pipeline Registered");
    EXPECT_EQ(win->compiled_pipeline_pp->get("blocked")->dll_path, lib);
  }
  {
    SCOPED_TRACE("cancelled");
    MessageRecorder messages;
    // Qt's file dialog returns a null string on cancel, and this must end the load without any
    // message.
    const ScopedOpenFile cancel([](auto...) { return QString(); });
    win->load_compiled_pipeline();
    EXPECT_TRUE(messages.shown.empty());
  }
}

}  // namespace
}  // namespace pelorix::gui::testing
