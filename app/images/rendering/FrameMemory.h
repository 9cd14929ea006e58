// Frames of tens of megapixels are allocated and released with every exposure and every
// opened file. Left to the defaults, each such buffer is fresh memory from the system
// and touching it the first time costs several times the work done on it. Keeping
// released memory in the process heap lets the next frame of the same geometry reuse
// pages that are already mapped.
#pragma once

namespace velmora::rendering {

// Makes large allocations come from the process heap and keeps released memory there
// (up to a bound). Idempotent and thread-safe; no effect under sanitizers' allocators.
void retainFrameMemory();

} // namespace velmora::rendering
