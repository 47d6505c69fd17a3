// The Wiener filter dialog (plots of the running step) and the two
// per-channel Wiener dialogs on the dialog base.
#include <QLineEdit>
#include <QtTest/QTest>

#include "GUI/settings_widgets/wiener_channel_settings.hpp"
#include "GUI/settings_widgets/wiener_settings.hpp"
#include "common/errors.hpp"
#include "kit/qt_printers.hpp"
#include "settings_widgets/dialog_fixture.hpp"

namespace pelorix::gui {
namespace {

using namespace testing;

// Keys are columns and values are rows, so the result reads as width by height. A canvas whose
// first plottable is not a colour map gives the default QSize, which is invalid and equals no
// expected size, so the comparison fails instead of crashing.
QSize image_cells(QCustomPlot* canvas) {
  auto* map = qobject_cast<QCPColorMap*>(canvas->plottable(0));
  return map ? QSize(map->data()->keySize(), map->data()->valueSize()) : QSize();
}
// The value drawn at pixel (col, row) of the array; the row axis counts down
// from 0 at the top.
double cell_at(QCustomPlot* canvas, int row, int col) {
  // Half a cell is added to aim at the middle of a cell: row 32, column 48 is read at key 48.5,
  // value -32.5. The cast is not checked, so the canvas must already hold a colour map.
  return qobject_cast<QCPColorMap*>(canvas->plottable(0))->data()->data(col + 0.5, -(row + 0.5));
}

// Each element stores its own row and column, so a misplaced one shows where it came from. The odd
// sizes fix the rounding: with 5 rows the shift is 5 / 2 = 2, which takes row 0 to the middle row
// 2 and wraps row 4 to (4 + 2) % 5 = 1. A single row stays put.
TEST(SpectrumShift, MovesZeroFrequencyToTheCentre) {
  for (auto [rows, cols] : {std::pair{4, 6}, {5, 7}, {1, 3}}) {
    cv::Mat m(rows, cols, CV_64FC2);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) m.at<cv::Vec2d>(r, c) = {double(r), double(c)};
    const cv::Mat s = spectrum_shifted(m);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        EXPECT_EQ(s.at<cv::Vec2d>((r + rows / 2) % rows, (c + cols / 2) % cols),
                  m.at<cv::Vec2d>(r, c));
  }
}

// The manager, logger and save callback belong to the base class, which is constructed first, so
// the member initializer can already use them.
struct WienerFilterDialog : DialogFixture {
  std::unique_ptr<WF_Settings> dialog = std::make_unique<WF_Settings>(*manager, logger, save);
  // Returns a reference to the stored entry, so an edit made here is what the dialog reads at its
  // next opening.
  Dict& wf() { return entry("wienerFilter"); }
  // The plots are made off the GUI thread: waits until they are on show.
  void plotted() { ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->plots_ready(); }, 30000)); }
};

// The step's own image size wins over the one in "basic", and 100 x 100 stands in when neither
// exists or the own size has a zero. The stored pairs are rows first while QSize is columns first,
// so (480, 640) becomes 640 x 480.
TEST_F(WienerFilterDialog, PlaceholderSizesAndOneLinePerOpening) {
  const struct {
    std::optional<List> own, basic;
    QSize cells;  // columns x rows
  } cases[] = {{int_pair(480, 640), int_pair(400, 400), {640, 480}},
               {std::nullopt, int_pair(400, 300), {300, 400}},
               {std::nullopt, std::nullopt, {100, 100}},
               {int_pair(0, 5), std::nullopt, {100, 100}}};
  for (const auto& c : cases) {
    // Both sizes are removed first, or a value left by the previous case would decide this one.
    wf().erase("rgb_image_size");
    entry("basic").erase("rgb_image_size");
    if (c.own) wf().set("rgb_image_size", *c.own);
    if (c.basic) entry("basic").set("rgb_image_size", *c.basic);
    // The log grows over the cases, so the count is taken before opening and compared as a
    // difference.
    const size_t lines = log.count("INFO", "Wiener filter not in pipeline - showing placeholder");
    dialog->prepare_and_show();
    // The ASSERT in plotted() leaves just that helper, so after a timeout the checks below still
    // run.
    plotted();
    EXPECT_EQ(log.count("INFO", "Wiener filter not in pipeline - showing placeholder"), lines + 1);
    EXPECT_EQ(image_cells(dialog->degradationFuncPlot), c.cells);
    EXPECT_EQ(image_cells(dialog->degradationFuncFftPlot), c.cells);
  }
  EXPECT_EQ(dialog->signalPowerEdit->text(), "1.0");
  EXPECT_EQ(dialog->noisePowerEdit->text(), "0.1");
}

