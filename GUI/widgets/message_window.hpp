// The dark message dialog with one OK button: errors and notices.
#pragma once

#include <QDialog>
#include <QSize>
#include <QString>

#include "GUI/widgets/dialog_hook.hpp"

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace pelorix::gui {

class MessageWindow : public QDialog {
  Q_OBJECT

 public:
  // A top-level dialog; the message comes with show_message.
  explicit MessageWindow(const QString& title = QStringLiteral("Information"),
                         QSize window_size = QSize(400, 180), const QString& detail = QString());

  // Shows `message` modally and returns when the dialog closes. The detail
  // stays the one given at construction. The window is at least the size
  // given and as tall as its text needs, within the screen.
  void show_message(const QString& message);

  // One operation under three names: a modal message over `parent` (may be null).
  static void warning(QWidget* parent, const QString& title, const QString& message,
                      const QString& detail = QString());
  static void critical(QWidget* parent, const QString& title, const QString& message,
                       const QString& detail = QString());
  static void information(QWidget* parent, const QString& title, const QString& message,
                          const QString& detail = QString());
  using MessageSignature = void(QWidget* parent, const QString& title, const QString& message,
                                const QString& detail);
  // The implementation the three run; initially the modal dialog.
  static DialogHook<MessageSignature>& message_hook();

  QLabel* detail_label() const { return detail_label_; }  // null when the detail is empty

  // The outer vertical layout is the dialog's own layout().

  QLabel* message_label = nullptr;
  QHBoxLayout* button_layout = nullptr;
  QPushButton* ok_button = nullptr;

 private:
  static void show_over(QWidget* parent, const QString& title, const QString& message,
                        const QString& detail);

  QSize base_size_;
  QLabel* detail_label_ = nullptr;
};

// Replaces MessageWindow's messages while it lives.
class ScopedMessage : public ScopedDialogHook<MessageWindow::MessageSignature> {
 public:
  explicit ScopedMessage(std::function<MessageWindow::MessageSignature> replacement)
      : ScopedDialogHook(MessageWindow::message_hook(), std::move(replacement)) {}
};

}  // namespace pelorix::gui
