#pragma once
// A simulated camera that shows the real sky where the simulated mount points.

#include "indigo/device/camera.h"
#include "indigo/sim/sky_renderer.h"

namespace velmora::device {

// Renders a camera's frame of the sky where the simulated mount points, with the simulated
// focuser, rotator, wheel and flat panel taken into account.
class SkyView {
public:
  struct Optics {
    double focal_length_mm, aperture_mm;
    double sensor_temperature = 20;
    double read_noise_e = 3.5, sky_e_per_s = 4;
  };
  void render(const CameraSpec &spec, const Shot &shot, const Optics &optics, std::vector<uint16_t> &pixels,
              sim::ImageMeta &meta);

private:
  sim::SkyRenderer renderer_;
  uint64_t frames_ = 0;
};

class SkyCamera : public Camera {
public:
  SkyCamera(std::string name, std::string driver, uint32_t interface, CameraSpec spec);
  ~SkyCamera() override { detach(); }

protected:
  void capture(const Shot &shot, std::vector<uint16_t> &pixels, sim::ImageMeta &meta) override;

private:
  SkyView view_;
};

} // namespace velmora::device
