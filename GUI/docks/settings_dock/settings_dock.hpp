// The right-hand dock of the main window: one tab widget with six pages,
// "Camera", "Align", "PP", "RGB", "App", "Docs" (indexes 0 to 5; the main
// window finds the RGB page by index 3). The dock and its pages hold no logic:
// every user action goes to the main-window operation under its key in the
// callbacks map, and the main window reads and writes the pages' widgets by
// their member names.
//
// Interface (kept stable for the main window):
//   SettingsDock(QMainWindow* parent, Manager& manager, log::Logger logger,
//                const CallbackMap& callbacks,
//                std::shared_ptr<const PipelineRegistryView> registry = nullptr)
//   connect_all_signals()            once, right after addDockWidget
//   refresh_from_session(session)    on a camera-view switch and a redock
//   camera_tab, align_tab, postproc_tab, rgb_tab, app_tab, docs_tab,
//   tab_widget, camera_combobox (the Camera page's cameraSelection)
// A null registry stands for one without compiled pipelines.
#pragma once

#include <QDockWidget>
#include <array>
#include <memory>
#include <utility>

#include "GUI/docks/settings_dock/align_tab.hpp"
#include "GUI/docks/settings_dock/app_tab.hpp"
#include "GUI/docks/settings_dock/camera_tab.hpp"
#include "GUI/docks/settings_dock/docs_tab.hpp"
#include "GUI/docks/settings_dock/pipeline_registry_view.hpp"
#include "GUI/docks/settings_dock/postproc_tab.hpp"
#include "GUI/docks/settings_dock/rgb_tab.hpp"

class QMainWindow;
class QTabWidget;

namespace pelorix::gui {

class SettingsDock : public QDockWidget {
  Q_OBJECT

 public:
  // Builds the six pages in order; connects nothing and hands no session.
  SettingsDock(QMainWindow* parent, Manager& manager, log::Logger logger, const CallbackMap& callbacks,
               std::shared_ptr<const PipelineRegistryView> registry = nullptr);
  ~SettingsDock() override;

  // connect_signals of the six pages, in page order.
  void connect_all_signals();
  // set_session of the six pages, in page order.
  void refresh_from_session(const LiveSessionPtr& session);

  Manager& manager;
  log::Logger logger;
  QTabWidget* tab_widget = nullptr;
  std::unique_ptr<CameraTab> camera_tab;
  std::unique_ptr<AlignTab> align_tab;
  std::unique_ptr<PostprocTab> postproc_tab;
  std::unique_ptr<RGBTab> rgb_tab;
  std::unique_ptr<AppTab> app_tab;
  std::unique_ptr<DocsTab> docs_tab;
  CameraQComboBox* camera_combobox = nullptr;

  static constexpr int RGB_PAGE_INDEX = 3;

 private:
  // The six pages with their titles, in page order.
  std::array<std::pair<SettingsTab*, const char*>, 6> pages() const;
};

}  // namespace pelorix::gui
