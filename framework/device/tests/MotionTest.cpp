/*
 * Tests the focuser, filter wheel and rotator simulators over the bus. Each test loads a driver,
 * connects through the BusClient and sends property changes. It then checks both the values the
 * driver reports back and the state kept in the shared Observatory instance. The move helper turns
 * a request into a finished outcome, so checks can compare ok against alert. The last test ties
 * the devices together, reading the camera's raw frames to see focus and filter change the
 * brightest pixel.
 */
#include <fitsio.h>

#include <algorithm>
#include <cmath>

#include "BusClient.h"
#include "BusFixture.h"
#include "indigo/sim/observatory.h"

namespace {

const std::string kFocuser = "Focuser Simulator", kWheel = "Filter Wheel Simulator", kRotator = "Rotator Simulator";

class MotionTest : public DriverTest {
protected:
  // Sends a number change and waits for the move it starts to end (ok or alert).
  indigo_property_state move(const std::string &dev, const char *prop, const char *item, double v,
                             const char *watch = nullptr) {
    // Step and relative commands are judged by the position property they change, which the caller
    // passes as watch.
    const char *w = watch ? watch : prop;
    int n = client.updates(dev, w);
    client.numbers(dev, prop, {{item, v}});
    // Counting updates first keeps an ok state left over from an earlier move from ending the wait
    // before the new move starts; the result of until is not checked, so a timed-out wait returns
    // whatever state is current.
    client.until([&] { return client.updates(dev, w) > n && client.state(dev, w) != INDIGO_BUSY_STATE; });
    return client.state(dev, w);
  }
  velmora::test::BusClient client;
};

} // namespace

TEST_F(MotionTest, FocuserMovesWithinItsLimitsAndAborts) {
  load("indigo_focuser_simulator");
  ASSERT_TRUE(client.connect(kFocuser));
  EXPECT_EQ(move(kFocuser, "FOCUSER_POSITION", "POSITION", 50600), INDIGO_OK_STATE);
  EXPECT_EQ(client.number(kFocuser, "FOCUSER_POSITION", "POSITION"), 50600);
  // The requested position must also reach the shared Observatory state, not just the focuser's
  // own property.
  EXPECT_EQ(velmora::sim::Observatory::instance().get().focuser_position, 50600);
  client.switches(kFocuser, "FOCUSER_DIRECTION", {{"MOVE_INWARD", true}});
  // With MOVE_INWARD set, 100 steps lower the position, so 50600 becomes 50500.
  EXPECT_EQ(move(kFocuser, "FOCUSER_STEPS", "STEPS", 100, "FOCUSER_POSITION"), INDIGO_OK_STATE);
  EXPECT_EQ(client.number(kFocuser, "FOCUSER_POSITION", "POSITION"), 50500);

  // A target out of range ends in alert without moving; a raised MIN_POSITION then refuses 30000
  // the same way, and the position stays at 50500.
  EXPECT_EQ(move(kFocuser, "FOCUSER_POSITION", "POSITION", 200000), INDIGO_ALERT_STATE);
  client.numbers(kFocuser, "FOCUSER_LIMITS", {{"MIN_POSITION", 40000}});
  EXPECT_EQ(move(kFocuser, "FOCUSER_POSITION", "POSITION", 30000), INDIGO_ALERT_STATE);
  EXPECT_EQ(client.number(kFocuser, "FOCUSER_POSITION", "POSITION"), 50500);

  // A long move, aborted on the way.
  client.numbers(kFocuser, "FOCUSER_SPEED", {{"SPEED", 1}});
  client.numbers(kFocuser, "FOCUSER_POSITION", {{"POSITION", 90000}});
  // Speed 1 makes the move to 90000 slow, and waiting until it passes 50600 lands the abort
  // mid-move, so the stopped position must lie strictly between start and target.
  ASSERT_TRUE(client.until([&] { return client.number(kFocuser, "FOCUSER_POSITION", "POSITION") > 50600; }));
  client.switches(kFocuser, "FOCUSER_ABORT_MOTION", {{"ABORT_MOTION", true}});
  // An aborted move leaves the position property in alert, not ok.
  ASSERT_TRUE(client.wait_state(kFocuser, "FOCUSER_POSITION", INDIGO_ALERT_STATE));
  double stopped = client.number(kFocuser, "FOCUSER_POSITION", "POSITION");
  EXPECT_GT(stopped, 50500);
  EXPECT_LT(stopped, 90000);
}

