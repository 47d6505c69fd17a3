// Display geometry of the main window: the views' rotation and flips, frame
// sizes and the mapping between frame and view coordinates, the display crop
// and the overlays drawn on the live view. The free functions of
// main_widget_geometry.hpp come first.
#include "GUI/main_widget_geometry.hpp"

#include <fmt/format.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <tuple>
#include <vector>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/theme.hpp"
#include "GUI/widgets/camera_view_widget.hpp"
#include "GUI/widgets/number_field.hpp"
#include "common/errors.hpp"
#include "common/pyformat.hpp"

namespace pelorix::gui {

// ====================================================================== free functions

namespace geometry {

QTransform view_transform(int rotation, bool flip_h, bool flip_v) {
  QTransform t;
  t.scale(flip_h ? -1.0 : 1.0, flip_v ? -1.0 : 1.0);
  t.rotate(rotation);
  return t;
}

bool turn_frame(const cv::Mat& src, cv::Mat& dst, const QTransform& t) {
  const auto unit = [](double v) { return std::abs(std::abs(v) - 1.0) < 1e-9; };
  const auto zero = [](double v) { return std::abs(v) < 1e-9; };
  if (t.type() > QTransform::TxRotate) return false;
  // Qt maps (x, y) to (m11 x + m21 y, m12 x + m22 y).
  if (unit(t.m11()) && unit(t.m22()) && zero(t.m12()) && zero(t.m21())) {
    const bool h = t.m11() < 0, v = t.m22() < 0;
    if (h || v)
      cv::flip(src, dst, h && v ? -1 : (h ? 1 : 0));
    else
      src.copyTo(dst);
    return true;
  }
  if (zero(t.m11()) && zero(t.m22()) && unit(t.m12()) && unit(t.m21())) {
    // A transpose, then the mirror of the turned image's axes: x' = m21 y
    // runs backwards when m21 < 0, y' = m12 x when m12 < 0.
    const bool h = t.m21() < 0, v = t.m12() < 0;
    cv::transpose(src, dst);
    if (h || v) cv::flip(dst, dst, h && v ? -1 : (h ? 1 : 0));
    return true;
  }
  return false;
}

Pair original_to_visual_coords(int64_t r, int64_t c, int64_t h, int64_t w, int64_t rotation) {
  switch (rotation) {
    case 90:
      return {c, h - 1 - r};
    case 180:
      return {h - 1 - r, w - 1 - c};
    case 270:
      return {w - 1 - c, r};
    default:
      return {r, c};
  }
}

Pair visual_to_original_coords(int64_t r, int64_t c, int64_t h, int64_t w, int64_t rotation) {
  switch (rotation) {
    case 90:
      return {h - 1 - c, r};
    case 180:
      return {h - 1 - r, w - 1 - c};
    case 270:
      return {c, w - 1 - r};
    default:
      return {r, c};
  }
}

Pair swap_for_rotation(int64_t height, int64_t width, int64_t rotation) {
  if (rotation == 90 || rotation == 270) return {width, height};
  return {height, width};
}

namespace {

template <class PointMap>
Crop map_crop(const Crop& crop, int64_t rotation, PointMap point) {
  const int64_t h = crop[2], w = crop[3];
  if (h < 1 || w < 1) {
    const Pair centre = point(crop[0], crop[1]);
    const Pair size = swap_for_rotation(h, w, rotation);
    return {centre.first, centre.second, size.first, size.second};
  }
  const int64_t r0 = crop[0] - floor_div2(h), c0 = crop[1] - floor_div2(w);
  const Pair a = point(r0, c0), b = point(r0 + h - 1, c0 + w - 1);
  const int64_t top = std::min(a.first, b.first), left = std::min(a.second, b.second);
  const int64_t rows = std::abs(a.first - b.first) + 1, columns = std::abs(a.second - b.second) + 1;
  return {top + floor_div2(rows), left + floor_div2(columns), rows, columns};
}

}  // namespace

Crop visual_crop_to_frame(const Crop& visual, Pair frame_size, int64_t rotation) {
  return map_crop(visual, rotation, [&](int64_t r, int64_t c) {
    return visual_to_original_coords(r, c, frame_size.first, frame_size.second, rotation);
  });
}

Crop frame_crop_to_visual(const Crop& frame_crop, Pair frame_size, int64_t rotation) {
  return map_crop(frame_crop, rotation, [&](int64_t r, int64_t c) {
    return original_to_visual_coords(r, c, frame_size.first, frame_size.second, rotation);
  });
}

Crop clamp_crop(const Crop& crop, Pair frame_size) {
  const auto [rows, columns] = frame_size;
  return {std::max<int64_t>(0, std::min(crop[0], rows - 1)),
          std::max<int64_t>(0, std::min(crop[1], columns - 1)),
          std::max<int64_t>(1, std::min(rows, crop[2])),
          std::max<int64_t>(1, std::min(columns, crop[3]))};
}

CropSlice clamp_slice(const CropSlice& slice, int64_t rows, int64_t columns) {
  CropSlice out;
  auto axis = [](int64_t start, int64_t end, int64_t length, int64_t& o_start, int64_t& o_end) {
    o_start = std::clamp<int64_t>(start, 0, std::max<int64_t>(length, 0));
    o_end = std::clamp<int64_t>(end, 0, std::max<int64_t>(length, 0));
    if (o_end <= o_start) {
      o_start = 0;
      o_end = std::max<int64_t>(length, 0);
    }
  };
  axis(slice[0], slice[1], rows, out[0], out[1]);
  axis(slice[2], slice[3], columns, out[2], out[3]);
  return out;
}

CropSlice crop_slice(const Crop& crop, Pair frame_size) {
  // Cut first, clamp after: a crop larger than the frame (stored for a larger
  // camera) shows the whole frame, not a corner of it.
  return clamp_slice(calculate_crop_slices({crop[0], crop[1]}, {crop[2], crop[3]}, frame_size),
                     frame_size.first, frame_size.second);
}

std::optional<int64_t> parse_entry_int(const QString& text) {
  if (text.trimmed().isEmpty()) return std::nullopt;
  return parse_int(text.toStdString());
}

std::optional<int64_t> entry_int_or(const QString& text, int64_t if_empty) {
  return text.isEmpty() ? std::optional<int64_t>(if_empty) : parse_entry_int(text);
}

int64_t safe_int(const QString& text, int64_t fallback, const log::Logger& logger) {
  if (text.trimmed().isEmpty()) return fallback;
  if (const auto v = parse_entry_int(text)) return *v;
  if (logger)
    logger->warn("Invalid integer input '{}', using default {}", text.toStdString(), fallback);
  return fallback;
}

std::string pair_text(Pair p) { return fmt::format("({}, {})", p.first, p.second); }

std::string quad_text(const std::array<int64_t, 4>& q) {
  return fmt::format("({}, {}, {}, {})", q[0], q[1], q[2], q[3]);
}

}  // namespace geometry

using geometry::pair_text;
using geometry::quad_text;

namespace {

constexpr int kChecked = Qt::Checked;

std::string joined(const std::array<QString, 4>& texts) {
  return fmt::format("{},{},{},{}", texts[0].toStdString(), texts[1].toStdString(),
                     texts[2].toStdString(), texts[3].toStdString());
}

std::string joined(const geometry::Crop& values) {
  return fmt::format("{},{},{},{}", values[0], values[1], values[2], values[3]);
}

}  // namespace

// ====================================================================== rotation and flips

void Pelorix_GUI::apply_rotation_settings(bool save) {
  if (_updating_ui) return;
  auto angle_of = [](const QComboBox* combo) {
    const auto v = geometry::parse_entry_int(combo->currentText());
    if (!v)
      throw ValueError("rotation '" + combo->currentText().toStdString() +
                       "' is not a whole number");
    return int(*v);
  };
  try {
    rotateMono = angle_of(cam_tab->rotationMonoCombo);
    rotateRGB = angle_of(cam_tab->rotationRGBCombo);
  } catch (const ValueError&) {
    logger->error("Invalid rotation value");
    return;
  }
  flipMonoH = cam_tab->flipMonoHCheckbox->isChecked();
  flipMonoV = cam_tab->flipMonoVCheckbox->isChecked();
  flipRGBH = cam_tab->flipRGBHCheckbox->isChecked();
  flipRGBV = cam_tab->flipRGBVCheckbox->isChecked();
  transformMono = geometry::view_transform(rotateMono, flipMonoH, flipMonoV);
  transformRGB = geometry::view_transform(rotateRGB, flipRGBH, flipRGBV);
  _transform_is_identity_mono = transformMono.isIdentity();
  _transform_is_identity_rgb = transformRGB.isIdentity();
  logger->info("Transform set: Mono={}° flipH={} flipV={}, RGB={}° flipH={} flipV={}", rotateMono,
               py_bool(flipMonoH), py_bool(flipMonoV), rotateRGB, py_bool(flipRGBH),
               py_bool(flipRGBV));
  if (save) save_settings();
}

void Pelorix_GUI::apply_settings(bool save) {
  apply_mono_color(false);
  apply_exposuretime(false);
  apply_gain(false);
  apply_postprocessing(false);
  apply_centers(false);
  apply_rotation_settings(false);
  if (save) save_settings();
}

// ====================================================================== frame geometry

std::pair<int64_t, int64_t> Pelorix_GUI::_get_mono_frame_size() {
  if (const LiveSessionPtr session = manager->get_active_session())
    if (const CameraPtr camera = session->camera()) return {camera->height(), camera->width()};
  if (const CameraPtr& camera = manager->camera()) return {camera->height(), camera->width()};
  return {1080, 1440};
}

std::pair<int64_t, int64_t> Pelorix_GUI::_get_color_frame_size() {
  if (const LiveSessionPtr session = manager->get_active_session();
      session && session->pipeline()) {
    try {
      const ImageSize size = session->get_channel_size();
      return {size[0], size[1]};
    } catch (const IndexError&) {
    } catch (const TypeError&) {
    } catch (const AttributeError&) {
    }
  }
  if (const auto& pipeline = manager->pipeline(); pipeline && !pipeline->pp_types().empty()) {
    try {
      const ImageSize size = manager->get_channel_size();
      return {size[0], size[1]};
    } catch (const Error& e) {
      const std::string kind = e.kind();
      if (kind != "IndexError" && kind != "TypeError" && kind != "AttributeError") throw;
      logger->debug("_get_color_frame_size: exception {}: {}", kind, e.what());
    }
  }
  return {400, 400};
}

std::pair<int64_t, int64_t> Pelorix_GUI::_get_visual_frame_size(bool is_color) {
  const auto [rows, columns] = is_color ? _get_color_frame_size() : _get_mono_frame_size();
  return geometry::swap_for_rotation(rows, columns, is_color ? rotateRGB : rotateMono);
}

std::pair<int64_t, int64_t> Pelorix_GUI::_visual_to_original_coords(int64_t visual_row,
                                                                    int64_t visual_col,
                                                                    int64_t orig_h, int64_t orig_w,
                                                                    int64_t rotation) {
  return geometry::visual_to_original_coords(visual_row, visual_col, orig_h, orig_w, rotation);
}

std::pair<int64_t, int64_t> Pelorix_GUI::_original_to_visual_coords(int64_t orig_row,
                                                                    int64_t orig_col,
                                                                    int64_t orig_h, int64_t orig_w,
                                                                    int64_t rotation) {
  return geometry::original_to_visual_coords(orig_row, orig_col, orig_h, orig_w, rotation);
}

std::pair<int64_t, int64_t> Pelorix_GUI::_visual_to_original_size(int64_t visual_h,
                                                                  int64_t visual_w,
                                                                  int64_t rotation) {
  return geometry::swap_for_rotation(visual_h, visual_w, rotation);
}

std::pair<int64_t, int64_t> Pelorix_GUI::_original_to_visual_size(int64_t orig_h, int64_t orig_w,
                                                                  int64_t rotation) {
  return geometry::swap_for_rotation(orig_h, orig_w, rotation);
}

void Pelorix_GUI::_recalculate_crop_slices() {
  _crop_slice_mono = geometry::crop_slice(_display_crop_mono, _get_mono_frame_size());
  _crop_slice_clr = geometry::crop_slice(_display_crop_clr, _get_color_frame_size());
}

// ====================================================================== display crop

Dict Pelorix_GUI::_display_crop_entry(bool enabled, const std::array<int64_t, 4>& mono,
                                      const std::array<int64_t, 4>& clr) {
  return Dict{{"enabled", enabled},      {"monoCenterRow", mono[0]}, {"monoCenterCol", mono[1]},
              {"monoHeight", mono[2]},   {"monoWidth", mono[3]},     {"clrCenterRow", clr[0]},
              {"clrCenterCol", clr[1]},  {"clrHeight", clr[2]},      {"clrWidth", clr[3]}};
}

void Pelorix_GUI::_apply_display_crop_settings(std::optional<bool> enabled) {
  logger->info("_apply_display_crop_settings: called with enabled={}, _updating_ui={}",
               enabled ? py_bool(*enabled) : "None", py_bool(_updating_ui));
  if (_updating_ui) {
    logger->info("_apply_display_crop_settings: SKIPPED - _updating_ui is True");
    return;
  }
  const bool on = enabled.value_or(pp_tab->displayCropEnableCheckbox->isChecked());
  logger->info("_apply_display_crop_settings: enabled={}", py_bool(on));

  const auto mono_size = _get_mono_frame_size();
  const auto clr_size = _get_color_frame_size();
  logger->info("_apply_display_crop_settings: original sizes: mono=({},{}), clr=({},{})",
               mono_size.first, mono_size.second, clr_size.first, clr_size.second);
  const auto mono_visual = _get_visual_frame_size(false);
  const auto clr_visual = _get_visual_frame_size(true);
  logger->info("_apply_display_crop_settings: visual sizes: mono=({},{}), clr=({},{})",
               mono_visual.first, mono_visual.second, clr_visual.first, clr_visual.second);
  logger->info("_apply_display_crop_settings: rotations: mono={}, rgb={}", rotateMono, rotateRGB);

  const std::array<QLineEdit*, 4> mono_edits{
      pp_tab->displayCropMonoCenterRowEdit, pp_tab->displayCropMonoCenterColEdit,
      pp_tab->displayCropMonoHeightEdit, pp_tab->displayCropMonoWidthEdit};
  const std::array<QLineEdit*, 4> clr_edits{
      pp_tab->displayCropClrCenterRowEdit, pp_tab->displayCropClrCenterColEdit,
      pp_tab->displayCropClrHeightEdit, pp_tab->displayCropClrWidthEdit};
  auto texts = [](const std::array<QLineEdit*, 4>& edits) {
    return std::array<QString, 4>{edits[0]->text(), edits[1]->text(), edits[2]->text(),
                                  edits[3]->text()};
  };
  const std::array<QString, 4> mono_text = texts(mono_edits);
  const std::array<QString, 4> clr_text = texts(clr_edits);
  logger->info("_apply_display_crop_settings: UI text: mono=({}), clr=({})", joined(mono_text),
               joined(clr_text));

  // Visual values, each empty or bad text replaced by the whole visual frame.
  auto parse = [&](const std::array<QString, 4>& text, std::pair<int64_t, int64_t> visual) {
    return geometry::Crop{geometry::safe_int(text[0], visual.first / 2, logger),
                          geometry::safe_int(text[1], visual.second / 2, logger),
                          geometry::safe_int(text[2], visual.first, logger),
                          geometry::safe_int(text[3], visual.second, logger)};
  };
  const geometry::Crop mono_visual_crop = parse(mono_text, mono_visual);
  const geometry::Crop clr_visual_crop = parse(clr_text, clr_visual);
  logger->info("_apply_display_crop_settings: visual parsed: mono=({}), clr=({})",
               joined(mono_visual_crop), joined(clr_visual_crop));

  // To frame coordinates, with the sizes of the unturned frames.
  const geometry::Crop mono_frame =
      geometry::visual_crop_to_frame(mono_visual_crop, mono_size, rotateMono);
  const geometry::Crop clr_frame =
      geometry::visual_crop_to_frame(clr_visual_crop, clr_size, rotateRGB);
  logger->info("_apply_display_crop_settings: after transform: mono=({}), clr=({})",
               joined(mono_frame), joined(clr_frame));

  const geometry::Crop mono = geometry::clamp_crop(mono_frame, mono_size);
  const geometry::Crop clr = geometry::clamp_crop(clr_frame, clr_size);
  logger->info("_apply_display_crop_settings: after clamp: mono=({}), clr=({})", joined(mono),
               joined(clr));

  Dict app = *manager->app_settings();
  app.set("displayCrop", _display_crop_entry(on, mono, clr));
  manager->set_app_settings(app);

  _display_crop_enabled = on;
  _display_crop_mono = mono;
  _display_crop_clr = clr;
  _recalculate_crop_slices();
  logger->info("_apply_display_crop_settings: slices: mono={}, clr={}", quad_text(_crop_slice_mono),
               quad_text(_crop_slice_clr));
  // The edits keep what was typed; a text that was no whole number is
  // marked with the value used in its place.
  const std::tuple<const std::array<QLineEdit*, 4>&, const std::array<QString, 4>&,
                   const geometry::Crop&>
      typed[] = {{mono_edits, mono_text, mono_visual_crop}, {clr_edits, clr_text, clr_visual_crop}};
  bool refused = false;
  for (const auto& [edits, texts, values] : typed)
    for (size_t i = 0; i < 4; ++i) {
      const QString& text = texts[i];
      if (text.trimmed().isEmpty() || geometry::parse_entry_int(text)) {
        clear_refused(edits[i]);
        continue;
      }
      refused = true;
      _refuse_entry(edits[i],
                    QString::fromStdString("Display crop: '" + text.toStdString() + "' " +
                                           whole_number_refusal(text.toStdString()) + "; " +
                                           std::to_string(values[i]) + " is used"));
    }
  if (!refused) _entry_accepted();
  save_settings();
  logger->info(
      "_apply_display_crop_settings: CONFIRMED - enabled={}, mono=(center={}, size={}), "
      "clr=(center={}, size={})",
      py_bool(on), pair_text({mono[0], mono[1]}), pair_text({mono[2], mono[3]}),
      pair_text({clr[0], clr[1]}), pair_text({clr[2], clr[3]}));
}

void Pelorix_GUI::_on_display_crop_enable_changed(int state) {
  const bool enabled = state == kChecked;
  _apply_display_crop_settings(enabled);
  logger->info(enabled ? "Display crop enabled" : "Display crop disabled");
}

void Pelorix_GUI::_on_display_crop_auto_changed(int state) {
  logger->info("_on_display_crop_auto_changed: state={}, Qt.Checked={}", state, kChecked);
  if (state != kChecked) return;
  // A one-shot trigger: the box ends unticked, whatever happens.
  auto untick = [this] {
    _updating_ui = true;
    pp_tab->displayCropAutoCheckbox->setChecked(false);
    _updating_ui = false;
  };
  try {
    logger->info("_on_display_crop_auto_changed: getting last PP ROI...");
    const auto [mono_roi, clr_roi] = manager->get_last_pp_roi();
    logger->info("_on_display_crop_auto_changed: original ROIs: mono={}, clr={}",
                 quad_text(mono_roi), quad_text(clr_roi));
    const auto mono_size = _get_mono_frame_size();
    const auto clr_size = _get_color_frame_size();
    logger->info("_on_display_crop_auto_changed: frame sizes: mono=({},{}), clr=({},{})",
                 mono_size.first, mono_size.second, clr_size.first, clr_size.second);
    logger->info("_on_display_crop_auto_changed: rotations: mono={}, rgb={}", rotateMono,
                 rotateRGB);
    const geometry::Crop mono_visual =
        geometry::frame_crop_to_visual(mono_roi, mono_size, rotateMono);
    const geometry::Crop clr_visual = geometry::frame_crop_to_visual(clr_roi, clr_size, rotateRGB);
    const geometry::Pair mono_centre{mono_visual[0], mono_visual[1]},
        mono_extent{mono_visual[2], mono_visual[3]};
    const geometry::Pair clr_centre{clr_visual[0], clr_visual[1]},
        clr_extent{clr_visual[2], clr_visual[3]};
    logger->info(
        "_on_display_crop_auto_changed: visual: mono_center={}, mono_size={}, clr_center={}, "
        "clr_size={}",
        pair_text(mono_centre), pair_text(mono_extent), pair_text(clr_centre),
        pair_text(clr_extent));
    const std::pair<QLineEdit*, int64_t> fills[] = {
        {pp_tab->displayCropMonoCenterRowEdit, mono_centre.first},
        {pp_tab->displayCropMonoCenterColEdit, mono_centre.second},
        {pp_tab->displayCropMonoHeightEdit, mono_extent.first},
        {pp_tab->displayCropMonoWidthEdit, mono_extent.second},
        {pp_tab->displayCropClrCenterRowEdit, clr_centre.first},
        {pp_tab->displayCropClrCenterColEdit, clr_centre.second},
        {pp_tab->displayCropClrHeightEdit, clr_extent.first},
        {pp_tab->displayCropClrWidthEdit, clr_extent.second}};
    for (const auto& [edit, value] : fills) fill_field(edit, QString::number(value));
    logger->info("_on_display_crop_auto_changed: calling _apply_display_crop_settings...");
    _apply_display_crop_settings();
    logger->info("Display crop auto-filled from last PP ROI (visual): mono=({},{}), clr=({},{})",
                 mono_extent.first, mono_extent.second, clr_extent.first, clr_extent.second);
    untick();
    logger->info("_on_display_crop_auto_changed: completed, _updating_ui reset to False");
  } catch (const std::exception& e) {
    logger->error("Failed to get last PP ROI: {}", e.what());
    untick();
  }
}

// ====================================================================== overlays

void Pelorix_GUI::_toggle_channel_overlay(int state) {
  show_channel_overlay = state == kChecked;
  logger->info(show_channel_overlay ? "Channel overlay enabled" : "Channel overlay disabled");
}

void Pelorix_GUI::_on_display_crop_preview_changed(int state) {
  _display_crop_preview = state == kChecked;
}

namespace {

// The RGB tab's entries as typed now (red x, y, green x, y, blue x, y,
// width, height): an empty centre counts as 0 and an empty size as 100; none
// when any other text is no whole number.
std::optional<std::array<int64_t, 8>> channel_overlay_values(const RGBTab& tab) {
  const std::pair<const QLineEdit*, int64_t> entries[8] = {
      {tab.redChannelXTextEdit, 0},    {tab.redChannelYTextEdit, 0},
      {tab.greenChannelXTextEdit, 0},  {tab.greenChannelYTextEdit, 0},
      {tab.blueChannelXTextEdit, 0},   {tab.blueChannelYTextEdit, 0},
      {tab.channelWidthTextEdit, 100}, {tab.channelHeightTextEdit, 100}};
  std::array<int64_t, 8> values{};
  for (size_t i = 0; i < 8; ++i) {
    const auto& [edit, if_empty] = entries[i];
    const auto v = geometry::entry_int_or(edit->text(), if_empty);
    if (!v) return std::nullopt;
    values[i] = *v;
  }
  return values;
}

// One mark of the live view: a rectangle in frame coordinates, its 3-pixel
// pen and its light fill.
struct Mark {
  QRectF rect;
  QColor pen, fill;
};

// Red, green and blue rectangles of the channel size around the centres.
std::vector<Mark> channel_marks(const std::array<int64_t, 8>& v) {
  const int64_t width = v[6], height = v[7];
  const QColor colours[3] = {QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255)};
  std::vector<Mark> marks;
  for (int k = 0; k < 3; ++k) {
    QColor pen = colours[k], fill = colours[k];
    pen.setAlpha(220);
    fill.setAlpha(40);
    marks.push_back(
        {QRectF(double(v[2 * k] - geometry::floor_div2(width)),
                double(v[2 * k + 1] - geometry::floor_div2(height)), double(width), double(height)),
         pen, fill});
  }
  return marks;
}

// The crop's region in the accent colour: what the crop shows of a picture
// of this size.
Mark crop_mark(const geometry::Crop& crop, QSize size) {
  const CropSlice s = geometry::crop_slice(crop, {size.height(), size.width()});
  QColor fill(CORVANE_RED);
  fill.setAlpha(30);
  return {QRectF(double(s[2]), double(s[0]), double(s[3] - s[2]), double(s[1] - s[0])),
          QColor(CORVANE_RED), fill};
}

// `colour` over the part of `rect` inside the RGB picture, at its alpha
// (OpenCV's vector loops).
void blend(cv::Mat& picture, cv::Rect rect, const QColor& colour) {
  rect &= cv::Rect(0, 0, picture.cols, picture.rows);
  if (rect.empty()) return;
  const double alpha = colour.alphaF();
  cv::Mat part = picture(rect);
  part.convertTo(part, -1, 1.0 - alpha);
  cv::add(part, cv::Scalar(colour.red(), colour.green(), colour.blue()) * alpha, part);
}

// The pixels whose centres lie inside `r`: halves round up on both sides,
// so a side 3 pixels wide centred on a pixel edge covers 3 whole pixels.
cv::Rect pixels(const QRectF& r) {
  const auto at = [](double v) { return int(std::floor(v + 0.5)); };
  const int x0 = at(r.left()), y0 = at(r.top());
  return {x0, y0, at(r.right()) - x0, at(r.bottom()) - y0};
}

// A mark on the shown RGB picture: its rectangle mapped onto the picture,
// the fill, then the outline (3 pixels of the frame, `scale` shown pixels
// each) centred on the rectangle's edges.
void blend_mark(cv::Mat& picture, const QTransform& to_shown, const Mark& m, double scale) {
  const QRectF r = to_shown.mapRect(m.rect);
  blend(picture, pixels(r), m.fill);
  const double half = 1.5 * scale;
  const QRectF sides[4] = {
      QRectF(r.left() - half, r.top() - half, r.width() + 2 * half, 2 * half),
      QRectF(r.left() - half, r.bottom() - half, r.width() + 2 * half, 2 * half),
      QRectF(r.left() - half, r.top() + half, 2 * half, r.height() - 2 * half),
      QRectF(r.right() - half, r.top() + half, 2 * half, r.height() - 2 * half)};
  for (const QRectF& side : sides) blend(picture, pixels(side), m.pen);
}

// The marks on an RGB copy of a frame-sized pixmap, drawn as the live view
// draws them; what lies outside is cut off.
QPixmap painted(const QPixmap& pixmap, const std::vector<Mark>& marks) {
  if (pixmap.isNull()) return pixmap;
  QImage image = pixmap.toImage().convertToFormat(QImage::Format_RGB888);
  cv::Mat picture(image.height(), image.width(), CV_8UC3, image.bits(),
                  size_t(image.bytesPerLine()));
  for (const Mark& m : marks) blend_mark(picture, QTransform(), m, 1.0);
  return QPixmap::fromImage(image);
}

}  // namespace