TEST_F(WienerFilterDialog, PlotsTheRunningStepsPsfAndSpectrum) {
  run_camera({"wienerFilter"});
  dialog->prepare_and_show();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(dialog->plots_ready()) << "shown before its plots are made";
  plotted();
  // 64 x 96 mono frame: the PSF peaks in the corners, the spectrum in the middle.
  ASSERT_EQ(image_cells(dialog->degradationFuncPlot), QSize(96, 64));
  // A PSF centred on pixel (0, 0) wraps round to the four corners, which leaves (32, 48), half of
  // 64 x 96, as the farthest point from its peak.
  EXPECT_GT(cell_at(dialog->degradationFuncPlot, 0, 0),
            cell_at(dialog->degradationFuncPlot, 32, 48));
  // The zero-frequency value is the sum of the PSF, here 1, and the shift by half the size puts it
  // at row 32, column 48.
  EXPECT_NEAR(cell_at(dialog->degradationFuncFftPlot, 32, 48), 1.0, 1e-6)
      << "|H(0)|^2 of a unit-sum PSF";
  EXPECT_EQ(log.count("INFO", "not in pipeline"), 0u);

  // Apply: the step rebuilds its PSF and the plots follow it.
  type_into(dialog->sigma_x_edit, "2");
  // Read before Apply replaces the picture. A larger sigma spreads the same unit sum over more
  // pixels, so the peak in the corner has to fall.
  const double corner = cell_at(dialog->degradationFuncPlot, 0, 0);
  press(dialog.get(), "Apply");
  // This wait has an effect only if Apply has already reset plots_ready; otherwise it would return
  // at once with the old plots.
  plotted();
  EXPECT_EQ(stored("wienerFilter", "sigma_x"), "2.0");
  EXPECT_LT(cell_at(dialog->degradationFuncPlot, 0, 0), corner);
  EXPECT_EQ(log.count("INFO", "Wiener filter settings saved"), 1u);
  // Reopening reloads the texts from the entry, so the field shows the stored form "2.0" and not
  // the typed "2".
  dialog->prepare_and_show();
  EXPECT_EQ(dialog->sigma_x_edit->text(), "2.0");
}

TEST_F(WienerFilterDialog, ApplyIsAllOrNothing) {
  dialog->prepare_and_show();
  const struct {
    // A pointer to member lets the table name a field of the dialog. The text is put in with
    // setText, which a validator does not hold back, so unfinished input such as "1e" reaches
    // Apply.
    QLineEdit* WF_Settings::*field;
    const char* text;
    const char* named;
  } cases[] = {{&WF_Settings::signalPowerEdit, "", "Signal Power"},
               {&WF_Settings::signalPowerEdit, "0", "Signal Power"},
               {&WF_Settings::noisePowerEdit, ".", "Noise Power"},
               {&WF_Settings::sigma_x_edit, "0", "sigma_x"},
               {&WF_Settings::sigma_y_edit, "1e", "Sigma Y"}};
  // A copy, since a reference would change along with the entry and the comparison would prove
  // nothing.
  const Dict before = wf();
  for (const auto& c : cases) {
    // Opening again refills the fields from the entry; without it the bad text of the previous
    // case could be the one refused.
    dialog->prepare_and_show();
    type_into(dialog->sigma_y_edit, "3");  // a good value alongside is not written either
    (dialog.get()->*c.field)->setText(c.text);
    EXPECT_TRUE(apply_failing(dialog.get()).contains(c.named)) << c.text;
    EXPECT_EQ(wf(), before) << c.text;
  }
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(log.count("INFO", "Wiener filter settings saved"), 0u);
  // A failing save is no success.
  save_result = false;
  // The reopening replaces the last refused text with valid ones, so this Apply gets as far as the
  // save callback, which now returns false.
  dialog->prepare_and_show();
  press(dialog.get(), "Apply");
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(log.count("INFO", "Wiener filter settings saved"), 0u);
  // No entry (no camera): opening raises for the main window to report, Apply says so.
  manager->pp_settings()->erase("wienerFilter");
  EXPECT_THROW(dialog->prepare_and_show(), ValueError);
  EXPECT_TRUE(apply_failing(dialog.get()).contains("wienerFilter"));
  EXPECT_FALSE(manager->pp_settings()->contains("wienerFilter"));
}

// ------------------------------------------------------------ per-channel dialogs

struct ChannelDialogs : DialogFixture {
  template <class D>
  std::unique_ptr<D> build() {
    return std::make_unique<D>(*manager, logger, save);
  }
  // Channels count from 0, with 1 green and 2 blue as the messages below show. The checked at()
  // throws for a channel that does not exist.
  static QLineEdit* at(WienerChannelSettings& d, int channel, const char* label) {
    return line_edit(d.handles.at(size_t(channel)), label);
  }
};

