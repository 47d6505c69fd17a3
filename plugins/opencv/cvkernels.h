/* cvkernels: image kernels over OpenCV with plain C exports.
 *
 * The library is loaded by file name ("libcvkernels.so" in the package folder
 * plugins/opencv) and its functions are bound by name, so every export takes and
 * returns plain C types only. Every export may be called from any number of
 * threads at once on different buffers.
 *
 * Buffers: single-channel, row-major images of `rows` x `cols` samples with no
 * gap between rows, owned by the caller. `src` is only read; every sample of
 * `dst` is written. `src` and `dst` may be the same buffer or overlap (the
 * library then works on a copy of the input). rows and cols must each be at
 * least 1, and rows * cols below 2^31.
 *
 * Results: every export except getAlignmentScore returns CVK_OK, or a negative
 * code and a defined output:
 *   CVK_BAD_ARGUMENT  an argument broke the rules below; nothing reached OpenCV.
 *   CVK_FAILED        OpenCV or an allocation failed (no exception ever leaves
 *                     the library).
 * After a negative code an image output holds 0 in every sample, unless the
 * output pointer is null or rows/cols are out of range, in which case nothing is
 * written. The functions that write other outputs say which value they leave.
 *
 * Sample types in export names: u8 = uint8_t, u16 = uint16_t, f64 = double.
 * A typed-family member is <family>_<input>_<output>, e.g. clahe_u16_u8.
 *
 * Typed-family conversions (multiply, then for integer outputs round to nearest,
 * ties to even, and saturate; double outputs keep the product):
 *   Native families (normalize, gaussian_blur, unsharp_mask, dilate, erode,
 *   morph_open, morph_close) work in the input type, then convert:
 *     u8->u16 x257, u8->f64 x1, u16->u8 x255/65535, u16->f64 x1,
 *     f64->u8 x255/input_max_value, f64->u16 x65535/input_max_value.
 *     normalize writes the output type directly (no separate conversion).
 *   adaptive_threshold works on 8 bits: u16 input x255/65535 (fixed), f64 input
 *     x255/input_max_value; the 0/max_value result goes to u16 x257, to f64 x1.
 *   clahe, equalize_hist, multi_gabor work on 8 bits: u16 and f64 input
 *     x255/input_max_value. Back: from u8 input x1 (a u16 or f64 output holds
 *     0..255); from u16/f64 input to u8 unchanged, to u16/f64 x input_max_value/255.
 *   canny, thinning work on 8 bits like clahe; their 0/255 result goes to every
 *     output x1 (edges and skeleton are 255 in u16 and f64 outputs too).
 *
 * input_max_value is the input sample value that stands for full scale. It is
 * taken by: native families f64_u8 and f64_u16; adaptive_threshold f64_* (before
 * rows and cols); clahe, equalize_hist, canny, multi_gabor and thinning with u16
 * or f64 input. Where taken it must be finite and > 0.
 *
 * Argument rules (CVK_BAD_ARGUMENT otherwise). Every double parameter must be
 * finite unless stated otherwise.
 *   kernel_size (gaussian_blur, unsharp_mask): odd, 1..CVK_MAX_KERNEL_SIZE, or 0
 *     to derive the size from the sigmas as OpenCV does; then sigma_x must be > 0
 *     and the derived sizes may not exceed CVK_MAX_KERNEL_SIZE. A sigma <= 0
 *     with a given size is derived from the size.
 *   kernel_size (dilate, erode, morph_open, morph_close): 1..CVK_MAX_KERNEL_SIZE;
 *     rectangular element anchored at the centre, one iteration, constant border
 *     that never wins.
 *   adaptive_threshold: threshold_type 0 (THRESH_BINARY) or 1 (THRESH_BINARY_INV);
 *     block_size odd, 3..CVK_MAX_KERNEL_SIZE; Gaussian-weighted local mean.
 *   clahe: clip_limit >= 0 (0 = no clipping); tile_size (tiles per side)
 *     1..CVK_MAX_TILE_SIZE. Each call makes its own CLAHE object.
 *   canny: any finite thresholds; aperture 3, L1 gradient.
 *   multi_gabor: block_size >= 1; kernel_size 1..CVK_MAX_KERNEL_SIZE; sigma > 0
 *     and sigma, gamma such that the Gabor envelope is finite; psi finite. The
 *     eight kernels of a parameter set are kept between calls, and the
 *     frame-sized work images while the family's work is held (see below).
 *   thinning: `reserved` is never read.
 */
