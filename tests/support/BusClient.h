/*
 * The bus calls the four callbacks installed in the constructor, and each finds its BusClient
 * again through client_context. Property events are copied in two steps: first under the
 * property's own lock, then into the shared maps under mutex_. Every event appends to the log,
 * bumps generation_ and wakes cv_. Readers take the same mutex. There are two kinds of wait: until
 * runs its predicate unlocked and re-checks whenever generation_ moves, while the private
 * wait_locked runs its predicate under the lock. The sending helpers forward to indigo_change_*,
 * and connect and stream pair a send with one of these waits.
 */
#pragma once
// The bus client of the tests and benchmarks. It keeps a copy of every property it was told
// about (values, labels, lights, the last BLOB bytes of each item), every BLOB a property
// delivered in order, the messages, and a log of events ("define DEV.PROP", "update DEV.PROP",
// "delete DEV.PROP", "message DEV : TEXT", with " : message" when an event carries one). It
// sends changes and waits for conditions, each wait bounded by a generous hang guard.
#include "indigo/indigo_bus.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

struct BusClientOptions {
  // options_ is const and read only at construction and inside store. Turning attach off skips
  // both attaching and enumeration.
  bool attach = true;     // attach on construction (detached on destruction either way)
  bool enumerate = true;  // and ask every device for its properties
  bool keep_blobs = true; // copy BLOB bytes; without, BLOBs are only counted
};

class BusClient {
public:
  using Options = BusClientOptions;
  // Only the field that matches the property's type is filled in; the others keep their defaults.
  struct Item {
    std::string label, text;
    double number = 0;
    bool on = false;
    indigo_property_state light = INDIGO_IDLE_STATE;
    std::string blob, format, url;
  };
  struct Property {
    std::string device, name;
    indigo_property_state state = INDIGO_IDLE_STATE;
    indigo_property_type type{};
    std::map<std::string, Item> items;
    std::vector<std::string> order; // item names as defined
    // Copied from update_counts_, which store never resets. A delete followed by a define
    // therefore keeps counting from the old number.
    int updates = 0;                // updates seen since the client started, across redefinitions
  };
  using Blob = std::pair<std::string, std::vector<uint8_t>>; // format, bytes

  explicit BusClient(const char *name = "Test client", Options options = {}) : options_(options) {
    // The bound of size - 1 leaves the final byte of the zero-initialised client untouched, so a
    // long name is cut short but stays terminated.
    std::strncpy(client.name, name, sizeof client.name - 1);
    client.client_context = this;
    client.define_property = [](indigo_client *c, indigo_device *, indigo_property *p, const char *m) {
      return self(c)->store(p, m, true);
    };
    client.update_property = [](indigo_client *c, indigo_device *, indigo_property *p, const char *m) {
      return self(c)->store(p, m, false);
    };
    client.delete_property = [](indigo_client *c, indigo_device *, indigo_property *p, const char *m) {
      BusClient *s = self(c);
      std::lock_guard g(s->mutex_);
      for (auto it = s->props_.begin(); it != s->props_.end();) {
        // An empty name in the delete request removes every property of that device.
        // update_counts_, blob_counts_ and blobs_ are left alone, so their numbers survive the
        // deletion.
        if (it->second.device == p->device && (!p->name[0] || it->second.name == p->name)) it = s->props_.erase(it);
        else ++it;
      }
      s->log_locked("delete", p, m);
      return INDIGO_OK;
    };
    client.send_message = [](indigo_client *c, indigo_device *d, const char *m) {
      BusClient *s = self(c);
      std::lock_guard g(s->mutex_);
      // A null message is stored as an empty string so the list stays in step with the events.
      s->messages_.push_back(m ? m : "");
      s->events_.push_back(std::string("message ") + (d ? d->name : "") + " : " + (m ? m : ""));
      s->changed_locked();
      return INDIGO_OK;
    };
    if (options_.attach) {
      indigo_attach_client(&client);
      if (options_.enumerate) indigo_enumerate_properties(&client, nullptr);
    }
  }
  // Detaches even when options said not to attach.
  ~BusClient() { indigo_detach_client(&client); }
  BusClient(const BusClient &) = delete;
  BusClient &operator=(const BusClient &) = delete;

