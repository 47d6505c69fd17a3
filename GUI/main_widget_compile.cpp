// Pipeline compilation: the active chain analysed into a compile
// specification on the compile thread, the build helper run as a child process
// (its phase lines shown as progress), and the outcome: the new library
// registered and offered to the sessions, or the failure with the tail of the
// build log.
#include <stdlib.h>
#include <unistd.h>

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QStatusBar>

#include "GUI/child_process.hpp"
#include "GUI/docks/settings_dock/postproc_tab.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/theme.hpp"
#include "GUI/widgets/confirmation_dialog.hpp"
#include "GUI/widgets/input_dialog.hpp"
#include "GUI/widgets/message_window.hpp"
#include "package_root.hpp"
#include "postproc/compiled_pipeline_pp.hpp"
#include "tools/build_pipeline/pipeline_compiler.hpp"

namespace fs = std::filesystem;

namespace pelorix::gui {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// A new, empty specification file only its owner can read (0600).
fs::path make_spec_file() {
  std::string pattern = (fs::temp_directory_path() / "pelorix_spec_XXXXXX.json").string();
  const int fd = mkstemps(pattern.data(), 5);
  if (fd < 0) throw OSError("Cannot create a compile specification file in the temporary folder");
  ::close(fd);
  return pattern;
}

void remove_quietly(const std::optional<QString>& path) {
  if (path && !path->isEmpty()) QFile::remove(*path);
}

// A folder this compile made, while it is still empty: an empty folder
// would later be taken for a pipeline of that name. One the build wrote
// into keeps its build log for the user.
void remove_new_empty_output(const fs::path& output, bool is_new) {
  std::error_code ec;
  if (is_new && !output.empty()) fs::remove(output, ec);  // only an empty folder goes
}

// Why the running chain cannot be compiled, read from its steps without
// building any: none when the analysis may go ahead.
std::optional<std::string> chain_refusal(const std::shared_ptr<Pipeline>& pipeline) {
  const std::vector<std::string> keys = pipeline ? pipeline->pp_types() : std::vector<std::string>{};
  if (keys.empty()) return "The pipeline has no steps to compile.";
  const auto& steps = pipeline->pp_stack();
  for (size_t i = 0; i < keys.size(); ++i)
    if (auto refusal = pipeline_compiler::step_refusal(
            keys[i], i < steps.size() && steps[i] && steps[i]->has_kernel_contract()))
      return refusal;
  return std::nullopt;
}

}  // namespace

// What an analysis made: the specification file and the output folder. They
// are removed unless a started helper took them over: after a failed
// analysis, when the window closes first, or when it is gone.
struct Pelorix_GUI::CompileFiles {
  std::optional<fs::path> spec;
  fs::path output;
  bool output_is_new = false;
  bool taken = false;
  ~CompileFiles() {
    if (taken) return;
    std::error_code ec;
    if (spec) fs::remove(*spec, ec);
    remove_new_empty_output(output, output_is_new);
  }
};

bool Pelorix_GUI::_msvc_compiler_available() {
  for (const char* name : {"c++", "g++", "clang++"})
    if (!QStandardPaths::findExecutable(name).isEmpty()) return true;
  return false;
}

Dict Pelorix_GUI::_build_compiler_settings() {
  Dict settings = *manager->pp_settings();
  List active;
  if (const auto& pipeline = manager->pipeline())
    for (const auto& key : pipeline->pp_types()) active.emplace_back(key);
  settings.set("active", active);
  Dict basic;
  if (const Value* b = settings.get("basic"); b && b->is_dict()) basic = b->as_dict();
  settings.set("mono_image_size", basic.contains("mono_image_size") ? basic.at("mono_image_size")
                                                                     : Value(int_pair(1080, 1440)));
  settings.set("rgb_image_size", basic.contains("rgb_image_size") ? basic.at("rgb_image_size")
                                                                   : Value(int_pair(400, 400)));
  // The library must run in the camera's mode.
  settings.set("clr", manager->clr());
  // The sensor's sample scale, for the kernels' bindings.
  if (const auto& camera = manager->camera(); camera && camera->bit_depth() >= 1 &&
                                              camera->bit_depth() <= 16) {
    settings.set("sensor_bit_depth", int64_t{camera->bit_depth()});
    settings.set("sensor_max_value", int64_t{camera->max_value()});
  }
  return settings;
}

