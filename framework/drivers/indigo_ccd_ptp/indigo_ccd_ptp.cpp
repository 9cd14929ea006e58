// Still cameras: the simulated body, and real bodies through libgphoto2, found on USB and at
// the network addresses the user lists, each a device named by its model that appears when the
// camera is plugged in or switched on and goes when it is unplugged or switched off.
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "gphoto_camera.h"
#include "indigo/device/still_camera.h"
#include "ptpip_link.h"

using namespace velmora::device;
using namespace velmora::ptp;

namespace {

constexpr const char *kDriver = "indigo_ccd_ptp";

// An unset variable or unparsable text (atof gives 0) and anything outside 0.05–600 seconds fall
// back to 3 s, so "0" and "1000" both give 3.
double rescan_seconds() {
  const char *e = std::getenv("VELMORA_CAMERA_RESCAN_SECONDS");
  const double v = e ? std::atof(e) : 0;
  return v >= 0.05 && v <= 600 ? v : 3.0;
}

// The network cameras to look for, kept by a small device of their own so that any client can
// change the list. It starts from VELMORA_PTPIP_CAMERAS when set, else from what was saved.
class NetworkCameras : public Device {
public:
  explicit NetworkCameras(std::function<void()> changed)
      : Device("PTP/IP Cameras", kDriver, 0), changed_(std::move(changed)) {
    std::string initial;
    if (const char *e = std::getenv("VELMORA_PTPIP_CAMERAS")) {
      initial = e;
    } else if (std::ifstream f(saved_path()); f) {
      std::getline(f, initial);
    }
    std::vector<std::string> bad;
    std::string list;
    // Entries that fail to parse are dropped here without an alert; the rest are stored in
    // canonical "host:port" form joined by ", ".
    for (const auto &a : parse_address_list(initial, bad)) list += (list.empty() ? "" : ", ") + a.host + ":" + std::to_string(a.port);
    addresses_ = add_text("PTPIP_CAMERAS", "Main", "Network cameras", INDIGO_RW_PERM,
                          {{"ADDRESSES", "IPv4 addresses (a.b.c.d or a.b.c.d:port)", list}}, true);
  }
  ~NetworkCameras() override { detach(); }

  std::vector<NetworkAddress> addresses() const {
    std::vector<std::string> bad;
    return parse_address_list(text(addresses_, "ADDRESSES"), bad);
  }

  // Tells the user what became of an address, once per change (scanner thread).
  void report(const NetworkAddress &address, const std::string &state) {
    const std::string key = address.host + ":" + std::to_string(address.port);
    {
      std::lock_guard g(reported_mutex_);
      // Only a state different from the last one for this address reaches the user, so rescans
      // that find the same outcome stay quiet.
      if (reported_[key] == state) return;
      reported_[key] = state;
    }
    message("Camera at %s: %s", key.c_str(), state.c_str());
  }

protected:
  // A list with any invalid entry is rejected whole with an alert naming the first bad word, and
  // nothing is stored. A valid one is rewritten in canonical form, saved, and the scanner is woken
  // so the new addresses are probed at once rather than at the next period.
  bool on_change(indigo_client *, Request req) override {
    if (!is(req, addresses_)) return false;
    const indigo_item *item = item_of(req, "ADDRESSES");
    if (!item) return true;
    std::vector<std::string> bad;
    auto list = parse_address_list(indigo_get_text_item_value(item), bad);
    if (!bad.empty()) {
      update(addresses_, INDIGO_ALERT_STATE, "Not an IPv4 address: %s", bad.front().c_str());
      return true;
    }
    std::string text;
    for (const auto &a : list) text += (text.empty() ? "" : ", ") + a.host + ":" + std::to_string(a.port);
    set_text(addresses_, "ADDRESSES", text);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(saved_path()).parent_path(), ec);
    std::ofstream(saved_path(), std::ios::trunc) << text << "\n";
    update(addresses_, INDIGO_OK_STATE);
    changed_();
    return true;
  }

private:
  // Everything from the config path's last dot is replaced, so a path ending ".config" becomes one
  // ending ".addresses"; a path without a dot just gets the suffix appended.
  std::string saved_path() const {
    std::string path = config_path();
    return path.substr(0, path.rfind('.')) + ".addresses";
  }

  indigo_property *addresses_;
  std::function<void()> changed_;
  std::mutex reported_mutex_;
  std::map<std::string, std::string> reported_;
};

class PtpDriver {
public:
  ~PtpDriver() { stop(); }

  // The driver info is filled in on every call. Starting and stopping happen under mutex_, and any
  // other action only reports.
  indigo_result handle(indigo_driver_action action, indigo_driver_info *info) {
    if (info) {
      std::snprintf(info->name, sizeof info->name, "%s", kDriver);
      std::snprintf(info->description, sizeof info->description, "%s", "Still Camera (PTP)");
      info->version = 0x0002;
      info->flags = 0;
    }
    std::lock_guard g(mutex_);
    if (action == INDIGO_DRIVER_INIT) start();
    else if (action == INDIGO_DRIVER_SHUTDOWN) stop();
    return INDIGO_OK;
  }

private:
  struct Entry {
    std::unique_ptr<StillCamera> device;
    std::string port, model;
  };

