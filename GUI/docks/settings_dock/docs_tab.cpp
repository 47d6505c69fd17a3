/*
 * Builds a help page with one button for the user manual: _setup_ui creates the button and wiring
 * links its click to the show_manual callback, so opening the manual is left to whoever supplies
 * that callback.
 */
#include "GUI/docks/settings_dock/docs_tab.hpp"

#include <QPushButton>
#include <QVBoxLayout>

#include "GUI/theme.hpp"
#include "GUI/widgets/accordion_panel.hpp"

namespace pelorix::gui {

DocsTab::DocsTab(Manager& manager, log::Logger logger, const CallbackMap& callbacks)
    : SettingsTab(manager, std::move(logger), callbacks) {
  build();
}

void DocsTab::_setup_ui() {
  // Starts expanded so that the button is visible without opening the section first.
  accordion = new AccordionPanel(nullptr, /*start_collapsed=*/false);
  layout->addWidget(accordion);
  QVBoxLayout* section = nullptr;
  QWidget* content = make_section(&section);
  showManualButton = new QPushButton("Open user manual");
  showManualButton->setObjectName("showManualButton");
  showManualButton->setFont(LABEL_FONT());
  showManualButton->setFixedHeight(BUTTON_HEIGHT);
  showManualButton->setToolTip("Open the Pelorix user manual");
  section->addWidget(showManualButton);
  section->addStretch(1);
  accordion->addSection("Reference user manual", content);
}

std::vector<Wire> DocsTab::wiring() { return {{"show_manual", showManualButton, WireSignal::Clicked}}; }

}  // namespace pelorix::gui
