// The main window's construction, show, close and destruction, its log hook,
// the guards every slot runs under, and the stand-alone entry.
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <filesystem>

#include "GUI/docks/settings_dock/settings_dock.hpp"
#include "GUI/gui_post.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/session_signal_bridge.hpp"
#include "GUI/theme.hpp"
#include "GUI/widgets/camera_tab_container.hpp"
#include "GUI/widgets/camera_view_widget.hpp"
#include "GUI/widgets/input_dialog.hpp"
#include "GUI/widgets/message_window.hpp"
#include "GUI/widgets/undocked_camera_window.hpp"
#include "GUI/windows/help_window.hpp"
#include "GUI/windows/logging_window.hpp"
#include "GUI/windows/splash_window.hpp"
#include "package_root.hpp"
#include "tools/settings_file/settings_check.hpp"

namespace fs = std::filesystem;

namespace pelorix::gui {

namespace {

constexpr size_t kLogFileBytes = 5242880;
constexpr int kLogFileBackups = 2;
// How long the window's end waits for a discovery still running: one about
// to end lets the Manager go with the window; one held in a driver is left
// to end with the process, which does not wait for it.
constexpr std::chrono::seconds kDiscoveryJoinLimit{1};

void build_dialogs(Pelorix_GUI& win, const std::vector<StepDialogClasses>& table, bool bind_key) {
  const SaveCallback save = [&win](std::function<void()> written) {
    win.save_settings(std::move(written));
  };
  for (const auto& row : table) {
    const std::string key(row.key);
    auto make = [&](std::string_view class_name) {
      auto dialog = make_step_dialog(class_name, bind_key ? row.key : std::string_view(),
                                     *win.manager, win.logger, save);
      return dialog;
    };
    win.settings_widgets_mono[key] = make(row.mono);
    win.settings_widgets_clr[key] = make(row.color);
  }
}

}  // namespace

const std::vector<StepDialogClasses>& MAPPING_APP_TO_WIDGET() {
  static const std::vector<StepDialogClasses> table = {{"superResolution", "", ""}};
  return table;
}

const std::vector<std::pair<std::string_view, std::string_view>>&
Pelorix_GUI::_COMPILE_PHASE_LABELS() {
  static const std::vector<std::pair<std::string_view, std::string_view>> labels = {
      {"analyze", "Analyzing pipeline..."},
      {"codegen", "Generating C source..."},
      {"compile_baseline", "Compiling baseline objects..."},
      {"compile_avx2", "Compiling AVX2 objects..."},
      {"link", "Linking pipeline DLL..."},
      {"copy_deps", "Copying runtime dependencies..."},
      {"manifest", "Writing manifest..."},
      {"done", "Compile complete"},
  };
  return labels;
}

Pelorix_GUI::Pelorix_GUI(SplashWindow* splash, ManagerFactory make_manager)
    : QMainWindow(nullptr), _splash(splash) {
  // Logging: the log window's handler and the rotating file.
  logger = log::get();
  log::set_level(spdlog::level::debug);
  logHandler = std::make_unique<QLogHandler>();
  const fs::path folder = log_folder();
  fs::create_directories(folder);
  LogFile log_file = open_log_file(folder, kLogFileBytes, kLogFileBackups, logHandler->sink());
  log_file_path = log_file.path;
  logFileHhandler = std::move(log_file.sink);
  log::add_sinks_with_earlier_warnings({logHandler->sink(), logFileHhandler});
  // The file outlives the window: the program's last lines come after it.
  log::keep_as_log_file(logFileHhandler);
  connect(logHandler.get(), &QLogHandler::logSignal, this, &Pelorix_GUI::print_log);
  if (!log_file.problem.empty()) logger->warn("{}", log_file.problem);
  if (!log_file_path.empty()) logger->info("Log file: {}", log_file_path.string());

  manager = make_manager ? make_manager(logger) : std::make_shared<Manager>(logger);
  _gui_anchor = make_shared_qobject<QObject>();
  _check_settings_file();

  N_captured = 0;
  captured_image = cv::Mat(1440, 1080, CV_8UC1, cv::Scalar(50));
  N_saved_imgs = 0;

  save_image_path = package::SAVE_IMAGE_PATH();
  std::error_code ec;
  if (!fs::is_directory(save_image_path, ec)) {
    if (fs::create_directories(save_image_path, ec); ec)
      logger->error("Failed to create image save directory: {}", ec.message());
    else
      logger->info("Created image save directory: {}", save_image_path.string());
  }
  save_image_base_filename = "PLX_corvimage_";
  save_image_file_extension = ".png";
  save_image_pattern = QRegularExpression(
      "^" + QRegularExpression::escape(QString::fromStdString(save_image_base_filename)) +
      "([0-9]+)" + QRegularExpression::escape(QString::fromStdString(save_image_file_extension)) +
      "$");

  setWindowTitle("PLX Metalens Camera Software");
  setGeometry(100, 100, 800, 600);
  setWindowIcon(QIcon(icon_file("PLX_logo_pillars_inverted.png")));

  _compile_signals = std::make_unique<_CompileSignals>();
  _export_signals = std::make_unique<_ExportSignals>();

  _cpr = std::make_shared<EmptyPipelineRegistry>();
  try {
    _scan_compiled_pipelines();
  } catch (const std::exception& e) {
    logger->warn("Compiled pipeline scan failed: {}", e.what());
  }

  _discovery_signals = make_shared_qobject<_DiscoverySignals>();
  connect(_discovery_signals.get(), &_DiscoverySignals::progress, this, [this](const QString& s) {
    run_quietly("_on_discovery_progress", [&] { _on_discovery_progress(s); });
  });
  connect(_discovery_signals.get(), &_DiscoverySignals::finished, this, [this](int n) {
    run_quietly("_on_discovery_finished", [&] { _on_discovery_finished(n); });
  });
  connect(_discovery_signals.get(), &_DiscoverySignals::failed, this, [this](const QString& e) {
    run_quietly("_on_discovery_failed", [&] { _on_discovery_failed(e); });
  });

  _build_work = std::make_unique<CameraWorkQueue>("PipelineBuild");
  _release_work = std::make_unique<CameraWorkQueue>("PipelineFree");
  _image_work = std::make_unique<CameraWorkQueue>("ImageSave");
  _compile_work = std::make_unique<CameraWorkQueue>("CompileAnalyze");
  _camera_work = std::make_unique<CameraWorkQueue>();
  _camera_work_signals = make_shared_qobject<_CameraWorkSignals>();
  connect(
      _camera_work_signals.get(), &_CameraWorkSignals::start_finished, this,
      [this](const QString& id, bool started, int batch) {
        run_action("live_view", [&] { _on_camera_start_finished(id.toStdString(), started, batch); });
      },
      Qt::QueuedConnection);
  connect(
      _camera_work_signals.get(), &_CameraWorkSignals::stop_finished, this,
      [this](const QString& id, int batch) {
        run_action("stop_camera", [&] { _on_camera_stop_finished(id.toStdString(), batch); });
      },
      Qt::QueuedConnection);
  connect(
      _camera_work_signals.get(), &_CameraWorkSignals::batch_finished, this,
      [this](int batch) {
        run_action("start_all_cameras", [&] { _on_camera_batch_finished(batch); });
      },
      Qt::QueuedConnection);

  setStyleSheet(get_dark_theme_stylesheet());
  set_dark_titlebar(this);

  if (_splash) _splash->set_progress(45, "Building post-processing widgets…");
  message_widget = std::make_unique<MessageWindow>("PP Information", QSize(300, 100));
  build_dialogs(*this, MAPPING_POSTPROC_TO_WIDGET(), true);
  build_dialogs(*this, MAPPING_APP_TO_WIDGET(), false);

  if (_splash) _splash->set_progress(65, "Preparing main window…");
  mainLayout = new QVBoxLayout();
  init_central_widget(mainLayout);
  _init_logging_window();
  init_right_side_panel(mainLayout);

  display_settings();

  const auto plugins = package::plugin_status();
  if (!plugins.empty()) {
    QStringList entries;
    for (const auto& [name, ok] : plugins)
      entries << QString::fromStdString(name) + ": " + (ok ? "ok" : "unavailable");
    statusBar()->showMessage("Plugins — " + entries.join(" | "), 15000);
  }

  // A close of the splash before the window shows is seen by show().
  if (_splash) connect(_splash, &SplashWindow::user_closed, this, &Pelorix_GUI::_on_splash_closed);

  logHandler->flush();
}

Pelorix_GUI::~Pelorix_GUI() {
  _end_background_work();
  _end_camera_work();
  teardown_sessions();
  // Windows of their own: no event loop may run after this to release them.
  for (QPointer<UndockedCameraWindow>& window : closed_windows_) delete window.data();
  if (!wait_for_discovery(kDiscoveryJoinLimit))
    logger->warn("Camera discovery still running at close; it ends on its own");
  if (logHandler) log::remove_sink(logHandler->sink());
}

void Pelorix_GUI::show() {
  if (_splash && _splash->closed_by_user()) return _on_splash_closed();
  showMaximized();
  enable_screen_change_handling(this);
  if (_splash) _splash->set_progress(80, "Discovering cameras…");
  // Closed, or its splash closed, while the splash repainted.
  if (closing_ || (_splash && _splash->closed_by_user())) return;
  discover_cameras();
}

void Pelorix_GUI::_on_splash_closed() {
  // The splash stands for the program until its start ends: the program ends
  // with it. Not at once: the splash repaints inside the window's own steps.
  QTimer::singleShot(0, this, [this] {
    if (!closing_ && close()) QCoreApplication::quit();
  });
}

void Pelorix_GUI::teardown_sessions() {
  if (torn_down_) return;
  torn_down_ = true;
  // Undocked windows are windows of their own: they go with the main window.
  if (centerTabWidget)
    for (const std::string& id : centerTabWidget->undocked_session_ids()) {
      QPointer<UndockedCameraWindow> window = centerTabWidget->undocked_window(id);
      centerTabWidget->unregister_undocked_window(id);
      if (window) {
        window->force_close();
        closed_windows_.push_back(window);
      }
    }
  if (!manager) return;
  // Each session on its own: one that fails to stop does not keep the others
  // running.
  for (const auto& [id, session] : manager->sessions()) {
    try {
      manager->stop_session(id);
    } catch (const std::exception& e) {
      logger->warn("closeEvent: session teardown error: {}", e.what());
    }
    try {
      manager->destroy_session(id);
    } catch (const std::exception& e) {
      logger->warn("closeEvent: session teardown error: {}", e.what());
    }
  }
}

void Pelorix_GUI::_close_owned_windows() {
  // The windows of the window's own children (the log and help windows,
  // modal dialogs), the step and calibration dialogs (windows without a
  // parent, held here) and whatever windows they opened themselves.
  std::vector<QPointer<QWidget>> windows;
  const auto add_with_children = [&windows](QWidget* root) {
    if (!root) return;
    if (root->isWindow()) windows.emplace_back(root);
    for (QWidget* child : root->findChildren<QWidget*>())
      if (child->isWindow()) windows.emplace_back(child);
  };
  // The start-up window goes first: it stands above everything, a box of
  // the close included, and the discovery's end finds none to close.
  if (_splash) {
    _splash->finish(this);
    _splash = nullptr;
  }
  // Undocked views are closed with their sessions (teardown_sessions).
  for (QWidget* child : findChildren<QWidget*>())
    if (child->isWindow() && !qobject_cast<UndockedCameraWindow*>(child))
      windows.emplace_back(child);
  for (auto* dialogs : {&settings_widgets_mono, &settings_widgets_clr})
    for (const auto& [key, dialog] : *dialogs)
      if (dialog) add_with_children(dialog->window());
  add_with_children(message_widget.get());
  // Innermost first: a modal dialog ends before the window under it.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    const QPointer<QWidget>& window = *it;
    if (!window || !window->isVisible()) continue;
    window->close();
    // A window that keeps itself open (a running registration) is hidden.
    if (window && window->isVisible()) window->hide();
  }
}

