/*
 * Routes each open-file request through a replaceable hook whose initial implementation is Qt's
 * own file dialog.
 */
#include "GUI/widgets/open_file_prompt.hpp"

#include <QFileDialog>

namespace pelorix::gui {
namespace {

std::pair<QString, QString> open_file_with_dialog(QWidget* parent, const QString& caption, const QString& directory,
                                                  const QString& filter) {
  QString selected;
  const QString path = QFileDialog::getOpenFileName(parent, caption, directory, filter, &selected);
  return {path, selected};
}

}  // namespace

DialogHook<OpenFileSignature>& open_file_prompt_hook() {
  // Created on the first call and shared by all callers, so a replacement installed here is what
  // get_open_file_name runs from then on, until it is taken out again.
  static DialogHook<OpenFileSignature> hook(open_file_with_dialog);
  return hook;
}

std::pair<QString, QString> get_open_file_name(QWidget* parent, const QString& caption, const QString& directory,
                                               const QString& filter) {
  return open_file_prompt_hook().current()(parent, caption, directory, filter);
}

}  // namespace pelorix::gui
