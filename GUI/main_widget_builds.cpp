// Pipeline builds off the GUI thread: a session's new pipeline (a chain
// edit, a profile, new channel centres, a mode switch) is made on the
// window's build thread while the camera streams through the old one, then
// swapped in on the GUI thread without a pause (a frame in flight ends on the
// old one). A build asked for
// while another waits replaces it: builds follow in the order asked, and only
// the newest is installed, with every settings change asked for meanwhile.
// A build that fails leaves the dock showing what runs; at close the builds
// asked for are finished and installed, and one that cannot end in time
// leaves its settings saved as entered.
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
// pipeline's own, made from the centres and sizes of `basic`. Returns the
// keys that got a default entry.
Chain add_chain_entries(Dict& pp, const Chain& chain,
                        const std::shared_ptr<CompiledPipelineRegistry>& registry) {
  Chain made;
  for (const std::string& key : chain) {
    if (registry && registry->is_compiled(key)) {
      if (auto entry = compiled_entry(*registry, key, pp)) pp.set(key, std::move(*entry));
    } else if (!pp.contains(key)) {
      pp.set(key, default_step_entry(pp, key));
      made.push_back(key);
    }
  }
  return made;
}

// Per step of a rebuilt chain, in its order: the default entry made for it,
// then that it is enabled (also when it was refused: it was asked for).
// Entries made for a chain asked for meanwhile and overtaken are said last.
void log_chain_built(const log::Logger& logger, const Chain& chain, Chain made, bool enabled) {
  for (const std::string& key : chain) {
    if (const auto it = std::find(made.begin(), made.end(), key); it != made.end()) {
      logger->debug("Created default settings for '{}'", key);
      made.erase(it);
    }
    if (enabled) logger->info("{} enabled", key);
  }
  for (const std::string& key : made) logger->debug("Created default settings for '{}'", key);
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
  // The chain's entries are made after the change, from its centres; the
  // defaults made for the session's own settings are logged once it is in.
  auto entries = [chain, registry = compiled_pipeline_pp, made = next.defaults_made](Dict& pp) {
    for (std::string& key : add_chain_entries(pp, chain, registry)) made->push_back(std::move(key));
  };
  // Applied to the build's copy first: a change that fails here is refused
  // before anything is queued.
  if (change.settings) change.settings(next.settings);
  add_chain_entries(next.settings, chain, compiled_pipeline_pp);
  if (change.settings) next.changes.push_back(std::move(change.settings));
  next.changes.push_back(std::move(entries));
  next.centres = next.centres || change.centres;
  next.chain_rebuilt = next.chain_rebuilt || change.rows.has_value();
  if (change.installed) next.installed.push_back({std::move(change.installed)});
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
      log_chain_built(logger, built_chain, {}, next.chain_rebuilt);
      for (const auto& after : next.installed) after.fn();
      if (next.save_when_complete) _save_held(session, next);
      return;
    }
  }

  next.chain = built_chain;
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

  std::function<void()> job = [recipe = std::move(recipe), newest, generation, serial,
                                         registry = std::move(registry), logger = logger,
                                         results = _built_pipelines, anchor = _gui_anchor,
                                         window = QPointer<Pelorix_GUI>(this)]() mutable {
    [&] {
      if (newest->load() != generation) return;  // a newer build follows
      Pelorix_GUI::BuildOutcome outcome{serial, generation, nullptr, recipe.classes, true, {}};
      try {
        // Overtaken meanwhile: stopped between steps and let go here, not on
        // the GUI thread.
        BuiltPipeline built = LiveSession::build_pipeline(
            recipe, logger, serial, [&] { return newest->load() == generation; });
        if (!built.pipeline || newest->load() != generation) return;
        if (registry)
          _refresh_compiled_pp_after_centre_change(*built.pipeline, recipe.pp_settings, *registry,
                                                   recipe.clr, logger);
        outcome.pipeline = std::move(built.pipeline);
        outcome.all_added = built.all_added;
      } catch (const std::exception& e) {
        outcome.error = e.what();
      }
      // Handed over here, so that closing can take it without the event loop.
      {
        std::lock_guard lock(results->mutex);
        results->done.push_back(std::move(outcome));
      }
      post_to_window(anchor, window, [](Pelorix_GUI& w) { w._take_built_pipelines(); });
    }();
    // The recipe's settings were copied on the window's thread and are let
    // go there: their frees here would take the allocator lock that thread
    // allocates under, and under load keep it waiting.
    run_on_thread_of(anchor, [recipe = std::move(recipe)] {});
  };
  // Only the newest of those held is built: the others would be overtaken.
  if (_held_builds) {
    (*_held_builds)[serial] = std::move(job);
    return;
  }
  _post_build(serial, std::move(job));
}

void Pelorix_GUI::_post_build(const std::string& serial, std::function<void()> job) {
  if (_build_work->post(std::move(job))) return;
  // The window is closing.
  _pipeline_builds.erase(serial);
  show_build_progress();
}