void Pelorix_GUI::closeEvent(QCloseEvent* event) {
  _close_owned_windows();
  _end_background_work();
  _end_camera_work();
  teardown_sessions();
  try {
    if (logHandler) log::remove_sink(logHandler->sink());
  } catch (...) {
  }
  QMainWindow::closeEvent(event);
}

void Pelorix_GUI::_show_help_window() {
  HelpWindow* help = nullptr;
  try {
    help = HelpWindow::instance(this);
  } catch (const std::exception& e) {
    // A damaged manual: say what is wrong with it; the next request tries again.
    logger->error("User manual could not be opened: {}", e.what());
    MessageWindow::warning(this, "User Manual Unreadable",
                           "The Pelorix user manual could not be opened.",
                           QString::fromStdString(e.what()));
    return;
  }
  if (!help) {
    MessageWindow::warning(this, "User Manual Not Found",
                           "The Pelorix user manual was not bundled with this install.\n"
                           "Expected location: docs/user-guide/site-embed/\n"
                           "\n"
                           "To generate it from source, run:\n"
                           "  mkdocs build -f docs/user-guide/mkdocs-embed-full.yml");
    return;
  }
  help->show();
}

void Pelorix_GUI::_init_logging_window() { logging_window = LoggingWindow::instance(this); }

void Pelorix_GUI::print_log(const QString& log) {
  if (logging_window) logging_window->appendLog(log);
}

void Pelorix_GUI::run_action(const char* name, const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    logger->error("{} failed: {}", name, e.what());
    try {
      MessageWindow::warning(this, "Error", QString::fromStdString(std::string(name) + " failed"),
                             QString::fromStdString(e.what()));
    } catch (...) {
    }
  }
}

void Pelorix_GUI::run_quietly(const char* name, const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    // A fault that repeats on every frame is logged once a second.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_quiet_error_ < std::chrono::seconds(1)) {
      ++quiet_errors_left_out_;
      return;
    }
    last_quiet_error_ = now;
    if (quiet_errors_left_out_ > 0)
      logger->error("{} failed: {} ({} more left out)", name, e.what(), quiet_errors_left_out_);
    else
      logger->error("{} failed: {}", name, e.what());
    quiet_errors_left_out_ = 0;
  }
}

int start_GUI(int argc, char** argv) {
  QApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
  QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
  QApplication app(argc, argv);
  auto win = std::make_unique<Pelorix_GUI>();
  win->show();
  const int status = app.exec();
  win.reset();
  return status;
}

}  // namespace pelorix::gui
