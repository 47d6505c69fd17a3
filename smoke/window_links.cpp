/*
 * Maps names to the live parts of the main window, so a caller can reach a control or run an
 * operation from a string. links_of() fills a WindowLinks with small callables that hold a
 * reference to the window and read its fields when called, so a tab made or dropped later shows at
 * the next lookup. member() and operation() answer from two maps, one of finders and one of typed
 * operations. Step dialogs are asked directly: the white-balance dialog's own names are tried
 * first, then Qt object and slot names. The window must outlive the links, as nothing here keeps
 * it alive.
 */
#include "smoke/window_links.hpp"

#include <QByteArray>
#include <QMetaMethod>
#include <QMetaObject>
#include <QWidget>

#include "GUI/docks/settings_dock/align_tab.hpp"
#include "GUI/docks/settings_dock/app_tab.hpp"
#include "GUI/docks/settings_dock/camera_tab.hpp"
#include "GUI/docks/settings_dock/postproc_tab.hpp"
#include "GUI/docks/settings_dock/rgb_tab.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/settings_widgets/base.hpp"
#include "GUI/settings_widgets/white_balance_settings.hpp"
#include "GUI/widgets/camera_tab_container.hpp"
#include "GUI/widgets/undocked_camera_window.hpp"
#include "GUI/windows/logging_window.hpp"

