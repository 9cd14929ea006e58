// The libgphoto2 back end against a PTP/IP camera of our own on loopback: the real library
// does the talking, so what passes here is what a network body would see.
#include <algorithm>

#include "CameraFixture.h"
#include "gphoto_camera.h"

using namespace velmora::ptp;
using namespace velmora::device;
using ptptest::PtpIpCamera;

namespace {

// Keeps only the display labels, so a whole list compares at once.
std::vector<std::string> labels(const std::vector<Choice> &items) {
  std::vector<std::string> out;
  for (auto &c : items) out.push_back(c.label);
  return out;
}

class GPhotoCameraTest : public ::testing::Test {
protected:
  // Each test points HOME at a throw-away directory before the library starts, so settings written
  // in one run cannot reach another.
  void SetUp() override { ptptest::private_home(); }
};

} // namespace

TEST_F(GPhotoCameraTest, OpensReadsTheBodysSettingsAndWritesOneBack) {
  PtpIpCamera body(ptptest::dng_camera());
  SKIP_WITHOUT_EVENT_PORT(body);
  std::string error;
  EXPECT_EQ(read_model(body.address(), error), "Velmora Emulated Body") << error;

  GPhotoCamera camera("Velmora Emulated Body", "PTP/IP Camera", body.address());
  ASSERT_TRUE(camera.open(error)) << error;
  // The serial and the lists below come from the emulated body's default properties; ISO offers
  // 100 to 3200, with 400 current.
  EXPECT_EQ(camera.serial_number(), "0001");
  EXPECT_EQ(labels(camera.choices("DSLR_ISO")), (std::vector<std::string>{"100", "200", "400", "800", "1600", "3200"}));
  EXPECT_EQ(camera.current("DSLR_ISO"), "400");
  auto shutter = camera.choices("DSLR_SHUTTER");
  // Eight entries, one per allowed exposure value; the last is the all-ones bulb value, labelled
  // Bulb and read as 0 seconds, and the current 10000 in 1/10000 s reads as 1.0.
  ASSERT_EQ(shutter.size(), 8u);
  EXPECT_EQ(shutter.back().label, "Bulb");
  EXPECT_EQ(camera.shutter_seconds(shutter.back().name), 0);
  EXPECT_DOUBLE_EQ(camera.shutter_seconds(camera.current("DSLR_SHUTTER")), 1.0);
  // Aperture is held in 1/100 f-stops, so 560 shows as f/5.6 and f/8 is written as 800.
  EXPECT_EQ(camera.current("DSLR_APERTURE"), "f/5.6");
  EXPECT_EQ(labels(camera.choices("DSLR_WHITE_BALANCE")), (std::vector<std::string>{"Automatic", "Daylight", "Tungsten"}));
  EXPECT_FALSE(camera.choices("DSLR_PROGRAM").empty());
  // The default property set lacks this setting, so its list is simply empty.
  EXPECT_TRUE(camera.choices("DSLR_CAPTURE_MODE").empty());  // this body has none
  EXPECT_DOUBLE_EQ(camera.battery_percent(), 80);

  // 12800 is not among the body's allowed values, so the write is refused, select fails with the
  // value in its error, and 1600 stays.
  ASSERT_TRUE(camera.select("DSLR_ISO", "1600", error)) << error;
  EXPECT_EQ(body.value(0x500F), 1600);
  EXPECT_EQ(camera.current("DSLR_ISO"), "1600");
  ASSERT_TRUE(camera.select("DSLR_APERTURE", "f/8", error)) << error;
  EXPECT_EQ(body.value(0x5007), 800);
  EXPECT_FALSE(camera.select("DSLR_ISO", "12800", error));
  EXPECT_NE(error.find("12800"), std::string::npos);
  EXPECT_EQ(body.value(0x500F), 1600);
}

TEST_F(GPhotoCameraTest, TimedExposuresDeliverTheFileByteForByteAndDeleteItWhenAsked) {
  PtpIpCamera body(ptptest::dng_camera());
  SKIP_WITHOUT_EVENT_PORT(body);
  GPhotoCamera camera("Velmora Emulated Body", "PTP/IP Camera", body.address());
  std::string error;
  ASSERT_TRUE(camera.open(error)) << error;
  // "0.0100s" is 100 in 1/10000 s, so the emulated shutter closes after 0.01 s or the body's
  // capture delay, whichever is longer.
  ASSERT_TRUE(camera.select("DSLR_SHUTTER", "0.0100s", error)) << error;

  Picture picture;
  ASSERT_TRUE(camera.expose(false, true, error)) << error;
  // With true the file is deleted from the card after download, as deleted_names shows; the second
  // capture passes false and its file stays. The body numbers files by capture count, hence
  // IMG_0002.
  ASSERT_TRUE(camera.take_picture(picture, true, 20, nullptr, error)) << error;
  EXPECT_EQ(picture.name, "IMG_0001.DNG");
  EXPECT_EQ(picture.bytes, ptptest::dng_fixture());
  EXPECT_EQ(body.deleted_names(), std::vector<std::string>{"IMG_0001.DNG"});

  ASSERT_TRUE(camera.expose(false, true, error)) << error;
  ASSERT_TRUE(camera.take_picture(picture, false, 20, nullptr, error)) << error;
  EXPECT_EQ(picture.name, "IMG_0002.DNG");
  EXPECT_EQ(body.stored_names(), std::vector<std::string>{"IMG_0002.DNG"});

  // Converted for FITS: the visible mosaic and its pattern (the fixture starts G R / B G).
  Developed d;
  // The fixture DNG decodes to a 48 by 32 mosaic with one value per pixel.
  ASSERT_TRUE(camera.develop(picture, d, error)) << error;
  EXPECT_EQ(d.width, 48);
  EXPECT_EQ(d.height, 32);
  EXPECT_EQ(d.bayer, "GRBG");
  EXPECT_EQ(d.pixels.size(), 48u * 32u);
}

