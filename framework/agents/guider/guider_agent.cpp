// The guider agent: chooses a guide camera and a guide output (a mount's pulse guiding or a
// camera's ST4 socket), mirrors them under its own name and runs the guiding processes:
// previews with the star list, calibration (backlash clearing, moves north, south, west and
// east until the drift is measurable; camera angle, guide speeds, Dec play, side of pier),
// guiding with a proportional-integral controller on the drift of one or several stars or of
// the whole frame, dithering with the settle rule, and statistics for every frame. A star lost
// behind clouds pauses the corrections until it is back; a camera or guide output that goes
// away ends the process in alert.
//
// Where the telescope points (declination, side of pier) comes from the guide output when it
// is a mount, else from a related mount agent, else from what a client set in
// AGENT_GUIDER_MOUNT_COORDINATES.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include "indigo/agent/filter_agent.h"
#include "indigo/agent/guiding.h"
#include "indigo/device/camera.h"
#include "indigo/device/driver_entry.h"
#include "indigo/device/storage.h"
#include "indigo/solver/grey_frame.h"

namespace velmora::agent {

namespace {

// Two threads share the agent. The worker runs on_agent_change and every lambda handed to post().
// It owns the properties, the star list and the start and end of processes. start() launches a
// single process thread that runs run(). That thread exposes, measures and pulses, and sends its
// property changes back through post(). The two threads share the atomics running_, abort_ and
// guiding_, plus the image, last frame, calibration and dither request, each under its own mutex.
// on_mirror stores each new CCD_IMAGE with a rising serial, and expose() waits for that serial to
// move. A GUIDING start needs a valid calibration, which comes from a calibration run or from
// settings with both speeds above zero.
constexpr double kGrace = 30;      // beyond an exposure or a pulse, before a device is called unresponsive
constexpr int kMaxStars = 5;       // selection slots
constexpr size_t kRmsWindow = 100; // frames in the RMS error
constexpr double kArcsecPerRadian = 206264.806;

// Published as the PHASE statistic. The statistic starts at -2, below every phase here, so a
// client can tell that no process has run yet.
enum Phase {
  kPreviewing = -1,
  kGuiding = 0,
  kInitializing = 1,
  kClearingDec = 2,
  kClearingRa = 3,
  kMovingNorth = 4,
  kMovingSouth = 5,
  kMovingWest = 6,
  kMovingEast = 7,
  kFailed = 8,
  kDone = 9,
};

// std::remainder brings an angle into [-180, 180]. For example, 270 becomes -90 and -190 becomes
// 170.
double wrap180(double a) { return std::remainder(a, 360.0); }

// Slot 0 uses the bare names X and Y, which the single-star paths (refresh_stars, pick_star) also
// read and write. Slot 1 is X_2 and Y_2, and so on up to kMaxStars.
std::string x_name(int i) { return i == 0 ? "X" : "X_" + std::to_string(i + 1); }
std::string y_name(int i) { return i == 0 ? "Y" : "Y_" + std::to_string(i + 1); }

}  // namespace

// The agent's two device lists hold the guide camera and the guide output. Processes talk to these
// devices only through their mirrored properties.
class GuiderAgent : public FilterAgent {
public:
  // Indices into the device lists, in the order the two add_list calls register them.
  enum { kCcd, kGuider };

