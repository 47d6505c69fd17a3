// Pictures of the main window, an undocked camera window and the video-format
// refusal for the user manual, with synthetic cameras and the fake uvcbridge.
#include <QMenu>
#include <QTabBar>

#include "GUI/widgets/accordion_panel.hpp"
#include "GUI/widgets/message_window.hpp"
#include "fake_uvcbridge.h"
#include "kit/modal.hpp"
#include "main_window/main_window_support.hpp"
#include "platform/uvcbridge/v4l2_map.hpp"
#include "support/manual_screenshots.hpp"

using namespace pelorix;
using namespace pelorix::gui;
using namespace pelorix::gui::testing;

namespace {

// The main-window test ground, outside a fixture of its own (the pictures'
// tests all share the suite name ManualScreenshots).
struct Rig : MainWindowTest {
  Rig() { SetUp(); }
  ~Rig() override { TearDown(); }
  void TestBody() override {}
  using MainWindowTest::add_camera;
  using MainWindowTest::choose;
  using MainWindowTest::show_window;
  using MainWindowTest::stream;
  using MainWindowTest::win;
  using MainWindowTest::window;
};

}  // namespace

TEST(ManualScreenshots, MainWindowAndUndockedWindow) {
  Rig rig;
  rig.show_window();
  rig.win->resize(1280, 800);
  rig.add_camera("SimCam-1", 1440, 1080, 30, "gradient");
  rig.add_camera("SimCam-2", 1440, 1080, 30, "sinusoid");
  CameraViewWidget* first = rig.choose("SimCam-1");
  rig.stream(first, "SimCam-1");
  CameraViewWidget* second = rig.choose("SimCam-2");
  rig.stream(second, "SimCam-2");

  // The second camera goes to a window of its own; the first is in front.
  QTest::mouseClick(second->button_undock, Qt::LeftButton);
  UndockedCameraWindow* window = rig.win->centerTabWidget->undocked_window("SimCam-2");
  ASSERT_NE(window, nullptr);
  window->resize(800, 600);
  rig.win->cam_tab->accordion->setActiveSection(0);
  for (CameraViewWidget* view : {first, second}) {
    const qint64 before = shown(view->imageLabel);
    ASSERT_TRUE(wait_for([&] { return shown(view->imageLabel) != before; }));
  }
  grab_for_manual(rig.win.get(), "main_window.png");
  grab_for_manual(window, "undocked_window.png");

  QMenu* menu = rig.win->centerTabWidget->build_tab_menu(0, rig.win.get());
  ASSERT_NE(menu, nullptr);
  menu->popup(rig.win->centerTabWidget->tabBar()->mapToGlobal(
      rig.win->centerTabWidget->tabBar()->tabRect(0).bottomLeft()));
  grab_for_manual(menu, "camera_tab_menu.png");
  menu->close();
  menu->deleteLater();
}

TEST(ManualScreenshots, VideoFormatRefusal) {
  const FakeUvcBinding binding;
  ASSERT_TRUE(binding.ok());
  Rig rig;
  fake_uvc_reset();
  const int dev = fake_uvc_add_device("PC Camera");
  fake_uvc_add_media_type(dev, 2592, 1944, 25.0f, uvc::fourcc('Y', 'U', 'Y', '2'), "a");
  fake_uvc_add_media_type(dev, 1280, 720, 30.0f, uvc::fourcc('N', 'V', '1', '2'), "b");
  rig.window().manager->apply_discovery_results({{"PC Camera", CAMERA_TYPE_SPCA}});
  rig.win->cameraSelection->update_camera_selection(false);
  CameraViewWidget* view = rig.choose("PC Camera");
  ASSERT_NE(view, nullptr);
  (*rig.win->manager->get_session("PC Camera")->camera_settings())["video_format"] = 1;
  bool shown_dialog = false;
  when_modal_shown([&](QWidget* dialog) {
    grab_for_manual(dialog, "format_not_supported.png");
    shown_dialog = true;
    static_cast<MessageWindow*>(dialog)->accept();
  });
  QTest::mouseClick(view->button_live_view, Qt::LeftButton);
  // The device is asked off the GUI thread.
  EXPECT_TRUE(wait_for([&] { return shown_dialog; }));
  fake_uvc_reset();
}
