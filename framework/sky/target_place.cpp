/*
 * Turns a catalogue RA (hours) and Dec (degrees) into what an observer sees at one UTC second.
 * indigo_topo_star_at gives the apparent place with no proper motion, parallax or radial velocity;
 * from it come altitude, azimuth and airmass, then the hour angle from local sidereal time, which
 * fixes transit, and rise and set symmetric about it. Times are in local clock hours.
 */
#include "indigo/target_place.h"

#include <cmath>

#include "indigo/indigo_novas.h"

namespace velmora::sky {

namespace {

constexpr double kDeg = M_PI / 180;
constexpr double kSidereal = 1.00273790935;  // sidereal hours per solar hour
constexpr double kHorizon = -0.5667;

double wrap(double v, double period) { return v - period * std::floor(v / period); }

// Hours of the local day of a Unix time.
double local_hours(double unix_seconds) {
  const time_t t = time_t(std::floor(unix_seconds));
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm.tm_hour + tm.tm_min / 60.0 + (tm.tm_sec + (unix_seconds - double(t))) / 3600.0;
}

}  // namespace

TargetPlace target_place(time_t utc, double lat, double lon, double elev, double ra, double dec) {
  TargetPlace p;
  p.ra_jnow = ra, p.dec_jnow = dec;
  indigo_topo_star_at(utc, lat, lon, elev, 0, 0, 0, 0, &p.ra_jnow, &p.dec_jnow);
  indigo_eq2hor(&utc, lat, lon, elev, p.ra_jnow, p.dec_jnow, &p.alt, &p.az);
  p.airmass = p.alt > 0 ? 1 / std::cos((90 - p.alt) * kDeg) : 0;
  // Wrapped into [-12, 12): an hour angle of 23 h becomes -1 h, so transit is about one hour
  // ahead.
  p.ha = wrap(indigo_lst(&utc, lon) - p.ra_jnow + 12, 24) - 12;
  p.time_to_transit = -p.ha / kSidereal;
  const double transit = double(utc) + p.time_to_transit * 3600;
  p.transit = local_hours(transit);
  const double phi = lat * kDeg, d = p.dec_jnow * kDeg;
  const double c = (std::sin(kHorizon * kDeg) - std::sin(phi) * std::sin(d)) / (std::cos(phi) * std::cos(d));
  // Outside (-1, 1) the target never crosses the horizon altitude, and rise and set keep their
  // defaults.
  if (c > -1 && c < 1) {
    const double half = std::acos(c) / kDeg / 15 / kSidereal * 3600;  // seconds from transit to set
    p.rise = local_hours(transit - half);
    p.set = local_hours(transit + half);
  }
  const double h = p.ha * 15 * kDeg;
  p.parallactic_angle = std::atan2(std::sin(h), std::tan(phi) * std::cos(d) - std::sin(d) * std::cos(h)) / kDeg;
  // The field of an alt-azimuth mount turns at Earth's rate times cos(lat) cos(az) / cos(alt).
  const double cos_alt = std::cos(p.alt * kDeg);
  p.derotation_rate = cos_alt > 1e-6 ? 15.041067 * std::cos(phi) * std::cos(p.az * kDeg) / cos_alt : 0;
  return p;
}

}  // namespace velmora::sky
