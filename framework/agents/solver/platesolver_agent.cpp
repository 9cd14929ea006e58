/*
 * Plate-solves frames and uses the solutions to sync, centre and goto the mount and to measure its
 * polar axis. Requests arrive through on_agent_change, which stores settings or calls start();
 * start() runs one process at a time on the process_ thread, which executes run() and dispatches
 * on the Step. Frames come either as an upload into AGENT_PLATESOLVER_IMAGE or from a related
 * imager agent through on_foreign, which numbers them under frame_mutex_ so that capture() can
 * wait for one newer than its own request. The mount is driven through the related mount agent:
 * first MOUNT_ON_COORDINATES_SET, then MOUNT_EQUATORIAL_COORDINATES, then the worker waits on
 * their state, while running_, abort_, capturing_, moving_ and mount_busy_ are shared between the
 * request side and the worker. Polar alignment works on vectors in a horizon frame built by the
 * helpers below.
 */
#include "indigo/agent/platesolver_agent.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include "indigo/indigo_novas.h"

namespace velmora::agent {

namespace {

constexpr double kDeg = M_PI / 180;
// One turn per sidereal day of 86164.0905 s, about 7.292e-5 rad/s; the polar code turns vectors
// about the axis by this rate times elapsed seconds.
constexpr double kSiderealRate = 2 * M_PI / 86164.0905;  // rad/s
// 10 arcseconds, about 0.00278 degrees; run_center stops once a solved centre is closer than this
// to the target.
constexpr double kCenterTolerance = 10.0 / 3600;        // degrees: centred closer than this
constexpr int kCenterAttempts = 5;
// Past this many degrees the three-frame measurement is published but not kept valid, so a
// recalculation is refused.
constexpr double kMaxPolarError = 5;                     // degrees: larger is no polar alignment

// Published as the STATE number of AGENT_PLATESOLVER_WCS while a process runs; run() resets it to
// kIdle at the end.
enum WcsState { kIdle, kWaiting, kSolving, kSyncing, kCentering, kGoto };
// Published as STATE of AGENT_PLATESOLVER_PA_STATE; run_polar computes kPaRef1 + i for the i-th
// frame, so the three kPaRef values must stay consecutive.
enum PaState { kPaIdle, kPaStart, kPaRef1, kPaRef2, kPaRef3, kPaRecalculate, kPaInProgress };

// Fractional Unix seconds, so frame times and tracking turns keep sub-second precision.
double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// rfind at position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// Angular distance, degrees.
double separation(double ra1_h, double dec1, double ra2_h, double dec2) {
  // RA in hours becomes degrees by times 15, then radians.
  const double a1 = ra1_h * 15 * kDeg, a2 = ra2_h * 15 * kDeg, d1 = dec1 * kDeg, d2 = dec2 * kDeg;
  const double c = std::sin(d1) * std::sin(d2) + std::cos(d1) * std::cos(d2) * std::cos(a1 - a2);
  // Spherical law of cosines; the clamp keeps rounding just beyond ±1 from giving NaN in acos.
  // Example: equal RA, Dec 10 and 11 gives 1 degree.
  return std::acos(std::clamp(c, -1.0, 1.0)) / kDeg;
}

// The double fmod maps negatives into range: -1 gives 23, and 25 gives 1.
double wrap24(double h) { return std::fmod(std::fmod(h, 24) + 24, 24); }

// ---------------------------------------------------------------------------------------------
// Horizon-frame vectors for polar alignment: x north, y east, z up.

struct Vec {
  double x = 0, y = 0, z = 0;
  Vec operator-(const Vec &o) const { return {x - o.x, y - o.y, z - o.z}; }
  Vec operator+(const Vec &o) const { return {x + o.x, y + o.y, z + o.z}; }
  Vec operator*(double k) const { return {x * k, y * k, z * k}; }
  double dot(const Vec &o) const { return x * o.x + y * o.y + z * o.z; }
  Vec cross(const Vec &o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
  double norm() const { return std::sqrt(dot(*this)); }
  // Divides by the length, so it needs a nonzero vector; run_polar checks the cross product's
  // length before calling it.
  Vec unit() const { return *this * (1 / norm()); }
};

Vec from_altaz(double alt, double az) {
  // Azimuth is measured from north towards east: alt 0, az 90 gives (0, 1, 0); alt 90 gives (0, 0,
  // 1).
  return {std::cos(alt * kDeg) * std::cos(az * kDeg), std::cos(alt * kDeg) * std::sin(az * kDeg), std::sin(alt * kDeg)};
}
void to_altaz(const Vec &v, double &alt, double &az) {
  // Dividing by the length lets non-unit vectors through; azimuth is wrapped into 0 to 360.
  alt = std::asin(std::clamp(v.z / v.norm(), -1.0, 1.0)) / kDeg;
  az = std::fmod(std::atan2(v.y, v.x) / kDeg + 360, 360);
}

// Rotation of v about the unit axis a by angle (radians).
Vec rotate(const Vec &v, const Vec &a, double angle) {
  // Rodrigues' rotation formula; a has to be a unit vector, and a positive angle turns
  // right-handed about it.
  return v * std::cos(angle) + a.cross(v) * std::sin(angle) + a * (a.dot(v) * (1 - std::cos(angle)));
}

// The mount turned by its adjusters: the altitude knob tilts it about the east-west line so that
// its pole rises by `dalt`, the azimuth knob turns it about the zenith by `daz` (degrees, east +).
Vec knobs(const Vec &v, double dalt, double daz, bool north) {
  // h flips the tilt for the south, so the pole rises in both hemispheres. North, lat 50: the pole
  // (cos 50, 0, sin 50) with dalt 1 becomes (cos 51, 0, sin 51); south, the pole at az 180 rises
  // the same way.
  const double h = north ? 1 : -1, a = dalt * kDeg, z = daz * kDeg;
  Vec t{v.x * std::cos(a) - h * v.z * std::sin(a), v.y, h * v.x * std::sin(a) + v.z * std::cos(a)};
  // Rotation about the zenith from north towards east, so a positive daz adds to azimuth.
  return {t.x * std::cos(z) - t.y * std::sin(z), t.x * std::sin(z) + t.y * std::cos(z), t.z};
}

// Atmospheric refraction (Bennett), degrees, for an apparent altitude in degrees.
double refraction(double alt) {
  // Below -1 degree no refraction is added.
  if (alt < -1) return 0;
  // Bennett gives arcminutes, hence the /60. At alt 0: 7.31/4.4 = 1.661, 1/tan(1.661 degrees) is
  // about 34.5', so about 0.575 degrees.
  return 1 / std::tan((alt + 7.31 / (alt + 4.4)) * kDeg) / 60;
}

// Degrees and metres as read from the mount agent's GEOGRAPHIC_COORDINATES.
struct Site {
  double lat = 0, lon = 0, elev = 0;
};

// Where a J2000 place is seen at a (fractional) Unix time: apparent place, then horizon; the
// telescope points higher by the refraction when that is to be compensated.
Vec horizon_vector(double ra_h, double dec, double when, const Site &s, bool refract) {
  // The place is computed for the whole second, then corrected for the fraction below.
  const time_t t = time_t(std::floor(when));
  indigo_topo_star_at(t, s.lat, s.lon, s.elev, 0, 0, 0, 0, &ra_h, &dec);
  // Lowering RA by the fraction of the second in sidereal hours advances the hour angle as time
  // would; 0.5 s takes about 0.000139 h off.
  ra_h -= (when - double(t)) * 1.00273790935 / 3600;  // the sky turns on within the second
  double alt, az;
  indigo_eq2hor(&t, s.lat, s.lon, s.elev, ra_h, dec, &alt, &az);
  if (refract) alt += refraction(alt);
  return from_altaz(alt, az);
}

// Inverse of the above for small corrections: the J2000 place seen at v, found by moving a
// first guess until it is seen there.
void horizon_to_j2000(const Vec &v, double ra_guess, double dec_guess, double when, const Site &s, bool refract,
                      double &ra_h, double &dec) {
  // Newton iteration from the guess: six steps with a numeric Jacobian.
  ra_h = ra_guess, dec = dec_guess;
  double alt_t, az_t;
  to_altaz(v, alt_t, az_t);
  for (int i = 0; i < 6; ++i) {
    double alt, az;
    to_altaz(horizon_vector(ra_h, dec, when, s, refract), alt, az);
    // 1e-4 degrees in Dec and 1e-4/15 hours in RA, the same angle on the sky.
    const double h = 1e-4;
    double alt_r, az_r, alt_d, az_d;
    to_altaz(horizon_vector(ra_h + h / 15, dec, when, s, refract), alt_r, az_r);
    to_altaz(horizon_vector(ra_h, dec + h, when, s, refract), alt_d, az_d);
    const double ca = std::cos(alt * kDeg);
    const double j11 = (alt_r - alt) / h, j12 = (alt_d - alt) / h;
    // Azimuth differences are wrapped by remainder and scaled by cos(alt), so both residual rows
    // are true angles and a step across az 0/360 is small.
    const double j21 = std::remainder(az_r - az, 360) * ca / h, j22 = std::remainder(az_d - az, 360) * ca / h;
    const double r1 = alt_t - alt, r2 = std::remainder(az_t - az, 360) * ca;
    const double det = j11 * j22 - j12 * j21;
    // Near the zenith cos(alt) goes to 0 and so does det; the iteration stops with the last
    // estimate.
    if (std::fabs(det) < 1e-12) return;
    // Cramer's rule for the 2x2 step; the RA step is turned back from degrees into hours.
    ra_h = wrap24(ra_h + (j22 * r1 - j12 * r2) / det / 15);
    dec = std::clamp(dec + (-j21 * r1 + j11 * r2) / det, -90.0, 90.0);
  }
}

// The J2000 place whose apparent place now is (ra_h, dec): the shift barely changes nearby.
void apparent_to_j2000(double &ra_h, double &dec, double when, const Site &s) {
  const time_t t = time_t(std::floor(when));
  // Fixed-point iteration: each pass moves the guess by how far its apparent place still is from
  // the wanted one, which converges because the shift barely changes over that distance.
  const double ra_t = ra_h, dec_t = dec;
  for (int i = 0; i < 4; ++i) {
    double r = ra_h, d = dec;
    indigo_topo_star_at(t, s.lat, s.lon, s.elev, 0, 0, 0, 0, &r, &d);
    // remainder keeps the RA step short across 0/24: wanted 23.99 h against 0.01 h gives -0.02 h.
    ra_h = wrap24(ra_h + std::remainder(ra_t - r, 24));
    dec = std::clamp(dec + dec_t - d, -90.0, 90.0);
  }
}

// Which way the sky turns about the pole in these coordinates (+1 or -1).
double sidereal_sense(const Site &s) {
  // Which sign makes rotate() follow the sky in the frame that horizon_vector produces, found by
  // test rather than by rule.
  const double t = unix_now();
  const Vec pole = from_altaz(std::fabs(s.lat), s.lat >= 0 ? 0 : 180);
  // A point on the equator at RA 2 h, placed now and 600 s later.
  const Vec a = horizon_vector(2, 0, t, s, false), b = horizon_vector(2, 0, t + 600, s, false);
  const Vec plus = rotate(a, pole, kSiderealRate * 600), minus = rotate(a, pole, -kSiderealRate * 600);
  // Whichever turn by ±600 s of sidereal rate lands nearer the later place gives the sign.
  return (plus - b).norm() < (minus - b).norm() ? 1 : -1;
}

// Copies between Vec and the three-double arrays kept in PolarShot::v and polar_.axis.
Vec vec(const double *a) { return {a[0], a[1], a[2]}; }
void store(const Vec &v, double *a) { a[0] = v.x, a[1] = v.y, a[2] = v.z; }

}  // namespace

// Each property's items are read by name elsewhere; defaults such as RADIUS 0 (anywhere) and SCALE
// 0 (from the camera, see current_hints) are special values.
PlateSolverAgent::PlateSolverAgent(std::string name, std::string driver) : FilterAgent(std::move(name), std::move(driver)) {
  add_related_agents();
  const char *g = "Plate solver";
  hints_ = add_number("AGENT_PLATESOLVER_HINTS", g, "Hints", INDIGO_RW_PERM,
                      {{"RADIUS", "Search radius (\xC2\xB0, 0 = anywhere)", 0, 180, 1, 0, "%g"},
                       {"RA", "RA (h)", 0, 24, 0, 0, "%12.6m"},
                       {"DEC", "Dec (\xC2\xB0)", -90, 90, 0, 0, "%12.6m"},
                       {"EPOCH", "Epoch (0 = JNow)", 0, 2050, 0, 2000, "%g"},
                       {"SCALE", "Pixel scale (\xC2\xB0/px, 0 = from the camera)", 0, 5, 0.0001, 0, "%g"},
                       {"PARITY", "Parity (-1, 0 = either, 1)", -1, 1, 1, 0, "%g"},
                       {"DOWNSAMPLE", "Downsample", 1, 16, 1, 2, "%g"},
                       {"DEPTH", "Depth (0 = the solver's choice)", 0, 1000, 1, 0, "%g"},
                       {"CPULIMIT", "CPU time limit (s)", 1, 3600, 1, 180, "%g"}},
                      true);
  wcs_ = add_number("AGENT_PLATESOLVER_WCS", g, "WCS solution", INDIGO_RO_PERM,
                    {{"STATE", "State", 0, 5, 1, 0, "%g"},
                     {"RA", "Frame centre RA (h)", 0, 24, 0, 0, "%12.6m"},
                     {"DEC", "Frame centre Dec (\xC2\xB0)", -90, 90, 0, 0, "%12.6m"},
                     {"EPOCH", "Epoch", 0, 2050, 0, 2000, "%g"},
                     {"ANGLE", "Angle (\xC2\xB0, east of north)", -360, 360, 0, 0, "%.4f"},
                     {"WIDTH", "Frame width (\xC2\xB0)", 0, 360, 0, 0, "%.4f"},
                     {"HEIGHT", "Frame height (\xC2\xB0)", 0, 360, 0, 0, "%.4f"},
                     {"SCALE", "Pixel scale (\xC2\xB0/px)", 0, 5, 0, 0, "%.8f"},
                     {"PARITY", "Parity", -1, 1, 1, 0, "%g"},
                     {"INDEX", "Index used", 0, 10000, 1, 0, "%g"}},
                    true);
  // start() looks up the item to light by int(step) in a name array listed in this same order.
  start_ = add_switch("AGENT_START_PROCESS", g, "Start process", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                      {{"SOLVE", "Solve", false},
                       {"SYNC", "Solve and sync", false},
                       {"CENTER", "Solve, sync and centre", false},
                       {"PRECISE_GOTO", "Precise goto", false},
                       {"CALCULATE_PA_ERROR", "Calculate polar error", false},
                       {"RECALCULATE_PA_ERROR", "Recalculate polar error", false}},
                      true);
  abort_prop_ = add_switch("AGENT_ABORT_PROCESS", g, "Abort process", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                           {{"ABORT", "Abort", false}}, true);
  // Applies once to the next image that arrives: setting it arms the agent, and step_for_mode
  // disarms it.
  sync_mode_ = add_switch("AGENT_PLATESOLVER_SYNC", g, "After the next image is solved", INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE,
                          {{"DISABLED", "Nothing more", true},
                           {"SYNC", "Sync", false},
                           {"CENTER", "Sync and centre", false},
                           {"CALCULATE_PA_ERROR", "Calculate polar error", false},
                           {"RECALCULATE_PA_ERROR", "Recalculate polar error", false}},
                          true);
  // Handled exactly like AGENT_ABORT_PROCESS.
  old_abort_ = add_switch("AGENT_PLATESOLVER_ABORT", g, "Abort", INDIGO_RW_PERM, INDIGO_AT_MOST_ONE_RULE,
                          {{"ABORT", "Abort", false}}, true);
  exposure_ = add_number("AGENT_PLATESOLVER_EXPOSURE", g, "Exposure", INDIGO_RW_PERM,
                         {{"EXPOSURE", "Exposure (s)", 0, 3600, 0.001, 1, "%g"}}, true);
  goto_ = add_number("AGENT_PLATESOLVER_GOTO_SETTINGS", g, "Precise goto target (J2000)", INDIGO_RW_PERM,
                     {{"RA", "RA (h)", 0, 24, 0, 0, "%12.6m"}, {"DEC", "Dec (\xC2\xB0)", -90, 90, 0, 0, "%12.6m"}}, true);
  settle_ = add_number("AGENT_PLATESOLVER_MOUNT_SETTLE_TIME", g, "Mount settle time", INDIGO_RW_PERM,
                       {{"SETTLE_TIME", "Settle time (s)", 0, 600, 0.1, 1, "%g"}}, true);
  // When enabled every finished frame of the imager agent starts a process, except while one is
  // running.
  solve_images_ = add_switch("AGENT_PLATESOLVER_SOLVE_IMAGES", g, "Solve every image of the imager agent", INDIGO_RW_PERM,
                             INDIGO_ONE_OF_MANY_RULE, {{"ENABLED", "Enabled", false}, {"DISABLED", "Disabled", true}}, true);
  pa_settings_ = add_number("AGENT_PLATESOLVER_PA_SETTINGS", g, "Polar alignment settings", INDIGO_RW_PERM,
                            {{"EXPOSURE", "Exposure (s)", 0, 3600, 0.001, 1, "%g"},
                             {"HA_MOVE", "Hour angle move (\xC2\xB0)", -60, 60, 1, 20, "%g"},
                             {"COMPENSATE_REFRACTION", "Compensate refraction (1 = yes)", 0, 1, 1, 0, "%g"}},
                            true);
  pa_state_ = add_number("AGENT_PLATESOLVER_PA_STATE", g, "Polar alignment", INDIGO_RO_PERM,
                         {{"STATE", "State", 0, 6, 1, 0, "%g"},
                          {"DEC_DRIFT_2", "Dec drift, 2nd frame (\")", -1e6, 1e6, 0, 0, "%.2f"},
                          {"DEC_DRIFT_3", "Dec drift, 3rd frame (\")", -1e6, 1e6, 0, 0, "%.2f"},
                          {"TARGET_RA", "Aligned, last frame at RA (h)", 0, 24, 0, 0, "%12.6m"},
                          {"TARGET_DEC", "Aligned, last frame at Dec (\xC2\xB0)", -90, 90, 0, 0, "%12.6m"},
                          {"CURRENT_RA", "Last frame at RA (h)", 0, 24, 0, 0, "%12.6m"},
                          {"CURRENT_DEC", "Last frame at Dec (\xC2\xB0)", -90, 90, 0, 0, "%12.6m"},
                          {"ALT_POLAR_ERROR", "Altitude error (\xC2\xB0, axis above the pole +)", -90, 90, 0, 0, "%12.6m"},
                          {"AZ_POLAR_ERROR", "Azimuth error (\xC2\xB0, axis east of the pole +)", -180, 180, 0, 0, "%12.6m"},
                          {"POLAR_ERROR", "Polar error (\xC2\xB0)", 0, 180, 0, 0, "%12.6m"},
                          {"ALT_CORRECTION_UP", "Turn the altitude knob up (1) or down (0)", 0, 1, 1, 0, "%g"},
                          {"AZ_CORRECTION_CW", "Turn azimuth clockwise seen from above (1) or anticlockwise (0)", 0, 1, 1, 0, "%g"}},
                         true);
  image_ = add_blob("AGENT_PLATESOLVER_IMAGE", g, "Image to solve", {"IMAGE"}, true);
  // Clients may only upload into this blob; nothing is ever published in it.
  image_->perm = INDIGO_WO_PERM;
}

PlateSolverAgent::~PlateSolverAgent() { detach(); }

// An unavailable solver does not fail attach: the reason is set as an alert on the WCS property
// and sent as a message.
indigo_result PlateSolverAgent::attach() {
  indigo_result r = FilterAgent::attach();
  if (r == INDIGO_OK) {
    if (std::string why = unavailable(); !why.empty()) {
      update(wcs_, INDIGO_ALERT_STATE, "%s", why.c_str());
      message("%s", why.c_str());
    }
  }
  return r;
}

indigo_result PlateSolverAgent::detach() {
  // Raising abort_ and notifying ends the worker's waits, and the join makes sure it is done
  // before the base class detaches the properties it uses.
  abort_ = true;
  notify();
  if (process_.joinable()) process_.join();
  return FilterAgent::detach();
}

// ---------------------------------------------------------------------------------------------
// Requests (worker).

bool PlateSolverAgent::on_agent_change(indigo_client *client, Request req) {
  // Solver-specific options are offered to on_solver_change first.
  if (on_solver_change(client, req)) return true;
  for (indigo_property *p : {hints_, exposure_, goto_, settle_, pa_settings_})
    if (is(req, p)) {
      // Numbers that fail accept_numbers leave the property as it was.
      if (accept_numbers(p, req)) update(p, INDIGO_OK_STATE);
      return true;
    }
  if (is(req, solve_images_)) {
    accept_switches(solve_images_, req);
    update(solve_images_, INDIGO_OK_STATE);
    return true;
  }
  if (is(req, sync_mode_)) {
    // The mode applies to the next image that arrives (an upload or the imager agent's frame).
    accept_switches(sync_mode_, req);
    armed_ = true;
    update(sync_mode_, INDIGO_OK_STATE);
    return true;
  }
  if (is(req, start_)) {
    static const std::pair<const char *, Step> steps[] = {
        {"SOLVE", Step::Solve},           {"SYNC", Step::Sync},
        {"CENTER", Step::Center},         {"PRECISE_GOTO", Step::PreciseGoto},
        {"CALCULATE_PA_ERROR", Step::CalculatePa}, {"RECALCULATE_PA_ERROR", Step::RecalculatePa}};
    // The first lit item in this order starts; if none is lit nothing happens.
    for (const auto &[item, step] : steps)
      if (const indigo_item *it = item_of(req, item); it && it->sw.value) {
        start(step);
        break;
      }
    return true;
  }
  if (is(req, abort_prop_) || is(req, old_abort_)) {
    indigo_property *p = is(req, abort_prop_) ? abort_prop_ : old_abort_;
    const indigo_item *it = item_of(req, "ABORT");
    // Only acts while a process runs; the imager exposure and the mount slew are aborted only when
    // the worker is in that phase.
    if (it && it->sw.value && running_) {
      abort_ = true;
      notify();
      if (capturing_) {
        const std::string imager = imager_agent();
        if (!imager.empty()) send_switch_to(imager, "CCD_ABORT_EXPOSURE", "ABORT_EXPOSURE");
      }
      if (moving_) {
        const std::string mount = mount_agent();
        if (!mount.empty()) send_switch_to(mount, "MOUNT_ABORT_MOTION", "ABORT_MOTION");
      }
    }
    // The switch is always reset so that ABORT acts as a button.
    set_switch(p, "ABORT", false);
    update(p, INDIGO_OK_STATE);
    return true;
  }
  if (is(req, image_)) {
    const indigo_item *it = item_of(req, "IMAGE");
    Frame f;
    if (it && it->blob.value && it->blob.size > 0) {
      auto *d = static_cast<const uint8_t *>(it->blob.value);
      // The bytes are copied into a shared buffer, since the request's blob does not outlive this
      // call; the time is when the upload arrived.
      f.bytes = std::make_shared<std::vector<uint8_t>>(d, d + it->blob.size);
      f.format = it->blob.format;
      f.time = unix_now();
    }
    if (!f.bytes) {
      update(image_, INDIGO_ALERT_STATE, "No image bytes uploaded");
      return true;
    }
    update(image_, INDIGO_OK_STATE);
    // An upload always starts a process, using and disarming whatever sync mode is set.
    start(step_for_mode(), std::move(f));
    return true;
  }
  return false;
}

PlateSolverAgent::Step PlateSolverAgent::step_for_mode() {
  // Disarms whatever it returns; with DISABLED lit it gives a plain Solve.
  armed_ = false;
  if (on(sync_mode_, "SYNC")) return Step::Sync;
  if (on(sync_mode_, "CENTER")) return Step::Center;
  if (on(sync_mode_, "CALCULATE_PA_ERROR")) return Step::CalculatePa;
  if (on(sync_mode_, "RECALCULATE_PA_ERROR")) return Step::RecalculatePa;
  return Step::Solve;
}

// The related imager agents' images and the related mount agents' coordinates.
bool PlateSolverAgent::wants_foreign(const std::string &device, const char *name, const std::vector<std::string> &) const {
  // Only the images of imager agents and the coordinates of mount agents are asked for; on_foreign
  // further checks that the agent is related.
  if (starts_with(device, "Imager Agent")) return std::strcmp(name, "CCD_IMAGE") == 0;
  if (starts_with(device, "Mount Agent")) return std::strcmp(name, "MOUNT_EQUATORIAL_COORDINATES") == 0;
  return false;
}

void PlateSolverAgent::on_foreign(const Snapshot &snap, bool define) {
  const std::string dev = snap.p->device;
  if (!related_agent(dev)) return;
  if (std::strcmp(snap.p->name, "MOUNT_EQUATORIAL_COORDINATES") == 0) {
    // Each BUSY update counts up, which lets slew_mount tell that a slew actually started after
    // its request.
    if (snap.p->state == INDIGO_BUSY_STATE) ++mount_busy_;
    follow_mount(snap);
    return;
  }
  // Only finished (OK) updates with bytes count as frames.
  if (define || snap.p->state != INDIGO_OK_STATE || snap.blobs.empty() || !snap.blobs[0] || snap.blobs[0]->empty()) return;
  Frame f;
  f.bytes = snap.blobs[0];
  f.format = snap.p->items[0].blob.format;
  // Taken as mid-exposure: a 10 s exposure arriving now is timed 5 s back; exposing_ is 0 outside
  // capture(), so other frames get their arrival time.
  f.time = unix_now() - exposing_ / 2;
  {
    std::lock_guard g(frame_mutex_);
    // The serial rises by one per frame, which capture() compares against its starting value.
    f.serial = ++frame_serial_;
    last_ = f;
  }
  // Frames the agent asked for belong to its process; others are solved when asked to.
  if (running_) return;
  if (armed_ || on(solve_images_, "ENABLED")) start(step_for_mode(), std::move(f));
}

// Hints follow where the related mount points, whenever it moves.
void PlateSolverAgent::follow_mount(const Snapshot &snap) {
  // Out-of-range sentinels mark an item that is missing, and the update is then ignored.
  double ra = -1, dec = -100;
  for (int i = 0; i < snap.p->count; ++i) {
    if (!std::strcmp(snap.p->items[i].name, "RA")) ra = snap.p->items[i].number.value;
    else if (!std::strcmp(snap.p->items[i].name, "DEC")) dec = snap.p->items[i].number.value;
  }
  if (ra < 0 || dec < -90) return;
  // Unchanged coordinates, within about 1e-7 h and 1e-6 degrees, do not rewrite the hints on each
  // repeated update.
  if (std::fabs(ra - mount_ra_) < 1e-7 && std::fabs(dec - mount_dec_) < 1e-6) return;
  mount_ra_ = ra, mount_dec_ = dec;
  set_number(hints_, "RA", ra);
  set_number(hints_, "DEC", dec);
  update(hints_);
}

// ---------------------------------------------------------------------------------------------
// Processes.

bool PlateSolverAgent::start(Step step, Frame uploaded) {
  if (running_) {
    message("%s: a process is running already", name().c_str());
    update(start_, "A process is running already");
    return false;
  }
  // A finished worker still has to be joined before process_ is assigned, as assigning to a
  // joinable std::thread terminates the program.
  if (process_.joinable()) process_.join();
  abort_ = false;
  static const char *const items[] = {"SOLVE", "SYNC", "CENTER", "PRECISE_GOTO", "CALCULATE_PA_ERROR", "RECALCULATE_PA_ERROR"};
  {
    // All items are cleared under the property lock, then only the item of this step is lit.
    indigo::property_lock g(start_);
    for (int i = 0; i < start_->count; ++i) start_->items[i].sw.value = false;
  }
  set_switch(start_, items[int(step)]);
  update(start_, INDIGO_BUSY_STATE);
  // Set before the thread starts, so a second start() arriving meanwhile is refused.
  running_ = true;
  // The frame moves into the thread; mutable lets run() take it by move.
  process_ = std::thread([this, step, f = std::move(uploaded)]() mutable { run(step, std::move(f)); });
  return true;
}

void PlateSolverAgent::run(Step step, Frame given) {
  std::string why = unavailable();
  bool ok = false;
  if (why.empty()) {
    // A frame without bytes counts as none, so solve_frame captures one.
    Frame *g = given.bytes ? &given : nullptr;
    switch (step) {
      case Step::Solve: {
        solver::Result r;
        ok = solve_frame(g, r, why);
        break;
      }
      case Step::Sync: {
        solver::Result r;
        if (mount_agent().empty()) why = "No mount agent related";
        else if (solve_frame(g, r, why)) {
          set_wcs_state(kSyncing, INDIGO_BUSY_STATE);
          // The solved centre is J2000; sync_mount converts it for mounts that work in coordinates
          // of date.
          ok = sync_mount(r.wcs.ra_hours, r.wcs.dec_deg, why);
          if (ok) write_fov(r);
        }
        break;
      }
      case Step::Center:
        // Centre aims at the hint place, which follow_mount keeps equal to where the mount last
        // reported.
        ok = run_center(number(hints_, "RA"), number(hints_, "DEC"), g, why);
        break;
      case Step::PreciseGoto: {
        const double ra = number(goto_, "RA"), dec = number(goto_, "DEC");
        if (mount_agent().empty()) {
          why = "No mount agent related";
          break;
        }
        set_wcs_state(kGoto, INDIGO_BUSY_STATE);
        // The slew brings the mount near, then run_center solves fresh frames and corrects until
        // the centre is within tolerance.
        ok = slew_mount(ra, dec, why) && settle() && run_center(ra, dec, nullptr, why);
        break;
      }
      case Step::CalculatePa:
      case Step::RecalculatePa:
        ok = run_polar(step == Step::RecalculatePa, g, why);
        break;
    }
  }
  // A process that still succeeded while abort_ was raised keeps its success.
  if (abort_ && !ok) why = "Aborted";
  {
    indigo::property_lock g(start_);
    for (int i = 0; i < start_->count; ++i) start_->items[i].sw.value = false;
  }
  // These flags and exposure_seconds_ are reset for any outcome, so the next process starts with
  // the camera's normal exposure.
  capturing_ = false;
  moving_ = false;
  exposing_ = 0;
  exposure_seconds_ = 0;
  // A client may start the next process as soon as it sees this one end.
  running_ = false;
  const bool polar = step == Step::CalculatePa || step == Step::RecalculatePa;
  if (!ok) {
    // Failed polar runs also put the polar-alignment state back to idle with the reason.
    if (polar) set_pa_state(kPaIdle, INDIGO_ALERT_STATE, why.c_str());
    set_number(wcs_, "STATE", kIdle);
    update(wcs_, INDIGO_ALERT_STATE, "%s", why.c_str());
    update(start_, INDIGO_ALERT_STATE, "%s", why.c_str());
  } else {
    set_number(wcs_, "STATE", kIdle);
    update(wcs_, INDIGO_OK_STATE);
    update(start_, INDIGO_OK_STATE);
  }
}

std::string PlateSolverAgent::mount_agent() const {
  // With several related mount agents, only the first is used.
  auto v = related_agents("Mount Agent");
  return v.empty() ? std::string() : v.front();
}

std::string PlateSolverAgent::imager_agent() const {
  auto v = related_agents("Imager Agent");
  return v.empty() ? std::string() : v.front();
}

void PlateSolverAgent::set_wcs_state(int value, indigo_property_state state) {
  set_number(wcs_, "STATE", value);
  update(wcs_, state);
}

void PlateSolverAgent::publish_wcs(const solver::Result &r) {
  const auto &w = r.wcs;
  // EPOCH is always published as 2000: solutions are J2000. The BUSY state stays until run() sets
  // the final one.
  const std::pair<const char *, double> values[] = {
      {"RA", w.ra_hours},       {"DEC", w.dec_deg},           {"EPOCH", 2000},        {"ANGLE", w.angle_deg},
      {"WIDTH", w.width_deg},   {"HEIGHT", w.height_deg},     {"SCALE", w.scale_deg_px}, {"PARITY", double(w.parity)},
      {"INDEX", double(w.index)}};
  for (const auto &[item, v] : values) set_number(wcs_, item, v);
  update(wcs_, INDIGO_BUSY_STATE);
}

solver::Hints PlateSolverAgent::current_hints(bool from_camera) const {
  solver::Hints h;
  h.radius_deg = number(hints_, "RADIUS");
  h.ra_hours = number(hints_, "RA");
  h.dec_deg = number(hints_, "DEC");
  // Coordinates of date differ from J2000 by the precession since: search a little wider.
  if (h.radius_deg > 0 && number(hints_, "EPOCH") == 0) h.radius_deg += 0.5;
  h.scale_deg_px = number(hints_, "SCALE");
  h.parity = int(number(hints_, "PARITY"));
  // DOWNSAMPLE is at least 1, even if the property holds less.
  h.downsample = std::max(1, int(number(hints_, "DOWNSAMPLE")));
  h.depth = int(number(hints_, "DEPTH"));
  h.cpu_limit_s = number(hints_, "CPULIMIT");
  h.indexes = chosen_indexes();
  if (h.scale_deg_px <= 0 && from_camera) {
    // The camera's pixel (binned) over the focal length of its lens.
    const std::string imager = imager_agent();
    const double pixel_um = device_number(imager, "CCD_INFO", "PIXEL_SIZE");
    const double bin = std::max(1.0, device_number(imager, "CCD_BIN", "HORIZONTAL", 1));
    const double focal_cm = device_number(imager, "CCD_LENS", "FOCAL_LENGTH");
    // Pixel over focal length in radians, then degrees; micrometres over centimetres is times 1e4.
    // Example: 3.76 um, bin 1, 50 cm gives 7.52e-6 rad, about 4.31e-4 degrees or 1.55 arcseconds
    // per pixel.
    if (pixel_um > 0 && focal_cm > 0) h.scale_deg_px = pixel_um * bin / (focal_cm * 1e4) / kDeg;
  }
  return h;
}

bool PlateSolverAgent::capture(Frame &out, std::string &why) {
  const std::string imager = imager_agent();
  if (imager.empty()) {
    why = "No imager agent related to take a frame";
    return false;
  }
  // A missing CCD_EXPOSURE on the imager agent means no camera is selected there.
  if (!read_device(imager, "CCD_EXPOSURE", [](const indigo_property *) {})) {
    why = imager + " has no camera selected";
    return false;
  }
  // exposure_seconds_ is set by polar alignment; otherwise the ordinary exposure setting is used.
  const double seconds = exposure_seconds_.load() > 0 ? exposure_seconds_.load() : number(exposure_, "EXPOSURE");
  uint64_t before;
  {
    std::lock_guard g(frame_mutex_);
    // Noted before the exposure is sent, so only a frame that arrives after it counts.
    before = frame_serial_;
  }
  set_wcs_state(kWaiting, INDIGO_BUSY_STATE);
  exposing_ = seconds;
  capturing_ = true;
  send_numbers_to(imager, "CCD_EXPOSURE", {{"EXPOSURE", seconds}});
  bool failed = false;
  const bool got = wait_event(
      [&] {
        std::lock_guard g(frame_mutex_);
        if (frame_serial_ > before) return true;
        failed = device_state(imager, "CCD_EXPOSURE") == INDIGO_ALERT_STATE;
        return abort_.load() || failed;
      },
      seconds + 60);
  capturing_ = false;
  std::lock_guard g(frame_mutex_);
  if (frame_serial_ > before) {
    out = last_;
    return true;
  }
  // The reason is chosen in order: abort, then a failed exposure, then an ended wait without a
  // frame, then the timeout.
  why = abort_ ? "Aborted" : failed ? "The exposure failed" : got ? "No image arrived" : "No image arrived in time";
  return false;
}

bool PlateSolverAgent::solve_frame(Frame *given, solver::Result &r, std::string &why, double *when) {
  Frame f;
  if (given && given->bytes) {
    f = *given;
    // Clearing the bytes makes a later call on the same frame capture a new one instead.
    given->bytes.reset();  // a process solves an uploaded or handed frame once; later frames are new
  } else if (!capture(f, why)) {
    return false;
  }
  if (abort_) {
    why = "Aborted";
    return false;
  }
  set_wcs_state(kSolving, INDIGO_BUSY_STATE);
  // Frames of the imager agent come from its camera: its scale is known when no hint says it.
  const bool from_camera = !f.format.empty() && f.serial > 0;
  const solver::Hints h = current_hints(from_camera);
  // abort_ is passed so the solver can stop a long search.
  r = solve_bytes(*f.bytes, f.format, h, &abort_);
  // The frame time is returned even when the solve fails.
  if (when) *when = f.time;
  if (!r.solved()) {
    why = r.message.empty() ? "No solution" : r.message;
    return false;
  }
  publish_wcs(r);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The mount, through the related mount agent.

bool PlateSolverAgent::sync_mount(double ra, double dec, std::string &why) {
  const std::string m = mount_agent();
  if (m.empty()) {
    why = "No mount agent related";
    return false;
  }
  // Conversion happens only for mounts at epoch 0, on the local copies.
  to_mount_epoch(m, ra, dec);
  send_switch_to(m, "MOUNT_ON_COORDINATES_SET", "SYNC");
  send_numbers_to(m, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", dec}});
  const bool done = wait_event(
      [&] {
        // Done when the mount is no longer BUSY and reports within 1 arcsecond of the sync place,
        // or when aborted; 15 s at most.
        return abort_.load() || (device_state(m, "MOUNT_EQUATORIAL_COORDINATES") != INDIGO_BUSY_STATE &&
                                 separation(device_number(m, "MOUNT_EQUATORIAL_COORDINATES", "RA"),
                                            device_number(m, "MOUNT_EQUATORIAL_COORDINATES", "DEC"), ra, dec) < 1.0 / 3600);
      },
      15);
  // TRACK is restored for any outcome, so later coordinates slew the mount rather than sync it.
  send_switch_to(m, "MOUNT_ON_COORDINATES_SET", "TRACK");
  // An abort returns without a reason; run() then reports Aborted.
  if (abort_) return false;
  if (!done) why = "The mount did not take the sync";
  return done;
}

bool PlateSolverAgent::slew_mount(double ra, double dec, std::string &why, bool convert) {
  const std::string m = mount_agent();
  if (m.empty()) {
    why = "No mount agent related";
    return false;
  }
  if (convert) to_mount_epoch(m, ra, dec);
  // Compared in the wait: a rise above this means a BUSY update came after the request.
  const uint64_t busy0 = mount_busy_;
  moving_ = true;
  send_switch_to(m, "MOUNT_ON_COORDINATES_SET", "TRACK");
  send_numbers_to(m, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", dec}});
  bool failed = false;
  // Done when the mount says so after moving, or when it is there already.
  const bool done = wait_event(
      [&] {
        if (abort_) return true;
        const indigo_property_state st = device_state(m, "MOUNT_EQUATORIAL_COORDINATES");
        // ALERT before any BUSY is a refusal; an ALERT after a BUSY does not set failed, and the
        // wait then runs on.
        if (st == INDIGO_ALERT_STATE && mount_busy_ == busy0) failed = true;
        if (st != INDIGO_OK_STATE) return failed;
        const double off = separation(device_number(m, "MOUNT_EQUATORIAL_COORDINATES", "RA"),
                                      device_number(m, "MOUNT_EQUATORIAL_COORDINATES", "DEC"), ra, dec);
        // An OK state ends the wait only after a BUSY has been seen, or when the mount already
        // stands within 1 arcsecond, since a mount already there may not go BUSY.
        return mount_busy_ > busy0 || off < 1.0 / 3600;
      },
      600);
  moving_ = false;
  if (abort_) return false;
  if (failed) why = "The mount refused the slew";
  else if (!done) why = "The slew did not end in time";
  return done && !failed;
}

// Mounts that speak coordinates of date get them so.
void PlateSolverAgent::to_mount_epoch(const std::string &mount, double &ra, double &dec) const {
  // A missing MOUNT_EPOCH counts as 2000, leaving the place unchanged; only epoch 0 converts,
  // using the mount's own site.
  if (device_number(mount, "MOUNT_EPOCH", "EPOCH", 2000) != 0) return;
  indigo_topo_star(device_number(mount, "GEOGRAPHIC_COORDINATES", "LATITUDE"),
                   device_number(mount, "GEOGRAPHIC_COORDINATES", "LONGITUDE"),
                   device_number(mount, "GEOGRAPHIC_COORDINATES", "ELEVATION"), 0, 0, 0, 0, &ra, &dec);
}

bool PlateSolverAgent::settle() {
  const double t = number(settle_, "SETTLE_TIME");
  // Waits the full settle time unless aborted earlier.
  if (t > 0) wait_event([&] { return abort_.load(); }, t);
  return !abort_;
}

void PlateSolverAgent::write_fov(const solver::Result &r) {
  const std::string m = mount_agent();
  // Only mount agents that show AGENT_MOUNT_FOV get the field, from angle, width and height of the
  // solution.
  if (m.empty() || !read_device(m, "AGENT_MOUNT_FOV", [](const indigo_property *) {})) return;
  send_numbers_to(m, "AGENT_MOUNT_FOV",
                  {{"ANGLE", r.wcs.angle_deg}, {"WIDTH", r.wcs.width_deg}, {"HEIGHT", r.wcs.height_deg}});
}

// Solve, sync, slew to the target, and again until the frame's centre is on it.
bool PlateSolverAgent::run_center(double ra, double dec, Frame *given, std::string &why) {
  if (mount_agent().empty()) {
    why = "No mount agent related";
    return false;
  }
  // At most kCenterAttempts frames are solved; only the first may be the given frame.
  for (int attempt = 0; attempt < kCenterAttempts; ++attempt) {
    solver::Result r;
    if (!solve_frame(given, r, why)) return false;
    given = nullptr;
    const double off = separation(r.wcs.ra_hours, r.wcs.dec_deg, ra, dec);
    if (off < kCenterTolerance) {
      write_fov(r);
      return true;
    }
    set_wcs_state(kSyncing, INDIGO_BUSY_STATE);
    // Syncing to the solved centre before slewing lets the next slew start from where the mount
    // really points.
    if (!sync_mount(r.wcs.ra_hours, r.wcs.dec_deg, why)) return false;
    set_wcs_state(kCentering, INDIGO_BUSY_STATE);
    if (!slew_mount(ra, dec, why) || !settle()) return false;
  }
  why = "The frame is still off the target after " + std::to_string(kCenterAttempts) + " attempts";
  return false;
}

// ---------------------------------------------------------------------------------------------
// Polar alignment: three frames with two moves in hour angle. The frames' centres lie on a circle
// about the mount's polar axis (in the horizon frame, where that axis stays put), so the axis is
// the normal of their plane. A recalculation takes one frame after the user turned the knobs: the
// turn that carried the last frame there turned the axis too.

void PlateSolverAgent::set_pa_state(int value, indigo_property_state state, const char *why) {
  set_number(pa_state_, "STATE", value);
  // A reason becomes the state's message only when non-empty.
  if (why && *why) update(pa_state_, state, "%s", why);
  else update(pa_state_, state);
}

bool PlateSolverAgent::run_polar(bool recalculate, Frame *given, std::string &why) {
  const std::string m = mount_agent();
  if (m.empty()) {
    why = "No mount agent related";
    return false;
  }
  if (recalculate && !polar_.valid) {
    why = "Calculate the polar error first";
    return false;
  }
  // The site is the related mount agent's, not the mount's own.
  Site site{device_number(m, "GEOGRAPHIC_COORDINATES", "LATITUDE"), device_number(m, "GEOGRAPHIC_COORDINATES", "LONGITUDE"),
            device_number(m, "GEOGRAPHIC_COORDINATES", "ELEVATION")};
  const bool north = site.lat >= 0;
  const bool refract = number(pa_settings_, "COMPENSATE_REFRACTION") > 0.5;
  // The celestial pole in the horizon frame: altitude equal to the latitude's magnitude, due north
  // or due south.
  const Vec pole = from_altaz(std::fabs(site.lat), north ? 0 : 180);
  // capture() uses this exposure until run() resets it after the process.
  exposure_seconds_ = number(pa_settings_, "EXPOSURE");
  auto shoot = [&](Frame *g, PolarShot &s) {
    solver::Result r;
    if (!solve_frame(g, r, why, &s.when)) return false;
    s.ra = r.wcs.ra_hours, s.dec = r.wcs.dec_deg;
    // The horizon vector is stored at the frame's own time, so all shots compare in the fixed
    // horizon frame.
    store(horizon_vector(s.ra, s.dec, s.when, site, refract), s.v);
    return true;
  };
  auto publish = [&](const Vec &axis, const PolarShot &last) {
    double alt, az;
    to_altaz(axis, alt, az);
    // Errors are the axis minus the pole, azimuth wrapped to ±180. North, lat 50, axis at alt
    // 50.2, az 359.7: +0.2 and -0.3, so the knobs go down and clockwise.
    const double e_alt = alt - std::fabs(site.lat), e_az = std::remainder(az - (north ? 0 : 180), 360);
    const double total = std::acos(std::clamp(axis.dot(pole), -1.0, 1.0)) / kDeg;
    // Where the last frame's centre goes when the knobs take the axis to the pole.
    const Vec aligned = knobs(knobs(vec(last.v), 0, -e_az, north), -e_alt, 0, north);
    double t_ra, t_dec;
    // Newton search from the last solved place gives the J2000 place to aim at once aligned.
    horizon_to_j2000(aligned, last.ra, last.dec, last.when, site, refract, t_ra, t_dec);
    const std::pair<const char *, double> values[] = {
        {"TARGET_RA", t_ra},         {"TARGET_DEC", t_dec},         {"CURRENT_RA", last.ra},
        {"CURRENT_DEC", last.dec},   {"ALT_POLAR_ERROR", e_alt},    {"AZ_POLAR_ERROR", e_az},
        {"POLAR_ERROR", total},      {"ALT_CORRECTION_UP", e_alt < 0 ? 1.0 : 0.0},
        {"AZ_CORRECTION_CW", e_az < 0 ? 1.0 : 0.0}};
    for (const auto &[item, v] : values) set_number(pa_state_, item, v);
    // Reported in arcminutes: degrees times 60.
    message("Polar error %.2f' (altitude %+.2f', azimuth %+.2f'): turn the altitude knob %s and the azimuth knob %s",
            total * 60, e_alt * 60, e_az * 60, e_alt < 0 ? "up" : "down", e_az < 0 ? "clockwise" : "anticlockwise");
    // Total error in degrees, used for the 5 degree check.
    return total;
  };

  if (recalculate) {
    set_pa_state(kPaRecalculate, INDIGO_BUSY_STATE);
    PolarShot now;
    if (!shoot(given, now)) return false;
    const Vec seen = vec(now.v);
    // Tracking turned the telescope about the old axis meanwhile, with the sky.
    const Vec old_axis = vec(polar_.axis);
    // Seconds since the previous last frame times sidereal rate, signed to match the frame.
    const double turned = sidereal_sense(site) * kSiderealRate * (now.when - polar_.last.when);
    const Vec q = rotate(vec(polar_.last.v), old_axis, turned);
    // The knob turns that take q to where the frame is now. The altitude knob tilts the mount
    // about its own east-west line, which the azimuth knob has turned with the base.
    double alt0, az0;
    to_altaz(old_axis, alt0, az0);
    // Azimuth offset of the old axis from the pole, which turns the altitude knob's east-west
    // line.
    const double base = std::remainder(az0 - (north ? 0 : 180), 360);
    auto turn = [&](const Vec &v, double da, double dz) {
      // Back to the pole meridian, tilt by da, then turn back by the offset plus dz.
      return knobs(knobs(knobs(v, 0, -base, north), da, 0, north), 0, base + dz, north);
    };
    double da = 0, dz = 0;
    // Gauss-Newton: numeric derivatives with a step of 1e-5 degrees and a 2x2 normal system, ten
    // passes at most.
    for (int i = 0; i < 10; ++i) {
      const double h = 1e-5;
      const Vec r0 = turn(q, da, dz) - seen;
      const Vec ra = (turn(q, da + h, dz) - seen - r0) * (1 / h);
      const Vec rz = (turn(q, da, dz + h) - seen - r0) * (1 / h);
      const double a11 = ra.dot(ra), a12 = ra.dot(rz), a22 = rz.dot(rz), b1 = -ra.dot(r0), b2 = -rz.dot(r0);
      const double det = a11 * a22 - a12 * a12;
      // Derivatives with no independent direction end the search with the turns found so far.
      if (std::fabs(det) < 1e-20) break;
      da += (a22 * b1 - a12 * b2) / det;
      dz += (a11 * b2 - a12 * b1) / det;
    }
    // The same turn applied to the old axis gives the new one.
    const Vec axis = turn(old_axis, da, dz).unit();
    store(axis, polar_.axis);
    // Keeping this frame as last lets recalculations chain.
    polar_.last = now;
    publish(axis, now);
    set_pa_state(kPaInProgress, INDIGO_OK_STATE);
    return true;
  }

  // Invalid until the new measurement succeeds, so a failed run also blocks recalculation.
  polar_.valid = false;
  set_pa_state(kPaStart, INDIGO_BUSY_STATE);
  for (const char *item : {"DEC_DRIFT_2", "DEC_DRIFT_3"}) set_number(pa_state_, item, 0);
  const double move = number(pa_settings_, "HA_MOVE");
  // Moves under 1 degree leave the three centres too close to define a plane.
  if (std::fabs(move) < 1) {
    why = "The hour angle move is too small to measure the polar axis";
    return false;
  }
  PolarShot shots[3];
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      // Turn about the RA axis only: the same Dec of date (the axis turns about the pole of
      // date: the same J2000 Dec would move the Dec axis by the precession), the RA the move away.
      double ra = device_number(m, "MOUNT_EQUATORIAL_COORDINATES", "RA");
      double dec = device_number(m, "MOUNT_EQUATORIAL_COORDINATES", "DEC");
      const double t = unix_now();
      const bool jnow = device_number(m, "MOUNT_EPOCH", "EPOCH", 2000) == 0;
      // A J2000 mount's place is taken to date first, so the move keeps the Dec of date.
      if (!jnow) indigo_topo_star_at(time_t(t), site.lat, site.lon, site.elev, 0, 0, 0, 0, &ra, &dec);
      // Lowering RA raises the hour angle: a 20 degree move takes off 1.333 h.
      ra = wrap24(ra - move / 15);
      // Back to J2000 for a J2000 mount.
      if (!jnow) apparent_to_j2000(ra, dec, t, site);
      set_wcs_state(kGoto, INDIGO_BUSY_STATE);
      // Sent as the mount speaks already: no second conversion.
      if (!slew_mount(ra, dec, why, false) || !settle()) return false;
    }
    if (!shoot(i == 0 ? given : nullptr, shots[i])) return false;
    set_pa_state(kPaRef1 + i, INDIGO_BUSY_STATE);
    if (i > 0) {
      // Dec change from the first frame in arcseconds: 0.001 degrees gives 3.6.
      set_number(pa_state_, i == 1 ? "DEC_DRIFT_2" : "DEC_DRIFT_3", (shots[i].dec - shots[0].dec) * 3600);
      update(pa_state_);
    }
  }
  const Vec p1 = vec(shots[0].v), p2 = vec(shots[1].v), p3 = vec(shots[2].v);
  // The normal of the plane through the three centres; its length is near zero when the points are
  // nearly in a line.
  Vec axis = (p2 - p1).cross(p3 - p1);
  if (axis.norm() < 1e-9) {
    why = "The three frames lie on no circle: the mount did not move";
    return false;
  }
  axis = axis.unit();
  // The cross product's sign follows the direction of the moves; flipping puts the axis on the
  // pole's side.
  if (axis.dot(pole) < 0) axis = axis * -1;
  store(axis, polar_.axis);
  polar_.last = shots[2];
  // The errors are published even when the check below then fails.
  const double total = publish(axis, shots[2]);
  if (total > kMaxPolarError) {
    why = "The polar axis is more than 5\xC2\xB0 off the pole: align it roughly and start again";
    return false;
  }
  // Only a measurement within kMaxPolarError allows a recalculation.
  polar_.valid = true;
  set_pa_state(kPaInProgress, INDIGO_OK_STATE);
  return true;
}

}  // namespace velmora::agent
