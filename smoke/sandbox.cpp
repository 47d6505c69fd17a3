#include "smoke/sandbox.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSettings>
#include <QString>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/file_safety.hpp"
#include "common/log.hpp"
#include "package_root.hpp"
#include "postproc/wiener_fft.hpp"

namespace fs = std::filesystem;

namespace pelorix::smoke {

namespace {

constexpr std::string_view kFolderPrefix = "pelorix-harness-";

// The process of a harness folder's name; none when the name is no such.
std::optional<pid_t> owner_of(const std::string& name) {
  if (!name.starts_with(kFolderPrefix)) return std::nullopt;
  const char* first = name.data() + kFolderPrefix.size();
  const char* last = name.data() + name.size();
  long pid = 0;
  const auto [end, error] = std::from_chars(first, last, pid);
  if (error != std::errc() || end == first || end == last || *end != '-' || pid <= 0) return std::nullopt;
  return pid_t(pid);
}

bool process_ended(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

void remove_dead_harness_folders(const fs::path& base) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<pid_t> pid = owner_of(it->path().filename().string());
    struct stat st {};
    if (!pid || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        !process_ended(*pid))
      continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed)
      log::get()->warn("Cannot remove the folder {} of an ended harness run: {}", it->path().string(),
                       removed.message());
    else
      log::get()->info("Removed the folder {} of an ended harness run", it->path().string());
  }
}

HarnessSandbox::HarnessSandbox(const fs::path& user_settings_file) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  remove_dead_harness_folders(base);
  std::string pattern = (base / (std::string(kFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw OSError("cannot make a temporary folder under " + base.string());
  root_ = pattern;
  setenv("PELORIX_SETTINGS_DIR", root_.c_str(), 1);
  settings_file_ = package::SETTINGS_PATH();

  // The run saves into the copy: it is the run's own private, writable
  // file, whatever the user's file's mode. A copy that fails (a full disk)
  // leaves nothing behind, the folder included.
  if (fs::is_regular_file(user_settings_file, ec) && !copy_to_private_file(user_settings_file, settings_file_)) {
    const std::string reason = std::strerror(errno);
    fs::remove_all(root_, ec);
    throw OSError("cannot copy " + user_settings_file.string() + ": " + reason);
  }

  // Images, logs, pipelines and wisdom follow the XDG data folder (the log
  // folder unless the run names its own).
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir, ec);
    setenv(name, dir.c_str(), 1);
  }
  const QString config = QString::fromStdString((root_ / "XDG_CONFIG_HOME").string());
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
  // The planner may have taken its file before: it takes the run's now.
  fftw_runtime::set_wisdom_file(package::user_places().fftw_wisdom);
  log::get()->info("Harness run in {}: settings {}", root_.string(), settings_file_.string());
}

HarnessSandbox::~HarnessSandbox() {
  // The planner measures on after the run and would write its wisdom into
  // the folder after it is gone.
  fftw_runtime::set_wisdom_file({});
  std::error_code ec;
  fs::remove_all(root_, ec);
}

}  // namespace pelorix::smoke
