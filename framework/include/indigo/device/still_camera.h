#pragma once
// A still camera (DSLR / mirrorless): the camera properties plus the camera's own settings
// (program, shutter, aperture, ISO, …) and live view. The body itself is behind a small
// back-end interface: the simulated body renders pixels, a real body (libgphoto2) takes the
// picture itself and hands over its file.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "indigo/device/camera.h"

namespace velmora::device {

struct Choice {
  std::string name, label;
};

// A file the body made: its name on the card and its bytes.
struct Picture {
  std::string name;
  std::vector<uint8_t> bytes;
};

// One of the body's files as a plane of samples (the raw mosaic, or a JPEG's brightness), for
// delivery as FITS, XISF or RAW.
struct Developed {
  int width = 0, height = 0, bits = 16;
  std::string bayer;  // "RGGB" … or empty
  std::vector<uint16_t> pixels;
  double exposure_seconds = 0;
  int iso = 0;
};

class StillCameraBackend {
public:
  using Progress = std::function<void(uint64_t done, uint64_t total)>;

  virtual ~StillCameraBackend() = default;
  virtual std::string model() const = 0;
  virtual CameraSpec sensor() const = 0;
  // Opens the link; false with error set when the body cannot be reached or is held elsewhere.
  virtual bool open(std::string &error) = 0;
  virtual void close() = 0;
  // Settings the body offers, by property name (DSLR_PROGRAM, DSLR_SHUTTER …), and the current one.
  virtual std::vector<Choice> choices(const std::string &property) const = 0;
  virtual std::string current(const std::string &property) const = 0;
  virtual bool read_only(const std::string &property) const { return false; }
  virtual bool select(const std::string &property, const std::string &item, std::string &error) = 0;
  virtual double battery_percent() const = 0;
  // Seconds the shutter item stands for; 0 for bulb, below 0 when unknown.
  virtual double shutter_seconds(const std::string &item) const = 0;
  virtual std::string serial_number() const { return {}; }
  virtual std::string firmware() const { return {}; }

  // A simulated body renders the frame.
  virtual void capture(const Shot &shot, double focal_length_mm, double aperture_mm, std::vector<uint16_t> &pixels,
                       sim::ImageMeta &meta) {}

  // A real body takes the picture itself and delivers its file.
  virtual bool delivers_files() const { return false; }
  // Opens the shutter: timed by the body, or held open (bulb) until close_bulb.
  virtual bool expose(bool bulb, bool avoid_autofocus, std::string &error) { return true; }
  virtual bool close_bulb(std::string &error) { return true; }
  // Waits for the file of the last exposure (raw preferred over JPEG when the body writes both),
  // downloads it and deletes it from the card when asked.
  virtual bool take_picture(Picture &out, bool delete_from_card, double timeout_seconds, const Progress &progress,
                            std::string &error) {
    error = "this camera delivers no files";
    return false;
  }
  // One live-view picture (JPEG).
  virtual bool preview(std::vector<uint8_t> &jpeg, std::string &error) {
    error = "this camera offers no live view";
    return false;
  }
  virtual void end_preview() {}
  virtual bool develop(const Picture &picture, Developed &out, std::string &error) {
    error = "this camera's files cannot be converted";
    return false;
  }
  // Fixed-item settings (DSLR_LOCK, DSLR_DELETE_IMAGE …) passed on to a body that knows them.
  virtual void set_option(const std::string &property, const std::string &item) {}
  // Checks the idle link and takes in what the body reports; false with error when it is gone.
  // settings_changed is set when the body's settings moved (a dial turned).
  virtual bool poll(bool &settings_changed, std::string &error) { return true; }
  // Whether the last failure was the link going (unplugged, switched off, network gone).
  virtual bool gone() const { return false; }
};

// The simulated body: a 24 Mpx colour sensor showing the simulated sky.
std::unique_ptr<StillCameraBackend> make_simulated_still_camera();

class StillCamera : public Camera {
public:
  StillCamera(std::string name, std::string driver, std::unique_ptr<StillCameraBackend> backend);
  ~StillCamera() override { detach(); }

  // Set once the body's link is gone (unplugged, switched off); the driver then removes the device.
  bool lost() const { return lost_; }
  // Called with the device's name when the link is found gone.
  void on_lost(std::function<void(const std::string &)> fn) { lost_callback_ = std::move(fn); }
  // Ends whatever runs in alert, as when the body was unplugged (worker thread).
  void link_lost(const std::string &why);

protected:
  bool on_connect() override;
  void on_disconnect() override;
  bool on_change(indigo_client *client, Request req) override;
  void capture(const Shot &shot, std::vector<uint16_t> &pixels, sim::ImageMeta &meta) override;
  double exposure_time(double requested) override;
  std::string encode(const std::string &format, const sim::Frame &f, const sim::ImageMeta &meta, sim::Bytes &out) override;
  Shot stream_shot(const Shot &shot) override;
  double stream_exposure_time(double requested) override;
  bool begin_exposure(const Shot &shot, std::string &error) override;
  bool produce(const Shot &shot, const std::string &format, sim::Bytes &out, std::string &ext, std::string &error) override;
  void exposure_aborted() override;
  void stream_ended() override;

private:
  bool bulb() const;
  void fill_settings();
  void refresh_settings();
  void poll_body();
  bool fetch(const Shot &shot, const std::string &format, sim::Bytes &out, std::string &ext, std::string &error);
  bool deliver_picture(const std::string &format, sim::Bytes &out, std::string &ext, std::string &error, Picture picture);

  std::unique_ptr<StillCameraBackend> backend_;
  std::vector<indigo_property *> settings_;  // one switch property per body setting
  indigo_property *battery_, *lock_, *mirror_lockup_, *avoid_af_, *delete_image_, *zoom_preview_;
  bool bulb_open_ = false, previewing_ = false;
  uint64_t poll_timer_ = 0;
  std::atomic<bool> lost_{false};
  std::function<void(const std::string &)> lost_callback_;
};

} // namespace velmora::device
