// The map's object lists and the places it computes for an observer.
#include "MapProjection.h"
#include "SkyCatalogue.h"

#include <QDir>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// One catalogue, loaded on first use and shared by every test here that calls this. A test that
// applies places for another observer applies the places for latitude, longitude and elevation 0
// again before it ends, so the next test starts from what loading computed.
std::shared_ptr<SkyCatalogue> realCatalogue() {
  static std::shared_ptr<SkyCatalogue> catalogue =
      SkyCatalogue::load(QStringLiteral(VELMORA_SOURCE_DIR "/resources"), 1705777200);
  return catalogue;
}

// Angle between two places, arcseconds (longitudes in degrees).
double separation(double lon1, double lat1, double lon2, double lat2) {
  // Takes the chord between the two points on the unit sphere and turns it into an angle with
  // 2·asin(chord/2), which keeps sub-arcsecond gaps that acos of a dot product near 1 would lose.
  // Example: (0, 0) and (90, 0) give x = 1, y = -1, z = 0, a chord of √2, and 2·asin(√2/2) = 90
  // degrees, 324000 arcseconds.
  const double d = M_PI / 180;
  const double x = std::cos(lat1 * d) * std::cos(lon1 * d) - std::cos(lat2 * d) * std::cos(lon2 * d);
  const double y = std::cos(lat1 * d) * std::sin(lon1 * d) - std::cos(lat2 * d) * std::sin(lon2 * d);
  const double z = std::sin(lat1 * d) - std::sin(lat2 * d);
  return 2 * std::asin(std::sqrt(x * x + y * y + z * z) / 2) / d * 3600;
}

// Linear scan for the first entry with that id, or nullptr. The checks below assert on it, so a
// missing object fails with its id instead of crashing.
const MapEntry *find(const std::vector<MapEntry> &list, int id) {
  for (const MapEntry &e : list)
    if (e.id == id)
      return &e;
  return nullptr;
}

} // namespace

TEST(MapEntry, DrawnDiameters) {
  struct Case {
    float mag, sizeArcminutes, diameter;
  } cases[] = {{0, 0, 1}, {5, 0, 0.18593f}, {-1.46f, 0, 1}, {8, 0, 0.06776f}, {-26, 300, 5}, {13.65f, 0, 0.01016f}};
  for (const Case &c : cases) {
    MapEntry e(1, QStringLiteral("x"), 1, 2, 0, 0, 0, 0, c.mag, c.sizeArcminutes);
    EXPECT_NEAR(e.diameter, c.diameter, 1e-4) << c.mag << " " << c.sizeArcminutes;
  }
  // The two-number constructor, which search results use, is expected to leave magnitude, diameter
  // and name empty and the entry not drawn.
  MapEntry bare(5.5, -10);
  EXPECT_EQ(bare.mag, 0);
  EXPECT_EQ(bare.diameter, 0);
  EXPECT_TRUE(bare.name.isEmpty());
  EXPECT_FALSE(bare.visible);
}

