// Shared ground of the settings-dock tests: a real Manager, a callbacks map of
// recording entries typed as the main window types them, and small helpers.
#pragma once

#include <QApplication>
#include <QListWidgetItem>
#include <QWidget>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cameras/stub_camera.hpp"
#include "core/manager.hpp"
#include "GUI/gui_callbacks.hpp"
#include "support/log_capture.hpp"

namespace pelorix::gui::test {

// The entries that take the signal's value; every other entry takes none.
inline const std::set<std::string, std::less<>> kIntKeys = {
    "on_camera_selected",     "_on_display_crop_auto_changed", "_on_display_crop_preview_changed",
    "_on_display_crop_enable_changed", "_toggle_channel_overlay", "toggle_fps_display", "on_format_changed"};
inline constexpr std::string_view kItemKey = "open_pp_settings_available";

struct Call {
  std::string key;
  std::optional<int> value;
  QListWidgetItem* item = nullptr;
  bool operator==(const Call& o) const { return key == o.key && value == o.value && item == o.item; }
};

// Records every call of every entry, in order.
class Recorder {
 public:
  // All 41 keys but the ones in `without`.
  CallbackMap map(std::initializer_list<std::string_view> without = {}) {
    CallbackMap m;
    for (std::string_view key : SETTINGS_DOCK_CALLBACK_KEYS) {
      if (std::find(without.begin(), without.end(), key) != without.end()) continue;
      std::string k(key);
      if (kIntKeys.count(key))
        m.set(k, std::function<void(int)>([this, k](int v) { calls.push_back({k, v, nullptr}); }));
      else if (key == kItemKey)
        m.set(k, std::function<void(QListWidgetItem*)>(
                     [this, k](QListWidgetItem* i) { calls.push_back({k, std::nullopt, i}); }));
      else
        m.set(k, std::function<void()>([this, k] { calls.push_back({k, std::nullopt, nullptr}); }));
    }
    return m;
  }
  size_t count(std::string_view key) const {
    return size_t(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.key == key; }));
  }
  std::vector<Call> calls;
};

// Enables every widget below `root`, as the main window does once a camera
// is open (disabled widgets take no input).
inline void enable_all(QWidget* root) {
  root->setEnabled(true);
  for (QWidget* w : root->findChildren<QWidget*>()) w->setEnabled(true);
}

// A folder of its own for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("pelorix_dock_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A session of any camera type over a stub camera, without a Manager.
inline LiveSessionPtr stub_session(const std::string& serial, CameraType type, const Dict& pp_settings,
                                   const Dict& camera_settings = {}) {
  auto camera = std::make_shared<StubCamera>(serial, nullptr, nullptr, 64, 48, 10);
  auto session = std::make_shared<LiveSession>(serial, type);
  session->initialize(camera, pp_settings, camera_settings);
  return session;
}

}  // namespace pelorix::gui::test
