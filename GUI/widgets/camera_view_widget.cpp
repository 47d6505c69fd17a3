#include "GUI/widgets/camera_view_widget.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>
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

QPushButton* make_button(QWidget* parent, const char* text, const char* object_name) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(object_name);
  button->setFont(LABEL_FONT());
  button->setFixedSize(BUTTON_WIDTH, BUTTON_HEIGHT);
  return button;
}

}  // namespace

QImage wrap_display_frame(const cv::Mat& frame) {
  if (frame.empty() || frame.depth() != CV_8U || frame.dims != 2) return {};
  const int channels = frame.channels();
  if (channels != 1 && channels != 3) return {};
  return QImage(frame.data, frame.cols, frame.rows, int(frame.step[0]),
                channels == 3 ? QImage::Format_RGB888 : QImage::Format_Grayscale8);
}

QPixmap render_display_frame(const cv::Mat& frame, const QTransform& transform, bool is_identity,
                             QSize target, cv::Mat& scratch) {
  QImage image = wrap_display_frame(frame);
  if (image.isNull()) return {};
  cv::Mat source = frame;
  if (!is_identity) {
    const QImage::Format format = image.format();
    image = image.transformed(transform, Qt::FastTransformation);
    if (image.format() != format) image = image.convertToFormat(format);
    source = cv::Mat(image.height(), image.width(), frame.type(), image.bits(),
                     size_t(image.bytesPerLine()));
  } else if (image.size() == target) {
    return QPixmap::fromImage(image);
  }
  const QSize fitted = image.size().scaled(target, Qt::KeepAspectRatio);
  if (fitted.isEmpty()) return {};
  // Area averaging when shrinking, bilinear when growing: the smooth scaling
  // of the view, run by OpenCV's parallel loops into the kept buffer.
  const bool shrinking = fitted.width() < image.width();
  cv::resize(source, scratch, cv::Size(fitted.width(), fitted.height()), 0, 0,
             shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
  return QPixmap::fromImage(wrap_display_frame(scratch));
}

CameraViewWidget::CameraViewWidget(QWidget* parent, const CallbackMap& callbacks)
    : QWidget(parent), callbacks_(callbacks) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(5, 5, 5, 5);
  button_live_view = make_button(this, "Live View", "button_live_view");
  button_capture = make_button(this, "Capture", "button_capture");
  button_save = make_button(this, "Save", "button_save");
  button_stop = make_button(this, "Stop", "button_stop_camera");
  button_undock = make_button(this, "Undock", "button_undock");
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
      render_display_frame(frame, transform, is_identity, imageLabel->size(), scaled_));
}

}  // namespace pelorix::gui
