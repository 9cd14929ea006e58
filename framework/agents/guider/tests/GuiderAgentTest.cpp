// The guider agent on the simulated sky, driven through the bus as a client would: calibration
// against a turned camera and Dec play, guiding against the periodic error, dithering and its
// settle rule, a star lost behind clouds, abort, and a guide output that goes away.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "BusClient.h"
#include "BusFixture.h"
#include "indigo/device/storage.h"
#include "indigo/sim/guide_model.h"

namespace fs = std::filesystem;

namespace {

const std::string kAgent = "Guider Agent";
const std::string kMount = "Mount Simulator";
const std::string kCamera = "CCD Guider Simulator";
const std::string kRotator = "Rotator Simulator";

// The guider camera's 3.75 um pixels behind 400 mm: 1.93"/px; guide pulses at 90 % of the
// sidereal rate move the stars by several pixels a second.
constexpr double kFocalCm = 40, kRate = 90;
constexpr double kScale = 206.264806 * 3.75 / (kFocalCm * 10);
constexpr double kSidereal = 15.041;

class GuiderAgentTest : public DriverTest {
protected:
  void SetUp() override {
    DriverTest::SetUp();
    load("indigo_mount_simulator");
    load("indigo_ccd_simulator");
    load("indigo_rotator_simulator");
    load("indigo_agent_guider");
    ASSERT_TRUE(client.connect(kMount));
    ASSERT_TRUE(client.connect(kCamera));
    ASSERT_TRUE(client.wait_has(kCamera, "CCD_IMAGE_FORMAT"));
    client.switches(kCamera, "CCD_IMAGE_FORMAT", {{"RAW", true}});
    client.numbers(kCamera, "CCD_LENS", {{"APERTURE", 30}, {"FOCAL_LENGTH", kFocalCm}});
    ASSERT_TRUE(client.wait_has(kMount, "GUIDER_RATE"));
    client.numbers(kMount, "GUIDER_RATE", {{"RATE", kRate}, {"DEC_RATE", kRate}});
    ASSERT_TRUE(client.until([&] {
      return client.sw(kCamera, "CCD_IMAGE_FORMAT", "RAW") && client.number(kCamera, "CCD_LENS", "FOCAL_LENGTH") == kFocalCm &&
             client.number(kMount, "GUIDER_RATE", "DEC_RATE") == kRate;
    }));
    choose("FILTER_CCD_LIST", kCamera);
    choose("FILTER_GUIDER_LIST", kMount);
    ASSERT_TRUE(client.until([&] { return client.has(kAgent, "CCD_EXPOSURE") && client.has(kAgent, "GUIDER_GUIDE_RA"); }));
    settings({{"EXPOSURE", 0.1}, {"STEP0", 0.5}, {"MIN_CALIBRATION_DRIFT", 10}, {"MIN_BL_DRIFT", 2}});
  }

  void choose(const char *list, const std::string &device) {
    ASSERT_TRUE(client.until([&] {
      auto labels = client.item_labels(kAgent, list);
      return std::find(labels.begin(), labels.end(), device) != labels.end();
    }));
    client.switches(kAgent, list, {{device.c_str(), true}});
  }

  void settings(std::vector<std::pair<const char *, double>> items) { set(kAgent, "AGENT_GUIDER_SETTINGS", items); }
  void errors(std::vector<std::pair<const char *, double>> items) { set(kMount, "MOUNT_SIMULATION_GUIDING_ERRORS", items); }

  void set(const std::string &dev, const char *prop, const std::vector<std::pair<const char *, double>> &items) {
    client.numbers(dev, prop, items);
    ASSERT_TRUE(client.until([&] {
      for (auto &[name, value] : items)
        if (client.number(dev, prop, name) != value) return false;
      return true;
    }));
  }

  // Guide speeds the simulator should give, pixels per second of pulse.
  double dec_speed() { return kRate / 100 * kSidereal / kScale; }
  double ra_speed() { return dec_speed() * std::cos(client.number(kMount, "MOUNT_EQUATORIAL_COORDINATES", "DEC") * M_PI / 180); }

  // A calibration as the simulator with an unturned camera has it, without running one.
  void calibrated() { settings({{"ANGLE", 0}, {"SPEED_RA", ra_speed()}, {"SPEED_DEC", dec_speed()}}); }

  void start(const char *process) { client.switches(kAgent, "AGENT_START_PROCESS", {{process, true}}); }

