/*
 * Drives an accordion panel by mouse and by code and checks that its open section, header texts,
 * frame visibility and change signals stay in step. A signal spy records the section numbers sent,
 * emitted() drains it after an action, and expect_state() compares the whole panel with the one
 * section that should be open. The longest test is a table of steps run on a single panel, so
 * their order matters. The others cover a panel that opens its first section by itself, blanks
 * around titles and the order of items in the layout.
 */
#include <gtest/gtest.h>

#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <vector>

#include "GUI/theme.hpp"
#include "GUI/widgets/accordion_panel.hpp"
#include "qt_printers.hpp"

namespace pelorix::gui {
namespace {

const QString kClosed = QString(QChar(0x25B8));
const QString kOpen = QString(QChar(0x25BE));

QString header_text(const QString& arrow, const QString& title) {
  return "  " + arrow + "  " + title;
}

// Clearing the spy makes each call return just the signals since the last one, so a step is not
// charged with those of the step before.
std::vector<int> emitted(QSignalSpy& spy) {
  std::vector<int> out;
  for (const auto& args : spy) out.push_back(args.at(0).toInt());
  spy.clear();
  return out;
}

// Header texts and frame visibility must agree with the open section.
void expect_state(const AccordionPanel& panel, int open, const QStringList& titles) {
  // Guards the titles[i] lookups below. In a helper it ends the helper only, and the calling test
  // carries on.
  ASSERT_EQ(panel.sectionCount(), titles.size());
  EXPECT_EQ(panel.activeSection(), open);
  for (int i = 0; i < panel.sectionCount(); ++i) {
    const bool is_open = i == open;
    EXPECT_EQ(panel.header(i)->text(), header_text(is_open ? kOpen : kClosed, titles[i])) << i;
    // isHidden reads the frame's own flag. isVisible would also be false whenever the panel itself
    // is not on screen, and closed and open frames would look alike.
    EXPECT_EQ(panel.content_frame(i)->isHidden(), !is_open) << i;
    EXPECT_EQ(panel.header(i)->styleSheet().contains("border-bottom: none"), is_open) << i;
    EXPECT_EQ(panel.header(i)->styleSheet().contains(CORVANE_RED), true) << i;
  }
}

TEST(Accordion, StateMachine) {
  AccordionPanel panel;
  QSignalSpy spy(&panel, &AccordionPanel::sectionChanged);
  EXPECT_EQ(panel.sectionCount(), 0);
  EXPECT_EQ(panel.activeSection(), -1);
  panel.setActiveSection(0);  // empty panel: nothing to open
  EXPECT_TRUE(emitted(spy).empty());

  for (const char* title : {"Camera", "Format", "Exposure"})
    panel.addSection(title, new QLabel(title));
  const QStringList titles{"Camera", "Format", "Exposure"};
  panel.show();

  // The steps share one panel and each starts from the state the last one left. An empty emits
  // list means that no signal may come, which differs from {-1}, the signal for closing.
  struct Step {
    const char* what;
    std::function<void()> act;
    int open;
    std::vector<int> emits;
  };
  const auto click = [&](int i) {
    // The header is looked up when the step runs, not when the table is built. The index is
    // captured by value because it is gone by then.
    return [&panel, i] { QTest::mouseClick(panel.header(i), Qt::LeftButton); };
  };
  // Setting the section that is already open closes it, as a click does: set(0) with 0 open sends
  // -1. An index outside 0 to 2 changes nothing, so set(-1) is no way to close a section.
  const auto set = [&](int i) { return [&panel, i] { panel.setActiveSection(i); }; };
  const Step steps[] = {
      {"nothing open after adding", [] {}, -1, {}},
      {"click 1 opens it", click(1), 1, {1}},
      {"click 2 moves the open section", click(2), 2, {2}},
      {"set 0 from code", set(0), 0, {0}},
      {"click the open header closes all", click(0), -1, {-1}},
      {"click it again reopens", click(0), 0, {0}},
      {"set(active) closes like a click", set(0), -1, {-1}},
      {"set(active) with none open: -1 is out of range", set(-1), -1, {}},
      {"set(count) is ignored", set(3), -1, {}},
      {"open 1 again", set(1), 1, {1}},
      {"negative index does not close", set(-1), 1, {}},
      {"far negative is ignored", set(-3), 1, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(emitted(spy), s.emits);
    expect_state(panel, s.open, titles);
  }

  // Adding while a section is open keeps it open and adds the new one closed.
  auto* content = new QLabel("late");
  // A fixed policy is given on purpose, so the checks below can tell that addSection replaces it.
  content->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  EXPECT_EQ(panel.addSection("Late", content), 3);
  EXPECT_TRUE(emitted(spy).empty());
  expect_state(panel, 1, titles + QStringList{"Late"});
  EXPECT_EQ(content->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
  EXPECT_EQ(content->sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
  // The frame has become the content's parent and so owns it, which is why the labels here are
  // created without one and not deleted.
  EXPECT_EQ(content->parentWidget(), panel.content_frame(3));
}

TEST(Accordion, StartExpandedOpensFirstSectionInsideAddSection) {
  AccordionPanel panel(nullptr, false);
  // Connected before the first section is added, to catch a signal sent from inside addSection.
  // The second spy starts once that call has returned and shows that adding more sections sends
  // nothing.
  QSignalSpy early(&panel, &AccordionPanel::sectionChanged);
  panel.addSection("  Docs  ", new QLabel("manual"));
  QSignalSpy late(&panel, &AccordionPanel::sectionChanged);
  EXPECT_EQ(emitted(early), std::vector<int>{0});
  EXPECT_EQ(panel.activeSection(), 0);
  // An opened-at-once title shows trimmed.
  EXPECT_EQ(panel.header(0)->text(), header_text(kOpen, "Docs"));
  panel.addSection("More", new QLabel("x"));
  EXPECT_TRUE(emitted(late).empty());
  expect_state(panel, 0, {"Docs", "More"});
}

TEST(Accordion, TitleBlanksShowUntilFirstChange) {
  AccordionPanel panel;
  panel.addSection("  Padded  ", new QLabel("a"));
  // The blanks are still there while the section has not changed state; opening it rewrites the
  // header from the trimmed title.
  EXPECT_EQ(panel.header(0)->text(), header_text(kClosed, "  Padded  "));
  panel.setActiveSection(0);
  EXPECT_EQ(panel.header(0)->text(), header_text(kOpen, "Padded"));
}

TEST(Accordion, LayoutPacksSectionsWithSpacingBetween) {
  AccordionPanel panel;
  for (const char* title : {"A", "B", "C"}) panel.addSection(title, new QLabel(title));
  QLayout* layout = panel.layout();
  // header 0, frame 0, then (spacing, header, frame) per further section, then the stretch.
  ASSERT_EQ(layout->count(), 2 + 3 * 2 + 1);
  EXPECT_EQ(layout->itemAt(0)->widget(), panel.header(0));
  EXPECT_EQ(layout->itemAt(1)->widget(), panel.content_frame(0));
  // Section k has its gap at item 3k - 1, then header and frame: items 2, 3, 4 for k = 1 and 5, 6,
  // 7 for k = 2. The stretch is item 8.
  for (int k = 1; k < 3; ++k) {
    QSpacerItem* spacing = layout->itemAt(3 * k - 1)->spacerItem();
    ASSERT_NE(spacing, nullptr);
    EXPECT_EQ(spacing->sizeHint().height(), 8);
    EXPECT_EQ(layout->itemAt(3 * k)->widget(), panel.header(k));
    EXPECT_EQ(layout->itemAt(3 * k + 1)->widget(), panel.content_frame(k));
  }
  EXPECT_NE(layout->itemAt(layout->count() - 1)->spacerItem(), nullptr);
  // With no section open the contents are far shorter than 800, so the stretch has to take up the
  // rest.
  panel.resize(300, 800);
  panel.show();
  EXPECT_EQ(panel.header(0)->y(), 0);
  EXPECT_LT(panel.header(2)->geometry().bottom(), 400) << "sections stay packed at the top";
}

}  // namespace
}  // namespace pelorix::gui
