// Simulated German equatorial mount: slews at a realistic rate, tracks, parks, and can be given
// a polar-axis error so that its axes differ from the sky's (for polar alignment). It takes
// guide pulses, and has the errors a guider must correct: periodic error in RA, play in the Dec
// gears, seeing and clouds (sim::GuideModel).
#include <chrono>
#include <cmath>
#include <ctime>

#include "indigo/device/guide_port.h"
#include "indigo/indigo_novas.h"
#include "indigo/device/standard.h"
#include "indigo/sim/guide_model.h"
#include "indigo/sim/observatory.h"
#include "indigo/device/driver_entry.h"

using namespace velmora::device;

namespace {

// Simulates a German equatorial mount whose state is the angles of its axes: ra_axis_ in hours and
// dec_axis_ in degrees. A 0.1 s tick follows the sidereal clock and advances gotos and manual
// motions. publish derives the reported coordinates (axis plus sync offset), alt/az, LST, side of
// pier and UTC. It also derives the true pointing (axis plus pointing and polar errors), which
// goes into the shared Observatory state. While tracking, ra_axis_ stays fixed on the sky.
// Otherwise it is held at the fixed hour angle ha_fixed_ and drifts with LST. on_change offers
// each request to the guiding code first. The guiding code feeds pulses and error settings to the
// GuideModel singleton.
constexpr double kDeg = M_PI / 180;
constexpr double kTick = 0.1;         // s between motion steps
// One turn per sidereal day: about 0.004178 deg/s, or 15.04 arcseconds per second.
constexpr double kSiderealDegS = 360.0 / 86164.0905;

// fmod keeps the sign of its argument, so a second fmod after adding 24 is needed. -1 h gives 23
// h, and wrap12 maps 13 h to -11 h.
double wrap24(double h) { return std::fmod(std::fmod(h, 24) + 24, 24); }
double wrap12(double h) { return wrap24(h + 12) - 12; }

// Greenwich mean sidereal time in hours for a Unix time.
double gmst_hours(double unix_seconds) {
  // d counts days from J2000.0 (JD 2451545.0), with the Unix epoch at JD 2440587.5. GMST grows by
  // about 24.0657 hours per day from 18.697 h at d = 0.
  double d = unix_seconds / 86400.0 + 2440587.5 - 2451545.0;
  return wrap24(18.697374558 + 24.06570982441908 * d);
}

// Hour angle / declination to altitude / azimuth (azimuth from north through east), degrees.
void eq_to_hor(double ha_h, double dec, double lat, double &alt, double &az) {
  double h = ha_h * 15 * kDeg, d = dec * kDeg, p = lat * kDeg;
  // With hour angle 0 and dec equal to the latitude, the expression becomes sin² + cos² = 1, so
  // alt is 90 (the zenith).
  alt = std::asin(std::sin(d) * std::sin(p) + std::cos(d) * std::cos(p) * std::cos(h)) / kDeg;
  az = std::atan2(-std::cos(d) * std::sin(h), std::sin(d) * std::cos(p) - std::cos(d) * std::sin(p) * std::cos(h)) / kDeg;
  az = std::fmod(az + 360, 360);
}

void hor_to_eq(double alt, double az, double lat, double &ha_h, double &dec) {
  double a = alt * kDeg, z = az * kDeg, p = lat * kDeg;
  dec = std::asin(std::sin(a) * std::sin(p) + std::cos(a) * std::cos(p) * std::cos(z)) / kDeg;
  // The same formulas with alt/az and dec/HA swapped give the inverse. The hour angle comes back
  // in (-12, 12] hours without wrapping.
  ha_h = std::atan2(-std::cos(a) * std::sin(z), std::sin(a) * std::cos(p) - std::cos(a) * std::sin(p) * std::cos(z)) / kDeg / 15;
}

class MountSimulator : public Mount {
public:
  MountSimulator()
      : Mount("Mount Simulator", "indigo_mount_simulator", 50.0, 14.0, INDIGO_INTERFACE_MOUNT | INDIGO_INTERFACE_GUIDER),
        guide_(*this, {}, [this] { return std::string(parked_ ? "Mount is parked" : ""); }) {
    // Both errors are in arcminutes, up to ±600' (±10°).
    polar_error_ = add_number("MOUNT_SIMULATION_POLAR_ERROR", "Simulation", "Polar axis error", INDIGO_RW_PERM,
                              {{"ALT_ERROR", "Altitude error (')", -600, 600, 0.1, 0},
                               {"AZ_ERROR", "Azimuth error (')", -600, 600, 0.1, 0}});
    // Where the axes' encoders are off the sky (a pointing model's residual): sync removes it.
    pointing_error_ = add_number("MOUNT_SIMULATION_POINTING_ERROR", "Simulation", "Pointing error", INDIGO_RW_PERM,
                                 {{"RA_ERROR", "RA error (')", -600, 600, 0.1, 0},
                                  {"DEC_ERROR", "Dec error (')", -600, 600, 0.1, 0}});
    add_guiding_errors();
  }
  ~MountSimulator() override {
    detach();
    // Marks the mount absent in the shared Observatory state.
    velmora::sim::Observatory::instance().edit([](auto &s) { s.mount = false; });
  }

protected:
  bool on_connect() override {
    guiding_connect();
    // The axes start at hour angle 0 and dec equal to the latitude, pointing at the zenith,
    // tracking and unparked.
    ra_axis_ = lst();
    dec_axis_ = number(geographic_, "LATITUDE");
    tracking_on_ = true;
    parked_ = false;
    slewing_ = false;
    // Fills the property values without sending them; the first tick follows 0.1 s later.
    publish(false);
    timer_ = post([this] { tick(); }, kTick);
    return true;
  }
  void on_disconnect() override {
    guiding_disconnect();
    cancel(timer_);
    velmora::sim::Observatory::instance().edit([](auto &s) { s.mount = false; });
  }

