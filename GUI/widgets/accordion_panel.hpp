// Titled sections stacked vertically, at most one open: a click on a closed
// header opens its section and closes the open one; a click on the open
// header closes it. Every change is reported by sectionChanged.
#pragma once

#include <QString>
#include <QWidget>
#include <utility>
#include <vector>

class QFrame;
class QPushButton;
class QVBoxLayout;

namespace pelorix::gui {

class AccordionPanel : public QWidget {
  Q_OBJECT

 public:
  explicit AccordionPanel(QWidget* parent = nullptr, bool start_collapsed = true);

  // Appends a section holding `widget` (the section's frame takes it over) and
  // returns its index. Sections start closed, except the first one of a panel
  // built with start_collapsed false, which opens (and signals) at once.
  int addSection(const QString& title, QWidget* widget);
  // Opens section `index`, or closes it when it is the open one; an index out
  // of range is ignored.
  void setActiveSection(int index);
  int activeSection() const { return active_index_; }
  int sectionCount() const { return static_cast<int>(sections_.size()); }

  QPushButton* header(int index) const { return sections_.at(index).first; }
  QFrame* content_frame(int index) const { return sections_.at(index).second; }

 signals:
  // The section now open, or -1 when all are closed.
  void sectionChanged(int index);

 private:
  void update_button_style(int index, bool active);
  void update_button_text(int index, const QString& title, bool expanded);
  // The title is kept only in the header's text, after the arrow.
  static QString get_title(const QPushButton* button);

  std::vector<std::pair<QPushButton*, QFrame*>> sections_;
  int active_index_ = -1;
  bool start_collapsed_;
  QVBoxLayout* layout_;
};

}  // namespace pelorix::gui
