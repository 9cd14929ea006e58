// The arithmetic of the guider between frames: drift in every detection mode on frames moved by
// a known amount, the calibration's axes through turns, mirror images and a meridian flip, the
// controller's rules, the dither offsets and the settle rule.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "SimulatedSky.h"
#include "indigo/agent/guiding.h"

using namespace velmora::guiding;

TEST(DriftDetector, MeasuresAKnownShiftInEveryModeAndLosesAFlatFrame) {
  const int w = 400, h = 300;
  const auto ref = velmora::test::simulated_sky(w, h, 25, 7);
  const auto moved = velmora::test::simulated_sky(w, h, 25, 7, 1.3, -0.7, 99);
  const auto flat = velmora::test::simulated_sky(w, h, 0, 7, 0, 0, 98);
  struct Case {
    Detection mode;
    int count;
    double tolerance;
  } cases[] = {{Detection::Selection, 1, 0.05},
               {Detection::WeightedSelection, 4, 0.05},
               {Detection::Centroid, 1, 0.05},
               {Detection::Donuts, 1, 0.1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.mode));
    DriftDetector det;
    DriftDetector::Options o;
    o.mode = c.mode;
    o.rules.count = c.count;
    std::string why;
    ASSERT_TRUE(det.set_reference(ref.pixels.data(), w, h, o, {}, why)) << why;
    EXPECT_EQ(det.reference().size(), size_t(c.count));
    Drift d = det.measure(moved.pixels.data(), w, h);
    ASSERT_TRUE(d.found);
    EXPECT_NEAR(d.dx, 1.3, c.tolerance);
    EXPECT_NEAR(d.dy, -0.7, c.tolerance);
    EXPECT_GT(d.snr, 5);
    // Clouds: nothing to measure, and then the stars are found again where they were.
    EXPECT_FALSE(det.measure(flat.pixels.data(), w, h).found);
    EXPECT_TRUE(det.measure(moved.pixels.data(), w, h).found);
    DriftDetector none;
    EXPECT_FALSE(none.set_reference(flat.pixels.data(), w, h, o, {}, why));
  }
}

TEST(CalibrationAxes, DriftComesBackAsTheErrorsThatMadeItThroughTurnsMirrorsAndFlips) {
  struct Case {
    double west_angle;  // where a west pulse moves the stars
    double turn;        // where a north pulse moves them, from there (the sign differs in a mirror image)
    int side_now;
    bool flip_reverses_dec;
    double ra_sign, dec_sign;  // expected sign of the errors read back
  } cases[] = {
      {180, -90, 1, true, 1, 1},   {210, -90, 1, true, 1, 1},   {37, 90, 1, true, 1, 1},
      {180, -90, -1, true, -1, -1}, {180, -90, -1, false, -1, 1}, {180, -90, 0, true, 1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.west_angle << " " << c.turn << " side " << c.side_now << " flip " << c.flip_reverses_dec);
    const double rw = c.west_angle * M_PI / 180, rn = (c.west_angle + c.turn) * M_PI / 180;
    // West at 4 px/s, north at 6 px/s, 1.5 px of Dec play; calibrated on the east side at Dec 0.
    Calibration cal = calibrate({12 * std::cos(rw), 12 * std::sin(rw), 3}, {18 * std::cos(rn), 18 * std::sin(rn), 3}, 1.5, 1, 0);
    ASSERT_TRUE(cal.valid);
    EXPECT_NEAR(cal.speed_ra, 4, 1e-9);
    EXPECT_NEAR(cal.speed_dec, 6, 1e-9);
    EXPECT_EQ(cal.backlash, 1.5);
    Axes a = axes_for(cal, {c.side_now, 60, c.flip_reverses_dec});
    EXPECT_NEAR(a.speed_ra, 2, 1e-9);  // cos 60
    EXPECT_NEAR(a.speed_dec, 6, 1e-9);
    // Stars 2 px west-wards and 0.5 px south-wards of where a calibration-time pulse takes them.
    const double dx = 2 * std::cos(rw) - 0.5 * std::cos(rn), dy = 2 * std::sin(rw) - 0.5 * std::sin(rn);
    double ra, dec;
    to_axes(a, dx, dy, ra, dec);
    EXPECT_NEAR(ra, 2 * c.ra_sign, 1e-9);
    EXPECT_NEAR(dec, -0.5 * c.dec_sign, 1e-9);
  }
}

