// The settings-dialog actions on small dialogs: which control changes, how
// many draws, apply and close on every path, and the white-balance dialog's
// five operations.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSlider>
#include <QSpinBox>

#include "GUI/settings_widgets/step_dialog.hpp"
#include "fake_dialog.hpp"
#include "fake_window.hpp"

namespace pelorix::smoke {
namespace {

using testing::FakeDialog;

// Runs the dialog actions on fake dialogs that count their calls, and checks the changed control,
// the draws, and the apply and close counts. SetUp points links at the two dialog tables and at
// lookups of dialog members and operations by name. A test places a fake under a step name with
// dialog, then calls open_change_apply with the pipeline row the action should draw. Real dialogs
// go through the same action in one test, with a counting save callback.
class DialogActions : public ::testing::Test {
 protected:
  void SetUp() override {
    win.links.settings_widgets_clr = &clr;
    win.links.settings_widgets_mono = &mono;
    win.links.dialog_member = dialog_member_by_name;
    win.links.dialog_operation = dialog_operation_by_name;
    win.set_rows(win.pp_pipeline, {"basic", "step"});
  }
  // The dialog of "step" in the colour table (the one the action uses).
  FakeDialog& dialog(const char* key = "step") {
    auto d = std::make_unique<FakeDialog>();
    FakeDialog& ref = *d;
    // A second call with the same key replaces the earlier dialog, so a reference from the earlier
    // call must not be used again.
    clr[key] = std::move(d);
    // An entry that holds null: "basic" is in the table but has no dialog to open.
    clr["basic"] = nullptr;
    return ref;
  }
  void open_change_apply(int row) {
    // Draws the row first: pick a seed that draws `row` of 2.
    for (int64_t seed = 0;; ++seed) {
      // The probe is a separate generator, so trying seeds adds nothing to the action's count. For
      // row 1 the loop stops at the first seed whose first draw is 1.
      Rng probe(seed);
      if (probe.randrange(0, 2) == row) {
        // Assigned in place because ctx refers to this object. The count starts again from zero.
        rng = Rng(seed);
        break;
      }
    }
    action_named("open_then_change_then_apply").fn(ctx);
  }

