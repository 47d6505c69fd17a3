// A bare pair of FFTW transforms a program would make for itself: r2c and c2r
// planned with FFTW_MEASURE (no time limit) for the OpenMP thread count in
// force, the reference the Wiener step is timed against.
#pragma once

#include <fftw3.h>

#include <mutex>
#include <opencv2/core.hpp>

#include "postproc/wiener_fft.hpp"

namespace pelorix::bench {

struct BareTransforms {
  int rows, cols;
  fftw_runtime::RealBuffer a;
  fftw_runtime::ComplexBuffer b;
  fftw_plan forward = nullptr, backward = nullptr;

  BareTransforms(int r, int c)
      : rows(r),
        cols(c),
        a(fftw_runtime::allocate_real(size_t(r) * c)),
        b(fftw_runtime::allocate_complex(size_t(r) * (c / 2 + 1))) {
    std::lock_guard lock(fftw_runtime::planner_mutex());
    fftw_plan_with_nthreads(fftw_runtime::threads_for_transform(r, c));
    fftw_set_timelimit(FFTW_NO_TIMELIMIT);
    forward = fftw_plan_dft_r2c_2d(r, c, a.get(), b.get(), FFTW_MEASURE);
    backward = fftw_plan_dft_c2r_2d(r, c, b.get(), a.get(), FFTW_MEASURE);
    cv::Mat(r, c, CV_64F, a.get()).setTo(100.0);
  }
  ~BareTransforms() {
    std::lock_guard lock(fftw_runtime::planner_mutex());
    fftw_destroy_plan(forward);
    fftw_destroy_plan(backward);
  }
  BareTransforms(const BareTransforms&) = delete;
  BareTransforms& operator=(const BareTransforms&) = delete;
  void run() {
    fftw_execute(forward);
    fftw_execute(backward);
  }
};

}  // namespace pelorix::bench
