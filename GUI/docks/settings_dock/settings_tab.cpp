/*
 * Connects the settings pages' widgets to main-window operations and handles the parts the pages
 * share. A page's constructor calls build(), which fills the content widget through _setup_ui and
 * wraps it in a scroll area. connect_signals() then passes the page's table to connect_wiring,
 * which looks up each key and picks a connector by the callable's type. Each connection holds its
 * own copy of the callable and runs it through call_guarded. set_session() stores the session
 * before the refresh that reads it.
 */
#include "GUI/docks/settings_dock/settings_tab.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>
#include <exception>

#include "common/errors.hpp"
#include <type_traits>

#include "GUI/theme.hpp"
#include "GUI/widgets/accordion_panel.hpp"

namespace pelorix::gui {

namespace {

// A main-window operation is expected to catch its own errors; this is the
// last guard, so that nothing leaves a Qt signal delivery.
template <class Call>
void call_guarded(const log::Logger& logger, std::string_view key, Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    if (logger) logger->error("[SettingsDock] {} failed: {}", key, e.what());
  }
}

// Connects one row to an entry that takes no argument.
void connect_plain(const Wire& row, std::function<void()> op, const log::Logger& logger) {
  // The lambda takes no argument, so Qt drops whatever the signal carries. It copies the key only
  // as a view: the characters behind it must outlive the connection.
  auto run = [op = std::move(op), key = row.key, logger] { call_guarded(logger, key, op); };
  QWidget* w = row.widget;
  // The casts are unchecked, so a row's signal must fit its widget's real class. Passing the
  // widget as context ends the connection when the widget is destroyed.
  switch (row.signal) {
    case WireSignal::Clicked:
      QObject::connect(static_cast<QAbstractButton*>(w), &QAbstractButton::clicked, w, run);
      break;
    case WireSignal::ReturnPressed:
      QObject::connect(static_cast<QLineEdit*>(w), &QLineEdit::returnPressed, w, run);
      break;
    case WireSignal::StateChanged:
      QObject::connect(static_cast<QCheckBox*>(w), &QCheckBox::stateChanged, w, run);
      break;
    case WireSignal::CurrentTextChanged:
      QObject::connect(static_cast<QComboBox*>(w), &QComboBox::currentTextChanged, w, run);
      break;
    case WireSignal::CurrentIndexChanged:
      QObject::connect(static_cast<QComboBox*>(w), qOverload<int>(&QComboBox::currentIndexChanged), w, run);
      break;
    case WireSignal::ItemDoubleClicked:
      QObject::connect(static_cast<QListWidget*>(w), &QListWidget::itemDoubleClicked, w, run);
      break;
  }
}

// Connects one row to an entry that takes the signal's value; false when the
// signal carries no such value.
bool connect_with_value(const Wire& row, std::function<void(int)> op, const log::Logger& logger) {
  // The inner lambda binds the value, since call_guarded calls without arguments.
  auto run = [op = std::move(op), key = row.key, logger](int v) { call_guarded(logger, key, [&] { op(v); }); };
  QWidget* w = row.widget;
  switch (row.signal) {
    case WireSignal::StateChanged:
      QObject::connect(static_cast<QCheckBox*>(w), &QCheckBox::stateChanged, w, run);
      return true;
    case WireSignal::CurrentIndexChanged:
      QObject::connect(static_cast<QComboBox*>(w), qOverload<int>(&QComboBox::currentIndexChanged), w, run);
      return true;
    // A click, for example, has no int to give: the row stays unconnected and connect_wiring
    // ignores the false.
    default:
      return false;
  }
}

bool connect_with_value(const Wire& row, std::function<void(QListWidgetItem*)> op, const log::Logger& logger) {
  if (row.signal != WireSignal::ItemDoubleClicked) return false;
  auto run = [op = std::move(op), key = row.key, logger](QListWidgetItem* item) {
    call_guarded(logger, key, [&] { op(item); });
  };
  QObject::connect(static_cast<QListWidget*>(row.widget), &QListWidget::itemDoubleClicked, row.widget, run);
  return true;
}

}  // namespace

