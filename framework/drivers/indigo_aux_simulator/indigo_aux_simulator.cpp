// Simulated auxiliary devices: a power box (outlets, dew heaters, USB hub, readings), a flat box
// with a cover, and a weather station.
#include <chrono>
#include <cmath>
#include <cstdio>

#include "indigo/device/device.h"
#include "indigo/sim/observatory.h"
#include "indigo/device/driver_entry.h"

using namespace velmora::device;

namespace {

constexpr int kOutlets = 4, kHeaters = 4, kUsbPorts = 8;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Night air: slowly cooling, humidity rising.
struct Air {
  double temperature, humidity, dewpoint;
};
// Over a 10-hour cycle (36000 s), temperature falls 5 °C (t/7200) with a 0.4 °C wobble and
// humidity rises 20 % (t/1800). The clamp keeps humidity at or above 5, so the log stays finite.
// Dew point uses the Magnus formula: at t = 0, 12 °C and 70 % give g ≈ 0.472 and a dew point of
// about 6.7 °C.
Air air_at(double t) {
  Air a;
  a.temperature = 12 - std::fmod(t, 36000) / 7200 + 0.4 * std::sin(t / 240);
  a.humidity = std::clamp(70 + std::fmod(t, 36000) / 1800 + 3 * std::sin(t / 400), 5.0, 100.0);
  double g = std::log(a.humidity / 100) + 17.62 * a.temperature / (243.12 + a.temperature);
  a.dewpoint = 243.12 * g / (17.62 - g);
  return a;
}

// Fills a property with numbered items: PREFIX1 … PREFIXn, labelled "<label> #i".
template <typename Init>
indigo_property *numbered(indigo_property *p, int n, const char *prefix, const char *label, Init init) {
  // Names are 1-based, as in OUTLET_1. p must already hold n items, which is why each caller
  // resizes first; returning p lets the calls chain.
  for (int i = 0; i < n; ++i) {
    char name[64], text[128];
    std::snprintf(name, sizeof name, "%s%d", prefix, i + 1);
    std::snprintf(text, sizeof text, "%s #%d", label, i + 1);
    init(p->items + i, name, text);
  }
  return p;
}

class PowerBox : public Device {
public:
  PowerBox() : Device("Power Box Simulator", "indigo_aux_simulator", INDIGO_INTERFACE_AUX_POWERBOX) {
    outlet_ = numbered(resize(add_switch("AUX_POWER_OUTLET", "Power outlets", "Power outlets", INDIGO_RW_PERM, INDIGO_ANY_OF_MANY_RULE, {}), kOutlets),
                       kOutlets, "OUTLET_", "Outlet", [](indigo_item *it, const char *n, const char *l) { indigo_init_switch_item(it, n, l, true); });
    outlet_state_ = numbered(resize(add_light("AUX_POWER_OUTLET_STATE", "Power outlets", "Outlet state", {}), kOutlets), kOutlets,
                             "OUTLET_", "Outlet", [](indigo_item *it, const char *n, const char *l) { indigo_init_light_item(it, n, l, INDIGO_OK_STATE); });
    outlet_current_ = numbered(resize(add_number("AUX_POWER_OUTLET_CURRENT", "Power outlets", "Outlet current", INDIGO_RO_PERM, {}), kOutlets),
                               kOutlets, "OUTLET_", "Outlet", [](indigo_item *it, const char *n, const char *l) {
                                 indigo_init_number_item(it, n, l, 0, 20, 0.01, 0);
                                 // "%%.2f" writes the format string "%.2f".
                                 std::snprintf(it->number.format, sizeof it->number.format, "%%.2f");
                               });
    heater_ = numbered(resize(add_number("AUX_HEATER_OUTLET", "Dew heaters", "Heater power", INDIGO_RW_PERM, {}), kHeaters), kHeaters,
                       "OUTLET_", "Heater", [](indigo_item *it, const char *n, const char *l) { indigo_init_number_item(it, n, l, 0, 100, 1, 0); });
    heater_state_ = numbered(resize(add_light("AUX_HEATER_OUTLET_STATE", "Dew heaters", "Heater state", {}), kHeaters), kHeaters,
                             "OUTLET_", "Heater", [](indigo_item *it, const char *n, const char *l) { indigo_init_light_item(it, n, l, INDIGO_IDLE_STATE); });
    heater_current_ = numbered(resize(add_number("AUX_HEATER_OUTLET_CURRENT", "Dew heaters", "Heater current", INDIGO_RO_PERM, {}), kHeaters),
                               kHeaters, "OUTLET_", "Heater", [](indigo_item *it, const char *n, const char *l) {
                                 indigo_init_number_item(it, n, l, 0, 10, 0.01, 0);
                                 std::snprintf(it->number.format, sizeof it->number.format, "%%.2f");
                               });
    dew_control_ = add_switch("AUX_DEW_CONTROL", "Dew heaters", "Dew control", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                              {{"MANUAL", "Manual", true}, {"AUTOMATIC", "Automatic", false}});
    usb_ = numbered(resize(add_switch("AUX_USB_PORT", "USB ports", "USB ports", INDIGO_RW_PERM, INDIGO_ANY_OF_MANY_RULE, {}), kUsbPorts),
                    kUsbPorts, "PORT_", "Port", [](indigo_item *it, const char *n, const char *l) { indigo_init_switch_item(it, n, l, true); });
    usb_state_ = numbered(resize(add_light("AUX_USB_PORT_STATE", "USB ports", "USB port state", {}), kUsbPorts), kUsbPorts, "PORT_",
                          "Port", [](indigo_item *it, const char *n, const char *l) { indigo_init_light_item(it, n, l, INDIGO_OK_STATE); });
    info_aux_ = add_number("AUX_INFO", "Info", "Info", INDIGO_RO_PERM,
                           {{"VOLTAGE", "Voltage (V)", 0, 30, 0.01, 12.3, "%.2f"},
                            {"CURRENT", "Current (A)", 0, 50, 0.01, 0, "%.2f"},
                            {"POWER", "Power (W)", 0, 600, 0.1, 0, "%.1f"}});
    weather_ = add_number("AUX_WEATHER", "Info", "Weather", INDIGO_RO_PERM,
                          {{"TEMPERATURE", "Temperature (\xC2\xB0" "C)", -50, 60, 0.1, 12, "%.1f"},
                           {"HUMIDITY", "Humidity (%)", 0, 100, 0.1, 70, "%.1f"},
                           {"DEWPOINT", "Dew point (\xC2\xB0" "C)", -60, 60, 0.1, 6, "%.1f"}});
    names_ = add_text("AUX_OUTLET_NAMES", "Names", "Outlet names", INDIGO_RW_PERM, {});
    // 16 name items in the order outlets, heaters, USB ports; the label loop in on_change walks
    // the same order.
    names_ = resize(names_, kOutlets + kHeaters + kUsbPorts);
    int i = 0;
    for (auto [prefix, label, n, p] : {std::tuple{"POWER_OUTLET_NAME_", "Outlet", kOutlets, outlet_},
                                       std::tuple{"HEATER_OUTLET_NAME_", "Heater", kHeaters, heater_},
                                       std::tuple{"USB_PORT_NAME_", "Port", kUsbPorts, usb_}})
      for (int k = 0; k < n; ++k, ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%s%d", prefix, k + 1);
        // Each name starts as the current label of its item.
        indigo_init_text_item(names_->items + i, name, p->items[k].label, "%s", p->items[k].label);
      }
  }
  ~PowerBox() override { detach(); }

protected:
  bool on_connect() override {
    start_ = std::chrono::steady_clock::now();
    // tick(false) fills the readings without publishing; the posted tick(true) then refreshes and
    // publishes every 2 s.
    tick(false);
    timer_ = post([this] { tick(true); }, 2);
    return true;
  }
  void on_disconnect() override { cancel(timer_); }

