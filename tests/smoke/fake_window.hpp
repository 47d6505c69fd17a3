// A small window for the harness's engine tests: the few members the state
// signature, the probes and the targets read, a real Manager with synthetic
// cameras, and the links to them.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/manager.hpp"
#include "smoke/_fuzz_actions.hpp"
#include "smoke/window_links.hpp"

namespace pelorix::smoke::testing {

// Builds a small widget tree under one parent and publishes it by dotted name through links, where
// the probes and actions look controls and operations up. A change of the selector's row goes
// through links to on_camera_selected, which opens a session for that row's camera and makes it
// active. The lambdas stored in links capture this and read the fields at call time, so they see
// later changes but need the window to stay alive and in place. make_table turns scripted rows
// into the Action entries, with an optional shared count of eligibility questions.
class FakeWindow {
 public:
  FakeWindow() : manager(std::make_shared<Manager>(log::get("Pelorix.test"))) {
    pp_page = new QWidget(&window);
    pp_pipeline = new QListWidget(pp_page);
    pp_available = new QListWidget(pp_page);
    app_page = new QWidget(&window);
    app_list = new QListWidget(app_page);
    active_app_display = new QLabel(app_page);
    camera_selection = new QComboBox(&window);

    links.window = &window;
    links.manager = manager.get();
    links.add_member("pp_tab", [this]() -> QObject* { return pp_page; });
    links.add_member("pp_tab.pp_pipeline", [this]() -> QObject* { return pp_pipeline; });
    links.add_member("pp_tab.pp_available", [this]() -> QObject* { return pp_available; });
    links.add_member("app_tab", [this]() -> QObject* { return app_page; });
    links.add_member("app_tab.app_list", [this]() -> QObject* { return app_list; });
    links.add_member("app_tab.active_app_display", [this]() -> QObject* { return active_app_display; });
    links.add_member("cameraSelection", [this]() -> QObject* { return camera_selection; });
    // Reads the rows at each call, so a test can fill pp_available after construction.
    links.add_operation("pp_tab.get_pp_names", std::function<std::vector<std::string>()>([this] {
                          std::vector<std::string> names;
                          for (int row = 0; row < pp_available->count(); ++row)
                            names.push_back(pp_available->item(row)->text().toStdString());
                          return names;
                        }));
    // The selector lists the placeholder, then each camera under its display name.
    links.add_operation("cameraSelection.update_camera_selection", std::function<void(bool)>([this](bool) {
                          // Clearing and refilling changes the current row, so on_camera_selected
                          // runs with -1 and 0 during the rebuild. It ignores both.
                          camera_selection->clear();
                          camera_selection->addItem("<PLX corvcameras>");
                          for (const auto& serial : manager->available_cameras()) {
                            const auto it = display_names.find(serial);
                            camera_selection->addItem(
                                QString::fromStdString(it == display_names.end() ? serial : it->second));
                          }
                        }));
    links.add_operation("on_camera_selected", std::function<void(int)>([this](int index) {
                          // Row 0 is the placeholder and -1 means no row, so neither is recorded.
                          // An index past the last camera is recorded but opens nothing.
                          if (index >= 1) selected.push_back(index);
                          const auto cameras = manager->available_cameras();
                          // The placeholder shifts the rows by one: row 2 is cameras[1]. A camera
                          // that already has a session is left as it is, and the active session
                          // does not change.
                          if (index >= 1 && size_t(index) <= cameras.size() &&
                              !manager->get_session(cameras[size_t(index) - 1])) {
                            manager->create_session(cameras[size_t(index) - 1]);
                            manager->set_active_session(cameras[size_t(index) - 1]);
                          }
                        }));
    // Connected before the first item goes in: adding to an empty combo box makes row 0 current,
    // so the slot already runs here. The operation it looks up must be registered by then.
    connect_selector();
    camera_selection->addItem("<PLX corvcameras>");
  }

  // As in the program: a changed row of the selector selects that camera.
  void connect_selector() {
    QObject::connect(camera_selection, qOverload<int>(&QComboBox::currentIndexChanged), &window,
                     [this](int index) { (*links.operation_as<void(int)>("on_camera_selected"))(index); });
  }

  ~FakeWindow() {
    // links holds a bare pointer to the manager, so it is emptied before the manager is released.
    // The widgets go last, when the fields are destroyed.
    links = WindowLinks{};
    manager.reset();
  }

  void set_rows(QListWidget* list, const std::vector<std::string>& rows) {
    list->clear();
    for (const auto& r : rows) list->addItem(QString::fromStdString(r));
  }
  void set_profile_count(int n) {
    // The names run from profile_0 to profile_(n-1). No row is current afterwards.
    app_list->clear();
    for (int i = 0; i < n; ++i) app_list->addItem(QString("profile_%1").arg(i));
  }
  // A synthetic camera of a small size with a session (not streaming).
  LiveSessionPtr add_session(const std::string& serial) {
    manager->add_synth_camera(serial, 64, 48, 30);
    auto session = manager->create_session(serial);
    // Makes the session active directly, without going through the selector.
    manager->set_active_session(serial);
    return session;
  }

  std::shared_ptr<Manager> manager;
  QWidget window;
  // These widgets belong to window through their Qt parents and are deleted with it.
  QWidget* pp_page;
  QListWidget* pp_pipeline;
  QListWidget* pp_available;
  QWidget* app_page;
  QListWidget* app_list;
  QLabel* active_app_display;
  QComboBox* camera_selection;
  // Serial to display name. A serial without an entry is listed as itself.
  std::map<std::string, std::string> display_names;
  // Rows chosen in the selector from 1 up, in order and with repeats.
  std::vector<int> selected;
  WindowLinks links;
};

// An action with scripted eligibility that counts its calls.
struct ScriptedAction {
  std::string name;
  double weight = 1.0;
  std::string cost = "fast";
  std::function<bool(FuzzCtx&)> eligible = [](FuzzCtx&) { return true; };
  std::function<void(FuzzCtx&)> perform = [](FuzzCtx&) {};
};

// The callables are copied into the table, so rows may be gone when it is used. One asked counter
// serves the whole table; null counts nothing.
inline std::vector<Action> make_table(const std::vector<ScriptedAction>& rows, std::shared_ptr<int> asked = nullptr) {
  std::vector<Action> table;
  for (const auto& r : rows)
    table.push_back(Action{r.name, r.perform,
                           [eligible = r.eligible, asked](FuzzCtx& ctx) {
                             if (asked) ++*asked;
                             return eligible(ctx);
                           },
                           r.weight, "", r.cost});
  return table;
}

}  // namespace pelorix::smoke::testing
