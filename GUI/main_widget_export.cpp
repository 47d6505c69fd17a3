// SDK export: the active camera's settings and chain packaged as a
// standalone SDK into a new dated folder of a folder the user picks. The
// settings are copied on the GUI thread; the packaging (with the chain's
// compile) runs on the export thread and reports its end through a queued
// signal.
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>

#include "GUI/docks/settings_dock/app_tab.hpp"
#include "GUI/file_dialogs.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/sdk_export_relay.hpp"
#include "package_root.hpp"
#include "postproc/compiled_pipeline_pp.hpp"
#include "tools/build_pipeline/sdk_packager.hpp"

namespace fs = std::filesystem;

namespace pelorix::gui {

void Pelorix_GUI::export_app() {
  const fs::path start = sdk_packager::default_sdk_output_dir();
  fs::create_directories(start);
  const QString chosen = ask_directory(this, "Select Output Directory for SDK Package",
                                       QString::fromStdString(start.string()));
  if (chosen.isEmpty()) return;
  emit _export_signals->started("Exporting SDK...");
  _export_worker(chosen);
}

void Pelorix_GUI::_export_worker(const QString& output_dir) {
  // Everything the thread needs, taken now: it never reads the window or
  // the Manager.
  Dict settings = _build_compiler_settings();
  const Dict camera = *manager->camera_settings();
  if (!camera.empty()) settings.set("camera", camera);
  sdk_packager::PackageOptions options;
  options.build_helper = build_helper_path.empty()
                             ? package::INSTALL_ROOT() / "pelorix_build_pipeline"
                             : build_helper_path;
  options.package_dir = package::PELORIX_DIR();
  _export_cancel = std::make_shared<std::atomic<bool>>(false);
  options.cancel = _export_cancel;
  std::shared_ptr<SdkExportRelay> relay(new SdkExportRelay(),
                                        [](SdkExportRelay* r) { r->deleteLater(); });
  connect(relay.get(), &SdkExportRelay::finished, _export_signals.get(),
          &_ExportSignals::finished, Qt::QueuedConnection);
  const log::Logger log = logger;
  const fs::path out = output_dir.toStdString();
  _export_thread = std::make_unique<DaemonThread>(
      "SDK-export", [relay, log, out, settings, camera, options] {
        fs::path dir;
        // A refused export leaves no empty folder behind; one that got as
        // far as writing files keeps them for the reason.
        const auto drop_if_empty = [&] {
          std::error_code ec;
          if (!dir.empty() && fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
        };
        try {
          dir = sdk_packager::make_timestamped_subdir(out);
          const bool success =
              sdk_packager::package_sdk_from_settings(dir, settings, camera, "pipeline_live", options);
          if (!success) drop_if_empty();
          emit relay->finished(success, success ? QString::fromStdString("Export complete (" +
                                                                         dir.filename().string() + ")")
                                                : QString("Export failed"));
        } catch (const std::exception& e) {
          drop_if_empty();
          emit relay->finished(false, QString::fromStdString(e.what()));
          log->error("SDK export error: {}", e.what());
        }
      });
}

void Pelorix_GUI::_on_export_started(const QString& msg) {
  run_action("_on_export_started", [&] {
    app_tab->set_export_running(true);
    app_tab->export_app_button->setEnabled(false);
    app_tab->export_status_label->setText(msg);
    statusBar()->showMessage(msg);
  });
}

void Pelorix_GUI::_on_export_finished(bool success, const QString& msg) {
  run_action("_on_export_finished", [&] {
    app_tab->set_export_running(false);
    app_tab->export_app_button->setEnabled(true);
    app_tab->export_status_label->setText(msg);
    statusBar()->showMessage(msg, 8000);
    logger->info("Export result: {}", msg.toStdString());
    if (!success) return;
    try {
      compiled_pipeline_pp->scan();
      _refresh_compiled_pp_in_sessions();
    } catch (const std::exception& e) {
      logger->warn("Post-export compiled-pipeline rescan failed: {}", e.what());
    }
  });
}

}  // namespace pelorix::gui
