/*
 * Simulates a mount's guiding offset through one process-wide model that holds an RA and a Dec
 * axis, each with a motor position plus the guide pulses still running on it, keyed by a port
 * number from new_port. Every change first folds the progress of the running pulses into the axis,
 * so each pulse is integrated piece by piece, and one mutex guards all of the state. offset() adds
 * a sinusoidal periodic error to RA, driven by a worm clock that advances only while tracking, and
 * passes Dec through a backlash dead band.
 */
#include "indigo/sim/guide_model.h"

#include <algorithm>
#include <cmath>

namespace velmora::sim {

GuideModel &GuideModel::instance() {
  static GuideModel model;
  return model;
}

void GuideModel::set_errors(const GuidingErrors &errors) {
  std::lock_guard g(mutex_);
  const auto now = Clock::now();
  // Keep the worm's phase where it is when the period changes.
  worm_ = worm_seconds(now);
  worm_since_ = now;
  if (errors.dec_backlash_arcsec != errors_.dec_backlash_arcsec) {
    fold(dec_, now);
    // The gears start engaged northwards, so the sky does not jump when the play changes.
    dec_.motor = dec_.output + errors.dec_backlash_arcsec / 2;
  }
  errors_ = errors;
}

GuidingErrors GuideModel::errors() const {
  std::lock_guard g(mutex_);
  return errors_;
}

void GuideModel::set_tracking(bool tracking) {
  std::lock_guard g(mutex_);
  const auto now = Clock::now();
  worm_ = worm_seconds(now);
  worm_since_ = now;
  tracking_ = tracking;
}

void GuideModel::reset() {
  std::lock_guard g(mutex_);
  ra_ = Axis{};
  dec_ = Axis{};
  // The motor starts half the play above an output of 0, which is the same engaged-northwards
  // start that set_errors uses.
  dec_.motor = errors_.dec_backlash_arcsec / 2;
}

int GuideModel::new_port() {
  std::lock_guard g(mutex_);
  // Ports are numbered 1, 2, 3 and so on. A new pulse on the same port and axis replaces the one
  // that is running.
  return ++ports_;
}

void GuideModel::start_pulse(int port, GuideAxis axis, double rate_arcsec_s, double seconds) {
  std::lock_guard g(mutex_);
  const auto now = Clock::now();
  Axis &a = axis == GuideAxis::Ra ? ra_ : dec_;
  fold(a, now);
  a.pulses.erase(port);
  // A zero or negative duration, or a zero rate, only cancels the port's pulse after folding what
  // it has done so far.
  if (seconds > 0 && rate_arcsec_s != 0)
    a.pulses[port] = {rate_arcsec_s, now,
                      now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))};
}

void GuideModel::stop_pulse(int port, GuideAxis axis) {
  std::lock_guard g(mutex_);
  Axis &a = axis == GuideAxis::Ra ? ra_ : dec_;
  fold(a, Clock::now());
  a.pulses.erase(port);
}

GuideModel::Offset GuideModel::offset() const {
  std::lock_guard g(mutex_);
  const auto now = Clock::now();
  Offset o;
  o.ra_arcsec = motor_at(ra_, now);
  if (errors_.pe_amplitude_arcsec != 0 && errors_.pe_period_s > 0)
    o.ra_arcsec += errors_.pe_amplitude_arcsec * std::sin(2 * M_PI * worm_seconds(now) / errors_.pe_period_s);
  o.dec_arcsec = after_play(dec_.output, motor_at(dec_, now));
  return o;
}

double GuideModel::motor_at(const Axis &axis, Clock::time_point now) const {
  double m = axis.motor;
  for (const auto &[port, p] : axis.pulses)
    if (now > p.from) m += p.rate * std::chrono::duration<double>(std::min(now, p.until) - p.from).count();
  return m;
}

double GuideModel::after_play(double output, double motor) const {
  const double half = errors_.dec_backlash_arcsec / 2;
  // Example: a backlash of 4 arcsec gives half = 2. With output 0, motor 3 moves the output to 1,
  // and motor 1.5 stays inside the play, so the output stays 0.
  if (motor > output + half) return motor - half;
  if (motor < output - half) return motor + half;
  return output;
}

// Moves what running pulses have done so far into the axis, and drops pulses that ended.
void GuideModel::fold(Axis &axis, Clock::time_point now) {
  const double m = motor_at(axis, now);
  axis.output = after_play(axis.output, m);
  axis.motor = m;
  for (auto it = axis.pulses.begin(); it != axis.pulses.end();) {
    if (now >= it->second.until) {
      it = axis.pulses.erase(it);
    } else {
      // The motor now includes the pulse up to this moment, so its start moves here and that
      // stretch is not counted twice.
      it->second.from = std::max(it->second.from, now);
      ++it;
    }
  }
}

double GuideModel::worm_seconds(Clock::time_point now) const {
  // While not tracking, the worm time stays frozen at worm_, so the periodic error holds its
  // phase.
  return worm_ + (tracking_ ? std::chrono::duration<double>(now - worm_since_).count() : 0);
}

}  // namespace velmora::sim
