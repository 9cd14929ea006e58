#pragma once
// Internal: grey access to a RAW buffer and the single-star steps the finder reuses.

#include <cstddef>
#include <cstdint>

#include "indigo/indigo_raw_utils.h"

namespace velmora::stars {

struct Frame {
  indigo_raw_type type{};
  const uint8_t *bytes = nullptr;
  int w = 0, h = 0, bpp = 0;
  double saturation = 0;

  bool init(indigo_raw_type raw_type, const void *data, int width, int height);

  // Grey value: channels averaged; 16-bit samples little-endian as stored.
  template <indigo_raw_type T> static double grey(const uint8_t *q) {
    if constexpr (T == INDIGO_RAW_MONO8) return q[0];
    else if constexpr (T == INDIGO_RAW_MONO16) return q[0] | (q[1] << 8);
    else if constexpr (T == INDIGO_RAW_RGB24 || T == INDIGO_RAW_RGBA32) return (q[0] + q[1] + q[2]) * (1.0 / 3);
    else if constexpr (T == INDIGO_RAW_ABGR32) return (q[1] + q[2] + q[3]) * (1.0 / 3);
    else return ((q[0] | (q[1] << 8)) + (q[2] | (q[3] << 8)) + (q[4] | (q[5] << 8))) * (1.0 / 3);
  }

  double at(int x, int y) const {
    const uint8_t *q = bytes + (size_t(y) * w + x) * bpp;
    switch (type) {
      case INDIGO_RAW_MONO8: return grey<INDIGO_RAW_MONO8>(q);
      case INDIGO_RAW_MONO16: return grey<INDIGO_RAW_MONO16>(q);
      case INDIGO_RAW_RGB24: return grey<INDIGO_RAW_RGB24>(q);
      case INDIGO_RAW_RGBA32: return grey<INDIGO_RAW_RGBA32>(q);
      case INDIGO_RAW_ABGR32: return grey<INDIGO_RAW_ABGR32>(q);
      case INDIGO_RAW_RGB48: return grey<INDIGO_RAW_RGB48>(q);
    }
    return 0;
  }

  // Calls fn.template operator()<T>() with the frame's layout as a constant.
  template <typename F> void dispatch(F &&fn) const {
    switch (type) {
      case INDIGO_RAW_MONO8: fn.template operator()<INDIGO_RAW_MONO8>(); break;
      case INDIGO_RAW_MONO16: fn.template operator()<INDIGO_RAW_MONO16>(); break;
      case INDIGO_RAW_RGB24: fn.template operator()<INDIGO_RAW_RGB24>(); break;
      case INDIGO_RAW_RGBA32: fn.template operator()<INDIGO_RAW_RGBA32>(); break;
      case INDIGO_RAW_ABGR32: fn.template operator()<INDIGO_RAW_ABGR32>(); break;
      case INDIGO_RAW_RGB48: fn.template operator()<INDIGO_RAW_RGB48>(); break;
    }
  }
};

struct Star {
  double x = 0, y = 0;        // start pixel, then refined centre
  double bg = 0, noise = 0;   // local background and its noise
  double peak = 0;            // highest sample inside the radius
  double sigma = 0;           // moment estimate, used as the centroid window
  int radius = 0;
};

void background(const Frame &f, double cx, double cy, int radius, double &bg, double &noise);
bool locate(const Frame &f, double x, double y, int radius, Star &star);
bool centroid(const Frame &f, Star &star);
// Radius that holds the star at (x, y): 3.5 sigma beyond its half-maximum width.
int star_radius(const Frame &f, int x, int y, double bg);
double half_flux_diameter(const Frame &f, const Star &star, int subpix, double *flux);
double gaussian_fwhm(const Frame &f, const Star &star, double hfd);

}  // namespace velmora::stars
