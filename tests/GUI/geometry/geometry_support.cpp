/*
 * Answers modal dialogs from a 5 ms timer: each tick records the visible modal's title and texts,
 * then accepts, rejects or closes it. The timer also fires inside a dialog's own exec() loop, so a
 * caller blocked there can go on.
 */
#include "geometry/geometry_support.hpp"

#include <QDialog>
#include <QLabel>

#include "GUI/widgets/message_window.hpp"

namespace pelorix::gui::testing {

ModalAnswerer::ModalAnswerer(bool accept) {
  QObject::connect(&timer_, &QTimer::timeout, [this, accept] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    Shown s{modal->windowTitle(), {}, {}};
    if (auto* box = qobject_cast<MessageWindow*>(modal)) {
      s.message = box->message_label->text();
      if (box->detail_label()) s.detail = box->detail_label()->text();
    }
    shown_.push_back(s);
    if (auto* dialog = qobject_cast<QDialog*>(modal))
      accept ? dialog->accept() : dialog->reject();
    else
      modal->close();
  });
  timer_.start(5);
}

ModalAnswerer::~ModalAnswerer() { timer_.stop(); }

}  // namespace pelorix::gui::testing
