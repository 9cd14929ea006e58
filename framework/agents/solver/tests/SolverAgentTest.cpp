// The astrometry agent driven through the bus as a client would, with the simulated observatory:
// uploads and the imager agent's frames solved, sync and centring through the mount agent, and
// polar alignment on a mount whose axis is off the pole.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "BusClient.h"
#include "BusFixture.h"
#include "indigo/indigo_novas.h"
#include "indigo/sim/image_writers.h"
#include "indigo/sim/observatory.h"
#include "indigo/sim/sky_renderer.h"
#include "indigo/solver/plate_solver.h"

namespace {

// Device names exactly as the agents and simulators publish them on the bus; every property lookup
// and selection below matches on these strings.
const std::string kAgent = "Astrometry Agent";
const std::string kImager = "Imager Agent";
const std::string kMountAgent = "Mount Agent";
const std::string kCamera = "CCD Imager Simulator";
const std::string kMount = "Mount Simulator";

// Spherical law of cosines on two equatorial positions, RA in hours (times 15 gives degrees) and
// Dec in degrees. The clamp keeps rounding from pushing the cosine just past ±1 for nearly equal
// points, which would make acos return NaN. Example: RA 0 h and 1 h at Dec 0 give cos 15° and a
// result of 54000 arcsec.
double separation_arcsec(double ra1_h, double dec1, double ra2_h, double dec2) {
  const double k = M_PI / 180, a1 = ra1_h * 15 * k, a2 = ra2_h * 15 * k, d1 = dec1 * k, d2 = dec2 * k;
  const double c = std::sin(d1) * std::sin(d2) + std::cos(d1) * std::cos(d2) * std::cos(a1 - a2);
  return std::acos(std::clamp(c, -1.0, 1.0)) / k * 3600;
}

// True as soon as any index family is installed; SetUp skips the astrometry tests when this is
// false.
bool have_indexes() {
  for (const auto &f : velmora::solver::index_families())
    if (f.installed) return true;
  return false;
}

// The function-local static loads the catalogue once, on the first call, and every later render
// shares that one instance.
std::shared_ptr<const velmora::sim::StarCatalog> catalog() {
  static auto cat = velmora::sim::StarCatalog::load(std::string(VELMORA_SOURCE_DIR) + "/resources/sky/stars_v105.txt.gz");
  return cat;
}

// A 2 x 1.5 degree field rendered and written as FITS.
std::vector<uint8_t> field_fits(double ra, double dec, double angle, double mag_limit = 12) {
  // Sensor size, pixel size and focal length set the scale: 5.2 µm over 300 mm is 1.733e-5 rad,
  // about 3.575 arcsec or 0.000993 degrees per pixel, so 2000 x 1500 pixels cover roughly 2 x 1.5
  // degrees. The upload test hints exactly this scale.
  velmora::sim::RenderParams p;
  p.width = p.sensor_width = 2000;
  p.height = p.sensor_height = 1500;
  p.pixel_size_um = 5.2;
  p.focal_length_mm = 300;
  p.ra_hours = ra, p.dec_deg = dec, p.angle_deg = angle;
  p.exposure_s = 2;
  // Only stars brighter than this magnitude are drawn; the "no stars" case passes -5 to leave the
  // field empty.
  p.mag_limit = mag_limit;
  std::vector<uint16_t> px;
  velmora::sim::SkyRenderer(catalog()).render(p, px);
  return velmora::sim::encode_fits({p.width, p.height, 16, px.data()}, {});
}

// Stars where the sky has none: a blind solve finds nothing to match.
std::vector<uint8_t> false_stars_fits() {
  // Flat background of 1000 with 400 Gaussian spots at random places. The fixed seed gives the
  // same image on every run, and the 10-pixel margin keeps each 9 x 9 stamp (offsets -4 to 4)
  // inside the frame.
  const int w = 2000, h = 1500;
  std::vector<uint16_t> px(size_t(w) * h, 1000);
  std::mt19937 rng(11);
  for (int s = 0; s < 400; ++s) {
    const int cx = 10 + int(rng() % (w - 20)), cy = 10 + int(rng() % (h - 20));
    // Peaks run from 2000 to 31999 above the background; at the stamp corner (4, 4) the factor
    // exp(-32/3) is about 2e-5, so the spot fades to nothing at its edge.
    const double peak = 2000 + rng() % 30000;
    for (int y = -4; y <= 4; ++y)
      for (int x = -4; x <= 4; ++x)
        px[size_t(cy + y) * w + size_t(cx + x)] += uint16_t(peak * std::exp(-(x * x + y * y) / 3.0));
  }
  return velmora::sim::encode_fits({w, h, 16, px.data()}, {});
}

class SolverAgentTest : public DriverTest {
protected:
  // The skip comes before DriverTest::SetUp, so nothing is loaded when there are no indexes. The
  // wait for the WCS property confirms the agent has finished defining its properties.
  void SetUp() override {
    if (!have_indexes()) GTEST_SKIP() << "no astrometry index files (astrometry-data-tycho2-10-19)";
    DriverTest::SetUp();
    load("indigo_agent_astrometry");
    ASSERT_TRUE(client.wait_has(kAgent, "AGENT_PLATESOLVER_WCS"));
  }

