/*
 * Builds the page where a processing chain is chosen and edited, and refills its two step lists.
 * _setup_ui creates the widgets once and stores them in public fields; wiring then pairs those
 * fields with callback names, so it has to run later. _populate_pp_available turns step keys and
 * the compiled-pipeline registry into rows, first from the manager's settings and on a refresh
 * from the session's. Row text and the header tag are the shared contract: get_pp_names reads the
 * step names back out of them.
 */
#include "GUI/docks/settings_dock/postproc_tab.hpp"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <array>
#include <set>
#include <tuple>

#include "core/manager.hpp"
#include "GUI/qt_text.hpp"
#include "GUI/theme.hpp"
#include "GUI/widgets/accordion_panel.hpp"
#include "tools/omp_runtime.hpp"

namespace pelorix::gui {

namespace {

QPushButton* button(const char* text, const char* name, bool enabled) {
  auto* b = new QPushButton(QString::fromUtf8(text));
  b->setObjectName(name);
  b->setEnabled(enabled);
  b->setFont(LABEL_FONT());
  return b;
}

QLabel* heading(const char* text) {
  auto* l = new QLabel(text);
  l->setFont(LABEL_HEADER_FONT());
  return l;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. Its order is the row order of the available list. A key listed here shows only when
// it is offered, and an offered key missing here still shows, under "Other", unless it is
// compiled.
const std::vector<PPCategory>& _PP_CATEGORIES() {
  static const std::vector<PPCategory> categories = {
      {"Basic", {"basic", "singleChannel", "demosaic", "whiteBalance", "pixelCorrection"}},
      {"OpenCV",
       {"wienerFilterFFT", "wienerFilterConv", "normalize", "gaussianBlur", "adaptiveThreshold", "morphOpen",
        "morphClose", "erode", "dilate", "unsharpMask", "clahe", "equalizeHist", "canny", "thinning",
        "multiGaborFilter"}},
      {"Advanced", {"brighten", "brighten_simd", "wienerFilter", "wienerSpatial", "iWGIF", "iWGIF_SIMD",
                    "channelAlignment"}},
      {"AI", {"PLXai_enhancement", "PLXai_enhancement_v2", "PLXai_gesture", "PLXai_fingerprint", "qlk_fingerprint",
              "ixa_ai_enhancement"}},
  };
  return categories;
}

QListWidgetItem* _make_header_item(const QString& text) {
  auto* item = new QListWidgetItem(QString::fromUtf8("── ") + text + QString::fromUtf8(" ──"));
  item->setFlags(Qt::NoItemFlags);
  item->setFont(LABEL_HEADER_FONT());
  item->setForeground(QColor(TEXT_SECONDARY));
  // get_pp_names tells headers from steps by this tag and not by the text, so a header row made
  // without it would be returned as a step name.
  item->setData(Qt::UserRole, QString(_HEADER_ROLE_TAG));
  return item;
}

QListWidgetItem* _make_mode_mismatch_item(const QString& text) {
  auto* item = new QListWidgetItem(text);
  // Enabled but not selectable: drawn like the other rows, its tooltip says why it cannot be added.
  item->setFlags(Qt::ItemIsEnabled);
  item->setToolTip(_CUSTOM_MODE_MISMATCH_TOOLTIP);
  return item;
}

// Works in three passes, with `shown` recording what already has a row. For the keys {"basic",
// "foo", "clahe"} and one compiled pipeline "p1" not among them, the rows are: Basic header,
// basic, OpenCV header, clahe, Custom Pipelines header, p1 as a mismatch row, Other header, foo.
void _populate_pp_available(QListWidget* list_widget, const std::vector<std::string>& pp_keys,
                            const PipelineRegistryView& registry) {
  // clear deletes the old items, so item pointers kept from before a refill dangle afterwards, and
  // the selection is lost.
  list_widget->clear();
  const std::set<std::string> offered(pp_keys.begin(), pp_keys.end());
  std::set<std::string> shown;
  for (const auto& [title, keys] : _PP_CATEGORIES()) {
    bool header = false;
    for (const std::string& key : keys) {
      if (!offered.count(key)) continue;
      if (!header) {
        list_widget->addItem(_make_header_item(qstr(title)));
        header = true;
      }
      list_widget->addItem(qstr(key));
      shown.insert(key);
    }
  }
  // Compiled pipelines: one that fits the camera's mode is among the offered
  // keys (the main window adds those to the session's settings).
  const std::vector<std::string> compiled = registry.names();
  if (!compiled.empty()) {
    list_widget->addItem(_make_header_item(_CUSTOM_PIPELINE_HEADER));
    for (const std::string& name : compiled) {
      // Presence in pp_keys is the sole test of fit here, so compiled names of the wrong mode have
      // to be dropped beforehand, as refresh_from_session does; otherwise their rows would be
      // selectable.
      if (offered.count(name))
        list_widget->addItem(qstr(name));
      else
        list_widget->addItem(_make_mode_mismatch_item(qstr(name)));
      shown.insert(name);
    }
  }
  std::vector<std::string> others;
  // Keeps the order of pp_keys and takes a repeated key once, since shown is updated on the spot.
  // The is_compiled test keeps a compiled key out of this group even if names() did not list it.
  for (const std::string& key : pp_keys)
    if (!shown.count(key) && !registry.is_compiled(key)) {
      others.push_back(key);
      shown.insert(key);
    }
  if (!others.empty()) {
    list_widget->addItem(_make_header_item("Other"));
    for (const std::string& key : others) list_widget->addItem(qstr(key));
  }
}

// A null registry is replaced by an empty one, so the other methods can dereference the member
// unchecked. In the constructor body the plain name means the parameter, which may have been moved
// from; use this->registry there.
PostprocTab::PostprocTab(Manager& manager, log::Logger logger, const CallbackMap& callbacks,
                         std::shared_ptr<const PipelineRegistryView> registry)
    : SettingsTab(manager, std::move(logger), callbacks),
      registry(registry ? std::move(registry) : std::make_shared<EmptyPipelineRegistry>()) {
  build(Qt::ScrollBarAlwaysOn);
}

void PostprocTab::_setup_ui() {
  accordion = new AccordionPanel;
  layout->addWidget(accordion);

  // Pipeline
  QVBoxLayout* pipeline_layout = nullptr;
  QWidget* pipeline_page = make_section(&pipeline_layout);
  pipeline_layout->addWidget(heading("Available processing"));
  pp_available = new QListWidget;
  pp_available->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // First fill, which needs no session: the keys come from the manager's settings and are not
  // filtered by camera mode. refresh_from_session later replaces these rows.
  _populate_pp_available(pp_available, manager.pp_settings()->keys(), *registry);
  pp_available->setToolTip("Double-click to edit settings before adding");
  pp_available->setMinimumHeight(180);
  pipeline_layout->addWidget(pp_available);
  pp_addButton = button("Add >>", "pp_addButton", true);
  pp_removeButton = button("<< Remove", "pp_removeButton", true);
  pipeline_layout->addWidget(pp_addButton);
  pipeline_layout->addWidget(pp_removeButton);
  pipeline_layout->addSpacing(WIDGET_SPACING);
  pipeline_layout->addWidget(heading("Processing pipeline"));
  pp_pipeline = new QListWidget;
  pp_pipeline->setSelectionMode(QAbstractItemView::ExtendedSelection);
  pipeline_layout->addWidget(pp_pipeline);
  pp_upButton = button("Move Up (↑)", "pp_upButton", false);
  pp_downButton = button("Move Down (↓)", "pp_downButton", false);
  pp_settings_button = button("Settings", "pp_settings_button", false);
  pp_pipeline_info_button = button("Pipeline Configuration", "pp_pipeline_info_button", true);
  pp_pipeline_info_button->setToolTip("View and configure pipeline structure, negotiated types, and execution plan");
  for (QPushButton* b : {pp_upButton, pp_downButton, pp_settings_button, pp_pipeline_info_button})
    pipeline_layout->addWidget(b);
  pipeline_layout->addStretch(1);
  accordion->addSection("Pipeline", pipeline_page);

  // Pipeline Compiler
  QVBoxLayout* compiler_layout = nullptr;
  QWidget* compiler_page = make_section(&compiler_layout);
  compile_pipeline_button = button("Compile Pipeline DLL", "compile_pipeline_button", false);
  compile_pipeline_button->setToolTip("Compile the current pipeline to a standalone DLL");
  load_compiled_button = button("Load Pipeline DLL", "load_compiled_button", true);
  load_compiled_button->setToolTip("Load a compiled pipeline DLL for processing");
  compile_status_label = new QLabel(QString::fromUtf8("●  Ready"));
  compile_status_label->setFont(LABEL_FONT());
  compile_status_label->setStyleSheet("color: gray;");
  compile_status_label->setWordWrap(true);
  compiler_layout->addWidget(compile_pipeline_button);
  compiler_layout->addWidget(load_compiled_button);
  compiler_layout->addWidget(compile_status_label);
  compiler_layout->addStretch(1);
  accordion->addSection("Pipeline Compiler", compiler_page);

  // Display
  QWidget* display_page = make_section(&_crop_layout);
  _setup_display_crop();
  _crop_layout->addStretch(1);
  accordion->addSection("Display", display_page);

  // Advanced
  QVBoxLayout* advanced_layout = nullptr;
  QWidget* advanced_page = make_section(&advanced_layout);
  _setup_advanced(advanced_layout);
  advanced_layout->addStretch(1);
  accordion->addSection("Advanced", advanced_page);
}

void PostprocTab::_setup_display_crop() {
  auto* grid = new QGridLayout;
  grid->setSpacing(6);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 2);
  grid->setColumnStretch(2, 2);
  for (auto [text, column] : {std::pair{"Mono", 1}, std::pair{"Color", 2}}) {
    auto* l = new QLabel(text);
    l->setFont(LABEL_FONT());
    l->setAlignment(Qt::AlignLeft);
    grid->addWidget(l, 0, column);
  }
  // Holds the addresses of the fields because the fields are still null here; the loop below
  // creates each edit and stores it through its address. A new row also needs its two edits in
  // wiring, or Enter in them triggers no callback.
  const std::array<std::tuple<const char*, QLineEdit**, QLineEdit**>, 4> rows = {{
      {"Center Row:", &displayCropMonoCenterRowEdit, &displayCropClrCenterRowEdit},
      {"Center Col:", &displayCropMonoCenterColEdit, &displayCropClrCenterColEdit},
      {"Height:", &displayCropMonoHeightEdit, &displayCropClrHeightEdit},
      {"Width:", &displayCropMonoWidthEdit, &displayCropClrWidthEdit},
  }};
  // Row 0 holds the Mono and Color titles, so the data rows take 1 to 4 and "Width:" lands in row
  // 4.
  int row = 1;
  for (auto [text, mono, clr] : rows) {
    grid->addWidget(new QLabel(text), row, 0);
    for (auto [edit, column] : {std::pair{mono, 1}, std::pair{clr, 2}}) {
      *edit = new QLineEdit;
      (*edit)->setEnabled(false);
      grid->addWidget(*edit, row, column);
    }
    ++row;
  }
  _crop_layout->addLayout(grid);
  _crop_layout->addSpacing(WIDGET_SPACING);
  const std::array<std::tuple<QCheckBox**, const char*, const char*>, 3> boxes = {{
      {&displayCropAutoCheckbox, "Use last PP ROI", "Auto-fill crop settings from last processing PP's ROI (one-shot)"},
      {&displayCropPreviewCheckbox, "Preview", "Show crop region as red rectangle on live view"},
      {&displayCropEnableCheckbox, "Enable", "Enable display cropping with current settings"},
  }};
  for (auto [member, text, tip] : boxes) {
    auto* c = new QCheckBox(text);
    c->setFont(LABEL_FONT());
    c->setChecked(false);
    c->setEnabled(false);
    c->setToolTip(tip);
    _crop_layout->addWidget(c);
    *member = c;
  }
}

void PostprocTab::_setup_advanced(QVBoxLayout* advanced_layout) {
  advanced_layout->addWidget(heading("Parallel Threads (advanced)"));
  const int hw = omp_runtime::get_hw_concurrency();
  auto* thread_row = new QHBoxLayout;
  thread_row->setSpacing(WIDGET_SPACING);
  auto* threads_label = new QLabel("Threads:");
  threads_label->setFont(LABEL_FONT());
  thread_row->addWidget(threads_label);
  ompThreadSpin = new QSpinBox;
  ompThreadSpin->setObjectName("ompThreadSpin");
  // The range goes first because a fresh QSpinBox stops at 99 and would cut a larger value.
  // setValue then clamps to the range: with hw 8 and a runtime maximum of 12, the box shows 8
  // while the runtime's own setting is left as it was.
  ompThreadSpin->setRange(1, hw);
  ompThreadSpin->setValue(omp_runtime::get_max_threads());
  ompThreadSpin->setFont(LABEL_FONT());
  ompThreadSpin->setToolTip(QString("OpenMP thread count for the live pipeline (scaling / prange PPs).\nRange: 1..") +
                            QString::number(hw) + " (logical cores). Default: " +
                            QString::number(omp_runtime::DEFAULT_THREADS) +
                            " (Track B Phase 4.1 dev-hardware sweet spot).\nChanges take effect on the next "
                            "frame; current frames finish with their original thread count.");
  thread_row->addWidget(ompThreadSpin);
  thread_row->addStretch(1);
  advanced_layout->addLayout(thread_row);
  speedTestButton = button("Run Speed Test", "speedTestButton", true);
  speedTestButton->setToolTip(
      "Sweep OMP thread counts (1, 2, 4, 8, ...) on synthetic frames running the current pipeline. Reports "
      "per-thread FPS and lets you apply the best result to the spinner above.");
  advanced_layout->addWidget(speedTestButton);
  speedTestProgress = new QProgressBar;
  speedTestProgress->setObjectName("speedTestProgress");
  speedTestProgress->setRange(0, 100);
  speedTestProgress->setValue(0);
  speedTestProgress->setTextVisible(true);
  // An explicit hide lasts when the parent page is shown, so the bar, like the status text below,
  // stays out of sight until setVisible(true) is called on it.
  speedTestProgress->setVisible(false);
  advanced_layout->addWidget(speedTestProgress);
  speedTestStatus = new QLabel;
  speedTestStatus->setFont(LABEL_FONT());
  speedTestStatus->setStyleSheet("color: gray;");
  speedTestStatus->setWordWrap(true);
  speedTestStatus->setVisible(false);
  advanced_layout->addWidget(speedTestStatus);
}

// Returns 20 rows: nine fixed ones, eight crop edits and three check boxes. The table copies the
// widget pointers as they are now, so before _setup_ui it would carry nulls. The first string is a
// key of the callbacks map, so renaming it on one side breaks the link without a compile error.
std::vector<Wire> PostprocTab::wiring() {
  using S = WireSignal;
  std::vector<Wire> table = {
      {"add_pp", pp_addButton, S::Clicked},
      {"remove_pp", pp_removeButton, S::Clicked},
      {"move_pp_up", pp_upButton, S::Clicked},
      {"move_pp_down", pp_downButton, S::Clicked},
      {"open_pp_settings", pp_settings_button, S::Clicked},
      {"open_pp_settings_available", pp_available, S::ItemDoubleClicked},
      {"open_pipeline_info", pp_pipeline_info_button, S::Clicked},
      {"compile_pipeline", compile_pipeline_button, S::Clicked},
      {"load_compiled_pipeline", load_compiled_button, S::Clicked},
  };
  for (QLineEdit* edit : {displayCropMonoCenterRowEdit, displayCropMonoCenterColEdit, displayCropMonoHeightEdit,
                          displayCropMonoWidthEdit, displayCropClrCenterRowEdit, displayCropClrCenterColEdit,
                          displayCropClrHeightEdit, displayCropClrWidthEdit})
    table.push_back({"_apply_display_crop_settings", edit, S::ReturnPressed});
  table.push_back({"_on_display_crop_auto_changed", displayCropAutoCheckbox, S::StateChanged});
  table.push_back({"_on_display_crop_preview_changed", displayCropPreviewCheckbox, S::StateChanged});
  table.push_back({"_on_display_crop_enable_changed", displayCropEnableCheckbox, S::StateChanged});
  return table;
}

// If reading the session's keys or the fitting names throws, both lists keep their old rows; a
// later failure can leave them partly filled. Only exceptions derived from std::exception are held
// back.
void PostprocTab::refresh_from_session() {
  if (!current_session) return;
  try {
    // A compiled pipeline is offered only in a mode it runs in, whatever
    // entries the session kept from the other mode.
    std::vector<std::string> keys = current_session->pp_settings()->keys();
    const std::vector<std::string> fitting = registry->names_for_mode(current_session->clr());
    // Only compiled names are judged by mode; other keys stay. Take a colour session with keys
    // {"basic", "m1"}, where m1 is compiled for mono only: m1 is erased here, yet
    // _populate_pp_available still lists it, as a mismatch row, because names() contains it.
    std::erase_if(keys, [&](const std::string& key) {
      return registry->is_compiled(key) &&
             std::find(fitting.begin(), fitting.end(), key) == fitting.end();
    });
    _populate_pp_available(pp_available, keys, *registry);
    // Cleared ahead of the null check, so a session without a pipeline shows an empty chain and
    // not the previous session's steps.
    pp_pipeline->clear();
    const std::shared_ptr<Pipeline> pipeline = current_session->pipeline();
    if (!pipeline) return;
    for (const std::string& key : pipeline->pp_types()) pp_pipeline->addItem(qstr(key));
  } catch (const std::exception& e) {
    // The main window calls this page alone after a registry change; a
    // failing registry must not escape into its slot.
    if (logger) logger->error("[PostprocTab] Could not refresh the processing lists: {}", e.what());
  }
}

// Reads the names back from the row text, so a row must show the bare key: a prefix or marker
// added to it would end up in the returned name. Mismatch rows are included, since they carry no
// header tag.
std::vector<std::string> PostprocTab::get_pp_names() const {
  std::vector<std::string> names;
  for (int i = 0; i < pp_available->count(); ++i) {
    const QListWidgetItem* item = pp_available->item(i);
    if (item->data(Qt::UserRole).toString() != _HEADER_ROLE_TAG) names.push_back(item->text().toStdString());
  }
  return names;
}

}  // namespace pelorix::gui
