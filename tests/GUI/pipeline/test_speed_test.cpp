// The speed test and the thread counts: the ladder, the derived values, the
// stored count's rules, the results dialog, the worker's synthetic and live
// sweeps (progress, a live session paused for the sweep and resumed on every
// path, a failing pipeline reported as such), the window's runs (closing
// mid-sweep included), and a count change, which holds neither another
// camera's frames nor a frame the window's thread runs itself.
#include <omp.h>

#include <QProgressBar>
#include <QSpinBox>
#include <QTableWidget>
#include <QtTest/QSignalSpy>
#include <thread>

#include "GUI/pipeline_ops.hpp"
#include "GUI/settings_widgets/bad_pixel_settings.hpp"
#include "GUI/speed_test_worker.hpp"
#include "GUI/widgets/confirmation_dialog.hpp"
#include "GUI/theme.hpp"
#include "GUI/widgets/speed_test_results_dialog.hpp"
#include "GUI/windows/tool_window.hpp"
#include "cameras/live_session.hpp"
#include "common/event.hpp"
#include "pipeline/pipeline_fixture.hpp"
#include "postproc/pipeline.hpp"
#include "tools/omp_runtime.hpp"
#include "tools/opencv_runtime.hpp"

namespace pelorix::gui::testing {
namespace {

List records(const std::vector<std::pair<int, double>>& rows) {
  List out;
  for (const auto& [threads, fps] : rows) out.emplace_back(Dict{{"threads", int64_t{threads}}, {"fps", fps}});
  return out;
}

TEST(SpeedTestRules, Ladder) {
  const struct {
    int hw;
    std::vector<int> ladder;
  } cases[] = {
      {1, {1}},          {2, {1, 2}},          {3, {1, 2, 3}},
      {6, {1, 2, 4, 6}}, {8, {1, 2, 4, 8}},    {12, {1, 2, 4, 8, 12}},
      {-1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_thread_ladder(c.hw), c.ladder) << c.hw;
  EXPECT_EQ(build_thread_ladder(0), build_thread_ladder(omp_runtime::get_hw_concurrency()));
}

TEST(SpeedTestRules, DerivedValuesAgainstTheFirstRecord) {
  List r = records({{1, 10.0}, {2, 18.0}, {4, 0.0}});
  add_derived_values(r);
  const double speedup[] = {1.0, 1.8, 0.0}, efficiency[] = {1.0, 0.9, 0.0};
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_DOUBLE_EQ(r[i].as_dict().at("speedup").to_double("s"), speedup[i]) << i;
    EXPECT_DOUBLE_EQ(r[i].as_dict().at("efficiency").to_double("e"), efficiency[i]) << i;
  }
  List zero = records({{1, 0.0}, {2, 5.0}});  // no baseline: no speed-up claimed
  add_derived_values(zero);
  EXPECT_DOUBLE_EQ(zero[1].as_dict().at("speedup").to_double("s"), 0.0);
}

TEST(ThreadCountRules, StoredCountIsReadAndClamped) {
  const struct {
    QVariant stored;
    int expected;
  } cases[] = {
      {QVariant(), 3},          {QVariant("abc"), 3}, {QVariant(""), 3},
      {QVariant(" 5 "), 5},     {QVariant(2), 2},     {QVariant(0), 1},
      {QVariant(-4), 1},        {QVariant(99), 8},    {QVariant("2.5"), 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stored_thread_count(c.stored, 3, 8), c.expected) << c.stored.toString().toStdString();
  EXPECT_EQ(stored_thread_count(QVariant(4), 3, 0), 1);  // unknown processor count
}

TEST(SpeedTestResults, BestCountTableAndApply) {
  const struct {
    List results;
    std::optional<int> best;
  } cases[] = {
      {{}, std::nullopt},
      {records({{1, 10.0}, {2, 30.0}, {4, 20.0}}), 2},
      {records({{1, 10.0}, {2, 10.0}}), 1},  // the first of equals
      {records({{0, 50.0}, {1, 10.0}}), std::nullopt},
  };
  for (const auto& c : cases) {
    List results = c.results;
    add_derived_values(results);
    EXPECT_EQ(SpeedTestResultsDialog::_compute_best_threads(results), c.best);
    SpeedTestResultsDialog dialog(results);
    EXPECT_EQ(dialog.table->rowCount(), int(results.size()));
    EXPECT_EQ(dialog.apply_button->isEnabled(), c.best.has_value());
    QSignalSpy applied(&dialog, &SpeedTestResultsDialog::applyBest);
    dialog.apply_button->click();
    if (c.best) {
      ASSERT_EQ(applied.size(), 1);
      EXPECT_EQ(applied[0][0].toInt(), *c.best);
      EXPECT_TRUE(dialog.recommendation_label->text().startsWith(
          QString("Recommended: %1 thread(s)").arg(*c.best)));
    } else {
      EXPECT_TRUE(applied.isEmpty());
    }
  }
  List results = records({{1, 40.0}, {2, 80.0}});
  add_derived_values(results);
  SpeedTestResultsDialog dialog(results);
  const QStringList row = {"2", "80.0", "12.50", "2.00x", "100%"};
  for (int col = 0; col < 5; ++col) {
    EXPECT_EQ(dialog.table->item(1, col)->text(), row[col]);
    // The best row on the accent colour.
    EXPECT_EQ(dialog.table->item(1, col)->background().color(), QColor("#d44b38"));
  }
}

// Runs a worker on the calling thread, collecting what it reports.
struct Outcome {
  std::vector<std::pair<int, QString>> progress;
  std::optional<List> results;
  std::optional<QString> error;
};
Outcome run_worker(SpeedTestWorker& worker) {
  Outcome out;
  QObject::connect(&worker, &SpeedTestWorker::progress,
                   [&](int p, const QString& s) { out.progress.emplace_back(p, s); });
  QObject::connect(&worker, &SpeedTestWorker::finished, [&](const List& r) { out.results = r; });
  QObject::connect(&worker, &SpeedTestWorker::error, [&](const QString& e) { out.error = e; });
  worker.run();
  return out;
}

Dict small_snapshot(bool colour = false) {
  return Dict{{"pp_types", List{Value("basic")}},
              {"pp_settings", Dict{}},
              {"clr_mode", colour},
              {"width", int64_t{64}},
              {"height", int64_t{48}}};
}

TEST(SpeedTestWorkerRuns, SyntheticSweepReportsEachCountInOrder) {
  for (bool colour : {false, true}) {
    SCOPED_TRACE(colour);
    SpeedTestWorker worker(small_snapshot(colour), {1, 2}, nullptr, 0.02, 0.05);
    const Outcome out = run_worker(worker);
    ASSERT_FALSE(out.error) << out.error->toStdString();
    ASSERT_TRUE(out.results);
    const std::vector<std::pair<int, QString>> expected = {
        {0, "Testing 1 thread(s)... (1/2)"}, {50, "Testing 2 thread(s)... (2/2)"}, {100, "Done"}};
    EXPECT_EQ(out.progress, expected);
    ASSERT_EQ(out.results->size(), 2u);
    for (const Value& r : *out.results) EXPECT_GT(r.as_dict().at("fps").to_double("fps"), 0.0);
    EXPECT_DOUBLE_EQ(out.results->front().as_dict().at("speedup").to_double("s"), 1.0);
  }
}

TEST(SpeedTestWorkerRuns, ACountWhosePassesAllFailEndsTheSweepWithThatFailure) {
  Dict snapshot = small_snapshot(true);
  snapshot.set("pp_types", List{});  // colour without the step that cuts the planes
  SpeedTestWorker worker(snapshot, {1}, nullptr, 0.02, 0.05);
  const Outcome out = run_worker(worker);
  EXPECT_FALSE(out.results);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->contains("Colour processing needs")) << out.error->toStdString();
}

TEST(SpeedTestWorkerRuns, AMainCameraStillDeliversAfterASyntheticSweep) {
  auto live = std::make_shared<Manager>(log::get("test"));
  live->add_synth_camera("MAIN", 64, 48, 200);
  const auto session = live->create_session("MAIN");
  ASSERT_TRUE(session);
  live->start_session("MAIN");
  session->start_worker();
  SpeedTestWorker worker(small_snapshot(), {1}, nullptr, 0.02, 0.05);
  ASSERT_TRUE(run_worker(worker).results);
  const int64_t before = session->frame_count.load();
  EXPECT_TRUE(wait_for([&] { return session->frame_count.load() > before + 2; }));
  live->stop_session("MAIN");
}

TEST(SpeedTestWorkerRuns, LiveSweepPausesTheSessionAndResumesItOnEveryPath) {
  auto live = std::make_shared<Manager>(log::get("test"));
  live->add_synth_camera("LIVE", 64, 48, 200);
  const auto session = live->create_session("LIVE");
  ASSERT_TRUE(session);
  live->start_session("LIVE");
  session->start_worker();
  ASSERT_TRUE(wait_for([&] { return session->frame_count.load() > 0; }));
  {
    SCOPED_TRACE("a sweep that completes");
    // A warm-up long enough for a loaded machine to deliver a frame in it.
    SpeedTestWorker worker(Dict{}, {1, 2}, nullptr, 0.5, 0.05, live, "LIVE");
    std::vector<bool> paused_during;
    QObject::connect(&worker, &SpeedTestWorker::progress, [&](int p, const QString&) {
      if (p < 100) paused_during.push_back(session->pause_frame_processing());
    });
    const Outcome out = run_worker(worker);
    ASSERT_TRUE(out.results) << (out.error ? out.error->toStdString() : "");
    EXPECT_EQ(paused_during, (std::vector<bool>{true, true}));
    EXPECT_FALSE(session->pause_frame_processing());
  }
  {
    SCOPED_TRACE("cancelled mid-sweep");
    SpeedTestWorker worker(Dict{}, {1, 2}, nullptr, 0.5, 0.05, live, "LIVE");
    QObject::connect(&worker, &SpeedTestWorker::progress, [&](int, const QString&) { worker.cancel(); });
    const Outcome out = run_worker(worker);
    EXPECT_FALSE(out.results);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(*out.error, "Speed test cancelled");
    EXPECT_FALSE(session->pause_frame_processing());
    const int64_t before = session->frame_count.load();  // its own worker runs again
    EXPECT_TRUE(wait_for([&] { return session->frame_count.load() > before + 2; }));
  }
  live->stop_session("LIVE");
  {
    SCOPED_TRACE("a camera that delivers nothing");
    SpeedTestWorker worker(Dict{}, {1}, nullptr, 0.05, 0.05, live, "LIVE");
    const Outcome out = run_worker(worker);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->contains("camera is not producing frames"));
  }
}

class SpeedTestWindow : public PipelineTest {};

TEST_F(SpeedTestWindow, StartUpReadsTheStoredCountWithoutWritingIt) {
  const int hw = omp_runtime::get_hw_concurrency();
  {
    SCOPED_TRACE("nothing stored");
    win_();
    EXPECT_FALSE(QSettings("Corvane", "Pelorix").contains("pipeline/omp_num_threads"));
    EXPECT_EQ(win->pp_tab->ompThreadSpin->value(), omp_runtime::get_max_threads());
    close_window();
  }
  for (const QVariant& stored : {QVariant(100000), QVariant("not a number")}) {
    QSettings("Corvane", "Pelorix").setValue("pipeline/omp_num_threads", stored);
    win_();
    const int shown = win->pp_tab->ompThreadSpin->value();
    EXPECT_GE(shown, 1);
    EXPECT_LE(shown, hw);
    EXPECT_EQ(omp_runtime::get_max_threads(), shown);
    EXPECT_EQ(QSettings("Corvane", "Pelorix").value("pipeline/omp_num_threads"), stored);
    close_window();
  }
  win_();
  win->pp_tab->ompThreadSpin->setValue(1);
  flush_user_settings();
  EXPECT_EQ(QSettings("Corvane", "Pelorix").value("pipeline/omp_num_threads").toInt(), 1);
  EXPECT_EQ(omp_runtime::get_max_threads(), 1);
  // A change reaches the team of a region opened on another thread, as the
  // session workers open theirs.
  const int wanted = std::min(2, hw);
  win->pp_tab->ompThreadSpin->setValue(wanted);
  int team = 0;
  std::thread worker([&] {
#pragma omp parallel num_threads(omp_runtime::get_max_threads())
    {
#pragma omp single
      team = omp_get_num_threads();
    }
  });
  worker.join();
  EXPECT_EQ(team, wanted);
}

// A pipeline of its own that runs frames on a thread of its own, as a
// camera's worker does; with `long_frame` its first frame holds (a chain of
// seconds) until released or `long_frame` passed.
class FrameSource {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FrameSource(std::optional<std::chrono::milliseconds> long_frame = std::nullopt) {
    pipeline_.allocate(4, 6, 2, 2);
    if (long_frame) pipeline_.add_pp(std::make_unique<Hold>(*this, *long_frame), "hold", 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        pipeline_.process_mono(*frame_);
        ends_.push_back(Clock::now());
        done_ = ends_.size();
      }
      finished_.set();
    });
    if (long_frame) holding_.wait_for(std::chrono::seconds(10));
  }
  ~FrameSource() { end(); }
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  size_t frames() const { return done_; }
  bool holding() const { return holding_.is_set() && !released_.is_set() && done_ == 0; }
  // Lets the frame in hand end and starts no other; whether the source's
  // thread ended within `limit` (the window's events wait meanwhile).
  bool stop(std::chrono::seconds limit) {
    stop_ = true;
    released_.set();
    return finished_.wait_for(limit);
  }
  // Ends the frames; the longest time between two frame ends from `from`.
  std::chrono::duration<double> end(std::optional<Clock::time_point> from = std::nullopt) {
    stop(std::chrono::seconds(0));
    // The window's events go on meanwhile: a frame that waits for them fails
    // the test instead of hanging it.
    EXPECT_TRUE(wait_for([&] { return finished_.is_set(); })) << "a frame never ended";
    if (thread_.joinable()) thread_.join();
    std::chrono::duration<double> longest{0};
    std::optional<Clock::time_point> last = from;
    for (const Clock::time_point t : ends_) {
      if (from && t < *from) continue;
      if (last) longest = std::max<std::chrono::duration<double>>(longest, t - *last);
      last = t;
    }
    return longest;
  }

 private:
  class Hold : public TypedPostProc<Hold> {
   public:
    Hold(FrameSource& source, std::chrono::milliseconds bound)
        : TypedPostProc({4, 6}, {2, 2}, false), source_(source), bound_(bound) {}
    template <class In, class Out>
    void run(PipelineContext& ctx, const cv::Mat& in, cv::Mat& out) {
      if (!source_.holding_.is_set()) {
        source_.holding_.set();
        source_.released_.wait_for(bound_);
      }
      convert_plane(ctx, in, out);
    }

   private:
    FrameSource& source_;
    std::chrono::milliseconds bound_;
  };

  Pipeline pipeline_;
  FramePtr frame_ = Frame::allocate(6, 4, 10, 1023);
  Event holding_, released_, finished_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> done_{0};
  std::vector<Clock::time_point> ends_;  // the source's thread's until it is joined
  std::thread thread_;
};

