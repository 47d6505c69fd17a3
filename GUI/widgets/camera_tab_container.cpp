/*
 * Shows camera views as tabs and keeps three registries keyed by session identifier: the views,
 * their display names and the undocked windows. Calls from outside go from identifier to view to
 * tab index, looked up each time because the user can drag tabs; a view without a tab gives -1 and
 * the tab work is skipped. Gestures go the other way, from tab index to the page's identifier to a
 * signal. Closing and undocking are only requested by signal, while a rename is carried out here.
 * Views and windows are held by QPointer, so an entry can outlive its object and then reads as
 * null.
 */
#include "GUI/widgets/camera_tab_container.hpp"

#include <QMenu>
#include <QShortcut>
#include <QTabBar>
#include <algorithm>

#include "GUI/widgets/camera_view_widget.hpp"
#include "GUI/widgets/input_dialog.hpp"
#include "GUI/widgets/message_window.hpp"
#include "GUI/widgets/undocked_camera_window.hpp"

namespace pelorix::gui {

namespace {

// A linear search over a vector, which keeps the order of insertion that session_ids() and
// undocked_session_ids() report. It serves const and non-const registries alike.
template <class Registry>
auto find_entry(Registry& registry, const std::string& key) {
  return std::find_if(registry.begin(), registry.end(),
                      [&](const auto& entry) { return entry.first == key; });
}

// Assigning to a key that is there keeps its place.
template <class Registry, class T>
void set_entry(Registry& registry, const std::string& key, T value) {
  if (auto it = find_entry(registry, key); it != registry.end())
    it->second = std::move(value);
  else
    registry.emplace_back(key, std::move(value));
}

template <class Registry>
void erase_entry(Registry& registry, const std::string& key) {
  if (auto it = find_entry(registry, key); it != registry.end()) registry.erase(it);
}

}  // namespace

CameraTabContainer::CameraTabContainer(QWidget* parent) : QTabWidget(parent) {
  setDocumentMode(true);
  // A long camera name is elided (the tab's tool tip shows it whole).
  setElideMode(Qt::ElideRight);
  // The close button only emits tabCloseRequested; QTabWidget leaves the page in place until
  // removeTab is called.
  setTabsClosable(true);
  setMovable(true);
  connect(this, &QTabWidget::tabCloseRequested, this, &CameraTabContainer::_on_tab_close_requested);
  connect(this, &QTabWidget::currentChanged, this, &CameraTabContainer::_on_current_changed);
  // With this policy the tab bar emits customContextMenuRequested instead of handling the
  // right-click itself.
  tabBar()->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(tabBar(), &QWidget::customContextMenuRequested, this,
          &CameraTabContainer::_on_tab_context_menu);
  _setup_shortcuts();
}

CameraViewWidget* CameraTabContainer::add_camera_tab(
    const LiveSessionPtr& session, const CallbackMap& callbacks,
    const std::optional<std::string>& display_name) {
  const std::string id = session->serial_text();
  // A session already held keeps its view: the callbacks and name passed now are not applied, and
  // an undocked view, having no tab, is returned without a tab change.
  if (auto it = find_entry(_session_widgets, id); it != _session_widgets.end()) {
    switch_to_session(id);
    return it->second;
  }
  auto* view = new CameraViewWidget(this, callbacks);
  // Bound before the tab exists: addTab on an empty tab widget makes the page current at once, and
  // _on_current_changed then reads the identifier from the view.
  view->bind_session(session);
  const QString label = QString::fromStdString(
      display_name && !display_name->empty() ? *display_name : session->display_name());
  set_entry(_session_display_names, id, label);
  const int index = addTab(view, label);
  setTabToolTip(index, label);
  set_entry(_session_widgets, id, QPointer<CameraViewWidget>(view));
  setCurrentIndex(index);
  return view;
}

void CameraTabContainer::remove_camera_tab(const std::string& session_id) {
  auto it = find_entry(_session_widgets, session_id);
  if (it == _session_widgets.end()) return;
  // Copied out of the registry, because removeTab can change the current page and emit
  // session_activated, and a slot that alters the registry would invalidate the iterator.
  QPointer<CameraViewWidget> view = it->second;
  if (const int index = tab_index_of(view); index >= 0) removeTab(index);
  if (view) {
    view->unbind_session();
    // removeTab does not delete the page, so it is done here, and deferred so that the view
    // outlives a button callback of its own that led to this call.
    view->deleteLater();
  }
  erase_entry(_session_widgets, session_id);
  erase_entry(_session_display_names, session_id);
  if (auto w = find_entry(_undocked_windows, session_id); w != _undocked_windows.end()) {
    // Closing may lead to unregister_undocked_window, so the entry is then erased by key, not
    // through the iterator; erasing an absent key does nothing.
    if (QPointer<UndockedCameraWindow> window = w->second) window->close();
    erase_entry(_undocked_windows, session_id);
  }
}

CameraViewWidget* CameraTabContainer::get_camera_widget(const std::string& session_id) const {
  auto it = find_entry(_session_widgets, session_id);
  return it == _session_widgets.end() ? nullptr : it->second.data();
}

// None for an index without a page, for a page that is not a camera view, and for a view whose
// identifier is unset or empty.
std::optional<std::string> CameraTabContainer::session_of_page(int index) const {
  const auto* view = qobject_cast<const CameraViewWidget*>(widget(index));
  if (!view || !view->session_id() || view->session_id()->empty()) return std::nullopt;
  return view->session_id();
}

std::optional<std::string> CameraTabContainer::get_current_session_id() const {
  const auto* view = qobject_cast<const CameraViewWidget*>(currentWidget());
  return view ? view->session_id() : std::nullopt;
}

// Null gives -1, so callers can pass the result of a failed get_camera_widget straight in.
int CameraTabContainer::tab_index_of(const QWidget* view) const {
  if (!view) return -1;
  for (int i = 0; i < count(); ++i)
    if (widget(i) == view) return i;
  return -1;
}

void CameraTabContainer::switch_to_session(const std::string& session_id) {
  if (const int index = tab_index_of(get_camera_widget(session_id)); index >= 0)
    setCurrentIndex(index);
}

// Changes only what the tab shows; the stored display name stays as it was.
void CameraTabContainer::update_tab_label(const std::string& session_id, const QString& label) {
  if (const int index = tab_index_of(get_camera_widget(session_id)); index >= 0) {
    setTabText(index, label);
    setTabToolTip(index, label);
  }
}

void CameraTabContainer::set_session_display_name(const std::string& session_id,
                                                  const QString& name) {
  if (find_entry(_session_widgets, session_id) == _session_widgets.end()) return;
  // Stored even when the view is undocked and there is no tab to relabel.
  set_entry(_session_display_names, session_id, name);
  update_tab_label(session_id, name);
}

void CameraTabContainer::update_tab_status(const std::string& session_id, bool running) {
  if (find_entry(_session_widgets, session_id) == _session_widgets.end()) return;
  // Built from the stored name, not the tab's text, so that suffixes of earlier calls cannot pile
  // up.
  const QString base = session_display_name(session_id).value_or(QString());
  update_tab_label(session_id, base + (running ? STATUS_RUNNING : STATUS_STOPPED));
}

std::vector<std::string> CameraTabContainer::session_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, view] : _session_widgets) ids.push_back(id);
  return ids;
}

