/*
 * Hosts a camera view in a window of its own and gives it back on request. While hosted, the
 * view's undock button is hidden and two extra buttons sit in its button row; take_widget reverses
 * both before releasing the view. User actions are only reported as signals carrying the session
 * id, so the receiver does the actual re-docking or resizing. A flag separates closes the program
 * asked for from closes by the user.
 */
#include "GUI/widgets/undocked_camera_window.hpp"

#include <QBoxLayout>
#include <QCloseEvent>

#include "GUI/theme.hpp"
#include "GUI/widgets/screen_fit.hpp"
#include "GUI/widgets/camera_view_widget.hpp"

namespace pelorix::gui {

namespace {

const QSize kLeastSize(640, 480);

// The view's button row: the layout of the first item of its own layout.
QBoxLayout* button_row(QWidget* view) {
  // Each step may come up empty, in which case the result is null and callers skip placing or
  // removing buttons in the row.
  QLayout* layout = view ? view->layout() : nullptr;
  QLayoutItem* first = layout && layout->count() > 0 ? layout->itemAt(0) : nullptr;
  return first ? qobject_cast<QBoxLayout*>(first->layout()) : nullptr;
}

QPushButton* make_button(QWidget* parent, const char* text, const char* object_name,
                         const char* tooltip) {
  QPushButton* button = make_view_button(parent, text, object_name);
  button->setToolTip(tooltip);
  return button;
}

}  // namespace

// The base class gets no parent, so this is an independent top-level window that Qt does not
// delete with `parent`, which is merely remembered.
UndockedCameraWindow::UndockedCameraWindow(const std::string& session_id,
                                           CameraViewWidget* camera_widget,
                                           const QString& display_name, QWidget* parent)
    : QMainWindow(nullptr),
      _session_id(session_id),
      _camera_widget(camera_widget),
      _main_window(parent) {
  setWindowTitle(display_name.isEmpty() ? QString::fromStdString(session_id) : display_name);
  setWindowIcon(QIcon(icon_file("PLX_logo_pillars_inverted.png")));
  setMinimumSize(kLeastSize);
  resize(960, 720);
  fit_to_screen(this);
  // Closing only hides the window; its owner has to delete it.
  setAttribute(Qt::WA_DeleteOnClose, false);
  set_dark_titlebar(this);
  setStyleSheet(get_dark_theme_stylesheet());
  _setup_ui();
}

CameraViewWidget* UndockedCameraWindow::camera_widget() const { return _camera_widget; }

void UndockedCameraWindow::_setup_ui() {
  if (!_camera_widget) return;
  _camera_widget->setParent(this);
  setCentralWidget(_camera_widget);
  // Changing a widget's parent hides it, so it has to be shown again.
  _camera_widget->show();
  _camera_widget->button_undock->hide();

  QBoxLayout* row = button_row(_camera_widget);
  _redock_button =
      make_button(_camera_widget, "Re-dock", "button_redock", "Re-dock to main window");
  connect(_redock_button, &QPushButton::clicked, this, &UndockedCameraWindow::_on_redock);
  // The position is counted in the view's own row, so changes to that row's items move this button
  // and the next one.
  if (row) row->insertWidget(4, _redock_button, 0, Qt::AlignLeft);
  _native_size_button = make_button(
      _camera_widget, "Native size", "button_native_size",
      "Resize window to match the frame's native pixel size — skips bilinear scaling for "
      "crisper, faster rendering. Click again to unlock.");
  connect(_native_size_button, &QPushButton::clicked, this, &UndockedCameraWindow::_on_native_size);
  if (row) row->insertWidget(5, _native_size_button, 0, Qt::AlignLeft);
}

// Takes the pointer by reference to null the member, which makes a second call harmless. Deletion
// is deferred so that this can run while the button's own click is still being handled.
void UndockedCameraWindow::remove_button(QPushButton*& button) {
  if (!button) return;
  if (QBoxLayout* row = button_row(_camera_widget)) row->removeWidget(button);
  button->hide();
  button->setParent(nullptr);
  button->deleteLater();
  button = nullptr;
}

// Releases the view to the caller, who must give it a parent or delete it; later calls return
// null. The buttons go first because remove_button finds their row through _camera_widget.
CameraViewWidget* UndockedCameraWindow::take_widget() {
  if (!_camera_widget) return nullptr;
  remove_button(_redock_button);
  remove_button(_native_size_button);
  CameraViewWidget* view = _camera_widget;
  view->button_undock->show();
  _camera_widget = nullptr;
  // Detached first: replacing the central widget deletes the old one.
  view->setParent(nullptr);
  setCentralWidget(new QWidget(this));
  return view;
}

void UndockedCameraWindow::force_close() {
  _force_close = true;
  close();
}

void UndockedCameraWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Shows after the first one skip the set-up, so it is done once per window.
  if (_screen_change_connected) return;
  enable_screen_change_handling(this);
  _screen_change_connected = true;
}

void UndockedCameraWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  // A close through force_close or after a re-dock request stays silent.
  if (!_force_close) emit window_closed(QString::fromStdString(_session_id));
}

void UndockedCameraWindow::_on_redock() {
  // Set before the signal, so that a receiver closing this window in response does not also
  // trigger window_closed.
  _force_close = true;
  emit redock_requested(QString::fromStdString(_session_id));
}

void UndockedCameraWindow::_on_native_size() {
  emit native_size_requested(QString::fromStdString(_session_id));
}

}  // namespace pelorix::gui
