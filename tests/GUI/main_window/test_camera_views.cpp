// The camera views on their own: the view's button states and callbacks, the
// tab container's registry, menu and shortcuts, and the undocked window.
#include <gtest/gtest.h>

#include <QAction>
#include <QBoxLayout>
#include <QMenu>
#include <QSignalSpy>
#include <QTabBar>
#include <QtTest/QTest>
#include <atomic>
#include <chrono>
#include <memory>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "GUI/theme.hpp"
#include "GUI/widgets/camera_tab_container.hpp"
#include "GUI/widgets/camera_view_widget.hpp"
#include "GUI/widgets/input_dialog.hpp"
#include "GUI/widgets/screen_fit.hpp"
#include "GUI/widgets/undocked_camera_window.hpp"
#include "cameras/live_session.hpp"
#include "kit/qt_printers.hpp"

using namespace pelorix;
using namespace pelorix::gui;

namespace {

// Puts the session straight into the wanted state with set_state, so a test can begin with a
// created, initialised or closed session. When no name is passed, the session has none of its own
// and the tabs show its serial instead, as the tests below check for S1 and S2.
LiveSessionPtr make_session(const std::string& serial, SessionState state,
                            std::optional<std::string> name = std::nullopt) {
  auto session = std::make_shared<LiveSession>(serial, CAMERA_TYPE_SIMULATED, nullptr, name);
  session->set_state(state);
  return session;
}

// Live View, Capture, Save, Stop, Undock.
std::array<bool, 5> states(const CameraViewWidget& v) {
  // The order of this array is the key to every S{...} literal in the button table: the third
  // value, for instance, is Save. Moving an entry means rewriting all the expected rows.
  return {v.button_live_view->isEnabled(), v.button_capture->isEnabled(),
          v.button_save->isEnabled(), v.button_stop->isEnabled(), v.button_undock->isEnabled()};
}

// Separators come out as "-", so one list comparison checks the entries, their order and their
// grouping together.
QStringList action_texts(QMenu* menu) {
  QStringList out;
  for (QAction* a : menu->actions()) out << (a->isSeparator() ? "-" : a->text());
  return out;
}

// Gives the first action whose text matches exactly, or null. The tests call trigger() on the
// result at once, so the text passed must be that of an entry the menu really has.
QAction* action_named(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions())
    if (a->text() == text) return a;
  return nullptr;
}

}  // namespace

// One view is walked through binding, streaming, stopping and unbinding. Each expected row builds
// on the state the earlier steps left, so the steps can't be reordered or run alone.
TEST(CameraView, ButtonStatesTable) {
  using S = std::array<bool, 5>;
  CameraViewWidget view;
  EXPECT_EQ(states(view), (S{false, false, false, false, true})) << "constructed";
  view.bind_session(make_session("S1", SESSION_INITIALIZED));
  EXPECT_EQ(view.session_id(), std::optional<std::string>("S1"));
  EXPECT_EQ(states(view), (S{true, false, false, false, true})) << "initialised";
  view.set_streaming(true);
  EXPECT_EQ(states(view), (S{false, true, false, true, true})) << "streaming";
  // Selecting a camera must not enable Live View again while its stream is running.
  view.set_camera_selected(true);
  EXPECT_FALSE(view.button_live_view->isEnabled()) << "selected while streaming";
  // Without this line Save would be disabled before the stop as well, and the next row could not
  // tell whether stopping keeps the button's state or clears it.
  view.button_save->setEnabled(true);  // what a capture does
  view.set_streaming(false);
  EXPECT_EQ(states(view), (S{true, false, true, false, true})) << "stopped keeps Save";
  // Save is still enabled at this point, so the row below also shows that unbinding clears it,
  // which stopping does not.
  view.unbind_session();
  EXPECT_EQ(states(view), (S{false, false, false, false, true})) << "unbound";
  EXPECT_FALSE(view.session_id().has_value());
  EXPECT_EQ(view.session(), nullptr);

  // Binding enables Live View for an initialised session, as above, but not for one that is only
  // created or already closed.
  for (SessionState state : {SESSION_CREATED, SESSION_CLOSED}) {
    CameraViewWidget v;
    v.bind_session(make_session("S2", state));
    EXPECT_EQ(states(v), (S{false, false, false, false, true})) << int(state);
    v.set_streaming(false);
    EXPECT_TRUE(v.button_live_view->isEnabled()) << "stop enables Live View whatever the session";
  }
}

