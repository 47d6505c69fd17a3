// The settings window of the frequency-domain Wiener step (wienerFilter):
// its four values, and the point-spread function and spectrum the running
// step uses.
#pragma once

#include <QWidget>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>

#include "GUI/camera_work_queue.hpp"
#include "GUI/settings_widgets/plot_canvas.hpp"
#include "GUI/settings_widgets/step_dialog.hpp"
#include "GUI/widgets/number_field.hpp"
#include "common/log.hpp"
#include "common/value.hpp"

class QDoubleValidator;
class QLineEdit;
class QPushButton;

namespace pelorix::gui {

// A complex (or real) 2-D array shifted circularly by rows // 2 and
// columns // 2: the zero frequency moves from (0, 0) to the centre. `out`
// is reallocated only when its shape or type differs.
void spectrum_shifted(const cv::Mat& spectrum, cv::Mat& out);
cv::Mat spectrum_shifted(const cv::Mat& spectrum);

class WF_Settings : public QWidget, public StepDialog {
  Q_OBJECT

 public:
  WF_Settings(Manager& manager, log::Logger logger, SaveCallback save_to_file);

  // Loads the four values and both plots and shows the window. A missing
  // entry or value is raised (the main window reports it).
  void prepare_and_show() override;
  QWidget* window() override { return this; }
  void apply() override { applySettings(); }

  // All or nothing: every field must read as a number the step takes (a
  // signal power above 0); then the Manager takes them, the plots follow the
  // step, the file is saved and "Wiener filter settings saved" logged.
  void applySettings();
  void closeWindow();
  // False from the moment new plots are asked for until they are shown.
  bool plots_ready() const { return plots_ready_; }

  Manager& manager;
  log::Logger logger;
  SaveCallback save_to_file;
  QDoubleValidator* posDoubleValidator;
  QLineEdit* signalPowerEdit;
  QLineEdit* noisePowerEdit;
  QLineEdit* sigma_x_edit;
  QLineEdit* sigma_y_edit;
  PlotCanvas* degradationFuncPlot;
  PlotCanvas* degradationFuncFftPlot;
  QPushButton* saveButton;
  QPushButton* cancelButton;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _init_ui();
  // Both plots anew, made off the GUI thread (a full frame's take a while):
  // the running step's PSF and spectrum; without such a step a flat picture
  // of `placeholder` (rows, columns), or with none the plots stay.
  void refresh_plots(std::optional<cv::Size> placeholder);
  struct Pictures {
    PlotCanvas::Cells psf, spectrum;
  };
  void show_plots(uint64_t request, Pictures& pictures);
  cv::Size placeholder() const;

  std::shared_ptr<QObject> anchor_;
  std::unique_ptr<CameraWorkQueue> plot_work_;
  uint64_t plot_request_ = 0;
  bool plots_ready_ = true;
};

}  // namespace pelorix::gui