namespace pelorix::smoke {

// A second finder under the same path replaces the first. Owners and their members may be
// registered in either order, since the owner is looked up in member(), not here.
void WindowLinks::add_member(std::string path, Find find) { members_[std::move(path)] = std::move(find); }

// Replaces an operation already registered under the name. The variant alternative it arrives with
// is the one operation_as() must ask for later.
void WindowLinks::add_operation(std::string name, Operation operation) {
  operations_[std::move(name)] = std::move(operation);
}

// Checks the owner by calling itself on the part before the last dot: "cam_tab.gainInput" first
// needs member("cam_tab") to be non-null, then runs its own finder. A dotted path whose owner was
// never registered is therefore null, even if the path itself was added.
QObject* WindowLinks::member(std::string_view path) const {
  // A member of a member is there only while its owner is.
  if (const auto dot = path.rfind('.'); dot != std::string_view::npos && !member(path.substr(0, dot)))
    return nullptr;
  // The map's std::less<> lets a string_view be looked up without building a std::string.
  const auto it = members_.find(path);
  // An empty finder counts as absent; calling it would throw std::bad_function_call.
  return it == members_.end() || !it->second ? nullptr : it->second();
}

// The pointer leads into the map, so it is valid only while this WindowLinks keeps the entry. Null
// means that the name is not registered; the std::function inside may still be empty, which
// require_operation() tests for.
const Operation* WindowLinks::operation(std::string_view name) const {
  const auto it = operations_.find(name);
  return it == operations_.end() ? nullptr : &it->second;
}

namespace {

using gui::Pelorix_GUI;

// A control of a tab: there while the tab is.
template <class Tab, class Control>
WindowLinks::Find control(Tab* Pelorix_GUI::*tab, Control* Tab::*field, Pelorix_GUI& win) {
  // The two member pointers are copied and the window is held by reference. Reading win.*tab
  // inside the lambda, not before it, is what makes the finder follow a tab that is created or
  // replaced after registration.
  return [&win, tab, field]() -> QObject* {
    Tab* t = win.*tab;
    return t ? t->*field : nullptr;
  };
}

// A tab is answered for by its `widget`, not by the tab object. While that widget is null the tab
// counts as absent, and through the owner check in member() so do its controls.
template <class Tab>
WindowLinks::Find page(Tab* Pelorix_GUI::*tab, Pelorix_GUI& win) {
  return [&win, tab]() -> QObject* {
    Tab* t = win.*tab;
    return t ? t->widget : nullptr;
  };
}

}  // namespace

// Searches the dialog window's children at any depth by objectName, so a field without an object
// name is not found this way. The length is passed because a string_view need not end in a zero
// byte.
QObject* dialog_member_by_name(gui::StepDialog& dialog, std::string_view name) {
  QWidget* w = dialog.window();
  return w ? w->findChild<QObject*>(QString::fromUtf8(name.data(), int(name.size()))) : nullptr;
}

// Returns an empty function when there is nothing to call, so callers must test the result before
// using it. The "applySettings" function refers to the dialog itself and must not be kept longer
// than the dialog.
std::function<void()> dialog_operation_by_name(gui::StepDialog& dialog, std::string_view name) {
  QWidget* w = dialog.window();
  if (!w) return {};
  // A step dialog's apply runs its whole protocol, as its Apply button does:
  // write, assign, save.
  if (name == "applySettings") return [&dialog] { dialog.apply(); };
  // Only methods without parameters can match, since "()" is appended to the name. They must also
  // be known to Qt's meta-object system, as slots and Q_INVOKABLE methods are; an ordinary member
  // function gives an empty result.
  const QByteArray signature = QMetaObject::normalizedSignature((std::string(name) + "()").c_str());
  if (w->metaObject()->indexOfMethod(signature.constData()) < 0) return {};
  // The returned function may run after the window is deleted; the QPointer turns null then and
  // the call does nothing.
  QPointer<QWidget> target(w);
  // Copies the name's bytes, because the string_view may end before the returned function is
  // called.
  const QByteArray method(name.data(), int(name.size()));
  return [target, method] {
    if (target) QMetaObject::invokeMethod(target, method.constData(), Qt::DirectConnection);
  };
}

namespace {

// The white-balance dialog's members and operations under their names.
QObject* window_dialog_member(gui::StepDialog& dialog, std::string_view name) {
  // These two are taken from the dialog's fields, so they need neither an object name nor a
  // window. Other names, and other dialogs, fall through to the search by object name.
  if (auto* wb = dynamic_cast<gui::WB_Settings*>(&dialog)) {
    if (name == "rb_scalar") return wb->rb_scalar;
    if (name == "rb_matrix") return wb->rb_matrix;
  }
  return dialog_member_by_name(dialog, name);
}

// The names matched here are called on the dialog object directly, so they need not be slots. This
// must come before the general lookup, which has its own meaning for "applySettings".
std::function<void()> window_dialog_operation(gui::StepDialog& dialog, std::string_view name) {
  if (auto* wb = dynamic_cast<gui::WB_Settings*>(&dialog)) {
    if (name == "applySettings") return [wb] { wb->applySettings(); };
    if (name == "calculate_wb_button_clicked") return [wb] { wb->calculate_wb_button_clicked(); };
    if (name == "update_image_button_clicked") return [wb] { wb->update_image_button_clicked(); };
  }
  return dialog_operation_by_name(dialog, name);
}

}  // namespace

// Registration calls no finder and no operation, so tabs may still be null at this point.
WindowLinks links_of(Pelorix_GUI& win) {
  WindowLinks links;
  links.window = &win;
  // Taken once, unlike the members: if the window got another manager, links made earlier would
  // still hold the old pointer.
  links.manager = win.manager.get();
  // Points at the window's own tables, so dialogs added to them later are seen without new links.
  links.settings_widgets_mono = &win.settings_widgets_mono;
  links.settings_widgets_clr = &win.settings_widgets_clr;
  // Builds a new list at each call. Without a container the list is empty, while the function
  // itself stays set.
  links.undocked_windows = [&win] {
    WindowLinks::UndockedList list;
    if (!win.centerTabWidget) return list;
    for (const std::string& id : win.centerTabWidget->undocked_session_ids())
      list.emplace_back(id, win.centerTabWidget->undocked_window(id));
    return list;
  };
  links.dialog_member = window_dialog_member;
  links.dialog_operation = window_dialog_operation;

  // Window members.
  links.add_member("cam_tab", page(&Pelorix_GUI::cam_tab, win));
  links.add_member("pp_tab", page(&Pelorix_GUI::pp_tab, win));
  links.add_member("align_tab", page(&Pelorix_GUI::align_tab, win));
  links.add_member("rgb_tab", page(&Pelorix_GUI::rgb_tab, win));
  links.add_member("app_tab", page(&Pelorix_GUI::app_tab, win));
  links.add_member("logging_window", [&win]() -> QObject* { return win.logging_window.data(); });
  links.add_member("centerTabWidget", [&win]() -> QObject* { return win.centerTabWidget; });
  links.add_member("cameraSelection", [&win]() -> QObject* { return win.cameraSelection; });
  links.add_member("button_live_view", [&win]() -> QObject* { return win.button_live_view.data(); });
  links.add_member("button_capture", [&win]() -> QObject* { return win.button_capture.data(); });
  links.add_member("button_stop_camera", [&win]() -> QObject* { return win.button_stop_camera.data(); });

  // Camera tab.
  using gui::CameraTab;
  // `field` is auto so that one helper takes controls of different types; cam("gainInput", ...)
  // registers "cam_tab.gainInput". The text and the field are separate arguments: a wrong field
  // fails to compile, a wrong text just registers another name. Capturing `links` by reference is
  // fine here because the helper itself is not stored.
  const auto cam = [&](const char* name, auto field) {
    links.add_member(std::string("cam_tab.") + name, control(&Pelorix_GUI::cam_tab, field, win));
  };
  cam("radioButton_mono", &CameraTab::radioButton_mono);
  cam("radioButton_clr", &CameraTab::radioButton_clr);
  cam("gainInput", &CameraTab::gainInput);
  cam("exposureInput", &CameraTab::exposureInput);
  cam("flipMonoHCheckbox", &CameraTab::flipMonoHCheckbox);
  cam("flipMonoVCheckbox", &CameraTab::flipMonoVCheckbox);
  cam("flipRGBHCheckbox", &CameraTab::flipRGBHCheckbox);
  cam("flipRGBVCheckbox", &CameraTab::flipRGBVCheckbox);
  cam("rotationMonoCombo", &CameraTab::rotationMonoCombo);
  cam("rotationRGBCombo", &CameraTab::rotationRGBCombo);
  cam("formatCombo", &CameraTab::formatCombo);
  cam("loadSettingsCombo", &CameraTab::loadSettingsCombo);
  cam("loadSettingsButton", &CameraTab::loadSettingsButton);
  cam("showFpsCheckbox", &CameraTab::showFpsCheckbox);

  // PP tab.
  using gui::PostprocTab;
  const auto pp = [&](const char* name, auto field) {
    links.add_member(std::string("pp_tab.") + name, control(&Pelorix_GUI::pp_tab, field, win));
  };
  pp("pp_available", &PostprocTab::pp_available);
  pp("pp_pipeline", &PostprocTab::pp_pipeline);
  pp("compile_pipeline_button", &PostprocTab::compile_pipeline_button);
  pp("load_compiled_button", &PostprocTab::load_compiled_button);
  pp("ompThreadSpin", &PostprocTab::ompThreadSpin);
  pp("displayCropAutoCheckbox", &PostprocTab::displayCropAutoCheckbox);
  pp("displayCropPreviewCheckbox", &PostprocTab::displayCropPreviewCheckbox);
  pp("displayCropEnableCheckbox", &PostprocTab::displayCropEnableCheckbox);
  pp("displayCropMonoCenterRowEdit", &PostprocTab::displayCropMonoCenterRowEdit);
  pp("displayCropMonoCenterColEdit", &PostprocTab::displayCropMonoCenterColEdit);
  pp("displayCropMonoHeightEdit", &PostprocTab::displayCropMonoHeightEdit);
  pp("displayCropMonoWidthEdit", &PostprocTab::displayCropMonoWidthEdit);
  pp("displayCropClrCenterRowEdit", &PostprocTab::displayCropClrCenterRowEdit);
  pp("displayCropClrCenterColEdit", &PostprocTab::displayCropClrCenterColEdit);
  pp("displayCropClrHeightEdit", &PostprocTab::displayCropClrHeightEdit);
  pp("displayCropClrWidthEdit", &PostprocTab::displayCropClrWidthEdit);
  // The std::function type must be spelled out: a bare lambda returning a vector would also fit
  // void(), and the variant could not choose between them. A missing tab throws, so it cannot be
  // mistaken for an empty list of names.
  links.add_operation("pp_tab.get_pp_names", std::function<std::vector<std::string>()>([&win] {
                        if (!win.pp_tab) throw AttributeError("main window has no member 'pp_tab'");
                        return win.pp_tab->get_pp_names();
                      }));

  // RGB tab.
  using gui::RGBTab;
  const auto rgb = [&](const char* name, auto field) {
    links.add_member(std::string("rgb_tab.") + name, control(&Pelorix_GUI::rgb_tab, field, win));
  };
  rgb("redChannelXTextEdit", &RGBTab::redChannelXTextEdit);
  rgb("greenChannelXTextEdit", &RGBTab::greenChannelXTextEdit);
  rgb("blueChannelXTextEdit", &RGBTab::blueChannelXTextEdit);
  rgb("channelWidthTextEdit", &RGBTab::channelWidthTextEdit);
  rgb("redChannelYTextEdit", &RGBTab::redChannelYTextEdit);
  rgb("greenChannelYTextEdit", &RGBTab::greenChannelYTextEdit);
  rgb("blueChannelYTextEdit", &RGBTab::blueChannelYTextEdit);
  rgb("channelHeightTextEdit", &RGBTab::channelHeightTextEdit);
  rgb("loadDefaultsButton", &RGBTab::loadDefaultsButton);
  rgb("showChannelOverlayCheckbox", &RGBTab::showChannelOverlayCheckbox);

  // Align tab.
  using gui::AlignTab;
  const auto align = [&](const char* name, auto field) {
    links.add_member(std::string("align_tab.") + name, control(&Pelorix_GUI::align_tab, field, win));
  };
  align("gen1CentersButton", &AlignTab::gen1CentersButton);
  align("gen2CentersButton", &AlignTab::gen2CentersButton);
  align("findCentersButton", &AlignTab::findCentersButton);
  align("saveCentersButton", &AlignTab::saveCentersButton);
  align("calibrateCentersButton", &AlignTab::calibrateCentersButton);

  // App tab.
  using gui::AppTab;
  links.add_member("app_tab.app_list", control(&Pelorix_GUI::app_tab, &AppTab::app_list, win));
  links.add_member("app_tab.active_app_display",
                   control(&Pelorix_GUI::app_tab, &AppTab::active_app_display, win));

  // Log window.
  links.add_member("logging_window._clearButton", [&win]() -> QObject* {
    // The button comes from an accessor, not a field, so control() does not fit and the null test
    // is written out.
    return win.logging_window ? win.logging_window->clear_button() : nullptr;
  });
  links.add_member("logging_window._scrollBottomButton", [&win]() -> QObject* {
    return win.logging_window ? win.logging_window->scroll_bottom_button() : nullptr;
  });

  // The camera selector's rebuild.
  links.add_operation("cameraSelection.update_camera_selection", std::function<void(bool)>([&win](bool force) {
                        // The flag here is `force`, not a save flag, though the signature is the
                        // same void(bool).
                        if (!win.cameraSelection) throw AttributeError("main window has no member 'cameraSelection'");
                        win.cameraSelection->update_camera_selection(force);
                      }));
  // The compiled-pipeline registry's list.
  links.add_operation("compiled_pipeline_registry.list_compiled",
                      std::function<std::vector<std::string>()>([&win] {
                        // No registry gives an empty list here, not an AttributeError.
                        return win._cpr ? win._cpr->names() : std::vector<std::string>{};
                      }));

  // Operations, under the names the window has them by.
  const auto with_save = [&](const char* name, void (Pelorix_GUI::*op)(bool)) {
    // A default argument is lost through a member pointer, so the flag is always passed on
    // explicitly. void(bool) is named because a lambda taking a bool would fit void(int) just as
    // well.
    links.add_operation(name, std::function<void(bool)>([&win, op](bool save) { (win.*op)(save); }));
  };
  with_save("apply_mono_color", &Pelorix_GUI::apply_mono_color);
  with_save("apply_settings", &Pelorix_GUI::apply_settings);
  with_save("apply_rotation_settings", &Pelorix_GUI::apply_rotation_settings);
  with_save("add_pp", &Pelorix_GUI::add_pp);
  with_save("remove_pp", &Pelorix_GUI::remove_pp);
  with_save("move_pp_up", &Pelorix_GUI::move_pp_up);
  with_save("move_pp_down", &Pelorix_GUI::move_pp_down);

  // Accepts only methods declared without parameters; one with a defaulted flag has another type
  // and belongs in with_save().
  const auto plain = [&](const char* name, void (Pelorix_GUI::*op)()) {
    links.add_operation(name, std::function<void()>([&win, op] { (win.*op)(); }));
  };
  plain("discover_cameras", &Pelorix_GUI::discover_cameras);
  plain("open_rename_camera_dialog", &Pelorix_GUI::open_rename_camera_dialog);
  plain("open_pp_settings", &Pelorix_GUI::open_pp_settings);
  plain("open_pipeline_info", &Pelorix_GUI::open_pipeline_info);
  plain("compile_pipeline", &Pelorix_GUI::compile_pipeline);
  plain("load_compiled_pipeline", &Pelorix_GUI::load_compiled_pipeline);
  plain("create_app", &Pelorix_GUI::create_app);
  plain("load_app", &Pelorix_GUI::load_app);
  plain("disable_app", &Pelorix_GUI::disable_app);
  plain("save_app", &Pelorix_GUI::save_app);
  plain("copy_app", &Pelorix_GUI::copy_app);
  plain("delete_app", &Pelorix_GUI::delete_app);
  plain("export_app", &Pelorix_GUI::export_app);
  plain("_undock_active_tab", &Pelorix_GUI::_undock_active_tab);
  plain("_show_help_window", &Pelorix_GUI::_show_help_window);

  // Registered as void(int), so operation_as<void(bool)>() gives null for this name: the signature
  // must match exactly, with no conversion.
  links.add_operation("toggle_fps_display",
                      std::function<void(int)>([&win](int state) { win.toggle_fps_display(state); }));
  links.add_operation("on_camera_selected",
                      std::function<void(int)>([&win](int index) { win.on_camera_selected(index); }));
  links.add_operation("_on_session_tab_switched", std::function<void(const std::string&)>(
                                                      [&win](const std::string& id) { win._on_session_tab_switched(id); }));
  links.add_operation("open_pp_settings_available", std::function<void(QListWidgetItem*)>([&win](QListWidgetItem* item) {
                        win.open_pp_settings_available(item);
                      }));
  // Returning by value is sound because the stored callables refer to `win`, not to the local
  // `links`.
  return links;
}

}  // namespace pelorix::smoke
