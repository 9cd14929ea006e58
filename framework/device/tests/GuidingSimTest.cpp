// Guide outputs and guiding errors of the simulators, seen the way a guider sees them: the
// guider camera's stars move by what the pulses, the periodic error, the Dec play, the seeing and
// a meridian flip should make them move.
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "BusClient.h"
#include "BusFixture.h"
#include "indigo/indigo_raw_utils.h"
#include "indigo/sim/guide_model.h"

namespace {

const std::string kMount = "Mount Simulator";
const std::string kGuider = "CCD Guider Simulator";
// The guider camera's 3.75 um pixels behind a wide lens of 120 mm with a light bucket's
// aperture: enough bright stars in any field of the sky table for 0.1 s frames.
constexpr double kArcsecPerPixel = 206.264806 * 3.75 / 120;

struct Frame {
  int width = 0, height = 0;
  std::vector<uint16_t> pixels;
};

class GuidingSimTest : public DriverTest {
protected:
  void SetUp() override {
    DriverTest::SetUp();
    load("indigo_mount_simulator");
    load("indigo_ccd_simulator");
    ASSERT_TRUE(client.connect(kMount));
    ASSERT_TRUE(client.connect(kGuider));
    ASSERT_TRUE(client.wait_has(kGuider, "CCD_IMAGE_FORMAT"));
    client.switches(kGuider, "CCD_IMAGE_FORMAT", {{"RAW", true}});
    client.numbers(kGuider, "CCD_LENS", {{"APERTURE", 30}, {"FOCAL_LENGTH", 12}});
    ASSERT_TRUE(client.until([&] {
      return client.sw(kGuider, "CCD_IMAGE_FORMAT", "RAW") && client.number(kGuider, "CCD_LENS", "FOCAL_LENGTH") == 12;
    }));
  }

  void errors(std::vector<std::pair<const char *, double>> items) {
    const auto wanted = items;
    client.numbers(kMount, "MOUNT_SIMULATION_GUIDING_ERRORS", std::move(items));
    ASSERT_TRUE(client.until([&] {
      for (auto &[name, value] : wanted)
        if (client.number(kMount, "MOUNT_SIMULATION_GUIDING_ERRORS", name) != value) return false;
      return true;
    }));
  }

  Frame expose(double seconds = 0.1) {
    size_t before = client.blob_count(kGuider, "CCD_IMAGE");
    client.numbers(kGuider, "CCD_EXPOSURE", {{"EXPOSURE", seconds}});
    EXPECT_TRUE(client.until([&] { return client.blob_count(kGuider, "CCD_IMAGE") > before; }));
    auto blobs = client.blobs(kGuider, "CCD_IMAGE");
    Frame f;
    if (blobs.size() <= before) return f;
    const auto &b = blobs.back().second;
    indigo_raw_header h;
    std::memcpy(&h, b.data(), sizeof h);
    f.width = int(h.width);
    f.height = int(h.height);
    f.pixels.resize(size_t(f.width) * size_t(f.height));
    std::memcpy(f.pixels.data(), b.data() + sizeof h, f.pixels.size() * 2);
    EXPECT_TRUE(client.until([&] { return client.state(kGuider, "CCD_EXPOSURE") != INDIGO_BUSY_STATE; }));
    return f;
  }

  // Brightest unsaturated stars of a frame.
  std::vector<indigo_star_detection> stars(const Frame &f) {
    indigo_star_detection found[20];
    int n = 0;
    indigo_find_stars(INDIGO_RAW_MONO16, f.pixels.data(), f.width, f.height, 20, found, &n);
    std::vector<indigo_star_detection> out;
    for (int i = 0; i < n; ++i)
      if (!found[i].oversaturated) out.push_back(found[i]);
    return out;
  }

  // Mean shift of the reference stars from frame a to frame b, pixels.
  bool shift(const Frame &a, const Frame &b, double &dx, double &dy) {
    auto ref = stars(a);
    double sx = 0, sy = 0;
    int n = 0;
    for (size_t i = 0; i < ref.size() && n < 5; ++i) {
      double x = ref[i].x, y = ref[i].y;
      if (indigo_selection_frame_digest(INDIGO_RAW_MONO16, b.pixels.data(), &x, &y, 14, b.width, b.height, nullptr) !=
          INDIGO_OK)
        continue;
      sx += x - ref[i].x, sy += y - ref[i].y, ++n;
    }
    if (n < 2) return false;
    dx = sx / n, dy = sy / n;
    return true;
  }

