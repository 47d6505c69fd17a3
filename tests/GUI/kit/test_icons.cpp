/*
 * Checks two unrelated things: which camera names the cameras header makes visible, and how icons
 * are found. The camera part consists of static assertions, so a violation stops the build instead
 * of failing a test. The icon part builds a table from a scratch folder and then looks up the
 * logos shipped with the program.
 */
#include <gtest/gtest.h>

#include <QIcon>
#include <QPixmap>
#include <fstream>
#include <type_traits>

#include "GUI/widgets/message_window.hpp"
#include "cameras/cameras.hpp"
#include "icons/icons.hpp"

namespace fs = std::filesystem;

// A stand-in that unqualified lookup finds only while the cameras header does
// not export CAMERA_TYPE_MOCK (if it did, the name would be ambiguous here).
namespace camera_export_probe {
struct NotExported {};
inline constexpr NotExported CAMERA_TYPE_MOCK{};
namespace check {
using namespace camera_export_probe;
using namespace pelorix::cameras;
// decay_t strips the const that constexpr adds, leaving the plain type to compare.
static_assert(std::is_same_v<std::decay_t<decltype(CAMERA_TYPE_MOCK)>, NotExported>);
static_assert(std::is_base_of_v<Camera, StubCamera> && std::is_base_of_v<Camera, SynthCamera> &&
              std::is_base_of_v<Camera, Usb3Camera> && std::is_base_of_v<Camera, BridgeCamera> &&
              std::is_base_of_v<Camera, ScientificCamera>);
// The enumerators must be reachable both bare and through CameraType, with the same value.
static_assert(CAMERA_TYPE_SIMULATED == CameraType::CAMERA_TYPE_SIMULATED &&
              CAMERA_TYPE_UNKNOWN != CAMERA_TYPE_CX3 && CAMERA_TYPE_THORLABS != CAMERA_TYPE_SPCA);
}  // namespace check
}  // namespace camera_export_probe

namespace pelorix::icons {
namespace {

class IconFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder; the
    // removal below clears leftovers under a reused id.
    dir_ = fs::temp_directory_path() / ("pelorix_icons_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the file is on disk on return. A
  // subfolder has to exist beforehand.
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  fs::path dir_;
};

TEST_F(IconFolder, TableHoldsRegularFilesOfAnyKind) {
  EXPECT_TRUE(build_icon_table(dir_).empty());
  touch("logo.png");
  touch("notes.txt");
  // Neither the folder nor the file inside it may appear: the table covers one level only, so the
  // size stays 2.
  fs::create_directory(dir_ / "sub");
  touch("sub/inner.png");
  const IconTable table = build_icon_table(dir_);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("logo.png"), dir_ / "logo.png");
  EXPECT_EQ(table.at("notes.txt"), dir_ / "notes.txt");
  EXPECT_TRUE(table.at("logo.png").is_absolute());
  EXPECT_THROW(build_icon_table(dir_ / "missing"), fs::filesystem_error);
}

TEST(Icons, ShippedLogosAreInTheIconFolder) {
  for (const char* name :
       {"PLX_logo_pillars_inverted.png", "PLX_logo_large_inverted.png", "PLX_logo_large.png"}) {
    const auto path = find_icon(name);
    ASSERT_TRUE(path.has_value()) << name;
    // A null pixmap would mean the file is there but cannot be decoded as an image.
    EXPECT_FALSE(QPixmap(QString::fromStdString(path->string())).isNull()) << name;
  }
  EXPECT_FALSE(find_icon("no_such_icon.png").has_value());
  EXPECT_FALSE(gui::MessageWindow().windowIcon().isNull());
}

}  // namespace
}  // namespace pelorix::icons
