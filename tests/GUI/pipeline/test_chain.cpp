// Chain editing on the processing tab, the rebuild under its pause, and the
// step and pipeline-information dialogs.
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>

#include "GUI/docks/settings_dock/camera_tab.hpp"
#include "GUI/settings_widgets/pipeline_info_widget.hpp"
#include "kit/modal.hpp"
#include "pipeline/pipeline_fixture.hpp"

namespace pelorix::gui::testing {
namespace {

enum class Op { add, remove, up, down };

struct EditCase {
  const char* what;
  std::vector<std::string> chain;
  Op op;
  std::vector<std::string> available;  // selected available rows, in order
  std::vector<int> rows;               // selected chain rows (remove) or the current row
  std::vector<std::string> expected;
  bool compile_enabled;
  const char* warning;  // message text, or null
};

class ChainTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    win_();
    fake_library(canonical() / "fastfix", "fastfix");
    fake_library(canonical() / "fastfix2", "fastfix2");
    win->compiled_pipeline_pp->scan();
    camera();
    win->_refresh_compiled_pp_in_sessions();
  }
  // Types new channel entries: the red centre at column 150, row 100, and
  // channels of 100 x 100 (not yet applied).
  void type_new_centres() {
    for (auto [edit, text] : {std::pair{win->rgb_tab->redChannelXTextEdit, "150"},
                              std::pair{win->rgb_tab->redChannelYTextEdit, "100"},
                              std::pair{win->rgb_tab->channelWidthTextEdit, "100"},
                              std::pair{win->rgb_tab->channelHeightTextEdit, "100"}})
      edit->setText(text);
  }
};

TEST_F(ChainTest, EditsFollowTheChainRules) {
  const char* replaces =
      "A compiled pipeline replaces the entire processing chain. Other steps were removed.";
  const char* remove_first =
      "Remove the compiled pipeline first before adding regular processing steps.";
  const std::vector<EditCase> cases = {
      {"remove a step", {"basic", "whiteBalance"}, Op::remove, {}, {1}, {"basic"}, true, nullptr},
      {"row 0 is pinned", {"basic", "whiteBalance"}, Op::remove, {}, {0, 1}, {"basic"}, true, nullptr},
      {"a compiled pick replaces the chain", {"basic"}, Op::add, {"fastfix"}, {}, {"fastfix"}, false,
       replaces},
      {"into an empty chain without a word", {}, Op::add, {"fastfix"}, {}, {"fastfix"}, false, nullptr},
      {"only the first compiled pick", {}, Op::add, {"fastfix2", "fastfix"}, {}, {"fastfix2"}, false,
       replaces},
      {"no regular step beside a compiled one", {"fastfix"}, Op::add, {"clahe"}, {}, {"fastfix"},
       false, remove_first},
      {"removing the compiled row restores basic", {"fastfix"}, Op::remove, {}, {0}, {"basic"}, true,
       nullptr},
      {"row 1 does not move up", {"basic", "clahe"}, Op::up, {}, {1}, {"basic", "clahe"}, true, nullptr},
      {"the last row does not move down", {"basic", "clahe"}, Op::down, {}, {1}, {"basic", "clahe"},
       true, nullptr},
      {"a row moves up", {"basic", "clahe", "canny", "normalize"}, Op::up, {}, {2},
       {"basic", "canny", "clahe", "normalize"}, true, nullptr},
      {"a row moves down", {"basic", "canny", "clahe", "normalize"}, Op::down, {}, {1},
       {"basic", "clahe", "canny", "normalize"}, true, nullptr},
      {"nothing selected", {"basic", "clahe"}, Op::add, {}, {}, {"basic", "clahe"}, true, nullptr},
      {"a key twice", {"basic", "clahe"}, Op::add, {"clahe"}, {}, {"basic", "clahe", "clahe"}, true,
       nullptr},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.what);
    set_chain(c.chain);
    win->pp_tab->pp_available->clearSelection();
    win->pp_tab->pp_pipeline->clearSelection();
    MessageRecorder messages;
    switch (c.op) {
      case Op::add:
        select_available(c.available);
        win->add_pp(false);
        break;
      case Op::remove:
        for (int r : c.rows) win->pp_tab->pp_pipeline->item(r)->setSelected(true);
        win->remove_pp(false);
        break;
      case Op::up:
      case Op::down:
        win->pp_tab->pp_pipeline->setCurrentRow(c.rows.front());
        c.op == Op::up ? win->move_pp_up(false) : win->move_pp_down(false);
        break;
    }
    EXPECT_EQ(chain_rows(), c.expected);
    // The running pipeline is the chain as built: a compiled row stands alone.
    EXPECT_EQ(pipeline_keys(), c.expected);
    if (c.op == Op::add || c.op == Op::remove) {
      EXPECT_EQ(win->pp_tab->compile_pipeline_button->isEnabled(), c.compile_enabled);
    }
    if (c.warning) {
      ASSERT_EQ(messages.shown.size(), 1u);
      EXPECT_EQ(messages.shown[0].title, "Compiled Pipeline Active");
      EXPECT_EQ(messages.shown[0].message, c.warning);
    } else {
      EXPECT_TRUE(messages.shown.empty());
    }
  }
  // A moved row stays the current one.
  set_chain({"basic", "clahe", "canny"});
  win->pp_tab->pp_pipeline->setCurrentRow(2);
  win->move_pp_up(false);
  EXPECT_EQ(win->pp_tab->pp_pipeline->currentRow(), 1);
}

