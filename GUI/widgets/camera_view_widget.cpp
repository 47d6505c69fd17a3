#include "GUI/widgets/camera_view_widget.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/core/hal/intrin.hpp>

#include "GUI/main_widget_geometry.hpp"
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

// The display scales frames on the window's thread with loops of its own,
// sample for sample as OpenCV's cv::resize does for 8-bit pictures (its
// whole-factor INTER_AREA, then INTER_LINEAR with 11-bit weights). Any OpenCV
// call that runs a parallel loop, cv::resize even on one row, holds OpenCV's
// one process-wide "inside a loop" flag while it runs, and every camera's
// loops run on their caller alone meanwhile; in OpenCV's pool the window
// would also wait for parts that run behind the cameras' work.

constexpr int kWeightOne = 1 << 11;

// The first of the two source samples that shown sample `d` of `shown`
// interpolates between (centres aligned), and their weights; for columns the
// pair is held inside the source, rows are clamped where they are read.
int linear_taps(int source, int shown, int d, int16_t* weights, bool hold_inside) {
  const double scale = 1.0 / (double(shown) / double(source));
  float fraction = float((d + 0.5) * scale - 0.5);
  int first = cvFloor(fraction);
  fraction -= float(first);
  if (hold_inside && first < 0) first = 0, fraction = 0.f;
  if (hold_inside && first >= source - 1) first = source - 1, fraction = 0.f;
  weights[0] = cv::saturate_cast<int16_t>((1.f - fraction) * kWeightOne);
  weights[1] = cv::saturate_cast<int16_t>(fraction * kWeightOne);
  return first;
}

// 16 pixels of CN channels, one vector per channel.
template <int CN>
void load_pixels(const uchar* p, cv::v_uint8x16* v) {
  if constexpr (CN == 1)
    v[0] = cv::v_load(p);
  else
    cv::v_load_deinterleave(p, v[0], v[1], v[2]);
}
template <int CN>
void store_pixels(uchar* p, const cv::v_uint8x16* v) {
  if constexpr (CN == 1)
    cv::v_store(p, v[0]);
  else
    cv::v_store_interleave(p, v[0], v[1], v[2]);
}

// Sums of the neighbouring samples 2i and 2i + 1.
cv::v_uint16x8 pair_sums(const cv::v_uint8x16& v) {
  const cv::v_uint16x8 pairs = cv::v_reinterpret_as_u16(v);
  return (pairs & cv::v_setall_u16(0xff)) + (pairs >> 8);
}

// `source` (its size a multiple of `factor`) averaged over blocks of
// factor x factor pixels; halves round up, as OpenCV's fast path for 2.
template <int CN>
void average_down(const cv::Mat& source, int factor, cv::Mat& out, ScaleTables& tables) {
  out.create(source.rows / factor, source.cols / factor, source.type());
  const int width = out.cols;
  if (factor == 2) {
    for (int y = 0; y < out.rows; ++y) {
      const uchar* r0 = source.ptr<uchar>(2 * y);
      const uchar* r1 = source.ptr<uchar>(2 * y + 1);
      uchar* o = out.ptr<uchar>(y);
      int x = 0;
      for (; x <= width - 16; x += 16) {
        cv::v_uint8x16 a[CN], b[CN], mean[CN];
        cv::v_uint16x8 sums[2][CN];
        for (int half = 0; half < 2; ++half) {
          load_pixels<CN>(r0 + (2 * x + 16 * half) * CN, a);
          load_pixels<CN>(r1 + (2 * x + 16 * half) * CN, b);
          for (int c = 0; c < CN; ++c) sums[half][c] = pair_sums(a[c]) + pair_sums(b[c]);
        }
        for (int c = 0; c < CN; ++c) mean[c] = cv::v_rshr_pack<2>(sums[0][c], sums[1][c]);
        store_pixels<CN>(o + x * CN, mean);
      }
      for (; x < width; ++x)
        for (int c = 0; c < CN; ++c) {
          const int i = 2 * x * CN + c;
          o[x * CN + c] = uchar((r0[i] + r0[i + CN] + r1[i] + r1[i + CN] + 2) >> 2);
        }
    }
    return;
  }
  // Columns summed down the block's rows, then across.
  const int count = source.cols * CN;
  tables.sums.resize(size_t(count));
  uint32_t* sums = tables.sums.data();
  const float scale = 1.f / float(factor * factor);
  for (int y = 0; y < out.rows; ++y) {
    std::fill(sums, sums + count, 0u);
    for (int k = 0; k < factor; ++k) {
      const uchar* row = source.ptr<uchar>(y * factor + k);
      int i = 0;
      for (; i <= count - 16; i += 16) {
        cv::v_uint16x8 low, high;
        cv::v_expand(cv::v_load(row + i), low, high);
        cv::v_uint32x4 parts[4];
        cv::v_expand(low, parts[0], parts[1]);
        cv::v_expand(high, parts[2], parts[3]);
        for (int q = 0; q < 4; ++q)
          cv::v_store(sums + i + 4 * q, cv::v_load(sums + i + 4 * q) + parts[q]);
      }
      for (; i < count; ++i) sums[i] += row[i];
    }
    uchar* o = out.ptr<uchar>(y);
    for (int x = 0; x < width; ++x) {
      const uint32_t* block = sums + x * factor * CN;
      for (int c = 0; c < CN; ++c) {
        uint32_t sum = 0;
        for (int k = 0; k < factor; ++k) sum += block[k * CN + c];
        o[x * CN + c] = cv::saturate_cast<uchar>(float(sum) * scale);
      }
    }
  }
}

