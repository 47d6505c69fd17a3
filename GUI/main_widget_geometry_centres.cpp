// The RGB channel centres of the main window: defaults and presets, reading
// and checking the RGB tab's entries, applying them to the running pipeline,
// and finding or calibrating them on the live frame.
//
// Positions and sizes are raw sensor pixels of the mono frame. The working
// centres are (x, y) = (column, row); the stored ones (row, column).
#include <fmt/format.h>

#include <QLineEdit>
#include <QStatusBar>
#include <tuple>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/main_widget_geometry.hpp"
#include "GUI/pipeline_ops.hpp"
#include "GUI/widgets/message_window.hpp"
#include "GUI/widgets/number_field.hpp"
#include "common/errors.hpp"
#include "common/pyformat.hpp"
#include "core/defaults.hpp"
#include "tools/calibration_utils.hpp"

namespace pelorix::gui {

namespace {

using Center = Pelorix_GUI::Center;

// Prints the pair in the order it is held, so a working centre reads column first: x 500, y 300
// gives "(500, 300)", the reverse of the stored (row, column).
std::string centre_text(const Center& c) { return geometry::pair_text({c.first, c.second}); }

}  // namespace

// ====================================================================== defaults and presets

namespace {

// The eight RGB entries from a defaults map: X = column, Y = row; width =
// columns, height = rows.
void fill_rgb_entries(RGBTab& tab, const Dict& defaults) {
  const auto red = to_int_pair(defaults.at("red_channel_centre"), "red_channel_centre");
  const auto green = to_int_pair(defaults.at("green_channel_centre"), "green_channel_centre");
  const auto blue = to_int_pair(defaults.at("blue_channel_centre"), "blue_channel_centre");
  const auto size = to_int_pair(defaults.at("rgb_image_size"), "rgb_image_size");
  // The stored pairs are (row, column) and (height, width), while the tab takes X before Y and
  // width before height, hence `second` ahead of `first`. A stored red centre of (300, 500) is
  // shown as X 500, Y 300.
  tab.update_channel_centers(red.second, red.first, green.second, green.first, blue.second,
                             blue.first, size.second, size.first);
}

}  // namespace

// Picks a defaults map, writes it into the RGB entries and lets apply_centers() read them back.
// The entries are the hand-over, so defaults pass the same size checks and clamping as typed
// values.
void Pelorix_GUI::defaultImageCenters() {
  const LiveSessionPtr session = manager->get_active_session();
  // With an active session its camera decides, even when that is null; the manager's camera is
  // asked only when there is no session.
  const CameraPtr camera = session ? session->camera() : manager->camera();
  Dict defaults;
  // The camera's defaults depend on its type and its frame size, so both must be known; otherwise
  // the generic set is used.
  if (_current_camera_type && camera) {
    defaults =
        get_postproc_settings_for_camera(*_current_camera_type, camera->width(), camera->height())
            .at("basic")
            .as_dict();
    logger->info("Using camera-specific defaults for camera type {}", int(*_current_camera_type));
  } else {
    defaults = get_default_postproc_settings().at("basic").as_dict();
    logger->info("Using generic defaults (no camera selected)");
  }
  fill_rgb_entries(*rgb_tab, defaults);
  apply_centers();
}

// The shared route of the presets: fill the entries, then apply them. The camera plays no part in
// the choice of values, so on a frame too small for a preset position apply_centers() moves the
// centre inwards or refuses the channel size.
void Pelorix_GUI::_applyChannelDefaults(const Dict& defaults, const QString& label) {
  fill_rgb_entries(*rgb_tab, defaults);
  logger->info("Applied {} default channel positions", label.toStdString());
  apply_centers();
}

void Pelorix_GUI::defaultImageCentersGen1() {
  _applyChannelDefaults(get_gen1_rgb_defaults(), "Gen 1");
}

void Pelorix_GUI::defaultImageCentersGen2() {
  _applyChannelDefaults(get_gen2_rgb_defaults(), "Gen 2");
}

// ====================================================================== entries and the check

bool Pelorix_GUI::_initialize_centers_from_ui() {
  const std::pair<QLineEdit*, QLineEdit*> entries[3] = {
      {rgb_tab->redChannelXTextEdit, rgb_tab->redChannelYTextEdit},
      {rgb_tab->greenChannelXTextEdit, rgb_tab->greenChannelYTextEdit},
      {rgb_tab->blueChannelXTextEdit, rgb_tab->blueChannelYTextEdit}};
  // Pointers to the members, so that the loop assigns the working centres themselves. Their order
  // must match that of `entries`.
  std::optional<Center>* centres[3] = {&center_red, &center_green, &center_blue};
  for (int k = 0; k < 3; ++k) {
    // An empty entry counts as 0, but one holding just blanks gives no value and fails the read,
    // as any other text that is no whole number does.
    const auto x = geometry::entry_int_or(entries[k].first->text(), 0),
               y = geometry::entry_int_or(entries[k].second->text(), 0);
    if (!x || !y) {
      logger->error("Invalid channel center values in UI");
      return false;
    }
    *centres[k] = Center{*x, *y};
  }
  return true;
}

// Forces the three working centres into the range where a whole channel fits the frame. The
// centres come from the members, the channel size from the entries. The result goes back to the
// members only, so callers refresh the labels and entries themselves. False means a size or centre
// could not be used; exceptions end here as false as well.
bool Pelorix_GUI::_validate_and_clamp_centers() {
  try {
    const LiveSessionPtr session = manager->get_active_session();
    const int64_t frame_w = session ? session->get_width(false) : manager->get_width(false);
    const int64_t frame_h = session ? session->get_height(false) : manager->get_height(false);
    auto size_entry = [](const QLineEdit* e, const char* what) {
      const auto v = geometry::entry_int_or(e->text(), 400);
      // Thrown to the handler at the end of this method, which logs it and returns false; the
      // lambda can therefore return a plain number.
      if (!v)
        throw ValueError(std::string(what) + " '" + e->text().toStdString() +
                         "' is not a whole number");
      return *v;
    };
    const int64_t channel_w = size_entry(rgb_tab->channelWidthTextEdit, "channel width");
    const int64_t channel_h = size_entry(rgb_tab->channelHeightTextEdit, "channel height");
    const int64_t half_w = geometry::floor_div2(channel_w),
                  half_h = geometry::floor_div2(channel_h);
    // This check keeps the lower clamp limit (half) from passing the upper one (frame - half).
    // Halves are rounded down, so a 401 pixel channel passes on a 400 pixel frame: 2 * 200 <= 400,
    // and the one centre left to it is 200.
    if (!geometry::channel_fits(channel_w, frame_w) || !geometry::channel_fits(channel_h, frame_h)) {
      logger->error("Channel size ({}x{}) too large for mono frame ({}x{})", channel_w, channel_h,
                    frame_w, frame_h);
      message_widget->show_message("Channel size too large for mono frame");
      return false;
    }
    const std::pair<std::optional<Center>*, const char*> centres[3] = {
        {&center_red, "Red"}, {&center_green, "Green"}, {&center_blue, "Blue"}};
    // Gathers the outcome of the three centres, so that the user sees one message however many
    // were moved; the log names each moved centre with its old and new position.
    bool clamped = false;
    for (const auto& [centre, label] : centres) {
      if (!*centre) throw ValueError(std::string(label) + " center is not set");
      const auto [x, y] = **centre;
      // For a 1920 pixel wide frame and a 400 pixel channel the valid range is 200 to 1720: x 1800
      // becomes 1720, x 50 becomes 200, and x 1720 stays.
      const int64_t nx = std::max(half_w, std::min(frame_w - half_w, x));
      const int64_t ny = std::max(half_h, std::min(frame_h - half_h, y));
      if (nx != x || ny != y) {
        logger->warn("{} center clamped from ({}, {}) to ({}, {})", label, x, y, nx, ny);
        clamped = true;
      }
      *centre = Center{nx, ny};
    }
    if (clamped) message_widget->show_message("Channel centers clamped to valid range");
    return true;
  } catch (const std::exception& e) {
    logger->error("Error validating channel centers: {}", e.what());
    return false;
  }
}

// Completes the working centres, clamps them, copies them into the entries and applies those.
// Where a working centre already has a value, it replaces what its entries show.
void Pelorix_GUI::saveImageCenters() {
  try {
    const std::tuple<std::optional<Center>*, QLineEdit*, QLineEdit*, const char*> centres[3] = {
        {&center_red, rgb_tab->redChannelXTextEdit, rgb_tab->redChannelYTextEdit, "red"},
        {&center_green, rgb_tab->greenChannelXTextEdit, rgb_tab->greenChannelYTextEdit, "green"},
        {&center_blue, rgb_tab->blueChannelXTextEdit, rgb_tab->blueChannelYTextEdit, "blue"}};
    // A working centre that has a value is kept; a missing one is read.
    for (const auto& [centre, x_edit, y_edit, name] : centres) {
      if (*centre) continue;
      const auto x = geometry::entry_int_or(x_edit->text(), 0),
                 y = geometry::entry_int_or(y_edit->text(), 0);
      if (!x || !y) {
        logger->error("Invalid {} channel center values", name);
        return;
      }
      *centre = Center{*x, *y};
    }
    // From here on the three centres are set and clamped, which the dereferences below rely on.
    if (!_validate_and_clamp_centers()) {
      logger->error("Channel center validation failed");
      return;
    }
    for (const auto& [centre, x_edit, y_edit, name] : centres) {
      // The entries must be written before apply_centers() is called, since that method takes its
      // values from their text and not from the working centres.
      x_edit->setText(QString::number((*centre)->first));
      y_edit->setText(QString::number((*centre)->second));
    }
    apply_centers();
    logger->info("Channel centers saved: R=({}), G=({}), B=({})", centre_text(*center_red),
                 centre_text(*center_green), centre_text(*center_blue));
  } catch (const std::exception& e) {
    logger->error("Error saving image centers: {}", e.what());
  }
}

// ====================================================================== applying

std::array<QLineEdit*, 8> channel_entries(const RGBTab& tab) {
  // The order is a contract with apply_centers(): centre k sits at 2k (X) and 2k + 1 (Y), width at
  // 6 and height at 7, and its `names` follow the same order.
  return {tab.redChannelXTextEdit,   tab.redChannelYTextEdit,  tab.greenChannelXTextEdit,
          tab.greenChannelYTextEdit, tab.blueChannelXTextEdit, tab.blueChannelYTextEdit,
          tab.channelWidthTextEdit,  tab.channelHeightTextEdit};
}

// Takes the eight entries through parsing, size checks and clamping before it changes the working
// centres or the pipeline settings; a refusal on the way returns early. The accepted values then
// go to the members, the labels and the step settings, and are saved if `save` is set.
void Pelorix_GUI::apply_centers(bool save) {
  try {
    const std::array<QLineEdit*, 8> entries = channel_entries(*rgb_tab);
    static constexpr const char* names[8] = {"Red X",  "Red Y",  "Green X", "Green Y",
                                             "Blue X", "Blue Y", "Width",   "Height"};
    // A refused entry: nothing changes, the entries keep what was typed and
    // the refused one is marked.
    auto refuse = [&](int i, const std::string& why) {
      logger->error("Invalid channel center values entered: {}", why);
      _refuse_entry(entries[i], QString::fromStdString(std::string(names[i]) + ": " + why));
    };
    int64_t v[8];
    for (int i = 0; i < 8; ++i) {
      const std::string typed = entries[i]->text().toStdString();
      // Stricter than the other readers of these entries: an empty text has no default here and is
      // refused. The first bad entry ends the loop, so one entry is marked at a time.
      const auto parsed = geometry::parse_entry_int(entries[i]->text());
      if (!parsed) return refuse(i, "'" + typed + "' " + whole_number_refusal(typed));
      v[i] = *parsed;
    }
    const int64_t channel_w = v[6], channel_h = v[7];
    // A channel of no pixels would reach the steps as an empty image.
    for (int i : {6, 7})
      if (v[i] <= 0)
        return refuse(
            i, fmt::format("the channel size must be positive, got {}x{}", channel_w, channel_h));

    const LiveSessionPtr session = manager->get_active_session();
    // Zero stands for an unknown frame size, as when there is neither a session nor a camera. The
    // fit check and the clamping are then skipped and the centres are taken as typed.
    int64_t frame_w = 0, frame_h = 0;
    if (session) {
      frame_w = session->get_width(false);
      frame_h = session->get_height(false);
    } else if (manager->camera()) {
      frame_w = manager->get_width(false);
      frame_h = manager->get_height(false);
    }
    Center centres[3] = {{v[0], v[1]}, {v[2], v[3]}, {v[4], v[5]}};
    if (frame_w > 0 && frame_h > 0) {
      // Nor can a channel lie in a frame smaller than itself: clamped into
      // it, every centre would be lost.
      const std::tuple<int, int64_t, int64_t> sizes[] = {{6, channel_w, frame_w},
                                                          {7, channel_h, frame_h}};
      // The index goes along with the size so that the refusal marks the right entry. A width of
      // 2000 on a 1920 pixel frame gives 2 * 1000 > 1920 and marks entry 6; with both sizes too
      // large, the width is the one marked.
      for (const auto& [i, size, frame] : sizes)
        if (!geometry::channel_fits(size, frame))
          return refuse(i, fmt::format("the channel size {}x{} does not fit the {}x{} frame",
                                       channel_w, channel_h, frame_w, frame_h));
      const int64_t half_w = geometry::floor_div2(channel_w),
                    half_h = geometry::floor_div2(channel_h);
      const char* labels[3] = {"Red", "Green", "Blue"};
      for (int k = 0; k < 3; ++k) {
        const auto [cx, cy] = centres[k];
        // The fit check above guarantees half <= frame - half, so the result lies within both
        // limits. With a frame height of 1200 and a channel height of 300, cy 1100 becomes 1050.
        const int64_t nx = std::max(half_w, std::min(cx, frame_w - half_w));
        const int64_t ny = std::max(half_h, std::min(cy, frame_h - half_h));
        if (nx != cx || ny != cy)
          logger->warn("{} channel center ({},{}) clamped to ({},{}) to fit {}x{} frame", labels[k],
                       cx, cy, nx, ny, frame_w, frame_h);
        centres[k] = {nx, ny};
      }
      for (int k = 0; k < 3; ++k) {
        // Shows the positions really used, so that a later read of the entries finds the clamped
        // centres and not the typed ones.
        entries[2 * k]->setText(QString::number(centres[k].first));
        entries[2 * k + 1]->setText(QString::number(centres[k].second));
      }
    }
    // Accepted: no entry shows a refusal any more (a preset fills them all).
    for (QLineEdit* entry : entries) clear_refused(entry);
    _entry_accepted();
    center_red = centres[0];
    center_green = centres[1];
    center_blue = centres[2];
    align_tab->update_center_labels(centres[0], centres[1], centres[2]);

    // Held as (height, width), the order of the stored settings. When the frame size was not found
    // above, the manager's own figures are used.
    const std::pair<int64_t, int64_t> mono_size =
        frame_w > 0 && frame_h > 0
            ? std::pair{frame_h, frame_w}
            : std::pair{manager->get_height(false), manager->get_width(false)};
    // The change of every step entry of `current`: the new sizes, and the
    // centres for `basic`.
    const auto update_of = [=](const Dict& current) {
      Dict update;
      auto sized = [&] {
        return Dict{{"rgb_image_size", int_pair(channel_h, channel_w)},
                    {"mono_image_size", int_pair(mono_size.first, mono_size.second)}};
      };
      Dict basic = sized();
      // Back from working (x, y) to stored (row, column): a centre of x 500, y 300 is stored as
      // (300, 500). The sizes are turned the same way, height first.
      basic.set("red_channel_centre", int_pair(centres[0].second, centres[0].first));
      basic.set("green_channel_centre", int_pair(centres[1].second, centres[1].first));
      basic.set("blue_channel_centre", int_pair(centres[2].second, centres[2].first));
      update.set("basic", std::move(basic));
      // `basic` is written whether or not `current` has it. The other keys are taken from
      // `current`, so no new step entry is created, and values that are not dictionaries are
      // passed over.
      for (const auto& [key, entry] : current)
        if (key != "basic" && entry.is_dict()) update.set(key, sized());
      return update;
    };
    // Holds its own copy of `logger` in place of `this`, because the callback may be handed on
    // with the pipeline change.
    const auto log_set = [logger = logger] { logger->info("RGB channel centers set"); };

    if (session && session->pipeline()) {
      // The steps are made anew for the new sizes off the GUI thread, a
      // compiled step with its entry made from the new centres.
      PipelineChange change;
      // The update is worked out from the settings passed in when the callback runs, not from a
      // copy taken now. The merge has to come before copy_channel_centres(), which would otherwise
      // work on the old centres.
      change.settings = [update_of](Dict& pp) {
        const Dict update = update_of(pp);
        image_size_entry(update.at("basic").as_dict(), "rgb_image_size");
        merge_step_settings(pp, update);
        Manager::copy_channel_centres(pp);
      };
      change.centres = true;
      change.installed = log_set;
      request_pipeline_build(session, std::move(change));
    } else {
      // Lives to the end of this block, so it spans both the reading of the current settings and
      // their replacement.
      FramePause pause(*manager);
      manager->set_pp_settings(update_of(*manager->pp_settings()));
      log_set();
    }
    // Reached by accepted values only, as each refusal has returned before this point.
    if (save) save_settings();
  } catch (const ValueError& e) {
    logger->error("Invalid channel center values entered: {}", e.what());
  } catch (const std::exception& e) {
    logger->error("Error applying channel centers: {}", e.what());
  }
}

// ====================================================================== finding and calibrating

namespace {

// Rows come first, then columns, and the channel count only when there is more than one: "(1200,
// 1920, 3)" for a colour frame, "(1200, 1920)" for a mono one.
std::string shape_text(const cv::Mat& m) {
  return m.channels() > 1 ? fmt::format("({}, {}, {})", m.rows, m.cols, m.channels())
                          : fmt::format("({}, {})", m.rows, m.cols);
}

// The steps finding and calibrating share: refusals while paused or on bad
// entries (each shown), the working centres from the entries, the current
// display frame and the channel size (an empty entry is 400).
std::optional<std::pair<cv::Mat, calibration::ChannelSize>> centre_search_input(Pelorix_GUI& win,
                                                                                bool calibrating) {
  // An empty result means that the user has already been told why, so callers simply return. On
  // success the three working centres are set, which lets callers dereference them without a
  // check.
  Manager* manager = win.manager.get();
  MessageWindow* message_widget = win.message_widget.get();
  RGBTab* rgb_tab = win.rgb_tab;
  if (manager->pause_frame_processing()) {
    message_widget->show_message(calibrating ? "Cannot calibrate while processing is paused"
                                             : "Cannot find centers while processing is paused");
    return std::nullopt;
  }
  // Replaces the working centres with the typed ones, so the search starts from what the user sees
  // in the entries. They stay replaced even if a later step here gives up.
  if (!win._initialize_centers_from_ui()) {
    message_widget->show_message("Invalid channel center values");
    return std::nullopt;
  }
  cv::Mat frame;
  if (const LiveSessionPtr session = manager->get_active_session()) {
    frame = session->get_available_GUI_frame();
  } else {
    manager->process_frame();
    // Without a session a frame is processed on demand. Copying a cv::Mat shares its pixels, so
    // the clone gives the search a buffer of its own that later frames cannot overwrite.
    frame = manager->get_available_GUI_frame().clone();
  }
  if (frame.empty()) {
    message_widget->show_message(calibrating ? "No frame available for calibration"
                                             : "No frame available");
    return std::nullopt;
  }
  const auto width = geometry::entry_int_or(rgb_tab->channelWidthTextEdit->text(), 400);
  const auto height = geometry::entry_int_or(rgb_tab->channelHeightTextEdit->text(), 400);
  if (!width || !height) {
    message_widget->show_message("Invalid channel size values");
    return std::nullopt;
  }
  // The channel size is (width, height) here, the reverse of the stored `rgb_image_size`.
  return std::pair{frame, calibration::ChannelSize{*width, *height}};
}

}  // namespace

// Searches the current frame for the channel centres, starting from the typed ones, and shows the
// clamped result in the labels and entries. It stops there: the pipeline settings are not touched
// until the entries are applied, whereas calibrateImageCenters() goes on to apply its result.
void Pelorix_GUI::findImageCenters() {
  logger->info("findImageCenters() called");
  const auto input = centre_search_input(*this, false);
  if (!input) return;
  const auto& [frame, size] = *input;
  logger->info("Frame shape: {}, dtype: {}, clr={}", shape_text(frame), dtype_name(frame.depth()),
               py_bool(manager->clr()));
  logger->info("Channel size: {} x {}", size.first, size.second);
  const calibration::Centers current{*center_red, *center_green, *center_blue};
  logger->info("Current centers: R={}, G={}, B={}", centre_text(current[0]),
               centre_text(current[1]), centre_text(current[2]));
  calibration::ChannelCenters found;
  // A mono frame holds the three channels at different places on the sensor, so regions are cut
  // out around the current centres; in colour mode the frame's own channels serve as the regions.
  if (!manager->clr()) {
    logger->info("Mono mode: extracting ROIs from full sensor frame");
    found = calibration::find_all_channel_centers_mono(frame, current, size);
  } else {
    logger->info("Color mode: using RGB channels as ROIs");
    found = calibration::find_all_channel_centers_color(frame, current, size);
  }
  // Two texts are built from the same warnings: a Python-style list for the log and a rounded one
  // for the user. A pair of red and 12.34 gives "[('red', 12.34)]" and "red (12.3%)".
  std::string warnings_repr = "[";
  std::string notice;
  for (const auto& [name, pct] : found.saturation_warnings) {
    // The opening bracket is already there, so a length above 1 means that an item has been
    // written and a comma is due.
    if (warnings_repr.size() > 1) warnings_repr += ", ";
    warnings_repr += fmt::format("('{}', {})", name, py_float(pct));
    notice += (notice.empty() ? "" : ", ") + fmt::format("{} ({:.1f}%)", name, pct);
  }
  warnings_repr += "]";
  logger->info("New centers: {}, {}, {}", centre_text(found.centers[0]),
               centre_text(found.centers[1]), centre_text(found.centers[2]));
  logger->info("Saturation warnings: {}", warnings_repr);
  // Over-exposure is reported but does not end the search; the centres found are still used.
  if (!found.saturation_warnings.empty()) {
    message_widget->show_message(QString::fromStdString("Over-exposure detected: " + notice));
    logger->warn("Saturation warning during center finding: {}", warnings_repr);
  }
  // The members are set first because the check below works on them in place. If it fails, the
  // labels and entries keep their earlier texts.
  center_red = found.centers[0];
  center_green = found.centers[1];
  center_blue = found.centers[2];
  if (!_validate_and_clamp_centers()) {
    logger->error("Channel center validation failed after find");
    return;
  }
  logger->info("Setting center_red to: {}", centre_text(*center_red));
  logger->info("center_red[0]={}, center_red[1]={}", center_red->first, center_red->second);
  logger->info("Setting redCenterLabel to: {}",
               center_label_text("red", center_red->first, center_red->second).toStdString());
  align_tab->update_center_labels(*center_red, *center_green, *center_blue);
  // The casts give the list one element type. repaint() draws at once, where a plain update would
  // wait for the event loop.
  for (QWidget* label : {static_cast<QWidget*>(align_tab->redCenterLabel),
                         static_cast<QWidget*>(align_tab->greenCenterLabel),
                         static_cast<QWidget*>(align_tab->blueCenterLabel)})
    label->repaint();
  logger->info("Setting text fields: X={}, Y={}", center_red->first, center_red->second);
  const std::pair<QLineEdit*, int64_t> entries[6] = {
      {rgb_tab->redChannelXTextEdit, center_red->first},
      {rgb_tab->redChannelYTextEdit, center_red->second},
      {rgb_tab->greenChannelXTextEdit, center_green->first},
      {rgb_tab->greenChannelYTextEdit, center_green->second},
      {rgb_tab->blueChannelXTextEdit, center_blue->first},
      {rgb_tab->blueChannelYTextEdit, center_blue->second}};
  for (const auto& [edit, value] : entries) edit->setText(QString::number(value));
  rgb_tab->redChannelXTextEdit->repaint();
  rgb_tab->redChannelYTextEdit->repaint();
  logger->info("Channel centers found and UI updated: R={}, G={}, B={}", centre_text(*center_red),
               centre_text(*center_green), centre_text(*center_blue));
}

// Aligns the channels on the current frame, starting from the typed centres. Three planes are
// prepared according to the mode, the alignment returns moved centres, and these are clamped,
// shown and applied through saveImageCenters().
void Pelorix_GUI::calibrateImageCenters() {
  const auto input = centre_search_input(*this, true);
  if (!input) return;
  const auto& [frame, size] = *input;
  const calibration::Centers current{*center_red, *center_green, *center_blue};
  std::array<cv::Mat, 3> planes;
  if (manager->clr()) {
    try {
      planes = calibration::prepare_calibration_data_color(frame);
    } catch (const ValueError& e) {
      // The colour mode's display frame is not a colour frame (a mode change
      // under way): nothing to calibrate on.
      logger->error("Calibration failed: {}", e.what());
      message_widget->show_message("Calibration failed");
      return;
    }
  } else {
    // The windows are cut around the current centres. No value comes back when they cannot be
    // used, so this is tested before `planes` is filled.
    const auto windows = calibration::prepare_calibration_data_mono(frame, current, size);
    if (!windows) {
      message_widget->show_message("Invalid ROI - check channel positions");
      return;
    }
    planes = *windows;
  }
  // Kept apart from the members until the alignment has returned, so that an exception leaves the
  // working centres as they were read from the entries.
  calibration::Centers moved;
  try {
    moved =
        calibration::calibrate_channel_alignment(planes[0], planes[1], planes[2], current, true);
  } catch (const std::exception& e) {
    logger->error("Calibration failed: {}", e.what());
    message_widget->show_message("Calibration failed");
    return;
  }
  center_red = moved[0];
  center_green = moved[1];
  center_blue = moved[2];
  if (!_validate_and_clamp_centers()) {
    logger->error("Channel center validation failed after calibration");
    return;
  }
  align_tab->update_center_labels(*center_red, *center_green, *center_blue);
  logger->info("Channel centers calibrated: R=({}), G=({}), B=({})", centre_text(*center_red),
               centre_text(*center_green), centre_text(*center_blue));
  // The three centres are set, so saveImageCenters() reads none from the entries. Its second
  // clamping leaves values already in range as they are; it then writes the entries and applies
  // them.
  saveImageCenters();
}

}  // namespace pelorix::gui
