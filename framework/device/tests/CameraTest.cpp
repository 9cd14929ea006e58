/*
 * Tests the CCD imager simulator and the numbered-file and storage helpers over a bus client. The
 * fixture sets a per-process storage root under the temp folder, loads the driver and connects the
 * imager; teardown clears the root so storage falls back to the pictures folder. Because the
 * driver answers asynchronously, most tests send property changes and then wait for states,
 * updates or BLOB counts, and expose wraps one exposure and returns the BLOB it produced. File
 * tests work in folders emptied by fresh_dir, so earlier runs leave no numbers behind.
 */
#include <fcntl.h>
#include <fitsio.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "FitsKey.h"
#include "BusClient.h"
#include "BusFixture.h"
#include "indigo/device/camera.h"
#include "indigo/device/storage.h"

namespace fs = std::filesystem;

namespace {

// Device name the driver publishes for the imager.
const std::string kImager = "CCD Imager Simulator";

// Every folder of these tests lies inside the storage folder the camera may save to.
fs::path storage_root() { return fs::temp_directory_path() / ("velmora_cam_" + std::to_string(getpid())); }

// Removes anything left from a previous run, so numbering starts from the files each test touches.
fs::path fresh_dir(const std::string &name) {
  fs::path d = storage_root() / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// A one-byte file; tests later check that size of 1 to show it was not overwritten.
void touch(const fs::path &p) { std::ofstream(p) << "x"; }

class CameraTest : public DriverTest {
protected:
  void SetUp() override {
    DriverTest::SetUp();
    fs::create_directories(storage_root());
    // Set before the driver loads, so the test folders lie inside the storage root.
    velmora::storage::set_root(storage_root().string());
    load("indigo_ccd_simulator");
    ASSERT_TRUE(client.connect(kImager));
  }
  void TearDown() override {
    DriverTest::TearDown();
    // Clearing the root puts storage back on the pictures folder for later tests.
    velmora::storage::set_root("");
  }
  // Exposes and returns the BLOB that arrived.
  std::pair<std::string, std::vector<uint8_t>> expose(double seconds) {
    // Counts are taken before sending, so the wait needs a newer update in OK state, and a BLOB
    // counts only if it came after; with none new, an empty pair is returned.
    size_t before = client.blob_count(kImager, "CCD_IMAGE");
    int updates = client.updates(kImager, "CCD_EXPOSURE");
    client.numbers(kImager, "CCD_EXPOSURE", {{"EXPOSURE", seconds}});
    EXPECT_TRUE(client.until([&] {
      return client.updates(kImager, "CCD_EXPOSURE") > updates && client.state(kImager, "CCD_EXPOSURE") == INDIGO_OK_STATE;
    }));
    auto blobs = client.blobs(kImager, "CCD_IMAGE");
    if (blobs.size() <= before) return {};
    return blobs.back();
  }
  velmora::test::BusClient client;
};

} // namespace

TEST(CameraFiles, NumberingFollowsTheHighestFileAndNeverOverwrites) {
  fs::path dir = fresh_dir("numbering");
  touch(dir / "M42_007.fits");
  touch(dir / "M42_0012.jpeg"); // other extension: not counted
  touch(dir / "M42_002.fits");
  touch(dir / "single.fits");
  // Traced: existing 007 and 002 give 008, then 009. With four X the highest number is still 9, so
  // 0010; the .jpeg numbered 0012 does not count. NEW has no files, so 0001. single.fits exists,
  // so single takes _001, then _002. plain.raw does not exist and is used as is.
  struct Case {
    const char *prefix, *ext, *expect;
  } cases[] = {
      {"M42_XXX", ".fits", "M42_008.fits"},  {"M42_XXX", ".fits", "M42_009.fits"},
      {"M42_XXXX", ".fits", "M42_0010.fits"}, {"NEW_XXXX", ".xisf", "NEW_0001.xisf"},
      {"single", ".fits", "single_001.fits"}, {"single", ".fits", "single_002.fits"},
      {"plain", ".raw", "plain.raw"},
  };
  for (const auto &c : cases) {
    int fd = -1;
    std::string error;
    std::string path = velmora::device::create_numbered_file(dir.string(), c.prefix, c.ext, fd, error);
    EXPECT_EQ(path, (dir / c.expect).string()) << c.prefix << " " << error;
    if (fd >= 0) close(fd);
  }
  // The existing file is untouched.
  std::ifstream in(dir / "single.fits");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "x");
  // Each bad prefix (a path, a parent, empty, a backslash or a newline) must fail both
  // valid_prefix and creation, leaving fd at -1.
  for (const char *bad : {"../escape_XXX", "sub/dir", "..", "", "a\\b", "bad\nname"}) {
    EXPECT_FALSE(velmora::device::valid_prefix(bad)) << bad;
    int fd = -1;
    std::string error;
    EXPECT_EQ(velmora::device::create_numbered_file(dir.string(), bad, ".fits", fd, error), "");
    EXPECT_EQ(fd, -1);
  }
  EXPECT_FALSE(fs::exists(dir.parent_path() / "escape_001.fits"));
}

