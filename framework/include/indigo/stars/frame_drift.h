#pragma once
// Drift of a whole frame against a reference frame, for guiding without a chosen star: the
// centre of light of the frame (one bright object, a planet or a lone star) or the shift that
// best lines up the frame's light summed along rows and along columns (many faint or defocused
// stars: each star's shape does not matter, only that the pattern moved). Plain functions over
// a pixel buffer in an INDIGO RAW layout; coordinates as in indigo_raw_utils.h.

#include <vector>

#include "indigo/indigo_raw_utils.h"

namespace velmora::stars {

// The light of a frame above its background: pixels more than five noise levels above the
// background with a neighbour more than three above it (so lone hot pixels do not count, and
// the noise of a million pixels does not either), minus the
// background. edge pixels at each side are left out.
struct FrameLight {
  int width = 0, height = 0;
  double background = 0, noise = 0;
  double total = 0;                 // summed light
  double centroid_x = 0, centroid_y = 0;
  double snr = 0;                   // brightest lit pixel over the noise
  std::vector<double> columns;      // light summed down each column
  std::vector<double> rows;         // light summed along each row
};

// False for a frame too small for the edge, or with no light at all.
bool frame_light(indigo_raw_type raw_type, const void *data, int width, int height, int edge, FrameLight &out);

// The shift (dx, dy) of `now` against `reference` that lines up their row and column profiles
// best, to a fraction of a pixel, searched up to max_shift pixels each way. False when the
// frames differ in size or no clear match is found.
bool profile_shift(const FrameLight &reference, const FrameLight &now, int max_shift, double &dx, double &dy);

}  // namespace velmora::stars
