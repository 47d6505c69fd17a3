// The AI step dialogs: what they show and store, the availability routine
// over installations laid out from the fake plug-ins, and the model-size
// warnings of the two enhancement dialogs.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSpinBox>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "GUI/settings_widgets/ai_settings.hpp"
#include "common/errors.hpp"
#include "common/library.hpp"
#include "kit/qt_printers.hpp"
#include "plugins/ixa_ai/ixa_ai.hpp"
#include "plugins/qai/qai.hpp"
#include "plugins/qai/qai_wrapper.hpp"
#include "settings_widgets/dialog_fixture.hpp"
#include "test_paths.hpp"

namespace pelorix::gui {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The folder is a macro fixed at compile time, so the tests find the fakes whatever the working
// directory is.
fs::path fakes() { return PELORIX_FAKE_AI_DIR; }

// An installation in a temporary folder: the plug-ins, runtimes and models
// of the fakes, without the parts left out.
struct FakeAiInstall {
  // The random suffix keeps installations apart: the availability test has a full and a reduced
  // one alive at the same time, and each removes its whole root when it ends.
  fs::path root =
      fs::temp_directory_path() / ("pelorix_ai_gui_" + std::to_string(std::random_device{}()));
  // Each name in leave_out is compared with the part names used below, such as "nvrtc" or
  // "static_900". A name that equals none of them leaves the installation complete.
  explicit FakeAiInstall(const std::set<std::string>& leave_out = {}) {
    auto wanted = [&](const std::string& part) { return !leave_out.count(part); };
    // The parent folders must exist before the link is made. create_symlink throws if the place is
    // already taken, so each part can be linked only once per installation.
    auto link = [](const fs::path& target, const fs::path& at) {
      fs::create_directories(at.parent_path());
      fs::create_symlink(target, at);
    };
    // The tests pass only root to AIPackageTree::under, so these folders have to match the layout
    // it looks for.
    const fs::path qai = root / "Pelorix/plugins/qai", ixa = root / "Pelorix/plugins/ixa_ai";
    // The part name is also the library's stem: "gesture" becomes libgesture.so in both the fakes
    // and the installation.
    for (const char* name : {"fingerprint", "enhancement", "enhancement_v1", "gesture"})
      if (wanted(name))
        link(fakes() / ("lib" + std::string(name) + ".so"),
             qai / "lib" / ("lib" + std::string(name) + ".so"));
    if (wanted("ixa_enhancement"))
      link(fakes() / "libixa_enhancement.so", ixa / "lib/libixa_enhancement.so");
    // The runtimes sit beside the Pelorix folder, not inside a plug-in, so leaving one out takes
    // it from both trees of this installation.
    if (wanted("cudart")) link(fakes() / "libcudart.so.12", root / "runtime/cuda/libcudart.so.12");
    if (wanted("nvrtc")) link(fakes() / "libnvrtc.so.12", root / "runtime/cuda/libnvrtc.so.12");
    if (wanted("onnxruntime"))
      link(fakes() / "libonnxruntime.so", root / "runtime/onnx/libonnxruntime.so");
    // std::pair deduces const char* and fs::path for all three entries. That common type is what
    // lets the braced list be looped over directly.
    for (const auto& [part, path] : {std::pair{"static_600", qai / "models/static_600.onnx"},
                                     {"static_900", qai / "models/static_900.onnx"},
                                     {"ixa_static", ixa / "models/ixa_static.onnx"}})
      if (wanted(part)) {
        fs::create_directories(path.parent_path());
        // The models are ordinary files, not links, and hold a line of text instead of a network.
        // Anything that really parsed them as ONNX would fail.
        std::ofstream(path) << "fake model\n";
      }
  }
  // remove_all deletes the symbolic links themselves and does not follow them, so the fake
  // libraries they point to survive for the next installation.
  ~FakeAiInstall() { fs::remove_all(root); }
  plugins::AIPackageTree qai() const { return plugins::AIPackageTree::under(root, "qai"); }
  plugins::AIPackageTree ixa() const { return plugins::AIPackageTree::under(root, "ixa_ai"); }
};

// The CUDA devices the fake runtime reports.
void cuda_devices(int count) {
  // Loaded once and held until the process ends, so the device count set in it is not lost between
  // calls. The links in an installation resolve to this same file.
  static const SharedLibraryPtr cudart = load_library((fakes() / "libcudart.so.12").string());
  // The function is looked up by name and cast to this signature, which the compiler cannot check
  // against the library. A change to the fake's parameters must be repeated here.
  cudart->function<void (*)(int, int)>("fake_cuda_set")(count, 0);
}

struct AIDialogs : DialogFixture {
  // The device count belongs to the loaded library, not to a test. Without this reset, a test that
  // ended with 0 devices would leave the following ones without CUDA. GoogleTest destroys the
  // fixture after a failed assertion too.
  ~AIDialogs() override { cuda_devices(1); }
  template <class D>
  std::unique_ptr<D> build() {
    return std::make_unique<D>(*manager, logger, save);
  }
  // Looks the widget up by its visible label in the first group of handles, so renaming a label in
  // a dialog breaks these tests. The cast gives null if the widget is not a check box.
  static QCheckBox* box(AIStepDialog& d, const char* label) {
    return qobject_cast<QCheckBox*>(d.handles[0].at(label));
  }
};

// ------------------------------------------------------------ availability

TEST_F(AIDialogs, AvailabilityOfEachPlugin) {
  using Check = bool (*)(const plugins::AIPackageTree&);
  // One row per dialog. The rows hold a factory, not a dialog, so each dialog is built only when
  // the loop reaches its row.
  struct Row {
    std::function<std::unique_ptr<AIStepDialog>()> make;
    Check check;
    // Chooses both the package tree the check runs over and the wording of the fallback messages,
    // which have no warning sign for this plug-in.
    bool ixa;
    std::string needed;  // a file whose absence makes the plug-in missing
    QString ready, no_cuda, missing;
  };
  const std::vector<Row> rows = {
      {[&] { return build<PLXai_Fingerprint_Settings>(); },
       plugins::qai::check_fingerprint_availability, false, "fingerprint",
       "✓ Fingerprint plugin is available.",
       "⚠ Fingerprint plugin installed but CUDA not available.\nRequires NVIDIA GPU with CUDA "
       "support.",
       "⚠ Fingerprint plugin not installed.\nInstall AI Plugins to enable."},
      {[&] { return build<PLXai_Gesture_Settings>(); }, plugins::qai::check_gesture_availability,
       false, "nvrtc", "✓ Gesture plugin is available.",
       "⚠ Gesture plugin installed but CUDA not available.\nRequires NVIDIA GPU with CUDA support.",
       "⚠ Gesture plugin not installed.\nInstall AI Plugins to enable."},
      {[&] { return build<PLXai_Enhancement_Settings>(); }, plugins::qai::check_availability, false,
       "enhancement_v1", "✓ Enhancement plugin is available.",
       "⚠ Enhancement plugin installed but CUDA not available.\nRequires NVIDIA GPU with CUDA "
       "support.",
       "⚠ Enhancement plugin not installed.\nInstall AI Plugins to enable."},
      {[&] { return build<PLXai_Enhancement_V2_Settings>(); },
       plugins::qai::check_enhancement_v2_availability, false, "static_900",
       "✓ V2 enhancement plugin is available.",
       "⚠ V2 enhancement plugin installed but CUDA not available.\nRequires NVIDIA GPU with CUDA "
       "12 driver.",
       "⚠ V2 enhancement plugin not installed.\nRequires lib/enhancement.dll, "
       "models/static_600.onnx, "
       "models/static_900.onnx."},
      {[&] { return build<IXAAI_Enhancement_Settings>(); }, plugins::ixa_ai::check_availability,
       true, "ixa_static", "IXA AI plugin is available.",
       "IXA AI plugin installed but CUDA not available.\nRequires NVIDIA GPU with CUDA support.",
       "IXA AI plugin not installed.\nInstall AI Plugins to enable."},
  };
  const FakeAiInstall full;
  for (const Row& row : rows) {
    // Everything is present except the one needed file. The rows between them try a library, a
    // runtime, an old-version library and models, so a check that looked only for its main library
    // would be caught.
    const FakeAiInstall lacking({row.needed});
    auto d = row.make();
    // Device count and checks must be set before prepare_and_show, because opening is what runs
    // the checks and fills the label. The same dialog serves all calls, so each result also has to
    // replace the text and colour left by the one before.
    auto show = [&](const FakeAiInstall& install, int devices) {
      cuda_devices(devices);
      d->bind_checks = checks_over(row.check, row.ixa ? install.ixa() : install.qai());
      d->prepare_and_show();
      return std::make_pair(d->status_label->text(), d->status_label->styleSheet());
    };
    EXPECT_EQ(show(full, 1), std::make_pair(row.ready, QString("color: #4CAF50;")));
    EXPECT_EQ(show(full, 0), std::make_pair(row.no_cuda, QString("color: #FF9800;")));
    EXPECT_EQ(show(lacking, 1), std::make_pair(row.missing, QString("color: #FF9800;")))
        << "whatever CUDA says";
    EXPECT_TRUE(box(*d, "Enable")->isEnabled()) << "the status enables nothing";

    // An empty optional means the plug-in module itself is absent. That differs from checks that
    // exist and answer false, and it has its own text.
    d->bind_checks = [] { return std::optional<PluginChecks>(); };
    d->prepare_and_show();
    EXPECT_EQ(d->status_label->text(),
              row.ixa ? "IXA_AI plugin module not found." : "⚠ QAI plugin module not found.");
    EXPECT_EQ(d->status_label->styleSheet(), "color: #FF9800;");
    // The first check throws while the second would answer true. The dialog has to catch the
    // error, show its message and turn red instead of letting the exception out of
    // prepare_and_show.
    d->bind_checks = [] {
      return std::optional<PluginChecks>(
          PluginChecks{[]() -> bool { throw RuntimeError("disk gone"); }, [] { return true; }});
    };
    d->prepare_and_show();
    EXPECT_EQ(d->status_label->text(),
              QString(row.ixa ? "" : "⚠ ") + "Error checking plugin: disk gone");
    EXPECT_EQ(d->status_label->styleSheet(), "color: #F44336;");
  }
}

// ------------------------------------------------------------ values

TEST_F(AIDialogs, FingerprintPpiChannelAndApply) {
  auto d = build<PLXai_Fingerprint_Settings>();
  // Below 100 the stored value is dropped for the default, so 99 shows 500, while 100 is kept.
  // Above the top it is clamped, so 5000 shows 1200. The empty Value stands for a missing key.
  const struct {
    Value ppi;
    int shown;
  } cases[] = {{-1, 500}, {99, 500}, {100, 100}, {5000, 1200}, {Value(), 500}};
  for (const auto& c : cases) {
    if (c.ppi.is_none())
      entry("PLXai_fingerprint").erase("ppi");
    else
      entry("PLXai_fingerprint").set("ppi", c.ppi);
    d->prepare_and_show();
    EXPECT_EQ(d->ppi_spinbox->value(), c.shown) << c.ppi.repr();
  }
  // Three values out of range, to see what Apply makes of them: 5000 becomes 1200, any non-zero
  // "enabled" becomes 1, and channel 7 becomes 2, the index of the last item, Blue.
  entry("PLXai_fingerprint").set("ppi", 5000);
  entry("PLXai_fingerprint").set("enabled", 2);
  entry("PLXai_fingerprint").set("channel", 7);
  d->prepare_and_show();
  EXPECT_TRUE(box(*d, "Enable")->isChecked());
  EXPECT_EQ(d->channel_combobox->currentText(), "Blue") << "clamped, never -1";
  press(d.get(), "Apply");
  EXPECT_EQ(stored("PLXai_fingerprint", "enabled"), "1");
  EXPECT_EQ(stored("PLXai_fingerprint", "channel"), "2");
  EXPECT_EQ(stored("PLXai_fingerprint", "ppi"), "1200");
  // One press of Apply gives one saved line for this step, although three of its values changed.
  EXPECT_EQ(saved_lines("PLXai_fingerprint"), 1u);

  // No entry: shown as the defaults; Apply writes nothing and says so.
  manager->pp_settings()->erase("PLXai_fingerprint");
  d->prepare_and_show();
  EXPECT_FALSE(box(*d, "Enable")->isChecked());
  EXPECT_EQ(d->channel_combobox->currentText(), "Green");
  EXPECT_EQ(d->ppi_spinbox->value(), 500);
  EXPECT_TRUE(apply_failing(d.get()).contains("PLXai_fingerprint"));
  EXPECT_FALSE(manager->pp_settings()->contains("PLXai_fingerprint"));
}

TEST_F(AIDialogs, SwitchesAreStoredAsIntegersAndOtherKeysStay) {
  // Set before the dialog is built, so the unknown size is already there when the combo box first
  // gets its selection.
  entry("PLXai_enhancement_v2").set("model_size", 512);
  auto v2 = build<PLXai_Enhancement_V2_Settings>();
  EXPECT_EQ(v2->model_combobox->currentText(), "600") << "512 matches no item: the first stays";
  auto gesture = build<PLXai_Gesture_Settings>();
  auto v1 = build<PLXai_Enhancement_Settings>();
  auto ixa = build<IXAAI_Enhancement_Settings>();
  // These entries change after the dialogs were built, so the expectations below hold only if
  // prepare_and_show reads the settings again.
  entry("PLXai_gesture").set("enabled", 3);
  // No widget of the dialog shows this key. It must come through Apply unchanged, so Apply has to
  // update single keys and not replace the whole entry.
  entry("PLXai_gesture").set("overlay_g", 99);
  entry("ixa_ai_enhancement").set("enabled", 5);
  entry("ixa_ai_enhancement").erase("use_static_model");
  // The list type is spelled out because the four pointers have different types, from which no
  // common element type could be deduced.
  for (StepDialog* d :
       std::initializer_list<StepDialog*>{gesture.get(), v1.get(), v2.get(), ixa.get()})
    d->prepare_and_show();
  EXPECT_TRUE(box(*gesture, "Enable")->isChecked());
  EXPECT_TRUE(box(*ixa, "Use static model (faster)")->isChecked()) << "missing means static";
  EXPECT_EQ(v2->model_combobox->currentText(), "600") << "and opening leaves the selection";
  // Ticked after prepare_and_show, since opening reloads the stored values and would undo the
  // ticks.
  box(*v1, "Enable")->setChecked(true);
  box(*v1, "Use static model (faster)")->setChecked(true);
  for (QWidget* d : std::initializer_list<QWidget*>{gesture.get(), v1.get(), v2.get(), ixa.get()})
    press(d, "Apply");
  EXPECT_EQ(stored("PLXai_gesture", "enabled"), "1");
  EXPECT_EQ(stored("PLXai_gesture", "overlay_g"), "99");
  EXPECT_EQ(stored("PLXai_enhancement", "enabled"), "1");
  EXPECT_EQ(stored("PLXai_enhancement", "use_static_model"), "1");
  // The stored 512 is overwritten: Apply writes the item on display, not the value that was
  // loaded.
  EXPECT_EQ(stored("PLXai_enhancement_v2", "model_size"), "600");
  EXPECT_EQ(stored("ixa_ai_enhancement", "enabled"), "1");
  // The key was erased above, so Apply also has to add it when it is missing.
  EXPECT_EQ(stored("ixa_ai_enhancement", "use_static_model"), "1");
  for (const char* key :
       {"PLXai_gesture", "PLXai_enhancement", "PLXai_enhancement_v2", "ixa_ai_enhancement"})
    EXPECT_EQ(saved_lines(key), 1u) << key;
}

// ------------------------------------------------------------ size warnings

TEST_F(AIDialogs, StaticModelWarning) {
  auto d = build<PLXai_Enhancement_Settings>();
  EXPECT_EQ(d->warning_label->text(), "✓ Dynamic model supports all input sizes.");
  const SizeAnswer none{};
  // The model's answer is used only if it holds two non-zero sizes. An empty function, {0, 0},
  // {600}, {600, 0} and an IndexError all fall back to (400, 400), while a RuntimeError skips the
  // comparison and leaves the neutral text.
  const struct {
    std::optional<List> channel;  // rgb_image_size of basic; none: removed
    std::function<SizeAnswer()> model;
    const char* text;
    const char* style;
  } cases[] = {
      {std::nullopt, nullptr, "✓ Channel size (400, 400) matches static model.", "color: #4CAF50;"},
      {int_pair(1080, 1440),
       [] {
         return SizeAnswer{400, 400};
       },
       "⚠ Size mismatch: Current channel size (1080, 1440) differs from static model size (400, "
       "400).\n"
       "Static model may not work correctly.",
       "color: #FF9800;"},
      {List{400, 0},
       [] {
         // A height of 0 is still compared and reported as (400, 0). Only a width of 0, as in the
         // next case, drops the comparison.
         return SizeAnswer{400, 400};
       },
       "⚠ Size mismatch: Current channel size (400, 0) differs from static model size (400, 400).\n"
       "Static model may not work correctly.",
       "color: #FF9800;"},
      {List{0, 720},
       [] {
         return SizeAnswer{400, 400};
       },
       "✓ Static model selected.", "color: #4CAF50;"},
      {List{400.7, 400},
       [] {
         // Two rules at once: the stored 400.7 is cut to 400, and the answer {0, 0} gives way to
         // (400, 400), so the sizes match.
         return SizeAnswer{0, 0};
       },
       "✓ Channel size (400, 400) matches static model.", "color: #4CAF50;"},
      {int_pair(600, 600), [] { return SizeAnswer{600}; },
       "⚠ Size mismatch: Current channel size (600, 600) "
       "differs from static model size (400, 400).\nStatic model may not work correctly.",
       "color: #FF9800;"},
      {int_pair(600, 600),
       [] {
         return SizeAnswer{600, 0};
       },
       "⚠ Size mismatch: Current channel size (600, 600) "
       "differs from static model size (400, 400).\nStatic model may not work correctly.",
       "color: #FF9800;"},
      {int_pair(600, 600), []() -> SizeAnswer { throw IndexError("tuple index out of range"); },
       "⚠ Size mismatch: Current channel size (600, 600) differs from static model size (400, "
       "400).\n"
       "Static model may not work correctly.",
       "color: #FF9800;"},
      {int_pair(600, 600), []() -> SizeAnswer { throw RuntimeError("CUDA failure"); },
       "✓ Static model selected.", "color: #4CAF50;"},
      {List{Value(), 5},
       [] {
         // A channel size whose first part is None cannot be compared. The dialog shows the
         // neutral text instead of failing.
         return SizeAnswer{400, 400};
       },
       "✓ Static model selected.", "color: #4CAF50;"},
  };
  // With the box unticked, every case would show the dynamic text and the sizes would not matter.
  entry("PLXai_enhancement").set("use_static_model", 1);
  for (const auto& c : cases) {
    // Erased first so that a case without a channel size does not inherit the one from the case
    // before.
    entry("basic").erase("rgb_image_size");
    if (c.channel) entry("basic").set("rgb_image_size", *c.channel);
    d->sizes.static_model_input_size = c.model;
    d->prepare_and_show();
    EXPECT_EQ(d->warning_label->text(), c.text);
    EXPECT_EQ(d->warning_label->styleSheet(), c.style);
  }
  // Unticking switches to the dynamic text at once, ticking back recomputes.
  box(*d, "Use static model (faster)")->setChecked(false);
  EXPECT_EQ(d->warning_label->text(), "✓ Dynamic model supports all input sizes.");
  box(*d, "Use static model (faster)")->setChecked(true);
  // The last case is still in force, with None as the channel width, so recomputing gives the
  // neutral text and not a match or a mismatch.
  EXPECT_EQ(d->warning_label->text(), "✓ Static model selected.");

  auto ixa = build<IXAAI_Enhancement_Settings>();
  box(*ixa, "Use static model (faster)")->setChecked(false);
  EXPECT_EQ(ixa->warning_label->text(), "Dynamic model selected. May be slower than static model.");
  EXPECT_EQ(ixa->warning_label->styleSheet(), "color: #FF9800;");
  entry("ixa_ai_enhancement").set("use_static_model", 0);
  ixa->prepare_and_show();  // already unticked: the text follows the stored value anyway
  EXPECT_EQ(ixa->warning_label->styleSheet(), "color: #FF9800;");
}

TEST_F(AIDialogs, VersionTwoModelWarning) {
  auto d = build<PLXai_Enhancement_V2_Settings>();
  // Unlike the static model, there is no fallback size: an empty function, a single number, or a
  // zero or negative part is reported as a failed query. An exception gives the plain "selected"
  // text in green.
  const struct {
    std::optional<List> channel;
    std::function<SizeAnswer(int)> model;
    const char* choice;
    const char* text;
    const char* style;
  } cases[] = {
      {int_pair(1080, 1440),
       [](int) {
         return SizeAnswer{900, 900};
       },
       "900",
       "⚠ Size mismatch: current frame (1080, 1440) differs from model_900 expected (900, 900). "
       "Enabling will be "
       "refused.",
       "color: #FF9800;"},
      {int_pair(900, 900),
       [](int) {
         return SizeAnswer{900, 900};
       },
       "900", "✓ Frame size (900, 900) matches model_900.", "color: #4CAF50;"},
      {std::nullopt,
       [](int n) {
         // The answer repeats the argument, so (600, 600) in the text shows that the chosen model
         // number reached the query.
         return SizeAnswer{double(n), double(n)};
       },
       "600", "Model_600 expects (600, 600).", "color: #4CAF50;"},
      {List{0, 1440},
       [](int) {
         // A width of 0 means there is no frame to compare, so only the expected size is named.
         return SizeAnswer{600, 600};
       },
       "600", "Model_600 expects (600, 600).", "color: #4CAF50;"},
      {List{1080, 0},
       [](int) {
         return SizeAnswer{900, 900};
       },
       "900",
       "⚠ Size mismatch: current frame (1080, 0) differs from model_900 expected (900, 900). "
       "Enabling will be "
       "refused.",
       "color: #FF9800;"},
      {int_pair(600, 600), nullptr, "600",
       "⚠ Could not query model_600 dimensions. Verify the v2 plugin is installed and CUDA is "
       "available.",
       "color: #FF9800;"},
      {int_pair(600, 600),
       [](int) {
         return SizeAnswer{0, 900};
       },
       "600",
       "⚠ Could not query model_600 dimensions. Verify the v2 plugin is installed and CUDA is "
       "available.",
       "color: #FF9800;"},
      {int_pair(600, 600),
       [](int) {
         return SizeAnswer{900, -1};
       },
       "600",
       "⚠ Could not query model_600 dimensions. Verify the v2 plugin is installed and CUDA is "
       "available.",
       "color: #FF9800;"},
      {int_pair(600, 600), [](int) { return SizeAnswer{600}; }, "600",
       "⚠ Could not query model_600 dimensions. Verify the v2 plugin is installed and CUDA is "
       "available.",
       "color: #FF9800;"},
      {int_pair(600, 600), [](int) -> SizeAnswer { throw RuntimeError("device lost"); }, "900",
       "Model_900 selected.", "color: #4CAF50;"},
  };
  for (const auto& c : cases) {
    entry("basic").erase("rgb_image_size");
    if (c.channel) entry("basic").set("rgb_image_size", *c.channel);
    d->sizes.v2_model_input_size = c.model;
    // The setting is a number while the combo box holds text: 900 in the entry has to select the
    // item "900" on opening.
    entry("PLXai_enhancement_v2").set("model_size", int64_t(std::stoi(c.choice)));
    d->prepare_and_show();
    EXPECT_EQ(d->model_combobox->currentText(), c.choice);
    EXPECT_EQ(d->warning_label->text(), c.text);
    EXPECT_EQ(d->warning_label->styleSheet(), c.style);
  }
  // Called directly with text that is not a number. It must end in a message, not in a conversion
  // error.
  d->_update_size_warning("abc");
  EXPECT_EQ(d->warning_label->text(), "⚠ Invalid model selection.");
  EXPECT_EQ(d->warning_label->styleSheet(), "color: #FF9800;");
  // Apply stores the choice even while a mismatch is shown.
  box(*d, "Enable")->setChecked(true);
  // The last case left 900 in the entry, so the 600 found below can only come from this selection.
  d->model_combobox->setCurrentText("600");
  press(d.get(), "Apply");
  EXPECT_EQ(stored("PLXai_enhancement_v2", "enabled"), "1");
  EXPECT_EQ(stored("PLXai_enhancement_v2", "model_size"), "600");
}

TEST_F(AIDialogs, VersionTwoSizesFromTheWrapper) {
  const FakeAiInstall install;
  // wrapper_model_sizes takes no folder, so the paths have to be configured before its queries
  // run.
  plugins::qai_wrapper::configure_paths(install.root.string());
  const ModelSizeQuery q = wrapper_model_sizes();
  EXPECT_FALSE(q.static_model_input_size) << "the plug-in offers no static-model query";
  // The fakes answer with small, unequal sides, so swapped width and height would show, and the
  // numbers cannot be mistaken for the model names.
  EXPECT_EQ(q.v2_model_input_size(600), (SizeAnswer{6, 8}));
  // An unknown model number gives an empty answer, not an exception.
  EXPECT_EQ(q.v2_model_input_size(512), SizeAnswer{});
  auto d = build<PLXai_Enhancement_V2_Settings>();
  // No query was set on this dialog, so the answer shows that it uses the wrapper by default.
  EXPECT_EQ(d->_get_v2_model_size(900), (Size2{9, 12}));
  plugins::qai_wrapper::configure_paths("/nonexistent/pelorix_ai");
  // The same dialog and model gave (9, 12) a moment ago. Zeros now show that the size is asked for
  // anew each time and that a missing library does not throw.
  EXPECT_EQ(d->_get_v2_model_size(900), (Size2{0, 0}));
}

}  // namespace
}  // namespace pelorix::gui
