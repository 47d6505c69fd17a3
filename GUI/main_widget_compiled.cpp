// Compiled pipelines in the sessions: the window's registry, the settings
// entry each session holds per pipeline its mode can run (made anew from the
// channel centres at every build of a compiled chain), and the compiled step
// of a new chain kept in step with new channel centres.
#include "GUI/docks/settings_dock/postproc_tab.hpp"
#include "GUI/main_widget.hpp"
#include "common/errors.hpp"
#include "postproc/compiled_pipeline_pp.hpp"

namespace pelorix::gui {
namespace {

// What the settings dock reads of the registry.
class RegistryView final : public PipelineRegistryView {
 public:
  explicit RegistryView(std::shared_ptr<const CompiledPipelineRegistry> r) : r_(std::move(r)) {}
  std::vector<std::string> names() const override { return r_->names(); }
  std::vector<std::string> names_for_mode(bool clr) const override {
    return r_->names_for_mode(clr);
  }
  bool is_compiled(const std::string& name) const override { return r_->is_compiled(name); }

 private:
  std::shared_ptr<const CompiledPipelineRegistry> r_;
};

ImageSize size_or(const Dict& basic, const char* key, ImageSize fallback) {
  if (!basic.contains(key)) return fallback;
  return image_size_entry(basic, key);
}

const Dict& basic_of(const Dict& pp) {
  static const Dict empty;
  const Value* basic = pp.get("basic");
  return basic && basic->is_dict() ? basic->as_dict() : empty;
}

std::optional<Dict> entry_for(const CompiledPipelineRegistry& registry, const std::string& name,
                              const Dict& basic, ImageSize mono, ImageSize rgb) {
  auto centre = [&](const char* key) {
    const Value* v = basic.get(key);
    return v ? *v : Value();
  };
  return registry.settings_for(name, mono, rgb, centre("red_channel_centre"),
                               centre("green_channel_centre"), centre("blue_channel_centre"));
}

}  // namespace

void Pelorix_GUI::_scan_compiled_pipelines() {
  if (!compiled_pipeline_pp) compiled_pipeline_pp = std::make_shared<CompiledPipelineRegistry>();
  _cpr = std::make_shared<RegistryView>(compiled_pipeline_pp);
  compiled_pipeline_pp->scan();
}

bool Pelorix_GUI::_is_compiled(const std::string& name) const {
  return compiled_pipeline_pp && compiled_pipeline_pp->is_compiled(name);
}

std::optional<Dict> compiled_entry(const CompiledPipelineRegistry& registry,
                                   const std::string& name, const Dict& pp) {
  const Dict& basic = basic_of(pp);
  return entry_for(registry, name, basic, size_or(basic, "mono_image_size", {1080, 1440}),
                   size_or(basic, "rgb_image_size", {400, 400}));
}

std::optional<Dict> Pelorix_GUI::_compiled_settings_for_session(const LiveSessionPtr& session,
                                                                const std::string& name,
                                                                std::optional<ImageSize> mono_sz,
                                                                std::optional<ImageSize> rgb_sz) {
  if (!session || !compiled_pipeline_pp) return std::nullopt;
  const Dict& basic = basic_of(*session->pp_settings());
  const ImageSize mono = mono_sz ? *mono_sz : size_or(basic, "mono_image_size", {1080, 1440});
  const ImageSize rgb = rgb_sz ? *rgb_sz : size_or(basic, "rgb_image_size", {400, 400});
  return entry_for(*compiled_pipeline_pp, name, basic, mono, rgb);
}

void Pelorix_GUI::_inject_compiled_into_session(const LiveSessionPtr& session) {
  if (!session || !compiled_pipeline_pp) return;
  try {
    const Dict& basic = basic_of(*session->pp_settings());
    const ImageSize mono = size_or(basic, "mono_image_size", {1080, 1440});
    const ImageSize rgb = size_or(basic, "rgb_image_size", {400, 400});
    for (const std::string& name : compiled_pipeline_pp->names_for_mode(session->clr())) {
      auto entry = _compiled_settings_for_session(session, name, mono, rgb);
      Dict& pp = *session->pp_settings();
      if (entry && !pp.contains(name)) pp.set(name, std::move(*entry));
    }
  } catch (const std::exception& e) {
    logger->warn("Compiled pipeline injection failed for session: {}", e.what());
  }
}

void Pelorix_GUI::_refresh_compiled_pp_in_sessions() {
  try {
    for (const LiveSessionPtr& session : manager->get_all_sessions())
      _inject_compiled_into_session(session);
  } catch (const std::exception& e) {
    logger->warn("Compiled pipeline session refresh failed: {}", e.what());
  }
  try {
    if (pp_tab) pp_tab->refresh_from_session();
  } catch (...) {
  }
}

void Pelorix_GUI::_refresh_compiled_pp_after_centre_change(Pipeline& pipeline, const Dict& pp,
                                                          const CompiledPipelineRegistry& registry,
                                                          bool colour, const log::Logger& logger) {
  const std::vector<std::string> keys = pipeline.pp_types();
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& name = keys[i];
    if (!registry.is_compiled(name)) continue;
    const std::optional<Dict> entry = compiled_entry(registry, name, pp);
    if (!entry) continue;
    try {
      pipeline.pp_stack()[i]->update_settings(*entry, colour);
      logger->info("Refreshed compiled pipeline '{}' centres after calibration update", name);
    } catch (const std::exception& e) {
      logger->warn("Compiled pipeline '{}' centre refresh failed: {}", name, e.what());
    }
    return;  // the first one only
  }
}

}  // namespace pelorix::gui
