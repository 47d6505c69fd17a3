// SDK export from the window: the folder and its files built by the real
// helper, the App tab's running state, a failing build and a refused step,
// and closing the window while an export runs.
#include <QStatusBar>

#include "GUI/file_dialogs.hpp"
#include "pipeline/pipeline_fixture.hpp"
#include "tools/pipeline_loader.hpp"

namespace pelorix::gui::testing {
namespace {

class ExportTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    win_();
    camera();
    set_chain({"basic", "pixelCorrection"});
  }
  // Starts an export into `out`; the App tab shows it running at once.
  void start(const fs::path& out) {
    fs::create_directories(out);
    const ScopedDirectory chosen([&](auto...) { return QString::fromStdString(out.string()); });
    win->export_app();
    EXPECT_FALSE(win->app_tab->export_app_button->isEnabled());
    EXPECT_EQ(win->app_tab->export_status_label->text(), "Exporting SDK...");
  }
  bool finished() const { return win->app_tab->export_app_button->isEnabled(); }
  static std::vector<fs::path> folders(const fs::path& out) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(out)) found.push_back(e.path());
    return found;
  }
};

TEST_F(ExportTest, AnSdkFolderHoldsTheLibraryHeaderSettingsAndManifest) {
  const fs::path out = data_dir() / "sdk_out";
  start(out);
  ASSERT_TRUE(wait_for([&] { return finished(); }, 180000));
  const auto made = folders(out);
  ASSERT_EQ(made.size(), 1u);
  const fs::path sdk = made.front();
  EXPECT_EQ(win->app_tab->export_status_label->text(),
            QString::fromStdString("Export complete (" + sdk.filename().string() + ")"));
  EXPECT_EQ(sdk.filename().string().rfind("pelorix_sdk_", 0), 0u);
  for (const char* file : {"SDK_MANIFEST.json", "pipeline_settings.json", "compiled_pipeline_abi.h",
                           "pipeline_live.so", "pipeline_live_manifest.json"})
    EXPECT_TRUE(fs::is_regular_file(sdk / file)) << file;
  const PipelineInfo info = read_pipeline_manifest(sdk / "pipeline_live.so");
  EXPECT_EQ(info.pp_chain, "basic;pixelCorrection");
}

// An export that cannot be made says why in the App tab and the status bar,
// in words (a refused step by name); a running one is stopped by closing.
TEST_F(ExportTest, AFailedExportSaysWhyAndClosingStopsARunningExport) {
  const fs::path failing = data_dir() / "failing_helper.sh";
  std::ofstream(failing) << "#!/bin/sh\necho broken >&2\nexit 3\n";
  fs::permissions(failing, fs::perms::owner_all);
  win->build_helper_path = failing;
  const struct {
    const char* what;
    std::vector<std::string> chain;
    const char* said;
  } cases[] = {
      {"a failing build", {"basic", "pixelCorrection"}, "Export failed"},
      {"a step without a native kernel", {"basic", "clahe"},
       "Step 'clahe' cannot be compiled: it has no native kernel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_chain(c.chain);
    const fs::path out = data_dir() / "failed" / c.what;
    start(out);
    ASSERT_TRUE(wait_for([&] { return finished(); }));
    EXPECT_EQ(win->app_tab->export_status_label->text(), c.said);
    EXPECT_EQ(win->statusBar()->currentMessage(), c.said);
    for (const fs::path& sdk : folders(out)) EXPECT_FALSE(fs::exists(sdk / "pipeline_live.so"));
  }
  // The refused step wrote nothing: no empty folder is left for it.
  EXPECT_TRUE(folders(data_dir() / "failed" / "a step without a native kernel").empty());

  const fs::path slow = data_dir() / "slow_helper.sh";
  std::ofstream(slow) << "#!/bin/sh\nsleep 600\n";
  fs::permissions(slow, fs::perms::owner_all);
  win->build_helper_path = slow;
  set_chain({"basic", "pixelCorrection"});
  start(data_dir() / "slow");
  ASSERT_TRUE(wait_for([&] { return !folders(data_dir() / "slow").empty(); }));
  close_window();  // returns once the export has stopped, long before the helper would
}

}  // namespace
}  // namespace pelorix::gui::testing
