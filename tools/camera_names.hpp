// The user's camera names from the settings file: each record's
// app_settings/camera_name attribute, read without touching the records'
// datasets (the settings of a camera may carry large planes).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace pelorix {

struct StoredCameraNames {
  // Every top-level group but the profiles: the records, in the file's
  // member order.
  std::vector<std::string> records;
  // (top-level record name, name as text) for each record with a name, in
  // the file's member order; an empty stored name is kept as "".
  std::vector<std::pair<std::string, std::string>> names;
  // Why reading stopped early ("" when it did not); the names read before
  // the failure stay in `names`. When the records cannot be listed,
  // `records` stays empty.
  std::string error;
};

// No file: no names and no error. A file that is not HDF5, or a record that
// cannot be read, ends the read with `error` set. A name stored as text is
// taken as it is; any other value in its printed form (7 as "7"). Never
// throws.
StoredCameraNames load_camera_names(const std::filesystem::path& settings_file);

}  // namespace pelorix