  GuiderAgent() : FilterAgent("Guider Agent", "indigo_agent_guider") {
    add_list({"FILTER_CCD_LIST", "Guide camera", INDIGO_INTERFACE_CCD, "", {"CCD_"}});
    add_list({"FILTER_GUIDER_LIST", "Guide output", INDIGO_INTERFACE_GUIDER, "", {"GUIDER_"}});
    add_related_agents();
    const char *g = "Agent";
    settings_ = add_number(
        "AGENT_GUIDER_SETTINGS", g, "Settings", INDIGO_RW_PERM,
        {{"EXPOSURE", "Exposure (s)", 0, 120, 0.001, 1, "%g"},
         {"DELAY", "Delay between frames (s)", 0, 120, 0.001, 0, "%g"},
         {"STEP0", "Calibration step (s)", 0.01, 10, 0.01, 0.5, "%g"},
         {"ANGLE", "Camera angle (\xC2\xB0)", -180, 180, 0.01, 0, "%.2f"},
         {"BACKLASH", "Dec backlash (px)", 0, 1000, 0.01, 0, "%.2f"},
         {"SPEED_RA", "RA speed (px/s)", 0, 1000, 0.001, 0, "%.3f"},
         {"SPEED_DEC", "Dec speed (px/s)", 0, 1000, 0.001, 0, "%.3f"},
         {"SIDE_OF_PIER", "Side of pier at calibration (1 east, -1 west)", -1, 1, 1, 0, "%g"},
         {"MAX_BL_STEPS", "Max backlash clearing steps", 1, 100, 1, 20, "%g"},
         {"MIN_BL_DRIFT", "Backlash cleared after (px)", 0.5, 100, 0.1, 3, "%g"},
         {"MAX_CALIBRATION_STEPS", "Max calibration steps", 1, 100, 1, 30, "%g"},
         {"MIN_CALIBRATION_DRIFT", "Calibration move (px)", 1, 200, 0.1, 20, "%g"},
         {"AGGRESSIVITY_RA", "RA aggressivity (%)", 0, 200, 1, 50, "%g"},
         {"AGGRESSIVITY_DEC", "Dec aggressivity (%)", 0, 200, 1, 50, "%g"},
         {"I_GAIN_RA", "RA integral gain", 0, 2, 0.01, 0.3, "%g"},
         {"I_GAIN_DEC", "Dec integral gain", 0, 2, 0.01, 0.3, "%g"},
         {"MIN_ERROR", "Smallest error corrected (px)", 0, 10, 0.01, 0.1, "%g"},
         {"MIN_PULSE", "Shortest pulse (s)", 0, 1, 0.001, 0.02, "%g"},
         {"MAX_PULSE", "Longest pulse (s)", 0.01, 10, 0.01, 1, "%g"},
         {"DITHERING_MAX_AMOUNT", "Dithering amount (px)", 0, 15, 0.1, 1, "%g"},
         {"DITHERING_SETTLE_TIME_LIMIT", "Settle time limit (s)", 0, 300, 1, 60, "%g"},
         {"DITHERING_LIMIT", "Settling frames", 1, 50, 1, 5, "%g"},
         {"STACK", "Frames in the integral", 1, 50, 1, 5, "%g"}},
        true);
    // Only the first item a request turns on is acted on. The item stays on and busy while its
    // process runs.
    start_ = add_switch("AGENT_START_PROCESS", g, "Start process", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                        {{"PREVIEW_1", "Preview single frame", false},
                         {"PREVIEW", "Start preview", false},
                         {"CALIBRATION", "Start calibration", false},
                         {"CALIBRATION_AND_GUIDING", "Start calibration and guiding", false},
                         {"GUIDING", "Start guiding", false},
                         {"CLEAR_SELECTION", "Clear star selection", false}},
                        true);
    abort_prop_ = add_switch("AGENT_ABORT_PROCESS", g, "Abort process", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                             {{"ABORT", "Abort", false}}, true);
    // Read-only for clients. Most values are set in batches by set_stat with publish false, then
    // published together by the last call of a batch.
    stats_ = add_number("AGENT_GUIDER_STATS", g, "Statistics", INDIGO_RO_PERM,
                        {{"PHASE", "Phase", -2, 9, 1, -2, "%g"},
                         {"FRAME", "Frame", -1, 1e9, 1, 0, "%g"},
                         {"REFERENCE_X", "Reference X (px)", 0, 1e5, 0.001, 0, "%.3f"},
                         {"REFERENCE_Y", "Reference Y (px)", 0, 1e5, 0.001, 0, "%.3f"},
                         {"DRIFT_X", "Drift X (px)", -1e5, 1e5, 0.001, 0, "%.3f"},
                         {"DRIFT_Y", "Drift Y (px)", -1e5, 1e5, 0.001, 0, "%.3f"},
                         {"DRIFT_RA", "Drift RA (px)", -1e5, 1e5, 0.001, 0, "%.3f"},
                         {"DRIFT_DEC", "Drift Dec (px)", -1e5, 1e5, 0.001, 0, "%.3f"},
                         {"DRIFT_RA_S", "Drift RA (\")", -1e6, 1e6, 0.001, 0, "%.3f"},
                         {"DRIFT_DEC_S", "Drift Dec (\")", -1e6, 1e6, 0.001, 0, "%.3f"},
                         {"CORR_RA", "Correction RA (s, + east)", -100, 100, 0.001, 0, "%.3f"},
                         {"CORR_DEC", "Correction Dec (s, + south)", -100, 100, 0.001, 0, "%.3f"},
                         {"RMSE_RA", "RMSE RA (px)", 0, 1e5, 0.001, 0, "%.3f"},
                         {"RMSE_DEC", "RMSE Dec (px)", 0, 1e5, 0.001, 0, "%.3f"},
                         {"RMSE_RA_S", "RMSE RA (\")", 0, 1e6, 0.001, 0, "%.3f"},
                         {"RMSE_DEC_S", "RMSE Dec (\")", 0, 1e6, 0.001, 0, "%.3f"},
                         {"SNR", "SNR", 0, 1e6, 0.1, 0, "%.1f"},
                         {"DELAY", "Delay remaining (s)", 0, 1000, 0.01, 0, "%.2f"},
                         {"DITHERING", "Dithering (px from the goal)", 0, 1000, 0.001, 0, "%.3f"}},
                        true);
    detection_ = add_switch("AGENT_GUIDER_DETECTION_MODE", g, "Detection mode", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                            {{"DONUTS", "Donuts (whole frame)", false},
                             {"CENTROID", "Centroid (whole frame)", false},
                             {"SELECTION", "Selected star", true},
                             {"WEIGHTED_SELECTION", "Selected stars, weighted", false}},
                            true);
    dec_mode_ = add_switch("AGENT_GUIDER_DEC_MODE", g, "Dec guiding", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                           {{"BOTH", "North and south", true},
                            {"NORTH", "North only", false},
                            {"SOUTH", "South only", false},
                            {"NONE", "None", false}},
                           true);
    // COUNT is capped at kMaxStars because only that many X/Y slots are appended below.
    selection_ = add_number("AGENT_GUIDER_SELECTION", g, "Selection", INDIGO_RW_PERM,
                            {{"RADIUS", "Radius (px)", 2, 50, 1, 8, "%g"},
                             {"SUBFRAME", "Subframe (x radius, 0 = full frame)", 0, 0, 1, 0, "%g"},
                             {"EDGE_CLIPPING", "Edge clipping (px)", 0, 500, 1, 8, "%g"},
                             {"INCLUDE_LEFT", "Include left (px)", 0, 1e5, 1, 0, "%g"},
                             {"INCLUDE_TOP", "Include top (px)", 0, 1e5, 1, 0, "%g"},
                             {"INCLUDE_WIDTH", "Include width (px)", 0, 1e5, 1, 0, "%g"},
                             {"INCLUDE_HEIGHT", "Include height (px)", 0, 1e5, 1, 0, "%g"},
                             {"EXCLUDE_LEFT", "Exclude left (px)", 0, 1e5, 1, 0, "%g"},
                             {"EXCLUDE_TOP", "Exclude top (px)", 0, 1e5, 1, 0, "%g"},
                             {"EXCLUDE_WIDTH", "Exclude width (px)", 0, 1e5, 1, 0, "%g"},
                             {"EXCLUDE_HEIGHT", "Exclude height (px)", 0, 1e5, 1, 0, "%g"},
                             {"COUNT", "Stars", 1, kMaxStars, 1, 1, "%g"}},
                            true);
    // Index of the first star slot, just past the twelve fixed items. Slot i then sits at
    // first_star_item_ + 2i for X and one further for Y.
    first_star_item_ = selection_->count;
    // Adds kMaxStars X/Y pairs: with five slots, ten items, for 22 in all.
    selection_ = resize(selection_, selection_->count + 2 * kMaxStars);
    for (int i = 0; i < kMaxStars; ++i) {
      const std::string x = x_name(i), y = y_name(i);
      const std::string lx = "Star " + std::to_string(i + 1) + " X (px)", ly = "Star " + std::to_string(i + 1) + " Y (px)";
      indigo_init_number_item(selection_->items + first_star_item_ + 2 * i, x.c_str(), lx.c_str(), 0, 1e5, 0.01, 0);
      indigo_init_number_item(selection_->items + first_star_item_ + 2 * i + 1, y.c_str(), ly.c_str(), 0, 1e5, 0.01, 0);
    }
    // Starts with the Refresh item only. refresh_stars rebuilds it with one numbered item for each
    // star found.
    stars_ = add_switch("AGENT_GUIDER_STARS", g, "Stars", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                        {{"REFRESH", "Refresh", false}}, true);
    // Written by clients, and also by pointing() whenever a mount source can be read. Either way
    // it holds the latest known pointing.
    mount_ = add_number("AGENT_GUIDER_MOUNT_COORDINATES", g, "Telescope", INDIGO_RW_PERM,
                        {{"RA", "Right ascension (h)", 0, 24, 0, 0, "%12.6m"},
                         {"DEC", "Declination (\xC2\xB0)", -90, 90, 0, 0, "%12.6m"},
                         {"SIDE_OF_PIER", "Side of pier (1 east, -1 west, 0 not known)", -1, 1, 1, 0, "%g"}},
                        true);
    backlash_ = add_switch("AGENT_GUIDER_APPLY_DEC_BACKLASH", g, "Apply Dec backlash", INDIGO_RW_PERM,
                           INDIGO_ONE_OF_MANY_RULE, {{"ENABLED", "Enabled", false}, {"DISABLED", "Disabled", true}}, true);
    flip_ = add_switch("AGENT_GUIDER_FLIP_REVERSES_DEC", g, "Meridian flip reverses Dec", INDIGO_RW_PERM,
                       INDIGO_ONE_OF_MANY_RULE, {{"ENABLED", "Enabled", true}, {"DISABLED", "Disabled", false}}, true);
    // TEMPLATE is a strftime pattern, expanded when guiding starts.
    log_ = add_text("AGENT_GUIDER_LOG", g, "Guiding log", INDIGO_RW_PERM,
                    {{"DIR", "Folder (empty: no log)", ""}, {"TEMPLATE", "File name", "guiding_%y%m%d_%H%M%S.txt"}}, true);
    // A pressed item stays on and the property stays busy until the dither settles, times out, or
    // guiding ends.
    dither_ = add_switch("AGENT_GUIDER_DITHER", g, "Dither", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                         {{"TRIGGER", "Dither", false}, {"RESET", "Back to the start", false}}, true);
    strategy_ = add_switch("AGENT_GUIDER_DITHERING_STRATEGY", g, "Dithering strategy", INDIGO_RW_PERM,
                           INDIGO_ONE_OF_MANY_RULE,
                           {{"RANDOMIZED_SPIRAL", "Randomized spiral", true}, {"RANDOM", "Random", false},
                            {"SPIRAL", "Spiral", false}},
                           true);
    // Shows the current goal offset from the reference, which is zero after RESET.
    offsets_ = add_number("AGENT_GUIDER_DITHERING_OFFSETS", g, "Dithering offsets", INDIGO_RO_PERM,
                          {{"X", "X (px)", -100, 100, 0.001, 0, "%.3f"}, {"Y", "Y (px)", -100, 100, 0.001, 0, "%.3f"}},
                          true);
  }
  // Stops and joins the process thread before the members it uses are destroyed.
  ~GuiderAgent() override { detach(); }

  // abort_ and notify() make every wait on the process thread return. Joining before the base
  // detaches keeps the thread from touching properties that are being torn down.
  indigo_result detach() override {
    abort_ = true;
    notify();
    if (process_.joinable()) process_.join();
    return FilterAgent::detach();
  }

protected:
  // -------------------------------------------------------------------------------------------
  // Requests (worker).

