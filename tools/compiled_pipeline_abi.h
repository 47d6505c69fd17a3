/* The C interface of a compiled pipeline library (ABI version 2): what the
 * loader binds and what a pipeline build exports. Plain C types only; no
 * export throws. Every image is one row-major plane without row gaps. */
#ifndef PELORIX_COMPILED_PIPELINE_ABI_H
#define PELORIX_COMPILED_PIPELINE_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PELORIX_PIPELINE_ABI_VERSION 2u

/* Returned by value from pipeline_check_dependencies; 16 bytes. `missing`
 * stays owned by the library. */
typedef struct PipelineDependencyStatus {
  uint8_t crt_ok;
  uint8_t fftw_ok;
  uint8_t opencv_ok;
  uint8_t all_ok;
  const char* missing;
} PipelineDependencyStatus;

/* The record behind pipeline_get_info. `size` is sizeof the record as the
 * library built it, so that a reader takes only the fields that are there.
 * A library declares the element type of its outputs here or in its
 * manifest ("output_dtype"); the caller sizes the output buffers by it. */
typedef struct PipelineInfoRecord {
  uint32_t size;
  uint32_t abi_version;  /* PELORIX_PIPELINE_ABI_VERSION */
  uint32_t output_dtype; /* one of the PIPELINE_OUTPUT_ codes */
} PipelineInfoRecord;

#define PIPELINE_OUTPUT_UINT8 0u
#define PIPELINE_OUTPUT_UINT16 1u
#define PIPELINE_OUTPUT_FLOAT64 2u

/* Required. */
typedef void* (*pipeline_create_fn)(uint32_t mono_width, uint32_t mono_height, uint32_t rgb_width,
                                    uint32_t rgb_height);
typedef void (*pipeline_destroy_fn)(void* handle);
typedef int (*pipeline_process_mono_into_fn)(void* handle, const uint16_t* frame, uint32_t width,
                                             uint32_t height, uint16_t bit_depth,
                                             uint16_t max_value, void* output);
typedef void* (*pipeline_get_info_fn)(void* handle);
typedef uint32_t (*pipeline_get_abi_version_fn)(void);

/* Optional: dependency check. */
typedef PipelineDependencyStatus (*pipeline_check_dependencies_fn)(void* handle);

/* Optional: the white-balance group (all three or none). */
typedef int (*pipeline_set_wb_matrices_fn)(void* handle, const double* red, const double* green,
                                           const double* blue, uint32_t rows, uint32_t cols);
typedef int (*pipeline_compute_wb_matrices_fn)(void* handle, const double* red,
                                               const double* green, const double* blue,
                                               uint32_t rows, uint32_t cols, uint32_t roi_center_0,
                                               uint32_t roi_center_1, uint32_t roi_size_0,
                                               uint32_t roi_size_1);
typedef void (*pipeline_reset_wb_matrices_fn)(void* handle);

/* Optional: colour processing. */
typedef int (*pipeline_process_color_into_fn)(void* handle, const double* red, const double* green,
                                              const double* blue, uint32_t width, uint32_t height,
                                              uint16_t bit_depth, uint16_t max_value,
                                              void* red_out, void* green_out, void* blue_out);

#ifdef __cplusplus
}
static_assert(sizeof(PipelineDependencyStatus) == 16, "the dependency record is 16 bytes");
#endif

#endif
