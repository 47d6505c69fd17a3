/*
 * Runs a dialog that edits the recognition options stored under one settings key and registers
 * people's fingerprints on a worker thread. The constructor and prepare_and_show fill the widgets
 * from the stored entry, and applySettings writes them back. Starting a registration checks the
 * input, resets the shared state and launches _registration_worker; a capture click then just
 * raises a flag which the worker takes. The worker touches no widget: its results travel as queued
 * signals to slots on the GUI thread. Stopping clears registration_active, after which the worker
 * writes its captures and signals its end; it must be joined before reg_data is reused.
 */
#include "GUI/settings_widgets/fingerprint_settings.hpp"

#include <unistd.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include "GUI/settings_widgets/slot_guard.hpp"
#include "GUI/widgets/confirmation_dialog.hpp"
#include "GUI/widgets/message_window.hpp"
#include "common/errors.hpp"
#include "common/pyformat.hpp"
#include "core/manager.hpp"
#include "postproc/pipeline.hpp"
#include "postproc/qlk_fingerprint.hpp"

namespace pelorix::gui {

namespace fs = std::filesystem;
namespace ft = fingerprint_templates;
using namespace qlk_fpmatch;

namespace {

// Names the settings entry and also the step: _notify_templates_changed searches each pipeline's
// type list for this same text.
constexpr const char* kFingerprintKey = "qlk_fingerprint";
// The position in this list is the value saved as recognition_channel and handed to
// registration_image, so reordering the items would change the meaning of stored settings.
const char* const kFingerprintChannels[] = {"Red", "Green", "Blue", "Grayscale"};
// The check boxes: label, key, default.
const struct {
  // Doubles as the key of the check box in handles, so changing the text changes the lookup too.
  const char* label;
  const char* key;
  // Applies just when the key is absent; a stored 0 stays off even where this is 1.
  int fallback;
} kSwitches[] = {{"Enable", "enabled", 0},
                 {"Show Minutiae", "show_minutiae", 1},
                 {"Show Bounding Box", "show_bbox", 1},
                 {"Show Name", "show_name", 1}};

const QString kColourTip = QStringLiteral(
    "Select which color channel to use for fingerprint recognition.\n"
    "For color input, the selected channel will be extracted.\n"
    "Grayscale computes: 0.299R + 0.587G + 0.114B");
const QString kMonoTip = QStringLiteral(
    "Channel selection is only available in color mode.\n"
    "In mono mode, the single channel is used directly.");
const QString kSkipTip = QStringLiteral(
    "Number of frames to skip between recognitions.\n"
    "0 = Process every frame (slower but more responsive)\n"
    "Higher values improve performance but reduce responsiveness.\n"
    "The overlay persists during skipped frames (no flickering).");
const QString kHoldTip = QStringLiteral(
    "How long a detected fingerprint overlay (box / minutiae / name)\n"
    "stays drawn after the last successful match, in seconds.\n"
    "Keeps the overlay solid across skipped frames and brief misses.\n"
    "0 = clear immediately (overlay only on the matching frame).");
const QString kListStyle = QStringLiteral(
    "QListWidget { background-color: #2d2d2d; color: #ffffff; border: 1px solid #555555; }"
    "QListWidget::item { padding: 4px; }"
    "QListWidget::item:selected { background-color: #0078d4; }"
    "QListWidget::item:hover { background-color: #3d3d3d; }");

// A missing entry, or one that is not a dictionary, reads as an empty one, so number_of and
// flag_of then give their fallbacks.
Dict stored_entry(Manager& manager) {
  const Value* v = manager.pp_settings()->get(kFingerprintKey);
  return v && v->is_dict() ? v->as_dict() : Dict();
}

// The limits keep the callers' casts to int defined: a stored 1e300 becomes 1e9, which still fits
// an int, and the spin box then cuts it to its own maximum. NaN would pass through clamp, so it is
// replaced by the fallback first.
double number_of(const Dict& entry, const char* key, double fallback) {
  const Value* v = entry.get(key);
  if (!v || !v->is_number()) return fallback;
  const double d = v->to_double(key);
  return std::isnan(d) ? fallback : std::clamp(d, -1e9, 1e9);
}

// Takes a value of whatever type by its truth value, so the entry may hold a number or a boolean.
bool flag_of(const Dict& entry, const char* key, int fallback) {
  const Value* v = entry.get(key);
  return v ? v->truthy() : fallback != 0;
}

// A stored channel outside the four items is taken to the nearest one.
int channel_of(const Dict& entry) {
  // For example 7 gives 3 and -2 gives 0, while 2.9 is cut to 2. With nothing stored the result is
  // 1, the Green item.
  return int(std::clamp(number_of(entry, "recognition_channel", 1), 0.0, 3.0));
}

// A min_width of 0 leaves the width to the layout; the fixed widths passed by the callers line up
// the input fields below each other.
QLabel* label(QWidget* parent, const QString& text, int min_width = 0) {
  auto* l = new QLabel(text, parent);
  l->setFont(LABEL_FONT());
  if (min_width) l->setMinimumWidth(min_width);
  return l;
}

// A negative spacing keeps the style's default. The stretch at the end holds the widgets to the
// left, and the layout has no owner until the caller adds it to another one.
QHBoxLayout* row(std::initializer_list<QWidget*> widgets, int spacing = 10) {
  auto* r = new QHBoxLayout();
  if (spacing >= 0) r->setSpacing(spacing);
  for (QWidget* w : widgets) r->addWidget(w);
  r->addStretch();
  return r;
}

}  // namespace

// The widgets get the dialog or one of its layouts as owner, so Qt deletes them and the class's
// raw pointers own nothing. No thread starts here; registration_thread stays empty until the first
// registration.
QLKFingerprint_Settings::QLKFingerprint_Settings(Manager& manager_, log::Logger logger_,
                                                 SaveCallback save_to_file_,
                                                 const QString& window_title, QSize window_size)
    : PostProcSettings_widget(manager_, std::move(logger_), std::move(save_to_file_), window_title,
                              window_size),
      load_library(qlk_fpmatch::qlk_afis) {
  name = kFingerprintKey;
  reg_signals = new RegistrationSignals(this);
  // The receiver lives on the GUI thread, so what the worker emits is queued and its slots run
  // later, in the order of emission. An emit from the GUI thread itself runs the slot at once.
  connect(reg_signals, &RegistrationSignals::status_update, this,
          &QLKFingerprint_Settings::_on_status_update);
  connect(reg_signals, &RegistrationSignals::minutiae_update, this,
          &QLKFingerprint_Settings::_on_minutiae_update);
  connect(reg_signals, &RegistrationSignals::capture_complete, this,
          &QLKFingerprint_Settings::_on_capture_complete);
  // Rereading the folder can throw, and an exception must not leave a Qt slot; hence guarded here
  // and on the buttons that touch files.
  connect(reg_signals, &RegistrationSignals::registration_saved, this, [this] {
    guarded(this, logger, "Refreshing the registered persons", [&] { _on_registration_saved(); });
  });
  connect(reg_signals, &RegistrationSignals::finished, this,
          &QLKFingerprint_Settings::_on_registration_finished);

  const Dict entry = stored_entry(manager);
  for (const auto& s : kSwitches) {
    Parameter p;
    p.key = s.label;
    p.kind = QStringLiteral("CheckBox");
    p.payload = flag_of(entry, s.key, s.fallback);
    parameters.push_back(std::move(p));
  }
  // These handles become element 0, where prepare_and_show and applySettings look up the check
  // boxes by label.
  handles.push_back(
      add_parameters(containerLayoutLeft, parameters, QStringLiteral("Recognition Settings")));

  channel_label = label(this, QStringLiteral("Input Channel:"), 100);
  channel_combo = new QComboBox(this);
  for (const char* c : kFingerprintChannels) channel_combo->addItem(c);
  channel_combo->setCurrentIndex(channel_of(entry));
  // Copied by hand because the index was set before the connection below existed, so no signal has
  // carried it.
  channel_index = channel_combo->currentIndex();
  channel_combo->setMinimumWidth(120);
  // The worker may not read a widget from its thread, so each change is mirrored in the atomic
  // index.
  connect(channel_combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
          [this](int i) { channel_index = i; });
  containerLayoutLeft->addLayout(row({channel_label, channel_combo}));
  _update_channel_state();

  skip_spinbox = new QSpinBox(this);
  // The range comes before the value because setValue clamps to the current range: a stored 500
  // shows as 30.
  skip_spinbox->setRange(0, 30);
  skip_spinbox->setSingleStep(1);
  skip_spinbox->setValue(int(number_of(entry, "frame_skip", 7)));
  skip_spinbox->setMinimumWidth(80);
  skip_spinbox->setToolTip(kSkipTip);
  containerLayoutLeft->addLayout(
      row({label(this, QStringLiteral("Frame Skip:"), 100), skip_spinbox}));

  hold_spinbox = new QDoubleSpinBox(this);
  hold_spinbox->setRange(0.0, 10.0);
  hold_spinbox->setSingleStep(0.1);
  // Set before the value, which is then rounded to one decimal: a stored 0.72 shows as 0.7, and
  // 0.7 is what applySettings writes back.
  hold_spinbox->setDecimals(1);
  hold_spinbox->setValue(number_of(entry, "detection_persistence_sec", 0.7));
  hold_spinbox->setMinimumWidth(80);
  hold_spinbox->setToolTip(kHoldTip);
  containerLayoutLeft->addLayout(
      row({label(this, QStringLiteral("Detection Hold (s):"), 100), hold_spinbox}));

  containerLayoutLeft->addSpacing(5);
  status_label = label(this, QString());
  status_label->setWordWrap(true);
  status_label->setMinimumHeight(30);
  containerLayoutLeft->addWidget(status_label);
  _update_availability_status();
  containerLayoutLeft->addSpacing(WIDGET_HEADER_SPACING);

  // Registration.
  auto* reg_layout = new QVBoxLayout();
  QGroupBox* reg_group = create_group_box(QStringLiteral("Registration"), reg_layout);
  name_edit = new QLineEdit(this);
  name_edit->setPlaceholderText(QStringLiteral("Enter person name"));
  name_edit->setMinimumWidth(250);
  reg_layout->addLayout(row({label(this, QStringLiteral("Name:"), 50), name_edit}));
  id_edit = new QLineEdit(this);
  id_edit->setPlaceholderText(QStringLiteral("Enter unique ID number"));
  id_edit->setMinimumWidth(250);
  // Restricts typing to digits and a sign within the range of int, but still lets unfinished input
  // such as a lone minus stand, so the text is parsed again on start.
  id_edit->setValidator(new QIntValidator(this));
  reg_layout->addLayout(row({label(this, QStringLiteral("ID:"), 50), id_edit}));
  register_btn = new QPushButton(QStringLiteral("Start Registration"), this);
  register_btn->setMinimumSize(180, 32);
  capture_btn = new QPushButton(QStringLiteral("Capture"), this);
  capture_btn->setMinimumSize(120, 32);
  // Stays off until a registration runs, since without a worker nobody would take the request.
  capture_btn->setEnabled(false);
  reg_layout->addLayout(row({register_btn, capture_btn}, -1));
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(QStringLiteral("color: #555555;"));
  reg_layout->addWidget(line);
  capture_count_label = label(this, QStringLiteral("0"));
  capture_count_label->setStyleSheet(QStringLiteral("color: #4CAF50; font-weight: bold;"));
  minutiae_count_label = label(this, QStringLiteral("-"));
  minutiae_count_label->setStyleSheet(QStringLiteral("color: #2196F3; font-weight: bold;"));
  auto* counters = new QHBoxLayout();
  counters->addWidget(label(this, QStringLiteral("Captures:")));
  counters->addWidget(capture_count_label);
  counters->addSpacing(20);
  counters->addWidget(label(this, QStringLiteral("Minutiae:")));
  counters->addWidget(minutiae_count_label);
  counters->addStretch();
  reg_layout->addLayout(counters);
  reg_status_label =
      label(this, QStringLiteral("Enter name and ID, then click Start Registration"));
  reg_status_label->setWordWrap(true);
  reg_status_label->setMinimumHeight(40);
  reg_status_label->setStyleSheet(QStringLiteral("color: #888888;"));
  reg_layout->addWidget(reg_status_label);
  containerLayoutLeft->addWidget(reg_group);
  containerLayoutLeft->addSpacing(WIDGET_HEADER_SPACING);

  // Registered persons.
  auto* persons_layout = new QVBoxLayout();
  QGroupBox* persons_group = create_group_box(QStringLiteral("Registered Persons"), persons_layout);
  persons_list = new QListWidget(this);
  persons_list->setMinimumHeight(100);
  persons_list->setMaximumHeight(150);
  persons_list->setSelectionMode(QAbstractItemView::SingleSelection);
  persons_list->setStyleSheet(kListStyle);
  persons_layout->addWidget(persons_list);
  refresh_btn = new QPushButton(QStringLiteral("Refresh"), this);
  refresh_btn->setMinimumWidth(100);
  delete_btn = new QPushButton(QStringLiteral("Delete Selected"), this);
  delete_btn->setMinimumWidth(120);
  persons_layout->addLayout(row({refresh_btn, delete_btn}, -1));
  containerLayoutLeft->addWidget(persons_group);

  connect(register_btn, &QPushButton::clicked, this, [this] {
    guarded(this, logger, "Starting the registration", [&] { _on_register_clicked(); });
  });
  // Needs no guard: the slot sets an atomic flag and notifies, neither of which throws.
  connect(capture_btn, &QPushButton::clicked, this, [this] { _on_capture_clicked(); });
  connect(refresh_btn, &QPushButton::clicked, this, [this] {
    guarded(this, logger, "Listing the registered persons", [&] { _refresh_persons_list(); });
  });
  connect(delete_btn, &QPushButton::clicked, this, [this] {
    guarded(this, logger, "Deleting the registration", [&] { _on_delete_clicked(); });
  });

  // An unreadable folder is just logged here, because an exception leaving the constructor would
  // mean no dialog at all.
  try {
    _refresh_persons_list();
  } catch (const std::exception& e) {
    if (logger) logger->error("Could not list the registered persons: {}", e.what());
  }
}

QLKFingerprint_Settings::~QLKFingerprint_Settings() {
  // A running registration still saves what it captured.
  stop_registration();
  // Destroying a joinable std::thread ends the program, and the worker uses members of this
  // object, so the destructor blocks here until it has finished.
  if (registration_thread.joinable()) registration_thread.join();
}

// ------------------------------------------------------------ settings

void QLKFingerprint_Settings::prepare_and_show() {
  // Reloading from the stored entry drops edits that were not applied. The registration fields and
  // a running worker are left alone.
  const Dict entry = stored_entry(manager);
  for (const auto& s : kSwitches)
    qobject_cast<QCheckBox*>(handles.at(0).at(s.label))
        ->setChecked(flag_of(entry, s.key, s.fallback));
  // A changed index also fires the signal that updates channel_index, so a running registration
  // uses it from its next capture.
  channel_combo->setCurrentIndex(channel_of(entry));
  skip_spinbox->setValue(int(number_of(entry, "frame_skip", 7)));
  hold_spinbox->setValue(number_of(entry, "detection_persistence_sec", 0.7));
  // The colour mode and the library may have changed since the dialog was last shown, so both
  // states are worked out again.
  _update_channel_state();
  _update_availability_status();
  _refresh_persons_list();
  show();
  raise();
}

// The entry is a reference into pp_settings, so the values land in the caller's dictionary; other
// keys of the entry are not touched here.
bool QLKFingerprint_Settings::applySettings(Dict& pp_settings) {
  Dict& entry = step_entry(pp_settings, kFingerprintKey);
  for (const auto& s : kSwitches)
    entry.set(s.key,
              int64_t(qobject_cast<QCheckBox*>(handles.at(0).at(s.label))->isChecked() ? 1 : 0));
  // Written in mono mode too: the combo box is then disabled but keeps its index, so the choice
  // survives until colour returns.
  entry.set("recognition_channel", int64_t(channel_combo->currentIndex()));
  entry.set("frame_skip", int64_t(skip_spinbox->value()));
  entry.set("detection_persistence_sec", hold_spinbox->value());
  return true;
}

// Tests in two stages, loading the library and then creating a recogniser with it. An OSError
// while loading is shown in orange as not installed; other exceptions, from either stage, appear
// in red with their text.
void QLKFingerprint_Settings::_update_availability_status() {
  std::shared_ptr<const QlkAfisLibrary> library;
  try {
    library = load_library();
  } catch (const OSError&) {
    // The library cannot be loaded: it is not installed.
    status_label->setText(QStringLiteral(
        "QLK AFIS library not installed.\nCopy library files to includes/qlk_afis/"));
    status_label->setStyleSheet(QStringLiteral("color: #FF9800;"));
    return;
  } catch (const std::exception& e) {
    library.reset();
    status_label->setText(QStringLiteral("Error loading library: ") +
                          QString::fromStdString(e.what()));
    status_label->setStyleSheet(QStringLiteral("color: #F44336;"));
    return;
  }
  try {
    // Built just to see whether its constructor throws; it is destroyed at the end of the block.
    FPRec probe(library);
    status_label->setText(QStringLiteral("QLK AFIS library available"));
    status_label->setStyleSheet(QStringLiteral("color: #4CAF50;"));
  } catch (const std::exception& e) {
    status_label->setText(QStringLiteral("Error loading library: ") +
                          QString::fromStdString(e.what()));
    status_label->setStyleSheet(QStringLiteral("color: #F44336;"));
  }
}

// Disabling leaves the chosen item as it is. The tooltip follows the mode so that a greyed-out box
// explains itself.
void QLKFingerprint_Settings::_update_channel_state() {
  const bool colour = manager.clr();
  channel_combo->setEnabled(colour);
  channel_label->setEnabled(colour);
  channel_combo->setToolTip(colour ? kColourTip : kMonoTip);
}

// ------------------------------------------------------------ template store

fs::path QLKFingerprint_Settings::_get_fp_data_dir() const { return ft::template_folder(); }

// A missing folder leaves the list blank, while a folder without templates gets the placeholder
// line. Clearing also deletes the old items and drops the selection, so no item pointer may be
// kept across this call.
void QLKFingerprint_Settings::_refresh_persons_list() {
  persons_list->clear();
  const fs::path folder = _get_fp_data_dir();
  // With the error code version a failed check counts as no folder instead of throwing.
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  for (const std::string& file : ft::list_template_files(folder)) {
    // The visible text is the file name without its last four characters. Passing the list as
    // parent inserts the item and gives the list ownership.
    auto* item =
        new QListWidgetItem(QString::fromStdString(file.substr(0, file.size() - 4)), persons_list);
    // The full file name is kept beside the shortened text, since deletion needs the exact name.
    item->setData(Qt::UserRole, QString::fromStdString(file));
  }
  if (persons_list->count() == 0) {
    persons_list->addItem(QStringLiteral("(No registrations found)"));
    // Without flags the line cannot be selected, and it carries no file name, so a deletion would
    // stop at the validity check.
    persons_list->item(0)->setFlags(Qt::NoItemFlags);
  }
}

void QLKFingerprint_Settings::_on_delete_clicked() {
  QListWidgetItem* item = persons_list->currentItem();
  if (!item) {
    MessageWindow::warning(this, QStringLiteral("Warning"),
                           QStringLiteral("Please select a person to delete"));
    return;
  }
  // The name is copied out of the item, so the steps below do not depend on the item itself, which
  // a refresh deletes.
  const QVariant file = item->data(Qt::UserRole);
  if (!file.isValid()) return;
  if (!ConfirmationDialog::confirm(
          this, QStringLiteral("Confirm Deletion"),
          QStringLiteral("Delete registration for '%1'?").arg(item->text()),
          QStringLiteral("This cannot be undone.")))
    return;
  const std::string file_name = file.toString().toStdString();
  try {
    // A failed unlink is thrown so that the one handler below logs and shows it; the list and the
    // pipelines then stay as they were.
    const fs::path path = _get_fp_data_dir() / file_name;
    // The file alone: unlink never removes a folder.
    if (::unlink(path.c_str()) != 0)
      throw OSError(std::strerror(errno) + std::string(": '") + path.string() + "'");
    if (logger) logger->info("Deleted fingerprint registration: {}", file_name);
    _refresh_persons_list();
    _notify_templates_changed();
  } catch (const std::exception& e) {
    if (logger) logger->error("Failed to delete {}: {}", file_name, e.what());
    MessageWindow::critical(
        this, QStringLiteral("Error"),
        QStringLiteral("Failed to delete: ") + QString::fromStdString(e.what()));
  }
}

// Collects the pipelines first and reloads afterwards. The shared pointers in the vector keep each
// pipeline alive during its reload, even if its session lets go of it meanwhile.
void QLKFingerprint_Settings::_notify_templates_changed() {
  try {
    // Every session's pipeline and the Manager's own, each once.
    std::vector<std::shared_ptr<Pipeline>> pipelines;
    // Holds plain addresses for comparison alone: insert reports false for an address already
    // present, so a pipeline shared by the Manager and a session is reloaded once.
    std::set<Pipeline*> seen;
    auto add = [&](std::shared_ptr<Pipeline> p) {
      if (p && seen.insert(p.get()).second) pipelines.push_back(std::move(p));
    };
    add(manager.pipeline());
    for (const auto& [serial, session] : manager.sessions())
      if (session) add(session->pipeline());

    // Records that the key was seen, not that a reload worked, so the debug line at the end
    // appears just when no pipeline lists the step.
    bool found = false;
    for (const auto& pipeline : pipelines) {
      // The type list and the stack run in parallel: a key found at position 2 belongs to the step
      // at position 2.
      const auto& keys = pipeline->pp_types();
      const auto it = std::find(keys.begin(), keys.end(), kFingerprintKey);
      if (it == keys.end()) continue;
      found = true;
      // The first recognition step of each pipeline; one that cannot reload is skipped.
      auto* step =
          dynamic_cast<QLKFingerprint*>(pipeline->pp_stack()[size_t(it - keys.begin())].get());
      if (!step) continue;
      // Caught for each pipeline, so that one failure does not keep the remaining ones from
      // reloading.
      try {
        step->_load_templates(pipeline.get());
        if (logger) logger->info("Reloaded fingerprint templates");
      } catch (const std::exception& e) {
        if (logger) logger->warn("Could not reload templates: {}", e.what());
      }
    }
    if (!found && logger) logger->debug("qlk_fingerprint PP not found in pipeline");
  } catch (const std::exception& e) {
    if (logger) logger->warn("Could not reload templates: {}", e.what());
  }
}

// ------------------------------------------------------------ registration

void QLKFingerprint_Settings::_on_status_update(const QString& message, const QString& color) {
  reg_status_label->setText(message);
  reg_status_label->setStyleSheet(QStringLiteral("color: ") + color + QStringLiteral(";"));
}

void QLKFingerprint_Settings::_on_minutiae_update(int count) {
  minutiae_count_label->setText(QString::number(count));
}

void QLKFingerprint_Settings::_on_capture_complete(int total) {
  // The total comes from the worker's own counter and replaces the old value, so nothing is added
  // up on this side.
  capture_count = total;
  capture_count_label->setText(QString::number(total));
}

void QLKFingerprint_Settings::_on_registration_saved() {
  // Listing comes first; if it throws, the pipelines are not notified.
  _refresh_persons_list();
  _notify_templates_changed();
}

void QLKFingerprint_Settings::_on_registration_finished() {
  // The worker can also end by itself, for instance when the library does not load, with this flag
  // still set. Left so, the next click on the button would count as a stop. The thread stays
  // joinable until the next start, a close that waits for it, or the destructor.
  registration_active = false;
  register_btn->setText(QStringLiteral("Start Registration"));
  capture_btn->setEnabled(false);
  name_edit->setEnabled(true);
  id_edit->setEnabled(true);
}

void QLKFingerprint_Settings::_on_capture_clicked() {
  // A flag, not a counter: several clicks during one capture lead to a single further capture. It
  // is set without the mutex, so a notification may slip past the worker, whose 50 ms wait limit
  // then picks up the flag.
  capture_requested = true;
  wake_.notify_all();
}

void QLKFingerprint_Settings::stop_registration() {
  {
    // Changing the flag under the mutex means the worker cannot test it, miss the change and then
    // sleep through the notification. A capture already taken still runs to its end.
    std::lock_guard lock(wake_mutex);
    registration_active = false;
  }
  wake_.notify_all();
}

// A plain join has no time limit, so the event is awaited first; it is set in the worker's last
// statement, which keeps the join short. On false the thread still runs and still owns reg_data.
// Without delivering the queued signals, a late finished would clear registration_active of the
// next registration.
bool QLKFingerprint_Settings::wait_for_worker(std::chrono::duration<double> limit) {
  if (!registration_thread.joinable()) return true;
  if (!worker_done_->wait_for(limit)) return false;
  registration_thread.join();
  // Its last signals are queued for this dialog: they run now, before
  // anything new starts.
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  return true;
}

// One button both starts and stops, decided by registration_active. A start passes through the
// checks and the overwrite question before any state changes, so each early return leaves the
// dialog as it was.
void QLKFingerprint_Settings::_on_register_clicked() {
  if (registration_active) {
    // Stop: the worker saves and reports; the buttons change when it finishes.
    stop_registration();
    return;
  }
  const QString person = name_edit->text().trimmed();
  const QString id_text = id_edit->text().trimmed();
  auto warn = [this](const QString& message) {
    MessageWindow::warning(this, QStringLiteral("Warning"), message);
  };
  if (person.isEmpty()) return warn(QStringLiteral("Please enter a name"));
  if (id_text.isEmpty()) return warn(QStringLiteral("Please enter an ID"));
  // Catches what the validator lets through as unfinished, such as a lone minus sign.
  const auto user_id = parse_int(id_text.toStdString());
  if (!user_id) return warn(QStringLiteral("ID must be a number"));
  if (const auto problem = name_problem(person)) return warn(*problem);

  // The file name follows from name and ID together, so the same pair leads to the same file, and
  // saving replaces it. That is why an existing file is asked about.
  const std::string tag = ft::person_tag(person.toStdString(), *user_id);
  const fs::path folder = _get_fp_data_dir();
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    const auto files = ft::list_template_files(folder);
    if (std::find(files.begin(), files.end(), ft::template_file_name(tag)) != files.end() &&
        !ConfirmationDialog::confirm(
            this, QStringLiteral("Registration Exists"),
            QStringLiteral("A registration for '%1' (ID: %2) already exists.")
                .arg(person)
                .arg(*user_id),
            QStringLiteral("Do you want to overwrite it?")))
      return;
  }

