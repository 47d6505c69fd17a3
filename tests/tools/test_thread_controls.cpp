#include <gtest/gtest.h>
#include <omp.h>

#include <thread>

#include "tools/omp_runtime.hpp"
#include "tools/opencv_runtime.hpp"

using namespace pelorix;

namespace {

// Restores both process-wide counts after a test.
class ThreadCounts : public ::testing::Test {
 protected:
  void TearDown() override {
    omp_runtime::set_num_threads(omp_saved_);
    opencv_runtime::set_num_threads(cv_saved_);
  }
  int omp_saved_ = omp_runtime::get_max_threads();
  int cv_saved_ = opencv_runtime::get_num_threads();
};

}  // namespace

TEST_F(ThreadCounts, CountsAreClampedToTheLogicalProcessors) {
  const int hw = omp_runtime::get_hw_concurrency();
  ASSERT_GE(hw, 1);
  EXPECT_EQ(opencv_runtime::get_hw_concurrency(), hw);
  const std::pair<int64_t, int> cases[] = {{0, 1}, {-3, 1}, {1, 1}, {hw, hw}, {hw + 5, hw}};
  for (const auto& [asked, expected] : cases) {
    omp_runtime::set_num_threads(asked);
    EXPECT_EQ(omp_runtime::get_max_threads(), expected) << asked;
    opencv_runtime::set_num_threads(asked);
    EXPECT_EQ(opencv_runtime::get_num_threads(), expected) << asked;
  }
}

TEST_F(ThreadCounts, OneProcessWideCountReachesRegionsOnOtherThreads) {
  if (omp_runtime::get_hw_concurrency() < 2) GTEST_SKIP() << "needs two logical processors";
#if defined(__SANITIZE_THREAD__)
  // libgomp's barriers are invisible to ThreadSanitizer: the end of a region
  // on a thread of its own looks like a race there.
  GTEST_SKIP() << "OpenMP regions off the calling thread under ThreadSanitizer";
#endif
  omp_runtime::set_num_threads(2);
  // A session worker is another thread: omp_set_num_threads on this one does
  // not reach it, the process-wide count does.
  int in_region = 0;
  std::thread worker([&] {
#pragma omp parallel num_threads(omp_runtime::get_max_threads())
    {
#pragma omp single
      in_region = omp_get_num_threads();
    }
  });
  worker.join();
  EXPECT_EQ(in_region, 2);
  omp_runtime::set_num_threads(1);
  std::thread second([&] {
#pragma omp parallel num_threads(omp_runtime::get_max_threads())
    {
#pragma omp single
      in_region = omp_get_num_threads();
    }
  });
  second.join();
  EXPECT_EQ(in_region, 1);
}

TEST(OpencvRuntime, ParallelFrameworkIsANameOrNone) {
  const auto name = opencv_runtime::get_parallel_framework();
  if (name) {
    EXPECT_FALSE(name->empty());
  }
}
