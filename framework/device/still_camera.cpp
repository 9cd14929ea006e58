/*
 * Wraps a still-camera body behind the Camera device: a StillCameraBackend supplies the body's
 * setting lists, current values, battery level and pictures, and StillCamera mirrors them as
 * switch and number properties. Settings are filled from the backend on construction and again on
 * connect. They are refreshed when a poll reports that the body changed, and they are pushed back
 * through select or set_option when a client picks an item. For a backend that delivers files,
 * begin_exposure starts the shot, produce and fetch download the picture or a live-view JPEG, and
 * deliver_picture passes it on either as written or developed and re-encoded; otherwise
 * Camera::produce handles the frame. A broken link is handled once by link_lost, which aborts the
 * exposure and calls the lost callback.
 */
#include "indigo/device/still_camera.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "indigo/device/sky_camera.h"

#include <ctime>

namespace velmora::device {

namespace {

// Property name and label for each body setting; the constructor makes one switch per row in this
// order, so settings_ follows it.
const char *const kSettings[][2] = {
    {"DSLR_PROGRAM", "Program"},           {"DSLR_SHUTTER", "Shutter"},
    {"DSLR_APERTURE", "Aperture"},         {"DSLR_ISO", "ISO"},
    {"DSLR_COMPRESSION", "Compression"},   {"DSLR_WHITE_BALANCE", "White balance"},
    {"DSLR_EXPOSURE_COMPENSATION", "Exposure compensation"}, {"DSLR_CAPTURE_MODE", "Capture mode"},
};

// ".cr2", ".nef", ".dng" … from a file name on the card; ".jpeg" for JPEG as the other cameras
// name it. A name from the body is never used beyond its extension.
std::string native_extension(const std::string &file) {
  // Only the text after the last dot counts: "IMG_0001.CR2" gives ".cr2" and "a.JPG" gives
  // ".jpeg". No dot, an empty extension, a character that is not a letter or digit, or more than
  // eight characters all give ".raw".
  auto dot = file.rfind('.');
  if (dot == std::string::npos) return ".raw";
  std::string ext;
  for (char c : file.substr(dot + 1)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) || ext.size() >= 8) return ".raw";
    ext += char(std::tolower(static_cast<unsigned char>(c)));
  }
  if (ext.empty()) return ".raw";
  if (ext == "jpg" || ext == "jpe") ext = "jpeg";
  return "." + ext;
}

