#pragma once
// What the guider agent computes between frames, kept apart from the bus so that it can be
// tested and timed on plain frames: how far the guide star (or the whole frame) drifted, how
// a calibration's moves become the camera angle and the guide speeds, how a drift in camera
// pixels becomes an RA / Dec error and a pair of pulses (proportional-integral, with a dead
// zone, pulse limits, the Dec modes and the Dec backlash rule), where dithering goes next and
// when it has settled.
//
// Frames are 16-bit grey samples, row 0 first; coordinates as in indigo_raw_utils.h.

#include <cmath>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "indigo/stars/frame_drift.h"
#include "indigo/stars/selection.h"

namespace velmora::guiding {

enum class Detection { Donuts, Centroid, Selection, WeightedSelection };

struct Drift {
  bool found = false;      // false: nothing to measure (clouds, the star left the frame)
  double dx = 0, dy = 0;   // pixels, from the reference
  double snr = 0;
};

// Measures the drift of a frame against a reference frame.
class DriftDetector {
public:
  struct Options {
    Detection mode = Detection::Selection;
    // For the automatic choice of stars and the search radius; the whole-frame modes look only
    // inside the include area when one is set.
    stars::SelectionRules rules;
    double min_snr = 5;           // a star below this is taken as lost
  };

  // Takes `pixels` as the reference. For the selection modes the stars are those given (the
  // user's choice), else the best ones the finder offers. False when there is nothing to guide
  // on (no star, no light); `why` says what.
  bool set_reference(const uint16_t *pixels, int width, int height, const Options &options,
                     const std::vector<stars::Point> &chosen, std::string &why);
  bool has_reference() const { return has_reference_; }
  void clear() { has_reference_ = false; }

  Drift measure(const uint16_t *pixels, int width, int height);

  // Where the reference stars are (the first is the guide star); for whole-frame modes the
  // centre of light.
  const std::vector<stars::Point> &reference() const { return reference_; }
  Detection mode() const { return options_.mode; }

private:
  Options options_;
  bool has_reference_ = false;
  int width_ = 0, height_ = 0;
  std::vector<stars::Point> reference_, last_;
  stars::FrameLight light_;
};

// The brightest usable stars of a frame, best first, by the rules (for the star list).
std::vector<indigo_star_detection> find_guide_stars(const uint16_t *pixels, int width, int height,
                                                    const stars::SelectionRules &rules, int max = 20);

// ---------------------------------------------------------------------------------------------
// Calibration results and the mapping between camera pixels and the mount's axes.

struct Calibration {
  bool valid = false;
  // Degrees: the direction in the frame (x right, y down) in which a west pulse moves the stars,
  // and a north pulse; the defaults are a frame with north up and east left.
  double ra_angle = 180;
  double dec_angle = 90;
  double speed_ra = 0;   // pixels per second of pulse, at the calibration's declination
  double speed_dec = 0;
  double backlash = 0;   // pixels of Dec play
  int side_of_pier = 0;  // at calibration: 1 east, -1 west, 0 not known
  double dec = NAN;      // declination at calibration, degrees (NaN when not known)
};

// The result of one calibration leg: stars moved by (dx, dy) in `seconds` of pulses.
struct Leg {
  double dx = 0, dy = 0, seconds = 0;
};

// Angle and speeds from the west and north legs; the Dec backlash from how far the return
// south fell short of the way north (positive, pixels).
Calibration calibrate(const Leg &west, const Leg &north, double south_shortfall, int side_of_pier, double dec);

// The pointing now, as far as the guider knows it.
struct Pointing {
  int side_of_pier = 0;  // 1 east, -1 west, 0 not known
  double dec = 0;        // degrees, NaN when not known
  bool flip_reverses_dec = true;
};

// The axes of the calibration turned to the pointing now: past a meridian flip the field is
// upside down, so RA pulses move stars the other way, and Dec pulses too when the mount
// reverses Dec itself; RA moves shrink with cos(declination).
struct Axes {
  double ra_x = 1, ra_y = 0, dec_x = 0, dec_y = 1;  // unit vectors of a west / north pulse
  double speed_ra = 0, speed_dec = 0;
};
Axes axes_for(const Calibration &c, const Pointing &now);

// Drift in camera pixels as (RA, Dec) errors in pixels: positive RA where a west pulse would
// take the stars, positive Dec where a north pulse would.
void to_axes(const Axes &a, double dx, double dy, double &ra, double &dec);

// ---------------------------------------------------------------------------------------------
// The controller.

enum class DecMode { Both, North, South, None };

struct ControllerSettings {
  double aggressivity_ra = 1, aggressivity_dec = 1;  // fractions of the error corrected at once
  double i_gain_ra = 0, i_gain_dec = 0;              // weight of the summed recent errors
  int stack = 1;                                     // frames summed for the integral part
  double min_error = 0;                              // pixels: smaller errors are not corrected
  double min_pulse = 0, max_pulse = 1;               // seconds
  DecMode dec_mode = DecMode::Both;
  bool dec_backlash = false;                         // add the play when Dec turns
};

// Pulses for one frame: positive RA = east, positive Dec = south (the pulses that move the
// stars back), seconds.
struct Pulses {
  double ra = 0, dec = 0;
};

// Proportional-integral: each axis's correction is aggressivity x its error plus i_gain x the mean
// of its last `stack` errors (what a steady drift leaves behind), in pixels, over the speed.
class Controller {
public:
  void reset();
  // With integrate false the error is corrected but not remembered: a dither's jump of the goal
  // is no drift of the mount, and summing it would overshoot.
  Pulses step(const ControllerSettings &s, const Axes &axes, double backlash_px, double err_ra, double err_dec,
              bool integrate = true);

private:
  std::deque<double> ra_, dec_;
  int last_dec_ = 0;  // direction of the last Dec pulse: 1 south, -1 north
};

// ---------------------------------------------------------------------------------------------
// Dithering.

enum class DitherStrategy { RandomizedSpiral, Random, Spiral };

class Ditherer {
public:
  explicit Ditherer(uint64_t seed = 0x0D17) : random_(seed) {}
  // The next offset from the original reference, within `amount` pixels each way.
  stars::Point next(DitherStrategy s, double amount);
  void reset() { index_ = 0; }

private:
  int index_ = 0;
  std::mt19937_64 random_;
};

// The settle rule: each axis's drift under 1.5 x the RMS error before the dither plus half the
// dead zone, for `frames` frames in a row.
class Settle {
public:
  void start(double rmse_ra, double rmse_dec, double min_error, int frames);
  // One frame's drift (RA, Dec pixels); true once settled.
  bool add(double ra, double dec);
  int frames_seen() const { return seen_; }
  double limit_ra() const { return limit_ra_; }
  double limit_dec() const { return limit_dec_; }

private:
  double limit_ra_ = 0, limit_dec_ = 0;
  int wanted_ = 1, run_ = 0, seen_ = 0;
};

// Root mean square of the last `window` values (all when 0).
class Rms {
public:
  explicit Rms(size_t window = 0) : window_(window) {}
  void add(double v);
  void clear() { values_.clear(); }
  double value() const;
  size_t count() const { return values_.size(); }

private:
  size_t window_;
  std::deque<double> values_;
};

}  // namespace velmora::guiding