  bool on_change(indigo_client *, Request req) override {
    if (is(req, outlet_) || is(req, usb_) || is(req, dew_control_)) {
      // Switch changes are accepted and the readings recomputed, so outlet currents and lights
      // follow at once.
      indigo_property *p = is(req, outlet_) ? outlet_ : is(req, usb_) ? usb_ : dew_control_;
      accept_switches(p, req);
      update(p, INDIGO_OK_STATE);
      tick(false);
      publish();
      return true;
    }
    if (is(req, heater_)) {
      // Manual heater settings are refused while dew control is automatic.
      if (on(dew_control_, "AUTOMATIC")) {
        update(heater_, INDIGO_ALERT_STATE, "Heaters are under automatic control");
        return true;
      }
      // The state goes OK only when accept_numbers succeeds; readings are republished either way.
      if (accept_numbers(heater_, req)) update(heater_, INDIGO_OK_STATE);
      tick(false);
      publish();
      return true;
    }
    if (is(req, names_)) {
      accept_texts(names_, req);
      // New names become the labels of the outlet, heater and port items.
      int i = 0;
      // i runs across all groups, so name item i maps to item k of its group. Each label goes to
      // the control, its light and its current.
      for (auto group : {std::vector<indigo_property *>{outlet_, outlet_state_, outlet_current_},
                         std::vector<indigo_property *>{heater_, heater_state_, heater_current_},
                         std::vector<indigo_property *>{usb_, usb_state_}}) {
        int n = group[0]->count;
        for (int k = 0; k < n; ++k, ++i) {
          std::string label = text(names_, names_->items[i].name);
          for (auto *p : group) {
            indigo::property_lock g(p);
            std::snprintf(p->items[k].label, sizeof p->items[k].label, "%s", label.c_str());
          }
        }
        for (auto *p : group) {
          // Each property is hidden and shown again so clients receive it with the new labels.
          hide(p);
          show(p);
        }
      }
      update(names_, INDIGO_OK_STATE);
      return true;
    }
    return false;
  }

private:
  void tick(bool send) {
    // Rescheduling first keeps the 2 s period running.
    if (send) timer_ = post([this] { tick(true); }, 2);
    const Air a = air_at(seconds_since(start_));
    set_number(weather_, "TEMPERATURE", a.temperature);
    set_number(weather_, "HUMIDITY", a.humidity);
    set_number(weather_, "DEWPOINT", a.dewpoint);
    const bool automatic = on(dew_control_, "AUTOMATIC");
    // Automatic: more power the closer the air is to its dew point.
    const double auto_power = std::clamp((a.dewpoint + 6 - a.temperature) * 12.5, 0.0, 100.0);
    double total = 0.15; // the box itself
    const double loads[kOutlets] = {1.2, 0.8, 2.1, 0.4};
    for (int i = 0; i < kOutlets; ++i) {
      bool is_on = outlet_->items[i].sw.value;
      // Each outlet draws its fixed load with a ±3 % ripple, phase-shifted per outlet.
      double amps = is_on ? loads[i] * (1 + 0.03 * std::sin(seconds_since(start_) / 7 + i)) : 0;
      set_number(outlet_current_, outlet_current_->items[i].name, amps);
      set_light(outlet_state_, outlet_state_->items[i].name, is_on ? INDIGO_OK_STATE : INDIGO_IDLE_STATE);
      total += amps;
    }
    for (int i = 0; i < kHeaters; ++i) {
      if (automatic) set_number(heater_, heater_->items[i].name, auto_power);
      double power = number(heater_, heater_->items[i].name);
      // 100 % heater power draws 1.5 A.
      double amps = power / 100 * 1.5;
      set_number(heater_current_, heater_current_->items[i].name, amps);
      set_light(heater_state_, heater_state_->items[i].name, power > 0 ? INDIGO_OK_STATE : INDIGO_IDLE_STATE);
      total += amps;
    }
    for (int i = 0; i < kUsbPorts; ++i)
      set_light(usb_state_, usb_state_->items[i].name, usb_->items[i].sw.value ? INDIGO_OK_STATE : INDIGO_IDLE_STATE);
    // The supply sags 0.05 V per amp. With all outlets on and heaters off, total = 0.15 + 4.5 =
    // 4.65 A, giving 12.07 V and about 56 W.
    double volts = 12.3 - 0.05 * total;
    set_number(info_aux_, "VOLTAGE", volts);
    set_number(info_aux_, "CURRENT", total);
    set_number(info_aux_, "POWER", volts * total);
    if (send) {
      publish();
      // In automatic mode tick rewrites the heater values, so heater_ is published too; in manual
      // mode on_change publishes it.
      if (automatic) update(heater_);
    }
  }