  bool on_change(indigo_client *, Request req) override {
    if (guiding_change(req)) return true;
    if (is(req, equatorial_)) {
      const indigo_item *ra = item_of(req, "RA"), *dec = item_of(req, "DEC");
      // An item missing from the request keeps the current reported value, so a request carrying
      // only DEC keeps the RA.
      double r = ra ? requested(*ra) : reported_ra(), d = dec ? requested(*dec) : reported_dec();
      if (!std::isfinite(r) || !std::isfinite(d) || r < 0 || r > 24 || d < -90 || d > 90) {
        update(equatorial_, INDIGO_ALERT_STATE, "Coordinates out of range (RA 0 to 24 h, Dec -90 to 90\xC2\xB0)");
        return true;
      }
      goto_coordinates(r, d);
      return true;
    }
    if (is(req, horizontal_)) {
      const indigo_item *alt = item_of(req, "ALT"), *az = item_of(req, "AZ");
      double a = alt ? requested(*alt) : number(horizontal_, "ALT"), z = az ? requested(*az) : number(horizontal_, "AZ");
      if (!std::isfinite(a) || !std::isfinite(z) || a < -90 || a > 90 || z < 0 || z > 360) {
        update(horizontal_, INDIGO_ALERT_STATE, "Coordinates out of range (Alt -90 to 90\xC2\xB0, Az 0 to 360\xC2\xB0)");
        return true;
      }
      double ha, dec;
      hor_to_eq(a, z, number(geographic_, "LATITUDE"), ha, dec);
      // RA = LST - HA. Alt 90 gives HA 0 and dec = latitude, so the mount slews to RA = LST.
      goto_coordinates(wrap24(lst() - ha), dec);
      return true;
    }
    if (is(req, park_)) {
      accept_switches(park_, req);
      if (on(park_, "PARKED")) {
        parked_ = true;
        tracking_on_ = false;
        set_switch(tracking_, "OFF");
        update(tracking_, INDIGO_OK_STATE);
        // Park: counterweight down, pointing at the pole.
        double lat = number(geographic_, "LATITUDE");
        // The park target is given in axis coordinates, so a sync offset does not move the park
        // position. park_ stays busy until tick finishes the slew.
        start_slew(wrap24(lst()), lat >= 0 ? 90 : -90);
        update(park_, INDIGO_BUSY_STATE);
      } else {
        parked_ = false;
        update(park_, INDIGO_OK_STATE);
      }
      return true;
    }
    if (is(req, tracking_)) {
      if (parked_) {
        update(tracking_, INDIGO_ALERT_STATE, "Mount is parked");
        return true;
      }
      accept_switches(tracking_, req);
      set_tracking(on(tracking_, "ON"));
      update(tracking_, INDIGO_OK_STATE);
      return true;
    }
    if (is(req, abort_)) {
      if (const indigo_item *it = item_of(req, "ABORT_MOTION"); it && it->sw.value) {
        // The axes stay where they are. A later tick with tracking off holds them at their hour
        // angle as they stand.
        slewing_ = false;
        set_switch(motion_ra_, "WEST", false);
        set_switch(motion_ra_, "EAST", false);
        set_switch(motion_dec_, "NORTH", false);
        set_switch(motion_dec_, "SOUTH", false);
        update(motion_ra_, INDIGO_OK_STATE);
        update(motion_dec_, INDIGO_OK_STATE);
        if (park_->state == INDIGO_BUSY_STATE) update(park_, INDIGO_ALERT_STATE, "Parking aborted");
        publish(false);
        update(equatorial_, INDIGO_OK_STATE, "Motion aborted");
      }
      set_switch(abort_, "ABORT_MOTION", false);
      update(abort_, INDIGO_OK_STATE);
      return true;
    }
    if (is(req, motion_ra_) || is(req, motion_dec_)) {
      indigo_property *p = is(req, motion_ra_) ? motion_ra_ : motion_dec_;
      if (parked_) {
        update(p, INDIGO_ALERT_STATE, "Mount is parked");
        return true;
      }
      accept_switches(p, req);
      bool moving = on(p, "WEST") || on(p, "EAST") || on(p, "NORTH") || on(p, "SOUTH");
      // tick reads these switches on every step, so motion lasts while any direction stays on.
      update(p, moving ? INDIGO_BUSY_STATE : INDIGO_OK_STATE);
      return true;
    }
    if (is(req, geographic_) || is(req, guide_rate_) || is(req, polar_error_) || is(req, pointing_error_)) {
      indigo_property *p = is(req, geographic_)   ? geographic_
                           : is(req, guide_rate_) ? guide_rate_
                           : is(req, polar_error_) ? polar_error_
                                                   : pointing_error_;
      if (accept_numbers(p, req)) update(p, INDIGO_OK_STATE);
      // Runs even when the numbers were rejected, so derived values such as alt/az and true
      // pointing follow any accepted change.
      publish(false);
      return true;
    }
    if (is(req, on_set_) || is(req, slew_rate_) || is(req, track_rate_)) {
      indigo_property *p = is(req, on_set_) ? on_set_ : is(req, slew_rate_) ? slew_rate_ : track_rate_;
      accept_switches(p, req);
      update(p, INDIGO_OK_STATE);
      return true;
    }
    if (is(req, utc_)) {
      // The simulated clock is the host's; the offset is kept for clients.
      if (const indigo_item *o = item_of(req, "OFFSET")) set_text(utc_, "OFFSET", indigo_get_text_item_value(o));
      update(utc_, INDIGO_OK_STATE);
      return true;
    }
    return false;
  }

private:
  static double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  // Longitude in degrees east, divided by 15 to give hours.
  double lst() const { return wrap24(gmst_hours(now()) + number(geographic_, "LONGITUDE") / 15); }
  double reported_ra() const { return wrap24(ra_axis_ + sync_ra_); }
  // The sync offsets are reported minus axis values, so a goto subtracts them and publish adds
  // them.
  double reported_dec() const { return std::clamp(dec_axis_ + sync_dec_, -90.0, 90.0); }

