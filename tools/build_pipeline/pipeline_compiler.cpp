/*
 * Builds the processing chain twice, once for mono and once for colour frames, and records what
 * the kernels need as one JSON document. analyze_settings checks the name, the chain and the
 * sensor settings, then has plan_mode assemble a Pipeline per mode and read its execution plan
 * back; stage_of joins a step's kernel contract with the planned sample types into a stage entry.
 * Both passes add to the same `modules` object, so a module used in both modes is described once.
 * A mode the chain does not fit comes back as a refusal, while an error that ends the whole
 * analysis is thrown.
 */
#include "tools/build_pipeline/pipeline_compiler.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <set>

#include "common/errors.hpp"
#include "core/step_classes.hpp"
#include "postproc/compiled_pipeline_pp.hpp"
#include "postproc/pipeline.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace pelorix::pipeline_compiler {
namespace {

// A settings or contract value as JSON; an array is flattened row by row.
json to_json(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: return nullptr;
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Int: return v.as_int();
    case Value::Kind::Float: return v.as_float();
    case Value::Kind::String: return v.as_string();
    case Value::Kind::List: {
      json a = json::array();
      for (const Value& e : v.as_list()) a.push_back(to_json(e));
      return a;
    }
    case Value::Kind::Array: {
      cv::Mat m;
      // One channel and one row make `cols` the element count: a 2x2 matrix [[1, 2], [3, 4]]
      // becomes [1, 2, 3, 4]. The shape is lost, and integer elements come out as doubles.
      v.as_array().reshape(1, 1).convertTo(m, CV_64F);
      json a = json::array();
      for (int i = 0; i < m.cols; ++i) a.push_back(m.at<double>(0, i));
      return a;
    }
    default:
      throw ValueError("a kernel argument of type " + v.type_name() + " cannot be compiled");
  }
}

// The fallback serves only an absent key; a size that is present but out of range throws instead
// of being replaced. 1 and 32768 are accepted, 0 and 32769 are not.
ImageSize size_setting(const Dict& settings, const char* key, ImageSize fallback) {
  if (!settings.contains(key)) return fallback;
  const ImageSize s = image_size_entry(settings, key);
  if (s[0] <= 0 || s[1] <= 0 || s[0] > 32768 || s[1] > 32768)
    throw ValueError(std::string(key) + " must be two sizes from 1 to 32768");
  return s;
}

struct Geometry {
  ImageSize mono, rgb;
};

// One mode's stages, or the reason the chain does not run in it.
struct ModePlan {
  json stages = json::array();
  std::optional<std::string> refused;
};

// The sample types come from the pipeline's plan, not from the contract, and select the process
// symbol through symbol_for. A KeyError raised in here is turned by plan_mode into an error that
// names the step.
json stage_of(const std::string& key, const PostProc& step, const KernelContract& c,
              int32_t in_type, int32_t out_type) {
  json create_args = json::array();
  for (const auto& [type, value] : c->create_args) create_args.push_back({type, to_json(value)});
  json static_data = json::array();
  for (const auto& s : c->static_data) {
    // Numbers, and arrays (a gain matrix) flattened into them.
    json values = json::array();
    // Flattens one level: the values 2 and [1, 0, 0, 1] give [2, 1, 0, 0, 1]. A list nested inside
    // a list would stay nested.
    for (const Value& v : s.values) {
      const json j = to_json(v);
      if (j.is_array())
        values.insert(values.end(), j.begin(), j.end());
      else
        values.push_back(j);
    }
    static_data.push_back({s.type_name, s.var_name, values});
  }
  json runtime_state = json::array();
  for (const auto& r : c->runtime_state)
    runtime_state.push_back({r.state_name, r.setter_symbol, r.compute_symbol});
  return json{{"key", key},
              {"module", c->module_name},
              {"create_symbol", c->create_symbol},
              {"destroy_symbol", c->destroy_symbol},
              {"process_symbol", c.symbol_for(in_type, out_type)},
              {"in_type", in_type},
              {"out_type", out_type},
              {"in_place", step.in_place != 0},
              {"assumed_input_full_scale", step.assumed_input_full_scale(in_type)},
              {"create_args", create_args},
              {"static_data", static_data},
              {"runtime_state", runtime_state},
              {"color_interleaved", c->color_interleaved_process},
              {"max_planes", c->max_planes},
              {"num_threads", c->num_threads ? json(*c->num_threads) : json(nullptr)},
              {"stateful", c->stateful},
              {"process_reentrancy", c->process_reentrancy}};
}

