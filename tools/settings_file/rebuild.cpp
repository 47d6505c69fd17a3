#include "tools/settings_file/rebuild.hpp"

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <csignal>
#include <mutex>
#include <set>
#include <utility>

#include "common/errors.hpp"
#include "tools/settings_file/child_process.hpp"
#include "tools/settings_file/settings_check.hpp"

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

// The exit status of a copy's child that could not copy every member so.
constexpr int kNotCopied = 4;

// The child's part of a rebuild: copies the file `source` (but `left_out`)
// into a new file at `work`.
int copy_file(const fs::path& source, const fs::path& work, const std::string& left_out) {
  // Past the file-size limit a write fails, as the writer's do, instead of
  // ending the child.
  std::signal(SIGXFSZ, SIG_IGN);
  Hdf5Quiet quiet;
  try {
    H5Id fapl = h5detail::file_access_list();
    // The parent holds the file, and waits for this child.
    H5Pset_file_locking(fapl, false, true);
    H5Id in(H5Fopen(source.c_str(), H5F_ACC_RDONLY, fapl));
    H5Id fcpl = h5detail::file_creation_list();
    H5Id out(H5Fcreate(work.c_str(), H5F_ACC_TRUNC, fcpl, fapl));
    if (!in.valid() || !out.valid() || !copy_members(in, out, left_out)) return kNotCopied;
    out.close();
    return 0;
  } catch (const Error&) {
    return kNotCopied;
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

std::optional<SettingsFileWriter> rebuilt_copy(const fs::path& target, const struct stat& st,
                                               const std::string& left_out, std::string& damage) {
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
  // The copy reads every value of the file, which no check may have read
  // (another program wrote it since): a damaged text heap can crash or hang
  // the library there, at the cost of a child alone.
  const auto copy_in_child = [&](const fs::path& work) {
    const std::chrono::milliseconds bound = settings_check_limit(std::chrono::seconds(10), st.st_size);
    const pid_t pid = start_child([&] { return copy_file(target, work, left_out); }, -1);
    if (pid < 0) return false;
    const ChildEnd end = finish_child(pid, bound);
    if (end.exited_with(0)) return true;
    if (!end.unknown && !end.exited_with(kNotCopied)) damage = child_failure(end, bound);
    return false;
  };
  try {
    return SettingsFileWriter::create(target, &st, copy_in_child);
  } catch (const Error&) {
  }
  if (damage.empty()) {
    std::lock_guard lock(g_not_rebuilt_mutex);
    g_not_rebuilt.insert(id);
  }
  return std::nullopt;
}

}  // namespace pelorix::settings_detail