  void set_tracking(bool on) {
    if (on == tracking_on_) return;
    // Records the current hour angle so that tick keeps the axis fixed to the ground while
    // tracking is off.
    if (!on) ha_fixed_ = wrap12(lst() - ra_axis_);
    tracking_on_ = on;
    velmora::sim::GuideModel::instance().set_tracking(on);
  }

  void goto_coordinates(double ra, double dec) {
    if (on(on_set_, "SYNC")) {
      // The offset takes the short way round: axis 0.1 h with a request of 23.9 h gives
      // wrap12(23.8) = -0.2 h.
      sync_ra_ = wrap12(ra - ra_axis_);
      sync_dec_ = dec - dec_axis_;
      publish(false);
      update(equatorial_, INDIGO_OK_STATE);
      return;
    }
    if (parked_) {
      update(equatorial_, INDIGO_ALERT_STATE, "Mount is parked");
      return;
    }
    // With TRACK set, a goto also turns tracking on.
    if (on(on_set_, "TRACK") && !tracking_on_) {
      set_tracking(true);
      set_switch(tracking_, "ON");
      update(tracking_, INDIGO_OK_STATE);
    }
    start_slew(wrap24(ra - sync_ra_), std::clamp(dec - sync_dec_, -90.0, 90.0));
  }

