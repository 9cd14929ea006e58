/*
 * Runs capture processes for a camera: a request on the agent's properties starts a batch, preview
 * or streaming run on a thread of its own, which sends requests to the selected camera and
 * optional shutter release and watches their mirrored properties for the result. The worker thread
 * handles requests and mirror updates, and stores each finished camera image under image_mutex_
 * with a rising serial; the process compares that serial before and after an exposure to find its
 * frame and measure it. running_, abort_ and pausing_ are shared by both threads, and notify()
 * wakes the process's waits when they change. The agent also publishes field of view and filter
 * names, and lists, sends and deletes image files in the camera's folder.
 */
#include "imager_agent.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "indigo/device/camera.h"
#include "indigo/device/storage.h"
#include "indigo/indigo_raw_utils.h"
#include "indigo/device/driver_entry.h"

namespace velmora::agent {

namespace {

// Added to the exposure time to limit an exposure wait, so a 30 s frame may take up to 90 s; used
// alone to limit the wait for an abort to be acknowledged.
constexpr double kGrace = 60;  // beyond the exposure time, before a device is called unresponsive

// Values published in the PHASE statistic; finish always puts it back to kIdle.
enum Phase { kIdle = 0, kCapturing = 3, kWaiting = 5 };

// Decodes an 8/16-bit FITS primary image or an INDIGO RAW monochrome frame for measuring.
bool decode(const std::vector<uint8_t> &b, std::vector<uint16_t> &px, int &w, int &h) {
  // A buffer of at least 12 bytes that starts with "RAW" is read as an INDIGO RAW header with
  // pixels from byte 12 on: 16-bit pixels are copied as they lie and 8-bit ones are widened.
  // Returns false on another signature, a non-positive size or a buffer too short for the pixels.
  if (b.size() >= 12 && std::memcmp(b.data(), "RAW", 3) == 0) {
    indigo_raw_header hd;
    std::memcpy(&hd, b.data(), sizeof hd);
    w = int(hd.width), h = int(hd.height);
    size_t n = size_t(w) * size_t(h);
    if (w <= 0 || h <= 0) return false;
    if (hd.signature == INDIGO_RAW_MONO16 && b.size() >= 12 + 2 * n) {
      px.resize(n);
      std::memcpy(px.data(), b.data() + 12, 2 * n);
      return true;
    }
    if (hd.signature == INDIGO_RAW_MONO8 && b.size() >= 12 + n) {
      px.assign(b.begin() + 12, b.begin() + 12 + long(n));
      return true;
    }
    return false;
  }
  // Otherwise the buffer must be a FITS file of at least one 2880-byte block; its 80-character
  // header cards are scanned until END, and each value is read from the eleventh character on,
  // after the keyword and its value indicator.
  if (b.size() < 2880 || std::memcmp(b.data(), "SIMPLE", 6) != 0) return false;
  int bitpix = 0, naxis = 0;
  w = h = 0;
  double bzero = 0;
  size_t pos = 0;
  bool end = false;
  while (!end && pos + 80 <= b.size()) {
    std::string card(reinterpret_cast<const char *>(b.data() + pos), 80);
    pos += 80;
    auto key = card.substr(0, 8);
    auto value = [&] { return std::atof(card.c_str() + 10); };
    if (key == "BITPIX  ") bitpix = int(value());
    else if (key == "NAXIS   ") naxis = int(value());
    else if (key == "NAXIS1  ") w = int(value());
    else if (key == "NAXIS2  ") h = int(value());
    else if (key == "BZERO   ") bzero = value();
    else if (key == "END     ") end = true;
  }
  if (!end || naxis < 2 || w <= 0 || h <= 0 || (bitpix != 16 && bitpix != 8)) return false;
  // Data starts at the next 2880-byte boundary after END: a header that ends at byte 880 puts the
  // pixels at 2880, and one that ends exactly at 2880 keeps them there.
  pos = (pos + 2879) / 2880 * 2880;
  size_t n = size_t(w) * size_t(h), bytes = n * size_t(bitpix / 8);
  if (pos + bytes > b.size()) return false;
  px.resize(n);
  const uint8_t *d = b.data() + pos;
  for (size_t i = 0; i < n; ++i) {
    // 16-bit data is big-endian and signed and is shifted by BZERO: with BZERO 32768, the raw
    // value -32768 becomes 0 and 32767 becomes 65535. Results outside 0..65535 are clamped.
    double v = bitpix == 16 ? double(int16_t(uint16_t(d[2 * i] << 8 | d[2 * i + 1]))) + bzero : double(d[i]) + bzero;
    px[i] = uint16_t(std::clamp(v, 0.0, 65535.0));
  }
  return true;
}

}  // namespace

ImagerAgent::ImagerAgent(std::string name) : FilterAgent(std::move(name), "indigo_agent_imager") {
  add_list({"FILTER_CCD_LIST", "Camera", INDIGO_INTERFACE_CCD, "", {"CCD_", "DSLR_"}});
  add_list({"FILTER_WHEEL_LIST", "Filter wheel", INDIGO_INTERFACE_WHEEL, "", {"WHEEL_"}});
  add_list({"FILTER_FOCUSER_LIST", "Focuser", INDIGO_INTERFACE_FOCUSER, "", {"FOCUSER_"}});
  add_list({"FILTER_ROTATOR_LIST", "Rotator", INDIGO_INTERFACE_ROTATOR, "", {"ROTATOR_"}});
  add_list({"FILTER_AUX_1_LIST", "Auxiliary shutter", INDIGO_INTERFACE_AUX_SHUTTER, "AUX_1_", {}});
  add_related_agents();
  const char *g = "Agent";
  // A COUNT of -1 runs the batch until it is aborted. run_batch reads these values once, when it
  // starts; run_preview reads EXPOSURE again for each frame.
  batch_ = add_number("AGENT_IMAGER_BATCH", g, "Batch settings", INDIGO_RW_PERM,
                      {{"COUNT", "Frame count", -1, 100000, 1, 1, "%g"},
                       {"EXPOSURE", "Exposure time (s)", 0, 3600, 0.001, 1, "%g"},
                       {"DELAY", "Delay (s)", 0, 3600, 0.001, 0, "%g"},
                       {"FRAMES_TO_SKIP_BEFORE_DITHER", "Frames to skip before dithering", -1, 1000, 1, 0, "%g"},
                       {"PAUSE_AFTER_TRANSIT", "Pause after transit (h)", -2, 2, 0.01, 0, "%g"}},
                      true);
  // The first switch that a request turns on names the process that start() runs; CLEAR_SELECTION
  // only forgets the reference star.
  start_ = add_switch("AGENT_START_PROCESS", g, "Start process", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                      {{"PREVIEW_1", "Preview single frame", false},
                       {"PREVIEW", "Start preview", false},
                       {"EXPOSURE", "Start batch", false},
                       {"STREAMING", "Start streaming batch", false},
                       {"FOCUSING", "Start autofocus", false},
                       {"SEQUENCE", "Start sequence", false},
                       {"CLEAR_SELECTION", "Clear star selection", false}},
                      true);
  abort_prop_ = add_switch("AGENT_ABORT_PROCESS", g, "Abort process", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                           {{"ABORT", "Abort", false}}, true);
  // PAUSE cuts the running exposure short and takes that frame again; PAUSE_WAIT lets the frame
  // finish and holds before the next one. Asking for either while a pause is pending or held
  // resumes.
  pause_ = add_switch("AGENT_PAUSE_PROCESS", g, "Pause process", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                      {{"PAUSE", "Pause now", false}, {"PAUSE_WAIT", "Pause after the frame", false}}, true);
  features_ = add_switch("AGENT_PROCESS_FEATURES", g, "Process features", INDIGO_RW_PERM, INDIGO_ANY_OF_MANY_RULE,
                         {{"ENABLE_DITHERING", "Enable dithering", false},
                          {"DITHER_AFTER_LAST_FRAME", "Dither after the last frame", false},
                          {"PAUSE_AFTER_TRANSIT", "Pause after transit", false},
                          {"MACRO_MODE", "Macro mode", false}},
                         true);
  // Written from the process thread through set_stat; several writes made with publish false go
  // out together with the next update.
  stats_ = add_number("AGENT_IMAGER_STATS", g, "Process statistics", INDIGO_RO_PERM,
                      {{"EXPOSURE", "Exposure remaining (s)", 0, 3600, 0.01, 0, "%.2f"},
                       {"DELAY", "Delay remaining (s)", 0, 3600, 0.01, 0, "%.2f"},
                       {"FRAME", "Frame", 0, 100000, 1, 0, "%g"},
                       {"FRAMES", "Frames", -1, 100000, 1, 0, "%g"},
                       {"BATCH_INDEX", "Batch index", 0, 16, 1, 0, "%g"},
                       {"BATCH", "Batch", 0, 16, 1, 0, "%g"},
                       {"BATCHES", "Batches", 0, 16, 1, 0, "%g"},
                       {"PHASE", "Phase", 0, 10, 1, 0, "%g"},
                       {"DRIFT_X", "Drift X (px)", -1e6, 1e6, 0.01, 0, "%.3f"},
                       {"DRIFT_Y", "Drift Y (px)", -1e6, 1e6, 0.01, 0, "%.3f"},
                       {"FWHM", "FWHM (px)", 0, 1000, 0.01, 0, "%.3f"},
                       {"HFD", "HFD (px)", 0, 1000, 0.01, 0, "%.3f"},
                       {"PEAK", "Peak", 0, 1e9, 1, 0, "%.0f"},
                       {"DITHERING", "Dithering", 0, 1, 1, 0, "%g"},
                       {"FOCUS_OFFSET", "Focus offset", -1e6, 1e6, 1, 0, "%g"},
                       {"FOCUS_POSITION", "Focus position", -1e9, 1e9, 1, 0, "%g"},
                       {"RMS_CONTRAST", "RMS contrast", 0, 1, 0.0001, 0, "%.4f"},
                       {"BEST_FOCUS_DEVIATION", "Best focus deviation (%)", -100, 100, 0.01, 0, "%.2f"},
                       {"FRAMES_TO_DITHERING", "Frames to dithering", 0, 1000, 1, 0, "%g"},
                       {"BAHTINOV_ERROR", "Bahtinov error", -1000, 1000, 0.01, 0, "%.2f"},
                       {"MAX_STARS_TO_USE", "Stars used", 0, 100, 1, 1, "%g"}},
                      true);
  // Stays empty and hidden until refresh_wheel has filter names to show.
  wheel_filter_ = add_switch("AGENT_WHEEL_FILTER", g, "Filter", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE, {}, true);
  wheel_filter_->hidden = true;
  fov_ = add_number("CCD_LENS_FOV", "Camera", "Field of view", INDIGO_RO_PERM,
                    {{"FOV_WIDTH", "FOV width (\xC2\xB0)", 0, 360, 0.0001, 0, "%.4f"},
                     {"FOV_HEIGHT", "FOV height (\xC2\xB0)", 0, 360, 0.0001, 0, "%.4f"},
                     {"PIXEL_SCALE_WIDTH", "Pixel scale width (\")", 0, 3600, 0.0001, 0, "%.4f"},
                     {"PIXEL_SCALE_HEIGHT", "Pixel scale height (\")", 0, 3600, 0.0001, 0, "%.4f"}},
                    true);
  // Item 0 is always REFRESH; refresh_files appends one item per stored file after it.
  files_ = add_switch("AGENT_IMAGER_DOWNLOAD_FILES", g, "Stored files", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                      {{"REFRESH", "Refresh", false}}, true);
  download_file_ = add_text("AGENT_IMAGER_DOWNLOAD_FILE", g, "Download file", INDIGO_RW_PERM, {{"FILE", "File name", ""}}, true);
  download_image_ = add_blob("AGENT_IMAGER_DOWNLOAD_IMAGE", g, "Downloaded file", {"IMAGE"}, true);
  delete_file_ = add_text("AGENT_IMAGER_DELETE_FILE", g, "Delete file", INDIGO_RW_PERM, {{"FILE", "File name", ""}}, true);
}

ImagerAgent::~ImagerAgent() { detach(); }

indigo_result ImagerAgent::attach() { return FilterAgent::attach(); }

// Setting abort_ and calling notify ends any wait the process is in; joining before the base
// detaches keeps the process from using device lists that are gone.
indigo_result ImagerAgent::detach() {
  abort_ = true;
  notify();
  if (process_.joinable()) process_.join();
  return FilterAgent::detach();
}

// ---------------------------------------------------------------------------------------------
// Requests (worker).

bool ImagerAgent::on_agent_change(indigo_client *, Request req) {
  // Returns true for each request on the agent's own properties, whether it is handled or refused;
  // the batch state turns OK only when accept_numbers takes the values.
  if (is(req, batch_)) {
    if (accept_numbers(batch_, req)) update(batch_, INDIGO_OK_STATE);
    return true;
  }
  if (is(req, features_)) {
    accept_switches(features_, req);
    update(features_, INDIGO_OK_STATE);
    return true;
  }
  // Only the first item that is on is started; start() refuses it while running_ is set.
  if (is(req, start_)) {
    for (int i = 0; i < req->count; ++i)
      if (req->items[i].sw.value) {
        start(req->items[i].name);
        break;
      }
    return true;
  }
  if (is(req, abort_prop_)) {
    // The devices are told at once from this thread, without waiting for the process to notice;
    // the switch is turned back off whether or not a process was running.
    if (running_) {
      abort_ = true;
      abort_devices();
      notify();
    }
    set_switch(abort_prop_, "ABORT", false);
    update(abort_prop_, INDIGO_OK_STATE);
    return true;
  }
  if (is(req, pause_)) {
    const indigo_item *now = item_of(req, "PAUSE"), *later = item_of(req, "PAUSE_WAIT");
    // A request with both items off is ignored, so a client that clears the switches does not
    // resume.
    bool asked = (now && now->sw.value) || (later && later->sw.value);
    if (!asked) return true;
    if (!running_) {
      update(pause_, INDIGO_ALERT_STATE, "No process to pause");
      return true;
    }
    // While a pause is pending or held, either switch resumes: pausing_ goes back to 0, which ends
    // the wait in pause_point.
    if (pausing_) {
      pausing_ = 0;
      set_switch(pause_, "PAUSE", false);
      set_switch(pause_, "PAUSE_WAIT", false);
      update(pause_, INDIGO_OK_STATE);
    } else {
      bool immediate = now && now->sw.value;
      // 1 means now and 2 means after the current frame; only 1 makes expose end early.
      pausing_ = immediate ? 1 : 2;
      set_switch(pause_, immediate ? "PAUSE" : "PAUSE_WAIT");
      // The process cuts its own exposure short, after its request, and waits for that abort.
      update(pause_, INDIGO_BUSY_STATE);
    }
    // Wakes the process so that expose and pause_point read pausing_ again.
    notify();
    return true;
  }
  if (is(req, wheel_filter_)) {
    std::string chosen;
    for (int i = 0; i < req->count; ++i)
      if (req->items[i].sw.value) chosen = req->items[i].name;
    // Switch items carry the filter names, so the chosen name's position gives the slot counted
    // from 1: the third name asks for slot 3. The switch stays busy until refresh_wheel copies the
    // wheel's state.
    auto it = std::find(filter_names_.begin(), filter_names_.end(), chosen);
    if (it == filter_names_.end()) {
      update(wheel_filter_, INDIGO_ALERT_STATE, "No filter %s", chosen.c_str());
      return true;
    }
    set_switch(wheel_filter_, chosen.c_str());
    update(wheel_filter_, INDIGO_BUSY_STATE);
    send_numbers(kWheel, "WHEEL_SLOT", {{"SLOT", double(it - filter_names_.begin() + 1)}});
    return true;
  }
  if (is(req, files_)) {
    std::string chosen;
    for (int i = 0; i < req->count; ++i)
      if (req->items[i].sw.value) chosen = req->items[i].name;
    // A file choice is never stored as on: the file is sent, and refresh_files then republishes
    // the list with REFRESH off.
    if (chosen.empty()) return true;
    if (chosen != "REFRESH") send_file(chosen);
    refresh_files();
    return true;
  }
  if (is(req, download_file_)) {
    const indigo_item *it = item_of(req, "FILE");
    if (it) send_file(indigo_get_text_item_value(it));
    return true;
  }
  if (is(req, delete_file_)) {
    const indigo_item *it = item_of(req, "FILE");
    if (it) delete_file(indigo_get_text_item_value(it));
    return true;
  }
  return false;
}

// Runs on the worker. running_ is set before the thread is created, so a second request that
// arrives before the thread runs is refused.
void ImagerAgent::start(const std::string &process) {
  if (running_) {
    message("%s: a process is running already", name().c_str());
    return;
  }
  if (process == "CLEAR_SELECTION") {
    ref_x_ = ref_y_ = -1;
    update(start_, INDIGO_OK_STATE);
    return;
  }
  if (process_.joinable()) process_.join();  // it has finished: running_ is false
  abort_ = false;
  pausing_ = 0;
  set_switch(start_, process.c_str());
  // Resets the per-frame statistics without publishing and then publishes them once.
  for (const char *item : {"EXPOSURE", "DELAY", "FRAME", "FRAMES", "DRIFT_X", "DRIFT_Y", "FWHM", "HFD", "PEAK"})
    set_stat(item, 0, false);
  update(stats_, INDIGO_BUSY_STATE);
  update(start_, INDIGO_BUSY_STATE);
  running_ = true;
  process_ = std::thread([this, process] { run(process); });
}

void ImagerAgent::abort_devices() {
  // Sent even when the copy does not show the exposure yet: the camera may be about to start it.
  send_switch(kCcd, "CCD_ABORT_EXPOSURE", "ABORT_EXPOSURE");
  // The shutter release is stopped only while its exposure shows busy; a release without an abort
  // property is stopped by asking it for a zero exposure.
  if (mirror_state(kAux1, "CCD_EXPOSURE") == INDIGO_BUSY_STATE) {
    if (has_mirror(kAux1, "CCD_ABORT_EXPOSURE")) send_switch(kAux1, "CCD_ABORT_EXPOSURE", "ABORT_EXPOSURE");
    else send_numbers(kAux1, "CCD_EXPOSURE", {{"EXPOSURE", 0}});
  }
}

// ---------------------------------------------------------------------------------------------
// Processes (own thread).

void ImagerAgent::run(std::string process) {
  // Every path ends in finish, which clears running_ and the start switches; why is shown only
  // when ok is false.
  std::string why;
  bool ok = false;
  if (selected(kCcd).empty() || !has_mirror(kCcd, "CCD_EXPOSURE")) why = "No camera selected";
  else if (process == "EXPOSURE") ok = run_batch(why);
  else if (process == "PREVIEW_1") ok = run_preview(false, why);
  else if (process == "PREVIEW") ok = run_preview(true, why);
  else if (process == "STREAMING") ok = run_streaming(why);
  else if (process == "FOCUSING") why = "Autofocus needs a focuser and is not available in this version";
  else why = "The legacy sequencer is not available; use the scripting agent";
  finish(ok, why);
}

// Must be the last work of the process thread: once running_ is false, start() on the worker may
// join this thread.
void ImagerAgent::finish(bool ok, const std::string &why) {
  set_stat("EXPOSURE", 0, false);
  set_stat("DELAY", 0, false);
  set_stat("PHASE", kIdle, false);
  update(stats_, INDIGO_OK_STATE);
  if (pausing_) {
    pausing_ = 0;
    set_switch(pause_, "PAUSE", false);
    set_switch(pause_, "PAUSE_WAIT", false);
    update(pause_, INDIGO_OK_STATE);
  }
  {
    indigo::property_lock g(start_);
    for (int i = 0; i < start_->count; ++i) start_->items[i].sw.value = false;
  }
  // A client may start the next process as soon as it sees this one end.
  running_ = false;
  // refresh_files changes files_, which the worker owns, so the call is posted there; a finished
  // process may have written new files.
  post([this] { refresh_files(); });
  if (ok) update(start_, INDIGO_OK_STATE);
  else update(start_, INDIGO_ALERT_STATE, "%s", why.c_str());
}

// True only when pred holds before the time runs out and no abort came; an abort ends the wait
// early and gives false.
bool ImagerAgent::wait(const std::function<bool()> &pred, double seconds) {
  return wait_event([&] { return abort_ || pred(); }, seconds) && !abort_;
}

// Blocks until the pause is lifted or the process is aborted, and returns false on abort so that
// callers stop at once; the limit makes the wait practically unbounded.
bool ImagerAgent::pause_point() {
  if (!pausing_) return !abort_;
  wait([&] { return pausing_ == 0; }, 1e9);
  return !abort_;
}

// Exposures go through the shutter release only when one with CCD_EXPOSURE is mirrored and the
// camera's shutter is set to bulb. If the callback is not called, bulb stays true, so a camera
// with no shutter-speed switch counts as bulb.
bool ImagerAgent::bulb_with_aux() const {
  if (!has_mirror(kAux1, "CCD_EXPOSURE")) return false;
  // A still camera whose shutter is set to a fixed speed times itself.
  bool bulb = true;
  read_mirror(kCcd, "DSLR_SHUTTER", [&](const indigo_property *p) {
    bulb = false;
    for (int i = 0; i < p->count; ++i)
      if (p->items[i].sw.value && strcasecmp(p->items[i].label, "bulb") == 0) bulb = true;
  });
  return bulb;
}

ImagerAgent::Outcome ImagerAgent::expose(double seconds, std::string &why) {
  const bool aux = bulb_with_aux();
  // Sequence numbers from before the request: only changes after them belong to this exposure.
  const uint64_t cam0 = serials(kCcd, "CCD_EXPOSURE").seq, aux0 = serials(kAux1, "CCD_EXPOSURE").seq;
  // The exposure is over once the device was seen busy after the request and no longer is,
  // or it refused the request outright.
  auto over = [&](int list, uint64_t before) {
    // Example: before is 7; the device goes busy (busy_seq 8) and then OK at seq 9, so over is
    // true. A device that refuses goes straight to alert at seq 8 without any busy_seq past 7.
    Serials s = serials(list, "CCD_EXPOSURE");
    indigo_property_state st = mirror_state(list, "CCD_EXPOSURE");
    return (s.busy_seq > before && st != INDIGO_BUSY_STATE) || (s.seq > before && st == INDIGO_ALERT_STATE);
  };
  if (aux) {
    // Bulb: the camera's own exposure is 0 and the shutter release times the frame.
    send_numbers(kCcd, "CCD_EXPOSURE", {{"EXPOSURE", 0}});
    send_numbers(kAux1, "CCD_EXPOSURE", {{"EXPOSURE", seconds}});
  } else {
    send_numbers(kCcd, "CCD_EXPOSURE", {{"EXPOSURE", seconds}});
  }
  double shown = -1;
  bool done = wait_event(
      [&] {
        // The wait also ends on abort, an immediate pause or a vanished device, and the outcome is
        // sorted out after it; the remaining time is published only when it changes.
        if (abort_ || pausing_ == 1 || !has_mirror(kCcd, "CCD_EXPOSURE") || (aux && !has_mirror(kAux1, "CCD_EXPOSURE")))
          return true;
        double left = mirror_number(aux ? kAux1 : kCcd, "CCD_EXPOSURE", "EXPOSURE");
        if (left != shown) {
          shown = left;
          set_stat("EXPOSURE", left);
        }
        return over(kCcd, cam0) && (!aux || over(kAux1, aux0));
      },
      seconds + kGrace);
  if (abort_) {
    // Our request may have reached the camera after the abort did: abort again behind it and
    // wait until the camera has handled that, so it is idle when the process ends.
    const uint64_t ack = serials(kCcd, "CCD_ABORT_EXPOSURE").seq;
    abort_devices();
    if (has_mirror(kCcd, "CCD_ABORT_EXPOSURE"))
      wait_event([&] { return serials(kCcd, "CCD_ABORT_EXPOSURE").seq > ack || !has_mirror(kCcd, "CCD_ABORT_EXPOSURE"); },
                 kGrace);
    return Outcome::Aborted;
  }
  // The devices are checked before the pause, so a camera that vanishes during a pause is a
  // failure and not a pause.
  if (!has_mirror(kCcd, "CCD_EXPOSURE")) {
    why = "The camera disappeared";
    return Outcome::Failed;
  }
  if (aux && !has_mirror(kAux1, "CCD_EXPOSURE")) {
    why = "The shutter release disappeared";
    return Outcome::Failed;
  }
  // A frame that ended in alert while a pause was asked for was cut short, not failed: it is taken again.
  auto good = [&](int list, uint64_t before) { return over(list, before) && mirror_state(list, "CCD_EXPOSURE") != INDIGO_ALERT_STATE; };
  const bool finished = good(kCcd, cam0) && (!aux || good(kAux1, aux0));
  // An immediate pause while the frame is unfinished: stop the devices and wait for the camera to
  // acknowledge the abort, but stop waiting if the process is aborted meanwhile.
  if (pausing_ == 1 && !finished) {
    const uint64_t ack = serials(kCcd, "CCD_ABORT_EXPOSURE").seq;
    abort_devices();
    if (has_mirror(kCcd, "CCD_ABORT_EXPOSURE"))
      wait_event([&] { return abort_ || serials(kCcd, "CCD_ABORT_EXPOSURE").seq > ack || !has_mirror(kCcd, "CCD_ABORT_EXPOSURE"); },
                 kGrace);
    return Outcome::Paused;
  }
  // done is false here only when the time ran out with the devices present and no abort or pause.
  if (!done) {
    why = "The camera did not finish the exposure";
    return Outcome::Failed;
  }
  // A wait that ended can still have ended in alert, for example when a device refused the
  // request.
  if (mirror_state(kCcd, "CCD_EXPOSURE") == INDIGO_ALERT_STATE ||
      (aux && mirror_state(kAux1, "CCD_EXPOSURE") == INDIGO_ALERT_STATE)) {
    why = "Exposure failed";
    return Outcome::Failed;
  }
  set_stat("EXPOSURE", 0);
  return Outcome::Done;
}

bool ImagerAgent::run_batch(std::string &why) {
  // Read once, so changes made during the batch take effect only when the next batch starts.
  const int count = int(number(batch_, "COUNT"));
  const double exposure = number(batch_, "EXPOSURE"), delay = number(batch_, "DELAY");
  set_stat("FRAMES", count, false);
  set_stat("BATCH", 1, false);
  set_stat("BATCHES", 1, false);
  set_stat("BATCH_INDEX", 1, false);
  update(stats_);
  // Forgets the reference star so that the first frame of this batch sets it.
  ref_x_ = ref_y_ = -1;
  // frame advances only after a Done exposure, so a paused frame keeps its number and is taken
  // again.
  for (int frame = 1; count < 0 || frame <= count;) {
    // For PAUSE_WAIT (pausing_ 2) the batch holds here before the next frame, and after an
    // immediate pause it holds here once expose has returned Paused.
    if (!pause_point()) {
      why = "Batch aborted";
      return false;
    }
    set_stat("FRAME", frame, false);
    set_stat("PHASE", kCapturing);
    // The image serial from before the exposure tells the new image apart from one already stored.
    uint64_t before;
    {
      std::lock_guard g(image_mutex_);
      before = image_.serial;
    }
    switch (expose(exposure, why)) {
      case Outcome::Aborted: why = "Batch aborted"; return false;
      case Outcome::Failed: return false;
      case Outcome::Paused: continue;  // the frame is taken again after the pause
      case Outcome::Done: break;
    }
    Image img;
    {
      std::lock_guard g(image_mutex_);
      // Measured only if a newer image has arrived by the time expose returns.
      if (image_.serial > before) img = image_;
    }
    if (img.bytes) measure(img, frame == 1);
    // No delay follows the last frame.
    if (count >= 0 && frame == count) break;
    ++frame;
    if (delay > 0) {
      set_stat("PHASE", kWaiting);
      // Counts down in steps of at most a second so that DELAY shows whole seconds: a 2.5 s delay
      // shows 3, then 2, then 1.
      auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(delay);
      for (;;) {
        double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        set_stat("DELAY", std::ceil(left));
        // The predicate never holds, so this is a sleep that an abort ends early.
        wait([] { return false; }, std::min(1.0, left));
        if (abort_) {
          why = "Batch aborted";
          return false;
        }
      }
      set_stat("DELAY", 0);
    }
  }
  return true;
}

bool ImagerAgent::run_preview(bool loop, std::string &why) {
  // Previews go to the client only; the camera's choice is put back afterwards.
  std::string upload;
  // upload stays empty when the camera has no upload mode, and then nothing is changed or
  // restored.
  read_mirror(kCcd, "CCD_UPLOAD_MODE", [&](const indigo_property *p) {
    for (int i = 0; i < p->count; ++i)
      if (p->items[i].sw.value) upload = p->items[i].name;
  });
  if (!upload.empty() && upload != "CLIENT") send_switch(kCcd, "CCD_UPLOAD_MODE", "CLIENT");
  bool ok = true;
  int frame = 0;
  do {
    set_stat("FRAME", ++frame, false);
    set_stat("PHASE", kCapturing);
    // Read for each frame, so a looping preview follows changes to the exposure setting.
    Outcome r = expose(number(batch_, "EXPOSURE"), why);
    if (r == Outcome::Aborted) {
      ok = loop;  // stopping a looping preview is its normal end
      if (!ok) why = "Preview aborted";
      break;
    }
    if (r == Outcome::Failed) {
      ok = false;
      break;
    }
    // After an immediate pause the loop waits for the resume and then takes a new frame.
    if (r == Outcome::Paused) pause_point();
  } while (loop && !abort_);
  if (!upload.empty() && upload != "CLIENT") send_switch(kCcd, "CCD_UPLOAD_MODE", upload.c_str());
  return ok;
}

bool ImagerAgent::run_streaming(std::string &why) {
  if (!has_mirror(kCcd, "CCD_STREAMING")) {
    why = "The camera cannot stream";
    return false;
  }
  const double count = number(batch_, "COUNT");
  uint64_t first;
  {
    std::lock_guard g(image_mutex_);
    first = image_.serial;
  }
  // Uses the same rule as expose, seen busy after the request and no longer busy, or refused, on
  // CCD_STREAMING's sequence numbers.
  const uint64_t s0 = serials(kCcd, "CCD_STREAMING").seq;
  set_stat("FRAMES", count);
  set_stat("PHASE", kCapturing);
  send_numbers(kCcd, "CCD_STREAMING", {{"EXPOSURE", number(batch_, "EXPOSURE")}, {"COUNT", count}});
  double frames = 0;
  // The limit allows a second per frame over the exposure, plus the grace: 10 frames of 2 s get 10
  // × 3 + 60 = 90 s. A COUNT of 0 or less leaves the wait practically unbounded.
  bool done = wait_event(
      [&] {
        if (abort_ || !has_mirror(kCcd, "CCD_STREAMING")) return true;
        uint64_t now;
        {
          std::lock_guard g(image_mutex_);
          now = image_.serial;
        }
        // FRAME counts the images stored since the stream started.
        if (double(now - first) != frames) set_stat("FRAME", frames = double(now - first));
        Serials s = serials(kCcd, "CCD_STREAMING");
        indigo_property_state st = mirror_state(kCcd, "CCD_STREAMING");
        return (s.busy_seq > s0 && st != INDIGO_BUSY_STATE) || (s.seq > s0 && st == INDIGO_ALERT_STATE);
      },
      count > 0 ? count * (number(batch_, "EXPOSURE") + 1) + kGrace : 1e9);
  if (abort_) {
    why = "Streaming aborted";
    return false;
  }
  if (!has_mirror(kCcd, "CCD_STREAMING")) {
    why = "The camera disappeared";
    return false;
  }
  if (!done || mirror_state(kCcd, "CCD_STREAMING") == INDIGO_ALERT_STATE) {
    why = "Streaming failed";
    return false;
  }
  return true;
}

// Works on 16-bit pixels whatever the source depth; up to 16 stars are found and the first one
// that is not saturated is used. A frame that cannot be decoded, or has no usable star, leaves the
// statistics as they were.
void ImagerAgent::measure(const Image &image, bool first) {
  std::vector<uint16_t> px;
  int w = 0, h = 0;
  if (!decode(*image.bytes, px, w, h)) return;
  indigo_star_detection stars[16];
  int n = 0;
  if (indigo_find_stars(INDIGO_RAW_MONO16, px.data(), w, h, 16, stars, &n) != INDIGO_OK) return;
  const indigo_star_detection *star = nullptr;
  for (int i = 0; i < n && !star; ++i)
    if (!stars[i].oversaturated) star = stars + i;
  if (!star) return;
  double x = star->x, y = star->y;
  // The first frame of a batch, or any frame after the selection was cleared, becomes the
  // reference, so its drift is 0.
  if (first || ref_x_ < 0) {
    ref_x_ = x, ref_y_ = y;
  } else {
    // Follow the reference star rather than whichever is brightest now.
    double rx = ref_x_, ry = ref_y_;
    // Searches within 20 px of the reference position; if that fails, the star found above is
    // measured instead.
    if (indigo_selection_frame_digest(INDIGO_RAW_MONO16, px.data(), &rx, &ry, 20, w, h, nullptr) == INDIGO_OK) x = rx, y = ry;
  }
  double fwhm = 0, hfd = 0, peak = 0;
  indigo_selection_psf(INDIGO_RAW_MONO16, px.data(), x, y, 10, w, h, &fwhm, &hfd, &peak);
  // Drift is measured from the reference: a reference at (100, 50) and a star now at (101.5, 49)
  // give 1.5 and -1.
  set_stat("DRIFT_X", x - ref_x_, false);
  set_stat("DRIFT_Y", y - ref_y_, false);
  set_stat("FWHM", fwhm, false);
  set_stat("HFD", hfd, false);
  set_stat("PEAK", peak, false);
  update(stats_);
}

void ImagerAgent::set_stat(const char *item, double value, bool publish) {
  set_number(stats_, item, value);
  if (publish) update(stats_);
}

// ---------------------------------------------------------------------------------------------
// Mirrors (worker).

void ImagerAgent::on_selection(int list, const std::string &) {
  // A new camera brings a new pixel scale and a new folder of stored files; a new wheel brings new
  // filter names.
  if (list == kCcd) {
    update_fov();
    refresh_files();
  } else if (list == kWheel) {
    refresh_wheel();
  }
}

// Wakes the process so that its waits see the device is gone and end in failure.
void ImagerAgent::on_device_gone(int list, const std::string &device) {
  if (running_ && (list == kCcd || list == kAux1)) message("%s disappeared", device.c_str());
  notify();
}

void ImagerAgent::on_mirror(int list, const std::string &name, const Snapshot &snap) {
  // Both the filter names and the current slot feed the filter switch.
  if (list == kWheel && (name == "WHEEL_SLOT" || name == "WHEEL_SLOT_NAME")) refresh_wheel();
  if (list == kFocuser && name == "FOCUSER_POSITION")
    set_stat("FOCUS_POSITION", mirror_number(kFocuser, "FOCUSER_POSITION", "POSITION"));
  if (list != kCcd) return;
  if (name == "CCD_INFO" || name == "CCD_LENS") update_fov();
  else if (name == "CCD_LOCAL_MODE" || name == "CCD_IMAGE_FILE") refresh_files();
  else if (name == "CCD_IMAGE" && snap.p->state == INDIGO_OK_STATE && !snap.blobs.empty() && snap.blobs[0]) {
    std::lock_guard g(image_mutex_);
    image_.bytes = snap.blobs[0];
    image_.format = snap.p->items[0].blob.format;
    ++image_.serial;
  }
}

// Rebuilds the filter switch only when the names change; otherwise it only moves the selection to
// the wheel's slot and copies the slot's state, which ends the busy state that a selection set.
void ImagerAgent::refresh_wheel() {
  std::vector<std::string> names;
  int slot = int(mirror_number(kWheel, "WHEEL_SLOT", "SLOT"));
  indigo_property_state state = mirror_state(kWheel, "WHEEL_SLOT");
  read_mirror(kWheel, "WHEEL_SLOT_NAME", [&](const indigo_property *p) {
    for (int i = 0; i < p->count; ++i) {
      std::string n = p->type == INDIGO_TEXT_VECTOR ? indigo_get_text_item_value(p->items + i) : p->items[i].label;
      // A blank name, or one too long for an item name, becomes "Filter #n" with n counted from 1.
      if (n.empty() || n.size() >= INDIGO_NAME_SIZE) n = "Filter #" + std::to_string(i + 1);
      names.push_back(n);
    }
  });
  if (names != filter_names_) {
    // The property is hidden before it is resized and shown again afterwards so that clients drop
    // the old items; with no names it stays hidden.
    hide(wheel_filter_);
    filter_names_ = names;
    wheel_filter_ = resize(wheel_filter_, int(names.size()));
    for (size_t i = 0; i < names.size(); ++i)
      indigo_init_switch_item(wheel_filter_->items + i, names[i].c_str(), names[i].c_str(), int(i) + 1 == slot);
    wheel_filter_->hidden = names.empty();
    wheel_filter_->state = state;
    if (!names.empty()) show(wheel_filter_);
    return;
  }
  if (names.empty()) return;
  {
    indigo::property_lock g(wheel_filter_);
    for (int i = 0; i < wheel_filter_->count; ++i) wheel_filter_->items[i].sw.value = i + 1 == slot;
  }
  update(wheel_filter_, state);
}

void ImagerAgent::update_fov() {
  // The pixel width falls back to PIXEL_SIZE and the height to the width. Example: a pixel size of
  // 3.76 and a FOCAL_LENGTH of 50 give focal_mm 500 and a scale of about 1.551, and 6000 pixels
  // across then give about 2.585 for FOV_WIDTH. Without a focal length all four values are 0.
  double px = mirror_number(kCcd, "CCD_INFO", "PIXEL_WIDTH", 0), py = mirror_number(kCcd, "CCD_INFO", "PIXEL_HEIGHT", 0);
  if (px <= 0) px = mirror_number(kCcd, "CCD_INFO", "PIXEL_SIZE", 0);
  if (py <= 0) py = px;
  double w = mirror_number(kCcd, "CCD_INFO", "WIDTH", 0), h = mirror_number(kCcd, "CCD_INFO", "HEIGHT", 0);
  double focal_mm = mirror_number(kCcd, "CCD_LENS", "FOCAL_LENGTH", 0) * 10;
  double sx = 0, sy = 0;
  if (focal_mm > 0) {
    sx = 206.264806 * px / focal_mm;
    sy = 206.264806 * py / focal_mm;
  }
  set_number(fov_, "PIXEL_SCALE_WIDTH", sx);
  set_number(fov_, "PIXEL_SCALE_HEIGHT", sy);
  set_number(fov_, "FOV_WIDTH", sx * w / 3600);
  set_number(fov_, "FOV_HEIGHT", sy * h / 3600);
  update(fov_, INDIGO_OK_STATE);
}

// ---------------------------------------------------------------------------------------------
// Stored files (worker).

// The camera's folder, when it lies inside the storage folder; "" otherwise.
std::string ImagerAgent::files_dir() const {
  std::string dir;
  read_mirror(kCcd, "CCD_LOCAL_MODE", [&](const indigo_property *p) {
    for (int i = 0; i < p->count; ++i)
      if (std::strcmp(p->items[i].name, "DIR") == 0) dir = indigo_get_text_item_value(p->items + i);
  });
  std::string why;
  // The reason that resolve_dir gives is not used; callers only test for an empty result.
  return dir.empty() ? dir : storage::resolve_dir(dir, false, why);
}

namespace {
// Only plain names of image files directly inside the camera's folder.
bool servable(const std::string &name) { return device::valid_prefix(name) && storage::is_image_file(name); }
}  // namespace

// Lists regular files in sorted order: lstat skips links and subfolders, and names too long for an
// item are left out. If the names match items 1 onward (two files need a count of 3), only REFRESH
// is reset; otherwise the property is hidden, resized and shown again.
void ImagerAgent::refresh_files() {
  std::vector<std::string> names;
  std::string dir = files_dir();
  if (!dir.empty())
    if (DIR *d = opendir(dir.c_str())) {
      while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() >= INDIGO_NAME_SIZE || !servable(n)) continue;
        struct stat st;
        if (lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(n);
      }
      closedir(d);
    }
  std::sort(names.begin(), names.end());
  bool same = int(names.size()) + 1 == files_->count;
  {
    indigo::property_lock g(files_);
    for (size_t i = 0; same && i < names.size(); ++i) same = names[i] == files_->items[i + 1].name;
  }
  if (same) {
    set_switch(files_, "REFRESH", false);
    update(files_, INDIGO_OK_STATE);
    return;
  }
  hide(files_);
  files_ = resize(files_, int(names.size()) + 1);
  indigo_init_switch_item(files_->items, "REFRESH", "Refresh", false);
  for (size_t i = 0; i < names.size(); ++i) indigo_init_switch_item(files_->items + i + 1, names[i].c_str(), names[i].c_str(), false);
  files_->state = INDIGO_OK_STATE;
  show(files_);
}

