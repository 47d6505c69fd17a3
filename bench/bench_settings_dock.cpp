// The settings dock on its two paths that read settings while the user waits:
// (a) the refresh of the six pages on a camera-view switch (33 step keys, 10
// compiled pipelines, a chain of 8), beside filling bare list widgets with the
// same rows; goal within 3x. (b) opening the camera list over a settings file
// of 20 records carrying their 800 x 800 white-balance planes, beside the same
// 20 records without planes; goal within 1.3x (the names are read without the
// datasets).
#include <QApplication>
#include <QListWidget>
#include <cstdlib>

#include "bench_folder.hpp"
#include "core/manager.hpp"
#include "core/step_classes.hpp"
#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "pair_benchmark.hpp"
#include "settings_fixtures.hpp"
#include "tools/hdf5_utils.hpp"
#include "tools/settings_file/settings_file.hpp"

using namespace pelorix;
using namespace pelorix::gui;

namespace {

class TenPipelines : public PipelineRegistryView {
 public:
  std::vector<std::string> names() const override {
    std::vector<std::string> out;
    for (int i = 0; i < 10; ++i) out.push_back("compiled_" + std::to_string(i));
    return out;
  }
  // Half of them run in each mode.
  std::vector<std::string> names_for_mode(bool clr) const override {
    std::vector<std::string> out;
    for (int i = clr ? 1 : 0; i < 10; i += 2) out.push_back("compiled_" + std::to_string(i));
    return out;
  }
  bool is_compiled(const std::string& name) const override { return name.rfind("compiled_", 0) == 0; }
};

// (a) Two synthetic cameras' sessions, each with its chain of 8 and half the
// compiled pipelines fitting its mode; every refresh shows the other one.
struct TabSwitch {
  Manager manager{nullptr};
  CallbackMap callbacks;
  std::shared_ptr<TenPipelines> registry = std::make_shared<TenPipelines>();
  SettingsDock dock{nullptr, manager, nullptr, callbacks, registry};
  LiveSessionPtr sessions[2];
  int shown = 0;
  QListWidget bare_available, bare_chain;
  std::vector<QString> available_rows, chain_rows;

  TabSwitch() {
    const StepClassMap map = get_pp_classes_map();
    for (int s = 0; s < 2; ++s) {
      const std::string serial = "BENCH-" + std::to_string(s);
      manager.add_synth_camera(serial, 640, 480);
      LiveSessionPtr session = manager.create_session(serial);
      for (int i = s; i < 10; i += 2) session->pp_settings()->set("compiled_" + std::to_string(i), Dict{});
      int at = 0;
      for (const char* key : {"basic", "whiteBalance", "pixelCorrection", "gaussianBlur", "normalize", "brighten",
                              "erode", "dilate"})
        session->add_postprocessing(key, at++, map);
      sessions[s] = session;
    }
    const LiveSessionPtr& session = sessions[0];
    dock.refresh_from_session(session);
    for (int i = 0; i < dock.postproc_tab->pp_available->count(); ++i)
      available_rows.push_back(dock.postproc_tab->pp_available->item(i)->text());
    for (const std::string& key : session->pipeline()->pp_types()) chain_rows.push_back(QString::fromStdString(key));
  }
  ~TabSwitch() {
    for (const char* serial : {"BENCH-0", "BENCH-1"}) manager.destroy_session(serial);
  }
  void refresh() {
    shown = 1 - shown;
    dock.refresh_from_session(sessions[shown]);
  }

  void bare() {
    bare_available.clear();
    for (const QString& row : available_rows) bare_available.addItem(row);
    bare_chain.clear();
    for (const QString& row : chain_rows) bare_chain.addItem(row);
  }
};

// (b) Two settings files of 20 named records, with and without planes.
struct CameraList {
  test_support::ScratchDir dir;
  std::filesystem::path with_planes = dir / "with_planes.h5";
  std::filesystem::path names_only = dir / "names_only.h5";
  Manager manager{nullptr};
  CameraQComboBox selector{nullptr, &manager};

  CameraList() {
    Dict full, light;
    for (int i = 0; i < 20; ++i) {
      const std::string serial = "CAM-" + std::to_string(i);
      manager.add_synth_camera(serial, 64, 48);
      Dict record = test_support::make_cx3_record(uint32_t(i + 1));
      Dict app = record.contains("app_settings") ? record.at("app_settings").as_dict() : Dict{};
      app.set("camera_name", "Camera " + std::to_string(i));
      record.set("app_settings", app);
      full.set(serial, record);
      light.set(serial, Dict{{"app_settings", app}});
    }
    for (auto [file, records] : {std::pair{&with_planes, &full}, std::pair{&names_only, &light}})
      edit_settings_file(*file, [&](hid_t root) {
        SaveAsHDF5::populate_hdf5_group_from_dict(root, *records, true);
        return true;
      });
    selector.update_camera_selection();
  }

  void open(const std::filesystem::path& file) {
    selector.set_settings_path(file);
    selector.showPopup();
    selector.hidePopup();
  }
};

}  // namespace

int main(int argc, char** argv) {
  bench::own_temp_folder();
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  std::vector<char*> args(argv, argv + argc);
  {
    TabSwitch tab_switch;
    std::vector<char*> a = args;
    int n = int(a.size());
    bench::run_pairs(n, a.data(),
                     {{"tab_switch_refresh", [&] { tab_switch.refresh(); },
                       [&] { tab_switch.bare(); }}},
                     "dock", 3.0);
  }
  benchmark::ClearRegisteredBenchmarks();
  {
    CameraList list;
    std::vector<char*> a = args;
    int n = int(a.size());
    bench::run_pairs(n, a.data(),
                     {{"open_camera_list", [&] { list.open(list.with_planes); }, [&] { list.open(list.names_only); }}},
                     "dock", 1.3);
  }
  return 0;
}
