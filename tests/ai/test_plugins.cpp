#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "ai_fixture.hpp"
#include "plugins/ixa_ai/ixa_ai.hpp"
#include "plugins/plugin_library.hpp"
#include "plugins/plugin_paths.hpp"
#include "plugins/qai/qai.hpp"
#include "plugins/qai/qai_wrapper.hpp"

using namespace pelorix;
using namespace pelorix::test_ai;
using plugins::AIPackageTree;

TEST(PluginNames, WindowsNamesMapToThisPlatformsFiles) {
  const std::pair<const char*, const char*> cases[] = {
      {"fingerprint.dll", "libfingerprint.so"},
      {"cudart64_12.dll", "libcudart.so.12"},
      {"nvrtc64_120_0.dll", "libnvrtc.so.12"},
      {"onnxruntime.dll", "libonnxruntime.so"},
      {"qlk_afis.dll", "libqlk_afis.so"},
      {"other.dll", "libother.so"},           // unknown libraries follow the rule
      {"static_900.onnx", "static_900.onnx"},  // models keep their names
  };
  for (const auto& [win, linux_name] : cases)
    EXPECT_EQ(plugins::platform_library_name(win), linux_name) << win;
}

TEST(PluginFolders, FollowThePackageRoot) {
  EXPECT_EQ(plugins::RUNTIME_DIR(), plugins::INSTALL_ROOT() / "runtime");
  EXPECT_EQ(plugins::OPENCV_RUNTIME_DIR(), plugins::INSTALL_ROOT() / "runtime" / "opencv");
  const auto tree = AIPackageTree::under("/opt/R", "qai");
  EXPECT_EQ(tree.cudart(), "/opt/R/runtime/cuda/libcudart.so.12");
  EXPECT_EQ(tree.lib("gesture.dll"), "/opt/R/Pelorix/plugins/qai/lib/libgesture.so");
  EXPECT_EQ(tree.models_dir(), "/opt/R/Pelorix/plugins/qai/models");
}

// Each check against an installation missing one part.
TEST(AvailabilityChecks, EachFeatureNeedsItsOwnFiles) {
  struct Case {
    const char* missing;
    bool v1, v2, gesture, fingerprint, ixa;
  };
  const Case cases[] = {
      {"", true, true, true, true, true},
      {"static_900", true, false, true, true, true},
      {"nvrtc", true, true, false, true, true},
      {"cudart", false, false, false, true, false},  // fingerprint needs no runtime
      {"onnxruntime", false, false, false, true, false},
      {"fingerprint", true, true, true, false, true},
      {"enhancement_v1", false, true, true, true, true},
      {"ixa_static", true, true, true, true, false},
  };
  for (const auto& c : cases) {
    std::set<std::string> leave_out;
    if (*c.missing) leave_out.insert(c.missing);
    FakeInstall install(leave_out);
    const auto qai = AIPackageTree::under(install.root(), "qai");
    const auto ixa = AIPackageTree::under(install.root(), "ixa_ai");
    EXPECT_EQ(plugins::qai::check_availability(qai), c.v1) << c.missing;
    EXPECT_EQ(plugins::qai::check_enhancement_v2_availability(qai), c.v2) << c.missing;
    EXPECT_EQ(plugins::qai::check_gesture_availability(qai), c.gesture) << c.missing;
    EXPECT_EQ(plugins::qai::check_fingerprint_availability(qai), c.fingerprint) << c.missing;
    EXPECT_EQ(plugins::ixa_ai::check_availability(ixa), c.ixa) << c.missing;
  }
}

TEST(AvailabilityChecks, CudaNeedsARuntimeThatReportsADevice) {
  FakeInstall install;
  const auto tree = AIPackageTree::under(install.root(), "qai");
  auto cudart = load_library((fakes_dir() / "libcudart.so.12").string());
  auto set = cudart->function<void (*)(int, int)>("fake_cuda_set");
  set(1, 0);
  EXPECT_TRUE(plugins::qai::check_cuda_available(tree));
  EXPECT_TRUE(plugins::ixa_ai::check_cuda_available(AIPackageTree::under(install.root(), "ixa_ai")));
  set(0, 0);
  EXPECT_FALSE(plugins::qai::check_cuda_available(tree));
  set(2, 35);  // an error code
  EXPECT_FALSE(plugins::qai::check_cuda_available(tree));
  set(1, 0);
  FakeInstall no_cuda({"cudart"});
  EXPECT_FALSE(plugins::qai::check_cuda_available(AIPackageTree::under(no_cuda.root(), "qai")));
}

