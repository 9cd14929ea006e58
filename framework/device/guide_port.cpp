/*
 * Turns client guide requests into timed pulses on the shared simulated GuideModel, using a port
 * taken from it at construction. change() routes requests for the three registered properties, and
 * pulse() validates, nets and starts a pulse. Each axis holds one pending timer in timer_, indexed
 * by the dec flag, and end() closes it. stop() ends whatever is still running.
 */
#include "indigo/device/guide_port.h"

#include <cmath>

#include "indigo/sim/guide_model.h"

namespace velmora::device {

namespace {

constexpr double kSiderealArcsecPerS = 15.041;
// Caps one pulse; it is both the item maximum and the bound checked in pulse().
constexpr double kMaxPulseMs = 60000;

}  // namespace

GuidePort::GuidePort(Device &owner, std::function<bool()> dec_reversed, std::function<std::string()> refusal)
    : owner_(owner), dec_reversed_(std::move(dec_reversed)), refusal_(std::move(refusal)),
      port_(sim::GuideModel::instance().new_port()) {
  dec_ = owner_.add_number("GUIDER_GUIDE_DEC", "Guider", "Guide Dec", INDIGO_RW_PERM,
                           {{"NORTH", "Guide north (ms)", 0, kMaxPulseMs, 1, 0, "%g"},
                            {"SOUTH", "Guide south (ms)", 0, kMaxPulseMs, 1, 0, "%g"}});
  ra_ = owner_.add_number("GUIDER_GUIDE_RA", "Guider", "Guide RA", INDIGO_RW_PERM,
                          {{"EAST", "Guide east (ms)", 0, kMaxPulseMs, 1, 0, "%g"},
                           {"WEST", "Guide west (ms)", 0, kMaxPulseMs, 1, 0, "%g"}});
  rate_ = owner_.add_number("GUIDER_RATE", "Guider", "Guide rate", INDIGO_RW_PERM,
                            {{"RATE", "RA rate (% of sidereal)", 10, 100, 1, 50, "%g"},
                             {"DEC_RATE", "Dec rate (% of sidereal)", 10, 100, 1, 50, "%g"}});
}

// Returns true for this port's own properties so the caller stops there; a rate request that
// accept_numbers rejects still counts as handled.
bool GuidePort::change(const indigo_property *req) {
  if (Device::is(req, rate_)) {
    if (owner_.accept_numbers(rate_, req)) owner_.update(rate_, INDIGO_OK_STATE);
    return true;
  }
  if (Device::is(req, dec_) || Device::is(req, ra_)) {
    pulse(Device::is(req, dec_), req);
    return true;
  }
  return false;
}

void GuidePort::pulse(bool dec, const indigo_property *req) {
  indigo_property *p = dec ? dec_ : ra_;
  const char *plus = dec ? "NORTH" : "EAST", *minus = dec ? "SOUTH" : "WEST";
  double ms[2] = {0, 0};
  for (int i = 0; i < 2; ++i)
    if (const indigo_item *it = Device::item_of(req, i ? minus : plus)) ms[i] = Device::requested(*it);
  // Checked before anything changes, so a rejected value leaves a pulse already running on this
  // axis in place.
  for (double v : ms)
    if (!std::isfinite(v) || v < 0 || v > kMaxPulseMs) {
      owner_.update(p, INDIGO_ALERT_STATE, "Pulse %g ms is outside 0 to %g ms", v, kMaxPulseMs);
      return;
    }
  std::string why = refusal_ ? refusal_() : std::string();
  // Opposite directions cancel: NORTH 300 with SOUTH 100 gives net 200, a 200 ms north pulse.
  const double net = ms[0] - ms[1];
  // The latest request on an axis replaces any pulse still pending there.
  owner_.cancel(timer_[dec]);
  auto &model = sim::GuideModel::instance();
  const auto axis = dec ? sim::GuideAxis::Dec : sim::GuideAxis::Ra;
  // A refusal blocks only real motion; a zero net request still passes and stops the axis.
  if (!why.empty() && net != 0) {
    model.stop_pulse(port_, axis);
    owner_.set_number(p, plus, 0);
    owner_.set_number(p, minus, 0);
    owner_.update(p, INDIGO_ALERT_STATE, "%s", why.c_str());
    return;
  }
  owner_.set_number(p, plus, net > 0 ? net : 0);
  owner_.set_number(p, minus, net < 0 ? -net : 0);
  if (net == 0) {
    model.stop_pulse(port_, axis);
    owner_.update(p, INDIGO_OK_STATE);
    return;
  }
  // Percent of sidereal: DEC_RATE 50 gives 0.5 * 15.041 arcsec/s.
  double rate = Device::number(rate_, dec ? "DEC_RATE" : "RATE") / 100 * kSiderealArcsecPerS;
  if (dec && dec_reversed_ && dec_reversed_()) rate = -rate;
  model.start_pulse(port_, axis, net > 0 ? rate : -rate, std::fabs(net) / 1000);
  owner_.update(p, INDIGO_BUSY_STATE);
  // Delay is in seconds, like the model duration: net 200 ms becomes 0.2.
  timer_[dec] = owner_.post([this, dec] { end(dec); }, std::fabs(net) / 1000);
}

void GuidePort::end(bool dec) {
  // Cleared first so stop() no longer sees this axis as busy.
  timer_[dec] = 0;
  indigo_property *p = dec ? dec_ : ra_;
  sim::GuideModel::instance().stop_pulse(port_, dec ? sim::GuideAxis::Dec : sim::GuideAxis::Ra);
  owner_.set_number(p, dec ? "NORTH" : "EAST", 0);
  owner_.set_number(p, dec ? "SOUTH" : "WEST", 0);
  owner_.update(p, INDIGO_OK_STATE);
}

void GuidePort::stop() {
  for (bool dec : {false, true})
    if (timer_[dec]) {
      owner_.cancel(timer_[dec]);
      end(dec);
    }
}

void GuidePort::set_rates(double ra_percent, double dec_percent) {
  owner_.set_number(rate_, "RATE", ra_percent);
  owner_.set_number(rate_, "DEC_RATE", dec_percent);
  owner_.update(rate_, INDIGO_OK_STATE);
}

double GuidePort::rate_percent(bool dec) const { return Device::number(rate_, dec ? "DEC_RATE" : "RATE"); }

}  // namespace velmora::device