TEST_F(ChannelDialogs, ShowAndStoreEveryChannel) {
  auto fft = build<WF_FFT_Settings>();
  auto conv = build<WF_Conv_Settings>();
  EXPECT_EQ(fft->windowTitle(), "Wiener Filter FFT Settings");
  EXPECT_EQ(conv->size(), QSize(450, 550));
  entry("wienerFilterConv")
      .set("sigma_x", List{1, 2, 3});  // integers are shown and stored as doubles
  // The dialog was built before the entry was changed, so it must be opened to pick up the new
  // list. The FFT dialog is not opened in this test: its fields are filled by construction.
  conv->prepare_and_show();
  for (int ch = 0; ch < 3; ++ch) {
    EXPECT_EQ(at(*fft, ch, "Sigma X")->text(), "1.0");
    EXPECT_EQ(at(*fft, ch, "Noise Power")->text(), "0.1");
    EXPECT_EQ(at(*conv, ch, "Kernel Size (0=auto)")->text(), "0");
  }
  // The field shows the integer as "3"; the conversion to 3.0 is seen in the entry after Apply.
  EXPECT_EQ(at(*conv, 2, "Sigma X")->text(), "3");
  type_into(at(*fft, 2, "Noise Power"), "2e-3");
  press(fft.get(), "Apply");
  // The whole list is written back, with the two untouched channels keeping 0.1.
  EXPECT_EQ(stored("wienerFilterFFT", "noise_power"), "[0.1, 0.1, 0.002]");
  type_into(at(*conv, 1, "Kernel Size (0=auto)"), "4");
  press(conv.get(), "Apply");
  EXPECT_EQ(stored("wienerFilterConv", "sigma_x"), "[1.0, 2.0, 3.0]");
  EXPECT_EQ(stored("wienerFilterConv", "kernel_size"), "[0, 4, 0]") << "not made odd";
  // A key that this test does not edit survives Apply.
  EXPECT_EQ(stored("wienerFilterConv", "rgb_image_size"), "[400, 400]");
  EXPECT_EQ(saved_lines("wienerFilterFFT"), 1u);
  EXPECT_EQ(saved_lines("wienerFilterConv"), 1u);
}

TEST_F(ChannelDialogs, RefusedValuesKeepTheEntry) {
  auto fft = build<WF_FFT_Settings>();
  auto conv = build<WF_Conv_Settings>();
  const struct {
    WienerChannelSettings* dialog;
    int channel;
    const char* label;
    const char* text;
    // Text that cannot be read is reported by channel and label, while a number outside its range
    // is reported by key and index, such as kernel_size[0]. The kernel size must be written as a
    // plain integer: "3.0" and "1e2" are refused although their values are whole.
    const char* named;
  } cases[] = {
      {conv.get(), 1, "Kernel Size (0=auto)", "2.5",
       "Green channel parameters: Kernel Size (0=auto)"},
      {conv.get(), 1, "Kernel Size (0=auto)", "3.0", "Kernel Size"},
      {conv.get(), 1, "Kernel Size (0=auto)", "1e2", "Kernel Size"},
      {conv.get(), 1, "Kernel Size (0=auto)", "", "Kernel Size"},
      {conv.get(), 0, "Kernel Size (0=auto)", "600", "kernel_size[0]"},
      {conv.get(), 2, "Sigma Y", "0", "sigma_y[2]"},
      {fft.get(), 2, "Sigma X", "", "Blue channel parameters: Sigma X"},
      {fft.get(), 0, "Sigma X", "90", "sigma_x[0]"},
      {fft.get(), 1, "Noise Power", "inf", "noise_power[1]"},
  };
  const Dict fft_before = entry("wienerFilterFFT"), conv_before = entry("wienerFilterConv");
  for (const auto& c : cases) {
    c.dialog->prepare_and_show();
    // Sigma Y of channel 0 is not the bad field in any case, so there is a valid pending edit each
    // time.
    type_into(at(*c.dialog, 0, "Sigma Y"), "2");  // a good value alongside is not written either
    at(*c.dialog, c.channel, c.label)->setText(c.text);
    EXPECT_TRUE(apply_failing(c.dialog).contains(c.named)) << c.label << " " << c.text;
    // Both entries are compared, which also shows that one dialog does not write into the other's
    // entry.
    EXPECT_EQ(entry("wienerFilterFFT"), fft_before);
    EXPECT_EQ(entry("wienerFilterConv"), conv_before);
  }
  EXPECT_EQ(saves, 0);
  // Without an entry (no camera): opening raises, Apply says so.
  manager->pp_settings()->erase("wienerFilterFFT");
  EXPECT_THROW(fft->prepare_and_show(), ValueError);
  EXPECT_TRUE(apply_failing(fft.get()).contains("wienerFilterFFT"));
  EXPECT_FALSE(manager->pp_settings()->contains("wienerFilterFFT"));
}

}  // namespace
}  // namespace pelorix::gui