  bool on_agent_change(indigo_client *, Request req) override {
    // Returning true marks a request as handled here, and false passes it back to the base.
    // Accepted settings are also turned into the calibration, so a client can set the angle and
    // speeds by hand instead of calibrating.
    if (is(req, settings_)) {
      if (accept_numbers(settings_, req)) {
        calibration_from_settings();
        update(settings_, INDIGO_OK_STATE);
      }
      return true;
    }
    // These switches are only stored. Processes read them when they need them, and
    // controller_settings reads them on every guiding frame.
    for (indigo_property *p : {detection_, dec_mode_, backlash_, flip_, strategy_})
      if (is(req, p)) {
        accept_switches(p, req);
        update(p, INDIGO_OK_STATE);
        return true;
      }
    if (is(req, selection_)) {
      if (accept_numbers(selection_, req)) update(selection_, INDIGO_OK_STATE);
      return true;
    }
    if (is(req, mount_)) {
      if (accept_numbers(mount_, req)) update(mount_, INDIGO_OK_STATE);
      return true;
    }
    // Both texts are stored even when they are rejected. The alert only reports the problem, and
    // open_log checks the same rules again when guiding starts.
    if (is(req, log_)) {
      accept_texts(log_, req);
      std::string why;
      const std::string dir = text(log_, "DIR"), name = text(log_, "TEMPLATE");
      // The log goes only into a folder of the storage root.
      if (!dir.empty() && storage::resolve_dir(dir, true, why).empty())
        update(log_, INDIGO_ALERT_STATE, "%s", why.c_str());
      else if (!device::valid_prefix(name))
        update(log_, INDIGO_ALERT_STATE, "Log file name '%s' is not a plain file name", name.c_str());
      else
        update(log_, INDIGO_OK_STATE);
      return true;
    }
    // Uses only the first item turned on in the request and ignores the rest.
    if (is(req, start_)) {
      for (int i = 0; i < req->count; ++i)
        if (req->items[i].sw.value) {
          start(req->items[i].name);
          break;
        }
      return true;
    }
    // Abort ends the exposure and the pulses at once instead of waiting for the process thread to
    // see abort_. When nothing runs, only the switch is reset.
    if (is(req, abort_prop_)) {
      if (running_) {
        abort_ = true;
        send_switch(kCcd, "CCD_ABORT_EXPOSURE", "ABORT_EXPOSURE");
        stop_pulses();
        notify();
      }
      set_switch(abort_prop_, "ABORT", false);
      update(abort_prop_, INDIGO_OK_STATE);
      return true;
    }
    // Absent or false items count as not pressed, so a request turning both off does nothing.
    if (is(req, dither_)) {
      const indigo_item *trigger = item_of(req, "TRIGGER"), *reset = item_of(req, "RESET");
      const bool t = trigger && trigger->sw.value, r = reset && reset->sw.value;
      if (!t && !r) return true;
      // guiding_ is true only from the start of the guiding loop until run() ends. Dithers during
      // a calibration or a preview are refused.
      if (!guiding_) {
        set_switch(dither_, "TRIGGER", false);
        set_switch(dither_, "RESET", false);
        update(dither_, INDIGO_ALERT_STATE, "Not guiding");
        return true;
      }
      {
        // The process thread picks this up with take_dither before its next frame. When both items
        // are on, RESET wins.
        std::lock_guard g(dither_mutex_);
        dither_request_ = r ? 2 : 1;
      }
      set_switch(dither_, r ? "RESET" : "TRIGGER");
      update(dither_, INDIGO_BUSY_STATE);
      notify();
      return true;
    }
    // Each item that is on is handled in turn: Refresh rebuilds the list, and a star number
    // selects that star.
    if (is(req, stars_)) {
      for (int i = 0; i < req->count; ++i)
        if (req->items[i].sw.value) pick_star(req->items[i].name);
      return true;
    }
    return false;
  }

  // Only a completed image with a first blob is kept. The shared pointer is stored rather than the
  // bytes, and the serial tells expose() that a newer image arrived.
  void on_mirror(int list, const std::string &name, const Snapshot &snap) override {
    if (list == kCcd && name == "CCD_IMAGE" && snap.p->state == INDIGO_OK_STATE && !snap.blobs.empty() && snap.blobs[0]) {
      std::lock_guard g(image_mutex_);
      image_.bytes = snap.blobs[0];
      image_.format = snap.p->items[0].blob.format;
      ++image_.serial;
    }
  }

  // Wakes the process thread so its waits notice the missing device through has_mirror and end the
  // process in alert.
  void on_device_gone(int list, const std::string &device) override {
    if (running_ && (list == kCcd || list == kGuider)) message("%s disappeared", device.c_str());
    notify();
  }

private:
  // The last image received from the camera. Copying it under image_mutex_ copies only the shared
  // pointer.
  struct Image {
    std::shared_ptr<std::vector<uint8_t>> bytes;
    std::string format;
    uint64_t serial = 0;
  };
  // Aborted is kept apart from Failed because an abort is the normal end of a looping preview and
  // of guiding.
  enum class Outcome { Done, Failed, Aborted };

  // -------------------------------------------------------------------------------------------
  // Starting and ending processes (worker).

  void start(const std::string &process) {
    // A second process is refused rather than queued. CLEAR_SELECTION runs at once on the worker
    // and zeroes every star slot, which makes the next reference pick stars again.
    if (running_) {
      message("%s: a process is running already", name().c_str());
      return;
    }
    if (process == "CLEAR_SELECTION") {
      for (int i = 0; i < kMaxStars; ++i) {
        set_number(selection_, x_name(i).c_str(), 0);
        set_number(selection_, y_name(i).c_str(), 0);
      }
      update(selection_, INDIGO_OK_STATE);
      set_switch(start_, "CLEAR_SELECTION", false);
      update(start_, INDIGO_OK_STATE);
      return;
    }
    if (selected(kCcd).empty()) {
      update(start_, INDIGO_ALERT_STATE, "No guide camera selected");
      return;
    }
    // Previews only expose, so they alone may run without a guide output.
    const bool moves = process != "PREVIEW_1" && process != "PREVIEW";
    if (moves && selected(kGuider).empty()) {
      update(start_, INDIGO_ALERT_STATE, "No guide output selected");
      return;
    }
    if (process == "GUIDING" && !calibration().valid) {
      update(start_, INDIGO_ALERT_STATE, "Not calibrated: run a calibration first");
      return;
    }
    // Assigning a new std::thread to one that is still joinable would call std::terminate, so the
    // finished thread is joined first.
    if (process_.joinable()) process_.join();  // it has finished: running_ is false
    abort_ = false;
    set_switch(start_, process.c_str());
    update(start_, INDIGO_BUSY_STATE);
    // Set before the thread exists, so a start request that arrives meanwhile is refused.
    running_ = true;
    // The lambda holds its own copy of the process name, which stays valid for the whole run().
    process_ = std::thread([this, process] { run(process); });
  }

  // Runs on the process thread. The outcome goes back to the worker, where running_ is cleared
  // only after the final updates, so a new start cannot slip in before them.
  void run(const std::string &process) {
    std::string why;
    bool ok = false;
    if (process == "PREVIEW_1" || process == "PREVIEW") {
      ok = run_preview(process == "PREVIEW", why);
    } else if (process == "CALIBRATION") {
      ok = run_calibration(why);
    } else if (process == "CALIBRATION_AND_GUIDING") {
      // Guiding starts only when the calibration succeeded, and it uses the calibration just
      // stored.
      ok = run_calibration(why) && run_guiding(why);
    } else if (process == "GUIDING") {
      ok = run_guiding(why);
    }
    guiding_ = false;
    // Covers a pulse that was sent after the abort request had already stopped pulses.
    if (abort_) stop_pulses();
    // The end is told on the worker, after a dither still waiting for its settling has failed.
    post([this, ok, why, process] {
      if (dither_->state == INDIGO_BUSY_STATE) {
        set_switch(dither_, "TRIGGER", false);
        set_switch(dither_, "RESET", false);
        update(dither_, INDIGO_ALERT_STATE, "Guiding ended before dithering settled");
      }
      set_switch(start_, process.c_str(), false);
      running_ = false;
      update(stats_, INDIGO_OK_STATE);
      if (ok) update(start_, INDIGO_OK_STATE);
      else if (why.empty()) update(start_, INDIGO_ALERT_STATE);
      else update(start_, INDIGO_ALERT_STATE, "%s", why.c_str());
    });
  }