TEST_F(CameraTest, PropertiesAppearOnConnectAndGoOnDisconnect) {
  EXPECT_TRUE(client.has(kImager, "CCD_EXPOSURE"));
  EXPECT_EQ(client.number(kImager, "CCD_INFO", "WIDTH"), 1600);
  EXPECT_EQ(client.text(kImager, "INFO", "DEVICE_INTERFACE"), std::to_string(INDIGO_INTERFACE_CCD));
  for (const char *p : {"CCD_ABORT_EXPOSURE", "CCD_STREAMING", "CCD_FRAME", "CCD_BIN", "CCD_MODE", "CCD_FRAME_TYPE",
                        "CCD_IMAGE_FORMAT", "CCD_UPLOAD_MODE", "CCD_LOCAL_MODE", "CCD_IMAGE", "CCD_IMAGE_FILE",
                        "CCD_COOLER", "CCD_COOLER_POWER", "CCD_TEMPERATURE", "CCD_GAIN", "CCD_OFFSET", "CCD_GAMMA",
                        "CCD_LENS", "UTC_TIME"})
    EXPECT_TRUE(client.has(kImager, p)) << p;
  // The guider exists but is not connected, so only its connection property shows.
  EXPECT_TRUE(client.has("CCD Guider Simulator", "CONNECTION"));
  EXPECT_FALSE(client.has("CCD Guider Simulator", "CCD_EXPOSURE"));
  // After disconnect the exposure and image properties go, while INFO stays.
  ASSERT_TRUE(client.connect(kImager, false));
  EXPECT_FALSE(client.has(kImager, "CCD_EXPOSURE"));
  EXPECT_FALSE(client.has(kImager, "CCD_IMAGE"));
  EXPECT_TRUE(client.has(kImager, "INFO"));
}

