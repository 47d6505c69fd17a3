/*
 * Supplies the dark look of the GUI: one style sheet for the widgets, a few shared fonts and a
 * small table of camera models. The sheet is a text template whose @NAME@ tokens are replaced by
 * colours, sizes and image paths on each request. The images come from a compiled-in resource,
 * which is registered before the text is handed out. Fonts and the camera table are built on first
 * use and then kept for the process, so callers receive references that stay valid. A separate
 * hook applies a window's sheet again when the window moves to another screen.
 */
#include "GUI/theme.hpp"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

// The check mark image lives in a resource of this static library; its
// initialiser must be pulled in by name, from the global namespace.
static void init_theme_resources() {
  // The static's initialiser runs once, on the first call, and C++ makes that hold across threads
  // too. Later calls cost no more than a check, so the function can be called before every use of
  // the resource.
  static const bool done = [] {
    // Without this reference the linker may leave the resource object out of the program, and the
    // ":/pelorix/theme/..." paths would then find nothing. The argument is the resource file's
    // base name, so renaming that file means changing it here as well.
    Q_INIT_RESOURCE(theme);
    return true;
  }();
  (void)done;
}

namespace pelorix::gui {

// The size goes to QFont in points and is not passed through get_scaled_size(), unlike the
// pixel-like sizes in get_responsive_sizes(). Points are already turned into pixels according to
// the display's DPI, so scaling here would enlarge the text twice.
QFont get_responsive_font(int base_size, bool bold) {
  QFont font(QStringLiteral("Segoe UI"), base_size);
  // Matters only where Segoe UI is not installed: font matching then prefers some other sans-serif
  // family.
  font.setStyleHint(QFont::SansSerif);
  if (bold) font.setBold(true);
  return font;
}

ResponsiveSizes get_responsive_sizes() {
  // The values are matched to the members of ResponsiveSizes by position: seven scaled sizes
  // first, then three fonts. The sizes come from the same function and have one type, so the
  // compiler would not notice two of them changing places. A new member needs its value at the
  // same position here.
  return ResponsiveSizes{
      get_scaled_size(32),           get_scaled_size(110),    get_scaled_size(26),
      get_scaled_size(24),           get_scaled_size(4),      get_scaled_size(6),
      get_scaled_size(12),           get_responsive_font(10), get_responsive_font(12, true),
      get_responsive_font(14, true),
  };
}

namespace {

// One call of get_responsive_sizes, kept for the process: the shared fonts.
const ResponsiveSizes& package_sizes() {
  // Built at the first call rather than at program start, so no font is created during static
  // initialisation. The values are then frozen: if the scale changes later, get_responsive_sizes()
  // works out new sizes, but this copy and the fonts taken from it stay as they were.
  static const ResponsiveSizes sizes = get_responsive_sizes();
  return sizes;
}

// The stylesheet's rules, in order; @NAME@ stands for a colour or a fixed size.
constexpr const char* kStylesheetTemplate = R"(
/* global settings */
QWidget {
    background-color: @BACKGROUND_DARK@;
    color: @TEXT_PRIMARY@;
    font-family: 'Segoe UI', Arial, sans-serif;
    font-size: @font_normal@;
}

/* main window */
QMainWindow {
    background-color: @BACKGROUND_DARK@;
}
QMainWindow::separator {
    background-color: @BORDER_COLOR@;
    width: 1px;
    height: 1px;
}

/* dock widgets */
QDockWidget {
    background-color: @BACKGROUND_MEDIUM@;
    titlebar-close-icon: url(close.png);
    titlebar-normal-icon: url(float.png);
}
QDockWidget::title {
    background-color: @BACKGROUND_LIGHT@;
    color: @TEXT_PRIMARY@;
    padding: 5px;
    font-weight: bold;
    font-size: @font_header@;
    border-bottom: 2px solid @CORVANE_RED@;
}
QDockWidget::close-button, QDockWidget::float-button {
    background-color: @BACKGROUND_LIGHT@;
    border: none;
    padding: 4px;
}
QDockWidget::close-button:hover, QDockWidget::float-button:hover {
    background-color: @BACKGROUND_HOVER@;
}

/* buttons */
QPushButton {
    background-color: @BACKGROUND_LIGHT@;
    color: @TEXT_PRIMARY@;
    border: 1px solid @BORDER_COLOR@;
    border-radius: 4px;
    padding: 4px 10px;
    min-height: @btn_min_h@;
    font-size: @font_normal@;
}
QPushButton:hover {
    background-color: @BACKGROUND_HOVER@;
    border-color: @CORVANE_RED@;
}
QPushButton:pressed {
    background-color: @CORVANE_RED_PRESSED@;
    border-color: @CORVANE_RED@;
}
QPushButton:disabled {
    background-color: @BACKGROUND_MEDIUM@;
    color: @TEXT_DISABLED@;
    border-color: @BORDER_COLOR@;
}
QPushButton#button_discover, QPushButton#button_live_view, QPushButton#button_capture, QPushButton#button_save {
    background-color: @CORVANE_RED@;
    color: white;
    font-weight: bold;
    border: none;
    min-width: @btn_primary_w@;
    min-height: @btn_primary_h@;
    font-size: @font_header@;
}
QPushButton#button_discover:hover, QPushButton#button_live_view:hover, QPushButton#button_capture:hover, QPushButton#button_save:hover {
    background-color: @CORVANE_RED_HOVER@;
}
QPushButton#button_discover:pressed, QPushButton#button_live_view:pressed, QPushButton#button_capture:pressed, QPushButton#button_save:pressed {
    background-color: @CORVANE_RED_PRESSED@;
}
QPushButton#button_discover:disabled, QPushButton#button_live_view:disabled, QPushButton#button_capture:disabled, QPushButton#button_save:disabled {
    background-color: @BACKGROUND_LIGHT@;
    color: @TEXT_DISABLED@;
    border: 1px solid @BORDER_COLOR@;
}
QPushButton#button_stop_camera {
    background-color: #c44;
    color: white;
    font-weight: bold;
    border: none;
    min-width: @btn_primary_w@;
    min-height: @btn_primary_h@;
    font-size: @font_header@;
}
QPushButton#button_stop_camera:hover {
    background-color: #d55;
}
QPushButton#button_stop_camera:pressed {
    background-color: #b33;
}
QPushButton#button_stop_camera:disabled {
    background-color: @BACKGROUND_LIGHT@;
    color: @TEXT_DISABLED@;
    border: 1px solid @BORDER_COLOR@;
}
QPushButton#button_undock, QPushButton#button_redock, QPushButton#button_native_size {
    background-color: @BACKGROUND_LIGHT@;
    color: @TEXT_PRIMARY@;
    font-weight: bold;
    border: 1px solid #555555;
    min-width: @btn_primary_w@;
    min-height: @btn_primary_h@;
    font-size: @font_header@;
}
QPushButton#button_undock:hover, QPushButton#button_redock:hover, QPushButton#button_native_size:hover {
    background-color: #555555;
    color: white;
}
QPushButton#button_undock:pressed, QPushButton#button_redock:pressed, QPushButton#button_native_size:pressed {
    background-color: #666666;
}
QPushButton[objectName*="settings"] {
    background-color: @BACKGROUND_LIGHT@;
    border: 1px solid @BORDER_COLOR@;
    border-radius: 4px;
    padding: 4px;
}
QPushButton[objectName*="settings"]:hover {
    background-color: @BACKGROUND_HOVER@;
    border-color: @CORVANE_RED@;
}

