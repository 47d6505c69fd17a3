// The do_/can_ pair of every fuzz action, one source file per family; the
// table in _fuzz_actions.cpp binds them to their rows.
#pragma once

#include <optional>
#include <string>

#include "smoke/_fuzz_actions.hpp"

namespace pelorix::smoke {

#define PELORIX_FUZZ_ACTION(name) \
  void do_##name(FuzzCtx& ctx);   \
  bool can_##name(FuzzCtx& ctx);

// Streaming and camera.
PELORIX_FUZZ_ACTION(start_streaming)
PELORIX_FUZZ_ACTION(stop_streaming)
PELORIX_FUZZ_ACTION(capture)
PELORIX_FUZZ_ACTION(toggle_color_mode)
PELORIX_FUZZ_ACTION(change_gain)
PELORIX_FUZZ_ACTION(change_exposure)
PELORIX_FUZZ_ACTION(switch_session)
PELORIX_FUZZ_ACTION(change_rotation)
PELORIX_FUZZ_ACTION(rediscover_cameras)
PELORIX_FUZZ_ACTION(load_settings_from_camera)
PELORIX_FUZZ_ACTION(change_flip_mono_h)
PELORIX_FUZZ_ACTION(change_flip_mono_v)
PELORIX_FUZZ_ACTION(change_format_combo)
PELORIX_FUZZ_ACTION(rename_camera)
PELORIX_FUZZ_ACTION(toggle_fps_display)
// Pipeline editing.
PELORIX_FUZZ_ACTION(add_random_pp)
PELORIX_FUZZ_ACTION(remove_random_pp)
PELORIX_FUZZ_ACTION(move_pp_up)
PELORIX_FUZZ_ACTION(move_pp_down)
PELORIX_FUZZ_ACTION(open_pp_settings)
PELORIX_FUZZ_ACTION(open_available_pp_settings)
PELORIX_FUZZ_ACTION(open_pipeline_info)
PELORIX_FUZZ_ACTION(change_omp_threads)
PELORIX_FUZZ_ACTION(compile_pipeline)
PELORIX_FUZZ_ACTION(load_compiled_pipeline)
// Settings dialogs.
PELORIX_FUZZ_ACTION(open_then_change_then_apply)
PELORIX_FUZZ_ACTION(whitebalance_dialog_lifecycle)
// Application profiles.
PELORIX_FUZZ_ACTION(create_app)
PELORIX_FUZZ_ACTION(delete_app)
PELORIX_FUZZ_ACTION(load_app)
PELORIX_FUZZ_ACTION(disable_app)
PELORIX_FUZZ_ACTION(save_app)
PELORIX_FUZZ_ACTION(copy_app)
PELORIX_FUZZ_ACTION(rename_app)
PELORIX_FUZZ_ACTION(export_app)
// Display crop and channel alignment.
PELORIX_FUZZ_ACTION(toggle_display_crop_enable)
PELORIX_FUZZ_ACTION(toggle_display_crop_preview)
PELORIX_FUZZ_ACTION(toggle_display_crop_auto)
PELORIX_FUZZ_ACTION(change_display_crop_mono_geometry)
PELORIX_FUZZ_ACTION(change_display_crop_clr_geometry)
PELORIX_FUZZ_ACTION(toggle_channel_overlay)
PELORIX_FUZZ_ACTION(change_channel_centers)
PELORIX_FUZZ_ACTION(apply_default_channel_centers)
PELORIX_FUZZ_ACTION(apply_default_centers_gen1)
PELORIX_FUZZ_ACTION(apply_default_centers_gen2)
PELORIX_FUZZ_ACTION(find_image_centers)
PELORIX_FUZZ_ACTION(save_image_centers)
// Windows, log and help.
PELORIX_FUZZ_ACTION(undock_active_tab)
PELORIX_FUZZ_ACTION(native_size_on_undocked)
PELORIX_FUZZ_ACTION(redock_undocked)
PELORIX_FUZZ_ACTION(show_logging_window)
PELORIX_FUZZ_ACTION(clear_log)
PELORIX_FUZZ_ACTION(scroll_log_bottom)
PELORIX_FUZZ_ACTION(show_help_window)

#undef PELORIX_FUZZ_ACTION

// Shared by the families: the first of `names` the window offers as a
// callable operation of that signature.
template <class Signature>
const std::function<Signature>* first_operation(FuzzCtx& ctx, std::initializer_list<std::string_view> names) {
  for (const auto name : names)
    if (const auto* op = ctx.widget.operation_as<Signature>(name); op && *op) return op;
  return nullptr;
}

}  // namespace pelorix::smoke