// A body held in memory: setting lists and current values sit in two maps, and capture draws the
// frame with a SkyView instead of taking a picture.
class SimulatedStillCamera : public StillCameraBackend {
public:
  SimulatedStillCamera() {
    // Each list holds Choice pairs of item name and label; current_ starts every setting on an
    // item of its own list, so current names an offered choice from the start.
    lists_["DSLR_PROGRAM"] = {{"M", "Manual"}, {"B", "Bulb"}, {"Av", "Aperture priority"}, {"Tv", "Shutter priority"}, {"P", "Program"}};
    auto &sh = lists_["DSLR_SHUTTER"];
    // Fractional times keep their name as label, and whole seconds get a seconds mark appended, so
    // "2" is shown as 2".
    for (const char *s : {"1/4000", "1/2000", "1/1000", "1/500", "1/250", "1/125", "1/60", "1/30", "1/15", "1/8", "1/4",
                          "1/2", "1", "2", "4", "8", "15", "30"})
      sh.push_back({s, std::strchr(s, '/') ? s : std::string(s) + "\""});
    // BULB ends the list; shutter_seconds maps it to 0, which bulb() reads as a bulb exposure.
    sh.push_back({"BULB", "Bulb"});
    lists_["DSLR_APERTURE"] = {{"2.8", "f/2.8"}, {"4", "f/4"}, {"5.6", "f/5.6"}, {"8", "f/8"}, {"11", "f/11"}, {"16", "f/16"}};
    lists_["DSLR_ISO"] = {{"100", "100"}, {"200", "200"}, {"400", "400"}, {"800", "800"}, {"1600", "1600"}, {"3200", "3200"}, {"6400", "6400"}};
    lists_["DSLR_COMPRESSION"] = {{"JPEG_FINE", "JPEG fine"}, {"RAW", "RAW"}, {"RAW_JPEG", "RAW + JPEG"}};
    lists_["DSLR_WHITE_BALANCE"] = {{"AUTO", "Auto"}, {"DAYLIGHT", "Daylight"}, {"SHADE", "Shade"}, {"CLOUDY", "Cloudy"},
                                    {"TUNGSTEN", "Tungsten"}, {"FLUORESCENT", "Fluorescent"}};
    lists_["DSLR_EXPOSURE_COMPENSATION"] = {{"-2", "-2"}, {"-1", "-1"}, {"0", "0"}, {"+1", "+1"}, {"+2", "+2"}};
    lists_["DSLR_CAPTURE_MODE"] = {{"SINGLE", "Single shot"}, {"CONTINUOUS", "Continuous"}, {"TIMER", "Self-timer"}};
    current_ = {{"DSLR_PROGRAM", "M"},      {"DSLR_SHUTTER", "1"},         {"DSLR_APERTURE", "5.6"},
                {"DSLR_ISO", "800"},        {"DSLR_COMPRESSION", "RAW"},   {"DSLR_WHITE_BALANCE", "AUTO"},
                {"DSLR_EXPOSURE_COMPENSATION", "0"}, {"DSLR_CAPTURE_MODE", "SINGLE"}};
  }
  std::string model() const override { return "Simulated 24 Mpx camera"; }
  CameraSpec sensor() const override {
    CameraSpec s;
    s.width = 6000;
    s.height = 4000;
    s.pixel_um = 3.76;
    s.max_bin = 1;
    s.bayer = "RGGB";
    s.cooler = false;
    s.formats = {{"NATIVE", "Native", true}, {"NATIVE_AVI", "Native + AVI", false}, {"FITS", "FITS", false},
                 {"XISF", "XISF", false},    {"RAW", "Raw", false},                   {"JPEG", "JPEG", false}};
    s.aperture_cm = 7;
    s.focal_length_cm = 40;
    return s;
  }
  bool open(std::string &) override { return true; }
  void close() override {}
  // An unknown property yields an empty list, which fill_settings takes as a setting the body
  // lacks and hides.
  std::vector<Choice> choices(const std::string &p) const override {
    auto it = lists_.find(p);
    return it == lists_.end() ? std::vector<Choice>{} : it->second;
  }
  std::string current(const std::string &p) const override {
    auto it = current_.find(p);
    return it == current_.end() ? "" : it->second;
  }
  // Only an item name from that property's list is accepted; an unknown property or item leaves
  // current_ untouched and fills error.
  bool select(const std::string &p, const std::string &item, std::string &error) override {
    auto list = choices(p);
    if (std::none_of(list.begin(), list.end(), [&](const Choice &c) { return c.name == item; })) {
      error = "no setting '" + item + "'";
      return false;
    }
    current_[p] = item;
    return true;
  }
  double battery_percent() const override { return battery_; }
  // atof stops at the slash, so "1/250" gives 1 / 250 = 0.004 s and "30" gives 30 s; BULB is 0,
  // meaning no fixed time.
  double shutter_seconds(const std::string &item) const override {
    if (item == "BULB") return 0;
    if (auto slash = item.find('/'); slash != std::string::npos)
      return std::atof(item.c_str()) / std::atof(item.c_str() + slash + 1);
    return std::atof(item.c_str());
  }
  void capture(const Shot &shot, double focal_length_mm, double aperture_mm, std::vector<uint16_t> &pixels,
               sim::ImageMeta &meta) override {
    // ISO sets the gain: unity near ISO 400.
    Shot s = shot;
    // Gain scales with the chosen ISO against 800: ISO 1600 doubles it, ISO 100 gives one eighth.
    s.gain *= std::atof(current("DSLR_ISO").c_str()) / 800;
    SkyView::Optics optics{focal_length_mm, aperture_mm, 25, 2.5, 4};
    view_.render(sensor(), s, optics, pixels, meta);
    meta.add_int("ISOSPEED", std::atol(current("DSLR_ISO").c_str()), "ISO");
    // Each capture drains 0.05 percent down to a floor of 5, so starting from 87 it takes 1640
    // captures to reach the floor.
    battery_ = std::max(5.0, battery_ - 0.05);
  }

private:
  // Offered items per property name.
  std::map<std::string, std::vector<Choice>> lists_;
  // Chosen item name per property name.
  std::map<std::string, std::string> current_;
  double battery_ = 87;
  SkyView view_;
};

} // namespace

// Factory handing out the in-memory body as a StillCameraBackend owned by the caller.
std::unique_ptr<StillCameraBackend> make_simulated_still_camera() { return std::make_unique<SimulatedStillCamera>(); }