  // Runs a process to its end; its final state.
  indigo_property_state run(const char *process, double seconds = 120) {
    const int n = client.updates(kAgent, "AGENT_START_PROCESS");
    start(process);
    EXPECT_TRUE(client.until([&] {
      return client.updates(kAgent, "AGENT_START_PROCESS") > n && client.state(kAgent, "AGENT_START_PROCESS") != INDIGO_BUSY_STATE;
    }, seconds));
    return client.state(kAgent, "AGENT_START_PROCESS");
  }

  // Waits until guiding has done `frames` more frames.
  bool frames(int n) {
    const double first = client.number(kAgent, "AGENT_GUIDER_STATS", "FRAME");
    return client.until([&] { return client.number(kAgent, "AGENT_GUIDER_STATS", "FRAME") >= first + n; }, 120);
  }

  bool guiding() {
    return client.until([&] {
      return client.state(kAgent, "AGENT_START_PROCESS") == INDIGO_BUSY_STATE &&
             client.number(kAgent, "AGENT_GUIDER_STATS", "PHASE") == 0 && client.number(kAgent, "AGENT_GUIDER_STATS", "FRAME") >= 1;
    });
  }

  bool told(const std::string &text) {
    for (const auto &m : client.messages())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }

  velmora::test::BusClient client;
};

}  // namespace

TEST_F(GuiderAgentTest, CalibrationFindsTheCameraAngleTheSpeedsAndTheDecPlay) {
  ASSERT_TRUE(client.connect(kRotator));
  client.numbers(kRotator, "ROTATOR_POSITION", {{"POSITION", 30}});
  ASSERT_TRUE(client.until([&] {
    return client.state(kRotator, "ROTATOR_POSITION") == INDIGO_OK_STATE &&
           client.number(kRotator, "ROTATOR_POSITION", "POSITION") == 30;
  }, 60));
  const double play_arcsec = 8;
  errors({{"DEC_BACKLASH", play_arcsec}});
  ASSERT_EQ(run("CALIBRATION"), INDIGO_OK_STATE) << (client.messages().empty() ? "" : client.messages().back());
  EXPECT_EQ(client.number(kAgent, "AGENT_GUIDER_STATS", "PHASE"), 9);
  // The field turned by 30 degrees clockwise turns the direction east pulses move the stars (+x
  // without the turn) with it.
  EXPECT_NEAR(std::remainder(client.number(kAgent, "AGENT_GUIDER_SETTINGS", "ANGLE") - 30, 360), 0, 2);
  EXPECT_NEAR(client.number(kAgent, "AGENT_GUIDER_SETTINGS", "SPEED_RA"), ra_speed(), 0.1 * ra_speed());
  EXPECT_NEAR(client.number(kAgent, "AGENT_GUIDER_SETTINGS", "SPEED_DEC"), dec_speed(), 0.1 * dec_speed());
  EXPECT_NEAR(client.number(kAgent, "AGENT_GUIDER_SETTINGS", "BACKLASH"), play_arcsec / kScale, 1);
}

TEST_F(GuiderAgentTest, GuidingHoldsTheStarAgainstThePeriodicError) {
  // +-8" over 40 s: unguided, the star would wander over +-4 pixels within the run.
  errors({{"PE_AMPLITUDE", 8}, {"PE_PERIOD", 40}, {"SEEING", 0.3}});
  calibrated();
  // A periodic error this fast wants firmer gains than the defaults, which spare the seeing.
  settings({{"AGGRESSIVITY_RA", 70}, {"AGGRESSIVITY_DEC", 70}, {"I_GAIN_RA", 0.5}, {"I_GAIN_DEC", 0.5}});
  auto &model = velmora::sim::GuideModel::instance();
  const double cos_dec = std::cos(client.number(kMount, "MOUNT_EQUATORIAL_COORDINATES", "DEC") * M_PI / 180);
  start("GUIDING");
  ASSERT_TRUE(guiding());
  ASSERT_TRUE(frames(3));
  // Where the sky really is against where it was when guiding settled in, sampled each frame.
  const auto origin = model.offset();
  double true_sq = 0, unguided_max = 0;
  int n = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(frames(1));
    const auto o = model.offset();
    true_sq += std::pow((o.ra_arcsec - origin.ra_arcsec) * cos_dec, 2) + std::pow(o.dec_arcsec - origin.dec_arcsec, 2);
    ++n;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // What the periodic error alone would have done over that time (its largest swing).
  unguided_max = 8 * cos_dec * std::min(2.0, 2 * M_PI * seconds / 40);
  const double true_rms = std::sqrt(true_sq / n);
  const double seen_rms = std::hypot(client.number(kAgent, "AGENT_GUIDER_STATS", "RMSE_RA_S"),
                                     client.number(kAgent, "AGENT_GUIDER_STATS", "RMSE_DEC_S"));
  EXPECT_LT(true_rms, 1.0) << "unguided swing " << unguided_max << "\" over " << seconds << " s";
  EXPECT_LT(seen_rms, 1.2);
  EXPECT_GT(seen_rms, 0.1);  // the seeing is seen
  EXPECT_GT(client.number(kAgent, "AGENT_GUIDER_STATS", "SNR"), 10);
  client.switches(kAgent, "AGENT_ABORT_PROCESS", {{"ABORT", true}});
  ASSERT_TRUE(client.until([&] { return client.state(kAgent, "AGENT_START_PROCESS") != INDIGO_BUSY_STATE; }));
}

