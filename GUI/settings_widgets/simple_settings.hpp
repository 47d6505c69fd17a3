// The dialogs of the guided filter, normalisation, Gaussian blur, Canny edges,
// adaptive threshold, the four morphology steps and CLAHE.
#pragma once

#include "GUI/settings_widgets/filter_settings.hpp"

namespace pelorix::gui {

// Serves `iWGIF` and `iWGIF_SIMD`: each instance edits the key it is bound to.
class IWGIF_Settings : public SingleValueDialog {
 public:
  // The logger and the save callback are taken by value and moved on to the base, so the caller's
  // own copies stay usable.
  explicit IWGIF_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file,
                          std::optional<QString> window_title = std::nullopt,
                          std::optional<QSize> window_size = std::nullopt);
  // make_step_dialog calls this right after construction, and only with a key that is not empty;
  // without the call, name stays as the constructor left it. It has to come before the fields are
  // first loaded, or they would be read for the wrong key.
  void bind_pp_key(const std::string& pp_key) override { name = pp_key; }
};

// Raises an even kernel size to the next odd one, and says so in the log.
class GB_Settings : public PerChannelDialog {
 public:
  explicit GB_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file,
                       std::optional<QString> window_title = std::nullopt,
                       std::optional<QSize> window_size = std::nullopt);

 protected:
  // Fields other than kernelSize come back unchanged. The new value is the result and not a change
  // to the argument.
  int64_t adjust_whole(const FieldSpec& field, int64_t value) override;
};

// Bounds the threshold type to 0 (binary) .. 1 (inverted binary).
class AT_Settings : public PerChannelDialog {
 public:
  explicit AT_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file,
                       std::optional<QString> window_title = std::nullopt,
                       std::optional<QSize> window_size = std::nullopt);

 protected:
  // A value outside the bounds is moved to the nearer one and not refused, so the user gets no
  // message about it.
  int64_t adjust_whole(const FieldSpec& field, int64_t value) override;
};

// Both its fields are floating, so it has no whole number to adjust and needs no override.
class Norm_Settings : public PerChannelDialog {
 public:
  explicit Norm_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file,
                         std::optional<QString> window_title = std::nullopt,
                         std::optional<QSize> window_size = std::nullopt);
};

// Differs from Norm_Settings only in the row its constructor picks; the two thresholds are
// floating percentages.
class CA_Settings : public PerChannelDialog {
 public:
  explicit CA_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file,
                       std::optional<QString> window_title = std::nullopt,
                       std::optional<QSize> window_size = std::nullopt);
};

// One of four morphology dialogs with a single whole field, kernelSize. Unlike GB_Settings it has
// no adjust_whole of its own, so the rounding up to an odd size is not shared with it.
class MO_Settings : public PerChannelDialog {
 public:
  explicit MO_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file,
                       std::optional<QString> window_title = std::nullopt,
                       std::optional<QSize> window_size = std::nullopt);
};

class MC_Settings : public PerChannelDialog {
 public:
  explicit MC_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file,
                       std::optional<QString> window_title = std::nullopt,
                       std::optional<QSize> window_size = std::nullopt);
};

// A class of its own, although it has the same field as the opening and closing dialogs, because
// dialogs are made by class name and each edits its own key.
class Erode_Settings : public PerChannelDialog {
 public:
  explicit Erode_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file,
                          std::optional<QString> window_title = std::nullopt,
                          std::optional<QSize> window_size = std::nullopt);
};

class Dilate_Settings : public PerChannelDialog {
 public:
  explicit Dilate_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file,
                           std::optional<QString> window_title = std::nullopt,
                           std::optional<QSize> window_size = std::nullopt);
};

// Both its fields, clipLimit and tileSize, are whole numbers, and this class sets no bounds of its
// own on them.
class Clahe_Settings : public PerChannelDialog {
 public:
  explicit Clahe_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file,
                          std::optional<QString> window_title = std::nullopt,
                          std::optional<QSize> window_size = std::nullopt);
};

}  // namespace pelorix::gui
