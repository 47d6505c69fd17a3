/*
 * Builds the sentences a message box shows when the settings file is damaged or cannot be written.
 * Write failures arrive only as the storage's error text, so they are sorted by searching that
 * text for known phrases and for the system's own error strings. Damage arrives as a
 * SettingsFileCheck, whose outcome, new name and kept and lost entries are put into words. Each
 * text is collected as a list of sentences and joined with spaces at the end.
 */
#include "GUI/settings_file_messages.hpp"

#include <QStringList>
#include <cerrno>
#include <cstring>

#include "tools/settings_file/settings_file.hpp"

namespace pelorix::gui {

namespace {

// An empty list gives an empty string, so moved_aside_text tests for emptiness before it builds a
// sentence around the labels.
QString entry_labels(const std::vector<std::string>& names) {
  QStringList labels;
  for (const std::string& name : names) labels << QString::fromStdString(settings_entry_label(name));
  return labels.join(", ");
}

// "The settings file <path> is damaged: <why>. It was moved aside as <name>
// in the same folder.", what was kept (`none_kept` when nothing) and what not.
QStringList moved_aside_text(const std::filesystem::path& file, const SettingsFileCheck& check, const QString& why,
                             const QString& none_kept) {
  QStringList said;
  // The three values go in with one arg() call, which replaces all markers in a single pass: a
  // "%2" inside the path stays as it is.
  said << QStringLiteral("The settings file %1 is damaged: %2. It was moved aside as %3 in the same folder.")
              .arg(QString::fromStdString(file.string()), why,
                   QString::fromStdString(check.moved_to.filename().string()));
  if (check.kept.empty())
    said << none_kept;
  else
    said << "What could still be read is kept in a new settings file: " + entry_labels(check.kept) + ".";
  if (!check.lost.empty()) said << "Not kept: " + entry_labels(check.lost) + ".";
  return said;
}

}  // namespace

namespace {

// Why a write failed: as a sentence about the file, and as the end of
// "Settings not saved: ...".
struct WriteFailure {
  const char* sentence;
  const char* reason;
};

// The first match wins, so the order matters: a text with both "could not be moved aside" and a
// permission error is told as damage. The phrases must stay the same as the storage's wording, or
// a failure drops to the general answer at the end.
WriteFailure write_failure_of(const std::string& error) {
  const auto has = [&](const char* text) { return error.find(text) != std::string::npos; };
  // strerror() is asked here rather than its words being written out, because they differ between
  // systems and locales.
  if (has("not enough space") || has(std::strerror(ENOSPC)) || has(std::strerror(EDQUOT)))
    return {"There is not enough space on the disk.", "the disk is full"};
  if (has("could not be moved aside"))
    return {"It is damaged and could not be moved aside.", "the settings file is damaged"};
  if (has(std::strerror(EACCES)) || has(std::strerror(EPERM)) || has(std::strerror(EROFS)))
    return {"Pelorix may not write to it or to its folder.", "Pelorix may not write to the settings file"};
  if (has("which only that user's program may undo"))
    return {"It holds a save of another user that did not finish, which only that user's Pelorix may undo.",
            "another user's save of the settings file did not finish"};
  if (has("another program") || has("another process"))
    return {"Another program is using it.", "another program is using the settings file"};
  if (has("until the program is started again"))
    return {"It is neither read nor saved until Pelorix is started again.",
            "the settings file is not saved until Pelorix is started again"};
  return {"It could not be written.", "the settings file could not be written"};
}

}  // namespace

QString settings_write_failure_reason(const std::string& error) { return write_failure_of(error).reason; }

// On Linux with English messages, "Permission denied; the file was left unchanged" gives "Pelorix
// may not write to it or to its folder. The file was left unchanged."
QString settings_write_failure(const std::string& error) {
  const auto has = [&](const char* text) { return error.find(text) != std::string::npos; };
  QStringList said;
  said << write_failure_of(error).sentence;
  if (has("the file was left unchanged"))
    said << "The file was left unchanged.";
  else if (has("undone when the file is next opened"))
    said << "The unfinished save is undone when the file is next opened.";
  return said.join(' ');
}

// Every outcome other than MovedAside gets the "could not be moved aside" text, so call this only
// for a file found damaged.
QString damaged_settings_file_text(const std::filesystem::path& file, const SettingsFileCheck& check) {
  const QString path = QString::fromStdString(file.string());
  QStringList said;
  if (check.outcome == SettingsFileCheck::Outcome::MovedAside) {
    said << moved_aside_text(file, check, QStringLiteral("it cannot be read as a whole"),
                             QStringLiteral("The program starts with default settings."));
  } else {
    said << QStringLiteral("The settings file %1 is damaged and could not be moved aside. The program "
                           "starts with default settings and neither reads nor saves it until it is "
                           "started again: move the file away before then.")
                .arg(path);
  }
  said << "The log has the details.";
  return said.join(' ');
}

// The outcome is not looked at: the caller must pass a check whose move succeeded, since moved_to
// is named in the text.
QString settings_file_moved_by_save_text(const std::filesystem::path& file, const SettingsFileCheck& moved) {
  QStringList said = moved_aside_text(file, moved, QStringLiteral("a save could not replace what it held"),
                                      QStringLiteral("Nothing in it could be read: the save starts a new "
                                                     "settings file."));
  said << "The log has the details.";
  return said.join(' ');
}

}  // namespace pelorix::gui
