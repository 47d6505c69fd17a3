// Pictures of the speed test's results window for the user manual.
#include <gtest/gtest.h>

#include "GUI/speed_test_worker.hpp"
#include "GUI/widgets/speed_test_results_dialog.hpp"
#include "support/manual_screenshots.hpp"

namespace pelorix::gui {
namespace {

TEST(ManualScreenshots, PipelineSpeedTestResults) {
  // Figures of the kind a six-core machine gives on a 1440 x 1080 chain.
  List results;
  for (const auto& [threads, fps] : {std::pair{1, 41.8}, {2, 79.5}, {4, 142.3}, {6, 171.0}})
    results.emplace_back(Dict{{"threads", int64_t{threads}}, {"fps", fps}});
  add_derived_values(results);
  SpeedTestResultsDialog dialog(results);
  dialog.show();
  grab_for_manual(&dialog, "speed_test_results.png");
}

}  // namespace
}  // namespace pelorix::gui