// A library is offered only in a mode it runs in; the others are shown but not
// selectable, and offered again once the camera's mode changes to theirs.
TEST_F(ChainTest, LibrariesFollowTheCameraMode) {
  const std::string manifest = R"({"spec_version": "2.1", "pp_chain": ["pixelCorrection"],
    "sensor_bit_depth": 10, "supports_mono": %1, "supports_color": %2})";
  const auto with_modes = [&](bool mono, bool colour) {
    return QString::fromStdString(manifest).arg(mono ? "true" : "false", colour ? "true" : "false")
        .toStdString();
  };
  ASSERT_TRUE(win->compiled_pipeline_pp->register_pipeline(
      fake_library(canonical() / "mono_lib", "mono_lib", with_modes(true, false))));
  ASSERT_TRUE(win->compiled_pipeline_pp->register_pipeline(
      fake_library(canonical() / "colour_lib", "colour_lib", with_modes(false, true))));
  win->_refresh_compiled_pp_in_sessions();
  const auto row = [&](const char* name) {
    const auto found = win->pp_tab->pp_available->findItems(name, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.front();
  };
  const auto offered = [&](const char* name) {
    return bool(row(name)->flags() & Qt::ItemIsSelectable);
  };
  for (const bool colour : {false, true, false}) {
    SCOPED_TRACE(colour ? "colour" : "mono");
    (colour ? win->cam_tab->radioButton_clr : win->cam_tab->radioButton_mono)->click();
    ASSERT_TRUE(builds_done());
    ASSERT_EQ(win->manager->clr(), colour);
    ASSERT_NE(row("mono_lib"), nullptr);
    ASSERT_NE(row("colour_lib"), nullptr);
    EXPECT_EQ(offered("mono_lib"), !colour);
    EXPECT_EQ(offered("colour_lib"), colour);
    QListWidgetItem* mismatch = row(colour ? "mono_lib" : "colour_lib");
    EXPECT_FALSE(mismatch->data(Qt::ForegroundRole).isValid()) << "the list's own colour";
    EXPECT_EQ(mismatch->toolTip(), QString(_CUSTOM_MODE_MISMATCH_TOOLTIP));
  }
}