/* labels */
QLabel {
    background-color: transparent;
    color: @TEXT_PRIMARY@;
    border: none;
}
QLabel[objectName*="image"] {
    background-color: @BACKGROUND_DARK@;
    border: 1px solid @BORDER_COLOR@;
}

/* line edits */
QLineEdit {
    background-color: @BACKGROUND_LIGHT@;
    color: @TEXT_PRIMARY@;
    border: 1px solid @BORDER_COLOR@;
    border-radius: 4px;
    padding: 4px;
    selection-background-color: @CORVANE_RED@;
    selection-color: white;
}
QLineEdit:focus {
    border: 2px solid @CORVANE_RED@;
}
QLineEdit:disabled {
    background-color: @BACKGROUND_MEDIUM@;
    color: @TEXT_DISABLED@;
}

/* text edit */
QTextEdit {
    background-color: @BACKGROUND_LIGHT@;
    color: @TEXT_PRIMARY@;
    border: 1px solid @BORDER_COLOR@;
    border-radius: 4px;
    padding: 4px;
    selection-background-color: @CORVANE_RED@;
    selection-color: white;
    font-family: 'Consolas', 'Courier New', monospace;
    font-size: @font_mono@;
    line-height: 1.4;
}
QTextEdit:focus {
    border: 2px solid @CORVANE_RED@;
}