  // Waits until pred holds, re-checked after every event; pred may use the accessors below.
  bool until(const std::function<bool()> &pred, double seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    std::unique_lock lk(mutex_);
    for (;;) {
      // generation_ is read while still locked, before pred runs unlocked. An event that arrives
      // while pred is running changes it, so the wait below returns at once instead of missing
      // that event.
      const uint64_t seen = generation_;
      lk.unlock();
      // pred runs without the lock because the accessors take mutex_ themselves. std::mutex is not
      // recursive, so they would deadlock if it were held.
      const bool ok = pred();
      lk.lock();
      if (ok) return true;
      // Returns false only when the deadline passes with no new event. Spurious wake-ups just loop
      // back to pred.
      if (!cv_.wait_until(lk, deadline, [&] { return generation_ != seen; })) return false;
    }
  }

  bool has(const std::string &dev, const std::string &prop) {
    std::lock_guard g(mutex_);
    return props_.count(dev + "." + prop) > 0;
  }
  bool wait_has(const std::string &dev, const std::string &prop, bool present = true) {
    // With present false, this waits for the property to be deleted.
    return wait_locked([&] { return (props_.count(dev + "." + prop) > 0) == present; });
  }
  // A copy of the property; false when it is not defined.
  bool get(const std::string &dev, const std::string &prop, Property &out) {
    std::lock_guard g(mutex_);
    auto it = props_.find(dev + "." + prop);
    if (it == props_.end()) return false;
    out = it->second;
    return true;
  }
  std::set<std::string> devices() {
    std::lock_guard g(mutex_);
    std::set<std::string> names;
    for (const auto &[key, p] : props_) names.insert(p.device);
    return names;
  }
  indigo_property_state state(const std::string &dev, const std::string &prop) {
    std::lock_guard g(mutex_);
    auto it = props_.find(dev + "." + prop);
    // A missing property reads as idle, so this alone cannot tell "absent" from "idle".
    return it == props_.end() ? INDIGO_IDLE_STATE : it->second.state;
  }
  bool wait_state(const std::string &dev, const std::string &prop, indigo_property_state st) {
    return wait_locked([&] {
      auto it = props_.find(dev + "." + prop);
      return it != props_.end() && it->second.state == st;
    });
  }
  double number(const std::string &dev, const std::string &prop, const char *item) {
    std::lock_guard g(mutex_);
    const Item *i = item_locked(dev, prop, item);
    return i ? i->number : NAN;
  }
  bool sw(const std::string &dev, const std::string &prop, const char *item) {
    std::lock_guard g(mutex_);
    const Item *i = item_locked(dev, prop, item);
    return i && i->on;
  }
  std::string text(const std::string &dev, const std::string &prop, const char *item) {
    std::lock_guard g(mutex_);
    const Item *i = item_locked(dev, prop, item);
    return i ? i->text : "";
  }
  indigo_property_state light(const std::string &dev, const std::string &prop, const char *item) {
    std::lock_guard g(mutex_);
    const Item *i = item_locked(dev, prop, item);
    return i ? i->light : INDIGO_IDLE_STATE;
  }
  int item_count(const std::string &dev, const std::string &prop) {
    std::lock_guard g(mutex_);
    auto it = props_.find(dev + "." + prop);
    // Counts from order, which holds one entry per item the property defined.
    return it == props_.end() ? 0 : int(it->second.order.size());
  }
  std::vector<std::string> item_labels(const std::string &dev, const std::string &prop) {
    std::lock_guard g(mutex_);
    std::vector<std::string> out;
    auto it = props_.find(dev + "." + prop);
    if (it != props_.end())
      for (const auto &name : it->second.order) out.push_back(it->second.items.at(name).label);
    return out;
  }
  // Messages of send_message and of property events, in order.
  std::vector<std::string> messages() {
    std::lock_guard g(mutex_);
    return messages_;
  }
  // The event log since the last call.
  std::vector<std::string> take_events() {
    std::lock_guard g(mutex_);
    // Hands back the log and leaves it empty, so the next call sees only later events.
    return std::exchange(events_, {});
  }
  // Every BLOB an Ok update of the property carried, in order (empty without keep_blobs).
  std::vector<Blob> blobs(const std::string &dev, const std::string &prop) {
    std::lock_guard g(mutex_);
    // Returns a copy. An unknown key inserts an empty entry and returns an empty list.
    return blobs_[dev + "." + prop];
  }
  // How many BLOBs Ok updates of the property carried.
  size_t blob_count(const std::string &dev, const std::string &prop) {
    std::lock_guard g(mutex_);
    return blob_counts_[dev + "." + prop];
  }
  int updates(const std::string &dev, const std::string &prop) {
    std::lock_guard g(mutex_);
    return update_counts_[dev + "." + prop];
  }
  bool wait_update(const std::string &dev, const std::string &prop, int after) {
    // Pass the count read by updates() before sending. For example, after = 3 waits for the fourth
    // update.
    return wait_locked([&] { return update_counts_[dev + "." + prop] > after; });
  }