TEST_F(ChainTest, AFailedBuildLeavesTheRunningChainAndSaysWhy) {
  set_chain({"basic"});
  // An entry the step refuses: its build fails on the build thread.
  win->manager->pp_settings()->at("wienerFilter").as_dict().set("sigma_x", -1.0);
  for (bool paused_before : {false, true}) {
    SCOPED_TRACE(paused_before);
    win->manager->set_pause_frame_processing(paused_before);
    MessageRecorder messages;
    win->pp_tab->pp_pipeline->clear();
    for (const char* k : {"basic", "wienerFilter"}) win->pp_tab->pp_pipeline->addItem(k);
    win->apply_postprocessing(false);
    EXPECT_EQ(pipeline_keys(), std::vector<std::string>{"basic"});
    EXPECT_EQ(chain_rows(), std::vector<std::string>{"basic"}) << "the list shows what runs";
    ASSERT_TRUE(wait_for([&] { return !messages.shown.empty(); }));
    EXPECT_EQ(messages.shown[0].title, "Pipeline Not Rebuilt");
    EXPECT_TRUE(messages.shown[0].message.contains("the previous chain keeps running"));
    EXPECT_FALSE(messages.shown[0].detail.isEmpty());
    EXPECT_TRUE(log.contains("ERROR", "The processing pipeline of CAM1 was not rebuilt: "));
    EXPECT_EQ(win->manager->pause_frame_processing(), paused_before);
  }
  win->manager->set_pause_frame_processing(false);
}

// A gain, exposure or flip change applies every setting again: what leaves
// the chain, its mode and its settings as they run builds nothing (a rebuild
// would hold a second copy of every step's buffers); a real change builds.
TEST_F(ChainTest, ReApplyingUnchangedSettingsKeepsTheRunningPipeline) {
  set_chain({"basic", "wienerFilter"});
  win->rgb_tab->channelWidthTextEdit->setText("100");
  win->rgb_tab->channelHeightTextEdit->setText("100");
  win->apply_centers(false);
  ASSERT_TRUE(builds_done());
  const LiveSessionPtr session = win->manager->get_session("CAM1");
  const std::shared_ptr<Pipeline> running = session->pipeline();
  const size_t centres_lines = log.count("INFO", "RGB channel centers set");
  win->apply_settings(false);
  EXPECT_FALSE(win->pipeline_build_pending("CAM1"));
  EXPECT_TRUE(builds_done());
  EXPECT_EQ(session->pipeline(), running);
  EXPECT_EQ(log.count("INFO", "RGB channel centers set"), centres_lines + 1) << "the change is told";

  win->rgb_tab->channelWidthTextEdit->setText("120");
  win->apply_centers(false);
  EXPECT_TRUE(builds_done());
  EXPECT_NE(session->pipeline(), running);
  EXPECT_EQ(session->get_channel_size()[1], 120);
}

TEST_F(ChainTest, TheRunningChainProcessesFramesUntilItsNewBuildIsIn) {
  set_chain({"basic"});
  stream(win->centerTabWidget->get_camera_widget("CAM1"), "CAM1");
  const LiveSessionPtr session = win->manager->get_session("CAM1");
  const std::shared_ptr<Pipeline> running = session->pipeline();
  HeldBuilds held(*win);
  select_available({"wienerFilter"});
  win->add_pp(false);
  EXPECT_TRUE(win->pipeline_build_pending("CAM1"));
  EXPECT_EQ(chain_rows(), (std::vector<std::string>{"basic", "wienerFilter"}));
  // The camera goes on through the old chain while the new one waits.
  const int64_t before = session->frame_count.load();
  ASSERT_TRUE(wait_for([&] { return session->frame_count.load() > before + 5; }));
  EXPECT_EQ(session->pipeline(), running);
  EXPECT_EQ(running->pp_types(), std::vector<std::string>{"basic"});
  held.release();
  EXPECT_EQ(pipeline_keys(), (std::vector<std::string>{"basic", "wienerFilter"}));
  EXPECT_NE(session->pipeline(), running);
  const int64_t after = session->frame_count.load();
  ASSERT_TRUE(wait_for([&] { return session->frame_count.load() > after + 3; }));
  EXPECT_FALSE(session->get_available_GUI_frame().empty());
}

// The replaced pipeline goes once the new one is in, also while the next
// build runs: behind it, three chains' buffers would be held at once.
TEST_F(ChainTest, AReplacedPipelineGoesWhileTheNextBuildRuns) {
  set_chain({"basic"});
  const LiveSessionPtr session = win->manager->get_session("CAM1");
  const std::weak_ptr<Pipeline> replaced = session->pipeline();
  win->pp_tab->pp_pipeline->addItem("clahe");
  win->apply_postprocessing(false);
  HeldBuilds next(*win);  // the build queue is busy after this build
  ASSERT_TRUE(wait_for([&] { return session->pipeline() != replaced.lock(); }));
  EXPECT_TRUE(wait_for([&] { return replaced.expired(); }));
  next.release();
  EXPECT_EQ(pipeline_keys(), (std::vector<std::string>{"basic", "clahe"}));
}

