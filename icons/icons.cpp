#include "icons/icons.hpp"

#include "package_root.hpp"

namespace fs = std::filesystem;

namespace pelorix::icons {

IconTable build_icon_table(const Path& folder) {
  const Path dir = fs::absolute(folder);
  IconTable table;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::error_code ec;
    if (entry.is_regular_file(ec)) table.emplace(entry.path().filename().string(), entry.path());
  }
  return table;
}

IconTable& ICON_PATHS() {
  static IconTable table = build_icon_table(package::ICON_PATH());
  return table;
}

std::optional<Path> find_icon(std::string_view name) noexcept {
  try {
    const IconTable& table = ICON_PATHS();
    if (auto it = table.find(name); it != table.end()) return it->second;
  } catch (...) {
    // An unreadable icon folder means no icons, not a failed window.
  }
  return std::nullopt;
}

}  // namespace pelorix::icons
