// Text between the standard library and Qt.
#pragma once

#include <QString>

#include <string>

namespace pelorix::gui {

inline QString qstr(const std::string& s) { return QString::fromStdString(s); }

}  // namespace pelorix::gui
