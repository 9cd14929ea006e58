#pragma once
// How far the simulated sky has moved away from where the mount simulator's axes point: guide
// pulses from any guide port (the mount's own or a camera's ST4 port), the RA worm's periodic
// error and the play in the Dec gears. Seeing and clouds live here too, as they belong to the
// sky the cameras look through. One per process, like the observatory; every call takes a lock.

#include <chrono>
#include <map>
#include <mutex>

namespace velmora::sim {

struct GuidingErrors {
  double pe_amplitude_arcsec = 0;  // periodic error in RA, half peak to peak
  double pe_period_s = 480;
  double dec_backlash_arcsec = 0;  // play in the Dec gears
  double seeing_arcsec = 0;        // per-frame star jitter, standard deviation per axis
  double clouds_percent = 0;       // light lost to clouds
};

enum class GuideAxis { Ra, Dec };

class GuideModel {
public:
  using Clock = std::chrono::steady_clock;

  static GuideModel &instance();

  void set_errors(const GuidingErrors &errors);
  GuidingErrors errors() const;
  // The periodic error runs while the RA worm turns, i.e. while the mount tracks.
  void set_tracking(bool tracking);
  // Forgets all guide motion (the mount was (re)connected).
  void reset();

  // Starts a pulse of one port on one axis, replacing that port's pulse running there.
  // rate_arcsec_s: axis motion per second, positive east (RA) or north (Dec).
  void start_pulse(int port, GuideAxis axis, double rate_arcsec_s, double seconds);
  // Ends a port's pulse now (what has moved so far stays moved).
  void stop_pulse(int port, GuideAxis axis);

  // Where the sky is now relative to the axes: RA in arcseconds of the RA axis (not on the
  // sky; multiply by cos Dec for that), Dec in arcseconds.
  struct Offset {
    double ra_arcsec = 0, dec_arcsec = 0;
  };
  Offset offset() const;

  // Each guide port gets its own number.
  int new_port();

private:
  struct Pulse {
    double rate;
    Clock::time_point from, until;
  };
  struct Axis {
    double motor = 0;                      // arcseconds moved by finished pulses
    double output = 0;                     // Dec only: where the gears are, after the play
    std::map<int, Pulse> pulses;           // running, by port
  };
  void fold(Axis &axis, Clock::time_point now);
  double motor_at(const Axis &axis, Clock::time_point now) const;
  double after_play(double output, double motor) const;
  double worm_seconds(Clock::time_point now) const;

  mutable std::mutex mutex_;
  GuidingErrors errors_;
  Axis ra_, dec_;
  bool tracking_ = false;
  double worm_ = 0;                        // seconds the worm turned before worm_since_
  Clock::time_point worm_since_ = Clock::now();
  int ports_ = 0;
};

}  // namespace velmora::sim
