// The one dark look of every window: named colours, the application
// stylesheet, fixed layout sizes and fonts, and the re-styling of a window
// that moves to another screen. Also the GUI's shared layout constants, the
// package paths it uses and its small camera-model table.
#pragma once

#include <QFont>
#include <QString>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "package_root.hpp"

class QScreen;
class QWidget;

namespace pelorix::gui {

// Colours, each "#rrggbb".
inline constexpr const char* CORVANE_RED = "#d44b38";
inline constexpr const char* CORVANE_RED_HOVER = "#e55b48";
inline constexpr const char* CORVANE_RED_PRESSED = "#c43b28";
inline constexpr const char* CORVANE_RED_DIM = "#8a3124";
inline constexpr const char* BACKGROUND_DARK = "#1e1e1e";
inline constexpr const char* BACKGROUND_MEDIUM = "#2d2d2d";
inline constexpr const char* BACKGROUND_LIGHT = "#3c3c3c";
inline constexpr const char* BACKGROUND_HOVER = "#4a4a4a";
inline constexpr const char* TEXT_PRIMARY = "#e0e0e0";
inline constexpr const char* TEXT_SECONDARY = "#a0a0a0";
inline constexpr const char* TEXT_DISABLED = "#606060";
inline constexpr const char* BORDER_COLOR = "#555555";
inline constexpr const char* SCROLLBAR_BG = "#2d2d2d";
inline constexpr const char* SCROLLBAR_HANDLE = "#555555";

// Status colours of labels and notes.
inline constexpr const char* STATUS_OK = "#4CAF50";
inline constexpr const char* STATUS_WARNING = "#FF9800";
inline constexpr const char* STATUS_ERROR = "#F44336";
inline constexpr const char* STATUS_INFO = "#2196F3";
inline constexpr const char* STATUS_NOTE = "#888888";

// The program does no scaling of its own (Qt's high-DPI support does it).
inline constexpr double get_dpi_scale() { return 1.0; }

// The size as a whole number, truncated toward zero; no scale factor.
// A value that is not a finite number in int range is a ValueError.
constexpr int get_scaled_size(double base_size) {
  if (!(base_size > -2147483649.0 && base_size < 2147483648.0))
    throw ValueError("cannot convert " + std::to_string(base_size) + " to an integer size");
  return static_cast<int>(base_size);
}

// A new "Segoe UI" font of that point size, bold when asked. Where the family
// is not installed, fontconfig picks a sans-serif substitute.
QFont get_responsive_font(int base_size, bool bold = false);

// The fixed layout sizes (pixels) and fonts; a new table on every call.
struct ResponsiveSizes {
  int button_height;
  int button_width;
  int button_icon_size;
  int input_height;
  int spacing_small;
  int spacing_medium;
  int spacing_large;
  QFont font_normal;  // 10 pt
  QFont font_header;  // 12 pt bold
  QFont font_large;   // 14 pt bold
};
ResponsiveSizes get_responsive_sizes();

// The application-wide dark stylesheet, built anew on every call.
QString get_dark_theme_stylesheet();

// A dark native title bar is a Windows effect; elsewhere this does nothing
// (and, unlike asking for the native handle, creates no native window).
void set_dark_titlebar(QWidget* widget);

// Re-styles `window` whenever its native window moves to another screen.
// Needs the native window: before the window was first shown this connects
// nothing. Each call adds one more connection, so call it once per window.
void enable_screen_change_handling(QWidget* window);

namespace detail {
// What the screen-change connection runs: sets the window's own stylesheet
// afresh (empty, then the same text) and the title bar again.
void on_screen_changed(QWidget* window, QScreen* new_screen);
}  // namespace detail

// Layout constants shared by the windows, docks and dialogs. The spacings
// are deliberately smaller than their names say.
inline constexpr int WIDGET_SPACING = get_scaled_size(6);
inline constexpr int WIDGET_HEADER_SPACING = get_scaled_size(12);
inline constexpr int SETTINGS_BUTTON_HEIGHT = get_scaled_size(26);
inline constexpr int SETTINGS_BUTTON_WIDTH = get_scaled_size(110);
inline constexpr int SPACING_5 = get_scaled_size(4);
inline constexpr int SPACING_10 = get_scaled_size(6);
inline constexpr int SPACING_15 = get_scaled_size(6 * 1.5);
inline constexpr int SPACING_20 = get_scaled_size(12);
inline constexpr int BUTTON_HEIGHT = get_scaled_size(32);
inline constexpr int BUTTON_WIDTH = get_scaled_size(110);

// The shared label fonts: one object each for the life of the process
// (create the QApplication first).
const QFont& LABEL_FONT();         // "Segoe UI" 10 pt
const QFont& LABEL_HEADER_FONT();  // "Segoe UI" 12 pt bold
const QFont& LABEL_LARGE_FONT();   // "Segoe UI" 14 pt bold

// Package paths the windows use.
using package::PELORIX_DIR;
using package::SAVE_IMAGE_PATH;
using package::SETTINGS_PATH;

// Known camera models: name, serial numbers, sensor columns (Nx) and rows (Ny).
struct CameraModel {
  std::vector<std::string> serial_numbers;
  int Nx;
  int Ny;
};
const std::vector<std::pair<std::string, CameraModel>>& PLX_CAMERAS();

}  // namespace pelorix::gui
