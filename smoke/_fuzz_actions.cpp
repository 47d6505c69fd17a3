/*
 * Supplies the fuzz run with its weighted table of GUI actions, the random choice among them and
 * the helpers that read or drive the window. Each table row pairs a function that acts with a
 * predicate that says whether it can run now; pick_action asks the predicates, then draws one row
 * by weight. state_signature condenses the current window and session state into a few small
 * numbers. All of them work on one FuzzCtx, which carries the manager, the main widget and the
 * random generator, so an extra or reordered random draw changes what a given seed produces.
 */
#include "smoke/_fuzz_actions.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QtTest/QTest>
#include <algorithm>

#include "cameras/live_session.hpp"
#include "core/manager.hpp"
#include "smoke/fuzz_action_families.hpp"

namespace pelorix::smoke {

// Built on the first call and not changed afterwards, so references and pointers to its rows stay
// valid while the program's static objects live. Row order matters: pick_action adds up the
// weights in this order, so moving or inserting a row changes which action a given random number
// selects.
const std::vector<Action>& ACTIONS() {
  static const std::vector<Action> table = [] {
    // A row that names no cost is "fast". pick_action compares the cost with exactly that word, so
    // a row with any other text runs only when slow actions are included.
    const auto row = [](std::string name, void (*fn)(FuzzCtx&), bool (*can)(FuzzCtx&), double weight,
                        std::string description, std::string cost = "fast") {
      return Action{std::move(name), fn, can, weight, std::move(description), std::move(cost)};
    };
    // Rows are grouped by weight, from common down to rare, and the three slow ones come last. The
    // string is the name action_named looks up; it need not match the function, as "toggle_color"
    // runs do_toggle_color_mode.
    return std::vector<Action>{
        row("start_streaming", do_start_streaming, can_start_streaming, _W_COMMON, "Click Live View"),
        row("stop_streaming", do_stop_streaming, can_stop_streaming, _W_COMMON, "Click Stop"),
        row("capture", do_capture, can_capture, _W_COMMON, "Click Capture"),
        row("add_random_pp", do_add_random_pp, can_add_random_pp, _W_COMMON, "Add a random PP from pp_available"),
        row("remove_random_pp", do_remove_random_pp, can_remove_random_pp, _W_COMMON,
            "Remove a random PP from pp_pipeline (not basic)"),
        row("toggle_display_crop_enable", do_toggle_display_crop_enable, can_toggle_display_crop_enable, _W_COMMON,
            "Toggle Display Crop enable — frequently flipped"),
        row("toggle_display_crop_preview", do_toggle_display_crop_preview, can_toggle_display_crop_preview,
            _W_COMMON, "Toggle Display Crop preview overlay"),
        row("toggle_color", do_toggle_color_mode, can_toggle_color_mode, _W_FREQUENT, "Toggle mono/color radio"),
        row("change_gain", do_change_gain, can_change_gain, _W_FREQUENT, "Set new gain value"),
        row("change_exposure", do_change_exposure, can_change_exposure, _W_FREQUENT, "Set new exposure value"),
        row("open_pp_settings", do_open_pp_settings, can_open_pp_settings, _W_FREQUENT,
            "Open a PP settings dialog (auto-dismisser closes it)"),
        row("open_then_change_then_apply", do_open_then_change_then_apply, can_open_then_change_then_apply,
            _W_FREQUENT,
            "Open PP settings, perturb one control, apply (deeper than open_pp_settings — exercises per-control "
            "paths)"),
        row("whitebalance_dialog_lifecycle", do_whitebalance_dialog_lifecycle, can_whitebalance_dialog_lifecycle,
            _W_FREQUENT,
            "Open WB dialog and run a random matrix-mode op (toggle radio + Apply / plain Apply / Calibrate scalar "
            "/ Calibrate matrix / Update image). Covers the radio-toggle and prepare_and_show regression paths the "
            "generic open_then_change_then_apply cannot reach (WB has no QSpinBox/QCheckBox/etc.)."),
        row("move_pp_up", do_move_pp_up, can_move_pp_up, _W_FREQUENT, "Move a random PP up in pipeline"),
        row("move_pp_down", do_move_pp_down, can_move_pp_down, _W_FREQUENT, "Move a random PP down in pipeline"),
        row("switch_session", do_switch_session, can_switch_session, _W_FREQUENT,
            "Switch to another camera session tab"),
        row("load_app", do_load_app, can_load_app, _W_FREQUENT,
            "Load a saved Application profile — most complex re-hydration path (camera + PP + display settings)"),
        row("save_app", do_save_app, can_save_app, _W_FREQUENT, "Save current state into the active Application"),
        row("disable_app", do_disable_app, can_disable_app, _W_FREQUENT,
            "Disable the active Application — pipeline reset path"),
        row("toggle_channel_overlay", do_toggle_channel_overlay, can_toggle_channel_overlay, _W_FREQUENT,
            "Toggle RGB channel overlay rectangles"),
        row("change_rotation", do_change_rotation, can_change_rotation, _W_OCCASIONAL, "Cycle rotation 0/90/180/270"),
        row("toggle_display_crop_auto", do_toggle_display_crop_auto, can_toggle_display_crop_auto, _W_OCCASIONAL,
            "Toggle Display Crop auto-from-last-PP-ROI"),
        row("change_display_crop_mono_geometry", do_change_display_crop_mono_geometry,
            can_change_display_crop_mono_geometry, _W_OCCASIONAL,
            "Edit one of the mono display-crop geometry LineEdits"),
        row("change_display_crop_clr_geometry", do_change_display_crop_clr_geometry,
            can_change_display_crop_clr_geometry, _W_OCCASIONAL,
            "Edit one of the color display-crop geometry LineEdits"),
        row("change_omp_threads", do_change_omp_threads, can_change_omp_threads, _W_OCCASIONAL,
            "Change OMP thread count via the Advanced spinner"),
        row("change_channel_centers", do_change_channel_centers, can_change_channel_centers, _W_OCCASIONAL,
            "Edit one of the 8 RGB channel-position LineEdits"),
        row("apply_default_channel_centers", do_apply_default_channel_centers, can_apply_default_channel_centers,
            _W_OCCASIONAL, "Reset RGB channel positions to defaults"),
        row("apply_default_centers_gen1", do_apply_default_centers_gen1, can_apply_default_centers_gen1,
            _W_OCCASIONAL, "Align Tab: apply Gen1 default centers"),
        row("apply_default_centers_gen2", do_apply_default_centers_gen2, can_apply_default_centers_gen2,
            _W_OCCASIONAL, "Align Tab: apply Gen2 default centers"),
        row("find_image_centers", do_find_image_centers, can_find_image_centers, _W_OCCASIONAL,
            "Align Tab: trigger find-image-centers calibration"),
        row("save_image_centers", do_save_image_centers, can_save_image_centers, _W_OCCASIONAL,
            "Align Tab: persist current centers"),
        row("rediscover_cameras", do_rediscover_cameras, can_rediscover_cameras, _W_OCCASIONAL,
            "Re-run camera discovery (force=True)"),
        row("load_settings_from_camera", do_load_settings_from_camera, can_load_settings_from_camera,
            _W_OCCASIONAL, "Camera Tab: load settings from another camera"),
        row("change_flip_mono_h", do_change_flip_mono_h, can_change_flip_mono_h, _W_OCCASIONAL,
            "Toggle mono horizontal flip"),
        row("change_flip_mono_v", do_change_flip_mono_v, can_change_flip_mono_v, _W_OCCASIONAL,
            "Toggle mono vertical flip"),
        row("change_format_combo", do_change_format_combo, can_change_format_combo, _W_OCCASIONAL,
            "Change video format (SPCA-only)"),
        row("undock_tab", do_undock_active_tab, can_undock_active_tab, _W_OCCASIONAL, "Undock the active camera tab"),
        row("native_size", do_native_size_on_undocked, can_native_size_on_undocked, _W_OCCASIONAL,
            "Toggle Native Size on a random undocked window"),
        row("redock_undocked", do_redock_undocked, can_redock_undocked, _W_OCCASIONAL,
            "Click Redock on a random undocked window — exercises v6.5.2 _do_redock setFixedSize-cleanup path"),
        row("create_app", do_create_app, can_create_app, _W_OCCASIONAL, "Create an Application from current pipeline"),
        row("delete_app", do_delete_app, can_delete_app, _W_OCCASIONAL, "Delete a previously-created Application"),
        row("copy_app", do_copy_app, can_copy_app, _W_OCCASIONAL, "Copy a selected Application profile"),
        row("rename_app", do_rename_app, can_rename_app, _W_OCCASIONAL, "Rename a selected Application profile"),
        row("rename_camera", do_rename_camera, can_rename_camera, _W_OCCASIONAL,
            "Rename the active camera (opens InputDialog)"),
        row("open_available_pp_settings", do_open_available_pp_settings, can_open_available_pp_settings,
            _W_OCCASIONAL, "Double-click a PP in pp_available to open its settings"),
        row("open_pipeline_info", do_open_pipeline_info, can_open_pipeline_info, _W_OCCASIONAL,
            "Open the Pipeline Info dialog (execution plan / types)"),
        row("toggle_fps", do_toggle_fps_display, can_toggle_fps_display, _W_OCCASIONAL, "Toggle FPS overlay"),
        row("show_logging", do_show_logging_window, can_show_logging_window, _W_RARE,
            "Open the floating logging window"),
        row("clear_log", do_clear_log, can_clear_log, _W_RARE, "Clear the logging window contents"),
        row("scroll_log_bottom", do_scroll_log_bottom, can_scroll_log_bottom, _W_RARE,
            "Scroll the logging window to the bottom"),
        row("show_help_window", do_show_help_window, can_show_help_window, _W_RARE,
            "Open the embedded user manual window"),
        row("compile_pipeline", do_compile_pipeline, can_compile_pipeline, _W_RARE,
            "Compile the active pipeline to a shared library (build helper subprocess, ~30-60 s)", "slow"),
        row("load_compiled_pipeline", do_load_compiled_pipeline, can_load_compiled_pipeline, _W_RARE,
            "Load a compiled pipeline library (its file prompt answered from PELORIX_FUZZ_FIXTURES_DIR)",
            "slow"),
        row("export_app", do_export_app, can_export_app, _W_RARE,
            "SDK Export — packages live state as C++ SDK (slow)", "slow"),
    };
  }();
  return table;
}

// The match is exact and case-sensitive, and the first row wins if a name occurs twice. An unknown
// name throws instead of returning null, so callers need no check.
const Action& action_named(std::string_view name) {
  for (const Action& a : ACTIONS())
    if (a.name == name) return a;
  throw KeyError(std::string(name));
}

// Weighted draw over the rows that can run at this moment. The result points into `actions`, so
// that vector must outlive it and stay unmodified. Weights count only relative to the other
// eligible rows: the same row becomes more likely when fewer others can run.
const Action* pick_action(Rng& rng, FuzzCtx& ctx, bool include_slow, const std::vector<Action>& actions) {
  // Parallel lists: running[i] is the sum of the weights up to and including eligible[i]. Both
  // must grow together, since an index found in one is used in the other.
  std::vector<const Action*> eligible;
  std::vector<double> running;
  double total = 0.0;
  for (const Action& a : actions) {
    // Every row is asked, whether or not slow rows may run.
    if (!a.can_run(ctx)) continue;
    if (!include_slow && a.cost != "fast") continue;
    eligible.push_back(&a);
    total += a.weight;
    running.push_back(total);
  }
  // Null tells the caller that nothing can run now. Returning here also leaves the generator
  // untouched and keeps `running.end() - 1` below from being taken on an empty vector.
  if (eligible.empty()) return nullptr;
  const double x = rng.random() * total;
  // The first running sum above x, bounded by the last eligible row.
  const auto last = running.end() - 1;
  // With weights 10, 5 and 1 the running sums are 10, 15 and 16. A draw of x = 12 passes over 10
  // and stops at 15, the second row; x = 10 also gives the second row, because the sum must be
  // strictly greater. Leaving the last sum out of the search means that even an x rounded up to
  // the total still yields a valid index.
  const auto it = std::upper_bound(running.begin(), last, x);
  return eligible[size_t(it - running.begin())];
}

// Reduces the state to five small numbers so that similar situations compare equal: sessions,
// streaming, pipeline length, clr and application profiles. Counts are capped or put in ranges,
// which limits the result to 3 * 2 * 4 * 2 * 3 = 144 different signatures.
StateSignature state_signature(FuzzCtx& ctx) {
  const size_t sessions = ctx.manager.sessions().size();
  const bool streaming = _is_streaming(ctx);
  const int64_t n = _pipeline_count(ctx);
  int64_t profiles = 0;
  // A list that is absent or cannot be read counts as no profiles. The pipeline count above is
  // taken outside this block, so an exception from it reaches the caller.
  try {
    if (auto* list = ctx.widget.member_as<QListWidget>("app_tab.app_list")) {
      const int rows = list->count();
      profiles = rows >= 2 ? 2 : rows;
    }
  } catch (const std::exception&) {
    profiles = 0;
  }
  // Pipeline lengths 0, 1, 2 to 4, and 5 or more become 0, 1, 2 and 3. Three sessions, streaming,
  // four pipeline entries, clr off and one profile therefore give 2, 1, 2, 0, 1.
  return {int64_t(sessions >= 2 ? 2 : sessions), streaming ? 1 : 0,
          n == 0 ? 0 : n == 1 ? 1 : n <= 4 ? 2 : 3, ctx.manager.clr() ? 1 : 0, profiles};
}

// Writes the numbers in parentheses, parted by a comma and a blank, such as "(2, 1, 2, 0, 1)".
std::string signature_text(const StateSignature& s) {
  std::string out = "(";
  for (size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
  return out + ")";
}

// ---- probes

std::shared_ptr<LiveSession> _active_session(FuzzCtx& ctx) { return ctx.manager.get_active_session(); }

bool _has_active_session(FuzzCtx& ctx) { return _active_session(ctx) != nullptr; }

// No active session counts as not streaming. The local shared pointer keeps the session alive
// while it is asked.
bool _is_streaming(FuzzCtx& ctx) {
  const auto session = _active_session(ctx);
  return session && session->is_running();
}

int64_t _pipeline_count(FuzzCtx& ctx) { return ctx.widget.require<QListWidget>("pp_tab.pp_pipeline").count(); }

// The tab offers this as a named operation, not a widget: it is looked up by its path and called
// at once.
std::vector<std::string> _available_pps(FuzzCtx& ctx) {
  return ctx.widget.require_operation<std::vector<std::string>()>("pp_tab.get_pp_names")();
}

// The names come in row order with duplicates kept, so an index into the result is also the row in
// the list.
std::vector<std::string> _pipeline_pp_names(FuzzCtx& ctx) {
  auto& list = ctx.widget.require<QListWidget>("pp_tab.pp_pipeline");
  std::vector<std::string> names;
  for (int row = 0; row < list.count(); ++row) names.push_back(list.item(row)->text().toStdString());
  return names;
}

// Only reads the selection, unlike _pick_random_app, which changes it. A missing list and an empty
// selection both give no name; with several rows selected, the first one Qt reports is used.
std::optional<std::string> _selected_app_name(FuzzCtx& ctx) {
  auto* list = ctx.widget.member_as<QListWidget>("app_tab.app_list");
  if (!list) return std::nullopt;
  const auto selected = list->selectedItems();
  if (selected.isEmpty()) return std::nullopt;
  return selected.first()->text().toStdString();
}

// Makes the drawn row the current one as well as returning its name, so code that works on the
// list's current row sees the same application. A missing or empty list returns before any random
// number is drawn.
std::optional<std::string> _pick_random_app(FuzzCtx& ctx) {
  auto* list = ctx.widget.member_as<QListWidget>("app_tab.app_list");
  if (!list || list->count() == 0) return std::nullopt;
  const int idx = int(ctx.rng.randrange(0, list->count()));
  list->setCurrentRow(idx);
  return list->item(idx)->text().toStdString();
}

// Compares the whole text, case included, and takes the first match when names repeat. False means
// no row matched and the list was left as it was.
bool _select_in(QListWidget& list_widget, const std::string& name) {
  const QString text = QString::fromStdString(name);
  for (int row = 0; row < list_widget.count(); ++row) {
    if (list_widget.item(row)->text() != text) continue;
    list_widget.setCurrentRow(row);
    // Qt keeps the current row and the selection as separate states. Setting the selection
    // explicitly matters to readers such as _selected_app_name, which looks at selected items.
    list_widget.item(row)->setSelected(true);
    return true;
  }
  return false;
}

// The two names are joined into one member path, "tab.box"; a missing box is skipped silently. Qt
// refuses to uncheck the checked button of an exclusive group, so there a second toggle leaves it
// checked.
void _toggle_checkbox(FuzzCtx& ctx, std::string_view tab_attr, std::string_view cb_attr) {
  auto* box = ctx.widget.member_as<QAbstractButton>(std::string(tab_attr) + "." + std::string(cb_attr));
  // Set in code, not clicked: a disabled box flips too, and its own signals
  // carry the change to the window.
  if (box) box->setChecked(!box->isChecked());
}

// Sends a real mouse press and release, so the widget reacts as it would to a user. Connected
// slots normally run before this returns, and one that opens a modal dialog holds it until the
// dialog closes. A null pointer fails the cast and throws as well.
void click(QObject* button) {
  auto* w = qobject_cast<QWidget*>(button);
  if (!w) throw TypeError("only a widget can be clicked");
  QTest::mouseClick(w, Qt::LeftButton);
}

// A missing or disabled button is passed over without an error, so the action can complete without
// having clicked anything.
void _click_align_button(FuzzCtx& ctx, std::string_view btn_attr) {
  auto* button = ctx.widget.member_as<QAbstractButton>("align_tab." + std::string(btn_attr));
  if (!button || !button->isEnabled()) return;
  click(button);
}

void _change_crop_geometry(FuzzCtx& ctx, const std::vector<std::string>& names) {
  if (!ctx.widget.member("pp_tab")) return;
  std::vector<std::string> eligible;
  // Absent fields are dropped before the draw, so the choice falls on one that exists. When none
  // is left, no random number is used.
  for (const auto& name : names)
    if (ctx.widget.member("pp_tab." + name)) eligible.push_back(name);
  if (eligible.empty()) return;
  // The field is drawn first and its value second; swapping the two draws would change the outcome
  // for a given seed.
  const std::string& name = ctx.rng.choice(eligible);
  QObject* edit = ctx.widget.member("pp_tab." + name);
  const int64_t value = ctx.rng.randint(50, 1000);
  // Setting the property by name works on any object that has a text property, while the signal
  // below is sent only for a QLineEdit.
  edit->setProperty("text", QString::number(value));
  // As if the user pressed Return in it; editingFinished is not sent.
  if (auto* line = qobject_cast<QLineEdit*>(edit)) emit line->returnPressed();
}

// Tries the member names in this order and returns the first that exists, or null when there is
// none, which callers must check.
QObject* _get_logging_window(FuzzCtx& ctx) {
  for (const char* name : {"_logging_window", "logging_window", "loggingWindow"})
    if (QObject* w = ctx.widget.member(name)) return w;
  return nullptr;
}

}  // namespace pelorix::smoke
