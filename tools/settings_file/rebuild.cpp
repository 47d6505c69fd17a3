#include "tools/settings_file/rebuild.hpp"

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <mutex>
#include <set>
#include <utility>

#include "common/errors.hpp"

namespace pelorix::settings_detail {

namespace fs = std::filesystem;

namespace {

// Files that could not be rebuilt in this run, by device and inode: not
// tried again at every save.
std::mutex g_not_rebuilt_mutex;
std::set<std::pair<dev_t, ino_t>> g_not_rebuilt;

// Copies every top-level member of the file `source` but `left_out` into the
// file `copy`; false when something cannot be copied (root attributes, links,
// a damaged record).
bool copy_members(hid_t source, hid_t copy, const std::string& left_out) {
  try {
    H5Id source_root = open_hdf5_group(source, "/");
    if (has_attributes(source_root)) return false;
    H5Id copy_root = open_hdf5_group(copy, "/");
    std::vector<std::string> seen;
    for (const auto& m : h5detail::members(source_root))
      if (m.name != left_out && !copy_member(source_root, m, copy_root, seen)) return false;
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

bool keeps_free_space(hid_t file) {
  H5Id fcpl(H5Fget_create_plist(file));
  H5F_fspace_strategy_t strategy{};
  hbool_t persist = false;
  hsize_t threshold = 0;
  return fcpl.valid() && H5Pget_file_space_strategy(fcpl, &strategy, &persist, &threshold) >= 0 && persist;
}

bool has_attributes(hid_t root) {
  H5O_info_t info{};
  return H5Oget_info2(root, &info, H5O_INFO_NUM_ATTRS) < 0 || info.num_attrs > 0;
}

bool copy_member(hid_t source_root, const h5detail::Member& m, hid_t copy_root, std::vector<std::string>& seen) {
  if (!m.hard) return false;
  try {
    h5detail::copy_member(source_root, m.name, copy_root, seen);
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::optional<SettingsFileWriter> rebuilt_copy(const SettingsFileWriter& from, const fs::path& target,
                                               const struct stat& st, const std::string& left_out) {
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  {
    std::lock_guard lock(g_not_rebuilt_mutex);
    if (g_not_rebuilt.count(id)) return std::nullopt;
  }
  const uint64_t need = uint64_t(st.st_size) + uint64_t(st.st_size) / 10 + (uint64_t(16) << 20);
  struct statvfs room {};
  rlimit limit{};
  if (::statvfs(target.parent_path().c_str(), &room) != 0 || uint64_t(room.f_bavail) * room.f_frsize < need ||
      (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need))
    return std::nullopt;
  try {
    SettingsFileWriter copy = SettingsFileWriter::create(target, &st);
    if (copy_members(from.hdf5(), copy.hdf5(), left_out)) return copy;
  } catch (const Error&) {
  }
  std::lock_guard lock(g_not_rebuilt_mutex);
  g_not_rebuilt.insert(id);
  return std::nullopt;
}

}  // namespace pelorix::settings_detail