// Builds the chain headless in one mode and reads its plan and contracts.
ModePlan plan_mode(const std::vector<std::string>& chain, const Dict& settings, const Geometry& g,
                   bool colour, json& modules) {
  ModePlan result;
  // A refusal rules out this mode only, so it is returned rather than thrown and the other mode
  // can still be compiled. chain.front() relies on analyze_settings having rejected an empty
  // chain.
  if (colour && chain.front() != "basic") {
    result.refused = "colour processing needs 'basic' at the head of the chain";
    return result;
  }
  const StepClassMap classes = get_pp_classes_map();
  Pipeline pipeline;
  pipeline.allocate(g.mono[0], g.mono[1], g.rgb[0], g.rgb[1]);
  pipeline.set_clr(colour);
  for (size_t i = 0; i < chain.size(); ++i) {
    const std::string& key = chain[i];
    // Passing true asks only whether the key is known, which has to be settled before the class
    // lookup below is dereferenced. Whether the step has a kernel can be asked only of the created
    // object, hence the second call after create.
    if (auto refusal = step_refusal(key, true)) throw ValueError(*refusal);
    Dict entry;
    // A missing entry, or one that is not a dictionary, leaves `entry` empty, and the step then
    // takes the pipeline-wide sizes.
    if (const Value* e = settings.get(key); e && e->is_dict()) entry = e->as_dict();
    auto step = classes.find(key)->create(size_setting(entry, "mono_image_size", g.mono),
                                          size_setting(entry, "rgb_image_size", g.rgb), colour);
    if (auto refusal = step_refusal(key, step->has_kernel_contract())) throw ValueError(*refusal);
    // Settings go in before add_pp, because the move hands the step over and leaves `step` empty.
    step->update_settings(entry, colour);
    pipeline.add_pp(std::move(step), key, int64_t(i));
  }
  // Read once the whole chain is in place. Chain keys, plan rows and pp_stack share one index, so
  // `basic` is skipped below without shifting the others.
  const List plan = pipeline.execution_plan_debug();
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i] == "basic") continue;  // the input: the frame, or the cut planes
    const PostProc& step = *pipeline.pp_stack()[i];
    const KernelContract contract = step.get_kernel_contract();
    const Dict& row = plan[i].as_dict();
    const auto in_type = int32_t(row.at("in_type").as_int());
    const auto out_type = int32_t(row.at("out_type").as_int());
    // The first step that does not fit ends the pass; analyze_settings then writes null for this
    // mode, so the stages gathered so far are not used.
    if (!colour && contract->color_interleaved_process) {
      result.refused = "'" + chain[i] + "' has a colour-only kernel";
      return result;
    }
    if (colour && !contract.supports_color()) {
      result.refused = "'" + chain[i] + "' has a mono-only kernel";
      return result;
    }
    try {
      result.stages.push_back(stage_of(chain[i], step, contract, in_type, out_type));
    } catch (const KeyError& e) {
      throw ValueError("Step '" + chain[i] + "' cannot be compiled: " + e.what());
    }
    // One description per module, the union of what its contracts in either
    // mode name.
    json& m = modules[contract->module_name];
    // Merges without duplicates and keeps first-use order: ["a", "b"] followed by ["b", "c"] gives
    // ["a", "b", "c"]. The array is created even when `items` is empty, so a module's entry has
    // all five lists.
    auto add = [&](const char* key, const std::vector<std::string>& items) {
      if (!m.contains(key)) m[key] = json::array();
      for (const auto& item : items)
        if (std::find(m[key].begin(), m[key].end(), item) == m[key].end()) m[key].push_back(item);
    };
    add("headers", contract->headers);
    add("object_files", contract->object_files);
    add("avx2_object_files", contract->avx2_object_files);
    add("extra_libs", contract->extra_libs);
    add("dll_deps", contract->dll_deps);
  }
  return result;
}

}  // namespace