TEST_F(ChainTest, EditsMadeWhileABuildWaitsEndInTheirOrderAndOnlyTheLastIsInstalled) {
  set_chain({"basic", "clahe", "canny", "normalize"});
  const LiveSessionPtr session = win->manager->get_session("CAM1");
  const size_t installs = log.count("INFO", "canny enabled");
  {
    HeldBuilds held(*win);
    win->pp_tab->pp_pipeline->setCurrentRow(2);  // canny up
    win->move_pp_up(false);
    // New centres between the two edits.
    type_new_centres();
    win->apply_centers();
    win->pp_tab->pp_pipeline->setCurrentRow(3);  // then normalize up
    win->move_pp_up(false);
    EXPECT_EQ(chain_rows(), (std::vector<std::string>{"basic", "canny", "normalize", "clahe"}));
    EXPECT_EQ(session->pipeline()->pp_types(),
              (std::vector<std::string>{"basic", "clahe", "canny", "normalize"}));
  }
  EXPECT_EQ(pipeline_keys(), (std::vector<std::string>{"basic", "canny", "normalize", "clahe"}));
  const Dict& basic = session->pp_settings()->at("basic").as_dict();
  EXPECT_EQ(to_int_pair(basic.at("red_channel_centre"), "red"),
            std::make_pair(int64_t(100), int64_t(150)));
  EXPECT_EQ(to_int_pair(session->pp_settings()->at("canny").as_dict().at("rgb_image_size"), "size"),
            std::make_pair(int64_t(100), int64_t(100)));
  EXPECT_EQ(log.count("INFO", "canny enabled"), installs + 1) << "only the last build went in";
}

// New channel centres reach the compiled step of the chain built for them,
// as its settings entry and through the step itself, logged once.
TEST_F(ChainTest, NewCentresReachTheCompiledStepOfTheNewChain) {
  set_chain({"fastfix"});
  const LiveSessionPtr session = win->manager->get_session("CAM1");
  const char* refreshed = "Refreshed compiled pipeline 'fastfix' centres after calibration update";
  EXPECT_EQ(log.count("INFO", refreshed), 0u) << "a chain edit brings no new centres";
  // Centres no other test stores: the settings file is the process's.
  for (auto [edit, text] : {std::pair{win->rgb_tab->redChannelXTextEdit, "160"},
                            std::pair{win->rgb_tab->redChannelYTextEdit, "110"},
                            std::pair{win->rgb_tab->channelWidthTextEdit, "100"},
                            std::pair{win->rgb_tab->channelHeightTextEdit, "100"}})
    edit->setText(text);
  win->apply_centers(false);
  EXPECT_EQ(pipeline_keys(), std::vector<std::string>{"fastfix"});
  EXPECT_EQ(log.count("INFO", refreshed), 1u);
  const Dict& entry = session->pp_settings()->at("fastfix").as_dict();
  EXPECT_EQ(to_int_pair(entry.at("red_channel_centre"), "red"),
            std::make_pair(int64_t(110), int64_t(160)));
  EXPECT_EQ(to_int_pair(entry.at("rgb_image_size"), "size"),
            std::make_pair(int64_t(100), int64_t(100)));
  // A chain without a compiled step has nothing to refresh.
  set_chain({"basic"});
  win->apply_centers(false);
  EXPECT_TRUE(builds_done());
  EXPECT_EQ(log.count("INFO", refreshed), 1u);
}

