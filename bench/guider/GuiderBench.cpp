// The guider in numbers, from one run:
//  1. processing per 1280 x 1024 guide frame (decoding the RAW bytes, measuring the drift in
//     each detection mode, turning it into pulses): median milliseconds;
//  2. on the simulators, over the same simulated time each: the RMS error with seeing alone and
//     no corrections, unguided against the periodic error, and guided against it (RA, Dec,
//     total, arcseconds as the guider measures them, and the true pointing error of the
//     simulated sky), and the guided total over the seeing alone;
//  3. frames until a 3 px dither has settled (from the guiding log).
// Usage: bench_guider [seconds per run, default 120] [periodic error period s, default 480]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BusClient.h"
#include "indigo/agent/guiding.h"
#include "indigo/device/storage.h"
#include "indigo/indigo_bus.h"
#include "indigo/sim/guide_model.h"
#include "indigo/sim/sky_renderer.h"
#include "indigo/solver/grey_frame.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

// Device names the recorder and the Sky client match against.
const std::string kAgent = "Guider Agent", kMount = "Mount Simulator", kCamera = "CCD Guider Simulator";
constexpr double kFocalCm = 40, kRate = 90, kSeeing = 1.0, kPeAmplitude = 8;
// Plate scale in arcseconds per pixel for 3.75 µm pixels at 400 mm: 206.264806 × 3.75 / 400 ≈
// 1.93"/px.
constexpr double kScale = 206.264806 * 3.75 / (kFocalCm * 10);

double median(std::vector<double> v) {
  // NaN on empty, so callers print nan rather than a number when nothing was measured.
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  // An even count averages the two middle values: {1, 2, 3, 4} gives 2.5.
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---------------------------------------------------------------------------------------------
// 1. Processing per frame.

std::vector<uint8_t> raw_bytes(const std::vector<uint16_t> &px, int w, int h) {
  // A MONO16 RAW header followed by the pixels' bytes as they lie in memory, two per pixel: 1280 ×
  // 1024 pixels take 2,621,440 bytes after the header.
  indigo_raw_header hd{uint32_t(INDIGO_RAW_MONO16), uint32_t(w), uint32_t(h)};
  std::vector<uint8_t> b(sizeof hd + px.size() * 2);
  std::memcpy(b.data(), &hd, sizeof hd);
  std::memcpy(b.data() + sizeof hd, px.data(), px.size() * 2);
  return b;
}

// Renders twelve frames once, then per detection mode times 20 passes over them (240 frames) from
// RAW decode to controller pulses.
void processing() {
  const int w = 1280, h = 1024;
  sim::SkyRenderer renderer;
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 12; ++i) {
    sim::RenderParams p;
    p.width = p.sensor_width = w;
    p.height = p.sensor_height = h;
    p.pixel_size_um = 3.75;
    p.focal_length_mm = kFocalCm * 10;
    p.aperture_mm = 300;
    // Each frame's pointing moves on a circle of 0.3 arcsec: 0.3/3600/15 hours of RA and 0.3/3600
    // degrees of Dec, about 0.16 px at the plate scale.
    p.ra_hours = 5.5881 + 0.3 * std::sin(i) / 3600 / 15;
    p.dec_deg = -5.3911 + 0.3 * std::cos(i) / 3600;
    p.exposure_s = 0.2;
    p.defocus_px = 2.2;
    // A distinct seed per frame keeps their noise different.
    p.seed = uint64_t(i + 1);
    std::vector<uint16_t> px;
    renderer.render(p, px);
    frames.push_back(raw_bytes(px, w, h));
  }
  struct Mode {
    const char *name;
    guiding::Detection mode;
    int count;
  } modes[] = {{"SELECTION", guiding::Detection::Selection, 1},
               {"WEIGHTED_SELECTION (5 stars)", guiding::Detection::WeightedSelection, 5},
               {"CENTROID", guiding::Detection::Centroid, 1},
               {"DONUTS", guiding::Detection::Donuts, 1}};
  std::printf("Processing of one %dx%d guide frame (RAW decode + drift + pulses), median of %d:\n", w, h, 20 * 12);
  for (const auto &m : modes) {
    guiding::DriftDetector det;
    guiding::DriftDetector::Options o;
    o.mode = m.mode;
    o.rules.count = m.count;
    std::string why;
    solver::GreyFrame f;
    // The first frame, decoded outside the timed loop, is the reference each mode measures
    // against.
    solver::decode_grey(frames[0].data(), frames[0].size(), ".raw", f, why);
    if (!det.set_reference(f.pixels.data(), f.width, f.height, o, {}, why)) {
      std::printf("  %-30s no reference: %s\n", m.name, why.c_str());
      continue;
    }
    // A calibration computed from fixed numbers, so no calibration run is needed here.
    guiding::Calibration cal = guiding::calibrate({-9, 0, 2}, {0, 14, 2}, 0, 0, NAN);
    guiding::Controller ctl;
    guiding::ControllerSettings s;
    std::vector<double> ms;
    int found = 0;
    for (int round = 0; round < 20; ++round)
      for (const auto &bytes : frames) {
        // Timing starts before decoding, so each sample covers decode, drift measurement, axis
        // conversion and the controller step.
        const auto t0 = std::chrono::steady_clock::now();
        solver::GreyFrame g;
        solver::decode_grey(bytes.data(), bytes.size(), ".raw", g, why);
        guiding::Drift d = det.measure(g.pixels.data(), g.width, g.height);
        double ra = 0, dec = 0;
        guiding::to_axes(guiding::axes_for(cal, {}), d.dx, d.dy, ra, dec);
        guiding::Pulses p = ctl.step(s, guiding::axes_for(cal, {}), 0, ra, dec);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        found += d.found;
        // An empty asm that takes p's address keeps the compiler from discarding the pulse
        // computation.
        asm volatile("" ::"g"(&p) : "memory");
      }
    // Also reports how many of the timed measurements succeeded.
    std::printf("  %-30s %6.2f ms  (measured %d of %zu)\n", m.name, median(ms), found, ms.size());
  }
}

