// Display geometry and stored settings: channel centres, rotation and flips,
// display crop and overlays, coordinates, and the per-camera settings records.
// Not built yet: each operation logs that it is not built and does nothing
// (no settings are read or written; drawing returns the pixmap unchanged).
#include "GUI/main_widget.hpp"

namespace pelorix::gui {

void Pelorix_GUI::defaultImageCenters() {
  log::get()->debug("defaultImageCenters: not built yet");
}

void Pelorix_GUI::_applyChannelDefaults(const Dict&, const QString&) {
  log::get()->debug("_applyChannelDefaults: not built yet");
}

void Pelorix_GUI::defaultImageCentersGen1() {
  log::get()->debug("defaultImageCentersGen1: not built yet");
}

void Pelorix_GUI::defaultImageCentersGen2() {
  log::get()->debug("defaultImageCentersGen2: not built yet");
}

void Pelorix_GUI::_initialize_centers_from_ui() {
  log::get()->debug("_initialize_centers_from_ui: not built yet");
}

bool Pelorix_GUI::_validate_and_clamp_centers() {
  log::get()->debug("_validate_and_clamp_centers: not built yet");
  return false;
}

void Pelorix_GUI::findImageCenters() {
  log::get()->debug("findImageCenters: not built yet");
}

void Pelorix_GUI::calibrateImageCenters() {
  log::get()->debug("calibrateImageCenters: not built yet");
}

void Pelorix_GUI::saveImageCenters() {
  log::get()->debug("saveImageCenters: not built yet");
}

void Pelorix_GUI::apply_centers(bool) {
  log::get()->debug("apply_centers: not built yet");
}

void Pelorix_GUI::apply_rotation_settings(bool) {
  log::get()->debug("apply_rotation_settings: not built yet");
}

void Pelorix_GUI::apply_settings(bool) {
  log::get()->debug("apply_settings: not built yet");
}

void Pelorix_GUI::_toggle_channel_overlay(int) {
  log::get()->debug("_toggle_channel_overlay: not built yet");
}

void Pelorix_GUI::_on_display_crop_enable_changed(int) {
  log::get()->debug("_on_display_crop_enable_changed: not built yet");
}

void Pelorix_GUI::_on_display_crop_auto_changed(int) {
  log::get()->debug("_on_display_crop_auto_changed: not built yet");
}

void Pelorix_GUI::_on_display_crop_preview_changed(int) {
  log::get()->debug("_on_display_crop_preview_changed: not built yet");
}

void Pelorix_GUI::_apply_display_crop_settings(std::optional<bool>) {
  log::get()->debug("_apply_display_crop_settings: not built yet");
}

QPixmap Pelorix_GUI::_draw_channel_overlay(const QPixmap& pixmap) {
  log::get()->debug("_draw_channel_overlay: not built yet");
  return pixmap;
}

QPixmap Pelorix_GUI::_draw_crop_preview(const QPixmap& pixmap, bool) {
  log::get()->debug("_draw_crop_preview: not built yet");
  return pixmap;
}

Dict Pelorix_GUI::load_settings() {
  log::get()->debug("load_settings: not built yet");
  return {};
}

bool Pelorix_GUI::save_settings() {
  log::get()->debug("save_settings: not built yet");
  return false;
}

void Pelorix_GUI::display_settings() {
  log::get()->debug("display_settings: not built yet");
}

std::pair<int64_t, int64_t> Pelorix_GUI::_get_mono_frame_size() {
  log::get()->debug("_get_mono_frame_size: not built yet");
  return {};
}

std::pair<int64_t, int64_t> Pelorix_GUI::_get_color_frame_size() {
  log::get()->debug("_get_color_frame_size: not built yet");
  return {};
}

std::pair<int64_t, int64_t> Pelorix_GUI::_get_visual_frame_size(bool) {
  log::get()->debug("_get_visual_frame_size: not built yet");
  return {};
}

std::pair<int64_t, int64_t> Pelorix_GUI::_visual_to_original_coords(int64_t, int64_t, int64_t, int64_t, int64_t) {
  log::get()->debug("_visual_to_original_coords: not built yet");
  return {};
}

std::pair<int64_t, int64_t> Pelorix_GUI::_original_to_visual_coords(int64_t, int64_t, int64_t, int64_t, int64_t) {
  log::get()->debug("_original_to_visual_coords: not built yet");
  return {};
}

std::pair<int64_t, int64_t> Pelorix_GUI::_visual_to_original_size(int64_t, int64_t, int64_t) {
  log::get()->debug("_visual_to_original_size: not built yet");
  return {};
}

std::pair<int64_t, int64_t> Pelorix_GUI::_original_to_visual_size(int64_t, int64_t, int64_t) {
  log::get()->debug("_original_to_visual_size: not built yet");
  return {};
}

void Pelorix_GUI::_recalculate_crop_slices() {
  log::get()->debug("_recalculate_crop_slices: not built yet");
}

void Pelorix_GUI::_populate_load_settings_dropdown() {
  log::get()->debug("_populate_load_settings_dropdown: not built yet");
}

void Pelorix_GUI::load_settings_from_camera() {
  log::get()->debug("load_settings_from_camera: not built yet");
}

}  // namespace pelorix::gui