  // Sends a pulse and waits until it has run out.
  void pulse(const std::string &device, const char *property, const char *item, double ms) {
    int n = client.updates(device, property);
    client.numbers(device, property, {{item, ms}});
    ASSERT_TRUE(client.until([&] {
      return client.updates(device, property) > n && client.state(device, property) == INDIGO_OK_STATE;
    }));
  }

  velmora::test::BusClient client;
};

}  // namespace

TEST_F(GuidingSimTest, PulsesMoveTheStarsAtTheGuideRateThroughEitherPort) {
  const double dec = client.number(kMount, "MOUNT_EQUATORIAL_COORDINATES", "DEC");
  // 2 s at half the sidereal rate: 15.04" on the sky in Dec, cos(Dec) of that in RA.
  const double dec_px = 2 * 0.5 * 15.041 / kArcsecPerPixel, ra_px = dec_px * std::cos(dec * M_PI / 180);
  struct Case {
    const std::string &device;
    const char *property, *item;
    double dx, dy;  // expected, north up and east left
  } cases[] = {
      {kMount, "GUIDER_GUIDE_DEC", "NORTH", 0, dec_px},  {kMount, "GUIDER_GUIDE_RA", "EAST", ra_px, 0},
      {kGuider, "GUIDER_GUIDE_DEC", "SOUTH", 0, -dec_px}, {kGuider, "GUIDER_GUIDE_RA", "WEST", -ra_px, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.device + " " + c.item);
    ASSERT_TRUE(client.wait_has(c.device, c.property));
    Frame before = expose();
    int n = client.updates(c.device, c.property);
    client.numbers(c.device, c.property, {{c.item, 2000}});
    ASSERT_TRUE(client.until([&] { return client.updates(c.device, c.property) > n; }));
    EXPECT_EQ(client.state(c.device, c.property), INDIGO_BUSY_STATE);
    EXPECT_EQ(client.number(c.device, c.property, c.item), 2000);
    ASSERT_TRUE(client.wait_state(c.device, c.property, INDIGO_OK_STATE));
    EXPECT_EQ(client.number(c.device, c.property, c.item), 0);
    double dx, dy;
    ASSERT_TRUE(shift(before, expose(), dx, dy));
    EXPECT_NEAR(dx, c.dx, 0.25);
    EXPECT_NEAR(dy, c.dy, 0.25);
  }
}

TEST_F(GuidingSimTest, ZeroPulseStopsARunningOneAndAParkedMountRefuses) {
  ASSERT_TRUE(client.wait_has(kMount, "GUIDER_GUIDE_RA"));
  Frame before = expose();
  client.numbers(kMount, "GUIDER_GUIDE_RA", {{"EAST", 20000}});
  ASSERT_TRUE(client.wait_state(kMount, "GUIDER_GUIDE_RA", INDIGO_BUSY_STATE));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  client.numbers(kMount, "GUIDER_GUIDE_RA", {{"EAST", 0}, {"WEST", 0}});
  ASSERT_TRUE(client.wait_state(kMount, "GUIDER_GUIDE_RA", INDIGO_OK_STATE));
  Frame stopped = expose();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double dx, dy, dx2, dy2;
  ASSERT_TRUE(shift(before, stopped, dx, dy));
  ASSERT_TRUE(shift(stopped, expose(), dx2, dy2));
  EXPECT_GT(dx, 0.25);            // it moved while the pulse ran (0.46 px in 0.6 s)
  EXPECT_NEAR(dx2, 0, 0.15);      // and stands since

  client.switches(kMount, "MOUNT_PARK", {{"PARKED", true}});
  ASSERT_TRUE(client.wait_state(kMount, "MOUNT_PARK", INDIGO_OK_STATE));
  client.numbers(kMount, "GUIDER_GUIDE_DEC", {{"NORTH", 500}});
  ASSERT_TRUE(client.wait_state(kMount, "GUIDER_GUIDE_DEC", INDIGO_ALERT_STATE));
  EXPECT_EQ(client.number(kMount, "GUIDER_GUIDE_DEC", "NORTH"), 0);
}

