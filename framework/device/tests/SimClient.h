/*
 * Test-side bus client: its indigo_client callbacks copy each defined or updated property into a
 * map keyed "device.property", guarded by one mutex. Every callback bumps generation_ and wakes
 * the condition variable, which is what the waiting helpers rely on. Accessors read the copies
 * under the lock. numbers, switches and texts only send change requests; the outcome is observed
 * by waiting. DriverTest is a gtest fixture that starts the bus in SetUp, and in TearDown removes
 * the loaded drivers before stopping it.
 */
#pragma once
// A bus client for driver tests: keeps a copy of every property it has seen, the last BLOB of
// each property and the messages, and waits for conditions (with a hang guard only).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "indigo/device/device.h"
#include "indigo/indigo_bus.h"

class SimClient {
public:
  // client_context lets the static callbacks find this object through self. All callbacks are set
  // before indigo_attach_client, and enumeration asks the drivers to define their properties so
  // existing ones are captured.
  SimClient() {
    std::strcpy(client.name, "Test client");
    client.client_context = this;
    client.define_property = [](indigo_client *c, indigo_device *, indigo_property *p, const char *m) {
      // define=true: definitions are stored but not counted as updates.
      return self(c)->store(p, m, true);
    };
    client.update_property = [](indigo_client *c, indigo_device *, indigo_property *p, const char *m) {
      return self(c)->store(p, m, false);
    };
    client.delete_property = [](indigo_client *c, indigo_device *, indigo_property *p, const char *m) {
      SimClient *s = self(c);
      std::lock_guard g(s->mutex_);
      std::string prefix = std::string(p->device) + ".";
      for (auto it = s->props_.begin(); it != s->props_.end();) {
        // An empty property name deletes every property of the device; rfind(prefix, 0) == 0 is a
        // prefix test. The trailing "." in the prefix keeps "Mount" from matching "Mount
        // Simulator.X".
        if (p->name[0] ? it->first == prefix + p->name : it->first.rfind(prefix, 0) == 0) it = s->props_.erase(it);
        else ++it;
      }
      ++s->generation_;
      s->cv_.notify_all();
      return INDIGO_OK;
    };
    client.send_message = [](indigo_client *c, indigo_device *, const char *m) {
      SimClient *s = self(c);
      std::lock_guard g(s->mutex_);
      // A null message is stored as an empty string.
      s->messages_.push_back(m ? m : "");
      ++s->generation_;
      s->cv_.notify_all();
      return INDIGO_OK;
    };
    indigo_attach_client(&client);
    indigo_enumerate_properties(&client, nullptr);
  }
  // Detaching stops the bus from calling callbacks that point at this object.
  ~SimClient() { indigo_detach_client(&client); }

  // Waits for pred (called under the client's lock); false after a generous hang guard.
  bool wait(const std::function<bool()> &pred, double seconds = 60) {
    std::unique_lock lk(mutex_);
    // pred runs with mutex_ held, so it must read the fields directly; calling the locking
    // accessors from it would deadlock on the non-recursive std::mutex.
    return cv_.wait_for(lk, std::chrono::duration<double>(seconds), pred);
  }

  // Waits for pred, re-checked after every event; pred may use the accessors below.
  bool until(const std::function<bool()> &pred, double seconds = 60) {
    // The deadline is computed once, so seconds bounds the whole wait, not each round.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    std::unique_lock lk(mutex_);
    for (;;) {
      // generation_ is sampled before the lock is released and pred runs unlocked. An event
      // arriving while pred runs therefore changes the generation and wakes the next wait
      // immediately instead of being missed, and pred may call the locking accessors.
      uint64_t seen = generation_;
      lk.unlock();
      bool ok = pred();
      lk.lock();
      if (ok) return true;
      if (!cv_.wait_until(lk, deadline, [&] { return generation_ != seen; })) return false;
    }
  }

