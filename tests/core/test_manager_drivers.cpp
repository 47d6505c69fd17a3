// The Manager over the real drivers and bindings, with the fake Thorlabs SDK
// and the fake uvcbridge of the test package in place of the hardware.
#include <gtest/gtest.h>

#include <cstdlib>
#include <opencv2/core.hpp>
#include <thread>

#include "core/manager.hpp"
#include "drivers/uvcshim_driver.hpp"
#include "fake_thorlabs_sdk.h"
#include "fake_uvcbridge.h"
#include "platform/uvcbridge/v4l2_map.hpp"
#include "support/log_capture.hpp"
#include "test_paths.hpp"

using namespace pelorix;
using namespace std::chrono_literals;
using test_support::LogCapture;

namespace {

// This program's package folder is the fake one, set before main() reads
// the environment.
const bool package_dir_set = [] {
  // The last argument, 1, makes setenv replace a PELORIX_DIR inherited from the shell, so the
  // tests don't depend on the caller's environment.
  setenv("PELORIX_DIR", PELORIX_FAKE_PACKAGE_DIR, 1);
  return true;
}();

// Polls p every 2 ms on the calling thread until it holds or the limit runs out. The steady clock
// keeps a change of system time from stretching or cutting the wait.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 10000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and p runs at least once even with a zero limit.
  return p();
}

// Runs a created session: start, worker, until `frames` frames were shown.
cv::Mat run_until_shown(Manager& m, const std::string& serial, int frames) {
  // The session must already exist under this serial, as s is used without a null check.
  auto s = m.get_session(serial);
  m.start_session(serial);
  EXPECT_TRUE(s->is_running()) << serial;
  // The callback holds this local by reference, so the session is stopped before the function
  // returns. It is atomic because it is counted up in the worker's callback while this thread
  // polls it.
  std::atomic<int> ready{0};
  s->start_worker([&](const std::string&) { ++ready; });
  const bool ok = eventually([&] { return ready >= frames; });
  // EXPECT rather than ASSERT, so a timeout is reported and the session is still stopped below.
  EXPECT_TRUE(ok) << serial << " showed " << ready.load() << " frames";
  m.stop_session(serial);
  return s->get_available_GUI_frame();
}

// The fakes keep their state outside the fixture, so both are reset before and after each test. A
// Manager local to a test body is gone by the time TearDown resets them.
struct DriverFixture : ::testing::Test {
  void SetUp() override {
    fake_uvc_reset();
    fake_tl_reset();
  }
  void TearDown() override {
    fake_uvc_reset();
    fake_tl_reset();
  }
  // Declared before the logger, so capture is built first and destroyed last.
  LogCapture log;
  log::Logger logger = log::get("Pelorix.test");
};

// Packs each group of four 10-bit samples into five bytes: four bytes of high bits, then one with
// the low bit pairs, sample k at bit 2k. So 1023, 256, 256, 256 becomes 255, 64, 64, 64, 3. A
// short last group still gets its low-bits byte, and bits above the tenth are dropped.
std::vector<uint8_t> pack_raw10(const std::vector<uint16_t>& samples) {
  std::vector<uint8_t> out;
  for (size_t g = 0; g < samples.size(); g += 4) {
    uint8_t low = 0;
    for (size_t k = 0; k < 4 && g + k < samples.size(); ++k) {
      out.push_back(uint8_t(samples[g + k] >> 2));
      low |= uint8_t((samples[g + k] & 3) << (2 * k));
    }
    out.push_back(low);
  }
  return out;
}

}  // namespace

TEST_F(DriverFixture, BindingsStartWithTheFirstManagerAndEndWithTheLast) {
  {
    Manager first(logger);
    EXPECT_TRUE(uvcshim_driver::is_initialized());
    EXPECT_FALSE(log.contains("WARNING", "UVCSHIM driver init failed"));
    {
      // Built and destroyed at once while the first Manager lives.
      Manager speed_test(logger);  // the speed test's private Manager
    }
    // Its end left the first Manager's bindings alone.
    EXPECT_TRUE(uvcshim_driver::is_initialized());
    FakeUvcState s;
    fake_uvc_get_state(&s);
    EXPECT_EQ(s.release_calls, 0);
  }
  EXPECT_FALSE(uvcshim_driver::is_initialized());

  // Set before the next Manager is built, since its constructor starts the bindings. The refusal
  // doesn't stop construction; it shows as a warning and later as a null session.
  fake_uvc_set_initialize_result(1);  // the UVC library refuses
  Manager m(logger);
  EXPECT_TRUE(log.contains("WARNING", "UVCSHIM driver init failed - CX3/SPCA cameras unavailable"));
  m.apply_discovery_results({{"CX3-UVC", CAMERA_TYPE_CX3}});
  EXPECT_EQ(m.create_session("CX3-UVC"), nullptr);
  EXPECT_TRUE(log.contains("ERROR", "Failed to create camera CX3-UVC: UVCSHIM driver not initialized"));
}

