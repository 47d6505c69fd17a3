// The user-manual viewer: the table of contents from nav.json on the left,
// the current page on the right, Back, Forward, Home and a button that opens
// the full site in the system's browser. One per process, hidden on close.
#pragma once

#include <QPointer>
#include <QString>

#include "GUI/windows/tool_window.hpp"

class QAction;
class QBrush;
class QPushButton;
class QTextBrowser;
class QTreeWidget;
class QTreeWidgetItem;
class QUrl;

namespace pelorix::gui {

class HelpWindow : public ToolWindow {
  Q_OBJECT

 public:
  // The one window, built (hidden) on the first call that finds the manual;
  // null while no manual site is installed. Manual data malformed beyond an
  // unreadable nav.json throws (pelorix::ValueError naming the file and the
  // fault) and leaves no window behind, so the next call tries again.
  static HelpWindow* instance(QWidget* parent = nullptr);

  HelpWindow(const QString& site_dir, QWidget* parent = nullptr);

  const QString& site_dir() const { return _site_dir; }
  QTreeWidget* toc() const { return _toc; }
  QTextBrowser* browser() const { return _browser; }
  QAction* back_action() const { return _back_action; }
  QAction* forward_action() const { return _forward_action; }
  QAction* home_action() const { return _home_action; }
  QPushButton* open_public_button() const { return _open_public_button; }

  // Shows the page at `relative_path` of the site, or warns "Page Not Found".
  void _navigate_to(const QString& relative_path);
  void _navigate_home();

  static QBrush _make_brush(const QString& color);

 private:
  void _build_ui();
  void _load_nav();
  void _go_back();
  void _go_forward();
  void _update_nav_actions();
  void _on_toc_clicked(QTreeWidgetItem* item, int column);
  void _on_anchor_clicked(const QUrl& url);
  void _open_public_site();

  static QPointer<HelpWindow> _instance;

  QString _site_dir;
  QAction* _back_action = nullptr;
  QAction* _forward_action = nullptr;
  QAction* _home_action = nullptr;
  QPushButton* _open_public_button = nullptr;
  QTreeWidget* _toc = nullptr;
  QTextBrowser* _browser = nullptr;
};

}  // namespace pelorix::gui