TEST(Controller, PulsesFollowTheDeadZoneLimitsDecModeAndBacklashRules) {
  Axes axes;
  axes.speed_ra = 2;
  axes.speed_dec = 4;
  ControllerSettings base;
  base.min_error = 0.2;
  base.min_pulse = 0.05;
  base.max_pulse = 1;
  struct Case {
    const char *what;
    ControllerSettings s;
    std::vector<std::pair<double, double>> errors;  // fed in order; the last one's pulses are checked
    double ra, dec;
  } cases[] = {
      {"west error takes an east pulse, north error a south one", base, {{1, 2}}, 0.5, 0.5},
      {"inside the dead zone", base, {{0.15, -0.19}}, 0, 0},
      {"shorter than the shortest pulse", [&] { auto s = base; s.aggressivity_ra = 0.05; return s; }(), {{1, 0}}, 0, 0},
      {"longest pulse", base, {{5, -9}}, 1, -1},
      {"north only drops south pulses", [&] { auto s = base; s.dec_mode = DecMode::North; return s; }(), {{0, 2}}, 0, 0},
      {"south only keeps them", [&] { auto s = base; s.dec_mode = DecMode::South; return s; }(), {{0, 2}}, 0, 0.5},
      {"no Dec", [&] { auto s = base; s.dec_mode = DecMode::None; return s; }(), {{0, -2}}, 0, 0},
      {"turning Dec adds the play", [&] { auto s = base; s.dec_backlash = true; return s; }(), {{0, 2}, {0, -2}}, 0, -0.5 - 0.25},
      {"the same way does not", [&] { auto s = base; s.dec_backlash = true; return s; }(), {{0, 2}, {0, 2}}, 0, 0.5},
      {"integral of a steady error", [&] { auto s = base; s.aggressivity_ra = 0.5; s.i_gain_ra = 0.5; s.stack = 2; return s; }(),
       {{0.4, 0}, {0.8, 0}}, (0.5 * 0.8 + 0.5 * 0.6) / 2, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Controller ctl;
    Pulses p;
    for (auto [ra, dec] : c.errors) p = ctl.step(c.s, axes, 1.0, ra, dec);
    EXPECT_NEAR(p.ra, c.ra, 1e-9);
    EXPECT_NEAR(p.dec, c.dec, 1e-9);
  }
  // A dither's jump is corrected but not summed into the integral.
  ControllerSettings s = base;
  s.aggressivity_ra = 0.5;
  s.i_gain_ra = 0.5;
  s.stack = 3;
  Controller ctl;
  ctl.step(s, axes, 0, 0.4, 0);
  EXPECT_NEAR(ctl.step(s, axes, 0, 3, 0, false).ra, (0.5 * 3 + 0.5 * 0.4) / 2, 1e-9);
  EXPECT_NEAR(ctl.step(s, axes, 0, 0.4, 0).ra, (0.5 * 0.4 + 0.5 * 0.4) / 2, 1e-9);
}

TEST(Dithering, SpiralStepsStayInsideTheAmountAndSettlingNeedsFramesInARow) {
  Ditherer d;
  std::set<std::pair<double, double>> seen;
  for (int i = 0; i < 24; ++i) {
    auto p = d.next(DitherStrategy::Spiral, 6);
    if (i == 0) {
      EXPECT_EQ(p.x, 3.0);
      EXPECT_EQ(p.y, 0.0);
    }
    EXPECT_LE(std::fabs(p.x), 6);
    EXPECT_LE(std::fabs(p.y), 6);
    seen.insert({p.x, p.y});
  }
  EXPECT_EQ(seen.size(), 24u);  // two rings, every point once
  for (auto s : {DitherStrategy::Random, DitherStrategy::RandomizedSpiral})
    for (int i = 0; i < 50; ++i) {
      auto p = d.next(s, 2);
      EXPECT_LE(std::fabs(p.x), 2);
      EXPECT_LE(std::fabs(p.y), 2);
    }

  Settle settle;
  settle.start(0.2, 0.4, 0.2, 2);
  EXPECT_NEAR(settle.limit_ra(), 0.4, 1e-12);  // 1.5 x RMSE + half the dead zone
  EXPECT_NEAR(settle.limit_dec(), 0.7, 1e-12);
  EXPECT_FALSE(settle.add(3, 0));
  EXPECT_FALSE(settle.add(0.3, 0.6));
  EXPECT_FALSE(settle.add(0.5, 0));   // one frame out starts the count again
  EXPECT_FALSE(settle.add(0.1, 0.1));
  EXPECT_TRUE(settle.add(-0.3, -0.6));
  // A guider that saw no error at all before the dither can still settle.
  settle.start(0, 0, 0, 1);
  EXPECT_TRUE(settle.add(0.05, -0.05));
}
