/*
 * Measures how many frames per second a processing chain reaches at each thread count of a ladder,
 * then derives speed-up and efficiency from the figures. run() chooses between the session of a
 * running Manager and a private Manager with a synthetic camera. Both ways go through sweep(),
 * which calls a measuring function per count; that function sets the thread pools, warms up and
 * counts passes in run_passes(). Failures and cancellation travel as exceptions, so scoped objects
 * undo pauses and sessions on the way out before run() turns the exception into the error signal.
 */
#include "GUI/speed_test_worker.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include "cameras/synth_camera.hpp"
#include "common/errors.hpp"
#include "core/manager.hpp"
#include "tools/omp_runtime.hpp"
#include "tools/opencv_runtime.hpp"

namespace pelorix::gui {
namespace {

// Read from the steady clock, so a change of the system time cannot stretch or cut a measuring
// window. Only differences between two readings mean anything.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Both libraries get the same count, as a pass may use either; setting one alone would mix two
// thread counts in one figure.
void set_thread_pools(int threads) {
  omp_runtime::set_num_threads(threads);
  opencv_runtime::set_num_threads(threads);
}

// Holds a session's own processing paused and puts the flag back as it was.
class SessionPause {
 public:
  // The old flag is read in the initialiser list, before the body sets it, so a session that was
  // already paused stays paused afterwards.
  explicit SessionPause(LiveSession& s) : session_(s), previous_(s.pause_frame_processing()) {
    session_.set_pause_frame_processing(true);
  }
  ~SessionPause() { session_.set_pause_frame_processing(previous_); }
  SessionPause(const SessionPause&) = delete;
  SessionPause& operator=(const SessionPause&) = delete;

 private:
  LiveSession& session_;
  bool previous_;
};

std::string text_of(const std::exception& e) { return e.what(); }

}  // namespace

// Tally of one run_passes() call. A pass that found no frame and gave no error is counted in
// neither field.
struct SpeedTestWorker::Passes {
  int64_t processed = 0;
  int64_t failed = 0;
  std::string last_error;

