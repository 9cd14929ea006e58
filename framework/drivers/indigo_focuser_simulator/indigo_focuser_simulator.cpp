// Simulated absolute focuser whose best-focus position drifts with temperature.
#include <chrono>
#include <cmath>

#include "indigo/device/standard.h"
#include "indigo/sim/observatory.h"
#include "indigo/device/driver_entry.h"

using namespace velmora::device;

namespace {

// Runs a simulated absolute focuser that walks toward a requested position on a 0.1 s timer and
// shares its position, and a best-focus position that follows a simulated tube temperature,
// through the shared Observatory state. on_change checks each position request against the limits
// property, then either syncs the position in place or calls move_to. move_to sets target_, the
// fractional position_now_ and any backlash to take up. tick then moves position_now_ by
// speed-scaled steps, spending backlash first, until it is within half a step of the target. Abort
// leaves the focuser at the rounded current position.
constexpr double kTick = 0.1;
constexpr double kBestFocus = 50000;     // at 15 C
// Used by publish: at 5 C best focus is 50000 + (-20) * (5 - 15) = 50200 steps.
constexpr double kStepsPerDegree = -20;  // the tube shrinks as it cools

class FocuserSimulator : public Focuser {
public:
  FocuserSimulator() : Focuser("Focuser Simulator", "indigo_focuser_simulator", 100000, kBestFocus) {}
  // Marks the focuser absent in the shared Observatory state once the device goes away.
  ~FocuserSimulator() override {
    detach();
    velmora::sim::Observatory::instance().edit([](auto &s) { s.focuser = false; });
  }

protected:
  bool on_connect() override {
    // start_ is the zero of tick's temperature drift, so each connection starts again at 15 C.
    start_ = std::chrono::steady_clock::now();
    // Publishing now puts the focuser into the Observatory state before the first tick.
    publish();
    timer_ = post([this] { tick(); }, kTick);
    return true;
  }
  void on_disconnect() override {
    cancel(timer_);
    velmora::sim::Observatory::instance().edit([](auto &s) { s.focuser = false; });
  }

  bool on_change(indigo_client *, Request req) override {
    if (is(req, position_)) {
      const indigo_item *it = item_of(req, "POSITION");
      // A request without a POSITION item yields NaN, which within_limits rejects as not finite.
      double v = it ? requested(*it) : NAN;
      if (!within_limits(v, position_)) return true;
      // In SYNC mode the position is redefined in place, rounded to a whole step, with no motion.
      if (on(on_position_set_, "SYNC")) {
        set_number(position_, "POSITION", std::round(v));
        update(position_, INDIGO_OK_STATE);
        publish();
        return true;
      }
      move_to(v);
      return true;
    }
    if (is(req, steps_)) {
      if (!accept_numbers(steps_, req)) return true;
      double steps = number(steps_, "STEPS");
      // The move is outward when exactly one of MOVE_OUTWARD and reverse is on: 100 steps from
      // 50000 with MOVE_OUTWARD and reverse both on targets 49900.
      bool outward = on(direction_, "MOVE_OUTWARD") != on(reverse_, "ENABLED");
      double target = number(position_, "POSITION") + (outward ? steps : -steps);
      if (!within_limits(target, steps_)) return true;
      update(steps_, INDIGO_BUSY_STATE);
      move_to(target);
      return true;
    }
    if (is(req, abort_)) {
      // Acts only while a motion runs. The switch is cleared and reported OK in every case, so
      // abort behaves as a momentary button.
      if (const indigo_item *it = item_of(req, "ABORT_MOTION"); it && it->sw.value && moving_) {
        moving_ = false;
        set_number(position_, "POSITION", std::round(position_now_));
        update(position_, INDIGO_ALERT_STATE, "Motion aborted");
        if (steps_->state == INDIGO_BUSY_STATE) update(steps_, INDIGO_ALERT_STATE);
      }
      set_switch(abort_, "ABORT_MOTION", false);
      update(abort_, INDIGO_OK_STATE);
      return true;
    }
    if (is(req, limits_)) {
      if (!accept_numbers(limits_, req)) return true;
      // Crossed limits are not kept: minimum 60000 with maximum 40000 leaves the minimum at 40000
      // and an alert.
      if (number(limits_, "MIN_POSITION") > number(limits_, "MAX_POSITION")) {
        set_number(limits_, "MIN_POSITION", number(limits_, "MAX_POSITION"));
        update(limits_, INDIGO_ALERT_STATE, "Minimum position above maximum");
        return true;
      }
      update(limits_, INDIGO_OK_STATE);
      return true;
    }
    // Stored only: speed is read on every tick, and backlash only in move_to when a move reverses
    // direction.
    for (indigo_property *p : {speed_, backlash_}) {
      if (is(req, p)) {
        if (accept_numbers(p, req)) update(p, INDIGO_OK_STATE);
        return true;
      }
    }
    for (indigo_property *p : {direction_, on_position_set_, reverse_}) {
      if (is(req, p)) {
        accept_switches(p, req);
        update(p, INDIGO_OK_STATE);
        return true;
      }
    }
    return false;
  }

private:
  // Bounds are inclusive. On failure the property that carried the request goes to alert, and the
  // caller still returns true.
  bool within_limits(double v, indigo_property *p) {
    double lo = number(limits_, "MIN_POSITION"), hi = number(limits_, "MAX_POSITION");
    if (std::isfinite(v) && v >= lo && v <= hi) return true;
    update(p, INDIGO_ALERT_STATE, "Position %g is outside the limits %g to %g", v, lo, hi);
    return false;
  }