#ifndef PELORIX_CVKERNELS_H
#define PELORIX_CVKERNELS_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define CVKERNELS_API __declspec(dllexport)
#else
#define CVKERNELS_API __attribute__((visibility("default")))
#endif

#define CVK_OK 0
#define CVK_BAD_ARGUMENT (-1)
#define CVK_FAILED (-2)

/* Largest kernel, block or derived Gaussian side any export accepts. */
#define CVK_MAX_KERNEL_SIZE 511
/* Largest CLAHE tile grid side. */
#define CVK_MAX_TILE_SIZE 256
/* Largest line thickness of the overlay exports (OpenCV's limit). */
#define CVK_MAX_THICKNESS 32767

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Typed families: 13 families x 9 type pairs ---- */

/* normalize */
CVKERNELS_API int normalize_u8_u8(const uint8_t* src, uint8_t* dst, double min_value,
                                  double max_value, unsigned rows, unsigned cols);
CVKERNELS_API int normalize_u8_u16(const uint8_t* src, uint16_t* dst, double min_value,
                                   double max_value, unsigned rows, unsigned cols);
CVKERNELS_API int normalize_u8_f64(const uint8_t* src, double* dst, double min_value,
                                   double max_value, unsigned rows, unsigned cols);
CVKERNELS_API int normalize_u16_u8(const uint16_t* src, uint8_t* dst, double min_value,
                                   double max_value, unsigned rows, unsigned cols);
CVKERNELS_API int normalize_u16_u16(const uint16_t* src, uint16_t* dst, double min_value,
                                    double max_value, unsigned rows, unsigned cols);
CVKERNELS_API int normalize_u16_f64(const uint16_t* src, double* dst, double min_value,
                                    double max_value, unsigned rows, unsigned cols);
CVKERNELS_API int normalize_f64_u8(const double* src, uint8_t* dst, double min_value,
                                   double max_value, unsigned rows, unsigned cols);
CVKERNELS_API int normalize_f64_u16(const double* src, uint16_t* dst, double min_value,
                                    double max_value, unsigned rows, unsigned cols);
CVKERNELS_API int normalize_f64_f64(const double* src, double* dst, double min_value,
                                    double max_value, unsigned rows, unsigned cols);

/* gaussian_blur */
CVKERNELS_API int gaussian_blur_u8_u8(const uint8_t* src, uint8_t* dst, int kernel_size,
                                      double sigma_x, double sigma_y, unsigned rows, unsigned cols);
CVKERNELS_API int gaussian_blur_u8_u16(const uint8_t* src, uint16_t* dst, int kernel_size,
                                       double sigma_x, double sigma_y, unsigned rows,
                                       unsigned cols);
CVKERNELS_API int gaussian_blur_u8_f64(const uint8_t* src, double* dst, int kernel_size,
                                       double sigma_x, double sigma_y, unsigned rows,
                                       unsigned cols);
CVKERNELS_API int gaussian_blur_u16_u8(const uint16_t* src, uint8_t* dst, int kernel_size,
                                       double sigma_x, double sigma_y, unsigned rows,
                                       unsigned cols);
CVKERNELS_API int gaussian_blur_u16_u16(const uint16_t* src, uint16_t* dst, int kernel_size,
                                        double sigma_x, double sigma_y, unsigned rows,
                                        unsigned cols);
CVKERNELS_API int gaussian_blur_u16_f64(const uint16_t* src, double* dst, int kernel_size,
                                        double sigma_x, double sigma_y, unsigned rows,
                                        unsigned cols);
