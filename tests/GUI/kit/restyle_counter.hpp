// Counts a window's re-stylings: each one sets its stylesheet to empty first.
#pragma once

#include <QEvent>
#include <QObject>
#include <QWidget>

namespace pelorix::gui::testing {

class RestyleCounter : public QObject {
 public:
  explicit RestyleCounter(QWidget* w) : w_(w) { w->installEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == w_ && e->type() == QEvent::StyleChange && w_->styleSheet().isEmpty()) ++count;
    return false;
  }

 private:
  QWidget* w_;
};

}  // namespace pelorix::gui::testing
