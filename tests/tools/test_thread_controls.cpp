#include <gtest/gtest.h>
#include <fcntl.h>
#include <omp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/omp_runtime.hpp"
#include "tools/opencv_runtime.hpp"

extern char** environ;

using namespace pelorix;
using namespace std::chrono_literals;

namespace {

// Set in the environment of a test that runs as another one's child.
constexpr const char* kChildVariable = "PELORIX_TEST_AS_CHILD";
// The exit code of a child test that ran to its end.
constexpr int kChildRanThrough = 3;

// Runs this test program again with `test` alone (kChildVariable set): a
// crash or a hang there is counted, not suffered. Its exit code, or minus
// the signal that ended it; none when it still ran after `limit` (it is then
// killed).
std::optional<int> run_as_child(const std::string& test, std::chrono::seconds limit) {
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test;
  std::vector<char*> argv{const_cast<char*>(program.c_str()), filter.data(), nullptr};
  // Its report goes nowhere; what it says when it crashes goes to standard error.
  posix_spawn_file_actions_t streams;
  posix_spawn_file_actions_init(&streams);
  posix_spawn_file_actions_addopen(&streams, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Without the shard of ctest's run: the child's one test would fall in
  // another shard, and it would run none.
  std::vector<std::string> variables{kChildVariable};
  variables[0] += "=1";
  for (char** v = environ; *v; ++v)
    if (std::string_view(*v).rfind("GTEST_", 0) != 0) variables.emplace_back(*v);
  std::vector<char*> env;
  for (std::string& v : variables) env.push_back(v.data());
  env.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &streams, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&streams);
  if (spawned != 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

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

TEST_F(ThreadCounts, OpenCvLoopsRunOnAtMostTheCount) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "OpenCV runs its loops on the calling thread under ThreadSanitizer";
#endif
  for (const int count : {1, 2}) {
    opencv_runtime::set_num_threads(count);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    cv::parallel_for_(cv::Range(0, 256), [&](const cv::Range&) {
      volatile double sum = 0;
      for (int i = 0; i < 20000; ++i) sum = sum + i;
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    EXPECT_LE(threads.size(), size_t(count));
  }
}

// The body of the test below, in a child process: OpenCV's count changed
// back to back on one thread (the speed test's sweep) while another scales
// frames in OpenCV's pool (the window showing a second camera).
TEST_F(ThreadCounts, ChangesBesideScaling_Child) {
  if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs as the child of the test below";
  const cv::Mat frame(1944, 2592, CV_8UC3, cv::Scalar(10, 20, 30));
  std::atomic<bool> changed{false};
  std::thread changes([&] {
    for (int i = 0; i < 8000; ++i) {
      opencv_runtime::set_num_threads(1 + i % 4);
      std::this_thread::sleep_for(20us);
    }
    changed = true;
  });
  cv::Mat shown;
  while (!changed) cv::resize(frame, shown, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
  changes.join();
  std::_Exit(kChildRanThrough);
}

TEST_F(ThreadCounts, ACountChangeMeetsNoOpenCvCallOfAnotherThread) {
  const std::optional<int> end = run_as_child("ThreadCounts.ChangesBesideScaling_Child", 120s);
  ASSERT_TRUE(end) << "the scaling or the changes never ended";
  EXPECT_EQ(*end, kChildRanThrough) << "negative: ended by that signal";
}

TEST(OpencvRuntime, ParallelFrameworkIsANameOrNone) {
  const auto name = opencv_runtime::get_parallel_framework();
  if (name) {
    EXPECT_FALSE(name->empty());
  }
}
