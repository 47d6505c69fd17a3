/*
 * Tests the kit's confirmation, text input and message dialogs as a user meets them. Most calls
 * block in a modal loop, so a test first arms when_modal_shown with a callback that inspects and
 * answers the dialog, then makes the call and checks what it returned. Other tests build a dialog
 * directly to look at its style or size. The last two replace the questions with functions and
 * take an icon out of the shared table; both put things back before they end.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <optional>

#include "GUI/theme.hpp"
#include "GUI/widgets/confirmation_dialog.hpp"
#include "GUI/widgets/input_dialog.hpp"
#include "GUI/widgets/message_window.hpp"
#include "GUI/widgets/screen_fit.hpp"
#include "icons/icons.hpp"
#include "modal.hpp"
#include "qt_printers.hpp"

namespace pelorix::gui {
namespace {

using testing::when_modal_shown;

// Matches the whole text and returns nullptr when there is no such button, so callers that click
// the result need the button to exist.
QPushButton* button_named(QWidget* dialog, const QString& text) {
  for (auto* b : dialog->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// The key goes to whichever widget has the focus, so the result depends on the dialog's own choice
// and not on the test's.
void press_enter(QWidget* dialog) { QTest::keyClick(dialog->focusWidget(), Qt::Key_Return); }

TEST(Dialogs, ConfirmDefaultsAndAnswers) {
  struct Case {
    const char* name;
    std::function<void(QWidget*)> act;
    bool expected;
  };
  const Case cases[] = {
      {"Enter at once", press_enter, false},
      {"Escape", [](QWidget* d) { QTest::keyClick(d, Qt::Key_Escape); }, false},
      {"title-bar close", [](QWidget* d) { d->close(); }, false},
      {"Yes", [](QWidget* d) { button_named(d, "Yes")->click(); }, true},
      {"No", [](QWidget* d) { button_named(d, "No")->click(); }, false},
  };
  for (const Case& c : cases) {
    // Four of the five cases expect false, which a call that never showed a dialog could return
    // too. The flag proves that the callback ran.
    bool checked = false;
    // Capturing by reference works because confirm does not return until the dialog is closed, so
    // the locals are still alive when the timer fires.
    when_modal_shown([&](QWidget* d) {
      auto* dialog = qobject_cast<ConfirmationDialog*>(d);
      ASSERT_NE(dialog, nullptr);
      EXPECT_EQ(dialog->windowTitle(), "Confirm");
      EXPECT_EQ(dialog->message_label->text(), "Are you sure?");
      EXPECT_EQ(dialog->detail_label, nullptr);
      EXPECT_LT(dialog->no_button->x(), dialog->yes_button->x()) << "Yes stands at the right";
      // The focus on No is what makes an Enter pressed at once answer false.
      EXPECT_EQ(dialog->focusWidget(), dialog->no_button);
      EXPECT_GE(dialog->width(), 350);
      checked = true;
      // Comes last because it closes the dialog; the checks above need it open.
      c.act(d);
    });
    EXPECT_EQ(ConfirmationDialog::confirm(), c.expected) << c.name;
    EXPECT_TRUE(checked) << c.name;
  }
}

// The buttons keep the dialog's look: No, Cancel and a message's OK add
// nothing to the dialog's stylesheet; Yes and the input's OK wear the accent,
// its two rules and no more.
TEST(Dialogs, ButtonsKeepTheDialogsLookOrTheAccent) {
  const QString accent =
      QStringLiteral("QPushButton { background-color: %1; color: white; font-weight: bold; "
                     "border: none; border-radius: 4px; padding: 8px 16px; } "
                     "QPushButton:hover { background-color: #e55b48; }")
          .arg(CORVANE_RED);
  ConfirmationDialog question(nullptr, "Confirm Delete", "Delete application 'A'?",
                              "This cannot be undone.");
  InputDialog input(nullptr, "Rename Camera", "Display name:", "A");
  MessageWindow message("Information");
  const struct {
    const char* name;
    QPushButton* button;
    QString sheet;
  } cases[] = {
      {"No", question.no_button, QString()},
      {"Yes", question.yes_button, accent},
      {"Cancel", button_named(&input, "Cancel"), QString()},
      {"OK of the input", button_named(&input, "OK"), accent},
      {"OK of the message", message.ok_button, QString()},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.button, nullptr) << c.name;
    // Both sides are simplified so that line breaks and runs of blanks in a stylesheet make no
    // difference. An empty sheet means the button takes its look from the dialog.
    EXPECT_EQ(c.button->styleSheet().simplified(), c.sheet.simplified()) << c.name;
  }
  EXPECT_TRUE(question.no_button->isDefault());
  EXPECT_FALSE(question.yes_button->isDefault());
}

TEST(Dialogs, ConfirmShowsDetailBelowMessage) {
  ConfirmationDialog dialog(nullptr, "Delete Profile", "Delete 'x'?", "This cannot be undone.");
  ASSERT_NE(dialog.detail_label, nullptr);
  EXPECT_EQ(dialog.detail_label->text(), "This cannot be undone.");
  EXPECT_TRUE(dialog.detail_label->wordWrap());
  EXPECT_TRUE(dialog.detail_label->styleSheet().contains("#888888"));
  // The layout places the labels when the dialog is shown; before that their y positions mean
  // nothing.
  dialog.show();
  EXPECT_GT(dialog.detail_label->y(), dialog.message_label->y());
}

// The question grows to its text as a message does: the speed test's long
// question shows whole, a short one keeps the size given.
TEST(Dialogs, ConfirmGrowsToItsText) {
  const QString speed_test =
      "The speed test will sweep thread counts on your actual running pipeline. To measure the "
      "pipeline itself (and not the camera frame rate), your live view will pause for ~15 "
      "seconds while each thread count is tested. The camera keeps running in the background; "
      "the preview and your thread-spinner value will be restored when the test finishes.\n\n"
      "Continue?";
  for (const auto& [text, grows] : {std::pair{QString("Are you sure?"), false}, {speed_test, true}}) {
    ConfirmationDialog d(nullptr, "Speed Test — Live Camera Active", text);
    d.show();
    QLabel* label = d.message_label;
    // heightForWidth tells how tall the wrapped text is at the label's present width. A label
    // lower than that would cut off its last lines.
    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "every line shown";
    EXPECT_LT(d.yes_button->geometry().bottom(), d.height());
    // Growth goes downwards only: the width stays at 400 for both texts, and 180 is the height
    // that the short question keeps.
    EXPECT_EQ(d.width(), 400);
    if (grows)
      EXPECT_GT(d.height(), 180);
    else
      EXPECT_EQ(d.height(), 180);
  }
}

TEST(Dialogs, GetTextCases) {
  struct Case {
    const char* name;
    QString initial;
    std::function<void(InputDialog*)> act;
    std::pair<QString, bool> expected;
  };
  const auto ok = [](InputDialog* d) { button_named(d, "OK")->click(); };
  const auto cancel = [](InputDialog* d) { button_named(d, "Cancel")->click(); };
  // The flag in the result tells a cancelled dialog from an emptied field: both give an empty
  // text, but Cancel and Escape return false and OK on a cleared field returns true. Text typed
  // before cancelling is dropped, and blanks around a name are not trimmed.
  const Case cases[] = {
      {"OK keeps the text", "abc", ok, {"abc", true}},
      {"typing replaces the selection",
       "abc",
       [&](InputDialog* d) {
         // The initial text is selected when the dialog opens, so typing gives "xyz" and not
         // "abcxyz".
         QTest::keyClicks(d->line_edit, "xyz");
         ok(d);
       },
       {"xyz", true}},
      {"Enter in the field accepts",
       "abc",
       [](InputDialog* d) {
         QTest::keyClicks(d->line_edit, "new");
         // The key is sent to the field itself, which shows that Enter works there without moving
         // to OK.
         QTest::keyClick(d->line_edit, Qt::Key_Return);
       },
       {"new", true}},
      {"Cancel after typing",
       "abc",
       [&](InputDialog* d) {
         QTest::keyClicks(d->line_edit, "xyz");
         cancel(d);
       },
       {"", false}},
      {"Escape", "abc", [](InputDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, {"", false}},
      {"emptied field",
       "abc",
       [&](InputDialog* d) {
         d->line_edit->clear();
         ok(d);
       },
       {"", true}},
      {"blanks kept", "  padded name  ", ok, {"  padded name  ", true}},
  };
  for (const Case& c : cases) {
    // Armed again for every case, because each callback answers one dialog and its timer then
    // stops.
    when_modal_shown([&](QWidget* w) {
      auto* dialog = qobject_cast<InputDialog*>(w);
      ASSERT_NE(dialog, nullptr);
      EXPECT_EQ(dialog->windowTitle(), "Rename Camera");
      EXPECT_EQ(dialog->line_edit->selectedText(), c.initial) << "the initial text is selected";
      EXPECT_EQ(dialog->focusWidget(), dialog->line_edit);
      c.act(dialog);
    });
    EXPECT_EQ(InputDialog::getText(nullptr, "Rename Camera", "Display name:", c.initial),
              c.expected)
        << c.name;
  }
}

TEST(Dialogs, MessageWindowHonoursMinimumWidthAndKeepsDetail) {
  // A width of 300 is asked for and 350 is what the window gives, its minimum.
  MessageWindow held("PP Information", QSize(300, 100), "grey line");
  EXPECT_EQ(held.width(), 350);
  ASSERT_NE(held.detail_label(), nullptr);
  QStringList seen;
  // The same window is shown twice. Its message must change while the detail given at construction
  // stays.
  for (const char* message : {"first notice", "second notice"}) {
    when_modal_shown([&](QWidget* w) {
      EXPECT_EQ(w, &held);
      EXPECT_EQ(held.width(), 350);
      seen << held.message_label->text() + " / " + held.detail_label()->text();
      // Falls back to the window itself when nothing inside has the focus, as a key event needs a
      // receiver.
      QTest::keyClick(held.focusWidget() ? held.focusWidget() : &held, Qt::Key_Return);
    });
    held.show_message(message);
  }
  EXPECT_EQ(seen, QStringList({"first notice / grey line", "second notice / grey line"}));
  EXPECT_EQ(MessageWindow().detail_label(), nullptr);
}

TEST(Dialogs, MessageWindowGrowsToItsTextWithinTheScreen) {
  struct Case {
    const char* name;
    QString message, detail;
    bool grows;
  };
  const QString refusal =
      "This camera does not support NV12 at 2592x1944.\n\nAvailable formats at full "
      "resolution:\n  - YUY2 2592x1944 @ 25fps\n  - Format 2 2592x1944 @ 15fps\n\nPlease "
      "select a supported format from the Video Format dropdown.";
  const Case cases[] = {
      {"short text keeps the size given", "Camera failed to start", "", false},
      {"a long detail makes it taller",
       "The selected video format (NV12) is not supported by this camera.", refusal, true},
      {"a long message wraps and grows too", QString("word ").repeated(200), "", true},
  };
  for (const Case& c : cases) {
    QSize size;
    bool all_shown = false;
    when_modal_shown([&](QWidget* w) {
      auto* m = static_cast<MessageWindow*>(w);
      // Size and geometry are read before accept(), while the dialog is still open. The static
      // call below leaves the test no window to ask afterwards.
      size = m->size();
      // Every line of both labels and the whole OK button are inside the window.
      all_shown = m->ok_button->geometry().bottom() < m->height();
      // The detail label is null when a message has no detail, as in two of the cases, hence the
      // check.
      for (QLabel* label : {m->message_label, m->detail_label()})
        if (label)
          all_shown = all_shown && label->height() >= label->heightForWidth(label->width());
      m->accept();
    });
    MessageWindow::warning(nullptr, "Format Not Supported", c.message, c.detail);
    EXPECT_TRUE(all_shown) << c.name;
    // The width is fixed at 400 in each case, so long text shows in the height: above 180 when it
    // has to grow, exactly 180 when it fits.
    EXPECT_EQ(size.width(), 400) << c.name;
    if (c.grows)
      EXPECT_GT(size.height(), 180) << c.name;
    else
      EXPECT_EQ(size.height(), 180) << c.name;
  }
  // Text beyond the screen's height: the window stops at its room on the screen.
  const int screen_height = window_room(nullptr).height();
  int height = 0;
  when_modal_shown([&](QWidget* w) {
    height = w->height();
    static_cast<MessageWindow*>(w)->accept();
  });
  MessageWindow::warning(nullptr, "Long", QString("line\n").repeated(2000));
  // Equality checks both sides: the window grew as far as it may and not a pixel further.
  EXPECT_EQ(height, screen_height);
}

struct ShownMessage {
  QString title, message, detail;
  QWidget* parent;
  bool is_window;
  QSize size;
  // The defaulted comparison goes through every member, so one check below covers title, texts,
  // parent, window flag and size.
  bool operator==(const ShownMessage&) const = default;
};

// Takes the static function as a pointer so that warning, critical and information run through the
// same steps. The three must keep this exact signature.
ShownMessage show_and_read(void (*op)(QWidget*, const QString&, const QString&, const QString&),
                           QWidget* parent) {
  ShownMessage seen{};
  when_modal_shown([&](QWidget* w) {
    auto* m = qobject_cast<MessageWindow*>(w);
    ASSERT_NE(m, nullptr);
    // The values are copied out before the click, because the dialog is freed by the time op
    // returns.
    seen = {m->windowTitle(),
            m->message_label->text(),
            m->detail_label() ? m->detail_label()->text() : "",
            m->parentWidget(),
            m->isWindow(),
            m->size()};
    m->ok_button->click();
  });
  op(parent, "Compile Failed", "The pipeline did not build.", "error: x");
  return seen;
}

TEST(Dialogs, WarningCriticalInformationAreOneWindow) {
  QWidget owner;
  // The dialog has the owner as its parent and still is a window of its own, not a widget drawn
  // inside it.
  const ShownMessage expected{
      "Compile Failed", "The pipeline did not build.", "error: x", &owner, true, QSize(400, 180)};
  EXPECT_EQ(show_and_read(&MessageWindow::warning, &owner), expected);
  EXPECT_EQ(show_and_read(&MessageWindow::critical, &owner), expected);
  EXPECT_EQ(show_and_read(&MessageWindow::information, &owner), expected);
  // Without an owner just the parent changes; size and texts stay the same.
  ShownMessage top = expected;
  top.parent = nullptr;
  EXPECT_EQ(show_and_read(&MessageWindow::information, nullptr), top);
  // Had a call left its dialog behind, the owner would still hold it as a child until it was
  // destroyed itself.
  EXPECT_TRUE(owner.findChildren<MessageWindow*>().isEmpty()) << "each call frees its dialog";
}

TEST(Dialogs, ReplacedQuestionsShowNoWindowUntilRestored) {
  {
    int asked = 0;
    // While this object lives, confirm calls the given function in place of opening a dialog. Its
    // destructor ends that, so the braces around this part decide how long the replacement lasts.
    ScopedConfirm confirm(
        [&](QWidget*, const QString& title, const QString&, const QString& detail) {
          // No modal widget may be active here, which proves that the question was answered
          // without a window.
          EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
          EXPECT_EQ(title, "Delete");
          EXPECT_EQ(detail, "This cannot be undone.");
          ++asked;
          return true;
        });
    ScopedGetText get_text([&](QWidget*, const QString&, const QString&, const QString& text) {
      ++asked;
      // The added mark shows that the result comes from the replacement: "cam" returns as "cam!".
      return std::pair(text + "!", true);
    });
    EXPECT_TRUE(ConfirmationDialog::confirm(nullptr, "Delete", "Sure?", "This cannot be undone."));
    EXPECT_EQ(InputDialog::getText(nullptr, "Rename", "Name:", "cam"),
              std::pair(QString("cam!"), true));
    {
      // Nested: the inner one wins, then the outer one comes back.
      ScopedConfirm inner([](auto&&...) { return false; });
      EXPECT_FALSE(
          ConfirmationDialog::confirm(nullptr, "Delete", "Sure?", "This cannot be undone."));
    }
    EXPECT_TRUE(ConfirmationDialog::confirm(nullptr, "Delete", "Sure?", "This cannot be undone."));
    // Two outer confirmations and one text question. The question answered by the inner
    // replacement is not counted.
    EXPECT_EQ(asked, 3);
  }
  bool shown = false;
  // Both replacements are gone by now, so the real dialog opens and has to be answered again.
  when_modal_shown([&](QWidget* d) {
    shown = true;
    button_named(d, "Yes")->click();
  });
  EXPECT_TRUE(ConfirmationDialog::confirm());
  EXPECT_TRUE(shown) << "the dialog is back once the replacement is gone";
}

TEST(Dialogs, MissingIconStillShowsTheError) {
  // Take the logo out of the icon table (when the table exists at all).
  std::optional<icons::Path> removed;
  // A failure to get the table leaves removed empty; the messages below must then show without an
  // icon all the same.
  try {
    auto& table = icons::ICON_PATHS();
    if (auto it = table.find("PLX_logo_pillars_inverted.png"); it != table.end()) {
      // The path is copied before the erase, which makes the iterator invalid.
      removed = it->second;
      table.erase(it);
    }
  } catch (const std::exception&) {
  }
  QString shown;
  when_modal_shown([&](QWidget* w) {
    shown = static_cast<MessageWindow*>(w)->message_label->text();
    static_cast<MessageWindow*>(w)->ok_button->click();
  });
  MessageWindow::critical(nullptr, "Error", "Camera failed to start");
  EXPECT_EQ(shown, "Camera failed to start");
  // Building the other two dialogs without the logo must not throw either.
  ConfirmationDialog confirm;
  InputDialog input;
  // The table is shared by the whole process, so the entry goes back for the tests that follow.
  if (removed) icons::ICON_PATHS().emplace("PLX_logo_pillars_inverted.png", *removed);
}

}  // namespace
}  // namespace pelorix::gui
