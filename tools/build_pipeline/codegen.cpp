#include "tools/build_pipeline/codegen.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "common/errors.hpp"
#include "tools/build_pipeline/pipeline_name.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace pelorix::build_pipeline {
namespace {

[[noreturn]] void malformed(const std::string& what) {
  throw ValueError("malformed compile specification: " + what);
}

bool is_identifier(const std::string& s) {
  static const std::regex re("[A-Za-z_][A-Za-z0-9_]{0,127}");
  return std::regex_match(s, re);
}

// A path inside the kernel tree: relative, plain characters, no "..".
bool is_tree_path(const std::string& s) {
  static const std::regex re("[A-Za-z0-9_][A-Za-z0-9_./-]{0,255}");
  if (!std::regex_match(s, re)) return false;
  for (const auto& part : fs::path(s))
    if (part == "..") return false;
  return true;
}

bool is_library_name(const std::string& s) {
  static const std::regex re("[A-Za-z0-9_][A-Za-z0-9_.+-]{0,127}");
  return std::regex_match(s, re);
}

// The native types a creation argument or static array may have.
const std::map<std::string, std::string>& scalar_types() {
  static const std::map<std::string, std::string> t = {
      {"int8_t", "int8_t"},     {"uint8_t", "uint8_t"},   {"int16_t", "int16_t"},
      {"uint16_t", "uint16_t"}, {"int32_t", "int32_t"},   {"uint32_t", "uint32_t"},
      {"int64_t", "int64_t"},   {"uint64_t", "uint64_t"}, {"int", "int"},
      {"double", "double"},     {"float", "float"},       {"bool", "bool"},
      {"size_t", "size_t"}};
  return t;
}

// "const T*" of an allowed element type, as the argument naming static data.
bool is_pointer_type(const std::string& s, std::string& element) {
  static const std::regex re("const ([a-z0-9_]+) ?\\*");
  std::smatch m;
  if (!std::regex_match(s, m, re)) return false;
  element = m[1];
  return scalar_types().count(element) > 0;
}

const std::set<std::string>& bindings() {
  static const std::set<std::string> b = {"@rgb_width",  "@rgb_height", "@mono_width",
                                          "@mono_height", "@bit_depth",  "@max_value"};
  return b;
}

std::string binding_expr(const std::string& b) {
  if (b == "@mono_width") return "p.mono_w";
  if (b == "@mono_height") return "p.mono_h";
  if (b == "@rgb_width") return "p.rgb_w";
  if (b == "@rgb_height") return "p.rgb_h";
  if (b == "@bit_depth") return "kBitDepth";
  return "kMaxValue";
}

// An exact literal of a number for `type`.
std::string number_literal(const json& v, const std::string& type) {
  char buf[64];
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_unsigned()) {
    std::snprintf(buf, sizeof buf, "UINT64_C(%" PRIu64 ")", v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    std::snprintf(buf, sizeof buf, "INT64_C(%" PRId64 ")", v.get<int64_t>());
  } else if (v.is_number_float()) {
    std::snprintf(buf, sizeof buf, "%a", v.get<double>());
  } else {
    malformed("a value for " + type + " is not a number");
  }
  return "static_cast<" + type + ">(" + std::string(buf) + ")";
}

const char* pptype_cpp(int32_t t) {
  switch (t) {
    case 2: return "PPTYPE_UINT8";
    case 4: return "PPTYPE_UINT16";
    case 16: return "PPTYPE_FLOAT64";
    default: malformed("a stage has a sample type the runner does not run (" + std::to_string(t) + ")");
  }
}

template <class T>
T field(const json& obj, const char* key, const std::string& where) {
  if (!obj.is_object() || !obj.contains(key)) malformed(where + " lacks '" + key + "'");
  try {
    return obj.at(key).get<T>();
  } catch (const json::exception&) {
    malformed(where + ": '" + key + "' has the wrong kind of value");
  }
}

void check_stage(const json& st, const std::string& where) {
  for (const char* key : {"module", "create_symbol", "destroy_symbol", "process_symbol"})
    if (!is_identifier(field<std::string>(st, key, where)))
      malformed(where + ": '" + key + "' is not a C identifier");
  pptype_cpp(field<int32_t>(st, "in_type", where));
  pptype_cpp(field<int32_t>(st, "out_type", where));
  field<bool>(st, "in_place", where);
  field<double>(st, "assumed_input_full_scale", where);
  std::set<std::string> statics;
  for (const json& s : field<json>(st, "static_data", where)) {
    if (!s.is_array() || s.size() != 3 || !s[0].is_string() || !s[1].is_string() ||
        !s[2].is_array())
      malformed(where + ": a static_data entry is not [type, name, values]");
    if (!scalar_types().count(s[0].get<std::string>()) || s[0] == "bool")
      malformed(where + ": static data of type '" + s[0].get<std::string>() + "'");
    if (!is_identifier(s[1].get<std::string>()))
      malformed(where + ": a static_data name is not an identifier");
    for (const json& v : s[2])
      if (!v.is_number()) malformed(where + ": static data holds a value that is no number");
    statics.insert(s[1].get<std::string>());
  }
  for (const json& a : field<json>(st, "create_args", where)) {
    if (!a.is_array() || a.size() != 2 || !a[0].is_string())
      malformed(where + ": a create_args entry is not [type, value]");
    const std::string type = a[0];
    std::string element;
    const bool pointer = is_pointer_type(type, element);
    if (!pointer && !scalar_types().count(type))
      malformed(where + ": create argument type '" + type + "'");
    if (a[1].is_string()) {
      const std::string v = a[1];
      if (v.rfind("#static:", 0) == 0) {
        if (!pointer || !statics.count(v.substr(8)))
          malformed(where + ": '" + v + "' names no static data of this stage");
      } else if (!bindings().count(v) || pointer) {
        malformed(where + ": create argument '" + v + "'");
      }
    } else if (pointer || !a[1].is_number()) {
      if (!(a[1].is_boolean() && type == "bool")) malformed(where + ": a create argument value");
    }
  }
  for (const json& r : field<json>(st, "runtime_state", where)) {
    if (!r.is_array() || r.size() != 3) malformed(where + ": a runtime_state entry");
    for (const json& s : r)
      if (!s.is_string() || !is_identifier(s.get<std::string>()))
        malformed(where + ": a runtime_state symbol is not an identifier");
  }
}

void add_unique(std::vector<std::string>& to, const std::vector<std::string>& from) {
  for (const auto& s : from)
    if (std::find(to.begin(), to.end(), s) == to.end()) to.push_back(s);
}

// A static array as the source holds it: inline when small, else embedded
// from a binary file.
std::string static_array(const std::string& type, const std::string& symbol, const json& values,
                         const fs::path& blob_dir, std::vector<fs::path>& blobs) {
  std::ostringstream out;
  const size_t n = values.size();
  if (n <= 4096) {
    out << "const " << type << " " << symbol << "[" << std::max<size_t>(n, 1) << "] = {";
    for (size_t i = 0; i < n; ++i) out << (i ? ", " : "") << number_literal(values[i], type);
    out << "};\n";
    return out.str();
  }
  const fs::path file = blob_dir / (symbol + ".bin");
  std::ofstream blob(file, std::ios::binary | std::ios::trunc);
  auto write_all = [&]<class T>(T) {
    for (const json& v : values) {
      const T x = v.is_number_float() ? static_cast<T>(v.get<double>()) : static_cast<T>(v.get<int64_t>());
      blob.write(reinterpret_cast<const char*>(&x), sizeof x);
    }
  };
  if (type == "double") write_all(double{});
  else if (type == "float") write_all(float{});
  else if (type == "int64_t") write_all(int64_t{});
  else if (type == "uint64_t" || type == "size_t") write_all(uint64_t{});
  else if (type == "int32_t" || type == "int") write_all(int32_t{});
  else if (type == "uint32_t") write_all(uint32_t{});
  else if (type == "int16_t") write_all(int16_t{});
  else if (type == "uint16_t") write_all(uint16_t{});
  else if (type == "int8_t") write_all(int8_t{});
  else write_all(uint8_t{});
  if (!blob.flush()) throw OSError("Cannot write " + file.string() + ": " + std::strerror(errno));
  blobs.push_back(file);
  std::string escaped;
  for (char c : file.string()) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  out << "extern \"C\" const " << type << " " << symbol << "[];\n"
      << "__asm__(\".section .rodata\\n.balign 16\\n.hidden " << symbol << "\\n.globl " << symbol
      << "\\n" << symbol << ":\\n.incbin \\\"" << escaped << "\\\"\\n.previous\\n\");\n";
  return out.str();
}

// The statements that create a mode's stages into `vec` (p.mono / p.color).
std::string mode_creates(const json& stages, const std::string& mode, const std::string& vec,
                         std::string& statics, const fs::path& blob_dir,
                         std::vector<fs::path>& blobs, std::string& wb_stage) {
  std::ostringstream out;
  for (size_t i = 0; i < stages.size(); ++i) {
    const json& st = stages[i];
    const std::string prefix = "pp_static_" + mode + std::to_string(i) + "_";
    for (const json& s : st["static_data"])
      statics += static_array(s[0], prefix + s[1].get<std::string>(), s[2], blob_dir, blobs);
    std::string args;
    for (const json& a : st["create_args"]) {
      const std::string type = a[0];
      std::string value;
      if (a[1].is_string()) {
        const std::string v = a[1];
        value = v.rfind("#static:", 0) == 0 ? prefix + v.substr(8)
                                             : "static_cast<" + type + ">(" + binding_expr(v) + ")";
      } else {
        value = number_literal(a[1], type);
      }
      args += (args.empty() ? "" : ", ") + value;
    }
    const std::string key = st["key"];
    out << "  {  // " << mode << " stage " << i << ": " << std::regex_replace(key, std::regex("[^A-Za-z0-9_]"), "_") << "\n"
        << "    void* h = " << st["create_symbol"].get<std::string>() << "(" << args << ");\n"
        << "    if (!h) return false;\n"
        << "    p.owned.push_back({&" << st["destroy_symbol"].get<std::string>() << ", h});\n"
        << "    " << vec << ".push_back({&" << st["process_symbol"].get<std::string>() << ", h, "
        << pptype_cpp(st["in_type"]) << ", " << pptype_cpp(st["out_type"]) << ", "
        << (st["in_place"].get<bool>() ? "true" : "false") << ", "
        << number_literal(st["assumed_input_full_scale"], "double") << "});\n";
    for (const json& r : st["runtime_state"])
      if (r[0] == "wb_matrices" && mode == "c" && wb_stage.empty())
        wb_stage = std::to_string(i) + ":" + r[1].get<std::string>() + ":" + r[2].get<std::string>();
    out << "  }\n";
  }
  return out.str();
}

}  // namespace

