#include "RenderKernels.h"

#include "CpuFeatures.h"
#include "RowPool.h"
#include "SampleKernels.h"

#define VELMORA_ROW_KERNELS_NAMESPACE baseline
#include "BayerRowKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace velmora::rendering {

#if defined(__x86_64__)
// The same inner-row kernels built for AVX2 (BayerRowKernelsAvx2.cpp).
void innerRowAvx2(int evenPhase, const std::uint8_t *up, const std::uint8_t *row, const std::uint8_t *down, int width,
                  std::uint16_t *planes, const std::uint32_t *const *tables, std::uint8_t *out);
void innerRowAvx2(int evenPhase, const std::uint16_t *up, const std::uint16_t *row, const std::uint16_t *down,
                  int width, std::uint16_t *planes, const std::uint32_t *const *tables, std::uint8_t *out);
// Leading columns of a one-sample row through a packed-word table; returns the first column not written.
int monoRowAvx2(const std::uint8_t *in, int width, const std::uint32_t *table, std::uint8_t *out);
int monoRowAvx2(const std::uint16_t *in, int width, const std::uint32_t *table, std::uint8_t *out);
#endif

namespace {

using baseline::BayerTables;

template <typename T>
using InnerRowFunction = void (*)(int, const T *, const T *, const T *, int, std::uint16_t *,
                                  const std::uint32_t *const *, std::uint8_t *);

template <typename T> InnerRowFunction<T> innerRowFunction() {
#if defined(__x86_64__)
  if (haveAvx2())
    return static_cast<InnerRowFunction<T>>(&innerRowAvx2);
#endif
  return &baseline::innerRow<T>;
}

template <typename T> using MonoRowFunction = int (*)(const T *, int, const std::uint32_t *, std::uint8_t *);

template <typename T> MonoRowFunction<T> monoRowFunction() {
#if defined(__x86_64__)
  if (haveAvx2())
    return static_cast<MonoRowFunction<T>>(&monoRowAvx2);
#endif
  return [](const T *, int, const std::uint32_t *, std::uint8_t *) { return 0; };
}

// Rows per work item: large enough that the shared counter is cold, small enough
// that a core slowed by other processes leaves little tail.
constexpr int ROWS_PER_CHUNK = 32;

struct Range {
  double black;
  double q; // (white - black) / 256; the range is empty when not > 0
};

Range makeRange(std::int64_t black, std::int64_t white) {
  return {static_cast<double>(black), static_cast<double>(white - black) / 256.0};
}

inline std::uint8_t stretch(double value, Range range) {
  if (!(range.q > 0))
    return 0;
  double t = (value - range.black) / range.q;
  if (t < 0)
    return 0;
  if (t > 255)
    return 255;
  return static_cast<std::uint8_t>(t);
}

// Display level of every possible sample value, so that the per-pixel work is a
// table look-up with the exact division of the stretch done once per value.
void fillStretchTable(std::uint8_t *table, int entries, Range range) {
  for (int v = 0; v < entries; ++v)
    table[v] = stretch(v, range);
}

// As above with white balance folded in: the level of trunc(v / coef), the
// quotient taken in single precision.
void fillBalancedTable(std::uint8_t *table, int entries, Range range, float coef) {
  for (int v = 0; v < entries; ++v)
    table[v] = stretch(std::trunc(static_cast<float>(v) / coef), range);
}

inline std::uint32_t packRgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::uint8_t bytes[4] = {r, g, b, 0};
  std::uint32_t packed;
  std::memcpy(&packed, bytes, 4);
  return packed;
}

// ---- one sample per pixel, no colour filter ----

