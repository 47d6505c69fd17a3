/*
 * Gathers log lines in `pending_` and moves them to the editor in batches. appendLog queues a line
 * and arms `flush_timer_`; flush, run by the timer or by _scroll_to_bottom, inserts the queue as
 * one text, and _clear discards queue and text alike. Neither queue nor timer is locked, so these
 * methods must run in the window's own thread.
 */
#include "GUI/windows/logging_window.hpp"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>

#include "GUI/theme.hpp"

namespace pelorix::gui {

QPointer<LoggingWindow> LoggingWindow::_instance;

LoggingWindow* LoggingWindow::instance(QWidget* parent) {
  if (!_instance) _instance = new LoggingWindow(parent);
  return _instance;
}

LoggingWindow::LoggingWindow(QWidget* parent, int max_lines)
    : ToolWindow(QStringLiteral("LoggingWindow"), parent) {
  setWindowTitle(QStringLiteral("Pelorix Logging"));
  setMinimumSize(400, 200);
  resize(1040, 520);
  set_dark_titlebar(this);

  auto* central = new QWidget();
  setCentralWidget(central);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(4);

  // A plain-text editor: it drops the oldest lines at the cap without laying
  // out the whole text again, and shows a line exactly as logged.
  _logEdit = new QPlainTextEdit();
  _logEdit->setReadOnly(true);
  // The cap counts text blocks, so an entry containing line breaks uses up several. Zero or a
  // negative number means no cap.
  _logEdit->setMaximumBlockCount(max_lines);
  _logEdit->setFont(get_responsive_font(9));
  _logEdit->setStyleSheet(
      QStringLiteral(
          "QPlainTextEdit { background-color: %1; color: %2; border: 1px solid #333333; }")
          .arg(BACKGROUND_DARK, TEXT_PRIMARY));
  layout->addWidget(_logEdit);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(6);
  _scrollBottomButton = new QPushButton(QStringLiteral("Scroll to Bottom"));
  _clearButton = new QPushButton(QStringLiteral("Clear"));
  for (QPushButton* b : {_scrollBottomButton, _clearButton}) {
    b->setFont(get_responsive_font(9));
    b->setFixedHeight(get_scaled_size(26));
    buttons->addWidget(b);
  }
  buttons->addStretch();
  connect(_scrollBottomButton, &QPushButton::clicked, this, &LoggingWindow::_scroll_to_bottom);
  connect(_clearButton, &QPushButton::clicked, this, &LoggingWindow::_clear);
  layout->addLayout(buttons);

  setStyleSheet(QStringLiteral("QMainWindow { background-color: %1; }").arg(BACKGROUND_MEDIUM));

  flush_timer_.setSingleShot(true);
  flush_timer_.setInterval(0);
  connect(&flush_timer_, &QTimer::timeout, this, &LoggingWindow::flush);

  _restore_geometry();
}

void LoggingWindow::appendLog(const QString& text) {
  pending_.append(text);
  // A timer already running covers this line too.
  if (!flush_timer_.isActive()) flush_timer_.start();
}

void LoggingWindow::flush() {
  // A direct call may come while the timer is armed; stopping it saves an empty second run.
  flush_timer_.stop();
  if (pending_.isEmpty()) return;
  QScrollBar* bar = _logEdit->verticalScrollBar();
  // Read before the insertion, which raises the maximum: at 40 of 40, three more lines make it 40
  // of 43, and the view would no longer count as being at the bottom.
  const bool at_bottom = bar->value() >= bar->maximum();
  // A cursor of its own leaves the user's cursor and selection alone.
  QTextCursor cursor(_logEdit->document());
  cursor.beginEditBlock();
  cursor.movePosition(QTextCursor::End);
  // The first line goes into the empty document's one block, as append does.
  if (!_logEdit->document()->isEmpty()) cursor.insertBlock();
  cursor.insertText(pending_.join(QChar('\n')));
  cursor.endEditBlock();
  pending_.clear();
  if (at_bottom) bar->setValue(bar->maximum());
}

void LoggingWindow::_scroll_to_bottom() {
  // Lines still queued must be in the editor first, or the scroll would stop short of them.
  flush();
  _logEdit->verticalScrollBar()->setValue(_logEdit->verticalScrollBar()->maximum());
}

void LoggingWindow::_clear() {
  // Without this, lines logged before the click would appear after the text was cleared.
  pending_.clear();
  flush_timer_.stop();
  _logEdit->clear();
}

}  // namespace pelorix::gui
