#include "driver_test_support.hpp"

#include <cstdlib>
#include <thread>

#include "drivers/uvcshim_driver.hpp"
#include "test_paths.hpp"

namespace {
// The driver tests use a package folder of their own, laid out as an install
// with the fakes in place. Set before main(), whose default only fills an
// unset variable.
const bool package_dir_set = [] {
  setenv("PELORIX_DIR", PELORIX_FAKE_PACKAGE_DIR, 1);
  return true;
}();
}  // namespace

namespace pelorix::test_support {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool claim_frame(Frame& frame, std::chrono::milliseconds timeout) {
  return wait_until([&] { return frame.try_claim(); }, timeout);
}

bool next_frame(Frame& frame, std::chrono::milliseconds timeout) {
  if (!claim_frame(frame, timeout)) return false;
  frame.release();
  return claim_frame(frame, timeout);
}

std::vector<uint8_t> pack_raw10(const std::vector<uint16_t>& samples) {
  std::vector<uint8_t> out;
  for (size_t g = 0; g < samples.size(); g += 4) {
    uint8_t low = 0;
    const size_t count = std::min<size_t>(4, samples.size() - g);
    for (size_t k = 0; k < count; ++k) {
      out.push_back(uint8_t(samples[g + k] >> 2));
      low |= uint8_t((samples[g + k] & 3) << (2 * k));
    }
    out.push_back(low);
  }
  return out;
}

FakeUvcState uvc_state() {
  FakeUvcState s;
  fake_uvc_get_state(&s);
  return s;
}

FakeTlState tl_state() {
  FakeTlState s;
  fake_tl_get_state(&s);
  return s;
}

void UvcTest::SetUp() {
  fake_uvc_reset();
  ASSERT_TRUE(uvcshim_driver::initialize());
}

void UvcTest::TearDown() {
  uvcshim_driver::shutdown();
  // Every handle a test made has gone back.
  const FakeUvcState s = uvc_state();
  EXPECT_EQ(s.live_sources, 0);
  EXPECT_EQ(s.live_readers, 0);
  EXPECT_EQ(s.live_buffers, 0);
}

}  // namespace pelorix::test_support
