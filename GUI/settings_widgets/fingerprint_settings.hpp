// The fingerprint recognition dialog (qlk_fingerprint): the recognition
// options of the step, whether the fingerprint library loads, and the
// registration of people: a worker thread captures the live display output,
// has the matcher extract minutiae, and writes each person's captures as one
// template file; the recognition steps then reload their templates.
#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GUI/settings_widgets/base.hpp"
#include "GUI/settings_widgets/fingerprint_registration.hpp"
#include "common/event.hpp"
#include "tools/fingerprint_templates.hpp"

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace pelorix::gui {

class QLKFingerprint_Settings : public PostProcSettings_widget {
  Q_OBJECT

 public:
  using LibraryLoader = std::function<std::shared_ptr<const qlk_fpmatch::QlkAfisLibrary>()>;

  QLKFingerprint_Settings(
      Manager& manager, log::Logger logger, SaveCallback save_to_file,
      const QString& window_title = QStringLiteral("QLK Fingerprint Recognition Settings"),
      QSize window_size = QSize(500, 500));
  // Stops a running registration and waits for it: its captures are saved.
  ~QLKFingerprint_Settings() override;

  void prepare_and_show() override;
  // The seven recognition keys of the entry; a registration goes on.
  bool applySettings(Dict& pp_settings) override;

  // ---- template store
  std::filesystem::path _get_fp_data_dir() const;
  void _refresh_persons_list();
  void _on_delete_clicked();
  // Every session's recognition step rereads the templates. Never throws.
  void _notify_templates_changed();

  void _update_availability_status();
  void _update_channel_state();

  // ---- registration (slots on the GUI thread)
  void _on_status_update(const QString& message, const QString& color);
  void _on_minutiae_update(int count);
  void _on_capture_complete(int total);
  void _on_registration_saved();
  void _on_registration_finished();
  void _on_capture_clicked();
  void _on_register_clicked();

  // Loads the fingerprint library: the binding's own, unless replaced (tests).
  LibraryLoader load_library;

  std::vector<Handles> handles;
  ParameterSpec parameters;
  QComboBox* channel_combo;
  QLabel* channel_label;
  QSpinBox* skip_spinbox;
  QDoubleSpinBox* hold_spinbox;
  QLabel* status_label;
  QLineEdit* name_edit;
  QLineEdit* id_edit;
  QPushButton* register_btn;
  QPushButton* capture_btn;
  QLabel* capture_count_label;
  QLabel* minutiae_count_label;
  QLabel* reg_status_label;
  QListWidget* persons_list;
  QPushButton* refresh_btn;
  QPushButton* delete_btn;

  // ---- registration state
  // ("signals" is a Qt keyword.)
  RegistrationSignals* reg_signals;
  std::thread registration_thread;
  std::atomic<bool> registration_active{false};
  std::atomic<bool> capture_requested{false};
  // The channel combo's index, copied on every change for the worker.
  std::atomic<int> channel_index{1};
  // The worker waits here between requests; holding it keeps the worker from
  // taking a request.
  std::mutex wake_mutex;
  // Captures kept by the running registration: the worker's alone until it
  // is joined.
  std::vector<fingerprint_templates::TemplateRecord> reg_data;
  int capture_count = 0;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // The display output a capture takes, read on the worker at each capture.
  using FrameSource = std::function<cv::Mat()>;
  void _registration_worker(std::string name, int64_t user_id, FrameSource frame_source,
                            std::filesystem::path folder, LibraryLoader loader,
                            std::shared_ptr<Event> done);
  // Waits up to `limit` for the worker to end; joins it and delivers its
  // last signals when it did. True when no worker runs any more.
  bool wait_for_worker(std::chrono::duration<double> limit);
  void stop_registration();

  std::condition_variable wake_;
  std::shared_ptr<Event> worker_done_;
};

}  // namespace pelorix::gui
