// Chain editing and rebuild: the processing tab's chain list is the
// description of the active camera's chain; every edit rebuilds the pipeline
// from it as a whole (a camera's on the build thread, see
// main_widget_builds.cpp). Also the step settings dialogs and the pipeline
// information dialog.
#include <QListWidget>
#include <QListWidgetItem>
#include <QPushButton>
#include <typeinfo>

#include "GUI/docks/settings_dock/postproc_tab.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/settings_widgets/pipeline_info_widget.hpp"
#include "GUI/widgets/message_window.hpp"
#include "common/errors.hpp"
#include "core/step_classes.hpp"
#include "postproc/compiled_pipeline_pp.hpp"

namespace pelorix::gui {
namespace {

// Replaces the whole list. clear() also drops the selection and the current row, so a caller that
// wants a row to stay current passes its index; the moves do, adding and removing do not.
void set_rows(QListWidget* list, const Chain& rows, std::optional<int> current = std::nullopt) {
  list->clear();
  for (const auto& r : rows) list->addItem(QString::fromStdString(r));
  if (current) list->setCurrentRow(*current);
}

// The kind is known only for the program's own Error type; an exception of another type is
// reported under the general word.
QString error_kind(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->kind();
  return "Exception";
}

}  // namespace

// The item texts are the step names themselves, in processing order, and serve as keys into the
// settings and the dialog maps. The text of a row therefore cannot be decorated or translated
// without breaking the rebuild.
Chain Pelorix_GUI::_chain_rows() const {
  Chain rows;
  for (int i = 0; i < pp_tab->pp_pipeline->count(); ++i)
    rows.push_back(pp_tab->pp_pipeline->item(i)->text().toStdString());
  return rows;
}

// ---------------------------------------------------------------- edits

void Pelorix_GUI::add_pp(bool save) {
  const IsCompiled compiled = [this](const std::string& n) { return _is_compiled(n); };
  std::vector<std::string> picks;
  for (QListWidgetItem* item : pp_tab->pp_available->selectedItems())
    picks.push_back(item->text().toStdString());
  // With nothing selected the list stays as it is, but the chain is still applied below.
  if (!picks.empty()) {
    const ChainAdd result = chain_add(_chain_rows(), picks, compiled);
    if (result.warning)
      MessageWindow::warning(this, result.warning->title, result.warning->message);
    // The resulting rows are shown even when there was a warning.
    set_rows(pp_tab->pp_pipeline, result.rows);
  }
  // The list must be updated first: apply_postprocessing takes no rows but reads them back from
  // the widget.
  apply_postprocessing(save);
  pp_tab->compile_pipeline_button->setEnabled(compile_button_enabled(_chain_rows(), compiled));
}

void Pelorix_GUI::remove_pp(bool save) {
  const IsCompiled compiled = [this](const std::string& n) { return _is_compiled(n); };
  std::vector<int> selected;
  for (QListWidgetItem* item : pp_tab->pp_pipeline->selectedItems())
    selected.push_back(pp_tab->pp_pipeline->row(item));
  ChainRemove result = chain_remove(_chain_rows(), selected, compiled);
  // Taking out a compiled pipeline that was the only row falls back to "basic", provided the
  // settings in use have an entry for it: {"my_pipeline"} becomes {} and then {"basic"}. Removing
  // an ordinary last step leaves the chain empty.
  if (result.removed_compiled && result.rows.empty()) {
    const LiveSessionPtr session = manager->get_active_session();
    const Dict& pp = session ? *session->pp_settings() : *manager->pp_settings();
    if (pp.contains("basic")) {
      result.rows = {"basic"};
      logger->info("Auto-restored 'basic' after compiled-pipeline removal");
    }
  }
  // An unchanged list is not rewritten, which keeps its selection and current row.
  if (result.rows != _chain_rows()) set_rows(pp_tab->pp_pipeline, result.rows);
  apply_postprocessing(save);
  pp_tab->compile_pipeline_button->setEnabled(compile_button_enabled(_chain_rows(), compiled));
}

void Pelorix_GUI::move_pp_up(bool save) {
  Chain rows = _chain_rows();
  // The rows are reordered in place and the result is the row to make current, so the highlight
  // follows the moved step and repeated presses carry it further. Without a result the list is
  // left alone.
  if (auto current = chain_move(rows, pp_tab->pp_pipeline->currentRow(), -1))
    set_rows(pp_tab->pp_pipeline, rows, current);
  apply_postprocessing(save);
}

void Pelorix_GUI::move_pp_down(bool save) {
  Chain rows = _chain_rows();
  if (auto current = chain_move(rows, pp_tab->pp_pipeline->currentRow(), +1))
    set_rows(pp_tab->pp_pipeline, rows, current);
  apply_postprocessing(save);
}

void Pelorix_GUI::_rebuild_pp_pipeline_widget() {
  // Goes the other way from the edits: the list is filled from the manager's pipeline, which must
  // exist.
  set_rows(pp_tab->pp_pipeline, manager->pipeline()->pp_types());
}

// ---------------------------------------------------------------- rebuild

void Pelorix_GUI::remove_all_postprocessing() {
  const FramePause pause(*manager);
  const LiveSessionPtr session = manager->get_active_session();
  // Takes the first step off until none is left, reading the length anew each turn: three steps
  // take three calls. A call that does not shorten the chain throws, since the loop would
  // otherwise never end.
  auto empty_out = [](const std::shared_ptr<Pipeline>& pipeline, auto remove_first) {
    while (!pipeline->pp_types().empty()) {
      const size_t before = pipeline->pp_types().size();
      remove_first();
      if (pipeline->pp_types().size() >= before)
        throw RuntimeError("removing a processing step did not shorten the chain");
    }
  };
  // The same choice as in add_all_postprocessing, so that both work on the same pipeline when
  // called one after the other.
  if (session && session->pipeline())
    empty_out(session->pipeline(), [&] { session->remove_postprocessing(0); });
  else
    empty_out(manager->pipeline(), [&] { manager->remove_postprocessing(0); });
}

int Pelorix_GUI::add_all_postprocessing() {
  StepClassMap pp_map = get_pp_classes_map();
  // Compiled pipelines join the step classes under their own names, so a session can look them up
  // like any other step.
  if (compiled_pipeline_pp)
    for (const std::string& name : compiled_pipeline_pp->names())
      pp_map.set(name, compiled_pipeline_pp->step_class(name));
  const LiveSessionPtr session = manager->get_active_session();
  const bool session_path = session && session->pipeline();
  int rv = 0;
  // The steps to build are derived from the rows, so the index passed on below counts these names,
  // not the list's rows.
  const Chain names =
      chain_to_build(_chain_rows(), [this](const std::string& n) { return _is_compiled(n); });
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    bool added = false;
    if (session_path) {
      Dict& pp = *session->pp_settings();
      if (_is_compiled(name)) {
        // A compiled step's entry is fetched and set again on every rebuild, while an ordinary
        // step gets defaults only if it has no entry, which preserves settings already made.
        auto entry = _compiled_settings_for_session(session, name);
        if (!entry) {
          logger->error("Compiled pipeline '{}' missing from registry; skipping.", name);
          // The rest of the chain is still built, but the result marks it as incomplete.
          rv = 1;
          continue;
        }
        pp.set(name, std::move(*entry));
      } else if (!pp.contains(name)) {
        pp.set(name, default_step_entry(pp, name));
        logger->debug("Created default settings for '{}'", name);
      }
      added = session->add_postprocessing(name, int64_t(i), pp_map);
    } else {
      Dict& pp = *manager->pp_settings();
      if (!pp.contains(name)) pp.set(name, default_step_entry(pp, name));
      added = manager->add_postprocessing(name, int64_t(i));
    }
    // A refused step was logged by whoever refused it; it is said as asked for.
    if (!added) rv = 1;
    logger->info("{} enabled", name);
  }
  // 0 when every step was added, otherwise 1; apply_postprocessing saves only on 0.
  return rv;
}