  // A count at which every pass that ran failed reports that failure rather
  // than a frame rate of 0.
  void raise_if_all_failed() const {
    // With 0 processed and 12 failed this throws the last error; with 1 processed and 11 failed
    // the rate stands on the one good pass. With both at 0 nothing is thrown and the rate is 0.
    if (processed == 0 && failed > 0) throw RuntimeError(last_error);
  }
};

std::vector<int> build_thread_ladder(std::optional<int> hw_concurrency) {
  const int hw = hw_concurrency && *hw_concurrency != 0 ? *hw_concurrency
                                                        : omp_runtime::get_hw_concurrency();
  // The set sorts the counts and drops duplicates: 6 processors give 1, 2, 4, 6, and 8 give 1, 2,
  // 4, 8 with no second 8. A negative argument leaves the ladder empty, which both sweeps answer
  // with an empty result.
  std::set<int> candidates{1, 2, 4, 8, hw};
  std::vector<int> ladder;
  for (int c : candidates)
    if (c >= 1 && c <= hw) ladder.push_back(c);
  return ladder;
}

Dict snapshot_pipeline_config(const Manager& m) {
  // Keeps the order of the pipeline's steps, since the synthetic sweep adds them in list order.
  // Without a pipeline the list stays empty.
  List pp_types;
  if (const auto& pipeline = m.pipeline())
    for (const auto& key : pipeline->pp_types()) pp_types.emplace_back(key);
  Dict pp_settings;
  for (const auto& [key, entry] : *m.pp_settings())
    pp_settings.set(key, entry.is_dict() ? Value(Dict(entry.as_dict())) : entry);
  bool clr_mode = false;
  // A Manager that cannot tell its colour mode must not prevent the snapshot; the mode then stays
  // false.
  try {
    clr_mode = m.clr();
  } catch (...) {
  }
  int64_t width = _DEFAULT_WIDTH, height = _DEFAULT_HEIGHT;
  try {
    if (const auto& camera = m.camera()) {
      const int64_t cw = camera->width(), ch = camera->height();
      // Width and height are taken together or not at all: a camera reporting 0 x 1080 leaves the
      // default pair, never a mix of both.
      if (cw > 0 && ch > 0) {
        width = cw;
        height = ch;
      }
    }
  } catch (...) {
  }
  return Dict{{"pp_types", std::move(pp_types)},
              {"pp_settings", std::move(pp_settings)},
              {"clr_mode", clr_mode},
              {"width", width},
              {"height", height}};
}

void add_derived_values(List& results) {
  if (results.empty()) return;
  // The first record is the reference, so the ladder's order matters. With 50 fps at 1 thread and
  // 150 fps at 4, the second record gets speed-up 3.0 and efficiency 3.0 / 4 = 0.75. A baseline of
  // 0 makes both values 0 instead of dividing by it.
  const double baseline = results.front().as_dict().at("fps").to_double("fps");
  for (Value& v : results) {
    Dict& r = v.as_dict();
    const double fps = r.at("fps").to_double("fps");
    const int64_t threads = r.at("threads").to_int("threads");
    const double speedup = baseline > 0.0 ? fps / baseline : 0.0;
    r.set("speedup", speedup);
    r.set("efficiency", threads > 0 ? speedup / double(threads) : 0.0);
  }
}

SpeedTestWorker::SpeedTestWorker(Dict snapshot, std::vector<int> ladder,
                                 log::Logger parent_logger, double warmup_sec,
                                 double measure_sec, std::shared_ptr<Manager> live_manager,
                                 std::optional<std::string> live_serial)
    : QObject(nullptr),
      _snapshot(std::move(snapshot)),
      _ladder(std::move(ladder)),
      _warmup_sec(warmup_sec),
      _measure_sec(measure_sec),
      _logger(parent_logger ? std::move(parent_logger) : log::get("speed_test")),
      _live_manager(std::move(live_manager)),
      _live_serial(std::move(live_serial)) {
  // Queued signals copy their arguments by registered type name, so the list type must be known
  // before finished is first emitted. The static makes the registration happen once per process.
  static const int registered = qRegisterMetaType<pelorix::List>("pelorix::List");
  (void)registered;
}

SpeedTestWorker::~SpeedTestWorker() = default;

void SpeedTestWorker::check_cancelled() const {
  // Throwing, rather than returning a flag, leaves a sweep from any depth while the destructors on
  // the way still restore the session.
  if (cancelled_.load()) throw RuntimeError("Speed test cancelled");
}

void SpeedTestWorker::run() {
  try {
    // The live sweep needs a Manager and a non-empty serial; if either is missing the synthetic
    // one runs.
    List results = _live_manager && _live_serial && !_live_serial->empty() ? _run_live_sweep()
                                                                            : _run_sweep();
    emit finished(results);
  } catch (const std::exception& e) {
    // Logging and emitting may throw too, and an exception must not leave a slot called by Qt's
    // event loop.
    try {
      if (!cancelled_.load()) _logger->error("Speed test failed: {}", e.what());
      emit error(QString::fromStdString(text_of(e)));
    } catch (...) {
    }
  } catch (...) {
    emit error(QStringLiteral("Speed test failed"));
  }
  // Reached after success and failure alike. The sweep's own cleanup has already used the private
  // Manager by now.
  _test_manager.reset();
}

SpeedTestWorker::Passes SpeedTestWorker::run_passes(Manager& manager, LiveSession& session,
                                                    double seconds, bool yield_on_miss) {
  Passes passes;
  // The deadline is looked at between passes only, so the last pass may end after it. Callers
  // therefore divide by the time that really went by, not by `seconds`.
  const double deadline = now_seconds() + seconds;
  std::string error;
  while (now_seconds() < deadline) {
    check_cancelled();
    // The string is reused, and its being non-empty is what marks a failure; text left from an
    // earlier pass would turn a mere miss into one.
    error.clear();
    if (manager.run_pipeline_benchmark(session, &error)) {
      ++passes.processed;
    } else if (!error.empty()) {
      ++passes.failed;
      passes.last_error = error;
    } else if (yield_on_miss) {
      std::this_thread::yield();
    }
  }
  return passes;
}

List SpeedTestWorker::sweep(const std::function<double(int)>& measure) {
  List results;
  const size_t total = _ladder.size();
  for (size_t i = 0; i < total; ++i) {
    check_cancelled();
    const int threads = _ladder[i];
    // The percentage counts finished steps: a ladder of four reports 0, 25, 50 and 75. The sweeps
    // emit 100 themselves once the derived values are in.
    emit progress(int(100 * i / total), QString("Testing %1 thread(s)... (%2/%3)")
                                            .arg(threads)
                                            .arg(i + 1)
                                            .arg(total));
    const double fps = measure(threads);
    results.emplace_back(Dict{{"threads", int64_t{threads}}, {"fps", fps}});
  }
  return results;
}

// ---------------------------------------------------------------- live sweep

List SpeedTestWorker::_run_live_sweep() {
  if (_ladder.empty()) return {};
  Manager& manager = *_live_manager;
  const LiveSessionPtr session = manager.get_session(*_live_serial);
  if (!session)
    throw RuntimeError("Speed test (live): session '" + *_live_serial +
                       "' not found in live Manager — was it torn down before the sweep started?");

  // Waits at most 0.3 s for the counter to move, and does so before the session is paused, so the
  // check sees it in normal operation.
  const int64_t start = session->frame_count.load();
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min(0.3, _warmup_sec)));
  if (session->frame_count.load() == start)
    throw RuntimeError(
        "Speed test (live): camera is not producing frames (frame_count did not advance during "
        "warmup). Make sure the live view is running with a non-zero FPS, or stop the session "
        "to use the synthetic-camera fallback.");

  List results;
  {
    // The inner scope ends the pause before the results are worked on, and also when a measurement
    // throws.
    const SessionPause pause(*session);
    results = sweep([&](int threads) { return _measure_one_live(manager, *session, threads); });
  }
  add_derived_values(results);
  emit progress(100, QStringLiteral("Done"));
  return results;
}

