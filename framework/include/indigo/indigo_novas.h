#pragma once
// Apparent places, sidereal time and horizontal coordinates (on ERFA). Right ascension in
// hours, every other angle in degrees, elevation in metres, times as UTC seconds since
// 1970 (a null time pointer means now). UT1 is taken as UTC and polar motion as zero,
// which costs at most about 1" in the horizon system. Apparent places are referred to the
// true equator and equinox of date (what mounts call JNow).

#include <time.h>

#include "indigo/indigo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INDIGO_JD2000 2451545.0

// Greenwich mean sidereal time, hours [0, 24).
double indigo_mean_gst(const time_t *utc);

// Local apparent sidereal time at east `longitude`, hours [0, 24).
double indigo_lst(const time_t *utc, double longitude);

// Apparent topocentric (ra, dec) to altitude and azimuth (north 0, east 90), no refraction.
void indigo_eq2hor(const time_t *utc, double latitude, double longitude, double elevation, double ra, double dec,
                   double *alt, double *az);

// J2000 catalogue place in *ra, *dec (epoch J2000; proper motions in mas/year, the RA one
// times cos(dec); parallax in mas; radial velocity in km/s) to the apparent topocentric place
// now, written back to *ra, *dec.
void indigo_topo_star(double latitude, double longitude, double elevation, double pmra, double pmdec,
                      double parallax, double rv, double *ra, double *dec);
void indigo_topo_star_at(time_t utc, double latitude, double longitude, double elevation, double pmra,
                         double pmdec, double parallax, double rv, double *ra, double *dec);

// Solar-system bodies by number.
typedef enum {
  INDIGO_MERCURY = 1,
  INDIGO_VENUS = 2,
  INDIGO_EARTH = 3, // not observable from here: rejected
  INDIGO_MARS = 4,
  INDIGO_JUPITER = 5,
  INDIGO_SATURN = 6,
  INDIGO_URANUS = 7,
  INDIGO_NEPTUNE = 8,
  INDIGO_PLUTO = 9,
  INDIGO_SUN = 10,
  INDIGO_MOON = 11,
} indigo_body;

// Astrometric geocentric J2000 place (light-time corrected) and apparent topocentric place
// now of a body. Fails for an unknown number; outputs may be null.
indigo_result indigo_topo_planet(double latitude, double longitude, double elevation, int id, double *ra_j2k,
                                 double *dec_j2k, double *ra, double *dec);
indigo_result indigo_topo_planet_at(time_t utc, double latitude, double longitude, double elevation, int id,
                                    double *ra_j2k, double *dec_j2k, double *ra, double *dec);

// Many catalogue places at once for one time and observer: J2000 in, apparent topocentric
// place and altitude/azimuth out. Uses every core; arrays may not overlap.
typedef struct {
  double ra, dec;                     // J2000, hours and degrees
  double pmra, pmdec, parallax, rv;   // as for indigo_topo_star
} indigo_catalogue_place;

typedef struct {
  double ra, dec;   // apparent topocentric
  double alt, az;
} indigo_apparent_place;

void indigo_topo_places(time_t utc, double latitude, double longitude, double elevation, int count,
                        const indigo_catalogue_place *in, indigo_apparent_place *out);

#ifdef __cplusplus
}
#endif
