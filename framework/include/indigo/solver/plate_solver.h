#pragma once
// In-process plate solving: stars from our own finder, matched against the astrometry.net index
// files installed on this machine (loaded once per process and kept). Used by the solver agents
// and the local astrometry service.
//
// Pixel coordinates are those of the image as stored: x counts columns, y counts rows from the
// first stored row, the centre of pixel (i, j) is (i, j). A solved field is reported the way
// astrometry.net reports a FITS file of the same bytes: the angle is where the +y axis points,
// east of north, and the parity is positive when the CD matrix has a negative determinant.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "indigo/solver/grey_frame.h"

namespace velmora::solver {

struct Hints {
  double ra_hours = 0, dec_deg = 0;
  double radius_deg = 0;     // search radius around (ra, dec); 0 = anywhere on the sky
  double scale_deg_px = 0;   // per image pixel; 0 = unknown
  int parity = 0;            // 1 positive, -1 negative, 0 either
  int downsample = 2;        // bin the frame this much before finding stars
  int depth = 0;             // brightest stars used; 0 = the solver's own choice
  double cpu_limit_s = 180;  // give up after this many seconds
  std::vector<int> indexes;  // index ids to use (4110 …); empty = every installed one
};

struct Wcs {
  double ra_hours = 0, dec_deg = 0;  // image centre, J2000
  double angle_deg = 0;
  double scale_deg_px = 0;           // per image pixel
  int parity = 0;
  double width_deg = 0, height_deg = 0;
  int index = 0;                     // id of the index that matched
  int image_width = 0, image_height = 0;
  // Gnomonic projection: crval in degrees, crpix in pixels as above, cd in degrees per pixel.
  double crval[2] = {0, 0}, crpix[2] = {0, 0}, cd[2][2] = {{0, 0}, {0, 0}};

  void pixel_to_sky(double x, double y, double &ra_hours, double &dec_deg) const;
  bool sky_to_pixel(double ra_hours, double dec_deg, double &x, double &y) const;
};

enum class Outcome { Solved, NotSolved, TooFewStars, BadImage, NoIndex, TimedOut, Aborted };

struct Result {
  Outcome outcome = Outcome::NotSolved;
  std::string message;  // for the user when not solved
  Wcs wcs;
  int stars = 0;        // found in the image
  double seconds = 0;
  bool solved() const { return outcome == Outcome::Solved; }
};

struct FieldStar {
  double x, y, flux;
};

// Solves a star list (brightest first) of an image of the given size. `abort` may be null; it is
// polled while the solver runs, and so is the time limit.
Result solve_stars(const std::vector<FieldStar> &stars, int image_width, int image_height, const Hints &hints,
                   const std::atomic<bool> *abort = nullptr);
// Bins the frame by the hint's downsample factor, finds its stars and solves them.
Result solve_frame(GreyFrame frame, const Hints &hints, const std::atomic<bool> *abort = nullptr);
// Decodes image bytes (see grey_frame.h) and solves them.
Result solve_image(const uint8_t *bytes, size_t size, const std::string &format, const Hints &hints,
                   const std::atomic<bool> *abort = nullptr);

// A solution from a gnomonic projection (crval degrees, crpix in pixels as above, cd degrees per
// pixel), with centre, angle, scale and parity worked out as for this solver's own solutions.
Wcs wcs_from_tan(const double crval[2], const double crpix[2], const double cd[2][2], int image_width, int image_height);

// Stars of a grey frame in image pixels, brightest first; those whose peak stands less than
// min_peak above the background are left out.
std::vector<FieldStar> find_field_stars(const GreyFrame &frame, int max_stars, double min_peak = 0);

// An index family (4107 … 4119 from Tycho-2, 4200 … 4219 from 2MASS) and whether its files are here.
struct IndexFamily {
  int id;
  double quad_min_arcmin, quad_max_arcmin;
  bool installed;
  std::string package;  // Debian package that installs it; empty when Debian has none
};
std::vector<IndexFamily> index_families();
// Where index files are looked for: $VELMORA_ASTROMETRY_DIR (colon-separated), else Debian's folder.
std::vector<std::string> index_directories();
// Loads every installed index now (otherwise the first solve does). Returns how many files.
int preload_indexes();

}  // namespace velmora::solver
