/*
 * Shows an installed manual from local files, with a contents tree beside a page view. instance()
 * finds the site folder and constructs the window, which fills the tree from nav.json and opens
 * the start page. A click in the tree leads through _navigate_to, a link in a page through
 * _on_anchor_clicked; both end in the browser's setSource, except that web and mail links go to
 * the desktop. Faults in the manual's data are thrown out of the constructor, so they reach the
 * caller of instance().
 */
#include "GUI/windows/help_window.hpp"

#include <QAction>
#include <QBrush>
#include <QColor>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QSplitter>
#include <QTextBrowser>
#include <QTextCodec>
#include <QToolBar>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "GUI/theme.hpp"
#include "GUI/widgets/message_window.hpp"
#include "GUI/windows/help_paths.hpp"
#include "common/errors.hpp"
#include "common/pyformat.hpp"

namespace pelorix::gui {
namespace {

using json = nlohmann::json;

struct NavEntry {
  int level = 0;
  QString title;
  QString path;  // empty: a section heading without a page
};

[[noreturn]] void malformed(const QString& file, const std::string& fault) {
  throw ValueError(file.toStdString() + ": " + fault);
}

// One table-of-contents entry. Keys other than level, title and path are ignored.
NavEntry read_entry(const json& item, size_t index, const QString& file) {
  const std::string where = "entry " + std::to_string(index);
  if (!item.is_object()) malformed(file, where + " is not an object");
  NavEntry entry;
  if (auto it = item.find("level"); it != item.end()) {
    std::optional<int64_t> level;
    // A missing key keeps level 0, but a key that is present must give a number. A boolean, null,
    // list or object matches no branch, leaves `level` empty and is refused below.
    if (it->is_number_integer()) {
      level = it->get<int64_t>();
    } else if (it->is_number_float()) {
      const double v = std::trunc(it->get<double>());  // a fraction is cut toward zero
      // The bounds come before the cast because converting a double that does not fit the integer
      // is undefined. NaN fails both comparisons and so counts as no number; 2.7 has become 2 by
      // now, and -0.5 has become 0.
      if (v > -1e9 && v < 1e9) level = static_cast<int64_t>(v);
    } else if (it->is_string()) {
      level = parse_int(it->get<std::string>());
    }
    if (!level || *level < INT32_MIN || *level > INT32_MAX)
      malformed(file, where + ": 'level' is not a whole number: " + it->dump());
    entry.level = static_cast<int>(*level);
  }
  if (auto it = item.find("title"); it != item.end()) {
    if (!it->is_string()) malformed(file, where + ": 'title' is not text: " + it->dump());
    entry.title = QString::fromStdString(it->get<std::string>());
  }
  // A null path counts as absent and makes the entry a heading, whereas a null title is refused as
  // not being text.
  if (auto it = item.find("path"); it != item.end() && !it->is_null()) {
    if (!it->is_string()) malformed(file, where + ": 'path' is not text: " + it->dump());
    entry.path = QString::fromStdString(it->get<std::string>());
  }
  return entry;
}

// The whole embed.css as text; unreadable or invalid UTF-8 is malformed data.
QString read_stylesheet(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly))
    malformed(file, "cannot be read: " + f.errorString().toStdString());
  const QByteArray bytes = f.readAll();
  // readAll returns whatever it got before a failure, so only the error state tells a cut
  // stylesheet from a whole one.
  if (f.error() != QFileDevice::NoError)
    malformed(file, "cannot be read: " + f.errorString().toStdString());
  QTextCodec::ConverterState state;
  const QString text =
      QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
  // The conversion itself does not fail on bad bytes, it substitutes them; the count in `state` is
  // what reveals them.
  if (state.invalidChars > 0) malformed(file, "is not valid UTF-8");
  return text;
}

}  // namespace

// Becomes null by itself when the window is destroyed, for example along with its parent, so
// instance() then builds a new one instead of returning a dangling pointer.
QPointer<HelpWindow> HelpWindow::_instance;

HelpWindow* HelpWindow::instance(QWidget* parent) {
  if (_instance) return _instance;
  const std::optional<QString> site = find_site_embed_dir();
  if (!site) return nullptr;
  // Stored only once built completely; a failed build leaves nothing behind.
  auto window = std::make_unique<HelpWindow>(*site, parent);
  // From here on the window belongs to its Qt parent, if it has one; `_instance` does not own it.
  _instance = window.release();
  return _instance;
}

