// What every page of the settings dock shares: a plain object (no Qt base)
// that owns its page, a scroll area around a content widget holding an
// accordion of titled sections, and one wiring table {key, widget, signal}
// that connects a widget's signal to the main-window operation under that key
// only when the callbacks map holds it. The pages hold no logic: each user
// action goes to a main-window operation, and the main window reads and writes
// the pages' widgets by their member names.
#pragma once

#include <QPointer>
#include <QScrollArea>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "cameras/live_session.hpp"
#include "common/log.hpp"
#include "GUI/gui_callbacks.hpp"

class QVBoxLayout;
class QWidget;

namespace pelorix {
class Manager;
}

namespace pelorix::gui {

class AccordionPanel;

// The Qt signals the pages wire. A signal that carries a value (check state,
// index, list item) passes it on only to an entry that takes it; an entry
// without a parameter is called with nothing, so a `save` flag keeps its
// default.
enum class WireSignal {
  Clicked,              // QAbstractButton::clicked (the checked flag is dropped)
  ReturnPressed,        // QLineEdit::returnPressed (leaving a field applies nothing)
  StateChanged,         // QCheckBox::stateChanged (check state 0 or 2)
  CurrentTextChanged,   // QComboBox::currentTextChanged (the text is dropped)
  CurrentIndexChanged,  // QComboBox::currentIndexChanged (the index)
  ItemDoubleClicked,    // QListWidget::itemDoubleClicked (the row)
};

struct Wire {
  std::string_view key;
  QWidget* widget;
  WireSignal signal;
};

// Connects each row whose key `callbacks` holds, in table order. A missing key
// leaves its widgets unconnected and logs nothing. An entry whose parameter
// the signal cannot give (a list row for a click) is not connected either.
// An exception out of an entry is logged (ERROR) and goes no further.
void connect_wiring(const std::vector<Wire>& table, const CallbackMap& callbacks,
                    const log::Logger& logger = nullptr);

class SettingsTab {
 public:
  SettingsTab(Manager& manager, log::Logger logger, const CallbackMap& callbacks);
  // Deletes the page with its widgets (whether or not a tab widget holds it).
  virtual ~SettingsTab();
  SettingsTab(const SettingsTab&) = delete;
  SettingsTab& operator=(const SettingsTab&) = delete;

  // Wires the page's table (plus any connection of the page to itself).
  virtual void connect_signals();
  // Stores the session (null: no session) and refreshes from it.
  virtual void set_session(LiveSessionPtr session);
  // Refills the page's widgets from current_session; nothing without one.
  virtual void refresh_from_session() {}

  Manager& manager;
  log::Logger logger;
  // Each page keeps its own copy of the one map the main window built.
  CallbackMap callbacks;
  QWidget* widget = nullptr;
  QVBoxLayout* layout = nullptr;
  AccordionPanel* accordion = nullptr;
  QScrollArea* scroll_area = nullptr;
  LiveSessionPtr current_session;

 protected:
  // The tab's rows, in connection order.
  virtual std::vector<Wire> wiring() = 0;
  virtual void _setup_ui() = 0;
  // The constructor's last steps, run by each page's own constructor once its
  // fields are set: _setup_ui, then the scroll area around `widget`.
  void build(Qt::ScrollBarPolicy vertical_policy = Qt::ScrollBarAsNeeded);
  // A section's content widget: a vertical layout with margins 4, 8, 4, 4 and
  // the dock's widget spacing.
  static QWidget* make_section(QVBoxLayout** section_layout);

 private:
  QPointer<QWidget> widget_;
  QPointer<QScrollArea> page_;
};

// Sets a style sheet only when it differs: a new sheet re-polishes the
// widget, which a refresh on every camera switch should not pay for nothing.
void set_style_sheet(QWidget* widget, const QString& sheet);

// The channel geometry of a session's `basic` entry as stored: centres as
// (row, column), the window size as (rows, columns); absent keys give (0, 0)
// and (400, 400). nullopt without `basic`, or when an entry is malformed.
struct ChannelGeometry {
  std::pair<int64_t, int64_t> red, green, blue, size;
};
std::optional<ChannelGeometry> channel_geometry(const LiveSession& session);

}  // namespace pelorix::gui
