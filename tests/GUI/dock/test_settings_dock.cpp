// The dock as a whole: its six pages in order, and every wired widget
// reaching its main-window entry exactly once with the right argument.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QSignalBlocker>
#include <QTest>
#include <functional>

#include "common/errors.hpp"
#include "GUI/docks/docks.hpp"
#include "GUI/widgets/accordion_panel.hpp"
#include "tests/GUI/dock/dock_test_support.hpp"

using namespace pelorix;
using namespace pelorix::gui;
using namespace pelorix::gui::test;
using test_support::LogCapture;

namespace {

// The window is a member, so it outlives the docks that the tests hold as local variables.
struct DockFixture : ::testing::Test {
  LogCapture log;
  log::Logger logger = log::get("Pelorix.test");
  Manager manager{logger};
  QMainWindow window;
  Recorder recorder;

  // The dock is a child of the window and is also owned by the returned pointer. It must be
  // destroyed before the window: a QObject that goes first leaves its parent's child list, while
  // the other order would delete it twice.
  std::unique_ptr<SettingsDock> make_dock(const CallbackMap& callbacks) {
    auto dock = std::make_unique<SettingsDock>(&window, manager, logger, callbacks);
    dock->connect_all_signals();
    // Some buttons start disabled, such as compile, up, down and settings on the PP page, and
    // click() does nothing on a disabled button.
    enable_all(dock->tab_widget);
    return dock;
  }
};

// A user action on one widget of a dock.
using Action = std::function<void(SettingsDock&)>;

// click() toggles a checkable button and emits its signals as a mouse click would, without the
// window being shown.
void click(QAbstractButton* b) { b->click(); }
// Checked as the main window's settings display would leave it.
void checked_quietly(QCheckBox* c) {
  // Signals stay blocked until the end of the function, so the change of state records no call and
  // the click that follows is the one counted.
  const QSignalBlocker blocker(c);
  c->setChecked(true);
}
// Sends a real key press, so the field's own Return handling runs instead of a signal being raised
// by hand.
void press_return(QLineEdit* e) { QTest::keyClick(e, Qt::Key_Return); }
// A user's double click: the first click, then the second one.
void double_click(QListWidget* list, QListWidgetItem* item) {
  // visualItemRect is in viewport coordinates, so a row scrolled out of sight would give a point
  // outside the viewport.
  list->scrollToItem(item);
  const QPoint at = list->visualItemRect(item).center();
  // The viewport receives an item view's mouse events, not the list itself, so both clicks are
  // sent there.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
}

struct WiredCase {
  const char* key;
  Action act;
  // Empty means the entry is called without an argument. Check boxes that pass their state give
  // Qt::Checked (2) or Qt::Unchecked (0).
  std::optional<int> value;  // the argument the entry receives
};

// Built as a table because two tests use it: one gives each case a fresh dock and expects one
// call, the other runs all cases on a single dock without entries. An action must therefore not
// depend on the case before it.
std::vector<WiredCase> wired_cases() {
  using D = SettingsDock;
  // A key appears once per widget that leads to it, so two widgets sharing an entry are checked
  // separately.
  std::vector<WiredCase> cases = {
      {"discover_cameras", [](D& d) { click(d.camera_tab->discoverButton); }, {}},
      {"open_rename_camera_dialog", [](D& d) { click(d.camera_tab->renameCameraButton); }, {}},
      {"apply_mono_color", [](D& d) { click(d.camera_tab->radioButton_clr); }, {}},
      {"apply_mono_color", [](D& d) { click(d.camera_tab->radioButton_mono); }, {}},
      {"apply_gain", [](D& d) { press_return(d.camera_tab->gainInput); }, {}},
      {"apply_exposuretime", [](D& d) { press_return(d.camera_tab->exposureInput); }, {}},
      {"apply_rotation_settings", [](D& d) { d.camera_tab->rotationMonoCombo->setCurrentText("90"); }, {}},
      {"apply_rotation_settings", [](D& d) { d.camera_tab->rotationRGBCombo->setCurrentText("270"); }, {}},
      // Unchecking saves just as checking does: no argument either way.
      {"apply_rotation_settings", [](D& d) { click(d.camera_tab->flipMonoHCheckbox); }, {}},
      {"apply_rotation_settings", [](D& d) { click(d.camera_tab->flipMonoVCheckbox); }, {}},
      {"apply_rotation_settings", [](D& d) { click(d.camera_tab->flipRGBHCheckbox); }, {}},
      {"apply_rotation_settings",
       [](D& d) {
         // Puts the box in a known checked state first, so the click unchecks it whatever state it
         // was built in.
         checked_quietly(d.camera_tab->flipRGBVCheckbox);
         click(d.camera_tab->flipRGBVCheckbox);
       },
       {}},
      {"load_settings_from_camera", [](D& d) { click(d.camera_tab->loadSettingsButton); }, {}},
      {"toggle_fps_display", [](D& d) { click(d.camera_tab->showFpsCheckbox); }, Qt::Checked},
      {"defaultImageCentersGen1", [](D& d) { click(d.align_tab->gen1CentersButton); }, {}},
      {"defaultImageCentersGen2", [](D& d) { click(d.align_tab->gen2CentersButton); }, {}},
      {"findImageCenters", [](D& d) { click(d.align_tab->findCentersButton); }, {}},
      {"calibrateImageCenters", [](D& d) { click(d.align_tab->calibrateCentersButton); }, {}},
      {"saveImageCenters", [](D& d) { click(d.align_tab->saveCentersButton); }, {}},
      {"add_pp", [](D& d) { click(d.postproc_tab->pp_addButton); }, {}},
      {"remove_pp", [](D& d) { click(d.postproc_tab->pp_removeButton); }, {}},
      {"move_pp_up", [](D& d) { click(d.postproc_tab->pp_upButton); }, {}},
      {"move_pp_down", [](D& d) { click(d.postproc_tab->pp_downButton); }, {}},
      {"open_pp_settings", [](D& d) { click(d.postproc_tab->pp_settings_button); }, {}},
      {"open_pipeline_info", [](D& d) { click(d.postproc_tab->pp_pipeline_info_button); }, {}},
      {"compile_pipeline", [](D& d) { click(d.postproc_tab->compile_pipeline_button); }, {}},
      {"load_compiled_pipeline", [](D& d) { click(d.postproc_tab->load_compiled_button); }, {}},
      {"_on_display_crop_auto_changed", [](D& d) { click(d.postproc_tab->displayCropAutoCheckbox); }, Qt::Checked},
      {"_on_display_crop_preview_changed", [](D& d) { click(d.postproc_tab->displayCropPreviewCheckbox); },
       Qt::Checked},
      {"_on_display_crop_enable_changed",
       [](D& d) {
         // From checked, the click leads to unchecked, so the expected argument is Qt::Unchecked,
         // unlike the two crop boxes above.
         checked_quietly(d.postproc_tab->displayCropEnableCheckbox);
         click(d.postproc_tab->displayCropEnableCheckbox);
       },
       Qt::Unchecked},
      {"default_image_centers", [](D& d) { click(d.rgb_tab->loadDefaultsButton); }, {}},
      {"_toggle_channel_overlay", [](D& d) { click(d.rgb_tab->showChannelOverlayCheckbox); }, Qt::Checked},
      {"create_app", [](D& d) { click(d.app_tab->app_createButton); }, {}},
      {"load_app", [](D& d) { click(d.app_tab->app_enableButton); }, {}},
      {"disable_app", [](D& d) { click(d.app_tab->app_disableButton); }, {}},
      {"save_app", [](D& d) { click(d.app_tab->app_saveButton); }, {}},
      {"copy_app", [](D& d) { click(d.app_tab->app_copyButton); }, {}},
      {"delete_app", [](D& d) { click(d.app_tab->app_deleteButton); }, {}},
      {"app_settings", [](D& d) { click(d.app_tab->app_settingsButton); }, {}},
      {"export_app", [](D& d) { click(d.app_tab->export_app_button); }, {}},
      {"show_logging", [](D& d) { click(d.app_tab->showLoggingButton); }, {}},
      {"show_manual", [](D& d) { click(d.docs_tab->showManualButton); }, {}},
  };
  // Return in each of the eight crop edits and the eight centre edits.
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the action runs long after the loop has ended. Each
    // pass adds one crop case and one centre case, sixteen in all.
    cases.push_back({"_apply_display_crop_settings",
                     [i](D& d) {
                       PostprocTab& p = *d.postproc_tab;
                       // The fields are looked up when the action runs, since no dock exists yet
                       // while the table is being built.
                       QLineEdit* edits[] = {p.displayCropMonoCenterRowEdit, p.displayCropMonoCenterColEdit,
                                             p.displayCropMonoHeightEdit,    p.displayCropMonoWidthEdit,
                                             p.displayCropClrCenterRowEdit,  p.displayCropClrCenterColEdit,
                                             p.displayCropClrHeightEdit,     p.displayCropClrWidthEdit};
                       press_return(edits[i]);
                     },
                     {}});
    cases.push_back({"apply_centers",
                     [i](D& d) {
                       RGBTab& r = *d.rgb_tab;
                       // The order carries no meaning for the check: all eight fields lead to the
                       // same entry, and the index just makes sure that each is used once.
                       QLineEdit* edits[] = {r.redChannelXTextEdit,   r.redChannelYTextEdit,
                                             r.greenChannelXTextEdit, r.greenChannelYTextEdit,
                                             r.blueChannelXTextEdit,  r.blueChannelYTextEdit,
                                             r.channelWidthTextEdit,  r.channelHeightTextEdit};
                       press_return(edits[i]);
                     },
                     {}});
  }
  return cases;
}

}  // namespace

