// SDK export (in progress).
#include "GUI/main_widget.hpp"

namespace pelorix::gui {

void Pelorix_GUI::export_app() {}
void Pelorix_GUI::_export_worker(const QString&) {}
void Pelorix_GUI::_on_export_started(const QString&) {}
void Pelorix_GUI::_on_export_finished(bool, const QString&) {}

}  // namespace pelorix::gui