/* combo box */
QComboBox {
    background-color: @BACKGROUND_LIGHT@;
    color: @TEXT_PRIMARY@;
    border: 1px solid @BORDER_COLOR@;
    border-radius: 4px;
    padding: 4px;
    min-height: 18px;
}
QComboBox:hover {
    border-color: @CORVANE_RED@;
}
QComboBox:focus {
    border: 2px solid @CORVANE_RED@;
}
QComboBox::drop-down {
    border: none;
    width: 20px;
}
QComboBox::down-arrow {
    image: url(@ARROW_DOWN@);
    width: 10px;
    height: 6px;
    margin-right: 5px;
}
QComboBox QAbstractItemView {
    background-color: @BACKGROUND_LIGHT@;
    color: @TEXT_PRIMARY@;
    border: 1px solid @CORVANE_RED@;
    selection-background-color: @CORVANE_RED@;
    selection-color: white;
    outline: none;
}

/* list widget */
QListWidget {
    background-color: @BACKGROUND_LIGHT@;
    color: @TEXT_PRIMARY@;
    border: 1px solid @BORDER_COLOR@;
    border-radius: 4px;
    outline: none;
}
QListWidget::item {
    padding: 4px;
    border-bottom: 1px solid @BACKGROUND_MEDIUM@;
}
QListWidget::item:selected {
    background-color: @CORVANE_RED@;
    color: white;
    border: none;
}
QListWidget::item:hover {
    background-color: @BACKGROUND_HOVER@;
}
QListWidget:focus {
    border: 2px solid @CORVANE_RED@;
}

/* item views: alternate rows */
QAbstractItemView {
    alternate-background-color: @BACKGROUND_MEDIUM@;
}

/* check boxes */
QCheckBox {
    background-color: transparent;
    color: @TEXT_PRIMARY@;
    spacing: 6px;
}
QCheckBox::indicator {
    width: @checkbox_sz@;
    height: @checkbox_sz@;
    border: 2px solid @BORDER_COLOR@;
    border-radius: 3px;
    background-color: @BACKGROUND_LIGHT@;
}
QCheckBox::indicator:hover {
    border-color: @CORVANE_RED@;
}
QCheckBox::indicator:checked {
    background-color: @CORVANE_RED@;
    border-color: @CORVANE_RED@;
    image: url(@CHECK_MARK@);
}
QCheckBox:disabled {
    color: @TEXT_DISABLED@;
}
QCheckBox::indicator:disabled {
    background-color: @BACKGROUND_MEDIUM@;
    border-color: @BORDER_COLOR@;
}

/* radio buttons */
QRadioButton {
    background-color: transparent;
    color: @TEXT_PRIMARY@;
    spacing: 8px;
    padding: 4px;
}
QRadioButton::indicator {
    width: @radio_sz@;
    height: @radio_sz@;
    border: 2px solid @CORVANE_RED@;
    border-radius: 10px;
    background-color: @BACKGROUND_DARK@;
}
QRadioButton::indicator:hover {
    border-color: @CORVANE_RED_HOVER@;
    background-color: @BACKGROUND_LIGHT@;
}
QRadioButton::indicator:checked {
    background-color: @CORVANE_RED@;
    border: 3px solid @CORVANE_RED@;
}
QRadioButton:disabled {
    color: @TEXT_DISABLED@;
}
QRadioButton::indicator:disabled {
    background-color: @BACKGROUND_MEDIUM@;
    border-color: @BORDER_COLOR@;
}

/* tab widget */
QTabWidget::pane {
    background-color: @BACKGROUND_MEDIUM@;
    border: 1px solid @BORDER_COLOR@;
    border-radius: 4px;
    top: -1px;
}
QTabBar::tab {
    background-color: @BACKGROUND_LIGHT@;
    color: @TEXT_SECONDARY@;
    border: 1px solid @BORDER_COLOR@;
    border-bottom: none;
    border-top-left-radius: 4px;
    border-top-right-radius: 4px;
    padding: 5px 10px;
    margin-right: 2px;
}
QTabBar::tab:selected {
    background-color: @BACKGROUND_MEDIUM@;
    color: @TEXT_PRIMARY@;
    border-bottom: 2px solid @CORVANE_RED@;
}
QTabBar::tab:hover:!selected {
    background-color: @BACKGROUND_HOVER@;
}
QTabBar::close-button {
    image: url(@CLOSE_MARK@);
    subcontrol-position: right;
    padding: 2px;
    min-width: 12px;
    min-height: 12px;
    border-radius: 3px;
    margin: 2px;
}
QTabBar::close-button:hover {
    background-color: #c44;
}