void Pelorix_GUI::compile_pipeline() {
  if (_compile_analyzing ||
      (_compile_process && _compile_process->state() != QProcess::NotRunning)) {
    MessageWindow::warning(this, "Compile in Progress", "A pipeline compile is already running.");
    return;
  }
  // The chain list shows a chain that is still being built, not the one
  // that runs and would be analysed.
  if (_refused_while_building("Compile it")) return;
  if (!_msvc_compiler_available()) {
    MessageWindow::critical(
        this, "C/C++ Compiler Not Found",
        "Pipeline compilation needs a C/C++ compiler, which is not installed on this "
        "machine.\n\nInstall the packages \"build-essential\", \"libfftw3-dev\" and "
        "\"libopencv-dev\", then restart Pelorix and try again.",
        "Install: sudo apt-get install build-essential libfftw3-dev libopencv-dev\n\nThe Pelorix "
        "installer bundles everything else needed to compile a pipeline (build helper, kernel "
        "sources, FFTW/OpenCV runtime libraries) — only the compiler itself must be installed "
        "separately.");
    logger->warn("Pipeline compile aborted: no C/C++ compiler detected.");
    return;
  }
  // A chain that cannot be compiled is refused before the user names it.
  if (const auto refusal = chain_refusal(manager->pipeline())) {
    MessageWindow::critical(this, "Compile Error",
                            qs("Failed to analyze pipeline:\n" + *refusal));
    logger->error("Pipeline compile analyze failed: {}", *refusal);
    return;
  }
  const auto [entered, ok] = InputDialog::getText(
      this, "Compile Pipeline", "Pipeline name (used as DLL filename and label):", "my_pipeline");
  if (!ok) return;
  const std::string name = entered.trimmed().toStdString();
  if (auto problem = pipeline_name_problem(name)) {
    MessageWindow::warning(this, "Invalid Name", qs(*problem));
    return;
  }

  const fs::path output = compiled_pipeline_pp->canonical_dir() / name;
  std::error_code ec;
  const bool output_is_new = !fs::exists(fs::symlink_status(output, ec));
  if (!output_is_new &&
      !ConfirmationDialog::confirm(this, "Overwrite Compiled Pipeline?",
                                   qs("A compiled pipeline named '" + name + "' already exists at\n" +
                                      output.string() + "\n\nOverwrite?")))
    return;
  // A build asked for while the prompts were open (a camera that finished
  // opening).
  if (_refused_while_building("Compile it")) return;

  // The chain is analysed on a thread of its own (a Wiener step at full
  // size takes seconds); the button stays off until the compile ends.
  _compile_analyzing = true;
  _on_compile_started(qs(std::string(_COMPILE_PHASE_LABELS().front().second)));
  auto files = std::make_shared<CompileFiles>();
  files->output = output;
  files->output_is_new = output_is_new;
  const bool queued = _compile_work->post([name, files, settings = _build_compiler_settings(),
                                           anchor = _gui_anchor, window = QPointer(this)] {
    std::string error;
    try {
      fs::create_directories(files->output);
      const nlohmann::json spec = pipeline_compiler::analyze_settings(name, settings);
      files->spec = make_spec_file();
      pipeline_compiler::spec_save_json(spec, *files->spec);
    } catch (const std::exception& e) {
      error = e.what();
    }
    post_to_window(anchor, window, [=](Pelorix_GUI& w) {
      w.run_action("compile_pipeline", [&] { w._on_compile_analyzed(name, files, error); });
    });
  });
  if (!queued) _compile_analyzing = false;
}