CVKERNELS_API int gaussian_blur_f64_u8(const double* src, uint8_t* dst, int kernel_size,
                                       double sigma_x, double sigma_y, unsigned rows, unsigned cols,
                                       double input_max_value);
CVKERNELS_API int gaussian_blur_f64_u16(const double* src, uint16_t* dst, int kernel_size,
                                        double sigma_x, double sigma_y, unsigned rows,
                                        unsigned cols, double input_max_value);
CVKERNELS_API int gaussian_blur_f64_f64(const double* src, double* dst, int kernel_size,
                                        double sigma_x, double sigma_y, unsigned rows,
                                        unsigned cols);

/* unsharp_mask */
CVKERNELS_API int unsharp_mask_u8_u8(const uint8_t* src, uint8_t* dst, int kernel_size,
                                     double sigma_x, double sigma_y, double alpha, double beta,
                                     double gamma, unsigned rows, unsigned cols);
CVKERNELS_API int unsharp_mask_u8_u16(const uint8_t* src, uint16_t* dst, int kernel_size,
                                      double sigma_x, double sigma_y, double alpha, double beta,
                                      double gamma, unsigned rows, unsigned cols);
CVKERNELS_API int unsharp_mask_u8_f64(const uint8_t* src, double* dst, int kernel_size,
                                      double sigma_x, double sigma_y, double alpha, double beta,
                                      double gamma, unsigned rows, unsigned cols);
CVKERNELS_API int unsharp_mask_u16_u8(const uint16_t* src, uint8_t* dst, int kernel_size,
                                      double sigma_x, double sigma_y, double alpha, double beta,
                                      double gamma, unsigned rows, unsigned cols);
CVKERNELS_API int unsharp_mask_u16_u16(const uint16_t* src, uint16_t* dst, int kernel_size,
                                       double sigma_x, double sigma_y, double alpha, double beta,
                                       double gamma, unsigned rows, unsigned cols);
CVKERNELS_API int unsharp_mask_u16_f64(const uint16_t* src, double* dst, int kernel_size,
                                       double sigma_x, double sigma_y, double alpha, double beta,
                                       double gamma, unsigned rows, unsigned cols);
CVKERNELS_API int unsharp_mask_f64_u8(const double* src, uint8_t* dst, int kernel_size,
                                      double sigma_x, double sigma_y, double alpha, double beta,
                                      double gamma, unsigned rows, unsigned cols,
                                      double input_max_value);
CVKERNELS_API int unsharp_mask_f64_u16(const double* src, uint16_t* dst, int kernel_size,
                                       double sigma_x, double sigma_y, double alpha, double beta,
                                       double gamma, unsigned rows, unsigned cols,
                                       double input_max_value);
CVKERNELS_API int unsharp_mask_f64_f64(const double* src, double* dst, int kernel_size,
                                       double sigma_x, double sigma_y, double alpha, double beta,
                                       double gamma, unsigned rows, unsigned cols);

/* dilate */
CVKERNELS_API int dilate_u8_u8(const uint8_t* src, uint8_t* dst, int kernel_size, unsigned rows,
                               unsigned cols);
CVKERNELS_API int dilate_u8_u16(const uint8_t* src, uint16_t* dst, int kernel_size, unsigned rows,
                                unsigned cols);
CVKERNELS_API int dilate_u8_f64(const uint8_t* src, double* dst, int kernel_size, unsigned rows,
                                unsigned cols);
CVKERNELS_API int dilate_u16_u8(const uint16_t* src, uint8_t* dst, int kernel_size, unsigned rows,
                                unsigned cols);
CVKERNELS_API int dilate_u16_u16(const uint16_t* src, uint16_t* dst, int kernel_size, unsigned rows,
                                 unsigned cols);
CVKERNELS_API int dilate_u16_f64(const uint16_t* src, double* dst, int kernel_size, unsigned rows,
                                 unsigned cols);
CVKERNELS_API int dilate_f64_u8(const double* src, uint8_t* dst, int kernel_size, unsigned rows,
                                unsigned cols, double input_max_value);
CVKERNELS_API int dilate_f64_u16(const double* src, uint16_t* dst, int kernel_size, unsigned rows,
                                 unsigned cols, double input_max_value);