  // -------------------------------------------------------------------------------------------
  // Frames and pulses (process thread).

  bool wait(const std::function<bool()> &pred, double seconds) {
    // Returns when pred holds, abort_ is set, or the time runs out. Callers check abort_
    // themselves and treat a true result as the condition having been met.
    return wait_event([&] { return abort_ || pred(); }, seconds);
  }

  // Takes one frame and decodes it.
  Outcome expose(solver::GreyFrame &frame, std::string &why) {
    // The image serial and the exposure's sequence are read before the request is sent. That way
    // only an image or an alert that came after this request ends the wait.
    const double seconds = number(settings_, "EXPOSURE");
    uint64_t before;
    {
      std::lock_guard g(image_mutex_);
      before = image_.serial;
    }
    const uint64_t s0 = serials(kCcd, "CCD_EXPOSURE").seq;
    if (!send_numbers(kCcd, "CCD_EXPOSURE", {{"EXPOSURE", seconds}})) {
      why = "The guide camera is gone";
      return Outcome::Failed;
    }
    Image img;
    // Ends early if the camera's exposure property vanishes or turns to alert after the request.
    // Otherwise it ends at the first newer image. A 1 s exposure is waited on for at most 31 s.
    const bool done = wait(
        [&] {
          if (!has_mirror(kCcd, "CCD_EXPOSURE")) return true;
          if (serials(kCcd, "CCD_EXPOSURE").seq > s0 && mirror_state(kCcd, "CCD_EXPOSURE") == INDIGO_ALERT_STATE) return true;
          std::lock_guard g(image_mutex_);
          if (image_.serial > before) img = image_;
          return img.bytes != nullptr;
        },
        seconds + kGrace);
    // Also ends the camera's exposure, since an abort may have come from detach, which sends
    // nothing to the camera.
    if (abort_) {
      send_switch(kCcd, "CCD_ABORT_EXPOSURE", "ABORT_EXPOSURE");
      return Outcome::Aborted;
    }
    if (!has_mirror(kCcd, "CCD_EXPOSURE")) {
      why = "The guide camera disappeared";
      return Outcome::Failed;
    }
    if (!img.bytes) {
      why = done ? "The guide camera's exposure failed" : "The guide camera did not finish the exposure";
      return Outcome::Failed;
    }
    if (!solver::decode_grey(img.bytes->data(), img.bytes->size(), img.format, frame, why)) {
      why = "Can't read the guide frame: " + why;
      return Outcome::Failed;
    }
    {
      std::lock_guard g(frame_mutex_);
      last_frame_ = frame;
    }
    return Outcome::Done;
  }

  // Sends both pulses at once (seconds; ra > 0 east, dec > 0 south) and waits until they ran out.
  bool pulse(double ra, double dec, std::string &why) {
    // Each axis sends its length in milliseconds on the item for its sign and zero on the other.
    // Both axes are sent before waiting, so they run at the same time.
    struct Axis {
      const char *property, *plus, *minus;
      double seconds;
      uint64_t seq = 0;
    } axes[] = {{"GUIDER_GUIDE_RA", "EAST", "WEST", ra}, {"GUIDER_GUIDE_DEC", "SOUTH", "NORTH", dec}};
    // Checked also when nothing is sent: a guider whose output went away is not guiding.
    if (!has_mirror(kGuider, "GUIDER_GUIDE_RA") || !has_mirror(kGuider, "GUIDER_GUIDE_DEC")) {
      why = "The guide output disappeared";
      return false;
    }
    double longest = 0;
    for (auto &a : axes) {
      if (a.seconds == 0) continue;
      a.seq = serials(kGuider, a.property).seq;
      // Rounded to whole milliseconds: 0.0234 s becomes 23 ms, and a pulse shorter than 0.5 ms is
      // sent as zero.
      const double ms = std::round(std::fabs(a.seconds) * 1000);
      send_numbers(kGuider, a.property, {{a.plus, a.seconds > 0 ? ms : 0}, {a.minus, a.seconds < 0 ? ms : 0}});
      longest = std::max(longest, std::fabs(a.seconds));
    }
    // Nothing was sent. This makes pulse(0, 0) a bare check that the output is still present.
    if (longest == 0) return true;
    // An axis counts as finished once its property was updated after this request and is no longer
    // busy. An axis with no pulse is finished from the start.
    auto finished = [&](const Axis &a) {
      return a.seconds == 0 || (serials(kGuider, a.property).seq > a.seq && mirror_state(kGuider, a.property) != INDIGO_BUSY_STATE);
    };
    // Waits as long as the longer pulse plus kGrace.
    bool done = wait(
        [&] {
          if (!has_mirror(kGuider, "GUIDER_GUIDE_RA") || !has_mirror(kGuider, "GUIDER_GUIDE_DEC")) return true;
          return finished(axes[0]) && finished(axes[1]);
        },
        longest + kGrace);
    if (abort_) return false;
    if (!has_mirror(kGuider, "GUIDER_GUIDE_RA") || !has_mirror(kGuider, "GUIDER_GUIDE_DEC")) {
      why = "The guide output disappeared";
      return false;
    }
    if (!done) {
      why = "The guide output did not finish a pulse";
      return false;
    }
    // The states are read again after the wait, so an alert on either axis fails the step.
    for (const auto &a : axes)
      if (a.seconds != 0 && mirror_state(kGuider, a.property) == INDIGO_ALERT_STATE) {
        why = "The guide output refused a pulse";
        return false;
      }
    return true;
  }

  // Ends running pulses (abort): a zero pulse stops an axis.
  // Sent whatever the copies show: a pulse may have been asked for and not be shown yet.
  void stop_pulses() {
    // Only properties still mirrored are written to, since the device may be the reason the
    // process ended.
    if (has_mirror(kGuider, "GUIDER_GUIDE_RA")) send_numbers(kGuider, "GUIDER_GUIDE_RA", {{"EAST", 0}, {"WEST", 0}});
    if (has_mirror(kGuider, "GUIDER_GUIDE_DEC")) send_numbers(kGuider, "GUIDER_GUIDE_DEC", {{"NORTH", 0}, {"SOUTH", 0}});
  }

  // Waits DELAY between frames, counting down in the statistics.
  bool delay() {
    // The wait is cut into slices of at most 0.5 s so the countdown updates and an abort is seen.
    // Returns false when aborted.
    const double d = number(settings_, "DELAY");
    if (d <= 0) return !abort_;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(d);
    for (;;) {
      double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || abort_) break;
      // Rounded up to tenths: 2.34 s left is shown as 2.4.
      set_stat("DELAY", std::ceil(left * 10) / 10);
      wait([] { return false; }, std::min(0.5, left));
    }
    set_stat("DELAY", 0);
    return !abort_;
  }

  // -------------------------------------------------------------------------------------------
  // Previews.

  bool run_preview(bool loop, std::string &why) {
    // With loop false, a single frame is taken, and an abort of it counts as a failure.
    int frame = 0;
    do {
      set_stat("PHASE", kPreviewing, false);
      set_stat("FRAME", ++frame);
      solver::GreyFrame f;
      switch (expose(f, why)) {
        case Outcome::Aborted: return loop;  // stopping a looping preview is its normal end
        case Outcome::Failed: return false;
        case Outcome::Done: break;
      }
      // The star list is built on the worker from the frame expose() kept. An empty selection
      // takes the brightest star found.
      post([this] { refresh_stars(true); });
      // An abort during the delay ends a looping preview normally.
      if (loop && !delay()) return true;
    } while (loop && !abort_);
    return true;
  }

  // -------------------------------------------------------------------------------------------
  // Calibration.

  bool fail_calibration(const std::string &message, std::string &why) {
    // message and why may be the same string, so why is assigned before the phase changes.
    why = message;
    set_stat("PHASE", kFailed);
    return false;
  }