void Pelorix_GUI::_on_compile_analyzed(const std::string& name,
                                       const std::shared_ptr<CompileFiles>& files,
                                       const std::string& error) {
  _compile_analyzing = false;
  // Once the window closes no helper starts; the files go with `files`.
  if (closing_) return;
  const auto back_to_ready = [&] {
    pp_tab->compile_pipeline_button->setEnabled(
        compile_button_enabled(_chain_rows(), [this](const std::string& n) { return _is_compiled(n); }));
    pp_tab->compile_status_label->setText(QString::fromUtf8("●  Ready"));
    statusBar()->clearMessage();
  };
  if (!error.empty()) {
    back_to_ready();
    MessageWindow::critical(this, "Compile Error",
                            qs(std::string("Failed to analyze pipeline:\n") + error));
    logger->error("Pipeline compile analyze failed: {}", error);
    return;
  }

  const fs::path helper = build_helper_path.empty()
                              ? package::INSTALL_ROOT() / "pelorix_build_pipeline"
                              : build_helper_path;
  std::error_code ec;
  if (!fs::is_regular_file(helper, ec)) {
    files->output_is_new = false;  // the folder stays, as for a helper that does not start
    back_to_ready();
    MessageWindow::critical(this, "Compile Unavailable",
                            "build_compiled_pipeline script not found next to the application.");
    return;
  }

  // Started beside this program, not forked from it (see ChildProcess).
  auto* process = new ChildProcess(this);
  connect(process, &ChildProcess::readyReadStandardOutput, this,
          [this] { run_quietly("_on_compile_stdout", [&] { _on_compile_stdout(); }); });
  connect(process, &ChildProcess::finished, this,
          [this](int code, QProcess::ExitStatus status) {
            run_action("_on_compile_process_finished",
                       [&] { _on_compile_process_finished(code, status); });
          });
  connect(process, &ChildProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    run_action("_on_compile_process_error", [&] { _on_compile_process_error(error); });
  });
  // The compile state owns the files from here.
  files->taken = true;
  _compile_process = process;
  _compile_spec_path = qs(files->spec->string());
  _compile_output_path = qs(files->output.string());
  _compile_pipeline_name = qs(name);
  _compile_output_is_new = files->output_is_new;
  _compile_lines = LineJoiner();
  emit _compile_signals->started("Compiling pipeline...");
  process->start(qs(helper.string()),
                 {"--spec", qs(files->spec->string()), "--output", qs(files->output.string()),
                  "--no-timestamp", "--name", qs(name), "--package-dir",
                  qs(package::PELORIX_DIR().string())});
}

void Pelorix_GUI::_end_compile() {
  if (!_compile_process) return;
  // The helper and the compilers it started end with the window; its
  // results are not reported.
  _compile_process->disconnect(this);
  _compile_process->kill();
  _compile_process->waitForFinished(2000);
  remove_quietly(_compile_spec_path);
  if (_compile_output_path)
    remove_new_empty_output(_compile_output_path->toStdString(), _compile_output_is_new);
  _compile_process = nullptr;
  _compile_spec_path.reset();
  _compile_output_path.reset();
  _compile_pipeline_name.reset();
}

void Pelorix_GUI::_on_compile_stdout() {
  if (!_compile_process) return;
  for (const QString& line : _compile_lines.feed(_compile_process->readAllStandardOutput())) {
    if (line.trimmed().isEmpty()) continue;
    if (auto label = compile_phase_label(line, _COMPILE_PHASE_LABELS()))
      emit _compile_signals->progress(*label);
    logger->info("{}", line.toStdString());
  }
}

