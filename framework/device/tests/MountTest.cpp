/*
 * Exercises the mount simulator over the bus: each test loads the driver, connects the device and
 * waits for MOUNT_EQUATORIAL_COORDINATES before it runs. It then sends coordinate, park, sync or
 * polar-error requests and waits on property states. Results are checked both in the values the
 * device reports and in the shared velmora::sim::Observatory snapshot of the simulated sky. The
 * ra, dec and slew helpers wrap the equatorial property, and slew waits for a newer update that is
 * no longer busy.
 */
#include <cmath>

#include "BusClient.h"
#include "BusFixture.h"
#include "indigo/sim/observatory.h"

namespace {

const std::string kMount = "Mount Simulator";

// Maps an hour difference into [-12, 12) so RA compares correctly across the 0/24 wrap; the second
// fmod is needed because std::fmod keeps the sign of a negative input. Example: 23.8 → fmod(35.8,
// 24) = 11.8 → 35.8 → 11.8 → -0.2.
double wrap12(double h) { return std::fmod(std::fmod(h + 12, 24) + 24, 24) - 12; }

class MountTest : public DriverTest {
protected:
  // The order matters: the base starts the bus, the driver is loaded, and the device is connected
  // before the coordinates property is awaited. A failed ASSERT here skips the test body.
  void SetUp() override {
    DriverTest::SetUp();
    load("indigo_mount_simulator");
    ASSERT_TRUE(client.connect(kMount));
    ASSERT_TRUE(client.wait_has(kMount, "MOUNT_EQUATORIAL_COORDINATES"));
  }
  double ra() { return client.number(kMount, "MOUNT_EQUATORIAL_COORDINATES", "RA"); }
  double dec() { return client.number(kMount, "MOUNT_EQUATORIAL_COORDINATES", "DEC"); }
  // Records the update count before sending, so a stale non-busy state from an earlier update
  // cannot satisfy the wait at once. Returns true for any finished state, ALERT included, so
  // callers check the state themselves.
  bool slew(double ra, double dec) {
    int n = client.updates(kMount, "MOUNT_EQUATORIAL_COORDINATES");
    client.numbers(kMount, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", dec}});
    return client.until([&] {
      return client.updates(kMount, "MOUNT_EQUATORIAL_COORDINATES") > n &&
             client.state(kMount, "MOUNT_EQUATORIAL_COORDINATES") != INDIGO_BUSY_STATE;
    });
  }
  velmora::test::BusClient client;
};

} // namespace

TEST_F(MountTest, SlewIsBusyUntilArrivalThenTracksThere) {
  double ra0 = ra(), dec0 = dec();
  // Target is 0.4 h east, wrapped into [0, 24), and 3 degrees north.
  double target_ra = std::fmod(ra0 + 0.4 + 24, 24), target_dec = dec0 + 3;
  int n = client.updates(kMount, "MOUNT_EQUATORIAL_COORDINATES");
  client.numbers(kMount, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", target_ra}, {"DEC", target_dec}});
  ASSERT_TRUE(client.wait_state(kMount, "MOUNT_EQUATORIAL_COORDINATES", INDIGO_BUSY_STATE));
  // Waiting for more than three further updates after BUSY puts the reading in the middle of the
  // slew, so dec should lie strictly between start and target.
  ASSERT_TRUE(client.until([&] { return client.updates(kMount, "MOUNT_EQUATORIAL_COORDINATES") > n + 3; }));
  // On the way: strictly between start and target.
  double mid = dec();
  EXPECT_GT(mid, dec0);
  EXPECT_LT(mid, target_dec);
  ASSERT_TRUE(client.wait_state(kMount, "MOUNT_EQUATORIAL_COORDINATES", INDIGO_OK_STATE));
  // Compared through wrap12 so that, for example, 23.9999999 h and 0.0 h count as equal.
  EXPECT_NEAR(wrap12(ra() - target_ra), 0, 1e-6);
  EXPECT_NEAR(dec(), target_dec, 1e-6);
  // The observatory snapshot is the simulated sky; it must agree with what the device reports
  // after a normal slew.
  auto obs = velmora::sim::Observatory::instance().get();
  EXPECT_TRUE(obs.mount);
  EXPECT_NEAR(wrap12(obs.ra_hours - target_ra), 0, 1e-6);
  // Horizontal coordinates follow; LST is published.
  EXPECT_GT(client.number(kMount, "MOUNT_HORIZONTAL_COORDINATES", "ALT"), 0);
  EXPECT_GE(client.number(kMount, "MOUNT_LST_TIME", "TIME"), 0);
}

// RA 25 h, altitude 95° and latitude -100° are each out of range and must end in ALERT without
// moving the mount. Parking then goes BUSY → OK at dec 90 with tracking off.
TEST_F(MountTest, RefusesBadCoordinatesAndGotoWhileParked) {
  double ra0 = ra();
  client.numbers(kMount, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", 25}, {"DEC", 10}});
  ASSERT_TRUE(client.wait_state(kMount, "MOUNT_EQUATORIAL_COORDINATES", INDIGO_ALERT_STATE));
  EXPECT_NEAR(ra(), ra0, 0.01);
  client.numbers(kMount, "MOUNT_HORIZONTAL_COORDINATES", {{"ALT", 95}, {"AZ", 10}});
  ASSERT_TRUE(client.wait_state(kMount, "MOUNT_HORIZONTAL_COORDINATES", INDIGO_ALERT_STATE));
  client.numbers(kMount, "GEOGRAPHIC_COORDINATES", {{"LATITUDE", -100}});
  ASSERT_TRUE(client.wait_state(kMount, "GEOGRAPHIC_COORDINATES", INDIGO_ALERT_STATE));

  client.switches(kMount, "MOUNT_PARK", {{"PARKED", true}});
  ASSERT_TRUE(client.wait_state(kMount, "MOUNT_PARK", INDIGO_BUSY_STATE));
  ASSERT_TRUE(client.wait_state(kMount, "MOUNT_PARK", INDIGO_OK_STATE));
  EXPECT_NEAR(dec(), 90, 1e-6);
  EXPECT_TRUE(client.sw(kMount, "MOUNT_TRACKING", "OFF"));
  // slew returns true because the refused request ends in ALERT, not BUSY; the next two checks
  // tell refusal apart from success.
  EXPECT_TRUE(slew(ra0, 20));
  EXPECT_EQ(client.state(kMount, "MOUNT_EQUATORIAL_COORDINATES"), INDIGO_ALERT_STATE);
  EXPECT_NEAR(dec(), 90, 1e-6);
}

// With SYNC selected, new coordinates change only the reported position: dec reads 10 while the
// observatory's dec_deg stays as before.
TEST_F(MountTest, SyncMovesTheReportedPlaceNotTheSky) {
  auto before = velmora::sim::Observatory::instance().get();
  client.switches(kMount, "MOUNT_ON_COORDINATES_SET", {{"SYNC", true}});
  ASSERT_TRUE(slew(std::fmod(ra() + 1, 24), 10));
  EXPECT_EQ(client.state(kMount, "MOUNT_EQUATORIAL_COORDINATES"), INDIGO_OK_STATE);
  EXPECT_NEAR(dec(), 10, 1e-6);
  auto after = velmora::sim::Observatory::instance().get();
  EXPECT_NEAR(after.dec_deg, before.dec_deg, 1e-6);
}

TEST_F(MountTest, PolarAxisErrorSeparatesTheAxesFromTheSky) {
  client.numbers(kMount, "MOUNT_SIMULATION_POLAR_ERROR", {{"ALT_ERROR", 30}, {"AZ_ERROR", 0}});
  // Waits for the echoed error so the slew below is made with it in effect.
  ASSERT_TRUE(client.until([&] { return client.number(kMount, "MOUNT_SIMULATION_POLAR_ERROR", "ALT_ERROR") == 30; }));
  // Pointing at the meridian, an altitude error shows up as a declination error of the same size.
  double lst = client.number(kMount, "MOUNT_LST_TIME", "TIME");
  // RA equal to the local sidereal time puts the target on the meridian (hour angle 0). The offset
  // is compared in arcminutes, 30 ± 3, between the sky and the reported dec.
  ASSERT_TRUE(slew(lst, 20));
  auto obs = velmora::sim::Observatory::instance().get();
  EXPECT_NEAR(std::fabs(obs.dec_deg - dec()) * 60, 30, 3);
}
