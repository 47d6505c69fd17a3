// What the harness sees of the main window: its members, the controls of its
// tabs and its operations, each found by name at the moment of use. The
// program's window is reached through links_of(); the harness's tests build
// small windows of their own the same way. A name the window does not have is
// simply not registered, so an action that tests for it finds it absent.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.hpp"

class QListWidgetItem;
class QWidget;

namespace pelorix {
class Manager;
}

namespace pelorix::gui {
class Pelorix_GUI;
class StepDialog;
}  // namespace pelorix::gui

namespace pelorix::smoke {

// A window operation, by the signature the harness calls it with. Operations
// with a save flag are registered as void(bool) so that the harness can pass
// false.
using Operation = std::variant<std::function<void()>, std::function<void(bool)>, std::function<void(int)>,
                               std::function<void(const std::string&)>, std::function<void(QListWidgetItem*)>,
                               std::function<std::vector<std::string>()>>;

// One dialog per step key; null where a key has no dialog in that mode.
using DialogTable = std::map<std::string, std::unique_ptr<gui::StepDialog>, std::less<>>;

class WindowLinks {
 public:
  using Find = std::function<QObject*()>;
  // Session identifier and its undocked window, in registration order.
  using UndockedList = std::vector<std::pair<std::string, QWidget*>>;

  // The window itself: the parent of prompts.
  QWidget* window = nullptr;
  // The program's camera manager; not owned.
  Manager* manager = nullptr;
  // The window's two dialog tables; null when the window has none.
  const DialogTable* settings_widgets_mono = nullptr;
  const DialogTable* settings_widgets_clr = nullptr;
  // The undocked windows of the camera-view container; unset when the
  // container keeps no such registry.
  std::function<UndockedList()> undocked_windows;
  // A member or an operation of a step dialog by name (its radio buttons, its
  // apply and calibration operations); unset or null/empty when absent.
  std::function<QObject*(gui::StepDialog&, std::string_view)> dialog_member;
  std::function<std::function<void()>(gui::StepDialog&, std::string_view)> dialog_operation;

  // A member is a window member ("cam_tab") or a member of one ("cam_tab.gainInput").
  void add_member(std::string path, Find find);
  void add_operation(std::string name, Operation operation);

  // The member, or null when the window (or the owner) lacks it or it is null.
  QObject* member(std::string_view path) const;
  template <class T>
  T* member_as(std::string_view path) const {
    return qobject_cast<T*>(member(path));
  }
  // The member, which must be there: AttributeError naming it otherwise.
  template <class T>
  T& require(std::string_view path) const {
    T* found = member_as<T>(path);
    if (!found) throw AttributeError("main window has no member '" + std::string(path) + "' of that kind");
    return *found;
  }

  const Operation* operation(std::string_view name) const;
  // The operation with that signature, or null when the window offers none.
  template <class Signature>
  const std::function<Signature>* operation_as(std::string_view name) const {
    const Operation* op = operation(name);
    return op ? std::get_if<std::function<Signature>>(op) : nullptr;
  }
  // The operation, which must be there: AttributeError naming it otherwise.
  template <class Signature>
  const std::function<Signature>& require_operation(std::string_view name) const {
    const auto* op = operation_as<Signature>(name);
    if (!op || !*op) throw AttributeError("main window has no operation '" + std::string(name) + "'");
    return *op;
  }

 private:
  std::map<std::string, Find, std::less<>> members_;
  std::map<std::string, Operation, std::less<>> operations_;
};

// A step dialog's member by object name, and its operation by slot name (a
// step dialog's "applySettings" is its whole apply: write, assign, save).
QObject* dialog_member_by_name(gui::StepDialog& dialog, std::string_view name);
std::function<void()> dialog_operation_by_name(gui::StepDialog& dialog, std::string_view name);

// The links of the program's main window: every member and operation the
// harness uses under the name the window has it by.
WindowLinks links_of(gui::Pelorix_GUI& win);

}  // namespace pelorix::smoke