  // Sends a single-item BLOB change to the agent's image property, which starts a solve. The
  // const_cast is only there because the call takes void pointers; `bytes` must still exist when
  // the call is made.
  void upload(const std::vector<uint8_t> &bytes, const char *format) {
    const char *items[] = {"IMAGE"};
    void *values[] = {const_cast<uint8_t *>(bytes.data())};
    const long sizes[] = {long(bytes.size())};
    const char *formats[] = {format};
    indigo_change_blob_property(&client.client, kAgent.c_str(), "AGENT_PLATESOLVER_IMAGE", 1, items, values, sizes,
                                formats, nullptr);
  }

  // Waits until the process ended (started after `before` updates); returns its final state.
  indigo_property_state finished(int before, double seconds = 120) {
    // Both conditions are needed. The state is often already non-busy from an earlier process, so
    // the update count must first move past `before`. The result of the wait is not checked: on a
    // timeout the state is returned as it is, and a caller expecting OK or ALERT then fails
    // instead of hanging.
    client.until([&] {
      return client.updates(kAgent, "AGENT_START_PROCESS") > before &&
             client.state(kAgent, "AGENT_START_PROCESS") != INDIGO_BUSY_STATE;
    }, seconds);
    return client.state(kAgent, "AGENT_START_PROCESS");
  }

  indigo_property_state run(const char *process, double seconds = 180) {
    // The count is read before the switch, so the update that the switch causes is counted as part
    // of this process.
    const int before = client.updates(kAgent, "AGENT_START_PROCESS");
    client.switches(kAgent, "AGENT_START_PROCESS", {{process, true}});
    return finished(before, seconds);
  }

  void hints(std::vector<std::pair<const char *, double>> items) {
    client.numbers(kAgent, "AGENT_PLATESOLVER_HINTS", items);
    // Waits only for the last item, on the assumption that all items arrive in one update. The
    // exact double comparison depends on the value coming back unchanged, as with RADIUS 5.
    const auto [name, value] = items.back();
    ASSERT_TRUE(client.until([&] { return client.number(kAgent, "AGENT_PLATESOLVER_HINTS", name) == value; }));
  }

