/*
 * Holds the window-free logic of fingerprint registration as functions without state between
 * calls. One reduces a frame to a contiguous single-plane byte image, one turns a matcher status
 * into text, colour and a stored flag, and one tests a name for use as a file name.
 */
#include "GUI/settings_widgets/fingerprint_registration.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>

#include "common/errors.hpp"

namespace pelorix::gui {

using namespace qlk_fpmatch;

cv::Mat registration_image(const cv::Mat& frame, int channel) {
  // Assigning a cv::Mat shares its pixels, so a continuous 8-bit grey frame comes back as a view
  // of the caller's data and must not be written to.
  cv::Mat image = frame;
  const int planes = frame.channels();
  if (planes > 1) {
    auto plane = [&](int k) {
      cv::Mat p;
      cv::extractChannel(frame, p, k);
      return p;
    };
    if (channel == 0) {
      image = plane(0);
    } else if (channel == 2) {
      image = plane(planes >= 3 ? 2 : 0);
    } else if (channel == 3) {
      if (planes < 3)
        throw ValueError("the grey mix needs three planes, the frame has " +
                         std::to_string(planes));
      cv::Mat r, g, b;
      plane(0).convertTo(r, CV_64F);
      plane(1).convertTo(g, CV_64F);
      plane(2).convertTo(b, CV_64F);
      // The mix is computed in doubles, so it goes through the scaling below even when the frame
      // was 8-bit.
      image = 0.299 * r + 0.587 * g + 0.114 * b;
    } else {
      image = plane(planes >= 2 ? 1 : 0);
    }
  }
  if (image.depth() != CV_8U) {
    cv::Mat d;
    image.convertTo(d, CV_64F);
    double top = 0.0;
    cv::minMaxLoc(d, nullptr, &top);
    cv::Mat out(d.rows, d.cols, CV_8UC1);
    for (int r = 0; r < d.rows; ++r) {
      const double* in = d.ptr<double>(r);
      uint8_t* o = out.ptr<uint8_t>(r);
      for (int c = 0; c < d.cols; ++c) {
        // The brightest pixel becomes 255; truncated, as a cast to bytes does.
        const double v = top > 0.0 ? std::trunc(in[c] / top * 255.0) : in[c];
        // With a maximum of 1023, a pixel of 512 gives 127.6 and is stored as 127. NaN and
        // out-of-range values are dealt with before the cast, which would be undefined for them.
        o[c] = uint8_t(std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 255.0));
      }
    }
    image = out;
  }
  // A clone is needed only when rows have gaps between them, as in a view cut from a larger image.
  return image.isContinuous() ? image : image.clone();
}

RegistrationOutcome registration_outcome(RegStatus status, int minutiae, int stored_total) {
  const QString n = QString::number(stored_total), count = QString::number(minutiae);
  switch (status) {
    case REG_SUCCESSED_ADD:
      return {true, "Captured #" + n + " (" + count + " minutiae) - click Capture for more",
              "#4CAF50"};
    case REG_SUCCESSED_UPDATE:
      return {true, "Updated #" + n + " (" + count + " minutiae) - click Capture for more",
              "#4CAF50"};
    case REG_SUCCESSED_GOOD_IMGQ:
      return {false, "Good quality (" + count + " minutiae) - click Capture again", "#2196F3"};
    case REG_FAILED_LOW_IMGQ:
      return {false, "Low image quality - adjust finger and try again", "#FF9800"};
    case REG_FAILED_IMGQ:
      return {false, "Poor image quality - reposition finger", "#FF9800"};
    // Any other status counts as not stored and shows its own name.
    default:
      return {false,
              "Registration status: " + QString::fromStdString(to_string(status)) + " - try again",
              "#FF9800"};
  }
}

std::optional<QString> name_problem(const QString& name) {
  if (name.contains('/') || name.contains('\\') || name.contains(':'))
    return QStringLiteral("Name must not contain path separators ('/', '\\') or ':'");
  if (std::any_of(name.begin(), name.end(),
                  [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; }))
    return QStringLiteral("Name must not contain control characters");
  if (name == "." || name == "..") return QStringLiteral("Name cannot be '.' or '..'");
  // The limit counts UTF-8 bytes, not characters: 101 letters of two bytes each make 202 and are
  // refused.
  if (name.toUtf8().size() > 200) return QStringLiteral("Name is too long (at most 200 bytes)");
  return std::nullopt;
}

}  // namespace pelorix::gui
