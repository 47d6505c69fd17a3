// The "Camera" page: camera discovery and choice (CameraQComboBox), the
// camera's name, serial and video format, mono or colour mode, gain and
// exposure, the display-rate readout, copying another camera's stored
// settings, display rotation and flips, and two captured-image previews.
#pragma once

#include <QComboBox>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cameras/camera.hpp"
#include "GUI/docks/settings_dock/settings_tab.hpp"
#include "tools/camera_names.hpp"

class QButtonGroup;
class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace pelorix::gui {

// The camera drop-down: item 0 is the placeholder "<PLX corvcameras>", item k
// (k >= 1) the display name of the Manager's k-th available camera. Items
// carry text only; the main window maps index k to available_cameras()[k-1].
class CameraQComboBox : public QComboBox {
  Q_OBJECT

 public:
  // Builds the items once (no settings file read yet: serials only).
  explicit CameraQComboBox(QWidget* parent = nullptr, Manager* manager = nullptr,
                           log::Logger logger = nullptr);

  // Re-reads the names, rebuilds keeping the selected camera (by serial) with
  // signals blocked, then opens the list; opening never emits a change.
  void showPopup() override;
  // Synchronous rediscovery, names and rebuild; the number of cameras listed.
  int discover_cameras();
  // Replaces camera_names with the names stored in the settings file; an
  // unreadable file leaves the names read so far and logs one warning. A
  // file still being checked is not waited for: the names stay as they are.
  // With a names reader the read runs there and its names come later
  // (take_camera_names); without one it runs here.
  void load_camera_names();
  // Re-reads the names and shows them in the items as they stand.
  void refresh_names();
  // Reads the names of `file` off this thread, after the saves asked
  // before, and hands them to take_camera_names on this thread: the window's
  // settings file queue.
  using NamesReader = std::function<void(const std::filesystem::path& file)>;
  void set_names_reader(NamesReader reader) { names_reader_ = std::move(reader); }
  // Puts the names read from `file` in force and shows them in the items.
  void take_camera_names(const StoredCameraNames& stored, const std::filesystem::path& file);
  // The stored name when non-empty, else the serial.
  std::string get_display_name(const std::string& serial_number) const;
  // Rebuilds every item; with force, rediscovers and re-reads names first.
  // Signals are not blocked here.
  void update_camera_selection(bool force = false);

  // The settings file read for names; the package's file unless set.
  void set_settings_path(std::optional<std::filesystem::path> path) { settings_path_ = std::move(path); }

  Manager* manager;
  std::map<std::string, std::string> camera_names;

  static constexpr const char* PLACEHOLDER = "<PLX corvcameras>";

 private:
  log::Logger logger_;
  std::optional<std::filesystem::path> settings_path_;
  NamesReader names_reader_;
  std::string last_warning_;
  // The serial behind each camera item, from the last rebuild.
  std::vector<std::string> item_serials_;
};

class CameraTab : public SettingsTab {
 public:
  // `parent` (the main window) becomes the camera selector's Qt parent.
  CameraTab(QWidget* parent, Manager& manager, log::Logger logger, const CallbackMap& callbacks);

  void refresh_from_session() override;

  // "--" below 0, else the rate with one decimal and " fps".
  void update_fps(double fps);
  // Shows or hides the readout; hiding resets it to "--".
  void set_fps_visible(bool visible);
  // Rebuilds formatCombo for the camera type with its signals blocked: the
  // bridge camera's formats (selectable), a fixed RAW text for a scientific
  // camera, "Unknown format" otherwise.
  void update_format_selector(CameraType camera_type, const CameraPtr& camera = nullptr);
  // The current format code while the format is selectable and enabled.
  std::optional<int64_t> get_selected_format() const;
  // Selects the item carrying that code, signals blocked; none: no change.
  void set_format(int64_t format_code);
  // Enables or disables formatCombo, only while the format is selectable.
  void set_format_enabled(bool enabled);
  // A black square picture scaled to the label's current size.
  void _set_placeholder(QLabel* label);

  QWidget* parent;

  // "Device Selection"
  QPushButton* discoverButton = nullptr;
  QLabel* cameraSelectionLabel = nullptr;
  QHBoxLayout* cameraSelectionLayout = nullptr;
  CameraQComboBox* cameraSelection = nullptr;
  QPushButton* renameCameraButton = nullptr;
  QLabel* cameraIdLabel = nullptr;
  QLabel* cameraIdDisplay = nullptr;
  QLabel* formatLabel = nullptr;
  QComboBox* formatCombo = nullptr;
  // "Capture Settings"
  QRadioButton* radioButton_mono = nullptr;
  QRadioButton* radioButton_clr = nullptr;
  QButtonGroup* buttonGroup = nullptr;
  QLabel* gainLabel = nullptr;
  QLineEdit* gainInput = nullptr;
  QLabel* exposureLabel = nullptr;
  QLineEdit* exposureInput = nullptr;
  QCheckBox* showFpsCheckbox = nullptr;
  QLabel* fpsValueLabel = nullptr;
  QLabel* loadSettingsLabel = nullptr;
  QComboBox* loadSettingsCombo = nullptr;
  QPushButton* loadSettingsButton = nullptr;
  // "Image Transform"
  QLabel* rotationMonoLabel = nullptr;
  QComboBox* rotationMonoCombo = nullptr;
  QLabel* rotationRGBLabel = nullptr;
  QComboBox* rotationRGBCombo = nullptr;
  QCheckBox* flipMonoHCheckbox = nullptr;
  QCheckBox* flipMonoVCheckbox = nullptr;
  QCheckBox* flipRGBHCheckbox = nullptr;
  QCheckBox* flipRGBVCheckbox = nullptr;
  // "Captured Images"
  QLabel* captureLabel1 = nullptr;
  QLabel* captureLabel2 = nullptr;

  bool _format_selectable = false;

 protected:
  std::vector<Wire> wiring() override;
  void _setup_ui() override;
};

}  // namespace pelorix::gui
