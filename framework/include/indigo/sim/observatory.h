#pragma once
// What the simulated devices of this process know about each other: the camera simulator
// renders the sky where the mount simulator really points, turned by the rotator, blurred by
// the focuser and dimmed by the wheel's filter. Each simulator publishes its state here
// while it is connected.

#include <mutex>
#include <string>

namespace velmora::sim {

struct ObservatoryState {
  bool mount = false;
  double ra_hours = 0, dec_deg = 0;  // where the optical axis really points (J2000)
  bool pier_west = false;            // past the meridian flip: the field is turned by 180 degrees
  bool focuser = false;
  double focuser_position = 0;
  double best_focus = 0;             // position of best focus at the current temperature
  bool rotator = false;
  double rotator_angle = 0;
  bool wheel = false;
  std::string filter;
  bool flat_light = false;
  double flat_intensity = 0;         // percent
};

class Observatory {
public:
  static Observatory &instance();
  ObservatoryState get() const;
  template <typename F> void edit(F &&f) {
    std::lock_guard g(mutex_);
    f(state_);
  }

private:
  mutable std::mutex mutex_;
  ObservatoryState state_;
};

} // namespace velmora::sim
