#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cameras/synth_camera.hpp"

using namespace pelorix;
using namespace std::chrono_literals;

namespace {
std::shared_ptr<SynthCamera> make(const char* pattern, int64_t w = 1440, int64_t h = 1080,
                                  int32_t fps = 30) {
  return std::make_shared<SynthCamera>(std::string("SIM-1"), nullptr, nullptr, fps,
                                       pattern ? std::optional<std::string>(pattern) : std::nullopt,
                                       w, h);
}
uint16_t px(const SynthCamera& c, int64_t r, int64_t col) {
  return c.raw()[size_t(r * c.width() + col)];
}
}  // namespace

TEST(SynthCameraTest, ConstructionSetsTypeAndTenBits) {
  Dict s{{"exposure_time_us", 1}, {"gain", 2}, {"number_of_frames_to_buffer", 3},
         {"pixel_size", 1.0}};
  SynthCamera cam(std::string("S"), &s);
  EXPECT_EQ(cam.camera_type(), CAMERA_TYPE_SIMULATED);
  EXPECT_EQ(cam.width(), 1440);
  EXPECT_EQ(cam.height(), 1080);
  EXPECT_EQ(cam.bit_depth(), 10);
  EXPECT_EQ(cam.max_value(), 1023);
  EXPECT_EQ(cam.fps(), 30);
  EXPECT_EQ(cam.gain(), 2);
  EXPECT_FALSE(cam.thread().started());
}

TEST(SynthCameraTest, GradientPixels) {
  auto cam = make("gradient");
  cam->synthesize_frame();
  EXPECT_EQ(px(*cam, 0, 0), 0);
  EXPECT_EQ(px(*cam, 0, 1), 0);
  EXPECT_EQ(px(*cam, 0, 2), 1);
  EXPECT_EQ(px(*cam, 0, 1439), 1022);
  EXPECT_EQ(px(*cam, 1079, 1439), 1022);
  EXPECT_EQ(px(*cam, 517, 700), px(*cam, 0, 700));
  EXPECT_EQ(cam->frame_number(), 1);
}

TEST(SynthCameraTest, CheckerboardPixels) {
  auto cam = make("checkerboard", 8, 4);
  cam->synthesize_frame();
  EXPECT_EQ(px(*cam, 0, 0), 0);
  EXPECT_EQ(px(*cam, 1, 1), 0);
  EXPECT_EQ(px(*cam, 0, 1), 1023);
  EXPECT_EQ(px(*cam, 1, 0), 1023);
  cam->set_max_value(255);  // the next frame is scaled to the new maximum
  cam->synthesize_frame();
  EXPECT_EQ(px(*cam, 0, 1), 255);
}

TEST(SynthCameraTest, SinusoidPixelsAndPhase) {
  for (const char* name : {"sinusoidal", "Gradient", "anything"}) {
    auto cam = make(name);
    cam->synthesize_frame();
    EXPECT_EQ(px(*cam, 0, 0), 511) << name;
  }
  auto none = make(nullptr, 64, 32);
  none->synthesize_frame();
  EXPECT_EQ(px(*none, 0, 0), 511);
  // The horizontal wave moves 0.05 rad per frame: at frame 10 pixel (0, 0) is
  // ((sin(0.5) + 2) / 4) * 1023.
  none->set_frame_number(10);
  none->synthesize_frame();
  EXPECT_EQ(px(*none, 0, 0), uint16_t(((std::sin(0.5f) + 0.0f + 2.0f) / 4.0f) * 1023.0f));
  EXPECT_EQ(none->frame_number(), 11);
}