  // Exposes and measures the drift from the detector's reference; false with why on failure.
  bool frame_drift(guiding::DriftDetector &det, guiding::Drift &d, std::string &why) {
    // Shared by the calibration steps. Every exposure here moves FRAME on from its published
    // value, so the count runs across all legs.
    solver::GreyFrame f;
    switch (expose(f, why)) {
      case Outcome::Aborted: why = "Aborted"; return false;
      case Outcome::Failed: return false;
      case Outcome::Done: break;
    }
    // Published together with the SNR below, which is the last statistic of the batch.
    set_stat("FRAME", number(stats_, "FRAME") + 1, false);
    d = det.measure(f.pixels.data(), f.width, f.height);
    if (!d.found) {
      why = "The guide star was lost";
      return false;
    }
    set_stat("DRIFT_X", d.dx, false);
    set_stat("DRIFT_Y", d.dy, false);
    set_stat("SNR", d.snr);
    return true;
  }

  // Pulses one way in steps until the stars moved `enough` pixels from where they were at the
  // start; the leg's motion and pulse time. False when `steps` were not enough (why set unless
  // `quiet`), or on a failure.
  bool move(guiding::DriftDetector &det, double ra_sign, double dec_sign, double step, int steps, double enough,
            guiding::Leg &leg, guiding::Drift &start, std::string &why, bool &far_enough) {
    // The start frame is measured before the first pulse, so a leg's motion excludes any drift
    // already present. Running out of steps still returns true, with far_enough left false for the
    // caller to judge. For example, with 0.5 s steps and a 20 px goal, a leg reaching 21 px after
    // eight pulses has leg.seconds = 4.
    guiding::Drift now;
    far_enough = false;
    if (!frame_drift(det, start, why)) return false;
    leg = {};
    for (int i = 0; i < steps; ++i) {
      if (!pulse(ra_sign * step, dec_sign * step, why) || !frame_drift(det, now, why)) return false;
      leg.seconds += step;
      leg.dx = now.dx - start.dx;
      leg.dy = now.dy - start.dy;
      if (std::hypot(leg.dx, leg.dy) >= enough) {
        far_enough = true;
        return true;
      }
    }
    return true;
  }

  // Pulses `count` steps one way (back to where a leg started) and returns the place reached,
  // relative to `from`.
  bool move_back(guiding::DriftDetector &det, double ra_sign, double dec_sign, double step, int count,
                 const guiding::Drift &from, double &dx, double &dy, std::string &why) {
    // No frame is taken between the pulses, only after the last one. The result is where the stars
    // ended up relative to the leg's start.
    guiding::Drift now;
    for (int i = 0; i < count; ++i)
      if (!pulse(ra_sign * step, dec_sign * step, why)) return false;
    if (!frame_drift(det, now, why)) return false;
    dx = now.dx - from.dx;
    dy = now.dy - from.dy;
    return true;
  }

  // The moves run in a fixed order. First the Dec gears are cleared going north and the RA gears
  // going west, with those legs thrown away. Then comes a measured north leg with an equal return
  // south, and a measured west leg with an equal return east. Any failure ends in the kFailed
  // phase, except an abort.
  bool run_calibration(std::string &why) {
    set_stat("FRAME", 0, false);
    set_stat("PHASE", kInitializing);
    guiding::DriftDetector det;
    solver::GreyFrame f;
    switch (expose(f, why)) {
      case Outcome::Aborted: why = "Calibration aborted"; return false;
      case Outcome::Failed: return fail_calibration(why, why);
      case Outcome::Done: break;
    }
    if (!reference(det, f, why)) return fail_calibration(why, why);
    const double step = number(settings_, "STEP0");
    const int max_bl = int(number(settings_, "MAX_BL_STEPS")), max_steps = int(number(settings_, "MAX_CALIBRATION_STEPS"));
    const double bl_drift = number(settings_, "MIN_BL_DRIFT"), cal_drift = number(settings_, "MIN_CALIBRATION_DRIFT");
    // The pointing is read once, before any move, and the calibration records the side of pier and
    // declination at that moment.
    const guiding::Pointing at = pointing();
    guiding::Leg leg, north, west;
    guiding::Drift from, north_start, west_start;
    bool far = false;
    // An abort always reports as aborted. A null argument keeps the reason the failing step
    // already set.
    auto failed = [&](const char *what) {
      if (abort_) {
        why = "Calibration aborted";
        return false;
      }
      if (what) why = what;
      set_stat("PHASE", kFailed);
      return false;
    };

    // Take up the play of the gears first, so that the moves measure the motion alone.
    set_stat("PHASE", kClearingDec);
    // Moving north first leaves the gears loaded in that direction, so the measured north leg
    // starts with no play.
    if (!move(det, 0, -1, step, max_bl, bl_drift, leg, from, why, far)) return failed(nullptr);
    set_stat("PHASE", kClearingRa);
    if (!move(det, -1, 0, step, max_bl, bl_drift, leg, from, why, far)) return failed(nullptr);

    set_stat("PHASE", kMovingNorth);
    if (!move(det, 0, -1, step, max_steps, cal_drift, north, north_start, why, far)) return failed(nullptr);
    if (!far) return failed("Dec does not move enough: check the guide output and the calibration step");
    set_stat("PHASE", kMovingSouth);
    double back_x = 0, back_y = 0;
    // The return uses as many steps as the leg took: 4 s of 0.5 s steps sends eight south pulses.
    if (!move_back(det, 0, 1, step, int(std::lround(north.seconds / step)), north_start, back_x, back_y, why))
      return failed(nullptr);
    // Where the return fell short of the start, along the way north: the play of the Dec gears.
    const double north_len = std::hypot(north.dx, north.dy);
    // Projects the return's end onto the north direction. For a north leg of (0, 20) px and a
    // return ending at (0, 2) from the start, the shortfall is 2 px, taken as the Dec gear play.
    const double shortfall = (back_x * north.dx + back_y * north.dy) / north_len;

    set_stat("PHASE", kMovingWest);
    if (!move(det, -1, 0, step, max_steps, cal_drift, west, west_start, why, far)) return failed(nullptr);
    if (!far) return failed("RA does not move enough: check the guide output and the calibration step");
    set_stat("PHASE", kMovingEast);
    if (!move_back(det, 1, 0, step, int(std::lround(west.seconds / step)), west_start, back_x, back_y, why))
      return failed(nullptr);

    // calibrate turns the west and north legs, the Dec shortfall and the pointing into the angles,
    // speeds and backlash. Only its valid flag is checked here.
    guiding::Calibration c = guiding::calibrate(west, north, shortfall, at.side_of_pier, at.dec);
    if (!c.valid) return failed("Calibration found no motion");
    {
      std::lock_guard g(calibration_mutex_);
      calibration_ = c;
    }
    // The settings are written on the worker, where the properties belong. calibration_ was
    // already stored directly, so it does not depend on the settings round trip.
    post([this, c] {
      set_number(settings_, "ANGLE", camera_angle(c));
      set_number(settings_, "SPEED_RA", c.speed_ra);
      set_number(settings_, "SPEED_DEC", c.speed_dec);
      set_number(settings_, "BACKLASH", c.backlash);
      set_number(settings_, "SIDE_OF_PIER", c.side_of_pier);
      update(settings_, INDIGO_OK_STATE);
    });
    set_stat("PHASE", kDone);
    message("Calibration: angle %.1f\xC2\xB0, RA %.3f px/s, Dec %.3f px/s, Dec backlash %.1f px", camera_angle(c),
            c.speed_ra, c.speed_dec, c.backlash);
    return true;
  }

  // The published camera angle: the direction an east pulse moves the stars (0 = along +x).
  static double camera_angle(const guiding::Calibration &c) { return wrap180(c.ra_angle + 180); }

  // Settings changed by a client: the calibration they describe.
  void calibration_from_settings() {
    // Keeps the calibration's handedness. If Dec lay 90° clockwise of RA before, it does so again
    // after a new angle, since a mirrored image must stay mirrored. For example, with ra_angle 10
    // and dec_angle 100, the turn is 90, so Dec goes back to ra_angle + 90.
    std::lock_guard g(calibration_mutex_);
    guiding::Calibration &c = calibration_;
    const double turn = wrap180(c.dec_angle - c.ra_angle);  // which way Dec lies from RA (mirror images differ)
    c.ra_angle = wrap180(number(settings_, "ANGLE") + 180);
    c.dec_angle = wrap180(c.ra_angle + (turn >= 0 ? 90 : -90));
    c.speed_ra = number(settings_, "SPEED_RA");
    c.speed_dec = number(settings_, "SPEED_DEC");
    c.backlash = number(settings_, "BACKLASH");
    c.side_of_pier = int(number(settings_, "SIDE_OF_PIER"));
    // Both speeds must be above zero before a GUIDING start is allowed.
    c.valid = c.speed_ra > 0 && c.speed_dec > 0;
  }

