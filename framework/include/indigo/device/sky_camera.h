#pragma once
// A simulated camera that shows the real sky where the simulated mount points.

#include <memory>
#include <random>

#include "indigo/device/camera.h"
#include "indigo/device/guide_port.h"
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
  void apply_guiding(sim::RenderParams &p, sim::FrameKind kind);

  sim::SkyRenderer renderer_;
  uint64_t frames_ = 0;
  std::mt19937_64 seeing_{0x5EE1};
};

class SkyCamera : public Camera {
public:
  SkyCamera(std::string name, std::string driver, uint32_t interface, CameraSpec spec);
  ~SkyCamera() override { detach(); }

protected:
  void capture(const Shot &shot, std::vector<uint16_t> &pixels, sim::ImageMeta &meta) override;
  bool on_change(indigo_client *client, Request req) override;
  void on_disconnect() override;

private:
  SkyView view_;
  std::unique_ptr<GuidePort> guide_;  // the ST4 socket, when the camera has one
};

} // namespace velmora::device
