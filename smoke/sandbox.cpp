#include "smoke/sandbox.hpp"

#include <stdlib.h>

#include <QSettings>
#include <QString>
#include <string>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "package_root.hpp"

namespace fs = std::filesystem;

namespace pelorix::smoke {

HarnessSandbox::HarnessSandbox(const fs::path& user_settings_file) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "pelorix-harness-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw OSError("cannot make a temporary folder under " + base.string());
  root_ = pattern;
  setenv("PELORIX_SETTINGS_DIR", root_.c_str(), 1);
  settings_file_ = package::SETTINGS_PATH();

  if (fs::is_regular_file(user_settings_file, ec)) {
    fs::copy_file(user_settings_file, settings_file_, fs::copy_options::none, ec);
    if (ec) throw OSError("cannot copy " + user_settings_file.string() + ": " + ec.message());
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
  log::get()->info("Harness run in {}: settings {}", root_.string(), settings_file_.string());
}

HarnessSandbox::~HarnessSandbox() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

}  // namespace pelorix::smoke
