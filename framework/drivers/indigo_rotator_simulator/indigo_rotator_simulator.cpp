// Simulated field rotator turning at 10 degrees a second.
#include <cmath>

#include "indigo/device/standard.h"
#include "indigo/sim/observatory.h"
#include "indigo/device/driver_entry.h"

using namespace velmora::device;

namespace {

// Simulates a field rotator. A position or relative-move request sets target_. tick() is reposted
// every kTick seconds and moves current_ toward the target by at most kDegreesPerSecond * kTick =
// 1 degree, updating POSITION after each step. publish() copies current_ into the shared
// observatory state, negated when REVERSED is on. Connecting publishes, while disconnecting and
// destruction clear the observatory's rotator flag. timer_ is nonzero only while a tick is
// pending, which is how abort tells that a move is under way.
constexpr double kTick = 0.1;
constexpr double kDegreesPerSecond = 10;

// Maps any angle into [0, 360): -30 gives fmod -30, plus 360 is 330; 370 gives 10.
double wrap360(double a) { return std::fmod(std::fmod(a, 360) + 360, 360); }

class RotatorSimulator : public Rotator {
public:
  RotatorSimulator() : Rotator("Rotator Simulator", "indigo_rotator_simulator") {}
  ~RotatorSimulator() override {
    detach();
    velmora::sim::Observatory::instance().edit([](auto &s) { s.rotator = false; });
  }

protected:
  bool on_connect() override {
    publish();
    return true;
  }
  void on_disconnect() override {
    cancel(timer_);
    velmora::sim::Observatory::instance().edit([](auto &s) { s.rotator = false; });
  }

  bool on_change(indigo_client *, Request req) override {
    if (is(req, position_) || is(req, relative_move_)) {
      bool relative = is(req, relative_move_);
      indigo_property *p = relative ? relative_move_ : position_;
      if (!accept_numbers(p, req)) return true;
      double target = relative ? number(position_, "POSITION") + number(relative_move_, "RELATIVE_MOVE")
                               : number(position_, "POSITION");
      // accept_numbers has already written the requested value into POSITION, so it is put back to
      // current_ and shows the actual angle until tick() moves it.
      if (!relative) set_number(position_, "POSITION", current_);
      double lo = number(limits_, "MIN_POSITION"), hi = number(limits_, "MAX_POSITION");
      // Only relative targets wrap: from 350 a move of +20 gives 370, wrapped to 10, which tick()
      // then reaches by stepping down from 350.
      if (relative) target = wrap360(target);
      if (target < lo || target > hi) {
        update(p, INDIGO_ALERT_STATE, "Position %g is outside the limits %g to %g", target, lo, hi);
        return true;
      }
      // With SYNC the angle is redefined at once and no motion starts.
      if (!relative && on(on_position_set_, "SYNC")) {
        current_ = target;
        set_number(position_, "POSITION", target);
        update(position_, INDIGO_OK_STATE);
        publish();
        return true;
      }
      target_ = target;
      {
        indigo::property_lock g(position_);
        position_->items[0].number.target = target_;
      }
      if (relative) update(relative_move_, INDIGO_BUSY_STATE);
      update(position_, INDIGO_BUSY_STATE);
      // A request during a move cancels the pending tick, so only one timer ever drives the
      // rotator.
      cancel(timer_);
      timer_ = post([this] { tick(); }, kTick);
      return true;
    }
    if (is(req, abort_)) {
      // Motion stops only for a set ABORT_MOTION while a tick is pending; the switch is cleared in
      // every case.
      if (const indigo_item *it = item_of(req, "ABORT_MOTION"); it && it->sw.value && timer_) {
        cancel(timer_);
        update(position_, INDIGO_ALERT_STATE, "Motion aborted");
        if (relative_move_->state == INDIGO_BUSY_STATE) update(relative_move_, INDIGO_ALERT_STATE);
      }
      set_switch(abort_, "ABORT_MOTION", false);
      update(abort_, INDIGO_OK_STATE);
      return true;
    }
    if (is(req, backlash_) || is(req, limits_)) {
      indigo_property *p = is(req, backlash_) ? backlash_ : limits_;
      if (accept_numbers(p, req)) update(p, INDIGO_OK_STATE);
      return true;
    }
    if (is(req, on_position_set_) || is(req, direction_)) {
      indigo_property *p = is(req, direction_) ? direction_ : on_position_set_;
      accept_switches(p, req);
      update(p, INDIGO_OK_STATE);
      return true;
    }
    return false;
  }

private:
  void tick() {
    // Cleared first because this tick is no longer pending; a new id is stored only when another
    // tick is posted.
    timer_ = 0;
    double step = kDegreesPerSecond * kTick;
    double d = target_ - current_;  // within the limits, never across 0/360
    // From 0 to 2.5 the ticks give 1, 2, then 2.5, since a remaining distance within one step is
    // taken whole and done becomes true.
    current_ += std::clamp(d, -step, step);
    bool done = std::fabs(target_ - current_) < 1e-9;
    set_number(position_, "POSITION", current_);
    {
      indigo::property_lock g(position_);
      position_->items[0].number.target = target_;
    }
    publish();
    if (done) {
      update(position_, INDIGO_OK_STATE);
      if (relative_move_->state == INDIGO_BUSY_STATE) update(relative_move_, INDIGO_OK_STATE);
    } else {
      update(position_);
      timer_ = post([this] { tick(); }, kTick);
    }
  }

  void publish() {
    double a = current_ * (on(direction_, "REVERSED") ? -1 : 1);
    velmora::sim::Observatory::instance().edit([&](auto &s) {
      s.rotator = true;
      s.rotator_angle = a;
    });
  }

  uint64_t timer_ = 0;
  double current_ = 0, target_ = 0;
};

} // namespace

VELMORA_DRIVER_ENTRY(indigo_rotator_simulator, "Rotator Simulator", make_devices<RotatorSimulator>)