TEST(SynthCameraTest, FirstConsumedFrameIsTheInitialBufferThenRenderedOnes) {
  auto cam = make("checkerboard", 16, 8, 200);
  auto f = Frame::allocate(16, 8, 10, 1023);
  cam->set_frame_callback(f);
  EXPECT_EQ(f->received.load(), 1);
  cam->enter();
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(f->try_claim());
  EXPECT_EQ(f->data[1], 0);  // the zero-filled buffer: rendered frames were dropped
  f->release();
  bool got = false;
  for (int i = 0; i < 500 && !got; ++i) {
    if (f->try_claim()) {
      EXPECT_EQ(f->data[1], 1023);
      f->release();
      got = true;
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(got);
  cam->exit();
  EXPECT_FALSE(cam->is_open());
  EXPECT_EQ(cam->frame(), nullptr);
  EXPECT_GT(cam->frame_number(), 1);
}

TEST(SynthCameraTest, PacesItselfAtALowRate) {
  auto cam = make("gradient", 32, 16, 20);
  const auto t0 = std::chrono::steady_clock::now();
  cam->enter();
  std::this_thread::sleep_for(500ms);
  cam->exit();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double expected = elapsed * 20;
  EXPECT_GE(cam->frame_number(), 5);
  EXPECT_LE(cam->frame_number(), expected + 2);
}

TEST(SynthCameraTest, FpsOfZeroMeansOneFrameASecondAndLeavingStopsTheThread) {
  auto cam = make("gradient", 8, 8, 0);
  cam->enter();
  EXPECT_TRUE(cam->thread().is_alive());
  EXPECT_EQ(cam->thread().name(), "SimCam-SIM-1");
  // The first frame comes at once; then the thread sleeps for a second.
  for (int i = 0; i < 500 && cam->frame_number() == 0; ++i) std::this_thread::sleep_for(10ms);
  const auto t0 = std::chrono::steady_clock::now();
  cam->exit();  // the thread is asleep for up to a second; leaving waits for it
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(waited, 5.0);
  EXPECT_FALSE(cam->thread().is_alive());
  EXPECT_EQ(cam->frame_number(), 1);
  cam->close();  // after leaving: nothing to do
  cam->exit();   // leaving twice is harmless
}

TEST(SynthCameraTest, NoFrameAttachedRendersWithoutDelivering) {
  auto cam = make("checkerboard", 8, 8, 500);
  auto ev = std::make_shared<Event>();
  cam->set_frame_event(ev);
  cam->enter();
  std::this_thread::sleep_for(50ms);
  cam->exit();
  EXPECT_GT(cam->frame_number(), 1);
  EXPECT_FALSE(ev->is_set());
}

TEST(SynthCameraTest, SmallerRecordIsNeverOverrun) {
  auto cam = make("checkerboard", 16, 16);
  auto f = Frame::allocate(8, 8, 10, 1023);
  cam->set_frame_callback(f);
  ASSERT_TRUE(f->try_claim());
  f->release();
  cam->synthesize_frame();
  cam->deliver_frame();
  EXPECT_EQ(f->received.load(), 0);
}

// The frame thread keeps its camera alive: dropping the last outside owner
// while it runs is safe.
TEST(SynthCameraTest, DroppingTheCameraWhileRunningIsSafe) {
  auto cam = make("sinusoidal", 64, 64, 1000);
  std::weak_ptr<SynthCamera> weak = cam;
  cam->enter();
  cam->stop_flag()->set();
  cam.reset();
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(weak.expired());
}

namespace {
// Threads of this process with that name, as the kernel lists them.
size_t threads_named(const std::string& name) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}
}  // namespace

// Entering again while the frame thread runs replaces it: the old one is
// stopped on its own request and waited for, never left rendering beside the
// new one into the same buffer.
TEST(SynthCameraTest, EnteringAgainReplacesTheRunningThread) {
  auto cam = make("checkerboard", 16, 16, 200);
  cam->enter();
  const auto first_stop = cam->stop_flag();
  cam->enter();
  EXPECT_TRUE(first_stop->is_set());
  EXPECT_FALSE(cam->stop_flag()->is_set());
  EXPECT_TRUE(cam->thread().is_alive());
  size_t most = 0;  // a thread names itself once it runs: look for a while
  for (int i = 0; i < 100; ++i) {
    most = std::max(most, threads_named("SimCam-SIM-1"));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(most, 1u);
  cam->exit();
  EXPECT_FALSE(cam->thread().is_alive());
}
