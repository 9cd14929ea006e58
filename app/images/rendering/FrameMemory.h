// Frames of tens of megapixels are allocated and released with every exposure and every
// opened file. Left to the defaults, each such buffer is fresh memory from the system
// and touching it the first time costs several times the work done on it. Keeping
// released memory in the process lets the next frame of the same geometry reuse pages
// that are already mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmora::rendering {

// Makes large allocations come from the process heap and keeps released memory there
// (up to a bound). Idempotent and thread-safe; no effect under sanitizers' allocators.
void retainFrameMemory();

// A buffer for a decoded bitmap or a display picture: at least `bytes` long, aligned
// to 64 bytes, contents unspecified. Large buffers are backed by 2 MB pages where the
// system offers them (a pass over a frame then walks a fraction of the page tables)
// and, once released, are kept for the next request of about the same size, up to a
// bound on the memory kept. Thread-safe. Null for 0 bytes; throws std::bad_alloc.
std::shared_ptr<std::uint8_t[]> allocateFrameBuffer(std::size_t bytes);

// Bytes of released buffers currently kept for reuse.
std::size_t keptFrameMemory();

// What released memory the process keeps for the next frames: at most this many bytes of frame
// buffers, and a quarter of it of free heap before that goes back to the system. Lowering it
// releases what is kept beyond it at once. Thread-safe.
void setRetainedMemoryLimit(std::size_t bytes);
std::size_t retainedMemoryLimit();
// The default for this machine: an eighth of its memory, between 128 MiB and 1 GiB (a small
// computer at the telescope keeps little; a workstation about four 24-megapixel frames).
std::size_t defaultRetainedMemoryLimit();

} // namespace velmora::rendering
