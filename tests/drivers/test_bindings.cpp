// The uvcshim binding (initialise once, reference counts, search list,
// missing exports, shutdown, format listing) and the Thorlabs binding state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "driver_test_support.hpp"
#include "drivers/thorlabs_driver.hpp"
#include "drivers/uvcshim_driver.hpp"
#include "package_root.hpp"
#include "platform/uvcbridge/v4l2_map.hpp"
#include "support/log_capture.hpp"
#include "test_paths.hpp"

using namespace pelorix;
using pelorix::test_support::LogCapture;
using pelorix::test_support::uvc_state;
namespace fs = std::filesystem;

namespace {

const fs::path kShims = PELORIX_FAKE_SHIM_DIR;

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_uvc_reset();
    ASSERT_FALSE(uvcshim_driver::is_initialized());
  }
  void TearDown() override {
    while (uvcshim_driver::is_initialized()) uvcshim_driver::shutdown();
  }
};

}  // namespace

TEST_F(BindingTest, InitialisesOnceAndCountsItsUsers) {
  LogCapture logs;
  ASSERT_TRUE(uvcshim_driver::initialize(log::get()));
  const std::string path =
      (package::library_path("uvcshim") / "libuvcshim.so").lexically_normal().string();
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "INFO:UVCSHIM: Loading DLL from: " + path,
                              "INFO:UVCSHIM: Calling uvc_initialize()",
                              "INFO:UVCSHIM: Driver initialized successfully"}));
  EXPECT_EQ(uvcshim_driver::get_dll()->path(), path);

  // A second user (a second Manager) gets the same binding ...
  auto second = log::get("Pelorix.second");
  ASSERT_TRUE(uvcshim_driver::initialize(second));
  EXPECT_EQ(logs.count("DEBUG", "UVCSHIM driver already initialized"), 1u);
  EXPECT_EQ(uvc_state().initialize_calls, 1);
  // ... and its shutdown leaves the first user's library running.
  uvcshim_driver::shutdown();
  EXPECT_TRUE(uvcshim_driver::is_initialized());
  EXPECT_EQ(uvc_state().release_calls, 0);
  uvcshim_driver::shutdown();
  EXPECT_FALSE(uvcshim_driver::is_initialized());
  EXPECT_EQ(uvc_state().release_calls, 1);
  // The first logger reports the shutdown.
  EXPECT_TRUE(logs.contains("INFO", "UVCSHIM: Calling uvc_release()"));
  EXPECT_TRUE(logs.contains("INFO", "UVCSHIM: Driver shutdown complete"));

  // Bound functions stay after shutdown; a new initialize starts the library again.
  EXPECT_NE(uvcshim_driver::get_uvc_read_video_frame(), nullptr);
  const size_t lines = logs.lines().size();
  uvcshim_driver::shutdown();  // nothing more to shut down
  EXPECT_EQ(logs.lines().size(), lines);
  ASSERT_TRUE(uvcshim_driver::initialize());
  EXPECT_EQ(uvc_state().initialize_calls, 2);
}

TEST_F(BindingTest, FailuresComeBackAsFalseWithTheirMessage) {
  LogCapture logs;
  const fs::path empty = fs::temp_directory_path() / ("pelorix-noshim-" + std::to_string(getpid()));
  fs::create_directories(empty);
  EXPECT_FALSE(uvcshim_driver::initialize(log::get(), {empty / "libuvcshim.so"}));
  EXPECT_TRUE(logs.contains("ERROR", "UVCSHIM: Could not find libuvcshim.so"));

  std::ofstream(empty / "libuvcshim.so") << "not a library";
  EXPECT_FALSE(uvcshim_driver::initialize(log::get(), {empty / "libuvcshim.so"}));
  EXPECT_TRUE(logs.contains("ERROR", "UVCSHIM: Failed to load DLL: " +
                                         (empty / "libuvcshim.so").string() + ": not an ELF file"));
  // An install cut short: refused before it is mapped.
  fs::copy_file(package::library_path("uvcshim") / "libuvcshim.so", empty / "libuvcshim.so",
                fs::copy_options::overwrite_existing);
  fs::resize_file(empty / "libuvcshim.so", 20 * 1024);
  EXPECT_FALSE(uvcshim_driver::initialize(log::get(), {empty / "libuvcshim.so"}));
  EXPECT_TRUE(logs.contains("ERROR", "UVCSHIM: Failed to load DLL: " +
                                         (empty / "libuvcshim.so").string() +
                                         ": file is truncated (20480 of "));
  fs::remove_all(empty);

  EXPECT_FALSE(
      uvcshim_driver::initialize(log::get(), {kShims / "no_lock_buffer" / "libuvcshim.so"}));
  EXPECT_TRUE(logs.contains("ERROR", "UVCSHIM: Failed to initialize driver: "));
  EXPECT_TRUE(logs.contains("ERROR", "uvc_lock_buffer"));
  EXPECT_FALSE(uvcshim_driver::is_initialized());

  fake_uvc_set_initialize_result(1);  // only 0 is success
  EXPECT_FALSE(uvcshim_driver::initialize(log::get()));
  EXPECT_TRUE(logs.contains("ERROR", "UVCSHIM: uvc_initialize() failed with code: 1"));
  EXPECT_FALSE(uvcshim_driver::is_initialized());

  // Without a logger nothing is written, whatever the outcome.
  const size_t lines = logs.lines().size();
  EXPECT_FALSE(uvcshim_driver::initialize(nullptr));
  fake_uvc_set_initialize_result(0);
  EXPECT_TRUE(uvcshim_driver::initialize(nullptr));
  uvcshim_driver::shutdown();
  EXPECT_EQ(logs.lines().size(), lines);
}