TEST_F(ChainTest, ARebuildMakesMissingEntriesAndSetsTheChainButtons) {
  win->manager->pp_settings()->erase("normalize");
  set_chain({"basic", "normalize"});
  EXPECT_EQ(pipeline_keys(), (std::vector<std::string>{"basic", "normalize"}));
  const Value* made = win->manager->pp_settings()->get("normalize");
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->as_dict().contains("minVal_pct"));  // the step's own defaults
  // A compiled row the registry no longer knows leaves the pipeline empty.
  win->compiled_pipeline_pp = std::make_shared<CompiledPipelineRegistry>(
      std::vector<fs::path>{data_dir() / "nothing"});
  win->pp_tab->pp_pipeline->clear();
  win->pp_tab->pp_pipeline->addItem("fastfix");
  win->remove_all_postprocessing();
  EXPECT_EQ(win->add_all_postprocessing(), 1);
  EXPECT_TRUE(pipeline_keys().empty());
  // A key no step class is known for is refused, and said as asked for.
  const test_support::LogCapture lines;
  set_chain({"basic", "noSuchStep"});
  EXPECT_EQ(pipeline_keys(), std::vector<std::string>{"basic"});
  EXPECT_TRUE(lines.contains("ERROR", "No class mapping for PP: noSuchStep"));
  EXPECT_TRUE(lines.contains("INFO", "noSuchStep enabled"));
  // The chain buttons follow the row count.
  set_chain({"basic"});
  EXPECT_FALSE(win->pp_tab->pp_upButton->isEnabled());
  EXPECT_FALSE(win->pp_tab->pp_settings_button->isEnabled());
  set_chain({"basic", "clahe"});
  EXPECT_TRUE(win->pp_tab->pp_downButton->isEnabled());
}

// Each rebuild of the chain logs its steps once and the default entries it
// made; a build for a new mode or new centres leaves the chain and logs none.
TEST_F(ChainTest, AChainRebuildLogsItsStepsOnce) {
  set_chain({"basic"});
  win->manager->pp_settings()->erase("normalize");
  const test_support::LogCapture lines;
  const auto enabled = [&] {
    return std::pair{lines.count("INFO", "basic enabled"), lines.count("INFO", "normalize enabled")};
  };
  set_chain({"basic", "normalize"});
  EXPECT_EQ(lines.count("DEBUG", "Created default settings for 'normalize'"), 1u);
  EXPECT_EQ(lines.count("DEBUG", "Created default settings for 'basic'"), 0u);
  EXPECT_EQ(enabled(), std::pair(size_t(1), size_t(1)));

  win->cam_tab->radioButton_clr->click();
  ASSERT_TRUE(builds_done());
  type_new_centres();
  win->apply_centers(false);
  ASSERT_TRUE(builds_done());
  ASSERT_TRUE(win->manager->clr());
  EXPECT_EQ(enabled(), std::pair(size_t(1), size_t(1))) << "mode and centres builds";

  // A chain edit and a mode switch asked for together go in as one build.
  {
    HeldBuilds held(*win);
    select_available({"clahe"});
    win->add_pp(false);
    win->cam_tab->radioButton_mono->click();
  }
  EXPECT_EQ(pipeline_keys(), (std::vector<std::string>{"basic", "normalize", "clahe"}));
  EXPECT_FALSE(win->manager->clr());
  EXPECT_EQ(enabled(), std::pair(size_t(2), size_t(2)));
  EXPECT_EQ(lines.count("INFO", "clahe enabled"), 1u);
  EXPECT_EQ(lines.count("DEBUG", "Created default settings for 'normalize'"), 1u);
}

