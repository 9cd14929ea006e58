#include "indigo/indigo_raw_utils.h"

int indigo_raw_bytes_per_pixel(indigo_raw_type raw_type) {
  switch (raw_type) {
    case INDIGO_RAW_MONO8: return 1;
    case INDIGO_RAW_MONO16: return 2;
    case INDIGO_RAW_RGB24: return 3;
    case INDIGO_RAW_RGBA32:
    case INDIGO_RAW_ABGR32: return 4;
    case INDIGO_RAW_RGB48: return 6;
  }
  return 0;
}

indigo_result indigo_selection_frame_digest(indigo_raw_type, const void *, double *, double *, int, int, int,
                                            indigo_frame_digest *) {
  return INDIGO_FAILED;
}

indigo_result indigo_selection_psf(indigo_raw_type, const void *, double, double, int, int, int, double *, double *,
                                   double *) {
  return INDIGO_FAILED;
}

indigo_result indigo_find_stars(indigo_raw_type, const void *, int, int, int, indigo_star_detection *, int *count) {
  if (count) *count = 0;
  return INDIGO_FAILED;
}