QPixmap Pelorix_GUI::_draw_channel_overlay(const QPixmap& pixmap) {
  const auto values = channel_overlay_values(*rgb_tab);
  return values ? painted(pixmap, channel_marks(*values)) : pixmap;
}

QPixmap Pelorix_GUI::_draw_crop_preview(const QPixmap& pixmap, bool is_color) {
  return painted(pixmap,
                 {crop_mark(is_color ? _display_crop_clr : _display_crop_mono, pixmap.size())});
}

// ====================================================================== frame display

cv::Mat Pelorix_GUI::_crop_for_display(const cv::Mat& frame, bool colour) {
  const CropSlice s =
      geometry::clamp_slice(colour ? _crop_slice_clr : _crop_slice_mono, frame.rows, frame.cols);
  const cv::Mat block = frame(cv::Range(int(s[0]), int(s[1])), cv::Range(int(s[2]), int(s[3])));
  if (block.size() == frame.size()) return frame;
  cv::Mat& buffer = colour ? _crop_buffer_clr : _crop_buffer_mono;
  buffer.create(block.size(), frame.type());  // kept while the size stays
  block.copyTo(buffer);
  return buffer;
}

QPixmap Pelorix_GUI::_render_marked_frame(const cv::Mat& frame, const QTransform& transform,
                                          bool is_identity, QSize target, bool channel_overlay,
                                          bool crop_preview, bool colour) {
  const auto values = channel_overlay ? channel_overlay_values(*rgb_tab) : std::nullopt;
  std::vector<Mark> marks = values ? channel_marks(*values) : std::vector<Mark>{};
  if (crop_preview)
    marks.push_back(
        crop_mark(colour ? _display_crop_clr : _display_crop_mono, QSize(frame.cols, frame.rows)));
  if (marks.empty())
    return render_display_frame(frame, transform, is_identity, target, _marked_scratch);

  // The marks go on the smaller of the frame and the picture shown, as the
  // turn does: on an RGB copy of the frame before it is fitted when it is
  // shown larger than it is, else on the fitted picture, where frame
  // coordinates are turned as the view turns them, moved back into view and
  // scaled. The frame itself is never written.
  const QTransform turn = is_identity ? QTransform() : transform;
  const QRectF turned = turn.mapRect(QRectF(0, 0, frame.cols, frame.rows));
  const QSize shown = turned.size().toSize().scaled(target, Qt::KeepAspectRatio);
  cv::Mat& copy = _marked_scratch.marked;
  // By cv::merge, which runs no OpenCV parallel loop: one on the window's
  // thread (cvtColor's) would run the cameras' loops on one thread meanwhile.
  auto as_rgb = [&copy](const cv::Mat& picture) {
    if (picture.channels() == 1) {
      const cv::Mat grey[] = {picture, picture, picture};
      cv::merge(grey, 3, copy);
    } else {
      picture.copyTo(copy);
    }
  };
  if (frame.total() < size_t(shown.width()) * size_t(shown.height())) {
    as_rgb(frame);
    for (const Mark& m : marks) blend_mark(copy, QTransform(), m, 1.0);
    return render_display_frame(copy, transform, is_identity, target, _marked_scratch);
  }
  const cv::Mat fitted = fit_display_frame(frame, transform, is_identity, target, _marked_scratch);
  if (fitted.empty()) return {};
  cv::Mat picture = fitted;
  if (fitted.channels() == 1 || fitted.data == frame.data) {
    as_rgb(fitted);
    picture = copy;
  }
  const double scale = picture.cols / turned.width();
  const QTransform to_shown = turn * QTransform::fromTranslate(-turned.left(), -turned.top()) *
                              QTransform::fromScale(scale, picture.rows / turned.height());
  for (const Mark& m : marks) blend_mark(picture, to_shown, m, scale);
  return display_pixmap(wrap_display_frame(picture), _marked_scratch);
}

}  // namespace pelorix::gui
