#pragma once
// Choosing and following stars for guiding and focusing, shared by the agents: an automatic
// choice of bright, unsaturated, isolated stars inside an include area and outside an exclude
// area, and the drift of one or several chosen stars between frames. Plain functions over a
// pixel buffer in an INDIGO RAW layout; coordinates as in indigo_raw_utils.h (the centre of
// pixel (i, j) is (i, j), row 0 the first stored row).

#include <vector>

#include "indigo/indigo_raw_utils.h"

namespace velmora::stars {

struct Point {
  double x = 0, y = 0;
};

// A rectangle in frame pixels; an empty one (width or height 0) stands for none.
struct Area {
  double left = 0, top = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool contains(double x, double y) const {
    return !empty() && x >= left && y >= top && x < left + width && y < top + height;
  }
};

struct SelectionRules {
  int radius = 8;          // of a star's measuring box, pixels
  int edge_clipping = 0;   // margin of the frame where no star is taken, pixels
  Area include;            // when set, only stars inside it
  Area exclude;            // never stars inside it
  int count = 1;           // how many stars are wanted
};

// Picks up to rules.count stars from a finder's detections (brightest first, as
// indigo_find_stars gives them): unsaturated, inside the include area, outside the exclude area,
// at least radius + edge_clipping from the frame's edge, and alone: no other star within two
// radii that gives more than a tenth of its light. Best first.
std::vector<indigo_star_detection> choose_stars(const indigo_star_detection *found, int count, int width, int height,
                                                const SelectionRules &rules);

// One followed star in a new frame.
struct StarFix {
  double x = 0, y = 0;  // refined centre
  double snr = 0;       // peak over the background noise
  double flux = 0;      // background-subtracted, sample units
  bool found = false;
};

// Measures each star near its last place (within radius). A star is not found when the area
// is flat (clouds), when it lies outside the frame, or when its signal is below min_snr.
std::vector<StarFix> follow_stars(indigo_raw_type raw_type, const void *data, int width, int height, int radius,
                                  const std::vector<Point> &last, double min_snr = 5);

// How far the followed stars moved from their reference places, as one number per axis: the
// mean of the stars found, weighted by signal-to-noise when `weighted`, after leaving out stars
// whose own drift is more than `outlier` pixels from the median drift (a hot pixel, a neighbour
// taken for the star). False when no star is left.
bool selection_drift(const std::vector<Point> &reference, const std::vector<StarFix> &now, bool weighted,
                     double outlier, double &dx, double &dy);

}  // namespace velmora::stars