// Ends the test program when the window's thread is still inside a call
// after a limit: a call that waits for ever fails the run instead of
// hanging it.
class TimeLimit {
 public:
  TimeLimit(std::chrono::seconds limit, const char* what)
      : thread_([this, limit, what] {
          if (done_.wait_for(limit)) return;
          std::fprintf(stderr, "%s\n", what);
          std::abort();
        }) {}
  ~TimeLimit() {
    done_.set();
    thread_.join();
  }
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

 private:
  Event done_;
  std::thread thread_;
};

// A count asked for while one camera's chain runs a long frame: in force at
// once and stored, the long frame going on, and another camera's cheap
// frames held by none of it.
TEST_F(SpeedTestWindow, ACountChangeHoldsNoCameraBehindAnotherCamerasLongFrame) {
  const char* key = "pipeline/omp_num_threads";
  win_();
  QSpinBox* spin = win->pp_tab->ompThreadSpin;
  const int wanted = spin->value() == 1 ? std::min(2, spin->maximum()) : 1;
  FrameSource slow(std::chrono::seconds(3));
  FrameSource cheap;
  ASSERT_TRUE(wait_for([&] { return cheap.frames() > 10; }));
  const auto asked = std::chrono::steady_clock::now();
  spin->setValue(wanted);
  EXPECT_EQ(omp_runtime::get_max_threads(), wanted);
  EXPECT_EQ(opencv_runtime::get_num_threads(), wanted);
  const size_t before = cheap.frames();
  EXPECT_TRUE(wait_for([&] { return cheap.frames() > before + 20 || !slow.holding(); }));
  EXPECT_TRUE(slow.holding()) << "the long frame ended before the cheap frames went on";
  EXPECT_LT(cheap.end(asked).count(), 0.5) << "the cheap camera waited";
  slow.end();
  flush_user_settings();
  EXPECT_EQ(QSettings("Corvane", "Pelorix").value(key).toInt(), wanted);
}