// Constructs the dock directly instead of through make_dock, so it is checked before signals are
// connected or widgets enabled.
TEST_F(DockFixture, PagesAsBuilt) {
  SettingsDock dock(&window, manager, logger, recorder.map());
  EXPECT_EQ(dock.windowTitle(), "");
  EXPECT_EQ(dock.widget(), dock.tab_widget);
  EXPECT_EQ(dock.tab_widget->minimumWidth(), 350);
  EXPECT_EQ(dock.camera_combobox, dock.camera_tab->cameraSelection);
  // With no camera added, the first item is the placeholder; real cameras follow it from index 1.
  EXPECT_EQ(dock.camera_combobox->itemText(0), "<PLX corvcameras>");

  struct Page {
    const char* title;
    SettingsTab* tab;
    QStringList sections;
    Qt::ScrollBarPolicy vertical;
    // The index of the section open at the start, or -1 when all are closed.
    int open_section;
  };
  // The rows stand in tab order, since the loop below matches page i with tab i.
  const std::vector<Page> pages = {
      {"Camera", dock.camera_tab.get(),
       {"Device Selection", "Capture Settings", "Image Transform", "Captured Images"}, Qt::ScrollBarAsNeeded, -1},
      {"Align", dock.align_tab.get(), {"Alignment"}, Qt::ScrollBarAsNeeded, -1},
      {"PP", dock.postproc_tab.get(), {"Pipeline", "Pipeline Compiler", "Display", "Advanced"},
       Qt::ScrollBarAlwaysOn, -1},
      {"RGB", dock.rgb_tab.get(), {"Channel Configuration", "Channel Display"}, Qt::ScrollBarAsNeeded, -1},
      {"App", dock.app_tab.get(), {"Application", "SDK Export"}, Qt::ScrollBarAsNeeded, -1},
      {"Docs", dock.docs_tab.get(), {"Reference user manual"}, Qt::ScrollBarAsNeeded, 0},
  };
  // Must hold before the loop, which takes a tab for each of the six rows.
  ASSERT_EQ(dock.tab_widget->count(), 6);
  for (int i = 0; i < 6; ++i) {
    const Page& page = pages[size_t(i)];
    SCOPED_TRACE(page.title);
    EXPECT_EQ(dock.tab_widget->tabText(i), page.title);
    // The tab holds the page's scroll area, and the page's own widget sits inside that.
    EXPECT_EQ(dock.tab_widget->widget(i), page.tab->scroll_area);
    EXPECT_EQ(page.tab->scroll_area->widget(), page.tab->widget);
    EXPECT_TRUE(page.tab->scroll_area->widgetResizable());
    EXPECT_EQ(page.tab->scroll_area->verticalScrollBarPolicy(), page.vertical);
    // Checked apart from the titles, so a wrong number of sections is reported as such.
    EXPECT_EQ(page.tab->accordion->sectionCount(), page.sections.size());
    EXPECT_EQ(page.tab->accordion->activeSection(), page.open_section);
    QStringList titles;
    // Five leading characters of each header's text are cut off before the comparison, so a change
    // in the length of that prefix breaks the titles here.
    for (int s = 0; s < page.tab->accordion->sectionCount(); ++s)
      titles << page.tab->accordion->header(s)->text().mid(5);
    EXPECT_EQ(titles, page.sections);
    EXPECT_EQ(page.tab->current_session, nullptr);
  }
  // Ties the constant to the real tab order: it has to move along if a page is inserted before
  // RGB.
  EXPECT_EQ(dock.tab_widget->tabText(SettingsDock::RGB_PAGE_INDEX), "RGB");
}