CVKERNELS_API int dilate_f64_f64(const double* src, double* dst, int kernel_size, unsigned rows,
                                 unsigned cols);

/* erode */
CVKERNELS_API int erode_u8_u8(const uint8_t* src, uint8_t* dst, int kernel_size, unsigned rows,
                              unsigned cols);
CVKERNELS_API int erode_u8_u16(const uint8_t* src, uint16_t* dst, int kernel_size, unsigned rows,
                               unsigned cols);
CVKERNELS_API int erode_u8_f64(const uint8_t* src, double* dst, int kernel_size, unsigned rows,
                               unsigned cols);
CVKERNELS_API int erode_u16_u8(const uint16_t* src, uint8_t* dst, int kernel_size, unsigned rows,
                               unsigned cols);
CVKERNELS_API int erode_u16_u16(const uint16_t* src, uint16_t* dst, int kernel_size, unsigned rows,
                                unsigned cols);
CVKERNELS_API int erode_u16_f64(const uint16_t* src, double* dst, int kernel_size, unsigned rows,
                                unsigned cols);
CVKERNELS_API int erode_f64_u8(const double* src, uint8_t* dst, int kernel_size, unsigned rows,
                               unsigned cols, double input_max_value);
CVKERNELS_API int erode_f64_u16(const double* src, uint16_t* dst, int kernel_size, unsigned rows,
                                unsigned cols, double input_max_value);
CVKERNELS_API int erode_f64_f64(const double* src, double* dst, int kernel_size, unsigned rows,
                                unsigned cols);

/* morph_open */
CVKERNELS_API int morph_open_u8_u8(const uint8_t* src, uint8_t* dst, int kernel_size, unsigned rows,
                                   unsigned cols);
CVKERNELS_API int morph_open_u8_u16(const uint8_t* src, uint16_t* dst, int kernel_size,
                                    unsigned rows, unsigned cols);
CVKERNELS_API int morph_open_u8_f64(const uint8_t* src, double* dst, int kernel_size, unsigned rows,
                                    unsigned cols);
CVKERNELS_API int morph_open_u16_u8(const uint16_t* src, uint8_t* dst, int kernel_size,
                                    unsigned rows, unsigned cols);
CVKERNELS_API int morph_open_u16_u16(const uint16_t* src, uint16_t* dst, int kernel_size,
                                     unsigned rows, unsigned cols);
CVKERNELS_API int morph_open_u16_f64(const uint16_t* src, double* dst, int kernel_size,
                                     unsigned rows, unsigned cols);
CVKERNELS_API int morph_open_f64_u8(const double* src, uint8_t* dst, int kernel_size, unsigned rows,
                                    unsigned cols, double input_max_value);
CVKERNELS_API int morph_open_f64_u16(const double* src, uint16_t* dst, int kernel_size,
                                     unsigned rows, unsigned cols, double input_max_value);
CVKERNELS_API int morph_open_f64_f64(const double* src, double* dst, int kernel_size, unsigned rows,
                                     unsigned cols);

/* morph_close */
CVKERNELS_API int morph_close_u8_u8(const uint8_t* src, uint8_t* dst, int kernel_size,
                                    unsigned rows, unsigned cols);
CVKERNELS_API int morph_close_u8_u16(const uint8_t* src, uint16_t* dst, int kernel_size,
                                     unsigned rows, unsigned cols);
CVKERNELS_API int morph_close_u8_f64(const uint8_t* src, double* dst, int kernel_size,
                                     unsigned rows, unsigned cols);
CVKERNELS_API int morph_close_u16_u8(const uint16_t* src, uint8_t* dst, int kernel_size,
                                     unsigned rows, unsigned cols);
CVKERNELS_API int morph_close_u16_u16(const uint16_t* src, uint16_t* dst, int kernel_size,
                                      unsigned rows, unsigned cols);
CVKERNELS_API int morph_close_u16_f64(const uint16_t* src, double* dst, int kernel_size,
                                      unsigned rows, unsigned cols);
