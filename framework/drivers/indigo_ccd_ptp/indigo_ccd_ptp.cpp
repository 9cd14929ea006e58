// Still cameras. For now one simulated body; a real camera back end plugs in behind
// StillCameraBackend.
#include "indigo/device/still_camera.h"

using namespace velmora::device;

namespace {

std::vector<std::unique_ptr<Device>> make() {
  std::vector<std::unique_ptr<Device>> v;
  v.push_back(std::make_unique<StillCamera>("Still Camera Simulator", "indigo_ccd_ptp", make_simulated_still_camera()));
  return v;
}

DriverHost host("indigo_ccd_ptp", "Still Camera (PTP)", 0x0001, make);

} // namespace

extern "C" indigo_result indigo_ccd_ptp(indigo_driver_action action, indigo_driver_info *info) {
  return host.handle(action, info);
}
