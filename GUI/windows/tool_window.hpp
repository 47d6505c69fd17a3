// A single tool window (the log window, the user manual): shown and raised on
// request, hidden instead of closed, its geometry kept in the Qt settings
// under "<Class>/geometry", screen changes handled from the first show on.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QVariant>

namespace pelorix::gui {

// Stores `value` under `key` in the user's Qt settings file (window places,
// the thread count) at once. When the file cannot be written (a full disk)
// it keeps what it held, the value is not stored, and the failure is logged
// once until a store succeeds again; false then.
bool store_user_setting(const QString& key, const QVariant& value);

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
