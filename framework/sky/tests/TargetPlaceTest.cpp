#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "indigo/target_place.h"

using velmora::sky::target_place;

namespace {

// From target_place_reference.py (astropy): site 50 N 14 E 300 m, 2026-12-13 21:00 UTC.
struct Reference {
  const char *name;
  double ra, dec;                 // J2000
  double ra_jnow, dec_jnow, alt, az, airmass, ha;
  double rise, transit, set;      // UTC hours of day; M31 never sets there
} const kReference[] = {
    {"M31", 0.7123, 41.2690, 0.73721099, 41.42163449, 60.8466365, 268.6446442, 1.145057, 2.70010575, -1, 18.30722, -1},
    {"Vega", 18.6157, 38.7837, 18.63040170, 38.80767242, 8.2937430, 324.2489106, 6.932498, 8.80691504, 1.04639, 12.21694, 23.38750},
    {"Sirius", 6.7525, -16.7161, 6.77309278, -16.74335573, 10.0595958, 131.8046961, 5.725002, -3.33577604, 19.67444, 0.32667, 4.97861},
};

constexpr double kArcsec = 1.0 / 3600;
constexpr double kMinute = 1.0 / 60;

}  // namespace

TEST(TargetPlace, MatchesAstropyWithinAnArcsecondAndRiseTransitSetWithinAMinute) {
  setenv("TZ", "UTC", 1);
  tzset();
  const time_t t = 1797195600;  // 2026-12-13T21:00:00Z
  for (const auto &r : kReference) {
    SCOPED_TRACE(r.name);
    auto p = target_place(t, 50, 14, 300, r.ra, r.dec);
    EXPECT_NEAR(p.ra_jnow * 15 * std::cos(r.dec_jnow * M_PI / 180), r.ra_jnow * 15 * std::cos(r.dec_jnow * M_PI / 180), kArcsec);
    EXPECT_NEAR(p.dec_jnow, r.dec_jnow, kArcsec);
    EXPECT_NEAR(p.alt, r.alt, kArcsec);
    EXPECT_NEAR(p.az * std::cos(r.alt * M_PI / 180), r.az * std::cos(r.alt * M_PI / 180), kArcsec);
    EXPECT_NEAR(p.ha * 15, r.ha * 15, kArcsec);
    EXPECT_NEAR(p.airmass, r.airmass, 1e-4);
    EXPECT_NEAR(std::remainder(p.transit - r.transit, 24), 0, kMinute);
    if (r.rise < 0) {
      EXPECT_EQ(p.rise, -1);
      EXPECT_EQ(p.set, -1);
    } else {
      EXPECT_NEAR(std::remainder(p.rise - r.rise, 24), 0, kMinute);
      EXPECT_NEAR(std::remainder(p.set - r.set, 24), 0, kMinute);
    }
    // Past the meridian the time to transit is negative.
    EXPECT_NEAR(p.time_to_transit, -r.ha / 1.00273790935, 1e-6);
  }
}

TEST(TargetPlace, ParallacticAngleAndFieldRotationOnTheMeridian) {
  // On the meridian south of the zenith the parallactic angle is 0 and an alt-az field turns at
  // Earth's rate times cos(lat) / cos(alt) (azimuth 180 gives the minus sign).
  const time_t t = 1797195600;
  double ra = 0;
  for (int i = 0; i < 3; ++i) ra += target_place(t, 50, 14, 0, ra, 20).ha;  // onto the meridian
  auto p = target_place(t, 50, 14, 0, ra, 20);
  EXPECT_NEAR(p.ha, 0, 1e-4);
  EXPECT_NEAR(p.parallactic_angle, 0, 0.2);
  EXPECT_NEAR(p.derotation_rate, -15.041067 * std::cos(50 * M_PI / 180) / std::cos(p.alt * M_PI / 180), 0.05);
}
