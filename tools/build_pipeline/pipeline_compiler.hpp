// The pipeline compiler's analysis: a processing chain and its settings into
// a compile specification, which the build helper (pelorix_build_pipeline)
// turns into a pipeline library. The chain is built headless for mono and
// for colour frames; the runner's plan gives each step's sample types, and
// each step's kernel contract how to create and run its kernel at those
// types. `basic` is the input: the frame in mono, the cut planes in colour.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/value.hpp"

namespace pelorix::pipeline_compiler {

// The version of the specification's form this program writes and reads.
inline constexpr int kSpecFormat = 1;

// `settings`: the processing settings (step key to entry) with `active` (the
// chain's step keys in order), `mono_image_size` and `rgb_image_size` (rows,
// columns) and optionally `sensor_bit_depth` and `sensor_max_value`.
// ValueError with the reason when the chain cannot be compiled: an invalid
// name, no steps, a step without a kernel (named), a type pair its kernel
// lacks, or a chain that runs in neither mode.
nlohmann::json analyze_settings(const std::string& name, const Dict& settings);

// Writes the specification as JSON (OSError when the file cannot be
// written).
void spec_save_json(const nlohmann::json& spec, const std::filesystem::path& path);

}  // namespace pelorix::pipeline_compiler
