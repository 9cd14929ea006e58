#pragma once
// Base of every device this layer implements (drivers and agents): owns the record, the
// CONNECTION / INFO / CONFIG properties and a worker thread that handles change requests and
// timed work in order, so device state needs no locking of its own and the bus is never
// called back while a lock is held.
//
// Properties added as "basic" are defined from attach; all others appear on connect and are
// deleted on disconnect.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "indigo/indigo_bus.h"

namespace velmora::device {

struct NumberItem {
  const char *name;
  const char *label;
  double min, max, step, value;
  const char *format = nullptr;
};
struct SwitchItem {
  const char *name;
  const char *label;
  bool value;
};
struct TextItem {
  const char *name;
  const char *label;
  std::string value;
};
struct LightItem {
  const char *name;
  const char *label;
  indigo_property_state value;
};

class Device {
public:
  Device(std::string name, std::string driver, uint32_t interface, std::string version = "1.0");
  virtual ~Device();
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  virtual indigo_result attach();
  virtual indigo_result detach();
  const std::string &name() const { return name_; }
  indigo_device *record() { return &record_; }
  bool connected() const { return connected_; }

  // Runs fn on the device's worker; after delay seconds when given. Returns a handle for cancel().
  uint64_t post(std::function<void()> fn, double delay = 0);
  void cancel(uint64_t &handle);
  // Waits until everything posted so far has run (tests and shutdown).
  void drain();

  // Where CONFIG keeps this device's values.
  std::string config_path() const;

protected:
  friend class GuidePort;
  using Request = const indigo_property *;

  indigo_property *add_number(const char *name, const char *group, const char *label, indigo_property_perm perm,
                              std::initializer_list<NumberItem> items, bool basic = false);
  indigo_property *add_switch(const char *name, const char *group, const char *label, indigo_property_perm perm,
                              indigo_rule rule, std::initializer_list<SwitchItem> items, bool basic = false);
  indigo_property *add_text(const char *name, const char *group, const char *label, indigo_property_perm perm,
                            std::initializer_list<TextItem> items, bool basic = false);
  indigo_property *add_light(const char *name, const char *group, const char *label,
                             std::initializer_list<LightItem> items, bool basic = false);
  indigo_property *add_blob(const char *name, const char *group, const char *label, std::initializer_list<const char *> items,
                            bool basic = false);
  // Grows or shrinks a property that is not defined right now; keeps the registry pointing at it.
  indigo_property *resize(indigo_property *p, int count);
  indigo_property *find(const char *name) const;
  // Takes over a record built elsewhere (an agent's copy of another device's property); it is
  // then defined, deleted, enumerated and routed like an own property. drop() deletes it from
  // the bus and frees it.
  indigo_property *adopt(indigo_property *p, bool basic = true) { return track(p, basic); }
  void drop(indigo_property *p);

  // Publishing (worker thread). fmt may be nullptr.
  void update(indigo_property *p, const char *fmt = nullptr, ...) __attribute__((format(printf, 3, 4)));
  void update(indigo_property *p, indigo_property_state state, const char *fmt = nullptr, ...)
      __attribute__((format(printf, 4, 5)));
  void message(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  bool is_defined(const indigo_property *p) const;
  // Defines / deletes a non-basic property while connected (for optional sets).
  void show(indigo_property *p);
  void hide(indigo_property *p);

  // Request helpers. Numbers outside their range (or not finite) leave the property in alert with
  // a message and return false; nothing is changed then.
  bool accept_numbers(indigo_property *p, Request req);
  void accept_switches(indigo_property *p, Request req);
  void accept_texts(indigo_property *p, Request req);
  static double requested(const indigo_item &item) { return item.number.target; }
  static const indigo_item *item_of(Request req, const char *name);
  static bool is(Request req, const indigo_property *p);

  // Value accessors that take the property lock.
  static double number(const indigo_property *p, const char *item);
  static bool on(const indigo_property *p, const char *item);
  static std::string text(const indigo_property *p, const char *item);
  void set_number(indigo_property *p, const char *item, double value);
  void set_switch(indigo_property *p, const char *item, bool value = true);
  void set_text(indigo_property *p, const char *item, const std::string &value);
  void set_light(indigo_property *p, const char *item, indigo_property_state value);

  // Hooks, all on the worker thread.
  virtual bool on_connect() { return true; }    // false: connection fails (alert)
  virtual void on_disconnect() {}
  // Handles a change request of a non-base property; returns false when the name is not its own.
  virtual bool on_change(indigo_client *client, Request req) { return false; }

  indigo_property *connection_ = nullptr, *info_ = nullptr, *config_ = nullptr;

private:
  struct Entry {
    indigo_property *p;
    bool basic;
    bool defined;
  };
  struct Task {
    std::chrono::steady_clock::time_point due;
    uint64_t id;
    std::function<void()> fn;
  };

  static indigo_result attach_cb(indigo_device *d);
  static indigo_result enumerate_cb(indigo_device *d, indigo_client *c, indigo_property *p);
  static indigo_result change_cb(indigo_device *d, indigo_client *c, indigo_property *p);
  static indigo_result detach_cb(indigo_device *d);
  void handle(indigo_client *client, const indigo_property *req);
  void connect(bool on);
  void save_config();
  void load_config();
  void remove_config();
  void run();
  indigo_property *track(indigo_property *p, bool basic);

  std::string name_;
  indigo_device record_{};
  std::atomic<bool> connected_{false};
  std::atomic<bool> attached_{false};

  mutable std::mutex props_mutex_;
  std::vector<Entry> props_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::multimap<std::chrono::steady_clock::time_point, Task> tasks_;
  uint64_t next_id_ = 1;
  uint64_t running_id_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

// Deep copy of a change request (the bus's record lives only for the call).
struct PropertyDeleter {
  void operator()(indigo_property *p) const;
};
using PropertyPtr = std::unique_ptr<indigo_property, PropertyDeleter>;
PropertyPtr copy_property(const indigo_property *p);

} // namespace velmora::device

namespace velmora::device {

// The life of a driver plug-in's devices behind its C entry point.
class DriverHost {
public:
  using Factory = std::vector<std::unique_ptr<Device>> (*)();
  DriverHost(const char *name, const char *description, uint16_t version, Factory make)
      : name_(name), description_(description), version_(version), make_(make) {}
  // Devices still attached at exit are left to the process: the bus may be gone already.
  ~DriverHost() {
    for (auto &d : devices_) (void)d.release();
  }
  indigo_result handle(indigo_driver_action action, indigo_driver_info *info);

private:
  const char *name_, *description_;
  uint16_t version_;
  Factory make_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Device>> devices_;
};

} // namespace velmora::device