// ---------------------------------------------------------------------------------------------
// 2 and 3. On the simulators.

struct Sample {
  double frame, ra_s, dec_s, dithering;
  double true_ra, true_dec;  // arcseconds on the sky, where the simulated sky is
};

// Every new guiding frame's statistics, with where the simulated sky truly was then.
class Recorder {
public:
  // A bus client attached for the recorder's whole life; its callback runs on driver threads,
  // hence the mutex around samples_.
  Recorder() {
    std::strcpy(client.name, "Bench recorder");
    client.client_context = this;
    client.update_property = [](indigo_client *c, indigo_device *, indigo_property *p, const char *) {
      if (kAgent != p->device || std::strcmp(p->name, "AGENT_GUIDER_STATS") != 0) return INDIGO_OK;
      auto *self = static_cast<Recorder *>(c->client_context);
      indigo::property_lock g(p);
      auto get = [&](const char *n) {
        indigo_item *it = indigo_get_item(p, n);
        return it ? it->number.value : NAN;
      };
      // Stats update more than once per frame; only phase 0 is kept and each frame number once.
      if (get("PHASE") != 0 || get("FRAME") == self->last_frame_) return INDIGO_OK;
      self->last_frame_ = get("FRAME");
      // The true offset is read when the stats arrive; RA is multiplied by cos Dec to give
      // arcseconds on the sky.
      const auto o = sim::GuideModel::instance().offset();
      std::lock_guard l(self->mutex_);
      self->samples_.push_back({get("FRAME"), get("DRIFT_RA_S"), get("DRIFT_DEC_S"), get("DITHERING"),
                                o.ra_arcsec * self->cos_dec, o.dec_arcsec});
      return INDIGO_OK;
    };
    indigo_attach_client(&client);
  }
  ~Recorder() { indigo_detach_client(&client); }
  // Hands over everything collected and leaves the list empty, so a call also discards what came
  // before a measurement.
  std::vector<Sample> take() {
    std::lock_guard l(mutex_);
    return std::exchange(samples_, {});
  }
  indigo_client client{};
  // 1 until Sky::setup reads the mount's Dec.
  double cos_dec = 1;

private:
  std::mutex mutex_;
  std::vector<Sample> samples_;
  double last_frame_ = -1;
};

