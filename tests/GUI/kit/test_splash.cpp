/*
 * Checks the start-up splash window: how progress and status reach its widgets, where it is
 * placed, how it is torn down and which logo it shows. Most checks build a SplashWindow and read
 * its child widgets, or call the centring function with plain rectangles. The logo test changes
 * the shared icon table before it builds each window, so its fixture saves the table first and
 * puts it back afterwards.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QTemporaryDir>
#include <optional>

#include "GUI/windows/splash_window.hpp"
#include "icons/icons.hpp"
#include "qt_printers.hpp"

namespace pelorix::gui {
namespace {

TEST(SplashWindowTest, ProgressIsTruncatedAndClamped) {
  SplashWindow splash;
  EXPECT_EQ(splash.progress_bar()->value(), 0);
  EXPECT_EQ(splash.status_label()->text(), QString::fromUtf8("Starting\u2026"));
  // 45.9 shows as 45 and -0.5 as 0, so fractions are cut off, not rounded; 150 and -5 end at the
  // limits 100 and 0.
  const std::tuple<double, const char*, int> cases[] = {
      {150, "Ready", 100}, {-5, "Loading camera drivers\u2026", 0}, {45.9, "", 45}, {-0.5, "x", 0},
      {100, "y", 100},
  };
  for (const auto& [value, status, shown] : cases) {
    splash.set_progress(value, QString::fromUtf8(status));
    EXPECT_EQ(splash.progress_bar()->value(), shown) << value;
    EXPECT_EQ(splash.status_label()->text(), QString::fromUtf8(status));
  }
}

TEST(SplashWindowTest, BuiltCentredAndDestroyedByFinish) {
  // A QPointer turns null when its object is deleted, which is how the last check sees the
  // deletion.
  QPointer<SplashWindow> splash = new SplashWindow();
  EXPECT_EQ(splash->width(), SPLASH_WIDTH);
  EXPECT_TRUE(splash->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(splash->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(splash->version_label()->text(), "Pelorix v6.5.3");
  EXPECT_FALSE(splash->progress_bar()->isTextVisible());
  EXPECT_FALSE(splash->isVisible());
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(splash->pos(), centred_position(available, splash->size()));
  splash->show();
  splash->finish(nullptr);
  EXPECT_FALSE(splash->isVisible());
  // No event loop runs here, so the deferred delete has to be delivered by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(splash.isNull());
}

TEST(SplashWindowTest, CentringUsesTheAvailableAreaAndRoundsDown) {
  // Half the spare room goes on each side: (800 - 520) / 2 = 140. For the oversized window (400 -
  // 521) / 2 = -60.5 must give -61, where plain integer division would give -60.
  const std::tuple<QRect, QSize, QPoint> cases[] = {
      {QRect(0, 0, 800, 600), QSize(520, 300), QPoint(140, 150)},
      // Task bar on the left/top: the area starts away from the origin.
      {QRect(64, 30, 1856, 1050), QSize(520, 301), QPoint(64 + 668, 30 + 374)},
      // A screen left of the primary one: negative origin.
      {QRect(-1920, 0, 1920, 1080), QSize(520, 300), QPoint(-1920 + 700, 390)},
      // Larger than the area: overhangs on both sides, odd halves rounded down.
      {QRect(10, 10, 400, 300), QSize(521, 401), QPoint(10 - 61, 10 - 51)},
  };
  for (const auto& [area, size, expected] : cases)
    EXPECT_EQ(centred_position(area, size), expected);
}

// Points the two logo names at pictures of known height (or removes them)
// for one test, then restores the icon table.
class LogoTable : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = &icons::ICON_PATHS();
    saved_ = *table_;
  }
  void TearDown() override { *table_ = saved_; }
  void set(const char* name, std::optional<int> height) {
    // emplace keeps an entry that already exists, so the old one is erased first; with no height
    // the name then stays missing.
    table_->erase(name);
    if (!height) return;
    // At 100 px wide the logo is enlarged four times, so a height of 10 shows as 40.
    QImage image(100, *height, QImage::Format_RGB32);
    image.fill(Qt::red);
    const QString path = dir_.filePath(QString::fromLatin1(name));
    ASSERT_TRUE(image.save(path));
    table_->emplace(name, path.toStdString());
  }
  icons::IconTable* table_ = nullptr;
  icons::IconTable saved_;
  QTemporaryDir dir_;
};

TEST_F(LogoTable, InvertedLogoWinsThenThePlainOneThenNone) {
  struct Case {
    std::optional<int> inverted, plain;
    int shown_height;  // after scaling 100 px wide to 400; 0: no logo
  };
  for (const Case c :
       {Case{10, 20, 40}, Case{std::nullopt, 20, 80}, Case{std::nullopt, std::nullopt, 0}}) {
    set("PLX_logo_large_inverted.png", c.inverted);
    set("PLX_logo_large.png", c.plain);
    SplashWindow splash;
    const QPixmap logo = splash.logo_label()->pixmap(Qt::ReturnByValue);
    EXPECT_EQ(logo.isNull() ? 0 : logo.height(), c.shown_height);
    if (!logo.isNull()) {
      EXPECT_EQ(logo.width(), SPLASH_LOGO_WIDTH);
    }
    EXPECT_TRUE(splash.logo_label()->text().isEmpty());
  }
}

}  // namespace
}  // namespace pelorix::gui
