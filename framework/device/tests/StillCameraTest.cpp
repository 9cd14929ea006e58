/*
 * Checks the still-camera simulator loaded from indigo_ccd_ptp. The tests cover the camera-body
 * properties and refused settings, exposure length that follows the shutter except in bulb, and
 * live-view frames whose brightness follows the shutter. SetUp loads and connects the device.
 * expose waits for a new image BLOB by count and returns its format and bytes, whose FITS header
 * cards fits_key reads.
 */
#include <fitsio.h>

#include <algorithm>
#include <cstring>

#include "FitsKey.h"
#include "BusClient.h"
#include "BusFixture.h"

namespace {

const std::string kCam = "Still Camera Simulator";

class StillCameraTest : public DriverTest {
protected:
  void SetUp() override {
    DriverTest::SetUp();
    load("indigo_ccd_ptp");
    ASSERT_TRUE(client.connect(kCam));
  }
  // Counts BLOBs before the request so that only a new frame ends the wait; back() is the newest.
  std::pair<std::string, std::vector<uint8_t>> expose(double seconds) {
    size_t n = client.blob_count(kCam, "CCD_IMAGE");
    client.numbers(kCam, "CCD_EXPOSURE", {{"EXPOSURE", seconds}});
    EXPECT_TRUE(client.until([&] { return client.blob_count(kCam, "CCD_IMAGE") > n; }));
    return client.blobs(kCam, "CCD_IMAGE").back();
  }
  velmora::test::BusClient client;
};

} // namespace

TEST_F(StillCameraTest, OffersTheBodySettingsWithBulbEntries) {
  for (const char *p : {"DSLR_PROGRAM", "DSLR_SHUTTER", "DSLR_APERTURE", "DSLR_ISO", "DSLR_COMPRESSION", "DSLR_WHITE_BALANCE",
                        "DSLR_EXPOSURE_COMPENSATION", "DSLR_CAPTURE_MODE", "DSLR_BATTERY_LEVEL", "DSLR_LOCK",
                        "DSLR_MIRROR_LOCKUP", "DSLR_AVOID_AF", "DSLR_DELETE_IMAGE", "DSLR_ZOOM_PREVIEW", "CCD_STREAMING"})
    EXPECT_TRUE(client.has(kCam, p)) << p;
  auto shutter = client.item_labels(kCam, "DSLR_SHUTTER");
  EXPECT_EQ(shutter.front(), "1/4000");
  EXPECT_EQ(shutter.back(), "Bulb");
  EXPECT_EQ(std::count(shutter.begin(), shutter.end(), "30\""), 1);
  auto programs = client.item_labels(kCam, "DSLR_PROGRAM");
  EXPECT_NE(std::find(programs.begin(), programs.end(), "Bulb"), programs.end());
  EXPECT_TRUE(client.sw(kCam, "CCD_IMAGE_FORMAT", "NATIVE"));
  EXPECT_EQ(client.item_count(kCam, "CCD_IMAGE_FORMAT"), 6);
  EXPECT_GT(client.number(kCam, "DSLR_BATTERY_LEVEL", "VALUE"), 0);
  // ISO 12800 is refused: the property goes ALERT and the 800 selection stays.
  client.switches(kCam, "DSLR_ISO", {{"12800", true}});
  EXPECT_TRUE(client.wait_state(kCam, "DSLR_ISO", INDIGO_ALERT_STATE));
  EXPECT_TRUE(client.sw(kCam, "DSLR_ISO", "800"));
}

TEST_F(StillCameraTest, ExposureFollowsTheShutterUnlessBulb) {
  client.switches(kCam, "DSLR_SHUTTER", {{"1/4", true}});
  // 20 s is requested but the 1/4 shutter decides, so EXPTIME is 0.25.
  auto frame = expose(20);
  EXPECT_EQ(frame.first, ".fits"); // native raw: the mosaic as FITS
  EXPECT_EQ(fits_key(frame.second, "EXPTIME"), "0.25");
  EXPECT_EQ(fits_key(frame.second, "BAYERPAT"), "'RGGB'");
  EXPECT_EQ(fits_key(frame.second, "NAXIS1"), "6000");
  client.switches(kCam, "DSLR_SHUTTER", {{"BULB", true}});
  EXPECT_EQ(fits_key(expose(0.5).second, "EXPTIME"), "0.5");
  client.switches(kCam, "DSLR_SHUTTER", {{"1/1000", true}});
  // Program B acts like bulb, so the requested 0.3 s is used even though the shutter reads 1/1000.
  client.switches(kCam, "DSLR_PROGRAM", {{"B", true}});
  EXPECT_EQ(fits_key(expose(0.3).second, "EXPTIME"), "0.3");
  client.switches(kCam, "DSLR_COMPRESSION", {{"JPEG_FINE", true}});
  EXPECT_EQ(expose(0.01).first, ".jpeg");
}

TEST_F(StillCameraTest, LiveViewStreamsSmallFramesAsBrightAsTheShutterWouldGive) {
  client.switches(kCam, "CCD_IMAGE_FORMAT", {{"RAW", true}});
  // The brightest pixel of one live-view frame at the given shutter.
  auto peak = [&](const char *shutter) {
    client.switches(kCam, "DSLR_SHUTTER", {{shutter, true}});
    const size_t before = client.blob_count(kCam, "CCD_IMAGE");
    client.numbers(kCam, "CCD_STREAMING", {{"EXPOSURE", 0.01}, {"COUNT", 3}});
    EXPECT_TRUE(client.until([&] {
      return client.blob_count(kCam, "CCD_IMAGE") >= before + 3 && client.state(kCam, "CCD_STREAMING") == INDIGO_OK_STATE;
    }));
    auto blobs = client.blobs(kCam, "CCD_IMAGE");
    EXPECT_EQ(blobs.size(), before + 3);
    const auto &bytes = blobs.back().second;
    indigo_raw_header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    EXPECT_EQ(h.signature, uint32_t(INDIGO_RAW_MONO8));
    EXPECT_EQ(h.width, 1500u);
    EXPECT_EQ(h.height, 1000u);
    return int(*std::max_element(bytes.begin() + sizeof h, bytes.begin() + sizeof h + 1500 * 1000));
  };
  // The dark frame uses 1/4000 and the bright one 1 s; bright must exceed four times dark plus 16.
  const int dark = peak("1/4000"), bright = peak("1");
  EXPECT_GT(bright, 4 * dark + 16);
}