struct Result {
  double ra = 0, dec = 0, total = 0, true_total = 0, goal_total = 0;
  size_t frames = 0;
};

// RMS about the run's mean (the first frame's own seeing jitter is no error of the run), the
// true pointing's likewise, and the measured RMS about the guiding goal.
Result rms(const std::vector<Sample> &s) {
  Result r;
  r.frames = s.size();
  // No samples give zeros and frames = 0, which run() also returns when guiding does not start.
  if (s.empty()) return r;
  const double n = double(s.size());
  double m[4] = {0, 0, 0, 0};
  for (const auto &x : s) m[0] += x.ra_s / n, m[1] += x.dec_s / n, m[2] += x.true_ra / n, m[3] += x.true_dec / n;
  double t = 0, g = 0;
  for (const auto &x : s) {
    // For RA values 1 and 3 the mean is 2 and the RMS 1; the goal RMS below uses the raw values,
    // √((1 + 9)/2) ≈ 2.24 with Dec at 0.
    r.ra += std::pow(x.ra_s - m[0], 2) / n;
    r.dec += std::pow(x.dec_s - m[1], 2) / n;
    t += (std::pow(x.true_ra - m[2], 2) + std::pow(x.true_dec - m[3], 2)) / n;
    g += (x.ra_s * x.ra_s + x.dec_s * x.dec_s) / n;
  }
  r.ra = std::sqrt(r.ra);
  r.dec = std::sqrt(r.dec);
  // total combines the two axis RMS values; true_total does the same for the simulated sky's
  // offset about its own mean.
  r.total = std::hypot(r.ra, r.dec);
  r.true_total = std::sqrt(t);
  r.goal_total = std::sqrt(g);
  return r;
}

class Sky {
public:
  test::BusClient client{"Bench client"};
  Recorder recorder;

  // Sends the values, then waits until every item reads back exactly as sent; the result is
  // until's.
  bool wait_value(const std::string &dev, const char *prop, const std::vector<std::pair<const char *, double>> &items) {
    client.numbers(dev, prop, items);
    return client.until([&] {
      for (auto &[n, v] : items)
        if (client.number(dev, prop, n) != v) return false;
      return true;
    });
  }

  // Order matters: the camera's properties must exist before they are set, and the agent's device
  // lists must offer each device before it can be selected.
  bool setup() {
    if (!client.connect(kMount) || !client.connect(kCamera) || !client.wait_has(kCamera, "CCD_IMAGE_FORMAT") ||
        !client.wait_has(kMount, "GUIDER_RATE"))
      return false;
    client.switches(kCamera, "CCD_IMAGE_FORMAT", {{"RAW", true}});
    if (!wait_value(kCamera, "CCD_LENS", {{"APERTURE", 30}, {"FOCAL_LENGTH", kFocalCm}}) ||
        !wait_value(kMount, "GUIDER_RATE", {{"RATE", kRate}, {"DEC_RATE", kRate}}))
      return false;
    // Dec comes in degrees; its cosine turns the simulated RA offset into arcseconds on the sky.
    recorder.cos_dec = std::cos(client.number(kMount, "MOUNT_EQUATORIAL_COORDINATES", "DEC") * M_PI / 180);
    for (auto [list, dev] : {std::pair{"FILTER_CCD_LIST", kCamera}, std::pair{"FILTER_GUIDER_LIST", kMount}}) {
      // Each list is waited on until it offers its device, then that device is switched on.
      if (!client.until([&] {
            auto l = client.item_labels(kAgent, list);
            return std::find(l.begin(), l.end(), dev) != l.end();
          }))
        return false;
      client.switches(kAgent, list, {{dev.c_str(), true}});
    }
    return client.until([&] { return client.has(kAgent, "CCD_EXPOSURE") && client.has(kAgent, "GUIDER_GUIDE_RA"); }) &&
           wait_value(kAgent, "AGENT_GUIDER_SETTINGS", {{"EXPOSURE", 0.2}, {"STEP0", 0.5}, {"MIN_CALIBRATION_DRIFT", 15}});
  }

