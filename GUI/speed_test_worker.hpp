// The pipeline speed test: frames per second of the processing chain at each
// thread count of a ladder, on the running camera's own pipeline (live
// sweep) or on a private synthetic camera carrying a copy of the chain
// (synthetic sweep). The worker runs on a QThread of its own and reports
// through queued signals.
#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/value.hpp"

namespace pelorix {
class Manager;
class LiveSession;
}  // namespace pelorix

Q_DECLARE_METATYPE(pelorix::List)

namespace pelorix::gui {

inline constexpr const char* _TEST_SERIAL = "__SPEEDTEST__";
inline constexpr int64_t _DEFAULT_WIDTH = 1440;
inline constexpr int64_t _DEFAULT_HEIGHT = 1080;
inline constexpr double _WARMUP_SEC = 0.5;
inline constexpr double _MEASURE_SEC = 2.0;

// The ascending thread counts to test: 1, 2, 4, 8 and the hardware
// concurrency, those from 1 to it; none or 0 asks the processor count.
std::vector<int> build_thread_ladder(std::optional<int> hw_concurrency = std::nullopt);

// What a synthetic sweep needs of the live Manager: pp_types, pp_settings (a
// copy one level deep), clr_mode, width, height (1440 x 1080 without a
// camera of positive size).
Dict snapshot_pipeline_config(const Manager& live_manager);

// Speed-up and efficiency of each record against the first record.
void add_derived_values(List& results);

class SpeedTestWorker : public QObject {
  Q_OBJECT

 public:
  SpeedTestWorker(Dict snapshot, std::vector<int> ladder, log::Logger parent_logger = nullptr,
                  double warmup_sec = _WARMUP_SEC, double measure_sec = _MEASURE_SEC,
                  std::shared_ptr<Manager> live_manager = nullptr,
                  std::optional<std::string> live_serial = std::nullopt);
  ~SpeedTestWorker() override;

  // Asks a running sweep to stop at its next pass; it then ends with
  // error("Speed test cancelled").
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }

  // How long the synthetic sweep waits for its camera's first frame.
  std::chrono::duration<double> first_frame_limit{5.0};

 public slots:
  // One whole test; ends with exactly one of finished or error.
  void run();

 signals:
  void progress(int percent, const QString& status);
  void finished(const pelorix::List& results);
  void error(const QString& message);

 public:
  List _run_live_sweep();
  List _run_sweep();
  double _measure_one_live(Manager& manager, LiveSession& session, int threads);
  double _measure_one(LiveSession& session, int threads);
  // Frames the private Manager processed for the session in that time.
  int64_t _run_for(LiveSession& session, double duration_sec);
  void _apply_pp_settings_snapshot(const Dict& snapshot);

  Dict _snapshot;
  std::vector<int> _ladder;
  double _warmup_sec;
  double _measure_sec;
  log::Logger _logger;
  std::shared_ptr<Manager> _test_manager;
  std::shared_ptr<Manager> _live_manager;
  std::optional<std::string> _live_serial;

 private:
  struct Passes;
  // Runs benchmark passes on `session` for `seconds`; yields after a pass
  // that found no frame when `yield_on_miss`.
  Passes run_passes(Manager& manager, LiveSession& session, double seconds, bool yield_on_miss);
  // Emits the per-count progress, then measures every count of the ladder.
  List sweep(const std::function<double(int)>& measure);
  void check_cancelled() const;

  std::atomic<bool> cancelled_{false};
};

}  // namespace pelorix::gui