  // The flag is off here, yet the earlier thread may still be saving or may have ended without
  // being joined. Assigning to a joinable std::thread would end the program, so it has to be
  // joined first.
  if (registration_thread.joinable()) {
    stop_registration();
    if (!wait_for_worker(std::chrono::seconds(2)))
      return warn(QStringLiteral("Previous registration still running. Please try again."));
  }

  reg_data.clear();  // no worker runs now
  capture_count = 0;
  capture_count_label->setText(QStringLiteral("0"));
  minutiae_count_label->setText(QStringLiteral("-"));
  // Drops a click left over from the last run, which would otherwise trigger a capture at once.
  capture_requested = false;
  // Must be set before the thread starts: the worker's loop tests it first and would go straight
  // to saving nothing.
  registration_active = true;

  // The doubled ampersand shows as one; a single one would mark a keyboard shortcut.
  register_btn->setText(QStringLiteral("Stop && Save"));
  capture_btn->setEnabled(true);
  name_edit->setEnabled(false);
  id_edit->setEnabled(false);
  emit reg_signals->status_update(QStringLiteral("Ready - click Capture to capture fingerprint"),
                                  QStringLiteral("#2196F3"));

  // The worker reads no Manager field. A camera's pipeline is taken at each
  // capture, so that one built anew meanwhile is followed; without a
  // session the Manager's own pipeline keeps its object.
  FrameSource frame_source;
  if (const LiveSessionPtr session = manager.get_active_session()) {
    // The weak pointer does not keep a closed camera alive. Once it is gone the source returns an
    // empty image, which the worker reports as no frame available.
    frame_source = [camera = std::weak_ptr<LiveSession>(session)] {
      const LiveSessionPtr s = camera.lock();
      const std::shared_ptr<Pipeline> pipeline = s ? s->pipeline() : nullptr;
      if (!pipeline) return cv::Mat();
      return s->clr() ? pipeline->get_color_u8() : pipeline->get_mono_u8();
    };
  } else {
    // Here the colour mode is fixed at the start, whereas a session is asked for its mode at each
    // capture.
    frame_source = [pipeline = manager.pipeline(), colour = manager.clr()] {
      return colour ? pipeline->get_color_u8() : pipeline->get_mono_u8();
    };
  }
  // Each run gets a new event, as the old one stays set and would report the new worker as done.
  // The worker holds its own reference, so the event outlives its last use.
  worker_done_ = std::make_shared<Event>();
  // std::thread copies the arguments, so later edits of the name or ID fields do not reach the
  // running worker.
  registration_thread =
      std::thread(&QLKFingerprint_Settings::_registration_worker, this, person.toStdString(),
                  *user_id, std::move(frame_source), folder, load_library, worker_done_);
}

