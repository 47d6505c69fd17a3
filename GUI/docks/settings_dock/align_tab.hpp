// The "Align" page: the two development-kit presets, find, save and calibrate
// of the RGB channel centres, and three labels showing the current centres.
#pragma once

#include <QString>
#include <string_view>
#include <utility>

#include "GUI/docks/settings_dock/settings_tab.hpp"

class QLabel;
class QPushButton;

namespace pelorix::gui {

class AlignTab : public SettingsTab {
 public:
  AlignTab(Manager& manager, log::Logger logger, const CallbackMap& callbacks);

  // Each pair as the labels show it: (X = column, Y = row).
  void update_center_labels(std::pair<int64_t, int64_t> red, std::pair<int64_t, int64_t> green,
                            std::pair<int64_t, int64_t> blue);
  // Labels from the session's `basic` centres; nothing without `basic`.
  void refresh_from_session() override;

  QPushButton* gen1CentersButton = nullptr;
  QPushButton* gen2CentersButton = nullptr;
  QPushButton* findCentersButton = nullptr;
  QLabel* redCenterLabel = nullptr;
  QLabel* greenCenterLabel = nullptr;
  QLabel* blueCenterLabel = nullptr;
  QPushButton* saveCentersButton = nullptr;
  QPushButton* calibrateCentersButton = nullptr;

 protected:
  std::vector<Wire> wiring() override;
  void _setup_ui() override;
};

// The one text of a centre label, for the page and the main window alike:
// "red center (x,y): (" X ", " Y ")" with X the column and Y the row. (No
// tab before the pair: a label's tab stops would scatter the three pairs.)
QString center_label_text(std::string_view channel, int64_t column, int64_t row);

}  // namespace pelorix::gui
