// Registering a pipeline library built elsewhere (an exported SDK, another
// machine): chosen by the user, copied into the pipelines folder on request
// so that it is found at every start, registered and offered to the sessions.
#include <QLabel>

#include "GUI/docks/settings_dock/postproc_tab.hpp"
#include "GUI/file_dialogs.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/theme.hpp"
#include "GUI/widgets/confirmation_dialog.hpp"
#include "GUI/widgets/message_window.hpp"
#include "common/pyformat.hpp"
#include "postproc/compiled_pipeline_pp.hpp"

namespace fs = std::filesystem;

namespace pelorix::gui {

// Every default directory counts here, not just the canonical one that copies go to, so a library
// lying in one of the others brings up no offer to copy it.
bool Pelorix_GUI::_is_in_canonical_dirs(const fs::path& dll_path) {
  return is_inside_dirs(dll_path, compiled_pipeline_pp->default_dirs());
}

fs::path Pelorix_GUI::_copy_pipeline_to_canonical(const fs::path& src_dll) {
  return copy_pipeline_into(compiled_pipeline_pp->canonical_dir(), src_dll);
}

// Runs in three steps: the user picks a library, a copy is offered when it lies outside the
// default directories, then whichever path `library` holds by then is registered. Cancelling the
// file dialog ends it with nothing registered.
void Pelorix_GUI::load_compiled_pipeline() {
  const fs::path canonical = compiled_pipeline_pp->canonical_dir();
  // Made before the dialog opens, since the dialog starts in this folder; a folder that is there
  // already is left as it is.
  fs::create_directories(canonical);
  const QString chosen =
      ask_open_file(this, "Select Compiled Pipeline DLL", QString::fromStdString(canonical.string()),
                    "DLL Files (*.so);;All Files (*)");
  if (chosen.isEmpty()) return;
  fs::path library = chosen.toStdString();

  // The order of the two tests matters: the question is put only for a library outside the default
  // directories. A "no" is not a cancel, as the library is then registered from where it lies.
  if (!_is_in_canonical_dirs(library) &&
      ConfirmationDialog::confirm(
          this, "Copy to Custom Pipelines folder?",
          QString::fromStdString("This DLL lives outside the canonical Custom Pipelines folder:\n\n  " +
                                 canonical.string() +
                                 "\n\nPipelines registered from elsewhere will NOT auto-load on "
                                 "the next application launch.\n\nCopy this pipeline into the "
                                 "canonical folder so it's persistently registered?"))) {
    try {
      // `library` changes only once the copy has returned. A copy that throws leaves the chosen
      // path in it, and the registration below goes on with that one.
      library = _copy_pipeline_to_canonical(library);
    } catch (const fs::filesystem_error& e) {
      MessageWindow::warning(this, "Copy Failed",
                             QString::fromStdString(
                                 "Could not copy the pipeline into the canonical folder:\n" +
                                 std::string(e.what()) +
                                 "\n\nRegistering from the original location instead."));
      logger->warn("Copy-to-canonical failed for {}: {}", chosen.toStdString(), e.what());
    }
  }

  try {
    // Two kinds of failure are told apart: an empty name is reported as a manifest problem and
    // ends here, while an exception goes to the handler below with its own text.
    const auto name = compiled_pipeline_pp->register_pipeline(library);
    if (!name) {
      MessageWindow::critical(this, "Load Error",
                              "Could not register the DLL — its sibling <name>_manifest.json is "
                              "missing or malformed.");
      return;
    }
    // The entry is looked up just for the message. Without one the chain text stays empty and both
    // the mono and the color answer are false, but the registration still counts as done.
    const auto entry = compiled_pipeline_pp->get(*name);
    // The sessions are refreshed before the message appears, because its text says the pipeline is
    // already in the list.
    _refresh_compiled_pp_in_sessions();
    pp_tab->compile_status_label->setStyleSheet(QString("color: %1;").arg(CORVANE_RED));
    pp_tab->compile_status_label->setText(QString::fromStdString("Registered: " + *name));
    std::string chain;
    // Joins the steps with semicolons, none before the first: a chain of "basic" and "compiled"
    // would read "basic;compiled".
    if (entry)
      for (size_t i = 0; i < entry->pp_chain.size(); ++i)
        chain += (i ? ";" : "") + entry->pp_chain[i];
    MessageWindow::information(
        this, "Compiled Pipeline Registered",
        QString::fromStdString(
            "Registered compiled pipeline:\n  Name: " + *name + "\n  Chain: " + chain +
            "\n  Mono: " + py_bool(entry && entry->supports_mono) +
            ", Color: " + py_bool(entry && entry->supports_color) +
            "\n\nIt now appears in the 'Available processing' list. Add it to the pipeline to "
            "activate."));
    // Logs the path that was registered, which is the copy's when one was made and not the file
    // the user picked.
    logger->info("Registered compiled pipeline '{}' from {}", *name, library.string());
  } catch (const std::exception& e) {
    MessageWindow::critical(this, "Load Error",
                            QString::fromStdString("Failed to register compiled pipeline:\n" +
                                                   std::string(e.what())));
    logger->error("Failed to register compiled pipeline: {}", e.what());
  }
}

}  // namespace pelorix::gui
