/*
 * A process-wide singleton whose get returns a copy of the state taken under the mutex.
 */
#include "indigo/sim/observatory.h"

namespace velmora::sim {

Observatory &Observatory::instance() {
  static Observatory o;
  return o;
}

ObservatoryState Observatory::get() const {
  std::lock_guard g(mutex_);
  return state_;
}

} // namespace velmora::sim
