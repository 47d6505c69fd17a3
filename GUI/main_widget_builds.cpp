// Pipeline builds off the GUI thread: a session's new pipeline (a chain
// edit, a profile, new channel centres, a mode switch) is made on the
// window's build thread while the camera streams through the old one, then
// swapped in on the GUI thread without a pause (a frame in flight ends on the
// old one). A build asked for
// while another waits replaces it: builds follow in the order asked, and only
// the newest is installed, with every settings change asked for meanwhile.
// A build that fails leaves the dock showing what runs; at close the builds
// are dropped and the saves they held write the settings in force.
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <algorithm>

#include "GUI/docks/settings_dock/camera_tab.hpp"
#include "GUI/docks/settings_dock/postproc_tab.hpp"
#include "GUI/gui_post.hpp"
#include "GUI/main_widget.hpp"
#include "GUI/widgets/message_window.hpp"
#include "common/errors.hpp"
#include "core/step_classes.hpp"
#include "postproc/compiled_pipeline_pp.hpp"

namespace pelorix::gui {

namespace {

const QString kBuildingText = QStringLiteral("Building the processing pipeline…");

// The entries a chain needs: one for each key without, and the compiled
// pipeline's own, made from the centres and sizes of `basic`.
void add_chain_entries(Dict& pp, const Chain& chain,
                       const std::shared_ptr<CompiledPipelineRegistry>& registry) {
  for (const std::string& key : chain) {
    if (registry && registry->is_compiled(key)) {
      if (auto entry = compiled_entry(*registry, key, pp)) pp.set(key, std::move(*entry));
    } else if (!pp.contains(key)) {
      pp.set(key, default_step_entry(pp, key));
    }
  }
}

}  // namespace

void post_to_window(const std::shared_ptr<QObject>& anchor, QPointer<Pelorix_GUI> window,
                    std::function<void(Pelorix_GUI&)> fn) {
  run_on_thread_of(anchor, [window = std::move(window), fn = std::move(fn)] {
    if (window) fn(*window);
  });
}

void Pelorix_GUI::request_pipeline_build(const LiveSessionPtr& session, PipelineChange change) {
  const std::string serial = session->serial_text();
  const auto waiting = _pipeline_builds.find(serial);
  PendingBuild next;
  if (waiting != _pipeline_builds.end()) {
    next = waiting->second;
  } else {
    const auto running = session->pipeline();
    next.rows = running ? running->pp_types() : Chain{};
    next.colour = session->clr();
    next.settings = *session->pp_settings();
  }
  if (change.rows) next.rows = *change.rows;
  if (change.colour) next.colour = *change.colour;
  const Chain chain =
      chain_to_build(next.rows, [this](const std::string& n) { return _is_compiled(n); });
  // The chain's entries are made after the change, from its centres.
  auto entries = [chain, registry = compiled_pipeline_pp](Dict& pp) {
    add_chain_entries(pp, chain, registry);
  };
  // Applied to the build's copy first: a change that fails here is refused
  // before anything is queued.
  if (change.settings) change.settings(next.settings);
  entries(next.settings);
  if (change.settings) next.changes.push_back(std::move(change.settings));
  next.changes.push_back(std::move(entries));
  next.centres = next.centres || change.centres;
  if (change.installed) next.installed.push_back(std::move(change.installed));
  next.save_when_complete = next.save_when_complete || change.save_when_complete;

  Chain built_chain;
  next.complete = true;
  for (const std::string& key : chain) {
    if (_is_compiled(key) && !next.settings.contains(key)) {
      logger->error("Compiled pipeline '{}' missing from registry; skipping.", key);
      next.complete = false;
      continue;
    }
    built_chain.push_back(key);
  }

  // A change that leaves everything as it runs (gain, exposure or a flip
  // re-apply every setting) makes no new pipeline: a rebuild would hold a
  // second copy of every step's buffers for nothing.
  if (waiting == _pipeline_builds.end() && next.complete) {
    const auto running = session->pipeline();
    if (running && running->pp_types() == built_chain && session->clr() == next.colour &&
        *session->pp_settings() == next.settings) {
      for (const auto& fn : next.installed) fn();
      if (next.save_when_complete) _save_held(session, next);
      return;
    }
  }

  StepClassMap classes = get_pp_classes_map();
  if (compiled_pipeline_pp)
    for (const std::string& name : compiled_pipeline_pp->names())
      classes.set(name, compiled_pipeline_pp->step_class(name));
  PipelineRecipe recipe =
      session->pipeline_recipe(std::move(built_chain), next.settings, next.colour,
                               std::make_shared<const StepClassMap>(std::move(classes)));

  next.generation = ++_last_build_generation;
  auto& newest = _newest_build[serial];
  if (!newest) newest = std::make_shared<std::atomic<uint64_t>>(0);
  newest->store(next.generation);
  const uint64_t generation = next.generation;
  // New centres reach a compiled step of the new chain before it runs.
  auto registry = next.centres ? compiled_pipeline_pp : nullptr;
  _pipeline_builds[serial] = std::move(next);
  show_build_progress();

  const bool queued = _build_work->post([recipe = std::move(recipe), newest, generation, serial,
                                         registry = std::move(registry), logger = logger,
                                         anchor = _gui_anchor,
                                         window = QPointer<Pelorix_GUI>(this)] {
    if (newest->load() != generation) return;  // a newer build follows
    std::shared_ptr<Pipeline> pipeline;
    bool all_added = true;
    std::string error;
    try {
      // Overtaken meanwhile: stopped between steps and let go here, not on
      // the GUI thread.
      BuiltPipeline built = LiveSession::build_pipeline(
          recipe, logger, serial, [&] { return newest->load() == generation; });
      if (!built.pipeline || newest->load() != generation) return;
      if (registry)
        _refresh_compiled_pp_after_centre_change(*built.pipeline, recipe.pp_settings, *registry,
                                                 recipe.clr, logger);
      pipeline = std::move(built.pipeline);
      all_added = built.all_added;
    } catch (const std::exception& e) {
      error = e.what();
    }
    post_to_window(anchor, window, [=, classes = recipe.classes](Pelorix_GUI& w) {
      w._on_pipeline_built(serial, generation, pipeline, classes, all_added, error);
    });
  });
  if (!queued) {  // the window is closing
    _pipeline_builds.erase(serial);
    show_build_progress();
  }
}

void Pelorix_GUI::_on_pipeline_built(const std::string& serial, uint64_t generation,
                                     std::shared_ptr<Pipeline> pipeline,
                                     std::shared_ptr<const StepClassMap> classes, bool all_added,
                                     const std::string& error) {
  const auto it = _pipeline_builds.find(serial);
  if (it == _pipeline_builds.end() || it->second.generation != generation) return;
  PendingBuild done = std::move(it->second);
  _pipeline_builds.erase(it);
  show_build_progress();
  const LiveSessionPtr session = manager->get_session(serial);
  if (!session || _closing_sessions.count(serial) || torn_down_) return;
  const bool active = session == manager->get_active_session();

  std::shared_ptr<Pipeline> old;
  bool mode_changed = false;
  std::string failure = error;
  Dict settings = *session->pp_settings();
  if (pipeline) {
    try {
      for (const auto& change : done.changes) change(settings);
      // A step dialog may have changed settings since the build began.
      if (!(settings == done.settings)) {
        const bool colour = done.colour;
        pipeline->exclusive([&] {
          const auto& keys = pipeline->pp_types();
          for (size_t i = 0; i < keys.size(); ++i)
            pipeline->pp_stack()[i]->update_settings(settings.at(keys[i]).as_dict(), colour);
        });
      }
      mode_changed = session->clr() != done.colour;
      old = manager->install_session_pipeline(session, pipeline, done.colour, std::move(classes));
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!old && !failure.empty()) {
    logger->error("The processing pipeline of {} was not rebuilt: {}", serial, failure);
    if (done.save_asked) _save_held(session, done);
    // The dock shows what runs: the chain, the channel centres, the mode.
    if (active)
      run_quietly("_on_pipeline_built", [&] {
        _rebuild_pp_pipeline_widget();
        (session->clr() ? cam_tab->radioButton_clr : cam_tab->radioButton_mono)->setChecked(true);
        _show_centres_in_force();
      });
    MessageWindow::warning(this, "Pipeline Not Rebuilt",
                           QString::fromStdString("The processing chain of " +
                                                  session->display_name() +
                                                  " could not be built; the previous chain keeps "
                                                  "running."),
                           QString::fromStdString(failure));
    return;
  }
  *session->pp_settings() = std::move(settings);
  // The old steps are let go off the GUI thread (freeing large buffers).
  if (!_release_work->post([old = std::move(old)]() mutable { old.reset(); })) old.reset();
  for (const auto& fn : done.installed) fn();
  for (const std::string& key : pipeline->pp_types()) logger->info("{} enabled", key);

  if (active) {
    const bool movable = pp_tab->pp_pipeline->count() >= 2;
    pp_tab->pp_upButton->setEnabled(movable);
    pp_tab->pp_downButton->setEnabled(movable);
    pp_tab->pp_settings_button->setEnabled(movable);
  }
  // The compiled pipelines the new mode runs are offered, the others greyed.
  if (mode_changed) _refresh_compiled_pp_in_sessions();
  const bool complete = done.complete && all_added;
  if (done.save_asked || (done.save_when_complete && complete)) _save_held(session, done);
}

void Pelorix_GUI::_save_held(const LiveSessionPtr& session, PendingBuild& build) {
  // An Apply's save among them is answered once on disk.
  save_settings_of(session, build.written.empty()
                                ? std::function<void()>{}
                                : [written = std::move(build.written)] {
                                    for (const auto& fn : written) fn();
                                  });
}

void Pelorix_GUI::_drop_pipeline_builds() {
  auto builds = std::exchange(_pipeline_builds, {});
  show_build_progress();
  // The settings in force are written for every save held, in the order
  // the saves were asked for.
  std::vector<std::pair<uint64_t, std::string>> held;
  for (const auto& [serial, build] : builds)
    if (build.save_asked) held.emplace_back(build.save_asked, serial);
  std::sort(held.begin(), held.end());
  for (const auto& [order, serial] : held)
    if (const LiveSessionPtr session = manager->get_session(serial))
      _save_held(session, builds.at(serial));
  if (_build_work && !_build_work->finish(std::chrono::seconds(10)))
    logger->warn("A pipeline build still runs at close; it ends on its own");
}

void Pelorix_GUI::show_build_progress() {
  if (!_pipeline_builds.empty()) {
    statusBar()->showMessage(kBuildingText);
  } else if (statusBar()->currentMessage() == kBuildingText) {
    statusBar()->clearMessage();
  }
}

}  // namespace pelorix::gui
