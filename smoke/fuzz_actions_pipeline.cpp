// Pipeline editing actions: add, remove and move steps, open a step's
// settings from either list, the pipeline information, the thread count, and
// compiling and loading compiled pipelines.
#include <QAbstractButton>
#include <QListWidget>
#include <QSpinBox>
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "GUI/file_dialogs.hpp"
#include "smoke/fuzz_action_families.hpp"

namespace pelorix::smoke {
namespace {

// The chain list is demanded as a reference, so the callers below use it without a null check.
QListWidget& pipeline_list(FuzzCtx& ctx) { return ctx.widget.require<QListWidget>("pp_tab.pp_pipeline"); }

// Makes a drawn row of the chain current and runs a chain operation on it.
void on_drawn_row(FuzzCtx& ctx, int64_t min_rows, int64_t first, int64_t end_offset, bool select,
                  const char* operation) {
  QListWidget& list = pipeline_list(ctx);
  const int64_t n = list.count();
  // The callers pair min_rows with their offsets so that the range below is not empty: at the
  // smallest count, remove with 2 rows draws from [1, 2), move up with 3 rows from [2, 3) and move
  // down with 3 rows from [1, 2).
  if (n < min_rows) return;
  const int row = int(ctx.rng.randrange(first, n - end_offset));
  // The operation is handed no row, so the drawn one has to be current before the call.
  list.setCurrentRow(row);
  // Qt keeps the current row and the selection as separate states; removal sets both, the two
  // moves ask for the current row alone.
  if (select) list.item(row)->setSelected(true);
  ctx.widget.require_operation<void(bool)>(operation)(false);
}

// The do and the can function share this list, so the check and the action look for the same
// names.
const std::initializer_list<std::string_view> kAvailableSettingsOps = {"open_pp_settings_available",
                                                                           "_open_pp_settings_available"};
const std::initializer_list<std::string_view> kPipelineInfoOps = {"open_pipeline_info", "_open_pipeline_info"};

}  // namespace

// Draws among the names other than "basic", selects the drawn one in the available list and then
// runs "add_pp", which gets no name and so depends on that selection. A name that cannot be
// selected ends the action without adding.
void do_add_random_pp(FuzzCtx& ctx) {
  std::vector<std::string> avail;
  for (auto& name : _available_pps(ctx))
    if (name != "basic") avail.push_back(std::move(name));
  if (avail.empty()) return;
  const std::string name = ctx.rng.choice(avail);
  if (!_select_in(ctx.widget.require<QListWidget>("pp_tab.pp_available"), name)) return;
  ctx.widget.require_operation<void(bool)>("add_pp")(false);
}
// Repeats the "basic" filter of the action: a list holding just "basic" gives false, as does an
// empty one.
bool can_add_random_pp(FuzzCtx& ctx) {
  if (!_has_active_session(ctx)) return false;
  const auto names = _available_pps(ctx);
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n != "basic"; });
}

// Row 0 stays out of the draw, so the first step of the chain is not removed; the last row can be
// drawn.
void do_remove_random_pp(FuzzCtx& ctx) { on_drawn_row(ctx, 2, 1, 0, true, "remove_pp"); }
bool can_remove_random_pp(FuzzCtx& ctx) { return _has_active_session(ctx) && _pipeline_count(ctx) > 1; }

// Drawing starts at row 2, because row 1 moved up would take the place of row 0. With 4 rows the
// draw is from 2 and 3.
void do_move_pp_up(FuzzCtx& ctx) { on_drawn_row(ctx, 3, 2, 0, false, "move_pp_up"); }
bool can_move_pp_up(FuzzCtx& ctx) { return _has_active_session(ctx) && _pipeline_count(ctx) >= 3; }

// Both ends are left out: row 0 keeps its place and the last row has nothing below it. With 4 rows
// the draw is from 1 and 2.
void do_move_pp_down(FuzzCtx& ctx) { on_drawn_row(ctx, 3, 1, 1, false, "move_pp_down"); }
bool can_move_pp_down(FuzzCtx& ctx) { return _has_active_session(ctx) && _pipeline_count(ctx) >= 3; }

// Unlike the removal and the moves, this may draw row 0, since opening settings leaves the order
// of the chain alone.
void do_open_pp_settings(FuzzCtx& ctx) {
  QListWidget& list = pipeline_list(ctx);
  const int n = list.count();
  if (n <= 0) return;
  list.setCurrentRow(int(ctx.rng.randrange(0, n)));
  if (const auto* op = ctx.widget.operation_as<void()>("open_pp_settings")) (*op)();
}
bool can_open_pp_settings(FuzzCtx& ctx) { return _has_active_session(ctx) && _pipeline_count(ctx) > 0; }