void Pelorix_GUI::_on_compile_process_finished(int exit_code, QProcess::ExitStatus exit_status) {
  // What the child printed last, a line without its end included.
  if (_compile_process) {
    _on_compile_stdout();
    for (const QString& line : _compile_lines.finish())
      if (!line.trimmed().isEmpty()) logger->info("{}", line.toStdString());
  }
  const auto spec = _compile_spec_path;
  const auto output = _compile_output_path;
  const auto name = _compile_pipeline_name;
  _compile_process = nullptr;
  _compile_spec_path.reset();
  _compile_output_path.reset();
  _compile_pipeline_name.reset();
  remove_quietly(spec);

  bool success = exit_status == QProcess::NormalExit && exit_code == 0;
  QString message;
  // The result is always reported, whatever fails on the way.
  try {
    if (!success) {
      message = QString("Compilation failed (exit code %1).").arg(exit_code);
      _compile_error_detail =
          _read_compile_error_detail(output ? fs::path(output->toStdString()) : fs::path());
    } else {
      _compile_error_detail.clear();
      message = "Pipeline compiled to " +
                (output ? QString::fromStdString(fs::path(output->toStdString()).filename().string())
                        : QString("output"));
      // Done only once the library exists and is registered.
      std::string problem;
      if (!name || !output) {
        problem = "the build did not say where its library is";
      } else {
        const fs::path library = fs::path(output->toStdString()) / (name->toStdString() + ".so");
        std::error_code ec;
        if (!fs::is_regular_file(library, ec)) {
          logger->warn("Compile reported success but DLL not at {}", library.string());
          problem = "the build reported success, but its library is not at " + library.string();
        } else if (!compiled_pipeline_pp->register_pipeline(library)) {
          problem = "the library was built but could not be registered (its manifest is missing "
                    "or malformed)";
        } else {
          _refresh_compiled_pp_in_sessions();
        }
      }
      if (!problem.empty()) {
        success = false;
        message = qs("Compilation failed: " + problem + ".");
        _compile_error_detail = qs(problem);
      }
    }
  } catch (const std::exception& e) {
    success = false;
    message = qs(std::string("Compilation failed: ") + e.what());
    _compile_error_detail = e.what();
  }
  // A failed build's folder stays with its build log.
  emit _compile_signals->finished(success, message);
}

void Pelorix_GUI::_on_compile_process_error(QProcess::ProcessError error) {
  if (!_compile_process) return;
  const QString text = _compile_process->errorString();
  logger->error("Pipeline compile subprocess error: {}", text.toStdString());
  if (error != QProcess::FailedToStart) return;
  const auto spec = _compile_spec_path;
  _compile_process = nullptr;
  _compile_spec_path.reset();
  _compile_output_path.reset();
  _compile_pipeline_name.reset();
  remove_quietly(spec);
  emit _compile_signals->finished(false, "Failed to start compiler: " + text);
}

QString Pelorix_GUI::_read_compile_error_detail(const fs::path& output_path) {
  if (output_path.empty()) return "";
  QFile log(QString::fromStdString((output_path / "compile_log.txt").string()));
  if (!log.open(QIODevice::ReadOnly))
    return "No build log was produced — the compiler subprocess may not have started. Check that "
           "build-essential, libfftw3-dev and libopencv-dev are installed.";
  return compile_log_detail(QString::fromUtf8(log.readAll()));
}

void Pelorix_GUI::_on_compile_started(const QString& msg) {
  pp_tab->compile_pipeline_button->setEnabled(false);
  pp_tab->compile_status_label->setText(msg);
  statusBar()->showMessage(msg);
}

void Pelorix_GUI::_on_compile_progress(const QString& msg) {
  pp_tab->compile_status_label->setText(msg);
  statusBar()->showMessage(msg);
}

void Pelorix_GUI::_on_compile_finished(bool success, const QString& msg) {
  run_action("_on_compile_finished", [&] {
    pp_tab->compile_pipeline_button->setEnabled(true);
    pp_tab->compile_status_label->setStyleSheet(
        QString("color: %1;").arg(success ? CORVANE_RED : "gray"));
    pp_tab->compile_status_label->setText(success ? "●  Done" : "●  Failed — see details");
    statusBar()->showMessage(msg, 8000);
    logger->info("Compile result: {}", msg.toStdString());
    if (!success)
      MessageWindow::critical(this, "Compilation Failed", msg, _compile_error_detail);
    _compile_error_detail.clear();
  });
}

}  // namespace pelorix::gui