void Pelorix_GUI::apply_postprocessing(bool save) {
  const bool movable = pp_tab->pp_pipeline->count() >= 2;
  pp_tab->pp_upButton->setEnabled(movable);
  pp_tab->pp_downButton->setEnabled(movable);
  pp_tab->pp_settings_button->setEnabled(movable);
  // A camera's pipeline is built off the GUI thread; the camera goes on with
  // the old one meanwhile.
  if (const LiveSessionPtr session = manager->get_active_session(); session && session->pipeline()) {
    PipelineChange change;
    change.rows = _chain_rows();
    // The build has not finished when this function returns, so the wish to save travels with the
    // request.
    change.save_when_complete = save;
    request_pipeline_build(session, std::move(change));
    return;
  }
  int rv = 0;
  {
    // The inner block ends the pause before the settings are saved. remove_all_postprocessing
    // takes a second pause within this one.
    const FramePause pause(*manager);
    remove_all_postprocessing();
    rv = add_all_postprocessing();
  }
  // A chain with a skipped or refused step is not saved.
  if (save && rv == 0) save_settings();
}

// Changes the list only; no pipeline is rebuilt.
void Pelorix_GUI::_show_chain(const Chain& rows) { set_rows(pp_tab->pp_pipeline, rows); }

// Unlike apply_postprocessing, it takes the rows from its caller and does not ask for a save.
void Pelorix_GUI::_rebuild_chain(const Chain& rows) {
  _show_chain(rows);
  if (const LiveSessionPtr session = manager->get_active_session(); session && session->pipeline()) {
    PipelineChange change;
    change.rows = rows;
    request_pipeline_build(session, std::move(change));
    return;
  }
  if (!manager->pipeline()) return;
  // One pause across taking the chain down and building it anew.
  const FramePause pause(*manager);
  remove_all_postprocessing();
  add_all_postprocessing();
}

