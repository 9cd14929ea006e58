// The mount agent: chooses a mount, dome and GPS, mirrors them under its own name and keeps what
// the other agents and the user need of a pointing telescope: the shared site, where the target
// is (apparent place, horizon, airmass, hour angle, rise/transit/set and time to transit, which
// the imager agent's pause after transit reads), limits that park the mount, and slews that
// stop the related imager and guider agents' processes.
//
// Other agents use: AGENT_MOUNT_DISPLAY_COORDINATES_PROPERTY.TIME_TO_TRANSIT (hours, negative
// after the meridian), MOUNT_PARK (mirrored), MOUNT_EQUATORIAL_COORDINATES (mirrored),
// AGENT_MOUNT_FOV (written by solvers).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "indigo/agent/filter_agent.h"
#include "indigo/device/driver_entry.h"
#include "indigo/target_place.h"

namespace velmora::agent {

namespace {

// tick() runs at this period: refresh_display() recomputes the place and check_limits() tests the
// park limits, so a limit is seen within about a second of being passed.
constexpr double kTick = 1;  // s between the display and limit checks

}  // namespace

class MountAgent : public FilterAgent {
public:
  // List indices in the order add_list registers the lists; pull_site also indexes its source item
  // names by these values, so the orders must stay the same.
  enum { kMount, kDome, kGps };

