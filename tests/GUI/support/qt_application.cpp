// Every GUI test runs inside one QApplication on the offscreen platform (its
// windows sized for a 1920 x 1080 screen), with
// QSettings, the XDG folders and the camera settings file pointed at a
// temporary folder, so no test touches the user's settings or data, and test
// processes run side by side never share (and lock) one settings file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>

#include "GUI/widgets/screen_fit.hpp"
#include "GUI/windows/tool_window.hpp"

namespace {

class QtApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    settings_dir_ = std::make_unique<QTemporaryDir>();
    const QByteArray root = settings_dir_->path().toLocal8Bit();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
      setenv(name, (root + "/" + name).constData(), 1);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir_->path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings_dir_->path());
    setenv("PELORIX_SETTINGS_DIR", root.constData(), 1);
    app_ = std::make_unique<QApplication>(argc_, argv_);
    // The offscreen screen is 800 x 600: the windows are sized as on a
    // common desktop instead; a test puts them on another screen for a while.
    pelorix::gui::available_screen_geometry_hook().install(
        [](const QWidget*) { return QRect(0, 0, 1920, 1080); });
  }
  void TearDown() override {
    // Nothing is written into the folder once it is gone.
    pelorix::gui::flush_user_settings();
    app_.reset();
    settings_dir_.reset();
  }

 private:
  int argc_ = 1;
  char name_[9] = "test_gui";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QTemporaryDir> settings_dir_;
  std::unique_ptr<QApplication> app_;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace
