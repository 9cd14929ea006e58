/*
 * Converts big-endian samples and copies bytes with most of the target written by non-temporal
 * stores. Each routine writes up to the target's first 64-byte boundary normally, sends the whole
 * aligned blocks through AVX2 or SSE2 streaming code chosen at run time by haveAvx2, and writes
 * the remainder normally. On other architectures everything is a plain loop or memcpy.
 * convertBigEndianSamples fences its own streamed stores, while copyStreaming leaves the fence to
 * its caller.
 */
#include "SampleKernels.h"

#include "CpuFeatures.h"

#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace velmora::rendering {

#if defined(__x86_64__)
// Built for AVX2 (RowKernelsAvx2.cpp); `to` is 64-byte aligned.
void streamLinesAvx2(std::uint8_t *to, const std::uint8_t *from, std::size_t lines);
std::size_t convertBigEndianAvx2(const std::uint8_t *from, std::uint16_t *to, std::size_t count, bool unsignedOffset);
#endif

namespace {

inline std::uint16_t hostSample(const std::uint8_t *from, bool unsignedOffset) {
  // The first byte is the high one: bytes 0x12 0x34 give 0x1234.
  const int value = from[0] << 8 | from[1];
  // XOR moves the signed range to unsigned: a stored 0x8000 (-32768) becomes 0, and 0x7FFF becomes
  // 0xFFFF.
  if (unsignedOffset)
    return static_cast<std::uint16_t>(value ^ 0x8000);
  const auto signedValue = static_cast<std::int16_t>(value);
  // Without the offset, negatives clamp: a stored 0xFFFF is -1 and becomes 0.
  return static_cast<std::uint16_t>(signedValue < 0 ? 0 : signedValue);
}

#if defined(__x86_64__)
void streamLines(std::uint8_t *to, const std::uint8_t *from, std::size_t lines) {
  if (haveAvx2())
    return streamLinesAvx2(to, from, lines);
  // Each 64-byte line is four unaligned 16-byte loads streamed to the aligned target.
  for (std::size_t i = 0; i < lines; ++i, to += 64, from += 64)
    for (int part = 0; part < 64; part += 16)
      _mm_stream_si128(reinterpret_cast<__m128i *>(to + part),
                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + part)));
}

// Samples in blocks of 8 to the 16-byte aligned `to`; returns the count converted.
std::size_t convertBigEndianSse2(const std::uint8_t *from, std::uint16_t *to, std::size_t count,
                                 bool unsignedOffset) {
  const __m128i offset = _mm_set1_epi16(static_cast<short>(0x8000)), zero = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 2 * i));
    // Swaps the two bytes of each 16-bit lane.
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    // The signed 16-bit max clamps negatives to 0, matching hostSample.
    v = unsignedOffset ? _mm_xor_si128(v, offset) : _mm_max_epi16(v, zero);
    _mm_stream_si128(reinterpret_cast<__m128i *>(to + i), v);
  }
  // Always a multiple of 8; the caller's scalar loop converts the rest.
  return i;
}
#endif

} // namespace

void convertBigEndianSamples(const std::uint8_t *from, std::uint16_t *to, std::size_t count, bool unsignedOffset) {
  std::size_t i = 0;
#if defined(__x86_64__)
  // Scalar conversion until to + i sits on a 64-byte boundary. A target at 48 past a boundary
  // takes 8 samples (16 bytes) here.
  while (i < count && reinterpret_cast<std::uintptr_t>(to + i) % 64 != 0) {
    to[i] = hostSample(from + 2 * i, unsignedOffset);
    ++i;
  }
  if (i < count) {
    // Adds only what the vector routine converted; the tail falls through to the scalar loop
    // below.
    i += haveAvx2() ? convertBigEndianAvx2(from + 2 * i, to + i, count - i, unsignedOffset)
                    : convertBigEndianSse2(from + 2 * i, to + i, count - i, unsignedOffset);
    // Fences only when streamed stores were issued.
    finishStreaming();
  }
#endif
  for (; i < count; ++i)
    to[i] = hostSample(from + 2 * i, unsignedOffset);
}

void copyStreaming(std::uint8_t *to, const std::uint8_t *from, std::size_t bytes) {
#if defined(__x86_64__)
  // Bytes up to the next 64-byte boundary: a target 10 past one gives 54, and an aligned target
  // gives 0 thanks to the outer modulo.
  const std::size_t head = (64 - reinterpret_cast<std::uintptr_t>(to) % 64) % 64;
  // Streams only if at least one whole line follows the head; otherwise a plain memcpy is used.
  if (bytes >= head + 64) {
    std::memcpy(to, from, head);
    // With 200 bytes and a head of 54, this gives 2 lines, done = 182, and an 18-byte tail for
    // memcpy.
    const std::size_t lines = (bytes - head) / 64, done = head + lines * 64;
    streamLines(to + head, from + head, lines);
    std::memcpy(to + done, from + done, bytes - done);
    return;
  }
#endif
  std::memcpy(to, from, bytes);
}

void finishStreaming() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

} // namespace velmora::rendering
