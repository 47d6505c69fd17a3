/*
 * Turns typed text into doubles by its own grammar check, then carries a changed step entry from
 * dialog to Manager. read_number is the base: the two number_in overloads wrap it and differ in
 * the exception they throw. apply_step_entry works on copies and runs in a fixed order: fill,
 * check on a scratch step, hand to the Manager, save. An exception at one stage skips the later
 * ones and ends in a single report over the window.
 */
#include "GUI/settings_widgets/deconvolution_common.hpp"

#include <QLineEdit>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "GUI/settings_widgets/base.hpp"
#include "common/errors.hpp"
#include "common/pyformat.hpp"
#include "core/manager.hpp"
#include "core/step_classes.hpp"

namespace pelorix::gui {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string s) {
  // The cast matters because std::tolower is undefined for negative values, which bytes of
  // non-ASCII UTF-8 text can be where char is signed.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::optional<double> read_number(const QString& text) {
  const std::string s = text.trimmed().toStdString();
  size_t i = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) ++i;
  const std::string word = lower(s.substr(i));
  // The sign has been stepped over before this comparison, so "-INF" arrives here as "inf" and
  // gives minus infinity.
  if (word == "inf" || word == "infinity")
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();

  // The literal: digits, point, digits (one side at least), exponent.
  const size_t whole_from = i;
  while (i < s.size() && digit(s[i])) ++i;
  const size_t whole_digits = i - whole_from;
  size_t fraction_digits = 0, fraction_from = i;
  if (i < s.size() && s[i] == '.') {
    fraction_from = ++i;
    while (i < s.size() && digit(s[i])) ++i;
    fraction_digits = i - fraction_from;
  }
  // Either side of the point may be empty but not both: "5." and ".5" pass, "." and a lone sign
  // are refused.
  if (whole_digits + fraction_digits == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    const size_t exp_from = i;
    while (i < s.size() && digit(s[i])) {
      // Capping at each digit keeps exponent * 10 within int64 however many digits are typed, and
      // a billion is already far beyond a double's range.
      exponent = std::min<int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
      ++i;
    }
    if (i == exp_from) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  // The literal holds: the C-locale reader gives its value unless it lies
  // beyond a double.
  if (const auto value = parse_double(s)) return value;
  // Too large or too small for a double: where the first non-zero digit
  // stands decides which.
  int64_t order = 0;
  // The order is the count of whole digits after leading zeros, or minus the count of zeros that
  // follow the point. "1e400" gives 1 + 400 > 0, so infinity; "0.001e-400" gives -2 - 400, so
  // zero.
  size_t k = whole_from;
  while (k < whole_from + whole_digits && s[k] == '0') ++k;
  if (k < whole_from + whole_digits) {
    order = int64_t(whole_from + whole_digits - k);
  } else {
    size_t z = fraction_from;
    while (z < fraction_from + fraction_digits && s[z] == '0') ++z;
    order = -int64_t(z - fraction_from);
  }
  const double big = order + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -big : big;
}

double number_in(const QString& text, std::string_view what) {
  if (const auto v = read_number(text)) return *v;
  throw ValueError(std::string(what) + ": '" + text.toStdString() + "' is not a number");
}

double number_in(QLineEdit* field, std::string_view what) {
  if (const auto v = read_number(field->text())) return *v;
  throw FieldRefused(field,
                     std::string(what) + ": '" + field->text().toStdString() + "' is not a number");
}

void check_step_entry(const std::string& key, const Dict& entry) {
  // A key without a step class passes unchecked.
  const StepClass* cls = PP_CLASSES_MAP().find(key);
  if (!cls) return;
  // The sizes only shape buffers the check never makes.
  auto step = cls->create(ImageSize{1080, 1440}, ImageSize{400, 400}, false);
  step->update_settings(entry, false);
}

bool apply_step_entry(QWidget* window, Manager& manager,
                      const log::Logger& logger, const SaveCallback& save_to_file,
                      const std::string& key, const std::string& saved_line,
                      const std::function<void(Dict& entry)>& write) {
  try {
    // A copy: the Manager takes the entry, or puts its own values back.
    Dict changed = *manager.pp_settings();
    Dict entry = step_entry(changed, key);
    // Only the local copy is filled here, so a throw from write or from the check leaves the
    // Manager's settings as they were.
    write(entry);
    check_step_entry(key, entry);
    changed.set(key, std::move(entry));
    manager.set_pp_settings(changed);
    save_then_log(save_to_file, logger, saved_line);
    return true;
  } catch (const std::exception& e) {
    report_apply_failure(window, logger, key, e);
  }
  return false;
}

}  // namespace pelorix::gui