/* scrollbars */
QScrollArea {
    background-color: @BACKGROUND_MEDIUM@;
    border: 1px solid @BORDER_COLOR@;
    border-radius: 4px;
}
QScrollBar:vertical {
    background-color: @SCROLLBAR_BG@;
    width: @scrollbar_w@;
    border: none;
}
QScrollBar::handle:vertical {
    background-color: @SCROLLBAR_HANDLE@;
    min-height: 20px;
    border-radius: 6px;
    margin: 2px;
}
QScrollBar::handle:vertical:hover {
    background-color: @CORVANE_RED@;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    height: 0px;
}
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical {
    background: none;
}
QScrollBar:horizontal {
    background-color: @SCROLLBAR_BG@;
    height: @scrollbar_w@;
    border: none;
}
QScrollBar::handle:horizontal {
    background-color: @SCROLLBAR_HANDLE@;
    min-width: 20px;
    border-radius: 6px;
    margin: 2px;
}
QScrollBar::handle:horizontal:hover {
    background-color: @CORVANE_RED@;
}
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal {
    width: 0px;
}
QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal {
    background: none;
}

/* tooltips */
QToolTip {
    background-color: @BACKGROUND_LIGHT@;
    color: @TEXT_PRIMARY@;
    border: 1px solid @CORVANE_RED@;
    border-radius: 4px;
    padding: 4px;
}

/* menu bar */
QMenuBar {
    background-color: @BACKGROUND_MEDIUM@;
    color: @TEXT_PRIMARY@;
    border-bottom: 1px solid @BORDER_COLOR@;
}
QMenuBar::item {
    padding: 4px 8px;
    background-color: transparent;
}
QMenuBar::item:selected {
    background-color: @CORVANE_RED@;
}
QMenu {
    background-color: @BACKGROUND_LIGHT@;
    color: @TEXT_PRIMARY@;
    border: 1px solid @BORDER_COLOR@;
}
QMenu::item {
    padding: 4px 16px;
}
QMenu::item:selected {
    background-color: @CORVANE_RED@;
    color: white;
}

/* status bar */
QStatusBar {
    background-color: @BACKGROUND_MEDIUM@;
    color: @TEXT_PRIMARY@;
    border-top: 1px solid @BORDER_COLOR@;
}

/* progress bar */
QProgressBar {
    background-color: @BACKGROUND_LIGHT@;
    border: 1px solid @BORDER_COLOR@;
    border-radius: 4px;
    text-align: center;
    color: @TEXT_PRIMARY@;
}
QProgressBar::chunk {
    background-color: @CORVANE_RED@;
    border-radius: 3px;
}

/* sliders */
QSlider::groove:horizontal {
    background-color: @BACKGROUND_LIGHT@;
    height: 4px;
    border-radius: 2px;
}
QSlider::handle:horizontal {
    background-color: @CORVANE_RED@;
    border: 2px solid @CORVANE_RED@;
    width: 12px;
    margin: -5px 0;
    border-radius: 6px;
}
QSlider::handle:horizontal:hover {
    background-color: @CORVANE_RED_HOVER@;
}
QSlider::sub-page:horizontal {
    background-color: @CORVANE_RED@;
    border-radius: 3px;
}

/* spin box */
QSpinBox, QDoubleSpinBox {
    background-color: @BACKGROUND_LIGHT@;
    color: @TEXT_PRIMARY@;
    border: 1px solid @BORDER_COLOR@;
    border-radius: 4px;
    padding: 4px;
}
QSpinBox:focus, QDoubleSpinBox:focus {
    border: 2px solid @CORVANE_RED@;
}
QSpinBox::up-button, QDoubleSpinBox::up-button {
    subcontrol-origin: border;
    subcontrol-position: top right;
    width: 16px;
    background-color: @BACKGROUND_LIGHT@;
    border-left: 1px solid @BORDER_COLOR@;
}
QSpinBox::down-button, QDoubleSpinBox::down-button {
    subcontrol-origin: border;
    subcontrol-position: bottom right;
    width: 16px;
    background-color: @BACKGROUND_LIGHT@;
    border-left: 1px solid @BORDER_COLOR@;
}
QSpinBox::up-arrow, QDoubleSpinBox::up-arrow {
    image: url(@ARROW_UP@);
    width: 8px;
    height: 5px;
}
QSpinBox::down-arrow, QDoubleSpinBox::down-arrow {
    image: url(@ARROW_DOWN@);
    width: 8px;
    height: 5px;
}
QSpinBox::up-button:hover, QDoubleSpinBox::up-button:hover, QSpinBox::down-button:hover, QDoubleSpinBox::down-button:hover {
    background-color: @CORVANE_RED@;
}