TEST_F(CameraTest, OutOfRangeValuesAreRefusedWithAnAlert) {
  struct Case {
    const char *prop, *item;
    double bad, kept;
  } cases[] = {{"CCD_BIN", "HORIZONTAL", 9, 1}, {"CCD_GAIN", "GAIN", 1000, 20}, {"CCD_FRAME", "WIDTH", 5000, 1600},
               {"CCD_LENS", "FOCAL_LENGTH", -3, 50}, {"CCD_TEMPERATURE", "TEMPERATURE", -300, 20}};
  // Each case sends an out-of-range value and expects an alert with the previous value kept.
  for (const auto &c : cases) {
    client.numbers(kImager, c.prop, {{c.item, c.bad}});
    EXPECT_TRUE(client.wait_state(kImager, c.prop, INDIGO_ALERT_STATE)) << c.prop;
    EXPECT_EQ(client.number(kImager, c.prop, c.item), c.kept) << c.prop;
  }
  client.numbers(kImager, "CCD_EXPOSURE", {{"EXPOSURE", -1}});
  EXPECT_TRUE(client.wait_state(kImager, "CCD_EXPOSURE", INDIGO_ALERT_STATE));
  // A NaN exposure is refused too, seen through a message containing "outside".
  client.numbers(kImager, "CCD_EXPOSURE", {{"EXPOSURE", NAN}});
  auto msgs = client.messages();
  EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(), [](auto &m) { return m.find("outside") != std::string::npos; }));
  // A switch item the property lacks and a fractional frame count (it would never count down
  // to zero) are refused the same way, and nothing starts.
  client.switches(kImager, "CCD_IMAGE_FORMAT", {{"NO_SUCH_FORMAT", true}});
  EXPECT_TRUE(client.wait_state(kImager, "CCD_IMAGE_FORMAT", INDIGO_ALERT_STATE));
  EXPECT_TRUE(client.sw(kImager, "CCD_IMAGE_FORMAT", "FITS"));
  client.numbers(kImager, "CCD_STREAMING", {{"EXPOSURE", 0.01}, {"COUNT", 0.5}});
  EXPECT_TRUE(client.wait_state(kImager, "CCD_STREAMING", INDIGO_ALERT_STATE));
  // COUNT shows -1 after the refusal, and no BLOB has arrived.
  EXPECT_EQ(client.number(kImager, "CCD_STREAMING", "COUNT"), -1);
  EXPECT_EQ(client.blob_count(kImager, "CCD_IMAGE"), 0u);
  // Still working afterwards.
  client.numbers(kImager, "CCD_BIN", {{"HORIZONTAL", 2}, {"VERTICAL", 2}});
  EXPECT_TRUE(client.wait_state(kImager, "CCD_BIN", INDIGO_OK_STATE));
  EXPECT_EQ(client.number(kImager, "CCD_BIN", "VERTICAL"), 2);
  // 2x2 binning also switches CCD_MODE to the matching mode.
  EXPECT_TRUE(client.until([&] { return client.sw(kImager, "CCD_MODE", "MONO_16_2x2"); }));
}

TEST_F(CameraTest, ExposureCountsDownThenDeliversAFitsFrameWithItsHeaders) {
  int updates = client.updates(kImager, "CCD_EXPOSURE");
  client.numbers(kImager, "CCD_EXPOSURE", {{"EXPOSURE", 1.5}});
  ASSERT_TRUE(client.wait_state(kImager, "CCD_EXPOSURE", INDIGO_BUSY_STATE));
  EXPECT_GT(client.number(kImager, "CCD_EXPOSURE", "EXPOSURE"), 0);
  ASSERT_TRUE(client.wait_state(kImager, "CCD_EXPOSURE", INDIGO_OK_STATE));
  // At least three updates: busy, one countdown tick, then OK.
  EXPECT_GE(client.updates(kImager, "CCD_EXPOSURE") - updates, 3); // busy, a tick, ok
  EXPECT_EQ(client.number(kImager, "CCD_EXPOSURE", "EXPOSURE"), 0);
  auto blobs = client.blobs(kImager, "CCD_IMAGE");
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs[0].first, ".fits");
  long width = 0;
  // fits_key also writes through its third argument, which is expected to be the 1600-pixel width.
  EXPECT_EQ(fits_key(blobs[0].second, "EXPTIME", &width), "1.5");
  EXPECT_EQ(width, 1600);
  EXPECT_EQ(fits_key(blobs[0].second, "XBINNING"), "1");
  EXPECT_EQ(fits_key(blobs[0].second, "FOCALLEN"), "500.0");
  EXPECT_EQ(fits_key(blobs[0].second, "OBJCTRA"), "'05 35 17.16'");
  // No Bayer pattern key is expected for this imager.
  EXPECT_EQ(fits_key(blobs[0].second, "BAYERPAT"), "");
  EXPECT_FALSE(fits_key(blobs[0].second, "DATE-OBS").empty());
}

