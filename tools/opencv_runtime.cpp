#include "tools/opencv_runtime.hpp"

#include <tbb/global_control.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <opencv2/core/utility.hpp>

#include "common/log.hpp"
#include "tools/omp_runtime.hpp"

// Exported by OpenCV's core library but declared only in its private header.
namespace cv {
const char* currentParallelFramework();
}

namespace pelorix::opencv_runtime {
namespace {

// cv::setNumThreads remakes OpenCV's one TBB arena, and a call of any thread
// running in the old one at that moment crashes or never returns. A TBB
// limit on the worker threads instead may be replaced while work runs (TBB
// allows control objects on any thread at any time), so the arena is made
// once and never remade.
std::mutex g_mutex;
std::optional<tbb::global_control> g_limit;  // guarded by g_mutex
int g_count = 0;                             // the count g_limit holds; 0: none set

bool runs_on_tbb() {
  const char* name = cv::currentParallelFramework();
  return name && std::strcmp(name, "tbb") == 0;
}

}  // namespace

int get_num_threads() {
  {
    std::lock_guard lock(g_mutex);
    if (g_count > 0) return g_count;
  }
  return std::max(1, cv::getNumThreads());
}

void set_num_threads(int64_t n) {
  const int count = static_cast<int>(std::clamp<int64_t>(n, 1, get_hw_concurrency()));
  {
    std::lock_guard lock(g_mutex);
    if (runs_on_tbb()) {
      // The lower of two limits alive applies: the old one goes first.
      g_limit.reset();
      g_limit.emplace(tbb::global_control::max_allowed_parallelism, size_t(count));
    } else {
      // OpenCV's other back ends take their count through its own setter.
      cv::setNumThreads(count);
    }
    g_count = count;
  }
  log::get("Pelorix.tools.opencv_runtime")->debug("OpenCV threads set to {}", count);
}

int get_hw_concurrency() { return omp_runtime::get_hw_concurrency(); }

std::optional<std::string> get_parallel_framework() {
  const char* name = cv::currentParallelFramework();
  if (!name || !*name) return std::nullopt;
  return std::string(name);
}

}  // namespace pelorix::opencv_runtime
