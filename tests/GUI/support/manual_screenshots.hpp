// Pictures of the real windows for the user manual. scripts/manual-screenshots.sh
// runs the tests named ManualScreenshots.* with PELORIX_MANUAL_IMAGES_DIR
// pointing at the manual's images folder; in ordinary test runs the variable
// is unset and grabbing does nothing.
#pragma once

#include <QString>

class QWidget;

namespace pelorix::gui {

// True when PELORIX_MANUAL_IMAGES_DIR is set (and not empty).
bool manual_screenshots_enabled();

// Writes `w` (shown first when hidden, laid out and painted) as the PNG
// `file_name` into $PELORIX_MANUAL_IMAGES_DIR; does nothing when it is unset.
// A picture that cannot be written fails the running test.
void grab_for_manual(QWidget* w, const QString& file_name);

}  // namespace pelorix::gui
