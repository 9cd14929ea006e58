#include "indigo/device/still_camera.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "indigo/device/sky_camera.h"

namespace velmora::device {

namespace {

const char *const kSettings[][2] = {
    {"DSLR_PROGRAM", "Program"},           {"DSLR_SHUTTER", "Shutter"},
    {"DSLR_APERTURE", "Aperture"},         {"DSLR_ISO", "ISO"},
    {"DSLR_COMPRESSION", "Compression"},   {"DSLR_WHITE_BALANCE", "White balance"},
    {"DSLR_EXPOSURE_COMPENSATION", "Exposure compensation"}, {"DSLR_CAPTURE_MODE", "Capture mode"},
};

class SimulatedStillCamera : public StillCameraBackend {
public:
  SimulatedStillCamera() {
    lists_["DSLR_PROGRAM"] = {{"M", "Manual"}, {"B", "Bulb"}, {"Av", "Aperture priority"}, {"Tv", "Shutter priority"}, {"P", "Program"}};
    auto &sh = lists_["DSLR_SHUTTER"];
    for (const char *s : {"1/4000", "1/2000", "1/1000", "1/500", "1/250", "1/125", "1/60", "1/30", "1/15", "1/8", "1/4",
                          "1/2", "1", "2", "4", "8", "15", "30"})
      sh.push_back({s, std::strchr(s, '/') ? s : std::string(s) + "\""});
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
  bool open() override { return true; }
  void close() override {}
  std::vector<Choice> choices(const std::string &p) const override {
    auto it = lists_.find(p);
    return it == lists_.end() ? std::vector<Choice>{} : it->second;
  }
  std::string current(const std::string &p) const override {
    auto it = current_.find(p);
    return it == current_.end() ? "" : it->second;
  }
  bool select(const std::string &p, const std::string &item) override {
    auto list = choices(p);
    if (std::none_of(list.begin(), list.end(), [&](const Choice &c) { return c.name == item; })) return false;
    current_[p] = item;
    return true;
  }
  double battery_percent() const override { return battery_; }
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
    s.gain *= std::atof(current("DSLR_ISO").c_str()) / 800;
    SkyView::Optics optics{focal_length_mm, aperture_mm, 25, 2.5, 4};
    view_.render(sensor(), s, optics, pixels, meta);
    meta.add_int("ISOSPEED", std::atol(current("DSLR_ISO").c_str()), "ISO");
    battery_ = std::max(5.0, battery_ - 0.05);
  }

private:
  std::map<std::string, std::vector<Choice>> lists_;
  std::map<std::string, std::string> current_;
  double battery_ = 87;
  SkyView view_;
};

} // namespace

std::unique_ptr<StillCameraBackend> make_simulated_still_camera() { return std::make_unique<SimulatedStillCamera>(); }

StillCamera::StillCamera(std::string name, std::string driver, std::unique_ptr<StillCameraBackend> backend)
    : Camera(std::move(name), std::move(driver), INDIGO_INTERFACE_CCD, backend->sensor()), backend_(std::move(backend)) {
  set_text(info_, "DEVICE_MODEL", backend_->model());
  for (const auto &[prop, label] : kSettings) {
    auto list = backend_->choices(prop);
    if (list.empty()) continue;
    indigo_property *p = add_switch(prop, "DSLR", label, INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE, {});
    p = resize(p, int(list.size()));
    std::string cur = backend_->current(prop);
    for (size_t i = 0; i < list.size(); ++i)
      indigo_init_switch_item(p->items + i, list[i].name.c_str(), list[i].label.c_str(), list[i].name == cur);
    settings_.push_back(p);
  }
  battery_ = add_number("DSLR_BATTERY_LEVEL", "DSLR", "Battery level", INDIGO_RO_PERM,
                        {{"VALUE", "Level (%)", 0, 100, 1, backend_->battery_percent(), "%.0f"}});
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

bool StillCamera::on_connect() {
  if (!backend_->open()) return false;
  return Camera::on_connect();
}

void StillCamera::on_disconnect() {
  Camera::on_disconnect();
  backend_->close();
}

double StillCamera::exposure_time(double requested) {
  const bool bulb = backend_->current("DSLR_PROGRAM") == "B" || backend_->current("DSLR_SHUTTER") == "BULB";
  return bulb ? requested : backend_->shutter_seconds(backend_->current("DSLR_SHUTTER"));
}

double StillCamera::stream_exposure_time(double) {
  // Live view is the body's video feed: about 30 frames a second whatever the shutter is set to.
  return 1.0 / 30;
}

void StillCamera::capture(const Shot &shot, std::vector<uint16_t> &pixels, sim::ImageMeta &meta) {
  backend_->capture(shot, number(lens_, "FOCAL_LENGTH") * 10, number(lens_, "APERTURE") * 10, pixels, meta);
  set_number(battery_, "VALUE", std::round(backend_->battery_percent()));
  update(battery_);
}

std::string StillCamera::encode(const std::string &format, const sim::Frame &f, const sim::ImageMeta &meta, sim::Bytes &out) {
  if (format == "NATIVE" || format == "NATIVE_AVI") {
    // The body's own file: its JPEG, or the raw mosaic as FITS.
    if (backend_->current("DSLR_COMPRESSION") == "JPEG_FINE") return Camera::encode("JPEG", f, meta, out);
    return Camera::encode("FITS", f, meta, out);
  }
  return Camera::encode(format, f, meta, out);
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
  s.gain *= preview / std::max(s.seconds, 1e-3);
  s.gain /= 256;
  s.offset_adu /= 256;
  return s;
}

bool StillCamera::on_change(indigo_client *client, Request req) {
  for (indigo_property *p : settings_) {
    if (!is(req, p)) continue;
    std::string chosen;
    for (int i = 0; i < req->count; ++i)
      if (req->items[i].sw.value) chosen = req->items[i].name;
    if (chosen.empty() || !backend_->select(p->name, chosen)) {
      update(p, INDIGO_ALERT_STATE, "%s: no setting '%s'", p->label, chosen.c_str());
      return true;
    }
    set_switch(p, chosen.c_str());
    update(p, INDIGO_OK_STATE);
    return true;
  }
  for (indigo_property *p : {lock_, mirror_lockup_, avoid_af_, delete_image_, zoom_preview_}) {
    if (is(req, p)) {
      accept_switches(p, req);
      update(p, INDIGO_OK_STATE);
      return true;
    }
  }
  return Camera::on_change(client, req);
}

} // namespace velmora::device