// The base Camera is built from backend->sensor() before backend_ takes ownership, because base
// classes initialise before members. The setting switches start empty, and fill_settings then
// sizes and fills them.
StillCamera::StillCamera(std::string name, std::string driver, std::unique_ptr<StillCameraBackend> backend)
    : Camera(std::move(name), std::move(driver), INDIGO_INTERFACE_CCD, backend->sensor()), backend_(std::move(backend)) {
  set_text(info_, "DEVICE_MODEL", backend_->model());
  for (const auto &[prop, label] : kSettings)
    settings_.push_back(add_switch(prop, "DSLR", label, INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE, {}));
  fill_settings();
  battery_ = add_number("DSLR_BATTERY_LEVEL", "DSLR", "Battery level", INDIGO_RO_PERM,
                        {{"VALUE", "Level (%)", 0, 100, 1, backend_->battery_percent(), "%.0f"}});
  // Lock and mirror lockup start unlocked, avoid-autofocus and delete-after-download start on, and
  // zoomed live view starts off; on_change forwards later choices to set_option.
  lock_ = add_switch("DSLR_LOCK", "DSLR", "Camera controls", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                     {{"LOCK", "Lock", false}, {"UNLOCK", "Unlock", true}});
  mirror_lockup_ = add_switch("DSLR_MIRROR_LOCKUP", "DSLR", "Mirror lockup", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                              {{"LOCK", "Lock", false}, {"UNLOCK", "Unlock", true}});
  avoid_af_ = add_switch("DSLR_AVOID_AF", "DSLR", "Avoid autofocus", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                         {{"ON", "On", true}, {"OFF", "Off", false}});
  delete_image_ = add_switch("DSLR_DELETE_IMAGE", "DSLR", "Delete downloaded image", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                             {{"ON", "On", true}, {"OFF", "Off", false}});
  zoom_preview_ = add_switch("DSLR_ZOOM_PREVIEW", "DSLR", "Zoom live view", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                             {{"ON", "On", false}, {"OFF", "Off", true}});
}

void StillCamera::fill_settings() {
  // A body offers what it offers: a setting it lacks is not shown at all.
  for (auto &p : settings_) {
    // The name is copied before resize, which may hand back a different property; assigning
    // through the reference stores that one in settings_.
    const std::string name = p->name;
    auto list = backend_->choices(name);
    if (list.empty()) {
      p->hidden = true;
      continue;
    }
    p = resize(p, int(list.size()));
    p->hidden = false;
    // A setting the body shows but will not change is made read-only for clients.
    p->perm = backend_->read_only(name) ? INDIGO_RO_PERM : INDIGO_RW_PERM;
    const std::string cur = backend_->current(name);
    // Each offered item becomes a switch, on only where its name equals the body's current value;
    // if none matches, all stay off.
    for (size_t i = 0; i < list.size(); ++i)
      indigo_init_switch_item(p->items + i, list[i].name.c_str(), list[i].label.c_str(), list[i].name == cur);
  }
}

void StillCamera::refresh_settings() {
  // The body's dials moved: show its current values (the offered lists stay until reconnect).
  for (indigo_property *p : settings_) {
    // Hidden settings that were never defined are skipped.
    if (!is_defined(p)) continue;
    const std::string cur = backend_->current(p->name);
    bool changed = false;
    {
      indigo::property_lock g(p);
      // Items are compared under the property lock; changed is set when any item's on state
      // differs from whether it names the body's value.
      for (int i = 0; i < p->count; ++i)
        if (p->items[i].sw.value != (cur == p->items[i].name)) changed = true;
    }
    // A value the list does not offer changes nothing, so the switch keeps the item it last
    // showed.
    if (changed && indigo_get_item(p, cur.c_str())) {
      set_switch(p, cur.c_str());
      update(p, INDIGO_OK_STATE);
    }
  }
  // Battery is shown as a whole percent, so 86.95 shows as 87.
  set_number(battery_, "VALUE", std::round(backend_->battery_percent()));
  update(battery_);
}

bool StillCamera::on_connect() {
  std::string error;
  // If the body can't be opened, the reason is sent as a message and connect stops before
  // Camera::on_connect runs.
  if (!backend_->open(error)) {
    message("%s: %s", name().c_str(), error.c_str());
    return false;
  }
  // Clearing lost_ lets link_lost act again for this connection.
  lost_ = false;
  // Lists are read again, since the body opened now may offer other settings.
  fill_settings();
  set_number(battery_, "VALUE", std::round(backend_->battery_percent()));
  bool info_changed = false;
  // Serial number and firmware are written only when the backend reports them, and info is sent
  // once if either was written.
  for (auto [item, value] : {std::pair{"DEVICE_SERIAL_NUMBER", backend_->serial_number()},
                             std::pair{"DEVICE_FIRMWARE_REVISION", backend_->firmware()}})
    if (!value.empty()) {
      set_text(info_, item, value);
      info_changed = true;
    }
  if (info_changed) update(info_);
  // Only bodies that deliver files are polled; poll_body reposts itself after each successful
  // poll.
  if (backend_->delivers_files()) poll_timer_ = post([this] { poll_body(); }, 1);
  return Camera::on_connect();
}

void StillCamera::on_disconnect() {
  // The poll is cancelled first so poll_body can't run against a closed body; the backend closes
  // last, after Camera's own disconnect.
  cancel(poll_timer_);
  Camera::on_disconnect();
  backend_->close();
}

void StillCamera::poll_body() {
  // The timer that fired is spent, so its id is cleared first. A failed poll reports the link lost
  // and stops polling by not posting again.
  poll_timer_ = 0;
  bool changed = false;
  std::string error;
  if (!backend_->poll(changed, error)) {
    link_lost(error);
    return;
  }
  if (changed) refresh_settings();
  poll_timer_ = post([this] { poll_body(); }, 1);
}

void StillCamera::link_lost(const std::string &why) {
  // exchange returns the old flag, so only the first report after a connect goes on; later ones
  // return at once until on_connect clears it.
  if (lost_.exchange(true)) return;
  cancel(poll_timer_);
  // A device named "Camera" with reason "timeout" gives "Camera is gone: timeout"; an empty reason
  // leaves the colon out.
  const std::string text = name() + " is gone" + (why.empty() ? "" : ": " + why);
  abort_exposure(text.c_str());
  message("%s", text.c_str());
  if (lost_callback_) lost_callback_(name());
}

bool StillCamera::bulb() const {
  // label_of finds the lower-cased label of the current item, or an empty string when the current
  // value is not offered.
  auto label_of = [&](const char *property) {
    std::string cur = backend_->current(property), label;
    for (const Choice &c : backend_->choices(property))
      if (c.name == cur) label = c.label;
    std::transform(label.begin(), label.end(), label.begin(), [](unsigned char c) { return std::tolower(c); });
    return label;
  };
  // Bulb comes either from the program, whose label is "Bulb" in the simulated body, or from a
  // shutter value with no fixed time.
  if (label_of("DSLR_PROGRAM") == "bulb") return true;
  return backend_->shutter_seconds(backend_->current("DSLR_SHUTTER")) == 0;
}

double StillCamera::exposure_time(double requested) {
  // Bulb exposes for the requested time. Otherwise the body's own shutter wins, so "1/125" gives
  // 0.008 s whatever was asked, and only a non-positive value falls back to the request.
  if (bulb()) return requested;
  const double body = backend_->shutter_seconds(backend_->current("DSLR_SHUTTER"));
  return body > 0 ? body : requested;
}

double StillCamera::stream_exposure_time(double) {
  // Live view is the body's video feed: a real body paces it itself, the simulated one runs at
  // about 30 frames a second whatever the shutter is set to.
  return backend_->delivers_files() ? 0 : 1.0 / 30;
}

void StillCamera::capture(const Shot &shot, std::vector<uint16_t> &pixels, sim::ImageMeta &meta) {
  // The lens property values are multiplied by 10 to give the millimetres the backend takes, so 40
  // becomes 400.
  backend_->capture(shot, number(lens_, "FOCAL_LENGTH") * 10, number(lens_, "APERTURE") * 10, pixels, meta);
  set_number(battery_, "VALUE", std::round(backend_->battery_percent()));
  update(battery_);
}

std::string StillCamera::encode(const std::string &format, const sim::Frame &f, const sim::ImageMeta &meta, sim::Bytes &out) {
  // Only JPEG_FINE gives a JPEG; RAW and RAW_JPEG both give FITS.
  if (format == "NATIVE" || format == "NATIVE_AVI") {
    // The body's own file: its JPEG, or the raw mosaic as FITS.
    if (backend_->current("DSLR_COMPRESSION") == "JPEG_FINE") return Camera::encode("JPEG", f, meta, out);
    return Camera::encode("FITS", f, meta, out);
  }
  return Camera::encode(format, f, meta, out);
}

