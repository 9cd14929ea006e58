#pragma once
// Star measurement on a pixel buffer in one of the INDIGO RAW layouts (colour is reduced
// to grey as the mean of its channels). Coordinates are pixels of the buffer as stored:
// x counts columns from the first sample of a row, y counts rows from the first stored
// row (row 0 = first row in memory); the centre of pixel (i, j) is (i, j). Callers that
// show images with y upwards flip y themselves.

#include <stdbool.h>

#include "indigo/indigo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  INDIGO_DIGEST_NONE = 0,
  INDIGO_DIGEST_CENTROID = 1,
  INDIGO_DIGEST_DONUTS = 2,
} indigo_digest_algorithm;

typedef struct {
  indigo_digest_algorithm algorithm;
  int width;          // of the measured frame
  int height;
  double centroid_x;  // refined centre, same coordinates as the input
  double centroid_y;
  double snr;         // peak over background noise
  double luminance;   // background-subtracted flux inside the radius, sample units
} indigo_frame_digest;

// Iterative, background-subtracted centroid of the star nearest (*x, *y) within `radius`
// pixels. On success *x, *y hold the refined centre and `digest` (may be null) the details.
// Fails (x, y unchanged) for a point outside the frame, a flat area, or a saturated blob
// that touches the frame edge.
indigo_result indigo_selection_frame_digest(indigo_raw_type raw_type, const void *data, double *x, double *y,
                                            int radius, int width, int height, indigo_frame_digest *digest);

// FWHM and HFD (pixels) and peak (sample units, background included) of the star within
// `radius` of (x, y); a star wider than that box is measured in a box that holds it. HFD is
// the diameter of the circle around the centroid that holds half the background-subtracted
// flux; FWHM comes from a Gaussian fit around the centroid. Both describe the star without
// the pixel's own width. Any output pointer may be null.
indigo_result indigo_selection_psf(indigo_raw_type raw_type, const void *data, double x, double y, int radius,
                                   int width, int height, double *fwhm, double *hfd, double *peak);

typedef struct {
  double x;           // centroid, stored-buffer pixels as above
  double y;
  double flux;        // background-subtracted, sample units
  double hfd;         // pixels
  double peak;        // background-subtracted peak, sample units
  bool oversaturated; // some pixel of the star reached the top of the sample range
} indigo_star_detection;

// Finds up to `max_stars` stars in the whole frame, brightest first. `*count` receives the
// number written. Stars closer than a few pixels to the frame edge are left out.
indigo_result indigo_find_stars(indigo_raw_type raw_type, const void *data, int width, int height, int max_stars,
                                indigo_star_detection *stars, int *count);

// Bytes per pixel of a RAW layout, 0 for an unknown code.
int indigo_raw_bytes_per_pixel(indigo_raw_type raw_type);

#ifdef __cplusplus
}
#endif