// A count asked for during another camera's frame; that frame ends; then,
// before the window's thread turns its event loop again, the bad-pixel
// dialog's preview runs a frame of the shown camera on that very thread.
TEST_F(SpeedTestWindow, APreviewFrameOnTheWindowsThreadDoesNotWaitForACountChange) {
  win_();
  camera();
  CameraViewWidget* view = win->centerTabWidget->get_camera_widget("CAM1");
  stream(view, "CAM1");
  QTest::mouseClick(view->button_stop, Qt::LeftButton);
  ASSERT_TRUE(camera_work_done());
  ASSERT_FALSE(win->manager->get_session("CAM1")->is_running());
  auto& dialog =
      dynamic_cast<PixelCorrection_Settings&>(*win->settings_widgets_mono.at("pixelCorrection"));
  dialog.prepare_and_show();
  QSpinBox* spin = win->pp_tab->ompThreadSpin;
  const int wanted = spin->value() == 1 ? std::min(2, spin->maximum()) : 1;
  FrameSource other(std::chrono::seconds(3));
  spin->setValue(wanted);
  ASSERT_TRUE(other.stop(std::chrono::seconds(30)));
  // The camera's last frame, not taken by its worker before it stopped.
  win->manager->session_frame("CAM1")->received.store(1);
  {
    const TimeLimit limit(std::chrono::seconds(60),
                          "The preview frame waited for the count change");
    QTest::mouseClick(dialog.capture_button, Qt::LeftButton);
  }
  EXPECT_TRUE(dialog.status_label->text().startsWith("Frame captured"))
      << dialog.status_label->text().toStdString();
  EXPECT_EQ(omp_runtime::get_max_threads(), wanted);
  dialog.close();
}