template <typename T> struct MonoJob {
  const T *samples;
  std::uint8_t *rgb;
  int width;
  const std::uint32_t *table; // packed RGB per sample value
  MonoRowFunction<T> leadingColumns;

  // Pixels are rendered in blocks into a small stage whose lines are then streamed
  // to the picture (a larger stage loses more than it saves).
  static constexpr int BLOCK = 1024;

  // Pixels [first, first + count) of the frame, rows taken one after the other.
  void span(std::size_t first, int count, std::uint8_t *out) const {
    if (count <= 0)
      return;
    const std::uint32_t *__restrict lookup = table; // a local: byte stores cannot alias it
    const T *__restrict in = samples + first;
    const int last = count - 1;
    // Four-byte stores; each overwrites the next pixel's first byte, which that
    // pixel's own store then sets. The last pixel gets exactly three.
#pragma GCC unroll 4
    for (int x = leadingColumns(in, count, lookup, out); x < last; ++x)
      std::memcpy(out + 3 * x, &lookup[in[x]], 4);
    std::memcpy(out + 3 * last, &lookup[in[last]], 3);
  }

  // Rows have no padding, so rows [begin, end) are one run of pixels.
  void rows(int begin, int end) const {
    std::size_t x = static_cast<std::size_t>(begin) * width;
    const std::size_t stop = static_cast<std::size_t>(end) * width;
    // Directly up to the first pixel that starts a 64-byte line (3 * 43 = 1 modulo 64).
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(rgb + 3 * x) % 64;
    const std::size_t lead = std::min(stop - x, (64 - misalignment) % 64 * 43 % 64);
    span(x, static_cast<int>(lead), rgb + 3 * x);
    x += lead;
    alignas(64) std::uint8_t stage[3 * BLOCK];
    for (; x + BLOCK <= stop; x += BLOCK) {
      span(x, BLOCK, stage);
      copyStreaming(rgb + 3 * x, stage, sizeof stage);
    }
    span(x, static_cast<int>(stop - x), rgb + 3 * x);
    finishStreaming();
  }
};

template <typename T> void renderMono(const RenderInput &input, std::uint8_t *rgb) {
  constexpr int entries = 1 << (8 * sizeof(T));
  auto levels = std::make_unique_for_overwrite<std::uint8_t[]>(entries);
  fillStretchTable(levels.get(), entries, makeRange(input.blackPoint, input.whitePoint));
  auto table = std::make_unique_for_overwrite<std::uint32_t[]>(entries);
  for (int v = 0; v < entries; ++v)
    table[v] = packRgb(levels[v], levels[v], levels[v]);
  table[entries - 1] = input.highlightOverexposure ? packRgb(255, 0, 0) : packRgb(255, 255, 255);
  MonoJob<T> job{static_cast<const T *>(input.samples), rgb, input.width, table.get(), monoRowFunction<T>()};
  parallelRows(input.height, ROWS_PER_CHUNK, [&](int begin, int end) { job.rows(begin, end); });
}

// ---- three colour samples per pixel (optionally with alpha) ----

template <typename T, int STRIDE> struct ColourJob {
  const T *samples; // first colour sample of the first pixel
  std::uint8_t *rgb;
  int width;
  const std::uint8_t *table;

  static constexpr int BLOCK = 1024;

  // Pixels [first, first + count) of a row.
  void span(const T *__restrict in, int count, std::uint8_t *__restrict out) const {
    const std::uint8_t *__restrict lookup = table;
    for (int x = 0; x < count; ++x) {
      out[3 * x] = lookup[in[STRIDE * x]];
      out[3 * x + 1] = lookup[in[STRIDE * x + 1]];
      out[3 * x + 2] = lookup[in[STRIDE * x + 2]];
    }
  }

  // In blocks through a small stage whose lines are streamed to the picture.
  void rows(int begin, int end) const {
    alignas(64) std::uint8_t stage[3 * BLOCK];
    for (int y = begin; y < end; ++y) {
      const T *in = samples + static_cast<std::size_t>(y) * width * STRIDE;
      std::uint8_t *out = rgb + static_cast<std::size_t>(y) * width * 3;
      for (int first = 0; first < width; first += BLOCK) {
        const int count = std::min(BLOCK, width - first);
        span(in + static_cast<std::size_t>(first) * STRIDE, count, stage);
        copyStreaming(out + 3 * first, stage, static_cast<std::size_t>(3 * count));
      }
    }
    finishStreaming();
  }
};