TEST_F(GuiderAgentTest, DitheringSettlesOrFailsAfterItsTimeLimit) {
  calibrated();
  client.switches(kAgent, "AGENT_GUIDER_DITHERING_STRATEGY", {{"SPIRAL", true}});
  // The spiral's first step is half the amount: 3 pixels along x.
  settings({{"DITHERING_MAX_AMOUNT", 6}, {"DITHERING_LIMIT", 2}});
  start("GUIDING");
  ASSERT_TRUE(guiding());
  ASSERT_TRUE(frames(3));
  struct Case {
    const char *what;
    double aggressivity, time_limit;
    indigo_property_state end;
  } cases[] = {{"settles", 100, 60, INDIGO_OK_STATE}, {"never corrected", 0, 2, INDIGO_ALERT_STATE}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    settings({{"AGGRESSIVITY_RA", c.aggressivity}, {"AGGRESSIVITY_DEC", c.aggressivity},
              {"DITHERING_SETTLE_TIME_LIMIT", c.time_limit}});
    const int n = client.updates(kAgent, "AGENT_GUIDER_DITHER");
    const double frame0 = client.number(kAgent, "AGENT_GUIDER_STATS", "FRAME");
    const double x0 = client.number(kAgent, "AGENT_GUIDER_DITHERING_OFFSETS", "X");
    client.switches(kAgent, "AGENT_GUIDER_DITHER", {{"TRIGGER", true}});
    ASSERT_TRUE(client.until([&] {
      return client.updates(kAgent, "AGENT_GUIDER_DITHER") > n && client.state(kAgent, "AGENT_GUIDER_DITHER") != INDIGO_BUSY_STATE;
    }, 60));
    EXPECT_EQ(client.state(kAgent, "AGENT_GUIDER_DITHER"), c.end);
    const double dx = client.number(kAgent, "AGENT_GUIDER_DITHERING_OFFSETS", "X") - x0;
    if (c.end == INDIGO_OK_STATE) {
      EXPECT_NEAR(std::hypot(dx, client.number(kAgent, "AGENT_GUIDER_DITHERING_OFFSETS", "Y")), 3, 1e-9);
      // Moved there: the star sits at its new goal.
      EXPECT_LT(std::hypot(client.number(kAgent, "AGENT_GUIDER_STATS", "DRIFT_X"), client.number(kAgent, "AGENT_GUIDER_STATS", "DRIFT_Y")), 0.5);
      EXPECT_LE(client.number(kAgent, "AGENT_GUIDER_STATS", "FRAME") - frame0, 6);
    } else {
      EXPECT_TRUE(told("did not settle within 2 s"));
    }
  }
  // Guiding goes on after a failed dither.
  EXPECT_EQ(client.state(kAgent, "AGENT_START_PROCESS"), INDIGO_BUSY_STATE);
}

TEST_F(GuiderAgentTest, ALostStarPausesCorrectionsUntilItIsBack) {
  errors({{"PE_AMPLITUDE", 8}, {"PE_PERIOD", 40}});
  calibrated();
  settings({{"AGGRESSIVITY_RA", 70}, {"AGGRESSIVITY_DEC", 70}, {"I_GAIN_RA", 0.5}, {"I_GAIN_DEC", 0.5}});
  start("GUIDING");
  ASSERT_TRUE(guiding());
  ASSERT_TRUE(frames(3));
  errors({{"PE_AMPLITUDE", 8}, {"PE_PERIOD", 40}, {"CLOUDS", 100}});
  ASSERT_TRUE(client.until([&] { return told("Guide star lost"); }, 30));
  // A frame already under way when the clouds came may still show the star; the ones after do not,
  // and nothing is corrected while it is gone.
  EXPECT_TRUE(client.until([&] {
    return client.number(kAgent, "AGENT_GUIDER_STATS", "SNR") == 0 && client.number(kAgent, "AGENT_GUIDER_STATS", "CORR_RA") == 0;
  }, 30));
  EXPECT_EQ(client.state(kAgent, "AGENT_START_PROCESS"), INDIGO_BUSY_STATE);
  errors({{"PE_AMPLITUDE", 8}, {"PE_PERIOD", 40}, {"CLOUDS", 0}});
  ASSERT_TRUE(client.until([&] { return told("Guide star found again"); }, 30));
  ASSERT_TRUE(frames(2));
  EXPECT_GT(client.number(kAgent, "AGENT_GUIDER_STATS", "SNR"), 10);
  // The periodic error runs on the clock, so a slow machine's frames see it move further between
  // them: guiding has recovered once the star is brought back near its goal.
  EXPECT_TRUE(client.until([&] {
    return std::hypot(client.number(kAgent, "AGENT_GUIDER_STATS", "DRIFT_X"), client.number(kAgent, "AGENT_GUIDER_STATS", "DRIFT_Y")) < 0.5;
  }, 30));
}

