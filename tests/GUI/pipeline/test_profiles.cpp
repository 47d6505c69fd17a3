// Application profiles: the set (create, copy, rename, delete) and moving a
// profile between the store and the live state (load, save, disable).
#include <QLineEdit>

#include "GUI/docks/settings_dock/app_settings_dialog.hpp"
#include "GUI/widgets/confirmation_dialog.hpp"
#include "kit/modal.hpp"
#include "pipeline/pipeline_fixture.hpp"
#include "tools/application_utils.hpp"

namespace pelorix::gui::testing {
namespace {

TEST(ProfileRules, CopyNames) {
  const struct {
    const char* source;
    std::vector<std::string> existing;
    const char* expected;
  } cases[] = {
      {"A", {"A"}, "A_copy"},
      {"A", {"A", "A_copy", "A_copy2"}, "A_copy3"},
      {"A", {"A", "A_copy2"}, "A_copy"},
      {"A_copy", {"A", "A_copy"}, "A_copy_copy"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_copy_name(c.source, c.existing), c.expected);
}

TEST(ProfileRules, StoredChain) {
  const struct {
    Dict pp;
    std::vector<std::string> expected;
  } cases[] = {
      {Dict{}, {"basic"}},
      {Dict{{"basic", Dict{}}}, {"basic"}},
      {Dict{{"active", List{Value("clahe"), Value("canny")}}}, {"basic", "clahe", "canny"}},
      {Dict{{"active", List{Value("clahe"), Value("basic")}}}, {"clahe", "basic"}},
  };
  for (const auto& c : cases) EXPECT_EQ(profile_chain(c.pp), c.expected);
}

class ProfileTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    win_();
    camera();
    set_chain({"basic"});
  }
  fs::path store() { return win->profile_store_path; }
  void store_profile(const std::string& name, const Dict& app_settings) {
    Dict record = new_profile_template();
    record.set("app_settings", app_settings);
    ASSERT_TRUE(save_application_profile(name, record, store()).first);
  }
  void select(const std::string& name) {
    win->_populate_available_apps();
    win->app_tab->select_app(name);
  }
  // Answers the next name dialog with `name`.
  void name_dialog_answers(const QString& name) {
    when_modal_shown([name](QWidget* w) {
      auto* d = qobject_cast<AppSettingsDialog*>(w);
      ASSERT_NE(d, nullptr);
      d->name_input->setText(name);
      d->ok_button->click();
    });
  }
};

TEST_F(ProfileTest, TheLoadedMarkFollowsRenameAndDelete) {
  store_profile("A", Dict{{"pp_settings", Dict{{"active", List{Value("basic")}}}}});
  store_profile("B", Dict{});
  select("A");
  win->load_app();
  EXPECT_EQ(win->app_tab->current_loaded_app, "A");

  select("B");
  name_dialog_answers("B2");
  win->open_app_settings();
  EXPECT_EQ(win->app_tab->current_loaded_app, "A");  // another profile renamed

  select("A");
  name_dialog_answers("  C  ");
  win->open_app_settings();
  EXPECT_EQ(win->app_tab->current_loaded_app, "C");
  EXPECT_EQ(list_application_profiles(store()), (std::vector<std::string>{"B2", "C"}));

  select("C");
  {
    const ScopedConfirm no([](auto...) { return false; });
    win->delete_app();
  }
  EXPECT_EQ(list_application_profiles(store()).size(), 2u);
  {
    const ScopedConfirm yes([](auto...) { return true; });
    win->delete_app();
  }
  EXPECT_EQ(win->app_tab->current_loaded_app, std::nullopt);
  EXPECT_EQ(list_application_profiles(store()), std::vector<std::string>{"B2"});
  EXPECT_EQ(chain_rows(), std::vector<std::string>{"basic"});  // the live chain stays
}

TEST_F(ProfileTest, DeleteAndRenameMoveTheMarkOfEveryCameraAndSaveNeverBringsAProfileBack) {
  store_profile("A", Dict{});
  store_profile("B", Dict{});
  // A is loaded on both cameras.
  select("A");
  win->load_app();
  camera("CAM2");
  select("A");
  win->load_app();
  // Renamed while CAM2 is shown: CAM1's mark moves too, and its Save writes
  // under the new name.
  select("A");
  name_dialog_answers("R");
  win->open_app_settings();
  choose("CAM1");
  EXPECT_EQ(win->app_tab->current_loaded_app, "R");
  win->save_app();
  EXPECT_EQ(list_application_profiles(store()), (std::vector<std::string>{"B", "R"}));
  // Deleted while CAM1 is shown: CAM2 has nothing loaded any more.
  select("R");
  {
    const ScopedConfirm yes([](auto...) { return true; });
    win->delete_app();
  }
  choose("CAM2");
  EXPECT_EQ(win->app_tab->current_loaded_app, std::nullopt);
  EXPECT_FALSE(win->app_tab->app_saveButton->isEnabled());
  win->save_app();
  EXPECT_EQ(list_application_profiles(store()), std::vector<std::string>{"B"});
  // A mark left on a profile that is gone (removed by another program) saves nothing.
  select("B");
  win->load_app();
  ASSERT_TRUE(delete_application_profile("B", store()).first);
  const test_support::LogCapture lines;
  win->save_app();
  EXPECT_TRUE(lines.contains("WARNING", "Application 'B' no longer exists; nothing was saved"));
  EXPECT_TRUE(list_application_profiles(store()).empty());
  EXPECT_EQ(win->app_tab->current_loaded_app, std::nullopt);
}

TEST_F(ProfileTest, AStoreThatRefusesTheWriteIsShownAtEveryCreateAndSave) {
  store_profile("S", Dict{});
  select("S");
  win->load_app();
  // The store's working copy cannot be made: a folder stands in its place.
  fs::create_directory(data_dir() / ".PLX_corvcameras.h5.saving");
  const MessageRecorder boxes;
  for (int i = 0; i < 2; ++i) {
    win->save_app();
    name_dialog_answers("N");
    win->create_app();
  }
  ASSERT_EQ(boxes.shown.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const auto& box = boxes.shown[size_t(i)];
    EXPECT_EQ(box.title, i % 2 ? "Application Not Created" : "Application Not Saved");
    EXPECT_TRUE(box.message.contains(i % 2 ? "The application 'N' could not be created."
                                           : "The application 'S' could not be saved."));
    EXPECT_TRUE(box.detail.contains("Reason: "));
  }
  EXPECT_EQ(list_application_profiles(store()), std::vector<std::string>{"S"});
  EXPECT_EQ(win->app_tab->current_loaded_app, "S");
}

TEST_F(ProfileTest, CreateAndCopyRefuseTakenNamesAndKeepRecords) {
  name_dialog_answers("P");
  win->create_app();
  const test_support::LogCapture lines;
  name_dialog_answers("P");
  win->create_app();
  EXPECT_TRUE(lines.contains("WARNING", "Application 'P' already exists"));
  select("P");
  win->copy_app();
  select("P");
  win->copy_app();
  EXPECT_EQ(list_application_profiles(store()),
            (std::vector<std::string>{"P", "P_copy", "P_copy2"}));
  const auto copy = load_application_profile("P_copy2", store()).first;
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->at("app_settings"), new_profile_template().at("app_settings"));
}

