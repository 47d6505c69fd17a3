/*
 * Asks the user for a file or folder through a replaceable callable, by default Qt's static
 * dialogs. The ask functions and the scoped replacements reach the same hook object, a
 * function-local static built at first use.
 */
#include "GUI/file_dialogs.hpp"

#include <QFileDialog>

namespace pelorix::gui {

DialogHook<OpenFileSignature>& open_file_hook() {
  static DialogHook<OpenFileSignature> hook(
      [](QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, caption, dir, filter);
      });
  return hook;
}

QString ask_open_file(QWidget* parent, const QString& caption, const QString& dir,
                      const QString& filter) {
  // A local copy keeps the callable alive while the dialog runs, even if the hook changes
  // meanwhile.
  const auto implementation = open_file_hook().current();
  return implementation(parent, caption, dir, filter);
}

DialogHook<DirectorySignature>& directory_hook() {
  static DialogHook<DirectorySignature> hook(
      [](QWidget* parent, const QString& caption, const QString& dir) {
        return QFileDialog::getExistingDirectory(parent, caption, dir);
      });
  return hook;
}

QString ask_directory(QWidget* parent, const QString& caption, const QString& dir) {
  const auto implementation = directory_hook().current();
  return implementation(parent, caption, dir);
}

}  // namespace pelorix::gui
