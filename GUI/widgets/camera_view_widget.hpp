// One camera's view: a row of five buttons (Live View, Capture, Save, Stop,
// Undock) and a status label over the image area. The view decides only
// which of its buttons are enabled; a press calls the main window's operation
// under the button's key, and the main window hands the view its frames.
#pragma once

#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTransform>
#include <QWidget>
#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GUI/gui_callbacks.hpp"
#include "cameras/live_session.hpp"
#include "icons/icons.hpp"

namespace pelorix::gui {

// The full path of an icon file, or an empty text when the icon is absent.
inline QString icon_file(std::string_view name) {
  const auto path = icons::find_icon(name);
  return path ? QString::fromStdString(path->string()) : QString();
}

// A display frame (8-bit, rows x columns grey or rows x columns x 3 RGB) seen
// as a QImage over the same samples, no copy; a null image for anything else.
QImage wrap_display_frame(const cv::Mat& frame);

// What the display's interpolation keeps between frames: per shown column
// and row, the first of its two source samples and their weights, and two
// source rows interpolated across.
struct ScaleTables {
  std::vector<int> column_first, row_first;
  std::vector<int16_t> column_weights, row_weights;  // in pairs
  std::array<std::vector<int32_t>, 2> rows;
  std::array<int, 2> row_of{-1, -1};  // the source row each holds
  std::vector<uint32_t> sums;         // a row of sums when averaging down
};

// The buffers a view keeps between frames for scaling them down and showing
// them.
struct DisplayScratch {
  cv::Mat reduced;  // the frame averaged down by a whole factor
  cv::Mat scaled;   // the frame at the size shown
  cv::Mat turned;   // the scaled frame turned and mirrored
  cv::Mat marked;   // the picture shown with marks drawn on it
  ScaleTables tables;
  // Painted in turn: the label shows one while the other takes the next frame.
  std::array<QPixmap, 2> pixmaps;
  size_t next_pixmap = 0;
};

// `image` painted into the scratch's pixmap not painted last, which the label
// has let go of by then: pictures of a steady size are painted into the same
// two buffers, with no new memory (and no page faults) per frame.
QPixmap display_pixmap(const QImage& image, DisplayScratch& scratch);

// The frame as shown in a label of `target` size: turned by `transform` (a
// flip or a turn by a multiple of 90 degrees, or the identity), then fitted
// inside `target` with its aspect ratio kept (smooth: averaged down by the
// largest whole factor, then interpolated; skipped when an unturned frame
// already has that size). A turn is applied to the scaled frame, which gives
// the same picture for less work. `scratch` keeps its buffers between calls,
// so a steady frame size allocates nothing (see display_pixmap).
QPixmap render_display_frame(const cv::Mat& frame, const QTransform& transform, bool is_identity,
                             QSize target, DisplayScratch& scratch);
// The picture render_display_frame shows, as samples: the frame itself when
// nothing changes it, else a buffer of `scratch`; empty when there is none.
cv::Mat fit_display_frame(const cv::Mat& frame, const QTransform& transform, bool is_identity,
                          QSize target, DisplayScratch& scratch);

// A button of a view's row: its object name (the theme styles it by name),
// the label font and the fixed size BUTTON_WIDTH x BUTTON_HEIGHT.
QPushButton* make_view_button(QWidget* parent, const char* text, const char* object_name);

class CameraViewWidget : public QWidget {
  Q_OBJECT

 public:
  explicit CameraViewWidget(QWidget* parent = nullptr, const CallbackMap& callbacks = {});

  // The button whose press is running a view callback right now (null
  // outside one): the callbacks find their session from it.
  static QObject* callback_sender();

  const CallbackMap& callbacks() const { return callbacks_; }
  const LiveSessionPtr& session() const { return session_; }
  const std::optional<std::string>& session_id() const { return session_id_; }

  void bind_session(LiveSessionPtr session);
  void unbind_session();
  // Live View on exactly when selected and not streaming.
  void set_camera_selected(bool selected);
  void set_streaming(bool streaming);
  void reset_state();

  // Paints a display frame into the image label (see render_display_frame).
  void show_frame(const cv::Mat& frame, const QTransform& transform, bool is_identity);

  bool is_streaming = false;
  QPushButton* button_live_view = nullptr;
  QPushButton* button_capture = nullptr;
  QPushButton* button_save = nullptr;
  QPushButton* button_stop = nullptr;
  QPushButton* button_undock = nullptr;
  QLabel* statusLabel = nullptr;
  QFrame* imageFrame = nullptr;
  QLabel* imageLabel = nullptr;

 private:
  void _connect_signals();
  void show_placeholder_logo();

  CallbackMap callbacks_;
  LiveSessionPtr session_;
  std::optional<std::string> session_id_;
  DisplayScratch scratch_;
};

}  // namespace pelorix::gui
