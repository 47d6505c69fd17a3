// The SDK packager: the live state of a camera (its camera settings and its
// processing chain with every step's settings) as a standalone SDK folder:
// SDK_MANIFEST.json, the settings as JSON, the compiled-pipeline interface
// header, and the chain compiled into a pipeline library by the build helper.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "common/value.hpp"

namespace pelorix::sdk_packager {

// Where the folder dialog starts: package::user_places().sdk_exports.
std::filesystem::path default_sdk_output_dir();

// A new folder "pelorix_sdk_<YYYYmmdd_HHMMSS>" in `output_dir` (a counter
// added when the second is taken); OSError when it cannot be made.
std::filesystem::path make_timestamped_subdir(const std::filesystem::path& output_dir);

struct PackageOptions {
  std::filesystem::path build_helper;  // pelorix_build_pipeline
  std::filesystem::path package_dir;   // the kernel tree's package folder
  // Set to stop: the build helper is stopped and the packaging fails.
  std::shared_ptr<std::atomic<bool>> cancel;
};

// Writes the SDK into `sdk_dir`: `settings` are the compiler settings (the
// processing settings with `active` and the sizes, plus `camera`), the
// library is built as `pipeline_name`. True when the library was built;
// false when the build failed (its log is in the folder); raises for a chain
// that cannot be compiled, a folder that cannot be written, or cancelling.
bool package_sdk_from_settings(const std::filesystem::path& sdk_dir, const Dict& settings,
                               const Dict& camera_settings, const std::string& pipeline_name,
                               const PackageOptions& options);

}  // namespace pelorix::sdk_packager