// Only two of the five buttons have a key in the map. The clicks on Capture, Save and Undock must
// therefore pass without any call, and the list must hold just the two names in click order.
TEST(CameraView, ButtonsCallOnlyTheirKeysWithTheButtonAsSender) {
  QStringList calls;
  QObject* sender_seen = nullptr;
  CallbackMap map;
  map.set("live_view", std::function<void()>([&] {
            calls << "live_view";
            // The sender is read inside the callback because it is set only while a callback runs:
            // the last check finds it null again once the clicks are over.
            sender_seen = CameraViewWidget::callback_sender();
          }));
  map.set("stop", std::function<void()>([&] { calls << "stop"; }));
  CameraViewWidget view(nullptr, map);
  view.bind_session(make_session("S1", SESSION_INITIALIZED));
  view.set_streaming(false);
  for (QPushButton* b : {view.button_live_view, view.button_capture, view.button_save,
                         view.button_stop, view.button_undock}) {
    // A disabled QPushButton ignores click(). Enabling each one first makes sure that a missing
    // call means a missing key and not a click that had no effect.
    b->setEnabled(true);
    b->click();
  }
  EXPECT_EQ(calls, (QStringList{"live_view", "stop"}));
  EXPECT_EQ(sender_seen, view.button_live_view);
  EXPECT_EQ(CameraViewWidget::callback_sender(), nullptr);
}

