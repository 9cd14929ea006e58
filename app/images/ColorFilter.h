#pragma once

// Colour-filter codes: 16 × column parity + row parity of the red site, memory order.
enum ColorFilter : int {
  COLOR_FILTER_RGGB = 0,
  COLOR_FILTER_GBRG = 1,
  COLOR_FILTER_GRBG = 16,
  COLOR_FILTER_BGGR = 17,
  COLOR_FILTER_NONE = 255,
};
