#pragma once
// A camera device: the standard camera property set with exposure countdown, abort,
// streaming, binning / sub-frame / modes, cooler, upload to the client and local saving
// with numbered file names. A driver supplies the pixels (capture) and may add properties.

#include <string>
#include <vector>

#include "indigo/device/device.h"
#include "indigo/sim/image_writers.h"
#include "indigo/sim/sky_renderer.h"

namespace velmora::device {

struct CameraSpec {
  int width = 1280, height = 1024;
  double pixel_um = 5.2;
  int max_bin = 4;
  std::string bayer;           // "RGGB" for colour sensors
  bool cooler = true;
  std::vector<SwitchItem> formats = {{"FITS", "FITS", true}, {"XISF", "XISF", false}, {"RAW", "Raw", false},
                                     {"JPEG", "JPEG", false}, {"TIFF", "TIFF", false}};
  double aperture_cm = 8, focal_length_cm = 50;
  bool guide_port = false;     // an ST4 socket (GUIDER_* properties)
  double blur_px = 0;          // the optics' own blur (FWHM, unbinned pixels), on top of the seeing
};

// One frame to take: sub-frame in unbinned pixels.
struct Shot {
  double seconds = 0;
  int left = 0, top = 0, width = 0, height = 0;
  int bin = 1;
  int bits = 16;
  sim::FrameKind kind = sim::FrameKind::Light;
  bool streaming = false;
  double gain = 1, offset_adu = 500; // ADU per electron, bias level
};

// Picks the next free file name for a local save. A prefix ending in _XXX or _XXXX is numbered
// after the highest existing file; other names get a number only when taken. Creates the file
// exclusively so nothing is ever overwritten; returns the path or "" (error set).
std::string create_numbered_file(const std::string &dir, const std::string &prefix, const std::string &ext, int &fd,
                                 std::string &error);
// A prefix from a client must be a plain name.
bool valid_prefix(const std::string &prefix);

class Camera : public Device {
public:
  Camera(std::string name, std::string driver, uint32_t interface, CameraSpec spec);

protected:
  // Fills pixels (width/bin x height/bin) and adds FITS keys of its own.
  virtual void capture(const Shot &shot, std::vector<uint16_t> &pixels, sim::ImageMeta &meta) = 0;
  // Exposure actually used for a request (a still camera follows its shutter setting).
  virtual double exposure_time(double requested) { return requested; }
  // Encodes a frame in the chosen format; returns the BLOB format (".fits" …).
  virtual std::string encode(const std::string &format, const sim::Frame &f, const sim::ImageMeta &meta, sim::Bytes &out);
  // Streaming frame size; a still camera's live view is smaller.
  virtual Shot stream_shot(const Shot &shot) { return shot; }
  // Time between streamed frames; a still camera's live view runs at its video rate, not its shutter.
  virtual double stream_exposure_time(double requested) { return exposure_time(requested); }
  // A body that makes its own pictures opens its shutter here; false ends the exposure in alert.
  virtual bool begin_exposure(const Shot &shot, std::string &error) { return true; }
  // The frame's bytes in the chosen format and its BLOB extension (".fits" …); by default the
  // pixels of capture() encoded. False ends the exposure or stream in alert with error.
  virtual bool produce(const Shot &shot, const std::string &format, sim::Bytes &out, std::string &ext, std::string &error);
  // An exposure or a stream ended early (aborted, failed) or a stream ran out.
  virtual void exposure_aborted() {}
  virtual void stream_ended() {}

  bool on_connect() override;
  void on_disconnect() override;
  bool on_change(indigo_client *client, Request req) override;

  Shot current_shot(double seconds) const;
  void start_exposure(double seconds);
  void abort_exposure(const char *why);

  CameraSpec spec_;
  indigo_property *ccd_info_, *exposure_, *abort_, *streaming_, *frame_, *bin_, *mode_, *frame_type_, *format_,
      *upload_mode_, *local_mode_, *image_, *image_file_, *cooler_ = nullptr, *cooler_power_ = nullptr,
      *temperature_ = nullptr, *gain_, *offset_, *gamma_, *lens_, *utc_time_;

private:
  void tick_exposure();
  bool upload_local();
  bool upload_client();
  void finish_exposure();
  void stream_frame();
  bool publish(const Shot &shot, bool save_local, bool to_client, std::string &error);
  void cooler_tick();
  void sync_mode_from_settings();

  uint64_t exposure_timer_ = 0, stream_timer_ = 0, cooler_timer_ = 0;
  double exposure_end_ = 0;  // steady seconds
  double exposure_length_ = 0;
  Shot pending_;
  std::vector<uint16_t> pixels_;
  sim::Bytes blob_[2];
  int blob_index_ = 0;  // the buffer CCD_IMAGE points at
  double ambient_ = 20;
};

} // namespace velmora::device
