#pragma once
// Machinery every agent shares: the agent is a device and a client of the bus at once. It keeps
// a catalogue of the bus's devices (local and "<device> @ <server>"), offers them in selection
// lists (FILTER_<X>_LIST, first item NONE, item names = full device names), connects a chosen
// device, republishes its properties under the agent's name (optionally with a prefix such as
// AUX_1_), follows their updates, deletes the copies when the choice changes or the device
// goes away, and forwards change requests on a copy to the real device.
//
// Threads: bus callbacks only take snapshots and post them to the device worker; every copy is
// defined, updated and deleted there. Process threads of an agent read the copies through
// read_mirror() and wait for changes with wait_event().

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "indigo/device/device.h"

namespace velmora::agent {

using device::PropertyPtr;

// A copied property with its BLOB bytes (the source's buffer lives only for its callback).
struct Snapshot {
  PropertyPtr p;
  std::vector<std::shared_ptr<std::vector<uint8_t>>> blobs;
};

class FilterAgent : public device::Device {
public:
  FilterAgent(std::string name, std::string driver, std::string version = "1.0");
  ~FilterAgent() override;

  indigo_result attach() override;
  indigo_result detach() override;

  // The device chosen in a list ("" for none).
  std::string selected(int list) const;

protected:
  struct ListSpec {
    const char *property;  // FILTER_CCD_LIST ...
    const char *label;
    uint32_t interface;    // every bit of it must be in the device's DEVICE_INTERFACE
    std::string prefix;    // prepended to mirrored names ("AUX_1_")
    std::vector<std::string> mirror;  // name prefixes of the properties to mirror; empty = all but the common ones
  };
  // Adds a selection list (before attach); returns its index.
  int add_list(ListSpec spec);
  // Adds FILTER_RELATED_AGENT_LIST (any-of-many, other agents).
  void add_related_agents();
  bool related_agent(const std::string &name) const;
  // Related agents switched on whose names begin with prefix ("Mount Agent").
  std::vector<std::string> related_agents(const std::string &prefix) const;

  // Hooks, all on the worker thread.
  virtual void on_selection(int list, const std::string &device) {}
  // After a mirror of a property of the list's device was defined or updated (name without prefix).
  virtual void on_mirror(int list, const std::string &name, const Snapshot &snap) {}
  // The list's device went away (deleted from the bus).
  virtual void on_device_gone(int list, const std::string &device) {}
  // Change requests of the agent's own properties.
  virtual bool on_agent_change(indigo_client *client, Request req) { return false; }
  // Properties of devices that are not chosen in a list (related agents): those wanted are
  // copied (with their BLOB bytes on updates) and handed to on_foreign on the worker.
  // wants_foreign runs on bus threads under the catalogue lock: it may only look at names and
  // the devices chosen in the lists (`chosen`, by list), never call selected().
  virtual bool wants_foreign(const std::string &device, const char *name, const std::vector<std::string> &chosen) const {
    return false;
  }
  virtual void on_foreign(const Snapshot &snap, bool define) {}

  // Reads the live property of any device on the bus under its lock; false when absent.
  bool read_device(const std::string &device, const char *name, const std::function<void(const indigo_property *)> &fn) const;
  double device_number(const std::string &device, const char *name, const char *item, double otherwise = 0) const;
  indigo_property_state device_state(const std::string &device, const char *name) const;
  // Change requests to any device by name.
  bool send_numbers_to(const std::string &device, const char *name, const std::vector<std::pair<const char *, double>> &items);
  bool send_switch_to(const std::string &device, const char *name, const char *item, bool value = true);

  // Reads a mirrored property of a list's device under its lock (name without prefix); false when absent.
  bool read_mirror(int list, const char *name, const std::function<void(const indigo_property *)> &fn) const;
  bool has_mirror(int list, const char *name) const;
  double mirror_number(int list, const char *name, const char *item, double otherwise = 0) const;
  indigo_property_state mirror_state(int list, const char *name) const;
  // Update serial of a mirrored property and of its last busy update (0 when never).
  struct Serials {
    uint64_t seq = 0, busy_seq = 0;
  };
  Serials serials(int list, const char *name) const;

  // Change requests to the list's real device (property name without prefix).
  bool send_numbers(int list, const char *name, const std::vector<std::pair<const char *, double>> &items);
  bool send_switch(int list, const char *name, const char *item, bool value = true);
  bool send_texts(int list, const char *name, const std::vector<std::pair<const char *, std::string>> &items);

  // Waits until pred() or an abort condition holds, re-checking after every mirror change and
  // every notify(); false on time-out. pred runs without the event lock.
  bool wait_event(const std::function<bool()> &pred, double seconds);
  void notify();

  indigo_client *client() { return &client_; }

private:
  struct Entry {
    std::map<std::string, indigo_property *> props;  // live records of the device (valid until deleted)
    uint32_t interface = 0;
    bool has_info = false;
  };
  struct List {
    ListSpec spec;
    indigo_property *prop = nullptr;
    std::string selected;   // mirrored device
    std::string pending;    // device being connected
    uint64_t pending_timer = 0;
    std::vector<std::string> candidates;
  };
  struct Mirror {
    indigo_property *copy = nullptr;  // adopted by the device
    std::vector<std::shared_ptr<std::vector<uint8_t>>> blobs[2];
    int blob_index = 0;
    Serials serials;
  };

  static indigo_result define_cb(indigo_client *c, indigo_device *d, indigo_property *p, const char *m);
  static indigo_result update_cb(indigo_client *c, indigo_device *d, indigo_property *p, const char *m);
  static indigo_result delete_cb(indigo_client *c, indigo_device *d, indigo_property *p, const char *m);

  bool on_change(indigo_client *client, Request req) final;
  bool wanted(const List &l, const char *name) const;
  void refresh_lists();
  void rebuild_list(List &l);
  void choose(int index, const std::string &device);
  void connection_changed(const std::string &device);
  void mirror_all(int index);
  void unmirror(int index);
  void apply(int index, const Snapshot &snap, bool define);
  void remove_mirror(int index, const std::string &name);
  void device_gone(const std::string &device);
  static Snapshot snapshot(const indigo_property *p, bool with_blobs);

  indigo_client client_{};
  std::vector<List> lists_;
  indigo_property *related_ = nullptr;
  std::vector<std::string> agents_;

  // Catalogue and selections, written by callbacks and the worker.
  mutable std::mutex catalogue_mutex_;
  std::map<std::string, Entry> catalogue_;
  std::vector<std::string> selected_;  // per list, for the callbacks

  // Mirrors, written by the worker, read by process threads.
  mutable std::mutex mirror_mutex_;
  std::vector<std::map<std::string, Mirror>> mirrors_;  // per list, keyed by source name

  std::mutex event_mutex_;
  std::condition_variable event_cv_;
  uint64_t events_ = 0;
  uint64_t next_serial_ = 1;
};

// The common properties every device has and no agent republishes.
bool is_common_property(const char *name);

}  // namespace velmora::agent
