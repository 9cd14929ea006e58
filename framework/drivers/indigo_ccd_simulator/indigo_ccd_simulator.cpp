// Simulated imaging and guiding cameras showing the real sky.
#include "indigo/device/sky_camera.h"
#include "indigo/device/driver_entry.h"

using namespace velmora::device;

namespace {

CameraSpec imager_spec() {
  CameraSpec s;
  s.width = 1600;
  s.height = 1200;
  s.pixel_um = 5.2;
  s.max_bin = 4;
  s.cooler = true;
  return s;
}

CameraSpec guider_spec() {
  CameraSpec s;
  s.width = 1280;
  s.height = 1024;
  s.pixel_um = 3.75;
  s.max_bin = 2;
  s.cooler = false;
  s.aperture_cm = 5;
  s.focal_length_cm = 24;
  s.guide_port = true;
  // A small guide scope's stars are a few pixels wide, not the seeing disc of 0.8 pixels.
  s.blur_px = 2.2;
  return s;
}

std::vector<std::unique_ptr<Device>> make() {
  std::vector<std::unique_ptr<Device>> v;
  v.push_back(std::make_unique<SkyCamera>("CCD Imager Simulator", "indigo_ccd_simulator", INDIGO_INTERFACE_CCD, imager_spec()));
  v.push_back(std::make_unique<SkyCamera>("CCD Guider Simulator", "indigo_ccd_simulator",
                                         INDIGO_INTERFACE_CCD | INDIGO_INTERFACE_GUIDER, guider_spec()));
  return v;
}

} // namespace

VELMORA_DRIVER_ENTRY(indigo_ccd_simulator, "CCD Simulator", make)