CVKERNELS_API int morph_close_f64_u8(const double* src, uint8_t* dst, int kernel_size,
                                     unsigned rows, unsigned cols, double input_max_value);
CVKERNELS_API int morph_close_f64_u16(const double* src, uint16_t* dst, int kernel_size,
                                      unsigned rows, unsigned cols, double input_max_value);
CVKERNELS_API int morph_close_f64_f64(const double* src, double* dst, int kernel_size,
                                      unsigned rows, unsigned cols);

/* adaptive_threshold */
CVKERNELS_API int adaptive_threshold_u8_u8(const uint8_t* src, uint8_t* dst, double max_value,
                                           int threshold_type, int block_size, double c,
                                           unsigned rows, unsigned cols);
CVKERNELS_API int adaptive_threshold_u8_u16(const uint8_t* src, uint16_t* dst, double max_value,
                                            int threshold_type, int block_size, double c,
                                            unsigned rows, unsigned cols);
CVKERNELS_API int adaptive_threshold_u8_f64(const uint8_t* src, double* dst, double max_value,
                                            int threshold_type, int block_size, double c,
                                            unsigned rows, unsigned cols);
CVKERNELS_API int adaptive_threshold_u16_u8(const uint16_t* src, uint8_t* dst, double max_value,
                                            int threshold_type, int block_size, double c,
                                            unsigned rows, unsigned cols);
CVKERNELS_API int adaptive_threshold_u16_u16(const uint16_t* src, uint16_t* dst, double max_value,
                                             int threshold_type, int block_size, double c,
                                             unsigned rows, unsigned cols);
CVKERNELS_API int adaptive_threshold_u16_f64(const uint16_t* src, double* dst, double max_value,
                                             int threshold_type, int block_size, double c,
                                             unsigned rows, unsigned cols);
CVKERNELS_API int adaptive_threshold_f64_u8(const double* src, uint8_t* dst, double max_value,
                                            int threshold_type, int block_size, double c,
                                            double input_max_value, unsigned rows, unsigned cols);
CVKERNELS_API int adaptive_threshold_f64_u16(const double* src, uint16_t* dst, double max_value,
                                             int threshold_type, int block_size, double c,
                                             double input_max_value, unsigned rows, unsigned cols);
CVKERNELS_API int adaptive_threshold_f64_f64(const double* src, double* dst, double max_value,
                                             int threshold_type, int block_size, double c,
                                             double input_max_value, unsigned rows, unsigned cols);

/* clahe */
CVKERNELS_API int clahe_u8_u8(const uint8_t* src, uint8_t* dst, double clip_limit, int tile_size,
                              unsigned rows, unsigned cols);
CVKERNELS_API int clahe_u8_u16(const uint8_t* src, uint16_t* dst, double clip_limit, int tile_size,
                               unsigned rows, unsigned cols);
CVKERNELS_API int clahe_u8_f64(const uint8_t* src, double* dst, double clip_limit, int tile_size,
                               unsigned rows, unsigned cols);
CVKERNELS_API int clahe_u16_u8(const uint16_t* src, uint8_t* dst, double clip_limit, int tile_size,
                               unsigned rows, unsigned cols, double input_max_value);
CVKERNELS_API int clahe_u16_u16(const uint16_t* src, uint16_t* dst, double clip_limit,
                                int tile_size, unsigned rows, unsigned cols,
                                double input_max_value);
CVKERNELS_API int clahe_u16_f64(const uint16_t* src, double* dst, double clip_limit, int tile_size,
                                unsigned rows, unsigned cols, double input_max_value);
CVKERNELS_API int clahe_f64_u8(const double* src, uint8_t* dst, double clip_limit, int tile_size,
                               unsigned rows, unsigned cols, double input_max_value);
CVKERNELS_API int clahe_f64_u16(const double* src, uint16_t* dst, double clip_limit, int tile_size,
                                unsigned rows, unsigned cols, double input_max_value);
CVKERNELS_API int clahe_f64_f64(const double* src, double* dst, double clip_limit, int tile_size,
                                unsigned rows, unsigned cols, double input_max_value);