  // Returns a copy, so the process thread works with a calibration that a settings change cannot
  // alter halfway.
  guiding::Calibration calibration() {
    std::lock_guard g(calibration_mutex_);
    return calibration_;
  }

  // -------------------------------------------------------------------------------------------
  // Guiding.

  bool run_guiding(std::string &why) {
    // The statistics are cleared so values from an earlier run don't show before the first guided
    // frame.
    set_stat("FRAME", 0, false);
    for (const char *s : {"DRIFT_X", "DRIFT_Y", "DRIFT_RA", "DRIFT_DEC", "DRIFT_RA_S", "DRIFT_DEC_S", "CORR_RA", "CORR_DEC",
                          "RMSE_RA", "RMSE_DEC", "RMSE_RA_S", "RMSE_DEC_S", "DITHERING"})
      set_stat(s, 0, false);
    set_stat("PHASE", kInitializing);
    guiding::DriftDetector det;
    solver::GreyFrame f;
    switch (expose(f, why)) {
      // An abort before the reference was set ends guiding normally.
      case Outcome::Aborted: return true;  // stopping guiding is its normal end
      case Outcome::Failed: return false;
      case Outcome::Done: break;
    }
    if (!reference(det, f, why)) return false;
    // The calibration is fixed for the whole run. The controller settings, pointing and pixel
    // scale are read again on every frame, so changes to them apply from the next frame.
    const guiding::Calibration cal = calibration();
    guiding::Controller controller;
    guiding::Rms rms_ra(kRmsWindow), rms_dec(kRmsWindow);
    // Seeded from the clock, so random dithers differ from one run to the next.
    guiding::Ditherer ditherer(uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    guiding::Settle settle;
    stars::Point offset;
    bool settling = false, lost = false;
    std::chrono::steady_clock::time_point settle_end;
    set_offsets(offset);
    open_log(cal);
    guiding_ = true;
    set_stat("PHASE", kGuiding);
    // Each frame follows the same order: delay, take any dither, expose, measure, correct, log,
    // then pulse. A pulse failure ends the run, and so does an abort.
    for (int frame = 1; !abort_; ++frame) {
      if (!delay()) break;
      // A dither asked for since the last frame: a new goal for the stars.
      if (int request = take_dither(); request) {
        // RESET returns the goal to the reference and restarts the pattern. TRIGGER takes the next
        // offset of the chosen strategy, up to DITHERING_MAX_AMOUNT.
        offset = request == 2 ? stars::Point{} : ditherer.next(strategy(), number(settings_, "DITHERING_MAX_AMOUNT"));
        if (request == 2) ditherer.reset();
        // Settling is judged against the error measured before the dither, with MIN_ERROR and the
        // number of frames that must agree.
        settle.start(rms_ra.value(), rms_dec.value(), number(settings_, "MIN_ERROR"),
                     int(number(settings_, "DITHERING_LIMIT")));
        settle_end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(number(settings_, "DITHERING_SETTLE_TIME_LIMIT")));
        settling = true;
        set_offsets(offset);
        show_goal(det, offset);
      }
      switch (expose(f, why)) {
        case Outcome::Aborted: close_log(); return true;
        case Outcome::Failed: close_log(); return false;
        case Outcome::Done: break;
      }
      set_stat("FRAME", frame, false);
      const guiding::Drift d = det.measure(f.pixels.data(), f.width, f.height);
      const guiding::Pointing at = pointing();
      const guiding::Axes axes = guiding::axes_for(cal, at);
      const double scale = arcsec_per_pixel();
      // A lost star produces no pulse and no RMS sample, and the controller does not run. The
      // settle deadline keeps running.
      if (!d.found) {
        // Behind clouds: no corrections until the star is back.
        if (!lost) message("Guide star lost: corrections paused until it is back");
        lost = true;
        set_stat("SNR", 0, false);
        set_stat("CORR_RA", 0, false);
        set_stat("CORR_DEC", 0);
        write_log(frame, nullptr, 0, 0, {}, false);
        if (settling) settle_timed_out(settle_end, settling);
        // No pulse, but the guide output must still be there.
        if (!pulse(0, 0, why)) {
          close_log();
          // A failure caused by an abort ends guiding normally.
          return abort_;
        }
        continue;
      }
      if (lost) message("Guide star found again: guiding goes on");
      lost = false;
      // The drift is measured from the goal, not the reference. With an offset of (2, 0) and a
      // measured drift of (2.3, -0.1), the error is (0.3, -0.1) px.
      const double dx = d.dx - offset.x, dy = d.dy - offset.y;
      double err_ra = 0, err_dec = 0;
      guiding::to_axes(axes, dx, dy, err_ra, err_dec);
      // Pulses in seconds, positive east for RA and positive south for Dec, as the CORR labels
      // say.
      const guiding::Pulses p = controller.step(controller_settings(), axes, cal.backlash, err_ra, err_dec, !settling);
      set_stat("DRIFT_X", dx, false);
      set_stat("DRIFT_Y", dy, false);
      set_stat("DRIFT_RA", err_ra, false);
      set_stat("DRIFT_DEC", err_dec, false);
      set_stat("DRIFT_RA_S", err_ra * scale, false);
      set_stat("DRIFT_DEC_S", err_dec * scale, false);
      set_stat("CORR_RA", p.ra, false);
      set_stat("CORR_DEC", p.dec, false);
      set_stat("SNR", d.snr, false);
      // Frames taken while settling are left out of the RMS, so a dither move doesn't count as
      // guiding error.
      if (!settling) {
        rms_ra.add(err_ra);
        rms_dec.add(err_dec);
        set_stat("RMSE_RA", rms_ra.value(), false);
        set_stat("RMSE_DEC", rms_dec.value(), false);
        set_stat("RMSE_RA_S", rms_ra.value() * scale, false);
        set_stat("RMSE_DEC_S", rms_dec.value() * scale, false);
      }
      set_stat("DITHERING", settling ? std::hypot(dx, dy) : 0);
      write_log(frame, &d, err_ra, err_dec, p, settling);
      if (settling) {
        if (settle.add(err_ra, err_dec)) {
          settling = false;
          // The error before the next dither is measured after this one.
          rms_ra.clear();
          rms_dec.clear();
          set_stat("DITHERING", 0);
          // The switch is touched only while it is still busy, so a dither already ended by a
          // timeout or by the end of guiding keeps its state.
          post([this] {
            if (dither_->state != INDIGO_BUSY_STATE) return;
            set_switch(dither_, "TRIGGER", false);
            set_switch(dither_, "RESET", false);
            update(dither_, INDIGO_OK_STATE);
          });
        } else {
          settle_timed_out(settle_end, settling);
        }
      }
      if (!pulse(p.ra, p.dec, why)) {
        close_log();
        return abort_;
      }
    }
    close_log();
    return true;
  }

  // Ends a settling that ran out of time: the dither fails, guiding goes on.
  bool settle_timed_out(std::chrono::steady_clock::time_point end, bool &settling) {
    // Returns false before the deadline. After it, the dither ends in alert while guiding goes on.
    if (std::chrono::steady_clock::now() < end) return false;
    settling = false;
    set_stat("DITHERING", 0);
    const double limit = number(settings_, "DITHERING_SETTLE_TIME_LIMIT");
    post([this, limit] {
      if (dither_->state != INDIGO_BUSY_STATE) return;
      set_switch(dither_, "TRIGGER", false);
      set_switch(dither_, "RESET", false);
      update(dither_, INDIGO_ALERT_STATE, "Dithering did not settle within %g s", limit);
    });
    return true;
  }

