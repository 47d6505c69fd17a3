/*
 * Lets the user edit the four numbers of the wienerFilter entry and draws the arrays that the
 * running pipeline reports for that step. prepare_and_show() copies the stored entry into the
 * fields and asks for plots; applySettings() goes the other way and, if the values were taken,
 * asks again. A plot request gets a number, is computed on the plot_work_ queue from copies of
 * what it needs, and comes back through anchor_ to show_plots(), which drops it if a newer number
 * exists.
 */
#include "GUI/settings_widgets/wiener_settings.hpp"

#include <QDoubleValidator>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "GUI/gui_post.hpp"
#include "GUI/settings_widgets/base.hpp"
#include "GUI/widgets/screen_fit.hpp"
#include "GUI/settings_widgets/deconvolution_common.hpp"
#include "common/errors.hpp"
#include "common/pyformat.hpp"
#include "core/manager.hpp"

namespace pelorix::gui {

namespace {

constexpr const char* kWienerKey = "wienerFilter";

// A (rows, columns) size fit for a placeholder picture, or none.
std::optional<std::pair<int, int>> picture_size(const Dict* entry) {
  const Value* v = entry ? entry->get("rgb_image_size") : nullptr;
  if (!v) return std::nullopt;
  try {
    // Stored as rows first, then columns; a value that is no such pair ends in the catch below and
    // counts as no size.
    const auto [h, w] = to_int_pair(*v, "rgb_image_size");
    // The bounds rule out an empty or enormous placeholder and keep the narrowing to int exact; 1
    // and 32768 themselves pass.
    if (h < 1 || w < 1 || h > 32768 || w > 32768) return std::nullopt;
    return std::make_pair(int(h), int(w));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const Dict* entry_of(const Dict& settings, const char* key) {
  const Value* v = settings.get(key);
  return v && v->is_dict() ? &v->as_dict() : nullptr;
}

}  // namespace

cv::Mat spectrum_shifted(const cv::Mat& spectrum) {
  cv::Mat out;
  spectrum_shifted(spectrum, out);
  return out;
}

// Cuts the array at the wrap-around lines and copies whole blocks, so no index needs a modulo. The
// two arguments must not share pixels: create() keeps a buffer that already fits, and a block
// could then be overwritten before it was read.
void spectrum_shifted(const cv::Mat& spectrum, cv::Mat& out) {
  const int rows = spectrum.rows, cols = spectrum.cols;
  // Halves round down: with 5 rows a is 2, so rows 0 to 2 go to 2 to 4 and rows 3 and 4 go to 0
  // and 1, which puts row 0 in the middle.
  const int a = rows / 2, b = cols / 2;
  out.create(rows, cols, spectrum.type());
  // Element (r, c) goes to ((r + a) mod rows, (c + b) mod cols).
  const struct {
    int from_r, from_c, to_r, to_c, h, w;
  } blocks[] = {{0, 0, a, b, rows - a, cols - b},
                {0, cols - b, a, 0, rows - a, b},
                {rows - a, 0, 0, b, a, cols - b},
                {rows - a, cols - b, 0, 0, a, b}};
  for (const auto& k : blocks)
    if (k.h > 0 && k.w > 0)
      spectrum(cv::Rect(k.from_c, k.from_r, k.w, k.h))
          .copyTo(out(cv::Rect(k.to_c, k.to_r, k.w, k.h)));
}

WF_Settings::WF_Settings(Manager& manager_, log::Logger logger_, SaveCallback save_to_file_)
    : QWidget(nullptr),
      manager(manager_),
      logger(std::move(logger_)),
      save_to_file(std::move(save_to_file_)) {
  // Queued work holds its own reference to this object, so it can still find the thread to return
  // to when the window has gone.
  anchor_ = make_shared_qobject<QObject>();
  plot_work_ = std::make_unique<CameraWorkQueue>("WienerPlots");
  // Made before _init_ui(), which hands it to the fields. Its range includes 0, so applySettings()
  // has to test the signal power itself.
  posDoubleValidator = number_validator(0.0, 99999.0, 3, this);
  dress_settings_window(*this, QStringLiteral("Wiener filter settings"), {1100, 700}, logger);
  _init_ui();
}

void WF_Settings::_init_ui() {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  auto* content = new QHBoxLayout();
  content->setSpacing(16);
  layout->addWidget(scroll_area_for(content, this), 1);

  auto* left = new QVBoxLayout();
  content->addLayout(left, 1);
  auto group = [this, left](const QString& title, const QString& first, QLineEdit*& a,
                            const QString& second, QLineEdit*& b) {
    auto* box = new QGroupBox(title, this);
    box->setStyleSheet(GROUPBOX_STYLESHEET);
    auto* grid = new QGridLayout(box);
    grid->setSpacing(10);
    grid->setColumnStretch(2, 1);
    int row = 0;
    for (auto [label, edit] : {std::pair{first, &a}, std::pair{second, &b}}) {
      *edit = new QLineEdit(this);
      (*edit)->setFixedWidth(100);
      (*edit)->setValidator(posDoubleValidator);
      grid->addWidget(new QLabel(label, this), row, 0);
      grid->addWidget(*edit, row++, 1);
    }
    left->addWidget(box);
  };
  group(QStringLiteral("Wiener Factor Settings"), QStringLiteral("Signal Power:"), signalPowerEdit,
        QStringLiteral("Noise Power:"), noisePowerEdit);
  group(QStringLiteral("Degradation Function (Gaussian PSF)"), QStringLiteral("Sigma X:"),
        sigma_x_edit, QStringLiteral("Sigma Y:"), sigma_y_edit);
  left->addStretch(1);

  auto* plots = new QGroupBox(QStringLiteral("Visualization"), this);
  plots->setStyleSheet(GROUPBOX_STYLESHEET);
  auto* plots_layout = new QVBoxLayout(plots);
  degradationFuncPlot =
      new PlotCanvas(logger, this, 6, 5, 100, QStringLiteral("Degradation function"));
  degradationFuncFftPlot =
      new PlotCanvas(logger, this, 6, 5, 100, QStringLiteral("Degradation function FFT"));
  plots_layout->addWidget(degradationFuncPlot);
  plots_layout->addWidget(degradationFuncFftPlot);
  content->addWidget(plots, 2);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  saveButton = new QPushButton(QStringLiteral("Apply"), this);
  saveButton->setFixedWidth(100);
  cancelButton = new QPushButton(QStringLiteral("Close"), this);
  cancelButton->setFixedWidth(100);
  buttons->addWidget(saveButton);
  buttons->addWidget(cancelButton);
  layout->addLayout(buttons);
  connect(saveButton, &QPushButton::clicked, this, [this] { applySettings(); });
  connect(cancelButton, &QPushButton::clicked, this, [this] { closeWindow(); });
}

cv::Size WF_Settings::placeholder() const {
  const Dict& settings = *manager.pp_settings();
  const auto size =
      picture_size(entry_of(settings, kWienerKey))
          .value_or(picture_size(entry_of(settings, "basic")).value_or(std::make_pair(100, 100)));
  // cv::Size takes the width first: a stored (480, 640) becomes Size(640, 480).
  return cv::Size(size.second, size.first);
}

void WF_Settings::refresh_plots(std::optional<cv::Size> placeholder) {
  // Numbers the request so that show_plots() can tell a late result from the current one: after
  // two quick calls the results carry 1 and 2, and the first is dropped.
  const uint64_t request = ++plot_request_;
  plots_ready_ = false;
  // The work gets copies and a QPointer, not a bare this, since the window may be destroyed while
  // it waits or runs. The QPointer is tested after the hop back, not on the queue.
  plot_work_->post([pipeline = manager.pipeline(), placeholder, request, anchor = anchor_,
                    self = QPointer<WF_Settings>(this), logger = logger] {
    auto pictures = std::make_shared<Pictures>();
    try {
      // Without a pipeline info stays empty, both pointers below are null and the placeholder
      // decides. The pointers look into info, so it must outlive them.
      const std::optional<Dict> info = pipeline ? Manager::step_info(*pipeline, kWienerKey) : std::nullopt;
      const Value* psf = info ? info->get("degradation_function") : nullptr;
      const Value* spectrum = info ? info->get("degradation_function_fft") : nullptr;
      if (psf && psf->is_array()) {
        // The PSF as stored, its peak in the corners; the spectrum with the
        // zero frequency in the middle.
        pictures->psf = PlotCanvas::cells_of(psf->as_array());
        if (spectrum && spectrum->is_array())
          pictures->spectrum = PlotCanvas::cells_of(spectrum_shifted(spectrum->as_array()));
      } else if (placeholder) {
        const cv::Mat flat(*placeholder, CV_64F, cv::Scalar(1.0));
        pictures->psf = PlotCanvas::cells_of(flat);
        pictures->spectrum = PlotCanvas::cells_of(flat);
        if (logger) logger->info("Wiener filter not in pipeline - showing placeholder");
      }
    } catch (const std::exception& e) {
      if (logger) logger->error("Wiener filter plots: {}", e.what());
    }
    // Runs after a failure too, with whatever was filled before it, so that plots_ready_ can
    // become true again.
    run_on_thread_of(anchor, [self, request, pictures] {
      if (self) self->show_plots(request, *pictures);
    });
  });
}

void WF_Settings::show_plots(uint64_t request, Pictures& pictures) {
  if (request != plot_request_) return;  // newer plots follow
  // A picture without data is skipped and its canvas keeps what it shows. The explicit clear()
  // below does the freeing in the queued work, whichever side drops its reference last.
  auto before = std::make_shared<std::vector<PlotCanvas::Cells>>();
  if (pictures.psf.data) before->push_back(degradationFuncPlot->plot_cells(std::move(pictures.psf)));
  if (pictures.spectrum.data)
    before->push_back(degradationFuncFftPlot->plot_cells(std::move(pictures.spectrum)));
  plots_ready_ = true;
  // The pictures shown before are freed on the plot thread.
  plot_work_->post([before] { before->clear(); });
}

void WF_Settings::prepare_and_show() {
  // The lookups raise on missing data before show() is reached, so an incomplete entry does not
  // open the window.
  const Dict& entry = step_entry(*manager.pp_settings(), kWienerKey);
  const std::pair<QLineEdit*, const char*> fields[] = {{signalPowerEdit, "signal_power"},
                                                       {noisePowerEdit, "noise_power"},
                                                       {sigma_x_edit, "sigma_x"},
                                                       {sigma_y_edit, "sigma_y"}};
  for (const auto& [edit, key] : fields) edit->setText(number_text(field_of(entry, kWienerKey, key)));
  refresh_plots(placeholder());
  clear_refused_marks(*this);
  show();
  raise();
}

void WF_Settings::applySettings() {
  const bool applied = apply_step_entry(
      this, manager, logger, save_to_file, kWienerKey, "Wiener filter settings saved",
      [this](Dict& wf) {
        // All four fields are read and the signal power is tested before the first set(), so an
        // exception leaves wf as it was.
        const double signal = number_in(signalPowerEdit, "Signal Power");
        const double noise = number_in(noisePowerEdit, "Noise Power");
        const double sx = number_in(sigma_x_edit, "Sigma X");
        const double sy = number_in(sigma_y_edit, "Sigma Y");
        // A signal power of 0 makes the filter zero: a black picture.
        if (!(std::isfinite(signal) && signal > 0.0))
          throw ValueError("Signal Power must be a number above 0, got " + py_float(signal));
        wf.set("signal_power", signal);
        wf.set("noise_power", noise);
        wf.set("sigma_x", sx);
        wf.set("sigma_y", sy);
      });
  // No placeholder is passed, so the plots stay as they are when the step is absent from the
  // pipeline.
  if (applied) refresh_plots(std::nullopt);
}

void WF_Settings::closeWindow() { close(); }

void WF_Settings::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  set_dark_titlebar(this);
}

}  // namespace pelorix::gui
