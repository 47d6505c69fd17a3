/*
 * Builds the page for the three colour-channel windows: a grid of centre and size edits, and one
 * preview label per channel. _setup_ui creates the widgets and stores them in the public fields
 * that wiring and update_channel_centers read, so it has to run first. Session values reach the
 * edits through refresh_from_session, while a value typed by the user leaves as an apply_centers
 * callback when Enter is pressed.
 */
#include "GUI/docks/settings_dock/rgb_tab.hpp"

#include <QCheckBox>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <array>
#include <opencv2/core.hpp>

#include "GUI/theme.hpp"
#include "GUI/widgets/accordion_panel.hpp"
#include "GUI/widgets/number_field.hpp"

namespace pelorix::gui {

RGBTab::RGBTab(Manager& manager, log::Logger logger, const CallbackMap& callbacks)
    : SettingsTab(manager, std::move(logger), callbacks) {
  build();
}

void RGBTab::_setup_ui() {
  accordion = new AccordionPanel;
  layout->addWidget(accordion);

  // Channel Configuration
  QVBoxLayout* config_layout = nullptr;
  QWidget* config = make_section(&config_layout);
  channelCenterLabel = new QLabel("Channel centers (raw image px)");
  channelCenterLabel->setFont(LABEL_HEADER_FONT());
  channelCenterLabel->setToolTip("Coordinates refer to raw camera image before rotation/flip transforms");
  config_layout->addWidget(channelCenterLabel);
  auto* grid = new QGridLayout;
  grid->setSpacing(4);
  for (int c = 0; c < 5; ++c) grid->setColumnStretch(c, 1);
  int column = 0;
  for (const char* text : {"", "Red", "Green", "Blue", "Size"}) grid->addWidget(new QLabel(text), 0, column++);
  struct Row {
    const char* label;
    const char* tip;
    std::array<QLineEdit**, 4> edits;
  };
  // The edits follow the order of the titles Red, Green, Blue, Size, with the X fields in the
  // Width row and the Y fields in the Height row. Nothing ties titles to fields, so a swapped
  // entry would compile and show a number under the wrong heading.
  const std::array<Row, 2> rows = {{
      {"Width", "Column index in raw image (horizontal position)",
       {&redChannelXTextEdit, &greenChannelXTextEdit, &blueChannelXTextEdit, &channelWidthTextEdit}},
      {"Height", "Row index in raw image (vertical position)",
       {&redChannelYTextEdit, &greenChannelYTextEdit, &blueChannelYTextEdit, &channelHeightTextEdit}},
  }};
  int grid_row = 1;
  for (const Row& row : rows) {
    auto* row_label = new QLabel(row.label);
    row_label->setFont(LABEL_FONT());
    row_label->setToolTip(row.tip);
    grid->addWidget(row_label, grid_row, 0);
    // The title loop and the previous row leave the counter at 5; column 0 holds the row label, so
    // the edits take columns 1 to 4.
    column = 1;
    for (QLineEdit** edit : row.edits) {
      *edit = new QLineEdit;
      (*edit)->setEnabled(false);
      grid->addWidget(*edit, grid_row, column++);
    }
    ++grid_row;
  }
  config_layout->addLayout(grid);
  loadDefaultsButton = new QPushButton("Load Default Channel Positions");
  loadDefaultsButton->setFont(LABEL_FONT());
  loadDefaultsButton->setToolTip("Reset channel positions to camera-specific defaults");
  config_layout->addWidget(loadDefaultsButton);
  showChannelOverlayCheckbox = new QCheckBox("Show Channel Overlay");
  showChannelOverlayCheckbox->setFont(LABEL_FONT());
  showChannelOverlayCheckbox->setChecked(false);
  config_layout->addWidget(showChannelOverlayCheckbox);
  config_layout->addStretch(1);
  accordion->addSection("Channel Configuration", config);

  // Channel Display
  QVBoxLayout* display_layout = nullptr;
  QWidget* display = make_section(&display_layout);
  const cv::Mat placeholder = cv::Mat::zeros(100, 100, CV_8UC1);
  for (QLabel** member : {&imageLabelblue, &imageLabelgreen, &imageLabelred}) {
    auto* l = new QLabel;
    l->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    l->setMinimumHeight(120);
    l->setMaximumHeight(250);
    l->setAlignment(Qt::AlignCenter);
    // The pixmap is scaled to the label's size at this moment, so the height limits are set first.
    _set_placeholder(l, placeholder);
    display_layout->addWidget(l);
    *member = l;
  }
  display_layout->addStretch(1);
  accordion->addSection("Channel Display", display);
}

std::vector<Wire> RGBTab::wiring() {
  using S = WireSignal;
  std::vector<Wire> table;
  for (QLineEdit* edit : {redChannelXTextEdit, redChannelYTextEdit, greenChannelXTextEdit, greenChannelYTextEdit,
                          blueChannelXTextEdit, blueChannelYTextEdit, channelWidthTextEdit, channelHeightTextEdit})
    table.push_back({"apply_centers", edit, S::ReturnPressed});
  table.push_back({"default_image_centers", loadDefaultsButton, S::Clicked});
  table.push_back({"_toggle_channel_overlay", showChannelOverlayCheckbox, S::StateChanged});
  return table;
}

void RGBTab::_set_placeholder(QLabel* label, const cv::Mat& image) {
  // A continuous 8-bit grey image; QImage only borrows the bytes, the pixmap
  // copies them.
  const cv::Mat grey = image.isContinuous() ? image : image.clone();
  // The row length must be passed, since without it QImage expects rows padded to a multiple of 4
  // bytes. A continuous image 101 columns wide has a step of 101, where QImage would assume 104
  // and shear the picture. grey also has to outlive view.
  const QImage view(grey.data, grey.cols, grey.rows, int(grey.step), QImage::Format_Grayscale8);
  // The image is fitted inside the label: 100 by 100 in a label of 300 by 120 becomes 120 by 120.
  // The pixmap does not follow later resizes of the label.
  label->setPixmap(QPixmap::fromImage(view).scaled(label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void RGBTab::update_channel_centers(int64_t red_x, int64_t red_y, int64_t green_x, int64_t green_y, int64_t blue_x,
                                    int64_t blue_y, int64_t width, int64_t height) {
  const std::array<std::pair<QLineEdit*, int64_t>, 8> fields = {{
      {redChannelXTextEdit, red_x},
      {redChannelYTextEdit, red_y},
      {greenChannelXTextEdit, green_x},
      {greenChannelYTextEdit, green_y},
      {blueChannelXTextEdit, blue_x},
      {blueChannelYTextEdit, blue_y},
      {channelWidthTextEdit, width},
      {channelHeightTextEdit, height},
  }};
  for (auto [edit, value] : fields) fill_field(edit, QString::number(qlonglong(value)));
}

void RGBTab::refresh_from_session() {
  if (!current_session) return;
  // Without a geometry the edits keep their former texts. For example, a stored red centre of
  // (120, 340) shows as X 340 and Y 120, and a size of (200, 300) as Width 300 and Height 200.
  const auto g = channel_geometry(*current_session);
  if (!g) return;
  // Stored (row, column) and (rows, columns); shown X = column, Y = row.
  update_channel_centers(g->red.second, g->red.first, g->green.second, g->green.first, g->blue.second,
                         g->blue.first, g->size.second, g->size.first);
}

}  // namespace pelorix::gui
