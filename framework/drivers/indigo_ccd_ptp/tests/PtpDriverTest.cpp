// The still-camera driver with network bodies of our own on loopback, seen from the bus as a
// client sees it: the camera appears under its model's name with its settings, a setting
// reaches the body, exposures deliver its file, and a body that goes takes its device along.
#include <algorithm>
#include <optional>

#include "CameraFixture.h"
#include "FitsKey.h"
#include "BusClient.h"
#include "BusFixture.h"

using ptptest::PtpIpCamera;

namespace {

const std::string kBody = "Velmora Emulated Body";

class PtpDriverTest : public DriverTest {
protected:
  // Loads the driver looking for these bodies, rescanning often so the test stays short.
  void start(const std::vector<PtpIpCamera *> &bodies) {
    ptptest::private_home();
    std::string list;
    for (auto *b : bodies) list += b->address().substr(6) + " ";
    setenv("VELMORA_PTPIP_CAMERAS", list.c_str(), 1);
    setenv("VELMORA_CAMERA_RESCAN_SECONDS", "0.2", 1);
    load("indigo_ccd_ptp");
    client.emplace();
  }
  std::vector<std::string> labels(const std::string &dev, const char *prop) { return client->item_labels(dev, prop); }
  std::pair<std::string, std::vector<uint8_t>> expose(const std::string &dev, double seconds) {
    const size_t before = client->blob_count(dev, "CCD_IMAGE");
    client->numbers(dev, "CCD_EXPOSURE", {{"EXPOSURE", seconds}});
    EXPECT_TRUE(client->until([&] { return client->blob_count(dev, "CCD_IMAGE") > before; }, 30));
    auto blobs = client->blobs(dev, "CCD_IMAGE");
    return blobs.empty() ? std::pair<std::string, std::vector<uint8_t>>{} : blobs.back();
  }
  bool said(const std::string &text) {
    auto m = client->messages();
    return std::any_of(m.begin(), m.end(), [&](const std::string &s) { return s.find(text) != std::string::npos; });
  }
  void TearDown() override {
    client.reset();
    DriverTest::TearDown();
  }
  std::optional<velmora::test::BusClient> client;
};

} // namespace

TEST_F(PtpDriverTest, TheBodyAppearsWithItsSettingsAndTakesOneWrittenBack) {
  PtpIpCamera body(ptptest::dng_camera());
  SKIP_WITHOUT_EVENT_PORT(body);
  start({&body});
  ASSERT_TRUE(client->connect(kBody));
  EXPECT_EQ(client->text(kBody, "INFO", "DEVICE_MODEL"), kBody);
  EXPECT_EQ(client->text(kBody, "INFO", "DEVICE_SERIAL_NUMBER"), "0001");
  EXPECT_EQ(labels(kBody, "DSLR_ISO"), (std::vector<std::string>{"100", "200", "400", "800", "1600", "3200"}));
  EXPECT_TRUE(client->sw(kBody, "DSLR_ISO", "400"));
  auto shutter = labels(kBody, "DSLR_SHUTTER");
  ASSERT_FALSE(shutter.empty());
  EXPECT_EQ(shutter.back(), "Bulb");
  EXPECT_EQ(client->number(kBody, "DSLR_BATTERY_LEVEL", "VALUE"), 80);
  EXPECT_FALSE(client->has(kBody, "DSLR_CAPTURE_MODE"));  // a setting the body lacks is not shown

  client->switches(kBody, "DSLR_ISO", {{"1600", true}});
  ASSERT_TRUE(client->until([&] { return client->sw(kBody, "DSLR_ISO", "1600"); }));
  EXPECT_EQ(body.value(0x500F), 1600);
  client->switches(kBody, "DSLR_ISO", {{"12800", true}});
  EXPECT_TRUE(client->wait_state(kBody, "DSLR_ISO", INDIGO_ALERT_STATE));
  EXPECT_EQ(body.value(0x500F), 1600);
}

TEST_F(PtpDriverTest, ATimedExposureDeliversTheRawFileByteForByteOrConverted) {
  PtpIpCamera body(ptptest::dng_camera());
  SKIP_WITHOUT_EVENT_PORT(body);
  start({&body});
  ASSERT_TRUE(client->connect(kBody));
  client->switches(kBody, "DSLR_SHUTTER", {{"0.0100s", true}});
  ASSERT_TRUE(client->until([&] { return client->sw(kBody, "DSLR_SHUTTER", "0.0100s"); }));

  // The exposure is the body's shutter time, not the one asked for.
  auto native = expose(kBody, 5);
  EXPECT_EQ(native.first, ".dng");
  EXPECT_EQ(native.second, ptptest::dng_fixture());
  EXPECT_TRUE(client->wait_state(kBody, "CCD_EXPOSURE", INDIGO_OK_STATE));
  EXPECT_EQ(body.deleted_names(), std::vector<std::string>{"IMG_0001.DNG"});

  // Kept on the card when asked, and converted to FITS: the mosaic with its pattern.
  client->switches(kBody, "DSLR_DELETE_IMAGE", {{"OFF", true}});
  client->switches(kBody, "CCD_IMAGE_FORMAT", {{"FITS", true}});
  ASSERT_TRUE(client->until([&] { return client->sw(kBody, "CCD_IMAGE_FORMAT", "FITS") && client->sw(kBody, "DSLR_DELETE_IMAGE", "OFF"); }));
  auto fits = expose(kBody, 5);
  EXPECT_EQ(fits.first, ".fits");
  EXPECT_EQ(fits_key(fits.second, "NAXIS1"), "48");
  EXPECT_EQ(fits_key(fits.second, "NAXIS2"), "32");
  EXPECT_EQ(fits_key(fits.second, "BAYERPAT"), "'GRBG'");
  EXPECT_EQ(body.stored_names(), std::vector<std::string>{"IMG_0002.DNG"});
}