/* group box */
QGroupBox {
    font-weight: bold;
    font-size: @font_header@;
    border: 1px solid @BORDER_COLOR@;
    border-radius: 6px;
    margin-top: 10px;
    padding: 5px;
    padding-top: 10px;
    background-color: transparent;
}
QGroupBox::title {
    subcontrol-origin: margin;
    subcontrol-position: top left;
    left: 10px;
    padding: 0px 5px;
    color: @TEXT_PRIMARY@;
    background-color: @BACKGROUND_DARK@;
}
)";

// Qt 5.15 stylesheets draw nothing from a data URL, so the check mark (a
// 12 x 12 white stroke through (10,3), (4.5,8.5), (2,6)) is a resource.
constexpr const char* kCheckMarkResource = ":/pelorix/theme/checkmark.svg";
// Arrows and the tab close mark are images too: Qt draws a bordered empty
// box as a bar, not as the triangle a browser would show.
constexpr const char* kArrowDownResource = ":/pelorix/theme/arrow_down.svg";
// Used by the spin boxes alone, whereas the down arrow serves both combo boxes and spin boxes. The
// sheet draws both spin box arrows at 8 x 5 px, so the two images should keep matching shapes.
constexpr const char* kArrowUpResource = ":/pelorix/theme/arrow_up.svg";
// Drawn on the tab bar's close button. The hover rule changes only the background behind it, so
// the image has to stay readable on the plain tab colour and on red.
constexpr const char* kCloseMarkResource = ":/pelorix/theme/close.svg";

}  // namespace

// Builds the whole text anew on each call and applies it to nothing; the caller passes it to
// setStyleSheet(). Many rules pick widgets by object name: `#button_live_view` needs that exact
// name, while `[objectName*="settings"]` and `[objectName*="image"]` match any name containing the
// word. Renaming a widget can thus change its look without any error.
QString get_dark_theme_stylesheet() {
  // Comes first so that the image paths in the returned sheet can be resolved as soon as a caller
  // applies it.
  init_theme_resources();
  // The nine fixed sizes of the stylesheet (font_header is 11 pt here, not the
  // 12 pt of the layout fonts).
  const int font_normal = 10, font_header = 11, font_mono = 9, btn_min_h = 22, btn_primary_h = 28,
            btn_primary_w = 80, scrollbar_w = 8, checkbox_sz = 14, radio_sz = 16;
  // The unit is part of the replacement value, so the template must not write one after the token:
  // pt(11) yields "11pt".
  const auto pt = [](int v) { return QString::number(v) + QStringLiteral("pt"); };
  // Sizes of boxes are given in pixels, and some belong together with numbers written directly in
  // the template. The radio indicator is 16 px wide with a 2 px border on each side, 20 px in all,
  // and its fixed radius of 10 px makes that a circle. Changing radio_sz alone would spoil the
  // shape.
  const auto px = [](int v) { return QString::number(v) + QStringLiteral("px"); };
  // Each token carries its closing @, which keeps names with a common beginning apart:
  // "@CORVANE_RED@" does not match inside "@CORVANE_RED_HOVER@", so the order of the entries is
  // free. A new token in the template needs an entry here, spelled in the same case. Without one
  // it stays in the sheet as written, which is not valid style syntax. An entry whose token the
  // template does not use has no effect.
  const std::pair<const char*, QString> fields[] = {
      {"@CORVANE_RED@", CORVANE_RED},
      {"@CORVANE_RED_HOVER@", CORVANE_RED_HOVER},
      {"@CORVANE_RED_PRESSED@", CORVANE_RED_PRESSED},
      {"@BACKGROUND_DARK@", BACKGROUND_DARK},
      {"@BACKGROUND_MEDIUM@", BACKGROUND_MEDIUM},
      {"@BACKGROUND_LIGHT@", BACKGROUND_LIGHT},
      {"@BACKGROUND_HOVER@", BACKGROUND_HOVER},
      {"@TEXT_PRIMARY@", TEXT_PRIMARY},
      {"@TEXT_SECONDARY@", TEXT_SECONDARY},
      {"@TEXT_DISABLED@", TEXT_DISABLED},
      {"@BORDER_COLOR@", BORDER_COLOR},
      {"@SCROLLBAR_BG@", SCROLLBAR_BG},
      {"@SCROLLBAR_HANDLE@", SCROLLBAR_HANDLE},
      {"@CHECK_MARK@", kCheckMarkResource},
      {"@ARROW_DOWN@", kArrowDownResource},
      {"@ARROW_UP@", kArrowUpResource},
      {"@CLOSE_MARK@", kCloseMarkResource},
      {"@font_normal@", pt(font_normal)},
      {"@font_header@", pt(font_header)},
      {"@font_mono@", pt(font_mono)},
      {"@btn_min_h@", px(btn_min_h)},
      {"@btn_primary_h@", px(btn_primary_h)},
      {"@btn_primary_w@", px(btn_primary_w)},
      {"@scrollbar_w@", px(scrollbar_w)},
      {"@checkbox_sz@", px(checkbox_sz)},
      {"@radio_sz@", px(radio_sz)},
  };
  // Each byte becomes one character, so the template has to stay plain ASCII. A UTF-8 character
  // outside that range, even in a font name, would come out as several wrong ones.
  QString text = QString::fromLatin1(kStylesheetTemplate);
  // Replaces every occurrence of a token in one go: "font-size: @font_header@;" becomes
  // "font-size: 11pt;" in the dock titles, the primary buttons and the group boxes alike. Later
  // entries also search the text that earlier ones put in, so a value must not itself contain a
  // token.
  for (const auto& [token, value] : fields) text.replace(QLatin1String(token), value);
  return text;
}