  void publish() {
    for (auto *p : {outlet_state_, outlet_current_, heater_state_, heater_current_, usb_state_, info_aux_, weather_})
      update(p, INDIGO_OK_STATE);
  }

  indigo_property *outlet_, *outlet_state_, *outlet_current_, *heater_, *heater_state_, *heater_current_, *dew_control_,
      *usb_, *usb_state_, *info_aux_, *weather_, *names_;
  uint64_t timer_ = 0;
  std::chrono::steady_clock::time_point start_;
};

class FlatBox : public Device {
public:
  FlatBox()
      : Device("Flat Box Simulator", "indigo_aux_simulator",
               INDIGO_INTERFACE_AUX_LIGHTBOX | INDIGO_INTERFACE_AUX_DUSTCAP) {
    light_ = add_switch("AUX_LIGHT_SWITCH", "Light", "Light", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                        {{"ON", "On", false}, {"OFF", "Off", true}});
    intensity_ = add_number("AUX_LIGHT_INTENSITY", "Light", "Light intensity", INDIGO_RW_PERM,
                            {{"LIGHT_INTENSITY", "Intensity (%)", 0, 100, 1, 50}});
    cover_ = add_switch("AUX_COVER", "Cover", "Cover", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                        {{"OPEN", "Open", true}, {"CLOSE", "Close", false}});
  }
  // Clears the shared flat_light so the camera simulator does not keep seeing a lit panel once the
  // device is gone.
  ~FlatBox() override {
    detach();
    velmora::sim::Observatory::instance().edit([](auto &s) { s.flat_light = false; });
  }

protected:
  void on_disconnect() override {
    cancel(timer_);
    velmora::sim::Observatory::instance().edit([](auto &s) { s.flat_light = false; });
  }
  bool on_change(indigo_client *, Request req) override {
    if (is(req, light_)) {
      accept_switches(light_, req);
      share();
      update(light_, INDIGO_OK_STATE);
    } else if (is(req, intensity_)) {
      // A rejected intensity leaves the shared state and the property state untouched.
      if (!accept_numbers(intensity_, req)) return true;
      share();
      update(intensity_, INDIGO_OK_STATE);
    } else if (is(req, cover_)) {
      // The cover takes a few seconds to swing.
      accept_switches(cover_, req);
      update(cover_, INDIGO_BUSY_STATE);
      // A pending swing is cancelled so a reversal restarts the 2 s.
      cancel(timer_);
      // timer_ is reset when it fires, so a later cancel does not refer to a finished timer.
      timer_ = post([this] { timer_ = 0; update(cover_, INDIGO_OK_STATE); }, 2);
    } else {
      return false;
    }
    return true;
  }

