// The "RGB" page: the three channel centres (X = column, Y = row, raw sensor
// pixels) and the common channel window size, the default positions, the
// channel overlay switch and three previews the main window paints.
#pragma once

#include <opencv2/core/mat.hpp>

#include "GUI/docks/settings_dock/settings_tab.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace pelorix::gui {

class RGBTab : public SettingsTab {
 public:
  RGBTab(Manager& manager, log::Logger logger, const CallbackMap& callbacks);

  // Writes each value's decimal text into its edit (no callback runs).
  void update_channel_centers(int64_t red_x, int64_t red_y, int64_t green_x, int64_t green_y,
                              int64_t blue_x, int64_t blue_y, int64_t width, int64_t height);
  // The edits from the session's `basic`: centres (row, column) shown as
  // X = column, Y = row; size (rows, columns) as Width = columns,
  // Height = rows. Nothing without `basic`.
  void refresh_from_session() override;
  // Shows an 8-bit grey image in the label, scaled to its current size.
  void _set_placeholder(QLabel* label, const cv::Mat& image);

  QLabel* channelCenterLabel = nullptr;
  QLineEdit* redChannelXTextEdit = nullptr;
  QLineEdit* greenChannelXTextEdit = nullptr;
  QLineEdit* blueChannelXTextEdit = nullptr;
  QLineEdit* channelWidthTextEdit = nullptr;
  QLineEdit* redChannelYTextEdit = nullptr;
  QLineEdit* greenChannelYTextEdit = nullptr;
  QLineEdit* blueChannelYTextEdit = nullptr;
  QLineEdit* channelHeightTextEdit = nullptr;
  QPushButton* loadDefaultsButton = nullptr;
  QCheckBox* showChannelOverlayCheckbox = nullptr;
  QLabel* imageLabelblue = nullptr;
  QLabel* imageLabelgreen = nullptr;
  QLabel* imageLabelred = nullptr;

 protected:
  std::vector<Wire> wiring() override;
  void _setup_ui() override;
};

}  // namespace pelorix::gui