  // Returns the request and clears it, so each request is handled once. A second request before
  // the next frame replaces the first.
  int take_dither() {
    std::lock_guard g(dither_mutex_);
    return std::exchange(dither_request_, 0);
  }

  guiding::DitherStrategy strategy() const {
    if (on(strategy_, "RANDOM")) return guiding::DitherStrategy::Random;
    if (on(strategy_, "SPIRAL")) return guiding::DitherStrategy::Spiral;
    return guiding::DitherStrategy::RandomizedSpiral;
  }

  // Read on every frame, so client changes apply to the next correction. Aggressivity is given in
  // percent, so 50 becomes 0.5.
  guiding::ControllerSettings controller_settings() const {
    guiding::ControllerSettings s;
    s.aggressivity_ra = number(settings_, "AGGRESSIVITY_RA") / 100;
    s.aggressivity_dec = number(settings_, "AGGRESSIVITY_DEC") / 100;
    s.i_gain_ra = number(settings_, "I_GAIN_RA");
    s.i_gain_dec = number(settings_, "I_GAIN_DEC");
    s.stack = int(number(settings_, "STACK"));
    s.min_error = number(settings_, "MIN_ERROR");
    s.min_pulse = number(settings_, "MIN_PULSE");
    s.max_pulse = number(settings_, "MAX_PULSE");
    s.dec_backlash = on(backlash_, "ENABLED");
    // North, South and None are tried in turn, and Both is used when none of them is on.
    s.dec_mode = on(dec_mode_, "NORTH")   ? guiding::DecMode::North
                 : on(dec_mode_, "SOUTH") ? guiding::DecMode::South
                 : on(dec_mode_, "NONE")  ? guiding::DecMode::None
                                          : guiding::DecMode::Both;
    return s;
  }

  // -------------------------------------------------------------------------------------------
  // Stars and the reference.

  stars::SelectionRules rules() const {
    // Rules for finding stars, used both to build the star list and to set the reference.
    stars::SelectionRules r;
    r.radius = int(number(selection_, "RADIUS"));
    r.edge_clipping = int(number(selection_, "EDGE_CLIPPING"));
    r.include = {number(selection_, "INCLUDE_LEFT"), number(selection_, "INCLUDE_TOP"), number(selection_, "INCLUDE_WIDTH"),
                 number(selection_, "INCLUDE_HEIGHT")};
    r.exclude = {number(selection_, "EXCLUDE_LEFT"), number(selection_, "EXCLUDE_TOP"), number(selection_, "EXCLUDE_WIDTH"),
                 number(selection_, "EXCLUDE_HEIGHT")};
    r.count = int(number(selection_, "COUNT"));
    return r;
  }

  guiding::Detection detection() const {
    if (on(detection_, "DONUTS")) return guiding::Detection::Donuts;
    if (on(detection_, "CENTROID")) return guiding::Detection::Centroid;
    if (on(detection_, "WEIGHTED_SELECTION")) return guiding::Detection::WeightedSelection;
    return guiding::Detection::Selection;
  }

  // Sets the detector's reference from a frame: the selected stars, or the best ones found
  // (then shown as the selection).
  bool reference(guiding::DriftDetector &det, const solver::GreyFrame &f, std::string &why) {
    guiding::DriftDetector::Options o;
    o.mode = detection();
    o.rules = rules();
    const bool single = o.mode == guiding::Detection::Selection;
    if (single) o.rules.count = 1;
    std::vector<stars::Point> chosen;
    for (int i = 0; i < (single ? 1 : kMaxStars); ++i) {
      const double x = number(selection_, x_name(i).c_str()), y = number(selection_, y_name(i).c_str());
      if (x > 0 && y > 0) chosen.push_back({x, y});
    }
    // With no usable slots, the detector chooses stars itself. Those stars are then written back
    // as the selection.
    if (!det.set_reference(f.pixels.data(), f.width, f.height, o, chosen, why)) return false;
    set_stat("REFERENCE_X", det.reference()[0].x, false);
    set_stat("REFERENCE_Y", det.reference()[0].y);
    show_goal(det, {});
    return true;
  }

  // Shows where the stars are meant to be as the selection.
  void show_goal(const guiding::DriftDetector &det, stars::Point offset) {
    // Whole-frame modes have no star positions to show.
    if (det.mode() == guiding::Detection::Centroid || det.mode() == guiding::Detection::Donuts) return;
    const auto ref = det.reference();
    // The reference points are copied into the lambda, so the worker doesn't read the detector
    // while the process thread uses it.
    post([this, ref, offset] {
      for (int i = 0; i < kMaxStars; ++i) {
        const bool has = size_t(i) < ref.size();
        set_number(selection_, x_name(i).c_str(), has ? ref[size_t(i)].x + offset.x : 0);
        set_number(selection_, y_name(i).c_str(), has ? ref[size_t(i)].y + offset.y : 0);
      }
      update(selection_, INDIGO_OK_STATE);
    });
  }

  // Worker: the star list from the last frame; with `auto_select`, an empty selection takes the best star.
  void refresh_stars(bool auto_select) {
    // Works on a copy of the last frame, taken under frame_mutex_, so the process thread can keep
    // exposing. Before any frame the list is left as it is.
    solver::GreyFrame f;
    {
      std::lock_guard g(frame_mutex_);
      f = last_frame_;
    }
    if (f.pixels.empty()) {
      update(stars_, INDIGO_OK_STATE);
      return;
    }
    // Finds at most 20 stars. Item "0" is found[0], and star_places_ keeps the same order, which
    // lets pick_star map an item name back to a position.
    auto found = guiding::find_guide_stars(f.pixels.data(), f.width, f.height, rules(), 20);
    star_places_.clear();
    // The property is hidden and shown again because its list of items changes.
    hide(stars_);
    stars_ = resize(stars_, int(found.size()) + 1);
    indigo_init_switch_item(stars_->items, "REFRESH", "Refresh", false);
    for (size_t i = 0; i < found.size(); ++i) {
      char n[32], l[64];
      std::snprintf(n, sizeof n, "%zu", i);
      std::snprintf(l, sizeof l, "[%.0f, %.0f]", found[i].x, found[i].y);
      indigo_init_switch_item(stars_->items + i + 1, n, l, false);
      star_places_.push_back({found[i].x, found[i].y});
    }
    stars_->state = INDIGO_OK_STATE;
    show(stars_);
    // A selection is taken only when slot 0 is empty, so a star the user already picked is kept.
    if (auto_select && !found.empty() && number(selection_, "X") <= 0 && number(selection_, "Y") <= 0) {
      set_number(selection_, "X", found[0].x);
      set_number(selection_, "Y", found[0].y);
      update(selection_, INDIGO_OK_STATE);
    }
  }

  void pick_star(const char *item) {
    // Item names are the indices "0", "1" and so on, written by refresh_stars. A name that is not
    // a whole number in range is refused.
    if (std::strcmp(item, "REFRESH") == 0) {
      refresh_stars(false);
      return;
    }
    char *end = nullptr;
    const long i = std::strtol(item, &end, 10);
    if (!end || *end || i < 0 || size_t(i) >= star_places_.size()) {
      update(stars_, INDIGO_ALERT_STATE, "No star %s", item);
      return;
    }
    // Only slot 0 is set, which is the slot Selection mode reads.
    set_number(selection_, "X", star_places_[size_t(i)].x);
    set_number(selection_, "Y", star_places_[size_t(i)].y);
    update(selection_, INDIGO_OK_STATE);
    {
      indigo::property_lock g(stars_);
      // The switches are turned off again so the same star can be picked once more.
      for (int k = 0; k < stars_->count; ++k) stars_->items[k].sw.value = false;
    }
    update(stars_, INDIGO_OK_STATE);
  }

  void set_offsets(stars::Point o) {
    // Runs on the worker, since the process thread doesn't write properties itself.
    post([this, o] {
      set_number(offsets_, "X", o.x);
      set_number(offsets_, "Y", o.y);
      update(offsets_, INDIGO_OK_STATE);
    });
  }

  // -------------------------------------------------------------------------------------------
  // Where the telescope points, and the pixel scale.