// The file is read whole into download_bytes_, which owns the memory that the blob item points at
// and keeps it until the next send replaces it. The blob format is the name's extension with its
// dot, such as ".fits" for m31.fits, or empty.
void ImagerAgent::send_file(const std::string &name) {
  set_text(download_file_, "FILE", name);
  if (!servable(name)) {
    update(download_file_, INDIGO_ALERT_STATE, "Refused file name '%s': not an image file of the camera's folder",
           name.c_str());
    update(download_image_, INDIGO_ALERT_STATE);
    return;
  }
  std::string dir = files_dir();
  std::vector<uint8_t> bytes;
  // A link is not followed: it could point anywhere.
  int fd = dir.empty() ? -1 : ::open((dir + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  // Empty files and anything that is not a regular file are refused, as is a read that stops short
  // of the size fstat reported.
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  if (ok) {
    bytes.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    ok = done == bytes.size();
  }
  if (fd >= 0) ::close(fd);
  if (!ok) {
    update(download_file_, INDIGO_ALERT_STATE, "Can't read %s", name.c_str());
    update(download_image_, INDIGO_ALERT_STATE);
    return;
  }
  update(download_file_, INDIGO_BUSY_STATE);
  download_bytes_ = std::move(bytes);
  {
    indigo::property_lock g(download_image_);
    indigo_item &it = download_image_->items[0];
    it.blob.value = download_bytes_.data();
    it.blob.size = long(download_bytes_.size());
    auto dot = name.rfind('.');
    std::snprintf(it.blob.format, sizeof it.blob.format, "%s", dot == std::string::npos ? "" : name.c_str() + dot);
    it.blob.url[0] = 0;
  }
  update(download_image_, INDIGO_OK_STATE);
  update(download_file_, INDIGO_OK_STATE);
}

// lstat refuses links and anything other than a regular file before unlink; the list is rebuilt
// after a successful delete.
void ImagerAgent::delete_file(const std::string &name) {
  set_text(delete_file_, "FILE", name);
  if (!servable(name)) {
    update(delete_file_, INDIGO_ALERT_STATE, "Refused file name '%s': not an image file of the camera's folder",
           name.c_str());
    return;
  }
  std::string dir = files_dir();
  struct stat st;
  const std::string path = dir + "/" + name;
  if (dir.empty() || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::unlink(path.c_str()) != 0) {
    update(delete_file_, INDIGO_ALERT_STATE, "Can't delete %s", name.c_str());
    return;
  }
  refresh_files();
  update(delete_file_, INDIGO_OK_STATE);
}

}  // namespace velmora::agent

// ---------------------------------------------------------------------------------------------

VELMORA_DRIVER_ENTRY(indigo_agent_imager, "Imager Agent", velmora::device::make_devices<velmora::agent::ImagerAgent>)