TEST_F(DockFixture, EachWiredWidgetCallsItsEntryOnceWithItsArgument) {
  for (const WiredCase& c : wired_cases()) {
    SCOPED_TRACE(c.key);
    // A recorder per case keeps earlier calls out of the count. It is declared before the dock, so
    // it is still there while the dock and its callbacks are destroyed.
    Recorder rec;
    auto dock = make_dock(rec.map());
    c.act(*dock);
    // Catches both a widget that is not wired and one wired twice, and protects the access to
    // calls[0] below. A failure ends the test at this case, which the trace names by its key.
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].key, c.key);
    EXPECT_EQ(rec.calls[0].value, c.value);
  }
}

// The typed fields reach their entry on Return only: typing and then leaving
// the field (for another window, or a box that pops up) applies nothing.
TEST_F(DockFixture, TypedFieldsApplyOnReturnOnlyNotWhenLeft) {
  auto dock = make_dock(recorder.map());
  const CameraTab& c = *dock->camera_tab;
  const PostprocTab& p = *dock->postproc_tab;
  const RGBTab& r = *dock->rgb_tab;
  // Eighteen fields: gain, exposure, eight crop edits and eight centre edits.
  const std::pair<const char*, QLineEdit*> fields[] = {
      {"apply_gain", c.gainInput},
      {"apply_exposuretime", c.exposureInput},
      {"_apply_display_crop_settings", p.displayCropMonoCenterRowEdit},
      {"_apply_display_crop_settings", p.displayCropMonoCenterColEdit},
      {"_apply_display_crop_settings", p.displayCropMonoHeightEdit},
      {"_apply_display_crop_settings", p.displayCropMonoWidthEdit},
      {"_apply_display_crop_settings", p.displayCropClrCenterRowEdit},
      {"_apply_display_crop_settings", p.displayCropClrCenterColEdit},
      {"_apply_display_crop_settings", p.displayCropClrHeightEdit},
      {"_apply_display_crop_settings", p.displayCropClrWidthEdit},
      {"apply_centers", r.redChannelXTextEdit},
      {"apply_centers", r.redChannelYTextEdit},
      {"apply_centers", r.greenChannelXTextEdit},
      {"apply_centers", r.greenChannelYTextEdit},
      {"apply_centers", r.blueChannelXTextEdit},
      {"apply_centers", r.blueChannelYTextEdit},
      {"apply_centers", r.channelWidthTextEdit},
      {"apply_centers", r.channelHeightTextEdit},
  };
  for (size_t i = 0; i < std::size(fields); ++i) {
    const auto& [key, field] = fields[i];
    // The index is part of the trace because eight fields share one key and the key alone would
    // not tell which one failed.
    SCOPED_TRACE(std::string(key) + " field " + std::to_string(i));
    recorder.calls.clear();
    // With everything selected, the typed digits replace the old text instead of being added to
    // it.
    field->selectAll();
    QTest::keyClicks(field, "123");
    // QLineEdit emits editingFinished when focus leaves by Tab as well as on Return, so a field
    // wired to that signal instead of returnPressed would fail here.
    for (const Qt::FocusReason reason : {Qt::ActiveWindowFocusReason, Qt::TabFocusReason}) {
      QFocusEvent out(QEvent::FocusOut, reason);
      // The event is sent straight to the field, so the test needs neither a shown window nor real
      // keyboard focus.
      QApplication::sendEvent(field, &out);
    }
    EXPECT_TRUE(recorder.calls.empty());
    press_return(field);
    // Return emits both returnPressed and editingFinished, so a field wired to the two of them
    // would count two calls.
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].key, key);
  }
}

