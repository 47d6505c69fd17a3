// What the settings dock reads of the compiled-pipeline registry: the
// registered names, those that run in a mode, and whether a step key is one
// of them.
#pragma once

#include <string>
#include <vector>

namespace pelorix::gui {

class PipelineRegistryView {
 public:
  virtual ~PipelineRegistryView() = default;
  virtual std::vector<std::string> names() const = 0;
  // The names that run in colour (true) or mono (false) mode.
  virtual std::vector<std::string> names_for_mode(bool clr) const = 0;
  virtual bool is_compiled(const std::string& name) const = 0;
};

// Stands in until a registry exists: nothing is compiled.
class EmptyPipelineRegistry : public PipelineRegistryView {
 public:
  std::vector<std::string> names() const override { return {}; }
  std::vector<std::string> names_for_mode(bool) const override { return {}; }
  bool is_compiled(const std::string&) const override { return false; }
};

}  // namespace pelorix::gui
