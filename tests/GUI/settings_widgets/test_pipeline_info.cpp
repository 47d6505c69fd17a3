// Pipeline type names and value text, and the pipeline information dialog on
// crafted descriptions and on a real running chain.
#include <QLabel>
#include <QTableWidget>
#include <QTextEdit>
#include <cmath>
#include <limits>

#include "GUI/settings_widgets/pipeline_info_widget.hpp"
#include "GUI/widgets/screen_fit.hpp"
#include "common/errors.hpp"
#include "dialog_fixture.hpp"
#include "postproc/base.hpp"

namespace pelorix::gui {
namespace {

using namespace testing;
using namespace pipeline_info;

// Checks how pipeline facts become text, first in the free functions for type masks and numbers,
// then in the dialog that displays them. The dialog tests hand a Dict to the widget through an
// overridden describe_pipeline(); _populate_info() turns it into labels, table rows, a type flow,
// a value range and a debug listing, which are read back. The last test lets a running camera
// chain supply the description. The describing function runs again on each refresh, so whatever it
// captures by reference has to outlive the widget.
TEST(PipelineTypeText, NamesMasksAndNumbers) {
  // Each type is one bit, and the names follow in rising bit order: 22 is 2 + 4 + 16, hence
  // u8|u16|f64. Bits without a name are dropped, which leaves "-" for 64 and c128 for 96 (64 +
  // 32).
  const std::pair<int64_t, const char*> masks[] = {
      {0, "-"},  {1, "Frame"}, {6, "u8|u16"}, {22, "u8|u16|f64"}, {63, "Frame|u8|u16|f32|f64|c128"},
      {64, "-"}, {96, "c128"}};
  for (const auto& [mask, text] : masks) EXPECT_EQ(types_to_string(mask), text) << mask;

  const double nan = std::numeric_limits<double>::quiet_NaN(),
               inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value value;
    std::optional<int64_t> dtype;  // none: format_value
    const char* text;
  };
  // Without a dtype the size of a float picks the decimals: none from 10000 up, one from 100, two
  // from 1, four below that, negatives included. The choice comes before the rounding, so 9999.96
  // keeps one decimal and reads 10000.0. A dtype of exactly uint8 or uint16 cuts the fraction
  // towards zero, 255.9 to 255 and -2.5 to -2, while the joint mask 6 is formatted like a plain
  // float.
  const Case cases[] = {
      {65535.0, {}, "65535"},
      {10000.0, {}, "10000"},
      {9999.96, {}, "10000.0"},
      {255.0, {}, "255.0"},
      {100.0, {}, "100.0"},
      {99.999, {}, "100.00"},
      {1.0, {}, "1.00"},
      {0.99999, {}, "1.0000"},
      {0.5, {}, "0.5000"},
      {0.0, {}, "0.0000"},
      {-5.0, {}, "-5.0000"},
      {-50000.0, {}, "-50000.0000"},
      {1023, {}, "1023"},
      {Value(), {}, "-"},
      {nan, {}, "nan"},
      {inf, {}, "inf"},
      {-inf, {}, "-inf"},
      {1023.0, PPTYPE_UINT16, "1023"},
      {255.9, PPTYPE_UINT8, "255"},
      {65535.0, PPTYPE_FLOAT64, "65535"},
      {1.0, PPTYPE_FLOAT32, "1.00"},
      {255.0, 6, "255.0"},
      {Value(), PPTYPE_UINT8, "-"},
      {nan, PPTYPE_FRAME, "nan"},
      {inf, PPTYPE_UINT16, "inf"},
      {-inf, PPTYPE_UINT8, "-inf"},
      {-2.5, PPTYPE_UINT8, "-2"},
      {1023, PPTYPE_UINT16, "1023"},
  };
  for (const Case& c : cases) {
    const QString got = c.dtype ? format_max_value(c.value, *c.dtype) : format_value(c.value);
    EXPECT_EQ(got, c.text) << c.value.repr() << " dtype " << c.dtype.value_or(-1);
  }
  EXPECT_EQ(PPTYPE_NAMES().begin()->second, "Frame");
  EXPECT_EQ(TYPE_COLORS().at(PPTYPE_COMPLEX128), CORVANE_RED);
  EXPECT_EQ(PPTYPE_FULL_NAMES().at(PPTYPE_UINT16), "uint16");
}

// The dialog over a description the test writes (or a failing fetch).
class Described : public PipelineInfoWidget {
 public:
  Described(Manager* m, std::function<Dict()> describe)
      : PipelineInfoWidget(m), describe_(std::move(describe)) {
    // While the base constructor runs, a virtual call reaches the base describe_pipeline() and
    // describe_ does not exist yet, so the dialog first fills itself without the test's data. This
    // second fill shows the crafted description.
    _populate_info();
  }
  Dict describe_pipeline() const override { return describe_(); }
  QString cell(int r, int c) const { return pipeline_table->item(r, c)->text(); }
  QColor colour(int r, int c) const { return pipeline_table->item(r, c)->foreground().color(); }
  // An item without a colour of its own has a NoBrush foreground; colour() would report black for
  // it, the same as for real black.
  bool default_colour(int r, int c) const {
    return pipeline_table->item(r, c)->foreground().style() == Qt::NoBrush;
  }

