// Row kernels built for AVX2 and chosen at run time when the processor has it: the
// colour reconstruction's inner rows, table look-ups done eight pixels at a time
// with gathers (the 4-byte words squeezed to 3-byte pixels in registers), and the
// streamed passes of SampleKernels.cpp.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace velmora::rendering::avx2 {
namespace {

template <typename T> inline __m256i loadIndices(const T *p) {
  if constexpr (sizeof(T) == 1)
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
  else
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

inline __m256i lookUp(const std::uint32_t *table, __m256i indices) {
  return _mm256_i32gather_epi32(reinterpret_cast<const int *>(table), indices, 4);
}

// Eight packed words as 24 bytes at out; the two 16-byte stores also write 4 bytes
// past them, which the caller rewrites afterwards.
inline void storePixels(std::uint8_t *out, __m256i words) {
  const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, //
                                           0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i pixels = _mm256_shuffle_epi8(words, squeeze);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(pixels));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 12), _mm256_extracti128_si256(pixels, 1));
}

} // namespace

// Columns [first, end) in blocks of eight while the spill stays before column end + 1.
inline int gatherTablePass(const std::uint16_t *red, const std::uint16_t *green, const std::uint16_t *blue, int first,
                           int end, const std::uint32_t *redTable, const std::uint32_t *greenTable,
                           const std::uint32_t *blueTable, std::uint8_t *out) {
  int x = first;
  for (; x + 9 <= end; x += 8) {
    __m256i words = _mm256_or_si256(lookUp(redTable, loadIndices(red + x)), lookUp(greenTable, loadIndices(green + x)));
    words = _mm256_or_si256(words, lookUp(blueTable, loadIndices(blue + x)));
    storePixels(out + 3 * x, words);
  }
  return x;
}

} // namespace velmora::rendering::avx2

#define VELMORA_ROW_KERNELS_GATHER
#define VELMORA_ROW_KERNELS_NAMESPACE avx2
#include "BayerRowKernels.h"

namespace velmora::rendering {

void innerRowAvx2(int evenPhase, const std::uint8_t *up, const std::uint8_t *row, const std::uint8_t *down, int width,
                  std::uint16_t *planes, const std::uint32_t *const *tables, std::uint8_t *out) {
  avx2::innerRow(evenPhase, up, row, down, width, planes, tables, out);
}

void innerRowAvx2(int evenPhase, const std::uint16_t *up, const std::uint16_t *row, const std::uint16_t *down,
                  int width, std::uint16_t *planes, const std::uint32_t *const *tables, std::uint8_t *out) {
  avx2::innerRow(evenPhase, up, row, down, width, planes, tables, out);
}

// Columns [0, end) of a one-sample row through a packed-word table, in blocks of
// eight; returns the first column left for the caller.
// The samples are asked for well ahead: the gathers keep the processor from running
// far enough ahead to hide the memory latency itself.
template <typename T> static int monoRow(const T *in, int width, const std::uint32_t *table, std::uint8_t *out) {
  int x = 0;
  for (; x + 10 <= width; x += 8) {
    if (x % 32 == 0)
      _mm_prefetch(reinterpret_cast<const char *>(in + x + 1024), _MM_HINT_T0);
    avx2::storePixels(out + 3 * x, avx2::lookUp(table, avx2::loadIndices(in + x)));
  }
  return x;
}

int monoRowAvx2(const std::uint8_t *in, int width, const std::uint32_t *table, std::uint8_t *out) {
  return monoRow(in, width, table, out);
}
int monoRowAvx2(const std::uint16_t *in, int width, const std::uint32_t *table, std::uint8_t *out) {
  return monoRow(in, width, table, out);
}

void streamLinesAvx2(std::uint8_t *to, const std::uint8_t *from, std::size_t lines) {
  for (std::size_t i = 0; i < lines; ++i, to += 64, from += 64) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + 32));
    _mm256_stream_si256(reinterpret_cast<__m256i *>(to), low);
    _mm256_stream_si256(reinterpret_cast<__m256i *>(to + 32), high);
  }
}

std::size_t convertBigEndianAvx2(const std::uint8_t *from, std::uint16_t *to, std::size_t count,
                                 bool unsignedOffset) {
  const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, //
                                        1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  const __m256i offset = _mm256_set1_epi16(static_cast<short>(0x8000)), zero = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    _mm_prefetch(reinterpret_cast<const char *>(from + 2 * i + 2048), _MM_HINT_T0);
    for (int half = 0; half < 32; half += 16) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + 2 * (i + half)));
      v = _mm256_shuffle_epi8(v, swap);
      v = unsignedOffset ? _mm256_xor_si256(v, offset) : _mm256_max_epi16(v, zero);
      _mm256_stream_si256(reinterpret_cast<__m256i *>(to + i + half), v);
    }
  }
  return i;
}

} // namespace velmora::rendering
#endif
