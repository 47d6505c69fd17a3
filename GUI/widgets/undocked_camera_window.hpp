// The window of an undocked camera view: a top-level window hosting the one
// view, with "Re-dock" and "Native size" added to the view's button row. It
// only reports, by signals carrying the session identifier, that the user
// wants the view back, wants the window sized to the frame, or closed it; the
// main window does the rest.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <string>

namespace pelorix::gui {

class CameraViewWidget;

class UndockedCameraWindow : public QMainWindow {
  Q_OBJECT

 public:
  // Never a Qt child of `parent` (kept as a plain reference): always a window
  // of its own. Not deleted on close; its owner releases it.
  UndockedCameraWindow(const std::string& session_id, CameraViewWidget* camera_widget,
                       const QString& display_name = {}, QWidget* parent = nullptr);

  const std::string& session_id() const { return _session_id; }
  CameraViewWidget* camera_widget() const;
  // The hosted view, detached and back to its docked look; null when none.
  CameraViewWidget* take_widget();
  // Closes without emitting window_closed.
  void force_close();

  QPushButton* _redock_button = nullptr;
  QPushButton* _native_size_button = nullptr;

 signals:
  void redock_requested(const QString& session_id);
  void window_closed(const QString& session_id);
  void native_size_requested(const QString& session_id);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void _setup_ui();
  void _on_redock();
  void _on_native_size();
  void remove_button(QPushButton*& button);

  std::string _session_id;
  QPointer<CameraViewWidget> _camera_widget;
  QPointer<QWidget> _main_window;
  bool _force_close = false;
  bool _screen_change_connected = false;
};

}  // namespace pelorix::gui
