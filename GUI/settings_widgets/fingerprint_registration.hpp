// The fingerprint registration's pieces that need no window: the worker's
// signals, the image a capture hands the matcher, the status a matcher
// answer gives, and the names a template file can take.
#pragma once

#include <QObject>
#include <QString>
#include <opencv2/core/mat.hpp>
#include <optional>

#include "includes/qlk_afis/qlk_fpmatch.hpp"

namespace pelorix::gui {

// What the registration worker reports; emitted on its thread, delivered
// queued on the GUI thread in the order of emission. `finished` is always
// its last signal.
class RegistrationSignals : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void status_update(const QString& message, const QString& color);
  void minutiae_update(int count);
  void capture_complete(int total);
  void registration_saved();
  void finished();
};

// The 8-bit grey image of one display frame (rows x columns, or rows x
// columns x planes in R, G, B order) for channel 0 red, 1 green, 2 blue or
// 3 the mix 0.299 R + 0.587 G + 0.114 B: a plane the frame lacks falls back
// to plane 0 (the mix needs three planes, ValueError otherwise). A grey
// frame is used as it is. An image that is not 8-bit is scaled so its
// maximum becomes 255 (truncated), or cast when its maximum is 0 or less.
// The result is one contiguous block.
cv::Mat registration_image(const cv::Mat& frame, int channel);

struct RegistrationOutcome {
  bool stored;  // the capture's minutiae are kept
  QString message;
  QString colour;
};
// The status line of a matcher answer: `stored_total` is the number of
// captures kept including this one when it is stored.
RegistrationOutcome registration_outcome(qlk_fpmatch::RegStatus status, int minutiae,
                                         int stored_total);

// Why a person's name cannot become a template file name ("/", "\", ":",
// control characters, "." or "..", more than 200 bytes), or none.
std::optional<QString> name_problem(const QString& name);

}  // namespace pelorix::gui
