/*
 * Builds step dialogs from small tables of fields, so that a new dialog is mostly a new row of
 * data. Each dialog reads its entry from the Manager at construction to create the fields, reads
 * it again in prepare_and_show to refresh them, and in applySettings writes the typed numbers into
 * the dictionary it is given. The labels tie these together: the text beside a field is also the
 * key that finds it again. In each applySettings all fields are converted before the first one is
 * stored, so an unreadable number leaves the entry as it was.
 */
#include "GUI/settings_widgets/filter_settings.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>
#include <array>

#include "core/manager.hpp"

namespace pelorix::gui {

namespace {

// The order is a storage rule, not just a display order: the same index picks the column's handles
// and the position in the stored tuple.
constexpr std::array<const char*, 3> kRgbChannels = {"Red", "Green", "Blue"};

// The settings entry the dialog reads at construction.
const Dict& entry_of(Manager& manager, const std::string& key) {
  // This is a reference into the Manager's current settings, so the callers read from it at once
  // and do not keep it.
  return step_entry(*manager.pp_settings(), key);
}

// A field's text as the number its kind stores.
Value converted(QLineEdit* field, NumberKind kind, const std::string& what) {
  // The kind decides the type that is stored, not only how the text is read. The text in what
  // names the field in an error message.
  if (kind == NumberKind::Whole) return whole_number(field, what);
  return floating_number(field, what);
}

}  // namespace

// ------------------------------------------------------------ single values

SingleValueDialog::SingleValueDialog(const DialogRow& row_, Manager& manager_, log::Logger logger_,
                                     SaveCallback save_to_file_,
                                     std::optional<QString> window_title,
                                     std::optional<QSize> window_size)
    : PostProcSettings_widget(manager_, std::move(logger_), std::move(save_to_file_),
                              window_title.value_or(row_.title), window_size.value_or(row_.size)),
      row(row_) {
  // The step key has to be set first, because the lookup below and both later methods find their
  // entry through name.
  name = row.key;
  const Dict& entry = entry_of(manager, name);
  ParameterSpec spec;
  for (const FieldSpec& f : row.fields)
    spec.push_back({f.label, "LineEdit", field_of(entry, name, f.field)});
  // The single group lands at index 0, where prepare_and_show and applySettings look for it.
  handles.push_back(add_parameters(containerLayoutLeft, spec, row.group_title));
}

void SingleValueDialog::prepare_and_show() {
  // Reading the entry afresh replaces text left over from an edit that was never applied, and
  // picks up changes made elsewhere since the dialog was built.
  const Dict& entry = entry_of(manager, name);
  for (const FieldSpec& f : row.fields)
    line_edit(handles.at(0), f.label)->setText(number_text(field_of(entry, name, f.field)));
  show();
  raise();
}

bool SingleValueDialog::applySettings(Dict& pp_settings) {
  std::vector<Value> values;
  for (const FieldSpec& f : row.fields)
    values.push_back(converted(line_edit(handles.at(0), f.label), f.kind, f.label));
  // Fetched only after every conversion has succeeded; from here on values[i] belongs to
  // row.fields[i].
  Dict& entry = step_entry(pp_settings, name);
  for (size_t i = 0; i < row.fields.size(); ++i) entry.set(row.fields[i].field, values[i]);
  return true;
}

// ------------------------------------------------------------ per channel

PerChannelDialog::PerChannelDialog(const DialogRow& row_, Manager& manager_, log::Logger logger_,
                                   SaveCallback save_to_file_, std::optional<QString> window_title,
                                   std::optional<QSize> window_size)
    : PostProcSettings_widget(manager_, std::move(logger_), std::move(save_to_file_),
                              window_title.value_or(row_.title), window_size.value_or(row_.size)),
      row(row_) {
  name = row.key;
  const Dict& entry = entry_of(manager, name);
  // Indexed by field first and channel second, while the window is built channel by channel, hence
  // stored[i][c] in the loop below.
  std::vector<List> stored;
  for (const FieldSpec& f : row.fields) stored.push_back(leading_values(entry, name, f.field, 3));

  auto* channels_layout = new QHBoxLayout();
  for (size_t c = 0; c < kRgbChannels.size(); ++c) {
    ParameterSpec spec;
    for (size_t i = 0; i < row.fields.size(); ++i)
      spec.push_back({row.fields[i].label, "LineEdit", stored[i][c]});
    // Groups are appended in channel order, which is what makes handles.at(c) the column of
    // channel c later.
    handles.push_back(add_parameters(channels_layout, spec, kRgbChannels[c]));
    // Only fields marked as taking negatives, such as psi, alpha and beta, get the signed
    // validator; the others keep the one add_parameters gave them.
    for (const FieldSpec& f : row.fields)
      if (f.takes_negatives)
        line_edit(handles.back(), f.label)->setValidator(signedDoubleValidator);
  }
  containerLayoutLeft->addLayout(channels_layout);
}

void PerChannelDialog::prepare_and_show() {
  const Dict& entry = entry_of(manager, name);
  for (const FieldSpec& f : row.fields) {
    const List values = leading_values(entry, name, f.field, 3);
    for (size_t c = 0; c < kRgbChannels.size(); ++c)
      line_edit(handles.at(c), f.label)->setText(number_text(values[c]));
  }
  show();
  raise();
}

bool PerChannelDialog::applySettings(Dict& pp_settings) {
  std::vector<List> tuples;
  for (const FieldSpec& f : row.fields) {
    List channels;
    for (size_t c = 0; c < kRgbChannels.size(); ++c) {
      // The column is part of the name, so an error says "Green kernelSize" and not just which row
      // was wrong.
      const std::string what = std::string(kRgbChannels[c]) + " " + f.label;
      Value v = converted(line_edit(handles.at(c), f.label), f.kind, what);
      // Whole numbers pass through the virtual hook before they are stored, so a derived dialog
      // can correct them; floating values bypass it.
      if (f.kind == NumberKind::Whole) v = adjust_whole(f, v.as_int());
      channels.push_back(std::move(v));
    }
    // One tuple per parameter, in row order: kernelSize typed as 3, 5 and 7 under Red, Green and
    // Blue is kept as (3, 5, 7).
    tuples.push_back(std::move(channels));
  }
  Dict& entry = step_entry(pp_settings, name);
  for (size_t i = 0; i < row.fields.size(); ++i) entry.set(row.fields[i].field, tuples[i]);
  return true;
}

// ------------------------------------------------------------ image geometry

namespace {

// Each row stands for two whole numbers stored as one pair, so it yields two text fields.
struct GeometryRow {
  const char* label;
  const char* field;
};
constexpr std::array<GeometryRow, 5> kGeometry = {{
    {"red channel", "red_channel_centre"},
    {"green channel", "green_channel_centre"},
    {"blue channel", "blue_channel_centre"},
    {"rgb image size", "rgb_image_size"},
    {"mono image size", "mono_image_size"},
}};

}  // namespace

Basic_Settings::Basic_Settings(Manager& manager_, log::Logger logger_, SaveCallback save_to_file_,
                               const QString& window_title, QSize window_size)
    : PostProcSettings_widget(manager_, std::move(logger_), std::move(save_to_file_), window_title,
                              window_size) {
  name = "basic";
  const Dict& entry = entry_of(manager, name);
  ParameterSpec spec;
  for (const GeometryRow& g : kGeometry)
    spec.push_back({g.label, "LineEditN", leading_values(entry, name, g.field, 2)});
  handles.push_back(add_parameters(containerLayoutLeft, spec, "Channel centers and image sizes"));
}

void Basic_Settings::prepare_and_show() {
  const Dict& entry = entry_of(manager, name);
  for (const GeometryRow& g : kGeometry) {
    const List pair = leading_values(entry, name, g.field, 2);
    // The fields of a pair are keyed by label and a number counted from 1, so pair[0] of "red
    // channel" goes to "red channel_1" and pair[1] to "red channel_2".
    for (size_t k = 0; k < 2; ++k)
      line_edit(handles.at(0), QString("%1_%2").arg(g.label).arg(k + 1))
          ->setText(number_text(pair[k]));
  }
  show();
  raise();
}

bool Basic_Settings::applySettings(Dict& pp_settings) {
  std::vector<List> pairs;
  for (const GeometryRow& g : kGeometry) {
    List pair;
    for (size_t k = 0; k < 2; ++k) {
      const QString key = QString("%1_%2").arg(g.label).arg(k + 1);
      // The lookup key doubles as the field's name in an error message.
      const int64_t v = whole_number(line_edit(handles.at(0), key), key.toStdString());
      pair.emplace_back(v);
    }
    pairs.push_back(std::move(pair));
  }
  Dict& entry = step_entry(pp_settings, name);
  for (size_t i = 0; i < kGeometry.size(); ++i) entry.set(kGeometry[i].field, pairs[i]);
  return true;
}

// ------------------------------------------------------------ the rows

namespace {

using NK = NumberKind;

// Dialogs keep a reference to their row, not a copy, so a row needs static storage like this; a
// temporary would dangle after construction.
const DialogRow kSingleChannel{"singleChannel",
                               "Single Channel settings",
                               {450, 650},
                               "Channel index",
                               {{"channel", "channel", NK::Whole}}};

// There is no group title because PerChannelDialog heads its columns with the channel names. The
// trailing true on psi lets its field take negative values.
const DialogRow kMultiGabor{"multiGaborFilter",
                            "Multi Gabor filters settings",
                            {750, 280},
                            nullptr,
                            {{"kernelSize", "kernelSize", NK::Whole},
                             {"blockSize", "blockSize", NK::Whole},
                             {"psi", "psi", NK::Floating, true},
                             {"sigma", "sigma", NK::Floating},
                             {"gamma", "gamma", NK::Floating}}};

// The last row shows why label and field are separate: the window and its lookups use "gamma (%)",
// the entry uses gamma_pct.
const DialogRow kUnsharpMask{"unsharpMask",
                             "Unsharp Mask settings",
                             {800, 300},
                             nullptr,
                             {{"kernelSize", "kernelSize", NK::Whole},
                              {"sigmaX", "sigmaX", NK::Floating},
                              {"sigmaY", "sigmaY", NK::Floating},
                              {"alpha", "alpha", NK::Floating, true},
                              {"beta", "beta", NK::Floating, true},
                              {"gamma (%)", "gamma_pct", NK::Floating}}};

}  // namespace

// A title or size left out stays an empty optional here, and the base constructor then falls back
// to the one in the row.
SC_Settings::SC_Settings(Manager& m, log::Logger l, SaveCallback s, std::optional<QString> t,
                         std::optional<QSize> z)
    : SingleValueDialog(kSingleChannel, m, std::move(l), std::move(s), std::move(t), z) {}

MGF_Settings::MGF_Settings(Manager& m, log::Logger l, SaveCallback s, std::optional<QString> t,
                           std::optional<QSize> z)
    : PerChannelDialog(kMultiGabor, m, std::move(l), std::move(s), std::move(t), z) {}

UM_Settings::UM_Settings(Manager& m, log::Logger l, SaveCallback s, std::optional<QString> t,
                         std::optional<QSize> z)
    : PerChannelDialog(kUnsharpMask, m, std::move(l), std::move(s), std::move(t), z) {}

}  // namespace pelorix::gui
