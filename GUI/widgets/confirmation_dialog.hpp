// The dark Yes/No question dialog. `confirm` dispatches through a class-wide
// replaceable implementation (ScopedConfirm installs one for a while).
#pragma once

#include <QDialog>
#include <QSize>
#include <QString>

#include "GUI/widgets/dialog_hook.hpp"

class QLabel;
class QPushButton;

namespace pelorix::gui {

class ConfirmationDialog : public QDialog {
  Q_OBJECT

 public:
  using ConfirmSignature = bool(QWidget* parent, const QString& title, const QString& message,
                                const QString& detail);

  // At least `window_size`, and as tall as its text needs, within the screen.
  explicit ConfirmationDialog(QWidget* parent = nullptr,
                              const QString& title = QStringLiteral("Confirm"),
                              const QString& message = QStringLiteral("Are you sure?"),
                              const QString& detail = QString(),
                              const QString& yes_text = QStringLiteral("Yes"),
                              const QString& no_text = QStringLiteral("No"),
                              QSize window_size = QSize(400, 180));

  // True only when the user answered Yes. No is the default (Enter answers no).
  static bool confirm(QWidget* parent = nullptr, const QString& title = QStringLiteral("Confirm"),
                      const QString& message = QStringLiteral("Are you sure?"),
                      const QString& detail = QString());
  // The implementation `confirm` runs; initially the dialog-based one.
  static DialogHook<ConfirmSignature>& confirm_hook();

  QLabel* message_label = nullptr;
  QLabel* detail_label = nullptr;  // null when the detail is empty
  QPushButton* no_button = nullptr;
  QPushButton* yes_button = nullptr;
};

// Replaces ConfirmationDialog::confirm while it lives.
class ScopedConfirm : public ScopedDialogHook<ConfirmationDialog::ConfirmSignature> {
 public:
  explicit ScopedConfirm(std::function<ConfirmationDialog::ConfirmSignature> replacement)
      : ScopedDialogHook(ConfirmationDialog::confirm_hook(), std::move(replacement)) {}
};

}  // namespace pelorix::gui
