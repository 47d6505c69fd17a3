#include "tools/opencv_runtime.hpp"

#include <algorithm>
#include <opencv2/core/utility.hpp>

#include "common/log.hpp"
#include "common/thread_pools.hpp"
#include "tools/omp_runtime.hpp"

// Exported by OpenCV's core library but declared only in its private header.
namespace cv {
const char* currentParallelFramework();
}

namespace pelorix::opencv_runtime {

int get_num_threads() { return std::max(1, cv::getNumThreads()); }

void set_num_threads(int64_t n) {
  const int count = static_cast<int>(std::clamp<int64_t>(n, 1, get_hw_concurrency()));
  // OpenCV's pool is remade: not while a frame runs in it.
  thread_pools::resize([count] { cv::setNumThreads(count); });
  log::get("Pelorix.tools.opencv_runtime")->debug("OpenCV threads set to {}", count);
}

int get_hw_concurrency() { return omp_runtime::get_hw_concurrency(); }

std::optional<std::string> get_parallel_framework() {
  const char* name = cv::currentParallelFramework();
  if (!name || !*name) return std::nullopt;
  return std::string(name);
}

}  // namespace pelorix::opencv_runtime
