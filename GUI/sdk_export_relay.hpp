// Carries one SDK export's end from its thread to the main window. Each
// export has its own, shared with its thread: the thread never touches the
// window, and a window that is gone simply no longer listens.
#pragma once

#include <QObject>
#include <QString>

namespace pelorix::gui {

class SdkExportRelay : public QObject {
  Q_OBJECT
 signals:
  void finished(bool success, const QString& message);
};

}  // namespace pelorix::gui