TEST_F(GuiderAgentTest, AbortLeavesTheMountStill) {
  calibrated();
  settings({{"AGGRESSIVITY_RA", 100}, {"MAX_PULSE", 5}});
  start("GUIDING");
  ASSERT_TRUE(guiding());
  // A long correction is running when the abort comes.
  settings({{"DITHERING_MAX_AMOUNT", 15}});
  client.switches(kAgent, "AGENT_GUIDER_DITHER", {{"TRIGGER", true}});
  ASSERT_TRUE(client.until([&] {
    return client.state(kMount, "GUIDER_GUIDE_RA") == INDIGO_BUSY_STATE || client.state(kMount, "GUIDER_GUIDE_DEC") == INDIGO_BUSY_STATE;
  }, 30));
  client.switches(kAgent, "AGENT_ABORT_PROCESS", {{"ABORT", true}});
  ASSERT_TRUE(client.until([&] {
    return client.state(kAgent, "AGENT_START_PROCESS") != INDIGO_BUSY_STATE && client.state(kMount, "GUIDER_GUIDE_RA") == INDIGO_OK_STATE &&
           client.state(kMount, "GUIDER_GUIDE_DEC") == INDIGO_OK_STATE;
  }));
  EXPECT_EQ(client.state(kAgent, "AGENT_GUIDER_DITHER"), INDIGO_ALERT_STATE);
  auto &model = velmora::sim::GuideModel::instance();
  const auto before = model.offset();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto after = model.offset();
  EXPECT_EQ(before.ra_arcsec, after.ra_arcsec);
  EXPECT_EQ(before.dec_arcsec, after.dec_arcsec);
}

TEST_F(GuiderAgentTest, AGuideOutputThatGoesAwayEndsGuidingInAlert) {
  calibrated();
  start("GUIDING");
  ASSERT_TRUE(guiding());
  // The sky the camera shows changes with it: the star is lost first.
  client.connect(kMount, false);
  ASSERT_TRUE(client.until([&] { return client.state(kAgent, "AGENT_START_PROCESS") == INDIGO_ALERT_STATE; }, 30));
  EXPECT_TRUE(told("disappeared"));
}

TEST_F(GuiderAgentTest, PreviewListsStarsAndTheSelectionFollowsTheChoice) {
  ASSERT_EQ(run("PREVIEW_1"), INDIGO_OK_STATE);
  // The best star is taken when nothing was selected; the list offers the others.
  ASSERT_TRUE(client.until([&] { return client.item_count(kAgent, "AGENT_GUIDER_STARS") > 1; }));
  ASSERT_TRUE(client.until([&] { return client.number(kAgent, "AGENT_GUIDER_SELECTION", "X") > 0; }));
  auto shown = [&] {
    char label[64];
    std::snprintf(label, sizeof label, "[%.0f, %.0f]", client.number(kAgent, "AGENT_GUIDER_SELECTION", "X"),
                  client.number(kAgent, "AGENT_GUIDER_SELECTION", "Y"));
    return std::string(label);
  };
  const std::string best = client.item_labels(kAgent, "AGENT_GUIDER_STARS")[1];
  EXPECT_EQ(shown(), best);
  // A star picked from the list becomes the selection.
  client.numbers(kAgent, "AGENT_GUIDER_SELECTION", {{"X", 5}, {"Y", 5}});
  ASSERT_TRUE(client.until([&] { return client.number(kAgent, "AGENT_GUIDER_SELECTION", "X") == 5; }));
  client.switches(kAgent, "AGENT_GUIDER_STARS", {{"0", true}});
  ASSERT_TRUE(client.until([&] { return shown() == best; }));
  start("CLEAR_SELECTION");
  EXPECT_TRUE(client.until([&] {
    return client.number(kAgent, "AGENT_GUIDER_SELECTION", "X") == 0 && client.number(kAgent, "AGENT_GUIDER_SELECTION", "Y") == 0 &&
           client.state(kAgent, "AGENT_START_PROCESS") == INDIGO_OK_STATE;
  }));
  // Guiding without a calibration is refused.
  start("GUIDING");
  EXPECT_TRUE(client.until([&] { return client.state(kAgent, "AGENT_START_PROCESS") == INDIGO_ALERT_STATE && told("Not calibrated"); }));
}

