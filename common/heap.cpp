#include "common/heap.hpp"

#include <malloc.h>

namespace pelorix {

void fix_mmap_threshold() { mallopt(M_MMAP_THRESHOLD, int(kMmapThreshold)); }

}  // namespace pelorix
