// The "Docs" page: one button that opens the user manual.
#pragma once

#include "GUI/docks/settings_dock/settings_tab.hpp"

class QPushButton;

namespace pelorix::gui {

class DocsTab : public SettingsTab {
 public:
  DocsTab(Manager& manager, log::Logger logger, const CallbackMap& callbacks);

  QPushButton* showManualButton = nullptr;

 protected:
  std::vector<Wire> wiring() override;
  void _setup_ui() override;
};

}  // namespace pelorix::gui
