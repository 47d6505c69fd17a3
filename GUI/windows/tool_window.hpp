// A single tool window (the log window, the user manual): shown and raised on
// request, hidden instead of closed, its geometry kept in the Qt settings
// under "<Class>/geometry", screen changes handled from the first show on.
#pragma once

#include <QMainWindow>
#include <QString>

namespace pelorix::gui {

class ToolWindow : public QMainWindow {
  Q_OBJECT

 public:
  // `class_name` names the settings key: "<class_name>/geometry".
  ToolWindow(const QString& class_name, QWidget* parent);

  // Shows the window, brings it to the front and activates it.
  void show();

 protected:
  void showEvent(QShowEvent* event) override;
  // Stores the geometry and hides the window; it is never destroyed by a close.
  void closeEvent(QCloseEvent* event) override;

  void _save_geometry();
  void _restore_geometry();

 private:
  QString geometry_key_;
  bool _screen_change_connected = false;
};

}  // namespace pelorix::gui