// Runs on registration_thread: loads the library, serves capture requests until stopped, then
// writes the kept captures as one file. A failed load and the handled errors lead to the same two
// closing steps, so the dialog gets its buttons back and a waiting thread is released.
void QLKFingerprint_Settings::_registration_worker(std::string person, int64_t user_id,
                                                   FrameSource frame_source, fs::path folder,
                                                   LibraryLoader loader,
                                                   std::shared_ptr<Event> done) {
  auto status = [this](const QString& message, const char* colour_text) {
    emit reg_signals->status_update(message, QString::fromLatin1(colour_text));
  };
  auto worker_error = [&](const char* text) {
    if (logger) logger->error("[QLK FP] Worker error: {}", text);
    status(QStringLiteral("Registration error occurred"), "#F44336");
  };
  std::shared_ptr<const QlkAfisLibrary> library;
  try {
    library = loader();
  } catch (const OSError& e) {
    // The library cannot be loaded: not installed.
    if (logger) logger->error("[QLK FP] Import error: {}", e.what());
    status(QStringLiteral("Library not available"), "#F44336");
  } catch (const std::exception& e) {
    worker_error(e.what());
  }
  if (library) {
    try {
      FPRec recogniser(library);
      // Done before the first capture, so that a folder which cannot be created shows up early and
      // not after the person has given prints.
      fs::create_directories(folder);
      const std::string tag = ft::person_tag(person, user_id);
      int stored = 0;

      while (registration_active) {
        {
          // The mutex is held just while waiting and taking a request, not during the slow
          // recognition, so stop_registration on the GUI thread is not held up.
          std::unique_lock lock(wake_mutex);
          wake_.wait_for(lock, std::chrono::milliseconds(50), [this] {
            return capture_requested.load() || !registration_active.load();
          });
          // Tested before the request, so a stop wins over a capture still pending.
          if (!registration_active) break;
          // Reads and clears in one step; a click that arrives during the capture sets the flag
          // again and is served next round. A wait that merely timed out also continues here.
          if (!capture_requested.exchange(false)) continue;
        }
        status(QStringLiteral("Capturing..."), "#FF9800");

        cv::Mat frame;
        // Each step has its own handler that goes on with the loop. The outer handler would leave
        // it and skip the write, losing the captures kept so far.
        try {
          frame = frame_source();
        } catch (const std::exception& e) {
          if (logger) logger->error("[QLK FP] get_frame error: {}", e.what());
          status(QStringLiteral("Failed to get frame"), "#F44336");
          continue;
        }
        if (frame.empty()) {
          status(QStringLiteral("No frame available - try again"), "#F44336");
          continue;
        }
        cv::Mat image;
        try {
          image = registration_image(frame, channel_index.load());
        } catch (const std::exception& e) {
          if (logger) logger->error("[QLK FP] Image processing error: {}", e.what());
          status(QStringLiteral("Image processing error"), "#F44336");
          continue;
        }
        RegImageResult result;
        try {
          result = recogniser.reg_image(uint64_t(user_id), person, image, FRAME_FMT_GRAY_G8);
        } catch (const std::exception& e) {
          if (logger) logger->error("[QLK FP] reg_image error: {}", e.what());
          status(QStringLiteral("Capture failed - try again"), "#F44336");
          continue;
        }
        // Taken before the minutiae are moved into reg_data below.
        const int count = int(result.minutiae.size());
        emit reg_signals->minutiae_update(count);
        // Gets the number this capture would have if kept: with two stored it is judged as the
        // third. A rejected one leaves the numbering unchanged.
        const RegistrationOutcome outcome = registration_outcome(result.status, count, stored + 1);
        if (outcome.stored) {
          // Record numbers count up from 10000 without gaps, so the third kept capture gets 10002;
          // all carry the same tag.
          reg_data.push_back({{10000 + stored, tag}, std::move(result.minutiae)});
          ++stored;
          emit reg_signals->capture_complete(stored);
        }
        emit reg_signals->status_update(outcome.message, outcome.colour);
      }

      // Reached after a stop. With nothing kept no file is written, so an earlier registration of
      // the same person stays in place.
      if (!reg_data.empty()) {
        const std::string file = ft::template_file_name(tag);
        ft::write_template_file(folder / file, reg_data);
        status(QStringLiteral("Saved %1 templates to %2")
                   .arg(reg_data.size())
                   .arg(QString::fromStdString(file)),
               "#4CAF50");
        // Emitted after the write, because the slot lists the folder and has the pipelines reload.
        emit reg_signals->registration_saved();
      } else {
        status(QStringLiteral("No captures to save"), "#888888");
      }
    } catch (const std::exception& e) {
      worker_error(e.what());
    }
  }
  // Queued behind the other signals, so the dialog handles the save before it resets its buttons.
  emit reg_signals->finished();
  // Has to stay last: once it is set, the signals are all posted and wait_for_worker can deliver
  // them after the join.
  done->set();
}

void QLKFingerprint_Settings::closeEvent(QCloseEvent* event) {
  // Blocks the GUI for one second at most. A slower worker goes on after the window has closed,
  // still saves, and is joined at the next start or in the destructor.
  if (registration_active) {
    stop_registration();
    wait_for_worker(std::chrono::seconds(1));
  }
  PostProcSettings_widget::closeEvent(event);
}

}  // namespace pelorix::gui