  void start_slew(double ra_axis, double dec_axis) {
    target_ra_ = ra_axis;
    target_dec_ = dec_axis;
    slewing_ = true;
    {
      indigo::property_lock g(equatorial_);
      // Clients see the targets in reported coordinates; target_ra_ and target_dec_ hold axis
      // coordinates.
      equatorial_->items[0].number.target = wrap24(ra_axis + sync_ra_);
      equatorial_->items[1].number.target = std::clamp(dec_axis + sync_dec_, -90.0, 90.0);
    }
    update(equatorial_, INDIGO_BUSY_STATE);
  }

  double rate_deg_s() const {
    // GUIDE is a percentage of sidereal: 50% gives about 0.00209 deg/s. Otherwise 8x sidereal, 0.5
    // deg/s or 4 deg/s.
    if (on(slew_rate_, "GUIDE")) return kSiderealDegS * number(guide_rate_, "RA") / 100;
    if (on(slew_rate_, "CENTERING")) return 8 * kSiderealDegS;
    if (on(slew_rate_, "FIND")) return 0.5;
    return 4;
  }

  void tick() {
    timer_ = post([this] { tick(); }, kTick);
    // With tracking off, the RA axis is recomputed from LST at the fixed hour angle, so the sky
    // drifts past it.
    if (!tracking_on_) ra_axis_ = wrap24(lst() - ha_fixed_);
    bool moved = false;
    if (slewing_) {
      // Both axes at the goto rate, so a slew takes as long as on a real mount.
      double step = 4.0 * kTick;
      // Each axis moves up to 0.4° per tick toward its target, RA the short way in degrees (hours
      // × 15). A 2 h (30°) RA move takes 75 ticks, 7.5 s.
      double dra = wrap12(target_ra_ - ra_axis_) * 15, ddec = target_dec_ - dec_axis_;
      ra_axis_ = wrap24(ra_axis_ + std::clamp(dra, -step, step) / 15);
      dec_axis_ += std::clamp(ddec, -step, step);
      // The slew ends only when both axes are within one step, and then snaps to the target
      // exactly.
      if (std::fabs(dra) <= step && std::fabs(ddec) <= step) {
        ra_axis_ = target_ra_;
        dec_axis_ = target_dec_;
        slewing_ = false;
        if (!tracking_on_) ha_fixed_ = wrap12(lst() - ra_axis_);
        publish(false);
        update(equatorial_, INDIGO_OK_STATE);
        if (park_->state == INDIGO_BUSY_STATE) update(park_, INDIGO_OK_STATE, "Mount parked");
        return;
      }
      moved = true;
    }
    double step = rate_deg_s() * kTick;
    // WEST lowers the RA axis and NORTH raises Dec. Manual motion applies on the same tick as a
    // slew.
    double mra = on(motion_ra_, "WEST") ? -step : on(motion_ra_, "EAST") ? step : 0;
    double mdec = on(motion_dec_, "NORTH") ? step : on(motion_dec_, "SOUTH") ? -step : 0;
    if (mra != 0 || mdec != 0) {
      ra_axis_ = wrap24(ra_axis_ + mra / 15);
      dec_axis_ = std::clamp(dec_axis_ + mdec, -90.0, 90.0);
      if (!tracking_on_) ha_fixed_ = wrap12(lst() - ra_axis_);
      moved = true;
    }
    // Coordinates at 10 Hz while moving, once a second otherwise.
    if (moved || ++slow_ >= int(1 / kTick)) {
      slow_ = 0;
      publish(true);
    }
  }