using WrapperTest = AiTest;

namespace {

template <class Pred>
bool eventually_true(Pred p) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

TEST_F(WrapperTest, AnswersZeroAndWritesNothingWithoutPlugins) {
  without_plugins();
  namespace w = plugins::qai_wrapper;
  EXPECT_EQ(w::check_availability(), 0);
  EXPECT_EQ(w::check_fingerprint_availability(), 0);
  EXPECT_EQ(w::initialize_fingerprint(), 0);
  uint8_t in[4] = {1, 2, 3, 4}, out[4] = {9, 9, 9, 9};
  int r = 0, c = 0;
  EXPECT_EQ(w::process_fingerprint_impl(in, 2, 2, out, &r, &c, 500), 0);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(w::initialize_qai_v2(900), 0);
  int h = 0, wd = 0;
  EXPECT_EQ(w::cget_enhancement_v2_model_size(900, &h, &wd), 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(plugins::ixa_ai_wrapper::check_availability(), 0);
}

TEST_F(WrapperTest, InitialiseAndFinaliseAreCountedAcrossSteps) {
  namespace w = plugins::qai_wrapper;
  FakePlugin fake("fingerprint");
  ASSERT_EQ(w::check_fingerprint_availability(), 1);
  ASSERT_EQ(w::initialize_fingerprint(), 1);
  ASSERT_EQ(w::initialize_fingerprint(), 1);  // a second session's step
  EXPECT_EQ(fake.get("init_calls"), 1);
  w::finalize_fingerprint();  // the first step's clean-up
  EXPECT_EQ(fake.get("release_calls"), 0);
  uint8_t in[4] = {0, 200, 0, 200}, out[4] = {};
  int r = 0, c = 0;
  EXPECT_EQ(w::process_fingerprint_impl(in, 2, 2, out, &r, &c, -1), 1);  // still running
  EXPECT_EQ(fake.get("last_ppi"), 500);  // -1 asks for the default
  w::finalize_fingerprint();
  EXPECT_EQ(fake.get("release_calls"), 1);
  w::finalize_fingerprint();  // an extra one changes nothing
  EXPECT_EQ(fake.get("release_calls"), 1);
  EXPECT_EQ(w::process_fingerprint_impl(in, 2, 2, out, &r, &c, 500), 0);
}

TEST_F(WrapperTest, APluginWithoutItsRuntimeIsNotAvailable) {
  FakeInstall no_onnx({"onnxruntime"});
  use_install(no_onnx.root());
  EXPECT_EQ(plugins::qai_wrapper::check_gesture_availability(), 0);
  EXPECT_EQ(plugins::qai_wrapper::check_qai_v2_availability(), 0);
  EXPECT_EQ(plugins::qai_wrapper::check_fingerprint_availability(), 1);
  EXPECT_EQ(plugins::qai_wrapper::check_availability(), 1);
}

// A library that is there but does not load says why, once while the reason
// stays the same.
TEST_F(WrapperTest, APluginThatDoesNotLoadLogsTheLoadersReason) {
  FakeInstall damaged({"fingerprint", "gesture"});
  std::ofstream(damaged.qai_dir() / "lib" / "libfingerprint.so") << "cut short by an install";
  fs::copy_file(fakes_dir() / "libnvrtc.so.12", damaged.qai_dir() / "lib" / "libgesture.so");
  use_install(damaged.root());
  namespace w = plugins::qai_wrapper;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(w::check_fingerprint_availability(), 0);
    EXPECT_EQ(w::initialize_gesture(), 0);
  }
  const std::string fingerprint = "AI plug-in fingerprint.dll could not be loaded: ";
  EXPECT_EQ(logs->count("WARNING", fingerprint), 1u);
  EXPECT_TRUE(logs->contains("WARNING", "libfingerprint.so"));
  EXPECT_EQ(logs->count("WARNING", "AI plug-in gesture.dll could not be loaded: "), 1u);
  EXPECT_TRUE(logs->contains("WARNING", "libgesture.so does not export qai_gesture_init"));
}

// Four cameras call the plug-in back to back while another thread enables and
// disables it. A waiting writer holds new frame calls back, so it waits for
// the calls already inside only (each a few milliseconds here), and the
// plug-in is never released beside a call.
TEST_F(WrapperTest, EnableAndDisableGetTheirTurnBetweenBusyFrameCalls) {
  namespace w = plugins::qai_wrapper;
  FakePlugin fake("fingerprint");
  fake.set("call_delay_us", 2000);
  ASSERT_EQ(w::check_fingerprint_availability(), 1);
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0}, answered{0};
  std::vector<std::thread> cameras;
  for (int i = 0; i < 4; ++i)
    cameras.emplace_back([&] {
      uint8_t in[16] = {}, out[16];
      int rows = 0, cols = 0;
      while (!stop) {
        answered += w::process_fingerprint_impl(in, 4, 4, out, &rows, &cols, 500);
        ++calls;
      }
    });
  using clock = std::chrono::steady_clock;
  clock::duration longest{};
  auto timed = [&](auto&& call) {
    const auto start = clock::now();
    call();
    longest = std::max(longest, clock::now() - start);
  };
  for (int round = 0; round < 10; ++round) {
    timed([&] { EXPECT_EQ(w::initialize_fingerprint(), 1); });
    // Frame calls reach the plug-in until the next release.
    const int before = answered;
    ASSERT_TRUE(eventually_true([&] { return answered > before + 4; })) << round;
    timed([&] { EXPECT_EQ(w::check_fingerprint_availability(), 1); });
    timed([] { w::finalize_fingerprint(); });
  }
  stop = true;
  for (auto& t : cameras) t.join();
  EXPECT_LT(std::chrono::duration<double>(longest).count(), 1.0);
  EXPECT_EQ(fake.get("release_calls"), 10);
  EXPECT_EQ(fake.get("release_during_call"), 0);
}

