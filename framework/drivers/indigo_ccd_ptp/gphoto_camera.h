#pragma once
// A real still camera through libgphoto2 (USB, or PTP over IP): its configuration mapped onto
// the DSLR_* settings, exposures timed by the body or held open for bulb, the picture waited
// for, downloaded with progress and deleted from the card when asked, live view, and a link
// that is noticed when it goes. Every call runs on the owning device's worker thread.

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "camera_settings.h"
#include "indigo/device/still_camera.h"

struct _Camera;
struct _GPContext;

namespace velmora::ptp {

// A camera libgphoto2 can see: its model and where it is ("usb:001,005", "ptpip:…").
struct FoundCamera {
  std::string model;
  std::string port;
};

// Cameras on USB now (phones and media players without remote capture are left out).
std::vector<FoundCamera> detect_usb_cameras();
// Opens the camera at a port for a moment and reads its model; "" with error set on failure.
std::string read_model(const std::string &port, std::string &error);

class GPhotoCamera : public device::StillCameraBackend {
public:
  // abilities_model: libgphoto2's name for the camera ("PTP/IP Camera" for network bodies).
  GPhotoCamera(std::string model, std::string abilities_model, std::string port);
  ~GPhotoCamera() override;

  std::string model() const override { return model_; }
  device::CameraSpec sensor() const override;
  bool open(std::string &error) override;
  void close() override;
  std::vector<device::Choice> choices(const std::string &property) const override;
  std::string current(const std::string &property) const override;
  bool read_only(const std::string &property) const override;
  bool select(const std::string &property, const std::string &item, std::string &error) override;
  double battery_percent() const override;
  double shutter_seconds(const std::string &item) const override;
  std::string serial_number() const override { return text("serialnumber"); }
  std::string firmware() const override { return text("deviceversion"); }

  bool delivers_files() const override { return true; }
  bool expose(bool bulb, bool avoid_autofocus, std::string &error) override;
  bool close_bulb(std::string &error) override;
  bool take_picture(device::Picture &out, bool delete_from_card, double timeout_seconds, const Progress &progress,
                    std::string &error) override;
  bool preview(std::vector<uint8_t> &jpeg, std::string &error) override;
  void end_preview() override;
  bool develop(const device::Picture &picture, device::Developed &out, std::string &error) override;
  void set_option(const std::string &property, const std::string &item) override;
  bool poll(bool &settings_changed, std::string &error) override;

  bool gone() const override { return gone_; }
  const std::string &port() const { return port_; }
  // The model as the body names itself, with its maker in front.
  std::string reported_model() const;

private:
  struct Added {
    std::string folder, name;
  };
  bool check(int result, const char *what, std::string &error);
  bool read_config(std::string &error);
  const ConfigEntry *entry_for(const std::string &property) const;
  std::string text(const char *entry) const;
  bool set_value(const std::string &entry, const std::string &value, std::string &error);
  bool set_toggle(const std::string &entry, int value, std::string &error);
  // Takes in what the body reports for up to timeout_ms; false when the link is gone.
  bool pump(int timeout_ms, std::string &error);
  void confirm_link();
  bool download(const Added &file, std::vector<uint8_t> &bytes, const Progress &progress, std::string &error);

  std::string model_, abilities_model_, port_;
  _Camera *camera_ = nullptr;
  _GPContext *context_ = nullptr;
  std::string context_error_;
  std::map<std::string, ConfigEntry> entries_;  // by libgphoto2 name
  std::deque<Added> added_;                     // files reported and not taken yet
  bool capture_complete_ = false, settings_dirty_ = false, bulb_by_release_ = false;
  std::string bulb_entry_;
  std::atomic<bool> cancel_{false};
  bool gone_ = false;
  int failures_ = 0;  // idle checks failed in a row
  bool delete_target_ram_ = false;

  friend struct ContextHooks;
};

} // namespace velmora::ptp