HelpWindow::HelpWindow(const QString& site_dir, QWidget* parent)
    : ToolWindow(QStringLiteral("HelpWindow"), parent), _site_dir(site_dir) {
  setWindowTitle(QStringLiteral("Pelorix - User Manual"));
  setMinimumSize(get_scaled_size(600), get_scaled_size(400));
  resize(get_scaled_size(1100), get_scaled_size(720));
  set_dark_titlebar(this);
  // Must come first: _load_nav and _navigate_home use `_toc` and `_browser`, which are null until
  // it has run.
  _build_ui();
  _load_nav();
  _navigate_home();
  // Comes after resize, so that a stored geometry overrides the default size, which stays when
  // none is stored.
  _restore_geometry();
}

void HelpWindow::_build_ui() {
  auto* central = new QWidget();
  setCentralWidget(central);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // Every widget has its parent from the start: a manual that fails to load
  // part-way through leaves nothing behind.
  auto* toolbar = new QToolBar(central);
  toolbar->setMovable(false);
  _back_action = new QAction(QStringLiteral("Back"), this);
  _forward_action = new QAction(QStringLiteral("Forward"), this);
  _home_action = new QAction(QStringLiteral("Home"), this);
  toolbar->addAction(_back_action);
  toolbar->addAction(_forward_action);
  toolbar->addAction(_home_action);
  toolbar->addSeparator();
  _open_public_button = new QPushButton(QStringLiteral("Open Public Site in Browser"), toolbar);
  _open_public_button->setFont(get_responsive_font(9));
  _open_public_button->setFixedHeight(get_scaled_size(26));
  toolbar->addWidget(_open_public_button);
  layout->addWidget(toolbar);

  auto* splitter = new QSplitter(Qt::Horizontal, central);
  _toc = new QTreeWidget(splitter);
  _toc->setColumnCount(1);
  _toc->setHeaderHidden(true);
  _toc->setFont(get_responsive_font(9));
  splitter->addWidget(_toc);

  _browser = new QTextBrowser(splitter);
  _browser->setFont(get_responsive_font(10));
  // Every link click comes to _on_anchor_clicked.
  _browser->setOpenExternalLinks(false);
  _browser->setOpenLinks(false);
  _browser->setSearchPaths({_site_dir, QDir(_site_dir).filePath(QStringLiteral("images"))});
  const QString css = QDir(_site_dir).filePath(QStringLiteral("stylesheets/embed.css"));
  // The stylesheet is optional, but one that exists and cannot be read or decoded throws. It has
  // to be set before the first page is loaded, because a document's default stylesheet does not
  // affect content it already holds.
  if (QFileInfo(css).isFile()) _browser->document()->setDefaultStyleSheet(read_stylesheet(css));
  splitter->addWidget(_browser);
  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 4);
  // The starting widths 260 and 840 add up to the default window width of 1100. When the window is
  // widened, the stretch factors 1 and 4 give most of the gain to the page.
  splitter->setSizes({get_scaled_size(260), get_scaled_size(840)});
  layout->addWidget(splitter, 1);

  toolbar->setStyleSheet(
      QStringLiteral("QToolBar { background-color: %1; border: none; padding: 2px; spacing: 4px; }"
                     "QToolButton { color: %2; background-color: %1; padding: 4px 10px; }"
                     "QToolButton:hover { background-color: %3; }")
          .arg(BACKGROUND_MEDIUM, TEXT_PRIMARY, CORVANE_RED));
  _toc->setStyleSheet(
      QStringLiteral("QTreeWidget { background-color: %1; color: %2; border: 1px solid #333333; "
                     "outline: none; }"
                     "QTreeWidget::item:selected { background-color: %3; color: white; }")
          .arg(BACKGROUND_DARK, TEXT_PRIMARY, CORVANE_RED));
  setStyleSheet(QStringLiteral("QMainWindow { background-color: %1; }"
                               "QSplitter::handle { background-color: #333333; width: 2px; }")
                    .arg(BACKGROUND_MEDIUM));

  connect(_back_action, &QAction::triggered, this, &HelpWindow::_go_back);
  connect(_forward_action, &QAction::triggered, this, &HelpWindow::_go_forward);
  connect(_home_action, &QAction::triggered, this, &HelpWindow::_navigate_home);
  connect(_open_public_button, &QPushButton::clicked, this, &HelpWindow::_open_public_site);
  connect(_toc, &QTreeWidget::itemClicked, this, &HelpWindow::_on_toc_clicked);
  connect(_browser, &QTextBrowser::anchorClicked, this, &HelpWindow::_on_anchor_clicked);
  connect(_browser, &QTextBrowser::sourceChanged, this, &HelpWindow::_update_nav_actions);
}