  // The observatory: mount and camera simulators behind the mount and imager agents, related to
  // the solver; the camera sees 2.4 x 1.8 degrees.
  void observatory() {
    // Mount and camera simulators, each with its agent; the selection lists used below fill in
    // only after these drivers attach.
    for (const char *d : {"indigo_mount_simulator", "indigo_ccd_simulator", "indigo_agent_mount", "indigo_agent_imager"})
      load(d);
    choose(kMountAgent, "FILTER_MOUNT_LIST", kMount);
    // A site whose meridian crosses the Milky Way in Cygnus now, so every frame has stars enough
    // whenever the test runs.
    const double lon = std::remainder((20.7 - indigo_lst(nullptr, 0)) * 15, 360);
    client.numbers(kMountAgent, "GEOGRAPHIC_COORDINATES", {{"LATITUDE", 50}, {"LONGITUDE", lon}, {"ELEVATION", 300}});
    // The mount's own LST within 0.05 h (3 minutes) of 20.7 shows the site change has taken effect
    // before anything is pointed.
    ASSERT_TRUE(client.until([&] { return std::fabs(client.number(kMount, "MOUNT_LST_TIME", "TIME") - 20.7) < 0.05; }));
    choose(kImager, "FILTER_CCD_LIST", kCamera);
    ASSERT_TRUE(client.wait_has(kImager, "CCD_LENS"));
    // The scale check in SolvesTheImagerAgentsFrames uses 5.2 µm over 200 mm for this setting of
    // 20.
    client.numbers(kImager, "CCD_LENS", {{"FOCAL_LENGTH", 20}});
    ASSERT_TRUE(client.until([&] { return client.number(kImager, "CCD_LENS", "FOCAL_LENGTH") == 20; }));
    // The related-agent list fills in asynchronously; this waits until at least two entries exist
    // so both names can be switched on.
    ASSERT_TRUE(client.until([&] {
      return client.item_count(kAgent, "FILTER_RELATED_AGENT_LIST") >= 2;
    }));
    client.switches(kAgent, "FILTER_RELATED_AGENT_LIST", {{kImager.c_str(), true}, {kMountAgent.c_str(), true}});
    // Both agents are switched on in one request, so the wait checks the mount agent alone.
    ASSERT_TRUE(client.until([&] { return client.sw(kAgent, "FILTER_RELATED_AGENT_LIST", kMountAgent.c_str()); }));
    client.numbers(kAgent, "AGENT_PLATESOLVER_EXPOSURE", {{"EXPOSURE", 2}});
    client.numbers(kAgent, "AGENT_PLATESOLVER_MOUNT_SETTLE_TIME", {{"SETTLE_TIME", 0.2}});
    // The radius hint limits the search around the hinted position; run-based tests give no scale
    // hint, which leaves the scale to the camera and lens.
    hints({{"RADIUS", 5}});
  }

  // Waits for the device label to appear before selecting it, then for the switch to be on with
  // the list in OK state, which means the agent has attached the device.
  void choose(const std::string &agent, const char *list, const std::string &device) {
    ASSERT_TRUE(client.until([&] {
      auto labels = client.item_labels(agent, list);
      return std::find(labels.begin(), labels.end(), device) != labels.end();
    }));
    client.switches(agent, list, {{device.c_str(), true}});
    ASSERT_TRUE(client.until([&] { return client.sw(agent, list, device.c_str()) && client.state(agent, list) == INDIGO_OK_STATE; }));
  }