void connect_wiring(const std::vector<Wire>& table, const CallbackMap& callbacks, const log::Logger& logger) {
  for (const Wire& row : table) {
    const Callback* entry = callbacks.find(row.key);
    if (!entry || !row.widget) continue;
    std::visit(
        [&](const auto& op) {
          // Leaves only the visitor, so the loop goes on to the next row. An empty std::function
          // would throw at each signal.
          if (!op) return;
          using Op = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<Op, std::function<void()>>)
            connect_plain(row, op, logger);
          else
            connect_with_value(row, op, logger);
        },
        *entry);
  }
}

// _setup_ui is not called here: a virtual call in a base constructor does not reach the derived
// page, hence the separate build().
SettingsTab::SettingsTab(Manager& manager, log::Logger logger, const CallbackMap& callbacks)
    : manager(manager), logger(std::move(logger)), callbacks(callbacks) {
  widget = new QWidget;
  widget_ = widget;
  layout = new QVBoxLayout;
  widget->setLayout(layout);
}

// The QPointers turn null when Qt deletes their widgets first, which prevents a second delete. The
// widget_ branch serves a page whose build() never got as far as the scroll area.
SettingsTab::~SettingsTab() {
  // The page with its widgets goes with the tab, also when a tab widget
  // holds it (the tab widget drops a deleted page).
  if (page_)
    delete page_.data();
  else if (widget_)
    delete widget_.data();
}

void SettingsTab::build(Qt::ScrollBarPolicy vertical_policy) {
  _setup_ui();
  scroll_area = new QScrollArea;
  scroll_area->setWidgetResizable(true);
  scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_area->setVerticalScrollBarPolicy(vertical_policy);
  // The scroll area takes ownership of the content here, so deleting page_ later deletes both.
  scroll_area->setWidget(widget);
  page_ = scroll_area;
}

// Call once per page: a second call would connect every row again and run each operation twice per
// signal.
void SettingsTab::connect_signals() { connect_wiring(wiring(), callbacks, logger); }

void SettingsTab::set_session(LiveSessionPtr session) {
  current_session = std::move(session);
  refresh_from_session();
}

QWidget* SettingsTab::make_section(QVBoxLayout** section_layout) {
  // Created without a parent, so the caller must put it into a parented layout or container.
  auto* content = new QWidget;
  auto* l = new QVBoxLayout(content);
  l->setContentsMargins(4, 8, 4, 4);
  l->setSpacing(WIDGET_SPACING);
  *section_layout = l;
  return content;
}

void set_style_sheet(QWidget* widget, const QString& sheet) {
  if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

std::optional<ChannelGeometry> channel_geometry(const LiveSession& session) {
  const DictPtr& pp = session.pp_settings();
  const Value* basic = pp ? pp->get("basic") : nullptr;
  if (!basic || !basic->is_dict()) return std::nullopt;
  const Dict& b = basic->as_dict();
  auto pair = [&](const char* key, std::pair<int64_t, int64_t> fallback) {
    const Value* v = b.get(key);
    // The fallback covers an absent key only. With just red_channel_centre stored as (120, 340),
    // green and blue give (0, 0) and the size (400, 400).
    return v ? to_int_pair(*v, key) : fallback;
  };
  // All or nothing: one malformed pair discards the other three as well.
  try {
    return ChannelGeometry{pair("red_channel_centre", {0, 0}), pair("green_channel_centre", {0, 0}),
                           pair("blue_channel_centre", {0, 0}), pair("rgb_image_size", {400, 400})};
  } catch (const Error&) {
    // A malformed entry: the fields keep what they show.
    return std::nullopt;
  }
}

}  // namespace pelorix::gui
