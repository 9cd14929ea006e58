// The imager agent driven through the bus as a client would: device selection and mirroring,
// batches with statistics, abort, a camera that goes away, a camera of another server, the
// auxiliary shutter path and the stored-file properties.
#include <unistd.h>

#include <cmath>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "NetTestSupport.h"
#include "BusClient.h"
#include "BusFixture.h"
#include "indigo/device/device.h"
#include "indigo/device/storage.h"
#include "indigo/indigo_client.h"
#include "indigo/indigo_server_tcp.h"

namespace fs = std::filesystem;

namespace {

// The agent mirrors every chosen device under kAgent, so most assertions read properties of kAgent
// while a few read kCamera or kShutter directly to prove that a change reached the real device.
const std::string kAgent = "Imager Agent";
const std::string kCamera = "CCD Imager Simulator";
const std::string kShutter = "Shutter Release Simulator";

// The storage folder of these tests: every camera folder lies inside it.
fs::path storage_root() { return fs::temp_directory_path() / ("velmora_agent_" + std::to_string(getpid())); }

// Removes anything left by an earlier run under the same name before creating the folder again, so
// the exact file-set assertions below start from an empty folder.
fs::path fresh_dir(const std::string &name) {
  fs::path d = storage_root() / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Collects bare names, not paths, of the top level only: subfolders and symlinks count as entries,
// and nothing below them is visited.
std::set<std::string> files_in(const fs::path &dir) {
  std::set<std::string> out;
  for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Records every FRAME value the statistics show, in order.
class StatsRecorder {
public:
  // A second client of its own, separate from the test's BusClient, so it can see every update of
  // the statistics as it happens rather than only the latest value.
  StatsRecorder() {
    std::strcpy(client.name, "Stats recorder");
    client.client_context = this;
    client.update_property = [](indigo_client *c, indigo_device *, indigo_property *p, const char *) {
      // Updates of any other device or property are passed over at once.
      if (kAgent != p->device || std::strcmp(p->name, "AGENT_IMAGER_STATS") != 0) return INDIGO_OK;
      auto *self = static_cast<StatsRecorder *>(c->client_context);
      indigo::property_lock g(p);
      if (indigo_item *it = indigo_get_item(p, "FRAME")) {
        std::lock_guard l(self->mutex);
        // Only changes are kept, so repeated updates with the same value collapse: 0, 1, 1, 2, 3
        // becomes 0, 1, 2, 3.
        if (self->frames.empty() || self->frames.back() != it->number.value) self->frames.push_back(it->number.value);
      }
      return INDIGO_OK;
    };
    indigo_attach_client(&client);
  }
  // Detaching here ensures no callback can reach the recorder after it is gone.
  ~StatsRecorder() { indigo_detach_client(&client); }
  // Returns a copy under the lock, because the callback may still be appending while the test
  // reads.
  std::vector<double> seen() {
    std::lock_guard l(mutex);
    return frames;
  }
  indigo_client client{};
  std::mutex mutex;
  std::vector<double> frames;
};

class ImagerAgentTest : public DriverTest {
protected:
  void SetUp() override {
    DriverTest::SetUp();
    // Each test gets a folder named after itself inside the storage root, which is the only folder
    // tree the agent accepts for CCD_LOCAL_MODE.
    dir = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The root is set before the agent's driver is loaded, and cleared again in TearDown.
    velmora::storage::set_root(storage_root().string());
    load("indigo_ccd_simulator");
    load("indigo_agent_imager");
  }
  void TearDown() override {
    DriverTest::TearDown();
    velmora::storage::set_root("");
  }

  // Polls with the default timeout until the device shows up as a label of the agent's list.
  bool listed(const std::string &list, const std::string &device) {
    return client.until([&] {
      auto labels = client.item_labels(kAgent, list);
      return std::find(labels.begin(), labels.end(), device) != labels.end();
    });
  }

  // Chooses a device in a list and waits until the list settles.
  indigo_property_state choose(const std::string &list, const std::string &device) {
    // Returns IDLE when the device never appears, so a caller's ASSERT_EQ against OK fails at once
    // instead of switching to an unknown item; NONE is never waited for.
    if (device != "NONE" && !listed(list, device)) return INDIGO_IDLE_STATE;
    client.switches(kAgent, list.c_str(), {{device.c_str(), true}});
    // Connecting a device can take a while, hence the 60 s limit; the wait ends only when the
    // chosen switch is on and the list is no longer busy.
    client.until([&] { return client.state(kAgent, list) != INDIGO_BUSY_STATE && client.sw(kAgent, list, device.c_str()); }, 60);
    // Waits again for the list to leave busy, so the state returned is the settled one.
    client.until([&] { return client.state(kAgent, list) != INDIGO_BUSY_STATE; });
    return client.state(kAgent, list);
  }

  // Saves frames of the chosen camera into dir as M42_XXX, small and quick.
  void prepare_camera(const char *upload = "BOTH") {
    // The folder needs its trailing slash; with the prefix M42_XXX the first test expects files
    // named M42_001.fits, M42_002.fits and so on.
    client.texts(kAgent, "CCD_LOCAL_MODE", {{"DIR", dir.string() + "/"}, {"PREFIX", "M42_XXX"}});
    client.switches(kAgent, "CCD_UPLOAD_MODE", {{upload, true}});
    // Binning 2 by 2 keeps frames small and quick.
    client.numbers(kAgent, "CCD_BIN", {{"HORIZONTAL", 2}, {"VERTICAL", 2}});
    // Checks the agent's copies, so the values have gone to the camera and come back.
    ASSERT_TRUE(client.until([&] {
      return client.text(kAgent, "CCD_LOCAL_MODE", "PREFIX") == "M42_XXX" && client.sw(kAgent, "CCD_UPLOAD_MODE", upload) &&
             client.number(kAgent, "CCD_BIN", "HORIZONTAL") == 2;
    }));
  }

  void batch(double count, double exposure, double delay) {
    client.numbers(kAgent, "AGENT_IMAGER_BATCH", {{"COUNT", count}, {"EXPOSURE", exposure}, {"DELAY", delay}});
    // Only COUNT is waited for, as the three numbers are sent in one request.
    ASSERT_TRUE(client.until([&] { return client.number(kAgent, "AGENT_IMAGER_BATCH", "COUNT") == count; }));
  }

  // Starts a process and waits until it has ended (not busy); returns its final state.
  indigo_property_state run(const char *process) {
    // The update count is taken first, so a non-busy state left over from an earlier process is
    // not mistaken for the end of this one.
    int before = client.updates(kAgent, "AGENT_START_PROCESS");
    client.switches(kAgent, "AGENT_START_PROCESS", {{process, true}});
    client.until([&] {
      return client.updates(kAgent, "AGENT_START_PROCESS") > before && client.state(kAgent, "AGENT_START_PROCESS") != INDIGO_BUSY_STATE;
    }, 120);
    return client.state(kAgent, "AGENT_START_PROCESS");
  }

  velmora::test::BusClient client;
  fs::path dir;
};

}  // namespace

TEST_F(ImagerAgentTest, SelectedCameraIsMirroredAndABatchSavesNumberedFilesWithStatistics) {
  ASSERT_TRUE(client.wait_has(kAgent, "FILTER_CCD_LIST"));
  EXPECT_TRUE(client.sw(kAgent, "FILTER_CCD_LIST", "NONE"));
  // Before any camera is chosen the agent shows no camera properties.
  EXPECT_FALSE(client.has(kAgent, "CCD_EXPOSURE"));

  // The camera is not connected yet: choosing it connects it.
  ASSERT_EQ(choose("FILTER_CCD_LIST", kCamera), INDIGO_OK_STATE);
  // The camera is connected as a side effect of choosing it.
  EXPECT_TRUE(client.sw(kCamera, "CONNECTION", "CONNECTED"));
  ASSERT_TRUE(client.wait_has(kAgent, "CCD_EXPOSURE"));
  ASSERT_TRUE(client.wait_has(kAgent, "CCD_INFO"));
  EXPECT_EQ(client.number(kAgent, "CCD_INFO", "WIDTH"), client.number(kCamera, "CCD_INFO", "WIDTH"));
  // Passes when the agent has no CONNECTION copy or when that copy does not show DISCONNECTED.
  EXPECT_FALSE(client.has(kAgent, "CONNECTION") && client.sw(kAgent, "CONNECTION", "DISCONNECTED"));
  // Field of view from 5.2 um pixels at 500 mm: 2.145"/px.
  ASSERT_TRUE(client.until([&] { return client.number(kAgent, "CCD_LENS_FOV", "PIXEL_SCALE_WIDTH") > 0; }));
  // Worked number: 5.2e-3 mm / 500 mm = 1.04e-5 rad, times 206265"/rad gives 2.145"/px.
  EXPECT_NEAR(client.number(kAgent, "CCD_LENS_FOV", "PIXEL_SCALE_WIDTH"), 2.145, 0.001);

  // Changes on the copies reach the camera, and its updates come back on the copies.
  prepare_camera();
  EXPECT_EQ(client.number(kCamera, "CCD_BIN", "HORIZONTAL"), 2);
  EXPECT_EQ(client.text(kCamera, "CCD_LOCAL_MODE", "PREFIX"), "M42_XXX");

  // Three frames of 0.2 s with 0.3 s between them.
  batch(3, 0.2, 0.3);
  // The recorder is attached before the start, so it sees the reset and every frame number.
  StatsRecorder stats;
  size_t images = client.blob_count(kAgent, "CCD_IMAGE");
  {
    // The agent keeps going when the client that started it goes away.
    auto starter = std::make_unique<velmora::test::BusClient>();
    // A separate client starts the batch and is destroyed at the end of this scope, once the
    // process shows busy.
    starter->switches(kAgent, "AGENT_START_PROCESS", {{"EXPOSURE", true}});
    ASSERT_TRUE(starter->wait_state(kAgent, "AGENT_START_PROCESS", INDIGO_BUSY_STATE));
  }
  ASSERT_TRUE(client.until([&] { return client.state(kAgent, "AGENT_START_PROCESS") == INDIGO_OK_STATE; }, 120));
  EXPECT_EQ(files_in(dir), (std::set<std::string>{"M42_001.fits", "M42_002.fits", "M42_003.fits"}));
  auto frames = stats.seen();
  // The start resets FRAME to 0, which is dropped so that only frame numbers remain.
  std::erase(frames, 0.0);  // the reset at the start
  EXPECT_EQ(frames, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(client.number(kAgent, "AGENT_IMAGER_STATS", "FRAME"), 3);
  EXPECT_EQ(client.number(kAgent, "AGENT_IMAGER_STATS", "FRAMES"), 3);
  EXPECT_EQ(client.number(kAgent, "AGENT_IMAGER_STATS", "PHASE"), 0);
  EXPECT_GT(client.number(kAgent, "AGENT_IMAGER_STATS", "HFD"), 0);
  EXPECT_GT(client.number(kAgent, "AGENT_IMAGER_STATS", "FWHM"), 0);
  EXPECT_GT(client.number(kAgent, "AGENT_IMAGER_STATS", "PEAK"), 0);
  // Every frame also reached the agent's image property.
  EXPECT_EQ(client.blob_count(kAgent, "CCD_IMAGE"), images + 3);
  // The stored files are offered for download.
  EXPECT_TRUE(client.until([&] { return client.item_count(kAgent, "AGENT_IMAGER_DOWNLOAD_FILES") == 4; }));

  // Choosing nothing removes the copies.
  ASSERT_EQ(choose("FILTER_CCD_LIST", "NONE"), INDIGO_OK_STATE);
  // With false, wait_has waits until the property has gone.
  EXPECT_TRUE(client.wait_has(kAgent, "CCD_EXPOSURE", false));
}

TEST_F(ImagerAgentTest, AbortStopsABatchAtOnceAndLeavesTheCameraUsable) {
  ASSERT_EQ(choose("FILTER_CCD_LIST", kCamera), INDIGO_OK_STATE);
  prepare_camera();
  // 30 s frames, so the abort lands in the middle of the first exposure.
  batch(5, 30, 0);
  client.switches(kAgent, "AGENT_START_PROCESS", {{"EXPOSURE", true}});
  // Waits on the camera itself, so the exposure has surely begun.
  ASSERT_TRUE(client.wait_state(kCamera, "CCD_EXPOSURE", INDIGO_BUSY_STATE));
  client.switches(kAgent, "AGENT_ABORT_PROCESS", {{"ABORT", true}});
  // Long before the first 30 s frame could end.
  ASSERT_TRUE(client.until([&] { return client.state(kAgent, "AGENT_START_PROCESS") != INDIGO_BUSY_STATE; }, 20));
  // An aborted batch ends in ALERT, unlike an aborted looping preview below, which ends in OK.
  EXPECT_EQ(client.state(kAgent, "AGENT_START_PROCESS"), INDIGO_ALERT_STATE);
  EXPECT_NE(client.state(kCamera, "CCD_EXPOSURE"), INDIGO_BUSY_STATE);
  // The cut-off frame leaves no file behind.
  EXPECT_TRUE(files_in(dir).empty());

  // The camera takes the next process normally.
  batch(1, 0.1, 0);
  EXPECT_EQ(run("EXPOSURE"), INDIGO_OK_STATE);
  EXPECT_EQ(files_in(dir), (std::set<std::string>{"M42_001.fits"}));
}

TEST_F(ImagerAgentTest, PauseHoldsABatchAndASecondPauseResumesIt) {
  ASSERT_EQ(choose("FILTER_CCD_LIST", kCamera), INDIGO_OK_STATE);
  prepare_camera();
  batch(2, 0.2, 0);
  client.switches(kAgent, "AGENT_START_PROCESS", {{"EXPOSURE", true}});
  ASSERT_TRUE(client.wait_state(kAgent, "AGENT_START_PROCESS", INDIGO_BUSY_STATE));
  // The first press of PAUSE holds the process and shows the pause switch as busy.
  client.switches(kAgent, "AGENT_PAUSE_PROCESS", {{"PAUSE", true}});
  ASSERT_TRUE(client.wait_state(kAgent, "AGENT_PAUSE_PROCESS", INDIGO_BUSY_STATE));
  // While paused nothing ends the batch.
  ASSERT_TRUE(client.until([&] { return client.state(kCamera, "CCD_EXPOSURE") != INDIGO_BUSY_STATE; }));
  // 800 ms is four times a 0.2 s frame, so a batch still running would have had time to finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(client.state(kAgent, "AGENT_START_PROCESS"), INDIGO_BUSY_STATE);
  // The second press resumes the batch.
  client.switches(kAgent, "AGENT_PAUSE_PROCESS", {{"PAUSE", true}});
  ASSERT_TRUE(client.until([&] { return client.state(kAgent, "AGENT_START_PROCESS") != INDIGO_BUSY_STATE; }, 120));
  EXPECT_EQ(client.state(kAgent, "AGENT_START_PROCESS"), INDIGO_OK_STATE);
  EXPECT_EQ(client.number(kAgent, "AGENT_IMAGER_STATS", "FRAME"), 2);
  // A frame cut short by the pause is taken again.
  EXPECT_GE(files_in(dir).size(), 2u);
}

TEST_F(ImagerAgentTest, StreamingAndLoopingPreviewDeliverFramesToTheAgentsImage) {
  ASSERT_EQ(choose("FILTER_CCD_LIST", kCamera), INDIGO_OK_STATE);
  prepare_camera("BOTH");
  // Three short frames of 0.05 s.
  batch(3, 0.05, 0);
  size_t images = client.blob_count(kAgent, "CCD_IMAGE");
  ASSERT_EQ(run("STREAMING"), INDIGO_OK_STATE);
  EXPECT_EQ(client.blob_count(kAgent, "CCD_IMAGE"), images + 3);
  EXPECT_EQ(client.number(kAgent, "AGENT_IMAGER_STATS", "FRAME"), 3);
  // The camera records the stream as it saves exposures, by its upload mode.
  const size_t recorded = files_in(dir).size();
  // With upload mode BOTH each streamed frame is also saved, one file per frame.
  EXPECT_EQ(recorded, 3u);

  // A looping preview runs until it is stopped, which is its normal end; it saves nothing
  // and gives the camera its upload choice back.
  images = client.blob_count(kAgent, "CCD_IMAGE");
  client.switches(kAgent, "AGENT_START_PROCESS", {{"PREVIEW", true}});
  // Two or more new images show that the preview loops.
  ASSERT_TRUE(client.until([&] { return client.blob_count(kAgent, "CCD_IMAGE") >= images + 2; }));
  client.switches(kAgent, "AGENT_ABORT_PROCESS", {{"ABORT", true}});
  ASSERT_TRUE(client.until([&] { return client.state(kAgent, "AGENT_START_PROCESS") != INDIGO_BUSY_STATE; }));
  EXPECT_EQ(client.state(kAgent, "AGENT_START_PROCESS"), INDIGO_OK_STATE);
  // After the preview the camera's upload mode returns to BOTH, as set before.
  EXPECT_TRUE(client.until([&] { return client.sw(kCamera, "CCD_UPLOAD_MODE", "BOTH"); }));
  EXPECT_EQ(files_in(dir).size(), recorded);
}

TEST_F(ImagerAgentTest, ACameraUnpluggedMidBatchEndsTheProcessInAlert) {
  ASSERT_EQ(choose("FILTER_CCD_LIST", kCamera), INDIGO_OK_STATE);
  prepare_camera();
  // 30 s frames, so the driver is removed while an exposure is running.
  batch(3, 30, 0);
  client.switches(kAgent, "AGENT_START_PROCESS", {{"EXPOSURE", true}});
  ASSERT_TRUE(client.wait_state(kCamera, "CCD_EXPOSURE", INDIGO_BUSY_STATE));
  // The camera's driver goes away with its devices.
  indigo_remove_driver(drivers_.front());
  drivers_.erase(drivers_.begin());
  ASSERT_TRUE(client.until([&] { return client.state(kAgent, "AGENT_START_PROCESS") != INDIGO_BUSY_STATE; }, 20));
  EXPECT_EQ(client.state(kAgent, "AGENT_START_PROCESS"), INDIGO_ALERT_STATE);
  EXPECT_TRUE(client.wait_has(kAgent, "CCD_EXPOSURE", false));
  // The gone camera also leaves the list, which ends up holding only NONE.
  EXPECT_TRUE(client.until([&] {
    return client.sw(kAgent, "FILTER_CCD_LIST", "NONE") && client.item_count(kAgent, "FILTER_CCD_LIST") == 1;
  }));
}

// A camera whose connection always fails, as when its cable is out.
class DeadCamera : public velmora::device::Device {
public:
  DeadCamera() : Device("Dead Camera", "test", INDIGO_INTERFACE_CCD) {}

protected:
  // Refusing every connect makes the agent's choice of this camera fail.
  bool on_connect() override { return false; }
};

TEST_F(ImagerAgentTest, ACameraThatFailsToConnectLeavesTheListInAlert) {
  DeadCamera dead;
  // Attached in the test itself and detached at its end.
  ASSERT_EQ(dead.attach(), INDIGO_OK);
  ASSERT_TRUE(listed("FILTER_CCD_LIST", "Dead Camera"));
  client.switches(kAgent, "FILTER_CCD_LIST", {{"Dead Camera", true}});
  // A failed connect leaves the list in ALERT and the choice back on NONE, with no camera copies
  // made.
  ASSERT_TRUE(client.wait_state(kAgent, "FILTER_CCD_LIST", INDIGO_ALERT_STATE));
  EXPECT_TRUE(client.sw(kAgent, "FILTER_CCD_LIST", "NONE"));
  EXPECT_FALSE(client.has(kAgent, "CCD_EXPOSURE"));
  // The next choice works as usual.
  EXPECT_EQ(choose("FILTER_CCD_LIST", kCamera), INDIGO_OK_STATE);
  dead.detach();
}

TEST_F(ImagerAgentTest, ADeviceNotOnTheBusIsRefused) {
  ASSERT_TRUE(listed("FILTER_CCD_LIST", kCamera));
  // A name that no device on the bus has.
  client.switches(kAgent, "FILTER_CCD_LIST", {{"No Such Camera", true}});
  ASSERT_TRUE(client.wait_state(kAgent, "FILTER_CCD_LIST", INDIGO_ALERT_STATE));
  EXPECT_TRUE(client.sw(kAgent, "FILTER_CCD_LIST", "NONE"));
}

TEST_F(ImagerAgentTest, AuxiliaryShutterTimesABulbExposureWhileTheCameraGetsZero) {
  load("indigo_aux_shutter_simulator");
  ASSERT_EQ(choose("FILTER_CCD_LIST", kCamera), INDIGO_OK_STATE);
  ASSERT_EQ(choose("FILTER_AUX_1_LIST", kShutter), INDIGO_OK_STATE);
  // Properties of the auxiliary device are mirrored with the prefix AUX_1_, so they do not clash
  // with the camera's copies.
  ASSERT_TRUE(client.wait_has(kAgent, "AUX_1_CCD_EXPOSURE"));
  // CLIENT upload, so the frame arrives only as a blob and no file is written.
  prepare_camera("CLIENT");
  batch(1, 1.5, 0);
  int shutter_updates = client.updates(kShutter, "CCD_EXPOSURE");
  size_t images = client.blob_count(kAgent, "CCD_IMAGE");
  ASSERT_EQ(run("PREVIEW_1"), INDIGO_OK_STATE);
  // The shutter was held open and closed again; the camera was asked for 0 s and still delivered.
  EXPECT_GE(client.updates(kShutter, "CCD_EXPOSURE"), shutter_updates + 2);
  EXPECT_EQ(client.state(kShutter, "CCD_EXPOSURE"), INDIGO_OK_STATE);
  EXPECT_EQ(client.blob_count(kAgent, "CCD_IMAGE"), images + 1);
  auto fits = client.blobs(kAgent, "CCD_IMAGE").back().second;
  // Looks at most four FITS header blocks of 2880 bytes each, which is where the EXPTIME card is
  // searched for.
  std::string header(fits.begin(), fits.begin() + std::min<size_t>(fits.size(), 2880 * 4));
  auto card = header.find("EXPTIME =");
  ASSERT_NE(card, std::string::npos);
  // The value starts 10 characters after the keyword, past "EXPTIME =" and one space; 0 shows the
  // camera itself was asked for no exposure time.
  EXPECT_EQ(std::atof(header.c_str() + card + 10), 0.0);
  // A change on the prefixed copy reaches the shutter release itself.
  client.numbers(kAgent, "AUX_1_CCD_EXPOSURE", {{"EXPOSURE", 0.5}});
  // More than three new updates, since the run alone already added at least two.
  EXPECT_TRUE(client.until([&] { return client.updates(kShutter, "CCD_EXPOSURE") > shutter_updates + 3; }));
}

TEST_F(ImagerAgentTest, StoredFilesAreListedSentAndDeletedAndUnsafeNamesRefused) {
  ASSERT_EQ(choose("FILTER_CCD_LIST", kCamera), INDIGO_OK_STATE);
  prepare_camera();
  // Only the two .fits files directly in the folder should be offered; the text file, the file in
  // sub and the symlink pointing outside the folder must not be.
  std::ofstream(dir / "a_001.fits") << "first file";
  std::ofstream(dir / "b_002.fits") << "second";
  std::ofstream(dir / "notes.txt") << "not an image";
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "x.fits") << "in a subfolder";
  std::ofstream(dir.parent_path() / "x") << "outside";
  fs::create_symlink(dir.parent_path() / "x", dir / "link.fits");
  client.switches(kAgent, "AGENT_IMAGER_DOWNLOAD_FILES", {{"REFRESH", true}});
  // Three items: Refresh plus a_001.fits and b_002.fits.
  ASSERT_TRUE(client.until([&] { return client.item_count(kAgent, "AGENT_IMAGER_DOWNLOAD_FILES") == 3; }));
  EXPECT_EQ(client.item_labels(kAgent, "AGENT_IMAGER_DOWNLOAD_FILES"),
            (std::vector<std::string>{"Refresh", "a_001.fits", "b_002.fits"}));

  int sent = client.updates(kAgent, "AGENT_IMAGER_DOWNLOAD_IMAGE");
  client.texts(kAgent, "AGENT_IMAGER_DOWNLOAD_FILE", {{"FILE", "a_001.fits"}});
  ASSERT_TRUE(client.until([&] { return client.updates(kAgent, "AGENT_IMAGER_DOWNLOAD_IMAGE") > sent; }));
  EXPECT_EQ(client.state(kAgent, "AGENT_IMAGER_DOWNLOAD_IMAGE"), INDIGO_OK_STATE);
  auto got = client.blobs(kAgent, "AGENT_IMAGER_DOWNLOAD_IMAGE").back();
  // Each blob is a pair of format and bytes; the bytes must match the file exactly.
  EXPECT_EQ(got.first, ".fits");
  EXPECT_EQ(std::string(got.second.begin(), got.second.end()), "first file");

  int deleted = client.updates(kAgent, "AGENT_IMAGER_DELETE_FILE");
  client.texts(kAgent, "AGENT_IMAGER_DELETE_FILE", {{"FILE", "a_001.fits"}});
  ASSERT_TRUE(client.until([&] { return client.updates(kAgent, "AGENT_IMAGER_DELETE_FILE") > deleted; }));
  EXPECT_EQ(client.state(kAgent, "AGENT_IMAGER_DELETE_FILE"), INDIGO_OK_STATE);
  EXPECT_FALSE(fs::exists(dir / "a_001.fits"));
  // Deleting a file also updates the list of files at once.
  EXPECT_EQ(client.item_labels(kAgent, "AGENT_IMAGER_DOWNLOAD_FILES"), (std::vector<std::string>{"Refresh", "b_002.fits"}));

  // Parent escape, a path into a subfolder, an absolute path, "..", an empty name, a file that is
  // not an image and a symlink: each must end the download and the delete in ALERT.
  for (const char *bad : {"../x", "sub/x.fits", "/etc/passwd", "..", "", "notes.txt", "link.fits"}) {
    SCOPED_TRACE(bad);
    int d = client.updates(kAgent, "AGENT_IMAGER_DOWNLOAD_FILE");
    client.texts(kAgent, "AGENT_IMAGER_DOWNLOAD_FILE", {{"FILE", bad}});
    ASSERT_TRUE(client.until([&] { return client.updates(kAgent, "AGENT_IMAGER_DOWNLOAD_FILE") > d; }));
    EXPECT_EQ(client.state(kAgent, "AGENT_IMAGER_DOWNLOAD_FILE"), INDIGO_ALERT_STATE);
    int x = client.updates(kAgent, "AGENT_IMAGER_DELETE_FILE");
    client.texts(kAgent, "AGENT_IMAGER_DELETE_FILE", {{"FILE", bad}});
    ASSERT_TRUE(client.until([&] { return client.updates(kAgent, "AGENT_IMAGER_DELETE_FILE") > x; }));
    EXPECT_EQ(client.state(kAgent, "AGENT_IMAGER_DELETE_FILE"), INDIGO_ALERT_STATE);
  }
  // None of the refused names touched a file.
  EXPECT_TRUE(fs::exists(dir.parent_path() / "x"));
  EXPECT_TRUE(fs::exists(dir / "sub" / "x.fits"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.fits"));
  // Only the one valid download produced a blob.
  EXPECT_EQ(client.blob_count(kAgent, "AGENT_IMAGER_DOWNLOAD_IMAGE"), 1u);

  // A folder outside the storage folder is refused: the agent lists, sends and deletes nothing of it.
  client.texts(kAgent, "CCD_LOCAL_MODE", {{"DIR", "/etc/"}});
  // A folder outside the storage root ends in ALERT, and the camera keeps its earlier folder.
  ASSERT_TRUE(client.until([&] { return client.state(kAgent, "CCD_LOCAL_MODE") == INDIGO_ALERT_STATE; }));
  EXPECT_EQ(client.text(kCamera, "CCD_LOCAL_MODE", "DIR"), dir.string() + "/");
}

TEST_F(ImagerAgentTest, CameraOfAnotherServerOverLoopback) {
  // Port 0 lets the server pick any free port; local-only limits it to loopback.
  indigo_server_tcp_port = 0;
  indigo_server_local_only = true;
  std::thread server([] { indigo_server_start(nullptr); });
  // Polls up to 300 times 100 ms, so 30 s, for the port to be bound.
  for (int i = 0; i < 300 && indigo_server_bound_port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  indigo_server_entry *entry = nullptr;
  // Connecting under the name obs makes the remote devices appear with the suffix " @ obs".
  ASSERT_EQ(indigo_connect_server("obs", "127.0.0.1", indigo_server_bound_port(), &entry), INDIGO_OK);
  const std::string remote = kCamera + " @ obs";

  ASSERT_EQ(choose("FILTER_CCD_LIST", remote), INDIGO_OK_STATE);
  ASSERT_TRUE(client.wait_has(kAgent, "CCD_EXPOSURE"));
  // The other server's own imager agent is offered as a related agent.
  EXPECT_TRUE(listed("FILTER_RELATED_AGENT_LIST", kAgent + " @ obs"));
  prepare_camera("CLIENT");
  // Read from the remote camera itself, so the change went across the connection.
  EXPECT_EQ(client.number(remote, "CCD_BIN", "HORIZONTAL"), 2);
  batch(2, 0.1, 0);
  size_t images = client.blob_count(kAgent, "CCD_IMAGE");
  EXPECT_EQ(run("EXPOSURE"), INDIGO_OK_STATE);
  EXPECT_EQ(client.blob_count(kAgent, "CCD_IMAGE"), images + 2);
  EXPECT_EQ(client.number(kAgent, "AGENT_IMAGER_STATS", "FRAME"), 2);

  // The server going away takes the camera with it: the choice falls back to NONE.
  indigo_disconnect_server(entry);
  // Losing the server drops the remote camera, and the choice falls back to NONE.
  EXPECT_TRUE(client.until([&] { return client.sw(kAgent, "FILTER_CCD_LIST", "NONE") && !client.has(kAgent, "CCD_EXPOSURE"); }));
  indigo_server_shutdown();
  // The server thread ends only after shutdown, so join comes last.
  server.join();
}

TEST_F(ImagerAgentTest, FilterByNameMovesTheChosenWheelAndTheFocuserPositionIsShown) {
  load("indigo_wheel_simulator");
  const std::string wheel = "Filter Wheel Simulator";
  ASSERT_EQ(choose("FILTER_WHEEL_LIST", wheel), INDIGO_OK_STATE);
  ASSERT_TRUE(client.wait_has(kAgent, "WHEEL_SLOT"));
  ASSERT_TRUE(client.until([&] { return client.item_count(kAgent, "AGENT_WHEEL_FILTER") == 7; }));
  // Green is the third label, and moving to it puts the wheel at slot 3.
  EXPECT_EQ(client.item_labels(kAgent, "AGENT_WHEEL_FILTER")[2], "Green");
  EXPECT_TRUE(client.sw(kAgent, "AGENT_WHEEL_FILTER", "Luminance"));
  client.switches(kAgent, "AGENT_WHEEL_FILTER", {{"Green", true}});
  ASSERT_TRUE(client.until([&] {
    return client.number(wheel, "WHEEL_SLOT", "SLOT") == 3 && client.state(kAgent, "AGENT_WHEEL_FILTER") == INDIGO_OK_STATE &&
           client.sw(kAgent, "AGENT_WHEEL_FILTER", "Green");
  }));
  EXPECT_EQ(client.number(kAgent, "WHEEL_SLOT", "SLOT"), 3);
  // Without a wheel there is nothing to choose from.
  ASSERT_EQ(choose("FILTER_WHEEL_LIST", "NONE"), INDIGO_OK_STATE);
  EXPECT_TRUE(client.wait_has(kAgent, "AGENT_WHEEL_FILTER", false));

  // The focuser's position shows in the statistics.
  load("indigo_focuser_simulator");
  ASSERT_EQ(choose("FILTER_FOCUSER_LIST", "Focuser Simulator"), INDIGO_OK_STATE);
  ASSERT_TRUE(client.wait_has(kAgent, "FOCUSER_POSITION"));
  // A target 20 steps beyond the current position, so the move is always a real change.
  const double target = client.number(kAgent, "FOCUSER_POSITION", "POSITION") + 20;
  client.numbers(kAgent, "FOCUSER_POSITION", {{"POSITION", target}});
  // Both the focuser itself and the agent's statistics must reach the target.
  EXPECT_TRUE(client.until([&] {
    return client.number("Focuser Simulator", "FOCUSER_POSITION", "POSITION") == target &&
           client.number(kAgent, "AGENT_IMAGER_STATS", "FOCUS_POSITION") == target;
  }));
}

// The whole road as a user has it: our server with the camera and the agent in a process of
// its own, driven with the property tool.
TEST(ImagerAgentServer, BatchDrivenWithThePropertyTool) {
  // A folder inside the storage root that is handed to the server below.
  const fs::path dir = fresh_dir("PropertyTool");
  const std::string port = std::to_string(nettest::freePort());
  // The server runs as a child process with its own storage root, loading the camera driver and
  // the agent.
  nettest::Child server({VELMORA_BIN_DIR "/velmora-server", "--port", port, "--local-only", "--storage",
                         storage_root().string(), "--driver", "indigo_ccd_simulator", "--driver", "indigo_agent_imager"});
  ASSERT_GT(server.pid(), 0);
  std::string out;
  auto prop = [&](const std::string &command, const std::string &spec) {
    return nettest::run(std::string(VELMORA_BIN_DIR "/velmora-prop --host 127.0.0.1 --port ") + port + " --timeout 120 " +
                            command + " '" + spec + "'",
                        out);
  };
  // The server needs a moment to listen: retry the first request until it answers.
  ASSERT_TRUE(nettest::waitFor([&] { return prop("set", "Imager Agent.FILTER_CCD_LIST.CCD Imager Simulator=On") == 0; }, 120));
  // Several items are set in one request: the names are separated by ';' and the values in the
  // same order.
  ASSERT_EQ(prop("set", "Imager Agent.CCD_LOCAL_MODE.DIR;PREFIX=" + dir.string() + "/;M42_XXX"), 0);
  ASSERT_EQ(prop("set", "Imager Agent.CCD_UPLOAD_MODE.LOCAL=On"), 0);
  ASSERT_EQ(prop("set", "Imager Agent.AGENT_IMAGER_BATCH.COUNT;EXPOSURE;DELAY=3;0.1;0"), 0);
  ASSERT_EQ(prop("set", "Imager Agent.AGENT_START_PROCESS.EXPOSURE=On"), 0);
  // The tool prints device.property.item=value for a get.
  ASSERT_EQ(prop("get", "Imager Agent.AGENT_IMAGER_STATS.FRAME"), 0);
  EXPECT_EQ(out, "Imager Agent.AGENT_IMAGER_STATS.FRAME=3\n");
  EXPECT_EQ(files_in(dir), (std::set<std::string>{"M42_001.fits", "M42_002.fits", "M42_003.fits"}));
  // A refused name ends in alert, and the tool says so.
  EXPECT_EQ(prop("set", "Imager Agent.AGENT_IMAGER_DELETE_FILE.FILE=../PropertyTool/M42_001.fits"), 1);
  EXPECT_TRUE(fs::exists(dir / "M42_001.fits"));
  // Outside the folder given to the server: refused, and nothing is created there.
  const fs::path outside = fs::temp_directory_path() / ("velmora_agent_outside_" + std::to_string(getpid()));
  // The folder lies outside the storage root given to the server, so it is refused.
  EXPECT_EQ(prop("set", "Imager Agent.CCD_LOCAL_MODE.DIR=" + outside.string() + "/"), 1);
  // A later batch still starts, and the refused folder is never created.
  EXPECT_EQ(prop("set", "Imager Agent.AGENT_START_PROCESS.EXPOSURE=On"), 0);
  EXPECT_FALSE(fs::exists(outside));
}