  // Slews the mount (through the mount agent) to an hour angle and declination and waits.
  void point(double ha_hours, double dec) {
    ASSERT_TRUE(client.wait_has(kMount, "MOUNT_LST_TIME"));
    // RA equals LST minus hour angle, wrapped into [0, 24). Example: LST 20.7 with ha 0.3 gives
    // 20.4 h, and with ha -0.5 gives 21.2 h. The +24 keeps the argument of fmod positive.
    const double ra = std::fmod(client.number(kMount, "MOUNT_LST_TIME", "TIME") - ha_hours + 24, 24);
    // TRACK makes the coordinate change below a slew that ends in tracking, not a sync.
    client.switches(kMountAgent, "MOUNT_ON_COORDINATES_SET", {{"TRACK", true}});
    client.numbers(kMountAgent, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", dec}});
    // Waits on the simulator's state and on its Dec matching within 1e-6, and allows 120 s for the
    // slew to finish.
    ASSERT_TRUE(client.until([&] {
      return client.state(kMount, "MOUNT_EQUATORIAL_COORDINATES") == INDIGO_OK_STATE &&
             std::fabs(client.number(kMount, "MOUNT_EQUATORIAL_COORDINATES", "DEC") - dec) < 1e-6;
    }, 120));
  }

  // Reads one item of the agent's most recent solution.
  double wcs(const char *item) { return client.number(kAgent, "AGENT_PLATESOLVER_WCS", item); }

  velmora::test::BusClient client;
};

}  // namespace

TEST_F(SolverAgentTest, IndexListsShowWhatIsInstalledAndNameThePackageOfWhatIsNot) {
  ASSERT_TRUE(client.wait_has(kAgent, "AGENT_ASTROMETRY_INDEX_41XX"));
  EXPECT_EQ(client.item_count(kAgent, "AGENT_ASTROMETRY_INDEX_41XX"), 13);
  EXPECT_EQ(client.item_count(kAgent, "AGENT_ASTROMETRY_INDEX_42XX"), 20);
  for (const auto &f : velmora::solver::index_families()) {
    const std::string item = "INDEX_" + std::to_string(f.id);
    // Family ids below 4200 belong to the 41XX list and the rest to 42XX; each switch must match
    // whether its family is installed.
    EXPECT_EQ(client.sw(kAgent, f.id < 4200 ? "AGENT_ASTROMETRY_INDEX_41XX" : "AGENT_ASTROMETRY_INDEX_42XX", item.c_str()),
              f.installed) << item;
  }
  // A family that is not installed stays off, and the alert says which package has it.
  std::string missing;
  // Keeps the last 41XX family that is not installed; the assert below fails the test when every
  // one is installed.
  for (const auto &f : velmora::solver::index_families())
    if (!f.installed && f.id < 4200) missing = "INDEX_" + std::to_string(f.id);
  ASSERT_FALSE(missing.empty());
  client.switches(kAgent, "AGENT_ASTROMETRY_INDEX_41XX", {{missing.c_str(), true}});
  ASSERT_TRUE(client.wait_state(kAgent, "AGENT_ASTROMETRY_INDEX_41XX", INDIGO_ALERT_STATE));
  EXPECT_FALSE(client.sw(kAgent, "AGENT_ASTROMETRY_INDEX_41XX", missing.c_str()));
  bool named = false;
  // Checks the collected events for the package name, since the agent alerts without turning the
  // switch on.
  for (const auto &e : client.take_events()) named |= e.find("astrometry-data-tycho2-0") != std::string::npos;
  EXPECT_TRUE(named);
}

// Uploads in the formats a client sends, then what must end in alert, quickly.
TEST_F(SolverAgentTest, SolvesUploadsAndEndsBadOnesInAlert) {
  const double ra = 5.5881, dec = -5.3911;
  // The hint is off by 0.02 h in RA and -0.3° in Dec, well inside the radius of 3, and gives the
  // scale in degrees per pixel (about 0.000993).
  hints({{"RA", ra + 0.02}, {"DEC", dec - 0.3}, {"SCALE", 5.2 / 300e3 / M_PI * 180}, {"RADIUS", 3}});
  const auto fits = field_fits(ra, dec, 30);
  int before = client.updates(kAgent, "AGENT_START_PROCESS");
  upload(fits, ".fits");
  ASSERT_EQ(finished(before), INDIGO_OK_STATE) << client.messages().back();
  EXPECT_EQ(client.state(kAgent, "AGENT_PLATESOLVER_WCS"), INDIGO_OK_STATE);
  EXPECT_LT(separation_arcsec(wcs("RA"), wcs("DEC"), ra, dec), 5);
  EXPECT_NEAR(wcs("SCALE") / (5.2 / 300e3 / M_PI * 180), 1, 0.005);
  // The solved angle is expected to be 180° from the rendered angle of 30; remainder folds the
  // difference into ±180 before the comparison.
  EXPECT_NEAR(std::remainder(wcs("ANGLE") - 210, 360), 0, 0.1);
  EXPECT_GE(wcs("INDEX"), 4107);

  // One failing input, its hints and the time within which the process must end in alert.
  struct Bad {
    const char *what;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<const char *, double>> hints;
    double within_s;
  };
  std::vector<uint8_t> garbage(4000);
  std::mt19937 rng(3);
  for (auto &b : garbage) b = uint8_t(rng());
  // Random bytes that are not an image, a field with no stars, and a starry frame solved blind: no
  // scale or radius hint and a 2 s CPU limit.
  const std::vector<Bad> bad = {
      {"garbage", garbage, {}, 5},
      {"no stars", field_fits(ra, dec, 0, -5), {}, 10},
      {"blind past the CPU limit", false_stars_fits(), {{"SCALE", 0}, {"RADIUS", 0}, {"CPULIMIT", 2}}, 10},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.what);
    // Hints persist on the agent, so the blind settings stay in force for the abort check that
    // follows.
    if (!b.hints.empty()) hints(b.hints);
    before = client.updates(kAgent, "AGENT_START_PROCESS");
    const auto t0 = std::chrono::steady_clock::now();
    upload(b.bytes, ".fits");
    EXPECT_EQ(finished(before, 60), INDIGO_ALERT_STATE);
    // Time is measured from the upload, so a failure must be reported quickly, not only end in
    // alert.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), b.within_s);
    EXPECT_EQ(client.state(kAgent, "AGENT_PLATESOLVER_WCS"), INDIGO_ALERT_STATE);
  }