std::optional<QString> CameraTabContainer::session_display_name(
    const std::string& session_id) const {
  auto it = find_entry(_session_display_names, session_id);
  if (it == _session_display_names.end()) return std::nullopt;
  return it->second;
}

void CameraTabContainer::register_undocked_window(const std::string& session_id,
                                                  UndockedCameraWindow* window) {
  set_entry(_undocked_windows, session_id, QPointer<UndockedCameraWindow>(window));
}

void CameraTabContainer::unregister_undocked_window(const std::string& session_id) {
  erase_entry(_undocked_windows, session_id);
}

// Tests for the entry alone; whether the window still exists is told by undocked_window, which
// gives null once it is destroyed.
bool CameraTabContainer::has_undocked_window(const std::string& session_id) const {
  return find_entry(_undocked_windows, session_id) != _undocked_windows.end();
}

UndockedCameraWindow* CameraTabContainer::undocked_window(const std::string& session_id) const {
  auto it = find_entry(_undocked_windows, session_id);
  return it == _undocked_windows.end() ? nullptr : it->second.data();
}

std::vector<std::string> CameraTabContainer::undocked_session_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, window] : _undocked_windows) ids.push_back(id);
  return ids;
}

// Touches the registry only: it adds no tab and stores no display name.
void CameraTabContainer::set_session_widget(const std::string& session_id, CameraViewWidget* view) {
  set_entry(_session_widgets, session_id, QPointer<CameraViewWidget>(view));
}