TEST(CameraView, ButtonRowAndImageArea) {
  CameraViewWidget view;
  // The button row must be a nested layout in the first place of the view's layout. Were a widget
  // there, layout() would give null and the assertion below would stop the test before the row is
  // used.
  auto* row = qobject_cast<QBoxLayout*>(view.layout()->itemAt(0)->layout());
  ASSERT_NE(row, nullptr);
  // The undocked window works on the same positions: it puts its own buttons at 4 and 5 and must
  // leave seven items when it gives the view back. A change to the row affects those tests too.
  ASSERT_EQ(row->count(), 7);
  EXPECT_EQ(row->itemAt(4)->widget(), view.button_undock);
  EXPECT_EQ(row->itemAt(6)->widget(), view.statusLabel);
  EXPECT_EQ(view.button_stop->objectName(), "button_stop_camera");
  EXPECT_EQ(view.button_live_view->height(), 32);
  EXPECT_EQ(view.imageLabel->parentWidget(), view.imageFrame);
  // With the Ignored policy the layout disregards the label's size hint, which for a QLabel
  // follows its pixmap. A large picture therefore can't keep the view from being made narrower.
  EXPECT_EQ(view.imageLabel->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
  EXPECT_FALSE(view.imageLabel->pixmap(Qt::ReturnByValue).isNull()) << "placeholder logo";
}

TEST(CameraView, RendersFramesFromTheArraysOwnShape) {
  // The same scratch serves every call here, through changing sizes, turns and channel counts, so
  // the test also fails if something left by one frame shows up in the next.
  DisplayScratch scratch;
  cv::Mat grey(300, 400, CV_8UC1, cv::Scalar(80));
  QPixmap same = render_display_frame(grey, QTransform(), true, QSize(400, 300), scratch);
  EXPECT_EQ(same.size(), QSize(400, 300));
  // The ratio is kept: 400 x 300 into 200 x 200 scales by the smaller of 200/400 and 200/300,
  // which is 0.5 and gives 200 x 150. The pixel read below is the centre of that picture.
  QPixmap fitted = render_display_frame(grey, QTransform(), true, QSize(200, 200), scratch);
  EXPECT_EQ(fitted.size(), QSize(200, 150));
  EXPECT_EQ(fitted.toImage().pixelColor(100, 75), QColor(80, 80, 80));
  // A quarter turn swaps the sides, so the frame of 400 x 300 becomes 300 x 400 and fills the
  // target without scaling. The bool is true in the calls with an identity transform and false in
  // those that turn or flip.
  QPixmap turned =
      render_display_frame(grey, QTransform().rotate(90), false, QSize(300, 400), scratch);
  EXPECT_EQ(turned.size(), QSize(300, 400));
  // Turned and flipped pictures show the frame's content turned and flipped.
  cv::Mat halves(200, 400, CV_8UC1, cv::Scalar(0));
  // Columns 200 to 399 are white and the rest black. Halved and mirrored, the white half covers x
  // 0 to 99, so x = 20 reads 255 and x = 180 reads 0.
  halves.colRange(200, 400).setTo(255);
  const QImage flipped =
      render_display_frame(halves, QTransform().scale(-1, 1), false, QSize(200, 100), scratch)
          .toImage();
  EXPECT_EQ(flipped.size(), QSize(200, 100));
  EXPECT_EQ(qGray(flipped.pixel(20, 50)), 255);
  EXPECT_EQ(qGray(flipped.pixel(180, 50)), 0);
  // Qt's y axis points down, so rotate(90) turns clockwise and the frame's left edge becomes the
  // top edge. The 400 x 200 frame ends as 100 x 200 with its upper 100 rows black.
  const QImage rotated =
      render_display_frame(halves, QTransform().rotate(90), false, QSize(100, 200), scratch)
          .toImage();
  EXPECT_EQ(rotated.size(), QSize(100, 200));
  EXPECT_EQ(qGray(rotated.pixel(50, 20)), 0) << "the left half turns to the top";
  EXPECT_EQ(qGray(rotated.pixel(50, 180)), 255);
  // Shrinking by a whole factor and more averages the samples.
  cv::Mat stripes(400, 400, CV_8UC1);
  // Columns alternate between 0 and 200. Going from 400 to 100 makes each shown pixel cover four
  // columns, two of each, with a mean of 100. Picking single samples would give 0 or 200, far
  // outside the tolerance of 2.
  for (int c = 0; c < 400; ++c) stripes.col(c).setTo(c % 2 ? 200 : 0);
  EXPECT_NEAR(qGray(render_display_frame(stripes, QTransform(), true, QSize(100, 100), scratch)
                        .toImage()
                        .pixel(50, 50)),
              100, 2);
  // Three channels are taken as red, green, blue. Reading them in OpenCV's usual BGR order would
  // swap the 200 and the 30.
  cv::Mat rgb(10, 20, CV_8UC3, cv::Scalar(200, 10, 30));
  QPixmap colour = render_display_frame(rgb, QTransform(), true, QSize(20, 10), scratch);
  EXPECT_EQ(colour.toImage().pixelColor(5, 5), QColor(200, 10, 30));
  // Anything but an 8-bit grey or RGB array paints nothing.
  EXPECT_TRUE(
      render_display_frame(cv::Mat(10, 10, CV_16UC1), QTransform(), true, QSize(10, 10), scratch)
          .isNull());
  EXPECT_TRUE(
      render_display_frame(cv::Mat(10, 10, CV_8UC4), QTransform(), true, QSize(10, 10), scratch)
          .isNull());
}

// The shown picture is the one OpenCV's cv::resize gives: the frame averaged
// down by the largest whole factor of the fit (the frame cropped to its
// multiple), then interpolated linearly, with no sample more than 1 apart.
TEST(CameraView, ScaledFramesAreOpenCVsResize) {
  // The frame is given as rows then columns, as cv::Mat takes them, but the target as width then
  // height, as QSize takes them. The first case is thus a frame 2592 wide and 1944 high shown in
  // 960 x 720.
  struct Case {
    int rows, cols, channels;
    QSize target;
  };
  const Case cases[] = {
      {1944, 2592, 1, {960, 720}}, {1944, 2592, 3, {960, 720}},  // halved, then interpolated
      {2048, 2448, 3, {640, 480}}, {1000, 1001, 1, {250, 333}},  // by 4, by 3
      {972, 1296, 3, {648, 486}},  {499, 601, 1, {300, 200}},    // exactly halved; odd sizes
      {480, 640, 1, {1000, 760}},  {9, 17, 3, {400, 300}},       // shown larger
      {300, 400, 3, {399, 299}},   {4000, 5000, 3, {100, 80}},   // barely smaller; by 50
      {100, 1, 3, {2, 300}},       {500, 3, 1, {2, 800}},        // one or three columns
  };
  // The fixed seed gives the same frames on every run, so a case that fails can be repeated.
  cv::RNG rng(7);
  DisplayScratch scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cols << " x " << c.rows << " x " << c.channels << " to "
                                      << c.target.width() << " x " << c.target.height());
    cv::Mat frame(c.rows, c.cols, CV_8UC(c.channels));
    // The upper bound of a uniform fill is exclusive, so 256 covers the whole 8-bit range. Noise
    // makes neighbouring pixels differ, so a picture shifted by one pixel would not pass.
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    const QSize fitted = QSize(c.cols, c.rows).scaled(c.target, Qt::KeepAspectRatio);
    // Integer division gives the largest whole factor that shrinks neither side below the fit. A
    // frame of 601 x 499 into 300 x 200 fits as 240 x 200; 601/240 and 499/200 both give 2. When
    // the frame is shown larger the quotient is 0.
    const int factor = std::min(c.cols / fitted.width(), c.rows / fitted.height());
    cv::Mat reference = frame;
    // Factors 0 and 1 skip the averaging. For 601 x 499 and factor 2 the crop is 600 x 498, which
    // drops the last row and column, and the average is 300 x 249 before the linear step brings it
    // to 240 x 200.
    if (factor >= 2)
      cv::resize(frame(cv::Rect(0, 0, c.cols / factor * factor, c.rows / factor * factor)),
                 reference, cv::Size(c.cols / factor, c.rows / factor), 0, 0, cv::INTER_AREA);
    // Where the averaging was skipped, reference still shares its pixels with frame. The fitted
    // size differs from the frame's in those cases, so resize allocates a new array and frame
    // stays intact for the calls below.
    cv::resize(reference, reference, cv::Size(fitted.width(), fitted.height()), 0, 0,
               cv::INTER_LINEAR);
    const cv::Mat shown = fit_display_frame(frame, QTransform(), true, c.target, scratch);
    // Size and type are asserted first because cv::norm throws when the two arrays differ in
    // either.
    ASSERT_EQ(shown.size(), reference.size());
    ASSERT_EQ(shown.type(), reference.type());
    // NORM_INF is the largest difference of any single sample, so one wrong pixel fails the case;
    // an average could hide it.
    EXPECT_LE(cv::norm(shown, reference, cv::NORM_INF), 1.0);
    // A turned view turns the same picture.
    const cv::Mat turned =
        fit_display_frame(frame, QTransform().rotate(180), false, c.target, scratch);
    cv::Mat turned_reference;
    cv::rotate(reference, turned_reference, cv::ROTATE_180);
    EXPECT_LE(cv::norm(turned, turned_reference, cv::NORM_INF), 1.0);
  }
}