/* equalize_hist */
CVKERNELS_API int equalize_hist_u8_u8(const uint8_t* src, uint8_t* dst, unsigned rows,
                                      unsigned cols);
CVKERNELS_API int equalize_hist_u8_u16(const uint8_t* src, uint16_t* dst, unsigned rows,
                                       unsigned cols);
CVKERNELS_API int equalize_hist_u8_f64(const uint8_t* src, double* dst, unsigned rows,
                                       unsigned cols);
CVKERNELS_API int equalize_hist_u16_u8(const uint16_t* src, uint8_t* dst, unsigned rows,
                                       unsigned cols, double input_max_value);
CVKERNELS_API int equalize_hist_u16_u16(const uint16_t* src, uint16_t* dst, unsigned rows,
                                        unsigned cols, double input_max_value);
CVKERNELS_API int equalize_hist_u16_f64(const uint16_t* src, double* dst, unsigned rows,
                                        unsigned cols, double input_max_value);
CVKERNELS_API int equalize_hist_f64_u8(const double* src, uint8_t* dst, unsigned rows,
                                       unsigned cols, double input_max_value);
CVKERNELS_API int equalize_hist_f64_u16(const double* src, uint16_t* dst, unsigned rows,
                                        unsigned cols, double input_max_value);
CVKERNELS_API int equalize_hist_f64_f64(const double* src, double* dst, unsigned rows,
                                        unsigned cols, double input_max_value);

/* canny */
CVKERNELS_API int canny_u8_u8(const uint8_t* src, uint8_t* dst, double threshold1,
                              double threshold2, unsigned rows, unsigned cols);
CVKERNELS_API int canny_u8_u16(const uint8_t* src, uint16_t* dst, double threshold1,
                               double threshold2, unsigned rows, unsigned cols);
CVKERNELS_API int canny_u8_f64(const uint8_t* src, double* dst, double threshold1,
                               double threshold2, unsigned rows, unsigned cols);
CVKERNELS_API int canny_u16_u8(const uint16_t* src, uint8_t* dst, double threshold1,
                               double threshold2, unsigned rows, unsigned cols,
                               double input_max_value);
CVKERNELS_API int canny_u16_u16(const uint16_t* src, uint16_t* dst, double threshold1,
                                double threshold2, unsigned rows, unsigned cols,
                                double input_max_value);
CVKERNELS_API int canny_u16_f64(const uint16_t* src, double* dst, double threshold1,
                                double threshold2, unsigned rows, unsigned cols,
                                double input_max_value);
CVKERNELS_API int canny_f64_u8(const double* src, uint8_t* dst, double threshold1,
                               double threshold2, unsigned rows, unsigned cols,
                               double input_max_value);
CVKERNELS_API int canny_f64_u16(const double* src, uint16_t* dst, double threshold1,
                                double threshold2, unsigned rows, unsigned cols,
                                double input_max_value);
CVKERNELS_API int canny_f64_f64(const double* src, double* dst, double threshold1,
                                double threshold2, unsigned rows, unsigned cols,
                                double input_max_value);

/* multi_gabor */
CVKERNELS_API int multi_gabor_u8_u8(const uint8_t* src, uint8_t* dst, int block_size,
                                    int kernel_size, double sigma, double gamma, double psi,
                                    unsigned rows, unsigned cols);
CVKERNELS_API int multi_gabor_u8_u16(const uint8_t* src, uint16_t* dst, int block_size,
                                     int kernel_size, double sigma, double gamma, double psi,
                                     unsigned rows, unsigned cols);
CVKERNELS_API int multi_gabor_u8_f64(const uint8_t* src, double* dst, int block_size,
                                     int kernel_size, double sigma, double gamma, double psi,
                                     unsigned rows, unsigned cols);
CVKERNELS_API int multi_gabor_u16_u8(const uint16_t* src, uint8_t* dst, int block_size,
                                     int kernel_size, double sigma, double gamma, double psi,
                                     unsigned rows, unsigned cols, double input_max_value);
