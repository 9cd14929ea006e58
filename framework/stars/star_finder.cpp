#include "indigo/indigo_raw_utils.h"
#include "star_frame.h"

indigo_result indigo_find_stars(indigo_raw_type, const void *, int, int, int, indigo_star_detection *, int *count) {
  if (count) *count = 0;
  return INDIGO_FAILED;
}
