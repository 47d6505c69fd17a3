// The dark one-line text prompt. `getText` dispatches through a class-wide
// replaceable implementation (ScopedGetText installs one for a while).
#pragma once

#include <QDialog>
#include <QString>
#include <utility>

#include "GUI/widgets/dialog_hook.hpp"

class QLineEdit;

namespace pelorix::gui {

class InputDialog : public QDialog {
  Q_OBJECT

 public:
  using GetTextSignature = std::pair<QString, bool>(QWidget* parent, const QString& title,
                                                    const QString& label, const QString& text);

  explicit InputDialog(QWidget* parent = nullptr, const QString& title = QStringLiteral("Input"),
                       const QString& label = QString(), const QString& text = QString());

  // The text exactly as entered (not trimmed).
  QString text() const;

  // (text, true) on OK; ("", false) otherwise, whatever was typed.
  static std::pair<QString, bool> getText(QWidget* parent = nullptr,
                                          const QString& title = QStringLiteral("Input"),
                                          const QString& label = QString(),
                                          const QString& text = QString());
  // The implementation `getText` runs; initially the dialog-based one.
  static DialogHook<GetTextSignature>& get_text_hook();

  QLineEdit* line_edit = nullptr;
};

// Replaces InputDialog::getText while it lives.
class ScopedGetText : public ScopedDialogHook<InputDialog::GetTextSignature> {
 public:
  explicit ScopedGetText(std::function<InputDialog::GetTextSignature> replacement)
      : ScopedDialogHook(InputDialog::get_text_hook(), std::move(replacement)) {}
};

}  // namespace pelorix::gui
