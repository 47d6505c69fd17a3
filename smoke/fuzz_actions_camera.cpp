// Streaming and camera actions: live view, stop, capture, session switch,
// colour mode, gain, exposure, rotation, flips, format, display rate,
// rediscovery, settings of another camera and the camera's name.
#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>

#include "GUI/widgets/input_dialog.hpp"
#include "cameras/live_session.hpp"
#include "core/manager.hpp"
#include "smoke/fuzz_action_families.hpp"

namespace pelorix::smoke {
namespace {

bool enabled(FuzzCtx& ctx, std::string_view button) {
  return ctx.widget.require<QAbstractButton>(button).isEnabled();
}

// Writes a drawn whole number into a Camera-tab field and re-applies the
// settings without saving, when the window offers that.
void write_and_apply(FuzzCtx& ctx, std::string_view field, int64_t lo, int64_t hi) {
  const int64_t v = ctx.rng.randint(lo, hi);
  // setText does not send editingFinished or returnPressed, so the new value is applied by the
  // explicit call below.
  ctx.widget.require<QLineEdit>("cam_tab." + std::string(field)).setText(QString::number(v));
  if (const auto* apply = ctx.widget.operation_as<void(bool)>("apply_settings")) (*apply)(false);
}

bool tab_has(FuzzCtx& ctx, std::string_view field) {
  // The result is dropped on purpose: this line insists on the tab itself, so that only the field
  // may be absent.
  ctx.widget.require<QObject>("cam_tab");
  return ctx.widget.member("cam_tab." + std::string(field)) != nullptr;
}

}  // namespace

void do_start_streaming(FuzzCtx& ctx) { click(&ctx.widget.require<QAbstractButton>("button_live_view")); }
bool can_start_streaming(FuzzCtx& ctx) {
  // The order matters: the button is looked at only once there is an active session that is not
  // streaming.
  return _has_active_session(ctx) && !_is_streaming(ctx) && enabled(ctx, "button_live_view");
}

void do_stop_streaming(FuzzCtx& ctx) { click(&ctx.widget.require<QAbstractButton>("button_stop_camera")); }
bool can_stop_streaming(FuzzCtx& ctx) { return _is_streaming(ctx) && enabled(ctx, "button_stop_camera"); }

void do_capture(FuzzCtx& ctx) { click(&ctx.widget.require<QAbstractButton>("button_capture")); }
// Goes by the button's enabled state alone and does not ask for an active session, unlike most
// camera actions here.
bool can_capture(FuzzCtx& ctx) { return enabled(ctx, "button_capture"); }

void do_toggle_color_mode(FuzzCtx& ctx) {
  auto& clr = ctx.widget.require<QAbstractButton>("cam_tab.radioButton_clr");
  auto& mono = ctx.widget.require<QAbstractButton>("cam_tab.radioButton_mono");
  // The other button is checked rather than this one unchecked, because Qt does not let the
  // checked button of an exclusive group be switched off by itself. setChecked sends no clicked
  // signal, hence the explicit apply_mono_color call.
  if (clr.isChecked())
    mono.setChecked(true);
  else
    clr.setChecked(true);
  ctx.widget.require_operation<void(bool)>("apply_mono_color")(false);
}
bool can_toggle_color_mode(FuzzCtx& ctx) { return _has_active_session(ctx); }

void do_change_gain(FuzzCtx& ctx) { write_and_apply(ctx, "gainInput", 0, 100); }
bool can_change_gain(FuzzCtx& ctx) { return _has_active_session(ctx) && tab_has(ctx, "gainInput"); }

// The lower bound is 1, not 0 as for the gain, which keeps a zero exposure out of the field.
void do_change_exposure(FuzzCtx& ctx) { write_and_apply(ctx, "exposureInput", 1, 100); }
bool can_change_exposure(FuzzCtx& ctx) { return _has_active_session(ctx) && tab_has(ctx, "exposureInput"); }

void do_switch_session(FuzzCtx& ctx) {
  if (ctx.serials.size() < 2) return;
  const auto active = _active_session(ctx);
  // Without an active session this is empty and differs from every serial, so all of them are
  // candidates. With FUZZ-000 and FUZZ-001 known and FUZZ-001 active, only FUZZ-000 remains.
  const std::optional<std::string> current = active ? active->serial_number() : std::nullopt;
  std::vector<std::string> others;
  for (const auto& serial : ctx.serials)
    if (serial != current) others.push_back(serial);
  if (others.empty()) return;
  const std::string target = ctx.rng.choice(others);
  if (const auto* op = ctx.widget.operation_as<void(const std::string&)>("_on_session_tab_switched")) (*op)(target);
}
// Counts the manager's open sessions, while do_switch_session draws from ctx.serials; the two can
// differ, which is why the action checks its own list again.
bool can_switch_session(FuzzCtx& ctx) { return ctx.manager.sessions().size() >= 2; }

void do_change_rotation(FuzzCtx& ctx) {
  const auto* apply = ctx.widget.operation_as<void(bool)>("apply_rotation_settings");
  if (!apply) return;
  static const std::vector<int64_t> rotations = {0, 90, 180, 270};
  // The draw also moves ctx.rng on, so removing it would change what later draws return for the
  // same seed.
  const int64_t rot = ctx.rng.choice(rotations);
  ctx.widget.require<QObject>("cam_tab");
  // The tab has two rotation selectors and no single "rotationCombo": the
  // drawn value reaches no control, and the window re-reads what they show.
  if (auto* combo = ctx.widget.member_as<QComboBox>("cam_tab.rotationCombo"))
    combo->setCurrentText(QString::number(rot));
  (*apply)(false);
}
bool can_change_rotation(FuzzCtx& ctx) {
  return _has_active_session(ctx) && ctx.widget.operation_as<void(bool)>("apply_rotation_settings");
}

void do_rediscover_cameras(FuzzCtx& ctx) {
  // The names are tried in this order and the first one offered wins. can_rediscover_cameras
  // repeats the list, so a change to one must be made in the other.
  if (const auto* op = first_operation<void()>(ctx, {"discover_cameras", "_discover_cameras", "rediscover"})) (*op)();
}
bool can_rediscover_cameras(FuzzCtx& ctx) {
  return first_operation<void()>(ctx, {"discover_cameras", "_discover_cameras", "rediscover"}) != nullptr;
}

void do_load_settings_from_camera(FuzzCtx& ctx) {
  auto* button = ctx.widget.member_as<QAbstractButton>("cam_tab.loadSettingsButton");
  auto* combo = ctx.widget.member_as<QComboBox>("cam_tab.loadSettingsCombo");
  if (!button || !combo || combo->count() == 0) return;
  // The row is set before the click so that the button's handler finds the drawn choice in the
  // combo.
  combo->setCurrentIndex(int(ctx.rng.randrange(0, combo->count())));
  click(button);
}
bool can_load_settings_from_camera(FuzzCtx& ctx) {
  if (!ctx.widget.member("cam_tab") || !ctx.widget.member("cam_tab.loadSettingsButton")) return false;
  auto* combo = ctx.widget.member_as<QComboBox>("cam_tab.loadSettingsCombo");
  // An empty combo is refused because the action draws one of its rows.
  return combo && combo->count() > 0 && _has_active_session(ctx);
}

void do_change_flip_mono_h(FuzzCtx& ctx) { _toggle_checkbox(ctx, "cam_tab", "flipMonoHCheckbox"); }
bool can_change_flip_mono_h(FuzzCtx& ctx) {
  return ctx.widget.member("cam_tab.flipMonoHCheckbox") && _has_active_session(ctx);
}

void do_change_flip_mono_v(FuzzCtx& ctx) { _toggle_checkbox(ctx, "cam_tab", "flipMonoVCheckbox"); }
bool can_change_flip_mono_v(FuzzCtx& ctx) {
  return ctx.widget.member("cam_tab.flipMonoVCheckbox") && _has_active_session(ctx);
}

void do_change_format_combo(FuzzCtx& ctx) {
  auto* combo = ctx.widget.member_as<QComboBox>("cam_tab.formatCombo");
  // With a single row there is nothing to change to. With more, the draw may still hit the current
  // row, and then Qt sends no index change and the step has no effect.
  if (!combo || combo->count() <= 1) return;
  // A changed row reaches on_format_changed through the tab's wiring.
  combo->setCurrentIndex(int(ctx.rng.randrange(0, combo->count())));
}
bool can_change_format_combo(FuzzCtx& ctx) {
  auto* combo = ctx.widget.member_as<QComboBox>("cam_tab.formatCombo");
  // setCurrentIndex works on a disabled combo too, so the enabled test is what keeps the action to
  // choices a user could make.
  return combo && combo->count() > 1 && combo->isEnabled();
}

void do_rename_camera(FuzzCtx& ctx) {
  const auto* target = first_operation<void()>(ctx, {"open_rename_camera_dialog", "rename_camera"});
  if (!target) return;
  const QString new_name = "fuzz_cam_" + QString::number(ctx.rng.randint(1000, 9999));
  // Answers the text prompt with the drawn name and "accepted", so that no dialog waits for a
  // user. It must stay in scope until the operation below has returned.
  const gui::ScopedGetText answer(
      [new_name](QWidget*, const QString&, const QString&, const QString&) { return std::pair(new_name, true); });
  (*target)();
}
// Asks only whether an operation of either name exists, whatever its signature. do_rename_camera
// needs one without arguments and returns quietly if neither fits.
bool can_rename_camera(FuzzCtx& ctx) {
  return _has_active_session(ctx) &&
         (ctx.widget.operation("open_rename_camera_dialog") || ctx.widget.operation("rename_camera"));
}

void do_toggle_fps_display(FuzzCtx& ctx) {
  const auto* op = ctx.widget.operation_as<void(int)>("toggle_fps_display");
  if (!op) return;
  // The state is drawn, not flipped from the current one, so the same state may be sent twice in a
  // row. The operation takes it as an int, the form in which a checkbox reports its state.
  static const std::vector<int> states = {Qt::Checked, Qt::Unchecked};
  (*op)(ctx.rng.choice(states));
}
bool can_toggle_fps_display(FuzzCtx& ctx) { return ctx.widget.operation_as<void(int)>("toggle_fps_display"); }

}  // namespace pelorix::smoke