double SpeedTestWorker::_measure_one_live(Manager& manager, LiveSession& session, int threads) {
  set_thread_pools(threads);
  // The tally is dropped: these passes, 0.2 s at most, only let the new thread count settle before
  // timing starts.
  run_passes(manager, session, std::min(0.2, _warmup_sec), false);
  const double t0 = now_seconds();
  const Passes passes = run_passes(manager, session, _measure_sec, false);
  // The floor of 1e-6 s keeps the division defined. If a 2.0 s window ends at 2.05 s with 123
  // passes, the rate is 123 / 2.05 = 60 fps.
  const double elapsed = std::max(now_seconds() - t0, 1e-6);
  passes.raise_if_all_failed();
  return double(passes.processed) / elapsed;
}

// ---------------------------------------------------------------- synthetic sweep

int64_t SpeedTestWorker::_run_for(LiveSession& session, double duration_sec) {
  if (duration_sec <= 0.0) return 0;
  // Failures are dropped here, which suits a warm-up; _measure_one() calls run_passes() itself
  // because it must see them.
  return run_passes(*_test_manager, session, duration_sec, true).processed;
}

double SpeedTestWorker::_measure_one(LiveSession& session, int threads) {
  set_thread_pools(threads);
  _run_for(session, std::min(0.2, _warmup_sec));
  const double t0 = now_seconds();
  const Passes passes = run_passes(*_test_manager, session, _measure_sec, true);
  const double elapsed = std::max(now_seconds() - t0, 1e-6);
  passes.raise_if_all_failed();
  return double(passes.processed) / elapsed;
}

void SpeedTestWorker::_apply_pp_settings_snapshot(const Dict& snapshot) {
  const Value* source = snapshot.get("pp_settings");
  if (!source || !source->is_dict() || source->as_dict().empty()) return;
  const Dict& existing = *_test_manager->pp_settings();
  if (existing.empty()) return;
  Dict basic;
  if (const Value* b = existing.get("basic"); b && b->is_dict()) basic = b->as_dict();
  // These point into the local copy `basic`, so they stay valid whatever set_pp_settings() does to
  // the Manager's own settings.
  const Value* mono = basic.get("mono_image_size");
  const Value* rgb = basic.get("rgb_image_size");
  Dict overlay;
  for (const auto& [key, entry] : source->as_dict()) {
    // Only entries the private Manager already has are overlaid. Their image sizes are replaced by
    // those of its own `basic` entry, so the live camera's sizes do not carry over.
    if (!existing.contains(key) || !entry.is_dict()) continue;
    Dict copy = entry.as_dict();
    if (mono && copy.contains("mono_image_size")) copy.set("mono_image_size", *mono);
    if (rgb && copy.contains("rgb_image_size")) copy.set("rgb_image_size", *rgb);
    overlay.set(key, std::move(copy));
  }
  if (overlay.empty()) return;
  try {
    _test_manager->set_pp_settings(overlay);
  } catch (const std::exception& e) {
    _logger->error(
        "Speed test: failed to overlay pp_settings snapshot — continuing with defaults: {}",
        e.what());
  }
}

