// OpenCV's worker-thread count (its thread pool runs the cvkernels library).
// OpenCV is linked into the program, so the controls always reach it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelorix::opencv_runtime {

// The count in force: the last one set, else OpenCV's own.
int get_num_threads();
// Clamps n to 1..get_hw_concurrency() and makes it OpenCV's count at once,
// on any thread, while OpenCV work runs on others: frames in hand go on.
void set_num_threads(int64_t n);
// Logical processors, at least 1.
int get_hw_concurrency();
// The name of OpenCV's parallel back end ("pthreads", "openmp", ...); none
// when OpenCV names none.
std::optional<std::string> get_parallel_framework();

}  // namespace pelorix::opencv_runtime