TEST_F(BindingTest, OptionalExportsMayBeMissing) {
  ASSERT_TRUE(uvcshim_driver::initialize(nullptr, {kShims / "missing" / "libuvcshim.so",
                                                   kShims / "no_optional" / "libuvcshim.so"}));
  EXPECT_EQ(uvcshim_driver::get_uvc_set_awb_enable(), nullptr);
  EXPECT_EQ(uvcshim_driver::get_uvc_set_backlight_compensation(), nullptr);
  EXPECT_EQ(uvcshim_driver::get_uvc_get_backlight_compensation_range(), nullptr);
  EXPECT_NE(uvcshim_driver::get_uvc_lock_buffer(), nullptr);
  EXPECT_NE(uvcshim_driver::get_uvc_convert_raw10_in_16bit_to_raw8(), nullptr);
}

TEST_F(BindingTest, SearchListIsThePackageNeverTheCurrentDirectory) {
  const auto candidates = uvcshim_driver::library_candidates();
  const auto& root = package::root();
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], root.PELORIX_DIR / "includes" / "uvcshim" / "libuvcshim.so");
  EXPECT_EQ(candidates[1], root.PELORIX_DIR / "cameras" / "libuvcshim.so");
  EXPECT_EQ(candidates[2], root.INSTALL_ROOT / "includes" / "uvcshim" / "libuvcshim.so");
  for (const auto& c : candidates) EXPECT_TRUE(c.is_absolute());
  // A relative candidate is never tried.
  EXPECT_FALSE(uvcshim_driver::initialize(nullptr, {"libuvcshim.so"}));
}

TEST_F(BindingTest, FormatListing) {
  EXPECT_TRUE(uvcshim_driver::get_available_formats("corvane camera").empty());  // not initialised
  ASSERT_TRUE(uvcshim_driver::initialize());
  const int dev = fake_uvc_add_device("corvane camera");
  using uvc::fourcc;
  fake_uvc_add_media_type(dev, 2592, 1944, 25.0f, fourcc('Y', 'U', 'Y', '2'), "a");
  fake_uvc_add_media_type(dev, 2592, 1944, 30.0f, fourcc('N', 'V', '1', '2'), "b");
  fake_uvc_add_media_type(dev, 2592, 1944, 30.0f, fourcc('N', 'V', '1', '2'), "b");
  fake_uvc_add_media_type(dev, 320, 240, 5.0f, fourcc('H', '2', '6', '4'), "c");
  const List formats = uvcshim_driver::get_available_formats("corvane camera");
  ASSERT_EQ(formats.size(), 4u);
  EXPECT_EQ(formats[0].as_dict().keys(),
            (std::vector<std::string>{"format_id", "width", "height", "framerate"}));
  EXPECT_EQ(formats[0].repr(), "{'format_id': 0, 'width': 2592, 'height': 1944, 'framerate': 25.0}");
  EXPECT_EQ(formats[1], formats[2]);
  EXPECT_EQ(formats[3].as_dict().at("format_id").as_int(), -1);
  EXPECT_TRUE(uvcshim_driver::get_available_formats("nobody").empty());

  const int empty = fake_uvc_add_device("empty");
  (void)empty;
  EXPECT_TRUE(uvcshim_driver::get_available_formats("empty").empty());
  // Every listing gave back its handles.
  EXPECT_EQ(uvc_state().live_sources, 0);
  EXPECT_EQ(uvc_state().live_readers, 0);
}

TEST(ThorlabsDriverState, InitialiseShutdownAndReferenceCounts) {
  LogCapture logs;
  thorlabs_driver::shutdown();  // before any initialize: nothing
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(thorlabs_driver::initialize(log::get()));
  EXPECT_TRUE(thorlabs_driver::initialize(log::get("Pelorix.second")));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "INFO:Thorlabs driver state initialized",
                              "DEBUG:Thorlabs driver state already initialized"}));
  thorlabs_driver::shutdown();  // the second user goes; the first still holds it
  EXPECT_TRUE(thorlabs_driver::is_initialized());
  thorlabs_driver::shutdown();
  EXPECT_FALSE(thorlabs_driver::is_initialized());
  EXPECT_TRUE(logs.contains("INFO", "Thorlabs driver state shutdown"));
  // Without a logger: silent, also at shutdown.
  const size_t lines = logs.lines().size();
  EXPECT_TRUE(thorlabs_driver::initialize());
  thorlabs_driver::shutdown();
  EXPECT_EQ(logs.lines().size(), lines);
}