bool StillCamera::begin_exposure(const Shot &, std::string &error) {
  // A body that delivers no files needs nothing started on it here.
  if (!backend_->delivers_files()) return true;
  // bulb_open_ is set only after expose succeeds, so fetch or exposure_aborted closes only a
  // shutter that was actually opened.
  const bool hold = bulb();
  if (!backend_->expose(hold, on(avoid_af_, "ON"), error)) {
    // Only a failure that left the body gone drops the link; other failures just refuse the
    // exposure.
    if (backend_->gone()) link_lost(error);
    return false;
  }
  bulb_open_ = hold;
  return true;
}

bool StillCamera::produce(const Shot &shot, const std::string &format, sim::Bytes &out, std::string &ext, std::string &error) {
  if (!backend_->delivers_files()) return Camera::produce(shot, format, out, ext, error);
  if (!fetch(shot, format, out, ext, error)) {
    // A link that went takes the device with it; the running exposure ends in alert either way.
    if (backend_->gone()) link_lost(error);
    return false;
  }
  return true;
}

bool StillCamera::fetch(const Shot &shot, const std::string &format, sim::Bytes &out, std::string &ext, std::string &error) {
  if (shot.streaming) {
    // previewing_ is set before asking for the frame, so stream_ended ends live view even when
    // this preview fails.
    previewing_ = true;
    std::vector<uint8_t> jpeg;
    if (!backend_->preview(jpeg, error)) return false;
    // Live view is JPEG; other formats get its brightness as one plane.
    if (format == "NATIVE" || format == "NATIVE_AVI" || format == "JPEG" || format == "JPEG_AVI") {
      out = std::move(jpeg);
      ext = ".jpeg";
      return true;
    }
    // Other formats go through develop, with the preview named "preview.jpeg".
    return deliver_picture(format, out, ext, error, Picture{"preview.jpeg", std::move(jpeg)});
  }
  // A bulb exposure is closed before the picture is taken. The flag is cleared first, so a failed
  // close is not retried by exposure_aborted.
  if (bulb_open_) {
    bulb_open_ = false;
    if (!backend_->close_bulb(error)) return false;
  }
  Picture picture;
  // Holds the last tenth shown, or -1 before any.
  int reported = -1;
  auto progress = [&](uint64_t done, uint64_t total) {
    // Big files take a while over USB 2 or Wi-Fi: say how far the download is, in tenths.
    if (total < (1u << 20)) return;
    // 12.6 MB done of 25 MB gives tenth 5, shown as "50% of 25.0 MB". Files under 1 MiB and the
    // finished tenth 10 are not reported, and each tenth is shown once.
    const int tenth = int(done * 10 / total);
    if (tenth == reported || tenth == 10) return;
    reported = tenth;
    message("%s: downloading %d%% of %.1f MB", name().c_str(), tenth * 10, double(total) / 1e6);
  };
  // The download wait is 30 plus the shutter time, with bulb's 0 adding nothing; delete_image_
  // tells the body whether to remove its copy.
  const double shutter = std::max(0.0, backend_->shutter_seconds(backend_->current("DSLR_SHUTTER")));
  if (!backend_->take_picture(picture, on(delete_image_, "ON"), 30 + shutter, progress, error)) return false;
  set_number(battery_, "VALUE", std::round(backend_->battery_percent()));
  update(battery_);
  return deliver_picture(format, out, ext, error, std::move(picture));
}
Shot StillCamera::stream_shot(const Shot &shot) {
  // Live view: a quarter-size picture of the whole sensor, or a full-resolution centre when zoomed.
  Shot s = shot;
  s.left = s.top = 0;
  s.width = spec_.width;
  s.height = spec_.height;
  s.bin = 4;
  if (on(zoom_preview_, "ON")) {
    s.bin = 1;
    // Zoomed view is the central quarter of width and height at bin 1: 6000 x 4000 gives 1500 x
    // 1000, starting at 2250, 1500.
    s.width = spec_.width / 4;
    s.height = spec_.height / 4;
    s.left = (spec_.width - s.width) / 2;
    s.top = (spec_.height - s.height) / 2;
  }
  s.bits = 8;
  // Exposure simulation: the body brightens live view to what the chosen shutter would give
  // (bulb previews one second), or the night sky would stay black at video rates.
  double preview = backend_->shutter_seconds(backend_->current("DSLR_SHUTTER"));
  if (preview <= 0) preview = 1;
  // Gain scales by shutter time over stream time, so a 1/60 shutter streamed at 1/30 s halves it;
  // s.seconds is floored at 1 ms so the division never hits zero.
  s.gain *= preview / std::max(s.seconds, 1e-3);
  // Gain and offset are divided by 256 to suit the 8-bit frame set above.
  s.gain /= 256;
  s.offset_adu /= 256;
  return s;
}

