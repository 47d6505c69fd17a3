/*
 * Describes each small filter dialog as a constant row of key, title, size and fields, and builds
 * the dialog by handing that row to a shared base class. A constructor passes on its arguments and
 * does nothing more, so a change to what a dialog edits belongs in its row and not in its class.
 * Two classes also override adjust_whole, which takes a whole-number field with its value and
 * returns the value to use. They tell fields apart by the names written in the rows.
 */
#include "GUI/settings_widgets/simple_settings.hpp"

#include <algorithm>
#include <cstring>

namespace pelorix::gui {

namespace {

using NK = NumberKind;

// The key here is only the one the dialog starts with: bind_pp_key can replace it, so the same two
// fields serve another entry.
const DialogRow kGuidedFilter{"iWGIF",
                              "IWGIF settings",
                              {250, 350},
                              "Parameters",
                              {{"beta", "beta", NK::Floating}, {"gamma", "gamma", NK::Floating}}};

// Both bounds are percentages, as the _pct in the field names says; nothing in this file converts
// them.
const DialogRow kNormalize{
    "normalize",
    "Normalization settings",
    {700, 200},
    nullptr,
    {{"minVal (%)", "minVal_pct", NK::Floating}, {"maxVal (%)", "maxVal_pct", NK::Floating}}};

// GB_Settings::adjust_whole looks for the name "kernelSize", so a rename here must be made there
// too or even sizes pass unchanged.
const DialogRow kGaussianBlur{"gaussianBlur",
                              "Gaussian Blur settings",
                              {700, 220},
                              nullptr,
                              {{"kernelSize", "kernelSize", NK::Whole},
                               {"sigmaX", "sigmaX", NK::Floating},
                               {"sigmaY", "sigmaY", NK::Floating}}};

const DialogRow kCanny{"canny",
                       "Canny settings",
                       {700, 200},
                       nullptr,
                       {{"threshold1 (%)", "threshold1_pct", NK::Floating},
                        {"threshold2 (%)", "threshold2_pct", NK::Floating}}};

// The name "thresType" is compared in AT_Settings::adjust_whole; under another name the bound to
// 0..1 would no longer apply.
const DialogRow kAdaptiveThreshold{"adaptiveThreshold",
                                   "Adaptive threshold settings",
                                   {750, 250},
                                   nullptr,
                                   {{"maxVal (%)", "maxVal_pct", NK::Floating},
                                    {"blockSize", "blockSize", NK::Whole},
                                    {"C (%)", "C_pct", NK::Floating},
                                    {"thresType", "thresType", NK::Whole}}};

// Must stand above the four rows that use it: objects at namespace scope in one file are
// initialised from top to bottom.
const std::vector<FieldSpec> kKernelSize{{"kernelSize", "kernelSize", NK::Whole}};
const DialogRow kMorphOpen{"morphOpen", "MorphOpen settings", {550, 170}, nullptr, kKernelSize};
const DialogRow kMorphClose{"morphClose", "MorphClose settings", {550, 170}, nullptr, kKernelSize};
const DialogRow kErode{"erode", "Erode settings", {550, 170}, nullptr, kKernelSize};
const DialogRow kDilate{"dilate", "Dilate settings", {550, 170}, nullptr, kKernelSize};

const DialogRow kClahe{
    "clahe",
    "Clahe settings",
    {700, 200},
    nullptr,
    {{"clipLimit", "clipLimit", NK::Whole}, {"tileSize", "tileSize", NK::Whole}}};

}  // namespace

IWGIF_Settings::IWGIF_Settings(Manager& m, log::Logger l, SaveCallback s, std::optional<QString> t,
                               std::optional<QSize> z)
    : SingleValueDialog(kGuidedFilter, m, std::move(l), std::move(s), std::move(t), z) {}

GB_Settings::GB_Settings(Manager& m, log::Logger l, SaveCallback s, std::optional<QString> t,
                         std::optional<QSize> z)
    : PerChannelDialog(kGaussianBlur, m, std::move(l), std::move(s), std::move(t), z) {}

// The caller has to use the returned value, since the argument is a copy. An even 4 comes back as
// 5 and 0 as 1, while 7 is returned as it is.
int64_t GB_Settings::adjust_whole(const FieldSpec& field, int64_t value) {
  // The names are C strings, so strcmp compares their text; == would compare addresses.
  if (std::strcmp(field.field, "kernelSize") != 0 || value % 2 != 0) return value;
  ++value;
  if (logger) logger->info("Kernel size changed to {}", value);
  return value;
}

AT_Settings::AT_Settings(Manager& m, log::Logger l, SaveCallback s, std::optional<QString> t,
                         std::optional<QSize> z)
    : PerChannelDialog(kAdaptiveThreshold, m, std::move(l), std::move(s), std::move(t), z) {}

int64_t AT_Settings::adjust_whole(const FieldSpec& field, int64_t value) {
  if (std::strcmp(field.field, "thresType") != 0) return value;
  // Out-of-range input is bounded without a log line: -2 gives 0 and 7 gives 1. The explicit
  // int64_t is needed because the literals are int and the templates could not deduce one type.
  return std::max<int64_t>(0, std::min<int64_t>(1, value));
}

Norm_Settings::Norm_Settings(Manager& m, log::Logger l, SaveCallback s, std::optional<QString> t,
                             std::optional<QSize> z)
    : PerChannelDialog(kNormalize, m, std::move(l), std::move(s), std::move(t), z) {}

CA_Settings::CA_Settings(Manager& m, log::Logger l, SaveCallback s, std::optional<QString> t,
                         std::optional<QSize> z)
    : PerChannelDialog(kCanny, m, std::move(l), std::move(s), std::move(t), z) {}

// The four morphology constructors differ only in the row they pass. A wrong row would still
// compile and would open the dialog on another step's key.
MO_Settings::MO_Settings(Manager& m, log::Logger l, SaveCallback s, std::optional<QString> t,
                         std::optional<QSize> z)
    : PerChannelDialog(kMorphOpen, m, std::move(l), std::move(s), std::move(t), z) {}

MC_Settings::MC_Settings(Manager& m, log::Logger l, SaveCallback s, std::optional<QString> t,
                         std::optional<QSize> z)
    : PerChannelDialog(kMorphClose, m, std::move(l), std::move(s), std::move(t), z) {}

Erode_Settings::Erode_Settings(Manager& m, log::Logger l, SaveCallback s, std::optional<QString> t,
                               std::optional<QSize> z)
    : PerChannelDialog(kErode, m, std::move(l), std::move(s), std::move(t), z) {}

Dilate_Settings::Dilate_Settings(Manager& m, log::Logger l, SaveCallback s,
                                 std::optional<QString> t, std::optional<QSize> z)
    : PerChannelDialog(kDilate, m, std::move(l), std::move(s), std::move(t), z) {}

Clahe_Settings::Clahe_Settings(Manager& m, log::Logger l, SaveCallback s, std::optional<QString> t,
                               std::optional<QSize> z)
    : PerChannelDialog(kClahe, m, std::move(l), std::move(s), std::move(t), z) {}

}  // namespace pelorix::gui
