// The settings dialog of the bad-pixel correction step: the list of bad
// pixels (row, column in sensor coordinates) with manual entry, removal and
// clearing, a single-frame preview, and detection of dead, hot and unstable
// pixels in a run of dark frames.
//
// Detection reads raw mono frames through the frame hand-off (the session's
// processing paused meanwhile), one new frame per attempt with a time-out,
// from a timer: the window stays responsive, shows progress and can be
// cancelled. Each frame is folded into a running per-pixel mean and
// variance, so a run holds two float64 planes whatever its length.
#pragma once

#include <QSize>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "GUI/settings_widgets/base.hpp"
#include "cameras/camera.hpp"

class QDoubleSpinBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace pelorix::gui {

// Running per-pixel mean and population variance of a run of frames, and the
// median/MAD outlier test on them.
class DarkFrameStatistics {
 public:
  struct Result {
    cv::Mat coords;  // K x 2 int32 (row, column), row-major order
    double median = 0.0, sigma = 0.0;
    int64_t dead = 0, hot = 0, unstable = 0;
  };

  void reset();
  // Folds one frame (8- or 16-bit, or float64, single channel) in.
  // ValueError when its size differs from the run's first frame.
  void add(const cv::Mat& frame);
  int64_t count() const { return count_; }
  const cv::Mat& mean() const { return mean_; }
  // Dead: mean below median - t sigma; hot: above median + t sigma; unstable:
  // variance above its median + t of its sigma (sigma = 1.4826 MAD, 1 when
  // the MAD is 0). Strict comparisons. Ends the run (the variance is made in
  // place of its sums).
  Result detect(double threshold_stddev);

 private:
  template <class T>
  void fold(const cv::Mat& frame);

  cv::Mat mean_, spread_;  // spread_: sum of squared deviations, then the variance
  cv::Mat scratch_;        // the medians' working copy, made at detection
  int64_t count_ = 0;
};

class PixelCorrection_Settings : public PostProcSettings_widget {
  Q_OBJECT

 public:
  PixelCorrection_Settings(
      Manager& manager, log::Logger logger, SaveCallback save_to_file,
      const QString& window_title = QStringLiteral("Bad Pixel Correction (Dead & Hot)"),
      QSize window_size = QSize(1060, 1150));
  ~PixelCorrection_Settings() override;

  // Cancels a running detection, reloads the spin boxes and the table from
  // the step's entry and shows the dialog.
  void prepare_and_show() override;
  // Refuses pixels outside the mono frame and a neighbour mode other than 4
  // or 8 before anything is written; then stores the list, the parameters and
  // the channel centres, and hides the dialog.
  bool applySettings(Dict& pp_settings) override;

  // (added, skipped): pairs already listed are skipped.
  std::pair<int, int> _load_pixels_to_table(const cv::Mat& coords,
                                            const QString& pixel_type = "Detected");
  void _update_count();
  void _on_selection_changed();
  void add_pixel();
  void remove_selected();
  void clear_all();
  // The table's pairs in display order, N x 2 int32.
  cv::Mat _get_coords_from_table() const;

  void capture_preview_frame();
  // The pipeline's display frame after one processing pass, as 8-bit grey.
  cv::Mat _get_current_frame();
  void _display_preview(const cv::Mat& frame);
  // Asks the user to cover the lens, then starts the run.
  void detect_bad_pixels();
  void _run_detection();
  // Stops a running detection; the table keeps what it had.
  void cancel_detection();
  // The statistics of a list of frames (see DarkFrameStatistics).
  cv::Mat _detect_bad_pixels(const std::vector<cv::Mat>& frames, double threshold_stddev);

  QLabel* preview_image = nullptr;
  QPushButton* capture_button = nullptr;
  QDoubleSpinBox* threshold_spin = nullptr;
  QSpinBox* frames_spin = nullptr;
  QSpinBox* neighbor_spin = nullptr;
  QProgressBar* progress_bar = nullptr;
  QPushButton* detect_button = nullptr;
  QPushButton* cancel_button = nullptr;
  QLabel* status_label = nullptr;
  QTableWidget* pixel_table = nullptr;
  QLabel* count_label = nullptr;
  QSpinBox* row_input = nullptr;
  QSpinBox* col_input = nullptr;
  QPushButton* add_button = nullptr;
  QPushButton* remove_button = nullptr;
  QPushButton* clear_button = nullptr;

  cv::Mat captured_image;
  bool detection_in_progress = false;
  // How long one attempt waits for a new frame.
  std::chrono::milliseconds frame_timeout{1500};

 protected:
  // Closing (Close, the window's button) cancels a running detection.
  void closeEvent(QCloseEvent* event) override;

 private:
  void _setup_left_panel(const Dict& entry);
  void _setup_right_panel(const Dict& entry);
  void append_row(int row, int col, const QString& type);
  void on_detection_tick();
  void next_attempt();
  void finish_detection();
  void analyse_run();

  // The run in progress.
  QTimer detection_timer_;
  DarkFrameStatistics statistics_;
  FramePtr source_;
  int frames_wanted_ = 0;
  int attempts_ = 0;
  double threshold_ = 5.0;
  bool resume_processing_ = false;
  std::chrono::steady_clock::time_point attempt_started_;
};

}  // namespace pelorix::gui
