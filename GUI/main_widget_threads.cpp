// Thread pools and the speed test: the stored thread count restored at
// start-up; a change of the spin box applied at once and stored; the speed
// test run on a worker thread with its progress, results and recommended
// count.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>

#include "GUI/docks/settings_dock/postproc_tab.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/speed_test_worker.hpp"
#include "GUI/widgets/confirmation_dialog.hpp"
#include "GUI/widgets/message_window.hpp"
#include "GUI/widgets/speed_test_results_dialog.hpp"
#include "GUI/windows/tool_window.hpp"
#include "postproc/wiener_fft.hpp"
#include "tools/omp_runtime.hpp"
#include "tools/opencv_runtime.hpp"

namespace pelorix::gui {
namespace {

// Read by the restore at start-up and written by each change, so both must use this one key.
constexpr const char* kThreadsKey = "pipeline/omp_num_threads";

// Gives both pools the same count; n is passed on as it is, so callers bring it into range first.
void apply_thread_count(int n) {
  omp_runtime::set_num_threads(n);
  opencv_runtime::set_num_threads(n);
}

}  // namespace

// Takes the count from the settings, or the OpenMP runtime's current maximum when none is
// readable, and keeps it within 1 and the hardware concurrency: a stored 64 on a machine with 16
// threads becomes 16.
void Pelorix_GUI::_restore_omp_threads() {
  const QVariant stored = user_setting(kThreadsKey);
  const int count = stored_thread_count(stored, omp_runtime::get_max_threads(),
                                        omp_runtime::get_hw_concurrency());
  apply_thread_count(count);
  {
    // The pools already have this count; without the blocker the spin box would announce it as a
    // user's change.
    const QSignalBlocker block(pp_tab->ompThreadSpin);
    pp_tab->ompThreadSpin->setValue(count);
  }
  const std::string framework =
      opencv_runtime::get_parallel_framework().value_or("none (sequential)");
  logger->info("Thread pools restored: vcomp={}, OpenCV={} (backend={})", count, count,
               framework);
}

void Pelorix_GUI::_on_omp_threads_changed(int n) {
  // In force at once: the frames in progress go on, neither pool is remade.
  apply_thread_count(n);
  // Stored with every change, so the next start restores the last count applied here.
  store_user_setting(kThreadsKey, n);
  logger->info("Thread pools: vcomp={}, OpenCV={}", n, n);
}

// Runs in three stages: checks that may still return with nothing changed, then the locking of the
// controls, then the wiring and start of the worker thread. The outcome comes back through
// _on_speed_test_finished or _on_speed_test_error, and both undo the locking through
// _restore_speed_test_ui.
void Pelorix_GUI::_on_run_speed_test() {
  // The pointer stays set until the thread has finished, so a second request during a run is
  // ignored.
  if (_speed_test_thread) return;
  LiveSessionPtr session;
  // A lookup that throws leaves session null, and the test then runs as if no camera were live.
  try {
    session = manager->get_active_session();
  } catch (...) {
  }
  const bool live = session && session->is_running();
  if (live &&
      !ConfirmationDialog::confirm(
          this, "Speed Test — Live Camera Active",
          "The speed test will sweep thread counts on your actual running pipeline. To measure "
          "the pipeline itself (and not the camera frame rate), your live view will pause for "
          "~15 seconds while each thread count is tested. The camera keeps running in the "
          "background; the preview and your thread-spinner value will be restored when the "
          "test finishes.\n\nContinue?"))
    return;

  Dict snapshot = snapshot_pipeline_config(*manager);
  const std::vector<int> ladder = build_thread_ladder();
  // Must come before the controls are locked: this return does not go through
  // _restore_speed_test_ui.
  if (ladder.empty()) {
    MessageWindow::warning(this, "Speed Test",
                           "Unable to determine hardware concurrency — no thread counts to sweep.");
    return;
  }
  // Kept because the sweep changes the pools; _restore_speed_test_ui applies this count again and
  // empties the optional.
  _speed_test_prev_threads = pp_tab->ompThreadSpin->value();
  pp_tab->speedTestButton->setEnabled(false);
  // A change made during the sweep would set the pools to a count other than the one being
  // measured.
  pp_tab->ompThreadSpin->setEnabled(false);
  pp_tab->speedTestProgress->setValue(0);
  pp_tab->speedTestProgress->show();
  pp_tab->speedTestStatus->setText("Starting speed test...");
  pp_tab->speedTestStatus->show();

  auto* thread = new QThread(this);
  // The worker has no parent because Qt does not move an object with a parent to another thread.
  // It gets the manager and the serial number only for a live session.
  auto* worker = new SpeedTestWorker(std::move(snapshot), ladder, logger, _speed_test_warmup_sec,
                                     _speed_test_measure_sec, live ? manager : nullptr,
                                     live ? session->serial_number() : std::nullopt);
  worker->moveToThread(thread);
  connect(thread, &QThread::started, worker, &SpeedTestWorker::run);
  // With this window as the receiver, the lambdas are queued to the GUI thread, where the widgets
  // may be touched.
  connect(worker, &SpeedTestWorker::progress, this, [this](int percent, const QString& status) {
    run_quietly("_on_speed_test_progress", [&] { _on_speed_test_progress(percent, status); });
  });
  connect(worker, &SpeedTestWorker::finished, this, [this](const List& results) {
    run_action("_on_speed_test_finished", [&] { _on_speed_test_finished(results); });
  });
  connect(worker, &SpeedTestWorker::error, this, [this](const QString& message) {
    run_action("_on_speed_test_error", [&] { _on_speed_test_error(message); });
  });
  // Either outcome ends the thread's event loop. The thread's own finished signal then has the
  // worker and the thread deleted and the two pointers cleared, so the next test can start.
  connect(worker, &SpeedTestWorker::finished, thread, &QThread::quit);
  connect(worker, &SpeedTestWorker::error, thread, &QThread::quit);
  connect(thread, &QThread::finished, worker, &QObject::deleteLater);
  connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  connect(thread, &QThread::finished, this, [this] { _clear_speed_test_refs(); });
  _speed_test_thread = thread;
  _speed_test_worker = worker;
  logger->info("Speed test: starting sweep across {} thread counts", ladder.size());
  thread->start();
}

void Pelorix_GUI::_on_speed_test_progress(int percent, const QString& status) {
  pp_tab->speedTestProgress->setValue(percent);
  pp_tab->speedTestStatus->setText(status);
}

// The earlier count is back in force before the dialog opens, so closing the dialog without
// applying anything leaves the user's setting as it was.
void Pelorix_GUI::_on_speed_test_finished(const List& results) {
  _restore_speed_test_ui();
  if (results.empty()) {
    MessageWindow::warning(this, "Speed Test", "Speed test produced no results.");
    return;
  }
  SpeedTestResultsDialog dialog(results, this);
  connect(&dialog, &SpeedTestResultsDialog::applyBest, this, [this](int n) {
    run_action("_on_apply_best_threads", [&] { _on_apply_best_threads(n); });
  });
  // Blocks until the dialog closes; applyBest is handled meanwhile, while the dialog on the stack
  // still exists.
  dialog.exec();
}

void Pelorix_GUI::_on_speed_test_error(const QString& message) {
  _restore_speed_test_ui();
  MessageWindow::critical(this, "Speed Test Failed", "The speed test could not complete.",
                          message);
}

// Shared by success, failure and shutdown. The remembered count is used once: a later call finds
// the optional empty and leaves the pools and the stored setting alone.
void Pelorix_GUI::_restore_speed_test_ui() {
  pp_tab->speedTestProgress->hide();
  pp_tab->speedTestStatus->hide();
  pp_tab->speedTestButton->setEnabled(true);
  pp_tab->ompThreadSpin->setEnabled(true);
  if (_speed_test_prev_threads) {
    // The sweep left both pools at its last count: the earlier one is
    // applied again even when the spin box still shows it.
    {
      // Blocked so that the call below is the only one to apply the count, whether or not the
      // shown value changes.
      const QSignalBlocker block(pp_tab->ompThreadSpin);
      pp_tab->ompThreadSpin->setValue(*_speed_test_prev_threads);
    }
    _on_omp_threads_changed(pp_tab->ompThreadSpin->value());
  }
  _speed_test_prev_threads.reset();
}

// Limits the recommendation to what the spin box accepts: 40 with a maximum of 16 becomes 16.
// Signals stay on here, since the spin box's change is what carries the count to the pools; an
// equal value needs nothing, as the restore has just applied it.
void Pelorix_GUI::_on_apply_best_threads(int n) {
  const int count = std::clamp(n, 1, pp_tab->ompThreadSpin->maximum());
  pp_tab->ompThreadSpin->setValue(count);
  _speed_test_prev_threads.reset();
  logger->info("Speed test: applied recommended thread count: {}", count);
}

// Only forgets the pointers; deleting the objects is left to the deleteLater connections or to
// _end_background_work.
void Pelorix_GUI::_clear_speed_test_refs() {
  _speed_test_thread = nullptr;
  _speed_test_worker = nullptr;
}

// Stops the speed test first, then gives the export, the image writer and the compile analysis a
// limited time each, and writes the settings last. It may be called again: planning is given up
// and the settings are flushed on the first call only.
void Pelorix_GUI::_end_background_work() {
  const bool first = !std::exchange(closing_, true);
  // FFTW measuring plans for a new size holds the planner for seconds: a
  // build waiting for it, and the program's exit, would wait as long.
  if (first) fftw_runtime::give_up_planning();
  // The guarded pointers turn null if the deferred deletion gets there first, and the deletes
  // below then do nothing.
  if (QPointer<QThread> thread = _speed_test_thread) {
    QPointer<QObject> worker = _speed_test_worker;
    if (worker) {
      // Cut off before cancelling, so that results or errors emitted from here on open no dialog
      // in a closing window.
      worker->disconnect(this);
      if (auto* w = qobject_cast<SpeedTestWorker*>(worker.data())) w->cancel();
    }
    thread->quit();
    // Has no time limit: it returns once run has come back to the event loop and quit has taken
    // effect. Only then may the objects be deleted from this thread.
    thread->wait();
    delete worker.data();
    delete thread.data();
    // Done by hand because the lambda that normally does it is queued to this thread, which was
    // blocked in the wait.
    _clear_speed_test_refs();
    _restore_speed_test_ui();
  }
  // The flag is raised before the join, so the export has the whole 30 seconds to notice it.
  if (_export_cancel) _export_cancel->store(true);
  if (_export_thread && _export_thread->is_alive() &&
      !_export_thread->join_for(std::chrono::seconds(30)))
    logger->warn("SDK export still running at close; it ends on its own");
  // Captures asked for are all written.
  if (_image_work && !_image_work->finish(std::chrono::seconds(30), true))
    logger->warn("An image is still being written at close; it ends on its own");
  if (_compile_work && !_compile_work->finish(std::chrono::seconds(10)))
    logger->warn("A compile analysis still runs at close; it ends on its own");
  _end_compile();
  _drop_pipeline_builds();
  // Every save is on disk before the window goes, the window places and the
  // thread count included.
  if (first) {
    // Stays at the end because _restore_speed_test_ui above may store the thread count once more.
    _close_settings_file();
    flush_user_settings();
  }
}

}  // namespace pelorix::gui