BuildPlan read_plan(const json& spec) {
  if (!spec.is_object()) malformed("not a JSON object");
  if (field<int>(spec, "spec_format", "the specification") != 1)
    malformed("unknown spec_format (this build reads 1)");
  BuildPlan plan;
  plan.name = field<std::string>(spec, "name", "the specification");
  if (auto problem = pipeline_name_problem(plan.name)) malformed(*problem);
  plan.pp_chain = field<std::vector<std::string>>(spec, "pp_chain", "the specification");
  plan.sensor_bit_depth = field<int64_t>(spec, "sensor_bit_depth", "the specification");
  field<int64_t>(spec, "sensor_max_value", "the specification");
  if (plan.sensor_bit_depth < 1 || plan.sensor_bit_depth > 16) malformed("sensor_bit_depth");
  for (const char* key : {"mono_image_size", "rgb_image_size"}) {
    const auto size = field<std::vector<int64_t>>(spec, key, "the specification");
    if (size.size() != 2 || size[0] < 1 || size[1] < 1 || size[0] > 32768 || size[1] > 32768)
      malformed(std::string(key) + " is not two sizes from 1 to 32768");
  }
  const json modes = field<json>(spec, "modes", "the specification");
  std::set<std::string> used_modules;
  for (const char* mode : {"mono", "color"}) {
    if (!modes.contains(mode) || modes[mode].is_null()) continue;
    const json stages = field<json>(modes[mode], "stages", std::string("mode ") + mode);
    if (!stages.is_array()) malformed(std::string("mode ") + mode + ": stages is not a list");
    for (size_t i = 0; i < stages.size(); ++i) {
      const std::string where = std::string(mode) + " stage " + std::to_string(i);
      check_stage(stages[i], where);
      field<std::string>(stages[i], "key", where);
      used_modules.insert(stages[i]["module"].get<std::string>());
    }
    (std::string(mode) == "mono" ? plan.supports_mono : plan.supports_color) = true;
  }
  if (!plan.supports_mono && !plan.supports_color) malformed("no mode to build");
  const json modules = field<json>(spec, "modules", "the specification");
  for (const std::string& m : used_modules) {
    const std::string where = "module " + m;
    if (!modules.contains(m)) malformed(where + " is not described");
    const json& d = modules[m];
    auto paths = [&](const char* key, std::vector<std::string>& into) {
      const auto list = field<std::vector<std::string>>(d, key, where);
      for (const auto& p : list)
        if (!is_tree_path(p)) malformed(where + ": '" + p + "' is not a path inside the kernel tree");
      add_unique(into, list);
    };
    paths("headers", plan.headers);
    paths("object_files", plan.object_files);
    const size_t avx2_before = plan.avx2_object_files.size();
    paths("avx2_object_files", plan.avx2_object_files);
    if (!field<std::vector<std::string>>(d, "avx2_object_files", where).empty() ||
        plan.avx2_object_files.size() != avx2_before)
      plan.avx2_modules.push_back(m);
    auto names = [&](const char* key, std::vector<std::string>& into) {
      const auto list = field<std::vector<std::string>>(d, key, where);
      for (const auto& n : list)
        if (!is_library_name(n)) malformed(where + ": '" + n + "' is not a library name");
      add_unique(into, list);
    };
    names("extra_libs", plan.extra_libs);
    names("dll_deps", plan.dll_deps);
  }
  return plan;
}