TEST(SkyCatalogue, BuildsListsByTheirRules) {
  const indigo_star_entry stars[] = {
      {10, 1.0, 10, 0, 0, 0, 0, 7.99, "Bright enough", nullptr},
      {11, 2.0, 20, 0, 0, 0, 0, 8.0, "Too faint", nullptr},  // not below 8: left out
      {12, 3.0, 30, 0, 0, 0, 0, 6.7, nullptr, nullptr},        // listed, too faint for figures
      {13, 4.0, 40, 0, 0, 0, 0, 3.0, nullptr, nullptr},
      {13, 4.5, 45, 0, 0, 0, 0, 2.0, nullptr, nullptr},        // repeated number: this one wins
      {14, 5.0, 50, 0, 0, 0, 0, 6.5, nullptr, nullptr},
      {0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr},
  };
  const indigo_dso_entry dsos[] = {
      {"NGC1", nullptr, INDIGO_DSO_GALAXY, 1, 1, 0, 10, 30, 0, "Unmeasured"},  // no magnitude: kept as 10
      {"NGC2", nullptr, INDIGO_DSO_GALAXY, 1, 1, 8.0, 1, 1, 0, nullptr},      // too faint
      {"M3", nullptr, INDIGO_DSO_GLOBULAR_CLUSTER, 1, 1, 6.2, 18, 0, 0, ""},
      {nullptr, nullptr, INDIGO_DSO_UNKNOWN, 0, 0, 0, 0, 0, 0, nullptr},
  };
  const QByteArray milkyWay = "# outline\nmilkyway 10,20 11,21 12,22,s 13,23\nlmc 80,-69 81,-70 82,-68\nbad 1,2\n";
  const QByteArray figures = "# figures\nAaa 12 99\nBbb 13 14 10\nAaa 14\n";
  auto c = SkyCatalogue::build(stars, dsos, milkyWay, figures, 1705777200);

  // Five of the six records are listed: only 8.0 fails the strict limit, and both records numbered
  // 13 stay in the list, so stars[3] is the later 13.
  ASSERT_EQ(c->stars.size(), 5u);
  EXPECT_EQ(c->stars[0].name, QStringLiteral("Bright enough"));
  ASSERT_EQ(c->dsos.size(), 2u);
  EXPECT_EQ(c->dsos[0].name, QStringLiteral("NGC1, Unmeasured"));
  EXPECT_FLOAT_EQ(c->dsos[0].mag, 10);
  // The larger axis, 30 arcminutes, gives 0.5, so sizes are kept in degrees.
  EXPECT_FLOAT_EQ(c->dsos[0].diameter, 0.5);
  EXPECT_EQ(c->dsos[1].name, QStringLiteral("M3"));  // an empty common name adds nothing

  ASSERT_EQ(c->milkyway.size(), 2u);  // an outline of fewer than three points is dropped
  EXPECT_EQ(c->milkyway[0].size(), 4u);
  // The point written 12,22,s keeps its RA of 12 degrees, stored as 12/15 = 0.8 hours.
  EXPECT_NEAR(c->milkyway[0][2].j2kRA, 12.0 / 15, 1e-12);
  EXPECT_NEAR(c->milkyway[1][0].j2kDec, -69, 1e-12);

  std::vector<int> bodies;
  for (const MapEntry &e : c->solarsys)
    bodies.push_back(e.id);
  // Ten bodies in id order, with 3 absent. The last, 11, is the entry the batch test below treats
  // as the Moon.
  EXPECT_EQ(bodies, (std::vector<int>{1, 2, 4, 5, 6, 7, 8, 9, 10, 11}));

  // Constellations gather their lines; missing and faint stars are left out, which can leave a
  // line empty.
  ASSERT_EQ(c->FIGURES.size(), 2u);
  EXPECT_EQ(c->FIGURES[0].abbreviation, QStringLiteral("Aaa"));
  EXPECT_EQ(c->FIGURES[0].polylines, (std::vector<std::vector<int>>{{12, 99}, {14}}));
  ASSERT_EQ(c->figures.size(), 2u);
  // Aaa's first line names 12, at 6.7 too faint for figures, and 99, which is not in the star
  // list, so nothing of that line is left.
  EXPECT_TRUE(c->figures[0][0].empty());
  ASSERT_EQ(c->figures[0][1].size(), 1u);
  EXPECT_EQ(c->figures[0][1][0]->id, 14);
  ASSERT_EQ(c->figures[1][0].size(), 2u);  // 13 (the later one) and 14; 10 is too faint
  EXPECT_EQ(c->figures[1][0][0], &c->stars[3]);
  EXPECT_EQ(c->figures[1][0][1]->id, 14);
}

TEST(SkyCatalogue, RealTables) {
  auto c = realCatalogue();
  EXPECT_EQ(c->stars.size(), 40176u);
  EXPECT_GT(c->dsos.size(), 700u);
  EXPECT_GT(c->milkyway.size(), 100u);
  EXPECT_EQ(c->FIGURES.size(), 88u);
  for (const auto &constellation : c->figures)
    for (const auto &line : constellation)
      for (const MapEntry *star : line)
        EXPECT_LT(star->mag, 6.6);
  // placeCount counts one input per star, deep-sky object and Milky Way point. Solar-system bodies
  // are not among them.
  EXPECT_EQ(c->placeCount(), c->stars.size() + c->dsos.size() + [&] {
              size_t n = 0;
              for (const auto &outline : c->milkyway)
                n += outline.size();
              return n;
            }());
}

// tools/make_skymap_reference.py: astropy (built-in ephemeris, UT1 = UTC, no refraction) for
// 2024-01-20 19:00 UTC at 48.15 N, 17.11 E, 150 m, and the points on a 1000-point chart
// rotated by 30 degrees and flipped horizontally.
struct Reference {
  // RA in hours; declination, altitude and azimuth in degrees; x and y in canvas points.
  int id;
  double ra, dec, alt, az, x, y;
};
const Reference kStars[] = {
    {32349, 6.770438370, -16.75005714, 16.03654464, 140.38670164, 169.854, 377.307},
    {91262, 18.628693458, 38.80296088, 3.16320308, 331.51830257, 852.505, 716.170},
    {27989, 5.941501178, 7.41106791, 43.13473478, 141.36327602, 292.166, 418.704},
    {24436, 5.261814499, -8.17507676, 31.67422246, 159.93280147, 287.028, 321.721},
    {11767, 3.048567872, 89.37067347, 48.75451090, 359.73612294, 598.986, 669.639},
    {24608, 5.308125794, 46.02365974, 77.68883028, 93.27923801, 447.636, 526.360},
};
const Reference kBodies[] = {
    {11, 3.995502599, 23.70192019, 65.50852531, 184.05911383, 448.983, 395.124},
    {5, 2.290713296, 12.60063478, 47.77624741, 221.95041875, 541.634, 303.292},
    {7, 3.115824005, 17.21079997, 56.71031549, 206.83111954, 491.237, 341.720},
};