  void numbers(const std::string &dev, const char *prop, std::vector<std::pair<const char *, double>> items) {
    std::vector<const char *> names;
    std::vector<double> values;
    for (auto &[n, v] : items) {
      names.push_back(n);
      values.push_back(v);
    }
    indigo_change_number_property(&client, dev.c_str(), prop, int(names.size()), names.data(), values.data());
  }
  void switches(const std::string &dev, const char *prop, std::vector<std::pair<const char *, bool>> items) {
    std::vector<const char *> names;
    // A plain bool array, because std::vector<bool> is packed and cannot give the bool* the call
    // needs.
    std::unique_ptr<bool[]> values(new bool[items.size() + 1]);
    for (size_t i = 0; i < items.size(); ++i) {
      names.push_back(items[i].first);
      values[i] = items[i].second;
    }
    indigo_change_switch_property(&client, dev.c_str(), prop, int(names.size()), names.data(), values.get());
  }
  void texts(const std::string &dev, const char *prop, std::vector<std::pair<const char *, std::string>> items) {
    std::vector<const char *> names, values;
    for (auto &[n, v] : items) {
      names.push_back(n);
      // The c_str pointers stay valid because items lives until the call below returns.
      values.push_back(v.c_str());
    }
    indigo_change_text_property(&client, dev.c_str(), prop, int(names.size()), names.data(), values.data());
  }
  // Connects (or disconnects) the device and waits until its CONNECTION says so.
  bool connect(const std::string &dev, bool on = true) {
    // The switch can only be sent once CONNECTION is defined, so this waits for it first and gives
    // up after the default timeout.
    if (!wait_has(dev, "CONNECTION")) return false;
    switches(dev, "CONNECTION", {{on ? "CONNECTED" : "DISCONNECTED", true}});
    return wait_locked([&] {
      const Item *i = item_locked(dev, "CONNECTION", "CONNECTED");
      // Both the item value and an Ok state are required. By the time item_locked returns non-null
      // the key exists, so props_[] inserts nothing.
      return i && i->on == on && props_[dev + ".CONNECTION"].state == INDIGO_OK_STATE;
    });
  }

  // Asks the camera for `count` frames streamed as fast as it can and waits until they are all here.
  bool stream(const std::string &dev, size_t count, double seconds = 600) {
    // Counts from the frames already received. With 5 received and count 10, the wait ends at 15.
    const size_t start = blob_count(dev, "CCD_IMAGE");
    numbers(dev, "CCD_STREAMING", {{"EXPOSURE", 0}, {"COUNT", double(count)}});
    // Uses until rather than wait_locked because blob_count takes mutex_ itself.
    return until([&] { return blob_count(dev, "CCD_IMAGE") >= start + count; }, seconds);
  }

  // Public so tests can pass it straight to bus calls. The callbacks reach this object through
  // client_context.
  indigo_client client{};

private:
  static BusClient *self(indigo_client *c) { return static_cast<BusClient *>(c->client_context); }

