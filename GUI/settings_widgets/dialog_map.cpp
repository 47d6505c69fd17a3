// The step dialog map and the one place where dialog classes register their
// factories. A class added later gets one line in register_step_dialogs.
#include "GUI/settings_widgets/ai_settings.hpp"
#include "GUI/settings_widgets/alignment_settings.hpp"
#include "GUI/settings_widgets/bad_pixel_settings.hpp"
#include "GUI/settings_widgets/filter_settings.hpp"
#include "GUI/settings_widgets/fingerprint_settings.hpp"
#include "GUI/settings_widgets/simple_settings.hpp"
#include "GUI/settings_widgets/step_dialog.hpp"
#include "GUI/settings_widgets/white_balance_settings.hpp"
#include "GUI/settings_widgets/wiener_channel_settings.hpp"
#include "GUI/settings_widgets/wiener_settings.hpp"
#include "GUI/settings_widgets/wiener_spatial_settings.hpp"

namespace pelorix::gui {

// Each row ties a step key to two dialog class names, held as plain text. The names filled in here
// are the strings that register_step_dialogs uses below, so renaming a dialog means changing both
// places: the compiler does not notice when they drift apart.
const std::vector<StepDialogClasses>& MAPPING_POSTPROC_TO_WIDGET() {
  // A function-local static is built on the first call, once even when several threads arrive
  // together, and does not depend on the initialisation order of other source files.
  static const std::vector<StepDialogClasses> table = {
      {"basic", "Basic_Settings", "Basic_Settings"},
      {"wienerFilter", "WF_Settings", "WF_Settings"},
      {"wienerFilterFFT", "WF_FFT_Settings", "WF_FFT_Settings"},
      {"wienerFilterConv", "WF_Conv_Settings", "WF_Conv_Settings"},
      {"wienerSpatial", "WS_Settings", "WS_Settings"},
      {"iWGIF", "IWGIF_Settings", "IWGIF_Settings"},
      {"iWGIF_SIMD", "IWGIF_Settings", "IWGIF_Settings"},
      {"whiteBalance", "", "WB_Settings"},
      {"brighten", "", ""},
      {"brighten_simd", "", ""},
      {"demosaic", "", ""},
      {"normalize", "Norm_Settings", "Norm_Settings"},
      {"adaptiveThreshold", "AT_Settings", "AT_Settings"},
      {"gaussianBlur", "GB_Settings", "GB_Settings"},
      {"equalizeHist", "", ""},
      {"canny", "CA_Settings", "CA_Settings"},
      {"morphOpen", "MO_Settings", "MO_Settings"},
      {"morphClose", "MC_Settings", "MC_Settings"},
      {"erode", "Erode_Settings", "Erode_Settings"},
      {"dilate", "Dilate_Settings", "Dilate_Settings"},
      {"thinning", "", ""},
      {"multiGaborFilter", "MGF_Settings", "MGF_Settings"},
      {"unsharpMask", "UM_Settings", "UM_Settings"},
      {"singleChannel", "SC_Settings", "SC_Settings"},
      {"clahe", "Clahe_Settings", "Clahe_Settings"},
      {"channelAlignment", "", "ChannelAlignment_Settings"},
      {"PLXai_enhancement", "PLXai_Enhancement_Settings", "PLXai_Enhancement_Settings"},
      {"PLXai_enhancement_v2", "PLXai_Enhancement_V2_Settings", "PLXai_Enhancement_V2_Settings"},
      {"PLXai_gesture", "PLXai_Gesture_Settings", "PLXai_Gesture_Settings"},
      {"PLXai_fingerprint", "PLXai_Fingerprint_Settings", "PLXai_Fingerprint_Settings"},
      {"qlk_fingerprint", "QLKFingerprint_Settings", "QLKFingerprint_Settings"},
      {"pixelCorrection", "PixelCorrection_Settings", "PixelCorrection_Settings"},
      {"ixa_ai_enhancement", "IXAAI_Enhancement_Settings", "IXAAI_Enhancement_Settings"},
  };
  // The reference stays valid until static objects are destroyed at program exit, so callers need
  // not copy the table.
  return table;
}

namespace {

// Works for any dialog class that can be built from a Manager, a logger and a save callback.
// Further constructor parameters need defaults, as the title and size of Basic_Settings have;
// without them the instantiation in register_step_dialogs does not compile.
template <class Dialog>
StepDialogFactory factory_of() {
  // The lambda captures nothing: the dialog type is fixed by the template argument and everything
  // else arrives with the call. Registering a factory therefore builds no window; a dialog exists
  // only once its factory is called.
  return [](Manager& manager, const log::Logger& logger, SaveCallback save_to_file) {
    // The callback was taken by value, so it can be moved on into the dialog. The Manager is
    // passed by reference and stays the caller's.
    return std::make_unique<Dialog>(manager, logger, std::move(save_to_file));
  };
}

}  // namespace

// Registration is an explicit call rather than a side effect of static initialisation, so this has
// to run before a dialog is looked up by name.
void register_step_dialogs() {
  // The string and the template argument are two independent spellings of one class. A mismatch
  // still compiles, and the name would then open a different dialog.
  register_step_dialog("Basic_Settings", factory_of<Basic_Settings>());
  // One registration serves both the iWGIF and the iWGIF_SIMD rows, which share this class name.
  // The factory is given no step key, so the dialog cannot learn from its arguments which of the
  // two rows led to it.
  register_step_dialog("IWGIF_Settings", factory_of<IWGIF_Settings>());
  register_step_dialog("Norm_Settings", factory_of<Norm_Settings>());
  register_step_dialog("AT_Settings", factory_of<AT_Settings>());
  register_step_dialog("GB_Settings", factory_of<GB_Settings>());
  register_step_dialog("CA_Settings", factory_of<CA_Settings>());
  register_step_dialog("MO_Settings", factory_of<MO_Settings>());
  register_step_dialog("MC_Settings", factory_of<MC_Settings>());
  register_step_dialog("Erode_Settings", factory_of<Erode_Settings>());
  register_step_dialog("Dilate_Settings", factory_of<Dilate_Settings>());
  register_step_dialog("Clahe_Settings", factory_of<Clahe_Settings>());
  register_step_dialog("MGF_Settings", factory_of<MGF_Settings>());
  register_step_dialog("UM_Settings", factory_of<UM_Settings>());
  register_step_dialog("SC_Settings", factory_of<SC_Settings>());
  register_step_dialog("WF_Settings", factory_of<WF_Settings>());
  register_step_dialog("WF_FFT_Settings", factory_of<WF_FFT_Settings>());
  register_step_dialog("WF_Conv_Settings", factory_of<WF_Conv_Settings>());
  register_step_dialog("WS_Settings", factory_of<WS_Settings>());
  register_step_dialog("QLKFingerprint_Settings", factory_of<QLKFingerprint_Settings>());
  register_step_dialog("PLXai_Fingerprint_Settings", factory_of<PLXai_Fingerprint_Settings>());
  register_step_dialog("PLXai_Gesture_Settings", factory_of<PLXai_Gesture_Settings>());
  register_step_dialog("PLXai_Enhancement_Settings", factory_of<PLXai_Enhancement_Settings>());
  register_step_dialog("PLXai_Enhancement_V2_Settings", factory_of<PLXai_Enhancement_V2_Settings>());
  register_step_dialog("IXAAI_Enhancement_Settings", factory_of<IXAAI_Enhancement_Settings>());
  register_step_dialog("ChannelAlignment_Settings", factory_of<ChannelAlignment_Settings>());
  register_step_dialog("PixelCorrection_Settings", factory_of<PixelCorrection_Settings>());
  register_step_dialog("WB_Settings", factory_of<WB_Settings>());
}

}  // namespace pelorix::gui
