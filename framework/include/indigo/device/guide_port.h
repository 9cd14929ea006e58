#pragma once
// A simulated guide output (a mount's pulse guiding or a camera's ST4 socket): GUIDER_GUIDE_DEC
// (NORTH, SOUTH) and GUIDER_GUIDE_RA (EAST, WEST) take pulse lengths in milliseconds, GUIDER_RATE
// (RATE, DEC_RATE) the guide rates in percent of sidereal. A pulse moves the simulated sky at that
// rate for that long (sim::GuideModel); the property is busy while it runs and goes back to 0 and
// ok at its end. A new pulse on an axis replaces the running one; a pulse of 0 stops it.
//
// Lives on its owner's worker thread like the owner's own properties.

#include <cstdint>
#include <functional>
#include <string>

#include "indigo/device/device.h"

namespace velmora::device {

class GuidePort {
public:
  // dec_reversed: whether a north pulse moves the sky south right now (an ST4 port on a mount
  // that has flipped). refusal: a reason to refuse pulses now ("" to accept).
  explicit GuidePort(Device &owner, std::function<bool()> dec_reversed = {},
                     std::function<std::string()> refusal = {});

  // Handles change requests of the three properties; false for any other property.
  bool change(const indigo_property *req);
  // Ends running pulses (disconnect, abort).
  void stop();
  // Sets the rates from elsewhere (a mount keeps MOUNT_GUIDE_RATE and GUIDER_RATE the same).
  void set_rates(double ra_percent, double dec_percent);
  double rate_percent(bool dec) const;

  indigo_property *guide_dec() const { return dec_; }
  indigo_property *guide_ra() const { return ra_; }
  indigo_property *rate() const { return rate_; }

private:
  void pulse(bool dec, const indigo_property *req);
  void end(bool dec);

  Device &owner_;
  std::function<bool()> dec_reversed_;
  std::function<std::string()> refusal_;
  indigo_property *dec_, *ra_, *rate_;
  uint64_t timer_[2] = {0, 0};
  int port_;
};

}  // namespace velmora::device