TEST_F(CameraTest, EveryImageFormatArrivesWithItsSignature) {
  // 4x4 binning keeps the frames small across the five exposures.
  client.numbers(kImager, "CCD_BIN", {{"HORIZONTAL", 4}, {"VERTICAL", 4}});
  ASSERT_TRUE(client.wait_state(kImager, "CCD_BIN", INDIGO_OK_STATE));
  struct Case {
    const char *item, *ext;
    std::string magic;
  } cases[] = {{"FITS", ".fits", "SIMPLE"}, {"XISF", ".xisf", "XISF0100"}, {"RAW", ".raw", "RAW2"},
               {"JPEG", ".jpeg", "\xFF\xD8\xFF"}, {"TIFF", ".tiff", "II*"}};
  // Each format must stay selected, bring its own extension and start with its signature bytes.
  for (const auto &c : cases) {
    client.switches(kImager, "CCD_IMAGE_FORMAT", {{c.item, true}});
    auto blob = expose(0.01);
    EXPECT_TRUE(client.sw(kImager, "CCD_IMAGE_FORMAT", c.item));
    EXPECT_EQ(blob.first, c.ext);
    ASSERT_GE(blob.second.size(), c.magic.size());
    EXPECT_EQ(std::string(blob.second.begin(), blob.second.begin() + long(c.magic.size())), c.magic) << c.item;
  }
}

TEST_F(CameraTest, LocalModeSavesNumberedFilesAndRefusesPathsInThePrefix) {
  fs::path dir = fresh_dir("local");
  touch(dir / "M42_007.fits");
  client.numbers(kImager, "CCD_BIN", {{"HORIZONTAL", 4}, {"VERTICAL", 4}});
  client.texts(kImager, "CCD_LOCAL_MODE", {{"DIR", dir.string()}, {"PREFIX", "M42_XXX"}});
  client.switches(kImager, "CCD_UPLOAD_MODE", {{"LOCAL", true}});
  expose(0.01);
  // The folder already holds 007, so the first saved frame is 008.
  EXPECT_EQ(client.text(kImager, "CCD_IMAGE_FILE", "FILE"), (dir / "M42_008.fits").string());
  EXPECT_EQ(client.blob_count(kImager, "CCD_IMAGE"), 0u); // local only
  client.switches(kImager, "CCD_UPLOAD_MODE", {{"BOTH", true}});
  expose(0.01);
  EXPECT_EQ(client.text(kImager, "CCD_IMAGE_FILE", "FILE"), (dir / "M42_009.fits").string());
  EXPECT_EQ(client.blob_count(kImager, "CCD_IMAGE"), 1u);
  // More than one 2880-byte FITS block, so pixel data was written; the touched 007 keeps its
  // single byte.
  EXPECT_GT(fs::file_size(dir / "M42_009.fits"), 2880u);
  EXPECT_EQ(fs::file_size(dir / "M42_007.fits"), 1u);

  // A prefix holding a path is refused and the old one stays, so the next frame is 010 in the same
  // folder and nothing lands in the parent.
  client.texts(kImager, "CCD_LOCAL_MODE", {{"PREFIX", "../escape_XXX"}});
  ASSERT_TRUE(client.wait_state(kImager, "CCD_LOCAL_MODE", INDIGO_ALERT_STATE));
  EXPECT_EQ(client.text(kImager, "CCD_LOCAL_MODE", "PREFIX"), "M42_XXX");
  expose(0.01);
  EXPECT_EQ(client.text(kImager, "CCD_IMAGE_FILE", "FILE"), (dir / "M42_010.fits").string());
  EXPECT_FALSE(fs::exists(dir.parent_path() / "escape_001.fits"));
}

