// Display crop and channel alignment actions: the PP tab's crop boxes and
// fields, the RGB tab's channel positions and overlay, the Align tab's centre
// buttons. Each changes a control as the user would; the dock's own wiring
// carries the input to the window.
#include <QAbstractButton>
#include <QLineEdit>

#include "smoke/fuzz_action_families.hpp"

namespace pelorix::smoke {
namespace {

// One present field is enough, since the action needs only one to change. A missing tab or an
// empty list gives false.
bool has_any(FuzzCtx& ctx, const std::string& tab, const std::vector<std::string>& names) {
  if (!ctx.widget.member(tab)) return false;
  for (const auto& name : names)
    if (ctx.widget.member(tab + "." + name)) return true;
  return false;
}

// Alignment buttons need an active session as well as their control; the crop and RGB tab actions
// in this file ask only for the control. Whether the button is enabled is not tested here.
bool align_ready(FuzzCtx& ctx, const char* button) {
  return ctx.widget.member("align_tab") && ctx.widget.member(std::string("align_tab.") + button) &&
         _has_active_session(ctx);
}

}  // namespace

void do_toggle_display_crop_enable(FuzzCtx& ctx) { _toggle_checkbox(ctx, "pp_tab", "displayCropEnableCheckbox"); }
// Tests that the checkbox exists, not that it is enabled or visible.
bool can_toggle_display_crop_enable(FuzzCtx& ctx) { return ctx.widget.member("pp_tab.displayCropEnableCheckbox"); }

void do_toggle_display_crop_preview(FuzzCtx& ctx) { _toggle_checkbox(ctx, "pp_tab", "displayCropPreviewCheckbox"); }
bool can_toggle_display_crop_preview(FuzzCtx& ctx) {
  return ctx.widget.member("pp_tab.displayCropPreviewCheckbox");
}

void do_toggle_display_crop_auto(FuzzCtx& ctx) { _toggle_checkbox(ctx, "pp_tab", "displayCropAutoCheckbox"); }
bool can_toggle_display_crop_auto(FuzzCtx& ctx) { return ctx.widget.member("pp_tab.displayCropAutoCheckbox"); }

void do_toggle_channel_overlay(FuzzCtx& ctx) { _toggle_checkbox(ctx, "rgb_tab", "showChannelOverlayCheckbox"); }
bool can_toggle_channel_overlay(FuzzCtx& ctx) { return ctx.widget.member("rgb_tab.showChannelOverlayCheckbox"); }

// The action and its can_ check are given the same list of names; keep them the same, or the check
// would speak for fields the action does not touch.
void do_change_display_crop_mono_geometry(FuzzCtx& ctx) { _change_crop_geometry(ctx, _CROP_MONO_EDIT_NAMES); }
bool can_change_display_crop_mono_geometry(FuzzCtx& ctx) { return has_any(ctx, "pp_tab", _CROP_MONO_EDIT_NAMES); }

void do_change_display_crop_clr_geometry(FuzzCtx& ctx) { _change_crop_geometry(ctx, _CROP_CLR_EDIT_NAMES); }
bool can_change_display_crop_clr_geometry(FuzzCtx& ctx) { return has_any(ctx, "pp_tab", _CROP_CLR_EDIT_NAMES); }

void do_change_channel_centers(FuzzCtx& ctx) {
  if (!ctx.widget.member("rgb_tab")) return;
  // Drawing only from the edits that exist means the lookup after the draw finds an object and
  // needs no null check. If two of the names are present, the choice is between those two.
  std::vector<std::string> present;
  for (const auto& name : _RGB_EDIT_NAMES)
    if (ctx.widget.member("rgb_tab." + name)) present.push_back(name);
  if (present.empty()) return;
  const std::string name = ctx.rng.choice(present);
  const int64_t value = ctx.rng.randint(50, 1000);
  QObject* edit = ctx.widget.member("rgb_tab." + name);
  // Setting the text by property works without knowing the widget's class. It does not send
  // returnPressed, so that signal is emitted by hand below for a line edit.
  edit->setProperty("text", QString::number(value));
  // No key event: the signal goes out whether or not the edit is enabled.
  if (auto* line = qobject_cast<QLineEdit*>(edit)) emit line->returnPressed();
}
bool can_change_channel_centers(FuzzCtx& ctx) { return has_any(ctx, "rgb_tab", _RGB_EDIT_NAMES); }

void do_apply_default_channel_centers(FuzzCtx& ctx) {
  auto* button = ctx.widget.member_as<QAbstractButton>("rgb_tab.loadDefaultsButton");
  // The enabled state is looked at only now; the can_ check asks just for the button's existence,
  // so a step on a disabled button does nothing.
  if (button && button->isEnabled()) click(button);
}
bool can_apply_default_channel_centers(FuzzCtx& ctx) { return ctx.widget.member("rgb_tab.loadDefaultsButton"); }

void do_apply_default_centers_gen1(FuzzCtx& ctx) { _click_align_button(ctx, "gen1CentersButton"); }
bool can_apply_default_centers_gen1(FuzzCtx& ctx) { return align_ready(ctx, "gen1CentersButton"); }

void do_apply_default_centers_gen2(FuzzCtx& ctx) { _click_align_button(ctx, "gen2CentersButton"); }
bool can_apply_default_centers_gen2(FuzzCtx& ctx) { return align_ready(ctx, "gen2CentersButton"); }

void do_find_image_centers(FuzzCtx& ctx) { _click_align_button(ctx, "findCentersButton"); }
bool can_find_image_centers(FuzzCtx& ctx) { return align_ready(ctx, "findCentersButton"); }

// The conditions are those of the find action, so nothing here makes a save wait for an earlier
// find.
void do_save_image_centers(FuzzCtx& ctx) { _click_align_button(ctx, "saveCentersButton"); }
bool can_save_image_centers(FuzzCtx& ctx) { return align_ready(ctx, "saveCentersButton"); }

}  // namespace pelorix::smoke