TEST_F(MotionTest, WheelTurnsSlotBySlotAndNamesItsFilters) {
  load("indigo_wheel_simulator");
  ASSERT_TRUE(client.connect(kWheel));
  EXPECT_EQ(client.text(kWheel, "WHEEL_SLOT_NAME", "SLOT_NAME_5"), "H-alpha");
  // Slot 5 is named H-alpha and seven names exist, so valid slots run from 1 to 7.
  EXPECT_EQ(client.item_count(kWheel, "WHEEL_SLOT_NAME"), 7);
  EXPECT_EQ(move(kWheel, "WHEEL_SLOT", "SLOT", 7), INDIGO_OK_STATE); // the short way: 1 -> 7
  EXPECT_EQ(client.number(kWheel, "WHEEL_SLOT", "SLOT"), 7);
  // The slot change must also reach the Observatory, where slot 7 shows as the SII filter.
  EXPECT_EQ(velmora::sim::Observatory::instance().get().filter, "SII");
  // 0, 8 and -3 all fall outside 1 to 7; each is refused and the wheel stays at slot 7.
  for (double bad : {0.0, 8.0, -3.0})
    EXPECT_EQ(move(kWheel, "WHEEL_SLOT", "SLOT", bad), INDIGO_ALERT_STATE) << bad;
  EXPECT_EQ(client.number(kWheel, "WHEEL_SLOT", "SLOT"), 7);
  client.texts(kWheel, "WHEEL_SLOT_NAME", {{"SLOT_NAME_7", "Dark"}});
  EXPECT_TRUE(client.until([&] { return client.text(kWheel, "WHEEL_SLOT_NAME", "SLOT_NAME_7") == "Dark"; }));
}

TEST_F(MotionTest, RotatorTurnsToAbsoluteAndRelativePositions) {
  load("indigo_rotator_simulator");
  ASSERT_TRUE(client.connect(kRotator));
  EXPECT_EQ(move(kRotator, "ROTATOR_POSITION", "POSITION", 15), INDIGO_OK_STATE);
  EXPECT_NEAR(client.number(kRotator, "ROTATOR_POSITION", "POSITION"), 15, 1e-9);
  EXPECT_EQ(move(kRotator, "ROTATOR_RELATIVE_MOVE", "RELATIVE_MOVE", -5, "ROTATOR_POSITION"), INDIGO_OK_STATE);
  EXPECT_NEAR(client.number(kRotator, "ROTATOR_POSITION", "POSITION"), 10, 1e-9);
  EXPECT_NEAR(velmora::sim::Observatory::instance().get().rotator_angle, 10, 1e-9);
  // 400 degrees is refused and the angle stays at 10.
  EXPECT_EQ(move(kRotator, "ROTATOR_POSITION", "POSITION", 400), INDIGO_ALERT_STATE);
  EXPECT_NEAR(client.number(kRotator, "ROTATOR_POSITION", "POSITION"), 10, 1e-9);
}

TEST_F(MotionTest, CameraFramesFollowTheFocuserAndWheel) {
  load("indigo_focuser_simulator");
  load("indigo_wheel_simulator");
  load("indigo_ccd_simulator");
  const std::string cam = "CCD Imager Simulator";
  ASSERT_TRUE(client.connect(kFocuser));
  ASSERT_TRUE(client.connect(kWheel));
  ASSERT_TRUE(client.connect(cam));
  // Takes a 0.2 s exposure and waits for a new blob. It reads width and height as 32-bit values at
  // byte offsets 4 and 8 and 16-bit pixels from offset 12, then returns the brightest pixel.
  auto peak = [&]() {
    size_t n = client.blob_count(cam, "CCD_IMAGE");
    client.numbers(cam, "CCD_EXPOSURE", {{"EXPOSURE", 0.2}});
    EXPECT_TRUE(client.until([&] { return client.blob_count(cam, "CCD_IMAGE") > n; }));
    auto blob = client.blobs(cam, "CCD_IMAGE").back().second;
    uint32_t w, h;
    std::memcpy(&w, blob.data() + 4, 4);
    std::memcpy(&h, blob.data() + 8, 4);
    const uint16_t *px = reinterpret_cast<const uint16_t *>(blob.data() + 12);
    return *std::max_element(px, px + size_t(w) * h);
  };
  client.switches(cam, "CCD_IMAGE_FORMAT", {{"RAW", true}});
  client.numbers(cam, "CCD_GAIN", {{"GAIN", 0}}); // keep the brightest star unsaturated
  uint16_t sharp = peak();
  ASSERT_EQ(move(kFocuser, "FOCUSER_POSITION", "POSITION", 50000 + 400), INDIGO_OK_STATE);
  uint16_t blurred = peak();
  // Only the excess over 500 counts is compared: with a sharp peak of 4500 the excess is 4000, so
  // a blurred peak must stay below 1500.
  EXPECT_LT(blurred - 500, (sharp - 500) / 4) << sharp << " " << blurred;
  ASSERT_EQ(move(kWheel, "WHEEL_SLOT", "SLOT", 5), INDIGO_OK_STATE); // H-alpha: far less light
  // Moving back to 50000 undoes the 400-step offset, so the dimmer peak is set against the filter
  // change rather than defocus.
  ASSERT_EQ(move(kFocuser, "FOCUSER_POSITION", "POSITION", 50000), INDIGO_OK_STATE);
  uint16_t narrow = peak();
  EXPECT_LT(narrow - 500, (sharp - 500) / 4) << sharp << " " << narrow;
}
