// Window, log and help actions: undock, native size and re-dock of camera
// views, the log window's buttons and the user manual.
#include <QAbstractButton>
#include <QWidget>

#include "smoke/fuzz_action_families.hpp"

namespace pelorix::smoke {
namespace {

// The undocked windows; none when the container keeps no registry. The
// container itself must be there.
WindowLinks::UndockedList undocked(FuzzCtx& ctx) {
  ctx.widget.require<QObject>("centerTabWidget");
  // Calling an empty std::function throws, hence the test before the call.
  return ctx.widget.undocked_windows ? ctx.widget.undocked_windows() : WindowLinks::UndockedList{};
}

// Clicks a button (by object name) of a drawn undocked window.
void click_on_undocked(FuzzCtx& ctx, const char* button_name) {
  // One snapshot serves both the draw and the lookup, so the drawn id is sure to be among the
  // pairs searched below.
  const auto windows = undocked(ctx);
  if (windows.empty()) return;
  std::vector<std::string> ids;
  for (const auto& [id, w] : windows) ids.push_back(id);
  const std::string id = ctx.rng.choice(ids);
  QWidget* window = nullptr;
  for (const auto& [key, w] : windows)
    if (key == id) window = w;
  // The registry may pair an id with a null window; the action then ends without a click.
  if (!window) return;
  // findChild gives null when the window has no button of that name, and nothing is clicked.
  if (auto* button = window->findChild<QAbstractButton*>(button_name)) click(button);
}

// The log window's path among the window's members, as _get_logging_window finds it.
std::optional<std::string> logging_window_path(FuzzCtx& ctx) {
  // The order matters: the first name that exists decides the path, even if later ones exist too.
  for (const char* name : {"_logging_window", "logging_window", "loggingWindow"})
    if (ctx.widget.member(name)) return std::string(name);
  return std::nullopt;
}

// Tries both button names below the same window path, for instance "_logging_window._clearButton"
// and then "_logging_window.clearButton". Null means that there is no log window or that neither
// name leads to a button.
QAbstractButton* log_button(FuzzCtx& ctx, const char* name, const char* fallback) {
  const auto path = logging_window_path(ctx);
  if (!path) return nullptr;
  if (auto* b = ctx.widget.member_as<QAbstractButton>(*path + "." + name)) return b;
  return ctx.widget.member_as<QAbstractButton>(*path + "." + fallback);
}

void click_log_button(FuzzCtx& ctx, const char* name, const char* fallback) {
  QAbstractButton* button = log_button(ctx, name, fallback);
  // The can functions ask just for the button's presence, so a disabled button is met here and
  // left alone.
  if (button && button->isEnabled()) click(button);
}

const std::initializer_list<std::string_view> kLoggingOps = {"show_logging_window", "open_logging_window",
                                                                 "_show_logging_window"};
const std::initializer_list<std::string_view> kHelpOps = {"_show_help_window", "show_help_window",
                                                              "show_user_manual"};

}  // namespace

void do_undock_active_tab(FuzzCtx& ctx) {
  // Without an operation of this signature the action does nothing.
  if (const auto* op = ctx.widget.operation_as<void()>("_undock_active_tab")) (*op)();
}
bool can_undock_active_tab(FuzzCtx& ctx) {
  return _has_active_session(ctx) && ctx.widget.operation("_undock_active_tab");
}

void do_native_size_on_undocked(FuzzCtx& ctx) { click_on_undocked(ctx, "button_native_size"); }
// The registry is read again when the action runs, so click_on_undocked has its own test for an
// empty list.
bool can_native_size_on_undocked(FuzzCtx& ctx) { return !undocked(ctx).empty(); }

void do_redock_undocked(FuzzCtx& ctx) { click_on_undocked(ctx, "button_redock"); }
bool can_redock_undocked(FuzzCtx& ctx) { return !undocked(ctx).empty(); }

void do_show_logging_window(FuzzCtx& ctx) {
  // The first name the window knows settles the matter: if it cannot be called without arguments,
  // nothing is called and the later names are not tried.
  for (const auto name : kLoggingOps) {
    if (!ctx.widget.operation(name)) continue;
    if (const auto* op = ctx.widget.operation_as<void()>(name)) (*op)();
    return;
  }
}
bool can_show_logging_window(FuzzCtx& ctx) {
  for (const auto name : kLoggingOps)
    if (ctx.widget.operation(name)) return true;
  return false;
}

void do_clear_log(FuzzCtx& ctx) { click_log_button(ctx, "_clearButton", "clearButton"); }
// True for a disabled button as well; click_log_button looks at the enabled state.
bool can_clear_log(FuzzCtx& ctx) { return log_button(ctx, "_clearButton", "clearButton") != nullptr; }

void do_scroll_log_bottom(FuzzCtx& ctx) { click_log_button(ctx, "_scrollBottomButton", "scrollBottomButton"); }
bool can_scroll_log_bottom(FuzzCtx& ctx) {
  return log_button(ctx, "_scrollBottomButton", "scrollBottomButton") != nullptr;
}

void do_show_help_window(FuzzCtx& ctx) {
  // Takes the same lookup as can_show_help_window, so both agree on which names count.
  const auto* op = first_operation<void()>(ctx, kHelpOps);
  if (!op) return;
  // An exception derived from std::exception that the help window raises ends here and does not
  // reach the fuzzer's loop.
  try {
    (*op)();
  } catch (const std::exception&) {
  }
}
bool can_show_help_window(FuzzCtx& ctx) { return first_operation<void()>(ctx, kHelpOps) != nullptr; }

}  // namespace pelorix::smoke
