// The redock driver on a small window with short limits: a passing run, the
// failure reasons with their cycle, a silent second end, and errors that
// escape a step.
#include <gtest/gtest.h>

#include <QTimer>
#include <QtTest/QTest>

#include "cameras/live_session.hpp"
#include "fake_window.hpp"
#include "smoke/redock.hpp"
#include "support/log_capture.hpp"

namespace pelorix::smoke {
namespace {

using redock::SMOKE_SERIAL;

class RedockTest : public ::testing::Test {
 public:
  void SetUp() override {
    win.manager->add_synth_camera(SMOKE_SERIAL, 64, 48, 30);
    live_view = new QPushButton("Live View", &win.window);
    QObject::connect(live_view, &QPushButton::clicked, [this] {
      win.manager->start_session(SMOKE_SERIAL);
      win.manager->get_session(SMOKE_SERIAL)->start_worker([](const std::string&) {},
                                                           [](const std::string&, const std::string&) {});
    });
    win.links.add_member("button_live_view", [this]() -> QObject* { return live_view; });
    win.links.add_member("centerTabWidget", [this]() -> QObject* { return &win.window; });
    win.links.undocked_windows = [this] {
      WindowLinks::UndockedList list;
      for (const auto& [id, w] : undocked) list.emplace_back(id, w.get());
      return list;
    };
    win.links.add_operation("_undock_active_tab", std::function<void()>([this] {
                              ++undocks;
                              if (undock_error) undock_error(undocks);
                              auto w = std::make_unique<QWidget>();
                              auto* redock = new QPushButton("Re-dock", w.get());
                              redock->setObjectName("button_redock");
                              const int cycle = undocks;
                              // As the window does: the view returns one event-loop pass later.
                              QObject::connect(redock, &QPushButton::clicked, [this, cycle] {
                                if (cycle == stuck_cycle) return;
                                QTimer::singleShot(0, &win.window, [this] { undocked.clear(); });
                              });
                              undocked.emplace_back(SMOKE_SERIAL, std::move(w));
                            }));
  }

  void TearDown() override {
    if (auto s = win.manager->get_session(SMOKE_SERIAL); s && s->is_running()) {
      s->stop_worker();
      win.manager->stop_session(SMOKE_SERIAL);
    }
  }

  redock::DriverOptions short_limits() {
    redock::DriverOptions o;
    o.step_timeout_ms = 2000;
    o.poll_interval_ms = 20;
    o.inter_step_pause_ms = 10;
    o.exit = [this](int code) { codes.push_back(code); };
    return o;
  }

  // Runs the driver and waits for its end; the exit code.
  int run(int64_t cycles) {
    redock::run(win.links, cycles, short_limits());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !codes.empty(); }, 60000));
    QTest::qWait(50);
    return codes.empty() ? -1 : codes.front();
  }

  testing::FakeWindow win;
  QPushButton* live_view = nullptr;
  std::vector<std::pair<std::string, std::unique_ptr<QWidget>>> undocked;
  int undocks = 0;
  int stuck_cycle = 0;
  std::function<void(int)> undock_error;
  std::vector<int> codes;
};

TEST_F(RedockTest, AllCyclesPass) {
  test_support::LogCapture lines;
  EXPECT_EQ(run(3), 0);
  EXPECT_EQ(codes.size(), 1u);
  EXPECT_EQ(undocks, 3);
  EXPECT_TRUE(lines.contains("INFO", "Smoke start: redock cycles=3"));
  EXPECT_TRUE(lines.contains("INFO", "smoke cycle 2/3: clicking redock button"));
  EXPECT_TRUE(lines.contains("INFO", "smoke cycle 3/3: complete"));
  EXPECT_TRUE(lines.contains("INFO", "Smoke complete: redock cycles=3/3 (all_cycles_done)"));
}

// The window opens the camera on a worker: Live View comes on later, and the
// run waits for it instead of clicking it while it is off.
TEST_F(RedockTest, WaitsForLiveViewToComeOn) {
  live_view->setEnabled(false);
  QTimer::singleShot(200, live_view, [this] { live_view->setEnabled(true); });
  EXPECT_EQ(run(1), 0);
}

struct FailureCase {
  const char* name;
  std::function<void(RedockTest&)> arrange;
  const char* line;
};

class RedockFailure : public RedockTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RedockFailure, EndsTheRunWithItsReason) {
  GetParam().arrange(*this);
  test_support::LogCapture lines;
  EXPECT_EQ(run(3), 2);
  EXPECT_EQ(codes.size(), 1u);
  EXPECT_TRUE(lines.contains("ERROR", GetParam().line)) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, RedockFailure,
    ::testing::Values(
        FailureCase{"redock_never_completes_in_cycle_2", [](RedockTest& t) { t.stuck_cycle = 2; },
                    "Smoke aborted: cycles_completed=1/3 reason=timeout:redock_completed:cycle2"},
        FailureCase{"undock_error_in_cycle_2",
                    [](RedockTest& t) {
                      t.undock_error = [](int n) {
                        if (n == 2) throw RuntimeError("no tab");
                      };
                    },
                    "Smoke aborted: cycles_completed=1/3 reason=undock_error:cycle2"},
        FailureCase{"an_error_of_no_ordinary_kind_escapes_the_step",
                    [](RedockTest& t) {
                      t.undock_error = [](int n) {
                        if (n == 2) throw 42;
                      };
                    },
                    "Smoke aborted: cycles_completed=1/3 reason=uncaught_error:_begin_next_cycle"},
        FailureCase{"camera_shown_under_another_name",
                    [](RedockTest& t) { t.win.display_names[SMOKE_SERIAL] = "Bench"; },
                    "Smoke aborted: cycles_completed=0/3 reason=combobox_missing_smoke_camera"},
        FailureCase{"no_selector_so_the_predicate_raises",
                    [](RedockTest& t) { t.win.links.add_member("cameraSelection", nullptr); },
                    "Smoke aborted: cycles_completed=0/3 reason=predicate_error:combobox_populated"},
        FailureCase{"no_live_view_button",
                    [](RedockTest& t) { t.win.links.add_member("button_live_view", nullptr); },
                    "Smoke aborted: cycles_completed=0/3 reason=no_button_live_view"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(RedockTest, SecondEndIsSilent) {
  auto driver = std::make_shared<redock::_RedockSmokeDriver>(win.links, 2, short_limits());
  test_support::LogCapture lines;
  driver->_exit(0, "first");
  driver->_exit(2, "second");
  QTest::qWait(20);
  EXPECT_EQ(codes, std::vector<int>{0});
  EXPECT_EQ(lines.count("INFO", "Smoke complete"), 1u);
  EXPECT_EQ(lines.count("ERROR", "Smoke aborted"), 0u);
}

TEST_F(RedockTest, AtLeastOneCycle) {
  for (int64_t cycles : {0, -3, 1, 5})
    EXPECT_EQ(redock::_RedockSmokeDriver(win.links, cycles).cycles_total, std::max<int64_t>(1, cycles));
}

}  // namespace
}  // namespace pelorix::smoke
