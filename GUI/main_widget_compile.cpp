// Pipeline compilation (in progress).
#include "GUI/main_widget.hpp"

namespace pelorix::gui {

bool Pelorix_GUI::_msvc_compiler_available() { return false; }
void Pelorix_GUI::compile_pipeline() {}
Dict Pelorix_GUI::_build_compiler_settings() { return {}; }
void Pelorix_GUI::_on_compile_stdout() {}
void Pelorix_GUI::_on_compile_process_finished(int, QProcess::ExitStatus) {}
QString Pelorix_GUI::_read_compile_error_detail(const std::filesystem::path&) { return {}; }
void Pelorix_GUI::_on_compile_process_error(QProcess::ProcessError) {}
void Pelorix_GUI::_on_compile_started(const QString&) {}
void Pelorix_GUI::_on_compile_progress(const QString&) {}
void Pelorix_GUI::_on_compile_finished(bool, const QString&) {}

}  // namespace pelorix::gui
