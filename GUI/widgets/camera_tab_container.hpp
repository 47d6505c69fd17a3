// The central tab area: one tab per camera session, its page the session's
// camera view. It turns the user's gestures on the tabs (close button, tab
// change, the right-click menu, shortcuts) into signals carrying the session
// identifier, and keeps the registry of the views moved into undocked
// windows. It decides nothing about cameras: the main window answers the
// signals.
#pragma once

#include <QPointer>
#include <QString>
#include <QTabWidget>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "GUI/gui_callbacks.hpp"
#include "cameras/live_session.hpp"

class QMenu;

namespace pelorix::gui {

class CameraViewWidget;
class UndockedCameraWindow;

class CameraTabContainer : public QTabWidget {
  Q_OBJECT

 public:
  // Appended to the display name of a running or stopped camera's tab.
  static inline const QString STATUS_RUNNING = "";
  static inline const QString STATUS_STOPPED = "";

  explicit CameraTabContainer(QWidget* parent = nullptr);

  // Adds a tab with a new view bound to the session and makes it current; for
  // a session already held, makes its tab current and returns its view.
  CameraViewWidget* add_camera_tab(const LiveSessionPtr& session, const CallbackMap& callbacks = {},
                                   const std::optional<std::string>& display_name = std::nullopt);
  // Removes the tab, unbinds and discards the view, forgets the name and
  // closes the session's undocked window.
  void remove_camera_tab(const std::string& session_id);
  // The session's view, also while undocked; null for an identifier not held.
  CameraViewWidget* get_camera_widget(const std::string& session_id) const;
  // The current page's session; none for the placeholder or no page.
  std::optional<std::string> get_current_session_id() const;
  void switch_to_session(const std::string& session_id);
  void update_tab_label(const std::string& session_id, const QString& label);
  void set_session_display_name(const std::string& session_id, const QString& name);
  void update_tab_status(const std::string& session_id, bool running);
  // Every held session, docked or undocked, in the order of first addition.
  std::vector<std::string> session_ids() const;
  // The stored display name of a held session.
  std::optional<QString> session_display_name(const std::string& session_id) const;

  void register_undocked_window(const std::string& session_id, UndockedCameraWindow* window);
  void unregister_undocked_window(const std::string& session_id);
  bool has_undocked_window(const std::string& session_id) const;
  // The session's undocked window, or null.
  UndockedCameraWindow* undocked_window(const std::string& session_id) const;
  // The sessions with an undocked window, in registration order.
  std::vector<std::string> undocked_session_ids() const;
  // Keeps `view` as the session's view (a redocked view comes back here).
  void set_session_widget(const std::string& session_id, CameraViewWidget* view);
  // The index of the tab whose page is `view`, or -1 (an undocked view has none).
  int tab_index_of(const QWidget* view) const;

  // The right-click menu of the tab at `index`, or null when it has none; the
  // caller runs it. Its actions emit the container's signals.
  QMenu* build_tab_menu(int index, QWidget* parent);

 signals:
  void session_activated(const QString& session_id);
  void session_close_requested(const QString& session_id);
  void session_undock_requested(const QString& session_id);
  void start_all_requested();
  void stop_all_requested();

 private:
  template <class T>
  using Registry = std::vector<std::pair<std::string, T>>;

  void _on_tab_close_requested(int index);
  void _on_current_changed(int index);
  void _on_tab_context_menu(const QPoint& pos);
  void _rename_tab(int tab_index, const std::string& session_id);
  void _setup_shortcuts();
  void _switch_to_tab_index(int index);
  void _close_current_tab();
  void _undock_current_tab();
  // The session of the page at `index` when it is a view with one.
  std::optional<std::string> session_of_page(int index) const;

  Registry<QPointer<CameraViewWidget>> _session_widgets;
  Registry<QString> _session_display_names;
  Registry<QPointer<UndockedCameraWindow>> _undocked_windows;
};

}  // namespace pelorix::gui