  // The move starts from the published, rounded position, so a new request during a motion drops
  // position_now_'s fraction.
  void move_to(double target) {
    target_ = std::round(target);
    position_now_ = number(position_, "POSITION");
    // Reversing direction first takes up the backlash.
    bool outward = target_ > position_now_;
    // last_outward_ starts true, so the first inward move takes up backlash. A target equal to the
    // position counts as inward.
    if (outward != last_outward_) backlash_left_ = number(backlash_, "BACKLASH");
    last_outward_ = outward;
    moving_ = true;
    {
      indigo::property_lock g(position_);
      position_->items[0].number.target = target_;
    }
    update(position_, INDIGO_BUSY_STATE);
  }

  void tick() {
    // Rescheduling first keeps timer_ on the pending tick, which on_disconnect cancels.
    timer_ = post([this] { tick(); }, kTick);
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Night cooling: a slow drift of the tube temperature.
    double temp = 15 - std::fmod(t, 36000) / 3600 + 0.3 * std::sin(t / 300);
    // The temperature falls 1 C per hour from 15 over a 10-hour cycle, then restarts, with a 0.3 C
    // sine on top. At t = 3600 s it is about 14 - 0.16 = 13.84 C. It is sent only after a change
    // of at least 0.05 C.
    if (std::fabs(temp - number(temperature_, "TEMPERATURE")) >= 0.05) {
      set_number(temperature_, "TEMPERATURE", temp);
      update(temperature_, INDIGO_OK_STATE);
    }
    if (moving_) {
      // 25 steps per tick per unit of speed. With speed 1 and backlash 40, the first tick spends
      // 25 on backlash and none on moving; the second spends 15 and moves 10.
      double step = 250 * number(speed_, "SPEED") * kTick;
      if (backlash_left_ > 0) {
        double used = std::min(step, backlash_left_);
        backlash_left_ -= used;
        step -= used;
      }
      double d = target_ - position_now_;
      position_now_ += std::clamp(d, -step, step);
      // Within half a step the exact target is shown, and the motion ends.
      bool done = std::fabs(target_ - position_now_) < 0.5;
      set_number(position_, "POSITION", std::round(done ? target_ : position_now_));
      {
        indigo::property_lock g(position_);
        position_->items[0].number.target = target_;
      }
      publish();
      if (done) {
        moving_ = false;
        update(position_, INDIGO_OK_STATE);
        if (steps_->state == INDIGO_BUSY_STATE) update(steps_, INDIGO_OK_STATE);
      } else {
        // Intermediate positions are sent without a new state.
        update(position_);
      }
    } else {
      // Publishing while idle keeps the temperature-driven best focus current in the Observatory
      // state.
      publish();
    }
  }

  void publish() {
    double pos = number(position_, "POSITION"), temp = number(temperature_, "TEMPERATURE");
    velmora::sim::Observatory::instance().edit([&](auto &s) {
      s.focuser = true;
      s.focuser_position = pos;
      s.best_focus = kBestFocus + kStepsPerDegree * (temp - 15);
    });
  }

  uint64_t timer_ = 0;
  std::chrono::steady_clock::time_point start_;
  // position_now_ is fractional and tracks the motion between ticks. target_ is always a whole
  // step.
  double target_ = 0, position_now_ = 0, backlash_left_ = 0;
  bool moving_ = false, last_outward_ = true;
};

} // namespace

VELMORA_DRIVER_ENTRY(indigo_focuser_simulator, "Focuser Simulator", make_devices<FocuserSimulator>)