List SpeedTestWorker::_run_sweep() {
  if (_ladder.empty()) return {};
  _test_manager = std::make_shared<Manager>(_logger);
  Manager& m = *_test_manager;
  // The private session goes whatever happens.
  struct Destroy {
    // Declared before the session pointer and therefore destroyed after it. A throw from this
    // destructor would end the program, hence the catch and log.
    SpeedTestWorker& w;
    ~Destroy() {
      try {
        if (w._test_manager) w._test_manager->destroy_session(_TEST_SERIAL);
      } catch (const std::exception& e) {
        w._logger->error("Speed test: failed to destroy session during cleanup: {}", e.what());
      }
    }
  } destroy{*this};

  auto size_of = [&](const char* key, int64_t fallback) {
    const Value* v = _snapshot.get(key);
    // A missing, non-numeric, zero or negative size falls back to the default.
    const int64_t n = v && v->is_number() ? v->to_int(key) : 0;
    return n > 0 ? n : fallback;
  };
  const int64_t width = size_of("width", _DEFAULT_WIDTH);
  const int64_t height = size_of("height", _DEFAULT_HEIGHT);
  m.add_synth_camera(_TEST_SERIAL, width, height, 9999, "gradient");
  const LiveSessionPtr session = m.create_session(_TEST_SERIAL);
  if (!session)
    throw RuntimeError(
        "Failed to create speed-test session — Manager.create_session returned None");

  try {
    // A failed cast throws into the handler just below: the sweep goes on with the camera's own
    // rate and logs that the figures may be limited.
    auto synth = std::dynamic_pointer_cast<SynthCamera>(session->camera());
    if (!synth) throw RuntimeError("the session's camera is not a synthetic camera");
    synth->set_fps(1000000);
  } catch (const std::exception& e) {
    _logger->error(
        "Speed test: failed to uncap SynthCamera fps — measurement may be rate-limited: {}",
        e.what());
  }
  const Value* clr = _snapshot.get("clr_mode");
  if (clr && clr->truthy()) {
    try {
      m.set_clr(true);
    } catch (const std::exception& e) {
      _logger->error("Speed test: failed to enable color mode, continuing in mono: {}", e.what());
    }
  }
  _apply_pp_settings_snapshot(_snapshot);
  if (const Value* types = _snapshot.get("pp_types"); types && types->is_list()) {
    for (const Value& k : types->as_list()) {
      if (!k.is_string()) continue;
      const std::string& key = k.as_string();
      // A new session's chain is empty: `basic` is added like every step,
      // unless the session already has it.
      const std::vector<std::string> present = m.pipeline()->pp_types();
      // The chain is read again for each key, so a second `basic` in the snapshot is skipped as
      // well.
      if (key == "basic" && std::find(present.begin(), present.end(), key) != present.end())
        continue;
      bool added = false;
      try {
        // The index is the present length, so steps are appended in snapshot order. If the second
        // of three fails, the third goes in at index 1.
        added = m.add_postprocessing(key, int64_t(m.pipeline()->pp_types().size()));
      } catch (const std::exception& e) {
        _logger->error("Speed test: exception while adding PP '{}' — skipping: {}", key,
                       e.what());
      }
      if (!added) _logger->warn("Speed test: failed to add PP '{}' — skipping", key);
    }
  }

  m.start_session(_TEST_SERIAL);
  const FramePtr frame = m.session_frame(_TEST_SERIAL);
  if (!session->is_running() || !frame)
    throw RuntimeError("Speed test: the synthetic camera did not start");
  List results;
  {
    // Undoes the pause and stops a camera still running when the wait below throws. After a normal
    // stop is_running() is expected to be false and only the flag is reset.
    struct Resume {
      Manager& m;
      LiveSession& s;
      ~Resume() {
        s.set_pause_frame_processing(false);
        try {
          if (s.is_running()) m.stop_session(_TEST_SERIAL);
        } catch (...) {
        }
      }
    } resume{m, *session};
    // One whole pattern frame, then the camera stops: the passes run on that
    // frame without a driver writing beside them.
    frame->received.store(0);
    const double deadline = now_seconds() + first_frame_limit.count();
    while (frame->received.load() == 0) {
      check_cancelled();
      if (now_seconds() >= deadline)
        throw RuntimeError("Speed test: the synthetic camera delivered no frame");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m.stop_session(_TEST_SERIAL);
    // Stopping raised the pipeline's abort flag; left up, every pass would
    // end early and count nothing.
    if (const auto p = session->pipeline()) p->abort_requested = 0;
    // Set after the camera has stopped, so that the benchmark passes alone work on the kept frame.
    // The full warm-up follows once; each count then adds its own short one.
    session->set_pause_frame_processing(true);
    _run_for(*session, _warmup_sec);
    results = sweep([&](int threads) { return _measure_one(*session, threads); });
  }
  add_derived_values(results);
  emit progress(100, QStringLiteral("Done"));
  return results;
}

}  // namespace pelorix::gui