  bool has(const std::string &dev, const std::string &prop) {
    std::lock_guard g(mutex_);
    return props_.count(dev + "." + prop) > 0;
  }
  bool wait_has(const std::string &dev, const std::string &prop, bool present = true) {
    // With present=false, this waits for the property to be deleted.
    return wait([&] { return (props_.count(dev + "." + prop) > 0) == present; });
  }
  indigo_property_state state(const std::string &dev, const std::string &prop) {
    std::lock_guard g(mutex_);
    auto it = props_.find(dev + "." + prop);
    // A missing property reads as IDLE, the same as an idle one.
    return it == props_.end() ? INDIGO_IDLE_STATE : it->second->state;
  }
  bool wait_state(const std::string &dev, const std::string &prop, indigo_property_state st) {
    return wait([&] {
      auto it = props_.find(dev + "." + prop);
      return it != props_.end() && it->second->state == st;
    });
  }
  double number(const std::string &dev, const std::string &prop, const char *item) {
    std::lock_guard g(mutex_);
    // NAN when the property or the item is missing.
    return item_locked(dev, prop, item) ? item_locked(dev, prop, item)->number.value : NAN;
  }
  bool sw(const std::string &dev, const std::string &prop, const char *item) {
    std::lock_guard g(mutex_);
    auto *i = item_locked(dev, prop, item);
    return i && i->sw.value;
  }
  std::string text(const std::string &dev, const std::string &prop, const char *item) {
    std::lock_guard g(mutex_);
    auto *i = item_locked(dev, prop, item);
    return i ? indigo_get_text_item_value(i) : "";
  }
  indigo_property_state light(const std::string &dev, const std::string &prop, const char *item) {
    std::lock_guard g(mutex_);
    auto *i = item_locked(dev, prop, item);
    return i ? i->light.value : INDIGO_IDLE_STATE;
  }
  int item_count(const std::string &dev, const std::string &prop) {
    std::lock_guard g(mutex_);
    auto it = props_.find(dev + "." + prop);
    return it == props_.end() ? 0 : it->second->count;
  }
  std::vector<std::string> item_labels(const std::string &dev, const std::string &prop) {
    std::lock_guard g(mutex_);
    std::vector<std::string> out;
    auto it = props_.find(dev + "." + prop);
    if (it != props_.end())
      for (int i = 0; i < it->second->count; ++i) out.push_back(it->second->items[i].label);
    return out;
  }
  std::vector<std::string> messages() {
    std::lock_guard g(mutex_);
    return messages_;
  }
  // Every BLOB received for a property, in order.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> blobs(const std::string &dev, const std::string &prop) {
    std::lock_guard g(mutex_);
    return blobs_[dev + "." + prop];
  }
  size_t blob_count(const std::string &dev, const std::string &prop) {
    std::lock_guard g(mutex_);
    return blobs_[dev + "." + prop].size();
  }
  // Count of updates seen, to wait for a fresh one.
  int updates(const std::string &dev, const std::string &prop) {
    std::lock_guard g(mutex_);
    // Only updates are counted, not definitions, and an unseen key reads 0. Callers take this
    // value before sending a request and wait for a larger one.
    return update_count_[dev + "." + prop];
  }
  bool wait_update(const std::string &dev, const std::string &prop, int after) {
    return wait([&] { return update_count_[dev + "." + prop] > after; });
  }

  // The names point into the callers' string literals; values are copied into a parallel array to
  // match the C API.
  void numbers(const std::string &dev, const char *prop, std::vector<std::pair<const char *, double>> items) {
    std::vector<const char *> names;
    std::vector<double> values;
    for (auto &[n, v] : items) { names.push_back(n); values.push_back(v); }
    indigo_change_number_property(&client, dev.c_str(), prop, int(names.size()), names.data(), values.data());
  }
  void switches(const std::string &dev, const char *prop, std::vector<std::pair<const char *, bool>> items) {
    std::vector<const char *> names;
    // A plain bool array is used because std::vector<bool> has no data(); this limits a call to 64
    // items.
    bool values[64];
    for (size_t i = 0; i < items.size(); ++i) { names.push_back(items[i].first); values[i] = items[i].second; }
    indigo_change_switch_property(&client, dev.c_str(), prop, int(names.size()), names.data(), values);
  }
  void texts(const std::string &dev, const char *prop, std::vector<std::pair<const char *, std::string>> items) {
    std::vector<const char *> names, values;
    // The c_str pointers stay valid because items lives until the call returns.
    for (auto &[n, v] : items) { names.push_back(n); values.push_back(v.c_str()); }
    indigo_change_text_property(&client, dev.c_str(), prop, int(names.size()), names.data(), values.data());
  }
  // Waits for CONNECTION to exist, then requests CONNECTED or DISCONNECTED. It succeeds once the
  // CONNECTED item equals on and the property is OK, so disconnecting waits for CONNECTED to read
  // false.
  bool connect(const std::string &dev, bool on = true) {
    if (!wait_has(dev, "CONNECTION")) return false;
    switches(dev, "CONNECTION", {{on ? "CONNECTED" : "DISCONNECTED", true}});
    return wait([&] {
      auto *i = item_locked(dev, "CONNECTION", "CONNECTED");
      // The entry exists here because item_locked just found it, so operator[] inserts nothing.
      return i && i->sw.value == on && props_[dev + ".CONNECTION"]->state == INDIGO_OK_STATE;
    });
  }

  indigo_client client{};