  bool process(const char *name, bool to_end) {
    // Counting updates before the switch lets the wait below require a newer update than the one
    // already seen.
    const int n = client.updates(kAgent, "AGENT_START_PROCESS");
    client.switches(kAgent, "AGENT_START_PROCESS", {{name, true}});
    // Without to_end, success is stats at phase 0 with at least three frames; otherwise it waits
    // up to 300 s for the process to leave busy and succeeds only on OK.
    if (!to_end)
      return client.until([&] {
        return client.number(kAgent, "AGENT_GUIDER_STATS", "PHASE") == 0 && client.number(kAgent, "AGENT_GUIDER_STATS", "FRAME") >= 3;
      });
    return client.until([&] {
      return client.updates(kAgent, "AGENT_START_PROCESS") > n && client.state(kAgent, "AGENT_START_PROCESS") != INDIGO_BUSY_STATE;
    }, 300) && client.state(kAgent, "AGENT_START_PROCESS") == INDIGO_OK_STATE;
  }

  void stop() {
    client.switches(kAgent, "AGENT_ABORT_PROCESS", {{"ABORT", true}});
    // Waits for the start property to leave busy, so the next process can start.
    client.until([&] { return client.state(kAgent, "AGENT_START_PROCESS") != INDIGO_BUSY_STATE; });
  }

  Result run(double seconds, double pe, double period, bool guided) {
    wait_value(kMount, "MOUNT_SIMULATION_GUIDING_ERRORS", {{"PE_AMPLITUDE", pe}, {"PE_PERIOD", period}, {"SEEING", kSeeing}});
    // Guided with the agent's default gains.
    const double a = guided ? 50 : 0, i = guided ? 0.3 : 0;
    // Unguided runs set the aggressivity and integral gains to zero while the guiding process
    // still runs and reports.
    wait_value(kAgent, "AGENT_GUIDER_SETTINGS", {{"AGGRESSIVITY_RA", a}, {"AGGRESSIVITY_DEC", a}, {"I_GAIN_RA", i}, {"I_GAIN_DEC", i}});
    if (!process("GUIDING", false)) return {};
    // Drops samples from starting up, so only the timed window counts.
    recorder.take();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Result r = rms(recorder.take());
    stop();
    return r;
  }
};