TEST(SkyCatalogue, PlacesMatchAstropyOnTheSkyAndTheChart) {
  auto c = realCatalogue();
  c->applyPlaces(c->computePlaces(1705777200, 48.15, 17.11, 150));
  MapProjection chart;
  chart.canvasSide = 1000;
  // The reference points belong to a chart turned by 30 degrees and flipped horizontally, so the
  // projection is set up the same way.
  chart.rotation = 30;
  chart.flipHorizontally = -1;
  auto check = [&](const MapEntry *e, const Reference &r) {
    ASSERT_TRUE(e) << r.id;
    SCOPED_TRACE(e->name.toStdString());
    // RA is multiplied by 15 so both places are in degrees, and azimuth and altitude go in as
    // longitude and latitude. Each check allows one arcsecond, and one point on the canvas.
    EXPECT_LT(separation(e->ra * 15, e->dec, r.ra * 15, r.dec), 1.0);
    EXPECT_LT(separation(e->az, e->alt, r.az, r.alt), 1.0);
    const QPointF at = chart.toCanvas(e->alt, e->az);
    EXPECT_LT(std::hypot(at.x() - r.x, at.y() - r.y), 1.0);
  };
  for (const Reference &r : kStars)
    check(find(c->stars, r.id), r);
  for (const Reference &r : kBodies)
    check(find(c->solarsys, r.id), r);
  // Puts back the shared catalogue's places for the observer that loading used.
  c->applyPlaces(c->computePlaces(1705777200, 0, 0, 0));
}

TEST(SkyCatalogue, PlacesOfTheBatchEqualSingleUpdates) {
  auto c = realCatalogue();
  const SkyPlaces places = c->computePlaces(1705777200, -33.9, 18.4, 10);
  c->applyPlaces(places);
  for (const std::vector<MapEntry> *list : {&c->stars, &c->dsos, &c->milkyway[3]})
    for (size_t k = 0; k < list->size(); k += 997) {
      // A copy, so placing it alone leaves the shared entry as the batch wrote it.
      MapEntry single = (*list)[k];
      single.updateStar(-33.9, 18.4, 10, 1705777200);
      EXPECT_DOUBLE_EQ(single.alt, (*list)[k].alt);
      EXPECT_DOUBLE_EQ(single.az, (*list)[k].az);
    }
  // The last body is placed through updatePlanet, and both its apparent RA and its J2000
  // declination must match the batch.
  MapEntry moon = c->solarsys.back();
  moon.updatePlanet(-33.9, 18.4, 10, 1705777200);
  EXPECT_DOUBLE_EQ(moon.ra, c->solarsys.back().ra);
  EXPECT_DOUBLE_EQ(moon.j2kDec, c->solarsys.back().j2kDec);
  c->applyPlaces(c->computePlaces(1705777200, 0, 0, 0));
}

TEST(MapProjection, RoundTripThroughTheCanvas) {
  struct Case {
    double side, rotation, flipH, flipV;
  } cases[] = {{1024, 0, 1, 1}, {4096, 37.5, -1, 1}, {512, 345, 1, -1}, {8000, 180, -1, -1}};
  for (const Case &c : cases) {
    MapProjection p{c.side, c.rotation, c.flipH, c.flipV};
    for (double alt : {89.9, 60.0, 12.5, 0.0, -5.0})
      for (double az : {0.5, 45.0, 90.0, 179.0, 270.0, 359.5}) {
        double alt2, az2;
        MapProjection::unproject(p.toProjection(p.toCanvas(alt, az)), alt2, az2);
        EXPECT_NEAR(alt2, alt, 1e-9);
        // Azimuths are compared modulo 360, so 359.5 and -0.5 count as equal.
        EXPECT_NEAR(std::remainder(az2 - az, 360), 0, 1e-9) << alt << " " << az;
      }
  }
  // The orientation seen looking up: with no rotation or flips, north is below the zenith and
  // east to its right; the horizon is 90/210 of the side from the middle.
  MapProjection plain{1050, 0, 1, 1};
  // Side 1050 puts the middle at 525. 90/210 of 1050 is 450, so the north horizon lies at y = 975.
  EXPECT_NEAR(plain.toCanvas(0, 0).y(), 525 + 450, 1e-9);
  EXPECT_NEAR(plain.toCanvas(0, 90).x(), 525 + 450, 1e-9);
  MapProjection turned{1050, 90, 1, 1};  // a quarter turn clockwise brings north to the left
  EXPECT_NEAR(turned.toCanvas(0, 0).x(), 525 - 450, 1e-9);
}