TEST_F(SpeedTestWindow, ASweepShowsResultsAndPutsTheCountBack) {
  win_();
  MessageRecorder messages;  // none expected; recorded so a failure does not hang
  win->_speed_test_warmup_sec = 0.02;
  win->_speed_test_measure_sec = 0.05;
  win->pp_tab->ompThreadSpin->setValue(1);
  QString results_title;
  int rows = -1;
  QTimer closer;  // the results dialog runs modally: read it, then close it
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* d = qobject_cast<SpeedTestResultsDialog*>(QApplication::activeModalWidget())) {
      results_title = d->windowTitle();
      rows = d->table->rowCount();
      d->accept();
    }
  });
  closer.start(5);
  win->_on_run_speed_test();
  EXPECT_FALSE(win->pp_tab->speedTestButton->isEnabled());
  EXPECT_FALSE(win->pp_tab->ompThreadSpin->isEnabled());
  ASSERT_TRUE(wait_for([&] { return win->pp_tab->speedTestButton->isEnabled(); }));
  EXPECT_EQ(results_title, "Pipeline Speed Test Results");
  EXPECT_EQ(rows, int(build_thread_ladder().size()));
  EXPECT_EQ(win->pp_tab->ompThreadSpin->value(), 1);
  EXPECT_EQ(omp_runtime::get_max_threads(), 1);
  EXPECT_TRUE(win->pp_tab->speedTestProgress->isHidden());
  for (const auto& m : messages.shown) ADD_FAILURE() << m.title.toStdString() << ": " << m.message.toStdString() << " " << m.detail.toStdString();
}

TEST_F(SpeedTestWindow, ClosingMidSweepCancelsAndJoinsIt) {
  win_();
  camera();
  const auto session = win->manager->get_active_session();
  stream(win->centerTabWidget->get_camera_widget("CAM1"), "CAM1");
  win->_speed_test_warmup_sec = 0.05;
  win->_speed_test_measure_sec = 600.0;  // never ends by itself
  const ScopedConfirm yes([](auto...) { return true; });
  win->_on_run_speed_test();
  ASSERT_TRUE(wait_for([&] { return session->pause_frame_processing(); }));
  close_window();
  EXPECT_FALSE(session->pause_frame_processing());
}

}  // namespace
}  // namespace pelorix::gui::testing
