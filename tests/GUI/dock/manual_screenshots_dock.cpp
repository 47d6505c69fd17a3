// Pictures of the settings dock's six pages and the application settings
// dialog for the user manual, with synthetic cameras.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QTabWidget>

#include "GUI/docks/docks.hpp"
#include "GUI/docks/settings_dock/app_settings_dialog.hpp"
#include "GUI/theme.hpp"
#include "GUI/widgets/accordion_panel.hpp"
#include "support/manual_screenshots.hpp"
#include "tests/GUI/dock/dock_test_support.hpp"
#include "tools/application_utils.hpp"

using namespace pelorix;
using namespace pelorix::gui;
using namespace pelorix::gui::test;

// Builds a real SettingsDock over two synthetic cameras, fills it with sample state and passes it
// to grab_for_manual once per listed page, then pictures the dialog in its two modes. The dock is
// prepared in a fixed order: session and processing chain first, then signals, camera selection
// and refresh, then the sample application names. The dialog test writes a profile into a
// temporary settings file and lets the dialog read it back from the same path. The recorder takes
// the main window's callbacks and must still be empty after the last dock picture.
TEST(ManualScreenshots, SettingsDock) {
  test_support::LogCapture log;
  const log::Logger logger = log::get("Pelorix.test");
  Manager manager(logger);
  manager.add_synth_camera("SimCam-1");
  manager.add_synth_camera("SimCam-2");
  LiveSessionPtr session = manager.create_session("SimCam-1");
  ASSERT_NE(session, nullptr);
  const StepClassMap map = get_pp_classes_map();
  int at = 0;
  for (const char* key : {"basic", "whiteBalance", "pixelCorrection", "gaussianBlur"})
    ASSERT_TRUE(session->add_postprocessing(key, at++, map));

  Recorder recorder;  // outlives the window and its dock
  QMainWindow window;
  window.setStyleSheet(get_dark_theme_stylesheet());
  auto* dock = new SettingsDock(&window, manager, logger, recorder.map());
  window.addDockWidget(Qt::RightDockWidgetArea, dock);
  window.resize(420, 780);
  dock->connect_all_signals();
  // As the main window leaves the dock once a camera is open.
  enable_all(dock->tab_widget);
  dock->camera_combobox->update_camera_selection();
  // Row 0 is the placeholder, so row 1 is a camera only once the call above has filled the list.
  dock->camera_combobox->setCurrentIndex(1);
  dock->camera_tab->gainLabel->setText("Gain [0-480]:");
  dock->camera_tab->exposureLabel->setText("Exposure (ms) [0.04-26843]:");
  dock->refresh_from_session(session);
  dock->camera_tab->loadSettingsCombo->addItem("<Select camera>");
  // These names are sample text, not profiles on disk. The list is filled first because select_app
  // leaves the selection alone for a name it does not hold. One name is loaded and the other
  // selected, so the picture shows both states.
  dock->app_tab->refresh_app_list({"bench-setup", "fingerprint-demo"});
  dock->app_tab->set_loaded_app("bench-setup");
  dock->app_tab->select_app("fingerprint-demo");
  window.show();

  struct Page {
    int index;
    int open_section;
    const char* file;
  };
  for (const Page& page : {Page{0, 0, "dock_camera.png"}, Page{0, 1, "dock_camera_capture.png"},
                           Page{1, 0, "dock_align.png"}, Page{2, 0, "dock_pp.png"}, Page{2, 3, "dock_pp_advanced.png"},
                           Page{3, 0, "dock_rgb.png"}, Page{4, 0, "dock_app.png"}, Page{5, 0, "dock_docs.png"}}) {
    dock->tab_widget->setCurrentIndex(page.index);
    // The page object is found by comparing each tab's scroll area with the widget now shown. With
    // no match the pointer stays null and the assertion stops the test before it is used.
    auto* tab = static_cast<SettingsTab*>(nullptr);
    for (SettingsTab* t : std::initializer_list<SettingsTab*>{dock->camera_tab.get(), dock->align_tab.get(),
                                                             dock->postproc_tab.get(), dock->rgb_tab.get(),
                                                             dock->app_tab.get(), dock->docs_tab.get()})
      if (t->scroll_area == dock->tab_widget->currentWidget()) tab = t;
    ASSERT_NE(tab, nullptr);
    if (tab->accordion->activeSection() != page.open_section) tab->accordion->setActiveSection(page.open_section);
    grab_for_manual(dock, page.file);
  }
  // Nothing the pictures needed reached a main-window operation.
  EXPECT_TRUE(recorder.calls.empty());
  manager.destroy_session("SimCam-1");
}

TEST(ManualScreenshots, ApplicationSettingsDialog) {
  TempDir dir;
  const auto settings = dir.file("PLX_corvcameras.h5");
  // Gives the tree three kinds of row: `basic` has no entry and shows default settings,
  // `whiteBalance` is enabled with one further setting, `gaussianBlur` is disabled with two.
  // SimCam-1 repeats this chain, so only SimCam-2 gets a session row of its own.
  const Dict chain{{"active", List{"basic", "whiteBalance", "gaussianBlur"}},
                   {"whiteBalance", Dict{{"enabled", true}, {"recalc", false}}},
                   {"gaussianBlur", Dict{{"enabled", false}, {"ksize", 5}, {"sigma", 1.5}}}};
  ASSERT_TRUE(save_application_profile(
                  "bench-setup",
                  Dict{{"app_settings", Dict{{"pp_settings", chain}}},
                       {"sessions", List{Dict{{"serial", "SimCam-1"}, {"pp_settings", chain}},
                                         Dict{{"serial", "SimCam-2"},
                                              {"pp_settings", Dict{{"active", List{"basic", "canny"}}}}}}}},
                  settings)
                  .first);
  AppSettingsDialog existing(nullptr, "bench-setup", false, settings);
  existing.setStyleSheet(get_dark_theme_stylesheet());
  grab_for_manual(&existing, "dock_app_settings.png");
  AppSettingsDialog fresh(nullptr, "", true, settings);
  fresh.setStyleSheet(get_dark_theme_stylesheet());
  grab_for_manual(&fresh, "dock_app_create.png");
  EXPECT_EQ(existing.findChildren<QLineEdit*>().size(), 1);
}