  // pred runs under the client's lock: it reads the members directly, never the accessors.
  bool wait_locked(const std::function<bool()> &pred, double seconds = 60) {
    std::unique_lock lk(mutex_);
    // The predicate overload checks pred before sleeping and again after every notify, so a
    // condition that already holds returns at once.
    return cv_.wait_for(lk, std::chrono::duration<double>(seconds), pred);
  }
  const Item *item_locked(const std::string &dev, const std::string &prop, const char *item) {
    auto it = props_.find(dev + "." + prop);
    if (it == props_.end()) return nullptr;
    auto found = it->second.items.find(item);
    return found == it->second.items.end() ? nullptr : &found->second;
  }
  void changed_locked() {
    // The counter that until compares against, to notice events that happened while its predicate
    // ran unlocked.
    ++generation_;
    cv_.notify_all();
  }
  void log_locked(const char *what, indigo_property *p, const char *m) {
    // A message attached to a property event also goes into messages_, alongside those from
    // send_message.
    std::string event = std::string(what) + " " + p->device + "." + p->name;
    if (m) {
      event += std::string(" : ") + m;
      messages_.push_back(m);
    }
    events_.push_back(std::move(event));
    changed_locked();
  }

  // The property is read only while its own lock is held, and that lock is released before mutex_
  // is taken. The two locks are therefore never held at once.
  indigo_result store(indigo_property *p, const char *m, bool define) {
    Property copy;
    Blob delivered;
    bool carried = false;
    {
      indigo::property_lock guard(p);
      copy.device = p->device;
      copy.name = p->name;
      copy.state = p->state;
      copy.type = p->type;
      for (int i = 0; i < p->count; ++i) {
        const indigo_item &item = p->items[i];
        Item value;
        value.label = item.label;
        switch (p->type) {
        case INDIGO_TEXT_VECTOR: value.text = indigo_get_text_item_value(&item); break;
        case INDIGO_NUMBER_VECTOR: value.number = item.number.value; break;
        case INDIGO_SWITCH_VECTOR: value.on = item.sw.value; break;
        case INDIGO_LIGHT_VECTOR: value.light = item.light.value; break;
        case INDIGO_BLOB_VECTOR:
          value.format = item.blob.format;
          value.url = item.blob.url;
          // Item bytes are kept only with keep_blobs and a non-empty value. The url and format are
          // kept either way.
          if (options_.keep_blobs && item.blob.value && item.blob.size > 0)
            value.blob.assign(static_cast<const char *>(item.blob.value), std::size_t(item.blob.size));
          break;
        }
        copy.items[item.name] = std::move(value);
        copy.order.push_back(item.name);
      }
      // Counts as a delivered BLOB only when it is an update (not a definition) in Ok state, and
      // only from the first item.
      if (p->type == INDIGO_BLOB_VECTOR && !define && p->state == INDIGO_OK_STATE && p->count && p->items[0].blob.value &&
          p->items[0].blob.size > 0) {
        carried = true;
        if (options_.keep_blobs) {
          const auto *b = static_cast<const uint8_t *>(p->items[0].blob.value);
          delivered = {p->items[0].blob.format, std::vector<uint8_t>(b, b + p->items[0].blob.size)};
        }
      }
    }
    std::lock_guard g(mutex_);
    const std::string key = copy.device + "." + copy.name;
    // Definitions do not count. Because the count lives in its own map, it survives the property
    // being redefined.
    if (!define) ++update_counts_[key];
    copy.updates = update_counts_[key];
    // Replaces the whole stored property, so items missing from this event disappear from the
    // copy.
    props_[key] = std::move(copy);
    if (carried) {
      ++blob_counts_[key];
      if (options_.keep_blobs) blobs_[key].push_back(std::move(delivered));
    }
    log_locked(define ? "define" : "update", p, m);
    return INDIGO_OK;
  }

  const Options options_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Every map here is keyed by "DEVICE.PROPERTY".
  std::map<std::string, Property> props_;
  std::map<std::string, int> update_counts_;
  std::map<std::string, size_t> blob_counts_;
  std::map<std::string, std::vector<Blob>> blobs_;
  std::vector<std::string> messages_, events_;
  uint64_t generation_ = 0;
};

} // namespace velmora::test
