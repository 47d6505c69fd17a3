// The pure geometry of the views: how a view turns and mirrors its frame,
// how points and sizes map between frame coordinates and the turned view's
// ("visual") coordinates, display-crop clamping, and the number parsing of
// the geometry entries. Free functions, so that each is tested on its own;
// the main window's operations (main_widget_geometry*.cpp) use them, with
// two helpers of their entries declared first.
//
// Frame coordinates: (row, column), row 0 at the top, before any turn or
// flip. Visual coordinates: those of the frame turned as the view turns it
// (clockwise on screen at 90, counter-clockwise at 270); flips play no part.
#pragma once

#include <QString>
#include <QStringList>
#include <QTransform>
#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "tools/crop_utils.hpp"

class QLineEdit;

namespace pelorix::gui {

class RGBTab;

// The RGB tab's eight channel entries: red X, Y, green X, Y, blue X, Y,
// width, height.
std::array<QLineEdit*, 8> channel_entries(const RGBTab& tab);

}  // namespace pelorix::gui

namespace pelorix::gui::geometry {

using Pair = std::pair<int64_t, int64_t>;
// (centre row, centre column, height, width)
using Crop = std::array<int64_t, 4>;

// The view's transform: mirrored (-1) on each flipped axis, then turned by
// `rotation` degrees; a source pixel is turned first, then mirrored in the
// turned image's axes. On screen (y down) a positive angle turns clockwise.
QTransform view_transform(int rotation, bool flip_h, bool flip_v);

// `src` turned and mirrored as `transform` shows it, into `dst`, with
// OpenCV's flips and transposes; false (dst untouched) for a transform that
// is no quarter turn or mirror. Same pixels as QImage::transformed.
bool turn_frame(const cv::Mat& src, cv::Mat& dst, const QTransform& transform);

// Point maps for a frame of orig_h rows and orig_w columns; each inverts the
// other. Angles other than 0, 90, 180 and 270 map points unchanged.
//   angle  frame (r, c) -> visual       visual (r, c) -> frame
//   90     (c, H-1-r)                   (H-1-c, r)
//   180    (H-1-r, W-1-c)               (H-1-r, W-1-c)
//   270    (W-1-c, r)                   (c, W-1-r)
Pair original_to_visual_coords(int64_t orig_row, int64_t orig_col, int64_t orig_h, int64_t orig_w,
                               int64_t rotation);
Pair visual_to_original_coords(int64_t visual_row, int64_t visual_col, int64_t orig_h,
                               int64_t orig_w, int64_t rotation);
// (height, width) swapped at 90 and 270, unchanged otherwise; both directions.
Pair swap_for_rotation(int64_t height, int64_t width, int64_t rotation);

// A crop typed in a turned view's coordinates as the frame crop that selects
// the same pixels, and back: the rectangle is mapped corner by corner, so an
// even size keeps its extra row or column on the side the view shows it.
// Sizes below 1 map their centre only (the size swapped at 90 and 270).
Crop visual_crop_to_frame(const Crop& visual, Pair frame_size, int64_t rotation);
Crop frame_crop_to_visual(const Crop& frame_crop, Pair frame_size, int64_t rotation);

// A crop made to fit a frame of (rows, columns): centre inside the frame,
// size at least 1 and at most the frame (the rectangle may still reach past
// an edge; its range is cut there).
Crop clamp_crop(const Crop& crop, Pair frame_size);
// The crop's half-open ranges around its centre, then cut to a frame of
// (rows, columns); an empty range becomes the whole frame along that axis.
CropSlice crop_slice(const Crop& crop, Pair frame_size);
// `slice` cut to a frame of (rows, columns); an empty range becomes the
// whole frame along that axis.
CropSlice clamp_slice(const CropSlice& slice, int64_t rows, int64_t columns);

// A decimal whole number with an optional sign and blanks around it (C
// locale); none for anything else, an empty text included.
std::optional<int64_t> parse_entry_int(const QString& text);
// An entry of the RGB tab: `if_empty` for an empty text (blanks are not
// empty), else parse_entry_int.
std::optional<int64_t> entry_int_or(const QString& text, int64_t if_empty);
// The display-crop entries' reading: empty or blank text gives `fallback`
// silently; other text that is no whole number gives `fallback` after the
// warning "Invalid integer input '<text>', using default <fallback>".
int64_t safe_int(const QString& text, int64_t fallback, const log::Logger& logger);

// v // 2 as Python has it (toward minus infinity): half a channel size.
inline int64_t floor_div2(int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

// Whether a channel of `size` pixels fits a frame of `frame` pixels along
// one axis: its centre can be placed half a channel from both edges.
inline bool channel_fits(int64_t size, int64_t frame) { return 2 * floor_div2(size) <= frame; }

// Log texts: "(a, b)" and "(a, b, c, d)".
std::string pair_text(Pair p);
std::string quad_text(const std::array<int64_t, 4>& q);

}  // namespace pelorix::gui::geometry