// Fills the tree and treats two kinds of failure differently: a file that cannot be opened or
// parsed gives one explanatory row and leaves the pages usable, while valid JSON of the wrong
// shape throws.
void HelpWindow::_load_nav() {
  const QString file = QDir(_site_dir).filePath(QStringLiteral("nav.json"));
  json nav;
  try {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error(f.errorString().toStdString());
    const QByteArray bytes = f.readAll();
    // An empty file is not valid JSON either, so it throws here and ends in the explanatory row.
    nav = json::parse(bytes.constData(), bytes.constData() + bytes.size());
  } catch (const std::exception& e) {
    // The row carries no path, so clicking it does nothing.
    _toc->addTopLevelItem(
        new QTreeWidgetItem(QStringList{QStringLiteral("(nav.json unreadable: ") +
                                        QString::fromUtf8(e.what()) + QStringLiteral(")")}));
    return;
  }
  if (!nav.is_array()) malformed(file, "the top level is not an array");

  // Read every entry first, so malformed data leaves no half-built tree.
  std::vector<NavEntry> entries;
  for (size_t i = 0; i < nav.size(); ++i) entries.push_back(read_entry(nav[i], i, file));

  // An entry's parent is the latest earlier entry with a strictly lower level.
  std::vector<std::pair<int, QTreeWidgetItem*>> stack{{-1, _toc->invisibleRootItem()}};
  // The stack holds the chain of possible parents, deepest last, above a root at level -1. For
  // levels 0, 1, 1, 2, 0 the second 1 pops the first and goes under the 0, the 2 goes under that
  // second 1, and the last 0 pops back to the root. Skipped levels are fine: a 3 right after a 0
  // becomes its child.
  for (const NavEntry& entry : entries) {
    while (!stack.empty() && stack.back().first >= entry.level) stack.pop_back();
    // A level of -1 or less pops the root entry as well; the item then goes to the top of the
    // tree.
    QTreeWidgetItem* parent = stack.empty() ? _toc->invisibleRootItem() : stack.back().second;
    auto* item = new QTreeWidgetItem(QStringList{entry.title});
    if (!entry.path.isEmpty()) {
      // _on_toc_clicked reads the path back from this role; a heading has none stored.
      item->setData(0, Qt::UserRole, entry.path);
    } else {
      QFont bold = item->font(0);
      bold.setBold(true);
      item->setFont(0, bold);
      item->setForeground(0, _make_brush(CORVANE_RED));
    }
    parent->addChild(item);
    stack.emplace_back(entry.level, item);
  }
  _toc->expandAll();
}

// The path is joined as plain text and must name a file. A fragment is not split off, so
// "a.html#b" is looked up as a file of exactly that name.
void HelpWindow::_navigate_to(const QString& relative_path) {
  const QString target = _site_dir + QLatin1Char('/') + relative_path;
  if (QFileInfo(target).isFile()) {
    _browser->setSource(QUrl::fromLocalFile(target));
    return;
  }
  MessageWindow::warning(
      this, QStringLiteral("Page Not Found"),
      QStringLiteral("The manual page '") + relative_path + QStringLiteral("' was not found."));
}

void HelpWindow::_navigate_home() { _navigate_to(QStringLiteral("index.html")); }

void HelpWindow::_go_back() { _browser->backward(); }

void HelpWindow::_go_forward() { _browser->forward(); }

void HelpWindow::_update_nav_actions() {
  _back_action->setEnabled(_browser->isBackwardAvailable());
  _forward_action->setEnabled(_browser->isForwardAvailable());
}

void HelpWindow::_on_toc_clicked(QTreeWidgetItem* item, int /*column*/) {
  const QString path = item->data(0, Qt::UserRole).toString();
  // The missing data of a heading reads as an empty string, so a click on one leaves the page as
  // it is.
  if (!path.isEmpty()) _navigate_to(path);
}

// With guide/a.html shown, a link to ../b.html leads to b.html one folder up, and #part stays on
// the page and moves to that anchor. Unlike _navigate_to, this does not check first that the
// target exists.
void HelpWindow::_on_anchor_clicked(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
      scheme == QLatin1String("mailto")) {
    QDesktopServices::openUrl(url);
    return;
  }
  // Relative links and bare fragments resolve against the page shown now.
  _browser->setSource(_browser->source().resolved(url));
}

void HelpWindow::_open_public_site() {
  // The full site is looked for in a folder named site next to the embedded one. If its index is
  // missing, the embedded index is opened instead; either way the browser gets a local file.
  const QString public_index =
      QDir(_site_dir).absoluteFilePath(QStringLiteral("../site/index.html"));
  const QString page = QFileInfo(public_index).isFile()
                           ? QDir::cleanPath(public_index)
                           : QDir(_site_dir).filePath(QStringLiteral("index.html"));
  QDesktopServices::openUrl(QUrl::fromLocalFile(page));
}

QBrush HelpWindow::_make_brush(const QString& color) { return QBrush(QColor(color)); }

}  // namespace pelorix::gui
