/*
 * Builds the page of alignment buttons and centre labels and hands the buttons to the base class
 * as a table of named actions. The buttons do no work here: wiring() pairs each with a callback
 * name, and the labels are filled either by a caller through update_center_labels() or from the
 * current session through refresh_from_session(). Coordinates change order on that second path,
 * from stored (row, column) to shown (x, y).
 */
#include "GUI/docks/settings_dock/align_tab.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "GUI/theme.hpp"
#include "GUI/widgets/accordion_panel.hpp"

namespace pelorix::gui {

// The channel is a view without a terminating null, so its length is passed along. For example
// "red", column 720 and row 540 give "red center (x,y): (720, 540)".
QString center_label_text(std::string_view channel, int64_t column, int64_t row) {
  return QString("%1 center (x,y): (%2, %3)")
      .arg(QString::fromUtf8(channel.data(), int(channel.size())))
      .arg(qlonglong(column))
      .arg(qlonglong(row));
}

AlignTab::AlignTab(Manager& manager, log::Logger logger, const CallbackMap& callbacks)
    : SettingsTab(manager, std::move(logger), callbacks) {
  // Virtual calls made during the base constructor would not reach this class's overrides, so
  // build() is called from here.
  build();
}

void AlignTab::_setup_ui() {
  accordion = new AccordionPanel;
  layout->addWidget(accordion);
  QVBoxLayout* section = nullptr;
  QWidget* content = make_section(&section);

  auto button = [](const char* text, const char* name) {
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    // Buttons start disabled, and nothing in this class enables them.
    b->setEnabled(false);
    b->setFont(LABEL_FONT());
    return b;
  };
  auto center_label = [](const char* text) {
    auto* l = new QLabel(text);
    l->setFont(LABEL_FONT());
    return l;
  };
  gen1CentersButton = button("Gen 1 default image centers", "gen1CentersButton");
  gen1CentersButton->setToolTip("Load Gen 1 development-kit defaults (Thorlabs, 1080x1440, RGB crop 400x400)");
  gen2CentersButton = button("Gen 2 default image centers", "gen2CentersButton");
  gen2CentersButton->setToolTip("Load Gen 2 development-kit defaults (Thorlabs, 1080x1440, RGB crop 700x330)");
  findCentersButton = button("Find image centers", "findCentersButton");
  section->addWidget(gen1CentersButton);
  section->addWidget(gen2CentersButton);
  section->addWidget(findCentersButton);
  section->addSpacing(WIDGET_SPACING);
  redCenterLabel = center_label("red center: ___");
  greenCenterLabel = center_label("green center: ___");
  blueCenterLabel = center_label("blue center: ___");
  section->addWidget(redCenterLabel);
  section->addWidget(greenCenterLabel);
  section->addWidget(blueCenterLabel);
  section->addSpacing(WIDGET_SPACING);
  saveCentersButton = button("Save image centers", "saveCentersButton");
  calibrateCentersButton = button("Calibrate image centers", "calibrateCentersButton");
  section->addWidget(saveCentersButton);
  section->addWidget(calibrateCentersButton);
  section->addStretch(1);
  accordion->addSection("Alignment", content);
}

// Copies the button pointers as they are now, so _setup_ui() must have run first; before that they
// are null.
std::vector<Wire> AlignTab::wiring() {
  using S = WireSignal;
  return {
      {"defaultImageCentersGen1", gen1CentersButton, S::Clicked},
      {"defaultImageCentersGen2", gen2CentersButton, S::Clicked},
      {"findImageCenters", findCentersButton, S::Clicked},
      {"calibrateImageCenters", calibrateCentersButton, S::Clicked},
      {"saveImageCenters", saveCentersButton, S::Clicked},
  };
}

void AlignTab::update_center_labels(std::pair<int64_t, int64_t> red, std::pair<int64_t, int64_t> green,
                                    std::pair<int64_t, int64_t> blue) {
  redCenterLabel->setText(center_label_text("red", red.first, red.second));
  greenCenterLabel->setText(center_label_text("green", green.first, green.second));
  blueCenterLabel->setText(center_label_text("blue", blue.first, blue.second));
}

void AlignTab::refresh_from_session() {
  // Without a session or its geometry the labels keep their former text; they are not reset to the
  // "___" placeholders.
  if (!current_session) return;
  const auto geometry = channel_geometry(*current_session);
  if (!geometry) return;
  // Stored (row, column); shown (X = column, Y = row).
  auto xy = [](std::pair<int64_t, int64_t> rc) { return std::pair{rc.second, rc.first}; };
  // A stored pair (540, 720) becomes (720, 540) here, so update_center_labels() gets the column
  // first as it expects.
  update_center_labels(xy(geometry->red), xy(geometry->green), xy(geometry->blue));
}

}  // namespace pelorix::gui
