#include "GUI/widgets/camera_view_widget.hpp"

#include "GUI/main_widget_geometry.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "GUI/theme.hpp"

namespace pelorix::gui {

namespace {

QObject* g_callback_sender = nullptr;

// Marks the button whose press runs a callback, for as long as it runs.
class CallbackSenderScope {
 public:
  explicit CallbackSenderScope(QObject* sender) : previous_(g_callback_sender) {
    g_callback_sender = sender;
  }
  ~CallbackSenderScope() { g_callback_sender = previous_; }
  CallbackSenderScope(const CallbackSenderScope&) = delete;
  CallbackSenderScope& operator=(const CallbackSenderScope&) = delete;

 private:
  QObject* previous_;
};

// The view's buttons have one fixed size. The theme's stylesheet gives them a
// least size of its own (its larger bold font, its padding), set each time a
// button is polished: the fixed size is put back after it.
class ViewButton final : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  bool event(QEvent* event) override {
    const bool handled = QPushButton::event(event);
    const QEvent::Type type = event->type();
    if (type == QEvent::Polish || type == QEvent::StyleChange || type == QEvent::FontChange)
      setFixedSize(BUTTON_WIDTH, BUTTON_HEIGHT);
    return handled;
  }
};

}  // namespace

QPushButton* make_view_button(QWidget* parent, const char* text, const char* object_name) {
  auto* button = new ViewButton(text, parent);
  button->setObjectName(object_name);
  button->setFont(LABEL_FONT());
  button->setFixedSize(BUTTON_WIDTH, BUTTON_HEIGHT);
  return button;
}

QImage wrap_display_frame(const cv::Mat& frame) {
  if (frame.empty() || frame.depth() != CV_8U || frame.dims != 2) return {};
  const int channels = frame.channels();
  if (channels != 1 && channels != 3) return {};
  return QImage(frame.data, frame.cols, frame.rows, int(frame.step[0]),
                channels == 3 ? QImage::Format_RGB888 : QImage::Format_Grayscale8);
}

namespace {

// A flip or a turn by a multiple of 90 degrees (what the display settings make).
bool is_axis_aligned(const QTransform& t) {
  const auto unit = [](double v) { return std::abs(std::abs(v) - 1.0) < 1e-9; };
  const auto zero = [](double v) { return std::abs(v) < 1e-9; };
  if (t.type() > QTransform::TxRotate) return false;
  return (unit(t.m11()) && unit(t.m22()) && zero(t.m12()) && zero(t.m21())) ||
         (zero(t.m11()) && zero(t.m22()) && unit(t.m12()) && unit(t.m21()));
}

// Scales `source` to `size`: first averaged down by the largest whole factor
// (OpenCV's fast path for whole factors), then interpolated to the size. On
// the calling thread alone: a loop in OpenCV's pool has its caller wait for
// the parts the pool's threads took, and those run behind the cameras' work,
// so the window's thread slept tens of milliseconds at a shown frame under
// load. OpenCV runs a loop started inside another on its caller (and, as
// while any loop runs, one of another thread meanwhile).
const cv::Mat& scale_to(const cv::Mat& source, QSize size, DisplayScratch& scratch) {
  cv::parallel_for_(cv::Range(0, 1), [&](const cv::Range&) {
    const int factor = std::min(source.cols / size.width(), source.rows / size.height());
    cv::Mat from = source;
    if (factor >= 2) {
      const cv::Mat whole = source(
          cv::Rect(0, 0, source.cols - source.cols % factor, source.rows - source.rows % factor));
      // Halving, bilinear sampling between pixel centres is the same 2 x 2
      // mean, and OpenCV runs it faster than its area path on colour frames.
      const int method =
          factor == 2 && source.channels() == 3 ? cv::INTER_LINEAR : cv::INTER_AREA;
      cv::resize(whole, scratch.reduced, cv::Size(whole.cols / factor, whole.rows / factor), 0,
                 0, method);
      from = scratch.reduced;
    }
    cv::resize(from, scratch.scaled, cv::Size(size.width(), size.height()), 0, 0,
               cv::INTER_LINEAR);
  });
  return scratch.scaled;
}

}  // namespace

cv::Mat fit_display_frame(const cv::Mat& frame, const QTransform& transform, bool is_identity,
                          QSize target, DisplayScratch& scratch) {
  const QImage image = wrap_display_frame(frame);
  if (image.isNull()) return {};
  if (is_identity && image.size() == target) return frame;
  if (!is_identity && !is_axis_aligned(transform)) {
    // Any other transform: turned first, then fitted.
    const QImage turned =
        image.transformed(transform, Qt::FastTransformation).convertToFormat(image.format());
    const cv::Mat turned_mat(turned.height(), turned.width(), frame.type(),
                             const_cast<uchar*>(turned.constBits()), size_t(turned.bytesPerLine()));
    const QSize fitted = turned.size().scaled(target, Qt::KeepAspectRatio);
    if (fitted.isEmpty()) return {};
    return scale_to(turned_mat, fitted, scratch);
  }
  // The size shown after the turn, and the unturned size that turns into it.
  const QTransform turn = is_identity ? QTransform() : transform;
  const QSize turned_size = turn.mapRect(QRect(QPoint(0, 0), image.size())).size();
  const QSize fitted = turned_size.scaled(target, Qt::KeepAspectRatio);
  if (fitted.isEmpty()) return {};
  if (is_identity) return scale_to(frame, fitted, scratch);
  // The turn runs on the smaller picture: the scaled one, or the frame when
  // it is shown larger than it is.
  if (frame.total() < size_t(fitted.width()) * size_t(fitted.height())) {
    geometry::turn_frame(frame, scratch.turned, turn);
    return scale_to(scratch.turned, fitted, scratch);
  }
  const QSize unturned = turn.inverted().mapRect(QRect(QPoint(0, 0), fitted)).size();
  geometry::turn_frame(scale_to(frame, unturned, scratch), scratch.turned, turn);
  return scratch.turned;
}