TEST_F(ProfileTest, LoadingAppliesTheStoredChainAndSteps) {
  Dict& live = *win->manager->pp_settings();
  const Value basic_before = live.at("basic");
  store_profile("L", Dict{{"camera_settings", Dict{{"number_of_frames_to_buffer", 7}}},
                          {"pp_settings", Dict{{"active", List{Value("clahe")}},
                                               {"clahe", Dict{{"clipLimit", float_triple(3.5, 3.5, 3.5)}}},
                                               {"normalize", 7}}}});
  win->manager->set_pause_frame_processing(true);
  select("L");
  win->load_app();
  EXPECT_EQ(chain_rows(), (std::vector<std::string>{"basic", "clahe"}));
  EXPECT_EQ(pipeline_keys(), (std::vector<std::string>{"basic", "clahe"}));
  EXPECT_EQ(live.at("clahe").as_dict().at("clipLimit"), Value(float_triple(3.5, 3.5, 3.5)));
  EXPECT_TRUE(live.at("normalize").is_dict());  // a stored non-dictionary is ignored
  EXPECT_EQ(live.at("basic"), basic_before);
  EXPECT_EQ(win->manager->camera_settings()->at("number_of_frames_to_buffer"), Value(7));
  EXPECT_TRUE(win->manager->pause_frame_processing());  // a pause held before stays
  win->manager->set_pause_frame_processing(false);
  EXPECT_EQ(win->app_tab->current_loaded_app, "L");
}

