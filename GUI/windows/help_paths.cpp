/*
 * Looks for the manual by building a fixed list of folders and probing them in turn, without
 * remembering the result. The overload without arguments derives the two base folders from the
 * running program and hands them to the other.
 */
#include "GUI/windows/help_paths.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "package_root.hpp"

namespace pelorix::gui {

QStringList site_embed_candidates(const QString& executable_dir, const QString& program_root) {
  const QDir exe(executable_dir);
  const QDir root(program_root);
  return {
      exe.absoluteFilePath(QStringLiteral("docs/user-guide/site-embed")),
      root.absoluteFilePath(QStringLiteral("docs/user-guide/site-embed")),
      root.absoluteFilePath(QStringLiteral("docs/user-guide/site-embed-full")),
      root.absoluteFilePath(QStringLiteral("docs/user-guide/site-embed-core")),
  };
}

std::optional<QString> find_site_embed_dir(const QString& executable_dir,
                                           const QString& program_root) {
  for (const QString& candidate : site_embed_candidates(executable_dir, program_root)) {
    const QDir dir(candidate);
    // A folder with only one of the two files is passed over, and the search goes on.
    if (QFileInfo(dir.filePath(QStringLiteral("index.html"))).isFile() &&
        QFileInfo(dir.filePath(QStringLiteral("nav.json"))).isFile())
      return dir.absolutePath();
  }
  return std::nullopt;
}

std::optional<QString> find_site_embed_dir() {
  // With the link itself, a program started through one would be looked up beside the link, not
  // beside its real file.
  const QString exe_dir =
      QFileInfo(QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath())
          .absolutePath();
  return find_site_embed_dir(exe_dir, QString::fromStdString(package::INSTALL_ROOT().string()));
}

}  // namespace pelorix::gui
