/*
 * Walks an HDF5 settings file in two passes: the top-level groups are listed first, then each one
 * except the applications group is asked for its camera name. A variable-length scalar string is
 * read straight from the attribute, and other forms go through the general settings decoder. The
 * helpers throw on HDF5 failures, and load_camera_names turns that into an error text beside
 * whatever it had gathered.
 */
#include "tools/camera_names.hpp"

#include <hdf5.h>

#include <exception>
#include <optional>

#include "common/errors.hpp"
#include "tools/application_utils.hpp"
#include "tools/hdf5_utils.hpp"
#include "tools/settings_file/settings_file.hpp"

namespace pelorix {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> top_level_groups(hid_t root) {
  std::vector<std::string> names;
  // H5Literate calls this through a C function pointer, so it captures nothing and receives the
  // list through `out`. Returning 0 moves on to the next link; a negative value stops the walk and
  // makes H5Literate fail.
  auto collect = [](hid_t grp, const char* name, const H5L_info_t* info, void* out) -> herr_t {
    // Soft and external links are passed over unresolved, so a dangling one cannot fail the object
    // query below.
    if (info->type != H5L_TYPE_HARD) return 0;
    H5O_info_t obj;
    if (H5Oget_info_by_name(grp, name, &obj, H5P_DEFAULT) < 0) return -1;
    if (obj.type == H5O_TYPE_GROUP) static_cast<std::vector<std::string>*>(out)->emplace_back(name);
    return 0;
  };
  hsize_t idx = 0;
  if (H5Literate(root, H5_INDEX_NAME, H5_ITER_INC, &idx, collect, &names) < 0)
    throw OSError("cannot list the records: " + hdf5_error_text());
  return names;
}

// A scalar text attribute, the form the program writes; nullopt for any other
// form, which the caller decodes the general way.
std::optional<std::string> read_scalar_text(hid_t attr) {
  H5Id type(H5Aget_type(attr));
  H5Id space(H5Aget_space(attr));
  if (!type.valid() || !space.valid()) throw OSError("cannot read camera_name: " + hdf5_error_text());
  if (H5Tget_class(type) != H5T_STRING || H5Sget_simple_extent_type(space) != H5S_SCALAR) return std::nullopt;
  if (H5Tis_variable_str(type) > 0) {
    H5Id mem(H5Tcopy(H5T_C_S1));
    H5Tset_size(mem, H5T_VARIABLE);
    // The memory type takes the stored character set because HDF5 does not convert between ASCII
    // and UTF-8 strings and would refuse the read.
    H5Tset_cset(mem, H5Tget_cset(type));
    char* text = nullptr;
    if (H5Aread(attr, mem, &text) < 0) throw OSError("cannot read camera_name: " + hdf5_error_text());
    // A null string becomes an empty name. The copy must be made before the buffer, which HDF5
    // allocated, goes back to it.
    std::string out = text ? text : "";
    H5free_memory(text);
    return out;
  }
  return std::nullopt;
}

// The record's name, or nullopt when it has none.
std::optional<std::string> record_name(hid_t root, const std::string& record) {
  const std::string app_path = record + "/app_settings";
  const htri_t has_group = H5Lexists(root, app_path.c_str(), H5P_DEFAULT);
  // H5Lexists needs the parent group to exist, which holds for names from top_level_groups. A
  // failed query counts as no name here, while failures from the attribute check onward throw.
  if (has_group <= 0) return std::nullopt;
  H5O_info_t obj;
  if (H5Oget_info_by_name(root, app_path.c_str(), &obj, H5P_DEFAULT) < 0 || obj.type != H5O_TYPE_GROUP)
    return std::nullopt;
  const htri_t has_name = H5Aexists_by_name(root, app_path.c_str(), "camera_name", H5P_DEFAULT);
  if (has_name < 0) throw OSError("cannot read '" + record + "': " + hdf5_error_text());
  if (has_name == 0) return std::nullopt;
  H5Id attr(H5Aopen_by_name(root, app_path.c_str(), "camera_name", H5P_DEFAULT, H5P_DEFAULT));
  if (!attr.valid()) throw OSError("cannot read '" + record + "': " + hdf5_error_text());
  if (auto text = read_scalar_text(attr)) return text;
  // Any other stored form: decoded as every settings value is (app_settings
  // holds attributes and small sub-groups only).
  H5Id app(H5Gopen2(root, app_path.c_str(), H5P_DEFAULT));
  if (!app.valid()) throw OSError("cannot read '" + record + "': " + hdf5_error_text());
  const Dict app_settings = SaveAsHDF5::populate_dict_from_hdf5_group(app, Dict{});
  const Value* name = app_settings.get("camera_name");
  if (!name) return std::nullopt;
  return decode_attr(*name);
}

}  // namespace

StoredCameraNames load_camera_names(const fs::path& settings_file) {
  StoredCameraNames out;
  try {
    if (!hdf5_file_exists(settings_file)) return out;
    Hdf5Quiet quiet;
    H5Id file = open_hdf5_file(settings_file, H5Mode::ReadOnly);
    H5Id root = open_hdf5_group(file, "/");
    for (std::string& group : top_level_groups(root))
      if (group != APPLICATIONS_GROUP_NAME) out.records.push_back(std::move(group));
    // `records` is complete before the first name is read, so a failure at the third of five
    // records leaves five records and at most two names.
    for (const std::string& record : out.records)
      if (auto name = record_name(root, record)) out.names.emplace_back(record, std::move(*name));
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace pelorix
