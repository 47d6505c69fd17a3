/*
 * Tests the log window's text handling, scrolling and lifetime, and the user settings store that
 * keeps its place. Appended lines reach the text edit later, so cases either flush the window or
 * let the event loop run before they look. The settings are shared by all windows and written in
 * the background, which is why the fixture clears the window's stored place and some cases flush
 * before reading the file.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QTextBlock>
#include <QTextDocument>
#include <QWindow>

#include "GUI/windows/logging_window.hpp"
#include "qt_printers.hpp"
#include "support/file_size_limit.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"
#include "restyle_counter.hpp"

namespace pelorix::gui {
namespace {

// Several rounds, because handling one event can queue another, such as a layout or scroll range
// update after text is inserted.
void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Flushes first, so lines still waiting to be inserted are part of the returned text.
QString text_of(LoggingWindow& w) {
  w.flush();
  return w.log_edit()->toPlainText();
}

class LogWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    flush_user_settings();  // no place an earlier case stored comes back after the removal
    QSettings("Corvane", "Pelorix").remove("LoggingWindow/geometry");
  }
};

TEST_F(LogWindow, OneInstanceWhoseParentStaysTheFirst) {
  QWidget first, second;
  LoggingWindow* w = LoggingWindow::instance(&first);
  EXPECT_EQ(LoggingWindow::instance(&second), w);
  EXPECT_EQ(w->parentWidget(), &first);
  EXPECT_FALSE(w->isVisible()) << "a new window is not shown";
  EXPECT_EQ(w->log_edit()->maximumBlockCount(), LOG_WINDOW_MAX_LINES);
  EXPECT_EQ(w->windowTitle(), "Pelorix Logging");
  EXPECT_EQ(w->minimumSize(), QSize(400, 200));
  // Holds only because SetUp removed the stored geometry.
  EXPECT_EQ(w->size(), QSize(1040, 520)) << "no stored geometry yet";
}

// The window dies with its parent, and the QPointer turns null at that moment. The next call must
// build a new window instead of returning the dead one; addresses are not compared, since the new
// object may reuse the old one.
TEST_F(LogWindow, InstanceIsRebuiltAfterItsParentWentAway) {
  QPointer<LoggingWindow> gone;
  {
    QWidget parent;
    gone = LoggingWindow::instance(&parent);
  }
  EXPECT_TRUE(gone.isNull());
  QWidget parent;
  EXPECT_NE(LoggingWindow::instance(&parent), nullptr);
}

TEST_F(LogWindow, CloseHidesAndKeepsEveryLine) {
  LoggingWindow w;
  w.show();
  w.appendLog("one");
  settle();
  w.close();
  EXPECT_TRUE(w.isHidden());
  w.appendLog("two: logged while hidden");
  settle();
  w.show();
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(text_of(w), "one\ntwo: logged while hidden");
}

TEST_F(LogWindow, LinesStayPlainTextAndClearStartsAfresh) {
  LoggingWindow w;
  w.appendLog("<b>not bold</b> & <i>kept</i>");
  w.appendLog("second");
  EXPECT_EQ(text_of(w), "<b>not bold</b> & <i>kept</i>\nsecond");
  w.clear_button()->click();
  EXPECT_EQ(text_of(w), "");
  w.appendLog("fresh");
  EXPECT_EQ(text_of(w), "fresh");
  // An empty document still has one block. A count of 1 shows that the first line after Clear
  // fills that block and leaves no blank line above it.
  EXPECT_EQ(w.log_edit()->document()->blockCount(), 1);
}

TEST_F(LogWindow, ViewFollowsTheTailUntilScrolledUp) {
  LoggingWindow w;
  w.show();
  QScrollBar* bar = w.log_edit()->verticalScrollBar();
  // Settles after adding, so the scroll bar's range already includes the new lines when it is
  // checked.
  const auto add = [&](int n) {
    for (int i = 0; i < n; ++i) w.appendLog(QString("line %1").arg(i));
    settle();
  };
  add(300);
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  bar->setValue(10);
  add(50);
  EXPECT_EQ(bar->value(), 10) << "new lines leave a scrolled-up view alone";
  w.scroll_bottom_button()->click();
  EXPECT_EQ(bar->value(), bar->maximum());
  add(50);
  EXPECT_EQ(bar->value(), bar->maximum()) << "back at the bottom, the view follows again";
}

TEST_F(LogWindow, KeepsTheNewestLinesUpToTheCap) {
  // With a cap of 50, 120 lines leave numbers 70 to 119. After Clear, 60 lines leave 10 to 59.
  LoggingWindow w(nullptr, 50);
  for (int i = 0; i < 120; ++i) w.appendLog(QString("line %1").arg(i));
  w.flush();
  QTextDocument* doc = w.log_edit()->document();
  EXPECT_EQ(doc->blockCount(), 50);
  EXPECT_EQ(doc->firstBlock().text(), "line 70");
  EXPECT_EQ(doc->lastBlock().text(), "line 119");
  w.clear_button()->click();
  for (int i = 0; i < 60; ++i) w.appendLog(QString("again %1").arg(i));
  w.flush();
  EXPECT_EQ(doc->blockCount(), 50) << "the cap survives Clear";
  EXPECT_EQ(doc->firstBlock().text(), "again 10");
}

// Once 50 lines are held, each new line pushes out an old one and the scroll range stops growing,
// so following the tail cannot depend on the maximum going up. Settling at every seventh line
// mixes appends with event handling.
TEST_F(LogWindow, ViewKeepsFollowingOnceTheCapDropsLines) {
  LoggingWindow w(nullptr, 50);
  w.show();
  QScrollBar* bar = w.log_edit()->verticalScrollBar();
  for (int i = 0; i < 300; ++i) {
    w.appendLog(QString("line %1").arg(i));
    if (i % 7 == 0) settle();
  }
  settle();
  EXPECT_EQ(bar->value(), bar->maximum());
  // Looks up the line drawn at the bottom edge, since a scroll bar at its maximum does not by
  // itself prove that the newest line is visible.
  const QTextBlock last_visible =
      w.log_edit()->cursorForPosition(QPoint(5, w.log_edit()->viewport()->height() - 5)).block();
  EXPECT_EQ(last_visible.text(), "line 299");
}

TEST_F(LogWindow, GeometryRoundTripAndOneScreenHook) {
  QRect closed_at;
  {
    LoggingWindow w;
    testing::RestyleCounter counter(&w);
    w.show();
    w.setGeometry(120, 80, 700, 300);
    for (int i = 0; i < 3; ++i) {
      w.close();
      w.show();
    }
    // The window handle exists only after the window has been shown. It was shown four times by
    // now, so connecting on each show would give a count of 4 instead of 1.
    emit w.windowHandle()->screenChanged(w.screen());
    EXPECT_EQ(counter.count, 1) << "showing again connects nothing more";
    w.show();  // already visible: raised, nothing else changes
    EXPECT_TRUE(w.isVisible());
    w.resize(200, 100);
    EXPECT_EQ(w.size(), QSize(400, 200)) << "never smaller than the minimum";
    // Set again because the resize above changed the size, and the place at the last close is the
    // one that gets stored.
    w.setGeometry(120, 80, 700, 300);
    closed_at = w.geometry();
    w.close();
  }
  LoggingWindow next_run;
  EXPECT_EQ(next_run.geometry(), closed_at);
}

// Stores are written on a thread of their own: each reads back at once, and
// the last value of each key is what the file holds once they are written.
TEST(UserSettings, TheLastValueOfEachKeyReadsBackAtOnceAndIsWritten) {
  for (int i = 1; i <= 50; ++i) {
    store_user_setting("test/count", i);
    EXPECT_EQ(user_setting("test/count").toInt(), i);
  }
  store_user_setting("test/name", "last");
  flush_user_settings();
  QSettings settings("Corvane", "Pelorix");
  EXPECT_EQ(settings.value("test/count").toInt(), 50);
  EXPECT_EQ(settings.value("test/name").toString(), "last");
  // Removes the whole "test" group, so both keys go at once.
  settings.remove("test");
}

// A full disk: the place a close stores cannot be written. That is said once
// (not at every close), the settings file keeps what it held, and the
// window closes as ever.
TEST_F(LogWindow, APlaceThatCannotBeStoredIsSaidOnceAndTheFileKeepsWhatItHeld) {
  QSettings settings("Corvane", "Pelorix");
  // Makes the settings file larger than the 1024 bytes allowed below, so rewriting it with a new
  // window place cannot succeed.
  settings.setValue("test/larger_than_the_room", QString(4000, 'x'));
  settings.sync();
  const std::string file = settings.fileName().toStdString();
  // Read only after sync(), so it holds the large value as it stands on disk.
  const std::string before = test_support::read_file(file);
  // The lambda's result tells failures apart: 1 means a window stayed visible after close, 2 means
  // the warning count was not exactly one.
  const auto end = test_support::run_with_file_size_limit(1024, [] {
    test_support::LogCapture log;
    LoggingWindow w;
    for (int i = 0; i < 3; ++i) {
      w.show();
      // The width changes each round, 700, 701, 702, so every close has a new place to store.
      w.setGeometry(120, 80, 700 + i, 300);
      w.close();
      if (w.isVisible()) return 1;
    }
    // The writes happen on another thread; without the flush the count could be taken before they
    // were tried.
    flush_user_settings();
    const size_t said = log.count("WARNING", "Cannot write the window settings file");
    std::fprintf(stderr, "said %zu times\n", said);
    return said == 1 ? 0 : 2;
  });
  EXPECT_TRUE(end.exited_with(0)) << end.code << " " << end.signal;
  EXPECT_EQ(test_support::read_file(file), before);
  settings.remove("test");
}

}  // namespace
}  // namespace pelorix::gui
