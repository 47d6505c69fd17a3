// Settings dialog actions: change one control of a step's dialog and apply
// it, and the white-balance dialog's own operations.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QListWidget>
#include <QSlider>
#include <QSpinBox>
#include <algorithm>

#include "GUI/settings_widgets/step_dialog.hpp"
#include "core/manager.hpp"
#include "smoke/fuzz_action_families.hpp"

namespace pelorix::smoke {
namespace {

const DialogTable* dialog_table(FuzzCtx& ctx) {
  for (const DialogTable* t : {ctx.widget.settings_widgets_clr, ctx.widget.settings_widgets_mono})
    if (t && !t->empty()) return t;
  return nullptr;
}

gui::StepDialog* entry_of(const DialogTable* table, const std::string& key) {
  if (!table) return nullptr;
  const auto it = table->find(key);
  return it == table->end() ? nullptr : it->second.get();
}

// Runs `f`, dropping an ordinary error: the dialog's own operations may fail
// on what the action set, and the fuzzer judges the step by its logs.
template <class F>
void ignoring_errors(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
  }
}

// A control of one kind and how it gets a new value.
using Candidate = std::function<void(Rng&)>;

// A value the control's arrows reach: a field that steps by 4 from 4 to 8
// (the neighbours of a pixel) takes 4 or 8 only, and the dialog refuses the
// others as a user would be refused for typing them.
template <class Control>
void set_on_step(Control& w, Rng& rng) {
  const int step = std::max(1, w.singleStep());
  w.setValue(w.minimum() + step * int(rng.randint(0, (w.maximum() - w.minimum()) / step)));
}

std::vector<Candidate> candidates_of(QWidget& dialog) {
  std::vector<Candidate> out;
  for (QSpinBox* w : dialog.findChildren<QSpinBox*>())
    out.emplace_back([w](Rng& rng) { set_on_step(*w, rng); });
  for (QDoubleSpinBox* w : dialog.findChildren<QDoubleSpinBox*>())
    out.emplace_back([w](Rng& rng) {
      const double lo = w->minimum(), hi = w->maximum();
      w->setValue(lo + rng.random() * (hi - lo));
    });
  for (QCheckBox* w : dialog.findChildren<QCheckBox*>())
    out.emplace_back([w](Rng&) { w->setChecked(!w->isChecked()); });
  for (QSlider* w : dialog.findChildren<QSlider*>())
    out.emplace_back([w](Rng& rng) { set_on_step(*w, rng); });
  for (QComboBox* w : dialog.findChildren<QComboBox*>())
    if (w->count() > 1) out.emplace_back([w](Rng& rng) { w->setCurrentIndex(int(rng.randrange(0, w->count()))); });
  return out;
}

QAbstractButton* dialog_button(FuzzCtx& ctx, gui::StepDialog& dialog, std::string_view name) {
  return ctx.widget.dialog_member ? qobject_cast<QAbstractButton*>(ctx.widget.dialog_member(dialog, name)) : nullptr;
}

// Calls the dialog's operation of that name when it has one.
bool call_dialog(FuzzCtx& ctx, gui::StepDialog& dialog, std::string_view name) {
  if (!ctx.widget.dialog_operation) return false;
  const auto op = ctx.widget.dialog_operation(dialog, name);
  if (!op) return false;
  op();
  return true;
}

// Hides the dialog when it goes out of scope, however the operation ended.
class HideOnExit {
 public:
  explicit HideOnExit(gui::StepDialog& dialog) : dialog_(dialog) {}
  ~HideOnExit() {
    try {
      if (QWidget* w = dialog_.window()) w->hide();
    } catch (...) {
    }
  }
  HideOnExit(const HideOnExit&) = delete;
  HideOnExit& operator=(const HideOnExit&) = delete;

 private:
  gui::StepDialog& dialog_;
};

const std::vector<std::string> kWhiteBalanceOps = {"toggle_radio_apply", "apply_no_recalibrate", "calibrate_scalar",
                                                   "calibrate_matrix", "update_image_only"};

}  // namespace

void do_open_then_change_then_apply(FuzzCtx& ctx) {
  const int64_t n = _pipeline_count(ctx);
  if (n == 0) return;
  auto* list = ctx.widget.member_as<QListWidget>("pp_tab.pp_pipeline");
  if (!list) return;
  const int idx = int(ctx.rng.randrange(0, n));
  list->setCurrentRow(idx);
  gui::StepDialog* dialog = entry_of(dialog_table(ctx), list->item(idx)->text().toStdString());
  if (!dialog) return;
  try {
    dialog->prepare_and_show();
  } catch (const std::exception&) {
    return;
  }
  QWidget* window = dialog->window();
  if (window) {
    const auto candidates = candidates_of(*window);
    if (!candidates.empty()) {
      const Candidate& change = ctx.rng.choice(candidates);
      ignoring_errors([&] { change(ctx.rng); });
    }
  }
  // The first apply operation the dialog has, its error ignored; no other name is tried.
  for (const char* name : {"applySettings", "_applySettings", "apply_settings"}) {
    const auto apply = ctx.widget.dialog_operation ? ctx.widget.dialog_operation(*dialog, name) : nullptr;
    if (!apply) continue;
    ignoring_errors(apply);
    break;
  }
  ignoring_errors([&] {
    if (window) window->close();
  });
}
bool can_open_then_change_then_apply(FuzzCtx& ctx) {
  return _pipeline_count(ctx) > 0 && (ctx.widget.settings_widgets_clr || ctx.widget.settings_widgets_mono);
}

void do_whitebalance_dialog_lifecycle(FuzzCtx& ctx) {
  if (!_has_active_session(ctx)) return;
  gui::StepDialog* wb = entry_of(ctx.widget.settings_widgets_clr, "whiteBalance");
  if (!wb) return;
  try {
    wb->prepare_and_show();
  } catch (const std::exception&) {
    return;
  }
  const std::string op = ctx.rng.choice(kWhiteBalanceOps);
  const HideOnExit hide(*wb);
  ignoring_errors([&] {
    QAbstractButton* scalar = dialog_button(ctx, *wb, "rb_scalar");
    QAbstractButton* matrix = dialog_button(ctx, *wb, "rb_matrix");
    if (op == "toggle_radio_apply") {
      if (scalar && matrix) (scalar->isChecked() ? matrix : scalar)->setChecked(true);
      call_dialog(ctx, *wb, "applySettings");
    } else if (op == "apply_no_recalibrate") {
      call_dialog(ctx, *wb, "applySettings");
    } else if (op == "calibrate_scalar" || op == "calibrate_matrix") {
      if (QAbstractButton* mode = op == "calibrate_scalar" ? scalar : matrix) mode->setChecked(true);
      call_dialog(ctx, *wb, "calculate_wb_button_clicked");
    } else {
      call_dialog(ctx, *wb, "update_image_button_clicked");
    }
  });
}
bool can_whitebalance_dialog_lifecycle(FuzzCtx& ctx) {
  if (!_has_active_session(ctx) || !ctx.manager.clr()) return false;
  if (!entry_of(ctx.widget.settings_widgets_clr, "whiteBalance")) return false;
  const auto names = _pipeline_pp_names(ctx);
  return std::find(names.begin(), names.end(), "whiteBalance") != names.end();
}

}  // namespace pelorix::smoke