  MountAgent() : FilterAgent("Mount Agent", "indigo_agent_mount") {
    add_list({"FILTER_MOUNT_LIST", "Mount", INDIGO_INTERFACE_MOUNT, "", {"MOUNT_"}});
    add_list({"FILTER_DOME_LIST", "Dome", INDIGO_INTERFACE_DOME, "", {"DOME_"}});
    add_list({"FILTER_GPS_LIST", "GPS", INDIGO_INTERFACE_GPS, "", {"GPS_"}});
    add_related_agents();
    const char *g = "Agent";
    // Longitude accepts -180 to 360; push_site compares longitudes modulo 360, so both conventions
    // match.
    site_ = add_number("GEOGRAPHIC_COORDINATES", "Site", "Location", INDIGO_RW_PERM,
                       {{"LATITUDE", "Latitude (-90 to +90\xC2\xB0)", -90, 90, 0, 50, "%12.6m"},
                        {"LONGITUDE", "Longitude (0 to 360\xC2\xB0)", -180, 360, 0, 14, "%12.6m"},
                        {"ELEVATION", "Elevation (m)", -400, 8000, 0, 300, "%.0f"}},
                       true);
    // pull_site reads a device's coordinates only while this switch names that device's list; a
    // site typed in by the user turns it back to HOST.
    source_ = add_switch("AGENT_SITE_DATA_SOURCE", "Site", "Site data source", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                         {{"HOST", "Host", true}, {"MOUNT", "Mount", false}, {"DOME", "Dome", false}, {"GPS", "GPS", false}},
                         true);
    // push_time sends host UTC to the lists whose item is on.
    host_time_ = add_switch("AGENT_SET_HOST_TIME", "Site", "Set host time", INDIGO_RW_PERM, INDIGO_ANY_OF_MANY_RULE,
                            {{"MOUNT", "Mount", false}, {"DOME", "Dome", false}}, true);
    // HA_TRACKING 24 and LOCAL_TIME 12 are the values check_limits treats as off; the threshold is
    // the degrees by which a device's site must differ before push_site overwrites it.
    limits_ = add_number("AGENT_LIMITS", g, "Limits", INDIGO_RW_PERM,
                         {{"HA_TRACKING", "Park past hour angle (h, 24 = off)", 0, 24, 0, 24, "%12.6m"},
                          {"LOCAL_TIME", "Park at local time (h, 12 = off)", 0, 24, 0, 12, "%12.6m"},
                          {"COORDINATES_PROPAGATE_THESHOLD", "Site change passed on (\xC2\xB0)", 0, 10, 0.01, 0.1, "%g"}},
                         true);
    // A limit is applied only when both its value and its switch here are on.
    features_ = add_switch("AGENT_PROCESS_FEATURES", g, "Process features", INDIGO_RW_PERM, INDIGO_ANY_OF_MANY_RULE,
                           {{"ENABLE_HA_LIMIT", "Enable HA limit", false}, {"ENABLE_TIME_LIMIT", "Enable time limit", false}},
                           true);
    target_ = add_number("AGENT_MOUNT_EQUATORIAL_COORDINATES", g, "Target (J2000)", INDIGO_RW_PERM,
                         {{"RA", "Right ascension (0 to 24 h)", 0, 24, 0, 0, "%10.6m"},
                          {"DEC", "Declination (-90 to 90\xC2\xB0)", -90, 90, 0, 0, "%10.6m"}},
                         true);
    // At most one: when both are lit, on_agent_change treats the request as a sync.
    start_ = add_switch("AGENT_START_PROCESS", g, "Start process", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                        {{"SLEW", "Slew", false}, {"SYNC", "Sync", false}}, true);
    abort_ = add_switch("AGENT_ABORT_PROCESS", g, "Abort process", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                        {{"ABORT", "Abort", false}}, true);
    // Rewritten as a whole by refresh_display on every tick and on every mirrored coordinate
    // update.
    display_ = add_number("AGENT_MOUNT_DISPLAY_COORDINATES_PROPERTY", g, "Where the mount points", INDIGO_RO_PERM,
                          {{"RA_JNOW", "RA of date (h)", 0, 24, 0, 0, "%12.6m"},
                           {"DEC_JNOW", "Dec of date (\xC2\xB0)", -90, 90, 0, 0, "%12.6m"},
                           {"ALT", "Altitude (\xC2\xB0)", -90, 90, 0, 0, "%12.6m"},
                           {"AZ", "Azimuth (\xC2\xB0)", 0, 360, 0, 0, "%12.6m"},
                           {"AIRMASS", "Airmass", 0, 100, 0, 0, "%.3f"},
                           {"HA", "Hour angle (h)", -12, 12, 0, 0, "%12.6m"},
                           {"RISE", "Rise (local time, h)", -1, 24, 0, -1, "%12.6m"},
                           {"TRANSIT", "Transit (local time, h)", 0, 24, 0, 0, "%12.6m"},
                           {"SET", "Set (local time, h)", -1, 24, 0, -1, "%12.6m"},
                           {"TIME_TO_TRANSIT", "Time to transit (h)", -12, 12, 0, 0, "%12.6m"},
                           {"PARALLACTIC_ANGLE", "Parallactic angle (\xC2\xB0)", -180, 180, 0, 0, "%.3f"},
                           {"DEROTATION_RATE", "Field rotation (\xC2\xB0/h)", -1e6, 1e6, 0, 0, "%.4f"}},
                          true);
    fov_ = add_number("AGENT_MOUNT_FOV", g, "Field of view", INDIGO_RW_PERM,
                      {{"ANGLE", "Angle (\xC2\xB0)", -360, 360, 0, 0, "%.3f"},
                       {"WIDTH", "Width (\xC2\xB0)", 0, 360, 0, 0, "%.4f"},
                       {"HEIGHT", "Height (\xC2\xB0)", 0, 360, 0, 0, "%.4f"}},
                      true);
    derotation_ = add_switch("AGENT_FIELD_DEROTATION", g, "Field derotation", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                             {{"ENABLED", "Enabled", false}, {"DISABLED", "Disabled", true}}, true);
    // Read by abort_related(), called when a slew starts, on parking and before a limit park.
    abort_related_ = add_switch("ABORT_RELATED_PROCESS", g, "Abort related processes on slew", INDIGO_RW_PERM,
                                INDIGO_ANY_OF_MANY_RULE, {{"IMAGER", "Imager", false}, {"GUIDER", "Guider", false}}, true);
  }
  ~MountAgent() override { detach(); }

  indigo_result attach() override {
    indigo_result r = FilterAgent::attach();
    // The first tick is scheduled only after a successful attach; each tick schedules the next.
    if (r == INDIGO_OK) post([this] { tick(); }, kTick);
    return r;
  }

protected:
  void on_selection(int list, const std::string &device) override {
    // An empty name means nothing is selected in that list, and nothing is pulled or pushed.
    if (device.empty()) return;
    if (list == kMount) {
      // A new mount gets the agent's site pushed and the host time sent, while a dome only gets
      // the time; choosing a GPS only pulls.
      pull_site(kMount);
      push_site();
      push_time();
    } else if (list == kDome) {
      pull_site(kDome);
      push_time();
    } else if (list == kGps) {
      pull_site(kGps);
    }
  }