CVKERNELS_API int multi_gabor_u16_u16(const uint16_t* src, uint16_t* dst, int block_size,
                                      int kernel_size, double sigma, double gamma, double psi,
                                      unsigned rows, unsigned cols, double input_max_value);
CVKERNELS_API int multi_gabor_u16_f64(const uint16_t* src, double* dst, int block_size,
                                      int kernel_size, double sigma, double gamma, double psi,
                                      unsigned rows, unsigned cols, double input_max_value);
CVKERNELS_API int multi_gabor_f64_u8(const double* src, uint8_t* dst, int block_size,
                                     int kernel_size, double sigma, double gamma, double psi,
                                     unsigned rows, unsigned cols, double input_max_value);
CVKERNELS_API int multi_gabor_f64_u16(const double* src, uint16_t* dst, int block_size,
                                      int kernel_size, double sigma, double gamma, double psi,
                                      unsigned rows, unsigned cols, double input_max_value);
CVKERNELS_API int multi_gabor_f64_f64(const double* src, double* dst, int block_size,
                                      int kernel_size, double sigma, double gamma, double psi,
                                      unsigned rows, unsigned cols, double input_max_value);

/* thinning */
CVKERNELS_API int thinning_u8_u8(const uint8_t* src, uint8_t* dst, int reserved, unsigned rows,
                                 unsigned cols);
CVKERNELS_API int thinning_u8_u16(const uint8_t* src, uint16_t* dst, int reserved, unsigned rows,
                                  unsigned cols);
CVKERNELS_API int thinning_u8_f64(const uint8_t* src, double* dst, int reserved, unsigned rows,
                                  unsigned cols);
CVKERNELS_API int thinning_u16_u8(const uint16_t* src, uint8_t* dst, int reserved, unsigned rows,
                                  unsigned cols, double input_max_value);
CVKERNELS_API int thinning_u16_u16(const uint16_t* src, uint16_t* dst, int reserved, unsigned rows,
                                   unsigned cols, double input_max_value);
CVKERNELS_API int thinning_u16_f64(const uint16_t* src, double* dst, int reserved, unsigned rows,
                                   unsigned cols, double input_max_value);
CVKERNELS_API int thinning_f64_u8(const double* src, uint8_t* dst, int reserved, unsigned rows,
                                  unsigned cols, double input_max_value);
CVKERNELS_API int thinning_f64_u16(const double* src, uint16_t* dst, int reserved, unsigned rows,
                                   unsigned cols, double input_max_value);
CVKERNELS_API int thinning_f64_f64(const double* src, double* dst, int reserved, unsigned rows,
                                   unsigned cols, double input_max_value);

/* ---- Work kept between calls ----
 * multi_gabor keeps its frame-sized work images between calls while its work is
 * held: one set for each call running at the same time, shared by every holder
 * (the steps of a chain run one after another). The last release frees the
 * sets. Without a hold each call makes its own and frees them before it
 * returns. Every hold is released once; a release without a hold does
 * nothing. multi_gabor_work_bytes: the bytes the kept sets hold. */
CVKERNELS_API void multi_gabor_hold_work(void);
CVKERNELS_API void multi_gabor_release_work(void);
CVKERNELS_API size_t multi_gabor_work_bytes(void);

/* ---- Single functions ----
 * Sizes are int here, with the same rules as above; every double argument must
 * be finite unless stated otherwise. */

/* ---- Alignment and phase correlation (double images, rows x cols) ---- */

/* Shift of src2 relative to src1 (sub-pixel) and the correlation peak.
 * Bad call: writes 0 to each non-null output. */
CVKERNELS_API int phaseCorrelate(const double* src1, const double* src2, int rows, int cols,
                                 double* shift_x, double* shift_y, double* response);

/* Normalised cross-correlation sum(a*b)/sqrt(sum(a^2)*sum(b^2)), no mean removed.
 * Returns NaN on a bad call or a failure. */
CVKERNELS_API double getAlignmentScore(const double* src1, const double* src2, int rows, int cols);