TEST_F(GuidingSimTest, DecPlaySwallowsTheFirstPulseAfterAReversal) {
  errors({{"DEC_BACKLASH", 15}});
  ASSERT_TRUE(client.wait_has(kMount, "GUIDER_GUIDE_DEC"));
  pulse(kMount, "GUIDER_GUIDE_DEC", "NORTH", 1000);  // engaged northwards: moves 7.5"
  Frame a = expose();
  pulse(kMount, "GUIDER_GUIDE_DEC", "SOUTH", 1000);  // 7.5" of play: nothing moves
  Frame b = expose();
  pulse(kMount, "GUIDER_GUIDE_DEC", "SOUTH", 2000);  // play taken up after 15": moves 15"
  Frame c = expose();
  double dx, dy;
  ASSERT_TRUE(shift(a, b, dx, dy));
  EXPECT_NEAR(dy, 0, 0.2);
  ASSERT_TRUE(shift(b, c, dx, dy));
  EXPECT_NEAR(dy, -7.5 / kArcsecPerPixel, 0.25);
}

TEST_F(GuidingSimTest, PeriodicErrorSeeingAndCloudsShowInTheFrames) {
  // Periodic error: the stars swing east-west by the amplitude.
  errors({{"PE_AMPLITUDE", 10}, {"PE_PERIOD", 4}});
  Frame first = expose();
  double lo = 1e9, hi = -1e9, dx, dy;
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(shift(first, expose(), dx, dy));
    lo = std::min(lo, dx), hi = std::max(hi, dx);
    EXPECT_NEAR(dy, 0, 0.2);
  }
  const double dec = client.number(kMount, "MOUNT_EQUATORIAL_COORDINATES", "DEC");
  EXPECT_GT(hi - lo, 1.6 * 10 * std::cos(dec * M_PI / 180) / kArcsecPerPixel);

  // Seeing: frame-to-frame jitter of about the setting per axis.
  errors({{"PE_AMPLITUDE", 0}, {"SEEING", 2}});
  Frame ref = expose();
  double sum2 = 0;
  int n = 0;
  for (int i = 0; i < 12; ++i)
    if (shift(ref, expose(), dx, dy)) sum2 += dy * dy, ++n;
  ASSERT_GT(n, 8);
  // The difference of two jittered frames: sqrt(2) times the jitter.
  const double sd = std::sqrt(sum2 / n) / std::sqrt(2.0) * kArcsecPerPixel;
  EXPECT_GT(sd, 1.0);
  EXPECT_LT(sd, 3.5);

  // Clouds: no stars left.
  errors({{"SEEING", 0}, {"CLOUDS", 100}});
  EXPECT_TRUE(stars(expose()).empty());
  errors({{"CLOUDS", 0}});
  EXPECT_FALSE(stars(expose()).empty());
}

TEST_F(GuidingSimTest, PastTheFlipTheFieldTurnsAndTheSt4DecReverses) {
  ASSERT_TRUE(client.wait_has(kGuider, "GUIDER_GUIDE_DEC"));
  Frame a = expose();
  pulse(kGuider, "GUIDER_GUIDE_DEC", "NORTH", 2000);
  Frame b = expose();
  double east_dx, east_dy;
  ASSERT_TRUE(shift(a, b, east_dx, east_dy));
  EXPECT_GT(east_dy, 2);

  // East of the meridian the mount is on the other side of the pier.
  double lst = client.number(kMount, "MOUNT_LST_TIME", "TIME");
  double dec = client.number(kMount, "MOUNT_EQUATORIAL_COORDINATES", "DEC");
  int n = client.updates(kMount, "MOUNT_EQUATORIAL_COORDINATES");
  client.numbers(kMount, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", std::fmod(lst + 0.05, 24.0)}, {"DEC", dec}});
  ASSERT_TRUE(client.until([&] {
    return client.updates(kMount, "MOUNT_EQUATORIAL_COORDINATES") > n &&
           client.state(kMount, "MOUNT_EQUATORIAL_COORDINATES") == INDIGO_OK_STATE;
  }));
  ASSERT_TRUE(client.until([&] { return client.sw(kMount, "MOUNT_SIDE_OF_PIER", "WEST"); }));
  // The ST4 north pulse now drives the sky south, seen upside down: the same way in the frame;
  // the mount's own pulse is still north, so it goes the other way.
  a = expose();
  pulse(kGuider, "GUIDER_GUIDE_DEC", "NORTH", 2000);
  b = expose();
  pulse(kMount, "GUIDER_GUIDE_DEC", "NORTH", 2000);
  Frame c = expose();
  double dx, dy;
  ASSERT_TRUE(shift(a, b, dx, dy));
  EXPECT_NEAR(dy, east_dy, 0.25);
  ASSERT_TRUE(shift(b, c, dx, dy));
  EXPECT_NEAR(dy, -east_dy, 0.25);
}