std::optional<std::string> step_refusal(const std::string& key, bool has_kernel) {
  // `basic` is let through before the map and the kernel are looked at, since it is the chain's
  // input and gets no stage of its own.
  if (key == "basic") return std::nullopt;
  if (!PP_CLASSES_MAP().contains(key))
    return "Step '" + key + "' cannot be compiled: it is not a processing step of this program";
  if (!has_kernel)
    return "Step '" + key + "' cannot be compiled: it has no native kernel";
  return std::nullopt;
}

json analyze_settings(const std::string& name, const Dict& settings) {
  if (auto problem = pipeline_name_problem(name)) throw ValueError(*problem);
  std::vector<std::string> chain;
  // A missing `active`, or one that is not a list, leaves the chain empty and is reported as
  // having no steps.
  if (const Value* active = settings.get("active"); active && active->is_list())
    for (const Value& k : active->as_list()) {
      if (!k.is_string()) throw ValueError("The chain's step keys must be texts");
      chain.push_back(k.as_string());
    }
  if (chain.empty()) throw ValueError("The pipeline has no steps to compile.");
  const Geometry g{size_setting(settings, "mono_image_size", {1080, 1440}),
                   size_setting(settings, "rgb_image_size", {400, 400})};
  auto setting_int = [&](const char* key, int64_t fallback) {
    const Value* v = settings.get(key);
    // A value that is not a number counts as absent and gives the fallback.
    return v && v->is_number() ? v->to_int(key) : fallback;
  };
  const int64_t bit_depth = setting_int("sensor_bit_depth", 10);
  // Checked before the shift below, which needs a sensible bit count. Without an explicit maximum,
  // 10 bits give 1023 and 16 bits give 65535.
  if (bit_depth < 1 || bit_depth > 16) throw ValueError("sensor_bit_depth must be from 1 to 16");
  const int64_t max_value = setting_int("sensor_max_value", (int64_t{1} << bit_depth) - 1);

  json modules = json::object();
  const ModePlan mono = plan_mode(chain, settings, g, false, modules);
  const ModePlan colour = plan_mode(chain, settings, g, true, modules);
  // One refused mode is acceptable here; the chain fails only when both are refused, and the
  // message then carries both reasons.
  if (mono.refused && colour.refused)
    throw ValueError("The chain runs neither on mono frames (" + *mono.refused +
                     ") nor on colour frames (" + *colour.refused + ")");
  // A library the camera could not run would be offered nowhere.
  if (const Value* clr = settings.get("clr"); clr && clr->is_bool()) {
    // Reached only when `clr` is a boolean; otherwise either mode alone is enough. With `clr`
    // true, a chain that runs only on mono frames is rejected here although it passed the check
    // above.
    const ModePlan& wanted = clr->as_bool() ? colour : mono;
    const char* mode = clr->as_bool() ? "colour" : "mono";
    if (wanted.refused)
      throw ValueError(std::string("The camera runs in ") + mode +
                       ", but the chain cannot be compiled for " + mode +
                       " frames: " + *wanted.refused);
  }
  // A refused mode is written as null, which differs from a mode with an empty stage list.
  // `pp_chain` keeps `basic` while the stages leave it out, so a chain of `basic` and one other
  // step has two keys but one stage per mode.
  return json{{"spec_format", kSpecFormat},
              {"name", name},
              {"pp_chain", chain},
              {"mono_image_size", g.mono},
              {"rgb_image_size", g.rgb},
              {"sensor_bit_depth", bit_depth},
              {"sensor_max_value", max_value},
              {"modes", json{{"mono", mono.refused ? json(nullptr) : json{{"stages", mono.stages}}},
                             {"color", colour.refused ? json(nullptr)
                                                      : json{{"stages", colour.stages}}}}},
              {"modules", modules}};
}

void spec_save_json(const json& spec, const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw OSError("Cannot write the compile specification " + path.string());
  out << spec.dump(1);
  // Output is buffered, so a full disk may show only at the flush; the stream is therefore tested
  // again after it.
  out.flush();
  if (!out) throw OSError("Cannot write the compile specification " + path.string());
}

}  // namespace pelorix::pipeline_compiler
