// Pictures of the deconvolution, fingerprint and AI step dialogs for the
// user manual.
#include <QListWidget>
#include <QSpinBox>
#include <QTableWidget>

#include "GUI/settings_widgets/ai_settings.hpp"
#include "GUI/settings_widgets/wiener_channel_settings.hpp"
#include "GUI/settings_widgets/wiener_settings.hpp"
#include "GUI/settings_widgets/wiener_spatial_settings.hpp"
#include "fingerprint_fixture.hpp"
#include "support/manual_screenshots.hpp"

namespace pelorix::gui {
namespace {

using namespace testing;

// The dialogs are declared after the rig, so they are destroyed before the manager and the other
// rig parts they were given.
TEST(ManualScreenshots, DeconvolutionDialogs) {
  DialogRig rig;
  rig.run_camera({"wienerFilter"}, 640, 480);
  Manager& manager = *rig.manager;

  WS_Settings spatial(manager, rig.logger, rig.save);
  Dict& ws = rig.entry("wienerSpatial");
  // The grid must agree with both maps below: 2 rows of 3 values each.
  ws.set("grid_rows", 2);
  ws.set("grid_cols", 3);
  ws.set("sigma_x_map", List{List{1.0, 1.4, 2.0}, List{1.2, 1.8, 2.6}});
  ws.set("sigma_y_map", List{List{1.0, 1.2, 1.5}, List{1.1, 1.6, 2.2}});
  spatial.prepare_and_show();
  // Selects a patch before the picture is taken. Cell column 4 lies beyond the 3 grid columns, so
  // table and patch columns differ; the check below expects patch (1, 2), the last one of the 2 by
  // 3 grid counted from zero.
  spatial._on_sigma_cell_clicked(1, 4);
  grab_for_manual(&spatial, "wiener_spatial_settings.png");
  EXPECT_EQ(spatial._selected_patch, std::make_pair(1, 2));

  WF_Settings filter(manager, rig.logger, rig.save);
  filter.prepare_and_show();
  // Its plots are made off the GUI thread.
  ASSERT_TRUE(QTest::qWaitFor([&] { return filter.plots_ready(); }, 30000));
  // Reached only when the plots came within 30000 ms; otherwise the ASSERT ends the test, and the
  // picture after this one is not made either.
  grab_for_manual(&filter, "wiener_filter_settings.png");

  WF_Conv_Settings conv(manager, rig.logger, rig.save);
  conv.prepare_and_show();
  grab_for_manual(&conv, "wiener_conv_settings.png");
}

TEST(ManualScreenshots, FingerprintDialog) {
  FingerprintRig rig;
  // The rig names its folder but does not create it, and the template files must be there before
  // open() so that the list shows them.
  std::filesystem::create_directories(rig.folder);
  for (const char* tag : {"Ada Lovelace-1", "guest-7"})
    fingerprint_templates::write_template_file(rig.folder / (std::string(tag) + ".pkl"),
                                               {{{10000, tag}, {{10, 20, 1, 60}}}});
  rig.open();
  // Fills the fields without pressing the register button, so the list still holds just the two
  // stored persons.
  rig.dialog->name_edit->setText("guest");
  rig.dialog->id_edit->setText("8");
  grab_for_manual(rig.dialog.get(), "fingerprint_settings.png");
  EXPECT_EQ(rig.persons().size(), 2u);
}

TEST(ManualScreenshots, AIDialogs) {
  DialogRig rig;
  Manager& manager = *rig.manager;
  PLXai_Fingerprint_Settings ridges(manager, rig.logger, rig.save);
  ridges.prepare_and_show();
  grab_for_manual(&ridges, "ai_fingerprint_settings.png");

  rig.entry("basic").set("rgb_image_size", int_pair(1080, 1440));
  rig.entry("PLXai_enhancement_v2").set("model_size", 900);
  PLXai_Enhancement_V2_Settings v2(manager, rig.logger, rig.save);
  // Replaces the size lookup before the dialog is shown: an argument of 900 is answered with 900.0
  // twice, which differs from the 1080 and 1440 set above and so leads to the expected warning.
  v2.sizes.v2_model_input_size = [](int n) { return SizeAnswer{double(n), double(n)}; };
  v2.prepare_and_show();
  grab_for_manual(&v2, "ai_enhancement_v2_settings.png");
  EXPECT_TRUE(v2.warning_label->text().startsWith("⚠ Size mismatch"));

  IXAAI_Enhancement_Settings partner(manager, rig.logger, rig.save);
  partner.prepare_and_show();
  grab_for_manual(&partner, "ixa_ai_settings.png");
}

}  // namespace
}  // namespace pelorix::gui