TEST_F(DockFixture, DoubleClickPassesTheRowAndHeadersStayDead) {
  auto dock = make_dock(recorder.map());
  // Real mouse positions need a laid-out list, so unlike in the other tests the dock is placed in
  // the window and shown.
  window.addDockWidget(Qt::RightDockWidgetArea, dock.get());
  window.show();
  // Index 2 is the PP page. Its sections all start closed, so the first one, which holds the list,
  // has to be opened as well.
  dock->tab_widget->setCurrentIndex(2);
  dock->postproc_tab->accordion->setActiveSection(0);
  QListWidget* list = dock->postproc_tab->pp_available;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Lets pending layout events run, so that the row rectangles used for the clicks are final.
  QApplication::processEvents();
  // Row 0 is a category header and row 1 the first step below it; the assertion on the flags
  // confirms this before any click.
  QListWidgetItem* header = list->item(0);
  QListWidgetItem* row = list->item(1);
  ASSERT_EQ(header->flags(), Qt::NoItemFlags);
  // The header goes first, while the recorder is still empty, so a call from it cannot be mistaken
  // for the row's.
  double_click(list, header);
  EXPECT_TRUE(recorder.calls.empty());
  double_click(list, row);
  ASSERT_EQ(recorder.calls.size(), 1u);
  // One call for the whole gesture, so the single click that opens it triggers nothing. The entry
  // receives the very item clicked, compared by pointer.
  EXPECT_EQ(recorder.calls[0], (Call{"open_pp_settings_available", std::nullopt, row}));
}

