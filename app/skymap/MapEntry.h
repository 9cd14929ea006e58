#pragma once
// One object of the sky map: a star, a deep-sky object, a solar-system body, a Milky Way point
// or an object found by the search. The catalogue part (J2000 place, motions, magnitude, size)
// is fixed; the place for the observer (apparent topocentric ra/dec, altitude, azimuth) is
// recomputed for each observer and time.

#include <QString>

#include <cstdint>
#include <ctime>
#include <memory>

struct MapEntry {
  int32_t id = 0;        // Hipparcos number, body number 1..11, or 0
  double j2kRA = 0;      // hours
  double j2kDec = 0;     // degrees
  float promora = 0;     // mas/year, times cos(dec)
  float promodec = 0;    // mas/year
  float px = 0;          // parallax, mas
  float rv = 0;          // radial velocity, km/s
  float mag = 0;         // visual magnitude
  float diameter = 0;    // drawn diameter, degrees
  QString name;          // display name; empty when none
  double ra = 0, dec = 0;  // apparent topocentric place: hours, degrees
  double alt = 0, az = 0;  // degrees; azimuth from north through east
  bool visible = false;    // drawn in the map's last pass

  MapEntry() = default;
  // A bare place (J2000, hours and degrees).
  MapEntry(double ra, double dec);
  // A catalogue object. A size of 0 (stars) draws brighter objects larger, never above 1 degree.
  MapEntry(int32_t id, QString name, double ra, double dec, float promora, float promodec, float px, float rv,
           float mag, float sizeArcminutes);

  // Apparent place and altitude/azimuth for the observer (degrees, degrees, metres) at `utc`
  // (now when omitted), from the J2000 place and the motions.
  void updateStar(double latitude, double longitude, double elevation, time_t utc);
  void updateStar(double latitude, double longitude, double elevation);
  // The same for a solar-system body (by `id`); also fills the J2000 place.
  void updatePlanet(double latitude, double longitude, double elevation, time_t utc);
  void updatePlanet(double latitude, double longitude, double elevation);

  // Hour angle at the east longitude, hours [0, 24).
  double hourAngle(double longitude, time_t utc) const;
};

// Entries are shared between the lists, the selection and the search results; a reference to a
// catalogue entry keeps the whole catalogue alive.
using MapEntryRef = std::shared_ptr<MapEntry>;

// Drawn diameter of a star of magnitude `mag`, degrees.
float starDiameter(float mag);
