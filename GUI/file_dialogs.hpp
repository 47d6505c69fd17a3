// The file and folder choosers of pipeline management, through replaceable
// implementations (as the dark dialogs' questions are), so that a harness or
// a test answers them for the length of one action and shows no window.
#pragma once

#include <QString>
#include <functional>

#include "GUI/widgets/dialog_hook.hpp"

class QWidget;

namespace pelorix::gui {

using OpenFileSignature = QString(QWidget* parent, const QString& caption, const QString& dir,
                                  const QString& filter);
using DirectorySignature = QString(QWidget* parent, const QString& caption, const QString& dir);

// QFileDialog::getOpenFileName unless replaced; empty when cancelled.
DialogHook<OpenFileSignature>& open_file_hook();
QString ask_open_file(QWidget* parent, const QString& caption, const QString& dir,
                      const QString& filter);
// QFileDialog::getExistingDirectory unless replaced; empty when cancelled.
DialogHook<DirectorySignature>& directory_hook();
QString ask_directory(QWidget* parent, const QString& caption, const QString& dir);

class ScopedOpenFile : public ScopedDialogHook<OpenFileSignature> {
 public:
  explicit ScopedOpenFile(std::function<OpenFileSignature> f)
      : ScopedDialogHook(open_file_hook(), std::move(f)) {}
};
class ScopedDirectory : public ScopedDialogHook<DirectorySignature> {
 public:
  explicit ScopedDirectory(std::function<DirectorySignature> f)
      : ScopedDialogHook(directory_hook(), std::move(f)) {}
};

}  // namespace pelorix::gui
