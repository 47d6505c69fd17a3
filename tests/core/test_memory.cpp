// Memory comes back when sessions end: freed frame buffers go back to the
// system, and a made-and-ended session leaves (almost) nothing on the heap.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/heap.hpp"
#include "core/manager.hpp"
#include "core/step_classes.hpp"

using namespace pelorix;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // the sanitizer's allocator keeps no such counts
#else
constexpr bool kOwnAllocator = false;
#endif

// Bytes handed out by malloc and not yet freed, mapped blocks included.
size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

// glibc marks a block it mapped on its own in the size word before it. Read
// per block, unlike the process-wide counts other threads move meanwhile.
bool mapped_on_its_own(const void* block) { return (static_cast<const size_t*>(block)[-1] & 0x2) != 0; }

// Left to itself glibc would serve the second block from an arena it never
// trims, once the first one was freed. In a fresh process, as in the program,
// where the threshold is fixed before any large block comes and goes: earlier
// tests here may have raised glibc's trim threshold already.
TEST(Heap, AFreedFrameBufferGoesBackAndTheNextIsMappedAgain) {
  if (kOwnAllocator) GTEST_SKIP();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fix_mmap_threshold();
        constexpr size_t kFrame = 2592 * 1944 * 2;
        for (int round = 0; round < 2; ++round) {
          void* block = std::malloc(kFrame);
          if (block == nullptr || !mapped_on_its_own(block)) std::_Exit(1 + round);
          std::free(block);
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Sessions made, run for a few frames and destroyed over and over: the heap
// in use stays where it was. What is left per session (about 0.7 KB) is
// OpenCV's storage for each new thread, kept to the end of the process.
TEST(Heap, AMadeAndDestroyedSessionLeavesLessThan4KB) {
  if (kOwnAllocator) GTEST_SKIP();
  fix_mmap_threshold();
  Manager manager(nullptr);
  manager.add_synth_camera("HEAP", 320, 240, 1000, "gradient");
  const StepClassMap classes = get_pp_classes_map();
  const auto one_session = [&] {
    auto session = manager.create_session("HEAP");
    ASSERT_NE(session, nullptr);
    session->add_postprocessing("basic", 0, classes);
    manager.start_session("HEAP");
    std::atomic<int> frames{0};
    session->start_worker([&](const std::string&) { ++frames; });
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (frames < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(2ms);
    EXPECT_GE(frames.load(), 2);
    manager.destroy_session("HEAP");
  };
  for (int i = 0; i < 3; ++i) one_session();  // what is made once per process
  constexpr int kSessions = 20;
  const size_t before = heap_in_use();
  for (int i = 0; i < kSessions; ++i) one_session();
  // On a loaded machine a thread of the last session can still be letting go
  // of its frames: what stays is what a session leaves.
  const auto grown_now = [&] { return std::ptrdiff_t(heap_in_use()) - std::ptrdiff_t(before); };
  auto grown = grown_now();
  for (const auto give_up = std::chrono::steady_clock::now() + 2s;
       grown / kSessions >= 4096 && std::chrono::steady_clock::now() < give_up;
       grown = grown_now())
    std::this_thread::sleep_for(10ms);
  EXPECT_LT(grown / kSessions, 4096) << grown << " bytes over " << kSessions << " sessions";

}
