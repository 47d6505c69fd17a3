// The frameless start-up window: logo, version, a status line and a progress
// bar, on top of everything until camera discovery has finished.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

class QLabel;
class QProgressBar;

namespace pelorix::gui {

inline constexpr int SPLASH_WIDTH = 520;
inline constexpr int SPLASH_LOGO_WIDTH = 400;
inline constexpr const char* VERSION_LABEL_TEXT = "Pelorix v6.5.3";

// Where a window of `size` stands centred in `available` (integer division
// rounding down; not clamped, so a larger window overhangs on both sides).
QPoint centred_position(const QRect& available, const QSize& size);

class SplashWindow : public QWidget {
  Q_OBJECT

 public:
  // Built and centred on the primary screen, not yet shown; deleted when closed.
  explicit SplashWindow(QWidget* parent = nullptr);

  // Sets the bar to `value` (truncated, clamped to 0..100) and the status
  // line, then lets pending events run so the splash repaints. Callers must
  // allow for that re-entry.
  void set_progress(double value, const QString& status);
  // Closes (and so destroys) the splash; the main window is not used.
  void finish(QWidget* main_window);
  // Whether the user closed it (through the window manager); it is then
  // hidden, and destroyed only by finish().
  bool closed_by_user() const { return _closed_by_user; }

  QLabel* logo_label() const { return _logo_label; }
  QLabel* version_label() const { return _version_label; }
  QLabel* status_label() const { return _status_label; }
  QProgressBar* progress_bar() const { return _progress; }

 signals:
  // The user has just closed it.
  void user_closed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _center_on_primary_screen();

  bool _finishing = false;
  bool _closed_by_user = false;

  QLabel* _logo_label;
  QLabel* _version_label;
  QLabel* _status_label;
  QProgressBar* _progress;
};

}  // namespace pelorix::gui