/* Phase-correlation start refined by ECC. motion_type 0 translation, 1 Euclidean,
 * 2 affine, 3 homography, anything else affine. Writes 9 values (3x3) to `warp`
 * for motion_type 3, else 6 (2x3), mapping template positions to input positions.
 * max_iterations >= 1, epsilon >= 0. A failed ECC refinement prints
 * "ECC alignment failed: <reason>" to standard error and keeps the warp it left;
 * that is still CVK_OK. Bad call or failure: writes the identity warp (nothing
 * when warp is null). */
CVKERNELS_API int estimateAlignmentTransformWithPhaseInit(const double* template_image,
                                                          const double* input_image, double* warp,
                                                          int motion_type, int max_iterations,
                                                          double epsilon, int rows, int cols);

/* Warps src by 9 values (perspective) when homography == 1, else by 6 (affine);
 * bilinear, inverse map, constant border 0. All transform values finite. */
CVKERNELS_API int applyAlignmentTransform(const double* src, double* dst, const double* transform,
                                          int homography, int rows, int cols);

/* ---- Wiener deconvolution of a Gaussian blur (double images) ---- */

/* dst = src + (src - blur(src)) / (1 + noise). Sigmas below 0.1 count as 0.1,
 * noise below 1e-6 as 1e-6; kernel_size <= 0 derives each side from its sigma
 * (6 sigma, made odd, at least 3), otherwise an even size is raised by one (at
 * least 3). Sides may not exceed CVK_MAX_KERNEL_SIZE. Reflect border. */
CVKERNELS_API int wienerFilterConv(const double* src, double* dst, double sigma_x, double sigma_y,
                                   double noise_power, int kernel_size, int rows, int cols);

/* Frequency-domain Wiener deconvolution with the Gaussian PSF (sides from the
 * sigmas as above, at most CVK_MAX_KERNEL_SIZE), zero padding to OpenCV's
 * optimal DFT sizes; the PSF is wrapped circularly around the origin, which
 * keeps it centred for odd transform sizes too. |H|^2 + noise is held at 1e-10
 * or more. */
CVKERNELS_API int wienerFilterFFT(const double* src, double* dst, double sigma_x, double sigma_y,
                                  double noise_power, int rows, int cols);

/* ---- Resampling and windows (double images) ---- */

/* interpolation 0 nearest, 1 bilinear, 2 bicubic, 3 area, 4 Lanczos. */
CVKERNELS_API int resize(const double* src, double* dst, int src_rows, int src_cols, int dst_rows,
                         int dst_cols, int interpolation);

/* matrix: 6 values (2x3). flags: interpolation 0..4, plus 16 for the inverse
 * map. border_mode: OpenCV border type 0..5 (5 leaves outside samples as they
 * were). border_value fills a constant border and may be any double. */
CVKERNELS_API int warpAffine(const double* src, double* dst, const double* matrix, int rows,
                             int cols, int flags, int border_mode, double border_value);

/* OpenCV's 2-D Hanning window; rows and cols at least 2. */
CVKERNELS_API int createHanningWindow(double* dst, int rows, int cols);

/* ---- Gesture overlay: a box and a one-digit label drawn in place ----
 * Interleaved images of height x width pixels: 3 x u8, 1 x u8, 3 x u16. digit < 0
 * draws nothing, digit > 9 draws only the box. thickness 1..CVK_MAX_THICKNESS.
 * Bad call: the image is left as it was. */
CVKERNELS_API int drawGestureOverlay(uint8_t* image, int width, int height, int center_x,
                                     int center_y, int box_width, int box_height, int digit,
                                     int color0, int color1, int color2, int thickness);
CVKERNELS_API int drawGestureOverlayMono(uint8_t* image, int width, int height, int center_x,
                                         int center_y, int box_width, int box_height, int digit,
                                         int value, int thickness);
CVKERNELS_API int drawGestureOverlayU16(uint16_t* image, int width, int height, int center_x,
                                        int center_y, int box_width, int box_height, int digit,
                                        int color0, int color1, int color2, int thickness);

#ifdef __cplusplus
}
#endif

#endif /* PELORIX_CVKERNELS_H */
