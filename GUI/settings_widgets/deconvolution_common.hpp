// What the deconvolution dialogs share: reading a typed number, asking the
// step whether it takes an entry, and the Apply of the two dialogs that are
// windows of their own (not built on the dialog base).
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "GUI/settings_widgets/step_dialog.hpp"
#include "GUI/widgets/number_field.hpp"
#include "common/log.hpp"
#include "common/value.hpp"

class QLineEdit;
class QWidget;

namespace pelorix::gui {

// A number typed in a field or table cell: with blanks around ignored, an
// optional sign, then d, d., d.d or .d with an optional exponent, or inf,
// infinity or nan in any letter case. None for anything else (an empty text
// included). Magnitudes beyond a double read as infinity or zero.
std::optional<double> read_number(const QString& text);
// The same; ValueError "<what>: '<text>' is not a number" otherwise.
double number_in(const QString& text, std::string_view what);
// The same on a field's text; the error is a FieldRefused naming the field.
double number_in(QLineEdit* field, std::string_view what);

// Runs the step's own settings check for `key` on a scratch step: ValueError
// naming the field (and channel) when the step would refuse the entry.
void check_step_entry(const std::string& key, const Dict& entry);

// Apply of a step entry, all or nothing: `write` fills a copy of the entry
// `key` (it throws, naming the field, on a value it cannot read), the step's
// check runs on it, then the Manager takes the settings; when it refuses,
// the dictionary and the running steps keep their previous values. Only
// then the save callback runs; `saved_line` is logged once the record is
// written. A missing entry (no camera) or any failure is logged
// and shown over `window`; nothing is written then, and a field `write`
// could not read keeps its text, marked. True when applied.
bool apply_step_entry(QWidget* window, Manager& manager,
                      const log::Logger& logger, const SaveCallback& save_to_file,
                      const std::string& key, const std::string& saved_line,
                      const std::function<void(Dict& entry)>& write);

}  // namespace pelorix::gui