// A frame call that hangs past the wait limit: the writer gives up with a
// warning instead of freezing its caller, and touches nothing the call uses;
// the release it could not do is done by the next writer after the call.
TEST_F(WrapperTest, AWriterGivesUpOnAHungFrameCallAndLeavesItAlone) {
  namespace w = plugins::qai_wrapper;
  FakePlugin fake("fingerprint");
  ASSERT_EQ(w::initialize_fingerprint(), 1);
  fake.set("hold", 1);
  std::thread camera([] {
    uint8_t in[16] = {}, out[16];
    int rows = 0, cols = 0;
    w::process_fingerprint_impl(in, 4, 4, out, &rows, &cols, 500);
  });
  ASSERT_TRUE(eventually_true([&] { return fake.get("in_call") == 1; }));
  const auto limit = plugins::writer_wait_limit();
  plugins::set_writer_wait_limit(std::chrono::milliseconds(50));
  w::finalize_fingerprint();
  EXPECT_EQ(w::check_fingerprint_availability(), 0);
  EXPECT_EQ(fake.get("release_calls"), 0);
  EXPECT_TRUE(logs->contains("WARNING",
                             "Releasing the fingerprint plug-in: AI frame calls were "
                             "still running after 0.05 s; the release is left to"));
  EXPECT_TRUE(logs->contains("WARNING",
                             "The fingerprint plug-in check: AI frame calls were "
                             "still running after 0.05 s; answered 0"));
  fake.set("hold", 0);
  camera.join();
  plugins::set_writer_wait_limit(limit);
  EXPECT_EQ(w::check_fingerprint_availability(), 1);
  EXPECT_EQ(fake.get("release_calls"), 1);
  EXPECT_EQ(fake.get("release_during_call"), 0);
}