TEST_F(GuiderAgentTest, EveryDetectionModeGuides) {
  errors({{"PE_AMPLITUDE", 8}, {"PE_PERIOD", 40}, {"SEEING", 0.3}});
  calibrated();
  settings({{"AGGRESSIVITY_RA", 70}, {"AGGRESSIVITY_DEC", 70}});
  client.numbers(kAgent, "AGENT_GUIDER_SELECTION", {{"COUNT", 2}});
  ASSERT_EQ(run("PREVIEW_1"), INDIGO_OK_STATE);
  ASSERT_TRUE(client.until([&] { return client.number(kAgent, "AGENT_GUIDER_SELECTION", "X") > 0; }));
  const double x = client.number(kAgent, "AGENT_GUIDER_SELECTION", "X"), y = client.number(kAgent, "AGENT_GUIDER_SELECTION", "Y");
  for (const char *mode : {"DONUTS", "CENTROID", "SELECTION", "WEIGHTED_SELECTION"}) {
    SCOPED_TRACE(mode);
    // The centre of light of a star field moves with every star's brightness: around one star only.
    const bool centroid = std::string(mode) == "CENTROID";
    set(kAgent, "AGENT_GUIDER_SELECTION",
        {{"INCLUDE_LEFT", centroid ? x - 25 : 0}, {"INCLUDE_TOP", centroid ? y - 25 : 0}, {"INCLUDE_WIDTH", centroid ? 50 : 0},
         {"INCLUDE_HEIGHT", centroid ? 50 : 0}});
    client.switches(kAgent, "AGENT_GUIDER_DETECTION_MODE", {{mode, true}});
    ASSERT_TRUE(client.until([&] { return client.sw(kAgent, "AGENT_GUIDER_DETECTION_MODE", mode); }));
    start("GUIDING");
    ASSERT_TRUE(guiding());
    ASSERT_TRUE(frames(15));
    EXPECT_LT(std::hypot(client.number(kAgent, "AGENT_GUIDER_STATS", "RMSE_RA_S"), client.number(kAgent, "AGENT_GUIDER_STATS", "RMSE_DEC_S")),
              1.5);
    client.switches(kAgent, "AGENT_ABORT_PROCESS", {{"ABORT", true}});
    ASSERT_TRUE(client.until([&] { return client.state(kAgent, "AGENT_START_PROCESS") == INDIGO_OK_STATE; }));
  }
}

TEST_F(GuiderAgentTest, TheLogIsWrittenOnlyInsideTheStorageFolder) {
  const fs::path root = fs::temp_directory_path() / ("velmora_guider_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  velmora::storage::set_root(root.string());
  // Outside the storage folder: refused.
  client.texts(kAgent, "AGENT_GUIDER_LOG", {{"DIR", "/etc"}});
  EXPECT_TRUE(client.wait_state(kAgent, "AGENT_GUIDER_LOG", INDIGO_ALERT_STATE));
  client.texts(kAgent, "AGENT_GUIDER_LOG", {{"DIR", (root / "logs").string()}, {"TEMPLATE", "../guide.txt"}});
  EXPECT_TRUE(client.wait_state(kAgent, "AGENT_GUIDER_LOG", INDIGO_ALERT_STATE));
  client.texts(kAgent, "AGENT_GUIDER_LOG", {{"DIR", (root / "logs").string()}, {"TEMPLATE", "guide.txt"}});
  ASSERT_TRUE(client.wait_state(kAgent, "AGENT_GUIDER_LOG", INDIGO_OK_STATE));
  calibrated();
  start("GUIDING");
  ASSERT_TRUE(guiding());
  ASSERT_TRUE(frames(4));
  client.switches(kAgent, "AGENT_ABORT_PROCESS", {{"ABORT", true}});
  ASSERT_TRUE(client.until([&] { return client.state(kAgent, "AGENT_START_PROCESS") == INDIGO_OK_STATE; }));
  std::ifstream in(root / "logs" / "guide.txt");
  std::string line;
  int frames_logged = 0;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') ++frames_logged;
  EXPECT_GE(frames_logged, 4);
  velmora::storage::set_root("");
  fs::remove_all(root);
}
