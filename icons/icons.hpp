// The icon table: every regular file of the program's icon folder by its bare
// file name, through which windows find their icons and logos.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelorix::icons {

using Path = std::filesystem::path;
using IconTable = std::map<std::string, Path, std::less<>>;

// The regular files of `folder` (sub-folders skipped, any extension), name to
// absolute path. Throws std::filesystem::filesystem_error when the folder
// cannot be listed.
IconTable build_icon_table(const Path& folder);

// The table of the package's icon folder (ICON_PATH), built on first use and
// not refreshed afterwards. Throws like build_icon_table while the folder
// cannot be listed. GUI thread only; tests may edit it.
IconTable& ICON_PATHS();

// The path of an icon, or nothing when it is absent (or the table cannot be
// built): the lookup with a default.
std::optional<Path> find_icon(std::string_view name) noexcept;

}  // namespace pelorix::icons
