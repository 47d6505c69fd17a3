// The pipeline compiler's analysis: a processing chain and its settings into
// a compile specification, which the build helper (pelorix_build_pipeline)
// turns into a pipeline library. The chain is built headless for mono and
// for colour frames; the runner's plan gives each step's sample types, and
// each step's kernel contract how to create and run its kernel at those
// types. `basic` is the input: the frame in mono, the cut planes in colour.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/value.hpp"

namespace pelorix::pipeline_compiler {

// The version of the specification's form this program writes and reads.
inline constexpr int kSpecFormat = 1;

// `settings`: the processing settings (step key to entry) with `active` (the
// chain's step keys in order), `mono_image_size` and `rgb_image_size` (rows,
// columns) and optionally `sensor_bit_depth`, `sensor_max_value` and `clr`
// (the mode the camera runs in, which the library must then run in).
// ValueError with the reason when the chain cannot be compiled: an invalid
// name, no steps, a step without a kernel (named), a type pair its kernel
// lacks, a chain that does not run in the camera's mode, or in neither mode.
nlohmann::json analyze_settings(const std::string& name, const Dict& settings);

// Why one step of a chain cannot be compiled, without building it: a key the
// program has no processing step for, or a step without a native kernel
// (`has_kernel`, as its step object says). None for a step that may be, and
// for `basic`, the chain's input.
std::optional<std::string> step_refusal(const std::string& key, bool has_kernel);

// Writes the specification as JSON (OSError when the file cannot be
// written).
void spec_save_json(const nlohmann::json& spec, const std::filesystem::path& path);

}  // namespace pelorix::pipeline_compiler
