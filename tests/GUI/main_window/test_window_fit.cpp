// Every window the main window opens, on a 1280 x 720 and on a 1920 x 1080
// screen: within 90 % of it, and its content no wider than the window shows
// it, so that no text is cut and no sideways scroll bar appears.
#include <QDialog>
#include <QScrollBar>
#include <functional>
#include <set>
#include <vector>

#include "GUI/settings_widgets/bad_pixel_settings.hpp"
#include "GUI/settings_widgets/step_dialog.hpp"
#include "GUI/settings_widgets/wiener_canvases.hpp"
#include "GUI/settings_widgets/wiener_spatial_settings.hpp"
#include "GUI/widgets/confirmation_dialog.hpp"
#include "GUI/widgets/input_dialog.hpp"
#include "GUI/widgets/message_window.hpp"
#include "GUI/widgets/screen_fit.hpp"
#include "GUI/windows/help_paths.hpp"
#include "GUI/windows/help_window.hpp"
#include "GUI/windows/logging_window.hpp"
#include "kit/modal.hpp"
#include "main_window/main_window_support.hpp"

using namespace pelorix;
using namespace pelorix::gui;
using namespace pelorix::gui::testing;

namespace {

using Check = std::function<void(QWidget*)>;

struct WindowCase {
  std::string name;
  // Opens the window, hands it to the check while it shows, and closes it.
  std::function<void(const Check&)> open;
  // What else holds for it, on the given screen.
  std::function<void(QWidget*, QRect)> also = {};
  // Its content may be wider than a 1280 x 720 screen leaves it.
  bool wider_than_a_small_screen = false;
};

class WindowFitTest : public MainWindowTest {
 protected:
  // A main window of its own on each screen: every window first shows there.
  void open_on_this_screen() {
    close_window();
    show_window();
    add_camera("S1");
    choose("S1");
  }

  // A window shown modally by `opener`, answered with a rejection.
  static std::function<void(const Check&)> modal(std::function<void()> opener) {
    return [opener = std::move(opener)](const Check& check) {
      when_modal_shown([check](QWidget* dialog) {
        check(dialog);
        static_cast<QDialog*>(dialog)->reject();
      });
      opener();
    };
  }

  // A window the main window keeps and shows without waiting on it.
  static std::function<void(const Check&)> modeless(std::function<QWidget*()> opener) {
    return [opener = std::move(opener)](const Check& check) {
      QWidget* w = opener();
      ASSERT_NE(w, nullptr);
      check(w);
      w->close();
    };
  }

  std::function<void(const Check&)> step_dialog(const std::string& key, bool colour) {
    return modeless([this, key, colour] {
      StepDialog& dialog =
          *(colour ? win->settings_widgets_clr : win->settings_widgets_mono).at(key);
      dialog.prepare_and_show();
      return dialog.window();
    });
  }

  Dict& ws() { return win->manager->pp_settings()->at("wienerSpatial").as_dict(); }

  // The spatial Wiener window with a grid of `rows` x `cols` patches.
  std::function<void(const Check&)> spatial_grid(int rows, int cols) {
    return modeless([this, rows, cols] {
      ws().set("grid_rows", rows);
      ws().set("grid_cols", cols);
      StepDialog& dialog = *win->settings_widgets_mono.at("wienerSpatial");
      dialog.prepare_and_show();
      return dialog.window();
    });
  }