private:
  static SimClient *self(indigo_client *c) { return static_cast<SimClient *>(c->client_context); }
  indigo_item *item_locked(const std::string &dev, const std::string &prop, const char *item) {
    auto it = props_.find(dev + "." + prop);
    if (it == props_.end()) return nullptr;
    // nullptr when either the property or the item is missing; callers must hold mutex_.
    return indigo_get_item(it->second.get(), item);
  }
  // The copy is taken under the property's own lock, which is released before mutex_ is taken, so
  // the two locks are never held together. BLOB bytes are kept only for updates in OK state whose
  // first item has data.
  indigo_result store(indigo_property *p, const char *m, bool define) {
    velmora::device::PropertyPtr copy;
    std::vector<uint8_t> blob;
    std::string format;
    {
      indigo::property_lock g(p);
      copy = velmora::device::copy_property(p);
      if (p->type == INDIGO_BLOB_VECTOR && !define && p->state == INDIGO_OK_STATE && p->count && p->items[0].blob.value) {
        auto *b = static_cast<const uint8_t *>(p->items[0].blob.value);
        blob.assign(b, b + p->items[0].blob.size);
        format = p->items[0].blob.format;
      }
    }
    std::lock_guard g(mutex_);
    std::string key = std::string(p->device) + "." + p->name;
    // The copied BLOB pointers still refer to driver memory, so they are cleared; the bytes
    // themselves live in blobs_.
    if (copy && copy->type == INDIGO_BLOB_VECTOR)
      for (int i = 0; i < copy->count; ++i) copy->items[i].blob.value = nullptr;
    props_[key] = std::move(copy);
    if (!define) ++update_count_[key];
    if (!blob.empty()) blobs_[key].push_back({format, std::move(blob)});
    if (m) messages_.push_back(m);
    ++generation_;
    cv_.notify_all();
    return INDIGO_OK;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, velmora::device::PropertyPtr> props_;
  std::map<std::string, int> update_count_;
  std::map<std::string, std::vector<std::pair<std::string, std::vector<uint8_t>>>> blobs_;
  std::vector<std::string> messages_;
  // Incremented on every event; until waits for it to change.
  uint64_t generation_ = 0;
};

// Starts the bus and loads the named simulator drivers for each test.
class DriverTest : public ::testing::Test {
protected:
  // On failure ASSERT_EQ returns early, so a driver that did not load is never recorded for
  // removal.
  void load(const char *driver) {
    indigo_driver_entry *e = nullptr;
    ASSERT_EQ(indigo_load_driver(driver, true, &e), INDIGO_OK) << driver;
    drivers_.push_back(e);
  }
  void SetUp() override {
    indigo_start();
    indigo_set_log_level(INDIGO_LOG_ERROR);
  }
  void TearDown() override {
    // Drivers are removed before the bus stops.
    for (auto *d : drivers_) indigo_remove_driver(d);
    indigo_stop();
  }
  std::vector<indigo_driver_entry *> drivers_;
};
