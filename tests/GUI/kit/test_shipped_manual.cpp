// The manual as the build installs it beside the program: every table-of-
// contents entry and every local link and image resolves, and the viewer
// opens each page.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "GUI/windows/help_paths.hpp"
#include "GUI/windows/help_window.hpp"
#include "qt_printers.hpp"

namespace pelorix::gui {
namespace {

// A file that cannot be opened reads as empty, so callers notice it only by what they do with the
// content. JSON parsing, for example, throws on it.
QByteArray read(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class ShippedManual : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto found = find_site_embed_dir();
    // A fatal failure in SetUp makes gtest skip the test body, so no case runs on the default
    // QDir, which is the current folder.
    ASSERT_TRUE(found.has_value()) << "the build copies the manual beside the program";
    site_ = QDir(*found);
  }
  QDir site_;
};

TEST_F(ShippedManual, EveryNavEntryNamesAPage) {
  const auto nav = nlohmann::json::parse(read(site_.filePath("nav.json")).toStdString());
  ASSERT_TRUE(nav.is_array());
  int pages = 0;
  for (const auto& entry : nav) {
    ASSERT_TRUE(entry.contains("title"));
    // Entries without a path are section headings and have no page to check.
    if (!entry.contains("path")) continue;
    const QString path = QString::fromStdString(entry["path"].get<std::string>());
    EXPECT_TRUE(QFileInfo(site_.filePath(path)).isFile()) << path.toStdString();
    ++pages;
  }
  // Guards against a nearly empty nav.json, with which the loop above would pass having checked
  // little.
  EXPECT_GE(pages, 10);
  EXPECT_TRUE(QFileInfo(site_.filePath("stylesheets/embed.css")).isFile());
}

TEST_F(ShippedManual, EveryLocalLinkAndImageResolves) {
  // Captures the text between double quotes after href or src. The "re" delimiter is needed
  // because the pattern itself contains a parenthesis followed by a quote, which would end a plain
  // raw string.
  const QRegularExpression reference(R"re((?:href|src)\s*=\s*"([^"]*)")re");
  // Lists only the pages directly in the site folder; subfolders are not searched.
  const QStringList pages = site_.entryList({"*.html"}, QDir::Files);
  ASSERT_FALSE(pages.isEmpty());
  for (const QString& page : pages) {
    const QString html = QString::fromUtf8(read(site_.filePath(page)));
    EXPECT_FALSE(html.contains("specification", Qt::CaseInsensitive)) << page.toStdString();
    for (auto it = reference.globalMatch(html); it.hasNext();) {
      const QUrl url(it.next().captured(1));
      if (!url.scheme().isEmpty() || url.path().isEmpty())
        continue;  // web links and bare fragments
      // Resolved against the folder of the page holding the link, as a browser would do; the
      // fragment is dropped by taking only the path.
      const QString target = QFileInfo(site_.filePath(page)).dir().filePath(url.path());
      EXPECT_TRUE(QFileInfo(target).isFile())
          << page.toStdString() << " -> " << url.toString().toStdString();
    }
  }
}

TEST_F(ShippedManual, ViewerOpensEveryPage) {
  HelpWindow window(site_.absolutePath());
  // Gathers top-level entries and their direct children; anything nested deeper is not visited.
  QList<QTreeWidgetItem*> items;
  for (int i = 0; i < window.toc()->topLevelItemCount(); ++i) {
    items << window.toc()->topLevelItem(i);
    for (int k = 0; k < window.toc()->topLevelItem(i)->childCount(); ++k)
      items << window.toc()->topLevelItem(i)->child(k);
  }
  int opened = 0;
  for (QTreeWidgetItem* item : items) {
    const QString path = item->data(0, Qt::UserRole).toString();
    // Headings carry no path and give an empty string here. Entries whose file is missing are left
    // to EveryNavEntryNamesAPage, and skipping them also avoids a modal warning that nothing would
    // answer.
    if (path.isEmpty() || !QFileInfo(site_.filePath(path)).isFile()) continue;
    emit window.toc()->itemClicked(item, 0);
    EXPECT_EQ(window.browser()->source(), QUrl::fromLocalFile(site_.filePath(path)));
    EXPECT_FALSE(window.browser()->toPlainText().trimmed().isEmpty()) << path.toStdString();
    ++opened;
  }
  // Without this floor the case would pass even if every entry had been skipped.
  EXPECT_GE(opened, 10);
}

}  // namespace
}  // namespace pelorix::gui