  void start() {
    // A second INIT does nothing while the simulator exists. stopping_ is cleared before the
    // thread starts so that an earlier stop cannot end the new loop at once.
    if (simulator_) return;
    simulator_ = std::make_unique<StillCamera>("Still Camera Simulator", kDriver, make_simulated_still_camera());
    simulator_->attach();
    network_ = std::make_unique<NetworkCameras>([this] { wake(); });
    network_->attach();
    {
      std::lock_guard g(wake_mutex_);
      stopping_ = false;
    }
    scanner_ = std::thread([this] { scan_loop(); });
  }

  // The scanner is stopped and joined first so that nothing else touches cameras_. Devices are
  // then detached, the real cameras before the address device and the simulator.
  void stop() {
    {
      std::lock_guard g(wake_mutex_);
      stopping_ = true;
    }
    wake_cv_.notify_all();
    if (scanner_.joinable()) scanner_.join();
    for (auto &e : cameras_) e.device->detach();
    cameras_.clear();
    if (network_) network_->detach();
    network_.reset();
    if (simulator_) simulator_->detach();
    simulator_.reset();
  }

  void wake() {
    {
      std::lock_guard g(wake_mutex_);
      // The flag is set under the lock, so a wake that comes while a scan is running is not lost:
      // the next wait sees it through its predicate and returns at once.
      woken_ = true;
    }
    wake_cv_.notify_all();
  }

  // Scans immediately, then waits for the period or a wake. A stop requested during a scan takes
  // effect when that scan ends.
  void scan_loop() {
    const auto period = std::chrono::duration<double>(rescan_seconds());
    for (;;) {
      scan();
      std::unique_lock lk(wake_mutex_);
      wake_cv_.wait_for(lk, period, [&] { return stopping_ || woken_; });
      if (stopping_) return;
      woken_ = false;
    }
  }

  Entry *entry_at(const std::string &port) {
    for (auto &e : cameras_)
      if (e.port == port) return &e;
    return nullptr;
  }

  // Gathers USB cameras unless VELMORA_USB_CAMERAS is "0", adds the network addresses that answer,
  // removes devices whose port vanished or whose link is lost, then creates devices for new ports.
  void scan() {
    std::vector<FoundCamera> found;
    if (const char *usb = std::getenv("VELMORA_USB_CAMERAS"); !usb || std::string(usb) != "0") found = detect_usb_cameras();
    for (const NetworkAddress &address : network_->addresses()) {
      const std::string port = address.port_path();
      Entry *known = entry_at(port);
      // A connected body is watched by its own device; a probe now would only disturb it.
      if (known && !known->device->lost() && known->device->connected()) {
        found.push_back({known->model, port});
        continue;
      }
      // This is a one-second TCP connect. An unknown address that fails is not reported, and a
      // known one is reported and, being absent from found, is removed below.
      if (!reachable(address, 1.0)) {
        if (known) network_->report(address, "no longer answers");
        continue;
      }
      // The address answers and its device is healthy but not connected, so it is kept without
      // opening a session to read the model again.
      if (known && !known->device->lost()) {
        found.push_back({known->model, port});
        continue;
      }
      std::string error;
      // A session is opened only for new addresses or lost devices, and its error text is shown to
      // the user.
      std::string model = read_model(port, error);
      if (model.empty()) {
        network_->report(address, error);
        continue;
      }
      network_->report(address, model + " found");
      found.push_back({model, port});
    }
    // Gone: unplugged, switched off or lost its link.
    for (auto it = cameras_.begin(); it != cameras_.end();) {
      const bool present = std::any_of(found.begin(), found.end(), [&](const FoundCamera &f) { return f.port == it->port; });
      if (present && !it->device->lost()) {
        ++it;
        continue;
      }
      StillCamera *device = it->device.get();
      // A device not yet marked lost gets link_lost posted with the reason and drain() called
      // before it is detached and erased.
      if (!device->lost()) {
        device->post([device] { device->link_lost("unplugged or switched off"); });
        device->drain();
      }
      device->detach();
      it = cameras_.erase(it);
    }
    for (const FoundCamera &f : found) {
      if (entry_at(f.port)) continue;
      // A "ptpip:" port makes libgphoto2 use its "PTP/IP Camera" abilities; a USB camera uses its
      // own model name.
      const bool network = f.port.rfind("ptpip:", 0) == 0;
      // The predicate marks names already taken by the simulator, the address device or another
      // camera, so two identical bodies get distinct names.
      const std::string name = unique_name(f.model, [&](const std::string &n) {
        if (n == simulator_->name() || n == network_->name()) return true;
        return std::any_of(cameras_.begin(), cameras_.end(), [&](const Entry &e) { return e.device->name() == n; });
      });
      auto backend = std::make_unique<GPhotoCamera>(f.model, network ? "PTP/IP Camera" : f.model, f.port);
      auto device = std::make_unique<StillCamera>(name, kDriver, std::move(backend));
      // A lost link wakes the scanner so the device is removed right away instead of after the
      // period.
      device->on_lost([this](const std::string &) { wake(); });
      device->attach();
      cameras_.push_back({std::move(device), f.port, f.model});
    }
  }

  std::mutex mutex_;
  std::unique_ptr<StillCamera> simulator_;
  std::unique_ptr<NetworkCameras> network_;
  std::vector<Entry> cameras_;  // the scanner's, and stop()'s once the scanner has ended
  std::thread scanner_;
  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool stopping_ = false, woken_ = false;
};

// This single instance serves every driver call; its destructor stops the scanner and detaches all
// devices at program exit.
PtpDriver driver;

} // namespace

extern "C" indigo_result indigo_ccd_ptp(indigo_driver_action action, indigo_driver_info *info) {
  return driver.handle(action, info);
}
