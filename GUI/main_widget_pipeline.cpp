// Pipeline management: step-list editing, application profiles, compiled
// pipelines, SDK export and thread counts. Not built yet: each operation logs
// that it is not built and does nothing.
#include "GUI/main_widget.hpp"

namespace pelorix::gui {

// The settings dock's callback calls this without an argument, so the flag takes its default
// there. The same holds for remove_pp, move_pp_up and move_pp_down.
void Pelorix_GUI::add_pp(bool) {
  log::get()->debug("add_pp: not built yet");
}

void Pelorix_GUI::remove_pp(bool) {
  log::get()->debug("remove_pp: not built yet");
}

void Pelorix_GUI::move_pp_up(bool) {
  log::get()->debug("move_pp_up: not built yet");
}

void Pelorix_GUI::move_pp_down(bool) {
  log::get()->debug("move_pp_down: not built yet");
}

void Pelorix_GUI::open_pp_settings() {
  log::get()->debug("open_pp_settings: not built yet");
}

// The item comes straight from the dock's callback. The pointer is not dereferenced, so a null
// item is accepted.
void Pelorix_GUI::open_pp_settings_available(QListWidgetItem*) {
  log::get()->debug("open_pp_settings_available: not built yet");
}

void Pelorix_GUI::open_pipeline_info() {
  log::get()->debug("open_pipeline_info: not built yet");
}

void Pelorix_GUI::remove_all_postprocessing() {
  log::get()->debug("remove_all_postprocessing: not built yet");
}

// Returns 0, which fits the fact that no step is added.
int Pelorix_GUI::add_all_postprocessing() {
  log::get()->debug("add_all_postprocessing: not built yet");
  return 0;
}

void Pelorix_GUI::apply_postprocessing(bool) {
  log::get()->debug("apply_postprocessing: not built yet");
}

void Pelorix_GUI::_rebuild_pp_pipeline_widget() {
  log::get()->debug("_rebuild_pp_pipeline_widget: not built yet");
}

void Pelorix_GUI::_populate_available_apps() {
  log::get()->debug("_populate_available_apps: not built yet");
}

void Pelorix_GUI::create_app() {
  log::get()->debug("create_app: not built yet");
}

void Pelorix_GUI::load_app() {
  log::get()->debug("load_app: not built yet");
}

void Pelorix_GUI::disable_app() {
  log::get()->debug("disable_app: not built yet");
}

void Pelorix_GUI::save_app() {
  log::get()->debug("save_app: not built yet");
}

void Pelorix_GUI::copy_app() {
  log::get()->debug("copy_app: not built yet");
}

void Pelorix_GUI::delete_app() {
  log::get()->debug("delete_app: not built yet");
}

void Pelorix_GUI::open_app_settings() {
  log::get()->debug("open_app_settings: not built yet");
}

// The session is not read, so an empty pointer is accepted here.
void Pelorix_GUI::_inject_compiled_into_session(const LiveSessionPtr&) {
  log::get()->debug("_inject_compiled_into_session: not built yet");
}

void Pelorix_GUI::_refresh_compiled_pp_after_centre_change() {
  log::get()->debug("_refresh_compiled_pp_after_centre_change: not built yet");
}

// Returns an empty Dict whatever the arguments are, including when both sizes are absent. A caller
// has to cope with every key missing.
Dict Pelorix_GUI::_compiled_settings_for_session(const LiveSessionPtr&, const std::string&, std::optional<ImageSize>, std::optional<ImageSize>) {
  log::get()->debug("_compiled_settings_for_session: not built yet");
  return {};
}

void Pelorix_GUI::_refresh_compiled_pp_in_sessions() {
  log::get()->debug("_refresh_compiled_pp_in_sessions: not built yet");
}

// The answer is always false, so code that asks first takes its path for no compiler.
bool Pelorix_GUI::_msvc_compiler_available() {
  log::get()->debug("_msvc_compiler_available: not built yet");
  return false;
}

void Pelorix_GUI::compile_pipeline() {
  log::get()->debug("compile_pipeline: not built yet");
}

// The result is an empty Dict, with no key set.
Dict Pelorix_GUI::_build_compiler_settings() {
  log::get()->debug("_build_compiler_settings: not built yet");
  return {};
}

void Pelorix_GUI::_on_compile_stdout() {
  log::get()->debug("_on_compile_stdout: not built yet");
}

void Pelorix_GUI::_on_compile_process_finished(int, QProcess::ExitStatus) {
  log::get()->debug("_on_compile_process_finished: not built yet");
}

// Returns a null QString, for which isEmpty() is true. The path is not opened, so the file need
// not exist.
QString Pelorix_GUI::_read_compile_error_detail(const std::filesystem::path&) {
  log::get()->debug("_read_compile_error_detail: not built yet");
  return {};
}

void Pelorix_GUI::_on_compile_process_error(QProcess::ProcessError) {
  log::get()->debug("_on_compile_process_error: not built yet");
}

// Connected to the compile signals' `started` in init_right_side_panel. The parameter list has to
// stay compatible with that signal, as Qt checks it when the connect call is compiled; this also
// holds for the progress and finished slots.
void Pelorix_GUI::_on_compile_started(const QString&) {
  log::get()->debug("_on_compile_started: not built yet");
}

void Pelorix_GUI::_on_compile_progress(const QString&) {
  log::get()->debug("_on_compile_progress: not built yet");
}

void Pelorix_GUI::_on_compile_finished(bool, const QString&) {
  log::get()->debug("_on_compile_finished: not built yet");
}

void Pelorix_GUI::export_app() {
  log::get()->debug("export_app: not built yet");
}

void Pelorix_GUI::_export_worker(const QString&) {
  log::get()->debug("_export_worker: not built yet");
}

void Pelorix_GUI::_on_export_started(const QString&) {
  log::get()->debug("_on_export_started: not built yet");
}

// Takes the same pair of arguments as _on_compile_finished, a flag and a text, and is likewise
// connected directly to its signal.
void Pelorix_GUI::_on_export_finished(bool, const QString&) {
  log::get()->debug("_on_export_finished: not built yet");
}

// False for every path; the path is not looked up on disk.
bool Pelorix_GUI::_is_in_canonical_dirs(const std::filesystem::path&) {
  log::get()->debug("_is_in_canonical_dirs: not built yet");
  return false;
}

// Copies nothing and returns an empty path, so a caller must test empty() before using the result
// as a file.
std::filesystem::path Pelorix_GUI::_copy_pipeline_to_canonical(const std::filesystem::path&) {
  log::get()->debug("_copy_pipeline_to_canonical: not built yet");
  return {};
}

void Pelorix_GUI::load_compiled_pipeline() {
  log::get()->debug("load_compiled_pipeline: not built yet");
}

// Runs inside init_right_side_panel once pp_tab is set and before the spin box's valueChanged is
// connected. Keep that order if this is to set the spin box.
void Pelorix_GUI::_restore_omp_threads() {
  log::get()->debug("_restore_omp_threads: not built yet");
}

// Receives the spin box's new value through run_action. With Qt's keyboard tracking on, typing 16
// calls this twice, first with 1 and then with 16, where the range allows both.
void Pelorix_GUI::_on_omp_threads_changed(int) {
  log::get()->debug("_on_omp_threads_changed: not built yet");
}

// Reached from the speed test button through run_action; the button's checked flag is dropped on
// the way.
void Pelorix_GUI::_on_run_speed_test() {
  log::get()->debug("_on_run_speed_test: not built yet");
}

void Pelorix_GUI::_on_speed_test_progress(int, const QString&) {
  log::get()->debug("_on_speed_test_progress: not built yet");
}

void Pelorix_GUI::_on_speed_test_finished(const List&) {
  log::get()->debug("_on_speed_test_finished: not built yet");
}

void Pelorix_GUI::_on_speed_test_error(const QString&) {
  log::get()->debug("_on_speed_test_error: not built yet");
}

void Pelorix_GUI::_restore_speed_test_ui() {
  log::get()->debug("_restore_speed_test_ui: not built yet");
}

void Pelorix_GUI::_on_apply_best_threads(int) {
  log::get()->debug("_on_apply_best_threads: not built yet");
}

// Leaves _speed_test_thread and _speed_test_worker as they are; init_right_side_panel sets both to
// null at the start.
void Pelorix_GUI::_clear_speed_test_refs() {
  log::get()->debug("_clear_speed_test_refs: not built yet");
}

void Pelorix_GUI::_scan_compiled_pipelines() {
  log::get()->debug("_scan_compiled_pipelines: not built yet");
}

}  // namespace pelorix::gui