  void on_mirror(int list, const std::string &name, const Snapshot &snap) override {
    if (list == kMount && name == "MOUNT_EQUATORIAL_COORDINATES") {
      // The display follows each coordinate update rather than waiting for the tick.
      refresh_display();
      // A slew begins: stop what the related agents are exposing.
      const bool slewing = snap.p->state == INDIGO_BUSY_STATE;
      // Only the change into BUSY aborts, so one slew sends one abort however many BUSY updates it
      // brings.
      if (slewing && !was_slewing_) abort_related();
      was_slewing_ = slewing;
    }
    // MOUNT_PARK aborts on each of its BUSY updates, not just the first.
    if (list == kMount && name == "MOUNT_PARK" && snap.p->state == INDIGO_BUSY_STATE) abort_related();
  }

  // The devices' own site coordinates (not mirrored, as every device has them).
  bool wants_foreign(const std::string &device, const char *name, const std::vector<std::string> &chosen) const override {
    // Only the currently chosen devices' coordinates reach on_foreign.
    return std::strcmp(name, "GEOGRAPHIC_COORDINATES") == 0 &&
           std::find(chosen.begin(), chosen.end(), device) != chosen.end();
  }
  void on_foreign(const Snapshot &snap, bool) override {
    const std::string dev = snap.p->device;
    // A device matching neither the mount nor the dome is taken as the GPS; pull_site still
    // ignores it unless the source names that list.
    const int list = dev == selected(kMount) ? kMount : dev == selected(kDome) ? kDome : kGps;
    pull_site(list);
  }