TEST_F(DockFixture, WithoutEntriesWidgetsStayDeadAndNothingIsLogged) {
  // No map at all, then one key missing: the rest still works.
  {
    // With an empty map each action must pass without a crash. The inner scope destroys this dock
    // before the log is read, so its destruction is covered too.
    auto dock = make_dock(CallbackMap{});
    for (const WiredCase& c : wired_cases()) c.act(*dock);
  }
  // A missing entry is an accepted state, so no log line may mention the dock.
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("SettingsDock"), std::string::npos) << line;

  // The map leaves out the key given to map(), so Return in the gain field does nothing while the
  // exposure field still works.
  auto dock = make_dock(recorder.map({"apply_gain"}));
  press_return(dock->camera_tab->gainInput);
  EXPECT_TRUE(recorder.calls.empty());
  press_return(dock->camera_tab->exposureInput);
  EXPECT_EQ(recorder.count("apply_exposuretime"), 1u);
  // The camera selector reaches no entry: the main window wires it itself.
  manager.add_synth_camera("S1");
  // The selector is refilled by hand after the camera is added; S1 then stands at index 1, behind
  // the placeholder.
  dock->camera_combobox->update_camera_selection();
  dock->camera_combobox->setCurrentIndex(1);
  EXPECT_EQ(recorder.count("on_camera_selected"), 0u);
}

TEST_F(DockFixture, AnEntryThatThrowsIsLoggedAndStopsThere) {
  CallbackMap map;
  // Spelled out as std::function<void()> so that it is stored as an entry without an argument.
  map.set("discover_cameras", std::function<void()>([] { throw RuntimeError("no bus"); }));
  auto dock = make_dock(map);
  // The exception must be caught before it leaves the slot, as Qt does not support exceptions
  // thrown through its signal delivery. If it got out, this click would end the test.
  click(dock->camera_tab->discoverButton);
  // The log line carries both the entry's key and the exception's text, which together tell the
  // failing action and its cause.
  EXPECT_TRUE(log.contains("ERROR", "discover_cameras failed: no bus"));
}

TEST_F(DockFixture, RefreshHandsTheSessionToEveryPage) {
  auto dock = make_dock(recorder.map());
  manager.add_synth_camera("S1");
  LiveSessionPtr session = manager.create_session("S1");
  ASSERT_NE(session, nullptr);
  dock->refresh_from_session(session);
  // The element type is spelled out because each get() returns a different class, and the list
  // needs their common base.
  for (SettingsTab* tab : std::initializer_list<SettingsTab*>{
           dock->camera_tab.get(), dock->align_tab.get(), dock->postproc_tab.get(), dock->rgb_tab.get(),
           dock->app_tab.get(), dock->docs_tab.get()})
    EXPECT_EQ(tab->current_session, session);
  EXPECT_EQ(dock->camera_tab->cameraIdDisplay->text(), "S1");
  EXPECT_FALSE(dock->postproc_tab->get_pp_names().empty());
  // Filling the pages from a session calls nothing.
  EXPECT_TRUE(recorder.calls.empty());
  manager.destroy_session("S1");
}
