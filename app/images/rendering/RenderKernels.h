// Turns a decoded bitmap into the 8-bit RGB display picture: linear stretch between
// a black and a white point, bilinear colour reconstruction of colour-filter-array
// frames, white balance, and red marking of saturated monochrome samples.
//
// Plain functions over caller-owned buffers; nothing is allocated per pixel and the
// output buffer belongs to the caller, who keeps it across renders of the same
// geometry. Rows are split across the cores (RowPool.h). Safe to call from any
// thread; concurrent calls on distinct output buffers are fine.
#pragma once

#include "ColorFilter.h"

#include <cstddef>
#include <cstdint>

namespace velmora::rendering {

// Sample value -> display level for the range [black, white]: 0 for an empty or
// inverted range, otherwise the integer part of (v - black) / ((white - black) / 256)
// clamped to 0..255.
std::uint8_t stretchSample(double value, std::int64_t black, std::int64_t white);

struct WhiteBalance {
  float redCoef = 0;
  float blueCoef = 0;
};

// Coefficients from the per-position sums of the sampled 2x2 cells (top-left,
// top-right, bottom-left, bottom-right): the red and blue means over the green mean.
// Both are 0 (balance off) unless awb is on, the code is a colour-filter code and
// the sums are large enough.
WhiteBalance whiteBalanceFromTotals(const std::uint64_t totals[4], int debayerCode, bool awb);

struct RenderInput {
  const void *samples = nullptr; // first sample; rows top first, no padding, host byte order
  int width = 0;
  int height = 0;
  int bitsPerPixel = 0; // 8, 16 (one sample), 24, 48 (RGB), 32, 64 (RGB + alpha)
  bool alphaFirst = false;
  std::int64_t blackPoint = 0;
  std::int64_t whitePoint = 65535;
  int debayerCode = COLOR_FILTER_NONE; // one-sample bitmaps only
  float redCoef = 0;              // white balance applied when both are > 0
  float blueCoef = 0;
  bool highlightOverexposure = true;
};

// Bytes the display picture of a width x height bitmap needs (RGB, 3 per pixel).
std::size_t displayBufferSize(int width, int height);

// Renders into rgb (displayBufferSize bytes). Returns false, leaving rgb untouched,
// for an unsupported depth, an empty geometry or a missing buffer.
bool renderBitmap(const RenderInput &input, std::uint8_t *rgb);

} // namespace velmora::rendering
