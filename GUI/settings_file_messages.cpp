#include "GUI/settings_file_messages.hpp"

#include <QStringList>
#include <cerrno>
#include <cstring>

#include "tools/settings_file.hpp"

namespace pelorix::gui {

namespace {

QString entry_labels(const std::vector<std::string>& names) {
  QStringList labels;
  for (const std::string& name : names) labels << QString::fromStdString(settings_entry_label(name));
  return labels.join(", ");
}

}  // namespace

QString settings_write_failure(const std::string& error) {
  const auto has = [&](const char* text) { return error.find(text) != std::string::npos; };
  QStringList said;
  if (has("not enough space") || has(std::strerror(ENOSPC)) || has(std::strerror(EDQUOT)))
    said << "There is not enough space on the disk.";
  else if (has("could not be moved aside"))
    said << "It is damaged and could not be moved aside.";
  else if (has(std::strerror(EACCES)) || has(std::strerror(EPERM)) || has(std::strerror(EROFS)))
    said << "Pelorix may not write to it or to its folder.";
  else if (has("another program") || has("another process"))
    said << "Another program is using it.";
  else if (has("until the program is started again"))
    said << "It is neither read nor saved until Pelorix is started again.";
  else
    said << "It could not be written.";
  if (has("the file was left unchanged"))
    said << "The file was left unchanged.";
  else if (has("undone when the file is next opened"))
    said << "The unfinished save is undone when the file is next opened.";
  return said.join(' ');
}

QString damaged_settings_file_text(const std::filesystem::path& file, const SettingsFileCheck& check) {
  const QString path = QString::fromStdString(file.string());
  QStringList said;
  if (check.outcome == SettingsFileCheck::Outcome::MovedAside) {
    said << QStringLiteral("The settings file %1 is damaged: it cannot be read as a whole. It was moved "
                           "aside as %2 in the same folder.")
                .arg(path, QString::fromStdString(check.moved_to.filename().string()));
    if (check.kept.empty())
      said << "The program starts with default settings.";
    else
      said << "What could still be read is kept in a new settings file: " + entry_labels(check.kept) + ".";
    if (!check.lost.empty()) said << "Not kept: " + entry_labels(check.lost) + ".";
  } else {
    said << QStringLiteral("The settings file %1 is damaged and could not be moved aside. The program "
                           "starts with default settings and neither reads nor saves it until it is "
                           "started again: move the file away before then.")
                .arg(path);
  }
  said << "The log has the details.";
  return said.join(' ');
}

}  // namespace pelorix::gui
