// Moving a camera view out of the tab area into a window of its own and back,
// sizing an undocked window to the frame, and ending a camera whose window
// the user closed.
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QTimer>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/widgets/camera_tab_container.hpp"
#include "GUI/widgets/camera_view_widget.hpp"
#include "GUI/widgets/undocked_camera_window.hpp"

namespace pelorix::gui {

namespace {

// Undoes native-size mode: the label follows its frame again.
void make_label_flexible(QLabel* label) {
  // A layout gives an aligned item only its size hint; with the alignment cleared the label fills
  // its cell again.
  if (QWidget* parent = label->parentWidget(); parent && parent->layout())
    parent->layout()->setAlignment(label, Qt::Alignment());
  // setFixedSize set both the minimum and the maximum, so both have to be released.
  label->setMinimumSize(0, 0);
  label->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  // Ignored keeps the size of the shown picture from dictating the size of the layout.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  label->updateGeometry();
}

}  // namespace

void Pelorix_GUI::_undock_active_tab() {
  const std::optional<std::string> session_id = centerTabWidget->get_current_session_id();
  if (session_id && !session_id->empty()) _on_session_undock_requested(*session_id);
}

// Takes the view out of its tab, hands it to a new window and registers that window under the
// session id, by which redocking and native sizing find it later. An id without a view is ignored.
void Pelorix_GUI::_on_session_undock_requested(const std::string& session_id) {
  CameraViewWidget* view = centerTabWidget->get_camera_widget(session_id);
  if (!view) return;
  // removeTab takes the page out without deleting it, so the view lives on for the new window. The
  // index is negative when the view is in no tab.
  if (const int index = centerTabWidget->tab_index_of(view); index >= 0)
    centerTabWidget->removeTab(index);
  const LiveSessionPtr session = manager->get_session(session_id);
  const QString display_name =
      QString::fromStdString(session ? session->display_name() : session_id);
  auto* window = new UndockedCameraWindow(session_id, view, display_name, this);
  const auto id_of = [](const QString& id) { return id.toStdString(); };
  connect(window, &UndockedCameraWindow::redock_requested, this, [this, id_of](const QString& id) {
    run_action("_on_session_redock_requested", [&] { _on_session_redock_requested(id_of(id)); });
  });
  connect(window, &UndockedCameraWindow::window_closed, this, [this, id_of](const QString& id) {
    run_action("_on_undocked_window_closed", [&] { _on_undocked_window_closed(id_of(id)); });
  });
  connect(window, &UndockedCameraWindow::native_size_requested, this,
          [this, id_of](const QString& id) {
            run_action("_on_native_size_requested", [&] { _on_native_size_requested(id_of(id)); });
          });
  centerTabWidget->register_undocked_window(session_id, window);
  window->show();
  // That was the last tab: the placeholder fills the empty area, and the controls have no tab left
  // to act on.
  if (centerTabWidget->count() == 0) {
    _restore_placeholder();
    _set_controls_enabled(false);
  }
  logger->info("Undocked camera session: {}", session_id);
}

// Waits for the next turn of the event loop because the request comes from a signal of the very
// window that _do_redock closes and deletes. The id is captured by value, since the caller's
// string may be gone by then.
void Pelorix_GUI::_on_session_redock_requested(const std::string& session_id) {
  QTimer::singleShot(
      0, this, [this, session_id] { run_action("_do_redock", [&] { _do_redock(session_id); }); });
}

void Pelorix_GUI::_do_redock(const std::string& session_id) {
  // Of two queued requests for one session, the second finds the window unregistered and stops
  // here.
  if (!centerTabWidget->has_undocked_window(session_id)) return;
  QPointer<UndockedCameraWindow> window = centerTabWidget->undocked_window(session_id);
  // The view has to leave the window before the window is closed and deleted, or it would go with
  // it.
  CameraViewWidget* view = window ? window->take_widget() : nullptr;
  // A view that went with its window is not bound again.
  if (view) {
    // The window may have been in native-size mode, and a label of fixed size would not follow the
    // tab.
    make_label_flexible(view->imageLabel);
    const LiveSessionPtr named = manager->get_session(session_id);
    const QString label = QString::fromStdString(named ? named->display_name() : session_id);
    const int index = centerTabWidget->addTab(view, label);
    centerTabWidget->setCurrentIndex(index);
    centerTabWidget->set_session_widget(session_id, view);
    // Removed only after the view has its tab, so the tab area is not empty in between. The
    // placeholder's index is looked up now because adding a tab may have moved it.
    if (_placeholder_widget) {
      centerTabWidget->removeTab(centerTabWidget->tab_index_of(_placeholder_widget));
      _placeholder_widget->deleteLater();
      _placeholder_widget = nullptr;
      centerTabWidget->setTabsClosable(true);
    }
  }
  centerTabWidget->unregister_undocked_window(session_id);
  if (window) {
    window->force_close();
    window->deleteLater();
  }
  // A mode left on would make the first native-size request after the next undocking switch it off
  // instead of on.
  _native_size_modes.erase(session_id);
  // The session may have ended while the request waited; the window is still cleaned up, but
  // nothing is made active.
  if (const LiveSessionPtr session = manager->get_session(session_id); session && view) {
    manager->set_active_session(session_id);
    _bind_active_widget(view);
    _set_controls_enabled(true);
    display_settings();
    if (settings_dock) settings_dock->refresh_from_session(session);
  }
  logger->info("Re-docked camera session: {}", session_id);
}

// Works as a toggle for each session: a request while the mode is on frees the label and returns,
// otherwise label and window are sized to the current frame.
void Pelorix_GUI::_on_native_size_requested(const std::string& session_id) {
  const LiveSessionPtr session = manager->get_session(session_id);
  if (!session || !centerTabWidget->has_undocked_window(session_id)) return;
  UndockedCameraWindow* window = centerTabWidget->undocked_window(session_id);
  if (!window || !window->camera_widget()) return;
  QLabel* label = window->camera_widget()->imageLabel;

  if (auto mode = _native_size_modes.find(session_id);
      mode != _native_size_modes.end() && mode->second) {
    make_label_flexible(label);
    mode->second = false;
    logger->info("Native-size mode OFF: {}", session_id);
    return;
  }
  // The size comes from a real frame. Without one the mode stays off, so the next request tries
  // again.
  const cv::Mat frame = session->get_available_GUI_frame();
  if (frame.empty()) {
    logger->info("Native-size deferred: {} — no frame yet", session_id);
    return;
  }
  int h = frame.rows;
  int w = frame.cols;
  // Single-channel and colour frames have separate rotations. A quarter turn swaps the sides:
  // 1920x1080 turned by 90 is shown as 1080x1920.
  const int rotation = frame.channels() == 1 ? rotateMono : rotateRGB;
  if (rotation == 90 || rotation == 270) std::swap(h, w);
  // What the window needs around the label; it is measured before the label is resized and added
  // back for the final window size.
  const int chrome_w = std::max(0, window->width() - label->width());
  const int chrome_h = std::max(0, window->height() - label->height());
  // The window never grows beyond the screen it is on: a frame larger than
  // the screen is shown at the largest size that fits, keeping its aspect.
  if (const QScreen* screen =
          window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
    // With 2560x1440 available and 20x80 taken around the label, 2540x1360 is left, and a
    // 3840x2160 frame is shown at 2417x1360.
    const QSize room = screen->availableGeometry().size() - QSize(chrome_w, chrome_h);
    if (room.isValid() && (w > room.width() || h > room.height())) {
      const QSize fitted = QSize(w, h).scaled(room, Qt::KeepAspectRatio);
      // Room with a zero side would scale the frame to nothing; the label keeps at least one pixel
      // each way.
      w = std::max(1, fitted.width());
      h = std::max(1, fitted.height());
    }
  }
  label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  label->setFixedSize(w, h);
  if (QWidget* parent = label->parentWidget(); parent && parent->layout())
    parent->layout()->setAlignment(label, Qt::AlignCenter);
  label->updateGeometry();
  window->resize(w + chrome_w, h + chrome_h);
  // Set only once the sizes are applied, so the early returns above do not count as switched on.
  _native_size_modes[session_id] = true;
  logger->info("Native-size mode ON: {} -> {}x{}", session_id, w, h);
}

// Closing the window ends the session; going back to a tab takes the separate redock request.
void Pelorix_GUI::_on_undocked_window_closed(const std::string& session_id) {
  _close_session(session_id);
  logger->info("Closed undocked camera session: {}", session_id);
}

}  // namespace pelorix::gui