template <typename T, int STRIDE> void renderColour(const RenderInput &input, std::uint8_t *rgb) {
  constexpr int entries = 1 << (8 * sizeof(T));
  auto table = std::make_unique_for_overwrite<std::uint8_t[]>(entries);
  fillStretchTable(table.get(), entries, makeRange(input.blackPoint, input.whitePoint));
  const T *first = static_cast<const T *>(input.samples) + (STRIDE == 4 && input.alphaFirst ? 1 : 0);
  ColourJob<T, STRIDE> job{first, rgb, input.width, table.get()};
  parallelRows(input.height, ROWS_PER_CHUNK, [&](int begin, int end) { job.rows(begin, end); });
}

// ---- bilinear colour reconstruction ----
//
// The phase of a pixel is code ^ (16 * (x & 1) + (y & 1)): 0 red site, 17 blue
// site, 1 green site with red above and below, 16 green site with red left and right.

inline unsigned meanOf(unsigned sum, unsigned count) { return count ? sum / count : 0; }

// Any pixel, with only the neighbours inside the frame taking part.
template <typename T>
void borderPixel(const T *samples, int width, int height, int x, int y, int code, const BayerTables &tables,
                 std::uint8_t *out) {
  auto at = [&](int column, int row) -> unsigned { return samples[static_cast<std::size_t>(row) * width + column]; };
  unsigned vertical = 0, verticalCount = 0, horizontal = 0, horizontalCount = 0, diagonal = 0, diagonalCount = 0;
  if (y > 0)
    vertical += at(x, y - 1), ++verticalCount;
  if (y + 1 < height)
    vertical += at(x, y + 1), ++verticalCount;
  if (x > 0)
    horizontal += at(x - 1, y), ++horizontalCount;
  if (x + 1 < width)
    horizontal += at(x + 1, y), ++horizontalCount;
  for (int dy = -1; dy <= 1; dy += 2)
    for (int dx = -1; dx <= 1; dx += 2)
      if (x + dx >= 0 && x + dx < width && y + dy >= 0 && y + dy < height)
        diagonal += at(x + dx, y + dy), ++diagonalCount;
  unsigned own = at(x, y);
  unsigned cross = meanOf(vertical + horizontal, verticalCount + horizontalCount);
  unsigned r, g, b;
  switch (code ^ (16 * (x & 1) + (y & 1))) {
  case 0:
    r = own, g = cross, b = meanOf(diagonal, diagonalCount);
    break;
  case 17:
    r = meanOf(diagonal, diagonalCount), g = cross, b = own;
    break;
  case 1:
    r = meanOf(vertical, verticalCount), g = own, b = meanOf(horizontal, horizontalCount);
    break;
  default: // 16
    r = meanOf(horizontal, horizontalCount), g = own, b = meanOf(vertical, verticalCount);
    break;
  }
  std::uint32_t packed = tables.red[r] | tables.green[g] | tables.blue[b];
  std::memcpy(out, &packed, 3);
}

template <typename T> struct BayerJob {
  const T *samples;
  std::uint8_t *rgb;
  int width, height, code;
  BayerTables tables;
  InnerRowFunction<T> innerRow;

  void rows(int begin, int end) const {
    std::unique_ptr<std::uint16_t[]> planes(new std::uint16_t[3 * static_cast<std::size_t>(width)]);
    const std::uint32_t *words[3] = {tables.red, tables.green, tables.blue};
    for (int y = begin; y < end; ++y) {
      std::uint8_t *out = rgb + static_cast<std::size_t>(y) * width * 3;
      if (y == 0 || y == height - 1 || width < 3) {
        for (int x = 0; x < width; ++x)
          borderPixel(samples, width, height, x, y, code, tables, out + 3 * x);
        continue;
      }
      const T *row = samples + static_cast<std::size_t>(y) * width;
      innerRow(code ^ (y & 1), row - width, row, row + width, width, planes.get(), words, out);
      borderPixel(samples, width, height, 0, y, code, tables, out);
      borderPixel(samples, width, height, width - 1, y, code, tables, out + 3 * (width - 1));
    }
    finishStreaming();
  }
};

