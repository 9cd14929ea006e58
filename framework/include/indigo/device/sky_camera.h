#pragma once
// A simulated camera that shows the real sky where the simulated mount points.

#include "indigo/device/camera.h"
#include "indigo/sim/sky_renderer.h"

namespace velmora::device {

class SkyCamera : public Camera {
public:
  SkyCamera(std::string name, std::string driver, uint32_t interface, CameraSpec spec);
  ~SkyCamera() override { detach(); }
  // Field shown when no mount simulator is connected.
  static constexpr double kDefaultRaHours = 5.5881, kDefaultDecDeg = -5.3911;

protected:
  void capture(const Shot &shot, std::vector<uint16_t> &pixels, sim::ImageMeta &meta) override;

  double read_noise_e_ = 3.5;
  double sky_e_per_s_ = 4;

private:
  sim::SkyRenderer renderer_;
  uint64_t frames_ = 0;
};

} // namespace velmora::device
