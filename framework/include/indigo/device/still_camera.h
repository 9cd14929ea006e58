#pragma once
// A still camera (DSLR / mirrorless): the camera properties plus the camera's own settings
// (program, shutter, aperture, ISO, …) and live view. The body itself is behind a small
// back-end interface, so a real camera link can replace the simulated one.

#include <memory>
#include <string>
#include <vector>

#include "indigo/device/camera.h"

namespace velmora::device {

struct Choice {
  std::string name, label;
};

class StillCameraBackend {
public:
  virtual ~StillCameraBackend() = default;
  virtual std::string model() const = 0;
  virtual CameraSpec sensor() const = 0;
  virtual bool open() = 0;
  virtual void close() = 0;
  // Settings the body offers, by property name (DSLR_PROGRAM, DSLR_SHUTTER …), and the current one.
  virtual std::vector<Choice> choices(const std::string &property) const = 0;
  virtual std::string current(const std::string &property) const = 0;
  virtual bool select(const std::string &property, const std::string &item) = 0;
  virtual double battery_percent() const = 0;
  // Seconds the shutter item stands for; 0 for bulb.
  virtual double shutter_seconds(const std::string &item) const = 0;
  virtual void capture(const Shot &shot, double focal_length_mm, double aperture_mm, std::vector<uint16_t> &pixels,
                       sim::ImageMeta &meta) = 0;
};

// The simulated body: a 24 Mpx colour sensor showing the simulated sky.
std::unique_ptr<StillCameraBackend> make_simulated_still_camera();

class StillCamera : public Camera {
public:
  StillCamera(std::string name, std::string driver, std::unique_ptr<StillCameraBackend> backend);
  ~StillCamera() override { detach(); }

protected:
  bool on_connect() override;
  void on_disconnect() override;
  bool on_change(indigo_client *client, Request req) override;
  void capture(const Shot &shot, std::vector<uint16_t> &pixels, sim::ImageMeta &meta) override;
  double exposure_time(double requested) override;
  std::string encode(const std::string &format, const sim::Frame &f, const sim::ImageMeta &meta, sim::Bytes &out) override;
  Shot stream_shot(const Shot &shot) override;
  double stream_exposure_time(double requested) override;

private:
  std::unique_ptr<StillCameraBackend> backend_;
  std::vector<indigo_property *> settings_;  // one switch property per body setting
  indigo_property *battery_, *lock_, *mirror_lockup_, *avoid_af_, *delete_image_, *zoom_preview_;
};

} // namespace velmora::device
