/*
 * Builds, fills and reads back a grid of text fields, one group per channel, from a table of rows.
 * A row's label finds its field in the dialog and its field name finds the stored list, so one
 * table drives construction, loading and applying. The constructor makes the fields once; each
 * opening refills them from the Manager's current entry, and applying collects them into a copy
 * that replaces stored values only after the step's check.
 */
#include "GUI/settings_widgets/wiener_channel_settings.hpp"

#include <QLineEdit>

#include "GUI/settings_widgets/deconvolution_common.hpp"
#include "core/manager.hpp"

namespace pelorix::gui {

namespace {

const char* const kGroupTitles[3] = {"Red (or mono) channel parameters", "Green channel parameters",
                                     "Blue channel parameters"};

const std::vector<WienerChannelSettings::Row> kFftRows{{"Sigma X", "sigma_x", false},
                                                       {"Sigma Y", "sigma_y", false},
                                                       {"Noise Power", "noise_power", false}};

// Works on a copy, so the FFT dialog's shared rows don't gain the kernel size.
std::vector<WienerChannelSettings::Row> conv_rows() {
  auto rows = kFftRows;
  rows.push_back({"Kernel Size (0=auto)", "kernel_size", true});
  return rows;
}

}  // namespace

WienerChannelSettings::WienerChannelSettings(Manager& manager_, log::Logger logger_,
                                             SaveCallback save_to_file_,
                                             const QString& window_title, QSize window_size,
                                             std::string key, std::vector<Row> rows)
    : PostProcSettings_widget(manager_, std::move(logger_), std::move(save_to_file_), window_title,
                              window_size),
      rows_(std::move(rows)) {
  // Must be set before the lookup below, which uses it as the key.
  name = std::move(key);
  // The fields start with the values of the entry at start-up, when it has them.
  const Value* stored = manager.pp_settings()->get(name);
  // Null when the entry is missing or is no dictionary; every field then starts empty.
  const Dict* entry = stored && stored->is_dict() ? &stored->as_dict() : nullptr;
  for (int i = 0; i < 3; ++i) {
    ParameterSpec spec;
    std::vector<bool> known;
    for (const Row& row : rows_) {
      std::optional<Value> value;
      try {
        if (entry) value = leading_values(*entry, name, row.field, 3)[size_t(i)];
      } catch (const std::exception&) {
        // A short or missing field starts empty; opening reports it.
      }
      known.push_back(value.has_value());
      // A number, so that the field gets the number validator.
      spec.push_back({row.label, "LineEdit", value && !value->is_string() ? *value : Value(0.0)});
    }
    handles.push_back(add_parameters(containerLayoutLeft, spec, kGroupTitles[i]));
    // Clears the 0.0 placeholder, so that a value that could not be read doesn't look like a
    // stored zero.
    for (size_t r = 0; r < rows_.size(); ++r)
      if (!known[r]) line_edit(handles.back(), rows_[r].label)->clear();
  }
}

void WienerChannelSettings::prepare_and_show() {
  const Dict& entry = step_entry(*manager.pp_settings(), name);
  std::vector<List> values;
  // All lists are fetched before any field is touched: an error here leaves the old texts and
  // doesn't show the window.
  for (const Row& row : rows_) values.push_back(leading_values(entry, name, row.field, 3));
  for (int i = 0; i < 3; ++i)
    for (size_t r = 0; r < rows_.size(); ++r)
      line_edit(handles[size_t(i)], rows_[r].label)->setText(number_text(values[r][size_t(i)]));
  show();
  raise();
}

bool WienerChannelSettings::applySettings(Dict& pp_settings) {
  Dict& entry = step_entry(pp_settings, name);
  // Every field is read, and the step asked, before the entry changes.
  Dict updated = entry;
  // Rows outside, channels inside, because the entry holds one list per field: sigma_x becomes
  // {red, green, blue}.
  for (const Row& row : rows_) {
    List values;
    for (int i = 0; i < 3; ++i) {
      QLineEdit* field = line_edit(handles[size_t(i)], row.label);
      // Names the field for messages, for example "Green channel parameters: Sigma X".
      const std::string what = std::string(kGroupTitles[i]) + ": " + row.label;
      if (row.whole)
        values.emplace_back(whole_number(field, what));
      else
        values.emplace_back(number_in(field, what));
    }
    updated.set(row.field, values);
  }
  check_step_entry(name, updated);
  // Copies just the fields this dialog edits; an exception before this point leaves the entry
  // unchanged.
  for (const Row& row : rows_) entry.set(row.field, updated.at(row.field));
  return true;
}

WF_FFT_Settings::WF_FFT_Settings(Manager& m, log::Logger l, SaveCallback s, const QString& t,
                                 QSize z)
    : WienerChannelSettings(m, std::move(l), std::move(s), t, z, "wienerFilterFFT", kFftRows) {}

WF_Conv_Settings::WF_Conv_Settings(Manager& m, log::Logger l, SaveCallback s, const QString& t,
                                   QSize z)
    : WienerChannelSettings(m, std::move(l), std::move(s), t, z, "wienerFilterConv", conv_rows()) {}

}  // namespace pelorix::gui