// While a view scales frames on one thread, a loop of OpenCV's started on
// another is still split into parts for OpenCV's pool. OpenCV runs a loop
// started while any thread is inside one as a single part on its caller (one
// flag for the process), so a view scaling inside an OpenCV loop held every
// camera's loops to one thread.
TEST(CameraView, ScalingLeavesOpenCVsLoopsToOtherThreads) {
  // With a single thread every loop would be one part whether or not a view is scaling, and the
  // count below would say nothing.
  if (cv::getNumThreads() < 2) GTEST_SKIP() << "OpenCV runs its loops on their caller here";
  cv::Mat frame(1944, 2592, CV_8UC3);
  cv::randu(frame, 0, 256);
  std::atomic<bool> done = false;
  std::atomic<int> shown = 0;
  std::thread view([&] {
    DisplayScratch scratch;
    // Turns and targets advance together, so the thread cycles through three pairs: upright shrunk
    // 2.7 times, turned by 90 degrees about 1.7 times, and mirrored about 3.7 times. Reductions
    // both below and above 2 are covered.
    const QTransform turns[] = {QTransform(), QTransform().rotate(90), QTransform().scale(-1, 1)};
    const QSize targets[] = {{960, 720}, {2000, 1500}, {700, 700}};
    for (int i = 0; !done; ++i) {
      fit_display_frame(frame, turns[i % 3], i % 3 == 0, targets[i % 3], scratch);
      // The count lets the test thread wait until each of the three pairs has been scaled once, so
      // the measurement starts with the view's thread well under way.
      ++shown;
    }
  });
  while (shown < 3) std::this_thread::yield();
  // Short loops with pauses between: the view's thread finds no loop running
  // when it starts scaling.
  int whole_loops = 0;
  // Whether a loop meets the view in the middle of scaling is a matter of timing, so it is tried a
  // hundred times.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The body is called once for each part of the range, so a count of 1 means that all 64
    // indices ran in a single call on this thread.
    std::atomic<int> parts = 0;
    cv::parallel_for_(cv::Range(0, 64), [&](const cv::Range&) { ++parts; });
    if (parts == 1) ++whole_loops;
  }
  // The flag must be set before the join, or the view's loop would not end and join() would wait
  // for ever. The check comes after both, once the thread is gone.
  done = true;
  view.join();
  EXPECT_EQ(whole_loops, 0) << "loops run as one part while the view scaled";
}

