/*
 * Builds the settings dialogs of five AI processing steps and carries their values between the
 * widgets and the stored settings. A constructor creates the widgets from the step's stored entry,
 * prepare_and_show reads that entry again and refreshes the notes before showing the window, and
 * applySettings writes the widgets into the dictionary it is given. AIStepDialog holds what they
 * share: the key of the entry, the label helpers and the plugin status line. The enhancement
 * dialogs also have a warning label that follows the chosen model; two of them compare the stored
 * image size with the model's. Labels must exist before the update methods run, as these write
 * straight into them.
 */
#include "GUI/settings_widgets/ai_settings.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "common/pyformat.hpp"
#include "core/manager.hpp"
#include "plugins/ixa_ai/ixa_ai.hpp"
#include "plugins/qai/qai.hpp"
#include "plugins/qai/qai_wrapper.hpp"

namespace pelorix::gui {

namespace {

const char* const kGreen = "color: #4CAF50;";
const char* const kOrange = "color: #FF9800;";
const char* const kGreyStyle = "color: #888888;";

// The texts go in by position: ready, no CUDA, not installed, module missing, and last a prefix to
// which show_availability appends the exception's message.
const AvailabilityTexts kFingerprintTexts{
    "✓ Fingerprint plugin is available.",
    "⚠ Fingerprint plugin installed but CUDA not available.\nRequires NVIDIA GPU with CUDA "
    "support.",
    "⚠ Fingerprint plugin not installed.\nInstall AI Plugins to enable.",
    "⚠ QAI plugin module not found.", "⚠ Error checking plugin: "};
const AvailabilityTexts kGestureTexts{
    "✓ Gesture plugin is available.",
    "⚠ Gesture plugin installed but CUDA not available.\nRequires NVIDIA GPU with CUDA support.",
    "⚠ Gesture plugin not installed.\nInstall AI Plugins to enable.",
    "⚠ QAI plugin module not found.", "⚠ Error checking plugin: "};
const AvailabilityTexts kEnhancementTexts{
    "✓ Enhancement plugin is available.",
    "⚠ Enhancement plugin installed but CUDA not available.\nRequires NVIDIA GPU with CUDA "
    "support.",
    "⚠ Enhancement plugin not installed.\nInstall AI Plugins to enable.",
    "⚠ QAI plugin module not found.", "⚠ Error checking plugin: "};
const AvailabilityTexts kEnhancementV2Texts{
    "✓ V2 enhancement plugin is available.",
    "⚠ V2 enhancement plugin installed but CUDA not available.\nRequires NVIDIA GPU with CUDA 12 "
    "driver.",
    "⚠ V2 enhancement plugin not installed.\nRequires lib/enhancement.dll, models/static_600.onnx, "
    "models/static_900.onnx.",
    "⚠ QAI plugin module not found.", "⚠ Error checking plugin: "};
const AvailabilityTexts kIxaTexts{
    "IXA AI plugin is available.",
    "IXA AI plugin installed but CUDA not available.\nRequires NVIDIA GPU with CUDA support.",
    "IXA AI plugin not installed.\nInstall AI Plugins to enable.",
    "IXA_AI plugin module not found.", "Error checking plugin: "};

// The answer counts as "cannot be had" for these errors, as for a short or
// non-positive one.
template <class Query>
SizeAnswer ask(const Query& query) {
  try {
    return query();
  } catch (const IndexError&) {
  } catch (const TypeError&) {
  } catch (const AttributeError&) {
  }
  // The three handlers above are empty and end here, so the caller sees an empty answer, which
  // usable() rejects. Other exceptions pass through to the caller.
  return {};
}

// The length is tested first so that the indexing stays within the answer. A NaN fails the
// comparisons; an infinite size passes and is stopped later by whole_part.
bool usable(const SizeAnswer& a) { return a.size() >= 2 && a[0] > 0 && a[1] > 0; }

// A stored (rows, columns): a list or array of two numbers; TypeError otherwise.
Size2 size_value(const Value& v) {
  List items;
  if (v.is_list()) {
    items = v.as_list();
  } else if (v.is_array() && v.as_array().channels() == 1) {
    cv::Mat d;
    // Flattened to one row and converted to double, so that a 1x2 and a 2x1 array of whatever
    // element type read the same and at<double> matches the data.
    v.as_array().reshape(1, 1).convertTo(d, CV_64F);
    for (int i = 0; i < d.cols; ++i) items.emplace_back(d.at<double>(i));
  } else {
    throw TypeError("a size must be a pair");
  }
  // Elements after the second are ignored.
  if (items.size() < 2) throw IndexError("a size needs two elements");
  auto element = [](const Value& e) {
    // None counts as 0, which the size warnings take as an unknown dimension: a stored (480, None)
    // becomes {480, 0}.
    if (e.is_none()) return 0.0;
    if (!e.is_number()) throw TypeError("a size element must be a number");
    return e.to_double();
  };
  return {element(items[0]), element(items[1])};
}

// The rgb_image_size of `basic`: `missing` when absent, (0, 0) when unreadable.
Size2 channel_size(Manager& manager, Size2 missing) {
  // The two kinds of failure stay apart on purpose of the callers' texts: an absent "basic" or
  // "rgb_image_size" returns `missing`, while a value of the wrong shape or type falls out of the
  // try and returns zeros.
  try {
    const Value* basic = manager.pp_settings()->get("basic");
    if (!basic) return missing;
    const Value* size = basic->as_dict().get("rgb_image_size");
    return size ? size_value(*size) : missing;
  } catch (const TypeError&) {
  } catch (const IndexError&) {
  } catch (const KeyError&) {
  }
  return {0, 0};
}

// int() of an element that may be 0: a whole number, ValueError when it has none.
int64_t whole_part(double v) {
  // Converting a NaN or an infinity to an integer is undefined in C++, so both are refused before
  // the cast. Finite values lose their fraction: 599.9 becomes 599.
  if (!std::isfinite(v)) throw ValueError("cannot convert " + py_float(v) + " to an integer");
  return int64_t(std::trunc(v));
}

QString pair_text(int64_t a, int64_t b) { return QStringLiteral("(%1, %2)").arg(a).arg(b); }

}  // namespace

// ------------------------------------------------------------ availability

PluginBinder checks_over(bool (*check)(const plugins::AIPackageTree&),
                         plugins::AIPackageTree tree) {
  // The tree is captured by value, so the binder does not depend on the caller's copy. Nothing is
  // checked here; each call of the returned functions runs the check anew.
  return [check, tree]() -> std::optional<PluginChecks> {
    return PluginChecks{[check, tree] { return check(tree); },
                        [tree] { return plugins::check_cuda_available(tree); }};
  };
}

// Runs the plugin's checks and writes the outcome with its colour into the label. The label must
// exist; `bind` may be empty.
void show_availability(QLabel* label, const PluginBinder& bind, const AvailabilityTexts& texts) {
  QString text;
  const char* style = kOrange;
  try {
    // An empty binder and one that returns no checks both end in the "module missing" text.
    const std::optional<PluginChecks> checks = bind ? bind() : std::nullopt;
    if (!checks || !checks->available || !checks->cuda) {
      text = texts.module_missing;
    } else {
      // Both checks run before a text is chosen. If the CUDA check throws, the error text appears
      // even when the plugin is not installed.
      const bool available = checks->available();
      const bool cuda_ok = checks->cuda();
      if (available && cuda_ok) {
        text = texts.ready;
        style = kGreen;
      } else {
        // With the plugin present and CUDA absent this is the CUDA text; with the plugin absent it
        // is the "not installed" text, whatever CUDA answered.
        text = available ? texts.no_cuda : texts.missing;
      }
    }
  } catch (const std::exception& e) {
    text = QString::fromUtf8(texts.error_prefix) + QString::fromStdString(e.what());
    style = "color: #F44336;";
  }
  label->setText(text);
  label->setStyleSheet(style);
}

// Only the V2 query is filled in here. _get_static_model_size tests its own query before use and
// answers 400 x 400 when that is empty.
ModelSizeQuery wrapper_model_sizes() {
  ModelSizeQuery q;
  q.v2_model_input_size = [](int model_size) {
    int height = 0, width = 0;
    if (!plugins::qai_wrapper::cget_enhancement_v2_model_size(model_size, &height, &width))
      return SizeAnswer{};
    // Height comes first, as in the (rows, columns) order of the stored image size; swapping them
    // would make a non-square match look like a mismatch.
    return SizeAnswer{double(height), double(width)};
  };
  return q;
}

// ------------------------------------------------------------ shared dialog

AIStepDialog::AIStepDialog(Manager& manager_, log::Logger logger_, SaveCallback save_to_file_,
                           const QString& window_title, QSize window_size, std::string key,
                           PluginBinder checks, const AvailabilityTexts& texts)
    : PostProcSettings_widget(manager_, std::move(logger_), std::move(save_to_file_), window_title,
                              window_size),
      bind_checks(std::move(checks)),
      texts_(texts) {
  // stored_entry and each applySettings find the step by this key. It is set before a derived
  // constructor's body runs, and those bodies read the stored entry first.
  name = std::move(key);
}

void AIStepDialog::_update_availability_status() {
  show_availability(status_label, bind_checks, texts_);
}

// Returns a copy. A missing entry, or one that is no dictionary, becomes an empty one, so the
// readers below give their fallback for each field.
Dict AIStepDialog::stored_entry() const {
  const Value* v = manager.pp_settings()->get(name);
  return v && v->is_dict() ? v->as_dict() : Dict();
}

// Looks in the first group of handles, so a constructor must push its add_parameters result before
// calling this. The label is the lookup key as well as the visible text: change it in
// check_parameter and in each call together.
QCheckBox* AIStepDialog::check_box(const char* label) const {
  return qobject_cast<QCheckBox*>(handles.at(0).at(label));
}

// Labels are stacked in the order of the calls. A null style leaves the default look, and a
// min_height of 0 sets no minimum.
QLabel* AIStepDialog::add_label(const QString& text, const char* style, bool wrap, int min_height) {
  auto* label = new QLabel(text, this);
  label->setFont(LABEL_FONT());
  if (style) label->setStyleSheet(style);
  label->setWordWrap(wrap);
  if (min_height) label->setMinimumHeight(min_height);
  containerLayoutLeft->addWidget(label);
  return label;
}

void AIStepDialog::add_status_label() {
  // The label has to be stored in status_label before the update, which writes through that
  // pointer.
  status_label = add_label(QString(), nullptr, true, 40);
  _update_availability_status();
}

namespace {

// The label becomes the parameter's key, by which check_box finds the widget again.
Parameter check_parameter(const char* label, bool checked) {
  Parameter p;
  p.key = label;
  p.kind = QStringLiteral("CheckBox");
  p.payload = checked;
  return p;
}

// The fallback counts only when the key is absent. A stored 0 gives false even where the fallback
// is 1.
bool flag(const Dict& entry, const char* key, int fallback) {
  const Value* v = entry.get(key);
  return v ? v->truthy() : fallback != 0;
}

// Reads a whole number from the entry; an absent, non-numeric or non-finite value gives the
// fallback.
int64_t whole_of(const Dict& entry, const char* key, int64_t fallback) {
  const Value* v = entry.get(key);
  if (!v || !v->is_number()) return fallback;
  const double d = v->to_double(key);
  // The clamp comes before the cast and keeps the result within what an int holds, since callers
  // narrow it further: 1e12 becomes 1000000000.
  return std::isfinite(d) ? int64_t(std::clamp(d, -1e9, 1e9)) : fallback;
}

// A value below 100 is replaced by 500, not raised to 100: a stored 50 shows as 500. There is no
// upper limit here; the spin box cuts 3000 down to its maximum of 1200.
int64_t stored_ppi(const Dict& entry) {
  const int64_t ppi = whole_of(entry, "ppi", 500);
  return ppi < 100 ? 500 : ppi;
}

// A stored channel outside the three items is taken to the nearest one.
int stored_channel(const Dict& entry) {
  return int(std::clamp<int64_t>(whole_of(entry, "channel", 1), 0, 2));
}

}  // namespace

// ------------------------------------------------------------ fingerprint

PLXai_Fingerprint_Settings::PLXai_Fingerprint_Settings(Manager& m, log::Logger l, SaveCallback s,
                                                       const QString& t, QSize z)
    : AIStepDialog(
          m, std::move(l), std::move(s), t, z, "PLXai_fingerprint",
          checks_over(plugins::qai::check_fingerprint_availability, plugins::qai::installed_tree()),
          kFingerprintTexts) {
  const Dict entry = stored_entry();
  parameters = {check_parameter("Enable", flag(entry, "enabled", 0))};
  handles.push_back(add_parameters(containerLayoutLeft, parameters,
                                   QStringLiteral("Fingerprint Ridge Extraction")));
  add_label(QStringLiteral("Input Channel (RGB mode):"), nullptr, false);
  channel_combobox = new QComboBox(this);
  // The position of an item is the number stored as "channel": 0 red, 1 green, 2 blue. Reordering
  // the items would change the meaning of saved settings. With nothing stored, stored_channel
  // picks 1, green.
  channel_combobox->addItems({"Red", "Green", "Blue"});
  channel_combobox->setCurrentIndex(stored_channel(entry));
  channel_combobox->setToolTip(
      QStringLiteral("Select which RGB channel to use for fingerprint extraction"));
  containerLayoutLeft->addWidget(channel_combobox);
  add_label(QStringLiteral("PPI (default: 500):"), nullptr, false);
  ppi_spinbox = new QSpinBox(this);
  // The range must be set before the value: a new QSpinBox ends at 99 and would cut 500 down to
  // that.
  ppi_spinbox->setRange(100, 1200);
  ppi_spinbox->setValue(int(stored_ppi(entry)));
  ppi_spinbox->setToolTip(QStringLiteral("Pixels Per Inch - image resolution"));
  containerLayoutLeft->addWidget(ppi_spinbox);
  add_status_label();
  containerLayoutLeft->addSpacing(WIDGET_HEADER_SPACING);
  add_label(QStringLiteral("Fingerprint ridge extraction extracts ridge/valley patterns\n"
                           "from grayscale images. Output is binary:\n"
                           "0 = ridge (black), 255 = valley (white)"),
            kGreyStyle, false);
}

// Reads the stored entry again at each opening, so widget changes that never reached the settings
// are dropped.
void PLXai_Fingerprint_Settings::prepare_and_show() {
  const Dict entry = stored_entry();
  check_box("Enable")->setChecked(flag(entry, "enabled", 0));
  channel_combobox->setCurrentIndex(stored_channel(entry));
  ppi_spinbox->setValue(int(stored_ppi(entry)));
  _update_availability_status();
  show();
  raise();
}

// Writes into the dictionary passed in, not into the manager's own. The check box is stored as 1
// or 0, which flag() reads back by truth value. The widgets already limit the values, so there is
// nothing to refuse and the answer is true.
bool PLXai_Fingerprint_Settings::applySettings(Dict& pp_settings) {
  Dict& entry = step_entry(pp_settings, name);
  entry.set("enabled", int64_t(check_box("Enable")->isChecked() ? 1 : 0));
  entry.set("channel", int64_t(channel_combobox->currentIndex()));
  entry.set("ppi", int64_t(ppi_spinbox->value()));
  return true;
}

// ------------------------------------------------------------ gesture

PLXai_Gesture_Settings::PLXai_Gesture_Settings(Manager& m, log::Logger l, SaveCallback s,
                                               const QString& t, QSize z)
    : AIStepDialog(
          m, std::move(l), std::move(s), t, z, "PLXai_gesture",
          checks_over(plugins::qai::check_gesture_availability, plugins::qai::installed_tree()),
          kGestureTexts) {
  // "enabled" is the one value this step stores, so the entry is read in place here and in
  // prepare_and_show.
  parameters = {check_parameter("Enable", flag(stored_entry(), "enabled", 0))};
  handles.push_back(
      add_parameters(containerLayoutLeft, parameters, QStringLiteral("Gesture Detection")));
  add_status_label();
  containerLayoutLeft->addSpacing(WIDGET_HEADER_SPACING);
  add_label(QStringLiteral("Gesture detection detects hand gestures and overlays\n"
                           "bounding boxes on the RGB image. Detected digits (0-9)\n"
                           "are displayed above the bounding box."),
            kGreyStyle, false);
  containerLayoutLeft->addSpacing(WIDGET_HEADER_SPACING);
  add_label(QStringLiteral("⚠ Color mode only: The AI model was trained on RGB\n"
                           "images. In mono mode, gesture detection is skipped\n"
                           "(pass-through)."),
            kOrange, false);
}

void PLXai_Gesture_Settings::prepare_and_show() {
  check_box("Enable")->setChecked(flag(stored_entry(), "enabled", 0));
  _update_availability_status();
  show();
  raise();
}

// Stores the check box as 1 or 0 under the step's key; the other dialogs do the same for their
// "enabled".
bool PLXai_Gesture_Settings::applySettings(Dict& pp_settings) {
  step_entry(pp_settings, name).set("enabled", int64_t(check_box("Enable")->isChecked() ? 1 : 0));
  return true;
}

// ------------------------------------------------------------ enhancement v1

PLXai_Enhancement_Settings::PLXai_Enhancement_Settings(Manager& m, log::Logger l, SaveCallback s,
                                                       const QString& t, QSize z)
    : AIStepDialog(m, std::move(l), std::move(s), t, z, "PLXai_enhancement",
                   checks_over(plugins::qai::check_availability, plugins::qai::installed_tree()),
                   kEnhancementTexts) {
  const Dict entry = stored_entry();
  parameters = {check_parameter("Enable", flag(entry, "enabled", 0)),
                check_parameter("Use static model (faster)", flag(entry, "use_static_model", 0))};
  handles.push_back(
      add_parameters(containerLayoutLeft, parameters, QStringLiteral("QAI Enhancement")));
  warning_label =
      add_label(QStringLiteral("✓ Dynamic model supports all input sizes."), kGreen, true, 50);
  // Connected after the box has its stored state, so building the dialog does not run the size
  // check. prepare_and_show runs it before the window appears.
  connect(check_box("Use static model (faster)"), &QCheckBox::stateChanged, this,
          &PLXai_Enhancement_Settings::_update_size_warning);
  add_status_label();
  containerLayoutLeft->addSpacing(WIDGET_HEADER_SPACING);
  add_label(QStringLiteral("Note: Static model is faster but requires fixed input size.\n"
                           "Dynamic model (default) supports variable sizes."),
            kGreyStyle, false);
}

Size2 PLXai_Enhancement_Settings::_get_current_image_size() const {
  // With no size stored, 400 x 400 is assumed, the same as the static model's fallback, so the two
  // agree. An unreadable size gives zeros and no comparison.
  return channel_size(manager, {400, 400});
}

// An empty query, one that fails with an error ask() catches, and an unusable answer all lead to
// 400 x 400.
Size2 PLXai_Enhancement_Settings::_get_static_model_size() const {
  if (!sizes.static_model_input_size) return {400, 400};
  const SizeAnswer a = ask([&] { return sizes.static_model_input_size(); });
  return usable(a) ? Size2{a[0], a[1]} : Size2{400, 400};
}

// Serves as the check box's slot and is also called directly. The text and colour are set to a
// valid result before the sizes are read, so a failure on the way still leaves something to show.
void PLXai_Enhancement_Settings::_update_size_warning(int state) {
  QString text = QStringLiteral("✓ Dynamic model supports all input sizes.");
  const char* style = kGreen;
  if (state == Qt::Checked) {
    text = QStringLiteral("✓ Static model selected.");
    try {
      const Size2 current = _get_current_image_size(), model = _get_static_model_size();
      const int64_t h = current.first ? whole_part(current.first) : 0,
                    w = current.second ? whole_part(current.second) : 0;
      const int64_t mh = model.first ? whole_part(model.first) : 0,
                    mw = model.second ? whole_part(model.second) : 0;
      // Only the heights decide whether a comparison is possible. A width of 0 beside a known
      // height is compared and reported as a mismatch.
      if (h > 0 && mh > 0) {
        // For a stored (480, 640) and the fallback model size, the warning names (480, 640) and
        // (400, 400) and turns orange.
        if (h != mh || w != mw) {
          text = QStringLiteral(
                     "⚠ Size mismatch: Current channel size %1 differs from static model size %2.\n"
                     "Static model may not work correctly.")
                     .arg(pair_text(h, w), pair_text(mh, mw));
          style = kOrange;
        } else {
          text = QStringLiteral("✓ Channel size %1 matches static model.").arg(pair_text(h, w));
        }
      }
    } catch (const std::exception&) {
      // Any failure leaves the plain "static model selected" line.
    }
  }
  warning_label->setText(text);
  warning_label->setStyleSheet(style);
  warning_label->setVisible(true);
}

void PLXai_Enhancement_Settings::prepare_and_show() {
  const Dict entry = stored_entry();
  check_box("Enable")->setChecked(flag(entry, "enabled", 0));
  const bool use_static = flag(entry, "use_static_model", 0);
  check_box("Use static model (faster)")->setChecked(use_static);
  // setChecked emits stateChanged only when the state changes. Without this call the warning would
  // keep its old text if the box already stood right but the image size had changed since.
  _update_size_warning(use_static ? Qt::Checked : Qt::Unchecked);
  _update_availability_status();
  show();
  raise();
}

bool PLXai_Enhancement_Settings::applySettings(Dict& pp_settings) {
  Dict& entry = step_entry(pp_settings, name);
  entry.set("enabled", int64_t(check_box("Enable")->isChecked() ? 1 : 0));
  entry.set("use_static_model",
            int64_t(check_box("Use static model (faster)")->isChecked() ? 1 : 0));
  return true;
}

// ------------------------------------------------------------ enhancement v2

PLXai_Enhancement_V2_Settings::PLXai_Enhancement_V2_Settings(Manager& m, log::Logger l,
                                                             SaveCallback s, const QString& t,
                                                             QSize z)
    : AIStepDialog(m, std::move(l), std::move(s), t, z, "PLXai_enhancement_v2",
                   checks_over(plugins::qai::check_enhancement_v2_availability,
                               plugins::qai::installed_tree()),
                   kEnhancementV2Texts) {
  const Dict entry = stored_entry();
  parameters = {check_parameter("Enable", flag(entry, "enabled", 0))};
  handles.push_back(
      add_parameters(containerLayoutLeft, parameters, QStringLiteral("QAI Enhancement V2")));
  auto* model_row = new QHBoxLayout();
  auto* model_label = new QLabel(QStringLiteral("Model size:"), this);
  model_label->setFont(LABEL_FONT());
  model_row->addWidget(model_label);
  model_combobox = new QComboBox(this);
  model_combobox->addItems({"600", "900"});
  // The box is not editable, so a text that matches no item changes nothing: a stored 750 leaves
  // the first item, 600, selected here. With nothing stored, 900 is chosen.
  model_combobox->setCurrentText(QString::number(whole_of(entry, "model_size", 900)));
  model_combobox->setToolTip(
      QStringLiteral("Select the v2 ONNX model. Each model has a fixed input size "
                     "(static_600.onnx, static_900.onnx). The current "
                     "frame size must match the chosen model's expected input."));
  // Connected after the first text is set: step 8 below runs the warning once.
  connect(model_combobox, &QComboBox::currentTextChanged, this,
          &PLXai_Enhancement_V2_Settings::_update_size_warning);
  model_row->addWidget(model_combobox);
  model_row->addStretch(1);
  containerLayoutLeft->addLayout(model_row);
  warning_label = add_label(QString(), kGreen, true, 50);
  status_label = add_label(QString(), nullptr, true, 40);
  // Both labels are created above before either update runs. The current text is passed because a
  // stored value without an item does not become the selection.
  _update_size_warning(model_combobox->currentText());
  _update_availability_status();
  containerLayoutLeft->addSpacing(WIDGET_HEADER_SPACING);
  add_label(QStringLiteral(
                "Note: V2 is static-only. The chosen model's fixed input size must match the live "
                "frame; enabling is refused on mismatch."),
            kGreyStyle, true);
}

Size2 PLXai_Enhancement_V2_Settings::_get_current_image_size() const {
  // Unlike the V1 dialog, a missing size gives zeros here, so the warning states what the model
  // expects instead of comparing with an assumed frame.
  return channel_size(manager, {0, 0});
}

// Zeros stand for "not known" and lead to the "Could not query" text; there is no assumed model
// size as in V1.
Size2 PLXai_Enhancement_V2_Settings::_get_v2_model_size(int model_size) const {
  if (!sizes.v2_model_input_size) return {0, 0};
  const SizeAnswer a = ask([&] { return sizes.v2_model_input_size(model_size); });
  return usable(a) ? Size2{a[0], a[1]} : Size2{0, 0};
}

void PLXai_Enhancement_V2_Settings::_update_size_warning(const QString& model_size_text) {
  const auto parsed = parse_int(model_size_text.toStdString());
  QString text;
  const char* style = kGreen;
  // The range test protects the narrowing to int below, where the number is handed to the model
  // query.
  if (!parsed || *parsed < INT32_MIN || *parsed > INT32_MAX) {
    text = QStringLiteral("⚠ Invalid model selection.");
    style = kOrange;
  } else {
    const QString n = QString::number(*parsed);
    try {
      const Size2 current = _get_current_image_size();
      const Size2 dims = _get_v2_model_size(int(*parsed));
      const int64_t h = current.first ? whole_part(current.first) : 0,
                    w = current.second ? whole_part(current.second) : 0;
      const int64_t mh = whole_part(dims.first), mw = whole_part(dims.second);
      // Tested before the frame size: without the model's dimensions there is nothing to compare
      // or to announce. Here both sides must be positive, as a model needs a height and a width.
      if (mh <= 0 || mw <= 0) {
        text = QStringLiteral(
                   "⚠ Could not query model_%1 dimensions. Verify the v2 plugin is installed and "
                   "CUDA is "
                   "available.")
                   .arg(n);
        style = kOrange;
      } else if (h > 0) {
        // Both sides must match exactly. With a frame of (600, 800) and a model answer of (600,
        // 600) the heights agree, the widths do not, and the mismatch text appears.
        if (h != mh || w != mw) {
          text = QStringLiteral(
                     "⚠ Size mismatch: current frame %1 differs from model_%2 expected %3. "
                     "Enabling will "
                     "be refused.")
                     .arg(pair_text(h, w), n, pair_text(mh, mw));
          style = kOrange;
        } else {
          text = QStringLiteral("✓ Frame size %1 matches model_%2.").arg(pair_text(h, w), n);
        }
      } else {
        // Reached when no frame height is known, from a missing or an unreadable size; the colour
        // stays green, as this is information and not a warning.
        text = QStringLiteral("Model_%1 expects %2.").arg(n, pair_text(mh, mw));
      }
    } catch (const std::exception&) {
      // Reached, for example, when a stored size is infinite and whole_part throws. The plain line
      // names the selection without judging it.
      text = QStringLiteral("Model_%1 selected.").arg(n);
      style = kGreen;
    }
  }
  warning_label->setText(text);
  warning_label->setStyleSheet(style);
}

void PLXai_Enhancement_V2_Settings::prepare_and_show() {
  const Dict entry = stored_entry();
  check_box("Enable")->setChecked(flag(entry, "enabled", 0));
  model_combobox->setCurrentText(QString::number(whole_of(entry, "model_size", 900)));
  // currentTextChanged fires only when the selection changes, so the check is run by hand to take
  // in a new frame size. When the selection did change, it runs twice with the same result.
  _update_size_warning(model_combobox->currentText());
  _update_availability_status();
  show();
  raise();
}

bool PLXai_Enhancement_V2_Settings::applySettings(Dict& pp_settings) {
  Dict& entry = step_entry(pp_settings, name);
  const auto size = parse_int(model_combobox->currentText().toStdString());
  entry.set("enabled", int64_t(check_box("Enable")->isChecked() ? 1 : 0));
  // The 900 for an unparsable text is the same fallback that is used when the entry is read, so
  // both directions agree.
  entry.set("model_size", size ? *size : int64_t{900});
  return true;
}

// ------------------------------------------------------------ partner enhancement

IXAAI_Enhancement_Settings::IXAAI_Enhancement_Settings(Manager& m, log::Logger l, SaveCallback s,
                                                       const QString& t, QSize z)
    : AIStepDialog(
          m, std::move(l), std::move(s), t, z, "ixa_ai_enhancement",
          checks_over(plugins::ixa_ai::check_availability, plugins::ixa_ai::installed_tree()),
          kIxaTexts) {
  const Dict entry = stored_entry();
  // The static model is on unless the entry says otherwise, the reverse of the V1 dialog.
  // prepare_and_show must use the same fallback of 1, or the box would change between building and
  // showing.
  parameters = {check_parameter("Enable", flag(entry, "enabled", 0)),
                check_parameter("Use static model (faster)", flag(entry, "use_static_model", 1))};
  handles.push_back(
      add_parameters(containerLayoutLeft, parameters, QStringLiteral("IXA AI Enhancement")));
  warning_label = add_label(QStringLiteral("Static model is recommended for best performance."),
                            kGreen, true, 50);
  connect(check_box("Use static model (faster)"), &QCheckBox::stateChanged, this,
          &IXAAI_Enhancement_Settings::_update_size_warning);
  add_status_label();
  containerLayoutLeft->addSpacing(WIDGET_HEADER_SPACING);
  add_label(QStringLiteral("Note: Static model is faster but requires fixed input size.\n"
                           "Dynamic model supports variable sizes but is slower."),
            kGreyStyle, false);
}

// No sizes are compared here; the text depends on the check box alone. Orange marks the slower
// dynamic choice, not an error.
void IXAAI_Enhancement_Settings::_update_size_warning(int state) {
  const bool static_model = state == Qt::Checked;
  warning_label->setText(
      static_model ? QStringLiteral("Static model is recommended for best performance.")
                   : QStringLiteral("Dynamic model selected. May be slower than static model."));
  warning_label->setStyleSheet(static_model ? kGreen : kOrange);
  warning_label->setVisible(true);
}

void IXAAI_Enhancement_Settings::prepare_and_show() {
  const Dict entry = stored_entry();
  check_box("Enable")->setChecked(flag(entry, "enabled", 0));
  const bool use_static = flag(entry, "use_static_model", 1);
  check_box("Use static model (faster)")->setChecked(use_static);
  // Called directly because setChecked is silent when the box already has this state, as after
  // building the dialog with the static model off, when the label still holds the static text.
  _update_size_warning(use_static ? Qt::Checked : Qt::Unchecked);
  _update_availability_status();
  show();
  raise();
}

// Both flags are always written, so an absent "use_static_model", read as 1, becomes an explicit
// value after the first call.
bool IXAAI_Enhancement_Settings::applySettings(Dict& pp_settings) {
  Dict& entry = step_entry(pp_settings, name);
  entry.set("enabled", int64_t(check_box("Enable")->isChecked() ? 1 : 0));
  entry.set("use_static_model",
            int64_t(check_box("Use static model (faster)")->isChecked() ? 1 : 0));
  return true;
}

}  // namespace pelorix::gui
