/*
 * Keeps windows inside nine tenths of their screen by attaching a small event filter object that
 * corrects the size whenever the window is shown. The geometry comes through a replaceable hook,
 * so the same sizing code also runs against a substituted screen. Content too large for that room
 * can be put in the scroll area built here.
 */
#include "GUI/widgets/screen_fit.hpp"

#include <QEvent>
#include <algorithm>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>

namespace pelorix::gui {
namespace {

QRect screen_geometry(const QWidget* window) {
  const QScreen* screen = window ? window->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  // With no screen at all, a fixed size keeps the later arithmetic meaningful.
  return screen ? screen->availableGeometry() : QRect(0, 0, 1280, 720);
}

// Sizes its window on every show; one per window.
class ScreenFit : public QObject {
 public:
  // The window is the parent, so the filter is deleted along with it.
  ScreenFit(QWidget* window, std::optional<QSize> wanted) : QObject(window), window_(window), wanted_(wanted) {
    setObjectName(kName);
    window->installEventFilter(this);
  }
  static constexpr const char* kName = "pelorix_screen_fit";
  void set_wanted(std::optional<QSize> wanted) { wanted_ = wanted; }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::Show) fit();
    // The event is only observed; returning true would keep it from the window.
    return false;
  }

 private:
  void fit() {
    const QSize room = window_room(window_);
    const QSize least = window_->minimumSize();
    // The minimum is lowered first, since a resize cannot go below it.
    if (least.width() > room.width() || least.height() > room.height())
      window_->setMinimumSize(least.boundedTo(room));
    QSize size = window_->size();
    // The wanted size counts on the first show only, so later shows keep what the user has chosen,
    // cut to the room.
    if (wanted_ && first_) size = wanted_->expandedTo(window_->sizeHint());
    first_ = false;
    size = size.boundedTo(room).expandedTo(window_->minimumSize());
    if (size != window_->size()) window_->resize(size);
  }

  QWidget* window_;
  std::optional<QSize> wanted_;
  bool first_ = true;
};

}  // namespace

DialogHook<ScreenGeometrySignature>& available_screen_geometry_hook() {
  static DialogHook<ScreenGeometrySignature> hook(screen_geometry);
  return hook;
}

QRect available_screen_geometry(const QWidget* window) {
  const auto implementation = available_screen_geometry_hook().current();
  return implementation(window);
}

QSize window_room(const QWidget* window) {
  const QSize available = available_screen_geometry(window).size();
  // Multiplied before dividing to keep integer precision: 1280 x 720 gives 1152 x 648.
  return {available.width() * 9 / 10, available.height() * 9 / 10};
}

void fit_to_screen(QWidget* window, std::optional<QSize> wanted) {
  if (!window) return;
  // Found by name and then cast dynamically, because ScreenFit has no Q_OBJECT for Qt's typed
  // lookup to rely on.
  if (auto* fit = dynamic_cast<ScreenFit*>(
          window->findChild<QObject*>(ScreenFit::kName, Qt::FindDirectChildrenOnly)))
    fit->set_wanted(wanted);
  else
    new ScreenFit(window, wanted);
}

ScreenFitScrollArea::ScreenFitScrollArea(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
}

QSize ScreenFitScrollArea::sizeHint() const {
  const QWidget* content = widget();
  if (!content) return QScrollArea::sizeHint();
  const int frame = 2 * frameWidth();
  // The frame takes space on both sides, so it is added twice to each dimension.
  return content->sizeHint().expandedTo(content->minimumSizeHint()) + QSize(frame, frame);
}

ScreenFitScrollArea* scroll_area_for(QLayout* content, QWidget* parent) {
  auto* area = new ScreenFitScrollArea(parent);
  auto* holder = new QWidget(area);
  holder->setLayout(content);
  holder->setAutoFillBackground(false);
  area->setWidget(holder);
  area->viewport()->setAutoFillBackground(false);
  return area;
}

}  // namespace pelorix::gui