TEST_F(GPhotoCameraTest, LongDownloadsReportProgressToTheLastByte) {
  auto options = ptptest::dng_camera();
  // 3 MiB of bytes computed from their index, so a chunk delivered out of place changes the
  // result.
  options.capture = {"DSC_0001.NEF", std::vector<uint8_t>(3 << 20), 0x3000};
  for (size_t i = 0; i < options.capture.bytes.size(); ++i) options.capture.bytes[i] = uint8_t(i * 7919 >> 5);
  PtpIpCamera body(options);
  SKIP_WITHOUT_EVENT_PORT(body);
  GPhotoCamera camera("Nikon", "PTP/IP Camera", body.address());
  std::string error;
  ASSERT_TRUE(camera.open(error)) << error;
  ASSERT_TRUE(camera.select("DSLR_SHUTTER", "0.0010s", error)) << error;
  std::vector<std::pair<uint64_t, uint64_t>> steps;
  Picture picture;
  ASSERT_TRUE(camera.expose(false, false, error)) << error;
  // The callback gets bytes done and total; the steps must never go backwards, and the last must
  // report all 3145728 of 3145728.
  ASSERT_TRUE(camera.take_picture(picture, false, 20, [&](uint64_t done, uint64_t total) { steps.push_back({done, total}); },
                                  error))
      << error;
  EXPECT_EQ(picture.bytes, options.capture.bytes);
  // libgphoto2 hands data over a mebibyte at a time.
  ASSERT_GE(steps.size(), 3u);
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
  EXPECT_EQ(steps.back(), std::make_pair(uint64_t(3 << 20), uint64_t(3 << 20)));
}

TEST_F(GPhotoCameraTest, ADroppedLinkMidTransferFailsAndMarksTheCameraGone) {
  PtpIpCamera body(ptptest::dng_camera());
  SKIP_WITHOUT_EVENT_PORT(body);
  GPhotoCamera camera("Velmora Emulated Body", "PTP/IP Camera", body.address());
  std::string error;
  ASSERT_TRUE(camera.open(error)) << error;
  ASSERT_TRUE(camera.select("DSLR_SHUTTER", "0.0010s", error)) << error;
  // The body sends half the object's bytes, then powers off without ending the transfer or
  // answering.
  body.drop_during_transfer(0.5);
  Picture picture;
  ASSERT_TRUE(camera.expose(false, false, error)) << error;
  EXPECT_FALSE(camera.take_picture(picture, true, 20, nullptr, error));
  EXPECT_FALSE(error.empty());
  // A link lost mid-download marks the camera gone, unlike the refusals tested next.
  EXPECT_TRUE(camera.gone()) << error;
}

TEST_F(GPhotoCameraTest, RefusalsAreToldPlainly) {
  PtpIpCamera body(ptptest::dng_camera());
  SKIP_WITHOUT_EVENT_PORT(body);
  std::string error;
  // Held by another program: the camera answers the handshake with "busy".
  body.set_held_elsewhere(true);
  // With held set, the body answers the handshake with InitFail reason 2, which open reports as in
  // use.
  GPhotoCamera held("Velmora Emulated Body", "PTP/IP Camera", body.address());
  EXPECT_FALSE(held.open(error));
  EXPECT_NE(error.find("in use by another program"), std::string::npos) << error;
  body.set_held_elsewhere(false);

  GPhotoCamera camera("Velmora Emulated Body", "PTP/IP Camera", body.address());
  ASSERT_TRUE(camera.open(error)) << error;
  // A plain PTP body has neither a bulb release nor live view.
  EXPECT_FALSE(camera.expose(true, false, error));
  // The true first argument to expose above asks for the held-open mode, which this body cannot
  // give.
  EXPECT_NE(error.find("cannot hold its shutter open"), std::string::npos) << error;
  std::vector<uint8_t> jpeg;
  EXPECT_FALSE(camera.preview(jpeg, error));
  EXPECT_NE(error.find("no live view"), std::string::npos) << error;
  // Refused features leave the link up, so gone stays false.
  EXPECT_FALSE(camera.gone());

  // Nothing there at all.
  const std::string address = body.address();
  // power_off closes the body's listener, so the next connection is refused and open reports no
  // answer.
  body.power_off();
  GPhotoCamera off("Velmora Emulated Body", "PTP/IP Camera", address);
  EXPECT_FALSE(off.open(error));
  EXPECT_NE(error.find("does not answer"), std::string::npos) << error;
}