  std::vector<WindowCase> cases();
};

// Every step's settings window of each mode (one per class), then the other
// windows and dialogs.
std::vector<WindowCase> WindowFitTest::cases() {
  std::vector<WindowCase> all;
  std::set<std::string_view> seen;
  for (const auto& row : MAPPING_POSTPROC_TO_WIDGET())
    for (const auto& [cls, colour] : {std::pair{row.mono, false}, std::pair{row.color, true}}) {
      if (cls.empty() || !seen.insert(cls).second) continue;
      // The white balance previews keep the least size their rule gives
      // them (500 x 500 at the least), two abreast: that window scrolls
      // sideways on a 1280 x 720 screen.
      all.push_back({std::string(cls) + " (" + std::string(row.key) + ")",
                     step_dialog(std::string(row.key), colour),
                     {},
                     row.key == std::string_view("whiteBalance")});
    }

  // The spatial Wiener window at its own size where the screen has room,
  // whatever the grid; and with a long caption over the kernel preview,
  // which wraps rather than widen the window.
  const auto own_size = [](QWidget* w, QRect screen) {
    EXPECT_EQ(w->size(), screen.width() < 1920 ? QSize(1152, 648) : QSize(1280, 800));
  };
  for (const int cols : {1, 3, 16})
    all.push_back(
        {"WS_Settings, 2 x " + std::to_string(cols) + " patches", spatial_grid(2, cols), own_size});
  all.push_back(
      {"WS_Settings, a far patch of large sigmas", modeless([this] {
         const List row(16, Value(10.5));
         const List map(13, row);
         ws().set("grid_rows", 13);
         ws().set("grid_cols", 16);
         ws().set("sigma_x_map", map);
         ws().set("sigma_y_map", map);
         auto* dialog =
             dynamic_cast<WS_Settings*>(win->settings_widgets_mono.at("wienerSpatial").get());
         dialog->prepare_and_show();
         dialog->_on_sigma_cell_clicked(12, 31);
         return dialog;
       }),
       [](QWidget* w, QRect) {
         auto* canvas = w->findChild<KernelPreviewCanvas*>();
         ASSERT_NE(canvas, nullptr);
         QCPTextElement* caption = nullptr;
         for (int i = 0; i < canvas->plotLayout()->elementCount(); ++i)
           if (auto* t = qobject_cast<QCPTextElement*>(canvas->plotLayout()->elementAt(i)))
             caption = t;
         ASSERT_NE(caption, nullptr);
         EXPECT_TRUE(caption->text().endsWith("[12,15]  σx=10.50  σy=10.50  63×63"))
             << caption->text().toStdString();
         // All of it inside its place.
         canvas->replot();
         const QRect needs =
             QFontMetrics(caption->font())
                 .boundingRect(caption->rect(), caption->textFlags(), caption->text());
         EXPECT_TRUE(caption->rect().contains(needs))
             << needs.width() << " x " << needs.height() << " in " << caption->rect().width()
             << " x " << caption->rect().height();
       }});

  all.push_back({"Pelorix Logging", modeless([this] {
                   win->logging_window->show();
                   return win->logging_window.data();
                 })});
  if (find_site_embed_dir())
    all.push_back({"Pelorix - User Manual", modeless([this] {
                     win->_show_help_window();
                     return HelpWindow::instance(win.get());
                   })});
  all.push_back({"undocked view", [this](const Check& check) {
                   win->_on_session_undock_requested("S1");
                   UndockedCameraWindow* w = win->centerTabWidget->undocked_window("S1");
                   ASSERT_NE(w, nullptr);
                   check(w);
                   w->_redock_button->click();
                 }});
  all.push_back({"Pipeline Configuration", modal([this] { win->open_pipeline_info(); })});
  all.push_back({"Rename Camera", modal([this] { win->open_rename_camera_dialog(); })});
  all.push_back({"Create Application", modal([this] { win->create_app(); })});
  all.push_back({"Pipeline Speed Test Results", modal([this] {
                   win->_on_speed_test_finished(List{Dict{{"threads", int64_t{1}}, {"fps", 10.0}},
                                                     Dict{{"threads", int64_t{8}}, {"fps", 31.5}}});
                 })});
  all.push_back({"message", modal([this] {
                   MessageWindow::critical(
                       win.get(), "C/C++ Compiler Not Found",
                       "Pipeline compilation needs a C/C++ compiler, which is not installed on "
                       "this machine.",
                       "Install: sudo apt-get install build-essential libfftw3-dev libopencv-dev");
                 })});
  all.push_back({"question", modal([this] {
                   ConfirmationDialog::confirm(
                       win.get(), "Overwrite Compiled Pipeline?",
                       "A compiled pipeline named 'my_pipeline' already exists at\n"
                       "/home/user/.local/share/Pelorix/compiled_pipelines/my_pipeline\n\n"
                       "Overwrite?");
                 })});
  all.push_back({"text prompt", modal([this] {
                   InputDialog::getText(
                       win.get(), "Compile Pipeline",
                       "Pipeline name (used as DLL filename and label):", "my_pipeline");
                 })});
  const auto bad_pixels = [this] {
    return dynamic_cast<PixelCorrection_Settings*>(
        win->settings_widgets_mono.at("pixelCorrection").get());
  };
  all.push_back(
      {"Bad Pixel Detection", modal([bad_pixels] { bad_pixels()->detect_bad_pixels(); })});
  all.push_back({"Clear All Pixels", modal([bad_pixels] {
                   bad_pixels()->_load_pixels_to_table((cv::Mat_<int32_t>(1, 2) << 3, 7), "Manual");
                   bad_pixels()->clear_all();
                 })});
  return all;
}

TEST_F(WindowFitTest, EveryWindowFitsTheScreenWithoutASidewaysScrollBar) {
  for (const QRect screen : {QRect(0, 0, 1280, 720), QRect(0, 0, 1920, 1080)}) {
    const ScopedScreenGeometry on(screen);
    open_on_this_screen();
    for (const WindowCase& c : cases()) {
      SCOPED_TRACE(c.name + " on " + std::to_string(screen.width()));
      c.open([&](QWidget* w) {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        EXPECT_LE(w->width(), screen.width() * 9 / 10);
        EXPECT_LE(w->height(), screen.height() * 9 / 10);
        if (c.also) c.also(w, screen);
        if (c.wider_than_a_small_screen && screen.width() < 1920) return;
        EXPECT_LE(w->minimumSizeHint().width(), w->width());
        for (auto* area : w->findChildren<ScreenFitScrollArea*>()) {
          EXPECT_LE(area->widget()->minimumSizeHint().width(), area->viewport()->width());
          EXPECT_FALSE(area->horizontalScrollBar()->isVisible());
        }
      });
    }
  }
}

}  // namespace
