/*
 * Shows start-up progress and keeps two ways of closing apart. finish() sets `_finishing` before
 * it closes, so closeEvent lets the close through and the window is destroyed; a close without
 * that flag is refused and becomes a hide, a flag and a signal. Meanwhile set_progress updates the
 * bar and runs pending events, so a close by the user can be handled inside that call.
 */
#include "GUI/windows/splash_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "GUI/theme.hpp"
#include "icons/icons.hpp"

namespace pelorix::gui {
namespace {

// Plain integer division cuts toward zero, giving -2 for -5 / 2; this gives -3.
int floor_div(int a, int b) { return static_cast<int>(std::floor(static_cast<double>(a) / b)); }

// The inverted logo suits the dark splash; the plain one stands in for it.
QPixmap splash_logo() {
  for (const char* name : {"PLX_logo_large_inverted.png", "PLX_logo_large.png"}) {
    const auto path = icons::find_icon(name);
    if (!path || path->empty()) continue;
    const QPixmap pixmap(QString::fromStdString(path->string()));
    return pixmap.isNull() ? QPixmap()
                           : pixmap.scaledToWidth(SPLASH_LOGO_WIDTH, Qt::SmoothTransformation);
  }
  return QPixmap();
}

}  // namespace

// A 520 x 300 window in a 1920 x 1080 area at the origin lands at (700, 390). The area's own x and
// y are added, so a panel or a screen offset is respected.
QPoint centred_position(const QRect& available, const QSize& size) {
  return QPoint(available.x() + floor_div(available.width() - size.width(), 2),
                available.y() + floor_div(available.height() - size.height(), 2));
}

SplashWindow::SplashWindow(QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::SplashScreen) {
  // Takes effect only when a close is accepted, so the object must come from new, and pointers to
  // it must not be used after finish().
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedWidth(SPLASH_WIDTH);
  setStyleSheet(
      QStringLiteral("QWidget { background-color: #1e1e1e; color: #e0e0e0; }"
                     "QLabel#version { color: #888888; font-size: 10pt; }"
                     "QLabel#status { color: #e0e0e0; font-size: 10pt; }"
                     "QProgressBar { background-color: #2d2d2d; border: 1px solid #3c3c3c; "
                     "border-radius: 3px; height: 14px; text-align: center; color: #ffffff; }"
                     "QProgressBar::chunk { background-color: %1; }")
          .arg(CORVANE_RED));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 20);
  layout->setSpacing(12);

  _logo_label = new QLabel(this);
  _logo_label->setAlignment(Qt::AlignCenter);
  // Without a usable logo the label stays empty and the start goes on.
  if (const QPixmap logo = splash_logo(); !logo.isNull()) _logo_label->setPixmap(logo);
  layout->addWidget(_logo_label);

  _version_label = new QLabel(QString::fromLatin1(VERSION_LABEL_TEXT), this);
  _version_label->setObjectName(QStringLiteral("version"));
  _version_label->setAlignment(Qt::AlignCenter);
  layout->addWidget(_version_label);

  _status_label = new QLabel(QString::fromUtf8("Starting\u2026"), this);
  _status_label->setObjectName(QStringLiteral("status"));
  _status_label->setAlignment(Qt::AlignCenter);
  layout->addWidget(_status_label);

  _progress = new QProgressBar(this);
  _progress->setRange(0, 100);
  _progress->setValue(0);
  _progress->setTextVisible(false);
  layout->addWidget(_progress);

  _center_on_primary_screen();
}

void SplashWindow::set_progress(double value, const QString& status) {
  // Truncate toward zero, then clamp; a value that is not a number counts as 0.
  const double clamped = std::isnan(value) ? 0.0 : std::clamp(std::trunc(value), 0.0, 100.0);
  // 99.9 shows as 99, -3 as 0 and 250 as 100. NaN is caught beforehand because it would pass
  // through the clamp, and casting it to int is undefined.
  _progress->setValue(static_cast<int>(clamped));
  _status_label->setText(status);
  QApplication::processEvents();
}

void SplashWindow::finish(QWidget* /*main_window*/) {
  // Must precede close(), which calls closeEvent before it returns.
  _finishing = true;
  close();
}

void SplashWindow::closeEvent(QCloseEvent* event) {
  if (_finishing) return QWidget::closeEvent(event);
  // Closed by the user: hidden, not destroyed, so that the start can tell
  // until it ends with finish().
  _closed_by_user = true;
  // Refusing the event is what keeps the delete-on-close attribute from destroying the object.
  event->ignore();
  hide();
  // Emitted last, so a receiver finds the splash hidden and closed_by_user() already true.
  emit user_closed();
}

void SplashWindow::_center_on_primary_screen() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect available = screen->availableGeometry();
  // Gives the window the height its contents need; centring before this would use a size that is
  // not final. The constructor therefore calls this method after adding the widgets.
  adjustSize();
  move(centred_position(available, size()));
}

}  // namespace pelorix::gui