QPixmap display_pixmap(const QImage& image, DisplayScratch& scratch) {
  if (image.isNull()) return {};
  QPixmap& pixmap = scratch.pixmaps[scratch.next_pixmap];
  scratch.next_pixmap = 1 - scratch.next_pixmap;
  if (pixmap.size() != image.size()) pixmap = QPixmap(image.size());
  {
    // Ended before the copy is taken: a pixmap being painted is copied deep.
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(0, 0, image);
  }
  return pixmap;
}

QPixmap render_display_frame(const cv::Mat& frame, const QTransform& transform, bool is_identity,
                             QSize target, DisplayScratch& scratch) {
  const cv::Mat shown = fit_display_frame(frame, transform, is_identity, target, scratch);
  return display_pixmap(wrap_display_frame(shown), scratch);
}

CameraViewWidget::CameraViewWidget(QWidget* parent, const CallbackMap& callbacks)
    : QWidget(parent), callbacks_(callbacks) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(5, 5, 5, 5);
  button_live_view = make_view_button(this, "Live View", "button_live_view");
  button_capture = make_view_button(this, "Capture", "button_capture");
  button_save = make_view_button(this, "Save", "button_save");
  button_stop = make_view_button(this, "Stop", "button_stop_camera");
  button_undock = make_view_button(this, "Undock", "button_undock");
  button_undock->setToolTip("Undock to separate window (Ctrl+Shift+D)");
  for (QPushButton* b : {button_live_view, button_capture, button_save, button_stop})
    b->setEnabled(false);
  for (QPushButton* b : {button_live_view, button_capture, button_save, button_stop, button_undock})
    buttons->addWidget(b, 0, Qt::AlignLeft);
  buttons->addStretch(1);
  statusLabel = new QLabel("", this);
  statusLabel->setFont(LABEL_FONT());
  statusLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  buttons->addWidget(statusLabel);
  layout->addLayout(buttons);

  imageFrame = new QFrame(this);
  imageFrame->setFrameStyle(QFrame::NoFrame);
  imageFrame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* frame_layout = new QVBoxLayout(imageFrame);
  frame_layout->setContentsMargins(0, 0, 0, 0);
  imageLabel = new QLabel(imageFrame);
  imageLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  imageLabel->setAlignment(Qt::AlignCenter);
  imageLabel->setScaledContents(false);
  frame_layout->addWidget(imageLabel);
  layout->addWidget(imageFrame);
  show_placeholder_logo();

  _connect_signals();
}

QObject* CameraViewWidget::callback_sender() { return g_callback_sender; }

void CameraViewWidget::_connect_signals() {
  const std::pair<const char*, QPushButton*> wiring[] = {{"live_view", button_live_view},
                                                         {"capture", button_capture},
                                                         {"save", button_save},
                                                         {"stop", button_stop},
                                                         {"undock", button_undock}};
  for (const auto& [key, button] : wiring) {
    const auto* callback = callbacks_.get<void()>(key);
    if (!callback) continue;
    connect(button, &QPushButton::clicked, this, [button = button, callback = *callback] {
      const CallbackSenderScope scope(button);
      callback();
    });
  }
}

void CameraViewWidget::show_placeholder_logo() {
  const QString logo = icon_file("PLX_logo_large_inverted.png");
  QPixmap pixmap(logo);
  if (pixmap.isNull())
    imageLabel->clear();
  else
    imageLabel->setPixmap(pixmap);
}

void CameraViewWidget::bind_session(LiveSessionPtr session) {
  session_ = std::move(session);
  session_id_ = session_ ? session_->serial_number() : std::nullopt;
  set_camera_selected(session_ && session_->is_initialized());
}

void CameraViewWidget::unbind_session() {
  session_.reset();
  session_id_.reset();
  reset_state();
}

void CameraViewWidget::set_camera_selected(bool selected) {
  button_live_view->setEnabled(selected && !is_streaming);
}

void CameraViewWidget::set_streaming(bool streaming) {
  is_streaming = streaming;
  button_live_view->setEnabled(!streaming);
  button_capture->setEnabled(streaming);
  button_stop->setEnabled(streaming);
}

void CameraViewWidget::reset_state() {
  is_streaming = false;
  for (QPushButton* b : {button_live_view, button_capture, button_save, button_stop})
    b->setEnabled(false);
  show_placeholder_logo();
  statusLabel->setText("");
}

void CameraViewWidget::show_frame(const cv::Mat& frame, const QTransform& transform,
                                  bool is_identity) {
  imageLabel->setPixmap(
      render_display_frame(frame, transform, is_identity, imageLabel->size(), scratch_));
}

}  // namespace pelorix::gui
