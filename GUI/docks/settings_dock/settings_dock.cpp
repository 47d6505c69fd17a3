/*
 * Assembles the six settings pages into one tabbed dock and passes wiring and session changes on
 * to them. pages() is the shared list: the constructor, connect_all_signals and
 * refresh_from_session loop over it, so a page added there takes part in all three.
 */
#include "GUI/docks/settings_dock/settings_dock.hpp"

#include <QMainWindow>
#include <QTabWidget>
#include <exception>

namespace pelorix::gui {

SettingsDock::SettingsDock(QMainWindow* parent, Manager& manager, log::Logger logger,
                           const CallbackMap& callbacks, std::shared_ptr<const PipelineRegistryView> registry)
    : QDockWidget(QString(), parent), manager(manager), logger(std::move(logger)) {
  tab_widget = new QTabWidget;
  tab_widget->setMinimumWidth(350);
  setWidget(tab_widget);
  // The logger parameter has been moved from by now, so the pages get the member through
  // this->logger.
  camera_tab = std::make_unique<CameraTab>(parent, manager, this->logger, callbacks);
  align_tab = std::make_unique<AlignTab>(manager, this->logger, callbacks);
  postproc_tab = std::make_unique<PostprocTab>(manager, this->logger, callbacks, std::move(registry));
  rgb_tab = std::make_unique<RGBTab>(manager, this->logger, callbacks);
  app_tab = std::make_unique<AppTab>(manager, this->logger, callbacks);
  docs_tab = std::make_unique<DocsTab>(manager, this->logger, callbacks);
  camera_combobox = camera_tab->cameraSelection;
  for (auto [tab, title] : pages()) tab_widget->addTab(tab->scroll_area, title);
}

// Members go before the base class, so the page objects are destroyed before QDockWidget deletes
// its child widgets.
SettingsDock::~SettingsDock() = default;

// The order here fixes the tab indexes, so RGB_PAGE_INDEX has to change along with the position of
// the RGB entry.
std::array<std::pair<SettingsTab*, const char*>, 6> SettingsDock::pages() const {
  return {{{camera_tab.get(), "Camera"},
           {align_tab.get(), "Align"},
           {postproc_tab.get(), "PP"},
           {rgb_tab.get(), "RGB"},
           {app_tab.get(), "App"},
           {docs_tab.get(), "Docs"}}};
}

void SettingsDock::connect_all_signals() {
  for (auto [tab, title] : pages()) tab->connect_signals();
}

void SettingsDock::refresh_from_session(const LiveSessionPtr& session) {
  // One page that fails to refresh leaves the others refreshed.
  for (auto [tab, title] : pages()) {
    try {
      tab->set_session(session);
    } catch (const std::exception& e) {
      if (logger) logger->error("[SettingsDock] The {} page could not show the session: {}", title, e.what());
    }
  }
}

}  // namespace pelorix::gui