// A client names the folder: it must stay inside the storage folder, links resolved, and
// is checked again when a frame is saved.
TEST_F(CameraTest, LocalFolderStaysInsideTheStorageFolder) {
  // Canonical, because resolve_dir compares resolved paths; a link placed inside the root then
  // points outside it.
  const fs::path root = fs::canonical(storage_root());
  fs::path outside = fs::temp_directory_path() / ("velmora_cam_outside_" + std::to_string(getpid()));
  fs::remove_all(outside);
  fs::create_directories(outside);
  fs::remove_all(root / "link");
  fs::create_directory_symlink(outside, root / "link");
  client.numbers(kImager, "CCD_BIN", {{"HORIZONTAL", 4}, {"VERTICAL", 4}});
  client.switches(kImager, "CCD_UPLOAD_MODE", {{"LOCAL", true}});
  const std::string kept = client.text(kImager, "CCD_LOCAL_MODE", "DIR");
  // The default folder is the root with a trailing slash.
  EXPECT_EQ(kept, root.string() + "/");
  // Refused in turn: a folder outside the root, a relative path, an empty value, a ".." escape, a
  // link leading outside, a newline, and the outside folder itself; each must alert and keep the
  // default.
  for (const std::string bad : {std::string("/etc/"), std::string("relative/folder"), std::string(""),
                                root.string() + "/../escape", root.string() + "/link/", root.string() + "/new\nline",
                                outside.string()}) {
    SCOPED_TRACE(bad);
    // Waits for an update newer than before, since the state alone may still show the alert from
    // the previous case.
    int before = client.updates(kImager, "CCD_LOCAL_MODE");
    client.texts(kImager, "CCD_LOCAL_MODE", {{"DIR", bad}});
    ASSERT_TRUE(client.wait_update(kImager, "CCD_LOCAL_MODE", before));
    EXPECT_EQ(client.state(kImager, "CCD_LOCAL_MODE"), INDIGO_ALERT_STATE);
    EXPECT_EQ(client.text(kImager, "CCD_LOCAL_MODE", "DIR"), kept);
  }
  EXPECT_FALSE(fs::exists(root.parent_path() / "escape"));

  // A new folder inside is made when the first frame is saved.
  client.texts(kImager, "CCD_LOCAL_MODE", {{"DIR", root.string() + "/night/1"}, {"PREFIX", "F_XXX"}});
  // night/1 does not exist yet but is accepted, because it lies inside the root.
  ASSERT_TRUE(client.wait_state(kImager, "CCD_LOCAL_MODE", INDIGO_OK_STATE));
  expose(0.01);
  EXPECT_TRUE(fs::exists(root / "night/1/F_001.fits"));
  // Replaced by a link to elsewhere after it was accepted: nothing is written there.
  fs::remove_all(root / "night/1");
  // Swapping in a link after acceptance is caught when saving, leaving the file property in alert
  // and the outside folder empty.
  fs::create_directory_symlink(outside, root / "night/1");
  expose(0.01);
  EXPECT_EQ(client.state(kImager, "CCD_IMAGE_FILE"), INDIGO_ALERT_STATE);
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove_all(outside);
}

TEST_F(CameraTest, AbortEndsTheExposureInAlertWithoutAFrame) {
  // 60 s leaves time to abort while the exposure is busy.
  client.numbers(kImager, "CCD_EXPOSURE", {{"EXPOSURE", 60}});
  ASSERT_TRUE(client.wait_state(kImager, "CCD_EXPOSURE", INDIGO_BUSY_STATE));
  client.switches(kImager, "CCD_ABORT_EXPOSURE", {{"ABORT_EXPOSURE", true}});
  EXPECT_TRUE(client.wait_state(kImager, "CCD_EXPOSURE", INDIGO_ALERT_STATE));
  EXPECT_EQ(client.blob_count(kImager, "CCD_IMAGE"), 0u);
  // The next exposure works.
  client.numbers(kImager, "CCD_BIN", {{"HORIZONTAL", 4}, {"VERTICAL", 4}});
  // expose returns an empty pair when no frame arrives, so a non-empty payload shows the camera
  // recovered.
  EXPECT_FALSE(expose(0.01).second.empty());
}

TEST_F(CameraTest, StreamingDeliversCountFramesThenStops) {
  client.numbers(kImager, "CCD_FRAME", {{"WIDTH", 320}, {"HEIGHT", 240}});
  client.switches(kImager, "CCD_IMAGE_FORMAT", {{"RAW", true}});
  client.numbers(kImager, "CCD_STREAMING", {{"EXPOSURE", 0.01}, {"COUNT", 3}});
  ASSERT_TRUE(client.until([&] {
    return client.blob_count(kImager, "CCD_IMAGE") >= 3 && client.state(kImager, "CCD_STREAMING") == INDIGO_OK_STATE;
  }));
  // Exactly three frames arrive, and no more after OK.
  EXPECT_EQ(client.blob_count(kImager, "CCD_IMAGE"), 3u);
  auto raw = client.blobs(kImager, "CCD_IMAGE").back().second;
  uint32_t w, h;
  // Width and height are read from bytes 4 and 8 of the raw header.
  std::memcpy(&w, raw.data() + 4, 4);
  std::memcpy(&h, raw.data() + 8, 4);
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 240u);
  // COUNT has counted down to 0.
  EXPECT_EQ(client.number(kImager, "CCD_STREAMING", "COUNT"), 0);
}

