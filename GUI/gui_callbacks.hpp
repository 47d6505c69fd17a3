// The main window's operations as the settings dock and the camera views reach
// them: a key to a typed callable. A widget's signal calls its entry through a
// lambda; only the operations that use a signal's value (a check state, an
// index, a list item) take an argument, so every `save` flag keeps its default.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class QListWidgetItem;

namespace pelorix::gui {

using Callback = std::variant<std::function<void()>,                  // no argument
                              std::function<void(int)>,               // check state or index
                              std::function<void(QListWidgetItem*)>>;  // list item

// Entries in insertion order; a key looked up that is absent leaves its widgets dead.
class CallbackMap {
 public:
  void set(std::string key, Callback callback) {
    for (auto& [k, cb] : entries_)
      if (k == key) {
        cb = std::move(callback);
        return;
      }
    entries_.emplace_back(std::move(key), std::move(callback));
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const Callback* find(std::string_view key) const {
    for (const auto& [k, cb] : entries_)
      if (k == key) return &cb;
    return nullptr;
  }
  // The callable of that key when it has that signature, else null.
  template <class Signature>
  const std::function<Signature>* get(std::string_view key) const {
    const Callback* cb = find(key);
    return cb ? std::get_if<std::function<Signature>>(cb) : nullptr;
  }
  const std::vector<std::pair<std::string, Callback>>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, Callback>> entries_;
};

// The dock's keys, in the order the main window builds them.
inline constexpr std::array<std::string_view, 41> SETTINGS_DOCK_CALLBACK_KEYS = {
    "discover_cameras",
    "on_camera_selected",
    "open_rename_camera_dialog",
    "apply_mono_color",
    "apply_gain",
    "apply_exposuretime",
    "apply_rotation_settings",
    "load_settings_from_camera",
    "defaultImageCentersGen1",
    "defaultImageCentersGen2",
    "default_image_centers",
    "findImageCenters",
    "calibrateImageCenters",
    "saveImageCenters",
    "add_pp",
    "remove_pp",
    "move_pp_up",
    "move_pp_down",
    "open_pp_settings",
    "open_pp_settings_available",
    "open_pipeline_info",
    "_apply_display_crop_settings",
    "_on_display_crop_auto_changed",
    "_on_display_crop_preview_changed",
    "_on_display_crop_enable_changed",
    "apply_centers",
    "_toggle_channel_overlay",
    "create_app",
    "load_app",
    "disable_app",
    "save_app",
    "copy_app",
    "delete_app",
    "app_settings",
    "compile_pipeline",
    "load_compiled_pipeline",
    "export_app",
    "show_logging",
    "show_manual",
    "toggle_fps_display",
    "on_format_changed",
};

// The camera views' keys, in order.
inline constexpr std::array<std::string_view, 5> CAMERA_VIEW_CALLBACK_KEYS = {
    "live_view", "capture", "save", "stop", "undock"};

}  // namespace pelorix::gui