template <typename T> void renderBayer(const RenderInput &input, std::uint8_t *rgb) {
  constexpr int entries = 1 << (8 * sizeof(T));
  Range range = makeRange(input.blackPoint, input.whitePoint);
  auto levels = std::make_unique_for_overwrite<std::uint8_t[]>(3 * entries);
  std::uint8_t *red = levels.get(), *green = red + entries, *blue = green + entries;
  fillStretchTable(green, entries, range);
  if (input.redCoef > 0 && input.blueCoef > 0) {
    fillBalancedTable(red, entries, range, input.redCoef);
    fillBalancedTable(blue, entries, range, input.blueCoef);
  } else {
    std::memcpy(red, green, entries);
    std::memcpy(blue, green, entries);
  }
  auto words = std::make_unique_for_overwrite<std::uint32_t[]>(3 * entries);
  std::uint32_t *redWord = words.get(), *greenWord = redWord + entries, *blueWord = greenWord + entries;
  for (int v = 0; v < entries; ++v) {
    redWord[v] = red[v];
    greenWord[v] = std::uint32_t(green[v]) << 8;
    blueWord[v] = std::uint32_t(blue[v]) << 16;
  }
  // Only the parity bits of the code matter.
  BayerJob<T> job{static_cast<const T *>(input.samples), rgb, input.width, input.height, input.debayerCode & 17,
                  {redWord, greenWord, blueWord}, innerRowFunction<T>()};
  parallelRows(input.height, ROWS_PER_CHUNK, [&](int begin, int end) { job.rows(begin, end); });
}

} // namespace

std::uint8_t stretchSample(double value, std::int64_t black, std::int64_t white) {
  return stretch(value, makeRange(black, white));
}

WhiteBalance whiteBalanceFromTotals(const std::uint64_t totals[4], int debayerCode, bool awb) {
  if (!awb || totals[0] == 0 || totals[2] == 0 || totals[3] == 0 || totals[1] < 2)
    return {};
  float t0 = static_cast<float>(totals[0]), t1 = static_cast<float>(totals[1]);
  float t2 = static_cast<float>(totals[2]), t3 = static_cast<float>(totals[3]);
  switch (debayerCode) {
  case COLOR_FILTER_RGGB:
    return {2 * t0 / (t1 + t2), 2 * t3 / (t1 + t2)};
  case COLOR_FILTER_GBRG:
    return {2 * t2 / (t0 + t3), 2 * t1 / (t0 + t3)};
  case COLOR_FILTER_GRBG:
    return {2 * t1 / (t0 + t3), 2 * t2 / (t0 + t3)};
  case COLOR_FILTER_BGGR:
    return {2 * t3 / (t1 + t2), 2 * t0 / (t1 + t2)};
  default:
    return {};
  }
}

std::size_t displayBufferSize(int width, int height) {
  if (width <= 0 || height <= 0)
    return 0;
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
}

bool renderBitmap(const RenderInput &input, std::uint8_t *rgb) {
  if (!input.samples || !rgb || input.width <= 0 || input.height <= 0)
    return false;
  bool mono = input.debayerCode == COLOR_FILTER_NONE;
  switch (input.bitsPerPixel) {
  case 8:
    mono ? renderMono<std::uint8_t>(input, rgb) : renderBayer<std::uint8_t>(input, rgb);
    return true;
  case 16:
    mono ? renderMono<std::uint16_t>(input, rgb) : renderBayer<std::uint16_t>(input, rgb);
    return true;
  case 24:
    renderColour<std::uint8_t, 3>(input, rgb);
    return true;
  case 32:
    renderColour<std::uint8_t, 4>(input, rgb);
    return true;
  case 48:
    renderColour<std::uint16_t, 3>(input, rgb);
    return true;
  case 64:
    renderColour<std::uint16_t, 4>(input, rgb);
    return true;
  default:
    return false;
  }
}

} // namespace velmora::rendering