TEST_F(CameraTest, StreamingWithLocalUploadRecordsNumberedFrames) {
  fs::path dir = fresh_dir("stream");
  client.numbers(kImager, "CCD_FRAME", {{"WIDTH", 320}, {"HEIGHT", 240}});
  client.switches(kImager, "CCD_IMAGE_FORMAT", {{"RAW", true}});
  client.texts(kImager, "CCD_LOCAL_MODE", {{"DIR", dir.string()}, {"PREFIX", "Stream_XXX"}});
  client.switches(kImager, "CCD_UPLOAD_MODE", {{"BOTH", true}});
  client.numbers(kImager, "CCD_STREAMING", {{"EXPOSURE", 0.01}, {"COUNT", 3}});
  ASSERT_TRUE(client.until([&] {
    return client.blob_count(kImager, "CCD_IMAGE") >= 3 && client.state(kImager, "CCD_STREAMING") == INDIGO_OK_STATE;
  }));
  for (const char *name : {"Stream_001.raw", "Stream_002.raw", "Stream_003.raw"})
    EXPECT_GE(fs::file_size(dir / name), 12u + 320u * 240u * 2u) << name;
  // Recording stops with the count, so a fourth file must not exist.
  EXPECT_FALSE(fs::exists(dir / "Stream_004.raw"));
}

TEST_F(CameraTest, CoolerRampsToTheTargetAndConfigRestoresSettings) {
  // Config goes to a fresh folder for this test, and the variable is cleared at the end.
  setenv("VELMORA_CONFIG_DIR", fresh_dir("config").c_str(), 1);
  client.numbers(kImager, "CCD_TEMPERATURE", {{"TEMPERATURE", 16}});
  ASSERT_TRUE(client.wait_state(kImager, "CCD_TEMPERATURE", INDIGO_BUSY_STATE));
  // Setting a target turns the cooler on.
  EXPECT_TRUE(client.sw(kImager, "CCD_COOLER", "ON"));
  ASSERT_TRUE(client.wait_state(kImager, "CCD_TEMPERATURE", INDIGO_OK_STATE));
  // The ramp ends within 0.05 of the target.
  EXPECT_NEAR(client.number(kImager, "CCD_TEMPERATURE", "TEMPERATURE"), 16, 0.05);
  EXPECT_GT(client.number(kImager, "CCD_COOLER_POWER", "POWER"), 0);

  client.numbers(kImager, "CCD_GAIN", {{"GAIN", 55}});
  client.switches(kImager, "CCD_FRAME_TYPE", {{"DARK", true}});
  ASSERT_TRUE(client.until([&] {
    return client.sw(kImager, "CCD_FRAME_TYPE", "DARK") && client.number(kImager, "CCD_GAIN", "GAIN") == 55;
  }));
  // Saved with DARK and 55, then changed to LIGHT and 10; LOAD must bring back DARK and 55.
  client.switches(kImager, "CONFIG", {{"SAVE", true}});
  client.numbers(kImager, "CCD_GAIN", {{"GAIN", 10}});
  client.switches(kImager, "CCD_FRAME_TYPE", {{"LIGHT", true}});
  ASSERT_TRUE(client.until([&] {
    return client.sw(kImager, "CCD_FRAME_TYPE", "LIGHT") && client.number(kImager, "CCD_GAIN", "GAIN") == 10;
  }));
  client.switches(kImager, "CONFIG", {{"LOAD", true}});
  EXPECT_TRUE(client.until([&] {
    return client.sw(kImager, "CCD_FRAME_TYPE", "DARK") && client.number(kImager, "CCD_GAIN", "GAIN") == 55;
  }));
  unsetenv("VELMORA_CONFIG_DIR");
}