TEST(CameraTabs, AddingSwitchingAndStatus) {
  CameraTabContainer tabs;
  // The spy must exist before the first tab is added, since the signal comes from within that
  // call.
  QSignalSpy activated(&tabs, &CameraTabContainer::session_activated);
  auto s1 = make_session("S1", SESSION_INITIALIZED, "Left");
  CameraViewWidget* v1 = tabs.add_camera_tab(s1);
  EXPECT_EQ(activated.count(), 1) << "the first tab becomes current during the insertion";
  EXPECT_EQ(tabs.tabText(0), "Left");
  auto s2 = make_session("S2", SESSION_INITIALIZED);
  tabs.add_camera_tab(s2, {}, std::string(""));
  EXPECT_EQ(tabs.tabText(1), "S2") << "an empty name falls back to the session's";
  EXPECT_EQ(tabs.get_current_session_id(), std::optional<std::string>("S2"));
  // Adding a session that is already held gives back its existing view, ignores the new name and
  // makes its tab current, here moving from S2's tab back to the first.
  EXPECT_EQ(tabs.add_camera_tab(s1, {}, std::string("Other")), v1);
  EXPECT_EQ(tabs.tabText(0), "Left") << "a held session keeps its name";
  EXPECT_EQ(tabs.currentIndex(), 0);

  // Starting and stopping a stream must both leave the tab's text as it was, without any mark
  // added to the name.
  tabs.update_tab_status("S1", true);
  EXPECT_EQ(tabs.tabText(0), "Left");
  tabs.update_tab_status("S1", false);
  EXPECT_EQ(tabs.tabText(0), "Left");
  // An unknown id is ignored: naming it does not create an entry, and removing it leaves both tabs
  // in place.
  tabs.set_session_display_name("nobody", "x");
  EXPECT_FALSE(tabs.session_display_name("nobody").has_value());
  tabs.remove_camera_tab("nobody");
  EXPECT_EQ(tabs.count(), 2);
}

// A long camera name is elided: the views need no more width than with a
// short one, its tab (close button included) stays within a narrow view, and
// its tool tip gives the whole name.
TEST(CameraTabs, ALongNameIsElided) {
  // The name is 111 characters long and ends in a space, which the tool tip must keep as it is.
  const QString name = QString("Optics bench seven, left-hand camera ").repeated(3);
  CameraTabContainer tabs, short_tabs;
  tabs.add_camera_tab(make_session("S1", SESSION_INITIALIZED), {}, name.toStdString());
  short_tabs.add_camera_tab(make_session("S1", SESSION_INITIALIZED), {}, "CAM1");
  // The two containers differ only in the name, so comparing them holds for whatever font and
  // style the machine has.
  EXPECT_EQ(tabs.minimumSizeHint().width(), short_tabs.minimumSizeHint().width());
  tabs.resize(400, 300);
  // The container has to be shown at its narrow width before the tab's rectangle is read, as the
  // tab bar lays itself out for the space it is given.
  tabs.show();
  QTabBar* bar = tabs.tabBar();
  EXPECT_LE(bar->tabRect(0).right(), bar->width());
  EXPECT_EQ(bar->tabToolTip(0), name);
}

