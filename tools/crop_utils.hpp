// Display-crop bounds: a crop centre and size turned into the row and column
// ranges of a frame.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

namespace pelorix {

// (row_start, row_end, col_start, col_end); each range is half-open.
using CropSlice = std::array<int64_t, 4>;

// The window of `size` (height, width) around `center` (row, column), cut at
// the edges of a frame of `frame_size` (rows, columns), never moved. For an
// odd size the centre is the middle pixel; for an even one the later of the
// two middle pixels. The centre is not checked: one outside the frame can
// give an end below its start, so callers clamp it first.
CropSlice calculate_crop_slices(std::pair<int64_t, int64_t> center,
                                std::pair<int64_t, int64_t> size,
                                std::pair<int64_t, int64_t> frame_size);

}  // namespace pelorix
