// Simulated seven-position filter wheel; a move takes half a second per slot passed.
#include <cmath>

#include "indigo/device/standard.h"
#include "indigo/sim/observatory.h"
#include "indigo/device/driver_entry.h"

using namespace velmora::device;

namespace {

// Simulates a filter wheel whose slot names start as seven filters. A slot request is rounded and
// checked against 1 to slots(), then a 0.5 s timer calls step(), which moves one slot the shorter
// way round (forward on a tie) until the target is reached. Only then does it publish the new
// filter name to the shared observatory and set OK. With 7 slots, going from 2 to 7 measures 5
// slots forward and 2 backward, so the wheel steps 2, 1, 7. Renaming slots republishes at once,
// and disconnecting cancels the timer.
class WheelSimulator : public Wheel {
public:
  WheelSimulator()
      : Wheel("Filter Wheel Simulator", "indigo_wheel_simulator", {"Luminance", "Red", "Green", "Blue", "H-alpha", "OIII", "SII"}) {}
  ~WheelSimulator() override {
    detach();
    velmora::sim::Observatory::instance().edit([](auto &s) { s.wheel = false; });
  }

protected:
  bool on_connect() override {
    publish();
    return true;
  }
  void on_disconnect() override {
    cancel(timer_);
    velmora::sim::Observatory::instance().edit([](auto &s) { s.wheel = false; });
  }

  bool on_change(indigo_client *, Request req) override {
    if (is(req, slot_)) {
      const indigo_item *it = item_of(req, "SLOT");
      double v = it ? std::round(requested(*it)) : NAN;
      if (!std::isfinite(v) || v < 1 || v > slots()) {
        update(slot_, INDIGO_ALERT_STATE, "Slot %g does not exist (1 to %d)", it ? requested(*it) : NAN, slots());
        return true;
      }
      cancel(timer_);
      target_ = int(v);
      {
        indigo::property_lock g(slot_);
        slot_->items[0].number.target = target_;
      }
      update(slot_, INDIGO_BUSY_STATE);
      timer_ = post([this] { step(); }, 0.5);
      return true;
    }
    if (is(req, slot_name_)) {
      accept_texts(slot_name_, req);
      update(slot_name_, INDIGO_OK_STATE);
      publish();
      return true;
    }
    if (is(req, slot_offset_)) {
      if (accept_numbers(slot_offset_, req)) update(slot_offset_, INDIGO_OK_STATE);
      return true;
    }
    return false;
  }

private:
  // One slot per step, the short way round.
  void step() {
    timer_ = 0;
    int cur = int(number(slot_, "SLOT")), n = slots();
    if (cur == target_) return;
    int fwd = (target_ - cur + n) % n;
    cur = fwd <= n - fwd ? cur % n + 1 : (cur + n - 2) % n + 1;
    {
      indigo::property_lock g(slot_);
      slot_->items[0].number.value = cur;
    }
    if (cur == target_) {
      publish();
      update(slot_, INDIGO_OK_STATE);
    } else {
      update(slot_);
      timer_ = post([this] { step(); }, 0.5);
    }
  }

  void publish() {
    int cur = int(number(slot_, "SLOT"));
    char item[32];
    std::snprintf(item, sizeof item, "SLOT_NAME_%d", cur);
    std::string name = text(slot_name_, item);
    velmora::sim::Observatory::instance().edit([&](auto &s) {
      s.wheel = true;
      s.filter = name;
    });
  }

  uint64_t timer_ = 0;
  int target_ = 1;
};

} // namespace

VELMORA_DRIVER_ENTRY(indigo_wheel_simulator, "Filter Wheel Simulator", make_devices<WheelSimulator>)
