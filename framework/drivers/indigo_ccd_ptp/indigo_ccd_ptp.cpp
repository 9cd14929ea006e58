// Still cameras. For now one simulated body; a real camera back end plugs in behind
// StillCameraBackend.
#include "indigo/device/still_camera.h"
#include "indigo/device/driver_entry.h"

using namespace velmora::device;

namespace {

std::vector<std::unique_ptr<Device>> make() {
  std::vector<std::unique_ptr<Device>> v;
  v.push_back(std::make_unique<StillCamera>("Still Camera Simulator", "indigo_ccd_ptp", make_simulated_still_camera()));
  return v;
}

} // namespace

VELMORA_DRIVER_ENTRY(indigo_ccd_ptp, "Still Camera (PTP)", make)
