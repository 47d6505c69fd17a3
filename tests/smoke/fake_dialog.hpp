// A step dialog for the settings-dialog actions: its controls, its apply and
// calibration slots and its radio buttons, each counted.
#pragma once

#include <QRadioButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>

#include "GUI/settings_widgets/step_dialog.hpp"
#include "common/errors.hpp"

namespace pelorix::smoke::testing {

class FakeDialog : public QWidget, public gui::StepDialog {
  Q_OBJECT

 public:
  FakeDialog() { new QVBoxLayout(this); }

  void prepare_and_show() override {
    ++shown;
    if (fail_to_show) throw RuntimeError("cannot show");
    show();
  }
  QWidget* window() override { return this; }
  void apply() override { applySettings(); }

  // Adds a control of the dialog.
  template <class W>
  W* add(W* control) {
    layout()->addWidget(control);
    return control;
  }
  // The white-balance dialog's two modes.
  void add_modes() {
    auto* scalar = add(new QRadioButton("Scalar (channel gains)"));
    scalar->setObjectName("rb_scalar");
    scalar->setChecked(true);
    add(new QRadioButton("Matrix (per-pixel)"))->setObjectName("rb_matrix");
  }

  int shown = 0, applied = 0, calculated = 0, updated = 0, closed = 0;
  bool fail_to_show = false, fail_to_apply = false;

 public slots:
  void applySettings() {
    ++applied;
    if (fail_to_apply) throw ValueError("bad field");
  }
  void calculate_wb_button_clicked() { ++calculated; }
  void update_image_button_clicked() { ++updated; }

 protected:
  void closeEvent(QCloseEvent* event) override {
    ++closed;
    QWidget::closeEvent(event);
  }
};

}  // namespace pelorix::smoke::testing
