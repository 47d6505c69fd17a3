/*
 * Drives the manual viewer over small sites written to temporary folders, so contents tree, page
 * lookup, link handling, history and stored geometry are tested on real files. Clicks are imitated
 * by emitting the widgets' own signals, and the outcome is mostly read back from the browser's
 * source URL. Warnings are modal, so the callback that answers one has to be registered before the
 * step that raises it. The cases that depend on the stored window place clear it first, because
 * user settings outlive a window and are shared between cases.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QUrl>
#include <functional>

#include "GUI/theme.hpp"
#include "GUI/widgets/message_window.hpp"
#include "GUI/windows/help_paths.hpp"
#include "GUI/windows/help_window.hpp"
#include "GUI/widgets/screen_fit.hpp"
#include "common/errors.hpp"
#include "modal.hpp"
#include "qt_printers.hpp"

namespace pelorix::gui {
namespace {

// No place an earlier case stored, nor one still on its way to the file.
void forget_stored_geometry() {
  // The flush has to come first: a store still pending could otherwise be written after the
  // removal and bring the key back.
  flush_user_settings();
  QSettings("Corvane", "Pelorix").remove("HelpWindow/geometry");
}

// Creates missing parent folders, so callers can name nested files directly. The ASSERT leaves
// only this helper on failure; the calling test runs on. The content is complete on disk once the
// QFile is destroyed at the end.
void write_file(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(content);
}

// A small manual site in a temporary folder.
class Site {
 public:
  explicit Site(const QByteArray& nav = R"([{"title": "Home", "path": "index.html"}])") {
    write("index.html", "<h1>Home</h1><p><a href=\"pages/two.html\">two</a></p>");
    // The link to three.html is relative to the pages folder. It resolves only if the viewer takes
    // the shown page as its base, since the site's top folder has no three.html.
    write("pages/two.html",
          "<h1>Two</h1><a href=\"three.html\">three</a> <a href=\"#end\">end</a><a "
          "name=\"end\"></a>");
    write("pages/three.html", "<h1>Three</h1>");
    // The bytes are stored as given, with no check, so a case can pass a broken nav.json.
    write("nav.json", nav);
  }
  QString dir() const { return tmp_.path(); }
  QString file(const QString& rel) const { return tmp_.filePath(rel); }
  void write(const QString& rel, const QByteArray& content) const {
    write_file(tmp_.filePath(rel), content);
  }

 private:
  // Deletes the folder together with the Site, so the cases declare the Site before the window
  // that reads from it.
  QTemporaryDir tmp_;
};

// Records the URLs handed to the system's browser or mail program.
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  UrlCatcher() {
    // Qt calls the handler by its name, which is why "open" has to be a slot and the class needs
    // Q_OBJECT. "file" is in the list because the public-site button opens a local file.
    for (const char* scheme : {"http", "https", "mailto", "file"})
      QDesktopServices::setUrlHandler(scheme, this, "open");
  }
  // URL handlers are registered for the whole process, so they are taken back here and later cases
  // do not inherit them.
  ~UrlCatcher() override {
    for (const char* scheme : {"http", "https", "mailto", "file"})
      QDesktopServices::unsetUrlHandler(scheme);
  }
  QList<QUrl> urls;

 public slots:
  void open(const QUrl& url) { urls << url; }
};

// Gives the bare file name, without folder or fragment: pages/two.html#end becomes "two.html". It
// is empty while no page is loaded.
QString page_of(const HelpWindow& w) {
  return QFileInfo(w.browser()->source().toLocalFile()).fileName();
}

// Walks depth first and writes two spaces per depth, so one list of strings captures both order
// and nesting. The parent itself is not listed; starting at the invisible root puts top-level
// entries at depth 0.
QStringList tree_texts(const QTreeWidgetItem* parent, int depth = 0) {
  QStringList out;
  for (int i = 0; i < parent->childCount(); ++i) {
    out << QString(depth * 2, ' ') + parent->child(i)->text(0);
    out << tree_texts(parent->child(i), depth + 1);
  }
  return out;
}

// The first candidate that holds both index.html and nav.json as required wins. Folders are filled
// starting with the last candidate, so each step adds one that would win if it were wrongly
// accepted.
TEST(HelpPaths, CandidateOrder) {
  QTemporaryDir tmp;
  const QString exe = tmp.filePath("bin"), root = tmp.filePath("root");
  const QStringList c = site_embed_candidates(exe, root);
  ASSERT_EQ(c.size(), 4);
  EXPECT_EQ(c[0], exe + "/docs/user-guide/site-embed");
  EXPECT_EQ(c[1], root + "/docs/user-guide/site-embed");
  EXPECT_EQ(c[2], root + "/docs/user-guide/site-embed-full");
  EXPECT_EQ(c[3], root + "/docs/user-guide/site-embed-core");

  EXPECT_EQ(find_site_embed_dir(exe, root), std::nullopt);
  // Each call adds to what earlier calls left on disk, so the expectations below build on one
  // another.
  const auto make = [&](int k, bool index, bool nav) {
    if (index) write_file(c[k] + "/index.html", "x");
    if (nav) write_file(c[k] + "/nav.json", "[]");
  };
  make(3, true, true);
  EXPECT_EQ(find_site_embed_dir(exe, root), c[3]);
  make(2, true, false);  // index only: passed over
  EXPECT_EQ(find_site_embed_dir(exe, root), c[3]);
  QDir().mkpath(c[1] + "/index.html");  // a folder, not a file
  make(1, false, true);
  EXPECT_EQ(find_site_embed_dir(exe, root), c[3]);
  make(0, true, true);
  EXPECT_EQ(find_site_embed_dir(exe, root), c[0]);
}

// An entry hangs under the nearest earlier entry with a lower level, whatever the gap: level 2
// straight after level 0 becomes a direct child. After -3, an entry at -1 is deeper and so nests
// under it. The fraction 1.7 counts as 1; rounded to 2 it would make "deep", also level 2, its
// sibling instead of its child.
TEST(HelpWindowTest, NavTreeShapes) {
  struct Case {
    const char* name;
    QByteArray nav;
    QStringList tree;
  };
  const Case cases[] = {
      {"levels 0 1 1 0 2",
       R"([{"level":0,"title":"A"},{"level":1,"title":"a1","path":"index.html"},{"level":1,"title":"a2","path":"x"},
           {"level":0,"title":"B"},{"level":2,"title":"b2","path":"y"}])",
       {"A", "  a1", "  a2", "B", "  b2"}},
      {"-3 after deeper entries, then -1",
       R"([{"level":0,"title":"A"},{"level":1,"title":"a1"},{"level":-3,"title":"M"},{"level":-1,"title":"m"}])",
       {"A", "  a1", "M", "  m"}},
      {"level as text and as a fraction",
       R"([{"level":"0","title":"A"},{"level":1.7,"title":"a"},{"level":" 2 ","title":"deep"}])",
       {"A", "  a", "    deep"}},
      {"missing keys: level 0, empty title", R"([{"title":"A"},{}])", {"A", ""}},
  };
  for (const Case& c : cases) {
    Site site(c.nav);
    HelpWindow w(site.dir());
    EXPECT_EQ(tree_texts(w.toc()->invisibleRootItem()), c.tree) << c.name;
  }
}

TEST(HelpWindowTest, HeadingsAreBoldAccentAndDoNothing) {
  Site site(
      R"([{"title":"Section"},{"title":"Empty path","path":""},{"title":"Page","path":"pages/two.html"},{}])");
  HelpWindow w(site.dir());
  QTreeWidget* toc = w.toc();
  ASSERT_EQ(toc->topLevelItemCount(), 4);
  // Entries 0, 1 and 3 have no usable path: the key is missing or its text is empty. Only entry 2
  // leads to a page.
  for (int i : {0, 1, 3}) {
    QTreeWidgetItem* heading = toc->topLevelItem(i);
    EXPECT_TRUE(heading->font(0).bold()) << i;
    EXPECT_EQ(heading->foreground(0).color(), QColor(CORVANE_RED)) << i;
    // A heading holds no value at all under this role, even where nav.json had a "path" key with
    // empty text.
    EXPECT_FALSE(heading->data(0, Qt::UserRole).isValid()) << i;
    emit toc->itemClicked(heading, 0);
    EXPECT_EQ(page_of(w), "index.html");
  }
  QTreeWidgetItem* page = toc->topLevelItem(2);
  EXPECT_FALSE(page->font(0).bold());
  emit toc->itemClicked(page, 0);
  EXPECT_EQ(page_of(w), "two.html");
}

// Text that cannot be parsed as JSON costs only the contents tree, which shows one entry with the
// reason; the home page still opens. JSON that parses but has the wrong shape is treated
// differently and throws, as the next case shows.
TEST(HelpWindowTest, UnreadableNavStillShowsTheManual) {
  for (const QByteArray& nav :
       {QByteArray("[{\"title\": "), QByteArray("\xff\xfe[]"), QByteArray("")}) {
    Site site(nav);
    HelpWindow w(site.dir());
    ASSERT_EQ(w.toc()->topLevelItemCount(), 1);
    EXPECT_TRUE(w.toc()->topLevelItem(0)->text(0).startsWith("(nav.json unreadable: "));
    EXPECT_TRUE(w.toc()->topLevelItem(0)->text(0).endsWith(")"));
    EXPECT_EQ(page_of(w), "index.html");
    w.home_action()->trigger();
    EXPECT_EQ(page_of(w), "index.html");
  }
}

// The constructor throws ValueError, and the message has to name both the file and the fault.
// Entries are counted from 0, so the stray 5 in second place is entry 1. The text "2.5" is refused
// as a level although the number 1.7 is accepted in NavTreeShapes.
TEST(HelpWindowTest, MalformedManualLeavesNoWindow) {
  const std::pair<QByteArray, const char*> cases[] = {
      {R"({"title":"A"})", "top level is not an array"},
      {R"([{"title":"A"}, 5])", "entry 1 is not an object"},
      {R"([{"level":"2.5"}])", "'level' is not a whole number"},
      {R"([{"level":null}])", "'level' is not a whole number"},
      {R"([{"title":7}])", "'title' is not text"},
      {R"([{"title":"A","path":3}])", "'path' is not text"},
  };
  for (const auto& [nav, fault] : cases) {
    Site site(nav);
    try {
      HelpWindow w(site.dir());
      ADD_FAILURE() << "built from " << nav.toStdString();
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("nav.json"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(fault), std::string::npos) << e.what();
    }
  }
  Site bad_css;
  // The trailing bytes are not valid UTF-8, and that alone is enough to refuse the stylesheet.
  bad_css.write("stylesheets/embed.css", "h1 { color: red; } \xff\xfe");
  EXPECT_THROW(HelpWindow w(bad_css.dir()), ValueError);
}

TEST(HelpWindowTest, StylesheetAndSearchPaths) {
  Site site;
  site.write("stylesheets/embed.css", "h1 { color: #d44b38; }");
  HelpWindow w(site.dir());
  EXPECT_EQ(w.browser()->document()->defaultStyleSheet(), "h1 { color: #d44b38; }");
  // The images folder is listed even though this site has none.
  EXPECT_EQ(w.browser()->searchPaths(), (QStringList{site.dir(), site.dir() + "/images"}));
  Site plain;
  HelpWindow without(plain.dir());
  EXPECT_TRUE(without.browser()->document()->defaultStyleSheet().isEmpty());
}

TEST(HelpWindowTest, MissingPageWarnsAndKeepsThePage) {
  // The page pages/two.html exists, but a contents path is looked up whole as a file name, so
  // "#frag" makes it miss.
  Site site(R"([{"title":"Gone","path":"pages/two.html#frag"}])");
  HelpWindow w(site.dir());
  QString title, message;
  testing::when_modal_shown([&](QWidget* d) {
    auto* m = qobject_cast<MessageWindow*>(d);
    ASSERT_NE(m, nullptr);
    title = m->windowTitle();
    message = m->message_label->text();
    EXPECT_EQ(m->parentWidget(), &w);
    m->accept();
  });
  // The emit returns only after the callback has accepted the warning, so title and message are
  // filled in by the next line.
  emit w.toc()->itemClicked(w.toc()->topLevelItem(0), 0);
  EXPECT_EQ(title, "Page Not Found");
  EXPECT_EQ(message, "The manual page 'pages/two.html#frag' was not found.");
  EXPECT_EQ(page_of(w), "index.html");
  // A failed open must not leave a history entry, or Back would lead nowhere new.
  EXPECT_FALSE(w.browser()->isBackwardAvailable());
}

TEST(HelpWindowTest, MissingHomePageWarnsWhileBuilding) {
  Site site;
  QFile::remove(site.file("index.html"));
  QString message;
  // Registered before the window exists, because the warning already appears inside the
  // constructor.
  testing::when_modal_shown([&](QWidget* d) {
    message = static_cast<MessageWindow*>(d)->message_label->text();
    static_cast<MessageWindow*>(d)->accept();
  });
  HelpWindow w(site.dir());
  EXPECT_EQ(message, "The manual page 'index.html' was not found.");
  EXPECT_TRUE(w.browser()->source().isEmpty());
}

TEST(HelpWindowTest, LinkSchemesHistoryAndPublicSite) {
  Site site;
  UrlCatcher catcher;
  HelpWindow w(site.dir());
  QTextBrowser* b = w.browser();
  const auto click = [&](const char* url) {
    emit b->anchorClicked(QUrl(QString::fromLatin1(url)));
  };

  // These clicks build the history index, two, three that the Back and Forward steps below walk
  // through.
  click("pages/two.html");
  EXPECT_EQ(page_of(w), "two.html");
  click("three.html");  // relative to the page shown now
  EXPECT_EQ(page_of(w), "three.html");
  // Web and mail addresses go to the system handler and leave both the shown page and the history
  // alone.
  for (const char* external :
       {"https://example.org/a", "http://example.org", "mailto:support@example.org"}) {
    click(external);
    EXPECT_EQ(page_of(w), "three.html");
  }
  ASSERT_EQ(catcher.urls.size(), 3);
  EXPECT_EQ(catcher.urls[0], QUrl("https://example.org/a"));
  EXPECT_EQ(catcher.urls[2].scheme(), "mailto");

  EXPECT_TRUE(w.back_action()->isEnabled());
  EXPECT_FALSE(w.forward_action()->isEnabled());
  w.back_action()->trigger();
  EXPECT_EQ(page_of(w), "two.html");
  EXPECT_TRUE(w.forward_action()->isEnabled());
  w.back_action()->trigger();
  EXPECT_EQ(page_of(w), "index.html");
  EXPECT_FALSE(w.back_action()->isEnabled());
  w.forward_action()->trigger();
  EXPECT_EQ(page_of(w), "two.html");
  // A bare fragment resolves against the current page: the file stays two.html and only the
  // source's fragment changes.
  click("#end");
  EXPECT_EQ(page_of(w), "two.html");
  EXPECT_EQ(b->source().fragment(), "end");
  EXPECT_TRUE(w.home_action()->isEnabled());

  // No "site" folder beside the manual: its own index.html opens.
  catcher.urls.clear();
  w.open_public_button()->click();
  ASSERT_EQ(catcher.urls.size(), 1);
  EXPECT_EQ(catcher.urls[0], QUrl::fromLocalFile(site.file("index.html")));
  // This folder lies beside the temporary site, not in it, so the Site does not delete it and the
  // test removes it by hand at the end.
  write_file(QDir(site.dir()).absoluteFilePath("../site/index.html"), "<h1>full</h1>");
  w.open_public_button()->click();
  ASSERT_EQ(catcher.urls.size(), 2);
  // The opened URL has its ".." already resolved, hence cleanPath on the expected side.
  EXPECT_EQ(catcher.urls[1],
            QUrl::fromLocalFile(QDir::cleanPath(site.dir() + "/../site/index.html")));
  QFile::remove(QDir::cleanPath(site.dir() + "/../site/index.html"));
  QDir().rmdir(QDir::cleanPath(site.dir() + "/../site"));
}

TEST(HelpWindowTest, CloseKeepsPageHistoryAndGeometry) {
  forget_stored_geometry();
  Site site;
  QRect closed_at;
  {
    HelpWindow w(site.dir());
    EXPECT_EQ(w.size(), QSize(1100, 720));
    EXPECT_EQ(w.windowTitle(), "Pelorix - User Manual");
    w.show();
    emit w.browser()->anchorClicked(QUrl("pages/two.html"));
    // Differs from the default 1100 by 720, so a match further down can only come from the stored
    // place.
    w.setGeometry(50, 60, 900, 500);
    closed_at = w.geometry();
    w.close();
    EXPECT_TRUE(w.isHidden());
    w.show();
    EXPECT_EQ(page_of(w), "two.html");
    EXPECT_TRUE(w.browser()->isBackwardAvailable());
    w.close();
  }
  // A second window stands in for the next program start and must take its place from the settings
  // before it is ever shown.
  HelpWindow next_run(site.dir());
  EXPECT_EQ(next_run.geometry(), closed_at);
}

TEST(HelpWindowTest, FitsASmallScreen) {
  forget_stored_geometry();
  const ScopedScreenGeometry on(QRect(0, 0, 1280, 720));
  Site site;
  HelpWindow w(site.dir());
  w.show();
  // The limits are 90% of the screen: 1280 gives 1152 and 720 gives 648. The default width of 1100
  // already fits, while the default height of 720 has to shrink.
  EXPECT_LE(w.width(), 1152);
  EXPECT_LE(w.height(), 648);
}

// The first caller's widget becomes the parent, and later calls return the same window without
// moving it to theirs. As a Qt child, the window is destroyed with that widget when the test ends.
TEST(HelpWindowTest, InstanceIsOneWindowOverTheShippedManual) {
  QWidget first, second;
  HelpWindow* w = HelpWindow::instance(&first);
  ASSERT_NE(w, nullptr) << "the build installs the manual beside the program";
  EXPECT_EQ(HelpWindow::instance(&second), w);
  EXPECT_EQ(w->parentWidget(), &first);
  EXPECT_EQ(w->site_dir(), *find_site_embed_dir());
}

}  // namespace
}  // namespace pelorix::gui

#include "test_help_window.moc"
