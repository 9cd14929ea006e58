// Inner-row kernels of the colour reconstruction, compiled once per instruction set.
// Private to the rendering sources: each includer defines VELMORA_ROW_KERNELS_NAMESPACE
// first, so that copies built with different instruction sets never share a symbol.
// Plain loops only: no library templates, whose one shared copy could carry another
// translation unit's instruction set.
#pragma once

#include "SampleKernels.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// An includer may define VELMORA_ROW_KERNELS_GATHER and, in that namespace,
//   int gatherTablePass(red, green, blue, first, end, redTable, greenTable, blueTable, out)
// that writes columns from first on in blocks and returns the first column it left.

#ifndef VELMORA_ROW_KERNELS_NAMESPACE
#error "define VELMORA_ROW_KERNELS_NAMESPACE before including BayerRowKernels.h"
#endif

namespace velmora::rendering::VELMORA_ROW_KERNELS_NAMESPACE {

// Display levels per value, already at their byte position in a packed pixel
// (red in the lowest byte), so that a pixel is three look-ups and two ors.
struct BayerTables {
  const std::uint32_t *red, *green, *blue;
};

// Which neighbourhood value a site of the given phase takes for a colour.
enum Source { OWN, CROSS, DIAGONAL, VERTICAL, HORIZONTAL };
constexpr Source sourceOf(int phase, int colour) {
  constexpr Source red[] = {OWN, VERTICAL, HORIZONTAL, DIAGONAL}; // phases 0, 1, 16, 17
  constexpr Source green[] = {CROSS, OWN, OWN, CROSS};
  constexpr Source blue[] = {DIAGONAL, HORIZONTAL, VERTICAL, OWN};
  int index = (phase & 1) + ((phase >> 4) & 1) * 2;
  return colour == 0 ? red[index] : colour == 1 ? green[index] : blue[index];
}

template <Source SOURCE>
inline std::uint16_t valueOf(std::uint16_t own, std::uint16_t cross, std::uint16_t diagonal, std::uint16_t vertical,
                             std::uint16_t horizontal) {
  if constexpr (SOURCE == OWN)
    return own;
  else if constexpr (SOURCE == CROSS)
    return cross;
  else if constexpr (SOURCE == DIAGONAL)
    return diagonal;
  else if constexpr (SOURCE == VERTICAL)
    return vertical;
  else
    return horizontal;
}

// Truncated means in 16-bit arithmetic (no sum can overflow), so that a vector holds
// as many pixels as possible and nothing is widened or narrowed on the way.
inline std::uint16_t mean2(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint16_t>((a >> 1) + (b >> 1) + (a & b & 1));
}
inline std::uint16_t mean4(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
  return static_cast<std::uint16_t>((a >> 2) + (b >> 2) + (c >> 2) + (d >> 2) +
                                    (((a & 3) + (b & 3) + (c & 3) + (d & 3)) >> 2));
}

// Columns 1 .. width-2 of an inner row into planes of red, green and blue values:
// straight-line arithmetic over whole rows that the compiler turns into vector code.
// Even columns have phase EVEN, odd ones EVEN ^ 16.
template <int EVEN, typename T>
void interiorPlanes(const T *__restrict up, const T *__restrict row, const T *__restrict down, int width,
                    std::uint16_t *__restrict red, std::uint16_t *__restrict green, std::uint16_t *__restrict blue) {
  constexpr int ODD = EVEN ^ 16;
  for (int x = 1; x < width - 1; ++x) {
    std::uint16_t own = row[x];
    std::uint16_t vertical = mean2(up[x], down[x]);
    std::uint16_t horizontal = mean2(row[x - 1], row[x + 1]);
    std::uint16_t cross = mean4(up[x], down[x], row[x - 1], row[x + 1]);
    std::uint16_t diagonal = mean4(up[x - 1], up[x + 1], down[x - 1], down[x + 1]);
    std::uint16_t odd = static_cast<std::uint16_t>(0u - (x & 1)); // all ones on odd columns
    auto pick = [&](std::uint16_t even, std::uint16_t oddValue) {
      return static_cast<std::uint16_t>((even & ~odd) | (oddValue & odd));
    };
    red[x] = pick(valueOf<sourceOf(EVEN, 0)>(own, cross, diagonal, vertical, horizontal),
                  valueOf<sourceOf(ODD, 0)>(own, cross, diagonal, vertical, horizontal));
    green[x] = pick(valueOf<sourceOf(EVEN, 1)>(own, cross, diagonal, vertical, horizontal),
                    valueOf<sourceOf(ODD, 1)>(own, cross, diagonal, vertical, horizontal));
    blue[x] = pick(valueOf<sourceOf(EVEN, 2)>(own, cross, diagonal, vertical, horizontal),
                   valueOf<sourceOf(ODD, 2)>(own, cross, diagonal, vertical, horizontal));
  }
}

// Display levels of columns 1 .. width-2, one four-byte store per pixel: each
// overwrites the next pixel's first byte, set again by the next store; the last
// column is written afterwards. Tables are held in locals, as byte stores could
// otherwise alias them and force a reload per pixel.
inline void tablePass(const std::uint16_t *__restrict red, const std::uint16_t *__restrict green,
               const std::uint16_t *__restrict blue, int width, BayerTables tables, std::uint8_t *out) {
  const std::uint32_t *__restrict redTable = tables.red;
  const std::uint32_t *__restrict greenTable = tables.green;
  const std::uint32_t *__restrict blueTable = tables.blue;
  const int end = width - 1;
  int x = 1;
#ifdef VELMORA_ROW_KERNELS_GATHER
  x = gatherTablePass(red, green, blue, x, end, redTable, greenTable, blueTable, out);
#endif
#pragma GCC unroll 4
  for (; x < end; ++x) {
    std::uint32_t packed = redTable[red[x]] | greenTable[green[x]] | blueTable[blue[x]];
    std::memcpy(out + 3 * x, &packed, 4);
  }
}

// Columns 1 .. width-2 of the inner row whose even columns have phase evenPhase.
// planes: scratch for 3 x width values; tables: red, green and blue level words.
// The caller calls finishStreaming before the picture is read elsewhere.
template <typename T>
inline void innerRow(int evenPhase, const T *up, const T *row, const T *down, int width, std::uint16_t *planes,
                     const std::uint32_t *const *tables, std::uint8_t *out) {
  std::uint16_t *red = planes, *green = red + width, *blue = green + width;
  switch (evenPhase) {
  case 0:
    interiorPlanes<0>(up, row, down, width, red, green, blue);
    break;
  case 1:
    interiorPlanes<1>(up, row, down, width, red, green, blue);
    break;
  case 16:
    interiorPlanes<16>(up, row, down, width, red, green, blue);
    break;
  default:
    interiorPlanes<17>(up, row, down, width, red, green, blue);
    break;
  }
  // Levels in blocks of columns through a small stage whose lines are streamed to the
  // picture; block columns are columns 1 .. count of a window one column to their left.
  constexpr int BLOCK = 1024;
  alignas(64) std::uint8_t stage[3 * (BLOCK + 2) + 8];
  const BayerTables levels{tables[0], tables[1], tables[2]};
  for (int first = 1; first < width - 1; first += BLOCK) {
    const int count = width - 1 - first < BLOCK ? width - 1 - first : BLOCK;
    tablePass(red + first - 1, green + first - 1, blue + first - 1, count + 2, levels, stage);
    copyStreaming(out + 3 * first, stage + 3, static_cast<std::size_t>(3 * count));
  }
}

} // namespace velmora::rendering::VELMORA_ROW_KERNELS_NAMESPACE
