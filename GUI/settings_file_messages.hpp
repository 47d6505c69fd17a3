// The settings file's troubles as a message box tells them: the file's path
// once, the reason in a user's words. The storage's own text (the library's
// details, every path it touched) goes to the log.
#pragma once

#include <QString>
#include <filesystem>
#include <string>

namespace pelorix {
struct SettingsFileCheck;
}

namespace pelorix::gui {

// Why a write of the settings file failed and what became of the file, from
// the storage's error text; without the file's path (the box's first
// sentence names it).
QString settings_write_failure(const std::string& error);
// The same reason in a few words, after "Settings not saved: " ("the disk is full").
QString settings_write_failure_reason(const std::string& error);

// The box text for a settings file that the start-up check found damaged
// (moved aside, or left where it is when that failed).
QString damaged_settings_file_text(const std::filesystem::path& file, const SettingsFileCheck& check);

// The box text for a settings file that a save found damaged where it
// replaces a record or a profile, and moved aside: where it lies, what of it
// was kept in the new file and what not.
QString settings_file_moved_by_save_text(const std::filesystem::path& file, const SettingsFileCheck& moved);

}  // namespace pelorix::gui
