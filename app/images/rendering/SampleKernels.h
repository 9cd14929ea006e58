// Whole-frame passes written for memory bandwidth. A frame is far larger than the
// caches and is read again only by a later pass, so the bulk of what these write goes
// to memory directly: the cache lines are not first fetched to be overwritten, which
// on these machines takes about a third of a pass's time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::rendering {

// Big-endian 16-bit samples to host order. With unsignedOffset the stored values are
// signed with an offset of 32768 (v XOR 0x8000); otherwise signed values, negatives
// clamped to 0. Ends with the streamed stores visible to other threads.
void convertBigEndianSamples(const std::uint8_t *from, std::uint16_t *to, std::size_t count, bool unsignedOffset);

// Copies bytes, the whole aligned 64-byte lines of the target streamed to memory and
// partial lines at either end written normally. Call finishStreaming before another
// thread reads the target.
void copyStreaming(std::uint8_t *to, const std::uint8_t *from, std::size_t bytes);
void finishStreaming();

} // namespace velmora::rendering