// ---------------------------------------------------------------------- gestures

void CameraTabContainer::_on_tab_close_requested(int index) {
  if (const auto id = session_of_page(index))
    emit session_close_requested(QString::fromStdString(*id));
}

void CameraTabContainer::_on_current_changed(int index) {
  // The index is -1 when the last tab has gone.
  if (index < 0) return;
  if (const auto id = session_of_page(index)) emit session_activated(QString::fromStdString(*id));
}

QMenu* CameraTabContainer::build_tab_menu(int index, QWidget* parent) {
  if (index < 0) return nullptr;
  const auto found = session_of_page(index);
  if (!found) return nullptr;
  const QString id = QString::fromStdString(*found);
  auto* menu = new QMenu(parent);
  connect(menu->addAction("Undock to Window"), &QAction::triggered, this,
          [this, id] { emit session_undock_requested(id); });
  // The index only prefills the dialog with the tab's text; the rename itself goes by identifier.
  connect(menu->addAction("Rename..."), &QAction::triggered, this,
          [this, index, id] { _rename_tab(index, id.toStdString()); });
  menu->addSeparator();
  connect(menu->addAction("Close"), &QAction::triggered, this,
          [this, id] { emit session_close_requested(id); });
  // Counts held sessions, not tabs, so one docked and one undocked camera are enough for these two
  // actions.
  if (_session_widgets.size() > 1) {
    menu->addSeparator();
    connect(menu->addAction("Start All Cameras"), &QAction::triggered, this,
            [this] { emit start_all_requested(); });
    connect(menu->addAction("Stop All Cameras"), &QAction::triggered, this,
            [this] { emit stop_all_requested(); });
  }
  return menu;
}

void CameraTabContainer::_on_tab_context_menu(const QPoint& pos) {
  // A click beside the tabs gives index -1 and therefore no menu.
  QMenu* menu = build_tab_menu(tabBar()->tabAt(pos), this);
  if (!menu) return;
  menu->exec(tabBar()->mapToGlobal(pos));
  // The menu is a child of the container, so without this every right-click would leave one behind
  // for the container's lifetime.
  menu->deleteLater();
}

void CameraTabContainer::_rename_tab(int tab_index, const std::string& session_id) {
  const auto [text, ok] =
      InputDialog::getText(this, "Rename Camera", "Display name:", tabText(tab_index));
  const QString name = text.trimmed();
  // Cancelling, or entering only blanks, keeps the old name.
  if (!ok || name.isEmpty()) return;
  set_session_display_name(session_id, name);
  // Looked up after the modal dialog has closed, since the session may have been removed while it
  // was open.
  if (CameraViewWidget* view = get_camera_widget(session_id); view && view->session())
    view->session()->set_display_name(name.toStdString());
}

void CameraTabContainer::_setup_shortcuts() {
  for (int n = 1; n <= 9; ++n)
    connect(new QShortcut(QKeySequence("Ctrl+" + QString::number(n)), this), &QShortcut::activated,
            this, [this, n] { _switch_to_tab_index(n - 1); });
  connect(new QShortcut(QKeySequence("Ctrl+W"), this), &QShortcut::activated, this,
          &CameraTabContainer::_close_current_tab);
  connect(new QShortcut(QKeySequence("Ctrl+Shift+D"), this), &QShortcut::activated, this,
          &CameraTabContainer::_undock_current_tab);
}

// Ctrl+1 asks for index 0 and Ctrl+9 for index 8, in the present tab order; with three tabs,
// Ctrl+5 asks for index 4 and does nothing.
void CameraTabContainer::_switch_to_tab_index(int index) {
  if (index >= 0 && index < count()) setCurrentIndex(index);
}

void CameraTabContainer::_close_current_tab() {
  // Without tabs currentIndex() is -1, which yields no session and so no signal.
  if (const auto id = session_of_page(currentIndex()))
    emit session_close_requested(QString::fromStdString(*id));
}

void CameraTabContainer::_undock_current_tab() {
  if (const auto id = session_of_page(currentIndex()))
    emit session_undock_requested(QString::fromStdString(*id));
}

}  // namespace pelorix::gui