// A rebuild says, step by step in chain order, the default entry it made for
// the step (a camera's rebuild only) and then that the step is enabled, a
// refused step too: a camera's chain built in the background, one rebuilt
// on the spot (as a profile's), one asked for as it runs, and the chain
// without a camera.
TEST_F(ChainTest, ARebuildLogsEachStepAfterTheEntryMadeForIt) {
  enum class How { build, on_the_spot, no_camera };
  struct Case {
    const char* what;
    How how;
    std::vector<std::string> chain, built, said;
  };
  const std::vector<std::string> refused_said = {
      "INFO:basic enabled",
      "DEBUG:Created default settings for 'normalize'",
      "INFO:normalize enabled",
      "DEBUG:Created default settings for 'noSuchStep'",
      "INFO:noSuchStep enabled",
      "DEBUG:Created default settings for 'clahe'",
      "INFO:clahe enabled"};
  const std::vector<Case> cases = {
      {"the camera's build, a step without class refused", How::build,
       {"basic", "normalize", "noSuchStep", "clahe"}, {"basic", "normalize", "clahe"},
       refused_said},
      {"the camera's chain as it runs", How::build, {"basic"}, {"basic"}, {"INFO:basic enabled"}},
      {"the camera's chain rebuilt on the spot, a step without class refused", How::on_the_spot,
       {"basic", "normalize", "noSuchStep", "clahe"}, {"basic", "normalize", "clahe"},
       refused_said},
      {"no camera", How::no_camera, {"basic", "normalize", "clahe"},
       {"basic", "normalize", "clahe"},
       {"INFO:basic enabled", "INFO:normalize enabled", "INFO:clahe enabled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_chain({"basic"});
    if (c.how == How::no_camera) win->manager->set_active_session_id(std::nullopt);
    Dict& pp = *win->manager->pp_settings();
    for (const char* key : {"normalize", "noSuchStep", "clahe"})
      if (pp.contains(key)) pp.erase(key);
    const test_support::LogCapture log_lines;
    if (c.how == How::on_the_spot) {
      win->pp_tab->pp_pipeline->clear();
      for (const auto& r : c.chain) win->pp_tab->pp_pipeline->addItem(QString::fromStdString(r));
      win->remove_all_postprocessing();
      EXPECT_EQ(win->add_all_postprocessing(), 1);
    } else {
      set_chain(c.chain);
    }
    std::vector<std::string> said;
    for (const std::string& line : log_lines.lines()) {
      const bool made = line.rfind("DEBUG:Created default settings for '", 0) == 0;
      const bool enabled = line.rfind("INFO:", 0) == 0 && line.size() > 8 &&
                           line.compare(line.size() - 8, 8, " enabled") == 0;
      if (made || enabled) said.push_back(line);
    }
    EXPECT_EQ(said, c.said);
    EXPECT_EQ(pipeline_keys(), c.built);
    win->manager->set_active_session_id("CAM1");
  }
}

TEST_F(ChainTest, StepDialogsTellWhyTheyDoNotOpen) {
  struct Case {
    const char* what;
    std::function<void()> act;
    const char* message;  // in the PP Information window, or null
    const char* log;      // an info line, or null
  };
  win->manager->set_clr(false);
  set_chain({"basic", "fastfix"});  // the compiled row alone is built
  win->pp_tab->pp_pipeline->clear();
  win->pp_tab->pp_pipeline->addItem("fastfix");
  const std::vector<Case> cases = {
      {"no row", [&] { win->pp_tab->pp_pipeline->setCurrentRow(-1); win->open_pp_settings(); },
       "Please select a processing step", nullptr},
      {"a compiled row has no dialog",
       [&] { win->pp_tab->pp_pipeline->setCurrentRow(0); win->open_pp_settings(); }, nullptr,
       "PP step fastfix not found in mapping"},
      {"a header row does nothing",
       [&] {
         for (int i = 0; i < win->pp_tab->pp_available->count(); ++i)
           if (!(win->pp_tab->pp_available->item(i)->flags() & Qt::ItemIsSelectable)) {
             win->open_pp_settings_available(win->pp_tab->pp_available->item(i));
             return;
           }
       },
       nullptr, nullptr},
      {"demosaic has no dialog in either mode",
       [&] {
         win->open_pp_settings_available(
             win->pp_tab->pp_available->findItems("demosaic", Qt::MatchExactly).front());
       },
       "No settings to edit for this PP", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test_support::LogCapture lines;
    QString shown;
    if (c.message)
      when_modal_shown([&](QWidget* w) {
        shown = static_cast<MessageWindow*>(w)->message_label->text();
        static_cast<QDialog*>(w)->accept();
      });
    c.act();
    if (c.message) { EXPECT_EQ(shown, c.message); }
    if (c.log) { EXPECT_TRUE(lines.contains("INFO", c.log)); }
  }
}

TEST_F(ChainTest, PipelineInformationOpensModally) {
  bool shown = false;
  when_modal_shown([&](QWidget* w) {
    shown = qobject_cast<PipelineInfoWidget*>(w) != nullptr;
    static_cast<QDialog*>(w)->accept();
  });
  win->open_pipeline_info();
  EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace pelorix::gui::testing