// Has no effect, so it accepts any pointer, null included. on_screen_changed() still calls it as
// its last step, after the sheet is back in place.
void set_dark_titlebar(QWidget* /*widget*/) {}

namespace detail {
// Runs on each screen change reported through enable_screen_change_handling(). The window must not
// be null; that function has checked it before connecting. The new screen is ignored, because the
// same refresh is done whichever screen it is.
void on_screen_changed(QWidget* window, QScreen* /*new_screen*/) {
  // A copy taken before the sheet is cleared, since the next line would otherwise lose the text.
  // This is the window's own sheet only: if the style was set on the application, the copy is
  // empty and both calls below set an empty sheet.
  const QString sheet = window->styleSheet();
  window->setStyleSheet(QString());
  // Going from empty back to the full text makes Qt style the window and its children afresh, so
  // sizes that depend on the display are worked out again instead of being kept from the old
  // screen.
  window->setStyleSheet(sheet);
  set_dark_titlebar(window);
}
}  // namespace detail

// Call this once per window, after its native window exists. Each call adds one more connection,
// so a second call would make every screen change refresh the sheet twice.
void enable_screen_change_handling(QWidget* window) {
  if (!window) return;
  // A widget has no window handle until its native window is created, normally when it is first
  // shown.
  QWindow* handle = window->windowHandle();
  // Nothing is remembered for later: a call made too early returns silently, and the window does
  // not follow screen changes unless the function is called again.
  if (!handle) return;
  // The window is the context: once it is gone the connection goes with it.
  QObject::connect(handle, &QWindow::screenChanged, window,
                   [window](QScreen* screen) { detail::on_screen_changed(window, screen); });
}

// A function rather than a global object, so the font is created when first asked for. The
// reference points into the sizes kept by package_sizes() and stays valid until the program ends;
// copy the font before changing it.
const QFont& LABEL_FONT() { return package_sizes().font_normal; }
// Not the header size of the style sheet, which writes its own 11 pt. Where a sheet rule and a
// font set on the same widget disagree, Qt lets the sheet win, so this font may not show its own
// size on a widget styled by the dark theme.
const QFont& LABEL_HEADER_FONT() { return package_sizes().font_header; }
const QFont& LABEL_LARGE_FONT() { return package_sizes().font_large; }

// A vector of pairs keeps the entries in the order written here, but it does not prevent a name
// from appearing twice, and finding one means going through the list.
const std::vector<std::pair<std::string, CameraModel>>& PLX_CAMERAS() {
  // Built once on the first call and shared by all callers as a constant. The entry's 1440 and
  // 1080 equal the speed test's default frame size, but that default is a constant of its own, so
  // changing one does not change the other.
  static const std::vector<std::pair<std::string, CameraModel>> table = {
      {"Zelux", CameraModel{{"18825"}, 1440, 1080}},
  };
  return table;
}

}  // namespace pelorix::gui