 private:
  std::function<Dict()> describe_;
};

using PipelineInfo = DialogFixture;

void expect_no_data(const PipelineInfoWidget& w) {
  for (QLabel* l : {w.mode_label, w.output_type_label, w.mono_size_label, w.rgb_size_label,
                    w.sensor_bits_label, w.sensor_max_label})
    EXPECT_EQ(l->text(), "N/A");
  EXPECT_EQ(w.pp_count_label->text(), "0");
  EXPECT_EQ(w.segment_count_label->text(), "0");
  EXPECT_EQ(w.pipeline_table->rowCount(), 0);
  EXPECT_EQ(w.flow_label->text(), "No manager available");
  EXPECT_EQ(w.range_label->text(), "No range info");
  EXPECT_EQ(w.debug_text->toPlainText(), "Manager not initialized");
}

// The preferred types and supported masks are fixed: 16 reads f64 in the table, 22 reads
// u8|u16|f64. The type names are passed apart from the type numbers, so a test can tell which of
// the two a display uses.
Dict plan_entry(const char* name, int64_t in, const char* in_name, int64_t out,
                const char* out_name, Value max_in, Value max_after, bool scales, Value enabled) {
  Dict e{{"pp_name", name},
         {"in_type", in},
         {"in_name", in_name},
         {"out_type", out},
         {"out_name", out_name},
         {"pref_in", int64_t{16}},
         {"pref_out", int64_t{16}},
         {"supported_in", int64_t{22}},
         {"supported_out", int64_t{22}},
         {"max_value_input", max_in},
         {"max_value_after", max_after},
         {"scales_data", scales}};
  if (!enabled.is_none()) e.set("enabled", enabled);
  return e;
}

TEST_F(PipelineInfo, WithoutManagerOrWithAFailingOne) {
  PipelineInfoWidget none(nullptr);
  EXPECT_EQ(none.windowTitle(), "Pipeline Configuration");
  EXPECT_EQ(none.pipeline_table->columnCount(), 12);
  EXPECT_EQ(none.pipeline_table->horizontalHeaderItem(11)->text(), "En");
  expect_no_data(none);

  // Captured by reference, so the fill in the constructor succeeds and the same widget fails at
  // its next refresh.
  bool fail = false;
  Described w(manager.get(), [&]() -> Dict {
    if (fail) throw RuntimeError("no pipeline");
    return Dict{{"is_color", true}, {"final_output_type", 2}};
  });
  EXPECT_EQ(w.mode_label->text(), "COLOR");
  fail = true;
  w._populate_info();  // Refresh after the Manager started failing
  expect_no_data(w);
  EXPECT_TRUE(w.mode_label->styleSheet().contains(CORVANE_RED)) << "the last colour stays";
  EXPECT_EQ(log.count("ERROR", ""), 0u) << "nothing logged";
}

// On a 1280 x 720 and on a 1920 x 1080 screen the window takes at most 90 %
// of it, and Refresh and Close stay in view: the information scrolls.
TEST_F(PipelineInfo, FitsTheScreenWithItsButtonsInView) {
  for (const QRect screen : {QRect(0, 0, 1280, 720), QRect(0, 0, 1920, 1080)}) {
    const ScopedScreenGeometry on(screen);
    PipelineInfoWidget w(manager.get());
    w.show();
    // In whole pixels the limits are 1152 x 648 on the smaller screen and 1728 x 972 on the
    // larger.
    EXPECT_LE(w.width(), screen.width() * 9 / 10) << screen.width();
    EXPECT_LE(w.height(), screen.height() * 9 / 10) << screen.width();
    for (const char* text : {"Refresh", "Close"}) {
      QPushButton* b = button_named(&w, text);
      ASSERT_NE(b, nullptr) << text;
      // The button's position is relative to its parent, so it is mapped into window coordinates
      // first. The whole rectangle has to fit; a button cut by the edge fails.
      EXPECT_TRUE(w.rect().contains(QRect(b->mapTo(&w, QPoint(0, 0)), b->size())))
          << text << " on " << screen.width();
    }
  }
}

// An empty description is a valid one, unlike a failed fetch: absent keys fall back to MONO, type
// 2 and sizes of 0, while the sensor depth reads N/A.
TEST_F(PipelineInfo, OfAnEmptyChain) {
  Described w(manager.get(), [] { return Dict{}; });
  EXPECT_EQ(w.mode_label->text(), "MONO");
  EXPECT_EQ(w.output_type_label->text(), "uint8");
  EXPECT_EQ(w.pp_count_label->text(), "0");
  EXPECT_EQ(w.mono_size_label->text(), "0 × 0");
  EXPECT_EQ(w.sensor_bits_label->text(), "N/A");
  EXPECT_EQ(w.pipeline_table->rowCount(), 0);
  EXPECT_EQ(w.flow_label->text(), "Type Flow: No pipeline");
  EXPECT_EQ(w.range_label->text(), "Value Range: No range info");
  EXPECT_EQ(
      w.debug_text->toPlainText(),
      "Mode: MONO\nOutput Type: uint8 (2)\nPP Count: 0\nSegment Count: 0\n\nexecution_plan_debug:");
}

TEST_F(PipelineInfo, WithMoreStepsThanPlanEntries) {
  const Dict info{
      {"is_color", false},
      {"pp_types", List{"a", "b", "c"}},
      {"pp_stack", List{"A", "B", "C"}},
      {"execution_plan", List{plan_entry("a", 4, "X", 16, "Y", 1023.0, 255.0, true, true),
                              Dict{{"out_type", 0},
                                   {"out_name", "Z"},
                                   {"max_value_input", 7.0},
                                   {"max_value_after", 7.0},
                                   {"enabled", false},
                                   {"extra", List{1, 2}}}}},
      {"final_output_type", 64},
      {"segment_count", 2},
      {"mono_size", List{1080, 1440}},
      {"rgb_size", List{400, 400}},
      {"sensor_bit_depth", 10},
      {"sensor_max_value", 1023}};
  Described w(manager.get(), [&] { return info; });
  EXPECT_EQ(w.output_type_label->text(), "?");
  EXPECT_TRUE(w.output_type_label->styleSheet().contains(DARK_TEXT));
  EXPECT_EQ(w.pp_count_label->text(), "3");
  EXPECT_EQ(w.segment_count_label->text(), "2");
  EXPECT_EQ(w.mono_size_label->text(), "1080 × 1440");
  EXPECT_EQ(w.sensor_bits_label->text(), "10-bit");
  EXPECT_EQ(w.sensor_max_label->text(), "1023");
  ASSERT_EQ(w.pipeline_table->rowCount(), 3);

  // Row 0 from its full plan entry.
  const std::vector<QString> row0 = {"0",          "a",          "u16",  "f64",   "f64", "f64",
                                     "u8|u16|f64", "u8|u16|f64", "1023", "255.0", "Y",   "Y"};
  // 1023.0 loses its decimal because in_type 4 is uint16, and 255.0 keeps it because out_type 16
  // is f64. Columns 2 and 3 come from these numbers, not from the entry's in_name and out_name.
  for (int c = 0; c < 12; ++c) EXPECT_EQ(w.cell(0, c), row0[size_t(c)]) << "column " << c;
  EXPECT_EQ(w.colour(0, 10), QColor(CORVANE_RED));
  // Row 1: absent types grey, the step disabled.
  EXPECT_EQ(w.cell(1, 2), "-");
  EXPECT_EQ(w.colour(1, 2), QColor("#666666"));
  EXPECT_EQ(w.cell(1, 6), "-");
  EXPECT_EQ(w.cell(1, 11), "N");
  EXPECT_EQ(w.colour(1, 11), QColor(CORVANE_RED));
  // Row 2 has no plan entry at all.
  const std::vector<QString> row2 = {"2", "c", "-", "-", "-", "-", "-", "-", "-", "-", "N", "?"};
  for (int c = 0; c < 12; ++c) EXPECT_EQ(w.cell(2, c), row2[size_t(c)]) << "column " << c;
  EXPECT_EQ(w.colour(2, 10), QColor("#666666"));
  // A missing scales_data counts as no, but a missing enabled is unknown, so its "?" gets no
  // colour that would claim on or off.
  EXPECT_TRUE(w.default_colour(2, 11));

  EXPECT_EQ(w.flow_label->text(), "Type Flow: [X] → a → [Y] → b → [Z] → c → [?]");
  // Equal values before and after shrink to one, and the step without an entry is left out. Values
  // are formatted without their dtype here, so 1023.0 keeps the decimal that the table dropped.
  EXPECT_EQ(w.range_label->text(), "Value Range: a:[1023.0→255.0] → b:[7.00]");
  const QStringList lines = w.debug_text->toPlainText().split('\n');
  EXPECT_EQ(lines[1], "Output Type: ? (64)");
  EXPECT_EQ(lines[6], "  [0] a:");
  EXPECT_EQ(lines[7], "    in_type: 4");
  // This entry has no pp_name, so the heading falls back to PP and the index although the step
  // list calls it b.
  EXPECT_TRUE(lines.contains("  [1] PP1:"));
  EXPECT_TRUE(lines.contains("    extra: [1, 2]"));
  EXPECT_TRUE(lines.contains("    enabled: False"));
  EXPECT_FALSE(w.debug_text->toPlainText().contains("pp_name"));
}

TEST_F(PipelineInfo, OfARealRunningChain) {
  run_camera({"basic", "gaussianBlur", "clahe"});
  PipelineInfoWidget w(manager.get());
  EXPECT_EQ(w.mode_label->text(), "MONO");
  EXPECT_EQ(w.pp_count_label->text(), "3");
  EXPECT_EQ(w.sensor_bits_label->text(), "10-bit");
  EXPECT_EQ(w.sensor_max_label->text(), "1023");
  EXPECT_EQ(w.mono_size_label->text(), "64 × 96");
  ASSERT_EQ(w.pipeline_table->rowCount(), 3);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(w.pipeline_table->item(r, 1)->text().toStdString(),
              (std::vector<std::string>{"basic", "gaussianBlur", "clahe"}[size_t(r)]));
    EXPECT_EQ(w.pipeline_table->item(r, 11)->text(), "Y");
  }
  EXPECT_TRUE(w.flow_label->text().startsWith("Type Flow: ["))
      << w.flow_label->text().toStdString();
  EXPECT_TRUE(w.flow_label->text().contains(" → gaussianBlur → ["));
  EXPECT_TRUE(w.debug_text->toPlainText().contains("  [1] gaussianBlur:"));
  // Refresh reads the chain again.
  w._populate_info();
  // Rows are replaced, not appended; otherwise the table would now hold 6.
  EXPECT_EQ(w.pipeline_table->rowCount(), 3);
}

}  // namespace
}  // namespace pelorix::gui
