// The source a pipeline build compiles: one C++ file implementing the
// compiled-pipeline interface (tools/compiled_pipeline_abi.h) over the kernels
// a compile specification names, with the kernels' creation arguments, their
// bindings and static data as the specification gives them.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pelorix::build_pipeline {

// What a build takes from the specification, checked.
struct BuildPlan {
  std::string name;
  std::vector<std::string> pp_chain;
  bool supports_mono = false;
  bool supports_color = false;
  int64_t sensor_bit_depth = 10;
  // Per kernel module, in first-use order.
  std::vector<std::string> headers, object_files, avx2_object_files, extra_libs, dll_deps;
  // The modules whose AVX2 objects are built apart.
  std::vector<std::string> avx2_modules;
};

// Checks the specification's form and every name it passes into the
// generated source or the compiler's command line (symbols, type names,
// paths inside the kernel tree, library names). ValueError "malformed
// compile specification: ..." otherwise.
BuildPlan read_plan(const nlohmann::json& spec);

struct GeneratedSource {
  std::string text;
  // Files the source embeds (large static data), written by generate.
  std::vector<std::filesystem::path> blobs;
};

// The source for `spec` (read_plan must accept it); large static arrays are
// written as binary files into `blob_dir` and embedded from there.
// `dep_files`: the file names of the libraries the kernels load by name,
// which the dependency check looks for.
GeneratedSource generate_source(const nlohmann::json& spec, const std::filesystem::path& blob_dir,
                                const std::vector<std::string>& dep_files);

}  // namespace pelorix::build_pipeline