bool StillCamera::deliver_picture(const std::string &format, sim::Bytes &out, std::string &ext, std::string &error,
                                  Picture picture) {
  if (format == "NATIVE" || format == "NATIVE_AVI") {
    // The file as the body wrote it, its kind told by its extension.
    ext = native_extension(picture.name);
    out = std::move(picture.bytes);
    return true;
  }
  Developed d;
  // A picture the backend can't develop fails with its error.
  if (!backend_->develop(picture, d, error)) return false;
  sim::ImageMeta meta;
  // Exposure and ISO are written only when develop found them; DATE-OBS takes the clock at
  // delivery.
  if (d.exposure_seconds > 0) meta.add("EXPTIME", d.exposure_seconds, "exposure time [s]");
  if (d.iso > 0) meta.add_int("ISOSPEED", d.iso, "ISO");
  meta.add_text("DATE-OBS", sim::fits_time(double(std::time(nullptr))), "end of exposure [UTC]");
  meta.add_text("INSTRUME", name(), "camera");
  meta.add("FOCALLEN", number(lens_, "FOCAL_LENGTH") * 10, "focal length [mm]");
  meta.add("APTDIA", number(lens_, "APERTURE") * 10, "aperture [mm]");
  meta.add_text("ROWORDER", "TOP-DOWN", "order of the rows");
  if (std::string obj = text(local_mode_, "OBJECT"); !obj.empty()) meta.add_text("OBJECT", obj, "object name");
  meta.bayer = d.bayer;
  sim::Frame frame{d.width, d.height, d.bits, d.pixels.data()};
  // The extension comes from Camera::encode for the chosen format.
  ext = Camera::encode(format, frame, meta, out);
  return true;
}

void StillCamera::exposure_aborted() {
  std::string ignored;
  // A bulb left open is closed with its error ignored, since the exposure ends anyway; the flag is
  // cleared either way.
  if (bulb_open_) backend_->close_bulb(ignored);
  bulb_open_ = false;
  stream_ended();
}

void StillCamera::stream_ended() {
  // end_preview is called only after a live-view fetch has run.
  if (previewing_) backend_->end_preview();
  previewing_ = false;
}

bool StillCamera::on_change(indigo_client *client, Request req) {
  // For body settings, the last item set on in the request is the choice. An empty choice or a
  // refusal from select ends in alert without changing the switch.
  for (indigo_property *p : settings_) {
    if (!is(req, p)) continue;
    std::string chosen, error;
    for (int i = 0; i < req->count; ++i)
      if (req->items[i].sw.value) chosen = req->items[i].name;
    if (chosen.empty() || !backend_->select(p->name, chosen, error)) {
      update(p, INDIGO_ALERT_STATE, "%s: %s", p->label, chosen.empty() ? "nothing chosen" : error.c_str());
      return true;
    }
    // The body may round to a value of its own: show what it took.
    const std::string now = backend_->current(p->name);
    // If the body kept a value the list offers, that item is shown; otherwise the chosen one is.
    set_switch(p, indigo_get_item(p, now.c_str()) ? now.c_str() : chosen.c_str());
    update(p, INDIGO_OK_STATE);
    return true;
  }
  // Options are accepted into the property first, then the item left on is forwarded to
  // set_option; every handled request returns true.
  for (indigo_property *p : {lock_, mirror_lockup_, avoid_af_, delete_image_, zoom_preview_}) {
    if (!is(req, p)) continue;
    accept_switches(p, req);
    std::string chosen;
    {
      indigo::property_lock g(p);
      for (int i = 0; i < p->count; ++i)
        if (p->items[i].sw.value) chosen = p->items[i].name;
    }
    if (!chosen.empty()) backend_->set_option(p->name, chosen);
    update(p, INDIGO_OK_STATE);
    return true;
  }
  // Anything else goes to Camera.
  return Camera::on_change(client, req);
}

} // namespace velmora::device