GeneratedSource generate_source(const json& spec, const fs::path& blob_dir,
                                const std::vector<std::string>& dep_files) {
  const BuildPlan plan = read_plan(spec);
  GeneratedSource gen;
  std::string statics, wb_stage;
  const json& modes = spec["modes"];
  const std::string mono_creates =
      plan.supports_mono
          ? mode_creates(modes["mono"]["stages"], "m", "p.mono", statics, blob_dir, gen.blobs, wb_stage)
          : "";
  const std::string colour_creates =
      plan.supports_color
          ? mode_creates(modes["color"]["stages"], "c", "p.color", statics, blob_dir, gen.blobs,
                         wb_stage)
          : "";
  std::string chain;
  for (const auto& k : plan.pp_chain) chain += (chain.empty() ? "" : ";") + k;
  chain = std::regex_replace(chain, std::regex("[^A-Za-z0-9_;.-]"), "?");

  std::ostringstream o;
  o << "// Generated by pelorix_build_pipeline: the compiled pipeline of the chain " << chain
    << ".\n"
    << "#include <dlfcn.h>\n#include <omp.h>\n\n#include <array>\n#include <cstdint>\n"
       "#include <memory>\n#include <string>\n#include <utility>\n#include <vector>\n\n"
    << "#include \"compiled_pipeline_abi.h\"\n"
    << "#include \"compiled_pipeline/runtime/pp_chain.hpp\"\n";
  for (const auto& h : plan.headers) o << "#include \"" << h << "\"\n";
  o << "\n#define PP_EXPORT extern \"C\" __attribute__((visibility(\"default\")))\n\n"
    << "namespace {\n\nusing namespace pelorix;\nusing namespace pelorix::kernels;\n\n"
    << "constexpr int64_t kBitDepth = " << plan.sensor_bit_depth << ";\n"
    << "constexpr int64_t kMaxValue = " << spec["sensor_max_value"].get<int64_t>() << ";\n"
    << "constexpr bool kMono = " << (plan.supports_mono ? "true" : "false") << ";\n"
    << "constexpr bool kColour = " << (plan.supports_color ? "true" : "false") << ";\n\n"
    << statics << "\n"
    << R"(struct Instance {
  uint32_t mono_w = 0, mono_h = 0, rgb_w = 0, rgb_h = 0;
  std::vector<ChainStage> mono, color;
  std::vector<std::pair<void (*)(void*), void*>> owned;  // destroy entry, handle
  ChainRunner<1> mono_runner;
  ChainRunner<3> color_runner;
  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance() {
    for (auto it = owned.rbegin(); it != owned.rend(); ++it) it->first(it->second);
  }
};