TEST(CameraTabs, SessionIdsKeepTheOrderOfFirstAddition) {
  CameraTabContainer tabs;
  for (const char* s : {"A", "B", "C"}) tabs.add_camera_tab(make_session(s, SESSION_INITIALIZED));
  // The tabs now read B, C, A. Taking B out and adding it at the end gives C, A, B, while the ids
  // must still come out as A, B, C.
  tabs.tabBar()->moveTab(0, 2);
  // An undock and redock as the main window does them: the tab goes and a new
  // one comes at the end, under the same key.
  CameraViewWidget* b = tabs.get_camera_widget("B");
  // QTabWidget::removeTab takes the page out without deleting it, so the pointer fetched before
  // stays valid for the new tab.
  tabs.removeTab(tabs.tab_index_of(b));
  tabs.addTab(b, "B");
  tabs.set_session_widget("B", b);
  EXPECT_EQ(tabs.session_ids(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(tabs.tabText(0), "C");
}

TEST(CameraTabs, MenusWithOneAndTwoSessions) {
  CameraTabContainer tabs;
  tabs.add_camera_tab(make_session("S1", SESSION_INITIALIZED));
  // The menu is built without a parent, so the test owns it and has to delete it.
  std::unique_ptr<QMenu> one(tabs.build_tab_menu(0, nullptr));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(action_texts(one.get()), (QStringList{"Undock to Window", "Rename...", "-", "Close"}));
  // -1 is the index QTabBar::tabAt gives for a point outside every tab, so it must yield no menu.
  EXPECT_EQ(tabs.build_tab_menu(-1, nullptr), nullptr);

  // The second session is undocked: one tab shows, two sessions count.
  tabs.add_camera_tab(make_session("S2", SESSION_INITIALIZED));
  // Removing the tab directly leaves the session in the container's registry, which is what an
  // undocked camera looks like to it.
  tabs.removeTab(1);
  std::unique_ptr<QMenu> two(tabs.build_tab_menu(0, nullptr));
  EXPECT_EQ(action_texts(two.get()), (QStringList{"Undock to Window", "Rename...", "-", "Close",
                                                  "-", "Start All Cameras", "Stop All Cameras"}));
  QSignalSpy undock(&tabs, &CameraTabContainer::session_undock_requested);
  QSignalSpy close(&tabs, &CameraTabContainer::session_close_requested);
  QSignalSpy start(&tabs, &CameraTabContainer::start_all_requested);
  QSignalSpy stop(&tabs, &CameraTabContainer::stop_all_requested);
  // The menu belongs to the tab it was built for. Undock and Close must therefore carry S1,
  // although S2 was added last. The two entries for all cameras carry on to signals of their own.
  for (const char* text : {"Undock to Window", "Close", "Start All Cameras", "Stop All Cameras"})
    action_named(two.get(), text)->trigger();
  ASSERT_EQ(undock.count(), 1);
  EXPECT_EQ(undock[0][0].toString(), "S1");
  ASSERT_EQ(close.count(), 1);
  EXPECT_EQ(close[0][0].toString(), "S1");
  EXPECT_EQ(start.count(), 1);
  EXPECT_EQ(stop.count(), 1);

  // The placeholder page (a view without a session) has no menu.
  CameraTabContainer empty;
  empty.addTab(new CameraViewWidget(), "Camera");
  EXPECT_EQ(empty.build_tab_menu(0, nullptr), nullptr);
}

TEST(CameraTabs, RenameTrimsAndNamesTheSession) {
  CameraTabContainer tabs;
  auto session = make_session("S1", SESSION_INITIALIZED);
  tabs.add_camera_tab(session);
  std::unique_ptr<QMenu> menu(tabs.build_tab_menu(0, nullptr));
  {
    // The hook answers in place of the input dialog while it is in scope, so trigger() returns
    // without anyone typing. It also checks what the dialog would show: a session without a name
    // offers its serial as the text to edit.
    const ScopedGetText answer(
        [](QWidget*, const QString& title, const QString& label, const QString& text) {
          EXPECT_EQ(title, "Rename Camera");
          EXPECT_EQ(label, "Display name:");
          EXPECT_EQ(text, "S1");
          return std::pair<QString, bool>("  Bench  ", true);
        });
    action_named(menu.get(), "Rename...")->trigger();
  }
  EXPECT_EQ(tabs.tabText(0), "Bench");
  EXPECT_EQ(session->display_name(), "Bench");
  // Two answers that must change nothing: one accepted but empty once trimmed, and one with a
  // usable name that was cancelled.
  for (const auto& answer :
       {std::pair<QString, bool>("   ", true), std::pair<QString, bool>("X", false)}) {
    const ScopedGetText hook(
        [answer](QWidget*, const QString&, const QString&, const QString&) { return answer; });
    action_named(menu.get(), "Rename...")->trigger();
    EXPECT_EQ(tabs.tabText(0), "Bench");
  }
}

TEST(CameraTabs, ShortcutsActOnTheCurrentTab) {
  CameraTabContainer tabs;
  // The placeholder takes index 0, which puts S1 at 1 and S2 at 2. Ctrl+2 therefore selects S1,
  // and Ctrl+4 asks for index 3, which does not exist.
  tabs.addTab(new CameraViewWidget(), "Camera");
  tabs.add_camera_tab(make_session("S1", SESSION_INITIALIZED));
  tabs.add_camera_tab(make_session("S2", SESSION_INITIALIZED));
  tabs.show();
  tabs.activateWindow();
  // Qt delivers shortcuts only to the active window, so the keys below would be lost if they were
  // sent earlier.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&tabs));
  QSignalSpy close(&tabs, &CameraTabContainer::session_close_requested);
  QSignalSpy undock(&tabs, &CameraTabContainer::session_undock_requested);
  QTest::keyClick(&tabs, Qt::Key_2, Qt::ControlModifier);
  EXPECT_EQ(tabs.currentIndex(), 1);
  QTest::keyClick(&tabs, Qt::Key_4, Qt::ControlModifier);
  EXPECT_EQ(tabs.currentIndex(), 1) << "no fourth tab";
  // Both shortcuts act on S1, the tab that Ctrl+2 made current and Ctrl+4 left so.
  QTest::keyClick(&tabs, Qt::Key_W, Qt::ControlModifier);
  QTest::keyClick(&tabs, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_EQ(close.count(), 1);
  EXPECT_EQ(close[0][0].toString(), "S1");
  ASSERT_EQ(undock.count(), 1);
  // The page at index 0 has no session, so Ctrl+W there has no id to send and the count stays at
  // the one from S1.
  QTest::keyClick(&tabs, Qt::Key_1, Qt::ControlModifier);
  QTest::keyClick(&tabs, Qt::Key_W, Qt::ControlModifier);
  EXPECT_EQ(close.count(), 1) << "the placeholder page asks for nothing";
}

TEST(UndockedWindow, HostsTheViewAndGivesItBack) {
  CameraTabContainer tabs;
  CameraViewWidget* view = tabs.add_camera_tab(make_session("S1", SESSION_INITIALIZED));
  // The view leaves the tabs before the window takes it, the same order as in a real undock. It
  // survives because removeTab does not delete the page.
  tabs.removeTab(0);
  auto window = std::make_unique<UndockedCameraWindow>("S1", view, "");
  EXPECT_EQ(window->windowTitle(), "S1");
  EXPECT_EQ(window->minimumSize(), QSize(640, 480));
  EXPECT_EQ(window->camera_widget(), view);
  // isHidden() tells whether the button itself was hidden. The window is not shown in this test,
  // so isVisible() would be false for every button and prove nothing.
  EXPECT_TRUE(view->button_undock->isHidden());
  auto* row = qobject_cast<QBoxLayout*>(view->layout()->itemAt(0)->layout());
  EXPECT_EQ(row->itemAt(4)->widget(), window->_redock_button);
  EXPECT_EQ(row->itemAt(5)->widget(), window->_native_size_button);

  // take_widget leaves the view without a parent, so the caller must own it from here on. A second
  // call gives null, and the window's pointer to its redock button is cleared as well.
  const std::unique_ptr<CameraViewWidget> taken(window->take_widget());
  EXPECT_EQ(taken.get(), view);
  EXPECT_EQ(window->take_widget(), nullptr);
  EXPECT_EQ(view->parent(), nullptr);
  EXPECT_FALSE(view->button_undock->isHidden());
  EXPECT_EQ(window->_redock_button, nullptr);
  // Back at seven items: the window's two buttons are out of the row again, and Undock is shown
  // once more.
  EXPECT_EQ(row->count(), 7);
}

// Every button of a view's row has the one fixed size, under the theme's
// stylesheet (which gives them a larger least size of its own), docked or
// undocked, enabled or not; the undocked window's least size stays
// 640 x 480 however wide its row is. It fits a 1280 x 720 screen.
TEST(UndockedWindow, ViewButtonsHaveTheFixedSizeAndTheWindowItsLeastSize) {
  const ScopedScreenGeometry on(QRect(0, 0, 1280, 720));
  const QSize fixed(BUTTON_WIDTH, BUTTON_HEIGHT);
  // A docked view shows five buttons and an undocked one six, because the window hides Undock and
  // adds two of its own. The null window of the docked round selects the first set.
  const auto buttons_of = [](CameraViewWidget* view, UndockedCameraWindow* window) {
    std::vector<QPushButton*> all{view->button_live_view, view->button_capture, view->button_save,
                                  view->button_stop};
    if (window) {
      all.push_back(window->_redock_button);
      all.push_back(window->_native_size_button);
    } else {
      all.push_back(view->button_undock);
    }
    return all;
  };
  for (const bool undocked : {false, true}) {
    SCOPED_TRACE(undocked ? "undocked" : "docked");
    CameraTabContainer tabs;
    tabs.setStyleSheet(get_dark_theme_stylesheet());
    CameraViewWidget* view = tabs.add_camera_tab(make_session("S1", SESSION_INITIALIZED));
    std::unique_ptr<UndockedCameraWindow> window;
    if (undocked) {
      tabs.removeTab(0);
      window = std::make_unique<UndockedCameraWindow>("S1", view, "");
      window->show();
    } else {
      tabs.resize(1000, 700);
      tabs.show();
    }
    for (const bool streaming : {false, true}) {
      view->set_streaming(streaming);
      // Layout and style changes are applied through posted events, so they are processed before
      // the sizes are read.
      QCoreApplication::processEvents();
      for (QPushButton* b : buttons_of(view, window.get()))
        EXPECT_EQ(b->size(), fixed) << b->text().toStdString() << " streaming " << streaming;
    }
    if (!window) continue;
    EXPECT_EQ(window->minimumSize(), QSize(640, 480));
    // The limits are nine tenths of the screen set above: 1280 x 0.9 is 1152 and 720 x 0.9 is 648.
    EXPECT_LE(window->width(), 1152);
    EXPECT_LE(window->height(), 648);
    // A row wider than 640 (its six buttons) does not raise the least size.
    window->resize(300, 200);
    // Qt clamps the 300 x 200 asked for to the least size. Processing events lets the row's layout
    // run again, which is the moment a wide row could raise that least size.
    QCoreApplication::processEvents();
    EXPECT_EQ(window->minimumSize(), QSize(640, 480));
    EXPECT_EQ(window->size(), QSize(640, 480));
  }
}

TEST(UndockedWindow, RedockThenCloseEmitsNothingAndAUserCloseEmitsOnce) {
  {
    auto window = std::make_unique<UndockedCameraWindow>("S1", new CameraViewWidget(), "Named");
    EXPECT_EQ(window->windowTitle(), "Named");
    QSignalSpy redock(window.get(), &UndockedCameraWindow::redock_requested);
    QSignalSpy closed(window.get(), &UndockedCameraWindow::window_closed);
    window->show();
    // This is the sequence of a redock: the request goes out first and the window is closed after
    // it. The close must then stay silent, so a listener hears of one event and not of two.
    window->_redock_button->click();
    window->close();
    EXPECT_EQ(redock.count(), 1);
    EXPECT_EQ(closed.count(), 0);
  }
  {
    auto window = std::make_unique<UndockedCameraWindow>("S2", new CameraViewWidget());
    QSignalSpy closed(window.get(), &UndockedCameraWindow::window_closed);
    QSignalSpy native(window.get(), &UndockedCameraWindow::native_size_requested);
    window->show();
    window->_native_size_button->click();
    EXPECT_EQ(native.count(), 1);
    // No redock came before, so this counts as the user's own close and is reported with the
    // session's id. The click on the native size button did not close the window or count as a
    // redock.
    window->close();
    ASSERT_EQ(closed.count(), 1);
    EXPECT_EQ(closed[0][0].toString(), "S2");
    EXPECT_FALSE(window->isVisible());
    // The window is shown again so that force_close has something to close. The count must stay at
    // the one from the user's close.
    window->show();
    window->force_close();
    EXPECT_EQ(closed.count(), 1);
  }
}
