#pragma once
// Where a telescope's target is for an observer at a given time: the apparent place of date
// (what mounts call JNow), horizontal place, airmass, hour angle, rise, transit and set, and the
// field's parallactic angle and its rate. Built on the apparent-place helpers of indigo_novas.h.

#include <ctime>

namespace velmora::sky {

struct TargetPlace {
  double ra_jnow = 0, dec_jnow = 0;  // hours, degrees
  double alt = 0, az = 0;            // degrees, no refraction; azimuth from north through east
  double airmass = 0;                // secant of the zenith distance; 0 below the horizon
  double ha = 0;                     // hours, -12 to 12
  // Times of day in hours (local time of the host) of the rise, transit and set nearest to the
  // transit nearest now; rise and set are -1 for a target that never rises or never sets.
  double rise = -1, transit = 0, set = -1;
  double time_to_transit = 0;        // hours; negative once the target has passed the meridian
  double parallactic_angle = 0;      // degrees
  double derotation_rate = 0;        // degrees per hour an alt-azimuth mount's field turns
};

// The target in J2000 (right ascension in hours, declination in degrees); the site's latitude and
// east longitude in degrees and elevation in metres. Rise and set are where the geometric altitude
// is -0.5667 degrees (the horizon raised by the usual refraction).
TargetPlace target_place(time_t utc, double latitude, double longitude, double elevation, double ra_j2000,
                         double dec_j2000);

}  // namespace velmora::sky
