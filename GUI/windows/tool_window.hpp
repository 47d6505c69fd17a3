// A single tool window (the log window, the user manual): shown and raised on
// request, hidden instead of closed, its geometry kept in the Qt settings
// under "<Class>/geometry", screen changes handled from the first show on.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QVariant>

namespace pelorix::gui {

// Stores `value` under `key` in the user's Qt settings file (window places,
// the thread count) on a thread of its own: the caller, the GUI thread, never
// waits for the disk. Stores asked for while others are written are written
// together, the last value of a key in place of earlier ones. When the file
// cannot be written (a full disk) it keeps what it held, the values are not
// stored, and the failure is logged once until a store succeeds again.
void store_user_setting(const QString& key, const QVariant& value);
// The value of `key`: the last one stored, written yet or not.
QVariant user_setting(const QString& key);
// Waits until every value stored so far is written (or has failed): at close.
void flush_user_settings();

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