// Frames each dither spent settling, from the guiding log's dithering column.
std::vector<int> settle_frames(const fs::path &dir) {
  std::vector<int> out;
  // Every file in the folder is read; lines that are empty, start with '#' or mention 'lost' are
  // skipped, and the tenth number is the dithering flag.
  for (const auto &e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    std::string line;
    int run = 0;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#' || line.find("lost") != std::string::npos) continue;
      std::istringstream fields(line);
      double v[10];
      for (double &x : v) fields >> x;
      // A run of consecutive flagged frames counts when the flag returns to 0: flags 0, 1, 1, 1, 0
      // give 3. A run still open at a file's end is not counted.
      if (v[9] == 1) {
        ++run;
      } else if (run) {
        out.push_back(run);
        run = 0;
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  // Both arguments are optional; atof gives 0 for text that is not a number.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 120, period = argc > 2 ? std::atof(argv[2]) : 480;
  processing();

  // A folder per process id, so runs at the same time don't share logs.
  const fs::path root = fs::temp_directory_path() / ("velmora_guider_bench_" + std::to_string(getpid()));
  fs::create_directories(root / "log");
  // Storage is pointed at the folder before the bus starts.
  storage::set_root(root.string());
  indigo_start();
  indigo_set_log_level(INDIGO_LOG_ERROR);
  std::vector<indigo_driver_entry *> drivers;
  for (const char *d : {"indigo_mount_simulator", "indigo_ccd_simulator", "indigo_agent_guider"}) {
    indigo_driver_entry *e = nullptr;
    if (indigo_load_driver(d, true, &e) != INDIGO_OK) {
      std::fprintf(stderr, "cannot load %s\n", d);
      return 1;
    }
    drivers.push_back(e);
  }
  int rc = 0;
  {
    // Sky lives in this block so its clients detach before the drivers are removed.
    Sky sky;
    // Calibration must run to completion before any guiding run.
    if (!sky.setup() || !sky.process("CALIBRATION", true)) {
      std::fprintf(stderr, "setup or calibration failed\n");
      rc = 1;
    } else {
      std::printf("\nOn the simulators: %.2f\"/px, seeing %.1f\" per axis, periodic error +-%.0f\" over %.0f s, %.0f s per run\n",
                  kScale, kSeeing, kPeAmplitude, period, seconds);
      std::printf("  RMS about the run's mean as the guider measures it, the true pointing's, and the measured RMS about the goal\n");
      std::printf("  %-34s %7s %7s %7s %12s %11s %7s\n", "", "RA\"", "Dec\"", "total\"", "true total\"", "about goal\"", "frames");
      // Three runs of equal length, in this order: seeing alone, periodic error without
      // corrections, periodic error guided.
      const Result seeing = sky.run(seconds, 0, period, false);
      const Result unguided = sky.run(seconds, kPeAmplitude, period, false);
      const Result guided = sky.run(seconds, kPeAmplitude, period, true);
      for (auto [name, r] : {std::pair{"seeing alone, no corrections", seeing}, std::pair{"periodic error, unguided", unguided},
                             std::pair{"periodic error, guided", guided}})
        std::printf("  %-34s %7.3f %7.3f %7.3f %12.3f %11.3f %7zu\n", name, r.ra, r.dec, r.total, r.true_total, r.goal_total,
                    r.frames);
      // Ratios against the seeing-only total; the first is compared with the 1.3 target.
      std::printf("  guided total / seeing alone: %.3f (about the goal: %.3f; target <= 1.3); unguided / guided: %.2f\n",
                  guided.total / seeing.total, guided.goal_total / seeing.total, unguided.total / guided.total);

      // 3 px dithers: the spiral's first step of an amount of 6, and back again.
      sky.wait_value(kAgent, "AGENT_GUIDER_SETTINGS",
                     {{"DITHERING_MAX_AMOUNT", 6}, {"DITHERING_LIMIT", 1}});
      sky.client.switches(kAgent, "AGENT_GUIDER_DITHERING_STRATEGY", {{"SPIRAL", true}});
      // The log folder is set and confirmed before guiding starts, so the dither frames are
      // written there.
      sky.client.texts(kAgent, "AGENT_GUIDER_LOG", {{"DIR", (root / "log").string()}});
      sky.client.until([&] { return sky.client.text(kAgent, "AGENT_GUIDER_LOG", "DIR") == (root / "log").string(); });
      sky.process("GUIDING", false);
      int failed = 0;
      // Ten dithers 2 s apart, alternating TRIGGER on even k and RESET on odd k, each given up to
      // 120 s to leave busy.
      for (int k = 0; k < 10; ++k) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const int n = sky.client.updates(kAgent, "AGENT_GUIDER_DITHER");
        sky.client.switches(kAgent, "AGENT_GUIDER_DITHER", {{k % 2 ? "RESET" : "TRIGGER", true}});
        sky.client.until([&] {
          return sky.client.updates(kAgent, "AGENT_GUIDER_DITHER") > n &&
                 sky.client.state(kAgent, "AGENT_GUIDER_DITHER") != INDIGO_BUSY_STATE;
        }, 120);
        // A dither counts as failed when its property ends in any state but OK, including a
        // timeout still busy.
        failed += sky.client.state(kAgent, "AGENT_GUIDER_DITHER") != INDIGO_OK_STATE;
      }
      // A last second lets the final frames reach the log before guiding stops.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      sky.stop();
      auto frames = settle_frames(root / "log");
      std::vector<double> f(frames.begin(), frames.end());
      std::printf("\n3 px dithers: %zu settled, %d failed; frames until under the settle limit: median %.1f, worst %.0f "
                  "(target <= 5; settled = that + DITHERING_LIMIT - 1)\n",
                  frames.size(), failed, median(f), f.empty() ? NAN : *std::max_element(f.begin(), f.end()));
    }
  }
  for (auto *d : drivers) indigo_remove_driver(d);
  indigo_stop();
  // Removes the logs and the storage folder with them.
  fs::remove_all(root);
  return rc;
}