TEST_F(PtpDriverTest, LongDownloadsShowProgressAndRefusalsEndInAlert) {
  auto options = ptptest::dng_camera();
  options.capture = {"DSC_0001.NEF", std::vector<uint8_t>(3 << 20, 0x5A), 0x3000};
  PtpIpCamera body(options);
  SKIP_WITHOUT_EVENT_PORT(body);
  start({&body});
  ASSERT_TRUE(client->connect(kBody));
  client->switches(kBody, "DSLR_SHUTTER", {{"0.0010s", true}});
  ASSERT_TRUE(client->until([&] { return client->sw(kBody, "DSLR_SHUTTER", "0.0010s"); }));
  auto file = expose(kBody, 1);
  EXPECT_EQ(file.first, ".nef");
  EXPECT_EQ(file.second.size(), size_t(3 << 20));
  EXPECT_TRUE(said("downloading 30% of 3.1 MB"));

  // A plain PTP body can neither hold its shutter open nor show live view.
  client->switches(kBody, "DSLR_SHUTTER", {{"429496.7295s", true}});  // labelled Bulb
  ASSERT_TRUE(client->until([&] { return client->sw(kBody, "DSLR_SHUTTER", "429496.7295s"); }));
  client->numbers(kBody, "CCD_EXPOSURE", {{"EXPOSURE", 1}});
  EXPECT_TRUE(client->wait_state(kBody, "CCD_EXPOSURE", INDIGO_ALERT_STATE));
  EXPECT_TRUE(said("cannot hold its shutter open"));
  client->numbers(kBody, "CCD_STREAMING", {{"EXPOSURE", 0}, {"COUNT", 2}});
  EXPECT_TRUE(client->wait_state(kBody, "CCD_STREAMING", INDIGO_ALERT_STATE));
  EXPECT_TRUE(said("no live view"));
  EXPECT_TRUE(client->has(kBody, "CONNECTION"));
}

TEST_F(PtpDriverTest, ADroppedConnectionEndsTheExposureInAlertAndTheDeviceGoes) {
  PtpIpCamera body(ptptest::dng_camera());
  SKIP_WITHOUT_EVENT_PORT(body);
  start({&body});
  ASSERT_TRUE(client->connect(kBody));
  client->switches(kBody, "DSLR_SHUTTER", {{"0.0100s", true}});
  ASSERT_TRUE(client->until([&] { return client->sw(kBody, "DSLR_SHUTTER", "0.0100s"); }));
  body.drop_during_transfer(0.5);
  client->numbers(kBody, "CCD_EXPOSURE", {{"EXPOSURE", 1}});
  EXPECT_TRUE(client->wait_state(kBody, "CCD_EXPOSURE", INDIGO_ALERT_STATE));
  EXPECT_TRUE(client->wait_has(kBody, "CONNECTION", false));
  EXPECT_TRUE(said(kBody + " is gone"));
  EXPECT_EQ(client->blob_count(kBody, "CCD_IMAGE"), 0u);
}

TEST_F(PtpDriverTest, BodiesOfOneModelGetDistinctNamesAndComeAndGo) {
  PtpIpCamera first(ptptest::dng_camera()), second(ptptest::dng_camera());
  SKIP_WITHOUT_EVENT_PORT(first);
  start({&first, &second});
  ASSERT_TRUE(client->wait_has(kBody, "CONNECTION"));
  ASSERT_TRUE(client->wait_has(kBody + " #2", "CONNECTION"));
  // One switched off goes; the other stays and still works.
  second.power_off();
  EXPECT_TRUE(client->wait_has(kBody + " #2", "CONNECTION", false));
  ASSERT_TRUE(client->connect(kBody));
  // Held by another program: connecting says so.
  client->connect(kBody, false);
  first.set_held_elsewhere(true);
  client->switches(kBody, "CONNECTION", {{"CONNECTED", true}});
  EXPECT_TRUE(client->wait_state(kBody, "CONNECTION", INDIGO_ALERT_STATE));
  EXPECT_TRUE(said("in use by another program"));
}
