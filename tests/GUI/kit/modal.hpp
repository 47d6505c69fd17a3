// Answers a modal dialog from a timer: polls until the application's active
// modal widget is shown (generous limit), then hands it to `act`.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace pelorix::gui::testing {

inline void when_modal_shown(std::function<void(QWidget*)> act, int limit_ms = 30000) {
  auto* timer = new QTimer();
  const QDeadlineTimer deadline(limit_ms);
  QObject::connect(timer, &QTimer::timeout, [timer, deadline, act = std::move(act)] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal->isVisible()) {
      timer->stop();
      timer->deleteLater();
      act(modal);
    } else if (deadline.hasExpired()) {
      timer->stop();
      timer->deleteLater();
      ADD_FAILURE() << "no modal dialog was shown";
    }
  });
  timer->start(5);
}

}  // namespace pelorix::gui::testing
