// How the process takes memory from the system.
#pragma once

#include <cstddef>

namespace pelorix {

// Blocks from this size up are mapped on their own and given back to the
// system when freed. A frame buffer is far larger.
inline constexpr size_t kMmapThreshold = size_t(1) << 20;

// Fixes glibc's mmap threshold at kMmapThreshold. Left to itself glibc raises
// the threshold to the size of every mapped block that is freed; frame
// buffers then come from arenas that are never trimmed, and a process that
// makes and ends sessions keeps the memory of all of them. Called first thing
// at start.
void fix_mmap_threshold();

}  // namespace pelorix
