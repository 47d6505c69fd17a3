// Application profile actions: create, load, disable, save, copy, delete,
// rename and export, answering the GUI kit's prompts in the user's place.
#include <QLabel>
#include <QListWidget>
#include <algorithm>

#include "GUI/widgets/confirmation_dialog.hpp"
#include "GUI/widgets/input_dialog.hpp"
#include "smoke/fuzz_action_families.hpp"

namespace pelorix::smoke {
namespace {

// Folds two cases into null, a name that is not found and a function object that is empty, so
// callers can call whatever they get.
const std::function<void()>* offered(FuzzCtx& ctx, std::string_view name) {
  const auto* op = ctx.widget.operation_as<void()>(name);
  return op && *op ? op : nullptr;
}

// A text prompt answered with `name`, accepted.
gui::ScopedGetText answering(const QString& name) {
  // The name is captured by value, so the answer does not depend on the caller's string. Callers
  // must hold the result in a variable, since a temporary would be destroyed before the operation
  // asks.
  return gui::ScopedGetText(
      [name](QWidget*, const QString&, const QString&, const QString&) { return std::pair(name, true); });
}

// Creates the list on first use and returns a reference into ctx.extras, so a push_back or erase
// by the caller changes the stored list.
List& list_extra(FuzzCtx& ctx, const std::string& key) {
  if (!ctx.extras.contains(key)) ctx.extras.set(key, List{});
  return ctx.extras.at(key).as_list();
}

bool has_profile_rows(FuzzCtx& ctx) {
  auto* list = ctx.widget.member_as<QListWidget>("app_tab.app_list");
  return list && list->count() > 0;
}

// Copy and rename: pick a profile, then run the operation with a drawn name answered.
void with_picked_profile(FuzzCtx& ctx, std::string_view operation, const char* prefix) {
  // The operation is looked up before a profile is picked, so a window without it keeps its
  // selection and no name is drawn.
  const auto* op = offered(ctx, operation);
  if (!op || !_pick_random_app(ctx)) return;
  const QString new_name = prefix + QString::number(ctx.rng.randint(1000, 9999));
  const auto answer = answering(new_name);
  (*op)();
}

}  // namespace

void do_create_app(FuzzCtx& ctx) {
  const auto* op = offered(ctx, "create_app");
  if (!op) return;
  // The counter starts at 1 and grows with each run, which keeps names apart even when the drawn
  // number repeats: "FuzzApp_1_4821", then "FuzzApp_2_4821".
  const int64_t seq = (ctx.extras.contains("app_seq") ? ctx.extras.at("app_seq").as_int() : 0) + 1;
  ctx.extras.set("app_seq", seq);
  const std::string name = "FuzzApp_" + std::to_string(seq) + "_" + std::to_string(ctx.rng.randint(1000, 9999));
  // Noted before the operation runs, so the name stays in the list even if the creation throws.
  list_extra(ctx, "apps_created").push_back(name);
  try {
    const auto answer = answering(QString::fromStdString(name));
    (*op)();
  } catch (const std::exception&) {
  }
}
bool can_create_app(FuzzCtx& ctx) {
  return _has_active_session(ctx) && offered(ctx, "create_app") && _pipeline_count(ctx) > 0;
}

// Deletes a profile this fuzzer created, drawn from "apps_created", and leaves other rows of the
// list alone. The name has to be found in the window's list before the operation runs.
void do_delete_app(FuzzCtx& ctx) {
  const auto* op = offered(ctx, "delete_app");
  if (!op) return;
  List& apps = list_extra(ctx, "apps_created");
  if (apps.empty()) return;
  // A copy of the text, not a reference into the list, because it is still needed after the
  // operation has run and while the entry is being erased.
  const std::string target = ctx.rng.choice(apps).as_string();
  ctx.widget.require<QObject>("app_tab");
  auto* list = ctx.widget.member_as<QListWidget>("app_tab.app_list");
  if (!list || !_select_in(*list, target)) return;
  try {
    {
      // The inner block limits the automatic yes to this one call; it is gone before the
      // bookkeeping below.
      const gui::ScopedConfirm yes([](QWidget*, const QString&, const QString&, const QString&) { return true; });
      (*op)();
    }
    // Looked up afresh after the operation instead of reusing the earlier reference. An exception
    // from the operation skips this part, so the name remains recorded.
    List& names = list_extra(ctx, "apps_created");
    const auto it = std::find_if(names.begin(), names.end(), [&](const Value& v) { return v.as_string() == target; });
    if (it != names.end()) names.erase(it);
  } catch (const std::exception&) {
  }
}
bool can_delete_app(FuzzCtx& ctx) {
  if (!_has_active_session(ctx) || !offered(ctx, "delete_app")) return false;
  // Tests for the key before reading it, and unlike list_extra does not create the list from a
  // mere check.
  return ctx.extras.contains("apps_created") && !ctx.extras.at("apps_created").as_list().empty();
}

void do_load_app(FuzzCtx& ctx) {
  const auto* op = offered(ctx, "load_app");
  // Loading takes no name, so it runs only after a row has been picked.
  if (!op || !_pick_random_app(ctx)) return;
  (*op)();
}
bool can_load_app(FuzzCtx& ctx) {
  return offered(ctx, "load_app") && has_profile_rows(ctx) && _has_active_session(ctx);
}

void do_disable_app(FuzzCtx& ctx) {
  if (const auto* op = offered(ctx, "disable_app")) (*op)();
}
// Reads from the label whether a profile is active: blank text, "none" and "(none)" in any letter
// case mean there is none.
bool can_disable_app(FuzzCtx& ctx) {
  auto* label = ctx.widget.member_as<QLabel>("app_tab.active_app_display");
  if (!label || !offered(ctx, "disable_app")) return false;
  const QString text = label->text();
  if (text.trimmed().isEmpty()) return false;
  const QString lower = text.toLower();
  return lower != "none" && lower != "(none)";
}

void do_save_app(FuzzCtx& ctx) {
  if (const auto* op = offered(ctx, "save_app")) (*op)();
}
bool can_save_app(FuzzCtx& ctx) {
  // Borrows can_disable_app as the test for an active profile, which also makes saving depend on
  // "disable_app" being offered.
  return offered(ctx, "save_app") && _has_active_session(ctx) && can_disable_app(ctx);
}

void do_copy_app(FuzzCtx& ctx) { with_picked_profile(ctx, "copy_app", "fuzz_copy_"); }
// No active session is asked for here; rows in the profile list are enough.
bool can_copy_app(FuzzCtx& ctx) { return offered(ctx, "copy_app") && has_profile_rows(ctx); }

// The profile rename is looked for under "app_settings", which the window
// offers only as a dock callback, not as an operation of its own.
void do_rename_app(FuzzCtx& ctx) { with_picked_profile(ctx, "app_settings", "fuzz_rename_"); }
bool can_rename_app(FuzzCtx& ctx) { return offered(ctx, "app_settings") && has_profile_rows(ctx); }

void do_export_app(FuzzCtx& ctx) {
  if (const auto* op = offered(ctx, "export_app")) (*op)();
}
bool can_export_app(FuzzCtx& ctx) { return offered(ctx, "export_app") && _has_active_session(ctx); }

}  // namespace pelorix::smoke
