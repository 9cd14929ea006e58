/*
 * Fills in the observer-dependent place of map entries through the indigo NOVAS routines. The
 * constructors set the apparent place equal to the J2000 place, and the update methods then
 * overwrite ra/dec and alt/az for one observer and time.
 */
#include "MapEntry.h"

#include "indigo/indigo_novas.h"

#include <algorithm>
#include <cmath>
#include <utility>

// Example: magnitude 0 gives 1 degree, magnitude 2 gives 1/1.96 ≈ 0.51 degree, and magnitude -1 is
// capped at 1.
float starDiameter(float mag) { return std::min(1.0f, float(1 / std::pow(1.4, double(mag)))); }

MapEntry::MapEntry(double ra, double dec) : j2kRA(ra), j2kDec(dec), ra(ra), dec(dec) {}

MapEntry::MapEntry(int32_t id, QString name, double ra, double dec, float promora, float promodec, float px, float rv,
                   float mag, float sizeArcminutes)
    : id(id), j2kRA(ra), j2kDec(dec), promora(promora), promodec(promodec), px(px), rv(rv), mag(mag),
      diameter(sizeArcminutes != 0 ? sizeArcminutes / 60 : starDiameter(mag)), name(std::move(name)), ra(ra),
      dec(dec) {}

void MapEntry::updateStar(double latitude, double longitude, double elevation, time_t utc) {
  // Starts again from the J2000 place so that repeated updates do not pile corrections on top of
  // each other.
  ra = j2kRA;
  dec = j2kDec;
  indigo_topo_star_at(utc, latitude, longitude, elevation, promora, promodec, px, rv, &ra, &dec);
  indigo_eq2hor(&utc, latitude, longitude, elevation, ra, dec, &alt, &az);
}

void MapEntry::updateStar(double latitude, double longitude, double elevation) {
  updateStar(latitude, longitude, elevation, time(nullptr));
}

void MapEntry::updatePlanet(double latitude, double longitude, double elevation, time_t utc) {
  // If the body cannot be computed, every field keeps its previous value.
  if (indigo_topo_planet_at(utc, latitude, longitude, elevation, id, &j2kRA, &j2kDec, &ra, &dec) != INDIGO_OK)
    return;
  indigo_eq2hor(&utc, latitude, longitude, elevation, ra, dec, &alt, &az);
}

void MapEntry::updatePlanet(double latitude, double longitude, double elevation) {
  updatePlanet(latitude, longitude, elevation, time(nullptr));
}

double MapEntry::hourAngle(double longitude, time_t utc) const {
  // Adding 24 keeps the argument positive: LST 2 with ra 23 gives 3 hours.
  return std::fmod(indigo_lst(&utc, longitude) - ra + 24, 24.0);
}