// ---------------------------------------------------------------- dialogs

namespace {

// Shows the dialog of `key` for the camera's mode; `missing_log` and
// `no_settings` are the texts of the two ways there is none.
void show_step_dialog(Pelorix_GUI& w, const std::string& key, const char* missing_log,
                      const char* no_settings) {
  // Colour and mono have separate dialogs for the same step name.
  auto& dialogs = w.manager->clr() ? w.settings_widgets_clr : w.settings_widgets_mono;
  auto it = dialogs.find(key);
  if (it == dialogs.end()) {
    w.logger->info("PP step {} {}", key, missing_log);
    return;
  }
  // A key with a null dialog is a known step without settings, which the user is told; an unknown
  // key above is only logged.
  if (!it->second) {
    w.message_widget->show_message(no_settings);
    return;
  }
  try {
    it->second->prepare_and_show();
  } catch (const std::exception& e) {
    w.logger->error("Failed to open {} settings dialog: {}", key, e.what());
    MessageWindow::critical(&w, "Settings Dialog Error",
                            QString::fromStdString("Could not open " + key + " settings:\n\n") +
                                error_kind(e) + ": " + e.what());
  }
}

}  // namespace

void Pelorix_GUI::open_pp_settings() {
  const int row = pp_tab->pp_pipeline->currentRow();
  // currentRow() is -1 when no row is current, as after the list has been refilled without one.
  if (row < 0 || row >= pp_tab->pp_pipeline->count()) {
    message_widget->show_message("Please select a processing step");
    return;
  }
  show_step_dialog(*this, pp_tab->pp_pipeline->item(row)->text().toStdString(),
                   "not found in mapping", "No settings to edit");
}

void Pelorix_GUI::open_pp_settings_available(QListWidgetItem* item) {
  if (!item || !(item->flags() & Qt::ItemIsSelectable)) return;
  if (!manager->camera()) {
    message_widget->show_message("Please select a camera first");
    return;
  }
  show_step_dialog(*this, item->text().toStdString(), "not found in settings mapping",
                   "No settings to edit for this PP");
}

void Pelorix_GUI::open_pipeline_info() {
  // exec() blocks until the dialog is closed, so the dialog can live on the stack and use the
  // manager through a plain pointer.
  PipelineInfoWidget dialog(manager.get(), this);
  dialog.exec();
}

}  // namespace pelorix::gui
