// No exception leaves a slot of the dialogs: the failure is logged and shown.
#pragma once

#include <QString>
#include <exception>

#include "GUI/widgets/message_window.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"

namespace pelorix::gui {

template <class Work>
void guarded(QWidget* window, const log::Logger& logger, const char* what, Work&& work) noexcept {
  std::string text;
  try {
    work();
    return;
  } catch (const Error& e) {
    text = std::string(e.kind()) + ": " + e.what();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  try {
    if (logger) logger->error("{} failed: {}", what, text);
    MessageWindow::critical(window, QStringLiteral("Error"),
                            QStringLiteral("%1 failed:\n\n%2")
                                .arg(QString::fromUtf8(what), QString::fromStdString(text)));
  } catch (...) {
    // Reporting must not throw out of the slot either.
  }
}

}  // namespace pelorix::gui
