// The one log window: every formatted log line of the program arrives in
// appendLog, whether the window is shown or not. It keeps the newest
// LOG_WINDOW_MAX_LINES lines (the log file keeps them all).
#pragma once

#include <QPointer>
#include <QStringList>
#include <QTimer>

#include "GUI/windows/tool_window.hpp"

class QPlainTextEdit;
class QPushButton;

namespace pelorix::gui {

inline constexpr int LOG_WINDOW_MAX_LINES = 100000;

class LoggingWindow : public ToolWindow {
  Q_OBJECT

 public:
  // The one window: created (hidden) by the first call with `parent`; later
  // calls return it and ignore their parent.
  static LoggingWindow* instance(QWidget* parent = nullptr);

  // Callers use instance(); a separate window with its own cap serves tests.
  explicit LoggingWindow(QWidget* parent = nullptr, int max_lines = LOG_WINDOW_MAX_LINES);

  QPlainTextEdit* log_edit() const { return _logEdit; }
  QPushButton* scroll_bottom_button() const { return _scrollBottomButton; }
  QPushButton* clear_button() const { return _clearButton; }

  // Lines arrive one by one; they reach the editor together once control
  // returns to the event loop (or on flush), so a burst costs one re-layout
  // and one scroll instead of one per line.
  void flush();

 public slots:
  // Appends one line as a new paragraph, kept as plain text. The view follows
  // the end while it is at the bottom and stays where the user scrolled it otherwise.
  void appendLog(const QString& text);

 private:
  void _scroll_to_bottom();
  void _clear();

  static QPointer<LoggingWindow> _instance;

  QPlainTextEdit* _logEdit;
  QPushButton* _scrollBottomButton;
  QPushButton* _clearButton;
  QStringList pending_;
  QTimer flush_timer_;
};

}  // namespace pelorix::gui
