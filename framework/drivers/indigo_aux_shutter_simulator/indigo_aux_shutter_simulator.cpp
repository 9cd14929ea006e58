// A simulated shutter release (bulb cable): CCD_EXPOSURE holds the shutter open for the
// requested time; a request of 0 while it is open closes it early.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "indigo/device/device.h"
#include "indigo/device/driver_entry.h"

using namespace velmora::device;

namespace {

class ShutterRelease : public Device {
public:
  ShutterRelease() : Device("Shutter Release Simulator", "indigo_aux_shutter_simulator", INDIGO_INTERFACE_AUX_SHUTTER) {
    exposure_ = add_number("CCD_EXPOSURE", "Shutter", "Start exposure", INDIGO_RW_PERM,
                           {{"EXPOSURE", "Start exposure", 0, 36000, 0.001, 0, "%g"}});
  }

protected:
  // Starting in OK keeps the first request from being taken as a close.
  bool on_connect() override {
    exposure_->state = INDIGO_OK_STATE;
    return true;
  }
  void on_disconnect() override { cancel(timer_); }
  bool on_change(indigo_client *, Request req) override {
    if (!is(req, exposure_)) return false;
    const indigo_item *it = item_of(req, "EXPOSURE");
    // A request without an EXPOSURE item counts as 0.
    double v = it ? requested(*it) : 0;
    // !isfinite rejects NaN and infinities, which would otherwise pass the comparisons.
    if (!std::isfinite(v) || v < 0 || v > exposure_->items[0].number.max) {
      update(exposure_, INDIGO_ALERT_STATE, "Exposure time %g s is outside 0 to %g s", v, exposure_->items[0].number.max);
      return true;
    }
    if (exposure_->state == INDIGO_BUSY_STATE) {
      // A nonzero request while the shutter is open is ignored; only 0 closes it early.
      if (v > 0) return true;  // already open
      cancel(timer_);
      set_number(exposure_, "EXPOSURE", 0);
      update(exposure_, INDIGO_ALERT_STATE, "Exposure aborted");
      return true;
    }
    // end_ is an absolute deadline; tick recomputes the time left from it, so timer delays do not
    // accumulate.
    end_ = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(v));
    set_number(exposure_, "EXPOSURE", v);
    update(exposure_, INDIGO_BUSY_STATE);
    // Ticks come at most 1 s apart so the countdown is published each second. A request of 0 ticks
    // at once and closes.
    timer_ = post([this] { tick(); }, std::min(1.0, v));
    return true;
  }

private:
  void tick() {
    timer_ = 0;
    double left = std::chrono::duration<double>(end_ - std::chrono::steady_clock::now()).count();
    // Under 5 ms left counts as done. Example: for 2.5 s, ticks fall at 1 s and 2 s, then 0.5 s
    // later the shutter closes.
    if (left > 0.005) {
      set_number(exposure_, "EXPOSURE", std::round(left * 1000) / 1000);
      update(exposure_);
      timer_ = post([this] { tick(); }, std::min(1.0, left));
      return;
    }
    set_number(exposure_, "EXPOSURE", 0);
    update(exposure_, INDIGO_OK_STATE);
  }

  indigo_property *exposure_;
  uint64_t timer_ = 0;
  std::chrono::steady_clock::time_point end_;
};

}  // namespace

// Registers the single shutter release device.
VELMORA_DRIVER_ENTRY(indigo_aux_shutter_simulator, "Shutter Release Simulator", make_devices<ShutterRelease>)