PipelineInfoRecord g_info{sizeof(PipelineInfoRecord), PELORIX_PIPELINE_ABI_VERSION,
                          PIPELINE_OUTPUT_UINT8};

bool build(Instance& p) {
)" << mono_creates
    << colour_creates << "  return true;\n}\n\n";
  if (!wb_stage.empty()) {
    const auto a = wb_stage.find(':'), b = wb_stage.rfind(':');
    o << "void* wb_handle(void* h) { return static_cast<Instance*>(h)->color[" << wb_stage.substr(0, a)
      << "].handle; }\n\n";
    o << "}  // namespace\n\n"
      << "PP_EXPORT int pipeline_set_wb_matrices(void* h, const double* r, const double* g, "
         "const double* b, uint32_t rows, uint32_t cols) {\n"
      << "  if (!h || !r || !g || !b) return -1;\n"
      << "  return " << wb_stage.substr(a + 1, b - a - 1) << "(wb_handle(h), r, g, b, rows, cols);\n}\n"
      << "PP_EXPORT int pipeline_compute_wb_matrices(void* h, const double* r, const double* g, "
         "const double* b, uint32_t rows, uint32_t cols, uint32_t c0, uint32_t c1, uint32_t s0, "
         "uint32_t s1) {\n"
      << "  if (!h || !r || !g || !b) return -1;\n"
      << "  return " << wb_stage.substr(b + 1) << "(wb_handle(h), r, g, b, rows, cols, c0, c1, s0, s1);\n}\n"
      << "PP_EXPORT void pipeline_reset_wb_matrices(void* h) {\n"
      << "  if (h) " << wb_stage.substr(a + 1, b - a - 1)
      << "(wb_handle(h), nullptr, nullptr, nullptr, 0, 0);\n}\n\n"
      << "namespace {\n";
  }
  o << R"(}  // namespace