  // Where the optical axis really points, given the axis angles, the pointing error and the
  // polar-axis error.
  void true_pointing(double &ra, double &dec) const {
    const double lat = number(geographic_, "LATITUDE");
    // The errors are in arcminutes, made degrees by /60 and RA hours by /60/15: 30' of RA is
    // 0.0333 h.
    const double e_alt = number(polar_error_, "ALT_ERROR") / 60, e_az = number(polar_error_, "AZ_ERROR") / 60;
    const double dec_axis = std::clamp(dec_axis_ + number(pointing_error_, "DEC_ERROR") / 60, -90.0, 90.0);
    const double ra_axis = wrap24(ra_axis_ + number(pointing_error_, "RA_ERROR") / 60 / 15);
    // Without polar error, the true pointing is the axes plus the pointing error.
    if (e_alt == 0 && e_az == 0) {
      ra = ra_axis;
      dec = dec_axis;
      return;
    }
    // The axis turns about the true pole of date, so the error applies to places of date: the
    // axes' J2000 direction to its apparent place, the horizontal place in the frame of the
    // mount's own (misaligned) pole, that in the sky's, and back to J2000.
    const double t = now();
    const time_t whole = time_t(std::floor(t));
    const double lon = number(geographic_, "LONGITUDE"), elev = number(geographic_, "ELEVATION");
    // indigo_lst works on whole seconds; the fraction is added at the sidereal rate, in hours.
    const double lst_app = wrap24(indigo_lst(&whole, lon) + (t - double(whole)) * 1.00273790935 / 3600);
    double ra_app = ra_axis, dec_app = dec_axis;
    indigo_topo_star_at(whole, lat, lon, elev, 0, 0, 0, 0, &ra_app, &dec_app);
    double alt, az, ha_t, dec_t;
    // The apparent place is turned to alt/az for a pole tilted by e_alt, shifted by e_az, and read
    // back at the true latitude.
    eq_to_hor(wrap12(lst_app - ra_app), dec_app, lat + e_alt, alt, az);
    hor_to_eq(alt, az + e_az, lat, ha_t, dec_t);
    const double ra_t = wrap24(lst_app - ha_t);
    // J2000 place whose apparent place is (ra_t, dec_t): the shift is nearly the same nearby.
    ra = ra_t, dec = dec_t;
    // Four fixed-point passes: each corrects the guess by how far its apparent place misses (ra_t,
    // dec_t).
    for (int i = 0; i < 4; ++i) {
      double r = ra, d = dec;
      indigo_topo_star_at(whole, lat, lon, elev, 0, 0, 0, 0, &r, &d);
      ra = wrap24(ra + wrap12(ra_t - r));
      dec = std::clamp(dec + dec_t - d, -90.0, 90.0);
    }
  }

  // Always refreshes the Observatory state and property values. Updates go to clients only when
  // send is set.
  void publish(bool send) {
    const double lst_h = lst(), ra = reported_ra(), dec = reported_dec();
    double ra_t, dec_t;
    true_pointing(ra_t, dec_t);
    velmora::sim::Observatory::instance().edit([&](auto &s) {
      s.mount = true;
      s.ra_hours = ra_t;
      s.dec_deg = dec_t;
      // Negative hour angle of the reported RA means pier west; side_of_pier is EAST for hour
      // angle >= 0.
      s.pier_west = wrap12(lst_h - ra) < 0;
    });
    {
      indigo::property_lock g(equatorial_);
      equatorial_->items[0].number.value = ra;
      equatorial_->items[1].number.value = dec;
      // Outside a slew the target mirrors the value, so no goto appears pending.
      if (!slewing_) {
        equatorial_->items[0].number.target = ra;
        equatorial_->items[1].number.target = dec;
      }
    }
    double alt, az;
    eq_to_hor(wrap12(lst_h - ra), dec, number(geographic_, "LATITUDE"), alt, az);
    set_number(horizontal_, "ALT", alt);
    set_number(horizontal_, "AZ", az);
    set_number(lst_, "TIME", lst_h);
    bool east = wrap12(lst_h - ra) >= 0;
    bool side_changed = on(side_of_pier_, "EAST") != east;
    set_switch(side_of_pier_, east ? "EAST" : "WEST");
    time_t t = time(nullptr);
    struct tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    set_text(utc_, "TIME", buf);
    if (!send) return;
    update(equatorial_);
    update(horizontal_, slewing_ ? INDIGO_BUSY_STATE : INDIGO_OK_STATE);
    update(lst_);
    // Side of pier is sent only when it changed, and UTC only outside slews.
    if (side_changed) update(side_of_pier_);
    if (!slewing_) update(utc_);
  }

  // -------------------------------------------------------------------------------------------
  // Guiding: pulses through the guide port, and the errors a guider has to correct.