Pelorix_GUI::BuildBatch::BuildBatch(Pelorix_GUI& w) : w_(w), outermost_(!w._held_builds) {
  if (outermost_) w_._held_builds.emplace();
}

Pelorix_GUI::BuildBatch::~BuildBatch() {
  if (!outermost_) return;
  auto held = std::exchange(w_._held_builds, std::nullopt);
  for (auto& [serial, job] : *held) w_._post_build(serial, std::move(job));
}

void Pelorix_GUI::_take_built_pipelines() {
  std::vector<BuildOutcome> done;
  {
    std::lock_guard lock(_built_pipelines->mutex);
    done.swap(_built_pipelines->done);
  }
  for (BuildOutcome& built : done)
    run_quietly("_on_pipeline_built", [&] {
      _on_pipeline_built(built.serial, built.generation, std::move(built.pipeline),
                         std::move(built.classes), built.all_added, built.error);
    });
}

bool Pelorix_GUI::_refused_while_building(const QString& then) {
  const LiveSessionPtr session = manager->get_active_session();
  if (!session || !pipeline_build_pending(session->serial_text())) return false;
  MessageWindow::warning(this, "Pipeline Still Building",
                         "The processing chain shown is still being built. " + then +
                             " once it runs (the status bar then no longer says it is building).");
  return true;
}

void Pelorix_GUI::_when_built(const LiveSessionPtr& session, std::function<void()> fn, bool even_if_failed) {
  if (session)
    if (const auto waiting = _pipeline_builds.find(session->serial_text());
        waiting != _pipeline_builds.end()) {
      waiting->second.installed.push_back({std::move(fn), even_if_failed});
      return;
    }
  fn();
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
      done.defaults_made->clear();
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
    for (const auto& after : done.installed)
      if (after.even_if_failed) after.fn();
    if (done.save_asked) _save_held(session, done);
    // The dock shows what runs: the chain, the channel centres, the mode.
    if (active)
      run_quietly("_on_pipeline_built", [&] {
        _rebuild_pp_pipeline_widget();
        (session->clr() ? cam_tab->radioButton_clr : cam_tab->radioButton_mono)->setChecked(true);
        _show_centres_in_force();
      });
    // Closing says it in the log only.
    if (!closing_)
      MessageWindow::warning(this, "Pipeline Not Rebuilt",
                             QString::fromStdString("The processing chain of " +
                                                    session->display_name() +
                                                    " could not be built; the previous chain "
                                                    "keeps running."),
                             QString::fromStdString(failure));
    return;
  }
  *session->pp_settings() = std::move(settings);
  // The old steps are let go off the GUI thread (freeing large buffers).
  if (!_release_work->post([old = std::move(old)]() mutable { old.reset(); })) old.reset();
  // The steps once per rebuild of the chain: a mode or centres build leaves
  // the chain as it was.
  log_chain_built(logger, done.chain, *done.defaults_made, done.chain_rebuilt);
  for (const auto& after : done.installed) after.fn();

  if (active) {
    const bool movable = pp_tab->pp_pipeline->count() >= 2;
    pp_tab->pp_upButton->setEnabled(movable);
    pp_tab->pp_downButton->setEnabled(movable);
    pp_tab->pp_settings_button->setEnabled(movable);
  }
  // The compiled pipelines the new mode runs are offered, the others listed but not selectable.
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
  // The builds asked for end first (those overtaken return at once); each
  // one in is installed and its saves written as at any other time.
  if (_build_work && !_build_work->finish(_build_close_limit, true))
    logger->warn("A pipeline build still runs at close; it ends on its own");
  _take_built_pipelines();
  // What is still waiting could not end in time: the saves it held write the
  // settings as entered, in the order the saves were asked for.
  auto builds = std::exchange(_pipeline_builds, {});
  show_build_progress();
  std::vector<std::pair<uint64_t, std::string>> held;
  for (const auto& [serial, build] : builds) {
    const bool saves = build.save_asked || (build.save_when_complete && build.complete);
    if (saves) held.emplace_back(build.save_asked ? build.save_asked : build.generation, serial);
    logger->warn("The processing pipeline of {} was not built before closing{}", serial,
                 saves ? "; its settings are saved as entered" : "");
  }
  std::sort(held.begin(), held.end());
  for (const auto& [order, serial] : held) {
    const LiveSessionPtr session = manager->get_session(serial);
    if (!session) continue;
    PendingBuild& build = builds.at(serial);
    Dict entered = *session->pp_settings();
    run_quietly("_drop_pipeline_builds", [&] {
      for (const auto& change : build.changes) change(entered);
    });
    // The session ends with the window: it keeps what was entered for the save.
    *session->pp_settings() = std::move(entered);
    _save_held(session, build);
  }
}

void Pelorix_GUI::show_build_progress() {
  if (!_pipeline_builds.empty()) {
    statusBar()->showMessage(kBuildingText);
  } else if (statusBar()->currentMessage() == kBuildingText) {
    statusBar()->clearMessage();
  }
}

}  // namespace pelorix::gui