uint16_t two_samples(const uchar* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One source row interpolated across to the shown width, in 11-bit fixed point.
template <int CN>
void interpolate_row(const uchar* row, int row_length, const ScaleTables& t, int two_taps,
                     int32_t* out) {
  const int width = int(t.column_first.size());
  const int* first = t.column_first.data();
  const int16_t* w = t.column_weights.data();
  int x = 0;
  if constexpr (CN == 1) {
    for (; x + 8 <= two_taps; x += 8) {
      const int* f = first + x;
      const cv::v_uint16x8 pairs(two_samples(row + f[0]), two_samples(row + f[1]),
                                 two_samples(row + f[2]), two_samples(row + f[3]),
                                 two_samples(row + f[4]), two_samples(row + f[5]),
                                 two_samples(row + f[6]), two_samples(row + f[7]));
      cv::v_uint16x8 low, high;
      cv::v_expand(cv::v_reinterpret_as_u8(pairs), low, high);
      cv::v_store(out + x, cv::v_dotprod(cv::v_reinterpret_as_s16(low), cv::v_load(w + 2 * x)));
      cv::v_store(out + x + 4,
                  cv::v_dotprod(cv::v_reinterpret_as_s16(high), cv::v_load(w + 2 * x + 8)));
    }
  } else {
    // A pixel and the next one's channels side by side; the fourth sum
    // written is the next pixel's, written over after.
    for (; x < two_taps && first[x] + 11 <= row_length; ++x) {
      const uchar* p = row + first[x];
      cv::v_uint16x8 zipped, unused;
      cv::v_zip(cv::v_load_expand(p), cv::v_load_expand(p + 3), zipped, unused);
      uint32_t pair;
      std::memcpy(&pair, w + 2 * x, sizeof pair);
      cv::v_store(out + 3 * x, cv::v_dotprod(cv::v_reinterpret_as_s16(zipped),
                                             cv::v_reinterpret_as_s16(cv::v_setall_u32(pair))));
    }
  }
  for (; x < two_taps; ++x)
    for (int c = 0; c < CN; ++c)
      out[x * CN + c] = row[first[x] + c] * w[2 * x] + row[first[x] + c + CN] * w[2 * x + 1];
  for (; x < width; ++x)
    for (int c = 0; c < CN; ++c) out[x * CN + c] = row[first[x] + c] * kWeightOne;
}

// `source` interpolated to `size`: across each source row, then between two
// rows, with OpenCV's rounding (the rows' sums taken to 16 bits first).
template <int CN>
void interpolate(const cv::Mat& source, cv::Size size, cv::Mat& out, ScaleTables& t) {
  out.create(size, source.type());
  const int count = size.width * CN;
  t.column_first.resize(size_t(size.width));
  t.column_weights.resize(2 * size_t(size.width));
  int two_taps = size.width;  // columns from here on take one source sample
  for (int x = 0; x < size.width; ++x) {
    const int first = linear_taps(source.cols, size.width, x, &t.column_weights[2 * x], true);
    if (first + 1 >= source.cols) two_taps = std::min(two_taps, x);
    t.column_first[x] = first * CN;
  }
  t.row_first.resize(size_t(size.height));
  t.row_weights.resize(2 * size_t(size.height));
  for (int y = 0; y < size.height; ++y)
    t.row_first[y] = linear_taps(source.rows, size.height, y, &t.row_weights[2 * y], false);
  for (auto& row : t.rows) row.resize(size_t(count) + 1);  // room for a last 4-sum store
  t.row_of = {-1, -1};
  const auto slot_of = [&t](int row) {
    return t.row_of[0] == row ? 0 : t.row_of[1] == row ? 1 : -1;
  };
  const auto fill = [&](int row, int slot) {
    interpolate_row<CN>(source.ptr<uchar>(row), source.cols * CN, t, two_taps, t.rows[slot].data());
    t.row_of[slot] = row;
  };
  for (int y = 0; y < size.height; ++y) {
    // Consecutive shown rows share source rows: those kept are not redone.
    const int above = std::clamp(t.row_first[y], 0, source.rows - 1);
    const int below = std::clamp(t.row_first[y] + 1, 0, source.rows - 1);
    int s0 = slot_of(above);
    if (s0 < 0) {
      s0 = slot_of(below) == 0 ? 1 : 0;
      fill(above, s0);
    }
    int s1 = slot_of(below);
    if (s1 < 0) {
      s1 = 1 - s0;
      fill(below, s1);
    }
    const int32_t* r0 = t.rows[s0].data();
    const int32_t* r1 = t.rows[s1].data();
    const int b0 = t.row_weights[2 * y], b1 = t.row_weights[2 * y + 1];
    const cv::v_int16x8 v0 = cv::v_setall_s16(int16_t(b0)), v1 = cv::v_setall_s16(int16_t(b1));
    const auto top16 = [](const int32_t* p) {
      return cv::v_pack(cv::v_load(p) >> 4, cv::v_load(p + 4) >> 4);
    };
    uchar* o = out.ptr<uchar>(y);
    int i = 0;
    for (; i <= count - 16; i += 16)
      cv::v_store(o + i,
                  cv::v_rshr_pack_u<2>(
                      cv::v_mul_hi(top16(r0 + i), v0) + cv::v_mul_hi(top16(r1 + i), v1),
                      cv::v_mul_hi(top16(r0 + i + 8), v0) + cv::v_mul_hi(top16(r1 + i + 8), v1)));
    for (; i < count; ++i)
      o[i] = uchar(
          std::min(255, (((b0 * (r0[i] >> 4)) >> 16) + ((b1 * (r1[i] >> 4)) >> 16) + 2) >> 2));
  }
}

// Scales `source` to `size`: first averaged down by the largest whole factor,
// then interpolated to the size.
const cv::Mat& scale_to(const cv::Mat& source, QSize size, DisplayScratch& scratch) {
  const bool colour = source.channels() == 3;
  const int factor = std::min(source.cols / size.width(), source.rows / size.height());
  const cv::Mat* from = &source;
  if (factor >= 2) {
    const cv::Mat whole = source(
        cv::Rect(0, 0, source.cols - source.cols % factor, source.rows - source.rows % factor));
    colour ? average_down<3>(whole, factor, scratch.reduced, scratch.tables)
           : average_down<1>(whole, factor, scratch.reduced, scratch.tables);
    from = &scratch.reduced;
  }
  const cv::Size target(size.width(), size.height());
  if (from->size() == target) {
    from->copyTo(scratch.scaled);
    return scratch.scaled;
  }
  colour ? interpolate<3>(*from, target, scratch.scaled, scratch.tables)
         : interpolate<1>(*from, target, scratch.scaled, scratch.tables);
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