  void add_guiding_errors() {
    // All error settings default to 0 (no error) except the periodic error period of 480 s.
    guiding_errors_ = add_number("MOUNT_SIMULATION_GUIDING_ERRORS", "Simulation", "Guiding errors", INDIGO_RW_PERM,
                                 {{"PE_AMPLITUDE", "Periodic error, half peak to peak (\")", 0, 120, 0.1, 0, "%g"},
                                  {"PE_PERIOD", "Periodic error period (s)", 1, 3600, 1, 480, "%g"},
                                  {"DEC_BACKLASH", "Dec backlash (\")", 0, 600, 0.1, 0, "%g"},
                                  {"SEEING", "Seeing, star jitter per frame (\")", 0, 20, 0.01, 0, "%g"},
                                  {"CLOUDS", "Clouds (% of starlight lost)", 0, 100, 1, 0, "%g"}});
  }

  void apply_guiding_errors() {
    velmora::sim::GuidingErrors e;
    e.pe_amplitude_arcsec = number(guiding_errors_, "PE_AMPLITUDE");
    e.pe_period_s = number(guiding_errors_, "PE_PERIOD");
    e.dec_backlash_arcsec = number(guiding_errors_, "DEC_BACKLASH");
    e.seeing_arcsec = number(guiding_errors_, "SEEING");
    e.clouds_percent = number(guiding_errors_, "CLOUDS");
    // The GuideModel singleton gets the values on connect and after each accepted change.
    velmora::sim::GuideModel::instance().set_errors(e);
  }

  void guiding_connect() {
    auto &model = velmora::sim::GuideModel::instance();
    // Each connection starts the model from reset, with current settings and tracking on.
    model.reset();
    apply_guiding_errors();
    model.set_tracking(true);
    guide_.set_rates(number(guide_rate_, "RA"), number(guide_rate_, "DEC"));
  }

  void guiding_disconnect() {
    guide_.stop();
    auto &model = velmora::sim::GuideModel::instance();
    model.set_tracking(false);
    // A default-constructed GuidingErrors clears every error.
    model.set_errors({});
  }

  bool guiding_change(Request req) {
    if (is(req, guiding_errors_)) {
      if (accept_numbers(guiding_errors_, req)) {
        apply_guiding_errors();
        update(guiding_errors_, INDIGO_OK_STATE);
      }
      return true;
    }
    // The two rate properties are one setting.
    if (is(req, guide_.rate())) {
      guide_.change(req);
      // Both rate_percent readings are clamped to 10-90 percent: 5% from the guide port shows as
      // 10.
      set_number(guide_rate_, "RA", std::clamp(guide_.rate_percent(false), 10.0, 90.0));
      set_number(guide_rate_, "DEC", std::clamp(guide_.rate_percent(true), 10.0, 90.0));
      update(guide_rate_, INDIGO_OK_STATE);
      return true;
    }
    if (is(req, guide_rate_)) {
      if (accept_numbers(guide_rate_, req)) {
        update(guide_rate_, INDIGO_OK_STATE);
        guide_.set_rates(number(guide_rate_, "RA"), number(guide_rate_, "DEC"));
      }
      return true;
    }
    // Aborting motion ends pulses too; the abort itself is handled with the other motions.
    if (is(req, abort_))
      if (const indigo_item *it = item_of(req, "ABORT_MOTION"); it && it->sw.value) guide_.stop();
    return guide_.change(req);
  }

  velmora::device::GuidePort guide_;
  indigo_property *guiding_errors_ = nullptr;

  // -------------------------------------------------------------------------------------------

  indigo_property *polar_error_, *pointing_error_;
  uint64_t timer_ = 0;
  // ha_fixed_ is in hours and used only while tracking is off. target_ra_ and target_dec_ are axis
  // coordinates.
  double ra_axis_ = 0, dec_axis_ = 0, ha_fixed_ = 0;
  double sync_ra_ = 0, sync_dec_ = 0;
  double target_ra_ = 0, target_dec_ = 0;
  bool tracking_on_ = true, parked_ = false, slewing_ = false;
  // Counts ticks without motion since the last sent update.
  int slow_ = 0;
};

} // namespace

VELMORA_DRIVER_ENTRY(indigo_mount_simulator, "Mount Simulator", make_devices<MountSimulator>)
