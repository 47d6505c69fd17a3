// Number fields: why a typed whole number is refused, and the mark a field
// keeps while it holds the text that was refused.
#pragma once

#include <QPointer>
#include <QString>
#include <string>
#include <string_view>

#include "common/errors.hpp"

class QLineEdit;
class QWidget;

namespace pelorix::gui {

// What is wrong with a text that is no whole number: "is out of range" for
// decimal digits beyond a 64-bit integer, "is not a whole number" otherwise.
std::string whole_number_refusal(std::string_view text);

// Marks a field whose typed text was refused; the text stays for the user to
// mend. The mark is a frame in the error colour with `reason` as the
// tooltip; it goes when the field's text changes (the user's next edit, or
// a value filled in) and with clear_refused.
void mark_refused(QLineEdit* field, const QString& reason);
void clear_refused(QLineEdit* field);
bool is_marked_refused(const QLineEdit* field);
// Takes the marks off every field of a window.
void clear_refused_marks(const QWidget& window);
// Shows a value from the camera or the settings in a field: its text, and
// no mark, also when the text was the same.
void fill_field(QLineEdit* field, const QString& text);

// A field whose text Apply cannot read; the message names the field.
class FieldRefused : public ValueError {
 public:
  FieldRefused(QLineEdit* field, const std::string& message) : ValueError(message), field(field) {}
  QPointer<QLineEdit> field;
};

}  // namespace pelorix::gui
