#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <opencv2/core/utility.hpp>
#include "test_paths.hpp"

int main(int argc, char** argv) {
  // Discovery runs test programs without the ctest environment.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("PELORIX_NO_EAGER_PROBE", "1", 0);
  // No FFTW wisdom file: tests never touch the user's.
  setenv("PELORIX_FFTW_WISDOM", "", 1);
  setenv("PELORIX_DIR", PELORIX_TEST_PACKAGE_DIR, 0);
#if defined(__SANITIZE_THREAD__)
  // OpenCV's TBB workers and OpenMP's threads hand work back in libraries
  // ThreadSanitizer cannot see: under it both run on the calling thread, and
  // the tests' own threads still race each other through our code.
  setenv("OMP_NUM_THREADS", "1", 1);
  cv::setNumThreads(1);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
