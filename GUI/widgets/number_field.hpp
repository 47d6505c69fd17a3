// Number fields: why a typed whole number is refused, the mark a field keeps
// while it shows the value in force in place of the refused text, and the
// texts in force a dialog's fields go back to.
#pragma once

#include <QPointer>
#include <QString>
#include <map>
#include <string>
#include <string_view>

#include "common/errors.hpp"

class QLineEdit;
class QWidget;

namespace pelorix::gui {

// What is wrong with a text that is no whole number: "is out of range" for
// decimal digits beyond a 64-bit integer, "is not a whole number" otherwise.
std::string whole_number_refusal(std::string_view text);

// Marks a field whose typed value was refused (it shows the value in force
// again): a frame in the error colour and `reason` as its tooltip, until the
// user next edits it.
void mark_refused(QLineEdit* field, const QString& reason);
// Takes the mark away (a field filled with a value from the camera).
void clear_refused(QLineEdit* field);
bool is_marked_refused(const QLineEdit* field);

// A field whose text Apply cannot read; the message names the field.
class FieldRefused : public ValueError {
 public:
  FieldRefused(QLineEdit* field, const std::string& message) : ValueError(message), field(field) {}
  QPointer<QLineEdit> field;
};

// The texts a window's line edits show for the values in force: taken when
// the window is filled and after each accepted Apply, so that a refused
// field gets its value back.
class FieldsInForce {
 public:
  void remember(const QWidget& window);
  // Puts the remembered text back (nothing when none was taken) and marks
  // the field with `reason`.
  void refuse(QLineEdit* field, const QString& reason) const;

 private:
  std::map<const QLineEdit*, QString> texts_;
};

}  // namespace pelorix::gui