  testing::FakeWindow win;
  // Declared after win, so the dialogs are destroyed before the manager that real ones are built
  // with.
  DialogTable clr, mono;
  Rng rng{0};
  FuzzCtx ctx{win.links, *win.manager, rng, {}, {}};
};

TEST_F(DialogActions, ChangesOneControlThenAppliesAndCloses) {
  struct Case {
    const char* name;
    std::function<void(FakeDialog&)> build;
    uint64_t draws;
    std::function<bool(FakeDialog&)> changed;
  };
  // The draws add up in order: one for the row, one for the control, one for its value. With no
  // candidate the count stays 1, a check box makes it 2, and a spin box or slider makes it 3.
  const std::vector<Case> cases = {
      {"line edits are no candidates", [](FakeDialog& d) { d.add(new QLineEdit("7")); }, 1,
       [](FakeDialog& d) { return d.findChild<QLineEdit*>()->text() == "7"; }},
      {"a single-item combo is no candidate", [](FakeDialog& d) { d.add(new QComboBox)->addItem("only"); }, 1,
       [](FakeDialog&) { return true; }},
      {"a check box flips without a draw", [](FakeDialog& d) { d.add(new QCheckBox); }, 2,
       [](FakeDialog& d) { return d.findChild<QCheckBox*>()->isChecked(); }},
      {"a spin box of one value gets it",
       [](FakeDialog& d) {
         auto* s = d.add(new QSpinBox);
         // A range of one value still costs the value draw.
         s->setRange(5, 5);
       },
       3, [](FakeDialog& d) { return d.findChild<QSpinBox*>()->value() == 5; }},
      {"a slider within its range",
       [](FakeDialog& d) {
         auto* s = d.add(new QSlider);
         s->setRange(10, 20);
       },
       3, [](FakeDialog& d) { return d.findChild<QSlider*>()->value() >= 10; }},
  };
  for (const auto& c : cases) {
    // A fresh dialog for each case keeps the counts below at exactly one.
    FakeDialog& d = dialog();
    c.build(d);
    open_change_apply(1);
    EXPECT_EQ(win.pp_pipeline->currentRow(), 1) << c.name;
    EXPECT_EQ(rng.draws(), c.draws) << c.name;
    EXPECT_TRUE(c.changed(d)) << c.name;
    EXPECT_EQ(d.shown, 1) << c.name;
    EXPECT_EQ(d.applied, 1) << c.name;
    EXPECT_EQ(d.closed, 1) << c.name;
  }
}

// The program's own dialogs, whose Apply is a plain member rather than a
// slot: the action applies them (the step's entry and the file written).
TEST_F(DialogActions, RealDialogsAreAppliedAsTheirApplyButtonDoes) {
  win.add_session("W-1");
  const struct {
    const char* dialog_class;
    const char* key;
  } cases[] = {{"WS_Settings", "wienerSpatial"}, {"WF_Settings", "wienerFilter"}};
  for (const auto& c : cases) {
    int saves = 0;
    clr[c.key] = gui::make_step_dialog(c.dialog_class, c.key, *win.manager, log::get("Pelorix.test"),
                                       [&saves](const std::function<void()>& written) {
                                         // Counts the save and then runs the follow-up, if there
                                         // is one, as a completed write would.
                                         ++saves;
                                         if (written) written();
                                       });
    ASSERT_NE(clr[c.key], nullptr) << c.dialog_class;
    // With a single row the draw can only give row 0, so no seed has to be searched for.
    win.set_rows(win.pp_pipeline, {c.key});
    rng = Rng(1);
    action_named("open_then_change_then_apply").fn(ctx);
    EXPECT_EQ(saves, 1) << c.dialog_class << ": applied and saved once";
    EXPECT_FALSE(clr[c.key]->window()->isVisible()) << c.dialog_class;
  }
}

TEST_F(DialogActions, FailuresInsideTheDialogEndTheActionQuietly) {
  FakeDialog& broken = dialog();
  // The fake throws before it becomes visible, so the action must neither apply nor close it.
  broken.fail_to_show = true;
  EXPECT_NO_THROW(open_change_apply(1));
  EXPECT_EQ(broken.applied, 0);
  EXPECT_EQ(broken.closed, 0);

  FakeDialog& refusing = dialog();
  // The fake counts the apply before it throws, so applied is 1 although the apply failed.
  refusing.fail_to_apply = true;
  EXPECT_NO_THROW(open_change_apply(1));
  EXPECT_EQ(refusing.applied, 1);
  EXPECT_EQ(refusing.closed, 1) << "closed after an apply that failed";

  // A step without a dialog: only the row is drawn and made current.
  open_change_apply(0);
  EXPECT_EQ(rng.draws(), 1u);
  EXPECT_EQ(win.pp_pipeline->currentRow(), 0);

  win.set_rows(win.pp_pipeline, {});
  EXPECT_FALSE(action_named("open_then_change_then_apply").can_run(ctx));
  // fn is called although can_run said no: on an empty pipeline it must return before the first
  // draw.
  rng = Rng(0);
  action_named("open_then_change_then_apply").fn(ctx);
  EXPECT_EQ(rng.draws(), 0u);
}

TEST_F(DialogActions, WhiteBalanceOperations) {
  FakeDialog& wb = dialog("whiteBalance");
  wb.add_modes();
  auto* scalar = wb.findChild<QRadioButton*>("rb_scalar");
  const Action& lifecycle = action_named("whitebalance_dialog_lifecycle");
  // The conditions are met one at a time: a session, then colour, then the step in the pipeline.
  // can_run stays false until all three hold.
  EXPECT_FALSE(lifecycle.can_run(ctx)) << "no session";
  win.add_session("WB-1");
  EXPECT_FALSE(lifecycle.can_run(ctx)) << "mono";
  win.manager->set_clr(true);
  EXPECT_FALSE(lifecycle.can_run(ctx)) << "not in the pipeline";
  win.set_rows(win.pp_pipeline, {"basic", "whiteBalance"});
  ASSERT_TRUE(lifecycle.can_run(ctx));

  std::set<std::string> seen;
  // Tries seeds until each of the five operations has come up, with 200 as the limit.
  for (int64_t seed = 0; seen.size() < 5 && seed < 200; ++seed) {
    // Same seed as the action's generator, so its first choice foretells which operation the
    // action will run.
    Rng twin(seed);
    // The order must match the action's own list, because equal draws mean equal positions, not
    // equal names.
    static const std::vector<std::string> ops = {"toggle_radio_apply", "apply_no_recalibrate", "calibrate_scalar",
                                                 "calibrate_matrix", "update_image_only"};
    const std::string op = twin.choice(ops);
    rng = Rng(seed);
    const bool was_scalar = scalar->isChecked();
    // One dialog serves all turns, so the counts are compared with their values before the call.
    const int applied = wb.applied, calculated = wb.calculated, updated = wb.updated;
    lifecycle.fn(ctx);
    EXPECT_FALSE(wb.isVisible()) << op << ": hidden again";
    EXPECT_EQ(rng.draws(), 1u);
    if (op == "toggle_radio_apply") {
      // Radio buttons under one parent exclude each other, so the scalar button alone tells the
      // mode.
      EXPECT_NE(scalar->isChecked(), was_scalar);
      EXPECT_EQ(wb.applied, applied + 1);
    } else if (op == "apply_no_recalibrate") {
      EXPECT_EQ(wb.applied, applied + 1);
    } else if (op == "update_image_only") {
      EXPECT_EQ(wb.updated, updated + 1);
    } else {
      // A calibration sets the mode it needs, whatever the mode was before.
      EXPECT_EQ(scalar->isChecked(), op == "calibrate_scalar");
      EXPECT_EQ(wb.calculated, calculated + 1);
    }
    seen.insert(op);
  }
  EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
}  // namespace pelorix::smoke