PP_EXPORT uint32_t pipeline_get_abi_version(void) { return PELORIX_PIPELINE_ABI_VERSION; }

PP_EXPORT void* pipeline_get_info(void*) { return &g_info; }

PP_EXPORT void* pipeline_create(uint32_t mono_width, uint32_t mono_height, uint32_t rgb_width,
                                uint32_t rgb_height) {
  if (!mono_width || !mono_height || !rgb_width || !rgb_height) return nullptr;
  try {
    auto p = std::make_unique<Instance>();
    p->mono_w = mono_width;
    p->mono_h = mono_height;
    p->rgb_w = rgb_width;
    p->rgb_h = rgb_height;
    if (!build(*p)) return nullptr;
    if (kMono) p->mono_runner.allocate(int(mono_height), int(mono_width));
    if (kColour) p->color_runner.allocate(int(rgb_height), int(rgb_width));
    return p.release();
  } catch (...) {
    return nullptr;
  }
}

PP_EXPORT void pipeline_destroy(void* h) { delete static_cast<Instance*>(h); }

PP_EXPORT int pipeline_process_mono_into(void* h, const uint16_t* frame, uint32_t width,
                                         uint32_t height, uint16_t bit_depth, uint16_t max_value,
                                         void* output) {
  if (!h || !frame || !output) return -1;
  Instance& p = *static_cast<Instance*>(h);
  if (!kMono) return -3;
  if (width != p.mono_w || height != p.mono_h) return -2;
  return guarded([&] {
    PipelineContext ctx;
    ctx.sensor_width = ctx.frame_width = width;
    ctx.sensor_height = ctx.frame_height = height;
    ctx.sensor_bit_depth = bit_depth;
    ctx.sensor_max_value = max_value;
    ctx.current_max_value = frame_full_scale(bit_depth, max_value);
    const std::array<cv::Mat, 1> input{
        cv::Mat(int(height), int(width), CV_16UC1, const_cast<uint16_t*>(frame))};
    int32_t out_type = 0;
    const auto& data = p.mono_runner.run(p.mono, input, PPTYPE_UINT16, true, ctx, out_type);
    cv::Mat display(int(height), int(width), CV_8UC1, output);
    publish_mono(ctx, data[0], display);
  });
}
)";
  if (plan.supports_color)
    o << R"(