  // Abort ends a long blind solve at once.
  hints({{"CPULIMIT", 300}});
  before = client.updates(kAgent, "AGENT_START_PROCESS");
  upload(false_stars_fits(), ".fits");
  // Waits for the solve to be running, then lets it work half a second so the abort interrupts a
  // process that is under way.
  ASSERT_TRUE(client.until([&] { return client.state(kAgent, "AGENT_START_PROCESS") == INDIGO_BUSY_STATE; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto t0 = std::chrono::steady_clock::now();
  client.switches(kAgent, "AGENT_ABORT_PROCESS", {{"ABORT", true}});
  EXPECT_EQ(finished(before, 30), INDIGO_ALERT_STATE);
  // The abort must end the solve within 2 s, far inside the 300 s CPU limit.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2);
}

// The imager agent's frames: taken for SOLVE, and solved as they come when asked to.
TEST_F(SolverAgentTest, SolvesTheImagerAgentsFrames) {
  observatory();
  point(0.3, 42);
  // No scale hint: it comes from the camera's pixels and lens.
  ASSERT_EQ(run("SOLVE"), INDIGO_OK_STATE) << client.messages().back();
  // The simulator's true pointing, against which the solution is judged.
  auto obs = velmora::sim::Observatory::instance().get();
  EXPECT_LT(separation_arcsec(wcs("RA"), wcs("DEC"), obs.ra_hours, obs.dec_deg), 5);
  // 5.2 µm over 200 mm is 2.6e-5 rad, about 5.363 arcsec per pixel; the tolerance is 0.03 arcsec.
  EXPECT_NEAR(wcs("SCALE") * 3600, 5.2 / 200e3 / M_PI * 180 * 3600, 0.03);

  // Every frame of the imager agent, with "solve images" on.
  client.switches(kAgent, "AGENT_PLATESOLVER_SOLVE_IMAGES", {{"ENABLED", true}});
  ASSERT_TRUE(client.until([&] { return client.sw(kAgent, "AGENT_PLATESOLVER_SOLVE_IMAGES", "ENABLED"); }));
  point(-0.5, 48);
  const int before = client.updates(kAgent, "AGENT_START_PROCESS");
  // An exposure started directly on the imager agent; with solving enabled, the agent starts a
  // process for the frame it receives.
  client.numbers(kImager, "CCD_EXPOSURE", {{"EXPOSURE", 2}});
  ASSERT_EQ(finished(before), INDIGO_OK_STATE);
  obs = velmora::sim::Observatory::instance().get();
  EXPECT_LT(separation_arcsec(wcs("RA"), wcs("DEC"), obs.ra_hours, obs.dec_deg), 5);
}

TEST_F(SolverAgentTest, SyncThenCenterTakeOutThePointingError) {
  observatory();
  // From here on the mount's reported position differs from where it really points.
  client.numbers(kMount, "MOUNT_SIMULATION_POINTING_ERROR", {{"RA_ERROR", 25}, {"DEC_ERROR", -18}});
  point(0.5, 38);
  // The hint follows the mount, so the target is where the mount thinks it points.
  const double ra = client.number(kMount, "MOUNT_EQUATORIAL_COORDINATES", "RA");
  const double dec = client.number(kMount, "MOUNT_EQUATORIAL_COORDINATES", "DEC");
  // The agent copies the mount's position into its hints; the wait ensures that copy has happened
  // before SYNC runs.
  ASSERT_TRUE(client.until([&] { return std::fabs(client.number(kAgent, "AGENT_PLATESOLVER_HINTS", "DEC") - dec) < 1e-6; }));
  auto obs = velmora::sim::Observatory::instance().get();
  // Before the sync, the reported and true pointing differ by more than 20 arcmin.
  EXPECT_GT(separation_arcsec(obs.ra_hours, obs.dec_deg, ra, dec), 20 * 60);

  // After SYNC the mount's reported coordinates must agree with its true pointing within 30
  // arcsec.
  ASSERT_EQ(run("SYNC"), INDIGO_OK_STATE) << client.messages().back();
  obs = velmora::sim::Observatory::instance().get();
  EXPECT_LT(separation_arcsec(client.number(kMount, "MOUNT_EQUATORIAL_COORDINATES", "RA"),
                              client.number(kMount, "MOUNT_EQUATORIAL_COORDINATES", "DEC"), obs.ra_hours, obs.dec_deg), 30);
  // The mount agent receives a field width above 2 degrees after the solve.
  EXPECT_TRUE(client.until([&] { return client.number(kMountAgent, "AGENT_MOUNT_FOV", "WIDTH") > 2; }, 10));

  // A new pointing error (the model is off elsewhere too), then centre on the first target.
  client.numbers(kMount, "MOUNT_SIMULATION_POINTING_ERROR", {{"RA_ERROR", -12}, {"DEC_ERROR", 14}});
  // The first target again, given as the hint that CENTER aims for.
  hints({{"RA", ra}, {"DEC", dec}});
  ASSERT_EQ(run("CENTER"), INDIGO_OK_STATE) << client.messages().back();
  obs = velmora::sim::Observatory::instance().get();
  EXPECT_LT(separation_arcsec(obs.ra_hours, obs.dec_deg, ra, dec), 30);

  // A precise goto elsewhere lands on its target too.
  const double goto_ra = std::fmod(ra + 0.4, 24), goto_dec = 44;
  client.numbers(kAgent, "AGENT_PLATESOLVER_GOTO_SETTINGS", {{"RA", goto_ra}, {"DEC", goto_dec}});
  ASSERT_TRUE(client.until([&] { return client.number(kAgent, "AGENT_PLATESOLVER_GOTO_SETTINGS", "DEC") == goto_dec; }));
  ASSERT_EQ(run("PRECISE_GOTO"), INDIGO_OK_STATE) << client.messages().back();
  obs = velmora::sim::Observatory::instance().get();
  EXPECT_LT(separation_arcsec(obs.ra_hours, obs.dec_deg, goto_ra, goto_dec), 30);
}

TEST_F(SolverAgentTest, PolarAlignmentFindsTheAxisErrorAndFollowsTheKnobs) {
  observatory();
  // ALT_ERROR 30 and AZ_ERROR -45; the checks below compare the agent's results in degrees times
  // 60 against these values.
  client.numbers(kMount, "MOUNT_SIMULATION_POLAR_ERROR", {{"ALT_ERROR", 30}, {"AZ_ERROR", -45}});
  point(-0.7, 35);
  // 20 is moved in hour angle between frames, and refraction compensation is off so the result
  // matches the simulated error directly.
  client.numbers(kAgent, "AGENT_PLATESOLVER_PA_SETTINGS", {{"EXPOSURE", 2}, {"HA_MOVE", 20}, {"COMPENSATE_REFRACTION", 0}});
  ASSERT_TRUE(client.until([&] { return client.number(kAgent, "AGENT_PLATESOLVER_PA_SETTINGS", "EXPOSURE") == 2; }));
  ASSERT_EQ(run("CALCULATE_PA_ERROR", 300), INDIGO_OK_STATE) << client.messages().back();
  auto pa = [&](const char *item) { return client.number(kAgent, "AGENT_PLATESOLVER_PA_STATE", item); };
  EXPECT_EQ(client.state(kAgent, "AGENT_PLATESOLVER_PA_STATE"), INDIGO_OK_STATE);
  EXPECT_EQ(pa("STATE"), 6);
  EXPECT_NEAR(pa("ALT_POLAR_ERROR") * 60, 30, 2);
  EXPECT_NEAR(pa("AZ_POLAR_ERROR") * 60, -45, 2);
  // Azimuth error shrinks by the cosine of the 50° latitude: 45 * cos 50° ≈ 28.9, and hypot(30,
  // 28.9) ≈ 41.7 arcmin.
  EXPECT_NEAR(pa("POLAR_ERROR") * 60, std::hypot(30, 45 * std::cos(50 * M_PI / 180)), 3);
  EXPECT_EQ(pa("ALT_CORRECTION_UP"), 0);  // the axis is too high: down
  EXPECT_EQ(pa("AZ_CORRECTION_CW"), 1);   // and west of the pole: clockwise seen from above
  // The process also fills in Dec drift; this checks only that it is non-zero.
  EXPECT_NE(pa("DEC_DRIFT_3"), 0);

  // The user turns the knobs part of the way; one frame tells what is left.
  client.numbers(kMount, "MOUNT_SIMULATION_POLAR_ERROR", {{"ALT_ERROR", -6}, {"AZ_ERROR", 10}});
  // Waits for the simulator to accept the new error before the sleep and the single-frame
  // recalculation.
  ASSERT_TRUE(client.until([&] { return client.number(kMount, "MOUNT_SIMULATION_POLAR_ERROR", "AZ_ERROR") == 10; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the simulator publishes once a second
  // RECALCULATE takes one frame and reports what is left of the error after the knob turns.
  ASSERT_EQ(run("RECALCULATE_PA_ERROR", 120), INDIGO_OK_STATE) << client.messages().back();
  EXPECT_NEAR(pa("ALT_POLAR_ERROR") * 60, -6, 2);
  EXPECT_NEAR(pa("AZ_POLAR_ERROR") * 60, 10, 2);
  // With a negative altitude error the correction is now up, and the azimuth turn reverses.
  EXPECT_EQ(pa("ALT_CORRECTION_UP"), 1);
  EXPECT_EQ(pa("AZ_CORRECTION_CW"), 0);
}

// Without the astap program the ASTAP agent says so and solves nothing, uploads included.
class AstapAgentTest : public DriverTest {};

TEST_F(AstapAgentTest, WithoutTheProgramSaysSoAndSolvesNothing) {
  // Set before the load and removed after it, so the variable is there when the agent is loaded
  // and gone for every later test.
  setenv("VELMORA_ASTAP", "/nonexistent/astap", 1);
  velmora::test::BusClient client;
  load("indigo_agent_astap");
  unsetenv("VELMORA_ASTAP");
  const std::string agent = "ASTAP Agent";
  ASSERT_TRUE(client.wait_has(agent, "AGENT_PLATESOLVER_WCS"));
  // Without the program the agent puts its WCS property in alert.
  ASSERT_TRUE(client.wait_state(agent, "AGENT_PLATESOLVER_WCS", INDIGO_ALERT_STATE));
  auto told = [&] {
    for (const auto &m : client.messages())
      if (m.find("astap program is not installed") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(told());
  std::vector<uint8_t> bytes = field_fits(5.5881, -5.3911, 0);
  const char *items[] = {"IMAGE"};
  // `bytes` is not const here, so no const_cast is needed.
  void *values[] = {bytes.data()};
  const long sizes[] = {long(bytes.size())};
  const char *formats[] = {".fits"};
  const int before = client.updates(agent, "AGENT_START_PROCESS");
  indigo_change_blob_property(&client.client, agent.c_str(), "AGENT_PLATESOLVER_IMAGE", 1, items, values, sizes, formats,
                              nullptr);
  ASSERT_TRUE(client.until([&] {
    return client.updates(agent, "AGENT_START_PROCESS") > before && client.state(agent, "AGENT_START_PROCESS") != INDIGO_BUSY_STATE;
  }, 30));
  EXPECT_EQ(client.state(agent, "AGENT_START_PROCESS"), INDIGO_ALERT_STATE);
  // STATE 0 in the WCS means nothing was solved.
  EXPECT_EQ(client.number(agent, "AGENT_PLATESOLVER_WCS", "STATE"), 0);
}

// The astap that Debian packages comes without a star database: the agent says that instead.
TEST_F(AstapAgentTest, InstalledWithoutADatabaseSaysSo) {
  // Runs only where the astap executable exists and neither database folder is present.
  if (access("/usr/bin/astap", X_OK) != 0) GTEST_SKIP() << "astap is not installed";
  for (const char *dir : {"/usr/share/astap", "/opt/astap"})
    if (access(dir, F_OK) == 0) GTEST_SKIP() << "astap has a database folder here";
  velmora::test::BusClient client;
  load("indigo_agent_astap");
  // The missing database also leaves the WCS property in alert; the message must arrive within 5
  // s.
  ASSERT_TRUE(client.wait_state("ASTAP Agent", "AGENT_PLATESOLVER_WCS", INDIGO_ALERT_STATE));
  EXPECT_TRUE(client.until([&] {
    for (const auto &m : client.messages())
      if (m.find("no star database") != std::string::npos) return true;
    return false;
  }, 5));
}
