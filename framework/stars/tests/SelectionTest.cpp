// Choosing guide stars and measuring drift, on hand-made detections and on simulated frames
// whose stars were moved by a known amount.
#include <gtest/gtest.h>

#include <cmath>

#include "SimulatedSky.h"
#include "indigo/stars/frame_drift.h"
#include "indigo/stars/selection.h"

using namespace velmora::stars;

namespace {

indigo_star_detection star(double x, double y, double flux, bool saturated = false) {
  return {x, y, flux, 3, flux / 20, saturated};
}

}  // namespace

TEST(ChooseStars, KeepsBrightUnsaturatedLoneStarsInsideTheAreas) {
  // Brightest first, as the finder gives them.
  const indigo_star_detection found[] = {
      star(500, 400, 90000, true),  // saturated
      star(5, 300, 80000),          // at the edge
      star(300, 300, 70000),        // a bright neighbour 10 px away
      star(310, 300, 60000),
      star(700, 200, 50000),
      star(100, 600, 40000),
      star(900, 900, 30000),
      star(707, 203, 1000),         // faint companion of (700, 200): no matter
  };
  const int n = int(std::size(found));
  struct Case {
    const char *what;
    SelectionRules rules;
    std::vector<Point> expect;
  } cases[] = {
      {"best three", {8, 0, {}, {}, 3}, {{700, 200}, {100, 600}, {900, 900}}},
      {"edge clipping", {8, 100, {}, {}, 5}, {{700, 200}}},
      {"include area", {8, 0, {600, 100, 400, 900}, {}, 5}, {{700, 200}, {900, 900}}},
      {"exclude area", {8, 0, {}, {600, 100, 200, 200}, 2}, {{100, 600}, {900, 900}}},
      {"small radius separates the pair", {4, 10, {}, {}, 2}, {{300, 300}, {310, 300}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto chosen = choose_stars(found, n, 1000, 1000, c.rules);
    ASSERT_EQ(chosen.size(), c.expect.size());
    for (size_t i = 0; i < chosen.size(); ++i) {
      EXPECT_EQ(chosen[i].x, c.expect[i].x);
      EXPECT_EQ(chosen[i].y, c.expect[i].y);
    }
  }
}

TEST(SelectionDrift, FollowsStarsAndAveragesTheirDrift) {
  using velmora::test::simulated_sky;
  const double dx = 2.37, dy = -1.61;
  auto a = simulated_sky(640, 480, 40, 7);
  auto b = simulated_sky(640, 480, 40, 7, dx, dy, 99);
  indigo_star_detection found[40];
  int n = 0;
  ASSERT_EQ(indigo_find_stars(INDIGO_RAW_MONO16, a.pixels.data(), a.width, a.height, 40, found, &n), INDIGO_OK);
  auto chosen = choose_stars(found, n, a.width, a.height, {10, 0, {}, {}, 5});
  ASSERT_EQ(chosen.size(), 5u);
  std::vector<Point> reference;
  for (const auto &s : chosen) reference.push_back({s.x, s.y});

  auto now = follow_stars(INDIGO_RAW_MONO16, b.pixels.data(), b.width, b.height, 10, reference);
  for (const auto &f : now) EXPECT_TRUE(f.found);
  double mx, my;
  for (bool weighted : {false, true}) {
    ASSERT_TRUE(selection_drift(reference, now, weighted, 3, mx, my));
    EXPECT_NEAR(mx, dx, 0.05);
    EXPECT_NEAR(my, dy, 0.05);
  }
  // A star that jumped (a neighbour taken for it) is left out; lost stars do not count.
  now[1].x += 8;
  now[2].found = false;
  ASSERT_TRUE(selection_drift(reference, now, true, 3, mx, my));
  EXPECT_NEAR(mx, dx, 0.05);
  // Nothing where the stars were: an empty frame.
  std::vector<uint16_t> flat(size_t(a.width) * a.height, 1000);
  now = follow_stars(INDIGO_RAW_MONO16, flat.data(), a.width, a.height, 10, reference);
  EXPECT_FALSE(selection_drift(reference, now, true, 3, mx, my));
}

TEST(FrameDrift, ProfilesAndCentreOfLightFollowTheShift) {
  using velmora::test::simulated_sky;
  auto a = simulated_sky(800, 600, 60, 11);
  auto b = simulated_sky(800, 600, 60, 11, -3.4, 5.2, 77);
  // A hot pixel at the same place in both frames must not pull the match to zero.
  a.pixels[300 * 800 + 400] = b.pixels[300 * 800 + 400] = 60000;
  FrameLight la, lb;
  ASSERT_TRUE(frame_light(INDIGO_RAW_MONO16, a.pixels.data(), a.width, a.height, 4, la));
  ASSERT_TRUE(frame_light(INDIGO_RAW_MONO16, b.pixels.data(), b.width, b.height, 4, lb));
  EXPECT_NEAR(la.background, 1000, 2);
  EXPECT_NEAR(la.noise, 10, 1.5);
  double dx, dy;
  ASSERT_TRUE(profile_shift(la, lb, 50, dx, dy));
  EXPECT_NEAR(dx, -3.4, 0.15);
  EXPECT_NEAR(dy, 5.2, 0.15);
  // The centre of light moves with the stars (stars near the edge come and go: loosely).
  EXPECT_NEAR(lb.centroid_x - la.centroid_x, -3.4, 0.5);
  EXPECT_NEAR(lb.centroid_y - la.centroid_y, 5.2, 0.5);

  // A frame with no light has no centre and no match.
  std::vector<uint16_t> flat(a.pixels.size(), 1000);
  FrameLight none;
  EXPECT_FALSE(frame_light(INDIGO_RAW_MONO16, flat.data(), a.width, a.height, 4, none));
  EXPECT_FALSE(profile_shift(la, none, 50, dx, dy));
  // Frames of another size do not match.
  FrameLight small;
  ASSERT_TRUE(frame_light(INDIGO_RAW_MONO16, a.pixels.data(), 400, 300, 4, small));
  EXPECT_FALSE(profile_shift(la, small, 50, dx, dy));
}
