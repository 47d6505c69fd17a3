#include "tools/crop_utils.hpp"

#include <algorithm>

namespace pelorix {

namespace {

// Floor division: a negative size still splits as Python's // does.
int64_t floor_half(int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

}  // namespace

CropSlice calculate_crop_slices(std::pair<int64_t, int64_t> center,
                                std::pair<int64_t, int64_t> size,
                                std::pair<int64_t, int64_t> frame_size) {
  const auto [center_row, center_col] = center;
  const auto [height, width] = size;
  const auto [frame_height, frame_width] = frame_size;
  const int64_t half_h = floor_half(height), half_w = floor_half(width);
  // The extra row or column of an odd size lies after the centre.
  return {std::max<int64_t>(0, center_row - half_h),
          std::min(frame_height, center_row + (height - half_h)),
          std::max<int64_t>(0, center_col - half_w),
          std::min(frame_width, center_col + (width - half_w))};
}

}  // namespace pelorix