  bool on_agent_change(indigo_client *, Request req) override {
    if (is(req, site_)) {
      if (accept_numbers(site_, req)) {
        // A typed site overrides any device source, so later device updates do not replace it.
        set_switch(source_, "HOST");
        update(source_, INDIGO_OK_STATE);
        update(site_, INDIGO_OK_STATE);
        push_site();
        refresh_display();
      }
      return true;
    }
    if (is(req, source_)) {
      accept_switches(source_, req);
      update(source_, INDIGO_OK_STATE);
      // HOST matches no item here, so the current site stays.
      for (auto [item, list] : {std::pair{"MOUNT", kMount}, {"DOME", kDome}, {"GPS", kGps}})
        if (on(source_, item)) pull_site(list);
      return true;
    }
    if (is(req, host_time_)) {
      accept_switches(host_time_, req);
      update(host_time_, INDIGO_OK_STATE);
      // Sent once per request; there is no periodic resend.
      push_time();
      return true;
    }
    if (is(req, limits_) || is(req, target_) || is(req, fov_)) {
      indigo_property *p = is(req, limits_) ? limits_ : is(req, target_) ? target_ : fov_;
      if (accept_numbers(p, req)) update(p, INDIGO_OK_STATE);
      return true;
    }
    if (is(req, features_) || is(req, derotation_) || is(req, abort_related_)) {
      indigo_property *p = is(req, features_) ? features_ : is(req, derotation_) ? derotation_ : abort_related_;
      accept_switches(p, req);
      update(p, INDIGO_OK_STATE);
      return true;
    }
    if (is(req, start_)) {
      const indigo_item *slew = item_of(req, "SLEW"), *sync = item_of(req, "SYNC");
      const bool do_sync = sync && sync->sw.value;
      // Missing items count as off; a request with neither lit is ignored and keeps the state.
      if (!(slew && slew->sw.value) && !do_sync) return true;
      if (selected(kMount).empty()) {
        update(start_, INDIGO_ALERT_STATE, "No mount selected");
        return true;
      }
      // The mode goes first so that the mount treats the coordinates sent next as a sync or as a
      // slew that ends tracking.
      send_switch(kMount, "MOUNT_ON_COORDINATES_SET", do_sync ? "SYNC" : "TRACK");
      send_numbers(kMount, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", number(target_, "RA")}, {"DEC", number(target_, "DEC")}});
      update(start_, INDIGO_OK_STATE);
      return true;
    }
    if (is(req, abort_)) {
      if (!selected(kMount).empty()) send_switch(kMount, "MOUNT_ABORT_MOTION", "ABORT_MOTION");
      // Reset at once, so ABORT acts as a button; without a mount it does nothing else.
      set_switch(abort_, "ABORT", false);
      update(abort_, INDIGO_OK_STATE);
      return true;
    }
    return false;
  }

private:
  void tick() {
    // Rescheduling first keeps the cadence even when a step below returns early.
    post([this] { tick(); }, kTick);
    refresh_display();
    check_limits();
  }

  double site(const char *item) const { return number(site_, item); }

  // Where the mount points, for the clock and site of now.
  void refresh_display() {
    // Without mirrored coordinates the display and ha_ keep their last values.
    if (!has_mirror(kMount, "MOUNT_EQUATORIAL_COORDINATES")) return;
    double ra = mirror_number(kMount, "MOUNT_EQUATORIAL_COORDINATES", "RA");
    double dec = mirror_number(kMount, "MOUNT_EQUATORIAL_COORDINATES", "DEC");
    const time_t now = time(nullptr);
    // A mount without MOUNT_EPOCH counts as J2000; only epoch 0 takes the branch below.
    const double epoch = mirror_number(kMount, "MOUNT_EPOCH", "EPOCH", 2000);
    auto p = sky::target_place(now, site("LATITUDE"), site("LONGITUDE"), site("ELEVATION"), ra, dec);
    if (epoch == 0) {
      // The mount speaks coordinates of date already: only the horizon side is computed.
      const double shift_ra = ra - p.ra_jnow, shift_dec = dec - p.dec_jnow;
      p = sky::target_place(now, site("LATITUDE"), site("LONGITUDE"), site("ELEVATION"), ra + shift_ra, dec + shift_dec);
    }
    const std::pair<const char *, double> values[] = {
        {"RA_JNOW", p.ra_jnow}, {"DEC_JNOW", p.dec_jnow}, {"ALT", p.alt}, {"AZ", p.az}, {"AIRMASS", p.airmass},
        {"HA", p.ha}, {"RISE", p.rise}, {"TRANSIT", p.transit}, {"SET", p.set}, {"TIME_TO_TRANSIT", p.time_to_transit},
        {"PARALLACTIC_ANGLE", p.parallactic_angle}, {"DEROTATION_RATE", p.derotation_rate}};
    for (const auto &[item, v] : values) set_number(display_, item, v);
    // Cached for check_limits, which runs right after in tick().
    ha_ = p.ha;
    update(display_, INDIGO_OK_STATE);
  }

  void check_limits() {
    // Without a mount or its park property nothing is checked and limit_hit_ keeps its value.
    if (selected(kMount).empty() || !has_mirror(kMount, "MOUNT_PARK")) return;
    bool parked = false;
    read_mirror(kMount, "MOUNT_PARK", [&](const indigo_property *p) {
      for (int i = 0; i < p->count; ++i)
        if (std::strcmp(p->items[i].name, "PARKED") == 0) parked = p->items[i].sw.value;
    });
    // Parked or parking clears the latch, so an unpark while a limit still holds parks again.
    if (parked || mirror_state(kMount, "MOUNT_PARK") == INDIGO_BUSY_STATE) {
      limit_hit_ = false;
      return;
    }
    std::string why;
    const double ha_limit = number(limits_, "HA_TRACKING");
    // ha_ runs from -12 to 12 h; a limit of 0.5 h is reached half an hour past the meridian.
    if (on(features_, "ENABLE_HA_LIMIT") && ha_limit < 24 && ha_ >= ha_limit) why = "hour angle limit reached";
    const double time_limit = number(limits_, "LOCAL_TIME");
    if (on(features_, "ENABLE_TIME_LIMIT") && time_limit != 12) {
      const time_t now = time(nullptr);
      struct tm tm {};
      localtime_r(&now, &tm);
      // Fractional local hours: 22:30:00 gives 22.5.
      const double hours = tm.tm_hour + tm.tm_min / 60.0 + tm.tm_sec / 3600.0;
      // The limit lies in the night: after it and before noon means it has passed.
      const bool morning_limit = time_limit < 12;
      // A limit of 5 counts as passed from 05:00 until noon; a limit of 22 counts from 22:00
      // through midnight until noon, so 03:00 passes and 13:00 does not.
      const bool passed = morning_limit ? hours >= time_limit && hours < 12 : hours >= time_limit || hours < 12;
      if (passed) why = "local time limit reached";
    }
    if (why.empty()) {
      // Clearing the latch lets the next crossing park again.
      limit_hit_ = false;
      return;
    }
    // Latched from the park request until the mount reports it, so one crossing sends one park
    // rather than one per tick.
    if (limit_hit_) return;  // asked once; the user may unpark again
    limit_hit_ = true;
    message("Parking the mount: %s", why.c_str());
    abort_related();
    send_switch(kMount, "MOUNT_PARK", "PARKED");
  }

  // Every related agent whose name starts with the prefix gets ABORT, for each item switched on.
  void abort_related() {
    for (auto [item, prefix] : {std::pair{"IMAGER", "Imager Agent"}, {"GUIDER", "Guider Agent"}})
      if (on(abort_related_, item))
        for (const std::string &agent : related_agents(prefix)) send_switch_to(agent, "AGENT_ABORT_PROCESS", "ABORT");
  }

  // Site from the chosen source, when that source is the one asked for.
  void pull_site(int list) {
    // Indexed by list: kMount, kDome and kGps are 0, 1 and 2.
    static const char *const items[] = {"MOUNT", "DOME", "GPS"};
    if (!on(source_, items[list])) return;
    const std::string dev = selected(list);
    if (dev.empty()) return;
    // Items the device lacks stay 0.
    double lat = 0, lon = 0, elev = 0;
    bool got = read_device(dev, "GEOGRAPHIC_COORDINATES", [&](const indigo_property *p) {
      for (int i = 0; i < p->count; ++i) {
        const auto &it = p->items[i];
        if (!std::strcmp(it.name, "LATITUDE")) lat = it.number.value;
        else if (!std::strcmp(it.name, "LONGITUDE")) lon = it.number.value;
        else if (!std::strcmp(it.name, "ELEVATION")) elev = it.number.value;
      }
    });
    // A device without GEOGRAPHIC_COORDINATES changes nothing.
    if (!got) return;
    set_number(site_, "LATITUDE", lat);
    set_number(site_, "LONGITUDE", lon);
    set_number(site_, "ELEVATION", elev);
    update(site_, INDIGO_OK_STATE);
    refresh_display();
    // A site from the dome or GPS is passed on; one from the mount is not pushed from here.
    if (list != kMount) push_site();
  }

  // Passes the site on to the mount and the dome when it differs by more than the threshold.
  void push_site() {
    const double threshold = number(limits_, "COORDINATES_PROPAGATE_THESHOLD");
    const double lat = site("LATITUDE"), lon = site("LONGITUDE"), elev = site("ELEVATION");
    for (int list : {kMount, kDome}) {
      const std::string dev = selected(list);
      if (dev.empty()) continue;
      // A device without the property yields 1e9, beyond any threshold, so it is sent the site.
      const double dlat = device_number(dev, "GEOGRAPHIC_COORDINATES", "LATITUDE", 1e9) - lat;
      // Wrapped to ±180: 359.9 against -0.1 counts as equal. Elevation is not compared but goes
      // along when the site is sent.
      const double dlon = std::remainder(device_number(dev, "GEOGRAPHIC_COORDINATES", "LONGITUDE", 1e9) - lon, 360);
      if (std::fabs(dlat) <= threshold && std::fabs(dlon) <= threshold) continue;
      send_numbers_to(dev, "GEOGRAPHIC_COORDINATES", {{"LATITUDE", lat}, {"LONGITUDE", lon}, {"ELEVATION", elev}});
    }
  }

  void push_time() {
    const time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    char utc[32];
    // UTC as year-month-day, T, then hour:minute:second, with no zone suffix.
    strftime(utc, sizeof utc, "%Y-%m-%dT%H:%M:%S", &tm);
    struct tm local {};
    localtime_r(&now, &local);
    // tm_gmtoff is seconds east of UTC; integer division keeps whole hours, so 7200 gives "2" and
    // 19800 gives "5".
    const std::string offset = std::to_string(local.tm_gmtoff / 3600);
    for (auto [item, list] : {std::pair{"MOUNT", kMount}, {"DOME", kDome}}) {
      const std::string dev = selected(list);
      if (dev.empty() || !on(host_time_, item)) continue;
      const char *names[] = {"TIME", "OFFSET"};
      const char *values[] = {utc, offset.c_str()};
      indigo_change_text_property(client(), dev.c_str(), "UTC_TIME", 2, names, values);
    }
  }

  indigo_property *site_, *source_, *host_time_, *limits_, *features_, *target_, *start_, *abort_, *display_, *fov_,
      *derotation_, *abort_related_;
  // Last hour angle from refresh_display; 0 until the first refresh.
  double ha_ = 0;
  // was_slewing_ holds the previous BUSY state of the mount's coordinates for edge detection;
  // limit_hit_ latches a pending limit park.
  bool was_slewing_ = false, limit_hit_ = false;
};

}  // namespace velmora::agent

VELMORA_DRIVER_ENTRY(indigo_agent_mount, "Mount Agent", velmora::device::make_devices<velmora::agent::MountAgent>)