TEST_F(DriverFixture, ThorlabsCamerasAreDiscoveredAndRunEndToEnd) {
  Manager m(logger);
  fake_tl_add_camera("TL-1", 64, 48, 12);
  fake_tl_add_camera("TL-2", 64, 48, 12);
  const DiscoveryList found = m.refresh_available_cameras();
  // At least two, as other kinds of camera may be found too; ASSERT guards the indexing below.
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ(found[0], (DiscoveryEntry{"TL-1", CAMERA_TYPE_THORLABS}));
  EXPECT_EQ(found[1], (DiscoveryEntry{"TL-2", CAMERA_TYPE_THORLABS}));
  EXPECT_TRUE(log.contains("INFO", "Found Thorlabs: TL-1"));

  auto s = m.create_session("TL-1");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(log.contains("INFO", "Created session for TL-1 (type: 1, 64x48, 12-bit)"));
  EXPECT_EQ(m.session_frame("TL-1")->max_value, 4095);
  EXPECT_EQ(s->pp_settings()->at("basic").as_dict().at("red_channel_centre").repr(),
            "[720, 1168]");
  const cv::Mat shown = run_until_shown(m, "TL-1", 3);
  // The fake SDK's sample i is (3 i) masked to 12 bits: sample 1000 is 3000.
  ASSERT_EQ(shown.size(), cv::Size(64, 48));
  // Sample 1000 lies at row 15, column 40. Integer division gives 186 where the exact value is
  // about 186.8, so the tolerance of 1 allows for rounding.
  EXPECT_NEAR(shown.at<uint8_t>(1000 / 64, 1000 % 64), 3000 * 255 / 4095, 1);
  m.destroy_session("TL-1");
  FakeTlState state;
  fake_tl_get_state(&state);
  EXPECT_EQ(state.open_cameras, 0);

  // TL-2 was discovered above, so creation gets as far as opening the camera, and the failure
  // comes back as null plus a log entry.
  fake_tl_set_open_result(7);  // a camera that cannot be opened
  EXPECT_EQ(m.create_session("TL-2"), nullptr);
  EXPECT_TRUE(log.contains("ERROR", "Failed to create camera TL-2: Error opening Thorlabs camera TL-2"));
  EXPECT_EQ(m.session_frame("TL-2"), nullptr);

  fake_tl_set_discovery("", 3);
  EXPECT_TRUE(m.discover_thorlabs().empty());
  EXPECT_TRUE(log.contains("WARNING", "Thorlabs camera discovery failed: Error discovering cameras"));
}

TEST_F(DriverFixture, Usb3CameraRunsEndToEnd) {
  Manager m(logger);
  // A 640 x 8 sensor whose RAW10 rows travel as YUY2 400 pixels wide.
  m.camera_settings()->set("width", 640);
  m.camera_settings()->set("height", 8);
  const int dev = fake_uvc_add_device("CX3-1");
  // 640 samples of 10 bits take 800 bytes a row, which is 400 YUY2 pixels of 2 bytes. Eight rows
  // make the 6400 bytes that pack_raw10 returns.
  fake_uvc_add_media_type(dev, 400, 8, 60.0f, uvc::fourcc('Y', 'U', 'Y', '2'), "raw");
  std::vector<uint16_t> samples(640 * 8, 256);
  samples[0] = 1023;
  const auto packed = pack_raw10(samples);
  fake_uvc_set_frame(dev, packed.data(), uint32_t(packed.size()));

  m.apply_discovery_results({{"CX3-1", CAMERA_TYPE_CX3}});
  auto s = m.create_session("CX3-1");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(log.contains("INFO", "Created session for CX3-1 (type: 2, 640x8, 10-bit)"));
  const cv::Mat shown = run_until_shown(m, "CX3-1", 3);
  ASSERT_EQ(shown.size(), cv::Size(640, 8));
  EXPECT_EQ(shown.at<uint8_t>(0, 0), 255);
  // 256 * 255 / 1023 is about 63.8, so the exact match also checks that scaling rounds instead of
  // truncating.
  EXPECT_EQ(shown.at<uint8_t>(3, 3), 64);  // 256 of 1023
  m.destroy_session("CX3-1");
}

TEST_F(DriverFixture, BridgeCameraGetsItsSettingsAndRuns) {
  Manager m(logger);
  const int dev = fake_uvc_add_device("PC Camera");
  const size_t samples = 2592 * 1944;
  std::vector<uint8_t> yuy2(2 * samples);
  for (size_t i = 0; i < samples; ++i) {
    yuy2[2 * i] = 0xFF;       // luma: the top 8 bits
    yuy2[2 * i + 1] = 0xFF;   // chroma: the low 2 bits
  }
  fake_uvc_set_frame(dev, yuy2.data(), uint32_t(yuy2.size()));
  m.apply_discovery_results({{"PC Camera", CAMERA_TYPE_SPCA}});
  auto s = m.create_session("PC Camera");
  ASSERT_NE(s, nullptr);
  const Dict& basic = s->pp_settings()->at("basic").as_dict();
  EXPECT_EQ(basic.at("rgb_image_size").repr(), "[800, 800]");
  EXPECT_EQ(basic.at("red_channel_centre").repr(), "[1400, 2100]");
  const cv::Mat shown = run_until_shown(m, "PC Camera", 2);
  ASSERT_EQ(shown.size(), cv::Size(2592, 1944));
  // Both bytes together give 1023, full scale. Without the low 2 bits the sample would be 1020 and
  // show as 254, so this also checks that the chroma byte is used.
  EXPECT_EQ(shown.at<uint8_t>(100, 100), 255);
  m.destroy_session("PC Camera");
}
