// Windows within the screen: every window the program opens takes at most
// 90 % of the available geometry of its screen, down to 1280 x 720, and
// content that can be larger than that scrolls inside it.
#pragma once

#include <QRect>
#include <QScrollArea>
#include <QSize>
#include <optional>

#include "GUI/widgets/dialog_hook.hpp"

class QLayout;
class QWidget;

namespace pelorix::gui {

// The available geometry of the screen `window` shows on (the primary
// screen's when there is none). Replaceable, so that a test can put the
// windows on a screen of a given size.
using ScreenGeometrySignature = QRect(const QWidget* window);
QRect available_screen_geometry(const QWidget* window);
DialogHook<ScreenGeometrySignature>& available_screen_geometry_hook();

// The room a window may take: 90 % of that geometry.
QSize window_room(const QWidget* window);

// Keeps a top-level window within its room: on every show it is shrunk into
// the room where it is larger, and a minimum size above the room is lowered
// to it. With `wanted`, its first show gives it that size, grown to what its
// layout asks for (a window that sizes itself, or restores a stored
// geometry, passes none). Calling it again only changes `wanted`.
void fit_to_screen(QWidget* window, std::optional<QSize> wanted = std::nullopt);

// A frameless scroll area that asks for the whole of its content: the window
// is as large as the content where the screen has room, and the content
// scrolls where it has not.
class ScreenFitScrollArea : public QScrollArea {
  Q_OBJECT

 public:
  explicit ScreenFitScrollArea(QWidget* parent = nullptr);
  QSize sizeHint() const override;
};

// A ScreenFitScrollArea over `content`, which gets a widget of its own.
ScreenFitScrollArea* scroll_area_for(QLayout* content, QWidget* parent);

// Puts the windows on a screen of that geometry while it lives.
class ScopedScreenGeometry : public ScopedDialogHook<ScreenGeometrySignature> {
 public:
  explicit ScopedScreenGeometry(QRect geometry)
      : ScopedDialogHook(available_screen_geometry_hook(),
                         [geometry](const QWidget*) { return geometry; }) {}
};

}  // namespace pelorix::gui
