// The dialogs of the image geometry, the single channel, the multi-Gabor
// filter and the unsharp mask, and the two shapes most step dialogs take: a
// group of single values, and three channel columns of per-channel values.
#pragma once

#include <QSize>
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "GUI/settings_widgets/base.hpp"

namespace pelorix::gui {

// How Apply reads a field, and the kind of number it stores.
enum class NumberKind { Whole, Floating };

struct FieldSpec {
  const char* label;  // row label and handle key
  const char* field;  // the field of the step's entry
  NumberKind kind;
  // The step takes negative values: the field's validator has no lower bound.
  bool takes_negatives = false;
};

// What sets one dialog apart: its step key, default title and size, the title
// of its group (single values) and its parameters in row order.
struct DialogRow {
  const char* key;
  const char* title;
  QSize size;
  const char* group_title;
  std::vector<FieldSpec> fields;
};

// A dialog of single values in one group "group_title".
class SingleValueDialog : public PostProcSettings_widget {
 public:
  void prepare_and_show() override;
  bool applySettings(Dict& pp_settings) override;

  std::vector<Handles> handles;

 protected:
  SingleValueDialog(const DialogRow& row, Manager& manager, log::Logger logger,
                    SaveCallback save_to_file, std::optional<QString> window_title,
                    std::optional<QSize> window_size);

  const DialogRow& row;
};

// Three side-by-side groups "Red", "Green" and "Blue", one field per
// parameter in each; a parameter is stored as a tuple (red, green, blue).
class PerChannelDialog : public PostProcSettings_widget {
 public:
  void prepare_and_show() override;
  // Converts all fields, then replaces each parameter's tuple.
  bool applySettings(Dict& pp_settings) override;

  // Index 0 red, 1 green, 2 blue.
  std::vector<Handles> handles;

 protected:
  PerChannelDialog(const DialogRow& row, Manager& manager, log::Logger logger,
                   SaveCallback save_to_file, std::optional<QString> window_title,
                   std::optional<QSize> window_size);
  // A converted whole number as it is stored; dialogs with a rule of their
  // own (odd blur kernels, a bounded threshold type) override it.
  virtual int64_t adjust_whole(const FieldSpec& field, int64_t value) { return value; }

  const DialogRow& row;
};

// The channel centres and image sizes of the `basic` step, as (row, column)
// and (rows, columns) pairs of whole numbers.
class Basic_Settings : public PostProcSettings_widget {
 public:
  explicit Basic_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file,
                          const QString& window_title = QStringLiteral("Basic settings"),
                          QSize window_size = QSize(450, 650));
  void prepare_and_show() override;
  bool applySettings(Dict& pp_settings) override;

  std::vector<Handles> handles;
};

// The channel index of the single-channel step.
class SC_Settings : public SingleValueDialog {
 public:
  explicit SC_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file,
                       std::optional<QString> window_title = std::nullopt,
                       std::optional<QSize> window_size = std::nullopt);
};

class MGF_Settings : public PerChannelDialog {
 public:
  explicit MGF_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file,
                        std::optional<QString> window_title = std::nullopt,
                        std::optional<QSize> window_size = std::nullopt);
};

class UM_Settings : public PerChannelDialog {
 public:
  explicit UM_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file,
                       std::optional<QString> window_title = std::nullopt,
                       std::optional<QSize> window_size = std::nullopt);
};

}  // namespace pelorix::gui
