// Apparent places, horizontal coordinates and sidereal time against astropy
// and the Swiss Ephemeris (tools/make_sky_reference.py: UT1 = UTC, no refraction).
#include <gtest/gtest.h>

#include <cmath>

#include "indigo/indigo_novas.h"

namespace {

// Angle between two places, arcseconds (ra in hours).
double separation(double ra1, double dec1, double ra2, double dec2) {
  // Takes the angle from the atan2 of cross and dot terms, which stays accurate both for
  // sub-arcsecond gaps, where acos loses precision, and near 180 degrees.
  const double d = M_PI / 180;
  const double a = std::sin(dec1 * d) * std::sin(dec2 * d) +
                   std::cos(dec1 * d) * std::cos(dec2 * d) * std::cos((ra1 - ra2) * 15 * d);
  const double c = std::hypot(std::cos(dec2 * d) * std::sin((ra1 - ra2) * 15 * d),
                              std::cos(dec1 * d) * std::sin(dec2 * d) -
                                  std::sin(dec1 * d) * std::cos(dec2 * d) * std::cos((ra1 - ra2) * 15 * d));
  return std::atan2(c, a) / d * 3600;
}

// One star at one time and site: catalogue place, proper motion and parallax in milliarcseconds,
// radial velocity, then the expected apparent RA and Dec and the altitude and azimuth in degrees.
struct StarCase {
  time_t utc;
  double lat, lon, elev, ra, dec, pmra, pmdec, parallax, rv;
  double app_ra, app_dec, alt, az;
};

// Sirius, Polaris, 61 Cyg A and Vega at three times and sites.
const StarCase kStars[] = {
    {946728000, 48.15, 17.11, 150.0, 6.752477000, -16.716116, -546.01, -1223.07, 379.21, -5.5, 6.752674815, -16.71779783, -55.85767940, 28.57308419},
    {946728000, 48.15, 17.11, 150.0, 2.529774600, 89.264135, 44.48, -11.85, 7.54, -16.4, 2.545413067, 89.26694090, 48.00991634, 1.07688075},
    {946728000, 48.15, 17.11, 150.0, 21.114158133, 38.741934, 4155.1, 3258.9, 285.95, 0.0, 21.113648724, 38.74369454, 73.29462546, 117.18479322},
    {946728000, 48.15, 17.11, 150.0, 18.615649000, 38.783692, 200.94, 286.23, 130.23, -20.6, 18.615019206, 38.78466327, 73.79079548, 241.49224088},
    {1647810900, -33.9, 18.4, 0.0, 6.752477000, -16.716116, -546.01, -1223.07, 379.21, -5.5, 6.768646703, -16.74988779, 38.89609803, 275.50918202},
    {1647810900, -33.9, 18.4, 0.0, 2.529774600, 89.264135, 44.48, -11.85, 7.54, -16.4, 2.968790660, 89.36065902, -34.12702347, 359.27880923},
    {1647810900, -33.9, 18.4, 0.0, 21.114158133, 38.741934, 4155.1, 3258.9, 285.95, 0.0, 21.130211913, 38.84598265, -74.27987864, 66.31260910},
    {1647810900, -33.9, 18.4, 0.0, 18.615649000, 38.783692, 200.94, 286.23, 130.23, -20.6, 18.627939719, 38.79859011, -45.24847620, 66.76893630},
    {1797105600, 19.82, -155.47, 4200.0, 6.752477000, -16.716116, -546.01, -1223.07, 379.21, -5.5, 6.772774675, -16.75255093, -37.41615156, 263.68240049},
    {1797105600, 19.82, -155.47, 4200.0, 2.529774600, 89.264135, 44.48, -11.85, 7.54, -16.4, 3.148516013, 89.38052822, 19.20068033, 359.98674853},
    {1797105600, 19.82, -155.47, 4200.0, 21.114158133, 38.741934, 4155.1, 3258.9, 285.95, 0.0, 21.134098089, 38.87845421, 11.57784144, 52.61182686},
    {1797105600, 19.82, -155.47, 4200.0, 18.615649000, 38.783692, 200.94, 286.23, 130.23, -20.6, 18.630485825, 38.80980730, 40.51442093, 55.36698636},
};

// Each case must land within one arcsecond of the reference, first in RA and Dec and then in
// altitude and azimuth.
TEST(ApparentPlace, StarsAndHorizon) {
  for (const StarCase &c : kStars) {
    SCOPED_TRACE(testing::Message() << c.utc << " ra " << c.ra);
    double ra = c.ra, dec = c.dec, alt, az;
    // ra and dec go in as the catalogue place and come back as the apparent one.
    indigo_topo_star_at(c.utc, c.lat, c.lon, c.elev, c.pmra, c.pmdec, c.parallax, c.rv, &ra, &dec);
    EXPECT_LT(separation(ra, dec, c.app_ra, c.app_dec), 1.0);
    indigo_eq2hor(&c.utc, c.lat, c.lon, c.elev, ra, dec, &alt, &az);
    // Azimuth over 15 is passed in the RA slot so separation treats azimuth as longitude and
    // altitude as latitude.
    EXPECT_LT(separation(az / 15, alt, c.az / 15, c.alt), 1.0);
  }
}

// indigo_topo_places must give exactly what the single-star calls give on every sampled row.
TEST(ApparentPlace, BatchMatchesSingleCalls) {
  std::vector<indigo_catalogue_place> in;
  for (int k = 0; k < 5000; k++) {
    const StarCase &c = kStars[k % std::size(kStars)];
    // Each row shifts RA by 0.001 h times its index, wrapped into 24 h, so repeated stars differ;
    // 5000 rows is above the 2000 at which the batch may split across threads.
    in.push_back({std::fmod(c.ra + k * 0.001, 24), c.dec, c.pmra, c.pmdec, c.parallax, c.rv});
  }
  std::vector<indigo_apparent_place> out(in.size());
  const time_t utc = kStars[0].utc;
  indigo_topo_places(utc, 48.15, 17.11, 150, int(in.size()), in.data(), out.data());
  // Steps of 499 sample rows 0, 499, ..., 4990, which reach every chunk the batch can make, since
  // a chunk holds at least 625 rows.
  for (size_t k = 0; k < in.size(); k += 499) {
    double ra = in[k].ra, dec = in[k].dec, alt, az;
    indigo_topo_star_at(utc, 48.15, 17.11, 150, in[k].pmra, in[k].pmdec, in[k].parallax, in[k].rv, &ra, &dec);
    indigo_eq2hor(&utc, 48.15, 17.11, 150, ra, dec, &alt, &az);
    // Exact equality is expected because both paths run the same star_place and horizontal code on
    // a context built from the same time and site.
    EXPECT_DOUBLE_EQ(out[k].ra, ra);
    EXPECT_DOUBLE_EQ(out[k].dec, dec);
    EXPECT_DOUBLE_EQ(out[k].alt, alt);
    EXPECT_DOUBLE_EQ(out[k].az, az);
  }
}

// Expected local apparent sidereal time at lon and Greenwich mean sidereal time for one instant.
struct SiderealCase {
  time_t utc;
  double lon, last, gmst;  // hours
};

// Each instant is given at three longitudes; last moves by lon / 15 h, e.g. 18.6971 + 17.11 / 15 =
// 19.8378, while gmst stays fixed. At lon 0, last and gmst differ by the equation of the
// equinoxes, about -0.85 s in the first row.
const SiderealCase kSidereal[] = {
    {946728000, 0.0, 18.6971381574, 18.6973748287},
    {946728000, 17.11, 19.8378048240, 18.6973748287},
    {946728000, -155.47, 8.3324714907, 18.6973748287},
    {1647810900, 0.0, 9.1419764249, 9.1422159638},
    {1647810900, 17.11, 10.2826430915, 9.1422159638},
    {1647810900, -155.47, 22.7773097582, 9.1422159638},
    {1797105600, 0.0, 1.4355346074, 1.4353705310},
    {1797105600, 17.11, 2.5762012741, 1.4353705310},
    {1797105600, -155.47, 15.0708679408, 1.4353705310},
    {1719718400, 0.0, 22.1355575662, 22.1356096334},
    {1719718400, 17.11, 23.2762242329, 22.1356096334},
    {1719718400, -155.47, 11.7708908996, 22.1356096334},
};

TEST(ApparentPlace, SiderealTime) {
  for (const SiderealCase &c : kSidereal) {
    SCOPED_TRACE(testing::Message() << c.utc << " lon " << c.lon);
    // remainder folds the difference into ±12 h, so 23.9999 h against 0.0001 h counts as 0.0002 h;
    // times 3600 turns hours into seconds, with 0.01 s allowed.
    EXPECT_NEAR(std::remainder(indigo_lst(&c.utc, c.lon) - c.last, 24) * 3600, 0, 0.01);
    EXPECT_NEAR(std::remainder(indigo_mean_gst(&c.utc) - c.gmst, 24) * 3600, 0, 0.01);
  }
  // A null time pointer takes the current clock; only the range is checked.
  const double now = indigo_lst(nullptr, 0);
  EXPECT_TRUE(now >= 0 && now < 24);
}

// A body id at one time and site with its expected astrometric J2000 place and apparent place.
struct BodyCase {
  time_t utc;
  double lat, lon, elev;
  int id;
  double ra_j2k, dec_j2k, ra, dec;
};

// Mercury ... Pluto, Sun and Moon seen from 48.15 N, 17.11 E (Swiss Ephemeris).
const BodyCase kBodies[] = {
    {1647810900, 48.15, 17.11, 150.0, 1, 23.308456447, -6.82967370, 23.327003687, -6.71316790},
    {1647810900, 48.15, 17.11, 150.0, 2, 21.017266133, -14.89598600, 21.037326347, -14.81342280},
    {1647810900, 48.15, 17.11, 150.0, 4, 20.894041633, -18.60317240, 20.914543293, -18.52181390},
    {1647810900, 48.15, 17.11, 150.0, 5, 23.312554433, -5.51663130, 23.331082580, -5.39919050},
    {1647810900, 48.15, 17.11, 150.0, 6, 21.557192200, -15.47668590, 21.576991853, -15.38098820},
    {1647810900, 48.15, 17.11, 150.0, 7, 2.648255613, 15.09543770, 2.668101207, 15.18882880},
    {1647810900, 48.15, 17.11, 150.0, 8, 23.592060653, -3.86633290, 23.610505887, -3.74735520},
    {1647810900, 48.15, 17.11, 150.0, 9, 20.027131420, -22.40593720, 20.048577113, -22.34566270},
    {1647810900, 48.15, 17.11, 150.0, 10, 23.996025633, -0.02612460, 0.014361113, 0.09189990},
    {1647810900, 48.15, 17.11, 150.0, 11, 14.087293693, -10.78838940, 14.144819253, -11.67761920},
    {1797105600, 48.15, 17.11, 150.0, 1, 16.524494960, -21.74225920, 16.550940353, -21.80045990},
    {1797105600, 48.15, 17.11, 150.0, 2, 14.287918320, -10.91081190, 14.311930580, -11.03810770},
    {1797105600, 48.15, 17.11, 150.0, 4, 10.553178033, 11.96013640, 10.577339833, 11.81766610},
    {1797105600, 48.15, 17.11, 150.0, 5, 9.944420087, 13.43261320, 9.969018027, 13.30231980},
    {1797105600, 48.15, 17.11, 150.0, 6, 0.529218920, 0.66501660, 0.552523153, 0.81508460},
    {1797105600, 48.15, 17.11, 150.0, 7, 4.037428007, 20.53408910, 4.064274980, 20.61052390},
    {1797105600, 48.15, 17.11, 150.0, 8, 0.112277993, -0.78592740, 0.135525787, -0.63463960},
    {1797105600, 48.15, 17.11, 150.0, 9, 20.455658760, -23.51388770, 20.482066193, -23.42578140},
    {1797105600, 48.15, 17.11, 150.0, 10, 17.306092647, -23.09076830, 17.332993007, -23.12021320},
    {1797105600, 48.15, 17.11, 150.0, 11, 20.280490547, -21.53961770, 20.263655787, -22.05901430},
};

// Every listed body must succeed and match both places; the ids after the loop must fail.
TEST(ApparentPlace, SolarSystemBodies) {
  for (const BodyCase &c : kBodies) {
    SCOPED_TRACE(testing::Message() << c.utc << " body " << c.id);
    double ra_j2k, dec_j2k, ra, dec;
    ASSERT_EQ(INDIGO_OK, indigo_topo_planet_at(c.utc, c.lat, c.lon, c.elev, c.id, &ra_j2k, &dec_j2k, &ra, &dec));
    // Limits are arcseconds: 120 for Pluto, whose place comes from mean elements, 30 for the rest.
    const double limit = c.id == INDIGO_PLUTO ? 120 : 30;  // Pluto from mean elements
    EXPECT_LT(separation(ra_j2k, dec_j2k, c.ra_j2k, c.dec_j2k), limit);
    EXPECT_LT(separation(ra, dec, c.ra, c.dec), limit);
  }
  double ra, dec;
  // Ids 0, 3, 12 and -1 are not in kBodies and must not return INDIGO_OK.
  for (int bad : {0, 3, 12, -1})
    EXPECT_NE(INDIGO_OK, indigo_topo_planet_at(718934341, 0, 0, 0, bad, &ra, &dec, &ra, &dec)) << bad;
}

}  // namespace
