#pragma once
// A still camera that speaks PTP over IP (ISO 15740 on TCP) on loopback, for testing the
// libgphoto2 back end without hardware: the command and event channels, device info, one
// store, a few device properties with their allowed values, InitiateCapture answered by an
// ObjectAdded event, object info, transfer and deletion. It can also refuse a second
// initiator (as a camera held by another program does) and drop the link in the middle of a
// transfer, as a camera does when its cable or Wi-Fi goes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ptptest {

// PTP data type codes used by the emulated properties.
enum : uint16_t { kInt16 = 0x0003, kUint8 = 0x0002, kUint16 = 0x0004, kUint32 = 0x0006 };

struct EmulatedProperty {
  uint16_t code = 0;
  uint16_t type = kUint16;
  bool writable = true;
  int64_t value = 0;
  std::vector<int64_t> allowed;  // an enumeration; empty with range_step set means a range
  int64_t range_min = 0, range_max = 0, range_step = 0;
};

struct StoredObject {
  std::string name;
  std::vector<uint8_t> bytes;
  uint16_t format = 0x3000;  // undefined: what bodies report for their raw files
};

class PtpIpCamera {
public:
  struct Options {
    std::string manufacturer = "Velmora Test Optics";
    std::string model = "Emulated Body";
    std::string serial = "0001";
    std::vector<EmulatedProperty> properties;  // empty: battery, ISO, shutter, aperture, white balance, program
    StoredObject capture;                      // what InitiateCapture stores (a name gets numbered)
    // Seconds between InitiateCapture and ObjectAdded when the shutter is not timed by the body.
    double capture_delay = 0.05;
    size_t chunk = 64 * 1024;  // bytes per data packet
  };

  explicit PtpIpCamera(Options options);
  PtpIpCamera() : PtpIpCamera(Options{}) {}
  ~PtpIpCamera();
  PtpIpCamera(const PtpIpCamera &) = delete;
  PtpIpCamera &operator=(const PtpIpCamera &) = delete;

  int port() const { return port_; }
  // The libgphoto2 port path of this camera.
  std::string address() const { return "ptpip:127.0.0.1:" + std::to_string(port_); }

  // Stops listening and closes every connection: the camera is switched off.
  void power_off();
  // The next object transfer sends this share of the bytes, then the camera goes off.
  void drop_during_transfer(double share = 0.5) { drop_share_ = share; }
  // While set, a second initiator is refused with "busy" at the PTP/IP handshake.
  void set_held_elsewhere(bool held) { held_ = held; }

  int64_t value(uint16_t code);
  void set_value(uint16_t code, int64_t value);  // as when the user turns a dial
  std::vector<std::string> stored_names();
  std::vector<std::string> deleted_names();
  int captures();
  int sessions_opened();
  bool session_open();
  // Waits until pred holds (called under the camera's lock) or seconds pass.
  bool wait(const std::function<bool()> &pred, double seconds = 20);

  // False when the standard event port could not be had: the tests then skip.
  bool usable() const { return port_ > 0 && event_port_ready_; }
  // Takes over an event channel that the shared listener on the standard port accepted.
  bool adopt_event(int fd, uint32_t connection);

  // Default property set: ISO, shutter (with bulb), aperture, white balance, program, battery.
  static std::vector<EmulatedProperty> default_properties();

private:
  struct Session;
  void accept_loop();
  void serve(int fd);
  void command_loop(std::shared_ptr<Session> s);
  void finish_capture(std::shared_ptr<Session> s, uint32_t transaction, double delay);
  EmulatedProperty *find_property(uint16_t code);
  bool send_event(Session &s, uint16_t code, uint32_t transaction, std::vector<uint32_t> params);

  Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> workers_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<EmulatedProperty> properties_;
  std::map<uint32_t, StoredObject> objects_;
  uint32_t next_handle_ = 1;
  std::vector<std::string> deleted_;
  int captures_ = 0, sessions_opened_ = 0;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<int> open_fds_;
  std::shared_ptr<void> hub_;
  bool event_port_ready_ = false;
  std::atomic<double> drop_share_{-1};
  std::atomic<bool> held_{false};
  std::atomic<bool> off_{false};
};

} // namespace ptptest