TEST_F(ProfileTest, AnInvalidProfileChangesNothing) {
  store_profile("bad", Dict{{"camera_settings", Dict{{"gain", -2}}},
                            {"pp_settings", Dict{{"active", List{Value("clahe")}}}}});
  const Dict before = *win->manager->camera_settings();
  const test_support::LogCapture lines;
  select("bad");
  win->load_app();
  EXPECT_TRUE(lines.contains("ERROR", "Application 'bad' is invalid: camera_settings: gain cannot be negative"));
  EXPECT_EQ(chain_rows(), std::vector<std::string>{"basic"});
  EXPECT_EQ(*win->manager->camera_settings(), before);
  EXPECT_EQ(win->app_tab->current_loaded_app, std::nullopt);
}

TEST_F(ProfileTest, SaveStoresTheLiveStateAndDisableCutsBackToBasic) {
  const test_support::LogCapture lines;
  win->save_app();
  EXPECT_TRUE(lines.contains("WARNING", "No application loaded to save to"));
  store_profile("S", Dict{});
  select("S");
  win->load_app();
  set_chain({"basic", "clahe", "canny"});
  win->save_app();
  const auto record = load_application_profile("S", store()).first;
  ASSERT_TRUE(record);
  const Dict& pp = record->at("app_settings").as_dict().at("pp_settings").as_dict();
  EXPECT_EQ(pp.at("active"), (List{Value("basic"), Value("clahe"), Value("canny")}));
  EXPECT_EQ(record->at("camera_serials"), List{Value("CAM1")});
  EXPECT_EQ(record->at("sessions").as_list()[0].as_dict().at("pp_settings"), Value(pp));

  win->manager->set_pause_frame_processing(false);
  win->disable_app();
  EXPECT_EQ(chain_rows(), std::vector<std::string>{"basic"});
  EXPECT_EQ(pipeline_keys(), std::vector<std::string>{"basic"});
  EXPECT_TRUE(win->manager->pp_settings()->contains("canny"));
  EXPECT_EQ(win->app_tab->current_loaded_app, std::nullopt);
  EXPECT_FALSE(win->manager->pause_frame_processing());
  // With no profile loaded, disabling does nothing and says nothing.
  const test_support::LogCapture quiet;
  win->disable_app();
  EXPECT_FALSE(quiet.contains("INFO", "Disabled application"));
}

TEST_F(ProfileTest, AChainWithACompiledPipelineComesBackAtTheNextStart) {
  const fs::path lib = fake_library(canonical() / "kept", "kept");
  ASSERT_TRUE(win->compiled_pipeline_pp->register_pipeline(lib));
  win->_refresh_compiled_pp_in_sessions();
  store_profile("with_library", Dict{});
  select("with_library");
  win->load_app();
  MessageRecorder messages;
  select_available({"kept"});
  win->add_pp(false);
  ASSERT_EQ(pipeline_keys(), std::vector<std::string>{"kept"});
  win->save_app();

  // The next start: a new window scans the pipelines folder.
  close_window();
  win_();
  camera();
  select("with_library");
  win->load_app();
  EXPECT_EQ(pipeline_keys(), std::vector<std::string>{"kept"});
  EXPECT_EQ(chain_rows(), std::vector<std::string>{"kept"});
  EXPECT_EQ(log.count("ERROR", ""), 0u);
}

}  // namespace
}  // namespace pelorix::gui::testing
