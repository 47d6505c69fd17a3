// The open-file prompt a window asks for a file through: class-wide and
// replaceable like the dark dialogs' questions, so a harness can answer for
// the length of one action and show no window.
#pragma once

#include <QString>
#include <utility>

#include "GUI/widgets/dialog_hook.hpp"

class QWidget;

namespace pelorix::gui {

// (path, selected filter); an empty path when the user cancelled.
using OpenFileSignature = std::pair<QString, QString>(QWidget* parent, const QString& caption,
                                                      const QString& directory, const QString& filter);

// The implementation get_open_file_name runs; initially QFileDialog's static
// open-file dialog.
DialogHook<OpenFileSignature>& open_file_prompt_hook();

// Asks through the prompt installed now.
std::pair<QString, QString> get_open_file_name(QWidget* parent, const QString& caption, const QString& directory,
                                               const QString& filter);

// Replaces the open-file prompt while it lives.
class ScopedOpenFilePrompt : public ScopedDialogHook<OpenFileSignature> {
 public:
  explicit ScopedOpenFilePrompt(std::function<OpenFileSignature> replacement)
      : ScopedDialogHook(open_file_prompt_hook(), std::move(replacement)) {}
};

}  // namespace pelorix::gui
