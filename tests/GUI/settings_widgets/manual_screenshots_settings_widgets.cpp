// Pictures of the step dialogs, the plot canvas and the pipeline information
// dialog for the user manual, on a running synthetic camera.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "GUI/settings_widgets/filter_settings.hpp"
#include "GUI/settings_widgets/pipeline_info_widget.hpp"
#include "GUI/settings_widgets/simple_settings.hpp"
#include "dialog_fixture.hpp"
#include "support/manual_screenshots.hpp"

namespace pelorix::gui {
namespace {

using namespace testing;

// The suite is the screenshot script's: plain tests, each with its own rig.
struct LiveRig : DialogRig {
  LiveRig() { run_camera({"basic", "gaussianBlur", "clahe"}, 1440, 1080); }
};

TEST(ManualScreenshots, StepDialogs) {
  LiveRig rig;
  Manager& manager = *rig.manager;
  const log::Logger& logger = rig.logger;
  const SaveCallback& save = rig.save;
  GB_Settings blur(manager, logger, save);
  blur.prepare_and_show();
  grab_for_manual(&blur, "step_dialog_gaussian_blur.png");

  Basic_Settings basic(manager, logger, save);
  basic.prepare_and_show();
  grab_for_manual(&basic, "step_dialog_basic.png");

  IWGIF_Settings guided(manager, logger, save);
  guided.bind_pp_key("iWGIF");
  guided.prepare_and_show();
  grab_for_manual(&guided, "step_dialog_iwgif.png");

  // A value the step refuses: the message, and the dialog left as typed.
  type_into(field(blur.handles[2], "kernelSize"), "601");
  when_modal_shown([](QWidget* w) {
    grab_for_manual(w, "step_dialog_apply_error.png");
    w->close();
  });
  press(&blur, "Apply");
  EXPECT_EQ(rig.saves, 0);
}

TEST(ManualScreenshots, PipelineInformation) {
  LiveRig rig;
  PipelineInfoWidget info(rig.manager.get());
  info.show();
  grab_for_manual(&info, "pipeline_information.png");
  EXPECT_EQ(info.pp_count_label->text(), "3");
}

TEST(ManualScreenshots, PlotCanvas) {
  cv::Mat psf = cv::getGaussianKernel(64, 6.0, CV_64F) * cv::getGaussianKernel(64, 9.0, CV_64F).t();
  PlotCanvas canvas(log::get("Pelorix"), nullptr, 5, 4, 100, "Point spread function");
  canvas.plot(psf);
  canvas.show();
  grab_for_manual(&canvas, "plot_canvas.png");
}

}  // namespace
}  // namespace pelorix::gui