  guiding::Pointing pointing() {
    // The guide output when it is a mount, else the first related mount agent.
    std::vector<std::string> sources{selected(kGuider)};
    // The guide output comes first, then each related mount agent. The first that has equatorial
    // coordinates is used, and a guide output that is not a mount lacks them and is skipped.
    for (const auto &a : related_agents("Mount Agent")) sources.push_back(a);
    double ra = NAN, dec = NAN;
    int side = 0;
    bool known = false;
    for (const auto &dev : sources) {
      if (dev.empty()) continue;
      known = read_device(dev, "MOUNT_EQUATORIAL_COORDINATES", [&](const indigo_property *p) {
        for (int i = 0; i < p->count; ++i) {
          if (std::strcmp(p->items[i].name, "RA") == 0) ra = p->items[i].number.value;
          if (std::strcmp(p->items[i].name, "DEC") == 0) dec = p->items[i].number.value;
        }
      });
      if (!known) continue;
      // EAST on gives 1 and any other item on gives -1. With no item on, or no such property, the
      // side stays 0, meaning not known.
      read_device(dev, "MOUNT_SIDE_OF_PIER", [&](const indigo_property *p) {
        for (int i = 0; i < p->count; ++i)
          if (p->items[i].sw.value) side = std::strcmp(p->items[i].name, "EAST") == 0 ? 1 : -1;
      });
      break;
    }
    guiding::Pointing at;
    at.flip_reverses_dec = on(flip_, "ENABLED");
    if (known) {
      // mount_ is published only when a value changed, so guiding doesn't update it on every
      // frame.
      post([this, ra, dec, side] {
        if (number(mount_, "RA") == ra && number(mount_, "DEC") == dec && number(mount_, "SIDE_OF_PIER") == side) return;
        set_number(mount_, "RA", ra);
        set_number(mount_, "DEC", dec);
        set_number(mount_, "SIDE_OF_PIER", side);
        update(mount_, INDIGO_OK_STATE);
      });
      at.dec = dec;
      at.side_of_pier = side;
    } else {
      // No mount could be read, so the values a client set are used.
      at.dec = number(mount_, "DEC");
      at.side_of_pier = int(number(mount_, "SIDE_OF_PIER"));
    }
    return at;
  }

  double arcsec_per_pixel() const {
    // PIXEL_WIDTH is preferred and PIXEL_SIZE is the fallback. The pixel size in µm times 1e-3
    // gives mm, and the focal length item times 10 gives the mm the variable holds. For example,
    // 3.76 µm pixels, binning 1 and 50 gives 206264.806 × 0.00376 / 500 ≈ 1.55 arcsec/px. The
    // result is 0 when either value is unknown, which shows every arcsecond statistic as 0.
    double px = mirror_number(kCcd, "CCD_INFO", "PIXEL_WIDTH", 0);
    if (px <= 0) px = mirror_number(kCcd, "CCD_INFO", "PIXEL_SIZE", 0);
    const double bin = std::max(1.0, mirror_number(kCcd, "CCD_BIN", "HORIZONTAL", 1));
    const double focal_mm = mirror_number(kCcd, "CCD_LENS", "FOCAL_LENGTH", 0) * 10;
    return px > 0 && focal_mm > 0 ? kArcsecPerRadian * px * 1e-3 * bin / focal_mm : 0;
  }

  // -------------------------------------------------------------------------------------------
  // The guiding log: a plain text file in a folder of the storage root.

  void open_log(const guiding::Calibration &c) {
    // A log left open from an earlier run is closed first. An empty folder means no log, and any
    // failure here only skips the log, never guiding.
    close_log();
    const std::string dir = text(log_, "DIR"), tmpl = text(log_, "TEMPLATE");
    if (dir.empty()) return;
    std::string why;
    const std::string folder = storage::resolve_dir(dir, true, why);
    if (folder.empty()) {
      message("No guiding log: %s", why.c_str());
      return;
    }
    char name[256] = {0};
    const time_t now = time(nullptr);
    struct tm tm{};
    localtime_r(&now, &tm);
    // The name is checked before and after expansion. strftime returns 0 when the result is empty
    // or doesn't fit in 256 bytes.
    if (!device::valid_prefix(tmpl) || strftime(name, sizeof name, tmpl.c_str(), &tm) == 0 || !device::valid_prefix(name)) {
      message("No guiding log: '%s' is not a plain file name", tmpl.c_str());
      return;
    }
    const std::string path = folder + "/" + name;
    // O_NOFOLLOW refuses a symbolic link as the file itself. O_APPEND adds to an existing file
    // with the same name instead of replacing it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 || !(log_file_ = fdopen(fd, "a"))) {
      // When fdopen fails, the descriptor still belongs to this code and is closed here.
      if (fd >= 0) ::close(fd);
      message("No guiding log: can't write %s", path.c_str());
      return;
    }
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::fprintf(log_file_, "# Guiding started %s, camera %s, guide output %s\n", stamp, selected(kCcd).c_str(),
                 selected(kGuider).c_str());
    std::fprintf(log_file_, "# Calibration: angle %.2f deg, RA %.4f px/s, Dec %.4f px/s, Dec backlash %.2f px, scale %.3f arcsec/px\n",
                 camera_angle(c), c.speed_ra, c.speed_dec, c.backlash, arcsec_per_pixel());
    std::fprintf(log_file_, "# time_s frame drift_x drift_y drift_ra drift_dec corr_ra_s corr_dec_s snr dithering\n");
    std::fflush(log_file_);
    // Every line's time is in seconds from here, on the steady clock, so changes to the wall clock
    // don't affect it.
    log_start_ = std::chrono::steady_clock::now();
  }

  void write_log(int frame, const guiding::Drift *d, double ra, double dec, guiding::Pulses p, bool dithering) {
    // Each line is flushed, so the file is complete up to the last frame even if the process ends
    // without close_log.
    if (!log_file_) return;
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - log_start_).count();
    if (d)
      std::fprintf(log_file_, "%.3f %d %.3f %.3f %.3f %.3f %.3f %.3f %.1f %d\n", t, frame, d->dx, d->dy, ra, dec, p.ra, p.dec,
                   d->snr, dithering ? 1 : 0);
    else
      std::fprintf(log_file_, "%.3f %d lost\n", t, frame);
    std::fflush(log_file_);
  }

  // Can be called any number of times, because the pointer is cleared.
  void close_log() {
    if (log_file_) std::fclose(log_file_);
    log_file_ = nullptr;
  }

  // State is busy while a process runs, so a client can tell live statistics from final ones.
  // run() publishes them once more as OK at the end.
  void set_stat(const char *item, double value, bool publish = true) {
    set_number(stats_, item, value);
    if (publish) update(stats_, running_ ? INDIGO_BUSY_STATE : INDIGO_OK_STATE);
  }

  // Created in the constructor. selection_ and stars_ are replaced when resized.
  indigo_property *settings_, *start_, *abort_prop_, *stats_, *detection_, *dec_mode_, *selection_, *stars_, *mount_,
      *backlash_, *flip_, *log_, *dither_, *strategy_, *offsets_;
  int first_star_item_ = 0;

  std::thread process_;
  // Shared between the worker and the process thread without a lock. abort_ is read by every wait
  // predicate.
  std::atomic<bool> running_{false}, abort_{false}, guiding_{false};
  // One mutex for each piece of shared state: the received image, the last decoded frame, the
  // calibration and the dither request.
  std::mutex image_mutex_, frame_mutex_, calibration_mutex_, dither_mutex_;
  Image image_;
  solver::GreyFrame last_frame_;
  guiding::Calibration calibration_;
  int dither_request_ = 0;  // 1 dither, 2 back to the start
  // Used only on the worker, by refresh_stars and pick_star.
  std::vector<stars::Point> star_places_;
  // Used only on the process thread while guiding.
  FILE *log_file_ = nullptr;
  std::chrono::steady_clock::time_point log_start_;
};

}  // namespace velmora::agent

// Registers GuiderAgent under the driver entry name indigo_agent_guider.
VELMORA_DRIVER_ENTRY(indigo_agent_guider, "Guider Agent", velmora::device::make_devices<velmora::agent::GuiderAgent>)
