#include "indigo/indigo_novas.h"

double indigo_mean_gst(const time_t *) { return 0; }
double indigo_lst(const time_t *, double) { return 0; }
void indigo_eq2hor(const time_t *, double, double, double, double, double, double *alt, double *az) {
  *alt = *az = 0;
}
void indigo_topo_star(double, double, double, double, double, double, double, double *, double *) {}
void indigo_topo_star_at(time_t, double, double, double, double, double, double, double, double *, double *) {}
indigo_result indigo_topo_planet(double, double, double, int, double *, double *, double *, double *) {
  return INDIGO_FAILED;
}
indigo_result indigo_topo_planet_at(time_t, double, double, double, int, double *, double *, double *, double *) {
  return INDIGO_FAILED;
}
void indigo_topo_places(time_t, double, double, double, int, const indigo_catalogue_place *,
                        indigo_apparent_place *) {}
