/*
 * Shows a refused entry by giving its line edit an error frame and a tooltip with the reason. The
 * look it had before is kept in dynamic properties on the field itself, so no separate list of
 * marked fields exists. The next text change, or a direct call to clear_refused, puts the old
 * style sheet and tooltip back.
 */
#include "GUI/widgets/number_field.hpp"

#include <QLineEdit>
#include <QWidget>
#include <algorithm>
#include <cctype>

#include "GUI/theme.hpp"

namespace pelorix::gui {

namespace {

constexpr const char* kMarked = "refusedMark";
constexpr const char* kSheet = "refusedMarkSheet";
constexpr const char* kTip = "refusedMarkToolTip";
constexpr const char* kWatched = "refusedMarkWatched";

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// Meant for text that has already failed to parse: it looks only at the form, so even "7" gives
// "is out of range". " -12 " is trimmed and loses its sign, leaving digits; "1.5" and a lone "+"
// give "is not a whole number".
std::string whole_number_refusal(std::string_view text) {
  std::string_view digits = trimmed(text);
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
  return all_digits ? "is out of range" : "is not a whole number";
}

void mark_refused(QLineEdit* field, const QString& reason) {
  if (!field) return;
  // The old look is saved only on the first mark; saving again on a second refusal would store the
  // error frame as the look to restore.
  if (!is_marked_refused(field)) {
    field->setProperty(kSheet, field->styleSheet());
    field->setProperty(kTip, field->toolTip());
    field->setProperty(kMarked, true);
  }
  // This property is not reset on clearing, so repeated refusals do not pile up connections.
  if (!field->property(kWatched).toBool()) {
    field->setProperty(kWatched, true);
    QObject::connect(field, &QLineEdit::textChanged, field, [field] { clear_refused(field); });
  }
  field->setStyleSheet(QStringLiteral("QLineEdit { border: 2px solid %1; }").arg(STATUS_ERROR));
  field->setToolTip(reason);
}

void clear_refused(QLineEdit* field) {
  if (!is_marked_refused(field)) return;
  field->setProperty(kMarked, false);
  field->setStyleSheet(field->property(kSheet).toString());
  field->setToolTip(field->property(kTip).toString());
}

bool is_marked_refused(const QLineEdit* field) {
  return field && field->property(kMarked).toBool();
}

void clear_refused_marks(const QWidget& window) {
  for (QLineEdit* field : window.findChildren<QLineEdit*>()) clear_refused(field);
}

void fill_field(QLineEdit* field, const QString& text) {
  // Cleared explicitly because setText emits no textChanged when the text is unchanged.
  clear_refused(field);
  field->setText(text);
}

}  // namespace pelorix::gui