void do_open_available_pp_settings(FuzzCtx& ctx) {
  auto* avail = ctx.widget.member_as<QListWidget>("pp_tab.pp_available");
  if (!avail || avail->count() == 0) return;
  std::vector<int> candidates;
  // Row numbers are gathered instead of names, so the draw covers enabled entries and its result
  // serves directly as the index below.
  for (int row = 0; row < avail->count(); ++row)
    if (avail->item(row)->flags() & Qt::ItemIsEnabled) candidates.push_back(row);
  if (candidates.empty()) return;
  const int idx = ctx.rng.choice(candidates);
  avail->setCurrentRow(idx);
  QListWidgetItem* item = avail->item(idx);
  if (const auto* op = first_operation<void(QListWidgetItem*)>(ctx, kAvailableSettingsOps)) (*op)(item);
}
// Asks for rows and an operation but not for an enabled row; when all rows are disabled the action
// returns without opening anything.
bool can_open_available_pp_settings(FuzzCtx& ctx) {
  auto* avail = ctx.widget.member_as<QListWidget>("pp_tab.pp_available");
  return avail && avail->count() > 0 && first_operation<void(QListWidgetItem*)>(ctx, kAvailableSettingsOps);
}

void do_open_pipeline_info(FuzzCtx& ctx) {
  if (const auto* op = first_operation<void()>(ctx, kPipelineInfoOps)) (*op)();
}
bool can_open_pipeline_info(FuzzCtx& ctx) {
  return _pipeline_count(ctx) > 0 && first_operation<void()>(ctx, kPipelineInfoOps);
}

void do_change_omp_threads(FuzzCtx& ctx) {
  auto* spin = ctx.widget.member_as<QSpinBox>("pp_tab.ompThreadSpin");
  if (!spin) return;
  const int lo = spin->minimum(), hi = spin->maximum();
  // A range with a single value leaves nothing to change. A draw that equals the present value
  // makes the spin box emit no change signal.
  if (hi <= lo) return;
  // The spin box's own signal carries a changed value to the window.
  spin->setValue(int(ctx.rng.randint(lo, hi)));
}
bool can_change_omp_threads(FuzzCtx& ctx) { return ctx.widget.member("pp_tab.ompThreadSpin") != nullptr; }

void do_compile_pipeline(FuzzCtx& ctx) {
  if (const auto* op = ctx.widget.operation_as<void()>("compile_pipeline")) (*op)();
}
bool can_compile_pipeline(FuzzCtx& ctx) {
  if (!ctx.widget.operation_as<void()>("compile_pipeline")) return false;
  // The tab itself is required, while a button missing from it just makes the action unavailable.
  ctx.widget.require<QObject>("pp_tab");
  auto* button = ctx.widget.member_as<QAbstractButton>("pp_tab.compile_pipeline_button");
  return button && button->isEnabled();
}

// Works out the answer to the file prompt first, then runs the operation while that answer is
// installed. Without a usable fixture folder the operation still runs, with an empty path as the
// answer.
void do_load_compiled_pipeline(FuzzCtx& ctx) {
  const auto* op = ctx.widget.operation_as<void()>("load_compiled_pipeline");
  if (!op || !*op) return;
  const char* env = std::getenv("PELORIX_FUZZ_FIXTURES_DIR");
  // An unset variable becomes an empty string, because building a std::string from a null pointer
  // is undefined.
  const std::string fixtures = env ? env : "";
  QString target;
  // With the error code, an unreadable folder gives an end iterator instead of an exception when
  // the iteration opens, so the candidate list stays empty.
  std::error_code ec;
  if (!fixtures.empty() && std::filesystem::is_directory(fixtures, ec)) {
    std::vector<std::string> candidates;
    for (const auto& entry : std::filesystem::directory_iterator(fixtures, ec)) {
      const std::string name = entry.path().filename().string();
      // The length test comes first because size() - 3 would wrap around for shorter names. For
      // "ab.so" the comparison starts at index 2.
      if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".so") == 0) candidates.push_back(name);
    }
    // Sorted, so that one seed picks one fixture whatever order the folder lists.
    std::sort(candidates.begin(), candidates.end());
    // No number is drawn when there is no candidate, and target stays empty.
    if (!candidates.empty())
      target = QString::fromStdString((std::filesystem::path(fixtures) / ctx.rng.choice(candidates)).string());
  }
  // Only the path of the answer counts; an empty one is a cancelled prompt.
  const gui::ScopedOpenFile answer([target](QWidget*, const QString&, const QString&, const QString&) { return target; });
  (*op)();
}
bool can_load_compiled_pipeline(FuzzCtx& ctx) {
  auto* button = ctx.widget.member_as<QAbstractButton>("pp_tab.load_compiled_button");
  return button && button->isEnabled() && ctx.widget.operation_as<void()>("load_compiled_pipeline");
}

}  // namespace pelorix::smoke
