/*
 * Builds a stack of header buttons, each followed by the frame it shows or hides. A header click
 * and an outside call both end in setActiveSection, which redraws the headers, switches the
 * frames, records the open index and then emits the signal. Sections are addressed by their
 * position in sections_; nothing here removes or reorders them, so the index held by a click
 * handler stays right. A title lives only in its button's text, so a redraw reads it back before
 * writing it again.
 */
#include "GUI/widgets/accordion_panel.hpp"

#include <QFrame>
#include <QPushButton>
#include <QVBoxLayout>

#include "GUI/theme.hpp"

namespace pelorix::gui {
namespace {

// The open header and its frame read as one box: the header loses its bottom
// border and bottom corners, the frame its top border.
constexpr const char* kHeaderStyle =
    "QPushButton { background-color: %1; color: %2; border: 1px solid %3; border-radius: 3px; "
    "padding: %4px; text-align: left; font-weight: bold; } "
    "QPushButton:hover { background-color: %5; } "
    "QPushButton:pressed { background-color: %6; }";
// The placeholders are numbered differently from those above (%2 is the border colour here, the
// text colour there), so each style needs its own argument order.
constexpr const char* kHeaderActiveStyle =
    "QPushButton { background-color: %1; color: white; border: 1px solid %2; border-bottom: none; "
    "border-top-left-radius: 3px; border-top-right-radius: 3px; border-bottom-left-radius: 0px; "
    "border-bottom-right-radius: 0px; padding: %3px; text-align: left; font-weight: bold; } "
    "QPushButton:hover { background-color: %4; }";
// The selector names the object set in addSection, so the border does not spread to frames and
// labels inside the section's widget.
constexpr const char* kContentFrameStyle =
    "QFrame#accordionContentFrame { background-color: %1; border: 1px solid %2; border-top: none; "
    "border-bottom-left-radius: 3px; border-bottom-right-radius: 3px; padding: 0px; }";

const QChar kOpenArrow(0x25BE);    // ▾
const QChar kClosedArrow(0x25B8);  // ▸

}  // namespace

AccordionPanel::AccordionPanel(QWidget* parent, bool start_collapsed)
    : QWidget(parent), start_collapsed_(start_collapsed), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  // The stretch takes the spare height and keeps the sections packed at the top; it must stay the
  // last item.
  layout_->addStretch(1);
}

int AccordionPanel::addSection(const QString& title, QWidget* widget) {
  const int index = sectionCount();

  auto* button = new QPushButton(this);
  button->setFont(get_responsive_font(10, true));
  button->setMinimumHeight(get_scaled_size(30));
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  button->setCursor(Qt::PointingHandCursor);
  connect(button, &QPushButton::clicked, this, [this, index] { setActiveSection(index); });

  auto* frame = new QFrame(this);
  frame->setObjectName(QStringLiteral("accordionContentFrame"));
  frame->setStyleSheet(QString::fromLatin1(kContentFrameStyle).arg(BACKGROUND_DARK, BORDER_COLOR));
  auto* frame_layout = new QVBoxLayout(frame);
  frame_layout->setContentsMargins(0, 0, 0, 0);
  frame_layout->setSpacing(0);
  widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  frame_layout->addWidget(widget);

  // Stored before any styling, since the update methods and setActiveSection look the button up in
  // sections_.
  sections_.emplace_back(button, frame);

  // For the first section count() is 1, so header and frame go to 0 and 1. For the second it is 3:
  // the gap goes to 2, the header to 3, the frame to 4.
  int position = layout_->count() - 1;  // before the trailing stretch
  if (index > 0) layout_->insertSpacing(position++, get_scaled_size(8));
  layout_->insertWidget(position, button);
  layout_->insertWidget(position + 1, frame);

  if (index == 0 && !start_collapsed_) {
    // The bare title must be in place first, because setActiveSection reads it back through
    // get_title.
    button->setText(title);
    setActiveSection(0);
  } else {
    frame->hide();
    update_button_style(index, false);
    update_button_text(index, title, false);
  }
  return index;
}

void AccordionPanel::setActiveSection(int index) {
  if (index < 0 || index >= sectionCount()) return;
  // Every header is redrawn before any frame changes; the signal comes last.
  const int now_open = index == active_index_ ? -1 : index;
  for (int i = 0; i < sectionCount(); ++i) {
    update_button_style(i, i == now_open);
    update_button_text(i, get_title(sections_[i].first), i == now_open);
  }
  for (int i = 0; i < sectionCount(); ++i) sections_[i].second->setVisible(i == now_open);
  // Recorded before the signal, so a slot that calls activeSection() sees the new state.
  active_index_ = now_open;
  emit sectionChanged(now_open);
}

void AccordionPanel::update_button_style(int index, bool active) {
  const QString padding = QString::number(get_scaled_size(6));
  QPushButton* button = sections_[index].first;
  if (active)
    button->setStyleSheet(QString::fromLatin1(kHeaderActiveStyle)
                              .arg(CORVANE_RED, BORDER_COLOR, padding, CORVANE_RED_HOVER));
  else
    button->setStyleSheet(QString::fromLatin1(kHeaderStyle)
                              .arg(BACKGROUND_LIGHT, TEXT_PRIMARY, CORVANE_RED, padding,
                                   BACKGROUND_MEDIUM, CORVANE_RED_PRESSED));
}

void AccordionPanel::update_button_text(int index, const QString& title, bool expanded) {
  sections_[index].first->setText(QStringLiteral("  ") + (expanded ? kOpenArrow : kClosedArrow) +
                                  QStringLiteral("  ") + title);
}

// Returns what follows the arrow, so "  ▾  Gain" gives "Gain"; a text with no arrow yet is
// returned whole, trimmed.
QString AccordionPanel::get_title(const QPushButton* button) {
  const QString text = button->text();
  // The two arrows drawn here, then two older ones.
  for (const QChar arrow : {kOpenArrow, kClosedArrow, QChar(0x25BC), QChar(0x25B6)}) {
    const int at = text.indexOf(arrow);
    if (at >= 0) return text.mid(at + 1).trimmed();
  }
  return text.trimmed();
}

}  // namespace pelorix::gui
