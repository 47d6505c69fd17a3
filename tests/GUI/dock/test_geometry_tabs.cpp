// The RGB and Align pages: the channel centres of `basic`, stored as
// (row, column), shown as X = column and Y = row.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>

#include "GUI/docks/settings_dock/align_tab.hpp"
#include "GUI/docks/settings_dock/rgb_tab.hpp"
#include "tests/GUI/dock/dock_test_support.hpp"

using namespace pelorix;
using namespace pelorix::gui;
using namespace pelorix::gui::test;
using test_support::LogCapture;

namespace {

// Feeds the same session to the RGB page and the Align page and compares their edits and labels
// with expected text, so both must agree on which number is X and which is Y. Sessions come from
// stub_session with a hand-made `basic` entry; the tabs use the recorder's callbacks, so it is
// declared before them. Filling the pages must not trigger a callback, and a session without
// usable geometry must leave both pages as they were.
struct GeometryFixture : ::testing::Test {
  LogCapture log;
  log::Logger logger = log::get("Pelorix.test");
  Manager manager{logger};
  Recorder recorder;
  RGBTab rgb{manager, logger, recorder.map()};
  AlignTab align{manager, logger, recorder.map()};

  void SetUp() override {
    rgb.connect_signals();
    align.connect_signals();
  }
  void show(const LiveSessionPtr& session) {
    rgb.set_session(session);
    align.set_session(session);
  }
  // The order is fixed and the expected lists rely on it: X then Y for red, green and blue, then
  // width and height.
  QStringList edits() const {
    QStringList out;
    for (QLineEdit* e : {rgb.redChannelXTextEdit, rgb.redChannelYTextEdit, rgb.greenChannelXTextEdit,
                         rgb.greenChannelYTextEdit, rgb.blueChannelXTextEdit, rgb.blueChannelYTextEdit,
                         rgb.channelWidthTextEdit, rgb.channelHeightTextEdit})
      out << e->text();
    return out;
  }
  QStringList labels() const {
    return {align.redCenterLabel->text(), align.greenCenterLabel->text(), align.blueCenterLabel->text()};
  }
};

LiveSessionPtr with_basic(const Dict& basic) { return stub_session("S1", CAMERA_TYPE_THORLABS, Dict{{"basic", basic}}); }

}  // namespace

TEST_F(GeometryFixture, CentresShowColumnThenRow) {
  struct Case {
    const char* name;
    Dict basic;
    QStringList edits;
    QStringList labels;
  };
  // Each stored pair is swapped for display: red (720, 1168) shows X 1168 and Y 720, and the size
  // (600, 500) shows width 500 and height 600. An empty `basic` is still usable and gives the
  // defaults.
  const std::vector<Case> cases = {
      {"stored centres and size",
       Dict{{"red_channel_centre", int_pair(720, 1168)},
            {"green_channel_centre", int_pair(700, 400)},
            {"blue_channel_centre", int_pair(710, 1900)},
            {"rgb_image_size", int_pair(600, 500)}},
       {"1168", "720", "400", "700", "1900", "710", "500", "600"},
       {"red center (x,y): (1168, 720)", "green center (x,y): (400, 700)", "blue center (x,y): (1900, 710)"}},
      {"no keys: origin and a 400 square",
       Dict{},
       {"0", "0", "0", "0", "0", "0", "400", "400"},
       {"red center (x,y): (0, 0)", "green center (x,y): (0, 0)", "blue center (x,y): (0, 0)"}},
  };
  for (const Case& c : cases) {
    show(with_basic(c.basic));
    EXPECT_EQ(edits(), c.edits) << c.name;
    EXPECT_EQ(labels(), c.labels) << c.name;
  }
  // The main window writes the labels with the same formatter.
  EXPECT_EQ(center_label_text("red", 1168, 720), "red center (x,y): (1168, 720)");
  // Filling never reaches apply_centers, and the edits stay disabled.
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_FALSE(rgb.redChannelXTextEdit->isEnabled());
}

TEST_F(GeometryFixture, WithoutUsableGeometryNothingChanges) {
  EXPECT_EQ(labels(), (QStringList{"red center: ___", "green center: ___", "blue center: ___"}));
  rgb.refresh_from_session();
  align.refresh_from_session();
  EXPECT_EQ(edits(), (QStringList{"", "", "", "", "", "", "", ""}));
  // Distinct sample values are shown first, so that a page wrongly reset to blanks or defaults
  // would differ from them.
  rgb.update_channel_centers(1, 2, 3, 4, 5, 6, 7, 8);
  align.update_center_labels({1, 2}, {3, 4}, {5, 6});
  const QStringList shown_edits = edits(), shown_labels = labels();
  auto malformed = with_basic(Dict{});
  // The value is replaced after the session is initialized, straight in its live settings. One
  // centre that is not a pair is enough to keep the whole page unchanged, although missing centres
  // alone would show as zero.
  malformed->pp_settings()->at("basic").as_dict().set("green_channel_centre", "middle");
  // The first session has settings but no `basic`, which is not the same as an empty `basic`: it
  // changes nothing and does not bring up the defaults.
  for (const LiveSessionPtr& s : {stub_session("S2", CAMERA_TYPE_MOCK, Dict{{"other", Dict{}}}), LiveSessionPtr{},
                                  malformed}) {
    show(s);
    EXPECT_EQ(edits(), shown_edits);
    EXPECT_EQ(labels(), shown_labels);
  }
  EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(GeometryFixture, PreviewsAreBlackSquaresWithinTheirBounds) {
  for (QLabel* label : {rgb.imageLabelblue, rgb.imageLabelgreen, rgb.imageLabelred}) {
    // ReturnByValue selects the overload giving a pixmap by value; a label without a picture would
    // yield a null image and fail the next check.
    const QImage image = label->pixmap(Qt::ReturnByValue).toImage();
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), image.height());
    EXPECT_EQ(qGray(image.pixel(0, 0)), 0);
    EXPECT_EQ(label->minimumHeight(), 120);
    EXPECT_EQ(label->maximumHeight(), 250);
  }
}