PP_EXPORT int pipeline_process_color_into(void* h, const double* red, const double* green,
                                          const double* blue, uint32_t width, uint32_t height,
                                          uint16_t bit_depth, uint16_t max_value, void* red_out,
                                          void* green_out, void* blue_out) {
  if (!h || !red || !green || !blue || !red_out || !green_out || !blue_out) return -1;
  Instance& p = *static_cast<Instance*>(h);
  if (width != p.rgb_w || height != p.rgb_h) return -2;
  return guarded([&] {
    PipelineContext ctx;
    ctx.sensor_width = p.mono_w;
    ctx.sensor_height = p.mono_h;
    ctx.frame_width = width;
    ctx.frame_height = height;
    ctx.sensor_bit_depth = bit_depth;
    ctx.sensor_max_value = max_value;
    ctx.current_max_value = frame_full_scale(bit_depth, max_value);
    const int rows = int(height), cols = int(width);
    const Planes input{cv::Mat(rows, cols, CV_64FC1, const_cast<double*>(red)),
                       cv::Mat(rows, cols, CV_64FC1, const_cast<double*>(green)),
                       cv::Mat(rows, cols, CV_64FC1, const_cast<double*>(blue))};
    int32_t out_type = 0;
    const Planes& data = p.color_runner.run(p.color, input, PPTYPE_FLOAT64, true, ctx, out_type);
    Planes display{cv::Mat(rows, cols, CV_8UC1, red_out), cv::Mat(rows, cols, CV_8UC1, green_out),
                   cv::Mat(rows, cols, CV_8UC1, blue_out)};
    publish_colour(ctx, data, display);
  });
}
)";
  o << R"(
PP_EXPORT PipelineDependencyStatus pipeline_check_dependencies(void*) {
  // The libraries this pipeline links are there once it is loaded; those it
  // loads by name are looked for the same way.
  static const char* const deps[] = {)";
  for (const auto& d : dep_files) {
    if (!is_library_name(d)) malformed("'" + d + "' is not a library name");
    o << "\"" << d << "\", ";
  }
  o << R"(nullptr};
  static thread_local std::string missing;
  missing.clear();
  for (const char* const* d = deps; *d; ++d) {
    void* lib = dlopen(*d, RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) lib = dlopen(*d, RTLD_LAZY);
    if (lib)
      dlclose(lib);
    else
      missing += (missing.empty() ? "" : ", ") + std::string(*d);
  }
  const uint8_t ok = missing.empty() ? 1 : 0;
  return PipelineDependencyStatus{1, ok, ok, ok, missing.c_str()};
}
)";
  gen.text = o.str();
  return gen;
}

}  // namespace pelorix::build_pipeline
