// The rule for a pipeline's name: it names the pipeline's folder, its library
// `<name>.so` and its manifest `<name>_manifest.json`.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace pelorix {

// The longest name (in bytes) whose manifest file name still fits.
inline constexpr size_t kMaxPipelineNameBytes = 255 - (sizeof("_manifest.json") - 1);

// Why `name` cannot name a pipeline, or none when it can: empty; blanks or
// any of \ / : * ? " < > |; ".", ".." or a leading "." or "-"; a control
// character; longer than a file name leaves room for.
inline std::optional<std::string> pipeline_name_problem(const std::string& name) {
  constexpr std::string_view forbidden = "\\/:*?\"<>| ";
  if (name.empty()) return "Pipeline name cannot be empty.";
  if (name.find_first_of(forbidden) != std::string::npos)
    return "Pipeline name must not contain spaces or any of: \\\\ / : * ? \" < > |";
  if (name == "." || name == ".." || name.front() == '.' || name.front() == '-')
    return "Pipeline name must not be \".\" or \"..\" or start with \".\" or \"-\".";
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return "Pipeline name must not contain control characters.";
  if (name.size() > kMaxPipelineNameBytes)
    return "Pipeline name must be at most " + std::to_string(kMaxPipelineNameBytes) +
           " bytes long.";
  return std::nullopt;
}

}  // namespace pelorix