  // The camera simulator sees the panel before clients hear of the change.
  void share() {
    // Copies the light state and intensity into the observatory before update tells clients.
    bool lit = on(light_, "ON");
    double pct = number(intensity_, "LIGHT_INTENSITY");
    velmora::sim::Observatory::instance().edit([&](auto &s) {
      s.flat_light = lit;
      s.flat_intensity = pct;
    });
  }

private:
  indigo_property *light_, *intensity_, *cover_;
  uint64_t timer_ = 0;
};

class Weather : public Device {
public:
  Weather() : Device("Weather Simulator", "indigo_aux_simulator", INDIGO_INTERFACE_AUX_WEATHER) {
    weather_ = add_number("AUX_WEATHER", "Weather", "Weather", INDIGO_RO_PERM,
                          {{"TEMPERATURE", "Temperature (\xC2\xB0" "C)", -50, 60, 0.1, 12, "%.1f"},
                           {"HUMIDITY", "Humidity (%)", 0, 100, 0.1, 70, "%.1f"},
                           {"DEWPOINT", "Dew point (\xC2\xB0" "C)", -60, 60, 0.1, 6, "%.1f"},
                           {"WIND_SPEED", "Wind speed (m/s)", 0, 100, 0.1, 2, "%.1f"},
                           {"WIND_DIRECTION", "Wind direction (\xC2\xB0)", 0, 360, 1, 270, "%.0f"},
                           {"ATMOSPHERIC_PRESSURE", "Pressure (hPa)", 800, 1100, 0.1, 1013, "%.1f"},
                           {"RAIN", "Rain rate (mm/h)", 0, 100, 0.1, 0, "%.1f"},
                           {"SKY_BRIGHTNESS", "Sky brightness (mag/arcsec\xC2\xB2)", 10, 23, 0.01, 21.2, "%.2f"},
                           {"SKY_TEMPERATURE", "Sky temperature (\xC2\xB0" "C)", -60, 40, 0.1, -18, "%.1f"},
                           {"SKY_BORTLE_CLASS", "Bortle class", 1, 9, 1, 4, "%.0f"}});
  }
  ~Weather() override { detach(); }

protected:
  bool on_connect() override {
    start_ = std::chrono::steady_clock::now();
    // The first tick runs at once; each tick then posts the next 5 s later.
    timer_ = post([this] { tick(); }, 0);
    return true;
  }
  void on_disconnect() override { cancel(timer_); }

private:
  void tick() {
    timer_ = post([this] { tick(); }, 5);
    double t = seconds_since(start_);
    const Air a = air_at(t);
    set_number(weather_, "TEMPERATURE", a.temperature);
    set_number(weather_, "HUMIDITY", a.humidity);
    set_number(weather_, "DEWPOINT", a.dewpoint);
    set_number(weather_, "WIND_SPEED", std::max(0.0, 2.5 + 1.5 * std::sin(t / 90) + 0.7 * std::sin(t / 13)));
    // Direction swings 270 ± 25°; the + 360 keeps fmod positive.
    set_number(weather_, "WIND_DIRECTION", std::fmod(270 + 25 * std::sin(t / 600) + 360, 360));
    // Pressure falls 0.1 hPa per hour. RAIN, SKY_BRIGHTNESS and SKY_BORTLE_CLASS keep their
    // initial values.
    set_number(weather_, "ATMOSPHERIC_PRESSURE", 1013 - t / 36000);
    set_number(weather_, "SKY_TEMPERATURE", a.temperature - 30);
    update(weather_, INDIGO_OK_STATE);
  }

  indigo_property *weather_;
  uint64_t timer_ = 0;
  std::chrono::steady_clock::time_point start_;
};

} // namespace

// Registers the power box, flat box and weather station as one driver.
VELMORA_DRIVER_ENTRY(indigo_aux_simulator, "Auxiliary Simulators", make_devices<PowerBox, FlatBox, Weather>)
